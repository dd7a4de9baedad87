// UEXEC, UWAIT and UKILL through the dispatcher with real programs.
#include "bridge/alarm.h"
#include "bridge/bridge.h"
#include "bridge/uexec.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/tests/dxs_fixture.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The request block: program, arguments (argument 0 first), environment.
struct exec_block {
    std::string bytes;
    std::uint32_t env_start = 0;

    // Each string goes in with its NUL. {sh, sh, -c, exit 5} with {A=1} takes 3 + 3 + 3 + 7 = 16
    // bytes of arguments and 4 of environment: env_start is 16 and the size 20. Without an
    // environment env_start equals the size.
    exec_block(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        for (const std::string& a : args)
            bytes += a + '\0';
        env_start = std::uint32_t(bytes.size());
        for (const std::string& e : env)
            bytes += e + '\0';
    }
};

std::string slurp(const std::string& p)
{
    // Read through the stream buffer to its end, since files under /proc report a size of 0; a
    // file that cannot be opened gives an empty string.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Uexec : public DxsTest {
protected:
    std::string dir;
    std::string saved_path;

    void SetUp() override
    {
        DxsTest::SetUp();
        // The block comes in the DOS code page; programs get the host's.
        unix_table = ctb_get_table("UTF-8", KELVO_CTB_DIR);
        dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
        ASSERT_TRUE(unix_table && dos_table) << "tables in " << KELVO_CTB_DIR;
        std::snprintf(unix_table_name, sizeof unix_table_name, "UTF-8");
        std::snprintf(dos_table_name, sizeof dos_table_name, "pc437");
        set_cvt_source(1);
        uexec_reset_for_tests();
        install_uexec_handlers();
        char tmpl[] = "/tmp/uexec_XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir = tmpl;
        if (const char* p = std::getenv("PATH"))
            saved_path = p;
    }
    void TearDown() override
    {
        // Nothing started here outlives the test.
        for (int i = 0; i < 40; ++i) {
            // Collects kept programs until UWAIT has none left and refuses; 40 is a bound above
            // the 16 that can be kept at once.
            dxs_request rq(UWAIT);
            rq.h().mode = 1;
            if (send(rq).res != SUCCESS)
                break;
        }
        uexec_reset_for_tests();
        snooze_reset_for_tests();
        ::setenv("PATH", saved_path.c_str(), 1);
        ::unsetenv("FOO");
        ::unsetenv("ONUNIX");
        std::filesystem::remove_all(dir);
        // Nulled as well as released, so that no later test translates with a freed table.
        for (ctb_table** t : {&unix_table, &dos_table}) {
            if (*t)
                ctb_release_table(*t);
            *t = nullptr;
        }
        DxsTest::TearDown();
    }

    // size and env_start describe the whole block and go with its first frame; later frames pass
    // 0. The reply is returned by reference, so a caller that sends again takes a copy.
    const dxs_frame& frame(std::uint8_t xmit, const std::string& text, std::uint32_t size, std::uint32_t env_start,
                           std::uint16_t mode)
    {
        dxs_request rq(UEXEC, xmit);
        rq.text(text.data(), text.size());
        rq.h().f_size = size;
        rq.h().offset = env_start;
        rq.h().mode = mode;
        return send(rq);
    }
    // A single-frame UEXEC: the pid, or 0 with the reply's result 22.
    pid_t start(const exec_block& b, std::uint16_t mode = 1)
    {
        // Mode 1 keeps the program for a UWAIT, mode 0 lets it run unattended.
        const dxs_frame& r = frame(XMIT_NEW, b.bytes, std::uint32_t(b.bytes.size()), b.env_start, mode);
        if (r.res != SUCCESS) {
            EXPECT_EQ(r.res, NO_SESSION);
            EXPECT_EQ(r.f_size, 0u);
            return 0;
        }
        return pid_t(r.f_size);
    }
    // Mode 1 waits until a kept program ends; mode 0 gives up after a while and answers pid 0.
    // f_size is the pid, b_cnt how it ended: the exit code, or 0x100 plus the signal's number.
    dxs_frame wait(std::uint16_t mode = 1)
    {
        dxs_request rq(UWAIT);
        rq.h().mode = mode;
        return send(rq);
    }
    // Hides the system's kill inside the tests, which write ::kill when they mean that one. The
    // signal goes in fdsc, numbered as the guest's system does.
    std::uint8_t kill(pid_t pid, std::uint16_t sig)
    {
        dxs_request rq(UKILL);
        rq.h().f_size = std::uint32_t(pid);
        rq.h().fdsc = sig;
        return send(rq).res;
    }
    // The environment of a running program, each entry followed by a line
    // end (and one before the first).
    std::string env_of(const exec_block& b)
    {
        const pid_t pid = start(b);
        EXPECT_GT(pid, 0);
        std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
        // With a line end on both sides of each entry, a search for "\nFOO=" cannot match the tail
        // of a longer name.
        std::replace(env.begin(), env.end(), '\0', '\n');
        EXPECT_EQ(kill(pid, 9), SUCCESS);
        EXPECT_EQ(wait().f_size, std::uint32_t(pid));
        return "\n" + env;
    }
};

TEST_F(Uexec, ProgramsRunAndTheirExitCodesComeBack)
{
    const pid_t ls = start(exec_block({"ls", "ls", "-l", dir}));
    ASSERT_GT(ls, 0);
    dxs_frame w = wait();
    EXPECT_EQ(w.res, SUCCESS);
    EXPECT_EQ(w.f_size, std::uint32_t(ls));
    EXPECT_EQ(w.b_cnt, 0);

    const pid_t sh = start(exec_block({"sh", "sh", "-c", "exit 3"}));
    ASSERT_GT(sh, 0);
    w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(sh));
    EXPECT_EQ(w.b_cnt, 3);

    // A program that cannot be executed ends with exit code 1.
    const pid_t none = start(exec_block({"no-such-program-here", "x"}));
    // The start itself succeeds: the pid is known before the exec fails, and the failure comes
    // back as the exit code.
    ASSERT_GT(none, 0);
    w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(none));
    EXPECT_EQ(w.b_cnt, 1);

    // Nothing is kept any more; an unattended program is never waited for.
    w = wait();
    EXPECT_EQ(w.res, INVALID_FUNCTION);
    EXPECT_EQ(w.f_size, 0xFFFFFFFFu);
    ASSERT_GT(start(exec_block({"true", "true"}), 0), 0);
    EXPECT_EQ(wait().res, INVALID_FUNCTION);
}

TEST_F(Uexec, ArgumentsAndEnvironmentAreTranslatedToTheHostCodeSet)
{
    // 0x81 and 0xE1 are u-umlaut and sharp s in code page 437.
    const std::string script = "printf '%s|%s' \"$1\" \"$WORD\" > " + dir + "/out";
    // After -c the shell takes x as $0 and the next word as $1. The literal is split before the e,
    // which would otherwise be read as part of the hex escape.
    const pid_t pid = start(exec_block({"sh", "sh", "-c", script, "x", "gr\x81n"}, {"WORD=Stra\xe1" "e"}));
    ASSERT_GT(pid, 0);
    const dxs_frame w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(pid));
    EXPECT_EQ(w.b_cnt, 0);
    EXPECT_EQ(slurp(dir + "/out"), "gr\xc3\xbcn|Stra\xc3\x9f" "e");
}

TEST_F(Uexec, TheProgramGetsNothingOfTheServer)
{
    // Its own process group, /dev/null as standard input and output, no
    // other descriptor; read while it runs.
    const pid_t pid = start(exec_block({"sleep", "sleep", "1000"}));
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(getpgid(pid), pid) << "a process group of its own";
    // Looked at once it sleeps: before that the child is still letting the
    // server's descriptors go, and then the loader opens its libraries.
    auto sleeping = [&] {
        // The first field is the number of the system call the process is blocked in. While it
        // runs the file says "running", which is no number and counts as not sleeping.
        std::ifstream in(proc + "/syscall");
        long number = -1;
        in >> number;
        return number == SYS_nanosleep || number == SYS_clock_nanosleep;
    };
    // At most 5000 turns of 2 ms, about 10 seconds; poll without descriptors is only a delay.
    for (int i = 0; i < 5000 && !sleeping(); ++i)
        poll(nullptr, 0, 2);
    ASSERT_TRUE(sleeping());
    const std::vector<std::string> want{"0:/dev/null", "1:/dev/null", "2:/dev/null"};
    auto descriptors = [&] {
        std::vector<std::string> fds;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
            fds.push_back(e.path().filename().string() + ":" + std::filesystem::read_symlink(e.path(), ec).string());
        std::sort(fds.begin(), fds.end());
        return fds;
    };
    EXPECT_EQ(descriptors(), want);
    EXPECT_EQ(kill(pid, 9), SUCCESS);
    EXPECT_EQ(wait().f_size, std::uint32_t(pid));
}

TEST_F(Uexec, SignalsReachOnlyProgramsThisServerStarted)
{
    const pid_t sleeper = start(exec_block({"sleep", "sleep", "1000"}));
    ASSERT_GT(sleeper, 0);
    // A UWAIT in mode 0 while it runs ends with pid 0 (after its alarm).
    dxs_frame w = wait(0);
    EXPECT_EQ(w.res, SUCCESS);
    EXPECT_EQ(w.f_size, 0u);
    EXPECT_EQ(w.b_cnt, 0);

    // Signal 0 just probes, and the system would allow it for the test's own pid; the refusal
    // shows the pid is looked up among the started programs.
    EXPECT_EQ(kill(getpid(), 0), INVALID_FUNCTION) << "not a program this server started";
    EXPECT_EQ(kill(getppid(), 0), INVALID_FUNCTION);
    // To the system call, 0 means the caller's process group and -1 every process it may signal,
    // so both must be refused before they get there.
    EXPECT_EQ(kill(0, 9), INVALID_FUNCTION);
    EXPECT_EQ(kill(-1, 9), INVALID_FUNCTION);
    EXPECT_EQ(kill(sleeper, 200), INVALID_FUNCTION) << "a signal the system does not have";
    EXPECT_EQ(kill(sleeper, 0), SUCCESS);
    EXPECT_EQ(kill(sleeper, 9), SUCCESS);
    w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(sleeper));
    EXPECT_EQ(w.b_cnt, 0x109);
    EXPECT_EQ(kill(sleeper, 9), INVALID_FUNCTION) << "reaped: no longer ours";

    // SIGTERM is the system's 15 too; SIGUSR1 is 16 there.
    const pid_t other = start(exec_block({"sleep", "sleep", "1000"}));
    ASSERT_GT(other, 0);
    // The number is translated on the way in and back: 16 is 0x10, so 0x110. On x86 Linux SIGUSR1
    // is 10, which untranslated would read 0x10A.
    EXPECT_EQ(kill(other, 16), SUCCESS);
    EXPECT_EQ(wait().b_cnt, 0x110);
}

// The server's SIGCHLD path reaps a kept program before any UWAIT: its
// status is kept for the UWAIT all the same.
TEST_F(Uexec, AnEndReapedByTheServerIsKeptForUwait)
{
    const pid_t pid = start(exec_block({"sh", "sh", "-c", "exit 7"}));
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the process unreaped, so reap_children has it to find.
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0) << "ended, not yet reaped";
    reap_children();
    // Signal 0 still succeeds on an ended process nobody has reaped; -1 shows it is gone.
    EXPECT_EQ(::kill(pid, 0), -1) << "reaped";
    const dxs_frame w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(pid));
    EXPECT_EQ(w.b_cnt, 7);
}

TEST_F(Uexec, SixteenProgramsAtMost)
{
    std::vector<pid_t> started;
    for (int i = 0; i < UEXEC_SLOTS; ++i) {
        const pid_t pid = start(exec_block({"sleep", "sleep", "1000"}));
        ASSERT_GT(pid, 0) << i;
        started.push_back(pid);
    }
    EXPECT_EQ(start(exec_block({"true", "true"})), 0) << "the seventeenth";
    for (pid_t pid : started)
        EXPECT_EQ(kill(pid, 9), SUCCESS);
    // The order in which the ends are reported is left open, so the signal is checked and not the
    // pid. Each UWAIT frees one slot.
    for (std::size_t i = 0; i < started.size(); ++i)
        EXPECT_EQ(wait().b_cnt, 0x109);
    EXPECT_GT(start(exec_block({"true", "true"})), 0) << "slots are free again";
}

TEST_F(Uexec, TheEnvironmentIsMerged)
{
    ::setenv("FOO", "server", 1);
    ::unsetenv("PATH");
    ::unsetenv("ONUNIX");
    // An entry with an empty value removes the server's FOO; one without an equals sign is passed
    // on as it is. PATH and ONUNIX, set by neither side, get defaults.
    std::string env = env_of(exec_block({"sleep", "sleep", "1000"}, {"FOO=", "BAR=guest", "NOEQUALS"}));
    EXPECT_EQ(env.find("\nFOO="), std::string::npos) << env;
    EXPECT_NE(env.find("\nBAR=guest\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nNOEQUALS\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH=/bin:/usr/bin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nONUNIX=KELVO386\n"), std::string::npos) << env;

    // The server's and the block's values win over the defaults; the
    // program is found along the PATH it gets.
    ::setenv("ONUNIX", "mine", 1);
    env = env_of(exec_block({"sleep", "sleep", "1000"}, {"FOO=guest", "PATH=/nonexistent:/bin"}));
    EXPECT_NE(env.find("\nFOO=guest\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nONUNIX=mine\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH=/nonexistent:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("ONUNIX=KELVO386"), std::string::npos) << env;
}

TEST_F(Uexec, FramesAreAssembledAndCheckedAgainstTheirCounts)
{
    // 20 bytes, sent as 4 + 6 + 10; the environment starts at 16.
    const exec_block b({"sh", "sh", "-c", "exit 5"}, {"A=1"});
    const std::uint32_t size = std::uint32_t(b.bytes.size());
    // First, middle and last frames make one block.
    dxs_frame r = frame(XMIT_NEW_MTF, b.bytes.substr(0, 4), size, b.env_start, 1);
    // A frame that does not finish the block is accepted with all ones in place of a pid.
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.f_size, 0xFFFFFFFFu);
    r = frame(XMIT_EXT_MTF, b.bytes.substr(4, 6), 0, 0, 1);
    EXPECT_EQ(r.res, SUCCESS);
    r = frame(XMIT_EXT, b.bytes.substr(10), 0, 0, 1);
    ASSERT_EQ(r.res, SUCCESS);
    const pid_t pid = pid_t(r.f_size);
    const dxs_frame w = wait();
    EXPECT_EQ(w.f_size, std::uint32_t(pid));
    EXPECT_EQ(w.b_cnt, 5);

    // Each row breaks one rule, with size 20 and env_start 16. size + 1 puts the environment at
    // 21, past the end. env_start - 2 is 14, and the byte before it is the space in "exit 5", not
    // a NUL. The block cut to size - 1 loses the last NUL, after A=1. An env_start of 0 leaves no
    // room for a program name.
    struct row {
        const char* what;
        std::vector<std::pair<std::uint8_t, std::string>> frames;
        std::uint32_t size, env_start;
    } rows[] = {
        {"a last frame with no first", {{XMIT_EXT, b.bytes}}, size, b.env_start},
        {"a middle frame with no first", {{XMIT_EXT_MTF, b.bytes}}, size, b.env_start},
        {"more than the announced size", {{XMIT_NEW_MTF, b.bytes}, {XMIT_EXT, "x"}}, size, b.env_start},
        {"one frame larger than its size", {{XMIT_NEW, b.bytes}}, size - 1, b.env_start},
        {"an environment beyond the size", {{XMIT_NEW, b.bytes}}, size, size + 1},
        {"arguments not ending at the environment", {{XMIT_NEW, b.bytes}}, size, b.env_start - 2},
        {"an environment string without its end", {{XMIT_NEW, b.bytes.substr(0, size - 1)}}, size - 1, b.env_start},
        {"no arguments", {{XMIT_NEW, b.bytes}}, size, 0},
    };
    for (const row& rw : rows) {
        std::uint8_t res = SUCCESS;
        // The counts go out with the first frame alone; res ends as the answer to the last one.
        for (std::size_t i = 0; i < rw.frames.size(); ++i)
            res = frame(rw.frames[i].first, rw.frames[i].second, i == 0 ? rw.size : 0, i == 0 ? rw.env_start : 0, 1).res;
        EXPECT_EQ(res, NO_SESSION) << rw.what;
        EXPECT_EQ(reply().f_size, 0u) << rw.what;
    }
    // The refused block is gone: a last frame now has no first.
    EXPECT_EQ(frame(XMIT_EXT, "x", 0, 0, 1).res, NO_SESSION);
    EXPECT_EQ(wait().res, INVALID_FUNCTION) << "nothing was started";
}

TEST(EnvNameEqual, NamesAgreeUpToTheirEqualsSign)
{
    EXPECT_TRUE(env_name_equal("PATH=/bin", "PATH=/usr/bin"));
    EXPECT_TRUE(env_name_equal("PATH=", "PATH=x"));
    EXPECT_FALSE(env_name_equal("PATH=/bin", "PATHX=/bin"));
    // Identical strings without an equals sign do not match: neither has a name that ends in one.
    EXPECT_FALSE(env_name_equal("PATH", "PATH"));
    EXPECT_FALSE(env_name_equal("A=1", "B=1"));
}

} // namespace
