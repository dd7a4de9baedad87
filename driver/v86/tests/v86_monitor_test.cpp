// The monitor's decisions on real-format V86 trap frames, fed through the
// fake CPU back end with guest memory of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/v86/v86_monitor.h"
#include "host/cpu/fake_backend.h"
#include "host/guest_memory.h"

namespace v86 {
namespace {

using host::cpu::FakeBackend;
using host::cpu::RunExit;

// With these values the test code sits at linear 0x1000 * 16 + 0x100 = 0x10100 and the top of
// stack at 0x3000 * 16 + 0x200 = 0x30200, well clear of each other and of the vector table at
// address 0.
constexpr uint16_t CS = 0x1000, SS = 0x3000;
constexpr uint16_t IP = 0x0100, SP = 0x0200;

// Builds a general-protection frame (trap 13) as it looks when the guest is interrupted in V86
// mode. The IF set here is the real one; the guest's own view of IF lives in V86State::v_flags, so
// a test that cares about it must set s as well.
trap_frame v86_frame(uint16_t ip = IP, uint16_t sp = SP) {
    trap_frame f{};
    f.tf_trapno = 13;
    f.tf_eip = ip;
    f.tf_cs = CS;
    f.tf_eflags = EFL_VM | EFL_IF | 0x2;
    f.tf_esp = sp;
    f.tf_ss = SS;
    f.tf_v86_ds = f.tf_v86_es = 0x2000;
    return f;
}

// Fixture that owns a fake CPU with guest memory, the monitor state s and the last frame the guest
// resumed with. Tests put bytes into guest memory, then either send a frame round through
// handle(), checking resumed, or call the monitor directly on a local frame, in which case resumed
// is not updated.
class Monitor : public ::testing::Test {
protected:
    Monitor() : mem(cpu.memory()) { cpu.start({}); }

    // Real-mode address without a wrap at 1 MB: FFFF:FFFF gives 0x10FFEF, still inside the
    // 0x110000 bytes of cpu. The offset parameter is 16 bits wide, so a sum such as SP - 2 with SP
    // 0 is cut to 0xFFFE and wraps within the segment as the stack does.
    uint32_t lin(uint16_t seg, uint16_t off) { return uint32_t(seg) * 16 + off; }
    // Only the given bytes are written; what an earlier call left after them stays. Where the
    // monitor looks at the next instruction, a case must spell that byte out, as HLT does with
    // {0xF4, 0x90} after a case that left 0xF4 at IP + 1.
    void code(std::vector<uint8_t> bytes, uint16_t ip = IP) {
        std::memcpy(cpu.ram().data() + lin(CS, ip), bytes.data(), bytes.size());
    }
    uint16_t word_at(uint32_t a) {
        uint16_t w;
        std::memcpy(&w, cpu.ram().data() + a, 2);
        return w;
    }
    void set_word(uint32_t a, uint16_t w) { std::memcpy(cpu.ram().data() + a, &w, 2); }
    // Real-mode vector layout, offset word first and segment word after it: vector 0x21 has its
    // offset at 0x84 and its segment at 0x86.
    void set_vector(int v, uint16_t seg, uint16_t off) {
        set_word(uint32_t(v) * 4, off);
        set_word(uint32_t(v) * 4 + 2, seg);
    }

    // The trap arrives through the back end exactly as the entries store it;
    // the monitor decides; the guest resumes with the changed frame.
    template <typename Decide> auto handle(const trap_frame& raw, Decide decide) {
        // These are EXPECTs because gtest's ASSERT macros cannot be used in a function that
        // returns a value. After a refused trap the rest still runs, so the first failure reported
        // is the one to read.
        EXPECT_TRUE(cpu.feed_trap(&raw, TRAP_FRAME_V86_SIZE));
        EXPECT_EQ(cpu.run(), RunExit::trap);
        // decide works on a copy, and raw is const, so a test can pass the same frame again and
        // start from the same registers. Only s and guest memory carry over from one call to the
        // next.
        trap_frame f = cpu.frame();
        auto r = decide(f);
        EXPECT_TRUE(cpu.set_frame(f));
        // The changed frame counts as resumed only after this second run, so set_frame has to come
        // before it and the read of resumed() after it.
        cpu.run();
        resumed = cpu.resumed().back();
        return r;
    }
    GpResult gp(const trap_frame& raw) {
        return handle(raw, [&](trap_frame& f) { return gp_fast_path(f, s, mem); });
    }
    UdResult ud(const trap_frame& raw) {
        return handle(raw, [&](trap_frame& f) { return ud_trap(f, s, mem); });
    }

    // cpu must stay declared before mem: members are built in declaration order, and mem is built
    // from cpu.memory().
    FakeBackend cpu{0x110000};
    FlatLinearMemory mem;
    V86State s;
    trap_frame resumed{};
};

// One row of the fast-path table. ip_delta and sp_delta are relative to IP and SP; an sp_delta of
// -6, the three words an INT pushes, also marks the row as ending at the handler, and its ip_delta
// is then not looked at.
struct GpCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t v_flags, irbits, tf;
    GpAction action;
    int ip_delta;
    int sp_delta;
    uint32_t v_if_after;  // VF_IF or 0
};

TEST_F(Monitor, FastPathTable) {
    // irbits 0x1 is a pending request and 0x40 is not. CLI and INT 21h resume in spite of one, as
    // both leave the virtual IF off. STI followed by HLT steps over both bytes when something is
    // pending, since the wait would end at once, but over STI alone otherwise. HLT HLT goes to the
    // emulator with IP unmoved.
    const GpCase cases[] = {
        {"CLI", {0xFA}, VF_IF, 0, 0, GpAction::resume, 1, 0, 0},
        {"CLI ignores pending and TF", {0xFA}, VF_IF, 0x1, EFL_TF, GpAction::resume, 1, 0, 0},
        {"STI", {0xFB}, 0, 0, 0, GpAction::resume, 1, 0, VF_IF},
        {"STI with TF", {0xFB}, 0, 0, EFL_TF, GpAction::single_step, 1, 0, VF_IF},
        {"STI pending", {0xFB, 0x90}, 0, 0x1, 0, GpAction::deliver_pending, 1, 0, VF_IF},
        {"STI HLT pending", {0xFB, 0xF4}, 0, 0x1, 0, GpAction::deliver_pending, 2, 0, VF_IF},
        {"STI HLT nothing pending", {0xFB, 0xF4}, 0, 0x40, 0, GpAction::resume, 1, 0, VF_IF},
        {"PUSHF", {0x9C}, VF_IF, 0, 0, GpAction::resume, 1, -2, VF_IF},
        {"PUSHF pending", {0x9C}, VF_IF, 0x20000, 0, GpAction::deliver_pending, 1, -2, VF_IF},
        {"POPF", {0x9D}, VF_IF, 0, 0, GpAction::resume, 1, 2, 0},
        {"HLT", {0xF4, 0x90}, VF_IF, 0, 0, GpAction::idle, 1, 0, VF_IF},
        {"HLT HLT", {0xF4, 0xF4}, VF_IF, 0, 0, GpAction::to_emulator, 0, 0, VF_IF},
        {"INT 21h", {0xCD, 0x21}, VF_IF, 0x1, EFL_TF, GpAction::resume, 0, -6, 0},
        {"INT3", {0xCC}, VF_IF, 0, 0, GpAction::resume, 0, -6, 0},
        {"INTO", {0xCE}, VF_IF, 0, 0, GpAction::resume, 0, -6, 0},
        {"IN AL,DX", {0xEC}, 0, 0, 0, GpAction::port_io, 1, 0, 0},
        {"OUT 80h,AL", {0xE6, 0x80}, 0, 0, 0, GpAction::port_io, 2, 0, 0},
        {"PUSHFD", {0x66, 0x9C}, 0, 0, 0, GpAction::monitor, 0, 0, 0},
        {"REP OUTSB", {0xF3, 0x6E}, 0, 0, 0, GpAction::monitor, 0, 0, 0},
        {"MOV", {0x8B, 0xC0}, 0, 0, 0, GpAction::monitor, 0, 0, 0},
    };
    // The handlers for INT 21h, INT3 and INTO share segment 0x0070, which is what the INT rows are
    // checked against.
    set_vector(0x21, 0x0070, 0x0010);
    set_vector(3, 0x0070, 0x0020);
    set_vector(4, 0x0070, 0x0030);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        code(c.bytes);
        // A zero image makes POPF turn the virtual IF off, hence the 0 in the last column of its
        // row. It is written again for each case because PUSHF and INT use the same stack.
        set_word(lin(SS, SP), 0);  // what POPF pops
        // Starting from a fresh state keeps the IF, or any pending bits, of one row from deciding
        // the next.
        s = V86State{};
        s.v_flags = c.v_flags;
        s.irbits = c.irbits;
        trap_frame f = v86_frame();
        f.tf_eflags |= c.tf;
        // The port number for the IN AL,DX row; the other rows do not use DX.
        f.tf_edx = 0x60;
        GpResult r = gp(f);
        EXPECT_EQ(r.action, c.action);
        if (c.sp_delta == -6) {  // INT: at the handler
            EXPECT_EQ(resumed.tf_cs, 0x0070u);
            EXPECT_EQ(resumed.tf_eflags & EFL_TF, 0u);
        } else {
            EXPECT_EQ(resumed.tf_eip, uint32_t(IP + c.ip_delta));
        }
        EXPECT_EQ(resumed.tf_esp, uint32_t(SP + c.sp_delta));
        EXPECT_EQ(s.v_flags & VF_IF, c.v_if_after);
        EXPECT_TRUE(trap_frame_is_v86(resumed));
    }
}

// Only bits other than 0x40, 0x80, 0x100, 0x400 and 0x2000 count as pending.
TEST_F(Monitor, PendingRequestBits) {
    // PUSHF serves as the probe because it completes without changing the virtual IF, so only
    // irbits decides between resume and deliver_pending.
    code({0x9C});
    for (int bit = 0; bit < 32; ++bit) {
        uint32_t b = 1u << bit;
        bool pending = !(b == 0x40 || b == 0x80 || b == 0x100 || b == 0x400 || b == 0x2000);
        s = V86State{};
        s.irbits = b;
        // A new frame for each bit keeps IP on the PUSHF byte and SP from creeping down by two
        // each time round.
        trap_frame f = v86_frame();
        EXPECT_EQ(gp_fast_path(f, s, mem).action, pending ? GpAction::deliver_pending : GpAction::resume)
            << std::hex << b;
    }
}

TEST_F(Monitor, PushfWritesTheFlagsImageWithWrappingSp) {
    // The word pushed mixes two sources: EFLAGS under mask 0xDFF, which drops the real IF, and IF
    // and IOPL from v_flags. Here 0xAFF & 0xDFF = 0x8FF, and with 0x200 and 0x3000 added the image
    // is 0x3AFF.
    code({0x9C});
    s.v_flags = VF_IF | 0x3000;
    trap_frame f = v86_frame(IP, 0);  // SP 0: the word goes to SS:FFFE
    f.tf_eflags |= 0x8D5 | 0x20 | 0x8;  // arithmetic flags, and bits outside the read mask
    f.tf_esp |= 0x12340000;            // the upper half of ESP is not SP's
    gp(f);
    // Only the low 16 bits move: 0x0000 - 2 gives 0xFFFE with no borrow from the 0x1234 above.
    EXPECT_EQ(resumed.tf_esp, 0x1234FFFEu);
    uint16_t image = word_at(lin(SS, 0xFFFE));
    EXPECT_EQ(image, uint16_t(((EFL_IF | 0x2 | 0x8D5 | 0x28) & 0xDFF) | VF_IF | 0x3000));
    EXPECT_EQ(image & 0x200, 0x200);  // the virtual IF, not the real one
    // The same frame again, its real IF still set, with the virtual IF now off. Bit 0x200 of the
    // image must follow v_flags.
    s.v_flags = 0;
    gp(f);
    EXPECT_EQ(word_at(lin(SS, 0xFFFE)) & 0x200, 0);
}

// One POPF. The image is split: eflags_bits is what must reach the real EFLAGS, and v_flags_after
// is the complete virtual word, so bits that should survive have to be listed there too.
struct FlagsCase {
    const char* name;
    uint32_t v_flags_before;
    uint8_t cpu_type;
    uint16_t image;
    uint32_t eflags_bits;  // of 0xDD5 after POPF
    uint32_t v_flags_after;
};

// POPF changes EFLAGS bits 0xDD5 and v_flags bits 0x7200; the guest's own
// V86 task keeps its IOPL; with CPU type 2 only IF is kept.
TEST_F(Monitor, PopfFlagMasks) {
    // Image 0xF200 asks for IF, NT and IOPL 3. In the guest task row IOPL stays at 1 (0x1000)
    // while IF and NT are taken; with CPU type 2 only IF gets through and the old IOPL is lost. AC
    // and ID lie above bit 15, out of reach of a 16-bit image.
    const FlagsCase cases[] = {
        {"all ones", 0, 3, 0xFFFF, 0xDD5, 0x7200},
        {"all zeros", VF_IF | VF_IOPL | VF_NT, 3, 0x0000, 0, 0},
        {"guest task keeps IOPL", VF_VM | 0x1000, 3, 0xF200, 0, VF_VM | 0x1000 | VF_IF | VF_NT},
        {"CPU type 2 keeps only IF", VF_IOPL, 2, 0xF200, 0, VF_IF},
        {"AC and ID untouched", VF_AC | VF_ID, 3, 0x0200, 0, VF_AC | VF_ID | VF_IF},
    };
    code({0x9D});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_word(lin(SS, SP), c.image);
        s = V86State{};
        s.v_flags = c.v_flags_before & ~VF_VM;  // the fast path itself runs only outside guest tasks
        s.virtual_cpu_type = c.cpu_type;
        trap_frame f = v86_frame();
        // gp_fast_path answers guest_task as soon as VF_VM is set and never reaches the POPF code,
        // so this row has to call the flag routine directly.
        if (c.v_flags_before & VF_VM) {
            s.v_flags = c.v_flags_before;
            apply_flags_image16(f, s, c.image);
        } else {
            // TF that POPF turns on takes effect after the next instruction.
            EXPECT_EQ(gp_fast_path(f, s, mem).action, GpAction::resume);
        }
        EXPECT_EQ(f.tf_eflags & 0xDD5, c.eflags_bits);
        // The all-zeros row is the one that matters here: a guest popping IF as 0 must not turn
        // off the real interrupts or leave V86 mode.
        EXPECT_EQ(f.tf_eflags & (EFL_VM | EFL_IF), EFL_VM | EFL_IF);  // real VM and IF stay
        EXPECT_EQ(s.v_flags, c.v_flags_after);
    }
    // the 32-bit form also takes AC and ID, and keeps VM
    trap_frame f = v86_frame();
    // Mask 0x247200 covers ID, AC, NT, IOPL and IF. Because VF_VM marks a guest task, IOPL is not
    // taken, so an image of all ones leaves 0x244200 next to VM.
    s = V86State{};
    s.v_flags = VF_VM;
    apply_flags_image32(f, s, 0xFFFFFFFF);
    EXPECT_EQ(s.v_flags, VF_VM | (0x247200 & ~VF_IOPL));
}

// Goes through one INT and the IRET that undoes it. The second half depends on the first: it
// starts from the resumed frame and pops the words the INT pushed.
TEST_F(Monitor, IntPushesFrameAndIretReturns) {
    set_vector(0x21, 0x0070, 0x0010);
    code({0xCD, 0x21});
    s.v_flags = VF_IF;
    // Flags go to SS:0000, CS to SS:FFFE and IP to SS:FFFC, since 2 - 6 wraps to 0xFFFC.
    trap_frame f = v86_frame(IP, 2);  // the three words wrap: FFFC, FFFE, 0000
    f.tf_eflags |= 0x1;               // CF
    gp(f);
    EXPECT_EQ(resumed.tf_cs, 0x70u);
    EXPECT_EQ(resumed.tf_eip, 0x10u);
    EXPECT_EQ(resumed.tf_esp, 0xFFFCu);
    // The saved IP is that of the instruction after the two-byte INT, 0x102, so the IRET does not
    // run the INT again.
    EXPECT_EQ(word_at(lin(SS, 0xFFFC)), IP + 2);
    EXPECT_EQ(word_at(lin(SS, 0xFFFE)), CS);
    EXPECT_EQ(word_at(lin(SS, 0x0000)), uint16_t(0x203 | VF_IF));
    EXPECT_EQ(s.v_flags & VF_IF, 0u);

    // the handler's IRET
    std::memcpy(cpu.ram().data() + lin(0x70, 0x10), "\xCF", 1);
    trap_frame g = resumed;
    // CF is cleared in the handler's frame so that finding it set afterwards proves it came from
    // the popped image.
    g.tf_eflags &= ~0x1u;
    GpResult r = gp(g);
    EXPECT_EQ(r.action, GpAction::resume);
    EXPECT_EQ(resumed.tf_cs, CS);
    EXPECT_EQ(resumed.tf_eip, IP + 2u);
    EXPECT_EQ(resumed.tf_esp, 2u);
    EXPECT_EQ(resumed.tf_eflags & 0x1, 0x1u);
    EXPECT_EQ(s.v_flags & VF_IF, VF_IF);
}

// Single step as on the processor: an emulated instruction run with TF set
// traps after itself; TF that POPF or IRET sets traps only after the
// instruction that follows (which then runs on the guest's own CPU).
TEST_F(Monitor, TrapFlagTakesEffectAfterTheInstructionThatSetsIt) {
    // In these rows the action depends on tf_before alone, while tf_after is bit 8 of the image
    // where one is popped. Image 0x0302 holds TF and IF, 0x0202 only IF. So POPF clearing TF still
    // gives single_step, and POPF setting it gives a plain resume.
    struct Case {
        const char* name;
        uint8_t opcode;
        uint32_t tf_before;
        uint16_t image;  // the flags image popped
        GpAction action;
        uint32_t tf_after;
    };
    const Case cases[] = {
        {"POPF sets TF", 0x9D, 0, 0x0302, GpAction::resume, EFL_TF},
        {"POPF keeps TF", 0x9D, EFL_TF, 0x0302, GpAction::single_step, EFL_TF},
        {"POPF clears TF", 0x9D, EFL_TF, 0x0202, GpAction::single_step, 0},
        {"POPF without TF", 0x9D, 0, 0x0202, GpAction::resume, 0},
        {"IRET sets TF", 0xCF, 0, 0x0302, GpAction::resume, EFL_TF},
        {"IRET keeps TF", 0xCF, EFL_TF, 0x0302, GpAction::single_step, EFL_TF},
        {"IRET clears TF", 0xCF, EFL_TF, 0x0202, GpAction::single_step, 0},
        {"PUSHF with TF", 0x9C, EFL_TF, 0, GpAction::single_step, EFL_TF},
        {"STI with TF", 0xFB, EFL_TF, 0, GpAction::single_step, EFL_TF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        code({c.opcode});
        const bool iret = c.opcode == 0xCF;
        // IRET pops IP, CS and flags in that order, whereas POPF takes the flags from the top
        // word. The two words above are written for POPF too, but it does not pop them.
        set_word(lin(SS, SP), iret ? uint16_t(0x0300) : c.image);
        set_word(lin(SS, SP + 2), 0x0040);
        set_word(lin(SS, SP + 4), c.image);
        s = V86State{};
        trap_frame f = v86_frame();
        f.tf_eflags |= c.tf_before;
        EXPECT_EQ(gp(f).action, c.action);
        EXPECT_EQ(resumed.tf_eflags & EFL_TF, c.tf_after);
        EXPECT_EQ(resumed.tf_eip, iret ? 0x300u : IP + 1u) << "the trap, when there is one, comes after it";
    }
}

TEST_F(Monitor, IretReenablesInterruptsOnlyWithTheVirtualIfOn) {
    code({0xCF});
    // The low byte is the same in both images, so only bit 0x200 separates the two runs.
    for (uint16_t flags : {uint16_t(0x0202), uint16_t(0x0002)}) {
        set_word(lin(SS, SP), 0x300);
        set_word(lin(SS, SP + 2), 0x40);
        set_word(lin(SS, SP + 4), flags);
        s = V86State{};
        // Two requests at once. With IF popped as on, turning interrupts back on comes first and
        // the pending delivery moves to r.then; with IF off, the delivery is the action itself and
        // does not wait for the virtual IF.
        s.irbits = IR_REENABLE | 0x1;
        trap_frame f = v86_frame();
        GpResult r = gp(f);
        if (flags & 0x200) {
            EXPECT_EQ(r.action, GpAction::reenable_ints);
            EXPECT_EQ(r.then, GpAction::deliver_pending);
        } else {
            EXPECT_EQ(r.action, GpAction::deliver_pending);
        }
        EXPECT_EQ(resumed.tf_eip, 0x300u);
        EXPECT_EQ(resumed.tf_cs, 0x40u);
    }
}

TEST_F(Monitor, Int3IsReflectedThroughVector3UnlessTheDebuggerWantsIt) {
    set_vector(3, 0x0080, 0x0004);
    code({0xCC});
    gp(v86_frame());
    EXPECT_EQ(resumed.tf_cs, 0x80u);
    // INT3 is one byte long, so the word pushed at the new top of stack is 0x101.
    EXPECT_EQ(word_at(lin(SS, SP - 6)), IP + 1);  // IP after the INT3 byte
    s = V86State{};
    // With the debugger asking, nothing is pushed and vector 3 is not used: SP stays where it was,
    // but IP still moves past the INT3.
    s.kerndbg = 4;
    EXPECT_EQ(gp(v86_frame()).action, GpAction::debug_trap);
    EXPECT_EQ(resumed.tf_eip, IP + 1u);
    EXPECT_EQ(resumed.tf_esp, SP);
}

// Each read of the status port flips bits 0 and 3, so guest loops that wait for a change come to
// an end. The phase is kept in s, which is why s is not reset between the two reads of a pair.
TEST_F(Monitor, RetraceStatusAlternates) {
    code({0xEC});
    trap_frame f = v86_frame();
    f.tf_edx = 0x3DA;
    f.tf_eax = 0xAB00;
    gp(f);
    uint8_t first = uint8_t(resumed.tf_eax);
    // IN AL,DX may change AL only; the 0xAB in AH has to survive.
    EXPECT_EQ(resumed.tf_eax & 0xFF00, 0xAB00u);
    gp(f);
    uint8_t second = uint8_t(resumed.tf_eax);
    EXPECT_EQ(first ^ second, 0x09);  // bits 0 and 3
    s = V86State{};
    s.mono_special = true;
    f.tf_edx = 0x3BA;
    gp(f);
    gp(f);
    // The XOR with 0x0F means that the second read after a fresh state must give 0x86, as 0x86 ^
    // 0x0F = 0x89.
    EXPECT_EQ(uint8_t(resumed.tf_eax) ^ 0x0F, 0x89);
}

TEST_F(Monitor, PortShortcutsAndRequests) {
    code({0xEE});
    trap_frame f = v86_frame();
    f.tf_edx = 0xA04;
    // 0x1B5 is 437. The opcode is the byte form OUT DX,AL, yet the code page is taken from all of
    // AX; AL alone would give 0xB5, or 181.
    f.tf_eax = 0x01B5;  // code page 437
    EXPECT_EQ(gp(f).action, GpAction::resume);
    EXPECT_EQ(s.code_page, 437);
    f.tf_edx = 0xA00;
    EXPECT_EQ(gp(f).action, GpAction::cursor_port);
    code({0xED});
    f.tf_edx = 0x1F0;
    // Bit 0x400 is the direction flag, which is handed on in the request as io.df.
    f.tf_eflags |= 0x400;
    GpResult r = gp(f);
    ASSERT_EQ(r.action, GpAction::port_io);
    EXPECT_EQ(r.io.port, 0x1F0);
    EXPECT_EQ(r.io.size, 2);
    EXPECT_TRUE(r.io.in);
    EXPECT_TRUE(r.io.df);
    // The port now comes from the immediate byte: DX still holds 0x1F0, and the request must say
    // 0x42. The instruction is two bytes long, so IP ends at IP + 2.
    code({0xE7, 0x42});
    r = gp(f);
    EXPECT_EQ(r.io.port, 0x42);
    EXPECT_FALSE(r.io.in);
    EXPECT_EQ(resumed.tf_eip, IP + 2u);
}

// Three frames the fast path hands back, each for its own reason: EFL_VM clear, an EIP that does
// not fit in 16 bits, and a guest task marked by VF_VM. The last one points at a CLI, and its
// unmoved IP shows that the instruction was not carried out.
TEST_F(Monitor, FramesTheFastPathDoesNotTake) {
    trap_frame pm{};
    pm.tf_cs = 0x27;
    pm.tf_eflags = 0x202;
    EXPECT_EQ(gp_fast_path(pm, s, mem).action, GpAction::pm_checks);
    trap_frame far = v86_frame();
    far.tf_eip = 0x10000;
    EXPECT_EQ(gp_fast_path(far, s, mem).action, GpAction::full_path);
    code({0xFA});
    s.v_flags = VF_VM;
    trap_frame task = v86_frame();
    EXPECT_EQ(gp_fast_path(task, s, mem).action, GpAction::guest_task);
    EXPECT_EQ(task.tf_eip, IP);
}

// Guest addresses outside guest memory: the #GP goes to the emulator and
// the frame stays as it was.
TEST_F(Monitor, OutsideGuestMemoryGoesToTheEmulatorUnchanged) {
    // In the first row FFFF:FFE0 is linear 0x10FFD0, past the 0x100000 bytes of small. In the IRET
    // row only the first word lies outside, at 0x10FFEE; the next two wrap to FFFF:0000 and
    // FFFF:0002, which are inside, so the first failed read must be enough to stop it.
    struct Case {
        const char* name;
        uint16_t cs, ip, ss, sp;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"code beyond the image", 0xFFFF, 0xFFF0 - 0x10, SS, SP, {}},
        {"PUSHF stack beyond", CS, IP, 0xFFFF, 0x0000, {0x9C}},
        {"INT stack beyond", CS, IP, 0xFFFF, 0xFFF0, {0xCD, 0x21}},
        {"IRET stack beyond", CS, IP, 0xFFFF, 0xFFFE, {0xCF}},
    };
    // Exactly 1 MB, unlike the fixture's cpu, so that segment 0xFFFF reaches past the end after
    // its first 16 bytes.
    FakeBackend small(0x100000);
    small.start({});
    FlatLinearMemory small_mem(small.memory());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row has no bytes because its code address is outside the buffer, and copying
        // there would overrun it.
        if (!c.bytes.empty())
            std::memcpy(small.ram().data() + lin(c.cs, c.ip), c.bytes.data(), c.bytes.size());
        trap_frame f = v86_frame(c.ip, c.sp);
        f.tf_cs = c.cs;
        f.tf_ss = c.ss;
        trap_frame before = f;
        s = V86State{};
        s.v_flags = VF_IF;
        EXPECT_EQ(gp_fast_path(f, s, small_mem).action, GpAction::to_emulator);
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
        // A completed INT would have cleared the virtual IF, so this catches a delivery that
        // changed the state before its stack writes failed.
        EXPECT_EQ(s.v_flags, VF_IF);
    }
}

// Delivery of an interrupt the guest did not ask for with an instruction, so the saved IP is the
// current one, not the one after it.
TEST_F(Monitor, DeliverIntReflectsThroughTheVectorTable) {
    set_vector(8, 0xF000, 0xFEA5);
    trap_frame f = v86_frame(IP, SP);
    f.tf_eflags |= EFL_TF | EFL_NT;
    s.v_flags = VF_IF | VF_NT | VF_IOPL;
    ASSERT_TRUE(deliver_int(f, s, mem, 8));
    EXPECT_EQ(f.tf_cs, 0xF000u);
    EXPECT_EQ(f.tf_eip, 0xFEA5u);
    EXPECT_EQ(f.tf_esp, SP - 6u);
    EXPECT_EQ(word_at(lin(SS, SP - 6)), IP);
    EXPECT_EQ(word_at(lin(SS, SP - 4)), CS);
    // This comes to 0x302: TF and bit 1 from EFLAGS and IF from v_flags. NT is masked out, and the
    // virtual IOPL is not in the image, though PUSHF does show it.
    EXPECT_EQ(word_at(lin(SS, SP - 2)), uint16_t(((EFL_IF | 0x2 | EFL_TF | EFL_NT) & 0xDFF) | VF_IF));
    EXPECT_EQ(f.tf_eflags & (EFL_TF | EFL_NT), 0u);
    // Delivery clears the virtual IF and NT but must leave IOPL alone.
    EXPECT_EQ(s.v_flags, uint32_t(VF_IOPL));
    trap_frame g = v86_frame();
    // The vector table has 256 entries, so 0 to 255 is the accepted range and the values on either
    // side are refused.
    EXPECT_FALSE(deliver_int(g, s, mem, -1));
    EXPECT_FALSE(deliver_int(g, s, mem, 256));
}

// The decision needs no frame or memory, just the opcode, the INT vector and v_flags; vec matters
// only for opcode 0xCD. IOPL 3 lets POPF be emulated and turns INT 21h into int_to_windows, while
// INT 41h at IOPL 3 and INT 68h at IOPL 0 both go to the emulator.
TEST(GuestTask, ActionTable) {
    struct Case {
        uint8_t op, vec;
        uint32_t v_flags;
        TaskAction want;
    } cases[] = {
        {0x0F, 0, VF_VM, TaskAction::to_emulator},        {0xCC, 0, VF_VM | VF_IOPL, TaskAction::to_emulator},
        {0xCE, 0, VF_VM, TaskAction::to_emulator},        {0x9C, 0, VF_VM, TaskAction::to_windows},
        {0x9D, 0, VF_VM | VF_IOPL, TaskAction::emulate},  {0xFA, 0, VF_VM | 0x1000, TaskAction::to_windows},
        {0xE5, 0, VF_VM, TaskAction::port_check_imm},     {0xEE, 0, VF_VM, TaskAction::port_check_dx},
        {0xCD, 0x41, VF_VM | VF_IOPL, TaskAction::to_emulator},
        {0xCD, 0x68, VF_VM, TaskAction::to_emulator},     {0xCD, 0x21, VF_VM, TaskAction::to_windows},
        {0xCD, 0x21, VF_VM | VF_IOPL, TaskAction::int_to_windows},
        {0xF4, 0, VF_VM, TaskAction::hlt},                {0x8B, 0, VF_VM, TaskAction::monitor},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guest_task_action(c.op, c.vec, c.v_flags), c.want) << std::hex << int(c.op);
}

// One invalid-opcode trap. wincr0 is the guest's virtual CR0, whose bit 0 (PE) changes who gets
// the trap, and request is the word placed where DX:AX points.
struct UdCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t bx;
    uint16_t request;
    uint32_t wincr0, tf;
    UdAction action;
    int ip_delta;
    bool single_step, to_emulator;
};

TEST_F(Monitor, InvalidOpcodeAndF86Requests) {
    // A request needs both the bytes 0F 00 00 and 0xC0DE in BX. It is then stepped over, 3 bytes,
    // even when its word asks for nothing known, as with 0x0105 or 0x0200. Without the marker IP
    // stays put and PE chooses between host and reflect.
    const UdCase cases[] = {
        {"idle", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0100, 0, 0, UdAction::f86_idle, 3, false, false},
        {"server wait", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0101, 0, 0, UdAction::f86_server_wait, 3, false, false},
        {"other kernel request", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0105, 0, 0, UdAction::resume, 3, false, false},
        {"not a kernel request", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0200, 0, 0, UdAction::resume, 3, false, false},
        {"TF reflected", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0100, 0, EFL_TF, UdAction::f86_idle, 3, true, false},
        {"TF to emulator", {0x0F, 0x00, 0x00}, 0xC0DE, 0x0100, 1, EFL_TF, UdAction::f86_idle, 3, true, true},
        {"no marker", {0x0F, 0x00, 0x00}, 0x1234, 0x0100, 0, 0, UdAction::host, 0, false, false},
        {"no marker, PE", {0x0F, 0x00, 0x00}, 0x1234, 0x0100, 1, 0, UdAction::reflect, 0, false, false},
        {"other opcode", {0x0F, 0x0B}, 0xC0DE, 0, 0, 0, UdAction::monitor, 0, false, false},
        {"ARPL, PE", {0x63, 0xC0}, 0, 0, 1, 0, UdAction::to_windows, 0, false, false},
        {"other, PE", {0x0F, 0x0B}, 0, 0, 1, 0, UdAction::reflect, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        code(c.bytes);
        // The request word is read through DX:AX, here 2000:0040, or linear 0x20040.
        set_word(lin(0x2000, 0x40), c.request);
        s = V86State{};
        s.v_wincr0 = c.wincr0;
        trap_frame f = v86_frame();
        f.tf_trapno = 6;
        // The filled upper half of EBX shows that only BX is compared with the marker.
        f.tf_ebx = 0xFFFF0000u | c.bx;
        f.tf_edx = 0x2000;
        f.tf_eax = 0x40;
        f.tf_eflags |= c.tf;
        UdResult r = ud(f);
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(r.single_step, c.single_step);
        EXPECT_EQ(r.step_to_emulator, c.to_emulator);
        EXPECT_EQ(resumed.tf_eip, uint32_t(IP + c.ip_delta));
    }
    // the request word outside guest memory is no request
    code({0x0F, 0x00, 0x00});
    trap_frame f = v86_frame();
    f.tf_ebx = 0xC0DE;
    f.tf_edx = 0xFFFF;
    f.tf_eax = 0xFFFFFFF0;
    EXPECT_EQ(ud(f).action, UdAction::resume);
    trap_frame pm{};
    pm.tf_cs = 0x27;
    EXPECT_EQ(ud_trap(pm, s, mem).action, UdAction::pm_invalid_opcode);
}

// One instruction for the slower monitor. ip_delta is the whole length, prefixes included, where
// the instruction is taken, and 0 where the trap is passed on.
struct MonCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t v_flags;
    MonAction action;
    int ip_delta;
};

TEST_F(Monitor, InstructionMonitorTable) {
    // The operand-size prefix decides for PUSHF: 66 9C is handled here, while plain 9C is
    // not_handled, being the fast path's work. In a guest task the same bytes go to the emulator.
    // The last row has sixteen prefixes and no opcode, more than the 15 bytes an x86 instruction
    // may have.
    const MonCase cases[] = {
        {"0F", {0x26, 0x0F, 0x01}, 0, MonAction::forward_trap, 0},
        {"FPU escape", {0xD9, 0xC0}, 0, MonAction::forward_trap, 0},
        {"LOCK", {0xF0, 0x90}, 0, MonAction::forward_trap, 0},
        {"REP OUTSB", {0xF3, 0x6E}, 0, MonAction::io, 2},
        {"ES: INSW", {0x26, 0x6D}, 0, MonAction::io, 2},
        {"OUT imm, EAX", {0x66, 0xE7, 0x40}, 0, MonAction::io, 3},
        {"PUSHFD", {0x66, 0x9C}, 0, MonAction::handled, 2},
        {"POPFD", {0x66, 0x9D}, 0, MonAction::handled, 2},
        {"PUSHF unprefixed", {0x9C}, 0, MonAction::not_handled, 0},
        {"PUSHFD in a guest task", {0x66, 0x9C}, VF_VM, MonAction::gp_to_emulator, 0},
        {"INT", {0xCD, 0x21}, 0, MonAction::not_handled, 0},
        {"INT in a guest task", {0xCD, 0x21}, VF_VM, MonAction::gp_to_emulator, 0},
        {"IRET", {0xCF}, 0, MonAction::gp_to_emulator, 0},
        {"HLT", {0xF4}, 0, MonAction::not_handled, 0},
        {"CLI", {0xFA}, 0, MonAction::not_handled, 0},
        {"STI in a guest task", {0xFB}, VF_VM, MonAction::gp_to_emulator, 0},
        {"MOV", {0x2E, 0x8B, 0xC0}, 0, MonAction::stop_unknown, 0},
        {"prefixes only", std::vector<uint8_t>(16, 0x26), 0, MonAction::gp_to_emulator, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        code(c.bytes);
        s = V86State{};
        s.v_flags = c.v_flags;
        trap_frame f = v86_frame();
        f.tf_ecx = 0x10005;
        f.tf_edx = 0x3F8;
        MonResult r = handle(f, [&](trap_frame& g) { return vmonitor(g, s, mem); });
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(resumed.tf_eip, uint32_t(IP + c.ip_delta));
        if (c.action == MonAction::not_handled) {
            EXPECT_STREQ(r.message, "Kelvo trap handling failure.\n");
        }
    }
}

TEST_F(Monitor, InstructionMonitorDetails) {
    code({0xF3, 0x26, 0x6F});  // REP ES: OUTSW
    trap_frame f = v86_frame();
    // A repeat count with 16-bit addressing is CX, so the 0xABCD above it must not show up in
    // io.count.
    f.tf_ecx = 0xABCD0007;
    f.tf_edx = 0x1F0;
    MonResult r = vmonitor(f, s, mem);
    ASSERT_EQ(r.action, MonAction::io);
    EXPECT_TRUE(r.io.string);
    EXPECT_TRUE(r.io.rep);
    EXPECT_EQ(r.io.count, 7u);
    EXPECT_EQ(r.io.req.port, 0x1F0);
    EXPECT_EQ(r.io.req.size, 2);
    EXPECT_FALSE(r.io.req.in);
    EXPECT_EQ(r.io.segment_prefix, 0x26);
    EXPECT_EQ(r.io.length, 3u);

    code({0x2E, 0x8B});
    f = v86_frame();
    r = vmonitor(f, s, mem);
    EXPECT_EQ(r.action, MonAction::stop_unknown);
    EXPECT_STREQ(r.message, "Kelvo: _M_vmonitor: unknown opcode %x");
    // The argument reported is the opcode after the prefix, not the 0x2E that the instruction
    // starts with.
    EXPECT_EQ(r.message_arg, 0x8Bu);

    // the emulator trap word goes to the emulator before anything is decoded
    code({0x66, 0x9C});
    // The word is the two code bytes 66 9C read in little-endian order. Without it the same PUSHFD
    // would be handled by the monitor itself.
    s.em_trap_word = 0x9C66;
    f = v86_frame();
    EXPECT_EQ(vmonitor(f, s, mem).action, MonAction::gp_to_emulator);

    // PUSHFD then POPFD: the 32-bit image with 16-bit SP wrap
    s = V86State{};
    s.v_flags = VF_IF | VF_AC;
    code({0x66, 0x9C});
    // Four bytes from SP 2 leave SP at 0xFFFE: the low word, 0x202, goes to SS:FFFE and the high
    // word wraps to SS:0000, where AC, bit 18, shows as 0x4.
    f = v86_frame(IP, 2);
    ASSERT_EQ(vmonitor(f, s, mem).action, MonAction::handled);
    EXPECT_EQ(f.tf_esp, 0xFFFEu);
    EXPECT_EQ(word_at(lin(SS, 0xFFFE)), uint16_t((0x202 & 0xDFF) | VF_IF));
    EXPECT_EQ(word_at(lin(SS, 0x0000)), uint16_t(VF_AC >> 16));
    // Cleared so that IF and AC can only come back from the popped image. IP is set back too, as
    // the new code again starts at IP.
    s.v_flags = 0;
    code({0x66, 0x9D});
    f.tf_eip = IP;
    ASSERT_EQ(vmonitor(f, s, mem).action, MonAction::handled);
    EXPECT_EQ(f.tf_esp, 2u);
    EXPECT_EQ(s.v_flags, VF_IF | VF_AC);
}

// One trap number with its context. v86 chooses both the VM flag and a matching CS for the frame.
struct TrapCase {
    const char* name;
    uint32_t trapno;
    bool v86;
    TrapContext ctx;
    TrapAction want;
};

TEST(TrapDispatch, ByTrapNumber) {
    TrapContext none;
    TrapContext pe;
    pe.v_wincr0 = 1;
    TrapContext dbg;
    dbg.kerndbg = 1;
    TrapContext step;
    step.v_modeflags = 128;
    TrapContext fpu;
    fpu.has_fpu = true;
    // The contexts build on each other: fpu_granted, fpu_guest and fpu_emulator start from fpu,
    // and ldt from pe. A change to a base context therefore reaches the rows of those made from
    // it.
    TrapContext fpu_granted = fpu;
    fpu_granted.fpu_granted = true;
    TrapContext fpu_guest = fpu;
    fpu_guest.v_wincr0 = 8;  // the guest handles the FPU (TS)
    TrapContext fpu_emulator = fpu;
    fpu_emulator.v_modeflags = 64;
    TrapContext ldt = pe;
    ldt.ldt_aflag = 2;
    // For several vectors the guest's virtual PE is the turning point: a divide error in V86 mode
    // is reflected without it and goes to the emulator with it, and a general-protection trap goes
    // from shutdown to the emulator.
    const TrapCase cases[] = {
        {"INT1 V86", 1, true, none, TrapAction::reflect},
        {"single step to the emulator", 1, true, step, TrapAction::to_emulator},
        {"single step under Windows", 1, true, pe, TrapAction::to_emulator},
        {"INT3 with the debugger", 3, true, dbg, TrapAction::debugger},
        {"INT3 protected", 3, false, none, TrapAction::reflect},
        {"NMI", 2, true, none, TrapAction::host},
        {"double fault", 8, true, none, TrapAction::host},
        {"page fault", 14, true, none, TrapAction::host},
        {"alignment", 17, false, none, TrapAction::host},
        {"machine check", 18, true, none, TrapAction::host},
        {"divide", 0, true, none, TrapAction::reflect},
        {"divide under Windows", 0, true, pe, TrapAction::to_emulator},
        {"bound protected", 5, false, pe, TrapAction::reflect},
        {"invalid opcode", 6, true, none, TrapAction::invalid_opcode},
        {"no FPU", 7, true, none, TrapAction::to_emulator},
        {"no FPU, protected", 7, false, none, TrapAction::reflect},
        {"FPU first", 7, true, fpu, TrapAction::fpu_grant},
        {"FPU later", 7, true, fpu_granted, TrapAction::fpu_clear_ts},
        {"FPU the guest's", 7, true, fpu_guest, TrapAction::to_emulator},
        {"FPU the emulator's", 7, true, fpu_emulator, TrapAction::to_emulator},
        {"segment not present", 11, false, none, TrapAction::reflect},
        {"segment not present, Windows LDT", 11, false, ldt, TrapAction::windows_first},
        {"GP in V86", 13, true, none, TrapAction::shutdown},
        {"GP under Windows", 13, true, pe, TrapAction::to_emulator},
        {"FPU error", 16, true, fpu, TrapAction::fpu_error},
        {"FPU error without FPU", 16, true, none, TrapAction::host},
        {"vector 19", 19, true, none, TrapAction::reflect},
        {"vector 0x30 protected", 0x30, false, none, TrapAction::reflect},
    };
    for (const auto& c : cases) {
        trap_frame f{};
        f.tf_trapno = c.trapno;
        f.tf_eflags = c.v86 ? EFL_VM | EFL_IF : EFL_IF;
        f.tf_cs = c.v86 ? 0x1000 : 0x2B;
        EXPECT_EQ(vm86_trap_action(f, c.ctx), c.want) << c.name;
    }
}

TEST(IdleSleep, EntryDecisions) {
    std::vector<uint8_t> ram(0x1000);
    host::GuestMemory view(ram.data(), uint32_t(ram.size()));
    FlatLinearMemory mem(view);
    // Replaces the whole flag word, so setting VMF_YIELD below also drops the VMF_CLIHLT set
    // before it.
    auto flag_word = [&](uint16_t w) { std::memcpy(ram.data() + VM_FLAG_WORDS, &w, 2); };
    flag_word(0);
    // State 50 is the one accepted here. A guest may sleep with its virtual IF on; with IF off
    // nothing could wake it, so it is stopped unless VMF_CLIHLT is set.
    IdleDecision d = idle_decision(mem, true, 50, VF_IF);
    EXPECT_EQ(d.action, IdleAction::sleep);
    EXPECT_FALSE(d.clihlt);
    d = idle_decision(mem, true, 50, 0);
    EXPECT_EQ(d.action, IdleAction::stop);
    EXPECT_STREQ(d.message, "Kelvo: !CLIHLT and !INTFLG in sleep,calling _M_shutdown\n");
    flag_word(VMF_CLIHLT);
    d = idle_decision(mem, true, 50, 0);
    EXPECT_EQ(d.action, IdleAction::sleep);
    EXPECT_TRUE(d.clihlt);
    flag_word(VMF_YIELD);
    EXPECT_EQ(idle_decision(mem, true, 50, 0).action, IdleAction::yield);
    // VMF_YIELD is still set and IF is on, yet the state is checked first and stops the VM. The
    // message keeps its %d, and the number travels separately in v_state.
    d = idle_decision(mem, true, 60, VF_IF);
    EXPECT_EQ(d.action, IdleAction::stop);
    EXPECT_STREQ(d.message, "Kelvo: invalid v_state %d, calling _M_shutdown\n");
    EXPECT_EQ(d.v_state, 60);
    EXPECT_EQ(idle_decision(mem, false, 50, VF_IF).action, IdleAction::stop);
}

} // namespace
} // namespace v86
