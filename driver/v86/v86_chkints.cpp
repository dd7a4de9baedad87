// The return-to-user hook: pending request bits in their fixed order, one
// kind of work per pass, then the faults and the virtual interrupt.
#include "driver/v86/v86_emulator.h"
#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

enum : uint32_t {
    IR_VINT = 0x1,
    IR_SUSPEND = 0x2,
    IR_EGA_ON = 0x8,
    IR_EGA_OFF = 0x10,
    IR_HOLD2 = 0x20,
    IR_EVENTS1 = 0x40,
    IR_PPI = 0x200,
    IR_HOLD_INTS = 0x400,
    IR_CATCHUP = 0x800,
    IR_PAGEFAULT = 0x1000,
    IR_DISPLAY = 0x4000,
    IR_MAP = 0x8000,
    IR_UNMAP = 0x10000,
    IR_REARM = 0x20000,
    IR_FPU = 0x40000,
    IR_STOPPED = 0x80000,
    IR_LDT = 0x100000,
    IR_HOLD3 = 0x200000,
    IR_AGER = 0x400000,
    IR_INT21 = 0x1000000,
};
// While one of these is set, one_pass() calls wait_resume().
constexpr uint32_t IR_HOLD = IR_SUSPEND | IR_HOLD2 | IR_HOLD3;
// Any of these bits still set after a pass asks for another one. IR_EVENTS1 is absent, so an event
// request alone does not keep the loop going.
constexpr uint32_t IR_LOOP = IR_PPI | IR_REARM | IR_CATCHUP | IR_EGA_ON | IR_EGA_OFF | IR_UNMAP | IR_DISPLAY |
                             IR_MAP | IR_LDT | IR_AGER | IR_HOLD;
constexpr uint32_t WINCR0_PE = 1;
constexpr uint32_t ALIAS_BASE = 0xB1000000;

// Clear `bit`; true when it was set.
bool take(std::atomic<uint32_t>& irbits, uint32_t bit) { return irbits.fetch_and(~bit) & bit; }

// Step 1, one pass. False when the VM is to stop (a signal during the resume wait).
enum class Pass { again, done, stop_bit, signal };

// take() clears a bit before its hook runs, so a request raised again during the hook stays
// visible and is not lost.
Pass one_pass(ReturnContext& ctx, ReturnHooks& hooks) {
    auto& ir = ctx.irbits;
    if (take(ir, IR_PPI))
        hooks.run_ppi_queue();
    // Either clock request ends the pass early. With IR_REARM, IR_CATCHUP and IR_MAP set, the
    // first pass rearms, the second catches up and the third maps.
    if (take(ir, IR_REARM)) {
        hooks.rearm_clock();
    } else if (take(ir, IR_CATCHUP)) {
        hooks.clock_catchup();
    } else {
        if (take(ir, IR_EGA_ON))
            hooks.ega_ports(true);
        if (take(ir, IR_EGA_OFF))
            hooks.ega_ports(false);
        if (take(ir, IR_UNMAP))
            hooks.unmap_screen();
        // Tested between unmapping and mapping: a stopping VM still gives up its screen but is not
        // given one.
        if (ir.load() & IR_STOPPED)
            return Pass::stop_bit;
        // The bit is taken even when tracking is off; left set, it would make IR_LOOP repeat the
        // pass forever.
        if (take(ir, IR_DISPLAY) && ctx.display_tracking)
            hooks.display_request();
        if (take(ir, IR_MAP))
            hooks.map_screen();
        while (take(ir, IR_LDT))
            hooks.shadow_ldt_cleanup();
        while (take(ir, IR_AGER))
            hooks.page_ager();
        if (ir.load() & IR_HOLD) {
            if (take(ir, IR_EVENTS1))
                hooks.run_process_events();
            // The hold bits are read again because process events ran in between. They are not
            // cleared here, so if one is still set after the wait, the next pass waits again.
            if ((ir.load() & IR_HOLD) && !hooks.wait_resume())
                return Pass::signal;
        }
    }
    return (ir.load() & IR_LOOP) ? Pass::again : Pass::done;
}

// The interrupted frame picks the receiver. V86 code with virtual PE set goes to to_windows(),
// without it only a warning is logged. In protected mode, faults of the emulator itself and those
// above ALIAS_BASE go straight to deliver_fault(); the rest try to_windows() first and fall back
// to it. With em_cs zero, ring 1 counts as the emulator.
void pending_page_fault(trap_frame& f, V86State& s, ReturnContext& ctx, ReturnHooks& hooks) {
    if (trap_frame_is_v86(f)) {
        if (s.v_wincr0 & WINCR0_PE)
            hooks.to_windows(f, 14, ctx.v_pferr);
        else
            hooks.log_warning(MSG_CHK_FAILURE);
    } else if (ctx.em_cs ? in_emulator(f, ctx.em_cs) : (f.tf_cs & 3) == 1) {  // the emulator itself
        hooks.deliver_fault(f, 14, ctx.v_wincr2);
    } else if (ctx.v_wincr2 > ALIAS_BASE) {
        hooks.deliver_fault(f, 14, ctx.v_pferr);
    } else if (!hooks.to_windows(f, 14, ctx.v_pferr)) {
        hooks.deliver_fault(f, 14, ctx.v_pferr);
    }
}

void virtual_interrupt(trap_frame& f, V86State& s, LinearMemory& mem, ReturnContext& ctx, ReturnHooks& hooks) {
    if (trap_frame_is_v86(f)) {
        int vector = hooks.getvec();
        if (vector < 0) {
            ctx.bad_vectors++;
            return;
        }
        // Called while the frame still holds the interrupted address, since delivery redirects it.
        hooks.set_hwints_retaddr(f);
        if (s.v_wincr0 & WINCR0_PE)
            hooks.to_windows(f, vector, 1);
        else if (!deliver_int(f, s, mem, vector))
            hooks.stop_vm();
        return;
    }
    unsigned cpl = f.tf_cs & 3;
    // Rings 0 and 1 are not interrupted; returning before getvec() leaves the vector unfetched and
    // IR_VINT untouched.
    if (cpl < 2)
        return;
    // A frame stopped exactly at sti_ip gets fault 18 in place of the interrupt, whose vector is
    // not fetched yet. The mark works once: it is cleared on both paths.
    if (s.sti_ip != 0 && s.sti_ip == f.tf_eip) {
        s.sti_ip = 0;
        hooks.deliver_fault(f, 18, 0);
        return;
    }
    s.sti_ip = 0;
    int vector = hooks.getvec();
    if (vector < 0) {
        ctx.bad_vectors++;
        return;
    }
    hooks.set_hwints_retaddr(f);
    if (!hooks.to_windows(f, vector, 1))
        hooks.deliver_fault(f, vector, 0);
}

} // namespace

ReturnResult chkvm86ints(trap_frame& f, V86State& s, LinearMemory& mem, ReturnContext& ctx, ReturnHooks& hooks) {
    auto& ir = ctx.irbits;
    for (;;) {
        Pass p = one_pass(ctx, hooks);
        if (p == Pass::signal) {
            hooks.stop_vm();
            return ReturnResult::stopped;
        }
        if (p != Pass::again)
            break;
    }
    // A pending page fault goes ahead of the stop. With both bits set the fault is handled and the
    // call returns resume, but IR_STOPPED stays set for a later call.
    if ((ir.load() & IR_STOPPED) && !(ir.load() & IR_PAGEFAULT))
        return ReturnResult::stopped;
    if (take(ir, IR_INT21))
        hooks.deliver_fault(f, 21, ctx.saved_error);
    if (take(ir, IR_PAGEFAULT))
        pending_page_fault(f, s, ctx, hooks);
    if (take(ir, IR_FPU))
        hooks.deliver_fault(f, 16, 0);
    // The guest's virtual IF decides, not the EFLAGS in the frame. When a condition fails, IR_VINT
    // stays set and a later call tries again.
    if ((ir.load() & IR_VINT) && (s.v_flags & VF_IF) && !(ir.load() & IR_HOLD_INTS) && !ctx.debugger_stepping)
        virtual_interrupt(f, s, mem, ctx, hooks);
    return ReturnResult::resume;
}

} // namespace v86
