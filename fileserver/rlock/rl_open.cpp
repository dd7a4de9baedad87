// Opens and share modes: file headers and their hash chains, the sharing
// check, the session purge and the debug log.
#include "fileserver/rlock/rl_internal.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace rl {

// Row: index of an existing open; column: index of the new one. 0 allowed,
// 1 refused, 2 allowed only for the same session with equal DOS pid bits 8-15.
// Index = (access - 1) | (deny << 2).
const std::uint8_t RlDenyTable[20][20] = {
    {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0},
    {0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, 2, 2, 0},
    {0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0, 2, 2, 0},
};

namespace {

// An empty path means that the debug log is off.
std::string dbg_log_path;
// In bytes, 50 MiB. A file that has reached the limit gets no more lines.
long dbg_log_max = 52428800;

constexpr std::uint8_t DENY_COMPAT = 4;

// Packs an open's access (1 to 3) and deny value (0 to 4) into a row or column of RlDenyTable;
// access 3 with deny 2 gives 2 | 8 = 10. Returns -1 for values outside those ranges.
int deny_table_index(std::uint32_t acc, std::uint32_t deny)
{
    if (acc < 1 || acc > 3 || deny > 4)
        return -1;
    return int((acc - 1) | (deny << 2));
}

// Opens whose deny mode restricts the file carry a whole-file host lock.
bool open_host_lock(std::uint32_t of, bool lock, bool unixlocks)
{
    // Opens that need no host lock count as success, and so does an unlock whatever the host
    // answers. A false result therefore means that a wanted lock was not granted.
    const std::uint8_t* r = ofp(of);
    const std::uint8_t deny = r[OF_DENY], acc = r[OF_ACC];
    if (!unixlocks || (deny != 2 && deny != 3 && deny != DENY_COMPAT))
        return true;
    const int kind = !lock ? HL_UNLOCK : (acc == 2 || acc == 3) ? HL_WRITE : HL_READ;
    return _rlHostLock(of, 0, 0, kind) != 0 || !lock;
}

// Looks a file up by device and inode. When it is not found, last is the tail of the chain, or
// NONE for an empty bucket, which tells get_fhdr where to append.
std::uint32_t find_hdr(std::uint32_t dev, std::uint32_t ino, std::uint32_t* last)
{
    std::uint32_t i = get(bucketp(bucket_of(dev, ino, current->B)), 0);
    *last = NONE;
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->F) {
            corrupt = true;
            break;
        }
        const std::uint8_t* h = fhp(i);
        if (get(h, FH_DEV) == dev && get(h, FH_INO) == ino)
            return i;
        *last = i;
        i = get(h, FH_NEXT);
    }
    return NONE;
}

// Unlinks a header from its hash chain; false when it is not in it.
bool unhash(std::uint32_t fh)
{
    const std::uint8_t* h = fhp(fh);
    // The bucket is worked out from the header's own FH_DEV and FH_INO, so these must still be in
    // place when a header is unlinked.
    std::uint8_t* link = bucketp(bucket_of(get(h, FH_DEV), get(h, FH_INO), current->B));
    std::size_t link_off = 0;
    std::uint32_t i = get(link, 0);
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->F) {
            corrupt = true;
            break;
        }
        std::uint8_t* r = fhp(i);
        if (i == fh) {
            put(link, link_off, get(r, FH_NEXT));
            return !corrupt;
        }
        link = r;
        link_off = FH_NEXT;
        i = get(r, FH_NEXT);
    }
    return false;
}

// Gives back a header whose list of opens is empty. The hash link goes first, since free_fh clears
// FH_DEV and reuses FH_NEXT for the free list.
void free_hdr(std::uint32_t fh, bool unixlocks)
{
    // Scans the whole open table, which is why it runs just when the debug log is on.
    if (dbg_log_on()) {
        for (std::uint32_t k = 0; k < current->O; ++k)
            if (get(ofp(k), OF_FHDR) == fh)
                rlDbgLog("freeFHdr: OpenFile %u still refs header %u\n", k, fh);
    }
    const std::uint32_t b = bucket_of(get(fhp(fh), FH_DEV), get(fhp(fh), FH_INO), current->B);
    // A header that is not in its chain is left allocated instead of being put on the free list.
    if (!unhash(fh)) {
        rlDbgLog("freeFHdr: Didn't find Header %u in Hash list %u\n", fh, b);
        return;
    }
    free_fh(fh);
    if (unixlocks && !current->priv)
        _rlSetHLFTable(fh, nullptr, 0);
}

// Unlinks an open from its header's list; false when it is not there.
bool fh_rmv_open(std::uint32_t fh, std::uint32_t of)
{
    // Starts at the header's FH_OPENS field and moves on to OF_NEXT of each open passed, so the
    // first open in the list needs no case of its own.
    std::uint8_t* link = fhp(fh);
    std::size_t link_off = FH_OPENS;
    std::uint32_t i = get(link, link_off);
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->O) {
            corrupt = true;
            break;
        }
        std::uint8_t* r = ofp(i);
        // A wrong header index is logged, but the walk goes on, because the list itself decides
        // whether the open belongs here.
        if (get(r, OF_FHDR) != fh)
            rlDbgLog("fhRmvOpen: Header %u: Bad OF Header Index %u in file %u\n", fh, get(r, OF_FHDR), i);
        if (i == of) {
            put(link, link_off, get(r, OF_NEXT));
            return !corrupt;
        }
        link = r;
        link_off = OF_NEXT;
        i = get(r, OF_NEXT);
    }
    rlDbgLog("fhRmvOpen: Didn't find file %u in Hdr list %u\n", of, fh);
    return false;
}

// Finds the header of a file, or makes one when create is set. NONE with corrupt unset means no
// free header or a failed HLF entry; addOpen reports both as RLERR_NO_HDRS.
std::uint32_t get_fhdr(const struct stat& st, const char* path, bool create, bool unixlocks)
{
    const std::uint32_t dev = std::uint32_t(st.st_dev), ino = std::uint32_t(st.st_ino);
    std::uint32_t last = NONE;
    const std::uint32_t found = find_hdr(dev, ino, &last);
    if (corrupt)
        return NONE;
    const bool hlf = unixlocks && !current->priv;
    if (found != NONE) {
        // A known header may have an HLF entry that does not pass the check for this path; it is
        // then set anew before the header is used.
        if (hlf && !rlCheckHLFTable(found, path) && !_rlSetHLFTable(found, path, st.st_ino)) {
            rlDbgLog("getFHdr: HLF failure\n");
            return NONE;
        }
        return found;
    }
    if (!create)
        return NONE;
    const std::uint32_t fh = alloc_fh();
    if (fh == NONE)
        return NONE;
    // Done before the header is linked into its chain, so a failure needs no more than free_fh to
    // undo it.
    if (hlf && !_rlSetHLFTable(fh, path, st.st_ino)) {
        free_fh(fh);
        return NONE;
    }
    // Fetched after alloc_fh, which can move the private header table when it grows.
    std::uint8_t* h = fhp(fh);
    put(h, FH_OPENS, NONE);
    put(h, FH_LOCKS, NONE);
    put(h, FH_NEXT, NONE);
    put(h, FH_DEV, dev);
    put(h, FH_INO, ino);
    // Linked in last, with its fields already filled. A new header goes to the end of its chain.
    if (last == NONE)
        put(bucketp(bucket_of(dev, ino, current->B)), 0, fh);
    else
        put(fhp(last), FH_NEXT, fh);
    return corrupt ? NONE : fh;
}

} // namespace

// Also guards the table scans in free_of and free_hdr, which would be too slow for normal use.
bool dbg_log_on() { return !dbg_log_path.empty(); }

// Removes one open of a dead session with its locks; the caller holds all
// semaphores.
static bool purge_open(std::uint32_t of)
{
    std::uint8_t* o = ofp(of);
    const std::uint32_t fh = get(o, OF_FHDR);
    const std::uint32_t session = get(o, OF_SESSION);
    std::uint8_t* h = fhp(fh);
    if (corrupt)
        return false;
    std::uint8_t* link = h;
    std::size_t link_off = FH_LOCKS;
    std::uint32_t i = get(link, link_off);
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->L) {
            corrupt = true;
            break;
        }
        std::uint8_t* r = rlp(i);
        const std::uint32_t next = get(r, RL_NEXT);
        // An open is named by session and index together; locks of the same session made through
        // other opens of this file stay.
        if (get(r, RL_SESSION) == session && get(r, RL_OWNER) == (of & 0xFFFF)) {
            put(link, link_off, next);
            free_rl(i);
        } else {
            link = r;
            link_off = RL_NEXT;
        }
        i = next;
    }
    // The header goes when its last open has gone, and the open record after it. If the open is
    // not in the list, both are left as they are.
    if (corrupt || !fh_rmv_open(fh, of))
        return false;
    if (get(fhp(fh), FH_OPENS) == NONE && unhash(fh))
        free_fh(fh);
    free_of(of);
    return !corrupt;
}

// Takes no semaphore: the caller must hold them and have selected the tables. Free records are
// known by OF_FHDR being NONE. The count covers the opens removed before any corruption stopped
// the scan.
int purge_session_locked(std::uint32_t session)
{
    int n = 0;
    corrupt = false;
    for (std::uint32_t i = 0; i < current->O && !corrupt; ++i) {
        const std::uint8_t* r = ofp(i);
        if (get(r, OF_FHDR) == NONE || get(r, OF_SESSION) != session)
            continue;
        if (purge_open(i))
            ++n;
    }
    return n;
}

} // namespace rl

using namespace rl;

// A null or empty path turns the log off; a limit of 0 or less means the default.
void rlSetDbgLogFile(const char* path, long max_size)
{
    dbg_log_path = path ? path : "";
    dbg_log_max = max_size > 0 ? max_size : 52428800;
}

void rlDbgLog(const char* format, ...)
{
    if (dbg_log_path.empty())
        return;
    char line[1024];
    int n = std::snprintf(line, sizeof line, "Pid %ld: ", long(getpid()));
    va_list ap;
    va_start(ap, format);
    const int m = std::vsnprintf(line + n, sizeof line - std::size_t(n), format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, so the sum is cut to what the
    // buffer holds: 10 + 2000 becomes 1023. On a negative result the prefix alone is written.
    n = m < 0 ? n : std::min<int>(n + m, int(sizeof line) - 1);
    // The log is the user's own file: opened as the real user, never
    // through a symbolic link, readable by the user alone.
    const uid_t old_uid = uid_t(setfsuid(getuid()));
    const gid_t old_gid = gid_t(setfsgid(getgid()));
    const int fd = open(dbg_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    setfsuid(old_uid);
    setfsgid(old_gid);
    if (fd < 0)
        return;
    // Type and size are taken from the open descriptor, so they belong to the very file written
    // to. The size is tested before the write, so the last line may pass the limit.
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < dbg_log_max) {
        ssize_t w;
        while ((w = write(fd, line, std::size_t(n))) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

// Registers an open if the share modes of the file's other opens allow it, and returns its handle.
// The record and header are set up first, then the sharing check, the holder and the host lock
// follow; the record joins the file's list when all have passed. A refusal undoes the steps taken,
// and one caused by a dead session is tried again after a purge. Works in the current mode, as
// there is no handle yet to choose the tables.
int addOpen(int fd, const struct stat* stp, std::uint32_t session, std::uint32_t pid, int* access_io, int mode,
            int flags, const char* path, bool unixlocks)
{
    trace("addOpen %s %s unixlocks\n", path ? path : "(null)", unixlocks ? "use" : "no");
    if (!path) {
        rlockErr = RLERR_PARAM;
        return RL_FAIL;
    }
    struct stat sb{};
    if (!stp) {
        if (fstat(fd, &sb) != 0) {
            rlockErr = RLERR_PARAM;
            return RL_FAIL;
        }
        stp = &sb;
    }
    // Access is in the low four bits and sharing in bits 4 to 6. Mode 0x42 gives share 4 and
    // access 2, so deny 0 and acc 3. Shares 5 and 6 are refused.
    const int share = (mode >> 4) & 7, acc_in = mode & 0xF;
    static const int deny_of_share[8] = {4, 3, 2, 1, 0, -1, -1, 4};
    const int deny = deny_of_share[share];
    if (deny < 0 || acc_in > 2) {
        rlockErr = RLERR_PARAM;
        return RL_FAIL;
    }
    const std::uint32_t acc = std::uint32_t(acc_in + 1);
    // With share 7 the caller's access_io supplies the access to be recorded, while the sharing
    // check still uses the one from mode.
    std::uint32_t final_acc = acc;
    if (share == 7 && access_io)
        final_acc = *access_io == 0 ? 1 : *access_io == 1 ? 2 : 3;
    if (current->priv)
        unixlocks = false;

    for (int attempt = 0;; ++attempt) {
        if (!_rlSetLocks(-1, 0))
            return RL_FAIL;
        // Left over from an earlier call it would make free_of and the list walks stop at once.
        corrupt = false;
        const std::uint32_t of = alloc_of();
        // A shared handle has 16 bits for the index, so a record beyond 0xFFFF cannot be named and
        // is given back.
        if (of == NONE || (!current->priv && of > 0xFFFF)) {
            if (of != NONE)
                free_of(of);
            _rlClearLocks();
            rlockErr = corrupt ? RLERR_CORRUPT : RLERR_NO_OPENS;
            return RL_FAIL;
        }
        std::uint8_t* o = ofp(of);
        std::memset(o, 0, OF_SIZE);
        put(o, OF_NEXT, NONE);
        // Until its header is known the record counts as unused.
        put(o, OF_FHDR, NONE);
        put(o, OF_SESSION, session);
        put(o, OF_PID, pid);
        put(o, OF_FD, std::uint32_t(fd));
        o[OF_ACC] = std::uint8_t(acc);
        o[OF_DENY] = std::uint8_t(deny);
        const std::uint32_t fh = get_fhdr(*stp, path, true, unixlocks);
        if (fh == NONE) {
            const bool bad = corrupt;
            // Cleared before free_of, which does nothing while corrupt is set; bad keeps the
            // reason for the error code.
            corrupt = false;
            free_of(of);
            _rlClearLocks();
            rlockErr = bad ? RLERR_CORRUPT : RLERR_NO_HDRS;
            return RL_FAIL;
        }
        o = ofp(of);
        put(o, OF_FHDR, fh);
        const int new_idx = deny_table_index(acc, std::uint32_t(deny));
        bool refused = new_idx < 0;
        std::uint32_t refuser = 0;
        std::uint32_t i = get(fhp(fh), FH_OPENS);
        for (std::uint32_t steps = 0; i != NONE && !refused && !corrupt; ++steps) {
            if (steps > current->O) {
                corrupt = true;
                break;
            }
            const std::uint8_t* e = ofp(i);
            if (dbg_log_on() && get(e, OF_FHDR) != fh)
                rlDbgLog("addOpen: Header %u: Bad OF Header Index %u in file %u\n", fh, get(e, OF_FHDR), i);
            const std::uint32_t es = get(e, OF_SESSION), ep = get(e, OF_PID);
            // With bit 0 of flags set, compatibility opens of the same session and pid do not
            // count against the new one.
            if ((flags & 1) && e[OF_DENY] == DENY_COMPAT && es == session && ep == pid) {
                i = get(e, OF_NEXT);
                continue;
            }
            const int idx = deny_table_index(e[OF_ACC], e[OF_DENY]);
            // An existing open has access 1 and deny 2, row 8. A new one with access 1 and deny 0
            // is column 0 and passes; access 2 is column 1 and is refused. Values that give no row
            // refuse too.
            const int rule = idx < 0 ? 1 : RlDenyTable[idx][new_idx];
            // Rule 2 compares bits 8 to 15 of the pids: 0x1203 and 0x1207 agree, 0x1203 and 0x1303
            // do not.
            if (rule == 1 || (rule == 2 && !(es == session && ((ep ^ pid) & 0xFF00) == 0))) {
                refused = true;
                refuser = es;
            }
            i = get(e, OF_NEXT);
        }
        bool holder = false;
        int refuse_err = RLERR_INUSE;
        // The host is asked once the tables have agreed. Its lock is the last step that can
        // refuse, so undoing never has to release it.
        if (!refused && !corrupt && unixlocks) {
            holder = holder_attach(fd, *stp) != 0;
            if (!holder) {
                refused = true;
                refuse_err = rlockErr;
            } else if (!open_host_lock(of, true, unixlocks)) {
                refused = true;
            }
        }
        if (corrupt) {
            corrupt = false;
            _rlClearLocks();
            rlockErr = RLERR_CORRUPT;
            return RL_FAIL;
        }
        if (!refused) {
            // The new open becomes the head of the file's list, now with the final access.
            o = ofp(of);
            put(o, OF_NEXT, get(fhp(fh), FH_OPENS));
            put(fhp(fh), FH_OPENS, of);
            o[OF_ACC] = std::uint8_t(final_acc);
            // Released before notify, so the hook does not run while other processes wait for the
            // tables.
            _rlClearLocks();
            if (access_io)
                *access_io = int(final_acc) - 1;
            const int handle = make_handle(of);
            notify(handle, 1);
            return handle;
        }
        if (holder)
            holder_detach(of);
        // An empty list means that no other open uses the header, so it goes too.
        if (get(fhp(fh), FH_OPENS) == NONE)
            free_hdr(fh, unixlocks);
        free_of(of);
        _rlClearLocks();
        // refuser is 0 when the holder or the host lock refused, and no purge is tried then.
        const bool dead = refuser != 0 && refuser != session && !current->priv && !session_alive(refuser);
        if (dead && attempt < 8) {
            trace("addOpen: purging dead session %u\n", refuser);
            _rlCleanupShm(refuser);
            continue;
        }
        rlockErr = refuse_err;
        return RL_FAIL;
    }
}

// Ends an open: host lock and holder first, while the record still describes them, then the file's
// list, the header if this was its last open, and the record.
int rmvOpen(int handle, bool unixlocks)
{
    handle_mode hm(handle);
    if (!hm.ok)
        return RL_FAIL;
    if (current->priv)
        unixlocks = false;
    if (!_rlSetLocks(-1, 0))
        return RL_FAIL;
    const std::uint32_t of = hm.index;
    open_host_lock(of, false, unixlocks);
    if (unixlocks)
        holder_detach(of);
    const std::uint32_t fh = get(ofp(of), OF_FHDR);
    if (fh == NONE || fh >= current->F) {
        trace("rmvOpen: bad ofFHdrIndex of %d, file %u\n", int(fh), of);
    } else {
        if (fh_rmv_open(fh, of) && get(fhp(fh), FH_OPENS) == NONE)
            free_hdr(fh, unixlocks);
        free_of(of);
    }
    // Read before _rlClearLocks, whose deferred callbacks may change corrupt.
    const bool bad = corrupt;
    _rlClearLocks();
    if (bad) {
        rlockErr = RLERR_CORRUPT;
        return RL_FAIL;
    }
    notify(handle, 2);
    return 0;
}

// Wipes just the stored descriptor; the open, its share mode and its locks stay registered.
void rlForgetFd(int handle)
{
    handle_mode hm(handle);
    if (hm.ok)
        put(ofp(hm.index), OF_FD, NONE);
}

// Purges one session from the shared tables, whichever mode is current, and returns the number of
// opens removed. The callers here release their semaphores first. A result of 0 can also mean that
// the semaphores were not obtained.
int _rlCleanupShm(std::uint32_t session)
{
    keep_mode km;
    current = &_rlockShmShar;
    if (!_rlSetLocks(0, 0)) {
        trace("_rlCleanupShm: Couldn't get lock!!!, RLOCK error code %d\n", rlockErr);
        return 0;
    }
    const int n = purge_session_locked(session);
    corrupt = false;
    _rlClearLocks();
    return n;
}
