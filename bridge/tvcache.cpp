/*
 * Decides whether a file named in a reply may be cached, and stamps the reply with its file-system
 * number, inode and version. init_tvcache sets the flags and the two drives, tvcache_set_drive
 * records whether the current drive is one of them, and cache_ctrl checks both before looking up a
 * version. tvcache_delete raises versions in the same hash chains, so a new file that gets a
 * deleted file's inode is reported with a different version.
 */
#include "bridge/tvcache.h"

#include "bridge/trace.h"

#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>

unsigned tvcache_flags = 0xF;
int tvcache_personal_drive = 0;
int tvcache_shared_drive = 0;

namespace {

constexpr std::uint32_t TV_TRACE = 0x800;

#define TV_LOG(...)                                          \
    do {                                                     \
        if (logFile && (dbgEnable & TV_TRACE)) {             \
            std::fprintf(logFile, __VA_ARGS__);              \
            std::fflush(logFile);                            \
        }                                                    \
    } while (0)

struct version_entry {
    std::uint32_t ino;
    std::uint16_t version;
    std::uint8_t fs;
    version_entry* next;
};

dev_t devices[TVCACHE_MAX_FS];
int device_count = 0;
version_entry* chains[TVCACHE_CHAINS];
int entry_count = 0;
int drive_switch = 0;

version_entry* find(std::uint32_t ino, int fs)
{
    // Inodes 114 and 227 both land in chain 1, and two file systems can use the same inode, so
    // both fields must match.
    for (version_entry* e = chains[ino % TVCACHE_CHAINS]; e; e = e->next)
        if (e->ino == ino && e->fs == fs)
            return e;
    return nullptr;
}

// An inode the reply's 32 bits cannot carry is never cached: another file
// would share its number.
bool inode_fits(const struct stat& status) { return static_cast<std::uint64_t>(status.st_ino) <= 0xFFFFFFFFu; }

} // namespace

void init_tvcache(const char* personal_root, int personal_drive)
{
    tvcache_personal_drive = personal_drive;
    tvcache_flags = 0xF;
    if (const char* v = getKelvoEnv("KELVO_VCACHE")) {
        char* end = nullptr;
        unsigned long f = std::strtoul(v, &end, 16);
        // Without a leading hex number the default 0xF stays; "1FF" is cut to 0xFF because the
        // reply holds the flags in one byte.
        if (end != v)
            tvcache_flags = static_cast<unsigned>(f) & 0xFFu;
    }
    tvcache_shared_drive = 0;
    const char* d = getKelvoEnv("KELVO_VCACHE_SHARED_DRIVE");
    int c = d ? std::tolower(static_cast<unsigned char>(d[0])) : 0;
    // Only the first character counts, in either case: "D:" gives 4. Anything but a letter leaves
    // 0, no shared drive.
    if (c >= 'a' && c <= 'z')
        tvcache_shared_drive = c - 'a' + 1;
    struct stat st {};
    if (!personal_root || !*personal_root) {
        TV_LOG("init_tvcache: no pers_home\n");
        tvcache_flags = 0;
    } else if (stat(personal_root, &st) != 0) {
        TV_LOG("init_tvcache: stat of %s failed, errno %d\n", personal_root, errno);
        tvcache_flags = 0;
    } else {
        int fs = tvcache_fsid(st.st_dev);
        TV_LOG("init_tvcache: pers_home %s dev 0x%lx fsid %d\n", personal_root,
               static_cast<unsigned long>(st.st_dev), fs);
    }
    DOS_TRACE("init_tvcache: flags 0x%x personal drive %d shared drive %d\n", tvcache_flags,
              tvcache_personal_drive, tvcache_shared_drive);
}

void tvcache_set_drive(int drive)
{
    // An unset drive is stored as 0, so without the first test drive 0 would match it and switch
    // caching on.
    drive_switch = drive != 0 && (drive == tvcache_personal_drive || drive == tvcache_shared_drive);
}

int tvcache_fsid(dev_t device)
{
    for (int i = 0; i < device_count; ++i)
        if (devices[i] == device)
            return i + 1;
    if (device_count == TVCACHE_MAX_FS)
        return 0;
    // Entries stay in place, so a device keeps its number; numbers start at 1, leaving 0 for a
    // full table.
    devices[device_count++] = device;
    return device_count;
}

std::uint16_t tvcache_get_version(const struct stat& status, int fs)
{
    auto ino = static_cast<std::uint32_t>(status.st_ino);
    if (version_entry* e = find(ino, fs))
        return e->version;
    int len = 0;
    for (version_entry* e = chains[ino % TVCACHE_CHAINS]; e; e = e->next)
        ++len;
    TV_LOG("tvcache_get_version: listlen[%u] = %d\n", ino % TVCACHE_CHAINS, len);
    return 0;
}

void cache_ctrl(const char* name, const struct stat& status, dxs_frame& reply)
{
    TV_LOG("cache_ctrl: file %s\n", name ? name : "");
    unsigned ctrl = tvcache_flags;
    int fs = 0;
    std::uint16_t version = 0;
    if (!drive_switch) {
        TV_LOG("cache_ctrl: no caching: wrong drive\n");
        ctrl = 0;
    } else if (!(tvcache_flags & TVCACHE_WRITE_CACHING) && (status.st_mode & 0222)) {
        // Any write bit is enough: with flag 0x2 clear, mode 0644 is refused and 0444 goes on.
        TV_LOG("cache_ctrl: no caching: writeable file and no write caching\n");
        ctrl = 0;
    } else if (!inode_fits(status)) {
        ctrl = 0;
    }
    // The device is numbered only once the other checks pass, so refused files take no table entry
    // here.
    if (ctrl) {
        fs = tvcache_fsid(status.st_dev);
        if (fs == 0)
            ctrl = 0;
        else
            version = tvcache_get_version(status, fs);
    }
    reply.drvNum = static_cast<std::uint8_t>(fs);
    reply.versNum = version;
    // Filled in even when caching is refused, then possibly just the low 32 bits of the inode;
    // cache_ctl 0 marks that case.
    reply.offset = static_cast<std::uint32_t>(status.st_ino);
    reply.cache_ctl = static_cast<std::uint8_t>(ctrl);
    TV_LOG("cache_ctrl: ctrl %x, vers %x, ino %x, fsid %x\n", ctrl, version, reply.offset, fs);
}

void tvcache_delete(const char* name, const struct stat& status)
{
    if (!inode_fits(status))
        return;
    int fs = tvcache_fsid(status.st_dev);
    if (fs == 0)
        return;
    auto ino = static_cast<std::uint32_t>(status.st_ino);
    version_entry* e = find(ino, fs);
    if (!e) {
        e = new (std::nothrow) version_entry{ino, 0, static_cast<std::uint8_t>(fs), chains[ino % TVCACHE_CHAINS]};
        if (!e) {
            TV_LOG("tvcache_delete: MALLOC FAILURE\n");
            return;
        }
        chains[ino % TVCACHE_CHAINS] = e;
        TV_LOG("tvcache_delete: struct count = %d\n", ++entry_count);
    }
    // A new entry starts at 0 and becomes 1 here, which differs from the 0 reported for files
    // without an entry.
    e->version = static_cast<std::uint16_t>(e->version + 1);
    TV_LOG("tvcache_delete: fname %s:\n", name ? name : "");
    TV_LOG("  ino %x, vers_num %x, fsid %x\n", ino, e->version, fs);
}

void tvcache_reset_for_tests()
{
    // The reference makes the loop clear the chain head itself, leaving each chain empty.
    for (version_entry*& head : chains) {
        while (head) {
            version_entry* next = head->next;
            delete head;
            head = next;
        }
    }
    device_count = entry_count = drive_switch = 0;
    tvcache_flags = 0xF;
    tvcache_personal_drive = tvcache_shared_drive = 0;
}
