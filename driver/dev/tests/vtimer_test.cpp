// The virtual timer and clock on a virtual clock: programming and reading the
// counters, the clock callout with its give-back, end of interrupt on line 0,
// catch-up into the BIOS tick count, and the speaker counter.
#include "driver/dev/vtimer.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Fixture with a fresh fake_vm for each test, so counter state, BIOS tick count and callouts start
// over every time. Tests drive the timer either through its ports or by setting the fields of t
// directly, and time passes only when a test calls vm.advance or changes vm.now.
class VtimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected numbers below are worked out for 100 host ticks a second; another rate
        // would make them wrong, so the whole test stops here.
        ASSERT_EQ(_M_HZ, 100u);
        ASSERT_EQ(_M_add_default(&vm), 1);
        // Binding needs the 8259 pair to be there already and answers ENOENT without it, as
        // BindErrors checks.
        ASSERT_EQ(_M_vclk_bind(&vm), 0);
        t = vtimer_of(&vm);
        ASSERT_NE(t, nullptr);
    }

    v8259* master() { return &vpic_pair(&vm)->master; }

    // The bytes go out in the order given, low byte first for control word 0x36. A list shorter
    // than the control word asks for leaves the reload half written, which one test uses on
    // purpose.
    void program0(std::uint8_t ctl, std::vector<std::uint8_t> bytes) {
        port_out(vm, 0x43, ctl);
        for (std::uint8_t b : bytes)
            port_out(vm, 0x40, b);
    }
    std::uint32_t latched_read0() {
        // Control word 0x00 latches counter 0. The two reads stand in separate statements because
        // the low byte must be fetched before the high byte.
        port_out(vm, 0x43, 0x00);
        std::uint32_t lo = port_in(vm, 0x40);
        std::uint32_t hi = port_in(vm, 0x40);
        return hi << 8 | lo;
    }
    // Keeps the id in timeout_id, as a callout that is armed in normal running would have it.
    void start_callout() { vm.fields.timeout_id = vm.timeout(_M_klvvclkintr, vm.fields.v_clk_inter); }

    // The guest side of the monitor: take every deliverable interrupt, count
    // it as the BIOS handler would, send EOI and return.
    int serve_interrupts() {
        int taken = 0;
        vm_regs at;
        at.cs = 0xF000;
        at.eip = 0x1234;
        at.eflags = VMR_VM;
        // More than one interrupt can be taken per call, since the EOI and _M_reenable_ints may
        // make the next owed one deliverable. A negative vector ends the loop even if the bit is
        // still set.
        while (vm.irbits() & IRB_VINT) {
            int irq = -1;
            if (_M_getvec(master(), &irq) < 0)
                break;
            _M_set_hwints_retaddr(&vm, &at, irq);
            if (irq == 0)
                vm.poke32(BIOS_TICKS, vm.peek32(BIOS_TICKS) + 1);
            // A non-specific EOI to the master; it has to come before _M_reenable_ints, which gets
            // the same return address that was recorded above.
            port_out(vm, 0x20, 0x20);
            _M_reenable_ints(&vm, &at);
            ++taken;
        }
        return taken;
    }

    fake_vm vm;
    v8253* t = nullptr;
};

TEST_F(VtimerTest, ProgrammingCounter0SetsTheRate) {
    struct Case {
        const char* name;
        std::uint8_t ctl;
        std::vector<std::uint8_t> bytes;
        std::uint64_t period;
        std::uint16_t numints;
        std::uint32_t clk_inter;
        std::uint32_t reload_hi;
    };
    // The rows build on each other because the timer is not reset between them: low byte 0x80
    // joins the 0x5E left by 24065 to give 0x5E80, then high byte 0x01 joins that 0x80 to give
    // 0x0180. Reordering the rows changes the expected values. The interval is the whole host
    // ticks per interrupt, at least 1: 6553600 / 1193167 is 5.49, so 5.
    const Case cases[] = {
        {"0 means 0x10000", 0x36, {0x00, 0x00}, 100ull * 0x10000, 1, 5, 1},
        {"1 kHz", 0x36, {0xA9, 0x04}, 100ull * 1193, 21, 1, 0},
        {"24064", 0x36, {0x00, 0x5E}, 100ull * 24064, 2, 2, 0},
        {"24065", 0x36, {0x01, 0x5E}, 100ull * 24065, 1, 2, 0},
        {"low byte only keeps the high byte", 0x16, {0x80}, 100ull * 0x5E80, 1, 2, 0},
        {"high byte only", 0x26, {0x01}, 100ull * 0x0180, 63, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program0(c.ctl, c.bytes);
        EXPECT_EQ(t->period, c.period);
        EXPECT_EQ(t->clk_numints, c.numints);
        EXPECT_EQ(vm.fields.v_clk_inter, c.clk_inter);
        EXPECT_EQ(t->reload_hi, c.reload_hi);
        EXPECT_EQ(port_in(vm, 0xA02), c.reload_hi);
    }
}

TEST_F(VtimerTest, HalfWrittenReloadChangesNothingYet) {
    program0(0x36, {0x00});
    // After the low byte alone the old rate still holds; the high byte 0x10 completes the reload
    // 0x1000 and only then does the period change.
    EXPECT_EQ(t->clk_numints, 2) << "the preset";
    port_out(vm, 0x40, 0x10);
    EXPECT_EQ(t->period, 100ull * 0x1000);
    EXPECT_EQ(t->counters[0].byte_phase, 0);
}

TEST_F(VtimerTest, LatchedReadsStepDown) {
    EXPECT_EQ(port_in(vm, 0x40), 0u) << "no latch, no value";
    program0(0x36, {0x00, 0x00});
    // The virtual clock stands still here, so the count falls by a fixed step at each latch: 50
    // for a reload of 0x10000 and 2 for 0x1000.
    EXPECT_EQ(latched_read0(), 0x10000u - 50);
    EXPECT_EQ(latched_read0(), 0x10000u - 100);
    program0(0x36, {0x00, 0x10});
    EXPECT_EQ(latched_read0(), 0x1000u - 2);
    EXPECT_EQ(latched_read0(), 0x1000u - 4);
    // Read-back latches counter 0 too; the step wraps below zero into the reload.
    program0(0x36, {0x01, 0x00});
    port_out(vm, 0x43, 0xC2);
    EXPECT_EQ(port_in(vm, 0x40) | port_in(vm, 0x40) << 8, 0u) << "1 - 2 wrapped into 0..0";
    EXPECT_EQ(port_in(vm, 0x41), 0u);
    EXPECT_EQ(port_in(vm, 0x43), 0u);
}

TEST_F(VtimerTest, AcknowledgeReloadsCounter0) {
    program0(0x36, {0x00, 0x10});
    vm.lock();
    _M_vmirq(t->irq_handle, 0, 0);
    vm.unlock();
    EXPECT_EQ(_M_getvec(master(), nullptr), 8);
    EXPECT_EQ(t->counters[0].cur_hi << 8 | t->counters[0].cur_lo, 0x0FFF);
}

TEST_F(VtimerTest, ExtendedReloadSetsTheSlowClock) {
    program0(0x36, {0x00, 0x00});
    // Port 0xA02 supplies the reload bits above 16: 2 with a low word of 0 makes 0x20000, twice
    // the slowest rate's period of an ordinary counter.
    port_out(vm, 0xA02, 2);
    EXPECT_EQ(t->period, 100ull * 0x20000);
    EXPECT_EQ(t->clk_numints, 1);
    EXPECT_EQ(vm.peek8(VM_FLAG_BYTE) & 0x02, 0x02);
    EXPECT_EQ(port_in(vm, 0xA02), 2u);
    program0(0x36, {0x00, 0x00});
    EXPECT_EQ(vm.peek8(VM_FLAG_BYTE) & 0x02, 0) << "programming counter 0 clears it";

    // Bit 2 is set by hand so that _M_set_slowclock has to leave the byte untouched; with the byte
    // at 0 the same call sets bit 1.
    vm.mem[VM_FLAG_BYTE] = 0x04;
    _M_set_slowclock(&vm);
    EXPECT_EQ(vm.peek8(VM_FLAG_BYTE), 0x04) << "bit 2 forbids the slow clock";
    vm.mem[VM_FLAG_BYTE] = 0;
    _M_set_slowclock(&vm);
    EXPECT_EQ(vm.peek8(VM_FLAG_BYTE), 0x02);
    _M_reset_slowclock(&vm);
    EXPECT_EQ(vm.peek8(VM_FLAG_BYTE), 0x00);
}

std::vector<std::uint32_t> tones;
// Stands in for the real keyboard function and records tone commands alone, so other codes cannot
// disturb the comparison.
int real_tone(void*, int code, void*, std::uint32_t value) {
    if (code == KBD_REAL_TONE)
        tones.push_back(value);
    return 0;
}

TEST_F(VtimerTest, Counter2DrivesTheSpeakerTone) {
    port_out(vm, 0x43, 0xB6);
    port_out(vm, 0x42, 0x34);
    port_out(vm, 0x42, 0x12); // no keyboard yet: nothing to tell
    speaker_port sp{};
    vpistr* kbd = _vxdi_alloc_vpistr(&vm);
    kbd->aux = &sp;
    vm.fields.kbd_vptr = kbd;
    port_out(vm, 0x42, 0x98);
    port_out(vm, 0x42, 0x08);
    EXPECT_EQ(sp.tone, 0x0898);
    // The vector is global and outlives a test, so it is emptied before the real function is
    // hooked up.
    tones.clear();
    sp.real_kbd = real_tone;
    port_out(vm, 0x42, 0xA9);
    port_out(vm, 0x42, 0x04);
    // One entry for two port writes: the tone is passed on once the high byte completes 0x04A9,
    // which is 1193.
    EXPECT_EQ(tones, std::vector<std::uint32_t>{1193});
    EXPECT_EQ(t->period, 100ull * 0x10000) << "counter 2 leaves the clock alone";
}

TEST_F(VtimerTest, GuestTicksAtTheProgrammedRate) {
    // 18.2 Hz: 10 s of virtual time gives 182 ticks, give or take the start.
    program0(0x36, {0x00, 0x00});
    vm.state = VMS_RUNNING;
    start_callout();
    int taken = 0;
    // 1000 host ticks are 10 s, and 1000 * 1193167 / 6553600 is 182.06. Serving after every tick
    // keeps the guest current, so no catch-up may be requested.
    for (int i = 0; i < 1000; ++i) {
        vm.advance(1);
        taken += serve_interrupts();
    }
    EXPECT_GE(taken, 180);
    EXPECT_LE(taken, 183);
    EXPECT_EQ(vm.peek32(BIOS_TICKS), static_cast<std::uint32_t>(taken));
    EXPECT_FALSE(vm.irbits() & IRB_CATCHUP);
}

TEST_F(VtimerTest, FastRatesAreOwedAndDeliveredPerCallout) {
    // At 1 kHz the callout runs every host tick and owes ten at once.
    program0(0x36, {0xA9, 0x04});
    start_callout();
    int taken = 0;
    // One second in 100 host ticks: each tick is worth 1193167 / 119300, about ten interrupts, so
    // close to 1000 are expected.
    for (int i = 0; i < 100; ++i) {
        vm.advance(1);
        taken += serve_interrupts();
    }
    EXPECT_GE(taken, 990);
    EXPECT_LE(taken, 1010);
}

TEST_F(VtimerTest, UndeliveredTimeIsGivenBackAndCaughtUp) {
    program0(0x36, {0x00, 0x00});
    // The guest's first EOI starts the time base.
    start_callout();
    vm.advance(11);
    EXPECT_EQ(serve_interrupts(), 1);
    EXPECT_FALSE(t->clk_flags & CLK_RESTART);
    vm.poke32(BIOS_TICKS, 1000);
    const std::uint32_t start = vm.now;

    // Interrupts off for 10 s: one raise at most, the rest is given back.
    vm.advance(1000);
    // Nothing was served during these 10 s, so the callout asks for catch-up and leaves last_tick
    // far behind instead of losing the time.
    EXPECT_TRUE(vm.irbits() & IRB_CATCHUP);
    EXPECT_GE(vm.now - t->last_tick, 990u) << "undelivered time stays owed in the time base";
    _M_vclk_catchup(&vm);
    EXPECT_FALSE(vm.irbits() & IRB_CATCHUP);
    std::uint32_t caught = vm.peek32(BIOS_TICKS) - 1000;
    // An interrupt raised before the catch-up may still be waiting. It is part of the same elapsed
    // time and has to be added to the ticks written straight into the BIOS count.
    int pending = serve_interrupts();
    std::uint32_t total = caught + static_cast<std::uint32_t>(pending);
    // 1000 host ticks give 182 expected ticks. The product is taken in 64 bits because 32 bits
    // would overflow beyond 3599 host ticks.
    std::uint32_t expected = static_cast<std::uint32_t>((std::uint64_t(vm.now - start) * 1193167) / 6553600);
    EXPECT_GE(total + 1, expected);
    EXPECT_LE(total, expected + 1);
    // The first read of port 0x44 reports 1 and the second 0, so reading clears it.
    EXPECT_EQ(port_in(vm, 0x44), 1u);
    EXPECT_EQ(port_in(vm, 0x44), 0u);
}

TEST_F(VtimerTest, CatchUpStopsBelowMidnight) {
    // 30 BIOS ticks are due; the count is 15 below the limit.
    vm.poke32(BIOS_TICKS, BIOS_TICKS_MAX - 15);
    t->remainder = 0;
    // 165 * 1193167 = 196872555, which holds 30 periods of 6553600 with 264555 left over.
    t->last_tick = vm.now - 165;
    _M_vclk_catchup(&vm);
    EXPECT_EQ(vm.peek32(BIOS_TICKS), BIOS_TICKS_MAX);
    EXPECT_EQ(vm.now - t->last_tick, 82u) << "15 ticks of 5.49 host ticks given back";
    // The 15 undelivered ticks and the leftover make 98304000 + 264555 = 98568555. Divided by
    // 1193167 that is 82 host ticks, put back into last_tick, and 728861 kept as the remainder, so
    // no fraction of time is lost.
    std::uint64_t back = (6553600ull * 15 + (1193167ull * 165) % 6553600) % 1193167;
    EXPECT_EQ(t->remainder, back);

    _M_vclk_catchup(&vm);
    EXPECT_EQ(vm.peek32(BIOS_TICKS), BIOS_TICKS_MAX) << "at the limit everything goes back";
    EXPECT_EQ(vm.now - t->last_tick, 82u);
}

TEST_F(VtimerTest, LongGapsAreAccountedInPassesOf1600Ticks) {
    vm.poke32(BIOS_TICKS, 0);
    t->remainder = 0;
    t->last_tick = vm.now - 5000;
    _M_vclk_catchup(&vm);
    // 910 ticks, from 5000 / 5.49. Catch-up goes on through all the passes, three of 1600 and one
    // of 200, until last_tick reaches the present.
    EXPECT_EQ(vm.peek32(BIOS_TICKS), 5000ull * 1193167 / 6553600);
    EXPECT_EQ(t->last_tick, vm.now);

    // The callout takes one pass: 1600 ticks at most, the undelivered part back.
    t->last_tick = vm.now - 5000;
    t->remainder = 0;
    t->clk_cticks = 0;
    const std::uint32_t before = t->last_tick;
    // Clears every request bit, so the IRB_CATCHUP seen below must come from this callout.
    vm.irbits_and(0);
    _M_klvvclkintr(&vm);
    EXPECT_LE(t->last_tick - before, 1600u);
    EXPECT_TRUE(vm.irbits() & IRB_CATCHUP);
    EXPECT_EQ(t->clk_cticks, 2) << "up to the preset two owed interrupts";
    EXPECT_EQ(master()->raise_count[0], 1) << "one raise per callout";
}

TEST_F(VtimerTest, EndOfInterruptOnLine0) {
    t->clk_cticks = 2;
    t->remainder = 77;
    master()->irr = 0x01;
    // Moves the clock so that last_tick equals vm.now only if the first EOI really restarts the
    // time base.
    vm.now += 10;
    _M_eoi_clk(master(), t, IRQC_EOI, 0);
    EXPECT_FALSE(t->clk_flags & CLK_RESTART);
    EXPECT_EQ(t->clk_cticks, 0) << "ticks before the first EOI are dropped";
    EXPECT_EQ(t->last_tick, vm.now);
    EXPECT_EQ(t->remainder, 0u);
    EXPECT_EQ(master()->irr & 1, 0);

    // With CLK_RESTART gone, an EOI pays off one owed tick. If some remain, the request is set
    // again at once but masked through aux_imr; with the last one paid the request is cleared.
    t->clk_cticks = 3;
    _M_eoi_clk(master(), t, IRQC_EOI, 0);
    EXPECT_EQ(t->clk_cticks, 2);
    EXPECT_EQ(master()->irr & 1, 1);
    EXPECT_EQ(master()->aux_imr & 1, 1) << "the next owed tick waits for the next callout";

    master()->aux_imr = 0;
    t->clk_cticks = 1;
    _M_eoi_clk(master(), t, IRQC_EOI, 0);
    EXPECT_EQ(t->clk_cticks, 0);
    EXPECT_EQ(master()->irr & 1, 0);
}

TEST_F(VtimerTest, CalloutReArmsOnlyForARunnableVm) {
    struct Case {
        int state;
        bool on_proc;
        bool rearmed;
    };
    // A sleeping VM is re-armed, a running one only while on a processor. A running VM off the
    // processor counts as skipped; a state beyond VMS_RUNNING is dropped without counting.
    const Case cases[] = {
        {VMS_SLEEPING, false, true},
        {VMS_RUNNING, true, true},
        {VMS_RUNNING, false, false},
        {60, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        vm.callouts.clear();
        vm.state = c.state;
        vm.on_proc = c.on_proc;
        // A stale id, so the rows without a re-arm show that the callout itself clears the field.
        vm.fields.timeout_id = 1234;
        std::uint32_t skipped = _M_timeout_skip_cnt;
        _M_klvvclkintr(&vm);
        EXPECT_EQ(vm.callouts.size(), c.rearmed ? 1u : 0u);
        EXPECT_EQ(vm.fields.timeout_id != 0, c.rearmed);
        EXPECT_EQ(_M_timeout_skip_cnt, skipped + ((c.rearmed || c.state > VMS_RUNNING) ? 0 : 1));
        EXPECT_EQ(vm.fields.v_clock_flags, 0u);
        EXPECT_EQ(vm.lock_depth, 0);
    }
}

TEST_F(VtimerTest, CalloutRunsPerVmTimersWithoutTheLockAndReportsAFailedReArm) {
    vm.irbits_or(IRB_TIMERS);
    vm.timeout_fails = true;
    _M_klvvclkintr(&vm);
    EXPECT_EQ(vm.timer_events, 1);
    ASSERT_EQ(vm.messages.size(), 1u);
    EXPECT_EQ(vm.messages[0], std::make_pair(VMLOG_NOTE, std::string("Timeout call by Kelvo386 failed.\n")));
}

TEST_F(VtimerTest, CalloutComesSoonerWhenTicksAreOwed) {
    program0(0x36, {0x00, 0x00});
    // With the owed count at its limit the 100 elapsed ticks cannot be delivered, and the next
    // callout is due after 4 host ticks instead of the usual 5.
    t->clk_cticks = t->clk_numints; // nothing more can be owed
    t->last_tick = vm.now - 100;
    _M_klvvclkintr(&vm);
    ASSERT_EQ(vm.callouts.size(), 1u);
    EXPECT_EQ(vm.callouts.begin()->second.due, vm.now + 4);
}

TEST_F(VtimerTest, BindErrors) {
    struct Case {
        const char* name;
        std::size_t arena;
        int fill_table; // ranges to add first
        bool drop_pic;
        int want;
    };
    const Case cases[] = {
        {"arena exhausted", 0, 0, false, ENOMEM},
        {"record but no vpistr", sizeof(v8253), 0, false, ENOMEM},
        {"range table full", 4096, 40, false, ENFILE},
        {"no 8259 pair", 4096, 0, true, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_vm v;
        ASSERT_EQ(_M_add_default(&v), 1);
        // Allocated before arena_left is cut down, so the shortage hits _M_vclk_bind and not this
        // set-up.
        vpistr* dummy = _vxdi_alloc_vpistr(&v);
        for (int i = 0; i < c.fill_table; ++i) {
            // Each range covers a single port, so 40 of them fill the table without overlapping.
            io_range r{0x1000u + i, 0x1000u + i, dummy};
            _vxdi_add_vpi(&v, &r);
        }
        if (c.drop_pic)
            v.fields.v8259_vptr = nullptr;
        v.arena_left = c.arena;
        EXPECT_EQ(_M_vclk_bind(&v), c.want);
    }
}

} // namespace
