// Ring queues and the driver's lock layer.
#include "driver/core/klv_lock.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

namespace {

// A ring of 4 slots keeps one free, so that full and empty differ, and takes 3 bytes. The same
// sequence runs without and with a lock, since locking must not change what the queue returns.
TEST_F(DriverTest, ByteQueueHoldsOneLessThanItsCount)
{
    for (int locked : {0, 1}) {
        std::uint8_t buf[4];
        byte_queue q;
        ASSERT_EQ(_M_init_byte_queue(&q, buf, 4, locked), 1);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 1), 1);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 2), 1);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 3), 1);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 4), 0) << "full";
        std::uint8_t v = 0;
        // Peek leaves the byte in place: the get that follows returns the same 1.
        EXPECT_EQ(_M_peek_byte_queue(&q, &v), 1);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(_M_get_from_byte_queue(&q, &v), 1);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 4), 1) << "room again after one get";
        // Counting slots from 0, three puts and one get leave put at 3 and get at 1. The fourth
        // put fills slot 3 and wraps put to 0, so a plain difference would be -1; adding the size
        // 4 gives 3.
        EXPECT_EQ(_M_byte_queue_count(&q), 3) << "put has wrapped behind get";
        for (int want : {2, 3, 4}) {
            ASSERT_EQ(_M_get_from_byte_queue(&q, &v), 1);
            EXPECT_EQ(v, want);
        }
        EXPECT_EQ(_M_get_from_byte_queue(&q, &v), 0) << "empty";
        EXPECT_EQ(_M_peek_byte_queue(&q, &v), 0);
        _M_free_byte_queue(&q);
        EXPECT_EQ(q.start, nullptr);
        EXPECT_EQ(_M_put_onto_byte_queue(&q, 1), 0) << "a freed queue takes nothing";
    }
}

TEST_F(DriverTest, WordAndLongQueuesCountAcrossTheWrap)
{
    std::uint16_t wb[5];
    word_queue w;
    ASSERT_EQ(_M_init_word_queue(&w, wb, 5, 1), 1);
    std::uint32_t lb[3];
    long_queue l;
    ASSERT_EQ(_M_init_long_queue(&l, lb, 3, 0), 1);
    std::uint16_t wv;
    std::uint32_t lv;
    // Seven rounds carry both rings past their ends more than once. In the third round the word
    // ring of 5 stores its two words in slots 4 and 0, so the count of 2 is taken while put is
    // behind get.
    for (int round = 0; round < 7; ++round) {
        EXPECT_EQ(_M_put_onto_word_queue(&w, static_cast<std::uint16_t>(0x1000 + round)), 1);
        EXPECT_EQ(_M_put_onto_word_queue(&w, static_cast<std::uint16_t>(0x2000 + round)), 1);
        EXPECT_EQ(_M_word_queue_count(&w), 2);
        EXPECT_EQ(_M_get_from_word_queue(&w, &wv), 1);
        EXPECT_EQ(wv, 0x1000 + round);
        EXPECT_EQ(_M_word_queue_count(&w), 1);
        EXPECT_EQ(_M_get_from_word_queue(&w, &wv), 1);
        EXPECT_EQ(wv, 0x2000 + round);
        EXPECT_EQ(_M_put_onto_long_queue(&l, 0xDEAD0000u + round), 1);
        EXPECT_EQ(_M_long_queue_count(&l), 1);
        EXPECT_EQ(_M_get_from_long_queue(&l, &lv), 1);
        EXPECT_EQ(lv, 0xDEAD0000u + round);
    }
    // Leaves one word queued, so that the flush has something to discard.
    _M_put_onto_word_queue(&w, 1);
    _M_flush_word_queue(&w);
    EXPECT_EQ(_M_word_queue_count(&w), 0);
    _M_free_word_queue(&w);
    _M_free_long_queue(&l);
}

TEST_F(DriverTest, QueueWithoutItsLockIsNotCreated)
{
    std::uint8_t buf[4];
    byte_queue q;
    // The argument picks which of the next allocations fails, here the first. The buffer belongs
    // to the test, so the failing allocation is one for the lock.
    ksvc_fail_alloc_after(1);
    EXPECT_EQ(_M_init_byte_queue(&q, buf, 4, 1), 0);
    // Zero switches the failure off again; left on, it could hit a later test.
    ksvc_fail_alloc_after(0);
}

TEST_F(DriverTest, GlobalLocksFollowTheirHierarchy)
{
    // The reference count lock may be held while the session table's is taken.
    pl_t a = _M_klvlock(_M_refcnt_lock, plstr);
    pl_t b = _M_klvlock(_M_task_lock, plstr);
    _M_klvunlock(_M_task_lock, b);
    _M_klvunlock(_M_refcnt_lock, a);
    EXPECT_EQ(_M_task_lock->hierarchy, 188);
    EXPECT_EQ(_M_pdma_lock->hierarchy, 48);
    EXPECT_EQ(_M_kmem_count(1), 13 * 1 + 1 + 2) << "13 lock records, the session table, the display's lock and table";
}

TEST_F(DriverTest, FailedPerVmLockAllocationFreesWhatWasTaken)
{
    // Baselines, because the fixture already holds locks and blocks of its own.
    long locks = ksvc_live_locks(), svs = ksvc_live_svs();
    int blocks = _M_kmem_count(0);
    vm86p vm{};
    // Allocation order: 3 lock records each with a host lock, then 9 condition
    // variables. Fail the second condition variable.
    ksvc_fail_alloc_after(3 * 2 + 2);
    EXPECT_EQ(_M_alloc_vm86p_mplocks(&vm), 0);
    ksvc_fail_alloc_after(0);
    // Seven allocations succeeded before the eighth failed, cv[0] among them, so null here means
    // freed and cleared.
    EXPECT_EQ(vm.vm86lock, nullptr);
    EXPECT_EQ(vm.ppiqlock, nullptr);
    EXPECT_EQ(vm.vkbdlock, nullptr);
    EXPECT_EQ(vm.cv[0], nullptr);
    EXPECT_EQ(ksvc_live_locks(), locks);
    EXPECT_EQ(ksvc_live_svs(), svs);
    EXPECT_EQ(_M_kmem_count(0), blocks);
    // The same record is used again, which shows that a failed attempt leaves it fit for a retry.
    ASSERT_EQ(_M_alloc_vm86p_mplocks(&vm), 1);
    EXPECT_EQ(ksvc_live_svs(), svs + 9);
    _M_free_vm86p_mplocks(&vm);
    EXPECT_EQ(ksvc_live_locks(), locks);
}

TEST_F(DriverTest, VmLockUnderQueueLockIsInOrder)
{
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    // Locks are taken in rising hierarchy, 0 before 144, and released in reverse, each with the
    // level its own acquisition gave.
    pl_t a = _M_klvlock(vm->ppiqlock, plhi);   // 0
    pl_t lvl;
    _vxdi_lock(vm, &lvl);                       // 144
    _vxdi_unlock(vm, lvl);
    _M_klvunlock(vm->ppiqlock, a);
    EXPECT_EQ(_vxdi_lock_is_mine(), 1);
    _M_release_vm86p(vm);
}

TEST_F(DriverTest, AtomicHelpers)
{
    // 5 becomes 6, then 0x106; clearing bit 0 changes nothing as 6 is even; adding 10 and taking 2
    // gives 0x10E.
    std::uint32_t v = 5;
    _M_atomic_incui(&v);
    _M_atomic_orui(&v, 0x100);
    _M_atomic_andui(&v, ~1u);
    _M_atomic_addui(&v, 10);
    _M_atomic_subui(&v, 2);
    EXPECT_EQ(v, 0x100u + 6 + 10 - 2 - 0);
    std::uint16_t s = 0xF0;
    _M_atomic_orus(&s, 0x0F);
    _M_atomic_andus(&s, 0x3C);
    EXPECT_EQ(s, 0x3C);
}

} // namespace
