// The launcher's view of a session configuration: the record it reads and
// the configuration library's calls it makes (read, exists, delete, error
// texts).
//
// The record and the calls belong to the configuration library; until it is
// linked here, this header carries the fields by their record names and the
// calls go through the small set of functions below (session_config_view.cpp),
// which tests and the library join replace.
#pragma once

#include <cstdint>

// One of the 26 drives A..Z of a configuration.
struct drive_record {
    std::uint32_t kind = 0;      // 0 none, 1 Unix directory, 2 image/partition, 3 CD-ROM, 4 floppy
    std::uint32_t flags = 0;     // 1 read-only, 2 exclusive, 4 Unix locks, 8 case mapping, 0x30 name style
    char* location = nullptr;    // malloc'd, owned by the record
    char letter = 0;             // 'a'..'z'
};

enum : std::uint32_t {
    DRIVE_NONE = 0,
    DRIVE_UNIX = 1,
    DRIVE_IMAGE = 2,
    DRIVE_CDROM = 3,
    DRIVE_FLOPPY = 4,
};

enum : std::uint32_t {
    DRV_READONLY = 0x1,
    DRV_EXCLUSIVE = 0x2,
    DRV_UNIX_LOCKS = 0x4,
    DRV_CASE_MAPPING = 0x8,
    DRV_MAP_STYLE = 0x30,
    DRV_MAP_OLD = 0x10,
    DRV_MAP_95 = 0x20,
};

// The session configuration record (strings malloc'd, owned by the record).
struct session_config {
    std::uint32_t session_type = 1;  // 1 DOS, 2 Windows 3.x, 3 Windows 9x
    std::int32_t autoexec_global = 1;
    std::int32_t autoexec_local = 1;
    char* autoexec_private = nullptr;
    std::int32_t autofreeze = 0;
    std::int32_t autozoom = 0;
    char* com1 = nullptr;
    char* com2 = nullptr;
    std::int32_t config_global = 1;
    std::int32_t config_local = 1;
    char* config_private = nullptr;
    std::int32_t custom_device_count = 0;
    char** custom_device_list = nullptr;
    std::uint32_t display_type = 0;
    std::uint32_t dos_font = 0;
    drive_record* drives = nullptr;  // 26 entries, index 0 = A
    std::int32_t install_colour_map = 0;
    char* lpt1_spooler = nullptr;
    std::int32_t lpt1_timeout = 15;
    char* lpt2_spooler = nullptr;
    std::int32_t lpt2_timeout = 15;
    char* lpt3_spooler = nullptr;
    std::int32_t lpt3_timeout = 15;
    std::uint32_t maximum_colours = 2;
    std::int32_t memory = 1;         // MB
    std::int32_t ems = 0;
    char* mouse = nullptr;
    char personal_drive = 'c';
    char* run = nullptr;
    std::uint32_t scale_dos_graphics = 1;
    char* show_menu_key = nullptr;
    std::int32_t start_personal = 1;
    std::int32_t start_zoomed = 0;
    char* unzoom_key = nullptr;
    char* windows_directory = nullptr;
    std::int32_t windows_paging = 1;
    std::uint32_t windows_mode = 1;  // 0 enhanced, 1 standard
    std::int32_t x_cut_and_paste = 0;
    std::int32_t version = 0;
    std::int32_t window_resize_first = 1;
    std::int32_t window_resize_second = 0;
    std::int32_t window_size_automatic = 1;
    std::int32_t windows_width = 640;
    std::int32_t windows_height = 480;
};

constexpr std::uint32_t SESSION_DOS = 1;
constexpr std::uint32_t SESSION_WIN3 = 2;
constexpr std::uint32_t SESSION_WIN9X = 3;
constexpr std::uint32_t WINDOWS_MODE_STANDARD = 1;

// The configuration library's calls, as the launcher uses them.
struct session_config_calls {
    // A new record, or nullptr (see config_errno).
    session_config* (*read)(const char* owner, const char* name);
    // 0 exists and readable, 1 missing, 2 not readable.
    int (*exists)(const char* owner, const char* name);
    // 0 or a CFG code.
    int (*remove)(const char* name);
    // Text of a CFG code.
    const char* (*error_text)(int code);
    // The library's error variables after the last call.
    int (*config_errno)();
    int (*cfg_errno)();
    // cfg_named_user_mode := on.
    void (*set_named_user_mode)(int on);
};

// The calls in use; tests install their own.
session_config_calls& config_calls();
void set_config_calls(const session_config_calls& calls);

// Shorthands for the calls in use.
session_config* cfgview_read(const char* owner, const char* name);
int cfgview_exists(const char* owner, const char* name);
int cfgview_delete(const char* name);
const char* cfgview_error_text(int code);
int cfgview_config_errno();
int cfgview_cfg_errno();
void cfgview_set_named_user_mode(int on);

// The configuration read for this session (null before it is read).
extern session_config* session_cfg;
