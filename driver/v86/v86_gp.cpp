// The general-protection fast path of V86 frames and the guest-task table.
#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

constexpr uint16_t PORT_RETRACE_COLOR = 0x3DA;
constexpr uint16_t PORT_RETRACE_MONO = 0x3BA;
constexpr uint16_t PORT_CODE_PAGE = 0xA04;
constexpr uint16_t PORT_CURSOR_HI = 0xA00;
constexpr uint16_t PORT_CURSOR_LO = 0xA01;

// Wraps an action that needs no I/O request: `io` and `then` keep their defaults.
GpResult action(GpAction a) {
    GpResult r;
    r.action = a;
    return r;
}

// Builds the request and moves IP past the instruction before the port is served. EAX itself is
// not changed here, even for IN; its value travels in `data`.
GpResult port_io(trap_frame& f, uint16_t port, uint8_t size, bool in, uint32_t length) {
    GpResult r = action(GpAction::port_io);
    r.io.port = port;
    r.io.size = size;
    r.io.in = in;
    r.io.data = f.tf_eax;
    r.io.df = (f.tf_eflags & 0x400) != 0;
    advance_ip(f, length);
    return r;
}

// IN from the retrace status port: the byte alternates so that programs
// polling for retrace see it come and go.
GpResult retrace_shortcut(trap_frame& f, V86State& s, bool word, bool stepping) {
    if (s.has_vga)
        s.vga_retrace_counter = 0;
    uint32_t value = s.vd_retrace;
    // Byte IN replaces AL only; word IN replaces AX, and AH becomes 0 because the value is one
    // byte wide.
    f.tf_eax = word ? (f.tf_eax & ~0xFFFFu) | value : (f.tf_eax & ~0xFFu) | value;
    // Toggled after the read: from 0x0F, the usual mask gives 0x0F, 0x06, 0x0F, and the 0x89 mask
    // gives 0x0F, 0x86, 0x0F.
    s.vd_retrace ^= (s.has_vga || !s.mono_special) ? 0x09 : 0x89;
    advance_ip(f, 1);
    return action(after_emulation(s, stepping));
}

// Reflects a software interrupt through the guest's own vector table. `length` makes the pushed IP
// point past the instruction: INT 21h at IP 0x100 pushes 0x102. Either failure comes before the
// first change to the frame, so the emulator sees IP still at the instruction.
GpResult int_n(trap_frame& f, V86State& s, LinearMemory& mem, int vector, uint32_t length) {
    uint16_t cs, ip;
    if (!read_vector(mem, vector, cs, ip))
        return action(GpAction::to_emulator);
    // FLAGS_READ_MASK leaves out 0x200, so the pushed IF is the virtual one: EFLAGS 0x246 with
    // v_flags 0 pushes 0x46.
    uint16_t image = uint16_t(flags_image(f, s.v_flags));
    if (!push_int_frame(f, mem, image, uint16_t(f.tf_cs), uint16_t(f.tf_eip + length)))
        return action(GpAction::to_emulator);
    // Cleared only after the image was pushed, so that the handler's IRET brings the old IF and TF
    // back.
    s.v_flags &= ~VF_IF;
    f.tf_eflags &= ~EFL_TF;
    f.tf_cs = cs;
    f.tf_eip = ip;
    return action(GpAction::resume);
}

GpResult iret(trap_frame& f, V86State& s, LinearMemory& mem, bool stepping) {
    uint16_t ip, cs, flags;
    // All three words are read before SP, IP, CS or the flags change, so a refused read leaves the
    // IRET to be forwarded intact.
    if (!mem.read_u16(stack_address(f, 0), ip) || !mem.read_u16(stack_address(f, 2), cs) ||
        !mem.read_u16(stack_address(f, 4), flags))
        return action(GpAction::to_emulator);
    set_sp(f, 6);
    f.tf_eip = ip;
    f.tf_cs = cs;
    apply_flags_image16(f, s, flags);
    GpAction next = after_emulation(s, stepping);
    // Tested after the image was applied, so this is the IF just popped. IR_PENDING_MASK excludes
    // 0x2000, so after_emulation does not report this bit; `then` keeps its answer for later.
    if ((s.irbits & IR_REENABLE) && (s.v_flags & VF_IF)) {
        GpResult r = action(GpAction::reenable_ints);
        r.then = next;
        return r;
    }
    return action(next);
}

} // namespace

// A pending request takes precedence over the single step.
GpAction after_emulation(const V86State& s, bool stepping) {
    if (s.irbits & IR_PENDING_MASK)
        return GpAction::deliver_pending;
    if (stepping)
        return GpAction::single_step;
    return GpAction::resume;
}

GpResult gp_fast_path(trap_frame& f, V86State& s, LinearMemory& mem) {
    if (!trap_frame_is_v86(f))
        return action(GpAction::pm_checks);
    // Sampled before emulation, since POPF, IRET and INT change TF in the frame.
    const bool stepping = (f.tf_eflags & EFL_TF) != 0;
    // code_address cuts EIP to 16 bits, so a larger one would fetch the wrong byte.
    if (f.tf_eip >= EIP_FAST_LIMIT)
        return action(GpAction::full_path);
    uint8_t op;
    if (!mem.read_u8(code_address(f), op))
        return action(GpAction::to_emulator);
    // Left before anything is emulated: the guest's own V86 task follows guest_task_action
    // instead.
    if (s.v_flags & VF_VM)
        return action(GpAction::guest_task);
    // The byte after the opcode, fetched only where the instruction needs it.
    auto next_byte = [&](uint8_t& b) { return mem.read_u8(code_address(f, 1), b); };
    uint8_t b1 = 0;
    uint16_t dx = uint16_t(f.tf_edx);

    switch (op) {
    case 0xFA:  // CLI
        // CLI resumes without asking after_emulation, so a pending request does not cause an exit
        // here.
        advance_ip(f, 1);
        s.v_flags &= ~VF_IF;
        return action(GpAction::resume);
    case 0xFB:  // STI
        advance_ip(f, 1);
        s.v_flags |= VF_IF;
        // Address of the instruction after STI, taken before a following HLT may be skipped: STI
        // at 0x100 stores 0x101, even if IP ends at 0x102.
        s.sti_ip = f.tf_eip;
        if (s.irbits & IR_PENDING_MASK) {
            // Without the skip, the interrupt handler would return to the HLT and the guest would
            // go idle although its interrupt had already come. An unreadable next byte just means
            // no skip.
            uint8_t next;
            if (mem.read_u8(code_address(f), next) && next == 0xF4)
                advance_ip(f, 1);  // the interrupt comes after the HLT
            return action(GpAction::deliver_pending);
        }
        return action(after_emulation(s, stepping));
    case 0x9C: {  // PUSHF
        if (s.em_trap_word != 0) {
            if (!next_byte(b1))
                return action(GpAction::to_emulator);
            // The opcode is the low byte: 9C followed by 58 matches 0x589C. IP and stack are still
            // untouched for the monitor.
            if (uint16_t(op | b1 << 8) == s.em_trap_word)
                return action(GpAction::monitor);
        }
        uint32_t at = stack_address(f, -2);
        // Written before SP and IP move, so a refused write can be forwarded as if nothing had
        // run.
        if (!mem.write_u16(at, uint16_t(flags_image(f, s.v_flags))))
            return action(GpAction::to_emulator);
        set_sp(f, -2);
        advance_ip(f, 1);
        return action(after_emulation(s, stepping));
    }
    case 0x9D: {  // POPF
        uint16_t image;
        if (!mem.read_u16(stack_address(f, 0), image))
            return action(GpAction::to_emulator);
        set_sp(f, 2);
        advance_ip(f, 1);
        apply_flags_image16(f, s, image);
        return action(after_emulation(s, stepping));
    }
    case 0xCD:  // INT n
        if (!next_byte(b1))
            return action(GpAction::to_emulator);
        return int_n(f, s, mem, b1, 2);
    case 0xCC:  // INT3
        if (s.kerndbg & 4) {
            advance_ip(f, 1);
            return action(GpAction::debug_trap);
        }
        return int_n(f, s, mem, 3, 1);
    case 0xCE:  // INTO
        // No OF test is needed: INTO with OF clear does nothing on the processor and so does not
        // fault.
        return int_n(f, s, mem, 4, 1);
    case 0xCF:  // IRET
        return iret(f, s, mem, stepping);
    case 0xF4:  // HLT
        if (!next_byte(b1))
            return action(GpAction::to_emulator);
        // Two HLTs in a row go to the emulator with IP still at the first.
        if (b1 == 0xF4)
            return action(GpAction::to_emulator);
        advance_ip(f, 1);
        return action(GpAction::idle);
    case 0xEC:  // IN AL,DX
    case 0xED:  // IN AX,DX
        if (dx == PORT_RETRACE_COLOR || dx == PORT_RETRACE_MONO)
            return retrace_shortcut(f, s, op == 0xED, stepping);
        return port_io(f, dx, op == 0xED ? 2 : 1, true, 1);
    case 0xEE:  // OUT DX,AL
        // Only the byte form is caught here; OUT DX,AX to the same port becomes an ordinary
        // request. The code page is nevertheless taken from all of AX.
        if (dx == PORT_CODE_PAGE) {
            s.code_page = uint16_t(f.tf_eax);
            advance_ip(f, 1);
            return action(after_emulation(s, stepping));
        }
        if (dx == PORT_CURSOR_HI || dx == PORT_CURSOR_LO) {
            GpResult r = port_io(f, dx, 1, false, 1);
            r.action = GpAction::cursor_port;
            return r;
        }
        return port_io(f, dx, 1, false, 1);
    case 0xEF:  // OUT DX,AX
        return port_io(f, dx, 2, false, 1);
    case 0xE4:  // IN AL,imm8
    case 0xE5:  // IN AX,imm8
    case 0xE6:  // OUT imm8,AL
    case 0xE7:  // OUT imm8,AX
        if (!next_byte(b1))
            return action(GpAction::to_emulator);
        // Bit 0 of the opcode selects the word form, and E4 and E5 are the inputs: E5 60 reads two
        // bytes from port 0x60.
        return port_io(f, b1, (op & 1) ? 2 : 1, op <= 0xE5, 2);
    default:
        return action(GpAction::monitor);
    }
}

TaskAction guest_task_action(uint8_t opcode, uint8_t int_vector, uint32_t v_flags) {
    // Both IOPL bits must be set; 0x1000 or 0x2000 alone does not count.
    bool iopl3 = (v_flags & VF_IOPL) == VF_IOPL;
    switch (opcode) {
    case 0x0F:
    case 0xCC:
    case 0xCE:
        return TaskAction::to_emulator;
    case 0x9C:
    case 0x9D:
    case 0xCF:
    case 0xFA:
    case 0xFB:
        return iopl3 ? TaskAction::emulate : TaskAction::to_windows;
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
        // Ports ignore IOPL, as in V86 mode on the processor, where the I/O permission bitmap
        // decides.
        return TaskAction::port_check_imm;
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
        return TaskAction::port_check_dx;
    case 0xCD:
        // These two vectors go to the emulator whatever the IOPL; `int_vector` matters for this
        // opcode only.
        if (int_vector == 0x41 || int_vector == 0x68)
            return TaskAction::to_emulator;
        return iopl3 ? TaskAction::int_to_windows : TaskAction::to_windows;
    case 0xF4:
        return TaskAction::hlt;
    default:
        return TaskAction::monitor;
    }
}

} // namespace v86
