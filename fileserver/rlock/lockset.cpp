#include "fileserver/rlock/lockset.h"

#include <sys/ipc.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <initializer_list>
#include <new>

int lsetErrno = 0;

namespace {

// A contended take polls before it queues on the semaphores. A queued take
// is handed the semaphores at the release, by the kernel, while its process
// still has to be woken: every other taker then waits for that wake-up, and
// the next holder is queued again (a convoy). Polling leaves a running
// holder to go on. Between its tries the taker sleeps rather than spins:
// tries close together move the set's kernel lock and the tables between
// processors at nearly every release and slow the holder down. The sleeps
// are long against a hold (about a microsecond): a try that lands between
// two holds of a running holder hands the tables to a process that starts
// cold, and the holder it displaces then fails its next take. After the
// polls the take queues, so that it cannot be passed over for ever.
constexpr int poll_attempts = 32;
constexpr long first_poll_sleep_ns = 50'000, max_poll_sleep_ns = 256'000;

union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

int set_count(int id)
{
    semid_ds ds{};
    semun_arg a{};
    a.buf = &ds;
    if (semctl(id, 0, IPC_STAT, a) != 0)
        return -1;
    return static_cast<int>(ds.sem_nsems);
}

LockSet* make_handle(int id, int count)
{
    auto* ls = new (std::nothrow) LockSet{};
    if (!ls)
        return nullptr;
    ls->id = id;
    ls->count = count;
    return ls;
}

} // namespace

LockSet* lsetnew(key_t key, int flags, int min, int max)
{
    if (min < 1 || max < 1 || min > max || key == 0) {
        lsetErrno = 2;
        return nullptr;
    }
    int perm = 0;
    key_t k = key;
    if (flags & LSET_PRIVATE) {
        k = IPC_PRIVATE;
    } else {
        if (flags & LSET_OWNER_ALTER) perm |= 0200;
        if (flags & LSET_GROUP_ALTER) perm |= 0020;
        if (flags & LSET_OTHER_ALTER) perm |= 0002;
        if (flags & LSET_OWNER_READ) perm |= 0400;
        if (flags & LSET_GROUP_READ) perm |= 0040;
        if (flags & LSET_OTHER_READ) perm |= 0004;
    }
    int id = -1, n = max, last_errno = 0;
    for (; n >= min; --n) {
        id = semget(k, n, IPC_CREAT | IPC_EXCL | perm);
        if (id >= 0)
            break;
        last_errno = errno;
        if (errno == EEXIST || errno == EINVAL) {
            lsetErrno = 18;
            return nullptr;
        }
    }
    if (id < 0) {
        lsetErrno = last_errno == EACCES ? 19 : 15;
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        semun_arg a{};
        a.val = LSET_FREE;
        if (semctl(id, i, SETVAL, a) != 0) {
            const int e = errno;
            semctl(id, 0, IPC_RMID);
            errno = e;
            lsetErrno = 1;
            return nullptr;
        }
    }
    LockSet* ls = make_handle(id, n);
    if (!ls)
        lsetErrno = 15;
    return ls;
}

LockSet* lsetuse(key_t key)
{
    int id = -1;
    for (int perm : {0600, 0006, 0060}) {
        id = semget(key, 0, perm);
        if (id >= 0)
            break;
    }
    if (id < 0) {
        lsetErrno = 1;
        return nullptr;
    }
    const int count = set_count(id);
    if (count < 0) {
        lsetErrno = 1;
        return nullptr;
    }
    LockSet* ls = make_handle(id, count);
    if (!ls)
        lsetErrno = 15;
    return ls;
}

void lsetunuse(LockSet* ls) { delete ls; }

int lsetrmv(key_t key)
{
    const int id = semget(key, 0, 0600);
    if (id < 0 || semctl(id, 0, IPC_RMID) != 0) {
        lsetErrno = 1;
        return -1;
    }
    return 0;
}

int lsetcount(const LockSet* ls) { return ls ? ls->count : 0; }

int lsetsetv(LockSet* ls, int flags, const int* nums, int n)
{
    if (!ls) {
        lsetErrno = 2;
        return -1;
    }
    if (ls->held != 0 && ls->in_progress == 0) {
        lsetErrno = 10;
        return -1;
    }
    short opflags = 0;
    if (flags & LSET_NOWAIT)
        opflags |= IPC_NOWAIT;
    if (!(flags & LSET_NOUNDO))
        opflags |= SEM_UNDO;
    if (n > LSET_MAX_OPS) {
        lsetErrno = 15;
        return -1;
    }
    sembuf ops[LSET_MAX_OPS];
    int prev = 0;
    for (int i = 0; i < n; ++i) {
        const int num = nums[i];
        const int mag = num < 0 ? -num : num;
        if (num == 0 || mag <= prev || mag > ls->count) {
            lsetErrno = 2;
            return -1;
        }
        prev = mag;
        ops[i].sem_num = static_cast<unsigned short>(mag - 1);
        ops[i].sem_op = static_cast<short>(num > 0 ? -1 : -LSET_FREE);
        ops[i].sem_flg = opflags;
    }
    for (int i = 0; i < n; ++i)
        ls->ops[i] = ops[i];
    ls->in_progress |= LSET_TAKING;
    int r = -1;
    if (!(flags & LSET_NOWAIT)) {
        for (int i = 0; i < n; ++i)
            ops[i].sem_flg = short(opflags | IPC_NOWAIT);
        long sleep_ns = first_poll_sleep_ns;
        for (int attempt = 0; attempt < poll_attempts; ++attempt) {
            r = semop(ls->id, ops, static_cast<size_t>(n));
            if (r == 0 || errno != EAGAIN)
                break;
            const timespec ts{0, sleep_ns};
            if (nanosleep(&ts, nullptr) != 0 && errno == EINTR && !(flags & LSET_RETRY_EINTR)) {
                r = -1;
                break;
            }
            errno = EAGAIN;
            sleep_ns = sleep_ns * 2 > max_poll_sleep_ns ? max_poll_sleep_ns : sleep_ns * 2;
        }
        for (int i = 0; i < n; ++i)
            ops[i].sem_flg = opflags;
    }
    if ((flags & LSET_NOWAIT) || (r != 0 && errno == EAGAIN)) {
        while ((r = semop(ls->id, ops, static_cast<size_t>(n))) != 0 && errno == EINTR &&
               (flags & LSET_RETRY_EINTR)) {
        }
    }
    if (r != 0) {
        const int e = errno;
        ls->held = 0;
        ls->in_progress &= ~LSET_TAKING;
        errno = e;
        lsetErrno = 1;
        return -1;
    }
    // A signal handler may have taken and released semaphores of its own
    // through this handle while the take waited: the take's own operations
    // are the ones held.
    for (int i = 0; i < n; ++i)
        ls->ops[i] = ops[i];
    ls->held = n;
    ls->in_progress &= ~LSET_TAKING;
    return 0;
}

int lsetset(LockSet* ls, int flags, ...)
{
    int nums[LSET_MAX_OPS + 1];
    int n = 0;
    va_list ap;
    va_start(ap, flags);
    for (;;) {
        const int num = va_arg(ap, int);
        if (num == 0)
            break;
        if (n > LSET_MAX_OPS) {
            va_end(ap);
            lsetErrno = 15;
            return -1;
        }
        nums[n++] = num;
    }
    va_end(ap);
    return lsetsetv(ls, flags, nums, n);
}

int lsetclr(LockSet* ls)
{
    if (!ls) {
        lsetErrno = 2;
        return -1;
    }
    if (ls->held == 0) {
        lsetErrno = 10;
        return -1;
    }
    const int n = ls->held;
    for (int i = 0; i < n; ++i)
        ls->ops[i].sem_op = static_cast<short>(-ls->ops[i].sem_op);
    ls->in_progress |= LSET_RELEASING;
    int r;
    while ((r = semop(ls->id, ls->ops, static_cast<size_t>(n))) != 0 && errno == EINTR) {
    }
    const int e = errno;
    ls->held = 0;
    ls->in_progress &= ~LSET_RELEASING;
    if (r != 0) {
        errno = e;
        lsetErrno = 1;
        return -1;
    }
    return 0;
}

bool lsetheld(LockSet* ls)
{
    if (!ls)
        return false;
    const pid_t self = getpid();
    if (ls->in_progress != 0) {
        const int last = semctl(ls->id, 0, GETPID);
        const int val = semctl(ls->id, 0, GETVAL);
        return last == self && val >= 0 && val < LSET_FREE;
    }
    return ls->held != 0;
}
