// The dispatch of a trap by its number, and the entry of the idle sleep.
#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

constexpr uint32_t WINCR0_PE = 1, WINCR0_EM = 4, WINCR0_TS = 8;
constexpr uint32_t MODE_EMULATOR_FPU = 64, MODE_SINGLE_STEP = 128;

// Reflect: a V86 frame goes to the emulator when the guest is Windows in
// enhanced mode or forwarding was chosen, else into the DOS program.
TrapAction reflect(const trap_frame& f, const TrapContext& c, bool forward) {
    if (trap_frame_is_v86(f) && (forward || (c.v_wincr0 & WINCR0_PE)))
        return TrapAction::to_emulator;
    return TrapAction::reflect;
}

} // namespace

TrapAction vm86_trap_action(const trap_frame& f, const TrapContext& c) {
    const bool v86 = trap_frame_is_v86(f);
    const bool pe = (c.v_wincr0 & WINCR0_PE) != 0;
    switch (f.tf_trapno) {
    case 1:
    case 3:
        if (c.kerndbg != 0)
            return TrapAction::debugger;
        if (f.tf_trapno == 1 && v86 && (c.v_modeflags & MODE_SINGLE_STEP) && !pe)
            return TrapAction::to_emulator;
        return reflect(f, c, false);
    case 2:
    case 8:
    case 14:
    case 17:
    case 18:
        return TrapAction::host;
    case 6:
        return TrapAction::invalid_opcode;
    case 7:
        if ((c.v_modeflags & MODE_EMULATOR_FPU) || (c.v_wincr0 & (WINCR0_EM | WINCR0_TS)) || !c.has_fpu)
            return reflect(f, c, true);
        return c.fpu_granted ? TrapAction::fpu_clear_ts : TrapAction::fpu_grant;
    case 11:
        if (c.ldt_aflag == 2 && pe)
            return TrapAction::windows_first;
        return reflect(f, c, false);
    case 13:
        if (v86 && !pe)
            return TrapAction::shutdown;
        return reflect(f, c, false);
    case 16:
        return c.has_fpu ? TrapAction::fpu_error : TrapAction::host;
    default:
        return reflect(f, c, false);
    }
}

IdleDecision idle_decision(const LinearMemory& mem, bool is_vm, int v_state, uint32_t v_flags) {
    IdleDecision d;
    uint16_t flags = 0;
    (void)mem.read_u16(VM_FLAG_WORDS, flags);  // an unreadable word counts as 0
    if (!is_vm || v_state > 50) {
        d.action = IdleAction::stop;
        d.message = MSG_BAD_VSTATE;
        d.v_state = v_state;
        return d;
    }
    if (flags & VMF_YIELD) {
        d.action = IdleAction::yield;
        return d;
    }
    d.clihlt = (flags & VMF_CLIHLT) != 0;
    if (!d.clihlt && !(v_flags & VF_IF)) {
        d.action = IdleAction::stop;
        d.message = MSG_NO_WAKEUP;
    }
    return d;
}

} // namespace v86
