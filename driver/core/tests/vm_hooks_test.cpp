// The VM record as the devices see it: the vm_hooks adapter over a real
// record, device exit functions, callouts on the host clock, and the calls
// that reach the devices (5, 44) and the clock node's DINIT.
#include "driver/dev/devbind.h"
#include "driver/dev/hostres.h"
#include "driver/dev/io_monitor.h"
#include "driver/dev/vxdi.h"
#include "driver/core/klv_calls.h"
#include "driver/core/klv_devnodes.h"
#include "driver_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

namespace {

// Pairs a session's record with the vm_hooks view that devices get of it, so a test can change one
// side and check the other. The VM starts with no process and no memory image.
struct VmHooksTest : DriverTest {
    vm86p* vm = nullptr;
    vm_hooks* h = nullptr;
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        h = _vxdi_vm_hooks(vm);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        // Some tests release the record themselves and set vm to null; releasing it again here
        // would drop a reference they no longer hold.
        if (vm) {
            _vxdi_release_vm86p(vm);
            _M_task_close(0);
        }
        DriverTest::TearDown();
    }
};

TEST_F(VmHooksTest, AdapterReadsAndWritesTheRecordsFields)
{
    h->irbits_or(IRB_VINT | IRB_HELDBACK);
    EXPECT_EQ(vm->irbits, IRB_VINT | IRB_HELDBACK);
    // Takes the mask of bits to keep, so the complement clears IRB_VINT and leaves IRB_HELDBACK
    // set.
    h->irbits_and(~IRB_VINT);
    EXPECT_EQ(h->irbits(), IRB_HELDBACK);
    // Bit 31 of CR0 is the paging bit, which is what guest_paging must report.
    vm->v_wincr0 = 0x80000011;
    vm->cpu_flags = VMCPU_FPU;
    vm->v_flags = VMV_IF;
    EXPECT_TRUE(h->guest_paging());
    EXPECT_TRUE(h->uses_fpu());
    EXPECT_EQ(h->v_flags(), VMV_IF);
    // Devices use state constants of their own; this check ties the sleeping one to the record's.
    h->set_v_state(VMS_SLEEPING);
    EXPECT_EQ(vm->v_state, VM_SLEEPING);
    EXPECT_FALSE(h->has_thread()) << "no VM process yet";
    // Compares addresses: a device must work on the record's own state, since changes to a copy
    // would be lost.
    EXPECT_EQ(&h->dev(), &vm->dev);
    std::uint8_t b = 0;
    EXPECT_FALSE(h->guest_read(0x400, &b, 1)) << "no memory image: a fault, not a read";
    h->lock();
    h->unlock();
    EXPECT_EQ(ksvc_locks_held(), 0);
}

// Globals, because an exit function is a plain pointer with no room for a test object.
vm_hooks* exit_seen_vm;
void* exit_seen_mem;
int exit_runs;
void note_exit(vm_hooks* v, void* mem)
{
    exit_seen_vm = v;
    exit_seen_mem = mem;
    ++exit_runs;
}

TEST_F(VmHooksTest, DeviceExitFunctionRunsOnceWithTheDevicesView)
{
    exit_runs = 0;
    // One call both carves the memory and registers the function that will later be given its
    // address.
    auto* mem = static_cast<std::uint8_t*>(h->getmem(64, note_exit));
    ASSERT_NE(mem, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(mem[i], 0) << "zeroed carving";
    // The request would fill the whole space and leave no room for the exit entry. It must
    // register nothing either: the single run counted below shows that.
    EXPECT_EQ(h->getmem(VMPAGE_SPACE, note_exit), nullptr) << "too large with its exit entry";
    _M_vm86task_cmn_exit(vm);
    EXPECT_EQ(exit_runs, 1);
    EXPECT_EQ(exit_seen_vm, h);
    EXPECT_EQ(exit_seen_mem, mem);
}

int fired;
vm_hooks* fired_on;
void count_fire(vm_hooks* v)
{
    ++fired;
    fired_on = v;
}

TEST_F(VmHooksTest, CalloutsRunOnTheHostClockAndGoWithTheRecord)
{
    // From here the test moves the clock itself with ksvc_clock_advance, so the tick counts below
    // are exact.
    ksvc_clock_start(true);
    fired = 0;
    // Due after 3 ticks: an advance of 2 must not run it, and 1 more must.
    std::uint32_t id = h->timeout(count_fire, 3);
    ASSERT_NE(id, 0u);
    ksvc_clock_advance(2);
    EXPECT_EQ(fired, 0);
    ksvc_clock_advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(fired_on, h);

    std::uint32_t cancelled = h->timeout(count_fire, 5);
    h->untimeout(cancelled);
    // Goes well past the 5 ticks, so a callout that was still queued would show.
    ksvc_clock_advance(10);
    EXPECT_EQ(fired, 1);

    // Left pending on purpose. It names the record, so if it outlived the release it would run on
    // freed memory.
    ASSERT_NE(h->timeout(count_fire, 5), 0u);
    EXPECT_EQ(ksvc_callouts_pending(), 1);
    _vxdi_release_vm86p(vm);
    vm = nullptr;
    _M_task_close(0);
    EXPECT_EQ(ksvc_callouts_pending(), 0) << "the freed record's callout is cancelled";
    ksvc_clock_advance(10);
    EXPECT_EQ(fired, 1);
    ksvc_clock_stop();
}

TEST_F(VmHooksTest, VmProcessGetsTheDefaultDevicesAndTheClockBindsToThem)
{
    dinit_block b{};
    b.task_id = 0;
    std::int64_t rval = 0;
    // The clock device joins the VM's device table, which call 5 sets up, so binding it earlier is
    // refused.
    EXPECT_EQ(klv_clock_ioctl(6, DINIT, reinterpret_cast<std::uintptr_t>(&b), &rval), ENFILE);

    // Must be set before call 5, which installs the floating-point error line along with the
    // default devices.
    vm->cpu_flags |= VMCPU_FPU;
    ASSERT_EQ(driver_call(5, 0), 0);
    ASSERT_NE(vm->dev.io_table, nullptr);
    EXPECT_NE(vm->irq13, nullptr) << "the floating-point error line";
    EXPECT_NE(_M_lookup_vpi(h, 0x20), nullptr) << "the 8259 pair";
    EXPECT_NE(_M_lookup_vpi(h, 0xA1), nullptr);
    // The timer's ports stay unclaimed until the clock node's DINIT below.
    EXPECT_EQ(_M_lookup_vpi(h, 0x40), nullptr);
    EXPECT_EQ(driver_call(5, 0), EBUSY) << "the VM process is alive";

    // The same block that failed above now succeeds, as the VM has its devices.
    EXPECT_EQ(klv_clock_ioctl(6, DINIT, reinterpret_cast<std::uintptr_t>(&b), &rval), 0);
    EXPECT_EQ(rval, 1);
    ASSERT_NE(vm->dev.v8253_vptr, nullptr);
    // Ports 0x43 and 0xA02 must lead to one and the same device, the one the record points to.
    EXPECT_EQ(_M_lookup_vpi(h, 0x43), vm->dev.v8253_vptr);
    EXPECT_EQ(_M_lookup_vpi(h, 0xA02), vm->dev.v8253_vptr);
    EXPECT_EQ(klv_clock_ioctl(6, DINIT, reinterpret_cast<std::uintptr_t>(&b), &rval), EBUSY);
    EXPECT_EQ(klv_clock_ioctl(6, QIOC_GETCMOS, reinterpret_cast<std::uintptr_t>(&b), &rval), EINVAL);
}

// The coverage is the bitmap's length in bytes times 8: 0x1000 to 0x1010 gives 16 * 8 = 128 ports.
// 0x3000 bytes would give 98304 and are cut to 0x10000, the whole port space. An end at or below
// the start gives 0, where a plain unsigned subtraction would give a huge count.
TEST_F(VmHooksTest, WindowsIoBitmapCoverageNeverUnderflows)
{
    struct {
        std::uint32_t start, end, disable;
        std::uint32_t ports;
        bool driver_bitmap_off;
    } cases[] = {
        {0x1000, 0x1010, 1, 128, true},
        {0x1000, 0x1010, 0, 128, false},
        {0x1000, 0x1000, 1, 0, true},      // empty: covers nothing
        {0x1010, 0x1000, 0, 0, false},     // reversed
        {0x1000, 0x4000, 0, 0x10000, false},
        {0xFFFFFFFF, 0, 1, 0, false},      // no guest bitmap
    };
    // The cases run on one VM, so each must replace what the one before left, including a mode bit
    // that was set.
    for (const auto& c : cases) {
        ASSERT_EQ(driver_call(44, c.start, c.end, c.disable), 0);
        EXPECT_EQ(vm->v_winiobmap, c.start);
        EXPECT_EQ(vm->v_winiobmap_ports, c.ports) << std::hex << c.start << "-" << c.end;
        // The bit needs both the disable argument and a guest bitmap: the last case asks for it
        // with a start of 0xFFFFFFFF and does not get it.
        EXPECT_EQ((vm->v_modeflags & 0x10) != 0, c.driver_bitmap_off) << std::hex << c.start;
    }
}

} // namespace

namespace {

int host_port_hook(int id, std::uint32_t first, std::uint32_t last)
{
    // The result starts at -1, so a hook that ran without answering differs from -2, where no hook
    // ran.
    port_hook_args a{first, last, -1};
    if (vki_run_hook(id, &a) != 0)
        return -2;
    return a.result;
}

TEST_F(DriverTest, HostPortHooksReachTheResourceMapsAndKeepTheReservedPorts)
{
    // The order matters, as each step works on what the earlier ones took or gave back: 0x310 is
    // refused while 0x300 to 0x31F is held and granted once that range is freed.
    struct {
        const char* what;
        int hook;
        std::uint32_t first, last;
        int want;
    } steps[] = {
        {"free ports", 6, 0x300, 0x31F, 1},
        {"taken now", 6, 0x310, 0x310, 0},
        {"given back", 7, 0x300, 0x31F, 1},
        {"free again", 6, 0x310, 0x310, 1},
        {"the 8259's ports are reserved", 6, 0x20, 0x21, 0},
        {"freeing them", 7, 0x20, 0x21, 1},
        {"stay reserved", 6, 0x20, 0x21, 0},
    };
    for (const auto& s : steps)
        EXPECT_EQ(host_port_hook(s.hook, s.first, s.last), s.want) << s.what;
    klv_unload();
    EXPECT_EQ(host_port_hook(6, 0x300, 0x300), -2) << "the hooks go with the driver";
    // Loaded again so that the fixture's teardown and later tests find the driver in place.
    klv_load();
}

} // namespace

namespace {

int exits_heard;
// Counts exit requests alone, since a handler is also called for other kinds of request.
int note_vpi_exit(vpi_request* req, vm_regs*)
{
    if (req->type == VPI_EXIT)
        ++exits_heard;
    return 1;
}

TEST_F(VmHooksTest, DevicesOfAModuleHearTheVmExitOncePerRange)
{
    // Gives the VM its device table and binds this process as the VM process; the ranges are added
    // to that table.
    ASSERT_EQ(driver_call(5, 0), 0);
    vpistr* dev = _vxdi_alloc_vpistr(vm);
    ASSERT_NE(dev, nullptr);
    dev->handler = note_vpi_exit;
    dev->vm = h;
    // Both ranges name the same device, so its handler is called twice at the exit and must bear
    // the repetition.
    const io_range ranges[] = {{0x300, 0x31F, dev}, {0x330, 0x331, dev}};
    for (const io_range& r : ranges)
        ASSERT_NE(_vxdi_add_vpi(vm, &r), nullptr);
    exits_heard = 0;
    _vxdi_release_vm86p(vm);
    vm = nullptr;
    _M_task_close(0); // the VM process (this one) is still bound: the VM exits
    EXPECT_EQ(exits_heard, 2);
}

} // namespace
