// The guest's init data (GET_INIT_DATA), the virtual AUTOEXEC.BAT and the
// file server's host-path hooks (the console device, the Windows 95 setup's
// system.ini).
#pragma once

#include "fileserver/dxs_frame.h"

#include <cstdint>
#include <span>
#include <string>

// What the launcher decided for the session; the launcher fills it before
// the server runs.
struct init_data_inputs {
    int personal_drive = 0;    // drive numbers, 1 = A:, 0 none
    int shared_drive = 0;
    int initial_drive = 0;
    int boot_drive = 0;
    int inside_drives[3] = {};   // the drives that contain the start directory
    int spcl_msg_state = 0;      // 0, 1 or 2
    bool composite_autoexec = false;   // a composite autoexec was written
    std::string ae_batfile;      // the batch text calling it; empty when it has no name
    std::string devload_path;    // DOS path of the device loader
    std::string config_line;     // count byte, text, CR
    std::string environment;     // the DOS environment block as the launcher gives it
    std::string shell;           // the DOS shell's path
    std::string command_tail;    // count byte, text, CR
    std::string printer_tokens[3];   // the lpt1..lpt3 tokens of the configuration
    std::string static_dir;      // the installation's static directory (STATICKELVO)
    // The drive table as the server keeps it: a drive's saved current
    // directory (host form) and root, and the current drive.
    const char* (*drive_cwd)(int drive) = nullptr;
    const char* (*drive_root)(int drive) = nullptr;
    int (*current_drive)() = nullptr;
};
extern init_data_inputs init_inputs;

// GET_INIT_DATA: mode 0 the init-data block, other modes other_init_data.
// The block must fit `text`; when it does not, the reply is result 20 and
// nothing is written.
void get_init(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text);
void other_init_data(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text);

// The print command of a printer token (at most 80 characters; a longer one
// ends the session with BAD_PRINTER_CMD); empty for an unknown token or one
// that is not a spooler. The buffer is overwritten by the next call.
const char* printer_cmd(const char* token);

// The virtual AUTOEXEC.BAT: its use count (2 after each GET_INIT_DATA of a
// session with a composite autoexec), its text and its requests.
int autoexec_uses();
const std::string& autoexec_text();
void fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> text);
int fake_open(dxs_frame& reply);
void fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply);
void fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply, std::span<std::uint8_t> text);
void fake_close(int fdsc, dxs_frame& reply);
void autoexec_release();

// The host-path hooks of open, search, attribute and open-or-create: 1 when
// the path was replaced (the console device), else 0. `operation` "open"
// may copy the X display driver in for the Windows 95 setup.
int fromfunny(char* path, int n, const char* operation);
// Copies the DOS name of the device fromfunny replaced into `name`.
char* unmap_funny(char* name);
const char* funny_dos_name();
void hack_win95_install(const char* ini);

// Tests: the state back to its start.
void init_data_reset_for_tests();
