// The display device in the test process: DINIT of a session's VM, the
// change check's reasons and its notify throttle on real page tracking, the
// screen-state read, and what the adapter's exit and the node's close leave
// of the entry and the VM's references.
#include "driver/core/klv_module.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vadapter.h"
#include "driver/dev/vcmos.h"
#include "driver/dev/vdsp.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// 1 MB plus 64 KB, so the text memory at 0xB8000 that the tests fill and read lies well inside the
// image.
constexpr std::uint32_t IMAGE_SIZE = 0x110000, PAGE = 4096;

// A global, because the notify hook is a plain function that gets just the VM; SetUp sets it back
// to zero for each test.
int notified = 0;
void count_notify(vm86p*) { ++notified; }

// Leaves each test with session 0's VM, its image and its default devices, but with the display
// neither opened nor bound, so a test opens the node and calls dinit itself.
struct VdspTest : DriverTest {
    vm86p* vm = nullptr;
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_NO_FATAL_FAILURE(give_test_image(vm, "vdsp-test", IMAGE_SIZE));
        // The VM process's descriptor numbers for the driver node and the image, then the size of
        // guest memory. _M_vpg_init_vmem_contexts builds the linear map from them, so they must be
        // set before a test calls it.
        vm->memimg[0] = 42;
        vm->memimg[1] = 41;
        vm->memimg[2] = 0x100000;
        ASSERT_EQ(_M_add_default(vm->hooks), 1) << "the 8259 pair and the CMOS";
        notified = 0;
    }
    void TearDown() override
    {
        // One test makes this thread the VM's own; the pointer must go before the record it names
        // is released. The display closes first, so a reference its entry still holds is dropped
        // while the VM is there.
        vm86_idtp = nullptr;
        _M_closeVirtDisp(0);
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
        DriverTest::TearDown();
    }
    // Tests compare this with an earlier reading, never with a fixed number, since the session
    // holds references of its own.
    int refs() const { return __atomic_load_n(&vm->refcnt, __ATOMIC_SEQ_CST); }
    // Binds display entry 0 to the VM of session 0 and returns the errno. The result value is
    // checked just on success, where it must be 1.
    int dinit(std::uint32_t flags)
    {
        dinit_block b{};
        b.task_id = 0;
        b.flags = flags;
        std::int64_t rval = 0;
        int e = _M_ioctlVirtDisp(DINIT, reinterpret_cast<std::uint64_t>(&b), 0, &rval);
        if (e == 0) {
            EXPECT_EQ(rval, 1);
        }
        return e;
    }
    int ioctl(std::uint32_t cmd)
    {
        std::int64_t rval = 0;
        return _M_ioctlVirtDisp(cmd, 0, 0, &rval);
    }
    // The screen-state read into `buf`: the errno and the bytes copied.
    std::pair<int, std::uint64_t> read(void* buf, std::uint64_t len)
    {
        // The length goes in as the room in the buffer and comes back as the bytes copied: 1000
        // becomes 900 for the VGA record, and 0 after a fault.
        std::uint64_t n = len;
        int e = _M_readVirtDisp(0, reinterpret_cast<std::uint64_t>(buf), &n);
        return {e, n};
    }
    // A guest write to the page at `addr`, as the trap entry resolves it.
    void guest_writes(std::uint32_t addr)
    {
        // Stores no byte. The fault alone marks the page and makes it writable, which is all that
        // the change check looks at.
        ASSERT_EQ(_M_vpg_pgfault(vm, PF_PRESENT | PF_WRITE | PF_USER, addr, 0), 0);
    }
    std::uint32_t live_bits() { return vdsp_changed(vdsp_adapter_of(vm)).load(); }
};

TEST_F(VdspTest, DinitBindsTheAdapterAndHoldsTheVm)
{
    // 4000 bytes are 80 by 25 cells of two bytes. Filling them with another value first proves
    // that DINIT blanks the screen, and not that the image happened to be blank.
    std::memset(vm->image_base + 0xB8000, 0xAB, 4000);
    ASSERT_EQ(_M_openVirtDisp(0), 0);
    EXPECT_EQ(_M_openVirtDisp(0), EACCES);
    EXPECT_EQ(_M_openVirtDisp(_M_max_num_sessions), ENOENT);
    const int before = refs();
    // Flags of 0 choose no adapter. The count must come back to its old value, or each failed
    // DINIT would keep the VM alive.
    EXPECT_EQ(dinit(0), EINVAL);
    EXPECT_EQ(refs(), before) << "a failed DINIT drops its reference";
    ASSERT_EQ(dinit(DINIT_DSP_CGA | DINIT_DSP_TRACK), 0);
    EXPECT_EQ(refs(), before + 1) << "the bound entry holds the VM";
    EXPECT_EQ(dinit(DINIT_DSP_CGA), EBUSY) << "already bound";
    for (int i = 0; i < 2000; ++i) {
        std::uint16_t cell;
        // Read as a little-endian word, 0x0720 is the character 0x20, a space, with the attribute
        // 0x07.
        std::memcpy(&cell, vm->image_base + 0xB8000 + 2 * i, 2);
        ASSERT_EQ(cell, 0x0720) << "cell " << i;
    }
    std::uint8_t equip = 0;
    // CMOS register 0x14 is the equipment byte; 0x20 in bits 4 and 5 means a colour display with
    // 80 columns.
    ASSERT_EQ(_M_rdwr_vcmos(vm->hooks, 0, 0x14, &equip, 1), 1);
    EXPECT_EQ(equip & 0x30, 0x20);
    EXPECT_TRUE(vm->vm86_flags & VM86F_DSPTRACK);
    EXPECT_NE(vm->cursor_hook, nullptr);
    // The hook takes the cursor's cell offset and returns the CGA's CRTC index port. CRTC register
    // 15 is the low half of the cursor location, so 0x0203 leaves 0x03 there.
    EXPECT_EQ(vm->cursor_hook(vm, 0x0203), 0x3D4);
    EXPECT_EQ(static_cast<vcga_record*>(vdsp_adapter_of(vm)->record)->crtc[15], 0x03);
}

// Reason 0 (the return to the guest) only counts the first two
// notifications after a restart; the sleep check always notifies; reason 3
// marks every page, 4 collects without notifying, 2 restarts the count.
TEST_F(VdspTest, ChangeCheckReasonsAndThrottle)
{
    ASSERT_EQ(_M_openVirtDisp(0), 0);
    ASSERT_EQ(dinit(DINIT_DSP_CGA | DINIT_DSP_TRACK), 0);
    ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    _M_dirty_init(vm);
    ASSERT_NE(vm->v_vidmodbit, nullptr) << "0xA0000-0xBFFFF tracked";
    vm->dsp_notify = count_notify;
    vdsp_adapter* a = vdsp_adapter_of(vm);
    auto count = [&] { return vdsp_word(a, VDSP_W_COUNT).load(); };

    _M_vdsp_check(vm, VDSP_CHK_RETURN);
    EXPECT_EQ(live_bits(), 0u) << "not from another thread than the VM's";
    vm86_idtp = vm;
    _M_vdsp_check(vm, VDSP_CHK_RETURN);
    EXPECT_EQ(count(), 0u) << "nothing changed: nothing counted";

    // Address 0xBA006 lies in the third page from 0xB8000, which is bit 2, hence 0b100 below.
    guest_writes(0xB8000 + 2 * PAGE + 6);
    guest_writes(0xB0000); // below the CGA's pages: not its change
    // No new write is needed between the checks: the bit stays set until the screen state is read,
    // and each check that finds it set adds one to the count.
    for (std::uint32_t n = 1; n <= 2; ++n) {
        _M_vdsp_check(vm, VDSP_CHK_RETURN);
        EXPECT_EQ(live_bits(), 0b100u);
        EXPECT_EQ(count(), n);
        EXPECT_EQ(notified, 0) << "check " << n << " only counts";
    }
    _M_vdsp_check(vm, VDSP_CHK_RETURN);
    EXPECT_EQ(notified, 1) << "the third notifies";
    _M_vdsp_check(vm, VDSP_CHK_QUIET);
    EXPECT_EQ(notified, 1) << "reason 4 never notifies";

    _M_vdsp_check(vm, VDSP_CHK_RESTART);
    EXPECT_EQ(count(), 0u);
    // The count was just restarted, so a return check here would only have counted.
    _M_vdsp_check(vm, VDSP_CHK_SLEEP);
    EXPECT_EQ(notified, 2) << "the sleep check notifies at once";
    // The CGA's 16 KB are four pages, bits 0 to 3; the mask leaves the higher bits out of the
    // comparison.
    _M_vdsp_check(vm, VDSP_CHK_ALL);
    EXPECT_EQ(live_bits() & 0xFu, 0xFu) << "every page of the CGA";

    char rec[64];
    ASSERT_EQ(read(rec, sizeof rec).first, 0);
    EXPECT_EQ(live_bits(), 0u) << "the read cleared them";
    guest_writes(0xB8000 + 2 * PAGE);
    _M_vdsp_check(vm, VDSP_CHK_SLEEP);
    EXPECT_EQ(live_bits(), 0b100u) << "the check re-protected the page: the next write is seen";

    ASSERT_EQ(ioctl(VDSP_TRACK_OFF), 0);
    // With tracking on, this write to the first page would have added bit 0.
    guest_writes(0xB8000);
    _M_vdsp_check(vm, VDSP_CHK_SLEEP);
    EXPECT_EQ(live_bits(), 0b100u) << "tracking off: no check";
}

TEST_F(VdspTest, ScreenStateRead)
{
    char buf[1000];
    ASSERT_EQ(_M_openVirtDisp(0), 0);
    EXPECT_EQ(read(buf, sizeof buf).first, ENXIO) << "not bound";
    ASSERT_EQ(dinit(DINIT_DSP_VGA), 0);
    vdsp_adapter* a = vdsp_adapter_of(vm);
    // Holds page bits 0x1234, bit 16 and bit 17. The read reports them all, then leaves just bit
    // 17, 0x20000, in the adapter.
    vdsp_set_changed(a, 0x31234);
    // Both this and the waiting flag are set on the VM, not on the adapter: the read must merge
    // them into the copy it hands out.
    vm->code_page = 850;
    vm->vm86_flags |= VM86F_VM_WAITS;
    auto [e, n] = read(buf, sizeof buf);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(n, 900u) << "the record's length";
    vvga_record r;
    std::memcpy(&r, buf, sizeof r);
    EXPECT_EQ(r.head.changed, 0x31234u | VDSP_VM_WAITS);
    EXPECT_EQ(r.code_page, 850);
    EXPECT_EQ(r.head.vpistr_word | r.head.vm_word, 0u);
    EXPECT_EQ(live_bits(), VDSP_GRAPHICS) << "the page and register bits go, bit 17 stays";
    EXPECT_EQ(static_cast<vvga_record*>(a->record)->code_page, 0) << "the code page is the copy's";
    // A buffer shorter than the record is no error; it gets the first 10 bytes.
    auto [e2, n2] = read(buf, 10);
    EXPECT_EQ(e2, 0);
    EXPECT_EQ(n2, 10u) << "what was copied";
    // Address 8 is not mapped, so the copy faults and the length must come back as 0, not as the
    // 52 asked for.
    auto [e3, n3] = read(reinterpret_cast<void*>(8), 52);
    EXPECT_EQ(e3, EFAULT);
    EXPECT_EQ(n3, 0u);
}

// The adapter's exit unbinds the entry and drops the VM reference it held;
// the node's close drops it when it comes first, the entry staying bound
// (not open again) until the exit.
TEST_F(VdspTest, ExitAndCloseDropTheEntrysReference)
{
    const int base = refs();
    ASSERT_EQ(_M_openVirtDisp(0), 0);
    ASSERT_EQ(dinit(DINIT_DSP_MDA), 0);
    ASSERT_EQ(refs(), base + 1);
    // Runs the devices' exit handlers alone, with the VM record still there, so that the count can
    // be read afterwards.
    _M_call_vpi_exits(vm->hooks);
    EXPECT_EQ(refs(), base) << "the exit dropped the entry's reference";
    // Waiting on an unbound entry must fail at once, as no adapter is left to report a change.
    EXPECT_EQ(ioctl(VDSP_WAIT_CHANGE), EBADF);
    char buf[64];
    EXPECT_EQ(read(buf, sizeof buf).first, ENXIO);
    // The exit has already dropped the reference, so this close must not drop a second one.
    EXPECT_EQ(_M_closeVirtDisp(0), 0);
    EXPECT_EQ(refs(), base);

    ASSERT_EQ(_M_openVirtDisp(1), 0);
    // Entry 1 is bound to the VM of task 0, the only session open here. The dinit helper cannot be
    // used because it always addresses entry 0.
    dinit_block b{};
    b.flags = DINIT_DSP_HERC;
    std::int64_t rval = 0;
    ASSERT_EQ(_M_ioctlVirtDisp(DINIT, reinterpret_cast<std::uint64_t>(&b), 1, &rval), 0);
    ASSERT_EQ(refs(), base + 1);
    EXPECT_EQ(_M_closeVirtDisp(1), 0);
    EXPECT_EQ(refs(), base) << "the close dropped it";
    EXPECT_EQ(_M_openVirtDisp(1), EACCES) << "still bound until the display shuts down";
}

} // namespace
