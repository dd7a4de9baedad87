// The driver loaded in the test process, with a request of this process as
// the caller.
#pragma once

#include "driver/core/klv_module.h"
#include "driver/core/tests/test_caller.h"
#include "driver/core/vm86p.h"
#include "host/kernel/ksvc.h"

#include <gtest/gtest.h>

struct DriverTest : ::testing::Test {
    test_caller me;
    void SetUp() override
    {
        ksvc_set_lockcheck(lockcheck::abort);
        _M_max_num_sessions = 4;
        klv_load();
        ksvc_set_current(&me.r);
    }
    void TearDown() override
    {
        ksvc_set_current(nullptr);
        klv_unload();
        EXPECT_EQ(_M_kmem_count(0), 0) << "per-VM blocks left behind";
        EXPECT_EQ(_M_kmem_count(1), 0);
    }
};
