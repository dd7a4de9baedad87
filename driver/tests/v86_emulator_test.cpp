// Fault delivery onto the emulator's stack in guest memory and the INT 22h
// return block read back from it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/v86_emulator.h"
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

} // namespace
} // namespace v86
