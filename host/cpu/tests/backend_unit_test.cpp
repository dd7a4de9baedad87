// Back-end pieces that need no guest: the KVM self-test and the choice,
// the fake back end, and the agreement of the stub's layout with the host's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "host/cpu/fake_backend.h"
#include "host/cpu/kvm_selftest.h"
#include "host/cpu/stub_layout.h"

namespace host::cpu {
namespace {

// A device that cannot be opened gives a failed result whose reason carries the path, so the log
// tells which device was tried.
TEST(KvmSelfTest, MissingDeviceIsNamed) {
    KvmSelfTest t = kvm_v86_selftest("/nonexistent/kvm");
    EXPECT_FALSE(t.passed);
    EXPECT_NE(t.reason.find("/nonexistent/kvm"), std::string::npos) << t.reason;
}

// On these hosts KVM's V86 mode is not faithful; elsewhere it may pass.
TEST(KvmSelfTest, RunsAgainstTheRealDevice) {
    // The probe asks for read and write access, so a device that exists but is closed to this user
    // also skips the test instead of failing it.
    if (access("/dev/kvm", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/kvm is not available";
    KvmSelfTest t = kvm_v86_selftest();
    // Either outcome is accepted; what must hold is that the reason is empty exactly when the
    // self-test passed.
    EXPECT_EQ(t.passed, t.reason.empty()) << t.reason;
    RecordProperty("kvm_selftest", t.passed ? "passed" : t.reason);
    std::cout << "KVM V86 self-test: " << (t.passed ? "passed" : t.reason) << "\n";
}

// The device path that does not exist makes the KVM self-test fail on every host, so the choice
// has to fall to the QEMU program.
TEST(BackendChoice, QemuWhenKvmFails) {
    BackendChoice c = choose_backend("sh", "/nonexistent/kvm");  // any installed program stands in
    EXPECT_EQ(c.name, "qemu");
    EXPECT_NE(c.log_line.find("CPU back end: qemu"), std::string::npos) << c.log_line;
    // The log line must also say why KVM was passed over, not just what was chosen.
    EXPECT_NE(c.log_line.find("KVM V86 self-test failed"), std::string::npos) << c.log_line;
}

TEST(BackendChoice, NoneNamesWhatIsMissing) {
    BackendChoice c = choose_backend("kelvo-no-such-qemu", "/nonexistent/kvm");
    EXPECT_TRUE(c.name.empty());
    EXPECT_NE(c.reason.find("kelvo-no-such-qemu"), std::string::npos);
    EXPECT_NE(c.reason.find("qemu-system-x86"), std::string::npos);
    EXPECT_NE(c.reason.find("KVM"), std::string::npos);
    // An empty choice still yields an object: its start fails, its error repeats the reason and
    // its run reports stopped, so a caller gets the explanation through the usual calls.
    auto b = make_chosen_backend(c);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->start(Config{}));
    EXPECT_EQ(b->error(), c.reason);
    EXPECT_EQ(b->run(), RunExit::stopped);
}

TEST(FakeBackend, TakesFramesInTheirExactLayouts) {
    FakeBackend cpu;
    ASSERT_TRUE(cpu.start(Config{}));
    // 21 words in frame order: error code, trap number, then the registers from EDI (7) to EAX
    // (1). EIP is word 12 and EFLAGS word 14, where 0x20202 has the VM bit (0x20000) set; the last
    // four words are ES, DS, FS and GS, which only a V86 frame carries.
    uint32_t v86[21] = {0, 13, 7, 6, 5, 0, 4, 3, 2, 1, 0, 0, 0x10, 0x1000, 0x20202, 0xFFFE, 0x3000,
                        0x2000, 0x2001, 0x2002, 0x2003};
    // 17 words, 68 bytes: EFLAGS is 0x202, without the VM bit, so the frame ends at SS.
    uint32_t pm[17] = {0x18, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F, 0x2F, 0x1234, 0x27, 0x202, 0x800, 0x2F};
    EXPECT_TRUE(cpu.feed_trap(v86, sizeof v86));
    EXPECT_TRUE(cpu.feed_trap(pm, sizeof pm));
    EXPECT_FALSE(cpu.feed_trap(v86, 17 * 4));  // VM bit set in a short frame
    EXPECT_FALSE(cpu.feed_trap(pm, 21 * 4 - 4));
    // Frames come out in the order they were fed.
    ASSERT_EQ(cpu.run(), RunExit::trap);
    EXPECT_EQ(cpu.frame().tf_trapno, 13u);
    EXPECT_EQ(cpu.frame().tf_eax, 1u);
    EXPECT_EQ(cpu.frame().tf_edi, 7u);
    EXPECT_EQ(cpu.frame().tf_eip, 0x10u);
    EXPECT_EQ(cpu.frame().tf_v86_gs, 0x2003u);
    EXPECT_TRUE(trap_frame_is_v86(cpu.frame()));
    ASSERT_EQ(cpu.run(), RunExit::trap);
    EXPECT_EQ(cpu.frame().tf_err, 0x18u);
    EXPECT_EQ(cpu.frame().tf_cs, 0x27u);
    // The V86 frame before this one had 0x2000 here; the zero shows that nothing of it stays
    // behind when a shorter frame follows.
    EXPECT_EQ(cpu.frame().tf_v86_es, 0u);
    EXPECT_EQ(trap_frame_size(cpu.frame()), TRAP_FRAME_PM_SIZE);
    // Both accepted frames are used up and the refused ones were never queued, so this run finds
    // nothing and times out. It still counts as a resume, which makes three below.
    EXPECT_EQ(cpu.run(), RunExit::timeout);
    EXPECT_EQ(cpu.resumed().size(), 3u);
}

// layout.inc and stub_layout.h describe the same machine.
TEST(StubLayout, MatchesTheAssemblerDefinitions) {
    std::ifstream in(std::string(KELVO_CPU_STUB_SOURCE_DIR) + "/layout.inc");
    ASSERT_TRUE(in) << "layout.inc";
    std::map<std::string, std::string> defs;
    std::string line;
    // The value is matched lazily so that trailing blanks and a ; comment stay out of it: "%define
    // KCODE 0x08 ; code" gives KCODE and 0x08. Macros with parameters do not match, as a blank
    // must follow the name.
    std::regex def(R"(^%define\s+(\w+)\s+(\S.*?)\s*(;.*)?$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, def))
            defs[m[1]] = m[2];
    }
    // A missing name gives -1, which no wanted value equals, so it shows up as a mismatch under
    // its own name.
    auto num = [&](const std::string& name) -> long long {
        auto it = defs.find(name);
        if (it == defs.end())
            return -1;
        // Base 0 takes decimal and 0x forms alike. Parsing stops at the first character that is no
        // digit, so the definitions compared here must be plain numbers, not expressions.
        return std::stoll(it->second, nullptr, 0);
    };
    using namespace stub;
    // The values are long long so that addresses such as 0xFF800000 stay positive. A constant
    // newly shared with the stub is compared only once it is listed here too.
    const std::pair<const char*, long long> want[] = {
        {"STUB_LIN", STUB_LIN}, {"ROM_LIN", ROM_LIN}, {"ALIAS_LIN", ALIAS_LIN}, {"BAR_PHYS", BAR_PHYS},
        {"AREA_BAR_PHYS", AREA_BAR_PHYS}, {"DEV_BAR_PHYS", DEV_BAR_PHYS}, {"AREA_PT_PHYS", AREA_PT_PHYS}, {"AREA_PT_COUNT", AREA_PT_COUNT},
        {"MBX_PHYS", MBX_PHYS}, {"GDT_PHYS", GDT_PHYS}, {"IDT_PHYS", IDT_PHYS}, {"TSS_PHYS", TSS_PHYS},
        {"IOMAP_OFF", IOMAP_OFF}, {"LDT_PHYS", LDT_PHYS}, {"LDT_LIMIT", LDT_LIMIT},
        {"STACK_TOP_PHYS", STACK_TOP_PHYS}, {"PD_PHYS", PD_PHYS}, {"PT_PHYS", PT_PHYS}, {"PT_COUNT", PT_COUNT},
        {"KCODE", KCODE}, {"KDATA", KDATA}, {"TSS_SEL", TSS_SEL}, {"LDT_SEL", LDT_SEL},
        {"MB_TRAP_SEQ", offsetof(Mailbox, trap_seq)}, {"MB_RESUME_SEQ", offsetof(Mailbox, resume_seq)},
        {"MB_EXIT_KIND", offsetof(Mailbox, exit_kind)}, {"MB_GUEST_WAIT", offsetof(Mailbox, guest_waiting)},
        {"MB_HOST_WAIT", offsetof(Mailbox, host_waiting)}, {"MB_KICK", offsetof(Mailbox, kick)},
        {"MB_COMMANDS", offsetof(Mailbox, commands)}, {"MB_TIMER_DIV", offsetof(Mailbox, timer_divisor)},
        {"MB_INV_COUNT", offsetof(Mailbox, inv_count)}, {"MB_IMAGE_SIZE", offsetof(Mailbox, image_size)},
        {"MB_WINDOW_SIZE", offsetof(Mailbox, window_size)}, {"MB_SPIN_LIMIT", offsetof(Mailbox, spin_limit)},
        {"MB_BAR_NEXT", offsetof(Mailbox, bar_next)}, {"MB_BAR_NEXT_MAX", sizeof(Mailbox::bar_next) / 4},
        {"MB_GUEST_HALT", offsetof(Mailbox, guest_halt)},
        {"MB_FAULT_ADDR", offsetof(Mailbox, fault_addr)}, {"MB_FRAME", offsetof(Mailbox, frame)},
        {"MB_INV_LIST", offsetof(Mailbox, inv)},
        {"MB_INV_MAX", MB_INV_MAX}, {"MAGIC", MAGIC}, {"VERSION", VERSION},
        {"EXIT_READY", EXIT_READY}, {"EXIT_TRAP", EXIT_TRAP}, {"EXIT_KICK", EXIT_KICK},
        {"EXIT_TIMER", EXIT_TIMER}, {"EXIT_FATAL", EXIT_FATAL}, {"CMD_FLUSH_TLB", CMD_FLUSH_TLB},
        {"CMD_INVALIDATE", CMD_INVALIDATE}, {"CMD_TIMER", CMD_TIMER}, {"IRQ_BASE", IRQ_BASE},
    };
    for (const auto& [name, value] : want)
        EXPECT_EQ(num(name), value) << name;
}

} // namespace
} // namespace host::cpu
