// Descriptor and stack limits, the server's signal dispositions, the
// foreground test and the record-lock set-up.
#include "bridge/bridge.h"
#include "fileserver/fileserver.h"
#include "launcher/dos.h"
#include "launcher_test_util.h"

#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <sys/capability.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using launcher_test::in_child;
using launcher_test::output_of_child;

namespace {

// Runs the launcher's start-up steps and compares what they leave behind with fixed results.
// Limits, signal dispositions, descriptors and the environment belong to the whole process, so the
// tests that change them do so in a forked child, which reports through a string or through its
// standard error and exit status. The limit and record-lock tests call no_settings_file() first in
// that child, so that a settings file on the machine cannot change the outcome. Its path table is
// static because the override receives a pointer to it, which must outlive the call.
void no_settings_file()
{
    static kelvo::fixed_paths t = kelvo::paths();
    t.settings_file = "/nonexistent/kelvo";
    kelvo::kelvo_paths_override(&t);
    kelvo::settings_reset_for_tests();
}

// One row: the limits and KELVO_MAXOPEN value (nullptr: unset) in force before set_file_limits(),
// then the two globals and the limits expected after it.
struct limit_case {
    const char* what;
    rlim_t soft, hard;
    const char* maxopen;
    bool drop_resource_cap;
    int max_udesc, vf_cache;
    rlim_t soft_after, hard_after;
};

// A target above the soft limit becomes both limits, so 64/4096 with no setting ends as 126/126
// and the hard limit comes down too. A target at or below it changes nothing: 300/4096 with "200"
// stays. In the last row the hard limit of 100 cannot be raised, so maxUDesc stays 100 while
// vfCacheSize still takes the 200 asked for.
const limit_case limit_cases[] = {
    {"unset aims at 126", 64, 4096, nullptr, false, 126, 126, 126, 126},
    {"0 aims at 126", 64, 4096, "0", false, 126, 126, 126, 126},
    {"a higher soft limit stays", 1024, 4096, nullptr, false, 1024, 1024, 1024, 4096},
    {"target above the soft limit", 300, 4096, "500", false, 500, 500, 500, 500},
    {"target below the soft limit", 300, 4096, "200", false, 300, 300, 300, 4096},
    {"failed setrlimit keeps the old limit", 100, 100, "200", true, 100, 200, 100, 100},
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.what; }

class FileLimits : public testing::TestWithParam<limit_case> {};

TEST_P(FileLimits, Rules)
{
    const limit_case& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "raising hard limits needs root";
    std::string got = in_child([&]() -> std::string {
        no_settings_file();
        if (c.maxopen)
            setenv("KELVO_MAXOPEN", c.maxopen, 1);
        else
            unsetenv("KELVO_MAXOPEN");
        struct rlimit rl {c.soft, c.hard};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return "<setrlimit>";
        // Raising a hard limit needs this capability, even for root. It is dropped only after the
        // row's own limits are set, since that step may need it as well.
        if (c.drop_resource_cap) {
            cap_t caps = cap_get_proc();
            cap_value_t v = CAP_SYS_RESOURCE;
            cap_set_flag(caps, CAP_EFFECTIVE, 1, &v, CAP_CLEAR);
            cap_set_proc(caps);
            cap_free(caps);
        }
        set_file_limits();
        getrlimit(RLIMIT_NOFILE, &rl);
        return std::to_string(maxUDesc) + " " + std::to_string(vfCacheSize) + " " + std::to_string(rl.rlim_cur) +
               " " + std::to_string(rl.rlim_max);
    });
    EXPECT_EQ(got, std::to_string(c.max_udesc) + " " + std::to_string(c.vf_cache) + " " +
                       std::to_string(c.soft_after) + " " + std::to_string(c.hard_after))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, FileLimits, testing::ValuesIn(limit_cases));

// A hard limit of exactly 16 MiB is left alone; one byte more brings it down to 16 MiB and lifts
// the soft limit from 8 MiB to the same value.
TEST(StackLimit, LoweredOnlyAbove16MiB)
{
    struct stack_case {
        rlim_t soft, hard, soft_after, hard_after;
    };
    const rlim_t mib16 = 0x1000000;
    const stack_case cases[] = {
        {8 << 20, mib16, 8 << 20, mib16},
        {8 << 20, mib16 + 1, mib16, mib16},
        {8 << 20, RLIM_INFINITY, mib16, mib16},
    };
    for (const auto& c : cases) {
        // Each row gets its own child, because a hard limit once lowered cannot be raised again
        // without privilege.
        std::string got = in_child([&] {
            no_settings_file();
            struct rlimit rl {c.soft, c.hard};
            setrlimit(RLIMIT_STACK, &rl);
            set_file_limits();
            getrlimit(RLIMIT_STACK, &rl);
            return std::to_string(rl.rlim_cur) + " " + std::to_string(rl.rlim_max);
        });
        EXPECT_EQ(got, std::to_string(c.soft_after) + " " + std::to_string(c.hard_after)) << c.hard;
    }
}

TEST(SetupSignals, Dispositions)
{
    std::string got = in_child([] {
        // Ignored beforehand, so the first "ign" below says that setup_signals() leaves an ignored
        // SIGQUIT ignored.
        signal(SIGQUIT, SIG_IGN);
        setup_signals();
        std::string out;
        auto disp = [](int sig) -> std::string {
            struct sigaction a {};
            sigaction(sig, nullptr, &a);
            // The flag has to be looked at first: it tells which of the two handler members is
            // valid, and on Linux they share storage.
            if (a.sa_flags & SA_SIGINFO)
                return a.sa_sigaction == fault_catcher ? "fault" : "info?";
            if (a.sa_handler == SIG_IGN)
                return "ign";
            if (a.sa_handler == SIG_DFL)
                return "dfl";
            return a.sa_handler == sig_catcher ? "catch" : "other";
        };
        // The order here fixes the order of the words in the expected string.
        for (int sig : {SIGQUIT, SIGWINCH, SIGTTOU, SIGTERM, SIGTSTP, SIGCHLD, SIGRTMIN + 2, SIGSEGV, SIGBUS,
                        SIGPROF, SIGHUP, SIGPWR})
            out += disp(sig) + " ";
        out += server_pid == getpid() ? "pid" : "nopid";
        return out;
    });
    EXPECT_EQ(got, "ign ign ign catch catch catch catch fault fault dfl catch catch pid");
}

TEST(SetupSignals, FaultEndsTheSessionWithInternalError)
{
    const auto [err, st] = output_of_child(2, [] {
        setup_signals();
        raise(SIGBUS);
    });
    ASSERT_NE(st, -1) << "no pipe";
    // The handler must exit by itself; a child killed by the SIGBUS would fail here.
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 1) << "a fault before the session ends ends it abnormally";
    EXPECT_NE(err.find("Internal error in"), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR:SIGBUS"), std::string::npos) << err;
}

TEST(IsForeground, BackgroundStartKeepsSigintIgnored)
{
    std::string got = in_child([] {
        signal(SIGINT, SIG_IGN);
        int a = is_foreground();
        struct sigaction s {};
        sigaction(SIGINT, nullptr, &s);
        std::string first = std::to_string(a) + (s.sa_handler == SIG_IGN ? " ign" : " other");
        // The second half starts from the default action and checks only that the call puts it
        // back; its result is not used.
        signal(SIGINT, SIG_DFL);
        is_foreground();
        sigaction(SIGINT, nullptr, &s);
        return first + (s.sa_handler == SIG_DFL ? " restored" : " changed");
    });
    EXPECT_EQ(got, "0 ign restored");
}

TEST(RlockInit, AttachFailureIsFatal)
{
    // A lock set of this test's own key without its segment: the attach
    // fails with a system error.
    const std::uint32_t low = 0x1000u + std::uint32_t(getpid()) % 0xE000u;
    // The low half runs from 0x1000 to 0xEFFF and steps over 0x7372. Process 70000 gives 0x1000 +
    // 0x3170 = 0x4170, hence the key 0x6C734170; only the low half is passed to rlSetCfg() below.
    const key_t sem_key = key_t(0x6C730000u | (low == 0x7372 ? low + 1 : low));
    // IPC_EXCL makes the call fail if the key is taken, so a set belonging to someone else is
    // never altered or removed.
    const int set = semget(sem_key, 3, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(set, 0) << std::strerror(errno);
    for (int n = 0; n < 3; ++n)
        semctl(set, n, SETVAL, 255);
    const auto [err, st] = output_of_child(2, [&] {
        no_settings_file();
        setenv("KELVO_LMC_FCNTL", "off", 1);
        rl_cfg keys{RL_CFG_KEYS, std::uint32_t(sem_key) & 0xFFFF};
        rlSetCfg(&keys);
        rlock_init();
    });
    ASSERT_NE(st, -1) << "no pipe";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 10);
    EXPECT_NE(err.find("record-lock tables could not be set up (error 1: system error)"), std::string::npos) << err;
    // A System V set outlives the processes that use it, so it has to be removed explicitly.
    semctl(set, 0, IPC_RMID);
}

TEST(RlockLogSwitch, FollowsTheLogMaskBit)
{
    FILE* f = std::tmpfile();
    logFile = f;
    dbgEnable = 0x40000000;
    rlock_log_switch(1);
    EXPECT_EQ(rlGetDebugStream(), f);
    dbgEnable = 0;
    rlock_log_switch(1);
    EXPECT_EQ(rlGetDebugStream(), nullptr);
    // This test runs in the test process itself, so the global must let go of the stream before it
    // is closed.
    logFile = nullptr;
    std::fclose(f);
}

TEST(ReopenStdDescriptors, ClosedOnesGetDevNull)
{
    std::string got = in_child([] {
        close(0);
        close(2);
        reopen_std_descriptors();
        // readlink() adds no terminator; the zeroed buffers and the byte held back supply it.
        char l0[64] = {}, l2[64] = {};
        (void)!readlink("/proc/self/fd/0", l0, sizeof l0 - 1);
        (void)!readlink("/proc/self/fd/2", l2, sizeof l2 - 1);
        return std::string(l0) + " " + l2;
    });
    EXPECT_EQ(got, "/dev/null /dev/null");
}

} // namespace
