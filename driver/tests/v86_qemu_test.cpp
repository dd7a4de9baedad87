// Real guest code in V86 mode on the qemu back end, its traps handled by
// the monitor's fast path: the guest sees a virtual IF as on a 386.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "driver/v86_monitor.h"
#include "host/cpu/tests/guest_fixture.h"

namespace v86 {
namespace {

using namespace host::cpu;
using namespace host::cpu::test;

TEST(V86OnQemu, VirtualInterruptFlagBehavesAsOnA386) {
    if (qemu_program().empty())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    std::vector<uint8_t> program = read_guest_program("v86_vif.bin");
    ASSERT_EQ(program.size(), 0x20Cu);
    int fd = int(syscall(SYS_memfd_create, "vif-image", MFD_CLOEXEC));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x110000), 0);
    ASSERT_EQ(pwrite(fd, program.data(), program.size(), CODE_SEG * 16), ssize_t(program.size()));
    QemuBackend cpu;
    Config config;
    config.image_fd = fd;
    config.image_size = 0x110000;
    ASSERT_TRUE(cpu.start(config)) << cpu.error();

    trap_frame f{};
    f.tf_cs = CODE_SEG;
    f.tf_eflags = EFL_VM | EFL_IF | 0x2;
    f.tf_ss = STACK_SEG;
    f.tf_esp = 0xFFFE;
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
    close(fd);
}

// A hardware interrupt raised from the host: the running guest is kicked,
// the interrupt is reflected through its vector table, its handler runs and
// returns with IRET through the fast path.
TEST(V86OnQemu, HostInterruptIsReflectedIntoRunningGuest) {
    if (qemu_program().empty())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    std::vector<uint8_t> program = read_guest_program("v86_irq.bin");
    ASSERT_EQ(program.size(), 0x106u);
    int fd = int(syscall(SYS_memfd_create, "irq-image", MFD_CLOEXEC));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0x110000), 0);
    ASSERT_EQ(pwrite(fd, program.data(), program.size(), CODE_SEG * 16), ssize_t(program.size()));
    QemuBackend cpu;
    Config config;
    config.image_fd = fd;
    config.image_size = 0x110000;
    ASSERT_TRUE(cpu.start(config)) << cpu.error();
    const uint32_t base = CODE_SEG * 16;
    uint16_t handler = 0;
    ASSERT_TRUE(cpu.memory().read_u16(base + 0x100, handler));
    ASSERT_TRUE(cpu.memory().write_u32(8 * 4, uint32_t(CODE_SEG) << 16 | handler));

    trap_frame f{};
    f.tf_cs = CODE_SEG;
    f.tf_eflags = EFL_VM | EFL_IF | 0x2;
    f.tf_ss = STACK_SEG;
    f.tf_esp = 0xFFFE;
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
    close(fd);
}

} // namespace
} // namespace v86
