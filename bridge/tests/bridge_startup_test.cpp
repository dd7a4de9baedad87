// Start-up services of the bridge: argv copy, signal dispositions, the
// catcher's child records, composite files and the teardown's child list.
#include "bridge/bridge.h"
#include "bridge/tvcache.h"
#include "bridge/bxp.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The source string is changed between the save and the checks, so the test tells a copy of the
// characters from a copy of the pointers: with shared strings copy[1] would read "+x". Three
// arguments give four entries, the last one null, so a reader can walk the array without knowing
// the count.
TEST(SaveArgv, CopyIsPrivateAndNullEnded)
{
    char a0[] = "dos", a1[] = "+k", a2[] = "cfg";
    char* argv[] = {a0, a1, a2, nullptr};
    save_argv(argv, 3);
    a1[1] = 'x';
    char** copy = saved_argv();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0], "dos");
    EXPECT_STREQ(copy[1], "+k");
    EXPECT_STREQ(copy[2], "cfg");
    EXPECT_EQ(copy[3], nullptr);
}

void dummy_handler(int) {}

// Each expected value is the handler that the call before it installed, so the calls form a chain
// and cannot be reordered. The first call puts SIGUSR2 into a known state, because a disposition
// of "ignore" could have been inherited from the parent process.
TEST(SetSignal, ReturnsThePreviousHandler)
{
    set_signal(SIGUSR2, SIG_HANDLER_DEFAULT);
    EXPECT_EQ(set_signal(SIGUSR2, sig_handler_ignore()), SIG_HANDLER_DEFAULT);
    EXPECT_EQ(set_signal(SIGUSR2, dummy_handler), sig_handler_ignore());
    EXPECT_EQ(set_signal(SIGUSR2, SIG_HANDLER_DEFAULT), dummy_handler);
    // The system refuses to change the disposition of SIGKILL, so this is the error path. The
    // failure value is distinct from any handler that could have been installed before.
    EXPECT_EQ(set_signal(SIGKILL, dummy_handler), sig_handler_failed());

    sig_handler old = set_signal(SIGCHLD, dummy_handler);
    struct sigaction now {};
    // With a null new action sigaction only reads the current one. SA_NOCLDSTOP is expected for
    // SIGCHLD and not for SIGUSR2: with it a child that merely stops raises no SIGCHLD.
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDSTOP);
    set_signal(SIGUSR2, dummy_handler);
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_FALSE(now.sa_flags & SA_NOCLDSTOP);
    // Later tests in this process fork children too, so the SIGCHLD handler found at the start is
    // put back.
    set_signal(SIGCHLD, old);
    set_signal(SIGUSR2, SIG_HANDLER_DEFAULT);
}

// Returns the pid of a child that is already dead but not reaped, so the caller knows the death
// has happened and can still collect it. The caller, or the code it tests, must reap it. The child
// leaves with _exit so that it does not run the test program's exit handlers.
pid_t exited_child()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Wait until it is a zombie without reaping it.
    siginfo_t si {};
    waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
    return pid;
}

TEST(SigCatcher, RecordsOnlyAndTheDispatchReapsEveryChild)
{
    // Two deaths under one coalesced SIGCHLD: both are reaped.
    pid_t relay = exited_child();
    pid_t audio = exited_child();
    // The two children differ only in how the bridge knows them: one through audio_prog_pid, the
    // other through the child list. The checks after the dispatch depend on that difference.
    audio_prog_pid = audio;
    add_child(relay);
    // Taken after add_child, so the relay is included and the expected count afterwards is one
    // less.
    int before = child_count();
    // The handler is called as a plain function, once for both deaths. That is the coalesced case,
    // and it does not depend on when a real signal would arrive.
    sig_catcher(SIGCHLD);
    EXPECT_TRUE(peek_pending_signals() & (std::uint64_t{1} << SIGCHLD)) << "the handler only records";
    siginfo_t si{};
    // WNOWAIT leaves the zombie in place for the dispatch. With WNOHANG a return of 0 can also
    // mean that nothing has exited, so si_pid decides: it stays 0 unless the relay is still
    // waiting to be reaped.
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(relay), &si, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(si.si_pid, relay) << "nothing reaped in the handler";
    serve_signals();
    EXPECT_EQ(peek_pending_signals(), 0u);
    // The result -1 means that the process has no children at all; 0 would mean that one is still
    // running. The check therefore needs every earlier test to have reaped its own children.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left unreaped";
    EXPECT_EQ(last_dead_child_pid, relay) << "the audio server is a host program, not the last dead child";
    EXPECT_EQ(audio_prog_pid, 0) << "the audio server's pid is forgotten";
    EXPECT_EQ(child_count(), before - 1) << "the relay left the child list";
}

TEST(KelvoCleanup, RemovesNamedFilesAndForgetsThem)
{
    char dir[] = "/tmp/kelvo-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string ae = std::string(dir) + "/autoexec", cs = std::string(dir) + "/config";
    std::fclose(std::fopen(ae.c_str(), "w"));
    std::fclose(std::fopen(cs.c_str(), "w"));
    // Only the autoexec path is named. The config file exists but was never handed over, so it has
    // to survive the clean-up.
    set_composite_names(ae.c_str(), "");
    kelvo_cleanup();
    EXPECT_NE(access(ae.c_str(), F_OK), 0);
    EXPECT_EQ(access(cs.c_str(), F_OK), 0) << "an empty name is harmless";
    // A new file under the old name shows whether the second clean-up still remembers it. Deleting
    // it would remove something the session no longer owns.
    std::fclose(std::fopen(ae.c_str(), "w"));
    kelvo_cleanup();
    EXPECT_EQ(access(ae.c_str(), F_OK), 0) << "names are forgotten after one clean-up";
    unlink(ae.c_str());
    unlink(cs.c_str());
    rmdir(dir);
}

// Raised in the forked tester process, whose memory is separate: the count in the test process
// stays 0, so the tester sends its value back through a pipe.
int image_cleanups = 0;

// The teardown runs in a forked process, which keeps its effects on the session state and the
// child list out of the other tests. That process has a child of its own to be signalled, and
// reports how the child ended and how often the image hook ran.
TEST(Teardown, SignalsEveryListedChildOnceAndReleasesTheImageOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t tester = fork();
    if (tester == 0) {
        close(fds[0]);
        pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        add_child(child);
        bridge_session.cleanup_memimg = [] { ++image_cleanups; };
        bridge_about_to_exit("test");
        bridge_about_to_exit("again");
        int st = 0;
        waitpid(child, &st, 0);
        // The first value is 0 if the child ended in any way other than by a signal, so only a
        // death by SIGTERM matches the expected number.
        int got[2] = {WIFSIGNALED(st) ? WTERMSIG(st) : 0, image_cleanups};
        (void)!write(fds[1], got, sizeof got);
        _exit(0);
    }
    // With its own write end closed, the parent reads end-of-file if the tester dies before it
    // reports, and the size check fails instead of the read blocking forever.
    close(fds[1]);
    int got[2] = {-1, -1};
    ASSERT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(fds[0]);
    waitpid(tester, nullptr, 0);
    EXPECT_EQ(got[0], SIGTERM);
    EXPECT_EQ(got[1], 1) << "cleanup_memimg ran once";
}

TEST(ExitNote, NamedFileIsCreatedPrivatelyAndLinksAreNotFollowed)
{
    char dir[] = "/tmp/kelvo-note-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    // The name runs from behind "EXIT_NOTE:" to the next colon, with other fields before and after
    // it. A name that swallowed ":MORE" would make the stat below fail.
    touch_exit_note(("X=1:EXIT_NOTE:" + d + "/note:MORE").c_str());
    struct stat st;
    ASSERT_EQ(stat((d + "/note").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The directory and slash take 23 characters, so the full path has 223. Cut at 98, it keeps 75
    // of the 200 letters.
    std::string longname = d + "/" + std::string(200, 'n');
    touch_exit_note(("EXIT_NOTE:" + longname).c_str());
    EXPECT_EQ(stat(longname.substr(0, 98).c_str(), &st), 0) << "the name is cut at 98 characters";

    // The target does not exist, so an open that followed the link would create it, and the stat
    // below would succeed.
    ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
    touch_exit_note(("EXIT_NOTE:" + d + "/link").c_str());
    EXPECT_NE(stat((d + "/target").c_str(), &st), 0) << "a symbolic link is not followed";
    // Neither a null string nor an empty name has a result to check; both calls only have to
    // return.
    touch_exit_note(nullptr);
    touch_exit_note("EXIT_NOTE:");
    std::system(("rm -rf '" + d + "'").c_str());
}

TEST(SmallServices, DrivesInsideAndPrinterTimeouts)
{
    EXPECT_EQ(max_down_inside(), 3);
    set_lpt_timeouts(1, 65535, 30);
    std::uint16_t t[3];
    get_lpt_timeouts(t);
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[1], 65535);
    EXPECT_EQ(t[2], 30);
}

class Tvcache : public ::testing::Test {
protected:
    void SetUp() override
    {
        t = kelvo::builtin_paths();
        // With no settings file to read, the values come from the environment variables each test
        // sets and from the defaults.
        t.settings_file = "/nonexistent/kelvo";
        kelvo::kelvo_paths_override(&t);
        kelvo::settings_reset_for_tests();
        tvcache_reset_for_tests();
        char tmpl[] = "/tmp/tvcache_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left here would change the
        // defaults that the next test expects.
        unsetenv("KELVO_VCACHE");
        unsetenv("KELVO_VCACHE_SHARED_DRIVE");
        kelvo::settings_reset_for_tests();
        kelvo::kelvo_paths_override(nullptr);
        tvcache_reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // A file of the given mode in `dir`; its status.
    struct stat make(const std::string& dir, const char* name, mode_t mode)
    {
        std::string path = dir + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << path;
        close(fd);
        // The mode given to open is reduced by the umask; chmod sets exactly the bits the case
        // asks for.
        chmod(path.c_str(), mode);
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st;
    }
    kelvo::fixed_paths t;
    std::string root;
};

TEST_F(Tvcache, SettingsAndDefaults)
{
    struct tv_case {
        const char* vcache;
        const char* drive;
        unsigned flags;
        int shared;
    };
    // The flags are read as hexadecimal with or without "0x", and "1ff" ends up as 0xFF. Text that
    // is no number gives the default 0xF. A drive letter counts from A as 1 in either case, with
    // or without a colon, so "d" is 4 and "J" is 10; "1" is no letter and gives 0.
    const tv_case cases[] = {
        {nullptr, nullptr, 0xF, 0}, {"3", "d", 0x3, 4}, {"0x1f", "C:", 0x1F, 3}, {"zz", "1", 0xF, 0},
        {"1ff", "J", 0xFF, 10},
    };
    for (const auto& c : cases) {
        // Unsetting matters as much as setting: otherwise a case with a null value would see the
        // text of the case before it.
        c.vcache ? setenv("KELVO_VCACHE", c.vcache, 1) : unsetenv("KELVO_VCACHE");
        c.drive ? setenv("KELVO_VCACHE_SHARED_DRIVE", c.drive, 1) : unsetenv("KELVO_VCACHE_SHARED_DRIVE");
        init_tvcache(root.c_str(), 8);
        EXPECT_EQ(tvcache_flags, c.flags) << (c.vcache ? c.vcache : "unset");
        EXPECT_EQ(tvcache_shared_drive, c.shared) << (c.drive ? c.drive : "unset");
    }
    // Without a personal drive caching is off.
    unsetenv("KELVO_VCACHE");
    init_tvcache("", 0);
    EXPECT_EQ(tvcache_flags, 0u);
    init_tvcache("/nonexistent/home", 8);
    EXPECT_EQ(tvcache_flags, 0u);
}

TEST_F(Tvcache, RepliesFollowTheDriveTheModeAndTheSetting)
{
    // Bit 0x2 separates the two write cases: 0xF contains it, so a writable file is cached, while
    // 0xD (binary 1101) does not, so the same file gets 0 and only the read-only one gets 0xD.
    struct ctl_case {
        const char* vcache;
        int drive;
        mode_t mode;
        unsigned ctl;
    } cases[] = {
        {nullptr, 8, 0444, 0xF},     // personal drive, read-only
        {nullptr, 8, 0644, 0xF},     // write caching allowed by 0xF
        {"d", 8, 0644, 0},           // a write bit without write caching
        {"d", 8, 0444, 0xD},
        {"0", 8, 0444, 0},           // caching off
        {nullptr, 3, 0444, 0},       // neither personal nor shared drive
        {nullptr, 10, 0444, 0xF},    // the shared drive J:
    };
    setenv("KELVO_VCACHE_SHARED_DRIVE", "J", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vcache ? c.vcache : "default") + " drive " + std::to_string(c.drive));
        tvcache_reset_for_tests();
        c.vcache ? setenv("KELVO_VCACHE", c.vcache, 1) : unsetenv("KELVO_VCACHE");
        init_tvcache(root.c_str(), 8);
        tvcache_set_drive(c.drive);
        struct stat st = make(root, "F.TXT", c.mode);
        dxs_frame reply{};
        // A value that no case expects, so a result of 0 must have been written by cache_ctrl and
        // not simply left over.
        reply.cache_ctl = 0x77;
        cache_ctrl("F.TXT", st, reply);
        EXPECT_EQ(reply.cache_ctl, c.ctl);
        EXPECT_EQ(reply.drvNum, c.ctl ? 1 : 0) << "the personal home is file system 1";
        EXPECT_EQ(reply.versNum, 0);
        EXPECT_EQ(reply.offset, static_cast<std::uint32_t>(st.st_ino));
    }
}

TEST_F(Tvcache, DeletesRaiseTheVersionAndDevicesAreNumbered)
{
    init_tvcache(root.c_str(), 8);
    tvcache_set_drive(8);
    struct stat st = make(root, "A.TXT", 0444);
    dxs_frame reply{};
    // Each delete raises the version of this inode by one, so a guest that still holds data of the
    // deleted file sees a different number when the inode is used again.
    tvcache_delete("A.TXT", st);
    cache_ctrl("A.TXT", st, reply);
    EXPECT_EQ(reply.versNum, 1);
    tvcache_delete("A.TXT", st);
    cache_ctrl("A.TXT", st, reply);
    EXPECT_EQ(reply.versNum, 2);

    // Files on another file system get their own number.
    struct stat shm {};
    if (stat("/dev/shm", &shm) == 0 && shm.st_dev != st.st_dev) {
        // Only the device number is replaced. The inode is the one whose version is already 2, so
        // the expected version 0 shows that versions are kept per device and inode together.
        struct stat other = st;
        other.st_dev = shm.st_dev;
        cache_ctrl("B.TXT", other, reply);
        EXPECT_EQ(reply.drvNum, 2);
        EXPECT_EQ(reply.versNum, 0) << "the same inode on another file system";
    }
    // The table holds 32 devices: the 33rd gets file system 0 and control 0.
    for (dev_t d = 1000; tvcache_fsid(d) != 0; ++d) {
    }
    EXPECT_EQ(tvcache_fsid(st.st_dev), 1) << "known devices keep their number";
    struct stat fresh = st;
    // The loop above started at 1000, so 999 cannot be in the table, which is full by now.
    fresh.st_dev = 999;
    cache_ctrl("C.TXT", fresh, reply);
    EXPECT_EQ(reply.cache_ctl, 0);
    EXPECT_EQ(reply.drvNum, 0);
    EXPECT_EQ(reply.versNum, 0);

    // An inode the reply cannot carry in 32 bits is never cached.
    struct stat wide = st;
    // Cut to 32 bits this inode would be 5 and could be confused with the real inode 5 on the same
    // device.
    wide.st_ino = static_cast<ino_t>(0x100000005ull);
    cache_ctrl("D.TXT", wide, reply);
    EXPECT_EQ(reply.cache_ctl, 0);
}

} // namespace
