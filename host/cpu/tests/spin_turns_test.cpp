// The turns of busy VMs: with no more busy VMs than spinners all run; with
// more, each period lets exactly `spinners` of them run and the rotation
// gives every one its turn; a VM that stopped running no longer takes one.
#include "host/cpu/spin_turns.h"

#include <gtest/gtest.h>

#include <vector>

using host::cpu::spin_turns;

namespace {

int turns_in(spin_turns& t, const std::vector<int>& ids, std::int64_t period, std::vector<int>* count = nullptr)
{
    int n = 0;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (t.turn_at(ids[i], period)) {
            ++n;
            if (count)
                ++(*count)[i];
        }
    return n;
}

TEST(SpinTurns, BusyVmsBeyondTheSpinnersTakeTurnsInRotation)
{
    struct load {
        int vms, spinners;
    };
    for (load l : {load{1, 8}, load{8, 8}, load{16, 8}, load{32, 8}, load{3, 1}}) {
        SCOPED_TRACE(std::to_string(l.vms) + " VMs, " + std::to_string(l.spinners) + " spinners");
        spin_turns t(l.spinners);
        std::vector<int> ids;
        for (int i = 0; i < l.vms; ++i)
            ids.push_back(t.join());
        turns_in(t, ids, 10);  // every VM ran: all are busy from now on
        std::vector<int> count(ids.size(), 0);
        const int periods = 4 * l.vms;
        for (int p = 11; p < 11 + periods; ++p)
            EXPECT_EQ(turns_in(t, ids, p, &count), std::min(l.vms, l.spinners)) << "period " << p;
        const int fair = periods * std::min(l.vms, l.spinners) / l.vms;
        for (int c : count)
            EXPECT_NEAR(c, fair, 1) << "each VM gets its share of the turns";
    }
}

TEST(SpinTurns, VmsThatStopRunningLeaveTheirTurns)
{
    spin_turns t(2);
    std::vector<int> ids = {t.join(), t.join(), t.join(), t.join()};
    turns_in(t, ids, 5);
    // From period 6 only the first two run (the others sleep in their guests):
    // after a period of grace both get a turn every time.
    for (int p = 6; p < 9; ++p) {
        t.turn_at(ids[0], p);
        t.turn_at(ids[1], p);
    }
    EXPECT_TRUE(t.turn_at(ids[0], 9));
    EXPECT_TRUE(t.turn_at(ids[1], 9));
    t.leave(ids[2]);
    t.leave(ids[3]);
    int again = t.join();
    EXPECT_GE(again, 0) << "a left entry is taken again";
    EXPECT_TRUE(t.turn_at(-1, 9)) << "a VM without an entry always runs";
}

} // namespace
