// The main module's services: pid cache across forks, allocation failures,
// the table-full notice, the DOS version file, the boot information file.
#include "launcher/dos.h"
#include "launcher/seams.h"
#include "launcher_test_util.h"

#include "bridge/bridge.h"
#include "fileserver/fileserver.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/config.h"
#include "kelvo/winlock.h"

#include <sys/ioctl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

using launcher_test::in_child;
using launcher_test::read_file;
using launcher_test::scratch_dir;

namespace {

// Two kinds of child are forked from a process whose pid is already cached. A plain child goes on
// reporting the parent's pid, while become_background_server renews the cache, sets server_pid and
// clears foreground.
TEST(PidCache, ServerTakesItsOwnPidOtherChildrenInheritTheParents)
{
    std::string got = in_child([] {
        // Fills the cache before the inner forks; otherwise the plain child would have nothing to
        // inherit.
        pid_t session = get_pid_cached();
        std::string plain = in_child([] { return std::to_string(get_pid_cached()); });
        std::string server = in_child([] {
            become_background_server();
            bool ok = get_pid_cached() == getpid() && server_pid == getpid() && foreground == 0;
            return std::string(ok ? "own" : "wrong");
        });
        return std::to_string(session == getpid()) + " " + (plain == std::to_string(session) ? "inherited" : plain) +
               " " + server;
    });
    EXPECT_EQ(got, "1 inherited own");
}

// The Windows-session lock goes with the server into the background; its
// PID line names the server, not the foreground process that exits.
TEST(PidCache, BackgroundServerNamesItselfInTheWindowsSessionLock)
{
    scratch_dir d;
    std::string got = in_child([&] {
        session_config* cfg = KelvoConfigNew(nullptr);
        cfg->session = SESSION_WIN9X;
        // Index 2 is drive c. Its location is the directory in which the lock file is expected.
        cfg->drives[2].kind = DRIVE_UNIX;
        cfg->drives[2].location = strdup(d.path.c_str());
        if (KelvoLockWinSession(cfg, 0) != WIN_LOCK_TAKEN)
            return std::string("not locked");
        std::string lock = d.path + "/" + win_lock_file_name;
        std::string before = read_file(lock);
        std::string server = in_child([&] {
            become_background_server();
            std::string line = read_file(lock);
            // On a mismatch the line itself is returned in place of "server", so the failing
            // assertion shows what the lock file held.
            return line == "PID=" + std::to_string(getpid()) + "\n" ? std::string("server") : line;
        });
        KelvoUnlockWinSession(cfg);
        KelvoConfigFree(cfg);
        return (before == "PID=" + std::to_string(getpid()) + "\n" ? "session " : before) + server;
    });
    EXPECT_EQ(got, "session server");
}

// Counts the places where needle starts. The search resumes one character further on, so
// overlapping matches count too: "aa" is found twice in "aaa".
int count(const std::string& hay, const std::string& needle)
{
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

// Two allocations that cannot succeed must each leave a log line, but the user is told only once.
// It runs in a child because the address-space limit would otherwise stay with the test runner.
TEST(MemoryAlloc, EveryFailureLoggedOneNotice)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
#endif
#endif
    scratch_dir d;
    std::string log = d.path + "/log", err = d.path + "/err";
    std::string got = in_child([&] {
        logFile = std::fopen(log.c_str(), "w");
        dbgEnable = 0x1000;  // an X-only message reaches the log only when the log is on
        // The notice may go to either place, so stderr is sent to a file as well and the last
        // check counts over both texts together.
        if (!freopen(err.c_str(), "w", stderr))
            return std::string("<no stderr>");
        // 512 MiB of address space, below both requests, so they fail however much memory the
        // machine has.
        struct rlimit as {std::size_t{512} << 20, std::size_t{512} << 20};
        setrlimit(RLIMIT_AS, &as);
        void* a = memoryAlloc(1u << 30);
        void* keep = std::malloc(16);
        // 3u << 30 is 3221225472, which the log line shows as a signed 32-bit number: -1073741824.
        void* b = morememoryAlloc(keep, 3u << 30);
        bool old_kept = b == nullptr && keep != nullptr;
        // A failed enlargement leaves the old block allocated, as with realloc, so it still
        // belongs to the caller and is freed here.
        std::free(keep);
        std::fclose(logFile);
        std::fflush(stderr);
        return std::string(a == nullptr && old_kept ? "null" : "allocated");
    });
    ASSERT_EQ(got, "null");
    std::string l = read_file(log), e = read_file(err);
    EXPECT_EQ(count(l, "memoryAlloc 1073741824 failed errno=12\n"), 1) << l;
    EXPECT_EQ(count(l, "morememoryAlloc -1073741824 failed errno=12\n"), 1) << l;
    EXPECT_EQ(count(l + e, "Memory allocation failed"), 1) << "log: " << l << "stderr: " << e;
}

// The first call comes while the locks are not shared: it must stay silent and must not use up the
// later notice for 25. After that 24 is reported once in spite of the repeat, and 27 produces no
// record-lock notice.
TEST(NoSpaceNotify, OncePerTableOnlyForSharedLocks)
{
    testing::internal::CaptureStderr();
    rlocks_shared = 0;
    noSpaceNotify(25);
    rlocks_shared = 1;
    noSpaceNotify(24);
    noSpaceNotify(24);
    noSpaceNotify(25);
    noSpaceNotify(27);
    std::string e = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(e, "open-file table is full"), 1) << e;
    EXPECT_EQ(count(e, "file-header table is full"), 1) << e;
    EXPECT_EQ(count(e, "record-lock table is full"), 0) << e;
}

// The version is the text after DOSVER=" on the first line, cut to 11 characters, and the closing
// quote may be missing. A missing opening quote, another keyword or an empty first line gives "".
TEST(DosVersion, FirstLineRules)
{
    struct version_case {
        const char* content;
        const char* expected;
    };
    const version_case cases[] = {
        {"DOSVER=\"6.22\"\nother\n", "6.22"},
        {"DOSVER=\"123456789012345\"\n", "12345678901"},
        {"DOSVER=\"7.1\n", "7.1"},
        {"DOSVER=7.1\n", ""},
        {"VERSION=\"6.22\"\n", ""},
        {"\nDOSVER=\"6.22\"\n", ""},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        d.file("version.dos", c.content);
        // The version is kept once it has been read, so it must be dropped before each new
        // directory.
        forget_dos_version();
        EXPECT_STREQ(get_dos_version_in(d.path.c_str()), c.expected) << c.content;
    }
    scratch_dir d;
    forget_dos_version();
    EXPECT_STREQ(get_dos_version_in(d.path.c_str()), "") << "missing file";
    d.file("version.dos", "DOSVER=\"5.0\"\n");
    // A miss is not remembered: the file written after the first call is found by the second one.
    // A version that was found is kept, even when the file changes later.
    EXPECT_STREQ(get_dos_version_in(d.path.c_str()), "5.0") << "read again after a miss";
    d.file("version.dos", "DOSVER=\"6.0\"\n");
    EXPECT_STREQ(get_dos_version_in(d.path.c_str()), "5.0") << "kept once read";
    forget_dos_version();
}

TEST(PrintSlots, Emptied)
{
    // One entry in each table is made dirty first, so the loop shows that init_print_slots really
    // resets them.
    print_slot_fd[2] = 7;
    print_slot_name[4] = "x";
    init_print_slots();
    for (int i = 0; i < PRINT_SLOTS; ++i) {
        EXPECT_EQ(print_slot_fd[i], -1);
        EXPECT_EQ(print_slot_name[i], nullptr);
    }
}

TEST(CleanupExit, RemovesCompositeFilesAndExitsWithTheStatus)
{
    scratch_dir d;
    std::string ae = d.file("AUTOEXEC.BAT", "x"), cs = d.file("CONFIG.SYS", "y");
    pid_t pid = fork();
    if (pid == 0) {
        // The names are registered only in the forked child, which then leaves through
        // cleanup_exit. The parent reads the status and looks for the files after waitpid, when
        // the removal is over.
        set_composite_names(ae.c_str(), cs.c_str());
        cleanup_exit(208);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 208);
    EXPECT_NE(access(ae.c_str(), F_OK), 0);
    EXPECT_NE(access(cs.c_str(), F_OK), 0);
}

TEST(ResolveInstallDir, FallsBackUnlessReadableAndSearchable)
{
    scratch_dir d;
    // 0755 can be read and searched. 0600 lacks the search bit, so the directory must be refused
    // even if its owner asks.
    std::string ok = d.dir("var", 0755), closed = d.dir("closed", 0600);
    std::string got = in_child([&] {
        kelvo::fixed_paths t = kelvo::builtin_paths();
        // Points to a settings file that does not exist, so an installed one cannot supply
        // VARKELVO; the reset drops settings read earlier.
        t.settings_file = "/nonexistent/kelvo";
        kelvo::kelvo_paths_override(&t);
        kelvo::settings_reset_for_tests();
        // Root passes permission checks, which would make the closed directory usable. The group
        // is changed first, because after giving up uid 0 the process may no longer change it.
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return std::string("<setresuid>");
        std::string out;
        unsetenv("VARKELVO");
        out += resolve_install_dir("VARKELVO", "/usr/kelvo") + std::string(" ");
        setenv("VARKELVO", ok.c_str(), 1);
        out += resolve_install_dir("VARKELVO", "/usr/kelvo") + std::string(" ");
        setenv("VARKELVO", closed.c_str(), 1);
        out += resolve_install_dir("VARKELVO", "/usr/kelvo");
        return out;
    });
    EXPECT_EQ(got, "/usr/kelvo " + ok + " /usr/kelvo");
}

// The same request goes to a pipe twice. stream_or_ioctl answers it with an ordinary ioctl and
// finds the 3 bytes waiting; stream_ioctl insists on a stream and fails with ENOSTR.
TEST(StreamOrIoctl, PlainDescriptorsGetAPlainIoctl)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    int avail = -1;
    EXPECT_EQ(stream_or_ioctl(fds[0], FIONREAD, 0, &avail, sizeof avail), 0);
    EXPECT_EQ(avail, 3);
    // Cleared so that the value checked below can only come from the stream_ioctl call.
    errno = 0;
    EXPECT_EQ(stream_ioctl(fds[0], FIONREAD, 0, &avail, sizeof avail), -1);
    EXPECT_EQ(errno, ENOSTR);
    close(fds[0]);
    close(fds[1]);
}

} // namespace

namespace {

// KELVO_SYS_MAGIC "on" calls the bridge's hook; any other value does not.
TEST(FileServerSettings, SysMagicOnCallsTheHook)
{
    for (const char* value : {"on", "off", "yes"}) {
        scratch_dir d;
        std::string log = d.path + "/log";
        std::string got = in_child([&] {
            setenv("KELVO_SYS_MAGIC", value, 1);
            logFile = std::fopen(log.c_str(), "w");
            // Turns the log on; the hook is recognised only by the line it writes there.
            dbgEnable = 0x1000;
            read_file_server_settings();
            // Closing writes out the buffered lines before the parent reads the file, and the
            // pointer is cleared so that nothing writes to the closed stream.
            std::fclose(logFile);
            logFile = nullptr;
            return std::string("done");
        });
        ASSERT_EQ(got, "done");
        bool called = read_file(log).find("sys_magic_on\n") != std::string::npos;
        EXPECT_EQ(called, std::string(value) == "on") << value;
    }
}

} // namespace
