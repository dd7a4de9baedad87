// The guest Windows I/O bitmap that vm86 call 44 hands over, as the port
// checks of a guest V86 task consult it.
#include "driver/dev/io_monitor.h"

std::uint32_t _M_winiobmap_ports(std::uint32_t start, std::uint32_t end) {
    // An empty or reversed range covers no port at all; (end - start) * 8 - 1
    // would wrap into "covers every port".
    if (end <= start)
        return 0;
    std::uint64_t ports = std::uint64_t(end - start) * 8;
    return ports > 0x10000 ? 0x10000 : static_cast<std::uint32_t>(ports);
}

int _M_chk_winiobmap(vm_hooks* vm, std::uint32_t bitmap, std::uint32_t ports, std::uint32_t port,
                     std::uint32_t size) {
    if (bitmap == WINIOBMAP_ALL)
        return 0;
    if (bitmap == WINIOBMAP_NONE)
        return 2;
    if (size != 1 && size != 2 && size != 4)
        size = 1;
    std::uint64_t last = std::uint64_t(port) + size - 1;
    if (last >= ports)
        return 1;
    // The test bits may straddle two bytes; a byte the guest bitmap does not
    // cover reads as trapped.
    std::uint8_t b[2] = {0xFF, 0xFF};
    if (!vm->guest_read(bitmap + port / 8, &b[0], 1))
        return 1;
    if ((port % 8) + size > 8 && (port / 8 + 1) * 8 < ports && !vm->guest_read(bitmap + port / 8 + 1, &b[1], 1))
        return 1;
    std::uint32_t word = b[0] | (std::uint32_t(b[1]) << 8);
    return ((word >> (port % 8)) & (0xFFu >> (8 - size))) != 0 ? 1 : 0;
}

namespace {

// The driver's bitmap: trapped without a bitmap, past its limit, or with any
// of the access's bits set.
bool klv_trapped(const vv86_iobitmaps* m, std::uint32_t port, std::uint32_t size) {
    if (m->klv_bitmap == nullptr || std::uint64_t(port) + size > m->klv_limit)
        return true;
    std::uint32_t word = m->klv_bitmap[port / 8];
    if ((port % 8) + size > 8)
        word |= std::uint32_t(m->klv_bitmap[port / 8 + 1]) << 8;
    return ((word >> (port % 8)) & (0xFFu >> (8 - size))) != 0;
}

} // namespace

int _M_vv86chkio(vm_hooks* vm, std::uint8_t opcode, std::uint32_t linear, const vm_regs* frame,
                 const iomon_prefix* prefix, const vv86_iobitmaps* maps) {
    std::uint32_t port;
    switch (opcode) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7: {
        std::uint8_t b = 0;
        if (!vm->guest_read(linear + 1, &b, 1))
            return (vm->v_modeflags() & VMF_WINPAGING) ? VV86_FETCH_WINDOWS : VV86_NOT_HANDLED;
        port = b;
        break;
    }
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
        port = frame->edx & 0xFFFF;
        break;
    default:
        return VV86_NOT_HANDLED;
    }
    const std::uint32_t size = iomon_operand_size(opcode, prefix);
    if (maps->win_bitmap != WINIOBMAP_ALL) {
        if (maps->win_bitmap == WINIOBMAP_NONE || std::uint64_t(port) + size > maps->win_ports)
            return VV86_GP_EMULATOR;
        if (_M_chk_winiobmap(vm, maps->win_bitmap, maps->win_ports, port, size) != 0)
            return VV86_GP_WINDOWS;
    }
    return klv_trapped(maps, port, size) ? VV86_VIRTUAL : VV86_REAL_PORT;
}
