// Byte-range locks: sorted, non-overlapping lock lists per file, and the
// range check around reads and writes.
#include "fileserver/rlock/rl_internal.h"

#include "kelvo/settings.h"

#include <cstdint>

namespace rl {
namespace {

// Grants, releases and tests byte ranges on open files, in the shared or the private tables. A
// handle leads to an open record, that to a file header, and the header to the file's locks,
// sorted by first byte. Changes to the list take semaphore 2 and the file's own; ioStart reads it
// under the file's own, and ioEnd releases what ioStart kept. A broken chain sets corrupt, and the
// call then leaves through fail_corrupt.
int full_io_lock = -1;  // RLOCK_FULL_IO_LOCK, read on first use

// The last byte of a range; a range passing the end of the 32-bit offset
// space is clipped there, as the host lock is.
std::uint32_t last_byte(std::uint32_t offset, std::uint32_t length)
{
    // Summed in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with length 0x20 gives
    // 0x10000000F, returned as 0xFFFFFFFF. The length must not be 0; the callers turn that case
    // away first.
    const std::uint64_t end = std::uint64_t(offset) + length - 1;
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(end);
}

// Deny values 2 to 4 are left out because open_host_lock puts a whole-file host lock on those
// opens.
bool mirrored(std::uint32_t of, bool hostlock)
{
    const std::uint8_t deny = ofp(of)[OF_DENY];
    return hostlock && !current->priv && (deny == 0 || deny == 1);
}

// The record must be out of the file's list already. For the range 0 to 0xFFFFFFFF the length
// wraps to 0, which is how open_host_lock names the whole file.
void free_lock(std::uint32_t l, std::uint32_t of, bool hostlock)
{
    const std::uint8_t* r = rlp(l);
    const std::uint32_t ll = get(r, RL_LL), lh = get(r, RL_LH);
    if (mirrored(of, hostlock))
        _rlHostLock(of, ll, lh - ll + 1, HL_UNLOCK);
    free_rl(l);
}

// True when the owner (session, pid, open) still has a lock on the file.
bool owner_has_lock(std::uint32_t fh, std::uint32_t session, std::uint32_t pid, std::uint32_t owner)
{
    std::uint32_t i = get(fhp(fh), FH_LOCKS);
    for (std::uint32_t steps = 0; i != NONE && !corrupt && steps <= current->L; ++steps) {
        const std::uint8_t* r = rlp(i);
        if (get(r, RL_SESSION) == session && get(r, RL_PID) == pid && get(r, RL_OWNER) == owner)
            return true;
        i = get(r, RL_NEXT);
    }
    return false;
}

struct lock_target {
    std::uint32_t of, fh, session;
};

bool find_target(const handle_mode& hm, lock_target* t)
{
    if (!hm.ok)
        return false;
    t->of = hm.index;
    t->fh = get(ofp(t->of), OF_FHDR);
    t->session = get(ofp(t->of), OF_SESSION);
    // Called for its range check alone: a header index outside the table sets corrupt.
    fhp(t->fh);
    if (corrupt) {
        rlockErr = RLERR_CORRUPT;
        return false;
    }
    return true;
}

// A conflicting lock of a server that is gone (killed before it could close
// its files) refuses nobody: its session's entries are purged and the caller
// tries again. True when that was done.
bool purged_dead_owner(std::uint32_t owner, std::uint32_t session, int attempt)
{
    // The caller must have released its semaphores, since _rlCleanupShm takes them itself.
    // Attempts 0 to 7 may purge, so there are at most nine tries.
    if (owner == session || current->priv || attempt >= 8 || session_alive(owner))
        return false;
    trace("purging dead session %u\n", owner);
    _rlCleanupShm(owner);
    return true;
}

int fail_corrupt()
{
    corrupt = false;
    // rlockErr is set after this call because it may run deferred callbacks, which could change
    // the code.
    _rlClearLocks();
    rlockErr = RLERR_CORRUPT;
    return RL_FAIL;
}

} // namespace
} // namespace rl

using namespace rl;

// Fills a record outside the list, then links it in at its sorted place. An overlap refuses the
// lock whoever holds the other one, the caller included.
int addLock(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t length, bool hostlock)
{
    trace("%s(entry=0x%x pid=%d ll=0x%x lc=0x%x)\n", "addLock", unsigned(handle), int(pid), offset, length);
    if (length == 0) {
        rlockErr = RLERR_PARAM;
        return RL_FAIL;
    }
    handle_mode hm(handle);
    lock_target t{};
    if (!find_target(hm, &t))
        return RL_FAIL;
    for (int attempt = 0;; ++attempt) {
        if (!_rlSetLocks(-2, -file_sem(t.fh))) {
            trace("%s: _rlSetLocks() failed. Returning RL_FAIL\n", "addLock");
            return RL_FAIL;
        }
        const std::uint32_t ll = offset, lh = last_byte(offset, length);
        const std::uint32_t l = alloc_rl();
        // With corrupt unset this means a full table; with it set, the free list's head was out of
        // range.
        if (l == NONE) {
            if (corrupt)
                return fail_corrupt();
            _rlClearLocks();
            rlockErr = RLERR_NO_LOCKS;
            return RL_FAIL;
        }
        // The host lock is set before the list is searched, so a conflict found later gives it
        // back through free_lock.
        if (mirrored(t.of, hostlock) &&
            !_rlHostLock(t.of, ll, lh - ll + 1, (ofp(t.of)[OF_ACC] & 2) ? HL_WRITE : HL_READ)) {
            const int err = rlockErr;
            free_rl(l);
            _rlClearLocks();
            rlockErr = err;
            return RL_FAIL;
        }
        std::uint8_t* r = rlp(l);
        put(r, RL_NEXT, NONE);
        // The low half of the handle is the open's index, by which purge_open finds the locks to
        // remove.
        put(r, RL_OWNER, std::uint32_t(handle) & 0xFFFF);
        put(r, RL_LL, ll);
        put(r, RL_LH, lh);
        put(r, RL_SESSION, t.session);
        put(r, RL_PID, pid);

        std::uint32_t i = get(fhp(t.fh), FH_LOCKS);
        bool inserted = false, conflict = false;
        std::uint32_t holder = t.session;  // the session of the conflicting lock
        for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
            if (steps > current->L) {
                corrupt = true;
                break;
            }
            std::uint8_t* e = rlp(i);
            const std::uint32_t el = get(e, RL_LL), eh = get(e, RL_LH), next = get(e, RL_NEXT);
            // With a lock on 10 to 19, the range 15 to 25 meets the first test, 5 to 10 the second
            // and 0 to 30 the third.
            if ((ll >= el && ll <= eh) || (lh >= el && lh <= eh) || (ll <= el && lh >= eh)) {
                conflict = true;
                holder = get(e, RL_SESSION);
                trace("%s: lock overlaps with another\n", "addLock");
                trace("\t(ent=%u ll=0x%x lh=0x%x, sid=%u pid=%u)\n", get(e, RL_OWNER), el, eh, get(e, RL_SESSION),
                      get(e, RL_PID));
                break;
            }
            // The whole range must fit in the gap. Between locks on 10 to 19 and 30 to 39, 20 to
            // 29 is linked in here, while 20 to 30 goes on and meets the second lock.
            if (ll > eh && (next == NONE || lh < get(rlp(next), RL_LL))) {
                put(rlp(l), RL_NEXT, next);
                put(e, RL_NEXT, l);
                inserted = true;
                break;
            }
            i = next;
        }
        if (!conflict && !inserted && !corrupt) {
            // Nothing lies before the range, so it belongs at the head. The comparison catches a
            // list that is out of order.
            const std::uint32_t head = get(fhp(t.fh), FH_LOCKS);
            if (head != NONE && lh >= get(rlp(head), RL_LL)) {
                conflict = true;
                holder = get(rlp(head), RL_SESSION);
            } else {
                put(rlp(l), RL_NEXT, head);
                put(fhp(t.fh), FH_LOCKS, l);
            }
        }
        if (corrupt)
            return fail_corrupt();
        if (conflict) {
            free_lock(l, t.of, hostlock);
            _rlClearLocks();
            if (purged_dead_owner(holder, t.session, attempt))
                continue;
            rlockErr = RLERR_INUSE;
            return RL_FAIL;
        }
        _rlClearLocks();
        notify(handle, 3);
        return 0;
    }
}

// Releases a lock by exactly the range it was set with. With a lock on 100 to 199, offset 100 and
// length 50 give 100 to 149 and fail with RLERR_NOUNLOCK.
int rmvLock(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t length, bool hostlock)
{
    trace("%s(entry=0x%x pid=%d ll=0x%x lc=0x%x)\n", "rmvLock", unsigned(handle), int(pid), offset, length);
    if (length == 0) {
        rlockErr = RLERR_PARAM;
        return RL_FAIL;
    }
    handle_mode hm(handle);
    lock_target t{};
    if (!find_target(hm, &t))
        return RL_FAIL;
    if (!_rlSetLocks(-2, -file_sem(t.fh))) {
        trace("%s: RL_FAIL because _rlSetLocks failed\n", "rmvLock");
        return RL_FAIL;
    }
    const std::uint32_t ll = offset, lh = last_byte(offset, length);
    // link and link_off name the field that points to the current entry, in the header or in the
    // entry before it, so one write unlinks either kind.
    std::uint8_t* link = fhp(t.fh);
    std::size_t link_off = FH_LOCKS;
    std::uint32_t i = get(link, link_off);
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->L) {
            corrupt = true;
            break;
        }
        std::uint8_t* e = rlp(i);
        const std::uint32_t el = get(e, RL_LL), eh = get(e, RL_LH);
        if (el == ll && eh == lh) {
            if (get(e, RL_PID) != pid || get(e, RL_SESSION) != t.session)
                break;
            // Kept from the entry before it is freed: event 4 is sent once this session, pid and
            // open have no lock left on the file.
            const std::uint32_t owner = get(e, RL_OWNER);
            put(link, link_off, get(e, RL_NEXT));
            free_lock(i, t.of, hostlock);
            const bool more = owner_has_lock(t.fh, t.session, pid, owner);
            if (corrupt)
                return fail_corrupt();
            _rlClearLocks();
            if (!more)
                notify(handle, 4);
            return 0;
        }
        // Locks do not overlap, so a range that begins or ends inside another lock has no exact
        // match further on.
        if ((ll >= el && ll <= eh) || (lh >= el && lh <= eh))
            break;
        link = e;
        link_off = RL_NEXT;
        i = get(e, RL_NEXT);
    }
    if (corrupt)
        return fail_corrupt();
    _rlClearLocks();
    trace("%s: RLERR_NOUNLOCK returning RL_FAIL\n", "rmvLock");
    rlockErr = RLERR_NOUNLOCK;
    return RL_FAIL;
}

// Removes what one pid locked through this handle. A file without locks returns early and sends no
// event; otherwise event 4 is sent even when nothing matched.
int rmvPidLocks(int handle, std::uint32_t pid, bool hostlock)
{
    handle_mode hm(handle);
    lock_target t{};
    if (!find_target(hm, &t))
        return RL_FAIL;
    if (get(fhp(t.fh), FH_LOCKS) == NONE)
        return 0;
    if (!_rlSetLocks(-2, -file_sem(t.fh)))
        return RL_FAIL;
    const std::uint32_t owner = std::uint32_t(handle) & 0xFFFF;
    std::uint8_t* link = fhp(t.fh);
    std::size_t link_off = FH_LOCKS;
    std::uint32_t i = get(link, link_off);
    for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
        if (steps > current->L) {
            corrupt = true;
            break;
        }
        std::uint8_t* e = rlp(i);
        // Read before the entry is freed, because free_rl reuses RL_NEXT for the free list.
        const std::uint32_t next = get(e, RL_NEXT);
        if (get(e, RL_PID) == pid && get(e, RL_SESSION) == t.session && get(e, RL_OWNER) == owner) {
            put(link, link_off, next);
            free_lock(i, t.of, hostlock);
        } else {
            link = e;
            link_off = RL_NEXT;
        }
        i = next;
    }
    if (corrupt)
        return fail_corrupt();
    _rlClearLocks();
    notify(handle, 4);
    return 0;
}

// Refuses a transfer that touches a lock of another pid or session, with reads and writes treated
// alike. Opens with deny value 4 are not checked.
int ioStart(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t count)
{
    handle_mode hm(handle);
    lock_target t{};
    if (!find_target(hm, &t))
        return RL_FAIL;
    // A transfer of no bytes touches no range.
    if (ofp(t.of)[OF_DENY] == 4 || count == 0)
        return 0;
    // When this is on, a granted transfer keeps the file's semaphore until ioEnd, so the lock list
    // is checked and used under one hold.
    if (full_io_lock < 0)
        full_io_lock = getKelvoEnv("RLOCK_FULL_IO_LOCK") ? 1 : 0;
    // A file without locks needs neither the check nor its semaphore: a lock
    // set after this look is one set after the check, as it is when the
    // semaphore is released straight after the check.
    if (!full_io_lock && get(fhp(t.fh), FH_LOCKS) == NONE)
        return 0;
    const std::uint32_t end = last_byte(offset, count);
    for (int attempt = 0;; ++attempt) {
        if (!_rlSetLocks(file_sem(t.fh), 0))
            return RL_FAIL;
        std::uint32_t i = get(fhp(t.fh), FH_LOCKS);
        std::uint32_t holder = t.session;
        bool refused = false;
        for (std::uint32_t steps = 0; i != NONE && !corrupt; ++steps) {
            if (steps > current->L) {
                corrupt = true;
                break;
            }
            const std::uint8_t* e = rlp(i);
            // With a lock on 100 to 199, offset 50 and count 50 end at 99 and pass; count 51
            // reaches 100 and needs the lock's own pid and session.
            if (!(end < get(e, RL_LL) || offset > get(e, RL_LH)) &&
                (get(e, RL_PID) != pid || get(e, RL_SESSION) != t.session)) {
                holder = get(e, RL_SESSION);
                refused = true;
                break;
            }
            i = get(e, RL_NEXT);
        }
        if (corrupt || !refused)
            break;
        _rlClearLocks();
        if (purged_dead_owner(holder, t.session, attempt))
            continue;
        rlockErr = RLERR_INUSE;
        return RL_FAIL;
    }
    if (corrupt)
        return fail_corrupt();
    if (!full_io_lock)
        _rlClearLocks();
    return 0;
}

void ioEnd()
{
    keep_mode km;
    // _rlClearLocks returns at once for the private tables, so the shared ones are selected to
    // release a semaphore that ioStart kept.
    current = &_rlockShmShar;
    _rlClearLocks();
}

namespace rl {
void reset_io_for_tests() { full_io_lock = -1; }
} // namespace rl
