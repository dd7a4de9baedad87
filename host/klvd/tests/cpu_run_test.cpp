// Guest code run by klvd's CPU back end through the start call: a private
// klvd, a real server and VM process, a nasm guest at the boot address of a
// shared memory image, and the qemu back end behind the driver.
#include "host/pidfd.h"
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;          // 0000:7C00, the stack below it
constexpr std::uint32_t TRAP_ENTRY = BOOT + 0x80, SPIN_ENTRY = BOOT + 0xA0;
constexpr std::uint32_t SIGNATURE = 0x0500, STEPPED = 0x0510, WOKE = 0x0520;

bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

// The pid in klvd's line "... CPU back end qemu, process N, ...", or -1.
pid_t qemu_pid(const std::string& console)
{
    const std::string key = "CPU back end qemu, process ";
    std::size_t p = console.find(key);
    return p == std::string::npos ? -1 : static_cast<pid_t>(std::atol(console.c_str() + p + key.size()));
}

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A session of the test (the server) and a forked VM process on a memory
// image holding the guest.
class StartCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_qemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        std::string why;
        if (!k.start({"--verbose"}, &why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        if (mem)
            munmap(mem, size);
        if (image >= 0)
            close(image);
        close_klv_device();
    }

    void open_session(std::uint32_t image_size)
    {
        size = image_size;
        guest_image g;
        ASSERT_EQ(open_guest_session(size, KLVD_BOOT_GUEST, BOOT, 0x81, &g), "");
        task = g.task;
        image = g.image;
        mem = g.mem;
    }

    // Forks the VM process: it starts the VM at 0000:`ip` and exits with 0
    // when the start call ends with ESRCH (the VM has ended), 20 + errno
    // otherwise. A byte on `close_pipe` makes a second thread close the
    // node descriptor while the start call runs, and then end the process
    // with status 7.
    void start_vm_process(std::uint32_t ip)
    {
        ASSERT_EQ(pipe(close_pipe), 0);
        vm_pid = fork();
        if (vm_pid == 0) {
            close(close_pipe[1]);
            if (makevmproc(task) != 0)
                _exit(10);
            int rd = close_pipe[0];
            std::thread closer([rd] {
                char c;
                if (read(rd, &c, 1) == 1) {
                    close_klv_device();
                    _exit(7);
                }
            });
            closer.detach();
            int r = start_vm(BOOT, ip, SYNC_VM_INIT, 0);
            _exit(r == -1 && errno == ESRCH ? 0 : 20 + (r == -1 ? errno : 0));
        }
        close(close_pipe[0]);
        vm_pidfd = host::pidfd_open(vm_pid);
        ASSERT_GE(vm_pidfd, 0);
        ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
        ASSERT_EQ(dossvr_ready(), 0);
    }

    // Waits (bounded) until the guest wrote its signature.
    bool signature_seen()
    {
        for (int i = 0; i < 5000; ++i) {
            if (std::memcmp(mem + SIGNATURE, "KLV-V86!", 8) == 0)
                return true;
            poll(nullptr, 0, 2);
        }
        return false;
    }

    int wait_vm_process()
    {
        int st = 0;
        while (waitpid(vm_pid, &st, 0) < 0 && errno == EINTR) {
        }
        close(vm_pidfd);
        close(close_pipe[1]);
        return st;
    }

    // A line klvd logs about this session's VM.
    std::string vm_line(const std::string& what) const { return "klv: VM " + std::to_string(task) + " " + what; }

    std::uint16_t word_at(std::uint32_t addr) const
    {
        std::uint16_t w;
        std::memcpy(&w, mem + addr, 2);
        return w;
    }

    klvd_instance k;
    std::uint32_t size = 0;
    int task = -1;
    int image = -1;
    std::uint8_t* mem = nullptr;
    int close_pipe[2] = {-1, -1};
    pid_t vm_pid = -1;
    int vm_pidfd = -1;
};

struct EndCase {
    const char* name;
    std::uint32_t image_size;
    std::uint32_t window;   // what the image file is extended to
    // true: both processes close the node, which stays open while the start
    // call runs, and the VM process exits; false: SIGKILL of the VM process
    bool by_close;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class GuestRuns : public StartCall, public ::testing::WithParamInterface<EndCase> {};

// The guest runs in V86 from the boot address, its F86 requests other than
// idle are stepped over, it idles, and the VM ends with its back end.
TEST_P(GuestRuns, UntilTheVmEnds)
{
    const EndCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_session(c.image_size));
    ASSERT_NO_FATAL_FAILURE(start_vm_process(BOOT));
    ASSERT_TRUE(signature_seen()) << k.console();
    EXPECT_EQ(word_at(STEPPED), 2) << "both requests stepped over by 3";
    struct stat file {};
    ASSERT_EQ(fstat(image, &file), 0);
    EXPECT_EQ(file.st_size, static_cast<off_t>(c.window)) << "extended to a power of two";
    EXPECT_LT(file.st_blocks * 512, static_cast<off_t>(c.window)) << "sparsely";

    std::string console = k.console();
    EXPECT_NE(console.find("klvd: CPU back end: qemu ("), std::string::npos) << console;
    EXPECT_NE(console.find("KVM V86 self-test"), std::string::npos) << "the reason for the choice";
    pid_t qemu = qemu_pid(console);
    ASSERT_GT(qemu, 0) << console;
    int qemu_fd = host::pidfd_open(qemu);
    ASSERT_GE(qemu_fd, 0);
    EXPECT_FALSE(wait_readable(qemu_fd, 0)) << "the back end runs";

    if (c.by_close) {
        close_klv_device();
        char b = 'c';
        ASSERT_EQ(write(close_pipe[1], &b, 1), 1);
    } else {
        kill(vm_pid, SIGKILL);
    }
    int st = wait_vm_process();
    if (c.by_close) {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
    } else {
        EXPECT_TRUE(WIFSIGNALED(st));
    }
    EXPECT_TRUE(wait_readable(qemu_fd, 10000)) << "the qemu process is gone";
    close(qemu_fd);
    EXPECT_TRUE(k.wait_console(vm_line("CPU back end ended")));
    console = k.console();
    EXPECT_EQ(klvd_instance::count(console, vm_line("exit")), 1) << console;
    EXPECT_EQ(word_at(WOKE), 0) << "nothing woke the idle guest";
    EXPECT_EQ(console.find("stopped:"), std::string::npos) << console;
    if (c.by_close) {
        EXPECT_TRUE(k.wait_console(vm_line("record freed"))) << "the deferred last close ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, GuestRuns,
                         ::testing::Values(EndCase{"KillDosImage", 0x110000, 0x200000, false},
                                           EndCase{"CloseAndExitDosImage", 0x110000, 0x200000, true},
                                           EndCase{"KillPowerOfTwoImage", 0x100000, 0x100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// HLT with the virtual IF off ends the VM with a logged reason; the
// VM process's start call then ends and the back end is gone.
TEST_F(StartCall, HltThatCannotWakeEndsTheVm)
{
    ASSERT_NO_FATAL_FAILURE(open_session(0x110000));
    ASSERT_NO_FATAL_FAILURE(start_vm_process(TRAP_ENTRY));
    int st = wait_vm_process();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(word_at(WOKE), 0x7777) << "the guest ran up to its HLT";
    EXPECT_TRUE(k.wait_console(vm_line("stopped: trap 13, error 0, at V86 0000:00007c86: Kelvo: !CLIHLT and !INTFLG in sleep,calling _M_shutdown"))) << k.console();
    EXPECT_TRUE(k.wait_console(vm_line("exit")));
    pid_t qemu = qemu_pid(k.console());
    ASSERT_GT(qemu, 0);
    int qemu_fd = host::pidfd_open(qemu);
    EXPECT_TRUE(qemu_fd < 0 || wait_readable(qemu_fd, 10000)) << "the qemu process is gone";
    if (qemu_fd >= 0)
        close(qemu_fd);
}

std::uint16_t read_word(const std::uint8_t* mem, std::uint32_t addr)
{
    std::uint16_t w;
    std::memcpy(&w, mem + addr, 2);
    return w;
}

// Waits (bounded) until the word at `addr` holds `value`.
bool word_becomes(const std::uint8_t* mem, std::uint32_t addr, std::uint16_t value)
{
    for (int i = 0; i < 5000 && read_word(mem, addr) != value; ++i)
        poll(nullptr, 0, 2);
    return read_word(mem, addr) == value;
}

// Waits (bounded) until the word at `addr` no longer holds `value`.
bool word_changes(const std::uint8_t* mem, std::uint32_t addr, std::uint16_t value)
{
    for (int i = 0; i < 5000 && read_word(mem, addr) == value; ++i)
        poll(nullptr, 0, 2);
    return read_word(mem, addr) != value;
}

// A guest that never traps is stopped by a forced exit when its VM process
// is killed, and when klvd itself ends.
TEST_F(StartCall, BusyGuestIsStoppedByAForcedExit)
{
    enum ending { vm_killed, klvd_stops, klvd_killed };
    for (ending e : {vm_killed, klvd_stops, klvd_killed}) {
        SCOPED_TRACE(e == vm_killed ? "VM process killed" : e == klvd_stops ? "klvd ends" : "klvd killed (SIGKILL)");
        if (e != vm_killed) {
            close_klv_device();
            munmap(mem, size);
            close(image);
            mem = nullptr;
            image = -1;
            std::string why;
            k.stop();
            ASSERT_TRUE(k.start({"--verbose"}, &why)) << why;
        }
        ASSERT_NO_FATAL_FAILURE(open_session(0x110000));
        ASSERT_NO_FATAL_FAILURE(start_vm_process(SPIN_ENTRY));
        ASSERT_TRUE(word_becomes(mem, WOKE, 0x5151)) << k.console();
        std::uint16_t count = word_at(STEPPED);
        ASSERT_TRUE(word_changes(mem, STEPPED, count)) << "the guest runs";
        pid_t qemu = qemu_pid(k.console());
        ASSERT_GT(qemu, 0);
        int qemu_fd = host::pidfd_open(qemu);
        ASSERT_GE(qemu_fd, 0);
        if (e == klvd_stops) {
            k.stop();
        } else if (e == klvd_killed) {
            ASSERT_EQ(kill(k.pid, SIGKILL), 0);
            k.stop();  // reaps it
        } else {
            kill(vm_pid, SIGKILL);
        }
        // The back end goes with its VM or its klvd (a generous bound, so a
        // survivor fails the test rather than hanging it).
        EXPECT_TRUE(wait_readable(qemu_fd, 60000)) << "the qemu process is gone";
        close(qemu_fd);
        int st = wait_vm_process();
        if (e == vm_killed) {
            EXPECT_TRUE(WIFSIGNALED(st));
            EXPECT_TRUE(k.wait_console(vm_line("CPU back end ended")));
        }
    }
}

// A signal to the VM process while the guest idles interrupts the start call,
// which the client issues again; the guest sleeps on.
int retry_fd = -1;
void on_usr1(int) {}
void note_retry()
{
    char c = 'r';
    (void)!write(retry_fd, &c, 1);
}

TEST_F(StartCall, SignalDoesNotWakeTheIdleGuest)
{
    ASSERT_NO_FATAL_FAILURE(open_session(0x110000));
    int retried[2];
    ASSERT_EQ(pipe(retried), 0);
    retry_fd = retried[1];
    ASSERT_EQ(pipe(close_pipe), 0);
    vm_pid = fork();
    if (vm_pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = on_usr1;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        klv_set_retry_hook(note_retry);
        if (makevmproc(task) != 0)
            _exit(10);
        start_vm(BOOT, BOOT, SYNC_VM_INIT, 0);
        _exit(11);
    }
    close(retried[1]);
    vm_pidfd = host::pidfd_open(vm_pid);
    ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
    ASSERT_EQ(dossvr_ready(), 0);
    ASSERT_TRUE(signature_seen());
    kill(vm_pid, SIGUSR1);
    char c = 0;
    ASSERT_EQ(read(retried[0], &c, 1), 1) << "the interrupted start call was issued again";
    kill(vm_pid, SIGKILL);
    int st = wait_vm_process();
    EXPECT_TRUE(WIFSIGNALED(st)) << "the start call returned: " << st;
    EXPECT_TRUE(k.wait_console(vm_line("CPU back end ended")));
    EXPECT_EQ(word_at(WOKE), 0) << "the signal woke the idle guest";
    EXPECT_EQ(k.console().find("stopped:"), std::string::npos) << k.console();
    close(retried[0]);
}

// Without any back end the start call fails and klvd names what is missing.
TEST(StartCallWithoutBackEnd, FailsNamingWhatIsMissing)
{
    klvd_instance k;
    std::string why;
    if (!k.start({"--verbose", "--qemu", "/nonexistent/qemu-system-i386"}, &why))
        GTEST_SKIP() << why;
    ASSERT_GE(open_klv_device(), 0);
    int task = vm86_query();
    ASSERT_EQ(makevmsvr(0, task, 0), 0);
    pid_t child = fork();
    if (child == 0) {
        if (makevmproc(task) != 0)
            _exit(10);
        _exit(start_vm(BOOT, BOOT, SYNC_VM_INIT, 0) == -1 ? errno : 0);
    }
    ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
    ASSERT_EQ(dossvr_ready(), 0);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == ENODEV) << st;
    std::string console = k.console();
    EXPECT_NE(console.find("klvd: no CPU back end: /nonexistent/qemu-system-i386 is not installed"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("klv: VM " + std::to_string(task) + " cannot start: no CPU back end"), std::string::npos) << console;
    close_klv_device();
}

} // namespace
