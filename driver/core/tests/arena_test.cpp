// The tracked allocator, the per-VM arena and the VM record's references.
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the driver's memory bookkeeping by comparing counts taken before and after each step.
// Blocks are counted per list, a VM record carves its memory from pages that show up in list 0,
// and the record with its pages lives until its last reference is released. Exit functions
// registered with a carving report through the global exit_order. The later tests apply the same
// before-and-after checks to session opening, the VM's irbits and the thread's current VM.
std::vector<int> exit_order;
// Reads an int from the start of the carved block, so a test must store one there before the exit
// functions run.
void note_exit(vm86p*, void* mem) { exit_order.push_back(*static_cast<int*>(mem)); }

TEST_F(DriverTest, TrackedBlocksAreListedAndFreedByList)
{
    // Counts are compared with this baseline because list 0 may already hold blocks.
    int before = _M_kmem_count(0);
    void* a = _M_kmem_alloc(0 | KLV_KM_ZERO, 100, KM_SLEEP);
    void* b = _M_kmem_alloc(0, 10, KM_SLEEP);
    void* c = _M_kmem_alloc(0, 1, KM_SLEEP);
    ASSERT_TRUE(a && b && c);
    // Byte 99 is the last one requested, so zeroing has to reach the end of the block.
    EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0);
    EXPECT_EQ(_M_kmem_count(0), before + 3);
    _M_kmem_free(0, b, 10);   // from the middle of the list
    EXPECT_EQ(_M_kmem_count(0), before + 2);
    _M_kmem_free(0, a, 100);
    _M_kmem_free(0, c, 1);
    EXPECT_EQ(_M_kmem_count(0), before);
    EXPECT_EQ(_M_kmem_alloc(2, 8, KM_SLEEP), nullptr) << "only lists 0 and 1 exist";
}

TEST_F(DriverTest, CarvingLimitsOfOnePage)
{
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(_vxdi_getmem(vm, 0, nullptr), nullptr);
    EXPECT_EQ(_vxdi_getmem(vm, VMPAGE_SPACE + 1, nullptr), nullptr);
    EXPECT_EQ(_vxdi_getmem(nullptr, 8, nullptr), nullptr);
    // Taken after the record exists, so a whole-page carving must raise it by exactly one.
    int pages = _M_kmem_count(0);
    EXPECT_NE(_vxdi_getmem(vm, VMPAGE_SPACE, nullptr), nullptr) << "a whole empty page";
    EXPECT_EQ(_M_kmem_count(0), pages + 1);
    // With its header this request comes to VMPAGE_SPACE + 1, one byte more than a page holds; the
    // next one fits exactly.
    EXPECT_EQ(_vxdi_getmem(vm, VMPAGE_SPACE - VM_EXIT_HDR + 1, note_exit), nullptr)
        << "an exit function needs its header too";
    void* fits = _vxdi_getmem(vm, VMPAGE_SPACE - VM_EXIT_HDR, note_exit);
    EXPECT_NE(fits, nullptr);
    *static_cast<int*>(fits) = 0;
    // Small carvings fill the record's own page first.
    void* small = _vxdi_getmem(vm, 3, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % alignof(void*), 0u);
    EXPECT_GE(static_cast<char*>(small), vm->arena->space);
    EXPECT_LT(static_cast<char*>(small), vm->arena->space + VMPAGE_SPACE);
    _M_release_vm86p(vm);
}

TEST_F(DriverTest, ExitFunctionsRunLastInFirstOutAtTheVmExit)
{
    // The vector is global and may still hold entries from another test's VM.
    exit_order.clear();
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    for (int i = 1; i <= 3; ++i)
        *static_cast<int*>(_vxdi_getmem(vm, sizeof(int), note_exit)) = i;
    // Carved without an exit function, so it must add nothing to the order.
    _vxdi_getmem(vm, 16, nullptr);
    _M_vm86_toe_exit(vm);
    _M_vm86_toe_exit(vm);   // a second exit does nothing
    EXPECT_EQ(exit_order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(vm->v_state, VM_EXITING);
    _M_release_vm86p(vm);
}

TEST_F(DriverTest, RecordLivesWhileReferenced)
{
    long locks = ksvc_live_locks(), svs = ksvc_live_svs();
    int blocks = _M_kmem_count(0);
    ASSERT_EQ(_M_task_open(1, &me.r.cred), 0);
    vm86p* vm = _vxdi_tid_to_vm86p(1);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->task_id, 1);
    EXPECT_EQ(vm->refcnt, 3) << "the session, the opener's binding and this lookup";
    EXPECT_EQ(_M_getProcessCount(), 1);
    // Closing drops the session's and the binding's references, taking the count from 3 to 1.
    _M_task_close(1);
    EXPECT_EQ(_M_getProcessCount(), 0);
    EXPECT_EQ(_vxdi_tid_to_vm86p(1), nullptr) << "the slot is free";
    EXPECT_EQ(vm->refcnt, 1) << "kept alive by the lookup's reference";
    EXPECT_GT(_M_kmem_count(0), blocks);
    _vxdi_release_vm86p(vm);
    EXPECT_EQ(_M_kmem_count(0), blocks) << "locks, condition variables and pages freed";
    EXPECT_EQ(ksvc_live_locks(), locks);
    EXPECT_EQ(ksvc_live_svs(), svs);
}

TEST_F(DriverTest, SessionOpenRules)
{
    EXPECT_EQ(_M_task_open(4, &me.r.cred), ENODEV) << "equal to the number of sessions";
    EXPECT_EQ(_M_task_open(-1, &me.r.cred), ENODEV);
    ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
    EXPECT_EQ(_M_task_open(0, &me.r.cred), EBUSY);
    EXPECT_EQ(_M_in_use(0), 1);
    EXPECT_EQ(_M_in_use(1), 1);
    EXPECT_EQ(_M_in_use(7), -1);
    _M_task_close(0);
    EXPECT_EQ(_M_in_use(0), 0);
    ksvc_fail_alloc_after(1);
    EXPECT_EQ(_M_task_open(0, &me.r.cred), ENOMEM);
    // Zero switches the forced failure off again, which the successful open below depends on.
    ksvc_fail_alloc_after(0);
    EXPECT_EQ(_M_getProcessCount(), 0) << "a failed open is counted off";
    ASSERT_EQ(_M_task_open(0, &me.r.cred), 0) << "and leaves the slot free";
    _M_task_close(0);
}

TEST_F(DriverTest, SuspendResumeAndShutdownOnce)
{
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    _M_vm86_suspend(vm);
    EXPECT_TRUE(vm->irbits & IR_SUSPEND);
    _M_vm86_resume(vm);
    EXPECT_FALSE(vm->irbits & IR_SUSPEND);
    // Static because a lambda that converts to a plain function pointer cannot capture a local.
    static int delivered;
    delivered = 0;
    _M_deliver_fault = [](vm86p*, int fault, std::uint32_t) { delivered += fault == 17; };
    _M_shutdown(vm);
    _M_shutdown(vm);
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(vm->irbits & IR_STOPPED);
    // The hook is global and would otherwise stay set after this test.
    _M_deliver_fault = nullptr;
    _M_release_vm86p(vm);
}

TEST_F(DriverTest, KernelModeFpuErrorIsKeptForTheVmOnThisThread)
{
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    _M_kmode_ext_err(0x81);
    EXPECT_FALSE(vm->irbits & IR_FPERR) << "no VM on this thread";
    _M_klv_swtch_to(vm);
    EXPECT_EQ(vm->v_on_proc, 1);
    _M_kmode_ext_err(0x81);
    EXPECT_FALSE(vm->irbits & IR_FPERR) << "a VM without the FPU";
    vm->cpu_flags = VMCPU_FPU;
    _M_kmode_ext_err(0x81);
    EXPECT_TRUE(vm->irbits & IR_FPERR);
    EXPECT_EQ(vm->fpu_status, 0x81);
    // Switching away clears the thread's VM pointer before the release below, so it does not
    // outlive the record.
    _M_klv_swtch_away(vm);
    EXPECT_EQ(vm86_idtp, nullptr);
    EXPECT_EQ(vm->v_on_proc, 0);
    _M_release_vm86p(vm);
}

} // namespace
