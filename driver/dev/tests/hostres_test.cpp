// Host resource bitmaps: allocation, freeing, the limits and the resources
// reserved for good at driver start.
#include "driver/dev/hostres.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Claims and frees ranges of ports, interrupt vectors and memory-I/O slots in the driver's
// bitmaps, and checks which claims are granted. Ranges include both ends; a claim answers 1 when
// granted and 0 when refused. The maps are global, so the initialisation runs before each test to
// keep it from depending on claims an earlier one left.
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
    // The rows share one map and run in order, so moving one can change the results after it. The
    // range 0x3F0 to 0x3F8 fails only because the first row took 0x3F8, and 0x3FE to 0x500 fails
    // on 0x3FE for the same reason. The claim on 90 to 200 is cut at the limit but still takes 99,
    // so the row after it is refused.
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
    // Byte 128 would hold ports 0x400 to 0x407, the first ones past the map, which the granted
    // claim on 0x400 to 0x7FF must not have marked.
    EXPECT_EQ(_M_portmapb[128], 0) << "no bit at or above the limit is ever set";
    // Bit 7 of byte 31 is slot 255, so the claim on 128 to 300 has to stop at 254.
    EXPECT_EQ(_M_memiomapb[31] & 0x80, 0);
}

TEST_F(HostresTest, FreeNeverReleasesReservedResources) {
    // Answers 1 even though the range includes reserved ports; those simply stay taken.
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
    EXPECT_EQ(_M_chkbmap(&_M_portmap, 0x21, 0x20), 0);
    // Must not be read as the range 0x00 to 0x3F, which would release reserved port 0x20.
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
            // Range r is the four ports from 0x200 + 4r, so 64 ranges fill 0x200 to 0x2FF. The
            // threads walk them in the same order to make them collide.
            for (int r = 0; r < ranges; ++r)
                if (_M_port_alloc(0x200 + r * 4, 0x203 + r * 4))
                    won[r].fetch_add(1);
        });
    for (auto& t : threads)
        t.join();
    int total = 0;
    for (auto& w : won) {
        // Zero would mean a claim was lost, and two that a range was granted twice.
        EXPECT_EQ(w.load(), 1);
        total += w.load();
    }
    EXPECT_EQ(total, ranges);
}

} // namespace

namespace {
TEST_F(HostresTest, HostPortHooksUseTheSameMap) {
    // The result starts at -1, which is neither answer, so a 1 can only have been written by the
    // hook.
    port_hook_args a{0x278, 0x27F, -1};
    _M_port_alloc_hook(&a);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(_M_port_alloc(0x27A, 0x27A), 0) << "the host's claim is seen by the driver";
    a.result = -1;
    _M_port_free_hook(&a);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(_M_port_alloc(0x27A, 0x27A), 1);
}
} // namespace
