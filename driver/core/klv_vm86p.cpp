// The VM record: allocation in its own arena, references, the exit paths,
// suspend and resume, the context hooks and the debug dumps.
#include "driver/core/vm86p.h"

#include "driver/dev/kdcons.h"
#include "driver/core/klv_ldt.h"

#include "driver/core/klv_cpu.h"
#include "driver/core/klv_cpu_backend.h"
#include "driver/core/klv_em_area.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_vm_hooks.h"
#include "driver/core/klv_vmspace.h"
#include "driver/dev/io_monitor.h"
#include "driver/v86/v86_monitor.h"
#include "driver/dev/vmse.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

// Keeps the life of a VM record, from allocation in an arena of its own to the free that follows
// the last reference. _M_alloc_vm86p returns the record with one reference. Ending the VM
// (_M_vm86_toe_exit) and freeing its memory are separate steps: the exit drops no reference, so a
// holder can still look at an ended VM. The count is guarded by _M_refcnt_lock, the state and
// timeout ids by the VM's vm86lock. Between the switch hooks a thread's current VM is in
// vm86_idtp, and requests to the VM are left as bits in irbits.
vm86p* _M_last_vm86p;
thread_local vm86p* vm86_idtp;
std::uint32_t _M_ce_klv_assert = CE_WARN;
// Null until a fault delivery is installed, so callers here test it first.
void (*_M_deliver_fault)(vm86p* vm, int fault, std::uint32_t error);

vm86p* _M_alloc_vm86p()
{
    vmpage* pg = _M_vmpage_get();
    if (!pg)
        return nullptr;
    // The record is the first carving of its own arena; the arena field is
    // set before the carve so the carve finds the page.
    vm86p boot{};
    // The carve needs a record to work on before the real one exists, so a temporary one lends its
    // arena field.
    boot.arena = pg;
    void* mem = _vxdi_getmem(&boot, sizeof(vm86p), nullptr);
    auto* vm = new (mem) vm86p{};
    // The placement new has just zeroed the whole record, so the arena is set again here; without
    // it the free could not find the page.
    vm->arena = pg;
    // Zero is a valid descriptor, so -1 marks "none"; _M_vm86_vmipg_free closes image_fd only when
    // it is 0 or more.
    vm->image_fd = -1;
    vm->em_area_fd = -1;
    vm->vd_retrace = v86::V86State{}.vd_retrace;
    if (!_M_alloc_vm86p_mplocks(vm)) {
        cmn_err(CE_NOTE, "Kelvo: _M_alloc_vm86p(): MP-Lock allocation failure");
        _M_vmpage_delete(pg);
        return nullptr;
    }
    if (!klv_attach_vm_hooks(vm)) {
        _M_free_vm86p_mplocks(vm);
        _M_vmpage_delete(pg);
        return nullptr;
    }
    vm->refcnt = 1;
    vm->v_state = VM_NEW;
    _M_last_vm86p = vm;
    return vm;
}

void _M_vm86_vmipg_free(vm86p* vm)
{
    // The id is copied now because the message at the end is printed after the record's memory is
    // gone.
    int task = vm->task_id;
    klv_detach_vm_hooks(vm);
    klv_em_area_release(vm);
    _M_vpg_cleanup(vm);
    _M_mldt_free_ldtinfo(vm);
    _M_free_vm86p_mplocks(vm);
    vki_space_destroy(static_cast<vki_space*>(vm->aspace));
    vm->aspace = nullptr;
    if (vm->image_base)
        munmap(vm->image_base, vm->image_size);
    if (vm->image_fd >= 0)
        close(vm->image_fd);
    if (_M_last_vm86p == vm)
        _M_last_vm86p = nullptr;
    // The record lies inside the arena it points to, so the pointer is read out before the
    // destructor runs, and nothing may touch vm after the delete.
    vmpage* arena = vm->arena;
    vm->~vm86p();
    _M_vmpage_delete(arena);
    cmn_err(CE_CONT, "klv: VM %d record freed\n", task);
}

// Takes a reference only while another still exists. A count of 0 means the free has begun or is
// about to, and it must not be raised again.
bool _M_tryref_vm86p(vm86p* vm)
{
    pl_t pl = _M_klvlock(_M_refcnt_lock, plstr);
    bool ok = vm->refcnt > 0;
    if (ok)
        ++vm->refcnt;
    _M_klvunlock(_M_refcnt_lock, pl);
    return ok;
}

void _M_release_vm86p(vm86p* vm)
{
    if (!vm)
        return;
    pl_t pl = _M_klvlock(_M_refcnt_lock, plstr);
    // The thread that brings the count from 1 to 0 is the only one to see last set. It frees after
    // unlocking, so the long teardown does not run under the shared lock.
    bool last = --vm->refcnt == 0;
    _M_klvunlock(_M_refcnt_lock, pl);
    if (last)
        _M_vm86_vmipg_free(vm);
}

// Lookup and increment happen under one hold of the lock, so the last release cannot slip in
// between them. The caller owns the reference and gives it back with _vxdi_release_vm86p.
vm86p* _vxdi_tid_to_vm86p(int task_id)
{
    pl_t pl = _M_klvlock(_M_refcnt_lock, plstr);
    vm86p* vm = _M_pid_to_vm86p(task_id);
    if (vm && vm->refcnt > 0)
        ++vm->refcnt;
    else
        vm = nullptr;
    _M_klvunlock(_M_refcnt_lock, pl);
    return vm;
}

void _vxdi_release_vm86p(vm86p* vm) { _M_release_vm86p(vm); }

vm86p* _M_current_vm86p() { return static_cast<vm86p*>(vki_get_vm86p_ref()); }

// ---- exits -------------------------------------------------------------------------

void _M_vm86task_cmn_exit(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // The state changes before the wakeups, so that a woken sleeper that looks at it finds the VM
    // exiting.
    vm->v_state = VM_EXITING;
    _M_klvunlock(vm->vm86lock, pl);
    for (klvcv* cv : vm->cv)
        _M_klvcv_wakeup(cv);
    _M_klvcv_wakeup(vm->resume_cv);
    _M_vpg_cleanup(vm);

    pl = _M_klvlock(vm->vm86lock, plhi);
    // Both ids are taken and zeroed under the lock, then cancelled outside it, so no second caller
    // can pick up the same id.
    std::uint32_t t1 = vm->dev.timeout_id;
    toid_t t2 = vm->timeout2;
    vm->dev.timeout_id = vm->timeout2 = 0;
    _M_klvunlock(vm->vm86lock, pl);
    // The clock callout came from the devices' callout service.
    if (t1 && vm->hooks)
        vm->hooks->untimeout(t1);
    if (t2)
        untimeout(t2);

    // The console's callbacks are withdrawn and the PPI queue emptied
    // before the devices' records go.
    _M_kd_vm_exit(vm);
    pl = _M_klvlock(vm->ppiqlock, plhi);
    // Every device that owns ports hears that the VM goes away, then the
    // arena's exit functions run.
    if (vm->hooks)
        _M_call_vpi_exits(vm->hooks);
    // Each function gets the bytes that follow its entry's header. It runs with ppiqlock held, and
    // must leave the entry intact because next is read after it returns.
    for (vm_exit_entry* e = vm->exit_list; e; e = e->next)
        e->fn(vm, reinterpret_cast<char*>(e) + VM_EXIT_HDR);
    vm->exit_list = nullptr;
    if (vm->hooks)
        _M_vmse_vmexit(vm->hooks);
    vm->ppiq_first = vm->ppiq_last = nullptr;
    _M_klvunlock(vm->ppiqlock, pl);
}

// Ends the VM once, however many paths come here: exit_done is tested and set under one lock, and
// later callers return at once. The back end is stopped before the devices are taken down.
void _M_vm86_toe_exit(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool done = vm->exit_done;
    vm->exit_done = 1;
    _M_klvunlock(vm->vm86lock, pl);
    if (done)
        return;
    cmn_err(CE_CONT, "klv: VM %d exit\n", vm->task_id);
    klv_backend().stop(vm);
    _M_clear_fs_gs();
    _M_vm86task_cmn_exit(vm);
    for (void** h : {&vm->v_vidmodbit, &vm->v_virtmodbit})
        if (*h)
            _M_modbit_cancel(vm, *h, 0, 0);
    vm->v_vidmodbit = vm->v_virtmodbit = nullptr;
    proc_t* lwp = vm->vm_lwp;
    vm->vm_lwp = nullptr;
    proc_unref(lwp);
    vki_clear_vm86_of(vm);
    _M_klv_swtch_away(vm);
    klv_backend().vm_ended(vm);
    // The final free calls this and _M_vpg_cleanup again, so both must stay harmless when
    // repeated.
    klv_em_area_release(vm);
    _M_vpg_cleanup(vm);
}

void _M_vm86_suspend(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    _M_atomic_orui(&vm->irbits, IR_SUSPEND);
    _M_klvunlock(vm->vm86lock, pl);
}

// The bit is cleared before the wakeup; in the other order a sleeper could wake, still see
// IR_SUSPEND and sleep on.
void _M_vm86_resume(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    _M_atomic_andui(&vm->irbits, ~IR_SUSPEND);
    _M_klvunlock(vm->vm86lock, pl);
    _M_klvcv_wakeup(vm->resume_cv);
}

void _M_shutdown(vm86p* vm, std::uint32_t error)
{
    if (!vm) {
        cmn_err(CE_WARN, "Kelvo: _M_shutdown: vm86p == NULL");
        return;
    }
    if (vm->irbits & IR_STOPPED)
        return;
    if (_M_deliver_fault)
        _M_deliver_fault(vm, 17, error);
    // Set after the fault is delivered; once it is set, further shutdown calls return early.
    _M_atomic_orui(&vm->irbits, IR_STOPPED);
}

void _M_klvResetKey(vm86p* vm)
{
    if (_M_deliver_fault)
        _M_deliver_fault(vm, 20, 0);
}

// ---- context hooks ---------------------------------------------------------------

void _M_klv_swtch_to(vm86p* vm)
{
    vm86_idtp = vm;
    vm->v_on_proc = 1;
    if (!vm->dev.timeout_id && vm->dev.v8253_vptr && vm->v_state <= VM_RUNNING)
        _M_atomic_orui(&vm->irbits, IR_REARM);
    _M_set_cr0_bits(0xA);
    // No FPU grant survives a switch: the flag is dropped along with the CR0 change, as in
    // _M_esmp_fpu_off.
    vm->fpu_granted = 0;
    if (_M_cpu_features & 0x4)
        _M_clr_cr4_bits(0x4);
}

void _M_klv_swtch_away(vm86p* vm)
{
    // Pending events run first, while v_on_proc and vm86_idtp still name this VM as the current
    // one.
    if (vm->v_state <= VM_RUNNING && (vm->irbits & IR_PEV2))
        klv_vm_run_events(vm, v86::CO_EVENT2);
    if (_M_cpu_features & 0x4)
        _M_set_cr4_bits(0x4);
    vm->v_on_proc = 0;
    // The exit path can come here on a thread whose current VM is another one, which must stay in
    // place.
    if (vm86_idtp == vm)
        vm86_idtp = nullptr;
}

void _M_klv_swtch_exit(vm86p* vm) { _M_klv_swtch_away(vm); }

void _M_klv_to_vm86_mode(vm86p* vm)
{
    // Bit 0 of v_modeflags records that the stack top is lowered, so repeated calls do not add up.
    // From 0x1000, entering protected mode gives 0xFF0, a second entry changes nothing, and this
    // call restores 0x1000.
    if (vm->v_modeflags & 1) {
        vm->tss_stack_top += 16;
        vm->v_modeflags &= ~1u;
    }
}

void _M_klv_to_protected_mode(vm86p* vm)
{
    if (!(vm->v_modeflags & 1)) {
        vm->tss_stack_top -= 16;
        vm->v_modeflags |= 1;
    }
}

void _M_esmp_fpu_off(vm86p* vm)
{
    // The FPU state itself belongs to the CPU back end, which saves it.
    _M_set_cr0_bits(0xA);
    vm->fpu_granted = 0;
}

void _M_kmode_ext_err(std::uint16_t status)
{
    vm86p* vm = vm86_idtp;
    if (!vm || !(vm->cpu_flags & VMCPU_FPU))
        return;
    // The status is stored before IR_FPERR is raised, so whoever acts on the bit has the value to
    // read.
    vm->fpu_status = status;
    _M_atomic_orui(&vm->irbits, IR_FPERR);
}

void _M_printregisters() {}
void _M_addupc() {}

// ---- diagnostics -------------------------------------------------------------------

void _M_assert(const char* expr, const char* file, int line)
{
    cmn_err(static_cast<int>(_M_ce_klv_assert), "Kelvo: Assertion failed: \"%s\", file: %s, line: %d", expr,
            file, line);
}

void _M_idt_panic() { cmn_err(CE_PANIC, "Kelvo - Improper IDT installation\n"); }

// Returns the address of the terminating zero, so a next copy can append there: copying "ab"
// returns dst + 2. The caller must provide room for the text and its zero.
char* _M_string_copy(char* dst, const char* src)
{
    while ((*dst = *src++) != 0)
        ++dst;
    return dst;
}

void _M_dump_vm86(vm86p* vm)
{
    _M_debug_printf("vm86: v_flags %x, vm86_flags %x, sti_ip %x\n", vm->v_flags, vm->vm86_flags, vm->sti_ip);
    const vm_devfields& d = vm->dev;
    _M_debug_printf("    v_state %d, irbits %x, num_addr %d \n", vm->v_state, vm->irbits, d.num_addr);
    _M_debug_printf("    v8259_vptr %x, v8253_vptr %x, callout_count %d\n",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(d.v8259_vptr)),
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(d.v8253_vptr)), vm->callout_count);
    _M_debug_printf("    timeout_id %d, v_last_lbolt %x, v_clk_inter %x\n", d.timeout_id, vm->v_last_lbolt,
                    d.v_clk_inter);
    _M_debug_printf("    v_on_proc %x, v_mpflags %x, v_clock_flags %x\n", vm->v_on_proc, vm->v_mpflags,
                    d.v_clock_flags);
}

void _M_dump_all(vm86p* vm) { _M_dump_vm86(vm); }

// ---- the VM's memory image ---------------------------------------------------------

void (*klv_vm_written)(vm86p* vm, std::uint32_t addr, std::size_t len);

bool klv_vm_write(vm86p* vm, std::uint32_t addr, const void* src, std::size_t len)
{
    // Testing addr first keeps the subtraction from wrapping, and no addr + len is formed that
    // could overflow. With a size of 0x1000, addr 0xFFF and len 2 fail because only 1 byte is
    // left; addr 0x1000 passes with len 0 alone.
    if (!vm->image_base || addr > vm->image_size || len > vm->image_size - addr)
        return false;
    if (!klv_guarded_copy(vm->image_base + addr, src, len))
        return false;
    // The hook hears only of writes that succeeded and changed at least one byte's storage, so a
    // refused or empty write is not reported.
    if (len && klv_vm_written)
        klv_vm_written(vm, addr, len);
    return true;
}

bool klv_vm_read(vm86p* vm, std::uint32_t addr, void* dst, std::size_t len)
{
    if (!vm->image_base || addr > vm->image_size || len > vm->image_size - addr)
        return false;
    return klv_guarded_copy(dst, vm->image_base + addr, len);
}
