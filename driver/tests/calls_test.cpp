// The call interface in the test process: sync words and what a session
// close does to calls that still hold its record.
#include "driver/klv_calls.h"
#include "driver_fixture.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs the vm86 calls against a session opened as task 0, through a helper that packs a code and
// two arguments into a call block. The tests cover the sync word (bits set by call 6, cleared by
// 10, read by 11, waited on by 7), waiters woken by a session close, and the VM states that call 9
// accepts. Each test closes the session it opened.
struct args {
    std::uint32_t code, a1 = 0, a2 = 0;
};

// The block travels as an integer address; the errno-style result is returned, while a call's
// value comes back through rval.
int call(args a, std::int64_t* rval, int minor = KLV_SESSION_MINOR)
{
    vm86_call_block b{a.code, a.a1, a.a2, 0, 0};
    return _M_vm86(reinterpret_cast<std::uintptr_t>(&b), minor == KLV_GENERIC_MINOR, rval, current_cred(), minor);
}

TEST_F(DriverTest, SyncWordSetClearReadAndWaitWithoutBits)
{
    ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
    std::int64_t rv = -1;
    EXPECT_EQ(call({6, 0, 0x9}, &rv), 0);
    EXPECT_EQ(call({10, 0, 0x1}, &rv), 0);
    EXPECT_EQ(call({11, 0}, &rv), 0);
    // 0x9 was set and 0x1 cleared, which leaves 0x8.
    EXPECT_EQ(rv, 0x8);
    rv = -1;
    EXPECT_EQ(call({7, 0, 0}, &rv), 0) << "no bits: at once";
    EXPECT_EQ(rv, 0x8);
    EXPECT_EQ(call({7, 0, 0x8}, &rv, KLV_GENERIC_MINOR), 0);
    EXPECT_EQ(call({11, 1}, &rv), ESRCH);
    _M_task_close(0);
}

TEST_F(DriverTest, CloseWakesWaitersWithEsrchAndTheRecordOutlivesThem)
{
    long svs = ksvc_live_svs();
    ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
    test_caller waiter_a, waiter_b;
    std::atomic<int> ra{-1}, rb{-1};
    auto wait_for = [](test_caller* c, std::atomic<int>* out) {
        ksvc_set_current(&c->r);
        std::int64_t rv;
        *out = call({7, 0, 0x2}, &rv, KLV_GENERIC_MINOR);
        ksvc_set_current(nullptr);
    };
    std::thread ta(wait_for, &waiter_a, &ra);
    std::thread tb(wait_for, &waiter_b, &rb);
    // Let both reach their wait: their lookups hold references.
    vm86p* vm = _vxdi_tid_to_vm86p(0);
    ASSERT_NE(vm, nullptr);
    // The count includes this test's own lookup. Closing before both waiters hold a reference
    // could let a late one find no VM and return ESRCH without ever waiting.
    while (__atomic_load_n(&vm->refcnt, __ATOMIC_SEQ_CST) < 5)
        std::this_thread::yield();
    _vxdi_release_vm86p(vm);
    _M_task_close(0);
    ta.join();
    tb.join();
    EXPECT_EQ(ra.load(), ESRCH);
    EXPECT_EQ(rb.load(), ESRCH);
    EXPECT_EQ(ksvc_live_svs(), svs) << "freed with the last reference";
}

TEST_F(DriverTest, ReadyAndStartStates)
{
    ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
    std::int64_t rv;
    EXPECT_EQ(call({2, 0, 0}, &rv), EPERM) << "the caller is not the VM process";
    EXPECT_EQ(call({9}, &rv), 0);
    vm86p* vm = _vxdi_tid_to_vm86p(0);
    EXPECT_EQ(vm->v_state, VM_RUNNING);
    // Forcing the exiting state shows that call 9 refuses such a VM instead of setting it running
    // again.
    vm->v_state = VM_EXITING;
    EXPECT_EQ(call({9}, &rv), ESRCH);
    _vxdi_release_vm86p(vm);
    EXPECT_EQ(call({20, 0, 5}, &rv), 0);
    EXPECT_EQ(call({20, 0, 7}, &rv), 0) << "an unknown devinfo command is only logged";
    _M_task_close(0);
}

} // namespace
