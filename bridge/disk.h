// The disk BIOS server: the drive table, opening devices and images,
// partitions, the sector requests and removable media.
#pragma once

#include "kelvo/devlists.h"
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Drive flags.
inline constexpr std::uint32_t DF_READONLY = 0x1;
inline constexpr std::uint32_t DF_EXCLUSIVE = 0x2;
inline constexpr std::uint32_t DF_OPENATSTART = 0x4;
inline constexpr std::uint32_t DF_WRLOCKED = 0x8;
inline constexpr std::uint32_t DF_UNASSIGNED = 0x20;
inline constexpr std::uint32_t DF_EXAMINED = 0x40;
inline constexpr std::uint32_t DF_FORCEDRO = 0x80;
inline constexpr std::uint32_t DF_VIRTFLOP = 0x100;
inline constexpr std::uint32_t DF_CHANGELINE = 0x200;
inline constexpr std::uint32_t DF_CDCHANGED = 0x400;
inline constexpr std::uint32_t DISKCHG_DONE = 0x800;
inline constexpr std::uint32_t DF_FORMATDEV = 0x1000;
inline constexpr std::uint32_t DF_DEVICE = 0x2000;
inline constexpr std::uint32_t DF_PHYSFLOPPY = 0x1000000;
inline constexpr std::uint32_t DF_CDROM = 0x2000000;
inline constexpr std::uint32_t DF_FAKEHD = 0x4000000;
inline constexpr std::uint32_t HD_FULL = 0x8000000;

// Function codes of a disk request.
enum : std::uint8_t {
    READ_REL = 0, WRITE_REL = 1, READ_DEV = 2, WRITE_DEV = 3, CHANGE_DISK = 4, INIT_DISK = 5, DISK_STAT = 6,
    RESET_DISK = 16, GET_STATUS = 17, VERIFY_SECT = 20, READ_PARAMS = 24, READ_TYPE = 37, SET_DASD = 39,
    SET_MEDIA = 40, SWD_EXT_LOCK = 69, SWD_EJECT = 70, SWD_EXT_CHANGE = 73, SWD_DRIVE_QUERY = 192,
    DOSFS_NO_FUNCTION = 255,
};

// Status codes.
enum : std::int16_t {
    DOSFS_SUCCESS = 0, DOSFS_INVALID_COMMAND = 1, DOSFS_ADDRESS_MARK_NOT_FOUND = 2, DOSFS_READ_ONLY = 3,
    DOSFS_SECTOR_NOT_FOUND = 4, DOSFS_E_DISK_CHG = 6, DOSFS_GENERAL_FAILURE = 0x20, DOSFS_NOT_READY = 0x80,
};

// The request record, from packet offset 20.
inline constexpr std::size_t DOSFS_REQ_OFF = 20;
// A media parameter table entry, as SET_MEDIA copies it to the guest's ES:DI.
inline constexpr std::size_t MEDIA_ENTRY_SIZE = 13;

struct [[gnu::packed]] dosfs_req {
    std::uint16_t swtype;
    std::uint8_t function;
    std::uint8_t drive;
    union [[gnu::packed]] {
        struct [[gnu::packed]] {
            std::uint8_t head;
            std::uint8_t sector;
            std::uint16_t cylinder;
        } chs;
        std::uint32_t relsec;
    };
    std::uint32_t address;
    std::uint16_t count;
    std::int16_t status;
    std::uint8_t al, ah;
    std::uint8_t bl, bh;
    std::uint8_t cl, ch;
    std::uint8_t dl, dh;
    std::uint16_t si, di, es;
    std::uint8_t cf;
};
static_assert(sizeof(dosfs_req) == 31);

struct dosfs_dev {
    std::string d_name_formatable;    // empty: none
    std::string d_name_autosensing;   // empty: none
    std::string d_name;               // path in use
    bool has_name = false;
    std::uint32_t d_format_keep_open = 0;
    int d_fd = -1;
    int d_errno = 0;
    int d_part = 1;
    std::int16_t d_last_status = 0;
    std::uint16_t d_init_status = 0;
    std::uint32_t d_flags = 0;
    std::uint16_t d_nheads = 0, d_sec_per_trk = 0, d_ncylinders = 0;
    std::uint64_t size = 0;           // bytes of the locked range, 0 to the end of the file
    std::uint64_t offset = 0;         // byte offset of the drive's first sector
    std::uint32_t d_reset_pending = 0;
    std::int64_t d_last_access = 0;
    int d_failure = 1;
    std::int64_t d_next_pos = -1;
    std::string d_cdlabel;            // empty: none
    bool locks_lent = false;          // its read lock is covered by a write lock of the session
};

// Bytes of the server attach list the launcher composes (sbuf).
inline constexpr std::size_t SBUF_SIZE = SVR_ATTACH_LIST_SIZE;

// The server attach list handed over by the launcher: the drive items of
// the session's device strings (at most SBUF_SIZE bytes).
void dosfs_set_attach_list(const char* list);

// Services of the session preparation, set by the launcher (nullptr: none).
struct dosfs_hooks_t {
    const char* (*hd0disk_img)() = nullptr;
    int (*unix_letters)(char* buf, int n) = nullptr;
    int (*vpart_letters)(char* buf, int n) = nullptr;
    int (*cdrom_letters)(char* buf, int n) = nullptr;
    int (*flopinfo)() = nullptr;
    std::int64_t (*clock)() = nullptr;   // seconds; nullptr: time()
};
extern dosfs_hooks_t dosfs_hooks;

// ---- drive table --------------------------------------------------------------------
extern dosfs_dev dosfs_devs[26];
extern dosfs_dev dosfs_boot_dev;
extern dosfs_dev dosfs_hd0_dev;
extern int dosfs_boot_drive;
extern unsigned dosfs_floppy_release_seconds, dosfs_cd_release_seconds, dosfs_cd_retry_seconds;

void dosfs_clear_drive(int n);
int dosfs_filename(dosfs_dev* e, const char* text, int n);
int dosfs_check_mounted(const char* path, int n);
int dosfs_bxp_driveflags(int n);
void init_boot_dev(const char* path);
void remove_boot_dev();
void init_hd_dev();
dosfs_dev* dosfs_get_dev(int drive);
void dosfs_setup_drive_paths(bool a_assigned, bool b_assigned);
int dosfs_set_format_dev(dosfs_dev* e, int drive);
std::int64_t dosfs_now();
// Forgets the whole table (tests and a restarted server).
void dosfs_reset_state();

// ---- opening, geometry, partitions ------------------------------------------------------
int dosfs_initdev(dosfs_dev* e, int reset);
int dosfs_resetdev(dosfs_dev* e);
int dosfs_ext(const std::uint8_t* sector, dosfs_dev* e);
void dosfs_closedev(dosfs_dev* e);
int dosfs_lock(dosfs_dev* e, int mode);
int dosfs_get_phys_params(dosfs_dev* e);
off_t dosfs_seek_sector(int fd, std::uint64_t sector);
std::uint16_t bpb_get16(const std::uint8_t* field);
std::uint32_t bpb_get32(const std::uint8_t* field);
void dosfs_reset_hook();

// ---- removable media -----------------------------------------------------------------
bool is_cdrom(int fd);
void check_cdrom_disk_label(dosfs_dev* e);
int dosfs_check_cdrom_change(dosfs_dev* e, dosfs_req* r);
int dosfs_get_flopstat(int fd, std::uint8_t* changed, std::uint8_t* status);
int dosfs_check_phys_changed_disk(dosfs_dev* e, bool was_closed);
void dosfs_release_cancel(std::uint32_t kind);
void dosfs_auto_release_schedule(std::uint32_t kind);
void dosfs_floppy_release_catcher(int signo);
void dosfs_cd_release_catcher(int signo);
void dosfs_release_catcher(std::uint32_t kind);

// ---- requests ---------------------------------------------------------------------------
void dosfs_regs_to_req(dosfs_req* r);
// `edds`: an EDDS inside the packet (packet and its length), or nullptr.
void dosfs_server_common(dosfs_req* r, std::uint8_t* guest_base, bool use_edds, const std::uint8_t* edds_pkt,
                         std::size_t edds_off, std::size_t pkt_len);
int dosfs_media_type(int sectors, int cylinders);
