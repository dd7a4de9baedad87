#include "host/spawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>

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
