// Real guest code in V86 mode on the qemu back end, its traps handled by
// the monitor's fast path: the guest sees a virtual IF as on a 386.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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

} // namespace
} // namespace v86
