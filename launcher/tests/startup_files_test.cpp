// The composite autoexec.bat and config.sys built from fixture trees, byte
// for byte; the shell choice; the safe creation of the files.
#include "prep_test_support.h"
#include "startup_files_fixture.h"

#include "launcher/screen.h"
#include "launcher/startup_files.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

struct session_tree {
    tree t;
    std::string var, dosroot, home, work;
    fixture_config f;
    session_tree()
    {
        var = t.dir("var");
        dosroot = t.dir("var/dosroot");
        t.dir("var/dosroot/dos");
        home = t.dir("home/u");
        work = t.dir("work");
        setenv("HOME", home.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home.c_str(), 1);
        f.unix_drive('c', home);
        f.unix_drive('j', dosroot);
        f.cfg.startpersonal = 1;
    }
    // Writes one line such as DOSVER="MS-DOS 6.22". Tests that skip this call leave the tree
    // without a version file.
    void dos_version(const std::string& v) { t.file("var/dosroot/dos/version.dos", "DOSVER=\"" + v + "\"\n"); }
    // The session's drives, in the child.
    void prepare()
    {
        // The resets come first, so that nothing they clear can undo the values assigned below.
        reset_all();
        startup_files_reset_for_tests();
        forget_dos_version();
        varkelvo_dir = var.c_str();
        // This points into the fixture itself, so the session_tree must outlive every use of it in
        // the child, and what a test changes in s.f.cfg is seen through it.
        session_cfg = &f.cfg;
        std::strcpy(working_dir, work.c_str());
        std::strcpy(start_dir, work.c_str());
        // Relative names such as my.bat and mine.sys live in work, so the child has to stand
        // there. A failed chdir ends the child instead of letting it run against some other
        // directory.
        if (chdir(work.c_str()) != 0)
            std::abort();
        setup_drive_table();
        // the tracked directory is the personal drive now; dosauto gets the
        // start directory
        set_dos_memsize("4", 1);
    }
    // Returns three parts joined by newlines: the path of the composite file, the DOS path text
    // dosauto filled in, and the file's content. Callers cut at the first or second newline to get
    // the part they need.
    std::string autoexec(const char* cmdline, const char* p_value, const char* short_name)
    {
        char path[1024] = "";
        dosauto(cmdline, p_value, f.cfg.session, f.cfg.autoexecglobal, f.cfg.autoexeclocal,
                f.cfg.autoexecprivate, path, 1023, work.c_str(), "", short_name);
        return std::string(get_composite_bat_path()) + "\n" + path + "\n" + slurp(get_composite_bat_path());
    }
};

// Drops settings inherited from the shell that runs the tests. It has to run before a test's own
// setenv calls, or it would delete the values under test.
void clear_env()
{
    for (const char* k : {"KEYB", "KELVO_SMARTDRV_PARAM", "KELVO_GLOBAL_AUTOEXECBAT", "DOS_KEYBOARDTYPE",
                          "KELVO_VGA_IMAGE_DRIVES", "DOSCONFIG"})
        unsetenv(k);
}

TEST(CompositeAutoexec, GlobalAndLocalFilesFiltered)
{
    session_tree s;
    s.dos_version("MS-DOS 6.22");
    s.t.file("var/dosroot/autoexec.bat", startup_fixture::global_autoexec);
    s.t.file("home/u/AUTOEXEC.BAT", startup_fixture::personal_autoexec);
    // The global file already has a mscdex line, so the CD drive adds no second one; the next test
    // has no such line and gets MSCDEX from the drive alone.
    s.f.other_drive('f', DRIVE_CDROM, "/dev/cdrom");
    child_end r = run_in_child([&] {
        clear_env();
        setenv("KELVO_SMARTDRV_PARAM", "/X", 1);
        setenv("KEYB", "gr,850", 1);
        s.prepare();
        return s.autoexec("edit a.txt", "", "edit");
    });
    ASSERT_EQ(r.fatal, "");
    std::string bat = r.out.substr(0, r.out.find('\n'));
    // The 5 is the length of "/tmp/": the file must lie in the tmp directory under the personal
    // root, whatever its own name is.
    EXPECT_EQ(bat.substr(0, s.home.size() + 5), s.home + "/tmp/");
    // The remainder starts at the newline after the file path. The path text holds only c:\bin;
    // from the global file, while the personal d:\tools and e:\x show up just in the composite
    // file.
    EXPECT_EQ(r.out.substr(bat.size()), "\nc:\\bin;\n" + startup_fixture::composite_autoexec);
}

TEST(CompositeAutoexec, OptionFileCdExtensionWindowsBannerAndBatchCall)
{
    session_tree s;
    s.t.file("work/my.bat", "echo mine\r\n@smartdrv /q\r\nsmartdrv\r\n");
    s.f.other_drive('f', DRIVE_CDROM, "/dev/cdrom");
    // The Windows 9x case changes memory, session type and use_win together, and loses both
    // smartdrv lines and the MSCDEX line. A command whose short name ends in .bat gets @call, and
    // an empty command leaves out the quit line as well.
    struct {
        const char* name;
        int use_win;
        int memory_kb;
        std::uint32_t session_type;
        const char* cmdline;
        const char* short_name;
        std::string expected;
    } cases[] = {
        {"DOS, CD, batch command", 0, 4096, SESSION_DOS, "setup.bat x", "setup.bat",
         "@j:\\kelvo\\lib\\klvtsr.exe\r\necho mine\r\n@smartdrv /q\r\nsmartdrv\r\n"
         "MSCDEX /D:KELVOCD1 /L:%CD_DRIVE% /M:8\r\n@call setup.bat x\r\n\r\n@j:\\kelvo\\quit\r\n"},
        {"Windows 9x starting Windows, little memory", 2, 1536, SESSION_WIN9X, "win", "win",
         "@j:\\kelvo\\lib\\klvtsr.exe\r\necho mine\r\n@echo Starting Windows\r\n@win\r\n\r\n@j:\\kelvo\\quit\r\n"},
        {"no command: nothing after the files", 0, 2048, SESSION_WIN3X, "", "",
         "@j:\\kelvo\\lib\\klvtsr.exe\r\necho mine\r\n@smartdrv /q\r\nsmartdrv\r\n"
         "MSCDEX /D:KELVOCD1 /L:%CD_DRIVE% /M:8\r\n"},
    };
    for (const auto& c : cases) {
        s.f.cfg.session = c.session_type;
        child_end r = run_in_child([&] {
            clear_env();
            s.prepare();
            // prepare() sets a memory size of its own, so the case's values must be applied after
            // it.
            set_dosmemsize_k(c.memory_kb);
            use_win = c.use_win;
            std::string out = s.autoexec(c.cmdline, "my.bat", c.short_name);
            // Skips two newlines, past the file path and the path text, to leave the content
            // alone.
            return out.substr(out.find('\n', out.find('\n') + 1) + 1);
        });
        EXPECT_EQ(r.out, c.expected) << c.name;
    }
}

TEST(CompositeAutoexec, KeyboardLayoutLine)
{
    // For MS-DOS a missing code page becomes 437, the sign after the layout is dropped, slashes in
    // the file name turn into backslashes, and /e is added only once. The DR-DOS lines keep the
    // sign or add a plus, name no keyboard.sys and lose /id:129. A malformed layout or code page,
    // as in g1 or gr,85, gives no line.
    struct {
        const char* keyb;
        const char* version;
        const char* line;  // "" for none
    } cases[] = {
        {"gr,850", "MS-DOS 6.22", "@j:\\dos\\keyb gr,850,j:\\dos\\keyboard.sys /e\r\n"},
        {"gr", "MS-DOS 6.22", "@j:\\dos\\keyb gr,437,j:\\dos\\keyboard.sys /e\r\n"},
        {"gr-,850,c:/k/kb.sys /e x", "MS-DOS 6.22", "@j:\\dos\\keyb gr,850,c:\\k\\kb.sys /e x\r\n"},
        {"gr,,c:/kb.sys", "MS-DOS 6.22", "@j:\\dos\\keyb gr,437,c:\\kb.sys /e\r\n"},
        {"gr,85", "MS-DOS 6.22", ""},
        {"g1,850", "MS-DOS 6.22", ""},
        {"gr,850", "MS-DOS 8", ""},
        {"gr-,850 /id:129 more", "DR-DOS 7", "@j:\\dos\\keyb gr-,850 more\r\n"},
        {"gr", "DR-DOS 7", "@j:\\dos\\keyb gr+,437\r\n"},
        {"", "MS-DOS 6.22", ""},
    };
    for (const auto& c : cases) {
        session_tree s;
        s.dos_version(c.version);
        // With both startup files off and no command, whatever follows the klvtsr line can only be
        // the keyboard line.
        s.f.cfg.autoexecglobal = s.f.cfg.autoexeclocal = 0;
        child_end r = run_in_child([&] {
            clear_env();
            setenv("KEYB", c.keyb, 1);
            s.prepare();
            std::string out = s.autoexec("", "", "");
            // "klvtsr.exe\r\n" is 12 characters long, so the result starts right after that line.
            return out.substr(out.find("klvtsr.exe\r\n") + 12);
        });
        EXPECT_EQ(r.out, c.line) << c.keyb << " " << c.version;
    }
}

TEST(CompositeAutoexec, StaleFileIsReplacedNotFollowed)
{
    session_tree s;
    std::string victim = s.t.file("victim", "keep me\n");
    child_end r = run_in_child([&] {
        clear_env();
        s.prepare();
        std::string bat = get_batfile_path();
        // The link sits at the very name the composite file will take. Failures in the child are
        // returned as words, so they show up in the comparison of r.out.
        if (symlink(victim.c_str(), bat.c_str()) != 0)
            return std::string("symlink");
        s.autoexec("dir", "", "dir");
        struct stat st;
        // lstat looks at the name itself; stat would follow a surviving link and report the victim
        // as a regular file.
        if (lstat(bat.c_str(), &st) != 0)
            return std::string("missing");
        char mode[16];
        // The mask strips the file type bits, so a mode of 0100600 prints as 600.
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(S_ISREG(st.st_mode) ? "regular " : "other ") + mode;
    });
    EXPECT_EQ(r.out, "regular 600");
    EXPECT_EQ(slurp(victim), "keep me\n");
}

TEST(CompositeAutoexec, NoFileInADirectoryOthersCanWrite)
{
    session_tree s;
    s.t.dir("home/u/tmp", 0777);
    // Both the tmp directory and the personal root must be writable by others, or the fallback
    // would still find a place for the file.
    chmod(s.home.c_str(), 0777);
    child_end r = run_in_child([&] {
        clear_env();
        s.prepare();
        std::string out = s.autoexec("dir", "", "dir");
        return std::string(get_private_tmp_dir()) + "|" + get_composite_bat_path() + "|" + get_ae_batfile();
    });
    chmod(s.home.c_str(), 0755);
    // the private tmp directory is not the user's alone: the personal root
    // stands in and it may not hold the file either
    EXPECT_EQ(r.out.substr(0, r.out.find('|')), s.home);
    // Two bars in a row mean that the composite path in the middle is empty.
    EXPECT_EQ(r.out.substr(r.out.find('|'), 2), "||");
    EXPECT_EQ(r.out.substr(r.out.rfind('|') + 1, 4), "@c:\\");
}

TEST(CompositeConfigSys, FilesCombinedShellCapturedPartitionLinesAdded)
{
    session_tree s;
    s.t.file("var/dosroot/config.sys", startup_fixture::global_config_sys);
    s.t.file("home/u/CONFIG.SYS", startup_fixture::personal_config_sys);
    s.t.file("work/mine.sys", "dos=high\n");
    s.f.cfg.configprivate = cdup("mine.sys");
    s.f.unix_drive('z', s.t.root);
    // The added count is split into lines of at most 9: "1" asks for 19 more, written as 9, 9 and
    // 1, while "20" needs none. The 4 from the global file stays as it is.
    struct {
        const char* image_drives;
        std::string added;
    } cases[] = {
        {nullptr, "devicehigh=j:\\kelvo\\lib\\part.sys 9\r\n"},
        {"1", "devicehigh=j:\\kelvo\\lib\\part.sys 9\r\ndevicehigh=j:\\kelvo\\lib\\part.sys 9\r\n"
              "devicehigh=j:\\kelvo\\lib\\part.sys 1\r\n"},
        {"20", ""},
    };
    for (const auto& c : cases) {
        child_end r = run_in_child([&] {
            clear_env();
            if (c.image_drives)
                setenv("KELVO_VGA_IMAGE_DRIVES", c.image_drives, 1);
            screen_type = 'v';
            s.prepare();
            // The list of files is gathered first, then combined; the config line and the shell
            // are read only after both steps.
            get_configss();
            build_config_sys();
            int len = 0;
            const char* line = get_init_config_line(&len);
            char args[128];
            int env = 512;
            const char* shell = get_dos_shell(args, sizeof args, &env);
            std::string cl(line, static_cast<std::size_t>(len));
            // The first byte of the line is a length, printed here as a decimal number so that it
            // can be compared as text.
            return std::string(get_configs_list()) + "|" + std::to_string(static_cast<unsigned char>(cl[0])) +
                   cl.substr(1) + "|" + shell + "|" + args + "|" + std::to_string(env) + "|" +
                   slurp(get_composite_sys_path());
        });
        std::string configs = "," + s.dosroot + "/config.sys," + s.home + "/CONFIG.SYS,mine.sys,";
        std::string num = r.out.substr(r.out.find("tmp\\") + 4);
        num = num.substr(0, num.find(".sys"));
        std::string cnfg = ",c:\\tmp\\" + num + ".sys\r";
        EXPECT_EQ(r.out, configs + "|" + std::to_string(cnfg.size() - 1) + cnfg + "|c:\\command.com|/k x|1024|" +
                             "files=30\r\ndevice=j:\\kelvo\\lib\\part.sys 4\r\nbuffers=20\r\ndos=high\r\n" + c.added)
            << (c.image_drives ? c.image_drives : "default");
    }
}

TEST(CompositeConfigSys, NoListGivesAnEmptyConfigLine)
{
    session_tree s;
    s.f.cfg.configglobal = s.f.cfg.configlocal = 0;
    struct {
        std::vector<std::string> words;
        bool all_off;
        std::string list;
    } cases[] = {
        {{"dos", "-e"}, false, ""},
        {{"dos"}, true, ""},
        {{"dos", "+eonly.sys"}, false, ",only.sys,"},
    };
    for (const auto& c : cases) {
        child_end r = run_in_child([&] {
            clear_env();
            s.prepare();
            session_config cfg = s.f.cfg;
            if (!c.all_off)
                cfg.configglobal = 1;
            // Replaces the pointer prepare() has just set, so this must follow it. The copy keeps
            // the shared fixture unchanged for the next case.
            session_cfg = &cfg;
            argv_words av(c.words);
            av.install();
            const char* sn;
            // Parses the installed words, so that -e and +eonly.sys take effect before the list is
            // gathered.
            dosx_ppcl(&sn);
            get_configss();
            build_config_sys();
            int len = 0;
            const char* line = get_init_config_line(&len);
            return std::string(get_configs_list()) + "|" + std::string(line, static_cast<std::size_t>(len)) + "|" +
                   get_composite_sys_path();
        });
        if (c.list.empty())
            EXPECT_EQ(r.out, std::string("|\0\r\0|", 5)) << c.words.back();
        else
            EXPECT_EQ(r.out.substr(0, c.list.size() + 1), c.list + "|") << c.words.back();
    }
}

TEST(DosShell, ShellChoiceAndSwitches)
{
    // The cases fix the precedence: a floppy start and a config.sys shell line each beat
    // DOSCONFIG, and a personal command.com beats the shared one. /e: goes to the environment
    // size, which otherwise stays 512, and /p is dropped even when glued to the path.
    struct {
        const char* name;
        const char* dosconfig;
        const char* config_shell;  // a config.sys shell line, or null
        bool floppy;
        bool personal_command_com;
        std::string shell, args;
        int env;
    } cases[] = {
        {"default shared", nullptr, nullptr, false, false, "j:\\DOS\\COMMAND.COM", "", 512},
        {"personal command.com", nullptr, nullptr, false, true, "c:\\COMMAND.COM", "", 512},
        {"DOSCONFIG", "X:DOS_SHELL=d:\\4dos.com /e:900 /x", nullptr, false, false, "d:\\4dos.com", "/x", 900},
        {"config.sys wins", "DOS_SHELL=d:\\4dos.com", "shell=c:\\cmd.com /E:2048 /c", false, false, "c:\\cmd.com", "",
         2048},
        {"floppy", "DOS_SHELL=d:\\4dos.com", nullptr, true, false, "A:\\COMMAND.COM", "", 512},
        {"glued switches", nullptr, "shell=c:\\command.com/p/e:700/y", false, false, "c:\\command.com", "/y", 700},
        {"long shell path is bounded", nullptr, nullptr, false, false, "c:\\" + std::string(74, 'x'), "", 300},
    };
    for (const auto& c : cases) {
        session_tree s;
        if (c.personal_command_com)
            s.t.file("home/u/command.com", "");
        child_end r = run_in_child([&] {
            clear_env();
            s.prepare();
            dosconfig = c.dosconfig;
            if (c.config_shell)
                capture_shell_line(c.config_shell);
            else if (c.shell.size() == SHELL_PATH_MAX)
                capture_shell_line(("shell=c:\\" + std::string(100, 'x') + " /e:300").c_str());
            if (c.floppy) {
                argv_words av({"dos", "+f"});
                av.install();
                const char* sn;
                dosx_ppcl(&sn);
            }
            char args[128];
            int env = 512;
            std::string shell = get_dos_shell(args, sizeof args, &env);
            return shell + "|" + args + "|" + std::to_string(env);
        });
        EXPECT_EQ(r.out, c.shell + "|" + c.args + "|" + std::to_string(c.env)) << c.name;
    }
}

TEST(DosShell, NormalisedAutoexecLines)
{
    // Leading @ signs and outer blanks go, blanks around = are removed, other runs of blanks or
    // tabs become one space, and the text is put in upper case.
    struct {
        const char* raw;
        const char* normalised;
    } cases[] = {
        {"  @@path = c:\\a;\td:\\b  \r\n", "PATH=C:\\A; D:\\B"},
        {"\tset  x =  1\n", "SET X=1"},
        {"rem  hello", "REM HELLO"},
        {"@", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_autoexec_line(c.raw), c.normalised) << c.raw;
    // The number is found after a directory prefix and before further switches; a line without a
    // number or one behind rem counts as 0.
    EXPECT_EQ(get_partsys_count("  devicehigh=j:\\kelvo\\lib\\part.sys 12 /x"), 12);
    EXPECT_EQ(get_partsys_count("device=part.sys"), 0);
    EXPECT_EQ(get_partsys_count("rem device=part.sys 3"), 0);
    // A count past any number of drives saturates instead of overflowing.
    EXPECT_EQ(get_partsys_count("device=part.sys 2222222222222222222222"), 1000);
}

} // namespace
