// The trap threads spin while the busy VMs fit the processors in pairs, and
// block once there are more; VMs that stopped running or left stop counting.
#include "host/cpu/spin_load.h"

#include <gtest/gtest.h>

#include <vector>

using host::cpu::spin_load;

namespace {

TEST(SpinLoad, TrapThreadsSpinOnlyWhileTheBusyVmsFitThePairsOfProcessors)
{
    struct load {
        int vms, pairs;
        bool spin;
    };
    for (load l : {load{1, 8, true}, load{8, 8, true}, load{9, 8, false}, load{32, 8, false}, load{2, 1, false}}) {
        SCOPED_TRACE(std::to_string(l.vms) + " VMs, " + std::to_string(l.pairs) + " pairs");
        spin_load t(l.pairs);
        std::vector<int> ids;
        for (int i = 0; i < l.vms; ++i)
            ids.push_back(t.join());
        for (int id : ids)
            t.host_may_spin_at(id, 10);  // every VM ran in period 10
        for (int id : ids)
            EXPECT_EQ(t.host_may_spin_at(id, 11), l.spin);
    }
}

TEST(SpinLoad, VmsThatStopRunningOrLeaveStopCounting)
{
    spin_load t(1);
    int a = t.join(), b = t.join();
    t.host_may_spin_at(a, 5);
    t.host_may_spin_at(b, 5);
    EXPECT_FALSE(t.host_may_spin_at(a, 6)) << "two busy VMs, one pair";
    for (int p = 7; p <= 9; ++p)
        t.host_may_spin_at(a, p);  // b sleeps in its guest from now on
    EXPECT_TRUE(t.host_may_spin_at(a, 10)) << "b has not run for three periods";
    t.host_may_spin_at(b, 11);
    EXPECT_FALSE(t.host_may_spin_at(a, 12));
    t.leave(b);
    EXPECT_TRUE(t.host_may_spin_at(a, 13)) << "a VM that left does not count";
    EXPECT_TRUE(t.host_may_spin_at(-1, 13)) << "a VM without an entry always spins";
}

} // namespace
