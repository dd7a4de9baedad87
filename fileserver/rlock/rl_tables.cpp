// Parameters, the shared segment's creation and attachment, the private
// tables, table selection, records and semaphores.
#include "fileserver/rlock/rl_internal.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Sets up and guards the tables that hold opens, file headers, locks and hash buckets, in one
// shared memory segment or in private growable arrays. rlockAttach opens the lock set and segment
// or creates both; rlockPrivateInit builds the private arrays. Code elsewhere works on whichever
// tables current points to, through checked record access, free lists and _rlSetLocks with
// _rlClearLocks. Failing calls leave their code in rlockErr, while an index outside its table sets
// corrupt.
int rlockErr = 0;

namespace rl {

tables _rlockShmShar;
tables _rlockShmPriv = [] {
    tables t;
    t.priv = 1;
    return t;
}();
// Record access, allocation and semaphores all follow this pointer, so it has to be set before any
// of them is used.
tables* current = &_rlockShmShar;
int per_file_sems = 1;
LockSet* lock_set = nullptr;
// Stays set until some call clears it. While it is set, walks stop and the free functions change
// nothing.
bool corrupt = false;
// Tables in a plain buffer without a lock set (fuzzing).
bool unguarded_for_tests = false;

namespace {

// The table sizes and extra count when this process creates the segment; one that attaches takes
// the sizes from the segment's header.
struct params {
    std::uint32_t autocreate = 0;
    std::uint32_t p2 = 0, p3 = 1;
    std::uint32_t shm_low = 0x7372, sem_low = 0x7372;
    std::uint32_t O = DEFAULT_O, F = DEFAULT_F, B = DEFAULT_B, L = DEFAULT_L;
    std::uint32_t extra = 0;
    std::uint32_t address = 0;
};
params cfg;
void* trace_stream = nullptr;
// Null while no segment is attached; shared handles are refused then.
void* segment = nullptr;
rl_lock_state_hook lock_state_hook = nullptr;

// The private tables: growable arrays indexed like the shared ones.
struct private_store {
    // Holds the heads of the free lists, so private and shared tables can use the same code for
    // them.
    std::uint8_t hdr[HDR_SIZE] = {};
    std::vector<std::uint8_t> of, fh, rl, hash;
};
private_store* priv_store = nullptr;
int priv_hash_size = 0;
// Private handles carry the index in their low 16 bits.
constexpr std::uint32_t PRIVATE_MAX_OPENS = 0x10000;

// Handed out in place of a record that does not exist, so callers need not test for null.
alignas(8) std::uint8_t scratch[32];

// Deferred calls of signal handlers: each distinct call once.
constexpr int MAX_DEFERRED = 16;
struct deferred {
    void (*fn)(int);
    int arg;
};
deferred deferred_calls[MAX_DEFERRED];
// Changed by signal handlers through rlSetCallbackIfLocked, hence the type.
volatile sig_atomic_t deferred_count = 0;

// Must follow each growth of a private table: resizing may move the array, and the old bases would
// point to freed memory. The counts are taken from the array sizes.
void refresh_private_bases()
{
    tables& t = _rlockShmPriv;
    private_store& s = *priv_store;
    t.hdr = s.hdr;
    t.of = s.of.data();
    t.fh = s.fh.data();
    t.rl = s.rl.data();
    t.hash = s.hash.data();
    t.free_of = s.hdr + H_FREE_OF;
    t.free_fh = s.hdr + H_FREE_FH;
    t.free_rl = s.hdr + H_FREE_RL;
    t.O = std::uint32_t(s.of.size() / OF_SIZE);
    t.F = std::uint32_t(s.fh.size() / FH_SIZE);
    t.L = std::uint32_t(s.rl.size() / RL_SIZE);
    t.B = std::uint32_t(s.hash.size() / 4);
    t.size = HDR_SIZE;
}

// Doubles one private table, chaining the new records into its free list.
bool grow(std::vector<std::uint8_t>& v, std::size_t rec, std::size_t next_off, std::uint8_t* free_head,
          std::uint32_t limit)
{
    // Sizes go 0, 16, 32 and so on up to limit. False means that the limit is reached or memory
    // ran out, with the table unchanged.
    const std::size_t n = v.size() / rec;
    std::size_t m = n ? n * 2 : 16;
    if (m > limit)
        m = limit;
    if (m <= n)
        return false;
    try {
        v.resize(m * rec, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Growing from 16 to 32 chains 16 to 17 and on to 31, which points to the old head; the new
    // head is 16.
    for (std::size_t i = n; i < m; ++i)
        st32(v.data() + i * rec + next_off, i + 1 < m ? std::uint32_t(i + 1) : ld32(free_head));
    st32(free_head, std::uint32_t(n));
    return true;
}

std::uint8_t* checked(std::uint8_t* base, std::uint32_t i, std::uint32_t count, std::size_t size)
{
    // Indexes come out of shared memory and may be damaged, so they are tested at each access.
    if (!base || i >= count) {
        corrupt = true;
        // Refilled every time, as a caller may have written to it. All ones is what
        // rlockPrivateInit writes for an empty bucket, so chain walks end here.
        std::memset(scratch, 0xFF, sizeof scratch);
        return scratch;
    }
    return base + std::size_t(i) * size;
}

// Takes the first free record and cuts its link. NONE means an empty list or, with corrupt set, a
// head outside the table.
std::uint32_t take_free(std::uint8_t* head, std::uint8_t* base, std::uint32_t count, std::size_t size,
                        std::size_t next_off)
{
    const std::uint32_t i = ld32(head);
    if (i == NONE)
        return NONE;
    if (i >= count) {
        corrupt = true;
        return NONE;
    }
    st32(head, ld32(base + std::size_t(i) * size + next_off));
    st32(base + std::size_t(i) * size + next_off, NONE);
    return i;
}

int map_errno_get(int e)
{
    switch (e) {
    case ENOMEM: return RLERR_NOSPACE;
    case EACCES: return RLERR_PERM;
    case EEXIST: return RLERR_EXISTS;
    }
    return RLERR_SYSTEM;
}

// Kept apart from the shmget mapping because EINVAL here is blamed on the attach address; from
// shmget it becomes RLERR_SYSTEM.
int map_errno_attach(int e)
{
    switch (e) {
    case ENOMEM: return RLERR_NOSPACE;
    case EACCES: return RLERR_PERM;
    case EINVAL: return RLERR_ADDRESS;
    }
    return RLERR_SYSTEM;
}

// Gets and attaches the segment; size 0 attaches an existing one.
bool shm_attach(std::uint64_t size, int flags, std::uint64_t* real_size)
{
    const int id = shmget(shm_key(), size, flags);
    if (id < 0) {
        rlockErr = map_errno_get(errno);
        return false;
    }
    void* addr = cfg.address ? reinterpret_cast<void*>(std::uintptr_t(cfg.address)) : nullptr;
    void* p = shmat(id, addr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        const int e = errno;
        rlockErr = map_errno_attach(e);
        // A nonzero size means that the segment was being created, so it is marked for removal.
        if (size != 0)
            shmctl(id, IPC_RMID, nullptr);
        // shmctl may change errno, and rlockAttach looks at it to decide whether to try again.
        errno = e;
        return false;
    }
    // Asked from the kernel, since a process that attaches with size 0 does not know how large the
    // segment is.
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        shmdt(p);
        rlockErr = RLERR_SYSTEM;
        return false;
    }
    segment = p;
    *real_size = ds.shm_segsz;
    return true;
}

void detach()
{
    // A test buffer belongs to its caller and is not a shared memory attachment.
    if (segment && !unguarded_for_tests)
        shmdt(segment);
    segment = nullptr;
    _rlockShmShar = tables{};
}

// Maps the attached segment into the shared control record.
bool map_shm(std::uint64_t size)
{
    // Semaphores 1 and 2 have fixed uses and the rest serve files: a set of 3 leaves one, a set of
    // 6 leaves four.
    per_file_sems = unguarded_for_tests ? 1 : lsetcount(lock_set) - 2;
    auto* base = static_cast<std::uint8_t*>(segment);
    if (size < 2) {
        rlockErr = RLERR_CORRUPT;
        return false;
    }
    // Tested before the header size, so that a short segment of another format gives RLERR_FORMAT.
    if (ld16(base + H_FORMAT) != 1) {
        rlockErr = RLERR_FORMAT;
        return false;
    }
    if (size < HDR_SIZE) {
        rlockErr = RLERR_CORRUPT;
        return false;
    }
    tables& t = _rlockShmShar;
    t.priv = 0;
    t.hdr = base;
    t.size = size;
    t.O = ld32(base + H_O);
    t.F = ld32(base + H_F);
    t.B = ld32(base + H_B);
    t.L = ld32(base + H_L);
    t.extra = ld16(base + H_EXTRA);
    t.free_of = base + H_FREE_OF;
    t.free_fh = base + H_FREE_FH;
    t.free_rl = base + H_FREE_RL;
    // The record bases are set once the counts are known to fit in the segment. No buckets, or no
    // semaphore for files, is refused as well.
    const layout l = segment_layout(t.O, t.F, t.B, t.L);
    if (l.end > size || t.B == 0 || per_file_sems < 1) {
        rlockErr = RLERR_CORRUPT;
        return false;
    }
    t.of = base + l.of;
    t.fh = base + l.fh;
    t.hash = base + l.hash;
    t.rl = base + l.rl;
    return true;
}

int create_shm()
{
    // Creating the set decides which process builds the segment: on RLERR_EXISTS, rlockAttach
    // attaches to the other one's work.
    LockSet* ls = lsetnew(sem_key(), 0x77, 3, 3 + int(cfg.extra));
    if (!ls) {
        rlockErr = lsetErrno == 18 ? RLERR_EXISTS : RLERR_LOCKSET;
        return -1;
    }
    lsetunuse(ls);
    // Removes the lock set again, so that a later attach can start over. The error is passed in by
    // value and stored last, after the calls that might change it.
    auto undo = [](int err) {
        if (lock_set && lock_set->held)
            lsetclr(lock_set);
        lsetunuse(lock_set);
        lock_set = nullptr;
        detach();
        lsetrmv(sem_key());
        rlockErr = err;
        return -1;
    };
    // In private mode the next two calls would succeed without touching the lock set.
    current = &_rlockShmShar;
    // Taken before the segment exists and kept until the tables are filled, so that others do not
    // attach to half-built ones.
    if (_rlGetLockSet(sem_key()) < 0 || !_rlSetLocks(0, 0))
        return undo(RLERR_LOCKSET);
    const layout l = segment_layout(cfg.O, cfg.F, cfg.B, cfg.L);
    trace("basicMemory=%d\n", int(HDR_SIZE));
    trace("openMemory=%d\n", int(l.fh - l.of));
    trace("fdrMemory=%d\n", int(l.hash - l.fh));
    trace("hfdrMemory=%d\n", int(l.rl - l.hash));
    trace("lockMemory=%d\n", int(l.end - l.rl));
    trace("segSize=%d\n", int(l.end));
    // The total size must fit in 32 bits, and bucket lookup needs at least one bucket.
    if (l.end > 0xFFFFFFFFu || cfg.B == 0)
        return undo(RLERR_PARAM);
    std::uint64_t size = 0;
    if (!shm_attach(l.end, IPC_CREAT | 0666, &size))
        return undo(rlockErr);
    auto* base = static_cast<std::uint8_t*>(segment);
    std::memset(base, 0, HDR_SIZE);
    st16(base + H_FORMAT, 1);
    st16(base + H_EXTRA, std::uint16_t(cfg.extra));
    st32(base + H_O, cfg.O);
    st32(base + H_F, cfg.F);
    st32(base + H_B, cfg.B);
    st32(base + H_L, cfg.L);
    // Each free list starts at record 0 unless its table is empty.
    st32(base + H_FREE_OF, cfg.O ? 0 : NONE);
    st32(base + H_FREE_FH, cfg.F ? 0 : NONE);
    st32(base + H_FREE_RL, cfg.L ? 0 : NONE);
    // Goes through the same checks as an attaching process and sets the table bases used below.
    if (!map_shm(size))
        return undo(rlockErr);
    tables& t = _rlockShmShar;
    // Chains the records in order, so three of them give 0, 1, 2, NONE. OF_FHDR must be NONE
    // because 0 is a valid header index.
    for (std::uint32_t i = 0; i < t.O; ++i) {
        std::uint8_t* r = t.of + std::size_t(i) * OF_SIZE;
        std::memset(r, 0, OF_SIZE);
        st32(r + OF_NEXT, i + 1 < t.O ? i + 1 : NONE);
        st32(r + OF_FHDR, NONE);
    }
    for (std::uint32_t i = 0; i < t.F; ++i) {
        std::uint8_t* r = t.fh + std::size_t(i) * FH_SIZE;
        std::memset(r, 0, FH_SIZE);
        st32(r + FH_OPENS, NONE);
        st32(r + FH_LOCKS, NONE);
        st32(r + FH_NEXT, i + 1 < t.F ? i + 1 : NONE);
    }
    for (std::uint32_t b = 0; b < t.B; ++b)
        st32(t.hash + 4 * std::size_t(b), NONE);
    for (std::uint32_t i = 0; i < t.L; ++i) {
        std::uint8_t* r = t.rl + std::size_t(i) * RL_SIZE;
        std::memset(r, 0, RL_SIZE);
        st32(r + RL_NEXT, i + 1 < t.L ? i + 1 : NONE);
    }
    _rlClearLocks();
    return 0;
}

// Sessions whose server is gone leave opens that would refuse others for
// ever: purge them.
void purge_dead_sessions()
{
    keep_mode km;
    current = &_rlockShmShar;
    // One session is handled per round, at most 64. The semaphores are released before the purge
    // because _rlCleanupShm takes them itself.
    for (int round = 0; round < 64; ++round) {
        std::uint32_t dead = 0;
        bool found = false;
        if (!_rlSetLocks(-1, 0))
            return;
        corrupt = false;
        for (std::uint32_t i = 0; i < _rlockShmShar.O && !found; ++i) {
            const std::uint8_t* r = ofp(i);
            if (get(r, OF_FHDR) == NONE)
                continue;
            const std::uint32_t s = get(r, OF_SESSION);
            if (s != std::uint32_t(getpid()) && !session_alive(s))
                dead = s, found = true;
        }
        _rlClearLocks();
        if (!found)
            return;
        trace("rlockAttach: purging session %u\n", dead);
        _rlCleanupShm(dead);
    }
}

} // namespace

// The pointer holds until the table moves: an alloc call in private mode can make it stale.
std::uint8_t* ofp(std::uint32_t i) { return checked(current->of, i, current->O, OF_SIZE); }
std::uint8_t* fhp(std::uint32_t i) { return checked(current->fh, i, current->F, FH_SIZE); }
std::uint8_t* rlp(std::uint32_t i) { return checked(current->rl, i, current->L, RL_SIZE); }
std::uint8_t* bucketp(std::uint32_t b) { return checked(current->hash, b, current->B, 4); }

// The shared table has a fixed size and gives NONE when full; the private one grows once and tries
// again.
std::uint32_t alloc_of()
{
    tables& t = *current;
    std::uint32_t i = take_free(t.free_of, t.of, t.O, OF_SIZE, OF_NEXT);
    if (i == NONE && t.priv && !corrupt) {
        if (!grow(priv_store->of, OF_SIZE, OF_NEXT, t.free_of, PRIVATE_MAX_OPENS))
            return NONE;
        // grow fills with zeros, and a zero OF_FHDR would read as header 0, so the new records are
        // marked unused.
        for (std::size_t k = t.O; k < priv_store->of.size() / OF_SIZE; ++k)
            st32(priv_store->of.data() + k * OF_SIZE + OF_FHDR, NONE);
        refresh_private_bases();
        i = take_free(t.free_of, t.of, t.O, OF_SIZE, OF_NEXT);
    }
    return i;
}

std::uint32_t alloc_fh()
{
    tables& t = *current;
    std::uint32_t i = take_free(t.free_fh, t.fh, t.F, FH_SIZE, FH_NEXT);
    if (i == NONE && t.priv && !corrupt) {
        if (!grow(priv_store->fh, FH_SIZE, FH_NEXT, t.free_fh, 0x7FFFFFFF))
            return NONE;
        // Needed before the second try, which would otherwise test against the old count.
        refresh_private_bases();
        i = take_free(t.free_fh, t.fh, t.F, FH_SIZE, FH_NEXT);
    }
    return i;
}

std::uint32_t alloc_rl()
{
    tables& t = *current;
    std::uint32_t i = take_free(t.free_rl, t.rl, t.L, RL_SIZE, RL_NEXT);
    if (i == NONE && t.priv && !corrupt) {
        if (!grow(priv_store->rl, RL_SIZE, RL_NEXT, t.free_rl, 0x7FFFFFFF))
            return NONE;
        refresh_private_bases();
        i = take_free(t.free_rl, t.rl, t.L, RL_SIZE, RL_NEXT);
    }
    return i;
}

void free_of(std::uint32_t i)
{
    if (dbg_log_on()) {
        for (std::uint32_t h = 0; h < current->F; ++h)
            if (get(fhp(h), FH_OPENS) == i && get(fhp(h), FH_DEV) != 0)
                rlDbgLog("freeOFile: Header %u still refs file %u\n", h, i);
    }
    std::uint8_t* r = ofp(i);
    // Nothing is freed while corrupt is set, so callers that want to undo work clear it first.
    if (corrupt)
        return;
    // Makes the handle invalid: handle_mode refuses a record without a header.
    put(r, OF_FHDR, NONE);
    put(r, OF_NEXT, ld32(current->free_of));
    st32(current->free_of, i);
}

void free_fh(std::uint32_t i)
{
    std::uint8_t* r = fhp(i);
    if (corrupt)
        return;
    // Device 0 marks a free header for the scan in free_of.
    put(r, FH_DEV, 0);
    put(r, FH_OPENS, NONE);
    put(r, FH_LOCKS, NONE);
    put(r, FH_NEXT, ld32(current->free_fh));
    st32(current->free_fh, i);
}

void free_rl(std::uint32_t i)
{
    std::uint8_t* r = rlp(i);
    if (corrupt)
        return;
    put(r, RL_LH, 0);
    // RL_NEXT serves the file's list and the free list, so the record must be unlinked and its
    // next entry read before it is freed.
    put(r, RL_NEXT, ld32(current->free_rl));
    st32(current->free_rl, i);
}

std::uint32_t bucket_of(std::uint32_t dev, std::uint32_t ino, std::uint32_t count)
{
    // The sum wraps to 32 signed bits and is made positive in 64, where the lowest value fits too.
    // Device 5 and inode 0xFFFFFFF0 give -11, so 11, and with 8 buckets bucket 3.
    const std::int32_t sum = std::int32_t(dev + ino);
    const std::int64_t a = sum < 0 ? -std::int64_t(sum) : std::int64_t(sum);
    return count ? std::uint32_t(a % count) : 0;
}

// Files are spread over the semaphores from 3 up; with four of them the numbers are 3 to 6. Files
// that share one just wait for each other.
int file_sem(std::uint32_t fhdr)
{
    const std::uint8_t* h = fhp(fhdr);
    return 3 + int(bucket_of(get(h, FH_DEV), get(h, FH_INO), std::uint32_t(per_file_sems > 0 ? per_file_sems : 1)));
}

// Selects the tables from the high half of the handle and keeps the old choice in saved. corrupt
// is cleared for the call that follows. ok stays false, with rlockErr set, for an index out of
// range or a record that is not open.
handle_mode::handle_mode(int handle) : saved(current), ok(false), index(0)
{
    const std::uint32_t h = std::uint32_t(handle);
    corrupt = false;
    if ((h & 0xFFFF0000u) == SHARED_HANDLE) {
        current = &_rlockShmShar;
        index = h & 0xFFFF;
        ok = segment != nullptr && index < _rlockShmShar.O;
        if (!ok)
            trace("_rlGetOFile: Bogus Param %d\n", handle);
    } else if ((h & 0xFFFF0000u) == 0 && priv_store) {
        current = &_rlockShmPriv;
        index = h;
        ok = index < _rlockShmPriv.O;
    }
    if (ok && get(ofp(index), OF_FHDR) == NONE)
        ok = false;
    if (!ok)
        rlockErr = RLERR_PARAM;
}

int make_handle(std::uint32_t index)
{
    return int(current->priv ? index : (SHARED_HANDLE | index));
}

// rlSetCfg admits 16 bits for the low part, so it cannot disturb the fixed high half.
key_t shm_key() { return key_t(0x73720000u | cfg.shm_low); }
key_t sem_key() { return key_t(0x6C730000u | cfg.sem_low); }

// Opens the set on first use and returns its number of semaphores. Private tables have none and
// give 0.
int _rlGetLockSet(key_t key)
{
    if (current->priv)
        return 0;
    if (!lock_set) {
        lock_set = lsetuse(key);
        if (!lock_set) {
            rlockErr = RLERR_LOCKSET;
            return -1;
        }
    }
    return lsetcount(lock_set);
}

// Takes one semaphore, two in a single call, or 1, 2 and 3 when a is 0. The argument list ends
// with 0, so b being 0 means none. Private tables need just to be set up.
bool _rlSetLocks(int a, int b)
{
    if (current->priv) {
        if (current->hdr)
            return true;
        rlockErr = RLERR_PARAM;  // private tables not set up
        return false;
    }
    if (unguarded_for_tests)
        return true;
    if (!lock_set) {
        rlockErr = RLERR_PARAM;
        return false;
    }
    int r;
    if (a == 0)
        r = lsetset(lock_set, LSET_RETRY_EINTR, -1, -2, -3, 0);
    else if (b != 0)
        r = lsetset(lock_set, LSET_RETRY_EINTR, a, b, 0);
    else
        r = lsetset(lock_set, LSET_RETRY_EINTR, a, 0);
    if (r != 0) {
        rlockErr = RLERR_LOCKSET;
        return false;
    }
    return true;
}

bool _rlLocksHeld()
{
    if (!lock_set) {
        rlockErr = RLERR_PARAM;
        return false;
    }
    return lsetheld(lock_set);
}

void _rlClearLocks()
{
    // Deferred callbacks are left waiting too, until a call made with the shared tables current.
    if (current->priv)
        return;
    // May be called with nothing held; the callbacks below are run all the same.
    if (lock_set && lock_set->held)
        lsetclr(lock_set);
    // Run what signal handlers deferred, one at a time, with signals blocked
    // only while an entry is taken from the set.
    while (deferred_count > 0) {
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        const int n = deferred_count;
        deferred d{nullptr, 0};
        if (n > 0) {
            d = deferred_calls[0];
            // Moves the rest down, so callbacks run in the order they came. They run after the
            // semaphores are released and with the old signal mask restored.
            for (int k = 1; k < n; ++k)
                deferred_calls[k - 1] = deferred_calls[k];
            deferred_count = n - 1;
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (!d.fn)
            break;
        d.fn(d.arg);
    }
}

void trace(const char* format, ...)
{
    if (!trace_stream)
        return;
    auto* f = static_cast<std::FILE*>(trace_stream);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    // Flushed each time so that the last messages are not lost if the process dies.
    std::fflush(f);
}

void notify(int handle, int event)
{
    if (lock_state_hook)
        lock_state_hook(handle, event);
}

bool session_alive(std::uint32_t session)
{
    // A session number is used as a process id. 0 or a value that turns negative would make kill
    // address a process group.
    if (session == 0 || session > 0x7FFFFFFFu)
        return false;
    // Other errors, such as a lack of permission, still mean that the process exists.
    if (kill(pid_t(session), 0) != 0 && errno == ESRCH)
        return false;
    // A server killed but not yet reaped is gone too.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", session);
    if (std::FILE* f = std::fopen(path, "r")) {
        char buf[256];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // The state letter follows the command name, which may itself contain a parenthesis, so
        // the last one is searched for. If the file cannot be read, the session counts as alive.
        if (const char* p = std::strrchr(buf, ')'); p && (p[1] == ' ') && (p[2] == 'Z' || p[2] == 'X'))
            return false;
    }
    return true;
}

bool map_buffer_for_tests(std::uint8_t* buf, std::uint64_t size)
{
    reset_for_tests();
    segment = buf;
    unguarded_for_tests = true;
    current = &_rlockShmShar;
    if (!map_shm(size)) {
        segment = nullptr;
        _rlockShmShar = tables{};
        return false;
    }
    per_file_sems = 1;
    return true;
}

void reset_for_tests()
{
    // Must come before the flag is cleared, or detach would call shmdt on the test buffer.
    if (unguarded_for_tests)
        segment = nullptr;
    unguarded_for_tests = false;
    if (lock_set && lock_set->held)
        lsetclr(lock_set);
    lsetunuse(lock_set);
    lock_set = nullptr;
    detach();
    host_reset();
    delete priv_store;
    priv_store = nullptr;
    _rlockShmPriv = tables{};
    _rlockShmPriv.priv = 1;
    current = &_rlockShmShar;
    cfg = params{};
    trace_stream = nullptr;
    deferred_count = 0;
    reset_io_for_tests();
    rlockErr = 0;
    corrupt = false;
}

} // namespace rl

using namespace rl;

int rlSetCfg(const rl_cfg* c)
{
    if (!c) {
        rlockErr = RLERR_PARAM;
        return RL_FAIL;
    }
    const std::uint32_t v = c->value;
    // Range checks come before any assignment, so a refused value changes nothing. Key parts and
    // the number of extra semaphores must fit in 16 bits.
    switch (c->code) {
    case RL_CFG_SHM_KEY:
    case RL_CFG_SEM_KEY:
    case RL_CFG_KEYS:
    case RL_CFG_EXTRA_SEMS:
        if (v > 0xFFFF) {
            rlockErr = RLERR_PARAM;
            return RL_FAIL;
        }
        break;
    }
    switch (c->code) {
    case RL_CFG_AUTOCREATE_LOCKDIR: cfg.autocreate = v; break;
    case RL_CFG_LMC_FCNTL: cfg.p2 = v; break;
    case RL_CFG_LMC_USE_LOCKDIR: cfg.p3 = v; break;
    case RL_CFG_SHM_KEY: cfg.shm_low = v; break;
    case RL_CFG_SEM_KEY: cfg.sem_low = v; break;
    case RL_CFG_KEYS: cfg.shm_low = cfg.sem_low = v; break;
    case RL_CFG_OPEN_COUNT: cfg.O = v; break;
    case RL_CFG_HDR_COUNT: cfg.F = v; break;
    case RL_CFG_HASH_COUNT: cfg.B = v; break;
    case RL_CFG_LOCK_COUNT: cfg.L = v; break;
    case RL_CFG_EXTRA_SEMS: cfg.extra = v; break;
    case RL_CFG_SEGMENT_ADDRESS: cfg.address = v; break;
    case RL_CFG_DEBUG_STREAM:
        // A 32-bit value can turn tracing off but cannot carry a stream pointer; rlSetDebugStream
        // sets one.
        if (v == 0)
            trace_stream = nullptr;
        break;
    default: rlockErr = RLERR_PARAM; return RL_FAIL;
    }
    return 0;
}

std::uint32_t rlGetCfg(std::uint32_t code)
{
    switch (code) {
    case RL_CFG_AUTOCREATE_LOCKDIR: return cfg.autocreate;
    case RL_CFG_LMC_FCNTL: return cfg.p2;
    case RL_CFG_LMC_USE_LOCKDIR: return cfg.p3;
    // Gives the whole key, not the low half that rlSetCfg takes, so the value cannot be handed
    // back to it.
    case RL_CFG_SHM_KEY: return std::uint32_t(shm_key());
    case RL_CFG_SEM_KEY: return std::uint32_t(sem_key());
    case RL_CFG_OPEN_COUNT: return cfg.O;
    case RL_CFG_HDR_COUNT: return cfg.F;
    case RL_CFG_HASH_COUNT: return cfg.B;
    case RL_CFG_LOCK_COUNT: return cfg.L;
    case RL_CFG_EXTRA_SEMS: return cfg.extra;
    case RL_CFG_SEGMENT_ADDRESS: return cfg.address;
    }
    return 0;
}

// Must be a stdio FILE, as trace casts it to one. It stays the caller's and is not closed here.
void rlSetDebugStream(void* stream) { trace_stream = stream; }
void* rlGetDebugStream() { return trace_stream; }
void rlSetLockStateHook(rl_lock_state_hook hook) { lock_state_hook = hook; }
int rlLockSetErrno() { return lsetErrno; }

// Attaches to the shared tables, creating them if there is no lock set, and then purges dead
// sessions. When already attached it does just the purge.
int rlockAttach()
{
    keep_mode km;
    current = &_rlockShmShar;
    if (segment) {
        purge_dead_sessions();
        return 0;
    }
    lsetunuse(lock_set);
    lock_set = nullptr;
    if (_rlGetLockSet(sem_key()) < 0) {
        const int r = create_shm();
        if (r != 0 && rlockErr != RLERR_EXISTS)
            return r;
        if (r == 0)
            return 0;
        // Another server created the set meanwhile: attach to it.
        if (_rlGetLockSet(sem_key()) < 0)
            return RL_FAIL;
    }
    // The creator holds every semaphore until the segment is complete, but
    // a set only just created is not held yet: a missing segment is looked
    // for again a few times.
    std::uint64_t size = 0;
    bool attached = false;
    for (int attempt = 0; attempt < 200 && !attached; ++attempt) {
        if (!_rlSetLocks(1, 0)) {
            lsetunuse(lock_set);
            lock_set = nullptr;
            return RL_FAIL;
        }
        attached = shm_attach(0, 0666, &size);
        // Saved at once, because _rlClearLocks may change errno.
        const int e = errno;
        _rlClearLocks();
        // A missing segment may still appear; other errors would not go away by waiting.
        if (!attached && e != ENOENT)
            break;
        if (!attached)
            sched_yield();
    }
    if (!attached || !map_shm(size)) {
        // Kept over the cleanup, so that the caller sees why attaching failed.
        const int e = rlockErr;
        detach();
        lsetunuse(lock_set);
        lock_set = nullptr;
        rlockErr = e;
        return RL_FAIL;
    }
    purge_dead_sessions();
    return 0;
}

// Builds empty private tables; size is the number of hash buckets, with a default for 0 or less.
// The record tables start without records and grow on the first allocation.
int rlockPrivateInit(int size)
{
    if (size <= 0)
        size = int(DEFAULT_B);
    auto* s = new (std::nothrow) private_store;
    if (!s) {
        rlockErr = RLERR_NOSPACE;
        return RL_FAIL;
    }
    try {
        // All ones marks each bucket as empty.
        s->hash.assign(std::size_t(size) * 4, 0xFF);
    } catch (const std::bad_alloc&) {
        delete s;
        rlockErr = RLERR_NOSPACE;
        return RL_FAIL;
    }
    st16(s->hdr + H_FORMAT, 1);
    st32(s->hdr + H_B, std::uint32_t(size));
    st32(s->hdr + H_FREE_OF, NONE);
    st32(s->hdr + H_FREE_FH, NONE);
    st32(s->hdr + H_FREE_RL, NONE);
    // The old store goes once the new one is complete, so a failure leaves it in use. Its opens
    // and locks are lost with it.
    delete priv_store;
    priv_store = s;
    priv_hash_size = size;
    refresh_private_bases();
    _rlockShmPriv.priv = 1;
    return 0;
}

int rlockPrivateHashSize() { return priv_hash_size; }

// Returns the mode that was set before, so a caller can put it back. An invalid mode is traced and
// changes nothing. addOpen relies on this choice; calls that take a handle choose by the handle.
int rlSetDriveMode(int mode)
{
    const int was = current == &_rlockShmPriv ? 1 : 0;
    if (mode == 0)
        current = &_rlockShmShar;
    else if (mode == 1)
        current = &_rlockShmPriv;
    else
        trace("ERROR Switching drive mode to invalid mode %d!", mode);
    return was;
}

const char* rlockErrStr(int code)
{
    switch (code) {
    case 0: return "not an error";
    case 1: return "system error";
    case 2: return "parameter error";
    case 3: return "unknown memory version";
    case 10: return "data is locked";
    case 11: return "data is unlocked";
    case 12: return "can't lock table";
    case 13: return "can't unlock table";
    case 14: return "can't get IPC identifier";
    case 15: return "can't create/access lock set";
    case 16: return "unknown shared memory format";
    case 17: return "no space available";
    case 18: return "specified slot is in use";
    case 19: return "specified slot is unused";
    case 20: return "shared memory is corrupted";
    case 21: return "invalid attach address";
    case 22: return "segment already exists";
    case 23: return "permission denied";
    case 24: return "no space available in open file table";
    case 25: return "no space available in file hdr table";
    case 26: return "no space available in record lock table";
    }
    // One static buffer serves all unknown codes, so the text lasts until the next such call.
    static char buf[48];
    std::snprintf(buf, sizeof buf, "unknown RLERR error (%d)", code);
    return buf;
}

// Lets a signal handler put off work while this process holds semaphores; _rlClearLocks runs it
// after releasing them. True means that the call is queued, now or earlier; false means that it
// was not, also when all 16 places are taken.
bool rlSetCallbackIfLocked(void (*callback)(int), int arg)
{
    if (current->priv || !lock_set || !lsetheld(lock_set))
        return false;
    const int n = deferred_count;
    for (int k = 0; k < n; ++k)
        if (deferred_calls[k].fn == callback && deferred_calls[k].arg == arg)
            return true;
    if (n >= MAX_DEFERRED)
        return false;
    // The entry is stored before the count is raised, so the count does not cover an unfilled one.
    deferred_calls[n] = {callback, arg};
    deferred_count = n + 1;
    return true;
}
