// Start-up services of the bridge: argv copy, signal dispositions, the
// catcher's child records, composite files and the teardown's child list.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

TEST(SetSignal, ReturnsThePreviousHandler)
{
    set_signal(SIGUSR2, SIG_HANDLER_DEFAULT);
    EXPECT_EQ(set_signal(SIGUSR2, sig_handler_ignore()), SIG_HANDLER_DEFAULT);
    EXPECT_EQ(set_signal(SIGUSR2, dummy_handler), sig_handler_ignore());
    EXPECT_EQ(set_signal(SIGUSR2, SIG_HANDLER_DEFAULT), dummy_handler);
    EXPECT_EQ(set_signal(SIGKILL, dummy_handler), sig_handler_failed());

    sig_handler old = set_signal(SIGCHLD, dummy_handler);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDSTOP);
    set_signal(SIGUSR2, dummy_handler);
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_FALSE(now.sa_flags & SA_NOCLDSTOP);
    set_signal(SIGCHLD, old);
    set_signal(SIGUSR2, SIG_HANDLER_DEFAULT);
}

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
    audio_prog_pid = audio;
    add_child(relay);
    int before = child_count();
    sig_catcher(SIGCHLD);
    EXPECT_TRUE(peek_pending_signals() & (std::uint64_t{1} << SIGCHLD)) << "the handler only records";
    siginfo_t si{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(relay), &si, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(si.si_pid, relay) << "nothing reaped in the handler";
    serve_signals();
    EXPECT_EQ(peek_pending_signals(), 0u);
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
    set_composite_names(ae.c_str(), "");
    kelvo_cleanup();
    EXPECT_NE(access(ae.c_str(), F_OK), 0);
    EXPECT_EQ(access(cs.c_str(), F_OK), 0) << "an empty name is harmless";
    std::fclose(std::fopen(ae.c_str(), "w"));
    kelvo_cleanup();
    EXPECT_EQ(access(ae.c_str(), F_OK), 0) << "names are forgotten after one clean-up";
    unlink(ae.c_str());
    unlink(cs.c_str());
    rmdir(dir);
}

int image_cleanups = 0;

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
        int got[2] = {WIFSIGNALED(st) ? WTERMSIG(st) : 0, image_cleanups};
        (void)!write(fds[1], got, sizeof got);
        _exit(0);
    }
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
    touch_exit_note(("X=1:EXIT_NOTE:" + d + "/note:MORE").c_str());
    struct stat st;
    ASSERT_EQ(stat((d + "/note").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string longname = d + "/" + std::string(200, 'n');
    touch_exit_note(("EXIT_NOTE:" + longname).c_str());
    EXPECT_EQ(stat(longname.substr(0, 98).c_str(), &st), 0) << "the name is cut at 98 characters";

    ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
    touch_exit_note(("EXIT_NOTE:" + d + "/link").c_str());
    EXPECT_NE(stat((d + "/target").c_str(), &st), 0) << "a symbolic link is not followed";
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

TEST(InitTvcache, SettingsAndDefaults)
{
    struct tv_case {
        const char* vcache;
        const char* drive;
        unsigned flags;
        int shared;
    };
    const tv_case cases[] = {
        {nullptr, nullptr, 0xF, 0}, {"3", "d", 0x3, 4}, {"0x1f", "C:", 0x1F, 3}, {"zz", "1", 0xF, 0},
    };
    kelvo::fixed_paths t = kelvo::builtin_paths();
    t.settings_file = "/nonexistent/kelvo";
    kelvo::kelvo_paths_override(&t);
    kelvo::settings_reset_for_tests();
    for (const auto& c : cases) {
        c.vcache ? setenv("KELVO_VCACHE", c.vcache, 1) : unsetenv("KELVO_VCACHE");
        c.drive ? setenv("KELVO_VCACHE_SHARED_DRIVE", c.drive, 1) : unsetenv("KELVO_VCACHE_SHARED_DRIVE");
        init_tvcache();
        EXPECT_EQ(tvcache_flags, c.flags) << (c.vcache ? c.vcache : "unset");
        EXPECT_EQ(tvcache_shared_drive, c.shared) << (c.drive ? c.drive : "unset");
    }
    unsetenv("KELVO_VCACHE");
    unsetenv("KELVO_VCACHE_SHARED_DRIVE");
    kelvo::settings_reset_for_tests();
    kelvo::kelvo_paths_override(nullptr);
}

} // namespace
