// Host resource bitmaps: allocation, freeing, the limits and the resources
// reserved for good at driver start.
#include "driver/hostres.h"
#include "driver/io_monitor.h"
#include "driver/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Exercises the host resource bitmaps for ports, IRQs and memory I/O, then the checks on a guest's
// Windows I/O bitmap. The fixture calls _M_vmrsrc_init before each of its tests; within a test the
// claims share the same global bitmaps, so their order matters. The WinIo tests do without the
// fixture: they compute how many ports a bitmap covers and pass that count, with a fake VM's
// memory, to the access check.
class HostresTest : public ::testing::Test {
protected:
    void SetUp() override { _M_vmrsrc_init(); }
};

TEST_F(HostresTest, AllocationTable) {
    struct Case {
        const char* name;
        int (*alloc)(std::uint32_t, std::uint32_t);
        std::uint32_t first, last;
        int want;
    };
    // Rows run in order and build on each other: 0x3FE to 0x500 fails because 0x3FE is already
    // held, while 0x400 to 0x7FF contains no tracked port and succeeds. The refused claim of 100
    // to 130 must take nothing, or 128 to 300 would fail next.
    const Case cases[] = {
        {"serial port", _M_port_alloc, 0x3F8, 0x3FF, 1},
        {"serial port again", _M_port_alloc, 0x3F8, 0x3FF, 0},
        {"overlapping the serial port", _M_port_alloc, 0x3F0, 0x3F8, 0},
        {"primary disk (reserved)", _M_port_alloc, 0x1F0, 0x1F7, 0},
        {"secondary disk", _M_port_alloc, 0x170, 0x177, 1},
        {"keyboard controller", _M_port_alloc, 0x60, 0x64, 1},
        {"timer", _M_port_alloc, 0x40, 0x43, 1},
        {"8259 (reserved)", _M_port_alloc, 0x21, 0x21, 0},
        {"DMA page registers (reserved)", _M_port_alloc, 0x80, 0x80, 0},
        {"past the limit", _M_port_alloc, 0x3FE, 0x500, 0},
        {"wholly past the limit", _M_port_alloc, 0x400, 0x7FF, 1},
        {"IRQ range reaching past the limit", _M_vectalloc, 90, 200, 1},
        {"IRQ 99 after it", _M_vectalloc, 99, 99, 0},
        {"empty range", _M_port_alloc, 0x2F8, 0x2F0, 1},
        {"IRQ 1 (reserved)", _M_vectalloc, 1, 1, 0},
        {"IRQ 5", _M_vectalloc, 5, 5, 1},
        {"IRQ 14 (reserved)", _M_vectalloc, 10, 15, 0},
        {"memory-I/O low half (reserved)", _M_memio_alloc, 100, 130, 0},
        {"memory-I/O high half", _M_memio_alloc, 128, 300, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.alloc(c.first, c.last), c.want) << c.name;
    EXPECT_EQ(_M_chkbmap(&_M_portmap, 0x3FF, 0x3FF), 1);
    // Byte 128 would hold ports 0x400 to 0x407; in the next check, bit 7 of byte 31 is number 255,
    // which the claim of 128 to 300 must leave clear.
    EXPECT_EQ(_M_portmapb[128], 0) << "no bit at or above the limit is ever set";
    EXPECT_EQ(_M_memiomapb[31] & 0x80, 0);
}

TEST_F(HostresTest, FreeNeverReleasesReservedResources) {
    // Freeing the whole range reports success although it spans reserved ports; those keep their
    // bits.
    EXPECT_EQ(_M_port_free(0x00, 0x3FF), 1);
    EXPECT_EQ(_M_port_alloc(0x3F8, 0x3FF), 1) << "free cleared what was allocated";
    EXPECT_EQ(_M_port_alloc(0x20, 0x21), 0) << "the 8259 stays the host's";
    EXPECT_EQ(_M_port_alloc(0x1F0, 0x1F0), 0);
    EXPECT_EQ(_M_port_alloc(0x1F9, 0x1FF), 1) << "the reservation ends at 0x1F8";
    EXPECT_EQ(_M_vectfree(0, 99), 1);
    EXPECT_EQ(_M_vectalloc(8, 8), 0);
    EXPECT_EQ(_M_memio_free(0, 254), 1);
    EXPECT_EQ(_M_memio_alloc(0, 0), 0);
    EXPECT_EQ(_M_memio_alloc(128, 128), 1);
}

TEST_F(HostresTest, EmptyRangesTouchNothing) {
    _M_setbmap(&_M_portmap, 0x301, 0x300);
    EXPECT_EQ(_M_chkbmap(&_M_portmap, 0x300, 0x301), 0);
    // A reversed check returns 0 even though 0x20 and 0x21 are both reserved, and the reversed
    // clear that follows must leave 0x20 held.
    EXPECT_EQ(_M_chkbmap(&_M_portmap, 0x21, 0x20), 0);
    _M_clrbmap(&_M_portmap, 0x3F, 0x00);
    EXPECT_EQ(_M_chkbmap(&_M_portmap, 0x20, 0x20), 1);
}

TEST_F(HostresTest, ConcurrentClaimsNeverShareAResource) {
    // Threads race for the same ranges; each range goes to exactly one of them.
    constexpr int ranges = 64;
    std::atomic<int> won[ranges] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Range r covers four ports from 0x200 + 4r, so the last is 0x2FC to 0x2FF and no two
            // overlap.
            for (int r = 0; r < ranges; ++r)
                if (_M_port_alloc(0x200 + r * 4, 0x203 + r * 4))
                    won[r].fetch_add(1);
        });
    for (auto& t : threads)
        t.join();
    int total = 0;
    for (auto& w : won) {
        EXPECT_EQ(w.load(), 1);
        total += w.load();
    }
    EXPECT_EQ(total, ranges);
}

// The guest Windows I/O bitmap of call 44.
TEST(WinIoBitmapTest, PortsCoveredNeverUnderflow) {
    // 0x80 bytes of eight bits give 1024 ports; the product in the last case below exceeds 32 bits
    // and is capped at 0x10000.
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x1080), 1024u);
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x1000), 0u) << "an empty range covers nothing";
    EXPECT_EQ(_M_winiobmap_ports(0x1000, 0x0FFF), 0u);
    EXPECT_EQ(_M_winiobmap_ports(0, 0xFFFFFFFF), 0x10000u);
}

TEST(WinIoBitmapTest, AccessChecks) {
    fake_vm vm;
    const std::uint32_t bm = 0x8000;
    vm.mem[bm + 0x3F8 / 8] = 0x00;  // 0x3F8-0x3FF allowed
    vm.mem[bm + 0x60 / 8] = 0x10;   // 0x64 trapped
    vm.mem[bm + 0x61 / 8 + 1] = 0x01; // 0x68 trapped
    // The remaining bytes trap, so a lookup that read the wrong byte would show up in the allowed
    // cases.
    for (std::uint32_t b = 0; b < 128; ++b)
        if (b != 0x3F8 / 8 && b != 0x60 / 8 && b != 0x68 / 8)
            vm.mem[bm + b] = 0xFF;
    std::uint32_t ports = _M_winiobmap_ports(bm, bm + 128);
    struct Case {
        std::uint32_t bitmap, ports, port, size;
        int want;
    };
    // For 0x67 size 2, bytes 0x10 and 0x01 join to 0x0110; shifted right by 7 and masked with 3
    // that is 2, so the access traps. 0x66 size 2 ends within its byte and sees two clear bits.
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

} // namespace
