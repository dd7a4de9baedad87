// The per-VM callout table: HZ rounding, the delta list, cancel, events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/v86/v86_callout.h"

namespace v86 {
namespace {

// Drives a CalloutTable with made-up tick counts instead of a clock. The fixture holds the request
// bits, the id counter and the time base that the table updates. Taking and calling are separate
// steps: the table hands back due callouts, run invokes them, and each callback appends its
// argument to ran, which shows the order.
class Callouts : public ::testing::Test {
protected:
    uint32_t add(int32_t ms, uint32_t flags, uint32_t arg, int hz = 1000, uint32_t now = 0) {
        return table.timeout([this](uint32_t a) { ran.push_back(a); }, arg, ms, flags, hz, now, irbits, lbolt, ids);
    }
    void run(const std::vector<TakenCallout>& taken) {
        for (const auto& t : taken)
            t.function(t.argument);
    }
    std::vector<int32_t> deltas() {
        std::vector<int32_t> d;
        for (int i = 0; i < table.count(); ++i)
            d.push_back(table.at(i).delta);
        return d;
    }
    CalloutTable table;
    std::atomic<uint32_t> irbits{0};
    std::atomic<uint32_t> ids{0};
    uint32_t lbolt = 0;
    std::vector<uint32_t> ran;
};

TEST(CalloutTicks, RoundedAtHz) {
    struct {
        int32_t ms;
        int hz;
        int32_t ticks;
    } cases[] = {{4, 100, 0}, {5, 100, 1}, {14, 100, 1}, {15, 100, 2}, {10, 1000, 10}, {0, 100, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CalloutTable::ms_to_ticks(c.ms, c.hz), c.ticks) << c.ms << " ms at " << c.hz;
}

TEST_F(Callouts, DeltaListExpiresInOrder) {
    add(30, CO_TIMED, 30, 1000, 100);
    EXPECT_EQ(lbolt, 100u);
    EXPECT_EQ(irbits.load(), IR_TIMED);
    // The new entry goes in front and the old one keeps the rest, 30 - 10 = 20. With the base
    // still at 100, this callout falls due at 110 although it was requested at 105.
    add(10, CO_TIMED, 10, 1000, 105);
    EXPECT_EQ(lbolt, 100u);  // set only when the first timed entry came
    EXPECT_EQ(deltas(), (std::vector<int32_t>{10, 20}));
    add(20, CO_TIMED, 20);
    EXPECT_EQ(deltas(), (std::vector<int32_t>{10, 10, 10}));
    run(table.take_expired(109, irbits, lbolt));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(deltas(), (std::vector<int32_t>{1, 10, 10}));
    // 11 ticks have passed since 109: 1 pays off the first entry and 10 the second, so the third
    // keeps its full delta.
    run(table.take_expired(120, irbits, lbolt));
    EXPECT_EQ(ran, (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(deltas(), (std::vector<int32_t>{10}));  // the 30 ms entry is due at 130
    EXPECT_EQ(irbits.load(), IR_TIMED);
    run(table.take_expired(200, irbits, lbolt));
    EXPECT_EQ(ran, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(irbits.load(), 0u);
}

TEST_F(Callouts, EighthRequestIsRefusedAndBadFlagsToo) {
    for (int i = 0; i < 7; ++i)
        EXPECT_NE(add(10 * i, CO_TIMED, i), 0u);
    auto before = deltas();
    EXPECT_EQ(add(5, CO_TIMED, 99), 0u);
    EXPECT_EQ(deltas(), before);
    // Makes room first, so that the next refusal comes from the flags and not from a full table.
    table.cancel(table.at(0).id);
    EXPECT_EQ(add(5, 8, 1), 0u);  // none of 1, 2, 4
    EXPECT_EQ(table.count(), 6);
}

TEST_F(Callouts, CancelKeepsLaterExpiriesAndIgnoresUnknownIds) {
    add(10, CO_TIMED, 1);
    uint32_t id = add(20, CO_TIMED, 2);
    add(35, CO_TIMED, 3);
    EXPECT_EQ(deltas(), (std::vector<int32_t>{10, 10, 15}));
    EXPECT_EQ(table.cancel(12345), 12345u);
    EXPECT_EQ(table.count(), 3);
    // The removed delta moves to the next entry, 10 + 15 = 25, which keeps that one due at 35.
    table.cancel(id);
    EXPECT_EQ(deltas(), (std::vector<int32_t>{10, 25}));
    run(table.take_expired(35, irbits, lbolt));
    EXPECT_EQ(ran, (std::vector<uint32_t>{1, 3}));
}

TEST_F(Callouts, EventsRunByKindInTableOrder) {
    add(0, CO_EVENT1, 1);
    add(50, CO_TIMED, 2);
    add(0, CO_EVENT2, 3);
    // Carries both kinds but runs once: taking the first kind removes the entry, so the second
    // take no longer finds it.
    add(0, CO_EVENT1 | CO_EVENT2, 4);
    EXPECT_EQ(irbits.load(), IR_EVENTS1 | IR_EVENTS2 | IR_TIMED);
    EXPECT_TRUE(table.at(0).flags & CO_TIMED);  // timed entries first
    run(table.take_events(CO_EVENT1, irbits));
    EXPECT_EQ(ran, (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(irbits.load(), IR_EVENTS2 | IR_TIMED);
    run(table.take_events(CO_EVENT2, irbits));
    EXPECT_EQ(ran, (std::vector<uint32_t>{1, 4, 3}));
    EXPECT_EQ(table.count(), 1);
}

TEST_F(Callouts, IdsAreNeverZero) {
    ids = 0xFFFFFFFE;
    uint32_t a = add(0, CO_EVENT1, 1);
    // A plain increment would wrap to 0 here, the value that reports a refused request, so the
    // counter goes on to 1.
    uint32_t b = add(0, CO_EVENT1, 2);
    EXPECT_EQ(a, 0xFFFFFFFFu);
    EXPECT_EQ(b, 1u);
}

} // namespace
} // namespace v86
