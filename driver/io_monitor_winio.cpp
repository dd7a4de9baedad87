// The guest Windows I/O bitmap that vm86 call 44 hands over, as the port
// checks of a guest V86 task consult it.
#include "driver/io_monitor.h"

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
