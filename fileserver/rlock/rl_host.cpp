// Host locks: DOS sharing modes and byte-range locks mirrored as host locks.
//
// Every host lock of this process on a file is an open-file-description lock
// on one holder descriptor per file, carrying the union of what the
// process's opens hold there. Closing any other descriptor of the file (a
// truncation, a delete check, a swapped-out entry, one of two opens) then
// drops nothing, and releasing one open's lock only lowers the range to what
// the others still hold. The part of a range at or above 0x80000000 is
// locked, shifted down, in the file's high lock file.
#include "fileserver/rlock/rl_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rl {

namespace {

// Turns a request on a DOS byte range into host locks and takes it back again. _rlHostLock splits
// the range at 0x80000000: the low part goes through holder_of and low_lock into the file's
// holder, the high part through hlf_host_lock, which works between hld_sync and hld_release. A
// holder keeps a list of holds and recomputes the host state from it after each change.
// holder_attach and holder_detach count the opens that keep a holder alive, and _rlSetHLFTable
// must have named a file's entry before its high part can be locked. The holders, the table and
// the synchronisation descriptors are process-wide state, which host_reset clears.
constexpr std::int64_t TO_EOF = INT64_MAX;
constexpr std::uint32_t RANGE_TAG = 0xFFFFFFFFu;
constexpr const char sync_text[] = "Lock synchronization file for 'high range' locks.";
static_assert(sizeof sync_text - 1 == 49);

// Equal holds may appear more than once, one for each successful lock, so each needs its own
// unlock before the range is free.
struct hold {
    std::uint32_t tag;  // the open's handle for whole-file locks, RANGE_TAG for byte ranges
    std::int64_t start, end;  // inclusive; end TO_EOF reaches the end of the file
    short type;  // F_RDLCK or F_WRLCK
};

// Orders the lock types so that the strongest of several overlapping holds wins; zero means the
// bytes are unlocked.
int rank(short type) { return type == F_WRLCK ? 2 : type == F_RDLCK ? 1 : 0; }

// One descriptor of a file with the union of this process's holds on it.
struct holder {
    // No destructor closes this, so a holder can be moved into the map freely, but whoever drops
    // one must close the descriptor first.
    int fd = -1;
    // Must change together with fd: can() relies on it to tell which lock types the descriptor may
    // carry.
    int access = O_RDONLY;
    // Opens registered by holder_attach. A holder made on demand by holder_of starts at 0 and then
    // lives only as long as it has holds.
    int refs = 0;
    std::vector<hold> holds;

    // The host wants a readable descriptor for a shared lock and a writable one for an exclusive
    // lock.
    bool can(short type) const
    {
        return type == F_RDLCK ? access != O_WRONLY : access != O_RDONLY;
    }

    // Sets one inclusive range without waiting. A length of 0 is the host's way of saying "to the
    // end of the file, however far it grows". The zeroed l_pid matters too, as
    // open-file-description locks require it to be 0.
    int set(std::int64_t a, std::int64_t b, short type) const
    {
        struct flock fl{};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = a;
        fl.l_len = b == TO_EOF ? 0 : b - a + 1;
        return fcntl(fd, F_OFD_SETLK, &fl);
    }

    // Brings the host state over [s, e] to the union of the holds; -1 with
    // errno at the first segment the host refuses.
    int apply(std::int64_t s, std::int64_t e) const
    {
        // Cuts the range wherever a hold begins or ends, then sets each piece to its strongest
        // hold. With a read hold on 0-99 and a write hold on 10-19, apply(0, 99) cuts at 0, 10 and
        // 20, and sets 0-9 read, 10-19 write and 20-99 read.
        std::vector<std::int64_t> cuts{s};
        for (const hold& h : holds) {
            if (h.start > s && h.start <= e)
                cuts.push_back(h.start);
            // The cut falls on the byte after the hold. A hold that reaches TO_EOF has no such
            // byte, and adding 1 would overflow.
            if (h.end != TO_EOF && h.end >= s && h.end < e)
                cuts.push_back(h.end + 1);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            const std::int64_t a = cuts[k];
            const std::int64_t b = k + 1 < cuts.size() ? cuts[k + 1] - 1 : e;
            int best = 0;
            // No hold begins or ends inside a piece, so testing its first byte settles all of it.
            for (const hold& h : holds)
                if (h.start <= a && h.end >= a)
                    best = std::max(best, rank(h.type));
            if (set(a, b, best == 2 ? F_WRLCK : best == 1 ? F_RDLCK : F_UNLCK) != 0)
                return -1;
        }
        return 0;
    }

    // All or nothing: the hold is listed first because apply works from the list. If the host
    // refuses a piece, the hold is removed and apply runs again to put back the pieces already
    // changed. The first errno is kept for the caller, who tells a conflict from other failures by
    // it.
    int lock(std::uint32_t tag, std::int64_t s, std::int64_t e, short type)
    {
        holds.push_back({tag, s, e, type});
        if (apply(s, e) == 0)
            return 0;
        const int err = errno;
        holds.pop_back();
        apply(s, e);
        errno = err;
        return -1;
    }

    // Removes one hold with exactly this tag and range; a part of a hold can't be released. When
    // two opens both hold 0-9, the first release leaves the host lock in place, since apply still
    // finds the other hold.
    void unlock(std::uint32_t tag, std::int64_t s, std::int64_t e)
    {
        for (auto it = holds.begin(); it != holds.end(); ++it) {
            if (it->tag == tag && it->start == s && it->end == e) {
                holds.erase(it);
                break;
            }
        }
        apply(s, e);
    }

    // Reopens the holder through `via` with access for `type`, moving the
    // holds over. Only reached when a file first opened read-only (or
    // write-only) later needs the other kind of lock.
    bool upgrade(int via, short type)
    {
        char p[40];
        std::snprintf(p, sizeof p, "/proc/self/fd/%d", via);
        // Read-write is tried first so that one descriptor can carry both lock types; only if that
        // is denied is the access narrowed to what the wanted type needs.
        int nfd = open(p, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        int nacc = O_RDWR;
        if (nfd < 0) {
            nacc = type == F_WRLCK ? O_WRONLY : O_RDONLY;
            nfd = open(p, nacc | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        }
        // Leaving before the old descriptor is closed keeps its locks and the list as they were.
        if (nfd < 0)
            return false;
        // The two descriptions would conflict with each other: the old one
        // goes first, and the holds are set again on the new one.
        if (fd >= 0)
            close(fd);
        fd = nfd;
        access = nacc;
        std::vector<hold> keep;
        for (const hold& h : holds) {
            if (!can(h.type))
                continue;
            keep.push_back(h);
            set(h.start, h.end, h.type);
        }
        holds = std::move(keep);
        // The loop above set the holds in list order, so a read hold on 0-99 listed after a write
        // hold on 0-9 would have lowered those ten bytes to shared. This pass restores the
        // strongest type wherever holds overlap.
        for (const hold& h : holds)
            apply(h.start, h.end);
        return true;
    }
};

using file_key = std::pair<std::uint32_t, std::uint32_t>;
// Keyed by the device and inode words of the file's FileHdr, 32 bits each. Pointers to the map's
// elements stay valid while other files are added or removed.
std::map<file_key, holder> holders;

// State of one file's high part, stored under the file's FileHdr index. The embedded holder works
// on the high lock file and does not use its refs.
struct hlf_entry {
    holder h;
    // Set while a lock from offset 0 to the end of the high lock file is in place; it keeps
    // unlock_hlf from removing the file.
    bool whole = false;
    // False until _rlSetHLFTable has stored a path; hlf_host_lock refuses an entry without one.
    bool named = false;
    std::string dir;   // the locked file's directory, with its final "/"
    std::string hlf;   // high lock file
    std::string sync;  // synchronisation file
    std::string name;  // the locked file's last component
    std::string ino_hex;
};
std::vector<hlf_entry> hlf_table;
bool hlf_table_made = false;

// The synchronisation lock of one directory's high lock files.
int sync_fd = -1;
// Both descriptors are valid only between a hld_sync that returned locked and the next
// hld_release, and are -1 otherwise. Files in the lock directory are opened, compared and removed
// relative to this one.
int sync_dir_fd = -1;
// The caller treats no_dir as success without a high lock, and failed as a system error.
enum class sync_result { locked, no_dir, failed };

// holder_attach builds the same key from fstat, cut to 32 bits in the same way; the two must stay
// alike or an open would miss its holder.
file_key key_of(std::uint32_t of)
{
    const std::uint8_t* h = fhp(get(ofp(of), OF_FHDR));
    return {get(h, FH_DEV), get(h, FH_INO)};
}

// Opening through /proc gives a new open file description for the same file, even if its name has
// changed. A dup would share the caller's description, and with it the owner of the locks.
int open_via_proc(int fd, int access)
{
    char p[40];
    std::snprintf(p, sizeof p, "/proc/self/fd/%d", fd);
    return open(p, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// Finds the file's holder, or makes one when a lock needs it. An unlock never creates or upgrades
// a holder, so null then just means there is nothing to release. For a lock, null means no regular
// file or no descriptor with the access the type needs.
holder* holder_of(std::uint32_t of, short type)
{
    auto it = holders.find(key_of(of));
    holder* h = it == holders.end() ? nullptr : &it->second;
    const int fd = int(get(ofp(of), OF_FD));
    if (!h) {
        if (fd < 0 || type == F_UNLCK)
            return nullptr;
        struct stat st{};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
        holder n;
        n.fd = open_via_proc(fd, O_RDWR);
        n.access = O_RDWR;
        if (n.fd < 0) {
            n.access = type == F_WRLCK ? O_WRONLY : O_RDONLY;
            n.fd = open_via_proc(fd, n.access);
        }
        if (n.fd < 0)
            return nullptr;
        h = &holders.emplace(key_of(of), std::move(n)).first->second;
    }
    if (type != F_UNLCK && !h->can(type) && (fd < 0 || !h->upgrade(fd, type)))
        return nullptr;
    return h;
}

// Both conditions count: an open without locks keeps the holder, and so does a hold left after the
// last detach.
void drop_if_idle(const file_key& k)
{
    auto it = holders.find(k);
    if (it != holders.end() && it->second.refs <= 0 && it->second.holds.empty()) {
        if (it->second.fd >= 0)
            close(it->second.fd);
        holders.erase(it);
    }
}

// Opens or creates the lock directory and its lock_sync file, then waits for an exclusive lock on
// the first byte. On locked the two descriptors pass to the statics and the caller owes a
// hld_release; on other results they are closed here.
sync_result hld_sync(const hlf_entry& e)
{
    // The directory is searched, never read (others may not list it): a
    // path descriptor, which also pins it against a replacement by a link.
    const std::string d = e.dir + ".lock_dos_high";
    const int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int dfd = open(d.c_str(), dir_flags);
    if (dfd < 0 && errno == ENOENT) {
        if (!rlGetCfg(RL_CFG_AUTOCREATE_LOCKDIR))
            return sync_result::no_dir;
        // Mode 01733 lets everyone create and reach files but not list them, and the sticky bit
        // keeps users from removing each other's files. EEXIST means another process made the
        // directory in between, which serves just as well.
        const bool made = mkdir(d.c_str(), 01733) == 0;
        if (!made && errno != EEXIST)
            return errno == EROFS ? sync_result::no_dir : sync_result::failed;
        dfd = open(d.c_str(), dir_flags);
        struct stat st{};
        // The umask may have cut the mode given to mkdir, so it is set again, but only on a
        // directory this call made and owns. It goes through /proc because fchmod does not accept
        // a path descriptor.
        if (made && dfd >= 0 && fstat(dfd, &st) == 0 && st.st_uid == geteuid()) {
            char via[40];
            std::snprintf(via, sizeof via, "/proc/self/fd/%d", dfd);
            chmod(via, 01733);
        }
    }
    if (dfd < 0)
        return errno == EROFS ? sync_result::no_dir : sync_result::failed;
    int fd = -1;
    // Opening and creating alternate because other processes do the same. ENOENT leads to an
    // exclusive create, and EEXIST there means someone else was quicker, so the next round opens
    // theirs. Four rounds bound the contest.
    for (int tries = 0; fd < 0 && tries < 4; ++tries) {
        fd = openat(dfd, "lock_sync", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = openat(dfd, "lock_sync", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            ssize_t w;
            // The text only tells a reader what the file is for; locking does not depend on it, so
            // a failed write is not an error.
            while ((w = write(fd, sync_text, sizeof sync_text - 1)) < 0 && errno == EINTR) {
            }
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        // Saved because close may change errno, and EROFS has to be told apart from other
        // failures.
        const int err = errno;
        close(dfd);
        return err == EROFS ? sync_result::no_dir : sync_result::failed;
    }
    struct stat st{};
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int r = -1;
    // If the file is not a regular one, r stays -1 and the call fails without waiting for a lock.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while ((r = fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
        }
    }
    if (r != 0) {
        close(fd);
        close(dfd);
        return sync_result::failed;
    }
    sync_fd = fd;
    sync_dir_fd = dfd;
    return sync_result::locked;
}

// Closing sync_fd is what drops the synchronisation lock. Harmless when nothing is held, which
// host_reset relies on.
void hld_release()
{
    if (sync_fd >= 0)
        close(sync_fd);
    if (sync_dir_fd >= 0)
        close(sync_dir_fd);
    sync_fd = sync_dir_fd = -1;
}

// True when the entry's open high lock file is still the one in the directory.
bool hlf_current(const hlf_entry& e)
{
    // Another server may have removed the file and a later one created it anew under the same
    // name. A lock on the removed file would be seen by nobody who opens the name now. Needs
    // sync_dir_fd, so call it only under the synchronisation lock; a failed stat counts as not
    // current.
    struct stat a{}, b{};
    return fstat(e.h.fd, &a) == 0 && fstatat(sync_dir_fd, e.ino_hex.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closing drops the host locks, so the list of holds is emptied to match. The path fields stay,
// and the next lock_hlf can open the file again.
void hlf_close(hlf_entry& e)
{
    if (e.h.fd >= 0)
        close(e.h.fd);
    e.h.fd = -1;
    e.h.holds.clear();
    e.whole = false;
}

// Locks a range already shifted down by 0x80000000, opening or creating the high lock file first
// if needed. Runs under the synchronisation lock, which keeps unlock_hlf in another server from
// removing the file between the open and the lock.
bool lock_hlf(hlf_entry& e, std::uint32_t of, std::int64_t s, std::int64_t len, short type)
{
    bool created = false;
    if (e.h.fd >= 0 && !hlf_current(e))
        hlf_close(e);
    const std::uint8_t acc = ofp(of)[OF_ACC];
    const int access = acc == 1 ? O_RDONLY : acc == 2 ? O_WRONLY : O_RDWR;
    if (e.h.fd < 0) {
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 4; ++tries) {
            fd = openat(sync_dir_fd, e.ino_hex.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            e.h.access = O_RDWR;
            // When read-write is denied, the access of the DOS open itself is tried; e.h.access
            // follows, so that can() judges the descriptor really obtained.
            if (fd < 0 && errno == EACCES) {
                fd = openat(sync_dir_fd, e.ino_hex.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                e.h.access = access;
            }
            if (fd >= 0 || errno != ENOENT)
                break;
            fd = openat(sync_dir_fd, e.ino_hex.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            e.h.access = O_RDWR;
            if (fd >= 0) {
                // Remembered so that a failed lock can remove the file again instead of leaving an
                // unused one behind.
                created = true;
                fchmod(fd, 0666);
                ssize_t w;
                while ((w = write(fd, e.name.data(), e.name.size())) < 0 && errno == EINTR) {
                }
            } else if (errno != EEXIST) {
                break;
            }
        }
        struct stat st{};
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            rlockErr = RLERR_SYSTEM;
            return false;
        }
        e.h.fd = fd;
    }
    // Inclusive end: s = 0x10 with len = 0x20 gives 0x2F.
    const std::int64_t end = len == 0 ? TO_EOF : s + len - 1;
    // If can() refuses the type, no system call sets errno. The zero then makes the failure a
    // system error below, not a conflict left over from an earlier call.
    errno = 0;
    // A length of 0x80000000 occurs only with s = 0. It is locked as 0 to 0x7FFFFFFE plus the
    // single byte 0x7FFFFFFF, so that a host that rejects that last offset with EINVAL or ENOLCK
    // still grants the rest.
    bool ok = e.h.can(type) && e.h.lock(RANGE_TAG, s, std::min(end, len == 0x80000000 ? s + 0x7FFFFFFE : end),
                                        type) == 0;
    if (ok && len == 0x80000000 && e.h.lock(RANGE_TAG, 0x7FFFFFFF, 0x7FFFFFFF, type) != 0 && errno != EINVAL &&
        errno != ENOLCK) {
        e.h.unlock(RANGE_TAG, s, s + 0x7FFFFFFE);
        ok = false;
    }
    if (ok) {
        if (s == 0 && len == 0)
            e.whole = true;
        return true;
    }
    // Another server's lock on the range is a refusal like one in the low
    // part, not a system error.
    const bool conflict = errno == EAGAIN || errno == EACCES;
    if (created) {
        unlinkat(sync_dir_fd, e.ino_hex.c_str(), 0);
        hlf_close(e);
    } else if (e.h.holds.empty()) {
        // Without holds the descriptor has no use; with some, closing it would drop locks that
        // other opens still rely on.
        hlf_close(e);
    }
    rlockErr = conflict ? RLERR_LOCKED : RLERR_SYSTEM;
    return false;
}

void unlock_hlf(hlf_entry& e, std::uint32_t of, std::int64_t s, std::int64_t len)
{
    if (e.h.fd >= 0) {
        // Must repeat the split made by lock_hlf, because a hold is only found by its exact range.
        if (len == 0x80000000) {
            e.h.unlock(RANGE_TAG, s, s + 0x7FFFFFFE);
            e.h.unlock(RANGE_TAG, 0x7FFFFFFF, 0x7FFFFFFF);
        } else {
            e.h.unlock(RANGE_TAG, s, len == 0 ? TO_EOF : s + len - 1);
        }
        if (s == 0 && len == 0)
            e.whole = false;
    }
    trace("Checking if HLF '%s' can be removed ...\n", e.hlf.c_str());
    // First of three tests before the file may go: this process must hold nothing in it, no lock
    // record of the file may reach 0x80000000 or above, and the host must report no lock from
    // elsewhere.
    if (e.whole || e.h.fd < 0 || !e.h.holds.empty())
        return;
    const std::uint32_t fh = get(ofp(of), OF_FHDR);
    if (fh >= current->F)
        return;
    std::uint32_t i = get(fhp(fh), FH_LOCKS);
    // The step limit ends the walk even if the chain loops; the chain can't have more than L
    // distinct records.
    for (std::uint32_t steps = 0; i != NONE && !corrupt && steps <= current->L; ++steps) {
        const std::uint8_t* r = rlp(i);
        if (get(r, RL_LH) >= 0x80000000u) {
            trace("... not removed, locked by PID %lu\n", static_cast<unsigned long>(get(r, RL_SESSION)));
            return;
        }
        i = get(r, RL_NEXT);
    }
    // A zero length covers the whole file, and asking for a write lock makes shared locks count as
    // well. Locks of the asking descriptor are never reported.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(e.h.fd, F_OFD_GETLK, &fl) != 0)
        return;
    if (fl.l_type != F_UNLCK) {
        trace("... not removed, encountered 'remote' lock\n");
        return;
    }
    trace("... no other locks, removing the file\n");
    // The name is removed only while it still leads to the file just examined; otherwise the file
    // of another server would be deleted.
    if (hlf_current(e))
        unlinkat(sync_dir_fd, e.ino_hex.c_str(), 0);
    hlf_close(e);
}

// Applies a high-part lock or unlock under the synchronisation lock.
int hlf_host_lock(std::uint32_t of, std::int64_t s, std::int64_t len, short type)
{
    // The FileHdr index selects the table entry, so a table not yet filled, with size 0, rejects
    // every index here.
    const std::uint32_t fh = get(ofp(of), OF_FHDR);
    if (fh >= hlf_table.size()) {
        trace("Bad file index %d (limit 0 to %d)\n", int(fh), int(hlf_table.size()) - 1);
        rlockErr = RLERR_PARAM;
        return 0;
    }
    hlf_entry& e = hlf_table[fh];
    if (!e.named) {
        rlockErr = RLERR_PARAM;
        return 0;
    }
    switch (hld_sync(e)) {
    case sync_result::no_dir:
        trace("_rlHLFHostLock: Not using HLD.  Return success as if the high lock operation was done.\n");
        return 1;
    case sync_result::failed:
        rlockErr = RLERR_SYSTEM;
        return 0;
    case sync_result::locked: break;
    }
    int r = 1;
    if (type == F_UNLCK)
        unlock_hlf(e, of, s, len);
    else
        r = lock_hlf(e, of, s, len, type) ? 1 : 0;
    // Reached on success and failure alike, since other servers wait in hld_sync until this lock
    // is gone.
    hld_release();
    return r;
}

// Sets one low-part lock; 1 success, 0 failure with rlockErr, 2 success
// without further steps (read-only file system).
int low_lock(holder* h, std::uint32_t tag, std::int64_t s, std::int64_t e, short type, int fd)
{
    // Releasing can't fail for the caller, even when there is no holder.
    if (type == F_UNLCK) {
        if (h)
            h->unlock(tag, s, e);
        return 1;
    }
    if (h && h->lock(tag, s, e, type) == 0)
        return 1;
    // Without a holder there is no system call to take an error from, so EBADF stands in and is
    // reported as RLERR_CORRUPT.
    const int err = h ? errno : EBADF;
    switch (err) {
    case EBADF: rlockErr = RLERR_CORRUPT; return 0;
    case EACCES:
    case EAGAIN:
        // A refusal counts as a conflict only where the file could be written; on a read-only file
        // system it is passed over as success.
        if (_rlIsReadOnlyFS(fd)) {
            trace("%s: Because a readonly filesystem, pretend lock succeeded\n", "_rlHostLock");
            return 2;
        }
        rlockErr = RLERR_LOCKED;
        return 0;
    case EROFS:
        if (type == F_RDLCK)
            return 2;
        rlockErr = RLERR_SYSTEM;
        return 0;
    }
    rlockErr = RLERR_SYSTEM;
    errno = err;
    return 0;
}

} // namespace

// An invalid descriptor or a failed query gives false, so in low_lock a refusal then stays a
// refusal.
bool _rlIsReadOnlyFS(int fd)
{
    struct statvfs sv{};
    return fd >= 0 && fstatvfs(fd, &sv) == 0 && (sv.f_flag & ST_RDONLY);
}

// Returns 1 on success, or 0 with rlockErr set. A lock that covers both parts is placed low first
// and taken back if the high part fails, so a refused call leaves no low lock behind.
int _rlHostLock(std::uint32_t of, std::uint32_t start, std::uint32_t length, int kind)
{
    short type;
    switch (kind) {
    case HL_READ: type = F_RDLCK; break;
    case HL_WRITE: type = F_WRLCK; break;
    case HL_UNLOCK: type = F_UNLCK; break;
    default: rlockErr = RLERR_PARAM; return 0;
    }
    std::uint64_t len = length;
    // DOS offsets end at 4 GB: start 0xFFFFFFF0 with length 0x20 is cut to 0x10. The sum is taken
    // in 64 bits so that it can't wrap.
    if (len != 0 && std::uint64_t(start) + len > 0x100000000ull)
        len = 0x100000000ull - start;
    const std::uint64_t end = len ? std::uint64_t(start) + len - 1 : 0;
    constexpr std::uint64_t HIGH = 0x80000000ull;
    std::uint64_t low_s = 0, low_len = 0, high_s = 0, high_len = 0;
    bool low = false, high = false;
    // A length of 0 from a low start stays entirely in the low part, reaching to the end of the
    // file.
    if (start < HIGH && (len == 0 || end < HIGH)) {
        low = true, low_s = start, low_len = len;
    } else if (start < HIGH) {
        // Start 0x7FFFFFF0 with length 0x20 ends at 0x8000000F, so h is 0x10: the low part gets
        // 0x7FFFFFF0 to 0x7FFFFFFF and the high lock file 0 to 0xF.
        const std::uint64_t h = end - HIGH + 1;
        low = true, low_s = start, low_len = len - h;
        high = true, high_s = 0, high_len = h;
    } else {
        high = true, high_s = start - HIGH, high_len = len;
    }
    const int fd = int(get(ofp(of), OF_FD));
    holder* h = holder_of(of, type);
    // A whole-file lock is tagged with its open's handle, so releasing it takes away that open's
    // hold and not an equal one of another open. Byte ranges share one tag.
    const std::uint32_t tag = start == 0 && length == 0 ? std::uint32_t(make_handle(of)) : RANGE_TAG;
    if (!h && type != F_UNLCK) {
        struct stat st{};
        // Only regular files carry host locks.
        if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))
            return 1;
    }
    // A purely high lock never touches the file itself, so a whole-file lock of another process
    // would go unnoticed. Byte 0 is probed for one: only a lock from 0 with length 0 restricts the
    // open, while an ordinary range there is no obstacle. This process's own locks don't show, as
    // they sit on the descriptor that asks.
    if (high && !low && type != F_UNLCK && h) {
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        if (fcntl(h->fd, F_OFD_GETLK, &fl) != 0) {
            trace("%s: Check failed! (not supported by FS?)\n", "_rlHostLock");
            rlockErr = RLERR_SYSTEM;
            return 0;
        }
        if (fl.l_type != F_UNLCK && fl.l_start == 0 && fl.l_len == 0) {
            trace("%s: File open is restricted, can't lock\n", "_rlHostLock");
            rlockErr = RLERR_LOCKED;
            return 0;
        }
    }
    int placed = 0;  // low locks placed by this call
    auto undo_low = [&] {
        // Has to compute the same ranges and use the same tag as the placing code below, or unlock
        // would find no matching hold.
        if (placed >= 1)
            low_lock(h, tag, std::int64_t(low_s), low_len == HIGH ? std::int64_t(low_s) + 0x7FFFFFFE
                                                                  : low_len ? std::int64_t(low_s + low_len - 1)
                                                                            : TO_EOF,
                     F_UNLCK, fd);
        if (placed >= 2)
            low_lock(h, tag, 0x7FFFFFFF, 0x7FFFFFFF, F_UNLCK, fd);
    };
    if (low) {
        const bool split = low_len == HIGH;
        const std::int64_t s = std::int64_t(low_s);
        const std::int64_t e = split ? s + 0x7FFFFFFE : low_len ? std::int64_t(low_s + low_len - 1) : TO_EOF;
        const int r = low_lock(h, tag, s, e, type, fd);
        if (r == 0)
            return 0;
        // Success without a lock ends the call here, so the high part is not attempted either.
        if (r == 2)
            return 1;
        placed = 1;
        // Only a range from 0 through at least 0x7FFFFFFF has a low part this long. Its last byte
        // is locked apart, and EINVAL or ENOLCK for that byte alone is tolerated.
        if (split) {
            const int r2 = low_lock(h, tag, 0x7FFFFFFF, 0x7FFFFFFF, type, fd);
            if (r2 == 0) {
                if (errno == EINVAL || errno == ENOLCK) {
                    trace("%s: last byte errno %d\n", "_rlHostLock", errno);
                } else {
                    undo_low();
                    return 0;
                }
            } else {
                placed = 2;
            }
        }
    }
    // A failed high unlock does not fail the call; the low part is already released and the holder
    // can still be dropped.
    if (high && hlf_host_lock(of, std::int64_t(high_s), std::int64_t(high_len), type) == 0) {
        if (type != F_UNLCK) {
            const int err = rlockErr;
            undo_low();
            rlockErr = err;
            return 0;
        }
    }
    // Closes a holder that no open has attached, once its last hold is gone.
    if (type == F_UNLCK && !holders.empty())
        drop_if_idle(key_of(of));
    return 1;
}

// Counts an open of the file, making its holder at the first one. Other than regular files succeed
// without a holder, and holder_detach accepts that. A success must be matched by one
// holder_detach.
int holder_attach(int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return 1;
    const file_key k{std::uint32_t(st.st_dev), std::uint32_t(st.st_ino)};
    auto it = holders.find(k);
    if (it == holders.end()) {
        holder n;
        n.fd = open_via_proc(fd, O_RDWR);
        n.access = O_RDWR;
        if (n.fd < 0) {
            // Falls back to the access the given descriptor already has; holder::upgrade can
            // change it later if a lock needs the other kind.
            const int acc = fcntl(fd, F_GETFL) & O_ACCMODE;
            n.access = acc;
            n.fd = open_via_proc(fd, acc);
        }
        if (n.fd < 0) {
            rlockErr = RLERR_SYSTEM;
            return 0;
        }
        it = holders.emplace(k, std::move(n)).first;
    }
    ++it->second.refs;
    return 1;
}

// Finds the file through the open's records, so it has to run while the open and its FileHdr are
// still intact.
void holder_detach(std::uint32_t of)
{
    const file_key k = key_of(of);
    auto it = holders.find(k);
    if (it == holders.end())
        return;
    --it->second.refs;
    drop_if_idle(k);
}

// Stores where the high lock file of a FileHdr index lies, or clears the entry when path is null.
// The old entry is closed first, which also drops its high locks, and a path that is not absolute
// leaves the entry unnamed.
int _rlSetHLFTable(std::uint32_t index, const char* path, std::uint64_t ino)
{
    if (!hlf_table_made) {
        try {
            hlf_table.resize(current->F);
        } catch (const std::bad_alloc&) {
            rlockErr = RLERR_SYSTEM;
            return 0;
        }
        hlf_table_made = true;
    }
    // The table is sized once from F; a different F now means the current tables are not the ones
    // it was made for.
    if (hlf_table.size() != current->F) {
        rlockErr = RLERR_CORRUPT;
        return 0;
    }
    if (index >= hlf_table.size()) {
        rlockErr = RLERR_PARAM;
        return 0;
    }
    hlf_entry& e = hlf_table[index];
    hlf_close(e);
    e = hlf_entry{};
    if (!path)
        return 1;
    const char* slash = std::strrchr(path, '/');
    if (path[0] != '/' || !slash) {
        rlockErr = RLERR_PARAM;
        return 0;
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(ino));
    // For /srv/data/a.dbf with inode 0x1a2b, dir becomes /srv/data/, name a.dbf and hlf
    // /srv/data/.lock_dos_high/1a2b.
    e.dir.assign(path, std::size_t(slash - path + 1));
    e.name = slash + 1;
    e.ino_hex = hex;
    e.hlf = e.dir + ".lock_dos_high/" + hex;
    e.sync = e.dir + ".lock_dos_high/lock_sync";
    e.named = true;
    trace("High byte table entry added at index %u:\n\t%s\n\t%s\n\t%s\n", index, e.hlf.c_str(), e.sync.c_str(),
          e.name.c_str());
    return 1;
}

// Returns 1 only if the entry was made for this very path, comparing the last component and the
// directory with its final slash.
int rlCheckHLFTable(std::uint32_t index, const char* path)
{
    if (index >= hlf_table.size() || !hlf_table[index].named || !path)
        return 0;
    const hlf_entry& e = hlf_table[index];
    const char* slash = std::strrchr(path, '/');
    // The directory counts too: the same name elsewhere has another lock directory.
    if (slash && e.name == slash + 1 && e.dir.size() == std::size_t(slash - path + 1) &&
        e.dir.compare(0, e.dir.size(), path, e.dir.size()) == 0)
        return 1;
    trace("rlCheckHLFTable:  bad entry %u in HLF table\n", index);
    return 0;
}

// Closing the descriptors comes before clearing the containers, which would otherwise lose them.
// The next _rlSetHLFTable sizes the table anew from the tables then current.
void host_reset()
{
    for (auto& [k, h] : holders)
        if (h.fd >= 0)
            close(h.fd);
    holders.clear();
    for (hlf_entry& e : hlf_table)
        hlf_close(e);
    hlf_table.clear();
    hlf_table_made = false;
    hld_release();
}

} // namespace rl
