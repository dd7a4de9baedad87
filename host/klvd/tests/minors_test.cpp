// The driver's minors, node names and call filters against a running klvd.
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/privs.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The expectations below depend on this value: four sessions mean minors 128 to 131, hence klv131
// as the last installed name.
constexpr int sessions = 4;

// Each test gets a fresh klvd, stopped by the destructor of k, so flags and open nodes do not
// carry over. If klvd cannot start, the test is skipped and not failed.
class MinorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!k.start({"--sessions", std::to_string(sessions), "--test-minors"}, &why))
            GTEST_SKIP() << why;
    }
    klvd_instance k;
};

// Takes the result of an open made in the argument itself, so errno is still that open's when it
// is read. A successful open is closed at once and leaves no node busy for the next case.
int open_errno(int fd)
{
    if (fd >= 0) {
        dev_close(fd);
        return 0;
    }
    return errno;
}

TEST_F(MinorsTest, OpenRulesByMinor)
{
    // The bounds follow from the session count: 128 + 4 - 1 = 131 still opens, while 132 gives
    // ENODEV.
    struct {
        int minor;
        int err;
    } cases[] = {
        {0, 0}, {3, 0}, {4, 0}, {5, ENODEV}, {6, 0}, {7, 0}, {8, ENOENT}, {63, ENOENT}, {64, 0},
        {127, 0}, {128, 0}, {128 + sessions - 1, 0}, {128 + sessions, ENODEV}, {255, ENODEV},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_errno(devnode::open_minor(c.minor, O_RDWR)), c.err) << "minor " << c.minor;
}

TEST_F(MinorsTest, OpenRulesByName)
{
    // Names are stricter than minors: 127 opens by number but has no klv127 name, and 132 gives
    // ENOENT here where the minor gives ENODEV. A leading zero is not accepted as another spelling
    // of klv128.
    struct {
        const char* name;
        int err;
    } cases[] = {
        {"/dev/klvsys/generic", 0},
        {"/dev/klvsys/klv128", 0},
        {"/dev/klvsys/klv131", 0},
        {"/dev/klvsys/klv132", ENOENT},   // past the installed nodes
        {"/dev/klvsys/klv127", ENOENT},
        {"/dev/klvsys/klv0128", ENOENT},
        {"/dev/klvsys/klv", ENOENT},
        {"/dev/klvsys/nothing", ENOENT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open_errno(dev_open(c.name, O_RDWR)), c.err) << c.name;
}

TEST_F(MinorsTest, SessionNodeIsExclusiveAndFreedOnLastClose)
{
    int a = dev_open("/dev/klvsys/klv128", O_RDWR);
    ASSERT_GE(a, 0);
    EXPECT_EQ(open_errno(dev_open("/dev/klvsys/klv128", O_RDWR)), EBUSY);
    // dup shares the open file description, so closing a leaves the node in use until b is closed
    // as well.
    int b = dup(a);
    dev_close(a);
    EXPECT_EQ(open_errno(dev_open("/dev/klvsys/klv128", O_RDWR)), EBUSY) << "a duplicate still holds the node";
    dev_close(b);
    int again = -1;
    for (int i = 0; i < 100000 && again < 0; ++i)
        again = dev_open("/dev/klvsys/klv128", O_RDWR);   // the last close is seen asynchronously
    EXPECT_GE(again, 0);
    dev_close(again);
}

TEST_F(MinorsTest, UnprivilegedOpenOfSessionNodeIsRefused)
{
    // Lowering the privilege in a child leaves the test process able to open session nodes
    // afterwards. The distinct return values show which step failed.
    int rc = in_child([] {
        if (host::priv_lower(host::priv::session_node) != 0)
            return 90;
        if (dev_open("/dev/klvsys/klv128", O_RDWR) >= 0)
            return 1;
        if (errno != EPERM)
            return 2;
        return dev_open("/dev/klvsys/generic", O_RDWR) >= 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(MinorsTest, EntryPointsTheDriverDoesNotHave)
{
    int s = dev_open("/dev/klvsys/klv128", O_RDWR);
    ASSERT_GE(s, 0);
    // Being a driver node is checked first, so the errors that follow come from the node's own
    // entry points. Each errno is read right after its call, before another can overwrite it.
    EXPECT_TRUE(dev_is_node(s));
    char buf[4];
    EXPECT_EQ(dev_read(s, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(dev_write(s, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODEV);
    strbuf ctl{4, 0, buf};
    int flags = 0;
    EXPECT_EQ(dev_getmsg(s, &ctl, nullptr, &flags), -1);
    EXPECT_EQ(errno, ENOSTR);
    EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, s, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENXIO) << "no device memory is registered";
    dev_close(s);
}

TEST_F(MinorsTest, PlainPathsOpenNormally)
{
    int fd = dev_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(dev_is_node(fd));
    char c;
    EXPECT_EQ(dev_read(fd, &c, 1), 0);
    dev_close(fd);
}

// Command 0 is the driver-call ioctl. A failure comes back as -1 with the reason in errno, which
// callers must read before calling anything else.
int call_on(int fd, std::uint32_t code, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0)
{
    vm86_call_block b{code, a1, a2, a3, 0};
    return dev_ioctl(fd, 0, &b);
}

TEST_F(MinorsTest, DriverCallFilterAndErrors)
{
    int g = dev_open("/dev/klvsys/generic", O_RDWR);
    int s = dev_open("/dev/klvsys/klv128", O_RDWR);
    ASSERT_GE(g, 0);
    ASSERT_GE(s, 0);
    // The same code can differ by node: 9 gives EPERM on the generic node but 0 on the session
    // node. The rows run in order on two descriptors that stay open, and the EBUSY row for code 58
    // relies on s being held.
    struct {
        int fd;
        std::uint32_t code;
        std::uint32_t a1, a2;
        int result;   // >= 0 a value, < 0 minus the errno
    } cases[] = {
        {g, 19, 0, 0, -EINVAL}, {g, 26, 0, 0, -EINVAL}, {g, 32, 0, 0, -EINVAL}, {g, 33, 0, 0, -EINVAL},
        {g, 5, 0, 0, -EPERM},   {g, 0, 0, 0, -EPERM},   {g, 9, 0, 0, -EPERM},   {g, 59, 0, 0, -EPERM},
        {s, 59, 0, 0, -EINVAL}, {s, 4, 0, 0, -ENOSYS},  {s, 1, 0, 0, -EINVAL},  {s, 41, 0, 0, 0},
        {g, 41, 0, 0, 0},        {s, 7, 0, 0, 0},        {s, 11, 0, 0, 0},       {g, 11, 3, 0, -ESRCH},
        {g, 11, 999, 0, -ESRCH},{s, 58, 1, 0, -EBUSY},  {s, 27, 0, 0, 1},       {s, 0, 0, 1, -EPERM},
        {s, 5, 1, 0, -EPERM},   {s, 2, 0, 0, -EPERM},   {s, 9, 0, 0, 0},        {g, 51, 0, 0, 1},
    };
    for (const auto& c : cases) {
        int r = call_on(c.fd, c.code, c.a1, c.a2);
        // Values and errors share one integer: a call failing with EPERM returns -1 and is
        // compared as -EPERM.
        int got = r >= 0 ? r : -errno;
        EXPECT_EQ(got, c.result) << "code " << c.code << (c.fd == g ? " on generic" : " on session");
    }
    // Not the driver-call ioctl: cmd 1, or no block.
    EXPECT_EQ(dev_ioctl(s, 1, nullptr) < 0 ? errno : 0, EINVAL);
    EXPECT_EQ(dev_ioctl(s, 0, nullptr) < 0 ? errno : 0, EINVAL);
    // A block the driver cannot read.
    EXPECT_EQ(dev_ioctl(s, 0, reinterpret_cast<void*>(8)) < 0 ? errno : 0, EFAULT);
    dev_close(s);
    dev_close(g);
}

TEST_F(MinorsTest, HostWideFlagNeedsPrivilegeAndNoSessions)
{
    // The generic node still opens at lowered privilege, so the EPERM looked for here comes from
    // call 58 itself.
    int rc = in_child([] {
        if (host::priv_lower(host::priv::session_node) != 0)
            return 90;
        int g = dev_open("/dev/klvsys/generic", O_RDWR);
        if (g < 0)
            return 91;
        return call_on(g, 58, 1) < 0 && errno == EPERM ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    int g = dev_open("/dev/klvsys/generic", O_RDWR);
    ASSERT_GE(g, 0);
    EXPECT_EQ(call_on(g, 58, 3) < 0 ? errno : 0, EINVAL);
    // Call 58 returns the previous flag: setting 1 yields 0, call 39 then reads 1, and setting 0
    // yields that 1 and restores the initial state.
    EXPECT_EQ(call_on(g, 58, 1), 0);    // the old flag
    EXPECT_EQ(call_on(g, 39), 1);
    EXPECT_EQ(call_on(g, 58, 0), 1);
    dev_close(g);
}

TEST_F(MinorsTest, EnhancedModeQueryWithAndWithoutDriver)
{
    EXPECT_EQ(klv_device_fd(), -1);
    EXPECT_EQ(get_enh_allowed(), 1);
    EXPECT_EQ(klv_device_fd(), -1) << "the generic node opened for the query is closed again";
    // Stopping also withdraws the path override, so the second query no longer goes to this
    // instance's socket.
    k.stop();
    EXPECT_EQ(get_enh_allowed(), -1);
}

} // namespace

namespace {

// Waits without a time limit, so it suits only starts that klvd is expected to refuse. A failed
// exec gives 127, distinct from the statuses 1 and 3 tested below.
int run_klvd(const std::string& socket)
{
    pid_t p = fork();
    if (p == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(KLVD_PATH, KLVD_PATH, "--socket", socket.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st;
    waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KlvdStart, RefusesASecondInstanceAndAnUnsafeDirectory)
{
    klvd_instance k;
    std::string why;
    if (!k.start({}, &why))
        GTEST_SKIP() << why;
    EXPECT_EQ(run_klvd(k.socket), 3);
    int g = dev_open("/dev/klvsys/generic", O_RDWR);
    EXPECT_GE(g, 0) << "the first instance still serves";
    dev_close(g);

    // Placed inside the instance's own directory, so stop() removes it along with the rest.
    std::string open_dir = k.dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022; chmod makes the
    // directory writable by everyone regardless.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    EXPECT_EQ(run_klvd(open_dir + "/klvd.sock"), 1);
    // lstat does not follow links, so the check fails if anything at all was left under that name.
    struct stat st;
    EXPECT_NE(lstat((open_dir + "/klvd.sock").c_str(), &st), 0);
}

} // namespace
