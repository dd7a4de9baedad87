// The call interface in the test process: sync words and what a session
// close does to calls that still hold its record.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_em_area.h"
#include "driver/core/klv_f86.h"
#include "driver/dev/io_monitor.h"
#include "driver_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Sends call blocks straight into the driver's entry point and checks the returned error, the
// result value and the VM record. A call acts for whichever caller is current on the thread, so
// the waiting threads install their own. The first tests need just an open session; the
// EmulatorAreaCall fixture also makes the test process the VM's server and process, then shares a
// memory file with the driver. Calls that take a parameter block get the address of a page below 4
// GB that the fixture fills first.
struct args {
    std::uint32_t code, a1 = 0, a2 = 0;
};

// Builds the block on the stack and passes its address as an integer, which works because driver
// and caller share this process. The error is the return value; a call's result arrives through
// rval. The generic flag is derived from the minor so that the two cannot disagree.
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
    // Call 6 set 0x9 and call 10 clears 0x1, so call 11 reads back 0x8.
    EXPECT_EQ(call({10, 0, 0x1}, &rv), 0);
    EXPECT_EQ(call({11, 0}, &rv), 0);
    EXPECT_EQ(rv, 0x8);
    // Reset so that the 0x8 below must come from call 7 and not from the read before it.
    rv = -1;
    EXPECT_EQ(call({7, 0, 0}, &rv), 0) << "no bits: at once";
    EXPECT_EQ(rv, 0x8);
    // Bit 0x8 is already set, so this wait on the generic node has nothing to wait for.
    EXPECT_EQ(call({7, 0, 0x8}, &rv, KLV_GENERIC_MINOR), 0);
    // Session 1 was never opened in this test.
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
    // Five references are the session, the opener's binding, this lookup and one lookup for each
    // waiter.
    while (__atomic_load_n(&vm->refcnt, __ATOMIC_SEQ_CST) < 5)
        std::this_thread::yield();
    // Given up before the close, so that the waiters are left holding the record and the last of
    // them frees it.
    _vxdi_release_vm86p(vm);
    // Has to come before the joins, since the threads return only once the close wakes them.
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
    // The state is forced by hand to show that call 9 refuses a VM that is already exiting.
    vm->v_state = VM_EXITING;
    EXPECT_EQ(call({9}, &rv), ESRCH);
    _vxdi_release_vm86p(vm);
    EXPECT_EQ(call({20, 0, 5}, &rv), 0);
    EXPECT_EQ(call({20, 0, 7}, &rv), 0) << "an unknown devinfo command is only logged";
    _M_task_close(0);
}

} // namespace

namespace {

// Call 21 with the emulator's area: the driver takes the shared file where
// the caller maps it, and refuses what it cannot show the guest as it is.
class EmulatorAreaCall : public DriverTest {
protected:
    static constexpr std::uint32_t LEN = 0x4000;
    // The order matters: the session must be open before this process can become its server and
    // then its VM process, and only then is there a current VM to fetch. The reference obtained
    // here is returned in TearDown.
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
        std::int64_t rv;
        ASSERT_EQ(call({VM86_MAKEVMSVR, 0, 0}, &rv), 0);
        ASSERT_EQ(call({VM86_MAKEVMPROC, 0}, &rv), 0);
        vm = _M_current_vm86p();
        ASSERT_NE(vm, nullptr);
        // MAP_32BIT keeps the address within the block's 32-bit argument; a higher one would be
        // cut off by the cast.
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        words = static_cast<std::uint32_t*>(p);
        area = memfd_create("em-area", MFD_CLOEXEC);
        ASSERT_GE(area, 0);
        ASSERT_EQ(ftruncate(area, LEN), 0);
    }
    // Also runs when an assertion in SetUp fails, hence the test of each resource before it is
    // given back.
    void TearDown() override
    {
        if (mapped)
            munmap(mapped, LEN);
        if (area >= 0)
            close(area);
        if (words)
            munmap(words, 4096);
        if (vm)
            _M_release_vm86p(vm);
        _M_task_close(0);
        DriverTest::TearDown();
    }
    // Maps the area (shared or private) below 4 GB; its address.
    std::uint32_t map_area(int flags)
    {
        void* p = mmap(nullptr, LEN, PROT_READ | PROT_WRITE, flags | MAP_32BIT, area, 0);
        EXPECT_NE(p, MAP_FAILED);
        // Only the latest mapping is remembered for TearDown, so a test that maps again must unmap
        // the earlier one itself.
        mapped = p == MAP_FAILED ? nullptr : p;
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mapped));
    }
    // Call 21 with entry `eip` and stack `esp`, handing over a duplicate of the area.
    int setup_em(std::uint32_t eip, std::uint32_t esp)
    {
        const std::uint32_t w[5] = {0x17, eip, eip + 16, 0x1F, esp};
        std::memcpy(words, w, sizeof w);
        // A duplicate is handed over so that the fixture's own descriptor stays usable whatever
        // the driver does with this one.
        me.r.fds[0] = fcntl(area, F_DUPFD_CLOEXEC, 0);
        me.r.nfds = 1;
        std::int64_t rv;
        int r = call({VM86_SETUP_EM, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(words))}, &rv);
        // A descriptor still in the request was not taken by the driver and is closed here, so
        // refused calls do not leak it.
        if (me.r.fds[0] >= 0)
            close(me.r.fds[0]);
        me.r.fds[0] = -1;
        me.r.nfds = 0;
        return r;
    }
    vm86p* vm = nullptr;
    std::uint32_t* words = nullptr;
    int area = -1;
    void* mapped = nullptr;
};

TEST_F(EmulatorAreaCall, KeepsTheAreaAtTheCallersAddresses)
{
    std::uint32_t at = map_area(MAP_SHARED);
    // A stack pointer at the very end is accepted: a push moves it down before writing, so the
    // first write lands inside the area.
    ASSERT_EQ(setup_em(at + 0x200, at + LEN), 0);
    EXPECT_EQ(vm->em_area_linear, at);
    EXPECT_EQ(vm->em_area_length, LEN);
    EXPECT_GE(vm->em_area_fd, 0);
    EXPECT_EQ(vm->em_eip, at + 0x200);
    // klvd's own mapping shows the caller's pages
    std::memcpy(mapped, "emulator", 8);
    ASSERT_NE(vm->em_area_base, nullptr);
    EXPECT_EQ(std::memcmp(vm->em_area_base, "emulator", 8), 0);
}

// The VM process may shrink the file under klvd's mapping: accesses then
// fail, klvd does not fault.
TEST_F(EmulatorAreaCall, ShrunkAreaFailsAccessesInsteadOfFaulting)
{
    std::uint32_t at = map_area(MAP_SHARED);
    ASSERT_EQ(setup_em(at + 0x200, at + LEN), 0);
    char buf[8] = {};
    ASSERT_TRUE(klv_em_area_write(vm, at + 0x100, "frame", 5));
    ASSERT_TRUE(klv_em_area_read(vm, at + 0x100, buf, 5));
    EXPECT_STREQ(buf, "frame");
    // Starts 4 bytes before the end and asks for 8, so the last 4 lie outside.
    EXPECT_FALSE(klv_em_area_read(vm, at + LEN - 4, buf, 8)) << "past the area's end";
    // The mapping stays but its pages lose their backing, and a plain access to them would raise
    // SIGBUS.
    ASSERT_EQ(ftruncate(area, 0), 0);
    EXPECT_FALSE(klv_em_area_read(vm, at + 0x100, buf, 5));
    EXPECT_FALSE(klv_em_area_write(vm, at + 0x100, "frame", 5));
}

TEST_F(EmulatorAreaCall, RefusesWhatItCannotShowTheGuest)
{
    EXPECT_EQ(setup_em(0x1000, 0x2000), ENOENT) << "the caller does not map the file";
    std::uint32_t at = map_area(MAP_PRIVATE);
    EXPECT_EQ(setup_em(at + 0x200, at + LEN), ENOENT) << "a private copy is not the caller's area";
    munmap(mapped, LEN);
    at = map_area(MAP_SHARED);
    // The end address itself is no valid entry, unlike for the stack, because code has to be
    // fetched from there.
    EXPECT_EQ(setup_em(at + LEN, at + LEN), EINVAL) << "the entry outside the area";
    EXPECT_EQ(setup_em(at + 0x200, at + LEN + 4), EINVAL) << "the stack outside the area";
    EXPECT_EQ(vm->em_area_fd, -1) << "nothing kept from refused calls";
    vm->v_state = VM_RUNNING;
    EXPECT_EQ(setup_em(at + 0x200, at + LEN), EBUSY) << "the guest keeps the area it started with";
    // Back in VM_NEW the same arguments succeed, so the EBUSY came from the state alone.
    vm->v_state = VM_NEW;
    EXPECT_EQ(setup_em(at + 0x200, at + LEN), 0);
}


// Call 23 through the call interface: the block read from the caller, the
// current VM's gates set and reset.
TEST_F(EmulatorAreaCall, TrapGatesCall)
{
    std::uint32_t at = map_area(MAP_SHARED);
    ASSERT_EQ(setup_em(at + 0x200, at + LEN), 0);
    // Reuses the page that held the setup block, which is fine once that call has returned.
    const auto gate = [&](std::uint32_t v8, std::uint32_t off, std::uint32_t sel, std::uint32_t acc) {
        const std::uint32_t w[5] = {v8, off, sel, acc, 0};
        std::memcpy(words, w, sizeof w);
        std::int64_t rv;
        return call({VM86_SET_TRAP_DSCR, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(words))}, &rv);
    };
    // The vector is passed multiplied by 8: 0x21 * 8 is 0x108, and the slot stores 0x21 again.
    EXPECT_EQ(gate(0x21 * 8, at + 0x300, 0x17, 0xEE), 0);
    EXPECT_EQ(vm->trap_slots[0].vector, 0x21);
    EXPECT_EQ(gate(0x21 * 8, at + 0x300, 0x27, 0xEE), EINVAL) << "not the emulator's code";
    // A block of zeros resets the gates, which frees the slot taken above.
    EXPECT_EQ(gate(0, 0, 0, 0), 0);
    EXPECT_EQ(vm->trap_slots[0].used, 0);
    std::int64_t rv;
    EXPECT_EQ(call({VM86_SET_TRAP_DSCR, 0}, &rv), EFAULT);
}

// A test F86 device: its send entry records what it is handed.
struct f86_sent {
    vpistr* dev = nullptr;
    std::uint32_t value = 0;
    int length = 0;
    bool result_word = false;
    int calls = 0;
} g_sent;

// Its return value of 1 is what _M_f86_sendsvr must pass back when a byte has been sent.
int f86_test_send(vpistr* dev, std::uint32_t* data, int length, std::uint32_t* result)
{
    g_sent.dev = dev;
    g_sent.value = *data;
    g_sent.length = length;
    g_sent.result_word = result != nullptr;
    *result = 0;
    ++g_sent.calls;
    return 1;
}

// _M_f86_sendsvr hands the byte to the F86 device's send entry as a u32 of 4
// bytes; byte 0 is refused, and without a device of the VM nothing is sent.
TEST_F(EmulatorAreaCall, F86SendGivesTheByteToTheDevicesSecondFunction)
{
    vpistr* dev = _vxdi_alloc_vpistr(vm->hooks);
    ASSERT_NE(dev, nullptr);
    dev->aux = reinterpret_cast<void*>(&f86_test_send);
    // Registering a port range ties the device to this VM's hooks; the tag used below has no such
    // entry and is therefore not called.
    io_range want{0x2F0, 0x2F3, dev};
    ASSERT_NE(_vxdi_add_vpi(vm->hooks, &want), nullptr);
    g_sent = {};

    EXPECT_EQ(_M_f86_sendsvr(vm, 'A'), 0) << "no F86 device chosen yet";
    int tag = 0;
    vm->f86dev = &tag;
    EXPECT_EQ(_M_f86_sendsvr(vm, 'A'), 0) << "a module's tag is not a port device";
    vm->f86dev = dev;
    // A refused zero byte gives -1, distinct from the 0 that means nothing was there to send to.
    EXPECT_EQ(_M_f86_sendsvr(vm, 0), -1);
    EXPECT_EQ(g_sent.calls, 0);
    // A byte above 0x7F shows that the value is widened without sign: 0xE9 must not arrive as
    // 0xFFFFFFE9.
    EXPECT_EQ(_M_f86_sendsvr(vm, 0xE9), 1);
    EXPECT_EQ(g_sent.calls, 1);
    EXPECT_EQ(g_sent.dev, dev);
    EXPECT_EQ(g_sent.value, 0xE9u);
    EXPECT_EQ(g_sent.length, 4);
    EXPECT_TRUE(g_sent.result_word);
    dev->aux = nullptr;
    EXPECT_EQ(_M_f86_sendsvr(vm, 'B'), 0) << "a device without a send entry";
    // Cleared so that the record does not keep pointing at the test's device during teardown.
    vm->f86dev = nullptr;
}

} // namespace
