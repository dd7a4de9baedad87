// Real guest code in V86 mode on the qemu back end, its traps handled by
// the monitor's fast path: the guest sees a virtual IF as on a 386.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "driver/v86/v86_emulator.h"
#include "driver/v86/v86_monitor.h"
#include "host/cpu/tests/guest_fixture.h"

namespace v86 {
namespace {

using namespace host::cpu;
using namespace host::cpu::test;

constexpr uint32_t IMAGE_SIZE = 0x110000;

// A memory image holding guest programs at their addresses, run by a
// qemu back end.
class V86OnQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qemu_program().empty())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        fd = int(syscall(SYS_memfd_create, "v86-image", MFD_CLOEXEC));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, IMAGE_SIZE), 0);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
    }
    void load(const std::vector<uint8_t>& program, uint32_t addr)
    {
        ASSERT_EQ(pwrite(fd, program.data(), program.size(), addr), ssize_t(program.size()));
    }
    void start()
    {
        Config config;
        config.image_fd = fd;
        config.image_size = IMAGE_SIZE;
        ASSERT_TRUE(cpu.start(config)) << cpu.error();
    }
    // The guest's start: CODE_SEG:0000 in virtual-8086 mode, interrupts on,
    // the stack at the top of STACK_SEG.
    static trap_frame guest_entry()
    {
        trap_frame f{};
        f.tf_cs = CODE_SEG;
        f.tf_eflags = EFL_VM | EFL_IF | 0x2;
        f.tf_ss = STACK_SEG;
        f.tf_esp = 0xFFFE;
        return f;
    }
    int fd = -1;
    QemuBackend cpu;
};

TEST_F(V86OnQemu, VirtualInterruptFlagBehavesAsOnA386) {
    std::vector<uint8_t> program = read_guest_program("v86_vif.bin");
    ASSERT_EQ(program.size(), 0x20Cu);
    ASSERT_NO_FATAL_FAILURE(load(program, CODE_SEG * 16));
    ASSERT_NO_FATAL_FAILURE(start());

    trap_frame f = guest_entry();
    V86State s;
    s.v_flags = VF_IF;
    FlatLinearMemory mem(cpu.memory());
    int traps = 0;
    for (;;) {
        ASSERT_TRUE(cpu.set_frame(f));
        ASSERT_EQ(cpu.run(), RunExit::trap) << cpu.error();
        f = cpu.frame();
        ASSERT_TRUE(trap_frame_is_v86(f));
        ASSERT_EQ(f.tf_trapno, 13u) << "at " << std::hex << f.tf_eip;
        ++traps;
        GpResult r = gp_fast_path(f, s, mem);
        if (r.action == GpAction::idle)
            break;
        ASSERT_EQ(r.action, GpAction::resume) << "at " << std::hex << f.tf_eip;
    }
    EXPECT_EQ(traps, 11);  // CLI PUSHF STI PUSHF INT, PUSHF IRET in the handler, PUSHF POPF PUSHF HLT
    auto result = [&](uint32_t off) {
        uint16_t v = 0;
        EXPECT_TRUE(cpu.memory().read_u16(CODE_SEG * 16 + 0x200 + off, v));
        return v;
    };
    EXPECT_EQ(result(0) & 0x200, 0) << "after CLI";
    EXPECT_EQ(result(2) & 0x200, 0x200) << "after STI";
    EXPECT_EQ(result(4) & 0x200, 0) << "in the INT 21h handler";
    EXPECT_EQ(result(6) & 0x200, 0x200) << "after IRET";
    EXPECT_EQ(result(8) & 0x200, 0) << "after POPF";
    EXPECT_EQ(result(10), 0x1235) << "the handler ran";
    EXPECT_EQ(s.v_flags & VF_IF, 0u);
}

// A hardware interrupt raised from the host: the running guest is kicked,
// the interrupt is reflected through its vector table, its handler runs and
// returns with IRET through the fast path.
TEST_F(V86OnQemu, HostInterruptIsReflectedIntoRunningGuest) {
    std::vector<uint8_t> program = read_guest_program("v86_irq.bin");
    ASSERT_EQ(program.size(), 0x106u);
    ASSERT_NO_FATAL_FAILURE(load(program, CODE_SEG * 16));
    ASSERT_NO_FATAL_FAILURE(start());
    const uint32_t base = CODE_SEG * 16;
    uint16_t handler = 0;
    ASSERT_TRUE(cpu.memory().read_u16(base + 0x100, handler));
    ASSERT_TRUE(cpu.memory().write_u32(8 * 4, uint32_t(CODE_SEG) << 16 | handler));

    trap_frame f = guest_entry();
    V86State s;
    s.v_flags = VF_IF;
    FlatLinearMemory mem(cpu.memory());

    std::atomic<bool> stop{false};
    std::thread device([&] {  // raises the interrupt once the guest is seen running
        volatile uint16_t* count = reinterpret_cast<volatile uint16_t*>(cpu.memory().base() + base + 0x102);
        while (*count == 0 && !stop.load())
            std::this_thread::yield();
        cpu.kick();
    });
    bool delivered = false;
    bool idle = false;
    for (int steps = 0; steps < 100 && !idle; ++steps) {
        ASSERT_TRUE(cpu.set_frame(f));
        RunExit e = cpu.run();
        f = cpu.frame();
        if (e == RunExit::kick) {
            ASSERT_FALSE(delivered);
            ASSERT_TRUE(deliver_int(f, s, mem, 8));
            EXPECT_EQ(f.tf_eip, handler);
            delivered = true;
            continue;
        }
        ASSERT_EQ(e, RunExit::trap) << cpu.error();
        GpResult r = gp_fast_path(f, s, mem);
        idle = r.action == GpAction::idle;
        if (!idle) {
            ASSERT_EQ(r.action, GpAction::resume);
        }
    }
    stop = true;
    device.join();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(idle);
    uint16_t hits = 0;
    cpu.memory().read_u16(base + 0x104, hits);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(s.v_flags & VF_IF, VF_IF);  // restored by the handler's IRET
    EXPECT_EQ(f.tf_esp, 0xFFFEu);
}

// Faults the monitor does not handle reach a test emulator running in
// protected mode at ring 3: it is given the fault frame on its stack,
// returns through INT 22h, and ends the VM when told the VM stops.
TEST_F(V86OnQemu, UnhandledFaultsReachTheTestEmulator) {
    std::vector<uint8_t> guest = read_guest_program("emu_guest.bin");
    std::vector<uint8_t> emulator = read_guest_program("test_emulator.bin");
    ASSERT_FALSE(guest.empty());
    ASSERT_FALSE(emulator.empty());
    ASSERT_NO_FATAL_FAILURE(load(guest, CODE_SEG * 16));
    ASSERT_NO_FATAL_FAILURE(load(emulator, 0x90000));
    ASSERT_NO_FATAL_FAILURE(start());
    // the emulator's flat ring-3 segments: LDT 0 code (selector 0x07), LDT 1 data (0x0F)
    ASSERT_TRUE(cpu.set_ldt_entry(0, 0x00CFFA000000FFFFull));
    ASSERT_TRUE(cpu.set_ldt_entry(1, 0x00CFF2000000FFFFull));
    EmulatorEntry emu;
    emu.set = true;
    emu.cs = 0x07;
    emu.eip = 0x90000;
    emu.ss = 0x0F;
    emu.esp = 0x9F000;

    trap_frame f = guest_entry();
    V86State s;
    s.v_flags = VF_IF;
    FlatLinearMemory mem(cpu.memory());
    bool ended = false;
    uint32_t stopped_at = 0;
    for (int steps = 0; steps < 20 && !ended; ++steps) {
        ASSERT_TRUE(cpu.set_frame(f)) << cpu.error();
        ASSERT_EQ(cpu.run(), RunExit::trap) << cpu.error();
        f = cpu.frame();
        if (trap_frame_is_v86(f)) {
            int trap = int(f.tf_trapno);
            if (trap == 6) {
                ASSERT_EQ(ud_trap(f, s, mem).action, UdAction::monitor);
            } else {
                ASSERT_EQ(trap, 13);
                GpResult g = gp_fast_path(f, s, mem);
                if (g.action == GpAction::resume)
                    continue;
                ASSERT_EQ(g.action, GpAction::monitor);
            }
            MonResult m = vmonitor(f, s, mem);
            if (m.action == MonAction::forward_trap) {
                ASSERT_TRUE(emvm86flt(f, s, mem, emu, trap, f.tf_err, 0).delivered);
            } else {
                // the VM stops: fault 17 with the stopping trap in the high half
                ASSERT_EQ(m.action, MonAction::not_handled);
                stopped_at = f.tf_eip;
                ASSERT_TRUE(emvm86flt(f, s, mem, emu, 17, uint32_t(trap) << 16 | (f.tf_err & 0xFFFF), 0).delivered);
            }
            EXPECT_EQ(f.tf_cs, 0x07u);
            continue;
        }
        // protected mode: the emulator at ring 3
        ASSERT_EQ(f.tf_cs & 3, 3u);
        ASSERT_EQ(f.tf_trapno, 13u);
        if (f.tf_err == 0x22 * 8 + 2) {  // INT 22h through a gate it may not use
            f.tf_eip += 2;
            ASSERT_EQ(f.tf_eax & 0xFFFF, 2u);
            EmReturn r = em_return(f, s, mem);
            ASSERT_TRUE(r.resumed) << r.reason;
            continue;
        }
        ended = true;  // its HLT
    }
    ASSERT_TRUE(ended);
    auto word = [&](uint32_t a) {
        uint32_t v = 0;
        EXPECT_TRUE(cpu.memory().read_u32(a, v));
        return v;
    };
    EXPECT_EQ(word(0x90400), 2u);  // two faults logged
    EXPECT_EQ(word(0x90404), 6u);
    EXPECT_EQ(word(0x9040C), 17u);
    EXPECT_EQ(word(0x90410), 13u << 16);
    EXPECT_EQ(word(0x90500), 0x4C0Du);  // the status: stopped by trap 13
    uint16_t ax = 0;
    cpu.memory().read_u16(CODE_SEG * 16 + 0x300, ax);
    EXPECT_EQ(ax, 0x600D);  // EAX of the return block reached the guest
    EXPECT_EQ(stopped_at, 9u);  // the prefixed HLT
}

} // namespace
} // namespace v86
