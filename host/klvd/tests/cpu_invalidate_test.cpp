// The queue of stale-code ranges between the writers of guest memory and a
// VM's trap loop: bounding, clipping, the hand-over to the back end, the
// kick of a running guest, and the two writers klvd routes here.
#include "host/klvd/cpu_invalidate.h"

#include "driver/core/vm86p.h"
#include "host/cpu/fake_backend.h"
#include "host/kernel/ksvc.h"

#define KLVD_DLNK_INTERNAL
#include "host/klvd/dlnk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using host::GuestRange;
using Ranges = std::vector<GuestRange>;

struct BoundCase {
    const char* name;
    Ranges in, out;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bound, JoinsAndCovers)
{
    Ranges r = GetParam().in;
    klvd::cpu_bound_invalidations(r);
    EXPECT_EQ(r, GetParam().out);
}

Ranges spread(std::size_t n)
{
    Ranges r;
    for (std::size_t i = 0; i < n; ++i)
        r.push_back({static_cast<std::uint32_t>(0x1000 + 0x100 * (n - 1 - i)), 4});
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, Bound,
    ::testing::Values(BoundCase{"Overlapping", {{0x120, 0x20}, {0x100, 0x30}}, {{0x100, 0x40}}},
                      BoundCase{"Touching", {{0x100, 0x10}, {0x110, 0x10}}, {{0x100, 0x20}}},
                      BoundCase{"Apart", {{0x300, 4}, {0x100, 4}}, {{0x100, 4}, {0x300, 4}}},
                      BoundCase{"AtTheLimit", spread(klvd::CPU_INV_MAX), [] {
                                    Ranges r = spread(klvd::CPU_INV_MAX);
                                    std::reverse(r.begin(), r.end());
                                    return r;
                                }()},
                      BoundCase{"PastTheLimitOneCoveringRange", spread(klvd::CPU_INV_MAX + 1),
                                {{0x1000, 0x100 * klvd::CPU_INV_MAX + 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> kicks{0};
void count_kick(void*) { ++kicks; }

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        image.assign(0x10000, 0);
        vm = std::make_unique<vm86p>();
        vm->image_base = image.data();
        vm->image_size = image.size();
        kicks = 0;
        ksvc_set_post_event(count_kick);
        klvd::cpu_invalidate_install();
    }
    void TearDown() override
    {
        host::cpu::FakeBackend drain;
        klvd::cpu_apply_invalidations(vm.get(), drain);
        ksvc_set_post_event(nullptr);
        klv_vm_written = nullptr;
        dlnk_invalidate_code = nullptr;
    }
    // Queue from a thread that is not the VM's trap loop.
    void from_writer(std::uint32_t addr, std::uint32_t len)
    {
        std::thread([&] { klvd::cpu_invalidate(vm.get(), addr, len); }).join();
    }
    std::vector<std::uint8_t> image;
    std::unique_ptr<vm86p> vm;
};

// Ranges are clipped to the image and reach the back end once, at the next run.
TEST_F(Queue, AppliedOnceAtTheNextRunAndClipped)
{
    from_writer(0x7C00, 0x10);
    from_writer(0xFFF0, 0x100);   // runs past the image's end
    from_writer(0x10000, 4);      // wholly outside: nothing
    from_writer(0x200, 0);
    EXPECT_EQ(klvd::cpu_queued_invalidations(vm.get()), (Ranges{{0x7C00, 0x10}, {0xFFF0, 0x10}}));
    host::cpu::FakeBackend cpu;
    klvd::cpu_apply_invalidations(vm.get(), cpu);
    EXPECT_EQ(cpu.invalidated(), (Ranges{{0x7C00, 0x10}, {0xFFF0, 0x10}}));
    klvd::cpu_apply_invalidations(vm.get(), cpu);
    EXPECT_EQ(cpu.invalidated().size(), 2u) << "nothing is applied twice";
    EXPECT_TRUE(klvd::cpu_queued_invalidations(vm.get()).empty());
}

// Many scattered writes stay a bounded list that still covers every one.
TEST_F(Queue, ManyWritesStayBoundedAndCovered)
{
    std::thread([&] {
        for (std::uint32_t i = 0; i < 1000; ++i)
            klvd::cpu_invalidate(vm.get(), 0x100 + 0x20 * i, 2);
    }).join();
    Ranges q = klvd::cpu_queued_invalidations(vm.get());
    ASSERT_FALSE(q.empty());
    EXPECT_LE(q.size(), klvd::CPU_INV_MAX);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        std::uint32_t a = 0x100 + 0x20 * i;
        bool covered = false;
        for (const GuestRange& r : q)
            covered = covered || (a >= r.addr && a + 2 <= std::uint64_t(r.addr) + r.len);
        ASSERT_TRUE(covered) << std::hex << a;
    }
}

// Another thread's write kicks the VM; the trap loop's own writes do not.
TEST_F(Queue, OtherWritersKickTheLoopsOwnDoNot)
{
    from_writer(0x100, 4);
    EXPECT_EQ(kicks.load(), 1);
    std::thread loop([&] {
        host::cpu::FakeBackend cpu;
        klvd::cpu_apply_invalidations(vm.get(), cpu);   // this thread is now the VM's loop
        klvd::cpu_invalidate(vm.get(), 0x200, 4);
    });
    loop.join();
    EXPECT_EQ(kicks.load(), 1);
    EXPECT_EQ(klvd::cpu_queued_invalidations(vm.get()), (Ranges{{0x200, 4}}));
}

// klvd's writes into guest memory and the packet device's seam land in the queue.
TEST_F(Queue, KlvdWritesAndThePacketDeviceAreRoutedHere)
{
    std::thread([&] {
        const std::uint8_t code[3] = {0x90, 0x90, 0xC3};
        ASSERT_TRUE(klv_vm_write(vm.get(), 0x7D00, code, sizeof code));
        EXPECT_FALSE(klv_vm_write(vm.get(), 0xFFFF, code, sizeof code)) << "refused: nothing queued";
        ASSERT_NE(dlnk_invalidate_code, nullptr);
        dlnk_invalidate_code(vm.get(), 0x3000, 0x40);
    }).join();
    EXPECT_EQ(klvd::cpu_queued_invalidations(vm.get()), (Ranges{{0x7D00, 3}, {0x3000, 0x40}}));
    EXPECT_EQ(kicks.load(), 2);
}

} // namespace
