// Locks, condition variables, atomic helpers and ring queues of the driver.
#pragma once

#include "host/kernel/ddi.h"

#include <cstdint>

struct vm86p;

// Lock record: a tracked allocation (list 1 for global locks, list 0 for
// per-VM locks).
struct klvlock {
    const char* name;
    std::uint8_t hierarchy;
    std::uint8_t global;
    lock_t* host;
    lkinfo_t info;
};

using klvcv = sv_t;

int _M_klvlock_alloc(klvlock** lock, const char* name, int hierarchy, int global);
void _M_klvlock_free(klvlock** lock);
inline pl_t _M_klvlock(klvlock* lk, pl_t pl) { return lock_nodbg(lk->host, pl); }
inline void _M_klvunlock(klvlock* lk, pl_t pl) { unlock_nodbg(lk->host, pl); }

int _M_klvcv_alloc(klvcv** cv);
void _M_klvcv_free(klvcv** cv);
void _M_klvcv_wakeup(klvcv* cv);
// The caller holds `lk`; the wait releases it and takes it back at the level
// that was current when the wait began.
int _M_klvcv_wait_sig(klvcv* cv, klvlock* lk);
int _M_klvcv_wait_nosig(klvcv* cv, klvlock* lk);

// Global locks.
extern klvlock* _M_portlock;
extern klvlock* _M_vectlock;
extern klvlock* _M_memio_lock;
extern klvlock* _M_refcnt_lock;
extern klvlock* _M_saved_idtfns_lock;
extern klvlock* _M_task_lock;
extern klvlock* _M_pdma_lock;
extern klvlock* _M_com_lock;
extern klvlock* _M_usrcnt_lock;
extern klvlock* _M_memlist_lock;
extern klvlock* _M_con_indx_lock;
extern klvlock* _M_gic_hash_lock;
extern klvlock* _M_mcon_lock;

int _M_alloc_global_mplocks();
void _M_free_global_mplocks();
int _M_alloc_vm86p_mplocks(vm86p* vm);
void _M_free_vm86p_mplocks(vm86p* vm);

// Device-module locking of a VM.
void _vxdi_lock(vm86p* vm, pl_t* level);
void _vxdi_unlock(vm86p* vm, pl_t level);
void _vxdi_lock_unispl(vm86p* vm, pl_t* level);
void _vxdi_unlock_unispl(vm86p* vm, pl_t level);
int _vxdi_lock_is_mine();

// ---- atomic helpers ----------------------------------------------------------
// On this host every helper is a locked instruction; `_M_atomic_init` keeps
// the processor count for the record (there is no code to patch).
extern int _M_atomic_multi;
void _M_atomic_init(int multi);

#define KLV_ATOMIC32(suffix, T)                                                              \
    inline void _M_atomic_inc##suffix(volatile T* p) { __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); } \
    inline void _M_atomic_dec##suffix(volatile T* p) { __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); } \
    inline void _M_atomic_and##suffix(volatile T* p, T v) { __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST); } \
    inline void _M_atomic_or##suffix(volatile T* p, T v) { __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); } \
    inline void _M_atomic_add##suffix(volatile T* p, T v) { __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); } \
    inline void _M_atomic_sub##suffix(volatile T* p, T v) { __atomic_sub_fetch(p, v, __ATOMIC_SEQ_CST); }
KLV_ATOMIC32(i, std::int32_t)
KLV_ATOMIC32(ui, std::uint32_t)
KLV_ATOMIC32(l, std::int32_t)
KLV_ATOMIC32(ul, std::uint32_t)
#undef KLV_ATOMIC32
inline void _M_atomic_ands(volatile std::int16_t* p, std::int16_t v) { __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST); }
inline void _M_atomic_ors(volatile std::int16_t* p, std::int16_t v) { __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); }
inline void _M_atomic_andus(volatile std::uint16_t* p, std::uint16_t v) { __atomic_and_fetch(p, v, __ATOMIC_SEQ_CST); }
inline void _M_atomic_orus(volatile std::uint16_t* p, std::uint16_t v) { __atomic_or_fetch(p, v, __ATOMIC_SEQ_CST); }

// ---- ring queues -------------------------------------------------------------
// Empty when put == get, full when advancing put would reach get: a queue of
// count elements holds count - 1.
inline constexpr std::uint32_t KLVQ_LOCKED = 0x1;

template <typename T>
struct klv_ring {
    T* start;
    T* end;
    T* put;
    T* get;
    std::uint32_t flags;
    klvlock* lock;
};
using byte_queue = klv_ring<std::uint8_t>;
using word_queue = klv_ring<std::uint16_t>;
using long_queue = klv_ring<std::uint32_t>;

int _M_init_byte_queue(byte_queue* q, std::uint8_t* buf, int count, int locked);
int _M_init_word_queue(word_queue* q, std::uint16_t* buf, int count, int locked);
int _M_init_long_queue(long_queue* q, std::uint32_t* buf, int count, int locked);
void _M_free_byte_queue(byte_queue* q);
void _M_free_word_queue(word_queue* q);
void _M_free_long_queue(long_queue* q);
int _M_put_onto_byte_queue(byte_queue* q, std::uint8_t v);
int _M_put_onto_word_queue(word_queue* q, std::uint16_t v);
int _M_put_onto_long_queue(long_queue* q, std::uint32_t v);
int _M_get_from_byte_queue(byte_queue* q, std::uint8_t* out);
int _M_get_from_word_queue(word_queue* q, std::uint16_t* out);
int _M_get_from_long_queue(long_queue* q, std::uint32_t* out);
int _M_peek_byte_queue(byte_queue* q, std::uint8_t* out);
int _M_peek_word_queue(word_queue* q, std::uint16_t* out);
int _M_peek_long_queue(long_queue* q, std::uint32_t* out);
void _M_flush_byte_queue(byte_queue* q);
void _M_flush_word_queue(word_queue* q);
void _M_flush_long_queue(long_queue* q);
int _M_byte_queue_count(byte_queue* q);
int _M_word_queue_count(word_queue* q);
int _M_long_queue_count(long_queue* q);
