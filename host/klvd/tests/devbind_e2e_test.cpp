// Device binding through the device nodes of a running klvd: DINIT of the
// clock for a session's VM and the errno table of the device ioctls, with
// the server, the VM process and another user as real processes.
#include "klvd_fixture.h"

#include "driver/dev/devbind.h"
#include "klv/display.h"
#include "host/devnode/devnode.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// GoogleTest builds a new fixture object for each test, so each one talks to its own klvd and
// starts from session 0. The test process acts as the session's server, and the child forked by
// start_vm_process is its VM process.
class DevbindE2eTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // The table test depends on the four sessions: its id 3 is inside the table but unopened,
        // while 1000 is past the end. A skip here still runs TearDown, which must therefore cope
        // with a child that was never forked.
        if (!k.start({"--sessions", "4", "--verbose"}, &why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        // The guard matters because kill with pid -1 would signal every process this user may
        // signal. A test that has already reaped its child sets vm_child back to -1.
        if (vm_child > 0) {
            kill(vm_child, SIGKILL);
            waitpid(vm_child, nullptr, 0);
        }
        close_klv_device();
    }

    // A VM process for the session: call 5 in a child, which then holds on
    // until the test ends.
    void start_vm_process(int task)
    {
        // The pipe holds the caller back until the child has tried makevmproc; without it a DINIT
        // could arrive before the VM process exists and get ENFILE.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        vm_child = fork();
        if (vm_child == 0) {
            close(ready[0]);
            char ok = makevmproc(task) == 0 ? 'y' : 'n';
            ssize_t n = write(ready[1], &ok, 1);
            (void)n;
            // The process has to stay alive, since its death ends the VM. _exit keeps the forked
            // copy from running the parent's exit handlers.
            pause();
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before answering makes the read
        // return 0, which fails the assertion instead of blocking forever.
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'y');
    }

    klvd_instance k;
    pid_t vm_child = -1;
};

// The errno of one device ioctl (0 with the result on success).
int ioctl_errno(int fd, std::uint32_t cmd, void* arg, int* result = nullptr)
{
    int r = dev_ioctl(fd, cmd, arg);
    if (result)
        *result = r;
    return r < 0 ? errno : 0;
}

dinit_block block_for(std::uint32_t task)
{
    dinit_block b{};
    b.task_id = task;
    return b;
}

int dinit_errno(int fd, std::uint32_t task)
{
    // A successful DINIT returns exactly 1. Other non-negative results become 1000 plus the value,
    // so a return of 0 shows up as 1000 and cannot pass for success or for an expected errno.
    dinit_block b = block_for(task);
    int result = 0;
    int e = ioctl_errno(fd, DINIT, &b, &result);
    return e != 0 ? e : (result == 1 ? 0 : 1000 + result);
}

TEST_F(DevbindE2eTest, ClockDinitBindsTheSessionsVmOnce)
{
    ASSERT_GE(open_klv_device(), 0);
    // The console lines awaited below name VM 0 literally, so the id is pinned here.
    int task = vm86_query();
    ASSERT_EQ(task, 0);
    int clk = dev_open("/dev/vclk", O_RDWR);
    ASSERT_GE(clk, 0) << "the clock node is routed to klvd";

    // This refusal must leave nothing bound, because the same descriptor and id have to succeed
    // once the VM process exists.
    EXPECT_EQ(dinit_errno(clk, task), ENFILE) << "no port table before the VM process exists";
    start_vm_process(task);
    EXPECT_EQ(set_vm86_vpi(0, 0x40), -1);
    EXPECT_EQ(errno, ESRCH) << "nobody owns the timer's ports yet";

    EXPECT_EQ(dinit_errno(clk, task), 0);
    EXPECT_EQ(dinit_errno(clk, task), EBUSY) << "a second clock for the same VM";

    // The timer now owns port 0x40: it can become the VM's F86 device.
    EXPECT_EQ(set_vm86_vpi(0, 0x40), 0);
    EXPECT_EQ(set_vm86_vpi(0, 0x20), -1);
    EXPECT_EQ(errno, EPERM) << "one F86 device per VM";

    // The session goes in two steps: the VM process's death logs the exit, and the server's close
    // then frees the record. The clock descriptor stays open throughout, so the last DINIT shows
    // that it outlives the session it was bound to.
    kill(vm_child, SIGKILL);
    waitpid(vm_child, nullptr, 0);
    vm_child = -1;
    EXPECT_TRUE(k.wait_console("klv: VM 0 exit"));
    close_klv_device();
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed"));
    EXPECT_EQ(dinit_errno(clk, task), ESRCH) << "the session is gone";
    dev_close(clk);
}

TEST_F(DevbindE2eTest, DeviceIoctlErrnoTable)
{
    ASSERT_GE(open_klv_device(), 0);
    int task = vm86_query();
    start_vm_process(task);
    int clk = dev_open("/dev/vclk", O_RDWR);
    int cmos = dev_open("/dev/vcmos", O_RDWR);
    int com1 = dev_open("/dev/vcom1", O_RDWR);
    ASSERT_GE(clk, 0);
    ASSERT_GE(cmos, 0);
    ASSERT_GE(com1, 0);

    dinit_block own = block_for(static_cast<std::uint32_t>(task));
    dinit_block absent = block_for(3);        // an installed node nobody opened
    dinit_block beyond = block_for(1000);     // past the session table
    std::uint8_t devinfo[sizeof(devinfo_record)] = {};
    cmos_block cmos_absent{};
    cmos_absent.task_id = 3;
    // The rows run in order against one VM and build on each other: each successful DINIT sets up
    // the EBUSY row after it, and the serial disconnect and reconnect rows need COM1 already
    // bound.
    struct {
        const char* what;
        int fd;
        std::uint32_t cmd;
        void* arg;
        int err;
    } cases[] = {
        {"clock: VM id of no session", clk, DINIT, &absent, ESRCH},
        {"clock: VM id past the table", clk, DINIT, &beyond, ESRCH},
        {"clock: block at a bad address", clk, DINIT, reinterpret_cast<void*>(8), EFAULT},
        {"clock: a serial port's code", clk, QIOC_DISCONNECT, nullptr, EINVAL},
        {"clock: DEVINFO", clk, DEVINFO, devinfo, EINVAL},
        {"clock: outside the device range", clk, 0x1201, &own, EINVAL},
        {"clock: DINIT", clk, DINIT, &own, 0},
        {"clock: DINIT again", clk, DINIT, &own, EBUSY},
        {"CMOS: VM id of no session", cmos, QIOC_GETCMOS, &cmos_absent, EBADF},
        {"CMOS: DINIT", cmos, DINIT, &own, EINVAL},
        {"serial: unknown low byte", com1, 0xAF05, &own, EINVAL},
        {"serial: VM id of no session", com1, DINIT, &absent, ESRCH},
        {"serial: DINIT", com1, DINIT, &own, 0},
        {"serial: DINIT again", com1, DINIT, &own, EBUSY},
        {"serial: disconnect by the VM's server, no real port", com1, QIOC_DISCONNECT, nullptr, ENOENT},
        {"serial: reconnect by the VM's server, no real port", com1, QIOC_RECONNECT, nullptr, ENOENT},
        {"serial: DEVINFO to a bad address", com1, DEVINFO, reinterpret_cast<void*>(8), EFAULT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ioctl_errno(c.fd, c.cmd, c.arg), c.err) << c.what;

    int result = 0;
    ASSERT_EQ(ioctl_errno(com1, DEVINFO, devinfo, &result), 0);
    EXPECT_EQ(result, 11) << "the VM's server: bound, no real port connected";
    // A process that is neither the VM's process nor its server.
    EXPECT_EQ(in_child([&] {
                  // The caller's identity decides the answer. DEVINFO returns 15 here but 11 to
                  // the server, and disconnect and reconnect give EPERM where the server got
                  // ENOENT, so an outsider is refused without learning that no real port is
                  // connected.
                  int fd = dev_open("/dev/vcom1", O_RDWR);
                  std::uint8_t info[sizeof(devinfo_record)] = {};
                  int rval = 0;
                  bool ok = fd >= 0 && ioctl_errno(fd, DEVINFO, info, &rval) == 0 && rval == 15 &&
                            ioctl_errno(fd, QIOC_DISCONNECT, nullptr) == EPERM &&
                            ioctl_errno(fd, QIOC_RECONNECT, nullptr) == EPERM;
                  return ok ? 0 : 1;
              }),
              0);
    const auto* rec = reinterpret_cast<const devinfo_record*>(devinfo);
    EXPECT_STREQ(rec->type, "COM1");
    EXPECT_STREQ(rec->resources, "port=0x3f8-0x3ff;irq=0x04");

    dev_close(clk);
    dev_close(cmos);
    dev_close(com1);
}

TEST_F(DevbindE2eTest, AnotherUserCannotBindToTheSession)
{
    ASSERT_GE(open_klv_device(), 0);
    int task = vm86_query();
    start_vm_process(task);
    int rc = in_child([task] {
        // Groups and gid are dropped before the uid, because a process that has given up root may
        // no longer change them. Status 90 means the switch itself failed, for example when the
        // test does not run as root.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 90;
        close_klv_device();
        int clk = dev_open("/dev/vclk", O_RDWR);
        if (clk < 0)
            return 1;
        // Another user's session reads as no session at all.
        int e = dinit_errno(clk, static_cast<std::uint32_t>(task));
        dev_close(clk);
        // The status tells the failures apart: 1 means the node did not open, 10 that the bind
        // wrongly succeeded, and 10 plus errno another refusal, so EPERM (1) gives 11.
        return e == ESRCH ? 0 : 10 + e;
    });
    EXPECT_EQ(rc, 0);
    int clk = dev_open("/dev/vclk", O_RDWR);
    ASSERT_GE(clk, 0);
    EXPECT_EQ(dinit_errno(clk, task), 0) << "the refused bind left the VM unbound";
    dev_close(clk);
}

TEST_F(DevbindE2eTest, DeviceNodeNamesAreRoutedOnlyWhereTheDriverHasThem)
{
    // The names that must not be routed include near misses: a number past the last port (vcom5),
    // a suffix (vclk2) and a truncated name (vcl). A plain prefix comparison would not pass.
    struct {
        const char* name;
        bool routed;
    } cases[] = {
        {"/dev/vclk", true},   {"/dev/vcmos", true}, {"/dev/vcom1", true}, {"/dev/vcom2", true},
        {"/dev/vcom3", true},  {"/dev/vcom4", true}, {"/dev/vcom5", false}, {"/dev/vclk2", false},
        {"/dev/vcl", false},   {"/dev/klvsys", false}, {"/dev/vems0", true}, {"/dev/vems63", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dev_is_node_name(c.name), c.routed) << c.name;
    int fd = dev_open("/dev/vcom2", O_RDWR);
    EXPECT_GE(fd, 0) << "the second serial port's node";
    dev_close(fd);

    // EMS boards by number: the board's DEVINFO comes back through klvd.
    for (const char* bad : {"/dev/vems64", "/dev/vems07", "/dev/vemsx"})
        EXPECT_LT(dev_open(bad, O_RDWR), 0) << bad;
    fd = dev_open("/dev/vems25", O_RDWR); // 4 MB at 0x218
    ASSERT_GE(fd, 0);
    devinfo_record rec{};
    EXPECT_EQ(dev_ioctl(fd, DEVINFO, &rec), 1) << std::strerror(errno);
    EXPECT_STREQ(rec.resources, "port=0x218-0x219;msize=4M");
    dinit_block b{};
    // This test never opens a session, so id 0 is unused. The EMS board reports that as EBADF,
    // like the CMOS node, whereas the clock and serial nodes answer ESRCH.
    b.task_id = 0;
    EXPECT_EQ(dev_ioctl(fd, DINIT, &b), -1);
    EXPECT_EQ(errno, EBADF) << "no session 0 yet";
    dev_close(fd);
}

} // namespace
