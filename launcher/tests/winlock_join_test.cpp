// The Windows-session lock step of start-up on the real lock: a lock held by
// another process, a free one, a drive C that cannot hold a lock, and a DOS
// configuration that is never tested, in lock-test mode and in a normal run.
#include "prep_test_support.h"

#include "kelvo/winlock.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// A process that holds the Windows-session lock of `cfg` until `release` is
// written to; its pid, or -1.
pid_t hold_lock(session_config* cfg, int* release_fd)
{
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0)
        return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        close(ready[0]);
        char r = KelvoLockWinSession(cfg, 0) == WIN_LOCK_TAKEN ? 'y' : 'n';
        if (write(ready[1], &r, 1) != 1 || read(go[0], &r, 1) < 0)
            _exit(1);
        _exit(0);
    }
    close(go[0]);
    close(ready[1]);
    char r = 0;
    if (read(ready[0], &r, 1) != 1 || r != 'y') {
        close(go[1]);
        close(ready[0]);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    close(ready[0]);
    *release_fd = go[1];
    return pid;
}

TEST(WinLockJoin, LockResultsEndTheRunAsTheTableSays)
{
    struct {
        const char* name;
        std::uint32_t session;
        bool relative_c;
        bool held;
        int test_mode;
        int status;         // exit status; 42: the step went on
        const char* fatal;
    } cases[] = {
        {"lock test, free", SESSION_WIN3X, false, false, 2, 0, ""},
        {"lock test, held by another process", SESSION_WIN3X, false, true, 2, 207, ""},
        {"lock test, Windows 9x, held", SESSION_WIN9X, false, true, 2, 207, ""},
        {"lock test, drive C not absolute", SESSION_WIN3X, true, false, 2, 209, ""},
        {"lock test, DOS configuration", SESSION_DOS, false, true, 2, 42, ""},
        {"normal run, free", SESSION_WIN3X, false, false, 0, 42, ""},
        {"normal run, held", SESSION_WIN3X, false, true, 0, 10, "WIN_LOCKED"},
        {"normal run, drive C not absolute", SESSION_WIN3X, true, false, 0, 10, "WIN_LOCKERR_DISALLOW"},
    };
    for (const auto& c : cases) {
        tree t;
        const std::string c_dir = t.dir("c");
        fixture_config f;
        f.cfg.session = c.session;
        f.unix_drive('c', c.relative_c ? "relative/c" : c_dir);
        int release = -1;
        pid_t holder = -1;
        if (c.held) {
            holder = hold_lock(f.rec, &release);
            ASSERT_GT(holder, 0) << c.name;
        }
        child_end r = run_in_child([&] {
            reset_all();
            session_cfg = f.rec;
            lock_test_mode = c.test_mode;
            take_win_session_lock();
            _exit(42);
            return std::string();
        });
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.fatal, c.fatal) << c.name;
        if (holder > 0) {
            close(release);
            waitpid(holder, nullptr, 0);
        }
        // A test leaves the lock free.
        if (!c.relative_c) {
            EXPECT_EQ(KelvoLockWinSession(f.rec, 1), WIN_LOCK_TAKEN) << c.name;
        }
    }
}

} // namespace
