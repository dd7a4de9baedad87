// The virtual bus mouse on a fake VM: opening by line, the registers and the
// latch, the button delay on the virtual clock, the queue's drop rules and
// the spare slot, and the ioctl errors.
#include "driver/dev/vmse.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Exercises the bus mouse from the server's ioctl to the guest's interrupt handler. An open picks
// the interrupt line and yields a clone minor, DINIT binds it to the VM, and events then wait in a
// queue until the guest latches and reads them in four nibbles. The minor stored by the open is
// what later ioctl calls use, so the order is open, bind, send. Time moves only when a test
// advances the fake VM's clock, which makes the button delay exact.
constexpr std::uint32_t TASK = 3, OWNER = 1000;
constexpr std::uint64_t BLOCK = caller_memory::base, EVENT = caller_memory::base + 64,
                        OUT = caller_memory::base + 128;

// Packs buttons into bits 0 to 7, dx into 8 to 15 and dy into 16 to 23. Going through an unsigned
// byte stops a negative value from spreading into its neighbours: dx 5 and dy -3 give 0x00FD0500.
std::uint32_t event(std::uint8_t buttons, std::int8_t dx, std::int8_t dy) {
    return buttons | std::uint32_t(std::uint8_t(dx)) << 8 | std::uint32_t(std::uint8_t(dy)) << 16;
}

class VmseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(_M_add_default(&vm), 1);
        // Set before _M_vmseinit; two entries are few enough for a test to use them up.
        _M_vmse_devices = 2;
        _M_vmseinit();
        sessions.table[TASK] = {&vm, OWNER};
    }
    void TearDown() override { _M_vmse_fini(); }

    int ioctl(std::uint32_t cmd, std::uint64_t arg = BLOCK) {
        std::int64_t rval = 0;
        return _M_vmse_ioctl(caller, mem, sessions, cmd, arg, minor, &rval);
    }
    void bind(int line) {
        // The open writes the clone minor into the fixture, and the DINIT below already depends on
        // it.
        ASSERT_EQ(_M_vmse_open(line, &vm, &minor), 0);
        dinit_block b{};
        b.task_id = TASK;
        mem.put(b);
        ASSERT_EQ(ioctl(DINIT), 0);
    }
    int send(std::uint32_t ev) {
        mem.put_at(EVENT - BLOCK, ev);
        return ioctl(VMSE_EVENT_IOC, EVENT);
    }
    v8259* master() { return &vpic_pair(&vm)->master; }
    // The guest acknowledges an interrupt: its line, or -1.
    int take() {
        // A non-negative answer from _M_getvec has acknowledged the interrupt, so the line stays
        // in service until eoi().
        if (!(vm.irbits() & IRB_VINT))
            return -1;
        int irq = -1;
        return _M_getvec(master(), &irq) < 0 ? -1 : irq;
    }
    // The guest's handler: latch, read the four nibbles, release.
    std::uint32_t read_event() {
        std::uint8_t n[4];
        for (int i = 0; i < 4; ++i) {
            // Bit 7 holds the event latched while bits 5 and 6 choose the nibble, so the writes
            // are 0x80, 0xA0, 0xC0 and 0xE0.
            port_out(vm, 0x23E, static_cast<std::uint8_t>(0x80 | i << 5));
            n[i] = static_cast<std::uint8_t>(port_in(vm, 0x23C));
        }
        // Dropping bit 7 releases the latch. Bit 4 is clear as well, so reading an event also
        // leaves the mouse's interrupts on.
        port_out(vm, 0x23E, 0x00);
        // Low nibble first: a dy of -3 is 0xFD and arrives as 0xD in the third read and 0xF in the
        // fourth.
        std::uint8_t dx = static_cast<std::uint8_t>((n[0] & 0x0F) | (n[1] & 0x0F) << 4);
        std::uint8_t dy = static_cast<std::uint8_t>((n[2] & 0x0F) | (n[3] & 0x0F) << 4);
        // The buttons are the top three bits of the same port, taken from the last read, so the
        // result compares directly with event().
        return (n[3] & 0xE0) | std::uint32_t(dx) << 8 | std::uint32_t(dy) << 16;
    }
    void eoi() { port_out(vm, 0x20, 0x20); }

    fake_vm vm;
    caller_memory mem;
    sessions_of_fakes sessions;
    dev_caller caller{4242, OWNER, false};
    int minor = -1;
};

TEST_F(VmseTest, OpensByLineAndClonesAMinorPerEntry) {
    int m = -1;
    EXPECT_EQ(_M_vmse_open(6, &vm, &m), ENXIO);
    EXPECT_EQ(_M_vmse_open(1, &vm, &m), ENXIO);
    EXPECT_EQ(_M_vmse_open(3, nullptr, &m), ENODEV) << "not a VM process";
    ASSERT_EQ(_M_vmse_open(3, &vm, &m), 0);
    EXPECT_EQ(m, VMSE_CLONE_BASE);
    ASSERT_EQ(_M_vmse_open(4, &vm, &m), 0);
    EXPECT_EQ(m, VMSE_CLONE_BASE + 1);
    EXPECT_EQ(_M_vmse_open(5, &vm, &m), ENODEV) << "no entry is free";
    _M_vmse_vmexit(&vm);
    ASSERT_EQ(_M_vmse_open(5, &vm, &m), 0) << "the VM's end freed the entries it never bound";
    EXPECT_EQ(m, VMSE_CLONE_BASE);
    // The second clone minor past the base has no entry behind it, as only two exist.
    minor = VMSE_CLONE_BASE + 2;
    EXPECT_EQ(ioctl(DINIT), ENOENT);
}

TEST_F(VmseTest, SignaturePortAlternatesByLine) {
    ASSERT_NO_FATAL_FAILURE(bind(3));
    std::vector<std::uint32_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(port_in(vm, 0x23E));
    EXPECT_EQ(got, (std::vector<std::uint32_t>{0x03, 0x07, 0x03, 0x07}));
    EXPECT_EQ(port_in(vm, 0x23F), 0x91u);
    port_out(vm, 0x23D, 0x5A);
    EXPECT_EQ(port_in(vm, 0x23D), 0x5Au);
}

TEST_F(VmseTest, EventsReachTheGuestThroughTheLatchAndTheButtonWaitsItsDelay) {
    ASSERT_NO_FATAL_FAILURE(bind(3));
    // 0xF7 clears bit 3 only, leaving the mouse's line as the one open.
    port_out(vm, 0x21, 0xF7); // only line 3
    port_out(vm, 0x23E, 0x00); // interrupts on
    ASSERT_EQ(send(event(0x00, 5, -3)), 0);
    // Both events are queued at once, but the press is withheld until a set time after the motion
    // has been read.
    ASSERT_EQ(send(event(0x20, 0, 0)), 0) << "a button press after the motion";
    ASSERT_EQ(take(), 3);
    EXPECT_EQ(read_event(), event(0x00, 5, -3));
    eoi();
    EXPECT_EQ(take(), -1) << "the press waits for its delay";
    // One tick is 10 ms, so three ticks stop just short of the 40 ms delay and one more reaches
    // it.
    vm.advance(3);
    EXPECT_EQ(take(), -1) << "30 ms later still nothing";
    vm.advance(1);
    ASSERT_EQ(take(), 3) << "40 ms after the motion was read";
    EXPECT_EQ(read_event() & 0xE0, 0x20u);
    EXPECT_EQ(_M_cnt_vmse_timeout, 1u);
}

TEST_F(VmseTest, QueueDropsByTheRules) {
    ASSERT_NO_FATAL_FAILURE(bind(5));
    // Interrupts disabled (the preset): five kept.
    int kept = 0;
    // Buttons alternate between 0x00 and 0x20, so these are changes of state and not plain motion,
    // yet only five of the eight are kept.
    for (int i = 0; i < 8; ++i)
        if (send(event(static_cast<std::uint8_t>(i % 2 ? 0x20 : 0x00), 1, 1)) == 0)
            ++kept;
    EXPECT_EQ(kept, 5);
    while (vmse_queued(static_cast<vmse_record*>(_M_get_dfunc(&vm, 0x23C)->device->state)) > 0)
        read_event();

    // Interrupts on and nobody reading: past 6 queued motion is dropped,
    // button changes are still queued.
    port_out(vm, 0x23E, 0x00);
    auto* m = static_cast<vmse_record*>(_M_get_dfunc(&vm, 0x23C)->device->state);
    // Reusing the last known buttons makes the following events motion only, which is the kind
    // dropped first.
    std::uint8_t btn = m->mse_lastbtn;
    // Seven are accepted, since the last of them still finds six queued; the eighth finds seven
    // and is refused.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(send(event(btn, 1, 0)), 0) << i;
    EXPECT_EQ(send(event(btn, 1, 0)), EAGAIN) << "motion only, seven queued";
    EXPECT_EQ(send(event(static_cast<std::uint8_t>(btn ^ 0x20), 0, 0)), 0) << "a button change";
    int changes = 0;
    // Each event flips the button relative to the last accepted one, so it always counts as a
    // change. The loop ends when both the queue and the spare slot are taken, and the limit of 40
    // stops it if that never happens.
    while (send(event(static_cast<std::uint8_t>(m->mse_lastbtn ^ 0x20), 0, 0)) == 0) {
        ++changes;
        ASSERT_LT(changes, 40);
    }
    // The queue holds one entry less than its size.
    EXPECT_EQ(vmse_queued(m), VMSE_QSZ - 1) << "the queue is full";
    EXPECT_TRUE(m->mse_flags & MSF_SPARE) << "and one change waits in the spare slot";
}

TEST_F(VmseTest, IoctlErrors) {
    minor = 5;
    EXPECT_EQ(ioctl(VMSE_EVENT_IOC, EVENT), ENOENT) << "not a clone minor";
    minor = VMSE_CLONE_BASE;
    EXPECT_EQ(ioctl(VMSE_EVENT_IOC, EVENT), EBADF) << "not open";
    // Opened but not yet bound, so the next errors come from the missing binding and no longer
    // from the minor.
    ASSERT_EQ(_M_vmse_open(2, &vm, &minor), 0);
    EXPECT_EQ(ioctl(VMSE_EVENT_IOC, EVENT), EFAULT) << "an event on an unbound mouse";
    EXPECT_EQ(ioctl(VMSE_WAIT_IOC), EFAULT);
    EXPECT_EQ(ioctl(0xAF99), EINVAL);
    dinit_block b{};
    b.task_id = TASK;
    b.ppi.ppi_magic = 0x1234;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), EINVAL);
    b.ppi = {};
    b.task_id = 77;
    mem.put(b);
    EXPECT_EQ(ioctl(DINIT), ESRCH);
    b.task_id = TASK;
    mem.put(b);
    // The two failed attempts left the entry usable, so a correct DINIT still succeeds.
    ASSERT_EQ(ioctl(DINIT), 0);
    EXPECT_EQ(ioctl(VMSE_EVENT_IOC, 0x10), EFAULT) << "an unreadable event";
    EXPECT_EQ(ioctl(VMSE_DETACH_IOC), EINVAL) << "no real mouse attached";
    ASSERT_EQ(ioctl(DEVINFO, OUT), 0);
    auto rec = mem.get_at<devinfo_record>(OUT - BLOCK);
    EXPECT_STREQ(rec.type, "MOUSE");
    // The interrupt shown is the line chosen at open, here 2.
    EXPECT_STREQ(rec.resources, "port=0x23c-0x241;irq=0x02");
    EXPECT_EQ(ioctl(VMSE_WAIT_IOC), 0) << "nothing queued: returns at once";
}

TEST_F(VmseTest, WaiterWakesWhenTheGuestTookEveryEventOrWithEioWhenTheVmEnds) {
    ASSERT_NO_FATAL_FAILURE(bind(4));
    ASSERT_EQ(send(event(0x00, 1, 1)), 0);
    // The fake runs this function in place of sleeping, so the guest acts exactly while the waiter
    // is blocked.
    vm.while_mouse_sleeps = [&] {
        // Latching takes the event out of the queue, which is what the waiter is waiting for. The
        // next write, with bit 7 clear, releases the latch.
        port_out(vm, 0x23E, 0x80); // the guest latches the event
        port_out(vm, 0x23E, 0x10);
    };
    EXPECT_EQ(ioctl(VMSE_WAIT_IOC), 0);
    ASSERT_EQ(send(event(0x00, 2, 2)), 0);
    auto* m = static_cast<vmse_record*>(_M_get_dfunc(&vm, 0x23C)->device->state);
    // Closes the mouse under the waiter, which must notice after waking and return EIO instead of
    // success.
    vm.while_mouse_sleeps = [&] { _M_vmse_close(&vm, m); };
    EXPECT_EQ(ioctl(VMSE_WAIT_IOC), EIO) << "the VM went while it slept";
    // The function refers to local variables of this test, so it is removed before they go out of
    // scope.
    vm.while_mouse_sleeps = nullptr;
}

} // namespace
