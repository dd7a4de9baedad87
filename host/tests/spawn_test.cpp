/*
 * Starts real programs through the spawn functions and checks what the caller gets back: the errno
 * of a failed start, the exit status, how long the child lives, and which descriptors and search
 * path it receives. Where the parent's death matters, a forked intermediate process plays the
 * parent, so that killing it leaves the test running.
 */
#include "host/spawn.h"
#include "host/pidfd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

TEST(Spawn, ExecFailureIsReportedThroughThePipe)
{
    char* argv[] = {const_cast<char*>("nope"), nullptr};
    host::spawn_result r = host::spawn_program("/nonexistent/program", argv);
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.exec_errno, ENOENT);
}

TEST(Spawn, ChildHookErrorStopsTheExec)
{
    char* argv[] = {const_cast<char*>("true"), nullptr};
    // /bin/true would normally start, so the EPERM has to come from the hook, and pid -1 shows
    // that no program is running.
    host::spawn_result r = host::spawn_program("/bin/true", argv, nullptr, [] { return EPERM; });
    EXPECT_EQ(r.pid, -1);
    EXPECT_EQ(r.exec_errno, EPERM);
}

TEST(Spawn, ExitStatusIsSeen)
{
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 7"), nullptr};
    host::spawn_result r = host::spawn_program("/bin/sh", argv);
    ASSERT_GT(r.pid, 0);
    int st = 0;
    ASSERT_EQ(host::wait_child(r.pid, &st), r.pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7);
}

// A bound child outlives the thread that asked for it and dies with the
// process that made it, even when that process is killed.
TEST(Spawn, BoundChildDiesWithItsParentProcessNotWithTheCallingThread)
{
    // report brings the grandchild's pid back; hold is cat's standard input, whose write end stays
    // open in the test so that cat blocks rather than ending on its own.
    int report[2], hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(report[0]);
        close(hold[1]);
        pid_t child = -1;
        std::thread asker([&] {
            char* argv[] = {const_cast<char*>("cat"), nullptr};
            int in = hold[0];
            host::spawn_result r = host::spawn_bound("/bin/cat", argv, nullptr, [in] { return dup2(in, 0) == 0 ? 0 : errno; }, SIGKILL);
            child = r.pid;
        });
        asker.join();  // the thread that asked is gone
        (void)!write(report[1], &child, sizeof child);
        for (;;)
            pause();
    }
    close(report[1]);
    close(hold[0]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    // The test is not this process's parent and cannot wait for it; a pidfd turns readable when
    // the process ends, and a reused pid cannot mislead it.
    int fd = host::pidfd_open(child);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the child lives on after the asking thread ended";
    ASSERT_EQ(kill(parent, SIGKILL), 0);
    ASSERT_EQ(host::wait_child(parent, nullptr), parent);
    EXPECT_EQ(poll(&p, 1, 60000), 1) << "the child died with its parent";
    close(fd);
    close(report[0]);
    close(hold[1]);
}

// A program a user names sees only its standard descriptors, and is found
// along the PATH of the environment it is given.
TEST(Spawn, IsolatedChildKeepsOnlyStdioAndSearchesItsOwnPath)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int leak = dup(out[1]);  // a descriptor the program must not get
    ASSERT_GE(leak, 3);
    char script[] = "ls /proc/self/fd; echo \"$PATH\"";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script, nullptr};
    // The first directory has no sh, so success shows that the search goes on past a miss.
    char* envp[] = {const_cast<char*>("PATH=/nonexistent:/bin"), nullptr};
    // The hook runs before the descriptors are closed, so out[1] can still be copied to 1, which
    // survives.
    host::spawn_result r = host::spawn_isolated("sh", argv, envp, [&] { return dup2(out[1], 1) == 1 ? 0 : errno; });
    // Both copies of the write end must go, or the read loop would never end.
    close(out[1]);
    close(leak);
    ASSERT_GT(r.pid, 0) << r.exec_errno;
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, std::size_t(n));
    close(out[0]);
    int st = 0;
    ASSERT_EQ(host::wait_child(r.pid, &st), r.pid);
    // ls itself opens one more (its directory), listed as 3.
    EXPECT_EQ(text, "0\n1\n2\n3\n/nonexistent:/bin\n");

    char* none[] = {const_cast<char*>("PATH=/nonexistent"), nullptr};
    host::spawn_result missing = host::spawn_isolated("sh", argv, none);
    EXPECT_EQ(missing.pid, -1);
    EXPECT_EQ(missing.exec_errno, ENOENT);
}
