// The global and personal startup files the startup-file tests build their
// composite files from, and the composite autoexec.bat they give for the
// command "edit a.txt" with KEYB gr,850 and the smartdrv parameter /X.
#pragma once

#include <string>

namespace startup_fixture {

const std::string global_autoexec = "@echo off\r\n"
                                    "PATH c:\\bin\r\n"
                                    "@smartdrv\r\n"
                                    "REM smartdrv\r\n"
                                    "C:\\KELVO\\KLVTSR.EXE\r\n"
                                    "navdx.exe /x\r\n"
                                    "mscdex /d:x\r\n";

const std::string personal_autoexec = "path = d:\\tools\n"
                                      "set X=1\n" +
                                      std::string(300, 'a') +
                                      "\n"
                                      "@PATH %PATH%;e:\\x\n"
                                      "\x1a\n"
                                      "never\r\n";

// The global file filtered, the personal one folded and split, the keyboard
// line and the command, then the quit call.
const std::string composite_autoexec = "@j:\\kelvo\\lib\\klvtsr.exe\r\n"
                                       "@echo off\r\n"
                                       "@PATH=C:\\BIN;\r\n"
                                       "SMARTDRV /X\r\n"
                                       "REM smartdrv\r\n"
                                       "mscdex /d:x\r\n"
                                       "@PATH=%PATH%D:\\TOOLS;\r\n"
                                       "set X=1\r\n" +
                                       std::string(255, 'a') + "\r\n" + std::string(45, 'a') +
                                       "\r\n"
                                       "@PATH=%PATH%;E:\\X;\r\n"
                                       "@j:\\dos\\keyb gr,850,j:\\dos\\keyboard.sys /e\r\n"
                                       "@edit a.txt\r\n"
                                       "\r\n"
                                       "@j:\\kelvo\\quit\r\n";

// The global config.sys (its shell line is taken out of the composite file)
// and the personal one (read up to the end-of-file mark).
const std::string global_config_sys = "files=30\r\n"
                                      "SHELL=C:\\COMMAND.COM C:\\ /E:1024 /P /K x\r\n"
                                      "device=j:\\kelvo\\lib\\part.sys 4\r\n";
const std::string personal_config_sys = "buffers=20\n\x1a\nignored\n";

} // namespace startup_fixture
