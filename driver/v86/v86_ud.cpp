// Trap 6 of the V86 monitor: the F86 request and the other invalid opcodes.
#include "driver/v86/v86_internal.h"

namespace v86 {

namespace {

constexpr uint32_t WINCR0_PE = 1;
constexpr uint8_t ARPL = 0x63;

UdResult result(UdAction a) {
    UdResult r;
    r.action = a;
    return r;
}

// The request word 0x01nn at DX:EAX: nn 0 idles, 1 waits for the display
// server, anything else (or an unreadable word) has no effect.
UdAction f86_request(const trap_frame& f, const LinearMemory& mem) {
    uint32_t at = (f.tf_edx & 0xFFFF) * 16 + f.tf_eax;
    uint16_t word;
    if (at < (f.tf_edx & 0xFFFF) * 16 || !mem.read_u16(at, word) || (word >> 8) != 0x01)
        return UdAction::resume;
    switch (word & 0xFF) {
    case 0x00:
        return UdAction::f86_idle;
    case 0x01:
        return UdAction::f86_server_wait;
    default:
        return UdAction::resume;
    }
}

} // namespace

UdResult ud_trap(trap_frame& f, V86State& s, LinearMemory& mem) {
    if (!trap_frame_is_v86(f))
        return result(UdAction::pm_invalid_opcode);
    bool pe = (s.v_wincr0 & WINCR0_PE) != 0;
    uint8_t code[3] = {};
    if (!mem.read_u8(code_address(f), code[0]))
        return result(UdAction::to_emulator);
    bool f86_bytes = code[0] == 0x0F && mem.read_u8(code_address(f, 1), code[1]) && code[1] == 0x00 &&
                     mem.read_u8(code_address(f, 2), code[2]) && code[2] == 0x00;
    if (f86_bytes) {
        if ((f.tf_ebx & 0xFFFF) != F86_MARKER)
            return result(pe ? UdAction::reflect : UdAction::host);
        UdResult r = result(f86_request(f, mem));
        advance_ip(f, 3);
        if (f.tf_eflags & EFL_TF) {
            r.single_step = true;
            r.step_to_emulator = pe;
        }
        return r;
    }
    if (pe)
        return result(code[0] == ARPL ? UdAction::to_windows : UdAction::reflect);
    return result(UdAction::monitor);
}

} // namespace v86
