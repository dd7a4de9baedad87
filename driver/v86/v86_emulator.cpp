/*
 * Rewrites trap frames to switch between a guest and its protected-mode emulator. emvm86flt() and
 * pmdeliverint() store the interrupted state on the emulator's stack and point the frame at an
 * entry; em_return() loads a return block back into the frame. Virtual flags travel inside the
 * saved EFLAGS and are split off into V86State on return. The checks and the memory access come
 * before the first change, so a failed call leaves frame and state as they were.
 */
#include "driver/v86/v86_emulator.h"

#include <cstring>

#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

constexpr uint32_t WINCR0_PE = 1;

uint32_t sign_extend16(uint16_t v) { return uint32_t(int32_t(int16_t(v))); }

// The fault frame of `f` as the emulator sees it: the virtual flags in its
// EFLAGS, and the V86 segment words when the frame is a V86 one.
em_fault_frame fault_frame_of(const trap_frame& f, const V86State& s, int trap, uint32_t error, uint32_t v_wincr2) {
    em_fault_frame ef{};
    ef.ef_cr2 = v_wincr2;
    ef.ef_cr0 = s.v_wincr0;
    ef.ef_trapno = uint32_t(trap);
    ef.ef_err = error;
    ef.ef_eip = f.tf_eip;
    ef.ef_cs = f.tf_cs;
    ef.ef_eflags = (f.tf_eflags & ~EM_FRAME_VFLAGS) | (s.v_flags & EM_FRAME_VFLAGS);
    ef.ef_esp = f.tf_esp;
    ef.ef_ss = f.tf_ss;
    // For a protected-mode frame these words stay zero from the initialisation.
    if (trap_frame_is_v86(f)) {
        ef.ef_es = f.tf_v86_es;
        ef.ef_ds = f.tf_v86_ds;
        ef.ef_fs = f.tf_v86_fs;
        ef.ef_gs = f.tf_v86_gs;
    }
    return ef;
}

} // namespace

EmOutcome emvm86flt(trap_frame& f, V86State& s, LinearMemory& mem, const EmulatorEntry& entry, int trap,
                    uint32_t error, uint32_t v_wincr2) {
    if (trap < 0)
        return {false, "Kelvo: a negative trap for the emulator, stopping the VM"};
    if (!entry.set)
        return {false, "Kelvo: no emulator entry is set, stopping the VM"};
    em_fault_frame ef = fault_frame_of(f, s, trap, error, v_wincr2);
    uint32_t at = entry.esp - uint32_t(sizeof ef);
    // The size test comes first, so an address that wrapped below zero is never written to.
    if (entry.esp < sizeof ef || !mem.write(at, &ef, sizeof ef))
        return {false, "Kelvo: cannot write the fault frame on the emulator's stack, stopping the VM"};
    // Cleared only after fault_frame_of() has read v_flags, so the saved image shows the flags
    // from before the fault.
    s.v_flags &= ~VF_IF;
    f.tf_esp = at;
    f.tf_cs = sign_extend16(entry.cs);
    f.tf_eip = entry.eip;
    f.tf_ss = sign_extend16(entry.ss);
    // VM must go for CS to be taken as a selector; NT would turn the emulator's IRET into a task
    // return, and TF would single-step it.
    f.tf_eflags &= ~(EFL_VM | EFL_NT | EFL_TF);
    // protected-mode layout: the V86 segment words are no longer part of it
    f.tf_v86_es = f.tf_v86_ds = f.tf_v86_fs = f.tf_v86_gs = 0;
    return {true, nullptr};
}

bool in_emulator(const trap_frame& f, uint16_t em_cs) {
    // The mask ignores the privilege bits and the sign-extended upper half: 0x07 and 0x05 match. A
    // null em_cs matches nothing.
    return !trap_frame_is_v86(f) && (em_cs & 0xFFFC) != 0 && ((f.tf_cs ^ em_cs) & 0xFFFC) == 0;
}

// Takes the state as const: unlike emvm86flt(), it leaves the virtual IF as it is.
EmOutcome pmdeliverint(trap_frame& f, const V86State& s, LinearMemory& mem, const PmTarget& t, int trap,
                       uint32_t error, uint32_t v_wincr2, uint32_t* at) {
    if (trap < 0)
        return {false, "Kelvo: a negative trap for protected-mode delivery, stopping the VM"};
    if (!t.set)
        return {false, "Kelvo: the emulator has no interrupt entry, stopping the VM"};
    // A fault inside the emulator continues below its current stack pointer, as restarting at
    // em_esp could overwrite frames still in use.
    const bool own_stack = in_emulator(f, t.em_cs);
    const uint32_t stack = own_stack ? f.tf_esp : t.em_esp;
    const uint32_t ss = own_stack ? f.tf_ss : sign_extend16(t.em_ss);
    em_fault_frame ef = fault_frame_of(f, s, trap, error, v_wincr2);
    const bool v86 = trap_frame_is_v86(f);
    const uint32_t size = v86 ? uint32_t(sizeof ef) : PM_FRAME_SIZE;
    // The start depends on PM_FRAME_SIZE alone, so it is the same whether or not the V86 segment
    // words are written.
    const uint32_t frame = stack - PM_FRAME_GAP - PM_FRAME_SIZE;
    if (stack < PM_FRAME_GAP + PM_FRAME_SIZE || !mem.write(frame, &ef, size))
        return {false, "Kelvo: cannot write the delivery frame on the emulator's stack, stopping the VM"};
    f.tf_esp = frame;
    f.tf_ss = ss;
    f.tf_cs = sign_extend16(t.handler_cs);
    f.tf_eip = t.handler_eip;
    f.tf_eflags &= ~(EFL_VM | EFL_NT | EFL_TF);
    f.tf_v86_es = f.tf_v86_ds = f.tf_v86_fs = f.tf_v86_gs = 0;
    if (at)
        *at = frame;
    return {true, nullptr};
}

EmReturn em_return(trap_frame& f, V86State& s, const LinearMemory& mem) {
    EmReturn r;
    em_return_block b{};
    uint32_t at = f.tf_esp + EM_RETURN_OFFSET;
    // A sum smaller than tf_esp means the address wrapped past 4 GB.
    if (at < f.tf_esp || !mem.read(at, &b, sizeof b)) {
        r.reason = "Kelvo: cannot read the emulator's return block, stopping the VM";
        return r;
    }
    const em_fault_frame& ef = b.rb_frame;
    // EAX is the only general register taken from the block; the others keep the emulator's
    // values.
    f.tf_eax = b.rb_eax;
    f.tf_eip = ef.ef_eip;
    f.tf_cs = ef.ef_cs;
    f.tf_esp = ef.ef_esp;
    f.tf_ss = ef.ef_ss;
    f.tf_v86_es = ef.ef_es;
    f.tf_v86_ds = ef.ef_ds;
    f.tf_v86_fs = ef.ef_fs;
    f.tf_v86_gs = ef.ef_gs;
    s.v_flags = ef.ef_eflags & EM_FRAME_VFLAGS;
    // The block can change only the bits in EM_RETURN_EFLAGS; the others stay as in the current
    // frame.
    f.tf_eflags = (f.tf_eflags & ~EM_RETURN_EFLAGS) | (ef.ef_eflags & EM_RETURN_EFLAGS);
    s.v_wincr0 = ef.ef_cr0;
    r.v_wincr2 = ef.ef_cr2;
    if (!(s.v_wincr0 & WINCR0_PE)) {
        f.tf_eflags |= EFL_VM;  // back to V86 mode whatever the block says
        r.single_step_flag = (f.tf_eflags & EFL_TF) != 0;
    } else if (!(f.tf_eflags & EFL_VM)) {
        // Ring 0 becomes 2 and ring 1 becomes 3: selector 0x05 turns into 0x07.
        f.tf_cs |= 2;  // guest rings run with requested privilege bit 1 set
        f.tf_ss |= 2;
    }
    // The request is only reported to the caller; the bit stays set in irbits.
    r.reenable_ints = (s.irbits & IR_REENABLE) != 0;
    r.resumed = true;
    return r;
}

} // namespace v86
