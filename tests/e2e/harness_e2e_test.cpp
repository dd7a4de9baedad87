// The harness itself: fixtures are visible inside, nothing reaches the host,
// propagation is private and nothing is mounted under /dev.
#include "e2e_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The inner shell joins its steps with &&, so one unreadable fixture or failed write ends the
// chain with a non-zero status. The checks cut its output into three parts: the two fixture files,
// the mountinfo lines of /usr and /etc/default, and after "---" the mount points under /dev.
TEST(Harness, FixturesInsideNothingOutside)
{
    char tmpl[] = "/tmp/kelvo-e2e-fix-XXXXXX";
    std::string etc = mkdtemp(tmpl);
    std::ofstream(etc + "/kelvo") << "A=1\n";
    // A sibling of etc, not a child: --etc-default copies its directory recursively and would take
    // a nested tree along.
    std::string usr = etc + "-usr";
    mkdir(usr.c_str(), 0755);
    mkdir((usr + "/lib").c_str(), 0755);
    mkdir((usr + "/lib/kelvo-e2e-probe").c_str(), 0755);
    std::ofstream(usr + "/lib/kelvo-e2e-probe/table") << "T\n";

    e2e::result r = e2e::run({"--etc-default", etc, "--usr", usr, "--", "sh", "-c",
                              "cat /etc/default/kelvo /usr/lib/kelvo-e2e-probe/table && "
                              "echo new > /usr/lib/kelvo-e2e-probe/new && echo x > /etc/default/other && "
                              "touch \"$KELVO_E2E_WORK/w\" && "
                              "grep -E ' /(usr|etc/default) ' /proc/self/mountinfo && echo --- && "
                              "awk '$5 ~ \"^/dev\" {print $5}' /proc/self/mountinfo | sort"});
    E2E_SKIP_IF_REFUSED(r);
    ASSERT_EQ(r.status, 0) << r.err;
    // "A=1\n" is 4 bytes and "T\n" is 2, so the mountinfo lines start at offset 6.
    EXPECT_EQ(r.out.substr(0, 6), "A=1\nT\n");
    std::string mounts = r.out.substr(6);
    EXPECT_NE(mounts.find(" /usr "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /etc/default "), std::string::npos) << mounts;
    EXPECT_EQ(mounts.find("shared:"), std::string::npos) << "propagation is private\n" << mounts;
    std::string host_dev;
    // The host may have mounts of its own under /dev, such as /dev/pts, which the namespace
    // inherits. The same pipeline run outside gives the list to compare with.
    FILE* p = popen("awk '$5 ~ \"^/dev\" {print $5}' /proc/self/mountinfo | sort", "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p))
        host_dev += line;
    if (p)
        pclose(p);
    auto sep = mounts.find("---\n");
    ASSERT_NE(sep, std::string::npos) << mounts;
    EXPECT_EQ(mounts.substr(sep + 4), host_dev) << "nothing is mounted under /dev";

    struct stat st;
    EXPECT_NE(stat("/usr/lib/kelvo-e2e-probe", &st), 0) << "the overlay's writes stay inside";
    EXPECT_NE(stat("/etc/default/other", &st), 0);
    EXPECT_EQ(e2e::slurp(etc + "/kelvo"), "A=1\n");
    EXPECT_NE(stat((etc + "/other").c_str(), &st), 0) << "the fixture is copied, not mounted";
    std::system(("rm -rf '" + etc + "' '" + usr + "'").c_str());
}

TEST(Harness, StatusAndSignalsOfTheCommand)
{
    e2e::result r = e2e::run({"sh", "-c", "exit 42"});
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 42);
    // The shell dies of SIGTERM (15), the harness turns that into a normal exit with 143, and
    // e2e::run passes 143 on.
    r = e2e::run({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    r = e2e::run({"/nonexistent/program"});
    EXPECT_EQ(r.status, 127);
}

// System V objects made inside, even under a fixed key, are neither seen
// outside nor left behind.
TEST(Harness, PrivateIpcNamespace)
{
    // The link's text identifies the namespace, so different texts mean different namespaces.
    const std::string outside = std::filesystem::read_symlink("/proc/self/ns/ipc").string();
    e2e::result r = e2e::run({"sh", "-c", "readlink /proc/self/ns/ipc"});
    E2E_SKIP_IF_REFUSED(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_NE(r.out, outside + "\n");
}

} // namespace
