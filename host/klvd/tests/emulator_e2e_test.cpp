// The unknown-opcode path under klvd on the qemu back end: a V86 guest's
// fault goes to the test emulator image, loaded by the launcher's own
// emulator loading into its area and seen by the guest at the same
// addresses; the emulator logs through its host calls, which the VM process
// performs, returns to the guest through INT 22h, and ends the VM process
// with a status of its own.
#include "host/pidfd.h"
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"
#include "launcher/images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t UNKNOWN_NOW = BOOT, CONTINUE_PAST = BOOT + 0x20, EMULATOR_FAULTS = BOOT + 0x40,
                        PREFIXED_CLI = BOOT + 0x60, UNTIL_RESET = BOOT + 0x80;
constexpr std::uint32_t EM_LOAD = 0x5E000000, EM_TOTAL = 0x4000;

bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

bool address_free(std::uintptr_t a, std::size_t len)
{
    void* p = mmap(reinterpret_cast<void*>(a), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, len);
    return p == reinterpret_cast<void*>(a);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct run_case {
    const char* name;
    std::uint32_t entry;
    bool emulator;           // the VM process loads the emulator image
    int status;              // the VM process's exit status
    const char* log;         // what the emulator logged
    const char* console;     // a line klvd logs
};

class EmulatorE2eBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_qemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        if (!address_free(EM_LOAD, EM_TOTAL))
            GTEST_SKIP() << "the emulator's load address is taken in this process";
        std::string why;
        if (!k.start({"--verbose", "--test-minors"}, &why))
            GTEST_SKIP() << why;
        log_path = k.dir + "/em.log";
    }
    void TearDown() override
    {
        if (k.pid > 0) {
            std::string console = k.console();
            EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
            EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
        }
        if (vm_pid > 0) {
            kill(vm_pid, SIGKILL);
            waitpid(vm_pid, nullptr, 0);
        }
        if (g.mem)
            munmap(g.mem, size);
        if (g.image >= 0)
            close(g.image);
        close_klv_device();
    }

    // The VM process as the launcher's child makes it: call 5, the emulator
    // image, then the start call, with descriptor 2 on the emulator's log.
    // `ring` is the privilege level of the emulator's selectors at call 21.
    void start_vm_process(std::uint32_t ip, bool emulator, unsigned ring = 3, const char* image = KLVD_EMU_IMAGE)
    {
        vm_pid = fork();
        if (vm_pid == 0) {
            if (makevmproc(g.task) != 0)
                _exit(110);
            if (ring != 3) {
                static auto launcher_call = em_setup_call;
                static unsigned rpl = ring;
                em_setup_call = [](const std::uint32_t words[5], int fd) {
                    std::uint32_t w[5] = {(words[0] & ~3u) | rpl, words[1], words[2], (words[3] & ~3u) | rpl, words[4]};
                    return launcher_call(w, fd);
                };
            }
            if (emulator && em_load_image(image) != 0)
                _exit(111);
            int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (log < 0 || dup2(log, 2) != 2)
                _exit(112);
            int r = start_vm(BOOT, ip, SYNC_VM_INIT, 16);
            _exit(r == -1 && errno == ESRCH ? 0 : 120);
        }
        ASSERT_GT(vm_pid, 0);
        ASSERT_GT(waitsync(g.task, SYNC_VM_INIT), 0);
        ASSERT_EQ(dossvr_ready(), 0);
    }

    // The VM process's exit status, or -1 when it did not exit within the
    // (generous) bound.
    int vm_exit_status()
    {
        int pidfd = host::pidfd_open(vm_pid);
        if (pidfd < 0)
            return -1;
        pollfd p{pidfd, POLLIN, 0};
        int n = poll(&p, 1, 30000);
        close(pidfd);
        int status = 0;
        if (n != 1 || waitpid(vm_pid, &status, 0) != vm_pid)
            return -1;
        vm_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    klvd_instance k;
    std::uint32_t size = 0x110000;
    guest_image g;
    pid_t vm_pid = -1;
    std::string log_path;
};

class EmulatorE2e : public EmulatorE2eBase, public ::testing::WithParamInterface<run_case> {};
class EmulatorE2eRing : public EmulatorE2eBase {};
class EmulatorE2eFaults : public EmulatorE2eBase {};

TEST_P(EmulatorE2e, UnknownOpcodeReachesTheEmulator)
{
    const run_case& c = GetParam();
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(c.entry, c.emulator));
    EXPECT_EQ(vm_exit_status(), c.status) << k.console();
    EXPECT_EQ(read_file(log_path), c.log);
    EXPECT_TRUE(k.wait_console("klv: VM " + std::to_string(g.task) + " " + c.console)) << k.console();
    if (c.entry == CONTINUE_PAST) {
        std::uint16_t ax, marker;
        std::memcpy(&ax, g.mem + 0x600, 2);
        std::memcpy(&marker, g.mem + 0x602, 2);
        EXPECT_EQ(ax, 0x600D) << "EAX of the emulator's return block reaches the guest";
        EXPECT_EQ(marker, 0xD0DE) << "the guest goes on past the opcode";
    }
}

// An emulator more privileged than ring 3 would reach the back end's own
// pages: the VM does not start, and klvd says why.
TEST_F(EmulatorE2eRing, EmulatorAboveRing3IsRefused)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNKNOWN_NOW, true, 1));
    EXPECT_EQ(vm_exit_status(), 120) << "the start call fails" << k.console();
    EXPECT_TRUE(k.wait_console("cannot start: the emulator's selectors are not ring 3")) << k.console();
    EXPECT_EQ(read_file(log_path), "");
}

const run_case cases[] = {
    // 0F FF at 0000:7C00: logged, then exit(0x40 + 6)
    {"EndsTheVm", UNKNOWN_NOW, true, 0x46, "trap 06 at 0000:7C00\n", "emulator area 0x4000 bytes at 0x5e000000"},
    // UD2 at 7C24 stepped over through INT 22h; 0F FF at 7C2F ends the VM
    {"GuestContinuesPastIt", CONTINUE_PAST, true, 0x46, "trap 06 at 0000:7C24\ntrap 06 at 0000:7C2F\n", "exit"},
    // UD1 at 7C40: the emulator's own UD2 reaches its interrupt entry with
    // the frame below its stack (checked there), which ends with 0x50 + 6
    {"EmulatorFaultReachesItsInterruptEntry", EMULATOR_FAULTS, true, 0x56,
     "trap 06 at 0000:7C40\nint 06 err 0000 at 0017\n", "exit"},
    // CS: CLI is no instruction the monitor emulates: the VM stops through
    // the emulator, which gets fault 17 (0x11) with trap 13 in the error's
    // high half and ends the VM with 0x40 + 17
    {"PrefixedCliStopsTheVmThroughTheEmulator", PREFIXED_CLI, true, 0x51, "trap 11 at 0000:7C60\n",
     "stopping: trap 13, error 0, at V86 0000:00007c60"},
    // no emulator: the VM ends with the reason logged, the start call fails
    {"NoEmulatorStopsTheVm", UNKNOWN_NOW, false, 0, "", "stopped: trap 6, error 0, at V86 0000:00007c00: Kelvo: no emulator entry is set"},
};

// The reset key (the keyboard controller's reset command) reaches the
// emulator of a running guest as fault 20 (0x14); it ends with 0x40 + 20.
TEST_F(EmulatorE2eFaults, ResetKeyReachesTheEmulator)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x82, &g), "");
    int test_fd = dev_open((std::string(k.table.klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
    ASSERT_GE(test_fd, 0) << "the test module's node";
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNTIL_RESET, true));
    klvt_req t{};
    t.vm_id = static_cast<std::uint32_t>(g.task);
    t.op = KLVT_RESET;
    EXPECT_EQ(dev_ioctl(test_fd, KLVT_IOCTL, &t), 0) << std::strerror(errno);
    dev_close(test_fd);
    EXPECT_EQ(vm_exit_status(), 0x54) << k.console();
    EXPECT_EQ(read_file(log_path), "trap 14 at 0000:7C80\n");
}

// The emulator's driver calls through its host call: the VM process issues
// each on its own node and the result (or the error) comes back in EAX.
TEST_F(EmulatorE2eFaults, DriverCallsThroughTheHostCall)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNKNOWN_NOW, true, 3, KLVD_KLVCALL_IMAGE));
    EXPECT_EQ(vm_exit_status(), 0x45) << k.console();
    // 43 on, 52, 29 on the running VM context (ENOENT), 42 with no entries
    // (EINVAL), 15 (not the emulator's: EINVAL), 43 off
    EXPECT_EQ(read_file(log_path), "2B+00 34+00 1De02 2Ae16 0Fe16 2B+00\n");
    EXPECT_TRUE(k.wait_console("deleting currently running context!")) << k.console();
}

// Protected-mode guest code on guest paging, started by the emulator after
// its driver calls 40 and 43: its accesses fault in through the page tables
// the emulator wrote (accessed and dirty bits appear there), and the page
// those tables lack is the guest's page fault, which the emulator gets.
TEST_F(EmulatorE2eFaults, GuestCodeRunsOnItsOwnPageTables)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNKNOWN_NOW, true, 3, KLVD_PAGING_IMAGE));
    EXPECT_EQ(vm_exit_status(), 0x50 + 14) << k.console();
    EXPECT_EQ(read_file(log_path), "int 0E err 0004 cr2 00402000\n") << k.console();
    auto word = [&](std::uint32_t at) {
        std::uint32_t w;
        std::memcpy(&w, g.mem + at, 4);
        return w;
    };
    EXPECT_EQ(word(0x22004), 0x600DF00Du) << "the guest's copy reached its frame";
    EXPECT_EQ(word(0x90004), 0x91000u | 7 | 0x20) << "the directory entry is accessed";
    EXPECT_EQ(word(0x91000), 0x20000u | 5 | 0x20) << "code: accessed";
    EXPECT_EQ(word(0x91004), 0x22000u | 7 | 0x20 | 0x40) << "data: accessed and dirty";
}

// The guest's own protected-mode code at its level 3 with its IDT and TSS
// images (call 46): INT 21h through its DPL-3 gate runs its level-2 handler,
// whose IRET comes back through the #TS route; CLI with virtual IOPL 0 and
// INT 30h through a DPL-0 gate arrive at its #GP handler with errors 0 and
// 0x182; its UD2 reaches the emulator's interrupt entry.
TEST_F(EmulatorE2eFaults, GuestCodeTrapsThroughItsOwnIdt)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNKNOWN_NOW, true, 3, KLVD_PMGP_IMAGE));
    EXPECT_EQ(vm_exit_status(), 0x50 + 6) << k.console();
    EXPECT_EQ(read_file(log_path), "int 06 err 0000 cr2 00000000\n") << k.console();
    auto word = [&](std::uint32_t at) {
        std::uint32_t w;
        std::memcpy(&w, g.mem + at, 4);
        return w;
    };
    EXPECT_EQ(word(0x22000), 0x2121u) << "the INT 21h handler ran";
    EXPECT_EQ(word(0x22004), 0x2Fu) << "its frame shows the level-3 stack";
    EXPECT_EQ(word(0x22040), 2u) << "two #GPs reached the guest's handler";
    EXPECT_EQ(word(0x22010), 0u) << "CLI: error 0";
    EXPECT_EQ(word(0x22014), 0x30u * 8 + 2) << "INT 30h through a DPL-0 gate";
}

// The emulator returns to the guest's code with a CS past its LDT: the
// back end's resume faults, and the VM stops with trap 13 and the selector.
TEST_F(EmulatorE2eFaults, UnloadableGuestFrameStopsTheVm)
{
    ASSERT_EQ(open_guest_session(size, KLVD_EMU_GUEST, BOOT, 0x44, &g), "");
    ASSERT_NO_FATAL_FAILURE(start_vm_process(UNKNOWN_NOW, true, 3, KLVD_RESUME_IMAGE));
    EXPECT_EQ(vm_exit_status(), 0) << k.console();
    EXPECT_TRUE(k.wait_console("stopping: trap 13, error 0x54: the guest frame at 0057:00020000")) << k.console();
    EXPECT_EQ(read_file(log_path), "") << "the guest's code never ran";
}

INSTANTIATE_TEST_SUITE_P(Cases, EmulatorE2e, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<run_case>& i) { return std::string(i.param.name); });

} // namespace
