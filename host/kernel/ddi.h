// Kernel services of the driver host `klvd`.
//
// The driver was written for a multiprocessor kernel with spin locks, sleep
// locks, synchronisation variables, a tracked kernel allocator, callouts and
// per-LWP VM hooks. Inside `klvd` they are built on pthreads, eventfds and
// pidfds; the driver sees only this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- priority levels (kept for the callers' bookkeeping) -------------------
using pl_t = int;
inline constexpr pl_t plbase = 0;
inline constexpr pl_t pltimeout = 1;
inline constexpr pl_t pldisk = 2;
inline constexpr pl_t plstr = 3;
inline constexpr pl_t plhi = 4;

pl_t splhi();
pl_t splstr();
void splx(pl_t level);

// ---- allocation ----------------------------------------------------------
inline constexpr int KM_SLEEP = 0;
inline constexpr int KM_NOSLEEP = 1;

void* kmem_alloc(std::size_t size, int flag);
void* kmem_zalloc(std::size_t size, int flag);
void kmem_free(void* p, std::size_t size);

// ---- spin locks and sleep locks ------------------------------------------
// Locks carry a hierarchy number; a thread must take them in increasing
// order. The order checker sees every acquisition (see ksvc_set_lockcheck).
struct lkinfo_t {
    const char* lk_name;
    int lk_flags;
    long lk_pad;
};

struct lock_t;
struct sleep_t;

lock_t* lock_alloc(std::uint8_t hierarchy, pl_t minpl, lkinfo_t* info, int flag);
void lock_dealloc(lock_t* lk);
pl_t lock_nodbg(lock_t* lk, pl_t pl);
void unlock_nodbg(lock_t* lk, pl_t pl);
bool lock_owned(const lock_t* lk);

sleep_t* sleep_alloc(std::uint8_t hierarchy, lkinfo_t* info, int flag);
void sleep_dealloc(sleep_t* lk);
void sleep_lock(sleep_t* lk);
// false when a signal (a cancel of the caller's request) ended the wait.
bool sleep_lock_sig(sleep_t* lk);
void sleep_unlock(sleep_t* lk);

// ---- synchronisation variables -------------------------------------------
// sv_wait and sv_wait_sig release `lk` and return without it, as the
// driver's platform does; the caller takes the lock again.
struct sv_t;

sv_t* sv_alloc(int flag);
void sv_dealloc(sv_t* sv);
void sv_wait(sv_t* sv, lock_t* lk);
// true when the caller's request was interrupted (signal, cancel or death).
bool sv_wait_sig(sv_t* sv, lock_t* lk);
void sv_broadcast(sv_t* sv);

// ---- console messages ----------------------------------------------------
inline constexpr int CE_CONT = 0;
inline constexpr int CE_NOTE = 1;
inline constexpr int CE_WARN = 2;
inline constexpr int CE_PANIC = 3;
void cmn_err(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- clock and callouts --------------------------------------------------
using toid_t = std::uint32_t;   // 0 is never a valid id
inline constexpr std::uint32_t HZ = 100;

// Microseconds to ticks, rounded up; 64-bit so large values cannot overflow.
std::uint64_t drv_usectohz(std::uint64_t usec);
std::uint64_t drv_hztousec(std::uint64_t ticks);
std::uint64_t lbolt();   // ticks since the clock started

// Run fn(arg) on the callout thread after `ticks` ticks (at least 1).
toid_t timeout(void (*fn)(void*), void* arg, long ticks);
// Cancel a pending callout; waits for it when it is running on the callout
// thread right now (unless called from that callout). Returns the ticks that
// were left, or -1 when the id was not pending.
long untimeout(toid_t id);

// ---- the caller of the current request -----------------------------------
struct cred_t {
    uid_t cr_ruid;
    gid_t cr_rgid;
    pid_t cr_pid;
    int cr_pidfd;              // pidfd of the calling process (owned by the request)
    std::uint64_t cr_procid;   // identity of the process (pidfs inode), never reused
};

// The caller of the request this thread serves, or nullptr in a thread that
// serves none (the callout thread, start-up).
const cred_t* current_cred();

// Copies from and to the caller's memory; 0, or EFAULT.
int copyin(std::uint64_t uaddr, void* kaddr, std::size_t len);
int copyout(const void* kaddr, std::uint64_t uaddr, std::size_t len);

// Descriptors that arrived with the current request (SCM_RIGHTS). The caller
// of request_take_fd owns the descriptor; -1 when there is none at `index`.
int request_take_fd(int index);

// Has the current request been interrupted (signal, cancel or death)?
bool request_interrupted();

// Does the caller lack the system privilege `priv`? Read from the caller's
// effective capabilities at the moment of the call.
bool pm_denied(const cred_t* cr, int priv);
inline constexpr int P_SESSION_NODE = 14;

// ---- processes -----------------------------------------------------------
struct proc_t;
proc_t* proc_ref();                 // reference on the calling process, or nullptr
void proc_unref(proc_t* p);
pid_t proc_pid(const proc_t* p);
bool proc_alive(const proc_t* p);
int proc_signal(proc_t* p, int sig); // 0 or errno

// ---- virtual-8086 hooks --------------------------------------------------
// The per-process VM record pointer. A binding holds a reference on the
// record through the operations set by vki_set_ref_ops.
struct vki_ref_ops {
    bool (*tryref)(void* vm);   // take a reference unless the record is dying
    void (*unref)(void* vm);
};
void vki_set_ref_ops(const vki_ref_ops* ops);

void vki_set_vm86p(void* vm);       // bind the caller (nullptr unbinds)
void* vki_get_vm86p_ref();          // the caller's record with a reference, or nullptr
bool vki_check_vm86();              // is the caller marked as a VM?
int vki_mark_vm86();                // mark the caller; its exit runs hook 2
void vki_clear_vm86();              // unmark the caller
void vki_clear_vm86_of(void* vm);   // unmark whoever is marked for this record
void vki_unbind_all(void* vm);      // drop every binding to this record
// Tell the VM's LWP to look at its request bits before it runs guest code
// again (the CPU back end installs the notifier with ksvc_set_post_event).
void vki_post_event(void* vm);

inline constexpr int VKI_HOOK_COUNT = 10;
using vki_hook_fn = void (*)(void* vm);
int vki_install_hook(int id, vki_hook_fn fn);   // 0, or -1 when the id is bad or taken
int vki_remove_hook(int id);
// The host's side of a hook: runs the installed function with `arg`; -1 when
// none is installed. Hooks 6 and 7 (I/O ports asked for and given back by
// the host) take a record of the driver's port interface.
int vki_run_hook(int id, void* arg);

// Number of host processors.
int ksvc_ncpus();
