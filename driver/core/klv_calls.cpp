/*
 * Serves the VM driver's ioctl: _M_vm86 copies the caller's block in, refuses what the generic
 * node may not ask for, and dispatch runs the handler for the code. Handlers reach a VM record by
 * task id through lookup, which checks the caller's rights, or take the calling process's own
 * record; a vm_ref holds it until they return. To bring a VM up, makevmsvr binds the server and
 * makevmproc the VM process, and start_vm waits for dossvr_ready before it runs the guest. The
 * state and sync bits shared by these calls change under vm86lock, with CV_START and CV_SYNC to
 * wake sleepers.
 */
#include "driver/core/klv_calls.h"
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_ldt.h"
#include "driver/dev/vkbd.h"

#include "driver/core/klv_cpu.h"
#include "driver/core/klv_cpu_backend.h"
#include "driver/core/klv_em_area.h"
#include "driver/core/klv_emgates.h"
#include "driver/dev/io_monitor.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_vmspace.h"
#include "driver/dev/vdsp.h"
#include "driver/dev/vpic.h"
#include "driver/core/vm86p.h"
#include "klv/em_hostcall.h"
#include "klv/call_block.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// Holds 0 to 2, set by call 58 and read by call 39. At 0, make_ldtdscr refuses with EACCES.
std::uint32_t _M_ldt_aflag;
// At 0 no VM gets VMCPU_FPU in makevmsvr, whatever the caller asks for in a3.
int _M_use_fp_hw = 1;
std::uint32_t _M_floppy_drive_swap;
void* (*klv_f86_device_at)(vm86p* vm, std::uint32_t port);

namespace {

// A record reference held for the whole call.
struct vm_ref {
    vm86p* vm = nullptr;
    // Takes over a reference that is already held and adds none, so it must be given the direct
    // result of a lookup.
    explicit vm_ref(vm86p* v) : vm(v) {}
    // A copy would release the same reference twice.
    vm_ref(const vm_ref&) = delete;
    vm_ref& operator=(const vm_ref&) = delete;
    ~vm_ref() { _M_release_vm86p(vm); }
    vm86p* operator->() const { return vm; }
    explicit operator bool() const { return vm != nullptr; }
};

// Arguments of one call. The block is held by reference to the copy in _M_vm86, so a context must
// not outlive that call.
struct call_ctx {
    const vm86_call_block& b;
    bool generic;
    const cred_t* cr;
    int minor;
    std::int64_t* rval;
    std::uint64_t exchange;
};

// Only the session's owner, or a caller with the session privilege, may act
// on a session named by its task id.
bool may_use(const vm86p* vm, const cred_t* cr)
{
    // Ownership goes by the caller's real uid; the privilege is asked for only when that does not
    // match. A call without credentials is let through.
    return !cr || cr->cr_ruid == vm->owner_uid || !pm_denied(cr, P_SESSION_NODE);
}

// The node's own task id, or -1 on the generic node.
int node_task(const call_ctx& c) { return c.minor >= KLV_SESSION_MINOR ? c.minor - KLV_SESSION_MINOR : -1; }

// Look a session up by task id with a reference; ESRCH or EPERM in *err.
vm86p* lookup(const call_ctx& c, std::uint32_t task, int* err)
{
    vm86p* vm = _vxdi_tid_to_vm86p(static_cast<int>(task));
    if (!vm) {
        *err = ESRCH;
        return nullptr;
    }
    if (!may_use(vm, c.cr)) {
        // The caller gets null and has nothing to release, so the reference from the lookup must
        // be dropped here.
        _M_release_vm86p(vm);
        *err = EPERM;
        return nullptr;
    }
    *err = 0;
    return vm;
}

// Relies on the order of the VM states: VM_EXITING and everything after it counts as gone. Callers
// test it under vm86lock, so the answer holds until they unlock.
bool vm_gone(const vm86p* vm) { return vm->closed || vm->v_state >= VM_EXITING; }

// ---- call handlers ---------------------------------------------------------------------

int makevmsvr(const call_ctx& c)
{
    // On minor KLV_SESSION_MINOR + 3 node_task gives 3, so a2 must be 3.
    if (static_cast<int>(c.b.a2) != node_task(c))
        return EPERM;   // only the session of the node the call arrives on
    int err;
    vm_ref vm(lookup(c, c.b.a2, &err));
    if (!vm)
        return err;
    vki_set_vm86p(vm.vm);
    // All three allocations come before the server is recorded, so a failure leaves vm->server as
    // it was.
    if (!_M_allocKlvIobmap(vm.vm) || !_M_alloc_klv_tss(vm.vm) || !_M_mldt_alloc_ldtinfo(vm.vm))
        return ENOMEM;
    proc_t* p = proc_ref();
    if (!p)
        return ENOMEM;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    proc_t* old = vm->server;
    vm->server = p;
    // The FPU bit set here decides later whether IRQ 13 is connected, what the guest's equipment
    // byte shows and what load_em_params reports.
    vm->cpu_flags = 0x3D | ((c.b.a3 && _M_use_fp_hw) ? VMCPU_FPU : 0);
    vm->memimg[0] = vm->memimg[1] = 0xFFFFFFFFu;
    vm->memimg[2] = 0;
    _M_klvunlock(vm->vm86lock, pl);
    // The previous server is let go only after the record points to the new one and the lock is
    // dropped, so nobody can pick up the old pointer from the record.
    proc_unref(old);
    return 0;
}

// The VM's port range table with the 8259 pair and the CMOS, and the
// floating-point error line; once per record (call 5 may bind a new VM
// process to a record whose first one died).
int add_default_devices(vm86p* vm)
{
    // One mutex serves all records. It makes the test of io_table and the creation of the table a
    // single step, so two callers cannot both build it.
    static std::mutex once;
    std::lock_guard<std::mutex> g(once);
    if (vm->dev.io_table)
        return 0;
    if (!_M_add_default(vm->hooks))
        return ENOMEM;
    if ((vm->cpu_flags & VMCPU_FPU) && !vm->irq13) {
        vm->irq13 = _vxdi_connect_irq(13, vm->hooks, nullptr);
        if (!vm->irq13)
            return ENOMEM;
    }
    return 0;
}

// Binds the calling process as the VM process. A live one already bound gives EBUSY; a dead one is
// replaced and its reference dropped.
int makevmproc(const call_ctx& c)
{
    if (static_cast<int>(c.b.a1) != node_task(c))
        return EPERM;   // only the session of the node the call arrives on
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    proc_t* p = proc_ref();
    if (!p)
        return ENOMEM;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (vm_gone(vm.vm) || (vm->vm_lwp && proc_alive(vm->vm_lwp))) {
        // Read before the unlock, since the state may change afterwards and the wrong error would
        // be returned.
        bool gone = vm_gone(vm.vm);
        _M_klvunlock(vm->vm86lock, pl);
        proc_unref(p);
        return gone ? ESRCH : EBUSY;
    }
    proc_t* old = vm->vm_lwp;
    vm->vm_lwp = p;
    _M_klvunlock(vm->vm86lock, pl);
    proc_unref(old);
    vki_set_vm86p(vm.vm);
    if (vki_mark_vm86() != 0)
        return ENOMEM;
    if (int e = add_default_devices(vm.vm))
        return e;
    // Bit 0 of the setting puts a 1 into the guest's byte at 0x4D0.
    if (_M_floppy_drive_swap & 1) {
        std::uint8_t one = 1;
        klv_vm_write(vm.vm, 0x4D0, &one, 1);
    }
    return 0;
}

int setsync(const call_ctx& c)
{
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // Bits are only added. A waiter tests them under the same lock, so a wakeup sent after the
    // unlock cannot slip in between its test and its sleep.
    vm->vm_sync_bits |= c.b.a2;
    _M_klvunlock(vm->vm86lock, pl);
    _M_klvcv_wakeup(vm->cv[CV_SYNC]);
    return 0;
}

// Sleeps until every bit of a2 is set and returns the whole word. With a2 = 6 a word of 2 keeps
// waiting and 7 ends the wait with 7. The bits stay set: clearsync must be called before they can
// be waited for anew.
int waitsync(const call_ctx& c)
{
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    for (;;) {
        // Tested before vm_gone, so a wait that is already met succeeds even when the VM is
        // ending.
        if ((vm->vm_sync_bits & c.b.a2) == c.b.a2) {
            *c.rval = vm->vm_sync_bits;
            break;
        }
        if (vm_gone(vm.vm)) {
            err = ESRCH;
            break;
        }
        if (_M_klvcv_wait_sig(vm->cv[CV_SYNC], vm->vm86lock)) {
            err = EINTR;
            break;
        }
    }
    _M_klvunlock(vm->vm86lock, pl);
    return err;
}

int clearsync(const call_ctx& c)
{
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // No wakeup is needed: waiters wait for bits to be set, so clearing some cannot satisfy them.
    vm->vm_sync_bits &= ~c.b.a2;
    _M_klvunlock(vm->vm86lock, pl);
    return 0;
}

int readsync(const call_ctx& c)
{
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    *c.rval = __atomic_load_n(&vm->vm_sync_bits, __ATOMIC_RELAXED);
    return 0;
}

// The server's half of the start: sets VM_RUNNING and wakes start_vm. If it comes first, start_vm
// finds the state already reached and does not sleep. A VM that is past VM_RUNNING is not brought
// back.
int dossvr_ready(const call_ctx&)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return EPERM;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    int err = 0;
    if (vm->v_state > VM_RUNNING || vm->closed)
        err = ESRCH;
    else
        vm->v_state = VM_RUNNING;
    _M_klvunlock(vm->vm86lock, pl);
    if (!err)
        _M_klvcv_wakeup(vm->cv[CV_START]);
    return err;
}

// Fills in guest BIOS data from the host's floppy types and the FPU flag. The high nibble of the
// type byte stands for the first drive, the low one for the second.
void write_equipment(vm86p* vm)
{
    std::uint8_t types = klv_cmos_floppy_byte();
    std::uint16_t equip = 0;
    bool a = (types & 0xF0) != 0, b = (types & 0x0F) != 0;
    // A type byte of 0x40 gives 0x01, 0x04 gives 0x10 and 0x44 gives 0x11; with no drive 0 is
    // written.
    if (a && b)
        equip = 0x11;
    else if (b)
        equip = 0x10;
    else if (a)
        equip = 0x01;
    // Two bytes are written, so the one at 0x490 is set to 0.
    klv_vm_write(vm, 0x48F, &equip, 2);
    std::uint8_t e410 = 0;
    if (klv_vm_read(vm, 0x410, &e410, 1)) {
        // Bit 1 of the equipment byte tells the guest of a coprocessor, and the other bits are
        // kept: 0x21 becomes 0x23 with the FPU and stays 0x21 without.
        e410 = static_cast<std::uint8_t>((e410 & ~2u) | ((vm->cpu_flags & VMCPU_FPU) ? 2u : 0u));
        klv_vm_write(vm, 0x410, &e410, 1);
    }
}

// Runs the guest on the calling VM process and returns when it ends, fails or needs a host call.
// The preparation is done on the first start only; once start_done is set, another call goes
// straight to the back end.
int start_vm(const call_ctx& c)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm || !vki_check_vm86())
        return EPERM;
    if (c.b.a2 == 0)
        return EACCES;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool resumed = vm->start_done;   // issued again after an interruption
    _M_klvunlock(vm->vm86lock, pl);
    if (!resumed) {
        write_equipment(vm.vm);
        // These bits are raised before the wait below. A server that sleeps in waitsync for them
        // could otherwise never reach dossvr_ready, and both sides would wait for each other.
        if (c.b.a3) {
            pl = _M_klvlock(vm->vm86lock, plhi);
            vm->vm_sync_bits |= c.b.a3;
            _M_klvunlock(vm->vm86lock, pl);
            _M_klvcv_wakeup(vm->cv[CV_SYNC]);
        }
        pl = _M_klvlock(vm->vm86lock, plhi);
        int err = 0;
        // Only an earlier state moves to VM_STARTING. If the server has already reported ready,
        // the state stays VM_RUNNING and the loop is skipped.
        if (vm->v_state < VM_RUNNING)
            vm->v_state = VM_STARTING;
        while (vm->v_state == VM_STARTING && !vm->closed) {
            if (_M_klvcv_wait_sig(vm->cv[CV_START], vm->vm86lock)) {
                // The server may have made the VM ready as the signal came:
                // then the start goes on rather than leave it half done.
                if (vm->v_state == VM_STARTING)
                    err = EINTR;
                break;
            }
        }
        // The wait also ends when the VM is closed or moves past VM_RUNNING, and neither may be
        // taken for a successful start.
        if (!err && (vm->closed || vm->v_state > VM_RUNNING))
            err = ESRCH;
        if (!err) {
            vm->v_flags = 2;
            vm->v_state = VM_RUNNING;
        }
        _M_klvunlock(vm->vm86lock, pl);
        // start_done is still 0 here, so a start repeated after EINTR goes through the whole
        // preparation again.
        if (err)
            return err;
        _M_set_kb_sys_flag(static_cast<vpistr*>(vm->dev.kbd_vptr));
    }
    if (!resumed)
        (void)_M_vpg_init_vmem_contexts(vm.vm);
    // Each address argument is split into a high and a low half: a1 = 0x12340100 gives 0x1234 and
    // 0x0100.
    klv_start_regs regs{static_cast<std::uint16_t>(c.b.a1 >> 16), static_cast<std::uint16_t>(c.b.a1),
                        static_cast<std::uint16_t>(c.b.a2 >> 16), static_cast<std::uint16_t>(c.b.a2), 0x20200,
                        c.exchange};
    if (!resumed) {
        cmn_err(CE_CONT, "klv: VM %d started on the %s back end\n", vm->task_id, klv_backend().name());
        pl = _M_klvlock(vm->vm86lock, plhi);
        // Set only when the preparation is through, as from now on a repeated call skips it.
        vm->start_done = 1;
        _M_klvunlock(vm->vm86lock, pl);
        _M_dirty_init(vm.vm);
    }
    int err = klv_backend().run(vm.vm, regs);
    // Not an error: the caller gets 0 with the pending mark in *rval and, after serving the
    // request, can issue the start again to continue in run.
    if (err == KLV_RUN_EM_HOSTCALL) {
        *c.rval = EM_HOSTCALL_PENDING;
        return 0;
    }
    if (err)
        return err;
    // The VM has ended.
    return ESRCH;
}

// Command 5 suspends the VM and 6 resumes it. Any other only logs a warning and still returns 0.
int devinfo_done(const call_ctx& c)
{
    int err;
    vm_ref vm(lookup(c, c.b.a1, &err));
    if (!vm)
        return err;
    if (c.b.a2 == 5)
        _M_vm86_suspend(vm.vm);
    else if (c.b.a2 == 6)
        _M_vm86_resume(vm.vm);
    else
        cmn_err(CE_WARN, "Kelvo:Invalid devinfo command.\n");
    return 0;
}

// The selector check of the protected-mode support: a non-null selector of
// the LDT or GDT whose privilege level is not 0.
bool validcsss(std::uint16_t cs, std::uint16_t ss)
{
    // Works on the selector bits alone. 0x0F with 0x17 passes, both at level 3; 0x03 is a null
    // selector, 0x08 has level 0, and 0x0F with 0x16 mixes levels 3 and 2.
    return (cs & ~3u) != 0 && (ss & ~3u) != 0 && (cs & 3) != 0 && (cs & 3) == (ss & 3);
}

// The emulator's entry, and its area when the caller hands one over: the
// shared file it maps, which the guest is to see at the same addresses.
int setup_em(const call_ctx& c)
{
    // Taken before any check, so that the common error path below can close it.
    int area_fd = request_take_fd(0);
    std::uint32_t w[5];
    vm_ref vm(_M_current_vm86p());
    int err = 0;
    if (copyin(c.b.a1, w, sizeof w))
        err = EFAULT;
    else if (!vm)
        err = ESRCH;
    else if (!validcsss(static_cast<std::uint16_t>(w[0]), static_cast<std::uint16_t>(w[3])))
        err = EINVAL;
    if (err) {
        if (area_fd >= 0)
            close(area_fd);
        return err;
    }
    auto cs = static_cast<std::uint16_t>(w[0]);
    auto ss = static_cast<std::uint16_t>(w[3]);
    if (area_fd >= 0) {
        // The guest keeps the area its CPU started with: another one now
        // would leave the driver's view and the guest's apart.
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        bool running = vm->v_state >= VM_RUNNING;
        _M_klvunlock(vm->vm86lock, pl);
        if (running) {
            close(area_fd);
            return EBUSY;
        }
        if (int e = klv_em_area_set(vm.vm, area_fd, w[1], w[4]))
            return e;
    }
    // Both entry points share one code selector and have offsets of their own. They are stored
    // under one lock hold, so a reader that takes the lock cannot see half of a new set.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    vm->em_cs = vm->emi_cs = cs;
    vm->em_eip = w[1];
    vm->emi_eip = w[2];
    vm->em_ss = ss;
    vm->em_esp = w[4];
    _M_klvunlock(vm->vm86lock, pl);
    return 0;
}

// The emulator's trap gates, in the record's software IDT (klv_emgates.h).
int set_trap_dscr(const call_ctx& c)
{
    trap_dscr_block b;
    if (copyin(c.b.a1, &b, sizeof b))
        return EFAULT;
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    return klv_set_trap_dscr(vm.vm, b);
}

// Binds the device at port a2 to the caller's record, once per record. The VM process itself is
// refused.
int set_vm86_vpi(const call_ctx& c)
{
    if (c.b.a1 != 0)
        return EINVAL;
    vm_ref vm(_M_current_vm86p());
    if (!vm || vki_check_vm86() || vm->f86dev)
        return EPERM;
    // A virtual device registered at the port, else a module's stream bound there.
    void* dev = vm->hooks ? _M_lookup_vpi(vm->hooks, c.b.a2) : nullptr;
    if (!dev && klv_f86_device_at)
        dev = klv_f86_device_at(vm.vm, c.b.a2);
    if (!dev)
        return ESRCH;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // Tested again under the lock: two callers may both have passed the first test, and only one
    // may store its device.
    bool taken = vm->f86dev != nullptr;
    if (!taken)
        vm->f86dev = dev;
    _M_klvunlock(vm->vm86lock, pl);
    return taken ? EPERM : 0;
}

int make_ldtdscr(const call_ctx& c)
{
    if (_M_ldt_aflag == 0)
        return EACCES;
    vm_ref vm(_M_current_vm86p());
    if (!vm || klv_mldt_limit(vm.vm) == 0xFFFFFFFFu)
        return ENXIO;
    return klv_mldt_make_alias(vm.vm, static_cast<std::uint16_t>(c.b.a1));
}

// A20 off: the 64 KB above 1 MB show the first 64 KB.
int map_wrap(const call_ctx&)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    vm->map_wrap = 1;
    return _M_vm86_gatea20(vm.vm, 0);
}

// The display buffer's base: its 128 KB are tracked for modification while
// it is set.
int set_dsp_virtbase(const call_ctx& c)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    constexpr std::uint32_t DISPLAY_TRACKED = 0x20000;
    // The old tracking must be cancelled with the old base, before both fields are overwritten. A
    // base of 0 leaves tracking off.
    if (vm->v_virtmodbit)
        _M_modbit_cancel(vm.vm, vm->v_virtmodbit, vm->v_dspvirtbase, DISPLAY_TRACKED);
    vm->v_virtmodbit = c.b.a1 ? _M_modbit_track(vm.vm, c.b.a1, DISPLAY_TRACKED) : nullptr;
    vm->v_dspvirtbase = c.b.a1;
    return 0;
}

// Calls 54 and 55: a2 holds the page address and, in its low 12 bits, the
// protection.
int klv_mmap_call(const call_ctx& c)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    int err = 0;
    // An a2 of 0xA0003 gives the page address 0xA0000 and the protection bits 3; bits outside
    // read, write and execute are masked away.
    const std::uint32_t addr = c.b.a2 & ~0xFFFu;
    const int prot = static_cast<int>(c.b.a2 & 0xFFF) & (KPROT_R | KPROT_W | KPROT_X);
    // Success means the mapping landed exactly at the requested address. Anything else is an
    // error, EINVAL when _M_mmap names none.
    if (_M_mmap(vm.vm, addr, c.b.a3, prot, KMAP_SHARED_FIXED, static_cast<int>(c.b.a1), static_cast<std::int32_t>(c.b.a4),
                &err) != addr)
        return err ? err : EINVAL;
    return 0;
}

int klv_munmap_call(const call_ctx& c)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    return _M_munmap(vm.vm, c.b.a1, c.b.a2);
}

int query(const call_ctx& c)
{
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return EPERM;
    *c.rval = vm->task_id;
    return 0;
}

// Maps the memory image handed over with the call into klvd: a regular
// file of at least `size` bytes. 0, or the error (the descriptor is closed).
int map_image(vm86p* vm, int fd, std::uint32_t size)
{
    if (fd < 0)
        return EBADF;
    struct stat st;
    // The file must cover the whole mapping, because touching a mapped page beyond the end of a
    // file raises SIGBUS.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size == 0 || static_cast<std::uint64_t>(st.st_size) < size) {
        close(fd);
        return EINVAL;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        // errno is read before close, which may overwrite it.
        int err = errno == ENOMEM ? ENOMEM : EINVAL;
        close(fd);
        return err;
    }
    // The old image goes only after the new one is mapped, so a failure above leaves the record
    // with the image it had.
    if (vm->image_base)
        munmap(vm->image_base, vm->image_size);
    if (vm->image_fd >= 0)
        close(vm->image_fd);
    // The record owns the descriptor from here on.
    vm->image_fd = fd;
    vm->image_base = static_cast<std::uint8_t*>(p);
    vm->image_size = size;
    return 0;
}

// The layout goes into the record only with an image klvd could map.
int map_memimg(const call_ctx& c)
{
    // Seventeen words from the caller; the last is the image size in bytes.
    std::uint32_t w[17];
    if (copyin(c.b.a1, w, sizeof w))
        return EFAULT;
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    int fd = request_take_fd(0);
    if (int err = map_image(vm.vm, fd, w[16]))
        return err;
    // Source index for each layout word. The first two are swapped, and words 3, 10 and 11 of the
    // caller's block are not taken over: memimg[0] is w[1], memimg[3] is w[4] and memimg[13] is
    // w[16].
    static const int order[14] = {1, 0, 2, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16};
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    for (int i = 0; i < 14; ++i)
        vm->memimg[i] = w[order[i]];
    _M_klvunlock(vm->vm86lock, pl);
    if (vm->aspace)
        vki_space_set_image(static_cast<vki_space*>(vm->aspace), vm->image_base, vm->image_size);
    *c.rval = 0;
    return 0;
}

// Needs the session privilege and hands the previous value back in *rval. EBUSY comes before the
// range check.
int set_ldt_aflag(const call_ctx& c)
{
    if (pm_denied(c.cr, P_SESSION_NODE))
        return EPERM;
    if (_M_in_use(0) == 1)
        return EBUSY;
    if (c.b.a1 > 2)
        return EINVAL;
    *c.rval = _M_ldt_aflag;
    _M_ldt_aflag = c.b.a1;
    return 0;
}

// Calls on the running VM (the caller's own record).
template <typename F>
int on_running_vm(F f)
{
    // Without a record f is not run and the call still returns 0. f runs with vm86lock held, so it
    // must not take that lock itself.
    vm_ref vm(_M_current_vm86p());
    if (vm) {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        f(vm.vm);
        _M_klvunlock(vm->vm86lock, pl);
    }
    return 0;
}

int load_em_params(const call_ctx& c)
{
    std::uint32_t in[6];
    if (copyin(c.b.a1, in, sizeof in))
        return EFAULT;
    vm_ref vm(_M_current_vm86p());
    if (!vm)
        return ESRCH;
    vm->em_trap_word = in[0] & 0xFFFF;
    // Five words of in are left after the first, so em_params must not grow beyond 20 bytes.
    std::memcpy(vm->em_params, &in[1], sizeof vm->em_params);
    struct [[gnu::packed]] {
        std::uint32_t aflag, vflags_addr;
        std::uint8_t cpu, fpu, pad[2];
    } out{_M_ldt_aflag, 0, _M_hosting_cpu, static_cast<std::uint8_t>((vm->cpu_flags & VMCPU_FPU) ? 1 : 0), {0, 0}};
    // 4 + 4 + 1 + 1 + 2 bytes. The caller reads this layout from its own memory, so a changed
    // field would shift what it sees.
    static_assert(sizeof out == 12);
    if (copyout(&out, c.b.a2, sizeof out))
        return EFAULT;
    *c.rval = 6;
    return 0;
}

// Maps the call code to its handler. Calls 0, 5, 6, 7, 10, 11 and 20 name a session by task id;
// most others act on the caller's own record or on driver-wide values. A code without a case gives
// EINVAL.
int dispatch(const call_ctx& c)
{
    const vm86_call_block& b = c.b;
    switch (b.code) {
    case 0: return makevmsvr(c);
    case 2: return start_vm(c);
    case 4: return ENOSYS;
    case 5: return makevmproc(c);
    case 6: return setsync(c);
    case 7: return waitsync(c);
    case 9: return dossvr_ready(c);
    case 10: return clearsync(c);
    case 11: return readsync(c);
    case 13: return set_dsp_virtbase(c);
    case 16: return EINVAL;
    case 17: return kelvo_free_ctty();
    case 18: *c.rval = klv_cmos_floppy_byte(); return 0;
    case 20: return devinfo_done(c);
    case 21: return setup_em(c);
    case 22: return set_vm86_vpi(c);
    case 23: return set_trap_dscr(c);
    case 24: return make_ldtdscr(c);
    case 27: *c.rval = _M_getProcessCount(); return 0;
    case 36: return map_wrap(c);
    case 39: *c.rval = _M_ldt_aflag; return 0;
    case 41: return query(c);
    case 44:
    {
        // The merge reads the guest's bitmap: not under the VM lock.
        vm_ref vm(_M_current_vm86p());
        if (vm)
            klv_set_viobmap(vm.vm, b.a1, b.a2, b.a3);
        return 0;
    }
    case 45:
        return on_running_vm([&](vm86p* vm) {
            vm->v_hltmask = b.a1;
            vm->v_hlttable = b.a2;
            vm->v_hltslot = b.a3;
        });
    case 46: return load_em_params(c);
    case 48: return map_memimg(c);
    case 49: return on_running_vm([&](vm86p* vm) { vm->v_highvmbase = b.a1; });
    case 50:
        return on_running_vm([&](vm86p* vm) {
            if (b.a1)
                vm->vm86_flags |= 16;
            else
                vm->vm86_flags &= ~16u;
        });
    case 51: *c.rval = _M_hosting_cpu > 3 ? 1 : 0; return 0;
    case 58: return set_ldt_aflag(c);
    // Guest paging and descriptor tables come with the Windows support.
    case 40: {
        vm_ref vm(_M_current_vm86p());
        return _M_set_unix_ldt_dscr(vm.vm, b.a1, b.a2, b.a3);
    }
    case 15: {
        klv_dt_query q{};
        if (copyin(b.a1, &q, sizeof q))
            return EFAULT;
        vm_ref vm(_M_current_vm86p());
        if (int err = klv_ldt_query(vm.vm, &q))
            return err;
        // The answer goes back over the caller's question, at the same address.
        return copyout(&q, b.a1, sizeof q) ? EFAULT : 0;
    }
    // Guest paging runs on the caller's own VM.
    case 42: case 43: case 52: case 53: case 14: case 29: {
        vm_ref vm(_M_current_vm86p());
        if (!vm)
            return ESRCH;
        switch (b.code) {
        case 42: return _M_load_ptes(vm.vm, b.a1, static_cast<std::int32_t>(b.a2), b.a3);
        case 43: return _M_win_page(vm.vm, b.a1, b.a2, b.a3);
        case 52: return _M_win95_context_switch(vm.vm, b.a1, b.a2);
        case 53: return _M_win95_VM_switch(vm.vm, b.a1);
        case 14: return _M_w95_context_exit(vm.vm, b.a1);
        // Only call 29 can arrive here, as the outer case admits just these six codes.
        default: return _M_w95_VM_exit(vm.vm, b.a1);
        }
    }
    case 54: return klv_mmap_call(c);
    case 55: return klv_munmap_call(c);
    default: return EINVAL;
    }
}

} // namespace

// Being listed does not mean being served: 19 or 26 passes here and then gets EINVAL from
// dispatch. A call that is to work on the generic node must be added in both places.
bool _M_is_generic_vm86_call_permitted(std::uint32_t code)
{
    switch (code) {
    case 4: case 6: case 7: case 10: case 11: case 16: case 17: case 18: case 19: case 20: case 26:
    case 27: case 32: case 33: case 39: case 41: case 51: case 58:
        return true;
    default:
        return false;
    }
}

// The block is copied once, so the caller cannot change a code or argument between its check and
// its use.
int _M_vm86(std::uint64_t arg, bool generic, std::int64_t* rval, const cred_t* cr, int minor,
            std::uint64_t exchange)
{
    vm86_call_block b;
    if (copyin(arg, &b, sizeof b))
        return EFAULT;
    // Checked before the range, so an unlisted or unknown code on the generic node gives EPERM,
    // not EINVAL.
    if (generic && !_M_is_generic_vm86_call_permitted(b.code))
        return EPERM;
    // Only the start call can use an exchange record; any other call that brings one is refused.
    if (b.code > VM86_LAST || (exchange && b.code != VM86_START_VM))
        return EINVAL;
    return dispatch(call_ctx{b, generic, cr, minor, rval, exchange});
}
