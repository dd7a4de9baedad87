// The virtual descriptor cache: the DOS side's open files as entries that
// keep path, offset and lock registration, with host descriptors swapped
// out and in when a session holds more opens than the host allows.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

struct vfile_entry {
    std::uint16_t flags;
    std::int16_t fd;
    std::uint16_t pid;
    std::uint32_t inode;
    char* path;
    std::uint32_t last_use;
    std::uint32_t mtime;
    std::uint32_t offset;
    std::int32_t lockh;
    std::uint16_t share;
    std::uint32_t session;
    std::uint32_t locks;
    std::uint32_t unixlocks;
    std::uint32_t mode;
    bool fcb;  // made by an FCB open or create
};

enum : std::uint16_t {
    VF_ACCESS = 0x0003,
    VF_PRESET_MARK = 0x0004,
    VF_NOREG = 0x0008,
    VF_WRITTEN = 0x0010,
    VF_SWAPPED = 0x0020,
    VF_PRESET = 0x0040,
    VF_EPHEM = 0x0080,
    VF_FCB_KEPT = 0x0100,
    VF_NOLOCK = 0x0200,
    VF_WRITABLE = 0x0400,
    VF_READABLE = 0x0800,
    VF_TEMP = 0x1000,
    VF_USED = 0x8000,
};

// open_file's mode: the access 0..2 and these.
constexpr int VF_O_CREAT = 0x100;
constexpr int VF_O_TRUNC = 0x200;
// open_file's req.
constexpr int VF_REQ_DELETE_CHECK = 3;
constexpr int VF_REQ_FCB = 4;
// create_file's kind.
constexpr int VF_KIND_TEMP = 3;
constexpr int VF_KIND_FCB = 4;
// add_file's flags.
constexpr int VF_ADD_NOREG = 1, VF_ADD_OWN_COMPAT = 2, VF_ADD_TEMP = 4;

// What the cache needs from the rest of the server; the defaults stand in
// until the launcher (drive table) and the name mapping fill them in.
struct vf_services {
    int (*drive_unixlocks)();                        // the current drive's Unix-locking flag
    std::uint32_t (*session_id)();                   // the server's process id
    void (*no_space_notice)(int rlerr);              // 24, 25, 26: once per kind
    void (*flush_write_cache)(int fd);               // before the descriptor is closed
    int (*map_style)();                              // name-mapping style of the drive
    int (*ensure_mapname)(const char* path);         // 0, or -1 with errno
    int (*set_special_attrs)(const char* path, int attrs);  // 0, or -1
    void (*remove_session_temp_files)();             // session end
    void (*spool_print_slot)(int slot);              // session end: spool, unlink, clear
    void (*log)(const char* line);                   // debug lines
    bool (*holds_unwritten)(int fd);                 // data waits for fd: never a swap victim
};
extern vf_services vf_svc;

extern int maxUDesc;
extern int vfCacheSize;
extern int VFFCB;
extern int desc_used;
extern vfile_entry* vfile_table;

int vf_init();
int vf_table_size();
int vfPreset(int vdesc, int udesc, const char* path);
int open_file(const char* path, int mode, int share, int pid, int req, int attrs);
int create_file(const char* path, int mode, int pid, bool pipe, int attrs, int kind);
// The caller has counted fd in desc_used (fd -1: an entry without a host
// descriptor, opened by path when first used); on failure fd is closed and
// uncounted.
int add_file(int fd, const char* path, int mode, int share, const struct stat* st, int pid, int flags);
// Frees an entry made without registration, closing nothing but its descriptor.
int delete_file(int vdesc);
int swap_in(int vdesc, std::uint32_t inode);
int swap_out(int vdesc);
int close_file(int vdesc, std::uint32_t inode);
void close_pid_files(int pid);
void close_all();
void vf_exit_close();
void changename(const char* oldp, const char* newp);
void del_fname(const char* path);
void file_written(int vdesc);
bool vf_was_written(int vdesc);
std::uint32_t vf_open_time(int vdesc);
vfile_entry* validFid(int vdesc, std::uint32_t session);
void vf_lock_state(int lockhandle, int event);
int lock_file(int vdesc, int pid, int mode, std::uint32_t offset, std::uint32_t length);
int coLockrec(int vdesc, int pid, std::uint32_t offset, std::uint32_t length);
int coUnlockrec(int vdesc, int pid, std::uint32_t offset, std::uint32_t length);
int vf_truncate(std::uint32_t length, int vdesc);
int oldest_swappable(int except);
int oldest_ephem();

std::time_t DosToUnixTime(std::uint16_t date, std::uint16_t time);
struct time_date_reply {
    std::uint16_t result, time, date;
};
void dxs_time_date(int vdesc, int set, std::uint16_t time, std::uint16_t date, time_date_reply* reply);

// The path normalised: absolute, without "." and ".." and repeated slashes.
// nullptr without memory; the caller frees it.
char* vf_normalise(const char* path);
