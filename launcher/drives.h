// Drive letters of a session (personal, shared DOS, root drive), the
// DOS-side and host paths of the installation, the drive table set-up and
// the drive lists the guest asks for.
#pragma once

#include <cstddef>
#include <cstdint>

// One drive of the guest's drive query (consecutive records).
#pragma pack(push, 1)
struct bxp_drive_record {
    std::uint8_t drive;   // 0 = A
    std::uint8_t flags;   // 1 read-only
    char path[1024];
};
#pragma pack(pop)
static_assert(sizeof(bxp_drive_record) == 1026);
static_assert(offsetof(bxp_drive_record, flags) == 1);
static_assert(offsetof(bxp_drive_record, path) == 2);

// Driver ids of the drive query.
constexpr int BXP_UNIX = 1;
constexpr int BXP_IMAGE = 2;
constexpr int BXP_FLOPPY = 3;
constexpr int BXP_CDROM = 4;

// Init-data drive constants.
extern int init_third_drive;
extern int init_boot_drive;

void setup_drive_table();
void setup_drive_letters();
void collapse_slashes(char* path);
int path_is_inside(const char* dir, int dir_len, const char* path, int path_len);
void setup_private_tmp_dir();
const char* get_private_tmp_dir();
int private_tmp_usable();

const char* get_batfile_name();
const char* get_sysfile_name();
const char* get_batfile_path();
const char* get_sysfile_path();
const char* get_ae_batfile();
const char* get_cnfg_line();
char* get_swapfile_name(int room);
char* get_memimg_dir();
void get_test_file(char* path, std::size_t room, const char* text);
void get_proc_paths(const char** em, const char** xwinscreen, const char** crt, const char** kbd);

const char* get_quit_path();
const char* get_devload_path();
const char* get_klvtsr_path();
const char* get_keyb_path();
const char* get_keyboard_sys_path();
const char* get_default_comspec();
const char* get_default_dos_path();
const char* get_image_std_dir();
const char* get_bios_rom_path();
const char* get_sdos_dos_dir();
const char* get_sdos_command_com();
const char* get_windows_dir();
const char* get_hd0disk_img();
char* get_boot_info_path();
const char* get_autoexec_path();
const char* get_config_sys_path();

char get_sdos_drive_letter();
char get_cd_drive_letter();
char get_personal_drive_letter();
int get_personal_drive_num();
const char* get_personal_root();
int get_drive_letters(char* buf, int n, std::uint32_t kind);
int get_unix_drive_letters(char* buf, int n);
int get_vpart_drive_letters(char* buf, int n);
int get_cdrom_drive_letters(char* buf, int n);
int get_drive_letter_span();
int get_BXP_drives(std::uint16_t driver_id, int n, void* buffer);
int get_nth_dxsdrive_num(int n);
void set_drive_lock_mode(int drive);

// Record-lock and name state of the current drive (read by the file server).
extern int drive_private_locks;
extern int drive_unix_locks;
extern int drive_case_mapping;

// Image drive count of the composite config.sys (read once).
int get_image_partsys();

// Tests: all drive state back to its start.
void drives_reset_for_tests();
