// Fault delivery onto the emulator's stack in guest memory and the INT 22h
// return block read back from it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/v86/v86_emulator.h"
#include "host/guest_memory.h"

namespace v86 {
namespace {

class EmulatorTest : public ::testing::Test {
protected:
    EmulatorTest() : view(ram.data(), uint32_t(ram.size())), mem(view) {
        entry.set = true;
        entry.cs = 0x800F;  // sign-extends
        entry.eip = 0x4000;
        entry.ss = 0x0017;
        entry.esp = 0x9000;
    }
    trap_frame v86_frame() {
        trap_frame f{};
        f.tf_trapno = 6;
        f.tf_eip = 0x123;
        f.tf_cs = 0x1000;
        f.tf_eflags = EFL_VM | EFL_IF | EFL_TF | EFL_NT | 0x3;
        f.tf_esp = 0xFFF0;
        f.tf_ss = 0x3000;
        f.tf_v86_es = 0x11;
        f.tf_v86_ds = 0x22;
        f.tf_v86_fs = 0x33;
        f.tf_v86_gs = 0x44;
        return f;
    }
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000);
    host::GuestMemory view;
    FlatLinearMemory mem;
    EmulatorEntry entry;
    V86State s;
};

TEST_F(EmulatorTest, FaultFrameGoesOnTheEmulatorStack) {
    s.v_flags = 0;  // the guest has interrupts off: the frame must say so
    s.v_wincr0 = 0x10;
    trap_frame f = v86_frame();
    EmOutcome o = emvm86flt(f, s, mem, entry, 6, 0x77, 0xCAFE);
    ASSERT_TRUE(o.delivered) << o.reason;
    em_fault_frame ef;
    std::memcpy(&ef, ram.data() + 0x9000 - 52, 52);
    EXPECT_EQ(ef.ef_cr2, 0xCAFEu);
    EXPECT_EQ(ef.ef_cr0, 0x10u);
    EXPECT_EQ(ef.ef_trapno, 6u);
    EXPECT_EQ(ef.ef_err, 0x77u);
    EXPECT_EQ(ef.ef_eip, 0x123u);
    EXPECT_EQ(ef.ef_cs, 0x1000u);
    EXPECT_EQ(ef.ef_eflags & EFL_IF, 0u);  // the virtual IF, not the real one
    EXPECT_EQ(ef.ef_eflags & EFL_VM, 0u);  // VM too comes from v_flags
    EXPECT_EQ(ef.ef_eflags & 0xDFF, uint32_t(EFL_TF | 0x3));
    EXPECT_EQ(ef.ef_esp, 0xFFF0u);
    EXPECT_EQ(ef.ef_gs, 0x44u);
    EXPECT_EQ(f.tf_esp, 0x9000u - 52);
    EXPECT_EQ(f.tf_cs, 0xFFFF800Fu);
    EXPECT_EQ(f.tf_ss, 0x17u);
    EXPECT_EQ(f.tf_eip, 0x4000u);
    EXPECT_EQ(f.tf_eflags & (EFL_VM | EFL_NT | EFL_TF), 0u);
    EXPECT_FALSE(trap_frame_is_v86(f));

    s.v_flags = VF_IF | VF_IOPL;
    f = v86_frame();
    ASSERT_TRUE(emvm86flt(f, s, mem, entry, 13, 0, 0).delivered);
    std::memcpy(&ef, ram.data() + 0x9000 - 52, 52);
    EXPECT_EQ(ef.ef_eflags & (EFL_IF | VF_IOPL), uint32_t(EFL_IF | VF_IOPL));
    EXPECT_EQ(s.v_flags & VF_IF, 0u);  // cleared once delivered
}

// Instead of faulting for ever on a bad emulator stack, the VM is stopped
// with a reason, and the frame is left as it was.
TEST_F(EmulatorTest, UndeliverableFaultsStopTheVm) {
    struct Case {
        const char* name;
        bool set;
        uint32_t esp;
        int trap;
    } cases[] = {
        {"no emulator entry", false, 0x9000, 6},
        {"stack below the frame size", true, 20, 6},
        {"stack outside guest memory", true, 0x20000, 6},
        {"stack straddling the end", true, 0x10000 + 20, 6},
        {"negative trap", true, 0x9000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorEntry e = entry;
        e.set = c.set;
        e.esp = c.esp;
        trap_frame f = v86_frame(), before = f;
        s.v_flags = VF_IF;
        EmOutcome o = emvm86flt(f, s, mem, e, c.trap, 0, 0);
        EXPECT_FALSE(o.delivered);
        ASSERT_NE(o.reason, nullptr);
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
        EXPECT_EQ(s.v_flags, VF_IF);
    }
}

TEST_F(EmulatorTest, ReturnBlockResumesTheGuest) {
    trap_frame f = v86_frame();
    ASSERT_TRUE(emvm86flt(f, s, mem, entry, 6, 0, 0).delivered);
    // the emulator answers through INT 22h code 2 with its ESP 44 below the block
    em_return_block b{};
    b.rb_eax = 0xABCD;
    std::memcpy(&b.rb_frame, ram.data() + 0x9000 - 52, 52);
    b.rb_frame.ef_eip = 0x126;
    b.rb_frame.ef_eflags = 0x3202 | EFL_TF;  // VM clear in the block, IOPL 3, IF
    b.rb_frame.ef_cr0 = 0;                   // PE clear: back to V86
    b.rb_frame.ef_cr2 = 0x99;
    uint32_t esp = 0x8000;
    std::memcpy(ram.data() + esp + 44, &b, sizeof b);
    trap_frame g = f;
    g.tf_esp = esp;
    s.irbits = IR_REENABLE;
    EmReturn r = em_return(g, s, mem);
    ASSERT_TRUE(r.resumed) << r.reason;
    EXPECT_TRUE(trap_frame_is_v86(g));
    EXPECT_EQ(g.tf_eax, 0xABCDu);
    EXPECT_EQ(g.tf_eip, 0x126u);
    EXPECT_EQ(g.tf_cs, 0x1000u);
    EXPECT_EQ(g.tf_esp, 0xFFF0u);
    EXPECT_EQ(g.tf_v86_ds, 0x22u);
    EXPECT_EQ(s.v_flags, 0x3200u);
    EXPECT_EQ(g.tf_eflags & 0xDD5, uint32_t(EFL_TF));
    EXPECT_TRUE(r.single_step_flag);
    EXPECT_TRUE(r.reenable_ints);
    EXPECT_EQ(r.v_wincr2, 0x99u);

    // protected-mode code resumes with requested privilege bit 1 set
    b.rb_frame.ef_cr0 = 1;
    b.rb_frame.ef_cs = 0x28;
    b.rb_frame.ef_ss = 0x30;
    b.rb_frame.ef_eflags = 0x202;
    std::memcpy(ram.data() + esp + 44, &b, sizeof b);
    g = f;
    g.tf_esp = esp;
    r = em_return(g, s, mem);
    ASSERT_TRUE(r.resumed);
    EXPECT_FALSE(trap_frame_is_v86(g));
    EXPECT_EQ(g.tf_cs, 0x2Au);
    EXPECT_EQ(g.tf_ss, 0x32u);

    // an unreadable block never resumes the guest
    g = f;
    g.tf_esp = 0xFFF0;
    trap_frame before = g;
    r = em_return(g, s, mem);
    EXPECT_FALSE(r.resumed);
    EXPECT_NE(r.reason, nullptr);
    EXPECT_EQ(std::memcmp(&g, &before, sizeof g), 0);
    g.tf_esp = 0xFFFFFFF0;  // the block address would wrap
    EXPECT_FALSE(em_return(g, s, mem).resumed);
}


// Protected-mode delivery: the nine-word frame at the chosen stack - 16 - 36.
class PmDeliverTest : public EmulatorTest {
protected:
    PmDeliverTest() {
        target.set = true;
        target.handler_cs = 0x0017;
        target.handler_eip = 0x4100;
        target.em_cs = 0x0017;
        target.em_ss = 0x001F;
        target.em_esp = 0x9000;
        std::memset(ram.data() + 0x8000, 0xA5, 0x2000);  // shows what a delivery leaves alone
    }
    trap_frame pm_frame(uint16_t cs, uint32_t esp) {
        trap_frame f{};
        f.tf_trapno = 13;
        f.tf_eip = 0x4321;
        f.tf_cs = cs;
        f.tf_eflags = EFL_IF | EFL_TF | EFL_NT | 0x3;
        f.tf_esp = esp;
        f.tf_ss = 0x001F;
        return f;
    }
    uint32_t word(uint32_t at) const {
        uint32_t w;
        std::memcpy(&w, ram.data() + at, 4);
        return w;
    }
    PmTarget target;
};

TEST_F(PmDeliverTest, FrameAndStackChoice) {
    struct Case {
        const char* name;
        trap_frame f;
        uint32_t frame_at;   // where the frame goes
        uint32_t ss;         // the SS the handler runs on
        uint32_t written;    // bytes written there: the V86 segments fill the gap
    };
    const Case cases[] = {
        {"V86 code: the emulator's stack", v86_frame(), 0x9000 - 52, 0x1F, 52},
        {"other protected-mode code: the emulator's stack", pm_frame(0x002F, 0x7000), 0x9000 - 52, 0x1F, 36},
        {"the emulator itself: its current stack", pm_frame(0x0017, 0x8800), 0x8800 - 52, 0x1F, 36},
        {"the emulator at another RPL is still the emulator", pm_frame(0x0014, 0x8800), 0x8800 - 52, 0x1F, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(ram.data() + 0x8000, 0xA5, 0x2000);
        s.v_flags = 0x3200;  // virtual IF off, IOPL 3
        s.v_wincr0 = 0x11;
        trap_frame f = c.f;
        const trap_frame before = f;
        uint32_t at = 0;
        EmOutcome o = pmdeliverint(f, s, mem, target, 21, 0x5A5A, 0xBEEF, &at);
        ASSERT_TRUE(o.delivered) << o.reason;
        EXPECT_EQ(at, c.frame_at);
        EXPECT_EQ(word(at + 0), 0xBEEFu);            // virtual CR2
        EXPECT_EQ(word(at + 4), 0x11u);              // virtual CR0
        EXPECT_EQ(word(at + 8), 21u);                // trap
        EXPECT_EQ(word(at + 12), 0x5A5Au);           // error
        EXPECT_EQ(word(at + 16), before.tf_eip);
        EXPECT_EQ(word(at + 20), before.tf_cs);
        EXPECT_EQ(word(at + 24) & EM_FRAME_VFLAGS, 0x3200u);  // IF, IOPL, VM... from v_flags
        EXPECT_EQ(word(at + 24) & 0x1FF, before.tf_eflags & 0x1FF);
        EXPECT_EQ(word(at + 28), before.tf_esp);
        EXPECT_EQ(word(at + 32), before.tf_ss);
        if (c.written == 52) {
            EXPECT_EQ(word(at + 36), 0x11u);
            EXPECT_EQ(word(at + 48), 0x44u);
        } else {
            EXPECT_EQ(word(at + 36), 0xA5A5A5A5u) << "the 16-byte gap stays as it was";
        }
        EXPECT_EQ(word(at - 4), 0xA5A5A5A5u);
        EXPECT_EQ(word(at + 52), 0xA5A5A5A5u);
        EXPECT_EQ(f.tf_esp, at);
        EXPECT_EQ(f.tf_ss, c.ss);
        EXPECT_EQ(f.tf_cs, 0x17u);
        EXPECT_EQ(f.tf_eip, 0x4100u);
        EXPECT_EQ(f.tf_eflags & (EFL_TF | EFL_NT | EFL_VM), 0u);
        EXPECT_EQ(f.tf_eflags & (EFL_IF | 0x3), uint32_t(EFL_IF | 0x3)) << "other flags are kept";
        EXPECT_EQ(f.tf_v86_es, 0u);
    }
}

TEST_F(PmDeliverTest, HandlerSelectorSignExtends) {
    target.handler_cs = 0x800F;
    target.em_ss = 0x8017;
    trap_frame f = v86_frame();
    ASSERT_TRUE(pmdeliverint(f, s, mem, target, 6, 0, 0).delivered);
    EXPECT_EQ(f.tf_cs, 0xFFFF800Fu);
    EXPECT_EQ(f.tf_ss, 0xFFFF8017u);
}

// Nothing is delivered, and the trap frame stays as it came, for a negative
// trap, no interrupt entry, or a stack the frame cannot go onto.
TEST_F(PmDeliverTest, RefusalsLeaveTheFrameAlone) {
    struct Case {
        const char* name;
        int trap;
        bool set;
        uint32_t em_esp;
        trap_frame f;
        const char* reason;
    };
    const Case cases[] = {
        {"negative trap", -1, true, 0x9000, v86_frame(), "negative trap"},
        {"no interrupt entry", 6, false, 0x9000, v86_frame(), "no interrupt entry"},
        {"emulator stack beyond memory", 6, true, 0x20000, v86_frame(), "cannot write"},
        {"emulator stack too low to hold the frame", 6, true, 51, v86_frame(), "cannot write"},
        {"the emulator's own stack too low", 13, true, 0x9000, pm_frame(0x17, 40), "cannot write"},
        {"the emulator's own stack beyond memory", 13, true, 0x9000, pm_frame(0x17, 0x10020), "cannot write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target.set = c.set;
        target.em_esp = c.em_esp;
        trap_frame f = c.f;
        const trap_frame before = f;
        EmOutcome o = pmdeliverint(f, s, mem, target, c.trap, 0, 0);
        EXPECT_FALSE(o.delivered);
        ASSERT_NE(o.reason, nullptr);
        EXPECT_NE(std::strstr(o.reason, c.reason), nullptr) << o.reason;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    }
}

} // namespace
} // namespace v86
