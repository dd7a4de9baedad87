// The guest Windows I/O bitmap of vm86 call 44 and the port check of a
// guest's own V86 task against it and the driver's bitmap.
#include "driver/dev/io_monitor.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The guest Windows I/O bitmap of call 44.
TEST(WinIoBitmapTest, PortsCoveredNeverUnderflow) {
    // Each bitmap byte holds eight ports, so the 0x80 bytes from 0x1000 to 0x1080 cover 0x80 * 8 =
    // 1024.
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x1080), 1024u);
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x1000), 0u) << "an empty range covers nothing";
    // An end below the start counts as empty; a plain unsigned subtraction would wrap to a huge
    // count.
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x0FFF), 0u);
    // The result is capped at 0x10000, the size of the x86 port space.
    EXPECT_EQ(_M_winiobmap_ports(0, 0xFFFFFFFF), 0x10000u);
}

TEST(WinIoBitmapTest, AccessChecks) {
    fake_vm vm;
    const std::uint32_t bm = 0x8000;
    // A clear bit allows its port and a set bit traps it. 0x3F8 / 8 is 127, the last byte of this
    // 128-byte bitmap.
    vm.mem[bm + 0x3F8 / 8] = 0x00;  // 0x3F8-0x3FF allowed
    vm.mem[bm + 0x60 / 8] = 0x10;   // 0x64 trapped
    // 0x61 / 8 + 1 is 13, the same byte as 0x68 / 8, which the loop below has to leave alone.
    vm.mem[bm + 0x61 / 8 + 1] = 0x01; // 0x68 trapped
    for (std::uint32_t b = 0; b < 128; ++b)
        if (b != 0x3F8 / 8 && b != 0x60 / 8 && b != 0x68 / 8)
            vm.mem[bm + b] = 0xFF;
    // 128 bytes cover 1024 ports, so 0x3FF is the last one with a bit.
    std::uint32_t ports = _M_winiobmap_ports(bm, bm + 128);
    struct Case {
        std::uint32_t bitmap, ports, port, size;
        // 0 lets the access through, 1 means that one of its ports is trapped or past the bitmap,
        // and 2 means that there is no bitmap.
        int want;
    };
    // An access is judged by all the ports it touches: four bytes at 0x60 end at 0x63 and pass,
    // while four at 0x61 reach the trapped 0x64.
    const Case cases[] = {
        {WINIOBMAP_ALL, 0, 0x3F8, 1, 0},
        {WINIOBMAP_NONE, 0, 0x3F8, 1, 2},
        {bm, ports, 0x3F8, 1, 0},
        {bm, ports, 0x3FC, 4, 0},
        {bm, ports, 0x3FE, 4, 1}, // runs into 0x400, past the bitmap
        {bm, ports, 0x60, 4, 0},
        {bm, ports, 0x61, 4, 1},
        {bm, ports, 0x66, 2, 0},
        {bm, ports, 0x67, 2, 1}, // straddles into 0x68
        {bm, _M_winiobmap_ports(bm, bm), 0x60, 1, 1}, // empty bitmap: every port past it
    };
    for (const Case& c : cases)
        EXPECT_EQ(_M_chk_winiobmap(&vm, c.bitmap, c.ports, c.port, c.size), c.want)
            << std::hex << c.port << "/" << c.size;
}

TEST(WinIoBitmapTest, GuestTaskPortCheck) {
    fake_vm vm;
    const std::uint32_t wb = 0x9000;
    for (std::uint32_t b = 0; b < 32; ++b)
        vm.mem[wb + b] = 0x00; // the guest allows ports 0-255...
    // Bit 0 of byte 12 is port 0x60 alone; 0x61-0x67 stay allowed.
    vm.mem[wb + 0x60 / 8] = 0x01; // ...but traps 0x60
    std::vector<std::uint8_t> klv(261, 0xFF);
    klv[0x40 / 8] = 0x00; // the driver lets 0x40-0x47 through
    // 0xE4 is IN AL with the port number in the next byte, here 0x42, which lies in the driver's
    // open range 0x40-0x47.
    vm.mem[0x1000] = 0xE4;
    vm.mem[0x1001] = 0x42;
    struct Case {
        const char* name;
        std::uint8_t opcode;
        // The port for the opcodes 0xEC to 0xEE, which take it from DX. The 0xE4 case ignores it
        // and reads the byte at 0x1001.
        std::uint32_t dx;
        std::uint32_t win_bitmap, win_ports;
        bool klv_present;
        int want;
    };
    const std::uint32_t covered = _M_winiobmap_ports(wb, wb + 32);
    // The guest's bitmap decides first, and the driver's counts only once the guest allows the
    // access. The word access at 0x47 also touches 0x48: the guest allows both ports, but the
    // driver's bitmap traps 0x48, so the result is virtual.
    const Case cases[] = {
        {"guest allows all, driver lets it through", 0xE4, 0, WINIOBMAP_ALL, 0, true, VV86_REAL_PORT},
        {"guest allows all, driver traps", 0xEC, 0x3F8, WINIOBMAP_ALL, 0, true, VV86_VIRTUAL},
        {"no driver bitmap: virtual", 0xE4, 0, WINIOBMAP_ALL, 0, false, VV86_VIRTUAL},
        {"no guest bitmap: the emulator", 0xEC, 0x42, WINIOBMAP_NONE, 0, true, VV86_GP_EMULATOR},
        {"past the guest bitmap: the emulator", 0xEC, 0x100, wb, covered, true, VV86_GP_EMULATOR},
        {"empty guest bitmap: the emulator", 0xEC, 0x42, wb, _M_winiobmap_ports(wb, wb), true, VV86_GP_EMULATOR},
        {"guest traps the port: Windows", 0xEE, 0x60, wb, covered, true, VV86_GP_WINDOWS},
        {"guest and driver allow", 0xEC, 0x44, wb, covered, true, VV86_REAL_PORT},
        {"word access runs into a trapped port", 0xED, 0x47, wb, covered, true, VV86_VIRTUAL},
        {"not a port instruction", 0x90, 0, WINIOBMAP_ALL, 0, true, VV86_NOT_HANDLED},
    };
    for (const Case& c : cases) {
        vm_regs f;
        f.edx = c.dx;
        vv86_iobitmaps maps{c.win_bitmap, c.win_ports, c.klv_present ? klv.data() : nullptr, 2048};
        EXPECT_EQ(_M_vv86chkio(&vm, c.opcode, 0x1000, &f, nullptr, &maps), c.want) << c.name;
    }
    vv86_iobitmaps maps{WINIOBMAP_ALL, 0, klv.data(), 2048};
    vm_regs f;
    // With the opcode in the last byte of memory, its port byte would lie outside the VM and
    // cannot be fetched.
    auto top = static_cast<std::uint32_t>(vm.mem.size() - 1);
    vm.mem[top] = 0xE4;
    EXPECT_EQ(_M_vv86chkio(&vm, 0xE4, top, &f, nullptr, &maps), VV86_NOT_HANDLED);
    // The same failed fetch is left to Windows once the guest has paging on.
    vm.modeflags = VMF_WINPAGING;
    EXPECT_EQ(_M_vv86chkio(&vm, 0xE4, top, &f, nullptr, &maps), VV86_FETCH_WINDOWS);
}

} // namespace
