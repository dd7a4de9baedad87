// Callouts on the virtual clock.
#include "host/kernel/ksvc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives callouts on a clock that the fixture starts before each test and stops after it, with
// time moved on by explicit advances. The note callback appends the number of its tag and the
// lbolt() value to the shared rec, so a test that uses it clears rec before it schedules anything.
// The conversion test at the end needs no clock and runs without the fixture.
struct ClockTest : ::testing::Test {
    void SetUp() override { ksvc_clock_start(true); }
    void TearDown() override { ksvc_clock_stop(); }
};

struct record {
    std::vector<int> fired;
    std::vector<std::uint64_t> at;
};
record rec;
struct tag {
    int n;
};
void note(void* p)
{
    rec.fired.push_back(static_cast<tag*>(p)->n);
    rec.at.push_back(lbolt());
}

TEST_F(ClockTest, CalloutsFireInDueOrderAtTheirTick)
{
    rec = {};
    tag a{1}, b{2}, c{3}, d{4};
    std::uint64_t t0 = lbolt();
    timeout(note, &c, 7);
    timeout(note, &a, 2);
    timeout(note, &b, 5);
    timeout(note, &d, 5);   // same tick as b: after it
    EXPECT_EQ(ksvc_callouts_pending(), 4);
    // At t0 + 4 only a (due t0 + 2) has fired; three more ticks reach t0 + 7, c's own deadline.
    ksvc_clock_advance(4);
    EXPECT_EQ(rec.fired, (std::vector<int>{1}));
    ksvc_clock_advance(3);
    EXPECT_EQ(rec.fired, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(rec.at, (std::vector<std::uint64_t>{t0 + 2, t0 + 5, t0 + 5, t0 + 7}));
    EXPECT_EQ(ksvc_callouts_pending(), 0);
}

TEST_F(ClockTest, UntimeoutRemovesAndKeepsLaterDeadlines)
{
    rec = {};
    tag a{1}, b{2}, c{3};
    timeout(note, &a, 3);
    toid_t mid = timeout(note, &b, 6);
    timeout(note, &c, 9);
    ksvc_clock_advance(1);
    // One of b's 6 ticks has passed, so 5 are left; once removed, the id yields -1.
    EXPECT_EQ(untimeout(mid), 5);
    EXPECT_EQ(untimeout(mid), -1);
    ksvc_clock_advance(8);
    EXPECT_EQ(rec.fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(rec.at.back() - rec.at.front(), 6u) << "the entry after the removed one kept its deadline";
}

TEST_F(ClockTest, IdsAreNonZeroAndUniqueAndShortTimeoutsTakeOneTick)
{
    rec = {};
    tag a{1};
    toid_t x = timeout(note, &a, 0);
    toid_t y = timeout(note, &a, -5);
    EXPECT_NE(x, 0u);
    EXPECT_NE(x, y);
    ksvc_clock_advance(1);
    EXPECT_EQ(rec.fired.size(), 2u);
}

toid_t self_id;
long self_result = 0;
void cancel_self(void*) { self_result = untimeout(self_id); }

TEST_F(ClockTest, UntimeoutFromTheRunningCalloutDoesNotWait)
{
    // The id is stored before the clock moves, so cancel_self finds its own id when it runs.
    self_id = timeout(cancel_self, nullptr, 1);
    ksvc_clock_advance(1);
    EXPECT_EQ(self_result, -1);
}

TEST(ClockConversions, MicrosecondsRoundUpInSixtyFourBits)
{
    EXPECT_EQ(drv_usectohz(0), 0u);
    EXPECT_EQ(drv_usectohz(1), 1u);
    EXPECT_EQ(drv_usectohz(10000), 1u);
    EXPECT_EQ(drv_usectohz(10001), 2u);
    EXPECT_EQ(drv_usectohz(1000000), HZ);
    // 2^32 ms in microseconds: would overflow a 32-bit product with HZ.
    EXPECT_EQ(drv_usectohz(4294967296000000ull), 429496729600ull);
    EXPECT_EQ(drv_hztousec(HZ), 1000000u);
}

} // namespace
