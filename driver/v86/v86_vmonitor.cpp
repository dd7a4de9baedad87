// The instruction monitor: prefixes, then the instructions the fast path
// leaves to it (32-bit flag pushes and pops, string and prefixed port I/O,
// and the cases that go to the emulator or stop the VM).
#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

// At most 14 prefixes can stand before an opcode: the 15th makes the count reach the limit, and
// the prefix loop gives up.
constexpr unsigned MAX_INSTRUCTION = 15;  // longest x86 instruction with its prefixes

bool is_prefix(uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF2: case 0xF3:
        return true;
    default:
        return false;
    }
}

// Only not_handled gets its message here; stop_unknown fills in its own, and the other actions
// keep the default of MonResult.
MonResult result(MonAction a, uint8_t op = 0) {
    MonResult r;
    r.action = a;
    r.opcode = op;
    if (a == MonAction::not_handled)
        r.message = MSG_TRAP_FAILURE;
    return r;
}

} // namespace

// Decoding moves tf_eip over the prefixes, so each exit that does not complete the instruction
// puts start_ip back and whoever takes over sees it from its first prefix. Only the handled and io
// results leave tf_eip behind the instruction. A new exit has to keep to one of these two.
MonResult vmonitor(trap_frame& f, V86State& s, LinearMemory& mem) {
    const bool task = (s.v_flags & VF_VM) != 0;
    const uint32_t start_ip = f.tf_eip;
    // The trap word is compared before any prefix is skipped, so it matches only at the very start
    // of the instruction. An em_trap_word of 0 switches the comparison off.
    if (!task) {
        uint16_t word;
        if (!mem.read_u16(code_address(f), word))
            return result(MonAction::fetch_fault);
        if (s.em_trap_word != 0 && word == s.em_trap_word)
            return result(MonAction::gp_to_emulator);
    }
    bool opsize = false, rep = false;
    // The last segment override wins; 0 means none was given. The 67 prefix is skipped and leaves
    // no trace.
    uint8_t seg = 0;
    uint32_t count = 1;
    uint8_t op = 0;
    unsigned len = 0;
    for (;;) {
        if (!mem.read_u8(code_address(f), op)) {
            f.tf_eip = start_ip;
            return result(MonAction::fetch_fault);
        }
        if (!is_prefix(op))
            break;
        if (++len >= MAX_INSTRUCTION) {  // only prefixes: not an instruction
            f.tf_eip = start_ip;
            return result(MonAction::gp_to_emulator);
        }
        if (op == 0x66)
            opsize = true;
        else if (op == 0xF2 || op == 0xF3) {
            rep = true;
            // Both repeat prefixes take their count from CX, so CX = 0 gives a string request with
            // a count of 0.
            count = f.tf_ecx & 0xFFFF;
        } else if (op != 0x67)
            seg = op;
        advance_ip(f, 1);
    }

    // Describes the access without performing it; the caller does the I/O. The length includes the
    // prefixes: 66 F3 6F with CX = 5 gives size 4, count 5 and length 2 + 1 = 3.
    auto io = [&](uint16_t port, uint8_t size, bool in, bool string, uint32_t ilen) {
        MonResult r = result(MonAction::io, op);
        r.io.req.port = port;
        r.io.req.size = size;
        r.io.req.in = in;
        r.io.req.data = f.tf_eax;
        r.io.req.df = (f.tf_eflags & 0x400) != 0;
        r.io.string = string;
        // A repeat prefix before a plain IN or OUT is ignored, and the count stays 1.
        r.io.rep = rep && string;
        r.io.count = r.io.rep ? count : 1;
        r.io.segment_prefix = seg;
        advance_ip(f, ilen);
        r.io.length = len + ilen;
        return r;
    };
    const uint8_t wide = opsize ? 4 : 2;
    const uint16_t dx = uint16_t(f.tf_edx);

    switch (op) {
    // F0 (LOCK) is not in is_prefix, so it arrives here as an opcode.
    case 0x0F:
    case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
    case 0xF0:
        f.tf_eip = start_ip;
        return result(MonAction::forward_trap, op);
    case 0x6C: return io(dx, 1, true, true, 1);      // INSB
    case 0x6D: return io(dx, wide, true, true, 1);   // INSW/INSD
    case 0x6E: return io(dx, 1, false, true, 1);     // OUTSB
    case 0x6F: return io(dx, wide, false, true, 1);  // OUTSW/OUTSD
    case 0xE4: case 0xE5: case 0xE6: case 0xE7: {
        uint8_t port;
        if (!mem.read_u8(code_address(f, 1), port)) {
            f.tf_eip = start_ip;
            return result(MonAction::fetch_fault);
        }
        // Bit 0 of the opcode selects the wide form and E4/E5 are the inputs: 66 E5 reads 4 bytes,
        // E6 writes 1.
        return io(port, (op & 1) ? wide : 1, op <= 0xE5, false, 2);
    }
    case 0xEC: return io(dx, 1, true, false, 1);
    case 0xED: return io(dx, wide, true, false, 1);
    case 0xEE: return io(dx, 1, false, false, 1);
    case 0xEF: return io(dx, wide, false, false, 1);
    case 0x9C:
    case 0x9D:
        if (task) {
            f.tf_eip = start_ip;
            return result(MonAction::gp_to_emulator, op);
        }
        if (!opsize) {
            f.tf_eip = start_ip;
            return result(MonAction::not_handled, op);
        }
        if (op == 0x9C) {  // PUSHFD
            uint32_t image = flags_image(f, s.v_flags);
            uint32_t at_lo = stack_address(f, -4), at_hi = stack_address(f, -2);
            // Both halves are checked before either is written, so a push that goes to the
            // emulator has changed neither stack nor SP.
            if (!mem.can_access(at_lo, 2) || !mem.can_access(at_hi, 2)) {
                f.tf_eip = start_ip;
                return result(MonAction::gp_to_emulator, op);
            }
            mem.write_u16(at_lo, uint16_t(image));
            mem.write_u16(at_hi, uint16_t(image >> 16));
            set_sp(f, -4);
        } else {  // POPFD
            uint16_t lo, hi;
            // Both words are read before SP and the flags change, so the emulator can repeat the
            // whole pop.
            if (!mem.read_u16(stack_address(f, 0), lo) || !mem.read_u16(stack_address(f, 2), hi)) {
                f.tf_eip = start_ip;
                return result(MonAction::gp_to_emulator, op);
            }
            set_sp(f, 4);
            apply_flags_image32(f, s, uint32_t(hi) << 16 | lo);
        }
        advance_ip(f, 1);
        return result(MonAction::handled, op);
    case 0xCD:
        f.tf_eip = start_ip;
        return result(task ? MonAction::gp_to_emulator : MonAction::not_handled, op);
    case 0xCF:
        f.tf_eip = start_ip;
        return result(MonAction::gp_to_emulator, op);
    case 0xF4:
        f.tf_eip = start_ip;
        return result(MonAction::not_handled, op);
    case 0xFA:
    case 0xFB:
        f.tf_eip = start_ip;
        return result(task ? MonAction::gp_to_emulator : MonAction::not_handled, op);
    default: {
        f.tf_eip = start_ip;
        MonResult r = result(MonAction::stop_unknown, op);
        r.message = MSG_UNKNOWN_OPCODE;
        r.message_arg = op;
        return r;
    }
    }
}

} // namespace v86
