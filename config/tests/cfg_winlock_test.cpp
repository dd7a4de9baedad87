// The Windows-session lock between real processes.
#include "cfg_test_support.h"
#include "kelvo/winlock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/prctl.h>

using namespace cfgtest;

// The launcher's build of the library runs these tests under its own names.
#ifdef KELVO_CONFIG_DOS
#define WinLockTest DosWinLockTest
#endif

namespace {

// One-way signal between processes: a pipe that carries small integers.
struct channel {
    // fd[0] is the reading end and fd[1] the writing end. A channel has to be created before the
    // fork, so that both processes inherit the same pipe.
    int fd[2] = {-1, -1};
    channel() { EXPECT_EQ(pipe(fd), 0); }
    ~channel()
    {
        close(fd[0]);
        close(fd[1]);
    }
    void send(int v) { EXPECT_EQ(write(fd[1], &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
    int receive()
    {
        // read blocks until a value arrives. If it fails, -100 is returned, which is negative and
        // so also ends the loop of a contender.
        int v = -100;
        EXPECT_EQ(read(fd[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
        return v;
    }
};

// Adds a drive C directory below root and a Win9x record that maps to it. Forked processes work on
// their own copy of cfg, so what a test body changes in the record does not reach the parent.
class WinLockTest : public ProcessTest {
protected:
    std::string drive_c, lock_file;
    session_config* cfg = nullptr;

    void SetUp() override
    {
        ProcessTest::SetUp();
        drive_c = root + "/dosc";
        mkdir(drive_c.c_str(), 0755);
        lock_file = drive_c + "/.kelvo_win95_lock";
        cfg = KelvoConfigNew(nullptr);
        cfg->session = SESSION_WIN9X;
        // The path is absolute, since a relative drive C is refused.
        set_drive(cfg, 'c', DRIVE_UNIX, DRIVE_MAP_STANDARD, (drive_c + "/").c_str());
    }
    void TearDown() override
    {
        // Frees the parent's record; each child had a copy of its own.
        KelvoConfigFree(cfg);
        ProcessTest::TearDown();
    }

    // Fork a process that answers each request on `ask` with the result of
    // KelvoLockWinSession(cfg, request) on `answer` (request -1 ends it).
    pid_t contender(channel& ask, channel& answer)
    {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // Request 0 takes the lock and 1 only tests it; a negative request ends the loop.
            for (int test; (test = ask.receive()) >= 0;)
                answer.send(KelvoLockWinSession(cfg, test));
            // Leaves without running the fixture's TearDown, which would remove the tree under the
            // other processes. A lock still held goes with the process.
            _exit(0);
        }
        return pid;
    }
    int try_lock(channel& ask, channel& answer, int test)
    {
        // Waiting for the answer keeps the two processes in step: the attempt is over before the
        // caller does anything else.
        ask.send(test);
        return answer.receive();
    }
    void finish(pid_t pid, channel& ask)
    {
        ask.send(-1);
        int st = 0;
        // Once this returns, the contender is gone and so is any lock it held.
        waitpid(pid, &st, 0);
    }
};

TEST_F(WinLockTest, NothingToLockForDosOrWithoutAnAbsoluteDriveC)
{
    in_child([&] {
        // A null record and a DOS session have nothing to lock, which counts as success; no lock
        // file appears.
        EXPECT_EQ(KelvoLockWinSession(nullptr, 0), WIN_LOCK_TAKEN);
        cfg->session = SESSION_DOS;
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);
        EXPECT_FALSE(exists(lock_file));
        cfg->session = SESSION_WIN3X;
        // From here the relative name "dosc" leads to an existing directory, so the refusal comes
        // from the path being relative and not from a missing directory.
        ASSERT_EQ(chdir(root.c_str()), 0);
        set_drive(cfg, 'c', DRIVE_UNIX, DRIVE_MAP_STANDARD, "dosc");
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_DISALLOW);
        set_drive(cfg, 'c', DRIVE_NONE, 0x10, nullptr);
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_DISALLOW);
        // A drive C that is not a DRIVE_UNIX one is refused even when it has a location.
        set_drive(cfg, 'c', DRIVE_TOKEN, 0x10, "part1");
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_DISALLOW);
        EXPECT_FALSE(exists(lock_file));
    });
}

TEST_F(WinLockTest, TestModeCreatesNothing)
{
    in_child([&] {
        // With 1 the result says that the lock could be taken, without creating the file.
        EXPECT_EQ(KelvoLockWinSession(cfg, 1), WIN_LOCK_TAKEN);
        EXPECT_FALSE(exists(lock_file));
    });
}

TEST_F(WinLockTest, LockFileModePidLineAndCloseOnExec)
{
    in_child([&] {
        // With no umask in the way, the mode 0600 checked below must come from the library itself.
        umask(0);
        ASSERT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);
        struct stat st;
        ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, getuid());
        // The line names the process that took the lock, here the child, for example "PID=4711"
        // for process 4711.
        EXPECT_EQ(read_file(lock_file), "PID=" + std::to_string(getpid()) + "\n");
        // The descriptor that holds the lock is close-on-exec.
        int found = 0;
        // Each entry here is a link from a descriptor number to its open file, so comparing
        // targets with lock_file finds the descriptor that holds the lock.
        DIR* d = opendir("/proc/self/fd");
        while (struct dirent* e = readdir(d)) {
            char target[4096] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink adds no terminating null; the zeroed buffer and the size less one supply
            // it.
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 && lock_file == target) {
                ++found;
                EXPECT_TRUE(fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
            }
        }
        closedir(d);
        EXPECT_EQ(found, 1);
        // Again in the same process: held already, the file untouched.
        write_file(lock_file, "PID=1\n", 0600);
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);
        // A second write would have put this process's own number back in place of the 1.
        EXPECT_EQ(read_file(lock_file), "PID=1\n");
        KelvoUnlockWinSession(cfg);
        EXPECT_TRUE(exists(lock_file));   // never removed
    });
}

TEST_F(WinLockTest, HeldLockRefusedToAnotherProcessUntilUnlocked)
{
    in_child([&] {
        channel ask, answer;
        // Forked before the lock is taken. A later fork would inherit the descriptor that holds
        // the lock, and the contender would not compete as a separate process.
        pid_t other = contender(ask, answer);
        EXPECT_EQ(try_lock(ask, answer, 1), WIN_LOCK_TAKEN);   // free: obtainable
        ASSERT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);
        EXPECT_EQ(try_lock(ask, answer, 0), WIN_LOCK_HELD);
        EXPECT_EQ(try_lock(ask, answer, 1), WIN_LOCK_HELD);
        // Unlocking with no record still releases what this process holds.
        KelvoUnlockWinSession(nullptr);
        EXPECT_EQ(try_lock(ask, answer, 0), WIN_LOCK_TAKEN);
        // The roles are now reversed: the contender took the lock in the line above, so this
        // process is refused.
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_HELD);
        // The contender ends without unlocking, so the next call depends on its exit alone.
        finish(other, ask);
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);   // its exit freed the lock
    });
}

// The launcher forks into the background and its foreground parent exits;
// the lock stays with the session, also when some other descriptor of the
// lock file is closed.
TEST_F(WinLockTest, LockSurvivesTheBackgroundForkAndOtherDescriptorsClosing)
{
    in_child([&] {
        // The background process loses its parent when the launcher exits. As subreaper this
        // process becomes its new parent, without which the waitpid for it below would fail.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // All four pipes exist before the first fork, so each process inherits them.
        channel ask, answer, bg_pid, bg_stop;
        pid_t other = contender(ask, answer);
        std::fflush(stdout);
        pid_t launcher = fork();
        if (launcher == 0) {
            if (KelvoLockWinSession(cfg, 0) != WIN_LOCK_TAKEN)
                _exit(1);
            // Classic fcntl record locks are dropped when the process closes any descriptor of the
            // file; this lock must survive that.
            close(open(lock_file.c_str(), O_RDONLY));
            pid_t background = fork();
            if (background == 0) {
                // The same check in the background process, which has the lock only through the
                // fork, this time with a descriptor open for writing.
                close(open(lock_file.c_str(), O_RDWR));
                // Keeps the background process alive, and the lock with it, until the test sends a
                // value.
                bg_stop.receive();
                _exit(0);
            }
            // Only the launcher learns this number from fork, so it passes it on through a pipe
            // before it exits.
            bg_pid.send(background);
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(launcher, &st, 0), launcher);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        pid_t background = bg_pid.receive();
        // The launcher is gone by now; the lock is kept by the background process alone.
        EXPECT_EQ(try_lock(ask, answer, 0), WIN_LOCK_HELD);
        EXPECT_EQ(try_lock(ask, answer, 1), WIN_LOCK_HELD);
        // A process started after the launcher's parent half exited.
        channel ask2, answer2;
        // This contender is forked from a process that does not hold the lock, so it has inherited
        // nothing of it.
        pid_t later = contender(ask2, answer2);
        EXPECT_EQ(try_lock(ask2, answer2, 0), WIN_LOCK_HELD);
        finish(later, ask2);
        bg_stop.send(1);
        ASSERT_EQ(waitpid(background, &st, 0), background);
        // The end of the last process that had the lock frees it, with no unlock call.
        EXPECT_EQ(try_lock(ask, answer, 0), WIN_LOCK_TAKEN);
        finish(other, ask);
    });
}

TEST_F(WinLockTest, OwnFileWithAnotherModeIsRepaired)
{
    // The number in the file does not make it locked: only a held lock counts. The file belongs to
    // this user, so its mode becomes 0600 and its line is rewritten.
    write_file(lock_file, "PID=99999\n", 0644);
    in_child([&] {
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN);
        struct stat st;
        ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(lock_file), "PID=" + std::to_string(getpid()) + "\n");
    });
}

TEST_F(WinLockTest, SymbolicLinkIsNotALockFile)
{
    std::string target = root + "/elsewhere";
    write_file(target, "keep\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), lock_file.c_str()), 0);
    in_child([&] {
        // Refused although the target has mode 0600 and the same owner. The unchanged text of the
        // target shows that nothing was written through the link.
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_OWNMODE);
        EXPECT_EQ(read_file(target), "keep\n");
    });
}

// A process switched to another user meets a lock file it does not own.
TEST_F(WinLockTest, AnotherUsersFileIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of other users and switch uid";
    const uid_t owner = 64001, caller = 64002;
    write_file(lock_file, "", 0600);
    ASSERT_EQ(chown(lock_file.c_str(), owner, owner), 0);
    in_child([&] {
        // Groups go first and the user last, because after giving up root the process may no
        // longer change its groups.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(caller, caller, caller), 0);
        ASSERT_EQ(setresuid(caller, caller, caller), 0);
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_OWNMODE);
        EXPECT_EQ(KelvoLockWinSession(cfg, 1), WIN_LOCKERR_OWNMODE);
    });
    // The caller can now open the file for reading, and it must still be refused.
    chmod(lock_file.c_str(), 0644);
    // A new child is needed, since the first one gave up root for good; the parent is still root.
    in_child([&] {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(caller, caller, caller), 0);
        ASSERT_EQ(setresuid(caller, caller, caller), 0);
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_OWNMODE);
    });
    struct stat st;
    // The refused attempts must have left the owner and the mode as they were.
    ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Root takes such a file over.
    in_child([&] { EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCK_TAKEN); });
    // The child worked on the real file, so the parent sees the result: the owner went from 64001
    // to 0 and the mode from 0644 to 0600.
    ASSERT_EQ(lstat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WinLockTest, UnsearchableDirectoryIsDenied)
{
    in_child([&] {
        set_drive(cfg, 'c', DRIVE_UNIX, DRIVE_MAP_STANDARD, (root + "/notadir.txt").c_str());
        write_file(root + "/notadir.txt", "x");
        // A path that names a regular file is disallowed as drive C.
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_DISALLOW);
        set_drive(cfg, 'c', DRIVE_UNIX, DRIVE_MAP_STANDARD, (root + "/missing").c_str());
        // A directory that does not exist gives a different code: the path is acceptable, but the
        // lock file cannot be created in it.
        EXPECT_EQ(KelvoLockWinSession(cfg, 0), WIN_LOCKERR_CREATE);
    });
}

} // namespace
