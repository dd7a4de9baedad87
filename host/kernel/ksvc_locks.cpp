// Spin locks, sleep locks, synchronisation variables, the lock-order checker
// and the allocator of the kernel services.
#include "host/kernel/ksvc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

namespace {

// Allocations left before one is made to fail. 0 means injection is off.
std::atomic<int> fail_countdown{0};
std::atomic<long> live_locks{0};
std::atomic<long> live_svs{0};
std::atomic<std::uint64_t> violations{0};
#ifdef NDEBUG
std::atomic<lockcheck> check_mode{lockcheck::warn};
#else
std::atomic<lockcheck> check_mode{lockcheck::abort};
#endif

// Counts one allocation and says whether it is the one to fail. After a setting of 3, the calls
// take the counter 3 to 2, 2 to 1 and 1 to 0, and the third returns true; from then on it stays at
// 0. A lost exchange reloads n, so two threads cannot both use up the same count.
bool injected_failure()
{
    int n = fail_countdown.load();
    while (n > 0) {
        if (fail_countdown.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}

// ---- lock-order checker ----------------------------------------------------

struct held_lock {
    const void* lock;
    const char* name;
    int hierarchy;
    bool spin;
};

// The checker's record belongs to the thread, so it needs no lock of its own.
constexpr int max_held = 32;
thread_local held_lock held[max_held];
thread_local int nheld = 0;

// Reports against the held lock with the highest hierarchy number, since that is the one a new
// lock has to exceed. In warn mode this returns and the caller carries on.
void violation(const char* what, const char* name, int hier)
{
    violations.fetch_add(1);
    const held_lock* top = nullptr;
    for (int i = 0; i < nheld; ++i)
        if (!top || held[i].hierarchy > top->hierarchy)
            top = &held[i];
    cmn_err(CE_WARN, "lock order: %s %s (%d) while holding %s (%d)", what, name ? name : "?", hier,
            top && top->name ? top->name : "?", top ? top->hierarchy : -1);
    if (check_mode.load() == lockcheck::abort)
        std::abort();
}

// Hierarchy numbers must strictly increase: holding 20, a lock of 30 passes, while 20 or 10 is a
// violation. A lock taken out of order is still recorded after the warning, so that its release
// finds an entry; a recursive one gets no second entry.
void check_acquire(const void* lk, const char* name, int hier, bool spin)
{
    for (int i = 0; i < nheld; ++i) {
        if (held[i].lock == lk) {
            violation("recursive acquisition of", name, hier);
            return;
        }
        if (held[i].hierarchy >= hier) {
            violation("taking", name, hier);
            break;
        }
    }
    if (nheld < max_held)
        held[nheld++] = {lk, name, hier, spin};
}

// Locks may be released in a different order from the one they were taken in. With three held,
// releasing the first moves the other two down one place.
void check_release(const void* lk)
{
    for (int i = nheld - 1; i >= 0; --i)
        if (held[i].lock == lk) {
            std::memmove(&held[i], &held[i + 1], sizeof(held_lock) * (nheld - i - 1));
            --nheld;
            return;
        }
}

// A sleeping thread must hold no spin lock, as others would block on it for the whole sleep.
void check_may_sleep(const char* what)
{
    for (int i = 0; i < nheld; ++i)
        if (held[i].spin) {
            violation(what, held[i].name, held[i].hierarchy);
            return;
        }
}

// ---- the waiting thread's event --------------------------------------------

int thread_wakefd()
{
    // One eventfd serves all waits of a thread, since a thread blocks on one waiter at a time. A
    // count left over from an earlier wake-up only costs an extra turn of the loop in block().
    thread_local struct wakefd {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~wakefd()
        {
            if (fd >= 0)
                close(fd);
        }
    } w;
    return w.fd;
}

// Lives on the stack of the waiting thread, so it must be off every list before that function
// returns. The flag decides whether the wait is over; the descriptor only ends the poll.
struct waiter {
    int fd;
    std::atomic<bool> woken{false};
};

// The flag goes up before the write, so a thread that the descriptor rouses finds it set. Callers
// hold the mutex of the list the waiter is on, which keeps the waiter's stack frame in place
// meanwhile.
void wake(waiter* w)
{
    w->woken.store(true);
    std::uint64_t one = 1;
    ssize_t n = write(w->fd, &one, sizeof one);
    (void)n;
}

// Blocks until `w` is woken or, with `sig`, the current request is
// interrupted. Returns true on interruption.
bool block(waiter* w, bool sig)
{
    // Without sig the request is not looked at, so its cancellation cannot end the wait.
    kreq* r = sig ? ksvc_current() : nullptr;
    for (;;) {
        if (w->woken.load())
            return false;
        if (r && r->interrupted.load())
            return true;
        pollfd p[2] = {{w->fd, POLLIN, 0}, {r ? r->reply_fd : -1, POLLIN, 0}};
        int rc = poll(p, r && r->reply_fd >= 0 ? 2 : 1, -1);
        // A failed poll, for instance one cut short by a signal handler, is simply tried again.
        if (rc < 0)
            continue;
        // Reading resets the eventfd to 0; otherwise the next poll would return at once.
        if (p[0].revents & POLLIN) {
            std::uint64_t v;
            ssize_t n = read(w->fd, &v, sizeof v);
            (void)n;
        }
        if (r && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The flag stays set, so later interruptible waits of this request end too. A wake-up
            // that came at the same moment wins: the loop goes round and returns false.
            r->interrupted.store(true);
            if (!w->woken.load())
                return true;
        }
    }
}

} // namespace

struct lock_t {
    std::mutex m;
    int hierarchy;
    const char* name;
    // Tells that some thread holds the lock, not which one.
    std::atomic<bool> owned{false};
};

// Ownership is the busy flag, not the mutex, so a thread can wait for it in block() and be
// interrupted, which a wait on std::mutex does not allow.
struct sleep_t {
    std::mutex m;                 // guards `busy` and the waiters
    bool busy = false;
    std::list<waiter*> waiters;
    int hierarchy;
    const char* name;
};

struct sv_t {
    std::mutex m;
    std::list<waiter*> waiters;
};

// ---- priority levels -------------------------------------------------------

namespace {
// Only a number kept for each thread; changing it masks nothing.
thread_local pl_t current_pl = plbase;
}
pl_t splhi()
{
    pl_t old = current_pl;
    current_pl = plhi;
    return old;
}
pl_t splstr()
{
    pl_t old = current_pl;
    // Raises but does not lower: a thread at plhi (4) stays there.
    current_pl = std::max(current_pl, plstr);
    return old;
}
void splx(pl_t level) { current_pl = level; }

// ---- allocation ------------------------------------------------------------

void* kmem_alloc(std::size_t size, int)
{
    // A size of 0 yields nullptr without using up an injected failure. The flag is ignored, so
    // KM_SLEEP callers can get nullptr as well.
    if (size == 0 || injected_failure())
        return nullptr;
    return std::malloc(size);
}

void* kmem_zalloc(std::size_t size, int flag)
{
    void* p = kmem_alloc(size, flag);
    if (p)
        std::memset(p, 0, size);
    return p;
}

void kmem_free(void* p, std::size_t) { std::free(p); }

// ---- spin locks ------------------------------------------------------------

lock_t* lock_alloc(std::uint8_t hierarchy, pl_t, lkinfo_t* info, int)
{
    if (injected_failure())
        return nullptr;
    auto* lk = new (std::nothrow) lock_t;
    if (!lk)
        return nullptr;
    lk->hierarchy = hierarchy;
    // Only the pointer is kept, so the name must outlive the lock.
    lk->name = info ? info->lk_name : nullptr;
    live_locks.fetch_add(1);
    return lk;
}

void lock_dealloc(lock_t* lk)
{
    if (!lk)
        return;
    live_locks.fetch_sub(1);
    delete lk;
}

pl_t lock_nodbg(lock_t* lk, pl_t pl)
{
    // Checked before blocking, so a recursive acquisition is reported rather than hanging silently
    // on the mutex.
    check_acquire(lk, lk->name, lk->hierarchy, true);
    lk->m.lock();
    lk->owned.store(true);
    pl_t old = current_pl;
    // The level rises to at least pl, and the old one is returned for unlock_nodbg to restore. At
    // plstr (3), a lock with pldisk (2) leaves the level at 3 and returns 3.
    current_pl = std::max(current_pl, pl);
    return old;
}

void unlock_nodbg(lock_t* lk, pl_t pl)
{
    // Cleared while the mutex is still held; afterwards it could wipe out the mark of the next
    // owner.
    lk->owned.store(false);
    lk->m.unlock();
    check_release(lk);
    current_pl = pl;
}

bool lock_owned(const lock_t* lk) { return lk->owned.load(); }

// ---- sleep locks -----------------------------------------------------------

sleep_t* sleep_alloc(std::uint8_t hierarchy, lkinfo_t* info, int)
{
    if (injected_failure())
        return nullptr;
    auto* lk = new (std::nothrow) sleep_t;
    if (!lk)
        return nullptr;
    lk->hierarchy = hierarchy;
    lk->name = info ? info->lk_name : nullptr;
    live_locks.fetch_add(1);
    return lk;
}

void sleep_dealloc(sleep_t* lk)
{
    if (!lk)
        return;
    live_locks.fetch_sub(1);
    delete lk;
}

namespace {
bool sleep_lock_common(sleep_t* lk, bool sig)
{
    // Checked even when the lock is free, so the mistake shows up without contention.
    check_may_sleep("sleep lock taken while holding spin lock");
    waiter w{thread_wakefd()};
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lk->m);
            if (!lk->busy) {
                lk->busy = true;
                lk->waiters.remove(&w);
                break;
            }
            // Reset under the same mutex that sleep_unlock holds when it sets the flag, so a
            // release between this test of busy and the wait is not lost.
            w.woken.store(false);
            // sleep_unlock leaves waiters on the list, so a thread that lost the race for the lock
            // is already there.
            if (std::find(lk->waiters.begin(), lk->waiters.end(), &w) == lk->waiters.end())
                lk->waiters.push_back(&w);
        }
        if (block(&w, sig)) {
            std::lock_guard<std::mutex> g(lk->m);
            lk->waiters.remove(&w);
            return false;
        }
    }
    // Recorded only once the lock is owned, so an interrupted wait leaves no entry behind.
    check_acquire(lk, lk->name, lk->hierarchy, false);
    return true;
}
} // namespace

void sleep_lock(sleep_t* lk) { sleep_lock_common(lk, false); }
bool sleep_lock_sig(sleep_t* lk) { return sleep_lock_common(lk, true); }

void sleep_unlock(sleep_t* lk)
{
    check_release(lk);
    std::lock_guard<std::mutex> g(lk->m);
    lk->busy = false;
    // Wake them all: a waiter that is interrupted must not swallow the wake-up.
    for (waiter* w : lk->waiters)
        wake(w);
}

// ---- synchronisation variables ---------------------------------------------

sv_t* sv_alloc(int)
{
    if (injected_failure())
        return nullptr;
    auto* sv = new (std::nothrow) sv_t;
    if (sv)
        live_svs.fetch_add(1);
    return sv;
}

void sv_dealloc(sv_t* sv)
{
    if (!sv)
        return;
    live_svs.fetch_sub(1);
    delete sv;
}

namespace {
bool sv_wait_common(sv_t* sv, lock_t* lk, bool sig)
{
    waiter w{thread_wakefd()};
    {
        std::lock_guard<std::mutex> g(sv->m);
        // Queued while the caller still holds lk. A thread that changes the condition under lk and
        // then broadcasts therefore finds this waiter.
        sv->waiters.push_back(&w);
    }
    unlock_nodbg(lk, current_pl);
    // Comes after the release of lk, so only other spin locks still held are reported.
    check_may_sleep("sleeping while holding spin lock");
    bool interrupted = block(&w, sig);
    std::lock_guard<std::mutex> g(sv->m);
    // Needed after an interruption; after a broadcast the list no longer has the entry and this
    // does nothing.
    sv->waiters.remove(&w);
    return interrupted;
}
} // namespace

void sv_wait(sv_t* sv, lock_t* lk) { sv_wait_common(sv, lk, false); }
bool sv_wait_sig(sv_t* sv, lock_t* lk) { return sv_wait_common(sv, lk, true); }

void sv_broadcast(sv_t* sv)
{
    std::lock_guard<std::mutex> g(sv->m);
    for (waiter* w : sv->waiters)
        wake(w);
    // A broadcast reaches only those waiting now and is not remembered for later ones.
    sv->waiters.clear();
}

// ---- control -----------------------------------------------------------------

void ksvc_set_lockcheck(lockcheck mode) { check_mode.store(mode); }
std::uint64_t ksvc_lock_violations() { return violations.load(); }
int ksvc_locks_held() { return nheld; }
void ksvc_fail_alloc_after(int n) { fail_countdown.store(n); }
long ksvc_live_locks() { return live_locks.load(); }
long ksvc_live_svs() { return live_svs.load(); }
