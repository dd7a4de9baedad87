// Locks, condition variables and ring queues of the driver.
#include "driver/core/klv_lock.h"

#include "driver/core/klv_mem.h"
#include "driver/core/vm86p.h"

// Wraps the host kernel's locks and condition variables in heap records, and builds the driver's
// global set, the per-VM set and three ring queue types on top of them. Allocation returns 1 or 0,
// and a set that fails part way releases what it already took, so a caller sees all of it or none.
// Global locks must be allocated before code that takes them runs and freed after its last use.
// Queue operations go through one helper that picks the queue's own lock or blocked interrupts;
// the byte, word and long entry points are thin wrappers over shared templates.
klvlock* _M_portlock;
klvlock* _M_vectlock;
klvlock* _M_memio_lock;
klvlock* _M_refcnt_lock;
klvlock* _M_saved_idtfns_lock;
klvlock* _M_task_lock;
klvlock* _M_pdma_lock;
klvlock* _M_com_lock;
klvlock* _M_usrcnt_lock;
klvlock* _M_memlist_lock;
klvlock* _M_con_indx_lock;
klvlock* _M_gic_hash_lock;
klvlock* _M_mcon_lock;
int _M_atomic_multi = 1;

namespace {

// Ties a lock pointer to its name and its place in the host's lock order, so allocation and
// release can both walk one table.
struct lock_entry {
    klvlock** lock;
    const char* name;
    int hierarchy;
};

const lock_entry global_lock_table[] = {
    {&_M_portlock, "_M_portlock", 64},
    {&_M_vectlock, "_M_vectlock", 64},
    {&_M_memio_lock, "_M_memio_lock", 64},
    {&_M_refcnt_lock, "_M_refcnt_lock", 184},
    {&_M_saved_idtfns_lock, "_M_saved_idtfns_lock", 64},
    {&_M_task_lock, "_M_task_lock", 188},
    {&_M_pdma_lock, "_M_pdma_lock", 48},
    {&_M_com_lock, "_M_com_lock", 176},
    {&_M_usrcnt_lock, "_M_usrcnt_lock", 248},
    {&_M_memlist_lock, "_M_memlist_lock", 248},
    {&_M_con_indx_lock, "_M_con_indx_lock", 248},
    {&_M_gic_hash_lock, "_M_gic_hash_lock", 248},
    {&_M_mcon_lock, "_M_mcon_lock", 248},
};
constexpr int n_global_locks = sizeof global_lock_table / sizeof global_lock_table[0];
static_assert(n_global_locks == 13);

struct vm_lock_entry {
    // A member pointer rather than an address, because each VM record carries its own copy of
    // these locks.
    klvlock* vm86p::*field;
    const char* name;
    int hierarchy;
};
const vm_lock_entry vm_lock_table[] = {
    {&vm86p::ppiqlock, "klv_v_mppintqlock", 0},
    {&vm86p::vm86lock, "klv_v_vm86lock", 144},
    {&vm86p::vkbdlock, "klv_v_vkbdlock", 32},
};

// The nine condition variables of a record, in table order.
klvcv** vm_cv(vm86p* vm, int i)
{
    // Indexes 0 to 6 select the array, 7 kbd_cv and 8 resume_cv; n_vm_cvs must match this mapping.
    if (i < 7)
        return &vm->cv[i];
    return i == 7 ? &vm->kbd_cv : &vm->resume_cv;
}
constexpr int n_vm_cvs = 9;

} // namespace

// Returns 1 with *lock set, or 0 with *lock null; the pointer is stored only once the host lock
// exists, so a half-built record is never visible through it. The name is kept by pointer and must
// outlive the lock, as the literals passed here do.
int _M_klvlock_alloc(klvlock** lock, const char* name, int hierarchy, int global)
{
    *lock = nullptr;
    auto* lk = static_cast<klvlock*>(_M_kmem_alloc((global ? 1 : 0) | KLV_KM_ZERO, sizeof(klvlock), KM_NOSLEEP));
    if (!lk) {
        cmn_err(CE_WARN, "_M_klvlock_alloc: kmem allocation failure");
        return 0;
    }
    lk->name = name;
    lk->hierarchy = static_cast<std::uint8_t>(hierarchy);
    // Remembered because the free call must be given the same kind of memory as the allocation.
    lk->global = global ? 1 : 0;
    lk->info = {name, 0, 0};
    // The host lock is given the address of info, so info lives in the record and not on the
    // stack.
    lk->host = lock_alloc(lk->hierarchy, plstr, &lk->info, KM_NOSLEEP);
    if (!lk->host) {
        cmn_err(CE_WARN, "_M_klvlock_alloc: LOCK_ALLOC failure");
        _M_kmem_free(lk->global, lk, sizeof(klvlock));
        return 0;
    }
    *lock = lk;
    return 1;
}

void _M_klvlock_free(klvlock** lock)
{
    klvlock* lk = *lock;
    if (!lk)
        return;
    // The host lock goes first, since the record holds the info it was created with.
    lock_dealloc(lk->host);
    _M_kmem_free(lk->global, lk, sizeof(klvlock));
    *lock = nullptr;
}

int _M_klvcv_alloc(klvcv** cv)
{
    *cv = sv_alloc(KM_NOSLEEP);
    if (!*cv) {
        cmn_err(CE_WARN, "_M_klvcv_alloc: allocation failure");
        return 0;
    }
    return 1;
}

void _M_klvcv_free(klvcv** cv)
{
    if (*cv)
        sv_dealloc(*cv);
    *cv = nullptr;
}

void _M_klvcv_wakeup(klvcv* cv) { sv_broadcast(cv); }

namespace {
// The caller must hold lk. The wait drops it and comes back without it, so it is taken again
// before returning, and the caller can retest its condition under the lock.
int klvcv_wait_common(klvcv* cv, klvlock* lk, bool sig)
{
    // Raising and at once restoring the level is done only to read the current one, which is
    // needed to retake the lock after the wait.
    pl_t level = splhi();
    splx(level);
    bool interrupted = false;
    if (sig)
        interrupted = sv_wait_sig(cv, lk->host);
    else
        sv_wait(cv, lk->host);
    lock_nodbg(lk->host, level);
    return interrupted ? 1 : 0;
}
} // namespace

int _M_klvcv_wait_sig(klvcv* cv, klvlock* lk) { return klvcv_wait_common(cv, lk, true); }
int _M_klvcv_wait_nosig(klvcv* cv, klvlock* lk) { return klvcv_wait_common(cv, lk, false); }

int _M_alloc_global_mplocks()
{
    for (int i = 0; i < n_global_locks; ++i) {
        const auto& e = global_lock_table[i];
        if (!_M_klvlock_alloc(e.lock, e.name, e.hierarchy, 1)) {
            // Undoes only the earlier entries: a failure at index 2 frees 1, then 0. The failing
            // entry is already null.
            while (--i >= 0)
                _M_klvlock_free(global_lock_table[i].lock);
            return 0;
        }
    }
    return 1;
}

void _M_free_global_mplocks()
{
    for (int i = n_global_locks - 1; i >= 0; --i)
        _M_klvlock_free(global_lock_table[i].lock);
}

int _M_alloc_vm86p_mplocks(vm86p* vm)
{
    int nlocks = 0;
    for (const auto& e : vm_lock_table) {
        if (!_M_klvlock_alloc(&(vm->*e.field), e.name, e.hierarchy, 0))
            goto fail;
        ++nlocks;
    }
    for (int i = 0; i < n_vm_cvs; ++i)
        if (!_M_klvcv_alloc(vm_cv(vm, i))) {
            // Frees the condition variables made so far; the jump to fail then releases all the
            // locks, as nlocks has reached the table's size by now.
            while (--i >= 0)
                _M_klvcv_free(vm_cv(vm, i));
            goto fail;
        }
    return 1;
fail:
    // nlocks counts successes, so if the second lock fails only entry 0 is freed.
    for (int i = 0; i < nlocks; ++i)
        _M_klvlock_free(&(vm->*vm_lock_table[i].field));
    return 0;
}

void _M_free_vm86p_mplocks(vm86p* vm)
{
    for (int i = n_vm_cvs - 1; i >= 0; --i)
        _M_klvcv_free(vm_cv(vm, i));
    // Index 2 is the last row of vm_lock_table, so this bound has to change along with the table.
    for (int i = 2; i >= 0; --i)
        _M_klvlock_free(&(vm->*vm_lock_table[i].field));
}

// The previous interrupt level goes out through *level and must be handed back to the matching
// unlock.
void _vxdi_lock(vm86p* vm, pl_t* level) { *level = _M_klvlock(vm->vm86lock, plhi); }
void _vxdi_unlock(vm86p* vm, pl_t level) { _M_klvunlock(vm->vm86lock, level); }
void _vxdi_lock_unispl(vm86p* vm, pl_t* level) { _vxdi_lock(vm, level); }
void _vxdi_unlock_unispl(vm86p* vm, pl_t level) { _vxdi_unlock(vm, level); }
int _vxdi_lock_is_mine() { return 1; }

void _M_atomic_init(int multi) { _M_atomic_multi = multi; }

// ---- ring queues ---------------------------------------------------------------

namespace {

// The buffer stays the caller's, and count is in elements. One slot is always left empty to tell
// full from empty, so a count of 4 holds 3 values.
template <typename T>
int ring_init(klv_ring<T>* q, T* buf, int count, int locked, const char* lock_name)
{
    q->start = buf;
    q->end = buf + count;
    q->put = q->get = buf;
    q->flags = 0;
    q->lock = nullptr;
    if (locked) {
        if (!_M_klvlock_alloc(&q->lock, lock_name, 224, 0))
            return 0;
        q->flags |= KLVQ_LOCKED;
    }
    return 1;
}

// Runs without taking the queue's lock, so no one else may still be using the queue. Null pointers
// make later puts and gets return 0.
template <typename T>
void ring_free(klv_ring<T>* q)
{
    if ((q->flags & KLVQ_LOCKED) && q->start)
        _M_klvlock_free(&q->lock);
    q->flags &= ~KLVQ_LOCKED;
    q->start = q->end = q->put = q->get = nullptr;
}

// Runs `op` under the queue's lock, or with interrupts blocked.
template <typename T, typename F>
auto ring_locked(klv_ring<T>* q, F op)
{
    if (q->flags & KLVQ_LOCKED) {
        pl_t pl = _M_klvlock(q->lock, plhi);
        auto r = op();
        _M_klvunlock(q->lock, pl);
        return r;
    }
    pl_t pl = splhi();
    auto r = op();
    splx(pl);
    return r;
}

template <typename T>
int ring_put(klv_ring<T>* q, T v)
{
    return ring_locked(q, [&] {
        if (!q->start)
            return 0;
        // With 4 slots and put at index 3, next wraps to 0; if get is also at 0 the queue is full
        // and the value is refused.
        T* next = q->put + 1 == q->end ? q->start : q->put + 1;
        if (next == q->get)
            return 0;
        *q->put = v;
        q->put = next;
        return 1;
    });
}

template <typename T>
int ring_get(klv_ring<T>* q, T* out, bool remove)
{
    return ring_locked(q, [&] {
        // Equal pointers mean empty; *out is then left untouched.
        if (!q->start || q->put == q->get)
            return 0;
        *out = *q->get;
        // A peek skips this step, so the next read returns the same value.
        if (remove)
            q->get = q->get + 1 == q->end ? q->start : q->get + 1;
        return 1;
    });
}

template <typename T>
void ring_flush(klv_ring<T>* q)
{
    ring_locked(q, [&] {
        q->put = q->get = q->start;
        // The helper stores the operation's result, so the lambda has to return something.
        return 0;
    });
}

template <typename T>
int ring_count(klv_ring<T>* q)
{
    return ring_locked(q, [&] {
        // Wrapped case: with 8 slots, get at 6 and put at 2, the count is 8 + (2 - 6) = 4, for
        // slots 6, 7, 0 and 1.
        if (q->get > q->put)
            return static_cast<int>((q->end - q->start) + (q->put - q->get));
        return static_cast<int>(q->put - q->get);
    });
}

} // namespace

// A nonzero l gives the queue its own lock; with zero, its operations rely on blocked interrupts
// alone.
int _M_init_byte_queue(byte_queue* q, std::uint8_t* b, int n, int l) { return ring_init(q, b, n, l, "bq_lock"); }
int _M_init_word_queue(word_queue* q, std::uint16_t* b, int n, int l) { return ring_init(q, b, n, l, "qw_lock"); }
int _M_init_long_queue(long_queue* q, std::uint32_t* b, int n, int l) { return ring_init(q, b, n, l, "ql_lock"); }
void _M_free_byte_queue(byte_queue* q) { ring_free(q); }
void _M_free_word_queue(word_queue* q) { ring_free(q); }
void _M_free_long_queue(long_queue* q) { ring_free(q); }
int _M_put_onto_byte_queue(byte_queue* q, std::uint8_t v) { return ring_put(q, v); }
int _M_put_onto_word_queue(word_queue* q, std::uint16_t v) { return ring_put(q, v); }
int _M_put_onto_long_queue(long_queue* q, std::uint32_t v) { return ring_put(q, v); }
int _M_get_from_byte_queue(byte_queue* q, std::uint8_t* o) { return ring_get(q, o, true); }
int _M_get_from_word_queue(word_queue* q, std::uint16_t* o) { return ring_get(q, o, true); }
int _M_get_from_long_queue(long_queue* q, std::uint32_t* o) { return ring_get(q, o, true); }
int _M_peek_byte_queue(byte_queue* q, std::uint8_t* o) { return ring_get(q, o, false); }
int _M_peek_word_queue(word_queue* q, std::uint16_t* o) { return ring_get(q, o, false); }
int _M_peek_long_queue(long_queue* q, std::uint32_t* o) { return ring_get(q, o, false); }
void _M_flush_byte_queue(byte_queue* q) { ring_flush(q); }
void _M_flush_word_queue(word_queue* q) { ring_flush(q); }
void _M_flush_long_queue(long_queue* q) { ring_flush(q); }
int _M_byte_queue_count(byte_queue* q) { return ring_count(q); }
int _M_word_queue_count(word_queue* q) { return ring_count(q); }
int _M_long_queue_count(long_queue* q) { return ring_count(q); }
