// Busy VMs run at once while they fit the processors in pairs and in turns
// once there are more; a turn passes on at its end, a kick ends the wait,
// a VM that went quiet with its turn loses it, and VMs that stopped running
// or left stop counting.
#include "host/cpu/spin_load.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using host::cpu::spin_load;

namespace {

using turn = spin_load::turn;
constexpr auto NOW = spin_load::clock::time_point::min();  // a deadline already passed
constexpr auto NEVER = spin_load::clock::time_point::max();
const std::atomic<bool> not_kicked{false};

std::int64_t period_start(std::int64_t period) { return period * spin_load::PERIOD_US; }

std::int64_t real_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(spin_load::clock::now().time_since_epoch())
        .count();
}

turn try_turn(spin_load& t, int id, std::int64_t now_us, int* parks = nullptr)
{
    return t.wait_turn_at(id, now_us, NOW, not_kicked, [&] {
        if (parks)
            ++*parks;
    });
}

TEST(SpinLoad, BusyVmsBeyondThePairsOfProcessorsRunInTurns)
{
    struct load {
        int vms, pairs;
        bool crowded;
    };
    for (load l : {load{1, 8, false}, load{8, 8, false}, load{9, 8, true}, load{32, 8, true}, load{2, 1, true}}) {
        SCOPED_TRACE(std::to_string(l.vms) + " VMs, " + std::to_string(l.pairs) + " pairs");
        spin_load t(l.pairs);
        std::vector<int> ids;
        for (int i = 0; i < l.vms; ++i)
            ids.push_back(t.join());
        for (int id : ids)
            EXPECT_EQ(try_turn(t, id, period_start(10)), turn::run) << "the first period counts no one busy";
        int ran = 0, parks = 0;
        for (int id : ids)
            ran += try_turn(t, id, period_start(11), &parks) == turn::run;
        EXPECT_EQ(t.crowded(), l.crowded);
        EXPECT_EQ(ran, l.crowded ? l.pairs : l.vms);
        EXPECT_EQ(parks, l.vms - ran) << "each VM that waits puts its stub to sleep once";
        int holders = 0;
        for (int id : ids)
            holders += t.has_turn(id);
        EXPECT_EQ(holders, l.crowded ? l.pairs : 0);
    }
}

TEST(SpinLoad, ATurnPassesOnAtItsEndToTheVmThatWaits)
{
    spin_load t(1);
    int a = t.join(), b = t.join();
    const std::int64_t now = real_now_us();
    try_turn(t, a, now - 2 * spin_load::PERIOD_US);
    try_turn(t, b, now - 2 * spin_load::PERIOD_US);
    ASSERT_EQ(try_turn(t, a, now), turn::run);
    ASSERT_TRUE(t.crowded());
    EXPECT_EQ(try_turn(t, a, now + 1), turn::run) << "within its turn";
    std::promise<void> parked;
    auto waiter = std::async(std::launch::async,
                             [&] { return t.wait_turn_at(b, now, NEVER, not_kicked, [&] { parked.set_value(); }); });
    parked.get_future().wait();
    // a comes back after its turn: b gets the turn, a waits (and gives up at its deadline).
    EXPECT_EQ(try_turn(t, a, now + spin_load::TURN_US), turn::timed_out);
    EXPECT_EQ(waiter.get(), turn::run);
    EXPECT_TRUE(t.has_turn(b));
    EXPECT_FALSE(t.has_turn(a));
}

TEST(SpinLoad, AKickEndsTheWaitForATurn)
{
    spin_load t(1);
    int a = t.join(), b = t.join();
    const std::int64_t now = real_now_us();
    try_turn(t, a, now - 2 * spin_load::PERIOD_US);
    try_turn(t, b, now - 2 * spin_load::PERIOD_US);
    ASSERT_EQ(try_turn(t, a, now), turn::run);
    std::atomic<bool> kicked{false};
    std::promise<void> parked;
    auto waiter = std::async(std::launch::async,
                             [&] { return t.wait_turn_at(b, now, NEVER, kicked, [&] { parked.set_value(); }); });
    parked.get_future().wait();
    kicked.store(true);
    t.poke(b);
    EXPECT_EQ(waiter.get(), turn::kicked);
    EXPECT_FALSE(t.has_turn(b));
}

TEST(SpinLoad, AVmThatWentQuietWithItsTurnLosesIt)
{
    spin_load t(1);
    int a = t.join(), b = t.join();
    // a took its turn long ago and has not come back since.
    const std::int64_t then = real_now_us() - 3 * spin_load::TURN_US;
    try_turn(t, a, then - 2 * spin_load::PERIOD_US);
    try_turn(t, b, then - 2 * spin_load::PERIOD_US);
    ASSERT_EQ(try_turn(t, a, then), turn::run);
    EXPECT_EQ(t.wait_turn_at(b, then, NEVER, not_kicked, [] {}), turn::run);
    EXPECT_TRUE(t.has_turn(b));
    EXPECT_FALSE(t.has_turn(a));
}

TEST(SpinLoad, VmsThatStopRunningOrLeaveStopCounting)
{
    spin_load t(1);
    int a = t.join(), b = t.join();
    try_turn(t, a, period_start(5));
    try_turn(t, b, period_start(5));
    EXPECT_EQ(try_turn(t, a, period_start(6)), turn::run);
    EXPECT_TRUE(t.crowded()) << "two busy VMs, one pair";
    for (int p = 7; p <= 9; ++p)
        try_turn(t, a, period_start(p));  // b sleeps in its guest from now on
    EXPECT_EQ(try_turn(t, a, period_start(10)), turn::run);
    EXPECT_FALSE(t.crowded()) << "b has not run for three periods";
    EXPECT_FALSE(t.has_turn(a)) << "the turns end with the crowd";
    try_turn(t, b, period_start(11));
    EXPECT_TRUE(t.crowded());
    t.leave(b);
    EXPECT_EQ(try_turn(t, a, period_start(12)), turn::run);
    EXPECT_FALSE(t.crowded()) << "a VM that left does not count";
    EXPECT_EQ(try_turn(t, -1, period_start(12)), turn::run) << "a VM without an entry always runs";
}

} // namespace
