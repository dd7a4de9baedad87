#include "driver/core/klv_trap.h"
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_pmgp.h"

#include "driver/dev/io_monitor.h"
#include "driver/core/klv_em_area.h"
#include "driver/core/klv_emgates.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_vmspace.h"
#include "driver/v86/v86_emulator.h"
#include "driver/v86/v86_internal.h"
#include "driver/v86/v86_monitor.h"
#include "driver/core/vm86p.h"
#include "driver/dev/kdcons.h"
#include "driver/dev/vdsp.h"
#include "driver/dev/vpic.h"
#include "driver/dev/vtimer.h"
#include "klv/em_hostcall.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

// The monitor's messages are printf formats of its own.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

vm_regs klv_regs_of(const trap_frame& f)
{
    vm_regs r;
    r.eax = f.tf_eax;
    r.ebx = f.tf_ebx;
    r.ecx = f.tf_ecx;
    r.edx = f.tf_edx;
    r.esi = f.tf_esi;
    r.edi = f.tf_edi;
    r.ebp = f.tf_ebp;
    r.esp = f.tf_esp;
    r.eip = f.tf_eip;
    r.eflags = f.tf_eflags;
    r.cs = f.tf_cs & 0xFFFF;
    r.ss = f.tf_ss & 0xFFFF;
    if (trap_frame_is_v86(f)) {
        r.ds = f.tf_v86_ds & 0xFFFF;
        r.es = f.tf_v86_es & 0xFFFF;
        r.fs = f.tf_v86_fs & 0xFFFF;
        r.gs = f.tf_v86_gs & 0xFFFF;
    } else {
        r.ds = f.tf_ds & 0xFFFF;
        r.es = f.tf_es & 0xFFFF;
    }
    return r;
}

namespace {

// The VM's memory at guest linear addresses, through its loaded contexts
// (A20, attached memory), every access guarded. Without memory contexts the
// linear map is the flat image.
class vm_linear final : public v86::LinearMemory {
public:
    explicit vm_linear(vm86p* vm) : vm_(vm) {}
    // The emulator's area lies above the guest's memory (its stack takes the fault frames).
    bool can_access(std::uint32_t lin, std::size_t len) const override
    {
        return klv_vm_linear_ok(vm_, lin, len) || klv_em_area_holds(vm_, lin, len);
    }
    bool read(std::uint32_t lin, void* dst, std::size_t len) const override
    {
        return klv_vm_linear_read(vm_, lin, dst, len) || klv_em_area_read(vm_, lin, dst, len);
    }
    bool write(std::uint32_t lin, const void* src, std::size_t len) override
    {
        return klv_vm_linear_write(vm_, lin, src, len) || klv_em_area_write(vm_, lin, src, len);
    }

private:
    vm86p* vm_;
};

std::uint32_t irbits_of(const vm86p* vm) { return __atomic_load_n(&vm->irbits, __ATOMIC_SEQ_CST); }

// The request bits as the return-to-user check takes them: other threads set
// them with atomic or on the same word.
std::atomic<std::uint32_t>& irbits_atomic(vm86p* vm)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof vm->irbits);
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(&vm->irbits);
}

// The fields of the record the monitor works on, and their way back. The
// devices read v_flags under the VM lock (the 8259 looks at the virtual IF
// before it wakes a sleeping VM), so it is written under it.
v86::V86State state_of(const vm86p* vm)
{
    v86::V86State s;
    s.v_flags = vm->v_flags;
    s.irbits = irbits_of(vm);
    s.v_wincr0 = vm->v_wincr0;
    s.em_trap_word = static_cast<std::uint16_t>(vm->em_trap_word);
    s.sti_ip = vm->sti_ip;
    s.code_page = vm->code_page;
    s.vd_retrace = vm->vd_retrace;
    return s;
}

// Record fields the devices read under the VM lock.
template <typename F>
void under_lock(vm86p* vm, F f)
{
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    f();
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
}

void store_state(vm86p* vm, const v86::V86State& s)
{
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    vm->v_flags = s.v_flags;
    vm->sti_ip = s.sti_ip;
    vm->code_page = s.code_page;
    vm->vd_retrace = s.vd_retrace;
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
}


// What a device may change: the general registers, IP and the flags the
// guest could set itself (never VM or IOPL).
void regs_to(trap_frame& f, const vm_regs& r)
{
    f.tf_eax = r.eax;
    f.tf_ebx = r.ebx;
    f.tf_ecx = r.ecx;
    f.tf_edx = r.edx;
    f.tf_esi = r.esi;
    f.tf_edi = r.edi;
    f.tf_ebp = r.ebp;
    f.tf_eip = r.eip;
    f.tf_eflags = (f.tf_eflags & ~v86::FLAGS_WRITE_EFLAGS) | (r.eflags & v86::FLAGS_WRITE_EFLAGS);
}

// The monitor's work on one trap: the record, the frame as it came and the
// reason buffer of the caller.
struct trap_work {
    vm86p* vm;
    trap_frame& f;
    const trap_frame f0;
    vm_linear mem;
    v86::V86State s;
    char* reason;
    std::size_t reason_len;

    trap_work(vm86p* v, trap_frame& frame, char* why, std::size_t why_len)
        : vm(v), f(frame), f0(frame), mem(v), s(state_of(v)), reason(why), reason_len(why_len)
    {
    }

    // The VM cannot go on: an emulator takes fault 17 and ends the VM
    // itself (a failure while it already stops, or without an emulator,
    // ends it here).
    klv_trap_action end(const char* why, unsigned arg = 0)
    {
        fail(why, arg);
        if (!trap_frame_is_v86(f0) || vm->em_cs == 0 || !_M_deliver_fault || (irbits_of(vm) & IR_STOPPED))
            return klv_trap_action::end_vm;
        cmn_err(CE_NOTE, "klv: VM %d stopping: %s\n", vm->task_id, reason);
        _M_shutdown(vm, f0.tf_trapno << 16 | (f0.tf_err & 0xFFFF));
        return klv_trap_action::resume;
    }

    // The VM ends now, the frame as it came.
    klv_trap_action fail(const char* why, unsigned arg = 0)
    {
        char text[120];
        std::snprintf(text, sizeof text, why, arg);
        std::size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == '\n')
            text[--n] = 0;
        std::snprintf(reason, reason_len, "trap %u, error %#x, at %s %04x:%08x: %s", f0.tf_trapno, f0.tf_err,
                      trap_frame_is_v86(f0) ? "V86" : "protected mode", f0.tf_cs & 0xFFFF, f0.tf_eip, text);
        f = f0;
        return klv_trap_action::end_vm;
    }

    klv_trap_action to_host()
    {
        fail("handed to the host");
        return klv_trap_action::host;
    }

    klv_trap_action resume()
    {
        store_state(vm, s);
        return klv_trap_action::resume;
    }

    // Reflect `vector` into the DOS program through its vector table.
    klv_trap_action reflect(int vector)
    {
        if (!v86::deliver_int(f, s, mem, vector))
            return end("cannot reflect interrupt %#x: the stack or the vector table is outside the VM", unsigned(vector));
        return resume();
    }

    // What follows an emulated instruction: run with TF set, it traps after itself.
    klv_trap_action after_emulation()
    {
        if (v86::after_emulation(s, (f0.tf_eflags & v86::EFL_TF) != 0) == v86::GpAction::single_step)
            return reflect(1);
        return resume();
    }

    klv_trap_action to_emulator(int trap, std::uint32_t error)
    {
        f = f0;
        s = state_of(vm);
        v86::EmulatorEntry e;
        e.set = vm->em_cs != 0;
        e.cs = vm->em_cs;
        e.eip = vm->em_eip;
        e.ss = vm->em_ss;
        e.esp = vm->em_esp;
        v86::EmOutcome o = v86::emvm86flt(f, s, mem, e, trap, error, vm->v_wincr2);
        if (!o.delivered)
            return fail(o.reason ? o.reason : "the emulator cannot take the fault");
        return resume();
    }

    // Deliver to protected-mode code through the emulator's interrupt entry
    // (_M_pmdeliverint), or through `gate` of call 23 when one is given.
    // `own_fault`: the trap is one the interrupted code raised itself.
    klv_trap_action pm_deliver(int trap, std::uint32_t error, bool own_fault = false,
                               const std::uint16_t* gate_cs = nullptr, std::uint32_t gate_eip = 0);
    // A page fault inside the emulator (_M_pgflt_in_em): trap 14 with the address.
    klv_trap_action pgflt_in_em(std::uint32_t address, bool own_fault = false)
    {
        return pm_deliver(14, address, own_fault);
    }
    // A trap whose vector has an installed emulator gate goes to that gate.
    bool emulator_gate(klv_trap_action& action);

    klv_trap_action idle();
    klv_trap_action protected_mode();
    klv_trap_action guest_protected_mode();
    klv_trap_action guest_fast_path(klv_pm_result r);
    klv_trap_action emulator_request();
    klv_trap_action port_io(std::uint8_t opcode, std::uint32_t length);
    klv_trap_action general_protection();
    klv_trap_action invalid_opcode();
    klv_trap_action instruction_monitor();
    klv_trap_action other_trap();
};

klv_trap_action trap_work::pm_deliver(int trap, std::uint32_t error, bool own_fault, const std::uint16_t* gate_cs,
                                      std::uint32_t gate_eip)
{
    f = f0;
    s = state_of(vm);
    v86::PmTarget t;
    t.set = gate_cs ? true : (vm->emi_cs & 0xFFFC) != 0 && vm->emi_eip != 0;
    t.handler_cs = gate_cs ? *gate_cs : vm->emi_cs;
    t.handler_eip = gate_cs ? gate_eip : vm->emi_eip;
    t.em_cs = vm->em_cs;
    t.em_ss = vm->em_ss;
    t.em_esp = vm->em_esp;
    // The emulator faulting again at the very place of its last own fault
    // has not mended it: a fault storm, which ends the VM. Interrupts and
    // deferred traps delivered to it are not its faults.
    const bool self = own_fault && v86::in_emulator(f, vm->em_cs);
    if (self && vm->em_self_set && vm->em_self_eip == f.tf_eip && vm->em_self_esp == f.tf_esp &&
        vm->em_self_trap == f.tf_trapno)
        return end("the emulator faults again at the same place");
    v86::EmOutcome o = v86::pmdeliverint(f, s, mem, t, trap, error, vm->v_wincr2);
    if (!o.delivered)
        return end(o.reason ? o.reason : "protected-mode code cannot take the trap");
    if (self)
        under_lock(vm, [&] {
            vm->em_self_set = 1;
            vm->em_self_eip = f0.tf_eip;
            vm->em_self_esp = f0.tf_esp;
            vm->em_self_trap = f0.tf_trapno;
        });
    klv_emu_gates_installed(vm, true);
    return resume();
}

bool trap_work::emulator_gate(klv_trap_action& action)
{
    std::uint16_t cs = 0;
    std::uint32_t eip = 0;
    if (!klv_emu_gate_for(vm, f0.tf_trapno, cs, eip))
        return false;
    action = pm_deliver(int(f0.tf_trapno), f0.tf_err, true, &cs, eip);
    return true;
}

// HLT and the F86 idle request: sleep until an interrupt, unless the flag
// words say yield or the guest could never be woken.
klv_trap_action trap_work::idle()
{
    v86::IdleDecision d = v86::idle_decision(mem, true, vm->v_state, s.v_flags);
    switch (d.action) {
    case v86::IdleAction::stop:
        return end(d.message, unsigned(d.v_state));
    case v86::IdleAction::yield:
        return resume();
    case v86::IdleAction::sleep:
        if (d.clihlt)
            s.v_flags |= v86::VF_IF;
        store_state(vm, s);
        return klv_trap_action::idle;
    }
    return resume();
}

// Traps of protected-mode code: so far only the emulator's own code runs
// there. Its INT 22h requests and host calls come as general protection
// (their gates are not open to ring 3); any other trap goes to an emulator
// gate of call 23 for its vector, else to the emulator's interrupt entry.
klv_trap_action trap_work::protected_mode()
{
    if (!v86::in_emulator(f, vm->em_cs))
        return guest_protected_mode();
    if (f.tf_trapno == 13 && f.tf_err == 0x22u * 8 + 2) {
        under_lock(vm, [&] { vm->em_self_set = 0; });
        return emulator_request();
    }
    if (f.tf_trapno == 13 && f.tf_err == EM_HOSTCALL_VECTOR * 8u + 2) {
        f.tf_eip += 2;
        return klv_trap_action::emulator_call;
    }
    // The emulator writing the guest's LDT meets its read-only pages as the
    // guest does; with guest paging its accesses to guest memory fault in
    // through the guest's tables (as the guest's supervisor).
    bool guest_step = false;
    if (f.tf_trapno == 1 && klv_mldt_write_end(vm, f, &guest_step) && !guest_step)
        return resume();
    if (f.tf_trapno == 14 && klv_mldt_write_begin(vm, f, f.tf_err, vm->cpu_fault_addr))
        return resume();
    if (f.tf_trapno == 14 && _M_vpg_resolve(vm, f.tf_err & ~PF_USER, vm->cpu_fault_addr))
        return resume();
    klv_trap_action a;
    if (emulator_gate(a))
        return a;
    if ((vm->emi_cs & 0xFFFC) == 0 || vm->emi_eip == 0)
        return end("the emulator itself faulted");
    if (f.tf_trapno == 14)
        return pgflt_in_em(vm->cpu_fault_addr, true);
    return pm_deliver(int(f.tf_trapno), f.tf_err, true);
}

// Traps of the guest's own protected-mode code. Its page faults go through
// the VM page-fault handler (the guest's level, not the CPU's, says whether
// the access is a user one); what is not resolved there is posted and reaches
// the emulator on the way back, as every other trap does now.
klv_trap_action trap_work::guest_protected_mode()
{
    klv_trap_action a;
    if (f.tf_trapno == 1) {
        bool guest_step = false;
        if (klv_mldt_write_end(vm, f, &guest_step) && !guest_step)
            return resume();
    }
    if (f.tf_trapno == 14 && klv_mldt_write_begin(vm, f, f.tf_err, vm->cpu_fault_addr))
        return resume();
    if (f.tf_trapno == 13 && klv_mldt_complete_ss(vm, f))
        return resume();
    // The fast paths change the record themselves: what they finish resumes
    // without the monitor's state.
    if (f.tf_trapno == 13 || f.tf_trapno == 10) {
        klv_pm_result r = f.tf_trapno == 13 ? _M_do_pmchecks(vm, f) : _M_inv_tss(vm, f);
        if (r != klv_pm_result::general)
            return guest_fast_path(r);
    }
    if (f.tf_trapno == 6) {
        const int r = _M_pminvemu(vm, f);
        if (r == 2)
            return klv_trap_action::idle;
        if (r == 1)
            return klv_trap_action::resume;
    }
    if (f.tf_trapno == 14) {
        std::uint32_t err = f.tf_err;
        const int level = klv_mldt_guest_dpl(vm, static_cast<std::uint16_t>(f.tf_cs));
        if (level == 1 || level == 2)
            err &= ~PF_USER;
        if (_M_vpg_pgfault(vm, err, vm->cpu_fault_addr, 1) == 0)
            return resume();
        if (emulator_gate(a))
            return a;
        (void)_M_win_pgfault(vm, vm->cpu_fault_addr, err);
        return resume();
    }
    if (emulator_gate(a))
        return a;
    return pm_deliver(int(f.tf_trapno), f.tf_err);
}

klv_trap_action trap_work::guest_fast_path(klv_pm_result r)
{
    switch (r) {
    case klv_pm_result::resume:
        // An IRET to V86 mode: V86 code runs without the emulator's gates.
        if (trap_frame_is_v86(f))
            klv_emu_gates_installed(vm, false);
        return klv_trap_action::resume;
    case klv_pm_result::idle:
        return klv_trap_action::idle;
    case klv_pm_result::step: {
        // The single-step trap after the emulated instruction, on its frame.
        trap_work after(vm, f, reason, reason_len);
        return after.pm_deliver(1, 0);
    }
    case klv_pm_result::stop:
        return end("a port's device refused the access");
    case klv_pm_result::general:
        break;
    }
    return pm_deliver(int(f0.tf_trapno), f0.tf_err);
}

// INT 22h from the emulator; the function is AX.
klv_trap_action trap_work::emulator_request()
{
    f.tf_eip += 2;
    switch (f.tf_eax & 0xFFFF) {
    case 2: {
        v86::EmReturn r = v86::em_return(f, s, mem);
        if (!r.resumed)
            return end(r.reason);
        under_lock(vm, [&] {
            vm->v_wincr0 = s.v_wincr0;
            vm->v_wincr2 = r.v_wincr2;
            if (trap_frame_is_v86(f)) {
                if (r.single_step_flag)
                    vm->v_modeflags |= 128;
                else
                    vm->v_modeflags &= ~128u;
            }
        });
        store_state(vm, s);
        // Protected-mode code runs with the emulator's gates, V86 code without.
        klv_emu_gates_installed(vm, !trap_frame_is_v86(f));
        if (r.reenable_ints && vm->hooks) {
            vm_regs regs = klv_regs_of(f);
            _M_reenable_ints(vm->hooks, &regs);
        }
        return klv_trap_action::resume;
    }
    case 4:
        s.v_flags |= v86::VF_IF;
        store_state(vm, s);
        return klv_trap_action::idle;
    case 3:  // the floating-point error line
        if (vm->irq13)
            _M_vmirq(static_cast<vpistr*>(vm->irq13), 13, 0);
        return resume();
    case 5:
        irbits_atomic(vm).fetch_or(IR_HOLD);
        return resume();
    case 6:
        irbits_atomic(vm).fetch_and(~IR_HOLD);
        return resume();
    case 7:  // the emulator owns the FPU (no FPU is granted to a VM here)
    case 8:
        under_lock(vm, [&] {
            if ((f.tf_eax & 0xFFFF) == 7)
                vm->v_modeflags |= 64;
            else
                vm->v_modeflags &= ~64u;
        });
        return resume();
    case 9:
        f.tf_eax = vm->fpu_status;
        return resume();
    default:
        return resume();
    }
}

// The TSS map lets the guest at the real port: then the port goes to the
// model bus, else to its device.
bool direct_port(const vm86p* vm, std::uint32_t port, std::uint32_t size)
{
    return klv_tss_port_granted(vm, port, size);
}

// A decoded port instruction, IP past it (`length` bytes with its prefixes),
// to the I/O monitor, which takes IP at the opcode and the opcode's address.
klv_trap_action trap_work::port_io(std::uint8_t opcode, std::uint32_t length)
{
    store_state(vm, s);
    if (!vm->hooks || !vm->dev.io_table)
        return end("port I/O before the VM's port table exists");
    const std::uint32_t oplen = (opcode >= 0xE4 && opcode <= 0xE7) ? 2 : 1;
    if (length < oplen || length - oplen > sizeof(iomon_prefix::bytes))
        return end("port instruction of bad length %u", length);
    vm_regs r = klv_regs_of(f);
    r.eip = (f.tf_eip - oplen) & 0xFFFF;
    const std::uint32_t linear = r.cs * 16 + r.eip;
    iomon_prefix p;
    p.count = length - oplen;
    for (std::uint32_t i = 0; i < p.count; ++i) {
        std::uint32_t ip = (r.eip - p.count + i) & 0xFFFF;
        if (!klv_vm_linear_read(vm, r.cs * 16 + ip, &p.bytes[i], 1))
            return end("cannot read the port instruction");
    }
    p.rep_count = f.tf_ecx & 0xFFFF;
    std::uint32_t port = 0;
    if (oplen == 2) {
        std::uint8_t b = 0;
        (void)klv_vm_linear_read(vm, linear + 1, &b, 1);
        port = b;
    } else {
        port = f.tf_edx & 0xFFFF;
    }
    const std::uint32_t size = (opcode == 0xE4 || opcode == 0xE6 || opcode == 0xEC || opcode == 0xEE ||
                                opcode == 0x6C || opcode == 0x6E) ? 1 : 2;
    int mode = direct_port(vm, port, size) ? 2 : 3;
    if (!_M_iomon(vm->hooks, mode, opcode, linear, &r, &p))
        return end("the I/O monitor refused port %#x", port);
    regs_to(f, r);
    s = state_of(vm);
    return after_emulation();
}

klv_trap_action trap_work::general_protection()
{
    v86::GpResult g = v86::gp_fast_path(f, s, mem);
    switch (g.action) {
    case v86::GpAction::resume:
    case v86::GpAction::deliver_pending:  // the return-to-user check takes it
        return resume();
    case v86::GpAction::single_step:
        return reflect(1);
    case v86::GpAction::idle:
        return idle();
    case v86::GpAction::cursor_port:
        // The display's cursor hook takes the position (AH row byte, AL
        // column byte); without one the port goes to its device.
        if (vm->cursor_hook && vm->cursor_hook(vm, static_cast<int>(f.tf_eax & 0xFFFF)) != 0)
            return after_emulation();
        [[fallthrough]];
    case v86::GpAction::port_io: {
        std::uint8_t op = 0;
        (void)klv_vm_linear_read(vm, v86::code_address(f0), &op, 1);
        return port_io(op, (op >= 0xE4 && op <= 0xE7) ? 2 : 1);
    }
    case v86::GpAction::reenable_ints:
        store_state(vm, s);
        if (vm->hooks) {
            vm_regs r = klv_regs_of(f);
            _M_reenable_ints(vm->hooks, &r);
        }
        return g.then == v86::GpAction::single_step ? reflect(1) : resume();
    case v86::GpAction::debug_trap:
        return reflect(3);
    case v86::GpAction::monitor:
    case v86::GpAction::full_path:
        f = f0;
        s = state_of(vm);
        return instruction_monitor();
    case v86::GpAction::to_emulator:
        return to_emulator(13, f0.tf_err);
    case v86::GpAction::guest_task:
        return end("the guest's own V86 task is not supported");
    case v86::GpAction::pm_checks:
        break;
    }
    return end("general protection in protected mode");
}

klv_trap_action trap_work::instruction_monitor()
{
    v86::MonResult m = v86::vmonitor(f, s, mem);
    switch (m.action) {
    case v86::MonAction::handled:
        return after_emulation();
    case v86::MonAction::io:
        return port_io(m.opcode, m.io.length);
    case v86::MonAction::forward_trap:
        return to_emulator(int(f0.tf_trapno), f0.tf_err);
    case v86::MonAction::gp_to_emulator:
        return to_emulator(13, f0.tf_err);
    case v86::MonAction::fetch_fault:
        return end("the instruction could not be read");
    case v86::MonAction::stop_unknown:
        cmn_err(CE_WARN, m.message, m.message_arg);
        return end(m.message, m.message_arg);
    case v86::MonAction::not_handled:
        break;
    }
    return end(m.message ? m.message : v86::MSG_TRAP_FAILURE);
}

klv_trap_action trap_work::invalid_opcode()
{
    v86::UdResult u = v86::ud_trap(f, s, mem);
    if (u.single_step && (u.action == v86::UdAction::f86_idle || u.action == v86::UdAction::resume ||
                          u.action == v86::UdAction::f86_server_wait)) {
        if (u.step_to_emulator)
            return to_emulator(1, 0);
        return reflect(1);
    }
    switch (u.action) {
    case v86::UdAction::f86_idle:
        return idle();
    case v86::UdAction::f86_server_wait:
        klv_server_wait(vm);
        return resume();
    case v86::UdAction::resume:
        return resume();
    case v86::UdAction::reflect:
        return reflect(6);
    case v86::UdAction::monitor:
        f = f0;
        return instruction_monitor();
    case v86::UdAction::to_emulator:
        return to_emulator(6, 0);
    case v86::UdAction::host:
        return to_host();
    case v86::UdAction::to_windows:
        return end("invalid opcode for a Windows guest");
    case v86::UdAction::pm_invalid_opcode:
        break;
    }
    return end("invalid opcode in protected mode");
}

klv_trap_action trap_work::other_trap()
{
    v86::TrapContext c;
    c.v_wincr0 = vm->v_wincr0;
    c.v_modeflags = vm->v_modeflags;
    c.fpu_granted = vm->fpu_granted != 0;
    switch (v86::vm86_trap_action(f, c)) {
    case v86::TrapAction::reflect:
        if (trap_frame_is_v86(f))
            return reflect(int(f.tf_trapno));
        return pm_deliver(int(f.tf_trapno), f.tf_err);
    case v86::TrapAction::to_emulator:
        return to_emulator(int(f.tf_trapno), f.tf_err);
    case v86::TrapAction::host:
        return to_host();
    case v86::TrapAction::shutdown:
        return end("general protection: the VM is shut down");
    default:
        return end("the trap is not handled");
    }
}

// The return-to-user hook's work, done on the record and its devices.
class return_hooks final : public v86::ReturnHooks {
public:
    explicit return_hooks(vm86p* vm) : vm_(vm) {}

    void run_ppi_queue() override { _M_run_ppi_queue(vm_); }
    // The clock's callout stops while the VM is off its processor; the
    // switch-in asks for it again.
    void rearm_clock() override
    {
        vm_hooks* h = vm_->hooks;
        if (!h || !vtimer_of(h))
            return;
        vm_lock_guard g(h);
        vm_devfields& d = h->dev();
        if (d.timeout_id == 0 && h->v_state() <= VMS_RUNNING) {
            d.timeout_id = h->timeout(_M_klvvclkintr, d.v_clk_inter ? d.v_clk_inter : 1);
            if (d.timeout_id == 0)
                h->cmn_err(VMLOG_NOTE, "Timeout call by Kelvo386 failed.\n");
        }
    }
    // The devices' own entries (8259, re-arm) take the VM lock themselves;
    // the catch-up expects it held, as the clock callout does.
    void clock_catchup() override
    {
        if (!vm_->hooks)
            return;
        vm_lock_guard g(vm_->hooks);
        _M_vclk_catchup(vm_->hooks);
    }
    void ega_ports(bool on) override { _M_vega_ports(vm_, on ? 1 : 0); }
    void unmap_screen() override { _M_unmap_screen(vm_); }
    void display_request() override { _M_vdsp_request(vm_); }
    void map_screen() override { _M_map_screen(vm_); }
    void shadow_ldt_cleanup() override { _M_mldt_cleanup(vm_); }
    void page_ager() override { _M_vpg_ager_process(vm_); }
    void run_process_events() override { klv_vm_run_events(vm_, v86::CO_EVENT1); }
    bool wait_resume() override
    {
        if (!vm_->resume_cv || !vm_->vm86lock)
            return true;
        pl_t pl = _M_klvlock(vm_->vm86lock, plhi);
        bool ok = true;
        // Any of the hold bits keeps the VM off its processor (waiting only on
        // the suspend bit left the return check spinning on the others).
        while ((vm_->irbits & IR_HELD) && !vm_->cpu_stop)
            if (_M_klvcv_wait_sig(vm_->resume_cv, vm_->vm86lock)) {
                ok = false;
                break;
            }
        _M_klvunlock(vm_->vm86lock, pl);
        return ok;
    }
    int getvec() override
    {
        v8259_pair* p = vm_->hooks ? vpic_pair(vm_->hooks) : nullptr;
        irq_ = -1;
        return p ? _M_getvec(&p->master, &irq_) : -1;
    }
    void set_hwints_retaddr(const trap_frame& f) override
    {
        if (!vm_->hooks)
            return;
        vm_regs r = klv_regs_of(f);
        _M_set_hwints_retaddr(vm_->hooks, &r, irq_);
    }
    void deliver_fault(trap_frame& f, int trap, std::uint32_t error) override
    {
        char why[160];
        trap_work w(vm_, f, why, sizeof why);
        klv_trap_action a = trap_frame_is_v86(f) ? w.to_emulator(trap, error) : w.pm_deliver(trap, error);
        if (a == klv_trap_action::end_vm)
            stop(why);
    }
    // A fault or interrupt for the guest's own protected-mode code goes
    // through its IDT image; what it cannot take goes to the emulator.
    bool to_windows(trap_frame& f, int vector, std::uint32_t error) override
    {
        if (trap_frame_is_v86(f) || v86::in_emulator(f, vm_->em_cs))
            return false;
        if (vector == 14)
            return _M_pmflt_to_windows(vm_, f, 14, 1, error) == 0;
        return _M_pmenh_int2win(vm_, f, std::uint32_t(vector) | PMI_NOCHECK) == 0;
    }
    void stop_vm() override { stop("the return to the guest failed"); }
    void log_warning(const char* message) override { cmn_err(CE_WARN, "%s", message); }

    const char* stopped() const { return stopped_ ? why_ : nullptr; }

private:
    void stop(const char* why)
    {
        if (stopped_)
            return;
        stopped_ = true;
        std::snprintf(why_, sizeof why_, "%s", why);
    }

    vm86p* vm_;
    int irq_ = -1;
    bool stopped_ = false;
    char why_[160] = {};
};

} // namespace

klv_trap_action klv_dispatch_trap(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len)
{
    trap_work w(vm, f, reason, reason_len);
    if (!trap_frame_is_v86(f)) {
        klv_trap_action a = w.protected_mode();
        // The CPU sees the guest's LDT through the view of the level it
        // resumes at.
        if (a == klv_trap_action::resume && !trap_frame_is_v86(f) && !v86::in_emulator(f, vm->em_cs))
            klv_mldt_set_view(vm, klv_mldt_level_of(vm, static_cast<std::uint16_t>(f.tf_cs)));
        return a;
    }
    klv_trap_action gated;
    if (f.tf_trapno != 14 && w.emulator_gate(gated))
        return gated;
    switch (f.tf_trapno) {
    case 13:
        return w.general_protection();
    case 14:
        // A write to a tracked page (or a page the guest may reach after
        // all): resolved, the guest runs the instruction again.
        if ((vm->v_modeflags & (VMF_PAGING | VMF_TRACKING)) &&
            _M_vpg_pgfault(vm, f.tf_err, vm->cpu_fault_addr, 1) == 0)
            return w.resume();
        if (w.emulator_gate(gated))
            return gated;
        return w.other_trap();
    case 6:
        return w.invalid_opcode();
    default:
        return w.other_trap();
    }
}

klv_trap_action _M_pmdeliverint(vm86p* vm, trap_frame& f, int trap, std::uint32_t error, char* reason,
                                std::size_t reason_len)
{
    trap_work w(vm, f, reason, reason_len);
    return w.pm_deliver(trap, error);
}

klv_trap_action _M_pgflt_in_em(vm86p* vm, trap_frame& f, std::uint32_t address, char* reason,
                               std::size_t reason_len)
{
    trap_work w(vm, f, reason, reason_len);
    return w.pgflt_in_em(address);
}

int klv_trap_signal(const trap_frame& f)
{
    switch (f.tf_trapno) {
    case 0:
    case 16:
        return SIGFPE;
    case 1:
    case 3:
        return SIGTRAP;
    case 6:
        return SIGILL;
    case 17:
    case 18:
        return SIGBUS;
    default:
        return SIGSEGV;
    }
}

void klv_queue_fault(vm86p* vm, int fault, std::uint32_t error)
{
    under_lock(vm, [&] {
        vm->fault_pending = 1;
        vm->pending_fault = fault;
        vm->pending_fault_err = error;
    });
    klv_idle_wake(vm);
    vki_post_event(vm);
}

namespace {

// A queued fault goes to the emulator (V86) or the protected-mode code.
klv_trap_action deliver_queued_fault(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len)
{
    int fault = 0;
    std::uint32_t error = 0;
    bool pending = false;
    under_lock(vm, [&] {
        pending = vm->fault_pending != 0;
        vm->fault_pending = 0;
        fault = vm->pending_fault;
        error = vm->pending_fault_err;
    });
    if (!pending)
        return klv_trap_action::resume;
    trap_work w(vm, f, reason, reason_len);
    return trap_frame_is_v86(f) ? w.to_emulator(fault, error) : w.pm_deliver(fault, error);
}

} // namespace

namespace {

// The guest's code resumes under the LDT view of its level; a frame the CPU
// then cannot load comes back from the back end (_M_km_gptrap).
klv_trap_action resume_checked(vm86p* vm, trap_frame& f, char*, std::size_t)
{
    if (!trap_frame_is_v86(f) && !v86::in_emulator(f, vm->em_cs))
        klv_mldt_set_view(vm, klv_mldt_level_of(vm, static_cast<std::uint16_t>(f.tf_cs)));
    return klv_trap_action::resume;
}

} // namespace

klv_trap_action klv_before_resume(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len)
{
    if (__atomic_load_n(&vm->fault_pending, __ATOMIC_SEQ_CST) &&
        deliver_queued_fault(vm, f, reason, reason_len) == klv_trap_action::end_vm)
        return klv_trap_action::end_vm;
    if (irbits_of(vm) == 0)
        return resume_checked(vm, f, reason, reason_len);
    vm_linear mem(vm);
    v86::V86State s = state_of(vm);
    v86::ReturnContext ctx{irbits_atomic(vm)};
    ctx.v_wincr2 = vm->v_wincr2;
    ctx.v_pferr = vm->v_pferr;
    ctx.saved_error = vm->v_ldtwaddr;
    ctx.em_cs = vm->em_cs;
    ctx.display_tracking = (__atomic_load_n(&vm->vm86_flags, __ATOMIC_RELAXED) & VM86F_DSPTRACK) != 0;
    return_hooks hooks(vm);
    v86::ReturnResult r = v86::chkvm86ints(f, s, mem, ctx, hooks);
    store_state(vm, s);
    if (const char* why = hooks.stopped()) {
        std::snprintf(reason, reason_len, "%s", why);
        return klv_trap_action::end_vm;
    }
    // A VM that stops runs on without interrupts until its emulator, told
    // with fault 17, ends it.
    if (r == v86::ReturnResult::stopped && !(irbits_of(vm) & IR_STOPPED)) {
        std::snprintf(reason, reason_len, "the VM was stopped");
        return klv_trap_action::end_vm;
    }
    return resume_checked(vm, f, reason, reason_len);
}

int klv_idle_sleep(vm86p* vm)
{
    // Kind-1 process events queued for the idle path run first, outside the lock.
    if (vm->irbits & IR_PEV1)
        klv_vm_run_events(vm, v86::CO_EVENT1);
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    int err = 0;
    auto interrupt_ready = [vm] { return ((vm->irbits & IR_VINT) && (vm->v_flags & v86::VF_IF)) || vm->fault_pending; };
    // A wake-up that came while the VM was between two sleeps is not lost.
    bool woken = vm->idle_wake_pending;
    vm->idle_wake_pending = 0;
    if (!woken && vm->v_state == VM_RUNNING && !vm->cpu_stop && !interrupt_ready()) {
        vm->v_state = VM_SLEEPING;
        while (vm->v_state == VM_SLEEPING && !vm->cpu_stop && !interrupt_ready()) {
            if (_M_klvcv_wait_sig(vm->cv[CV_START], vm->vm86lock)) {
                err = EINTR;
                break;
            }
        }
        if (vm->v_state == VM_SLEEPING)
            vm->v_state = VM_RUNNING;
    }
    _M_klvunlock(vm->vm86lock, pl);
    return err;
}

void klv_idle_wake(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool sleeping = vm->v_state == VM_SLEEPING;
    if (sleeping)
        vm->v_state = VM_RUNNING;
    else if (vm->v_state == VM_RUNNING)
        vm->idle_wake_pending = 1;
    _M_klvunlock(vm->vm86lock, pl);
    if (sleeping)
        _M_klvcv_wakeup(vm->cv[CV_START]);
}

void klv_server_wait(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (!(vm->vm86_flags & VM86F_DSPTRACK)) {
        _M_klvunlock(vm->vm86lock, pl);
        return;
    }
    bool server_waits = vm->vm86_flags & VM86F_SERVER_WAITS;
    vm->vm86_flags &= ~VM86F_SERVER_WAITS;
    bool no_wait = vm->vm86_flags & VM86F_NO_SERVER_WAIT;
    _M_klvunlock(vm->vm86lock, pl);
    if (server_waits)
        _M_klvcv_wakeup(vm->cv[CV_DSPDIRTY]);
    if (no_wait)
        return;
    if (vm->irbits & IR_PEV1)
        klv_vm_run_events(vm, v86::CO_EVENT1);

    // As with the idle sleep, a signal to the VM process ends the wait (the
    // guest goes on past the request) without stopping the VM.
    pl = _M_klvlock(vm->vm86lock, plhi);
    vm->vm86_flags |= VM86F_VM_WAITS;
    while ((vm->vm86_flags & VM86F_VM_WAITS) && vm->v_state <= VM_RUNNING && !vm->cpu_stop)
        if (_M_klvcv_wait_sig(vm->cv[CV_DSPWAIT], vm->vm86lock))
            break;
    vm->vm86_flags &= ~VM86F_VM_WAITS;
    _M_klvunlock(vm->vm86lock, pl);
}

void klv_server_done(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool waiting = vm->vm86_flags & VM86F_VM_WAITS;
    vm->vm86_flags &= ~VM86F_VM_WAITS;
    _M_klvunlock(vm->vm86lock, pl);
    if (waiting)
        _M_klvcv_wakeup(vm->cv[CV_DSPWAIT]);
}
