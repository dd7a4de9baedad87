/*
 * Lets the server hold more files open than the host allows, by giving out table indexes and
 * opening or closing the real descriptors behind them. Opens make room, open the path and pass the
 * descriptor to add_file, which fills an entry and registers it with the lock tables. When
 * desc_used reaches maxUDesc, the least recently used unlocked entry is closed but keeps its path
 * and position, from which swap_in reopens it. Callers should therefore get the descriptor from
 * swap_in before each transfer. vf_init must run first, and the table and its counters are shared
 * without any locking.
 */
#include "fileserver/vfile.h"

#include "fileserver/fileserver.h"
#include "kelvo/printmsg.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int maxUDesc = 0;
int vfCacheSize = 0;
int VFFCB = 5;
// Counts the host descriptors held by entries, presets included. Each open that succeeds must add
// one and each close take one away, or room_for_descriptor swaps too early or too late.
int desc_used = 0;
vfile_entry* vfile_table = nullptr;

namespace {

int vf_size = 0;
int entries_used = 0;
// Counts the live FCB entries, not all that were ever made: free_entry takes one off, which lets a
// later FCB open be kept again.
int fcb_made = 0;

int default_unixlocks() { return 0; }
std::uint32_t default_session() { return std::uint32_t(getpid()); }
void default_notice(int) {}
void default_flush(int) {}
int default_map_style() { return 0; }
int default_ensure(const char*) { return 0; }
int default_attrs(const char*, int) { return 0; }
void default_void() {}
void default_slot(int) {}
void default_log(const char*) {}
bool default_unwritten(int) { return false; }

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message longer than 511 characters is cut, since vsnprintf always leaves room for the null.
void logf(const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vf_svc.log(line);
}

std::uint32_t now() { return std::uint32_t(std::time(nullptr)); }

// Every lookup by number goes through here or makes the same checks: a negative, too large or
// unused index gives null.
vfile_entry* entry(int vdesc)
{
    if (vdesc < 0 || vdesc >= vf_size || !(vfile_table[vdesc].flags & VF_USED))
        return nullptr;
    return &vfile_table[vdesc];
}

bool inode_matches(const vfile_entry& e, std::uint32_t inode)
{
    // Zero means that the caller does not check. Otherwise only 16 bits are compared, so 0x12345
    // matches 0x2345.
    return inode == 0 || (e.inode & 0xFFFF) == (inode & 0xFFFF);
}

// An open that never waits: a FIFO in a drive directory would hold the
// whole server until a peer opened its other end. The descriptor blocks
// again afterwards, as every transfer expects.
int open_no_wait(const char* path, int flags, mode_t perm = 0)
{
    int fd;
    // A signal may interrupt the open, which is then simply tried again. With O_NONBLOCK a
    // write-only open of a FIFO that has no reader fails at once.
    while ((fd = open(path, flags | O_NONBLOCK, perm)) < 0 && errno == EINTR) {
    }
    if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// O_CLOEXEC keeps the descriptor out of programs the server starts, and O_NOCTTY keeps a terminal
// device from becoming its controlling terminal.
int reopen(const char* path, int access) { return open_no_wait(path, access | O_CLOEXEC | O_NOCTTY); }

int host_access(int acc) { return acc == 0 ? O_RDONLY : acc == 1 ? O_WRONLY : O_RDWR; }

// Clears the slot only. The caller must already have closed the descriptor, lowered desc_used and
// removed the registration, because the numbers needed for that are lost here. The descriptor is
// set to -1 since 0 would be a valid one.
void free_entry(int vdesc)
{
    vfile_entry& e = vfile_table[vdesc];
    if (e.fcb)
        --fcb_made;
    std::free(e.path);
    e = vfile_entry{};
    e.fd = -1;
    e.lockh = -1;
    --entries_used;
}

void notice_if_full(int err)
{
    if (err == RLERR_NO_OPENS || err == RLERR_NO_HDRS || err == RLERR_NO_LOCKS)
        vf_svc.no_space_notice(err);
}

// Makes room for one more host descriptor; false when none can be freed.
bool room_for_descriptor(int except)
{
    // At the limit one entry is swapped out, which frees the one descriptor the caller is about to
    // open.
    if (desc_used < maxUDesc)
        return true;
    const int v = oldest_swappable(except);
    return v >= 0 && swap_out(v) == 0;
}

// While fewer than VFFCB such entries exist the new one is also marked as kept, which hides it
// from oldest_ephem and lets open_file hand it out again. Later ones can be closed whenever the
// table is full.
void set_fcb_flags(vfile_entry& e)
{
    e.fcb = true;
    e.flags |= VF_EPHEM;
    if (fcb_made < VFFCB)
        e.flags |= VF_FCB_KEPT;
    ++fcb_made;
}

} // namespace

// The values are matched by position, so their order must follow the members of vf_services. These
// defaults let the cache run before the server installs its own functions.
vf_services vf_svc = {default_unixlocks, default_session, default_notice, default_flush, default_map_style,
                      default_ensure,    default_attrs,   default_void,   default_slot,  default_log,
                      default_unwritten};

// Works on the text alone and does not follow symbolic links: "/a/./b//../c" becomes "/a/c".
// Cached paths are compared with strcmp, so each one stored or looked up must have this form. The
// caller frees the result; null means no path, no current directory or no memory.
char* vf_normalise(const char* path)
{
    if (!path)
        return nullptr;
    std::string in;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return nullptr;
        in = std::string(cwd) + "/" + path;
    } else {
        in = path;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == '/')
            ++i;
        std::size_t j = i;
        while (j < in.size() && in[j] != '/')
            ++j;
        const std::string c = in.substr(i, j - i);
        if (c == "..") {
            // A ".." at the root is dropped, so the result never climbs above "/".
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j;
    }
    std::string out;
    for (const std::string& c : parts)
        out += "/" + c;
    if (out.empty())
        out = "/";
    return strdup(out.c_str());
}

int vf_init()
{
    // atoi gives 0 for text that is not a number, so such a value leaves the count as it was, just
    // like a plain 0.
    if (const char* v = std::getenv("VFFCB")) {
        const int n = std::atoi(v);
        if (n != 0)
            VFFCB = n;
    }
    // fdsc, the DOS side's descriptor number, has 16 bits.
    if (vfCacheSize > 65535)
        vfCacheSize = 65535;
    if (vfCacheSize <= 0)
        return -1;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < rlim_t(INT_MAX)) {
        // Six descriptors are left for uses outside this count, so a soft limit of 24 gives 18. A
        // smaller limit chosen by the caller stands; with an unlimited or huge soft limit maxUDesc
        // is not touched.
        const int limit = int(rl.rlim_cur) - 6;
        if (maxUDesc <= 0 || maxUDesc > limit)
            maxUDesc = limit;
    }
    // The new table is allocated before the old one is released, and vf_size changes only together
    // with the pointer, so running out of memory leaves the old table usable.
    auto* t = static_cast<vfile_entry*>(std::calloc(std::size_t(vfCacheSize), sizeof(vfile_entry)));
    if (!t) {
        printmsg("VFILE_NOMEM", MSG_FATAL, stderr, "%d%d", vfCacheSize, 60);
        return -1;
    }
    // calloc leaves zeros, but 0 is a real descriptor, so unused slots are marked with -1.
    for (int i = 0; i < vfCacheSize; ++i)
        t[i].fd = -1, t[i].lockh = -1;
    for (int i = 0; i < vf_size; ++i)
        std::free(vfile_table[i].path);
    std::free(vfile_table);
    vfile_table = t;
    vf_size = vfCacheSize;
    entries_used = fcb_made = 0;
    desc_used = 0;
    rlSetLockStateHook(vf_lock_state);
    // Virtual and host numbers agree for the first three. If one of them is closed in this
    // process, vfPreset fails and the slot simply stays free.
    for (int d = 0; d < 3 && d < vf_size; ++d)
        vfPreset(d, d, "/dev/tty");
    return 0;
}

int vf_table_size() { return vf_size; }

int vfPreset(int vdesc, int udesc, const char* path)
{
    if (vdesc < 0 || vdesc >= vf_size)
        return -1;
    struct stat st{};
    if (fstat(udesc, &st) != 0)
        return -1;
    // The copy is made before the entry is touched, so a failure leaves the slot as it was.
    char* p = strdup(path);
    if (!p)
        return -1;
    vfile_entry& e = vfile_table[vdesc];
    if (e.flags & VF_USED)
        free_entry(vdesc);
    e = vfile_entry{};
    e.flags = VF_USED | VF_NOLOCK | VF_PRESET | VF_PRESET_MARK;
    const int fl = fcntl(udesc, F_GETFL);
    const int acc = fl < 0 ? O_RDONLY : fl & O_ACCMODE;
    e.flags |= acc == O_RDONLY ? VF_READABLE : acc == O_WRONLY ? VF_WRITABLE : (VF_READABLE | VF_WRITABLE);
    e.fd = std::int16_t(udesc);
    e.pid = 0xFFFF;
    e.inode = std::uint32_t(st.st_ino);
    e.lockh = -1;
    e.session = vf_svc.session_id();
    e.path = p;
    e.mode = st.st_mode;
    ++entries_used;
    // The result is the new descriptor count, not the index: on a fresh table the three calls give
    // 1, 2 and 3.
    return ++desc_used;
}

int oldest_swappable(int except)
{
    int best = -1;
    for (int i = 0; i < vf_size; ++i) {
        const vfile_entry& e = vfile_table[i];
        // Passes over entries that have no descriptor to give up and those that must keep theirs:
        // presets, locked files and files with unwritten data. On equal times the lowest index
        // wins.
        if (i == except || !(e.flags & VF_USED) || e.locks != 0 || (e.flags & (VF_PRESET | VF_SWAPPED)) || e.fd < 0 ||
            vf_svc.holds_unwritten(e.fd))
            continue;
        if (best < 0 || e.last_use < vfile_table[best].last_use)
            best = i;
    }
    return best;
}

// Looks for a table slot rather than a descriptor, so swapped-out entries count too. Kept FCB
// entries are never chosen.
int oldest_ephem()
{
    int best = -1;
    for (int i = 0; i < vf_size; ++i) {
        const vfile_entry& e = vfile_table[i];
        if (!(e.flags & VF_USED) || !(e.flags & VF_EPHEM) || (e.flags & VF_FCB_KEPT))
            continue;
        if (best < 0 || e.last_use < vfile_table[best].last_use)
            best = i;
    }
    return best;
}

// Closes the descriptor but keeps the entry and its registration, so other opens are still checked
// against it. An entry that is already out counts as success.
int swap_out(int vdesc)
{
    vfile_entry* e = entry(vdesc);
    if (!e || e->locks != 0 || (e->flags & VF_PRESET))
        return -1;
    if (e->flags & VF_SWAPPED)
        return 0;
    // Cached data goes out first, so that the kept position includes it.
    vf_svc.flush_write_cache(e->fd);
    // When the file has no position, lseek fails and the earlier offset is kept.
    const off_t pos = lseek(e->fd, 0, SEEK_CUR);
    if (pos >= 0)
        e->offset = std::uint32_t(pos);
    close(e->fd);
    if (!(e->flags & VF_NOREG))
        rlForgetFd(e->lockh);
    e->fd = -1;
    e->flags |= VF_SWAPPED;
    --desc_used;
    return 0;
}

// Gives the open descriptor for an entry, reopening it if needed. The result is -2 for a bad index
// or inode, no room, or a path that now names another file, and -1 when the file cannot be opened.
int swap_in(int vdesc, std::uint32_t inode)
{
    vfile_entry* e = entry(vdesc);
    if (!e || !inode_matches(*e, inode))
        return -2;
    // The common path ends here and leaves last_use alone, so that field tells when an entry was
    // opened, reused or swapped in, not its last transfer.
    if (!(e->flags & VF_SWAPPED))
        return e->fd;
    if (!room_for_descriptor(vdesc))
        return -2;
    const int acc = host_access(e->flags & VF_ACCESS);
    int fd = reopen(e->path, acc);
    if (fd < 0 && acc != O_RDONLY) {
        // Made read-only by another program since the open: grant owner
        // write for the reopen, on the very file (pinned by a path
        // descriptor), and put the mode back.
        const int pin = open(e->path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        if (pin >= 0 && fstat(pin, &st) == 0 && std::uint32_t(st.st_ino) == e->inode && S_ISREG(st.st_mode) &&
            !(st.st_mode & S_IWUSR)) {
            // Going through the pinned descriptor keeps both mode changes and the reopen on one
            // file, even if the path is renamed in between.
            char via[40];
            std::snprintf(via, sizeof via, "/proc/self/fd/%d", pin);
            if (chmod(via, (st.st_mode & 07777) | S_IWUSR) == 0) {
                fd = reopen(via, acc);
                // Permission is checked when a file is opened, so the new descriptor stays
                // writable once the mode is back: 0444 becomes 0644 for the reopen and then 0444
                // again.
                if (chmod(via, st.st_mode & 07777) != 0)
                    logf("Swap_in: Can't restore original file mode.\n");
            }
        }
        if (pin >= 0)
            close(pin);
    }
    if (fd < 0)
        return -1;
    struct stat st{};
    // The path may by now lead to a different file. Without this test, transfers would continue in
    // that one at the old position.
    if (fstat(fd, &st) != 0 || std::uint32_t(st.st_ino) != e->inode) {
        close(fd);
        return -2;
    }
    lseek(fd, off_t(e->offset), SEEK_SET);
    e->fd = std::int16_t(fd);
    e->mode = st.st_mode;
    e->last_use = now();
    e->flags &= std::uint16_t(~VF_SWAPPED);
    ++desc_used;
    return fd;
}

// Takes over fd, which the caller must already have counted in desc_used: on failure it is closed
// and uncounted here. The result is the index, -4 when no entry can be made, or -32 when the lock
// tables refuse, with the reason in rlockErr.
int add_file(int fd, const char* path, int mode, int share, const struct stat* st, int pid, int flags)
{
    auto fail = [&](int err) {
        rlockErr = err;
        if (fd >= 0) {
            close(fd);
            --desc_used;
        }
        return -4;
    };
    int v = -1;
    if (entries_used >= vf_size) {
        const int victim = oldest_ephem();
        if (victim < 0 || close_file(victim, 0) < 0)
            return fail(errno);
    }
    for (int i = 0; i < vf_size && v < 0; ++i)
        if (!(vfile_table[i].flags & VF_USED))
            v = i;
    if (v < 0)
        return fail(RLERR_NOLOCK);
    char* p = vf_normalise(path);
    if (!p)
        return fail(RLERR_NOLOCK);
    struct stat sb{};
    // Without a stat from the caller the file is looked up here. If that fails too, the entry gets
    // an inode, mode and time of zero.
    if (!st) {
        if (fd >= 0 ? fstat(fd, &sb) != 0 : stat(p, &sb) != 0)
            sb = {};
        st = &sb;
    }
    vfile_entry& e = vfile_table[v];
    e = vfile_entry{};
    const int acc = mode & 3;
    e.fd = std::int16_t(fd);
    e.last_use = now();
    e.pid = std::uint16_t(pid);
    e.inode = std::uint32_t(st->st_ino);
    e.flags = std::uint16_t(VF_USED | (acc & VF_ACCESS));
    if ((flags & VF_ADD_NOREG) || share == -1)
        e.flags |= VF_NOREG;
    if (flags & VF_ADD_TEMP)
        e.flags |= VF_TEMP;
    // An entry added without a descriptor starts as swapped out, so the first swap_in opens the
    // file.
    if (fd < 0)
        e.flags |= VF_SWAPPED;
    e.mode = st->st_mode;
    e.mtime = std::uint32_t(st->st_mtime);
    e.path = p;
    e.lockh = -1;
    e.session = vf_svc.session_id();
    e.share = std::uint16_t(share == -1 ? 0 : share);
    e.unixlocks = std::uint32_t(vf_svc.drive_unixlocks());
    ++entries_used;
    if (!(e.flags & VF_NOREG)) {
        // The sharing mode goes into the bits above the low four of the open mode, so sharing 4
        // with read-write access 2 is passed as 0x42.
        int access = acc;
        const int h = addOpen(fd, st, e.session, std::uint32_t(pid), &access, (e.share << 4) | (mode & 0xF),
                              (flags & VF_ADD_OWN_COMPAT) ? 1 : 0, p, e.unixlocks != 0);
        if (h == RL_FAIL) {
            // The error is saved because freeing, logging and the notice run before the caller
            // reads it, and it is stored again just before returning.
            const int err = rlockErr;
            if (fd >= 0) {
                close(fd);
                --desc_used;
            }
            free_entry(v);
            logf("add_file: OPEN DISALLOWED: rlockErr = %d\n", err);
            if (err == RLERR_LOCKSET && rlLockSetErrno() == 1 && errno == ENOSPC)
                logf("Failure probably due to being out of semaphore undo structures\n");
            notice_if_full(err);
            rlockErr = err;
            return -32;
        }
        e.lockh = h;
    }
    // Sharing mode 7 is still registered but takes no range locks, so coLockrec refuses it just as
    // it does an unregistered entry.
    if ((e.flags & VF_NOREG) || share == 7)
        e.flags |= VF_NOLOCK;
    if (fd >= 0) {
        // Covers descriptors that a caller opened without O_CLOEXEC.
        while (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 && errno == EINTR) {
        }
    }
    e.flags |= acc == 0 ? VF_READABLE : acc == 1 ? VF_WRITABLE : (VF_READABLE | VF_WRITABLE);
    return v;
}

// Drops an unregistered entry and leaves the file on disk alone. A registered one is refused,
// because its record in the lock tables has to be removed by close_file.
int delete_file(int vdesc)
{
    vfile_entry* e = entry(vdesc);
    if (!e || !(e->flags & VF_NOREG) || (e->flags & VF_PRESET))
        return -2;
    if (e->fd >= 0) {
        close(e->fd);
        --desc_used;
    }
    free_entry(vdesc);
    return vdesc;
}

// Returns an index, or -4 without room or a usable name, -5 when the host open or the truncation
// fails, -8 when the mapped name or attributes cannot be stored, and -32 on a sharing conflict. An
// FCB request may get an index that is already in use.
int open_file(const char* path, int mode, int share, int pid, int req, int attrs)
{
    if (req == VF_REQ_FCB) {
        char* p = vf_normalise(path);
        if (!p)
            return -4;
        struct stat st{};
        const bool have = stat(p, &st) == 0;
        const std::uint32_t session = vf_svc.session_id();
        for (int i = 0; i < vf_size; ++i) {
            vfile_entry& e = vfile_table[i];
            if (!(e.flags & VF_USED) || !(e.flags & VF_FCB_KEPT) || e.pid != std::uint16_t(pid) ||
                e.session != session || std::strcmp(e.path, p) != 0)
                continue;
            // The path must still lead to the same file. If it was replaced, the old entry is
            // logged and left, and the search goes on towards a new open.
            if (have && std::uint32_t(st.st_ino) == e.inode) {
                e.last_use = now();
                std::free(p);
                return i;
            }
            logf("Invalid entry in file cache: idx: %d  name: %s\n", i, e.path);
        }
        std::free(p);
    }
    // Comes after the FCB search, since reusing an entry needs no new descriptor.
    if (!room_for_descriptor(-1))
        return -4;
    int acc = mode & 3;
    // An FCB open ignores the access asked for and takes read-write wherever the file allows it.
    if (req == VF_REQ_FCB)
        acc = access(path, W_OK) == 0 ? 2 : 0;
    struct stat before{};
    // Asked before the open, because afterwards a file just made by O_CREAT looks the same as an
    // old one.
    const bool existed = stat(path, &before) == 0;
    int oflags = host_access(acc) | O_CLOEXEC | O_NOCTTY;
    if (mode & VF_O_CREAT)
        oflags |= O_CREAT;
    // Attribute bit 0 makes a new file read-only. The descriptor that creates it can still write,
    // since the mode applies to later opens.
    const mode_t perm = (attrs & 1) ? 0444 : 0666;
    const int fd = open_no_wait(path, oflags, perm);
    if (fd < 0)
        return -5;
    ++desc_used;
    struct stat st{};
    fstat(fd, &st);
    const int v = add_file(fd, path, (mode & ~3) | acc, share, &st, pid,
                           req == VF_REQ_DELETE_CHECK ? VF_ADD_OWN_COMPAT : 0);
    if (v < 0) {
        errno = rlockErr;
        return v;
    }
    // Truncation only after the sharing check, and on the open descriptor:
    // another open and close would drop this process's host locks.
    if (existed && (mode & VF_O_TRUNC) && ftruncate(vfile_table[v].fd, 0) != 0) {
        const int err = errno;
        close_file(v, 0);
        errno = err;
        return -5;
    }
    if (mode & VF_O_CREAT) {
        // Only a full disk makes a failed name mapping fatal; other errors leave the open
        // standing.
        if (vf_svc.map_style() == 3 && vf_svc.ensure_mapname(vfile_table[v].path) != 0 && errno == ENOSPC) {
            close_file(v, 0);
            return -8;
        }
        if (vf_svc.set_special_attrs(vfile_table[v].path, attrs) != 0) {
            close_file(v, 0);
            return -8;
        }
    }
    if (req == VF_REQ_FCB)
        set_fcb_flags(vfile_table[v]);
    return v;
}

// Opens read-write with sharing mode 0, whatever mode says. A pipe file is not registered, so it
// has no sharing check and takes no locks. The results match those of open_file, with -3 added for
// a missing directory.
int create_file(const char* path, int mode, int pid, bool pipe, int attrs, int kind)
{
    (void)mode;
    if (!room_for_descriptor(-1))
        return -4;
    const mode_t perm = (attrs & 1) ? 0444 : 0666;
    const int fd = open_no_wait(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, perm);
    if (fd < 0) {
        // With O_CREAT a missing file is no error, so ENOENT points to a directory in the path and
        // is reported as such.
        const int err = errno == ENOENT ? ENOTDIR : errno;
        errno = err;
        // The create request's DOS errors: path not found, access denied,
        // too many open files.
        return err == ENOTDIR ? -3 : err == EMFILE || err == ENFILE ? -4 : -5;
    }
    ++desc_used;
    struct stat st{};
    fstat(fd, &st);
    const int v = add_file(fd, path, 2, 0, &st, pid, (pipe ? VF_ADD_NOREG : 0) | (kind == VF_KIND_TEMP ? VF_ADD_TEMP : 0));
    if (v < 0) {
        errno = rlockErr;
        return v;
    }
    vfile_entry& e = vfile_table[v];
    if (vf_svc.map_style() == 3 && vf_svc.ensure_mapname(e.path) != 0 && errno == ENOSPC) {
        close_file(v, 0);
        return -8;
    }
    if (vf_svc.set_special_attrs(e.path, attrs) != 0) {
        close_file(v, 0);
        return -8;
    }
    // Emptied only once add_file has accepted the open, so a sharing conflict leaves the old
    // contents whole.
    if (ftruncate(e.fd, 0) != 0) {
        const int err = errno;
        close_file(v, 0);
        errno = err;
        return -5;
    }
    // Truncation can change the modification time, so the value taken by add_file is read again.
    if (fstat(e.fd, &st) == 0)
        e.mtime = std::uint32_t(st.st_mtime);
    if (kind == VF_KIND_FCB)
        set_fcb_flags(e);
    return v;
}

// Flushes and closes the descriptor, then removes the locks, the registration and the entry, in
// that order, because each step needs what the next one clears. Presets and wrong inodes give -2.
int close_file(int vdesc, std::uint32_t inode)
{
    vfile_entry* e = entry(vdesc);
    if (!e || (e->flags & VF_PRESET) || !inode_matches(*e, inode))
        return -2;
    const bool registered = !(e->flags & (VF_NOREG | VF_PRESET));
    if (!(e->flags & VF_SWAPPED) && e->fd >= 0) {
        struct stat st{};
        if (fstat(e->fd, &st) == 0)
            e->mtime = std::uint32_t(st.st_mtime);
        --desc_used;
        vf_svc.flush_write_cache(e->fd);
        close(e->fd);
        if (registered)
            rlForgetFd(e->lockh);
        e->fd = -1;
        // A swapped-out entry skips this: swap_out refuses while locks are held, so there are none
        // to remove.
        if (!(e->flags & VF_NOLOCK) && e->lockh != -1) {
            rmvPidLocks(e->lockh, e->pid, e->unixlocks != 0);
            e->locks = 0;
        }
    }
    // Runs for swapped-out entries as well, because the registration outlives the descriptor.
    if (registered && e->lockh != -1) {
        rmvOpen(e->lockh, e->unixlocks != 0);
        e->lockh = -1;
    }
    free_entry(vdesc);
    return vdesc;
}

void close_pid_files(int pid)
{
    // Entries store 16 bits of the pid, so the argument is cut the same way before comparing.
    for (int i = 0; i < vf_size; ++i)
        if ((vfile_table[i].flags & VF_USED) && !(vfile_table[i].flags & VF_PRESET) &&
            vfile_table[i].pid == std::uint16_t(pid))
            close_file(i, 0);
}

void close_all()
{
    for (int i = 0; i < vf_size; ++i)
        if ((vfile_table[i].flags & VF_USED) && !(vfile_table[i].flags & VF_PRESET))
            close_file(i, 0);
}

void vf_exit_close()
{
    vf_svc.remove_session_temp_files();
    for (int s = 0; s < PRINT_SLOTS; ++s)
        if (print_slot_fd[s] >= 0 || print_slot_name[s])
            vf_svc.spool_print_slot(s);
    for (int i = 0; i < vf_size; ++i) {
        vfile_entry& e = vfile_table[i];
        if (!(e.flags & VF_USED) || (e.flags & VF_PRESET) || !(e.flags & (VF_NOREG | VF_TEMP)))
            continue;
        // A first byte of 0xFF marks a file deleted through del_fname, whose name must not be
        // unlinked again. The unlink comes before close_file, which frees the path.
        if (e.path && static_cast<unsigned char>(e.path[0]) != 0xFF)
            unlink(e.path);
        close_file(i, 0);
    }
}

// Gives each entry with exactly the old path the new one, so that a later swap_in finds the file.
// Open descriptors are not affected by a rename.
void changename(const char* oldp, const char* newp)
{
    char* o = vf_normalise(oldp);
    char* n = vf_normalise(newp);
    if (o && n) {
        for (int i = 0; i < vf_size; ++i) {
            vfile_entry& e = vfile_table[i];
            if (!(e.flags & VF_USED) || !e.path || std::strcmp(e.path, o) != 0)
                continue;
            // Each entry gets its own copy, because free_entry releases the paths one by one.
            char* c = strdup(n);
            if (!c) {
                logf("changename: malloc failed, bailing out early!\n");
                break;
            }
            std::free(e.path);
            e.path = c;
        }
    }
    std::free(o);
    std::free(n);
}

// Overwrites the leading slash in place, so the entry no longer equals any normalised path and
// cannot be reopened by name. An entry that is open goes on working until it is swapped out or
// closed.
void del_fname(const char* path)
{
    char* p = vf_normalise(path);
    if (!p)
        return;
    for (int i = 0; i < vf_size; ++i) {
        vfile_entry& e = vfile_table[i];
        if ((e.flags & VF_USED) && e.path && std::strcmp(e.path, p) == 0)
            e.path[0] = char(0xFF);
    }
    std::free(p);
}

void file_written(int vdesc)
{
    if (vfile_entry* e = entry(vdesc))
        e->flags |= VF_WRITTEN;
}

bool vf_was_written(int vdesc)
{
    const vfile_entry* e = entry(vdesc);
    return e && (e->flags & VF_WRITTEN);
}

// Gives the file's modification time as stored when the entry was made, not the clock time of the
// open; 0 means no such entry.
std::uint32_t vf_open_time(int vdesc)
{
    const vfile_entry* e = entry(vdesc);
    return e ? e->mtime : 0;
}

vfile_entry* validFid(int vdesc, std::uint32_t session)
{
    vfile_entry* e = entry(vdesc);
    return e && e->session == session ? e : nullptr;
}

void vf_lock_state(int lockhandle, int event)
{
    // Event 3 protects an entry from being closed for room and event 4 ends that. Other events
    // change nothing here.
    if (event != 3 && event != 4)
        return;
    for (int i = 0; i < vf_size; ++i) {
        vfile_entry& e = vfile_table[i];
        if (!(e.flags & VF_USED) || e.lockh != lockhandle)
            continue;
        // Only FCB entries become candidates for closing to make room;
        // an ordinary open stays open after its last unlock.
        if (event == 3)
            e.flags &= std::uint16_t(~VF_EPHEM);
        else if (e.fcb)
            e.flags |= VF_EPHEM;
    }
}

// A lock is counted only after addLock accepts it. While the count is above zero the entry cannot
// be swapped out, so its descriptor stays open for as long as the range is held.
int coLockrec(int vdesc, int pid, std::uint32_t offset, std::uint32_t length)
{
    vfile_entry* e = validFid(vdesc, vf_svc.session_id());
    if (!e) {
        errno = EBADF;
        logf("coLockrec: Invalid File ID\n");
        return -1;
    }
    if (e->flags & VF_NOLOCK) {
        errno = EEXIST;
        logf("coLockrec: Invalid - can't lock a tmp, spool, or fcb file\n");
        return -1;
    }
    if (addLock(e->lockh, std::uint32_t(pid), offset, length, e->unixlocks != 0) != 0) {
        errno = rlockErr;
        notice_if_full(rlockErr);
        logf("coLockrec: addLock() failed\n");
        return -1;
    }
    ++e->locks;
    return 0;
}

int coUnlockrec(int vdesc, int pid, std::uint32_t offset, std::uint32_t length)
{
    vfile_entry* e = validFid(vdesc, vf_svc.session_id());
    if (!e) {
        errno = EBADF;
        return -1;
    }
    if (e->flags & VF_NOLOCK) {
        errno = EEXIST;
        return -1;
    }
    if (rmvLock(e->lockh, std::uint32_t(pid), offset, length, e->unixlocks != 0) != 0) {
        errno = rlockErr;
        return -1;
    }
    // The count is unsigned, so lowering it from zero would wrap and bar the entry from swapping
    // for good.
    if (e->locks)
        --e->locks;
    return 0;
}

int lock_file(int vdesc, int pid, int mode, std::uint32_t offset, std::uint32_t length)
{
    if (mode == 0) {
        if (coLockrec(vdesc, pid, offset, length) != 0) {
            logf("lock_file: lock attempt failed.\n");
            return -1;
        }
        return 0;
    }
    if (mode == 1) {
        if (coUnlockrec(vdesc, pid, offset, length) != 0) {
            logf("lock_file: unlock attempt failed.\n");
            return -1;
        }
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Returns 1 for success and 0 for failure, unlike the calls around it. The file is swapped in
// first because ftruncate needs a descriptor.
int vf_truncate(std::uint32_t length, int vdesc)
{
    vfile_entry* e = entry(vdesc);
    const int fd = e ? swap_in(vdesc, 0) : -1;
    if (fd < 0 || ftruncate(fd, off_t(length)) != 0) {
        logf("truncate: change failed, %s\n", std::strerror(fd < 0 ? EBADF : errno));
        return 0;
    }
    return 1;
}

std::time_t DosToUnixTime(std::uint16_t date, std::uint16_t time)
{
    static const int month_days[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = 1980 + (date >> 9), month = (date >> 5) & 0xF, day = date & 0x1F;
    const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = 2 * (time & 0x1F);
    const long y = year - 1980;
    // (y + 3) / 4 counts the leap days of earlier years, and the current one is added from March
    // on. For 2024-07-04 that is 16060 + 11 + 1, then 181 for the months and 3 + 3652 below, which
    // makes day 19908.
    long days = 365 * y + (y + 3) / 4 + ((y % 4 == 0 && month >= 3) ? 1 : 0);
    // The four-bit month can hold 0 or 13 to 15, which would index outside the table.
    if (month >= 1 && month <= 12)
        days += month_days[month - 1];
    days += day - 1 + 3652;
    tzset();
    // timezone is the standard offset west of UTC, so during daylight saving this first result is
    // an hour late.
    std::time_t t = std::time_t(days) * 86400 + hour * 3600 + minute * 60 + second + timezone;
    struct tm lt{};
    localtime_r(&t, &lt);
    // Compares the local hour with the one asked for. In the test zone 12:30 in July first comes
    // out as 13:30, so d is 1 and an hour is taken off. For 23:00 it comes out as 0:00 the next
    // day, and the -23 means the same.
    const int d = lt.tm_hour - hour;
    if (d == 1 || d <= -2)
        t -= 3600;
    else if (d == -1 || d >= 2)
        t += 3600;
    return t;
}

// Result 0 is success, 1 means that the entry or its file cannot be found, and 5 that the time
// cannot be set. A swapped-out entry is served by path and stays swapped out.
void dxs_time_date(int vdesc, int set, std::uint16_t time, std::uint16_t date, time_date_reply* reply)
{
    reply->result = 0;
    const vfile_entry* e = entry(vdesc);
    struct stat st{};
    // An open entry is its descriptor's file, wherever another program has
    // moved it since; a swapped-out one is found by its path.
    const bool by_fd = e && e->fd >= 0;
    if (!e || (by_fd ? fstat(e->fd, &st) : (!e->path ? -1 : stat(e->path, &st))) != 0) {
        reply->result = 1;
        return;
    }
    if (set == 0) {
        struct tm lt{};
        const std::time_t m = st.st_mtime;
        localtime_r(&m, &lt);
        reply->date = std::uint16_t(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
        // Seconds are stored halved, so an odd second reads back one lower.
        reply->time = std::uint16_t((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
        return;
    }
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time is set.
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = DosToUnixTime(date, time);
    ts[1].tv_nsec = 0;
    auto set_times = [&](const struct timespec* t) {
        return by_fd ? futimens(e->fd, t) : utimensat(AT_FDCWD, e->path, t, 0);
    };
    // Setting a chosen time needs ownership of the file, while a null pointer, meaning the current
    // time, needs only write permission. The second call therefore may still succeed, and the file
    // then carries the present time with result 0.
    if (set_times(ts) != 0 && set_times(nullptr) != 0)
        reply->result = 5;
}
