// The log facility: the variable's syntax, opening rules, headers, rotation
// and the SIGPWR toggle of a running child.
#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/signals.h"
#include "txd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Created and deleted by LogWorld, so nothing that builds a path from it, home() included, may run
// before the environment's SetUp.
txdfix::tempdir* world;
kelvo::fixed_paths test_paths;
// test_paths keeps a pointer into this string, so it must not change or go away while the override
// is in place.
std::string settings_path;

std::string home() { return (world->path / "home").string(); }

class LogWorld : public ::testing::Environment {
public:
    void SetUp() override
    {
        world = new txdfix::tempdir;
        fs::create_directories(world->path / "home");
        setenv("HOME", home().c_str(), 1);
        // Both home variables name the same temporary directory, so the expected paths hold
        // whichever of the two is read.
        setenv("KELVO_ROOT_HOME", home().c_str(), 1);
        // No file is made at this path, so no setting from the machine's own file can reach the
        // tests.
        settings_path = (world->path / "no-settings").string();
        test_paths = kelvo::builtin_paths();
        test_paths.settings_file = settings_path.c_str();
        kelvo::kelvo_paths_override(&test_paths);
    }
    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        delete world;
    }
};
// Initialising this variable registers the environment before the tests start. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* env = ::testing::AddGlobalTestEnvironment(new LogWorld);

// A file that can't be opened gives an empty string, the same as an empty file. Tests that must
// tell the two apart check fs::exists.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Standard error sent to a file for the life of the object.
struct captured_stderr {
    std::string path = (world->path / "stderr.txt").string();
    // Member initialisers run before the constructor body, so this duplicate still refers to the
    // original standard error.
    int saved = dup(2);
    captured_stderr()
    {
        // Text already buffered belongs to the old target and must leave before descriptor 2 is
        // switched.
        std::fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the descriptor is replaced. The stream object stays the same, so tests can still
        // compare logFile with stderr.
        dup2(fd, 2);
        close(fd);
    }
    std::string text() const
    {
        std::fflush(stderr);
        return read_file(path);
    }
    ~captured_stderr()
    {
        // Flushed before the descriptor is put back, or captured text still in the buffer would
        // come out on the real standard error.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_reset();
        logFile = nullptr;
        dbgEnable = 0;
        unsetenv("DOS_LOG");
        unsetenv("KELVO_MAX_LOG_SIZE");
        // A dos.log left by an earlier test would count as an existing file when the next log is
        // opened.
        for (const auto& e : fs::directory_iterator(home()))
            fs::remove_all(e.path());
    }
    void TearDown() override
    {
        log_reset();
        unsetenv("DOS_LOG");
        unsetenv("KELVO_MAX_LOG_SIZE");
    }
    // Null leaves DOS_LOG unset, while "" sets it to an empty value. The two differ: unset gives
    // no log, empty gives the default file with mask ffff.
    void setup(const char* value)
    {
        if (value)
            setenv("DOS_LOG", value, 1);
        log_setup("DOS_LOG", "dos.log", 0xffff, &logFile, &dbgEnable, nullptr, "dos");
    }
};

// Calls log_parse directly and compares its three outputs. Take "+_1000:@trace": "+" sets
// start_off to 1, "_" asks for the process id, 1000 is the mask and "@trace" is a name under the
// home directory. The result is home()/trace followed by the id. The underscore counts only as a
// prefix: "/tmp/a_b" gets no id.
TEST_F(Log, VariableSyntax)
{
    std::string pid = std::to_string(getpid());
    std::string p100 = "/" + std::string(99, 'p');
    // 80 characters fill the buffer by themselves, so with any home directory in front the name
    // can't fit.
    std::string long_rel(80, 'r');
    struct row {
        const char* value;
        std::uint32_t mask;
        std::string file;  // empty: standard error
        int start_off;
    } rows[] = {
        {"", 0xffff, home() + "/dos.log", 0},
        {"ffff", 0xffff, home() + "/dos.log", 0},
        {"1000:-", 0x1000, "", 0},
        {"+_1000:@trace", 0x1000, home() + "/trace" + pid, 1},
        {"/tmp/d.log", 0xffff, "/tmp/d.log", 0},
        {"1000:/tmp/a_b", 0x1000, "/tmp/a_b", 0},
        {"1aB0", 0x1ab0, home() + "/dos.log", 0},
        {"A000", 0xffff, home() + "/dos.log", 0},        // an upper-case start ends the parse
        {"@//sub/x", 0xffff, home() + "/sub/x", 0},
        {"-:3", 0x3, "", 0},
        {"ffff:/a:/b", 0xffff, "/a", 0},                  // at most two fields
        {"10:20:30", 0x20, home() + "/dos.log", 0},      // the second mask wins, then the parse stops
        {":/x", 0xffff, home() + "/dos.log", 0},          // ":" where a field should start
        {"_/x_y", 0xffff, "/x_y" + pid, 0},
        {"+", 0xffff, home() + "/dos.log", 1},
    };
    for (const auto& r : rows) {
        setenv("DOS_LOG", r.value, 1);
        // Room for 80 characters and the terminator. The rows under home() need a temporary
        // directory short enough for the whole path to fit.
        char buf[81] = "";
        // No row expects mask 0 or start_off -1, so an output that log_parse leaves unwritten
        // fails the comparison.
        std::uint32_t mask = 0;
        int start_off = -1;
        log_parse("DOS_LOG", "dos.log", 0xffff, buf, sizeof buf, &mask, &start_off);
        EXPECT_EQ(mask, r.mask) << r.value;
        EXPECT_EQ(std::string(buf), r.file) << r.value;
        EXPECT_EQ(start_off, r.start_off) << r.value;
    }

    // A path field is cut to 80 characters.
    setenv("DOS_LOG", p100.c_str(), 1);
    char buf[81];
    std::uint32_t mask;
    int off;
    log_parse("DOS_LOG", "dos.log", 0xffff, buf, sizeof buf, &mask, &off);
    // An absolute path that is too long is shortened, not refused: the slash and the first 79 of
    // the 99 letters remain.
    EXPECT_EQ(std::string(buf), p100.substr(0, 80));
    // The process id is appended only when it still fits.
    std::string p78 = p100.substr(0, 78);
    // The 78-character path leaves two free places. An id of three or more digits is left out
    // whole, not cut to its first two digits.
    setenv("DOS_LOG", ("_" + p78).c_str(), 1);
    log_parse("DOS_LOG", "dos.log", 0xffff, buf, sizeof buf, &mask, &off);
    EXPECT_EQ(std::string(buf), pid.size() <= 2 ? p78 + pid : p78);
    // A relative name too long with the home directory disables the log.
    setenv("DOS_LOG", ("@" + long_rel).c_str(), 1);
    log_parse("DOS_LOG", "dos.log", 0xffff, buf, sizeof buf, &mask, &off);
    // The mask is what tells a disabled log from one on standard error, since both have an empty
    // name: "1000:-" keeps mask 1000, this case gives 0.
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(std::string(buf), "");
}

TEST_F(Log, UnsetVariableMeansNoLog)
{
    setup(nullptr);
    EXPECT_EQ(logFile, nullptr);
    EXPECT_EQ(dbgEnable, 0u);
    // Capturing starts after setup, so the header expected below can only come from the toggle.
    captured_stderr err;
    log_printf("nothing %d\n", 1);
    log_toggle_onoff();  // a header with mask 0 on standard error
    EXPECT_EQ(err.text(), "Log of 'dos' (mask=0)\n");
}

// The header alone is 25 bytes, well past the limit of 10, so a log in a file would be due for
// rotation at the flush.
TEST_F(Log, StandardErrorLogIsNeverClosedOrRotated)
{
    setenv("KELVO_MAX_LOG_SIZE", "10", 1);
    // Must come before setup, which writes the header as soon as it opens the log.
    captured_stderr err;
    setup("1000:-");
    EXPECT_EQ(logFile, stderr);
    EXPECT_EQ(dbgEnable, 0x1000u);
    log_printf("%s\n", "a line longer than ten bytes");
    log_flush();
    log_toggle_onoff();
    EXPECT_EQ(logFile, nullptr);
    EXPECT_EQ(dbgEnable, 0u);
    // F_GETFD fails with -1 on a closed descriptor, so this shows that switching the log off left
    // descriptor 2 open.
    EXPECT_GE(fcntl(2, F_GETFD), 0);
    std::fputs("still open\n", stderr);
    EXPECT_EQ(err.text(), "Log of 'dos' (mask=1000)\na line longer than ten bytes\nstill open\n");
}

TEST_F(Log, StartOffOpensNothingUntilTheFirstToggle)
{
    std::string path = home() + "/dos.log";
    std::vector<int> told;
    // The callback is a lambda without captures, so it can reach the test's vector only through a
    // static variable.
    static std::vector<int>* seen;
    seen = &told;
    setenv("DOS_LOG", "+ffff", 1);
    log_setup("DOS_LOG", "dos.log", 0xffff, &logFile, &dbgEnable, [](int on) { seen->push_back(on); }, "dos");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(logFile, nullptr);
    log_toggle_onoff();
    log_printf("one\n");
    log_toggle_onoff();
    log_printf("lost\n");
    log_toggle_onoff();
    log_printf("two\n");
    // A header at every switch to on; the second open appends.
    EXPECT_EQ(read_file(path), "Log of 'dos' (mask=ffff)\none\nLog of 'dos' (mask=ffff)\ntwo\n");
    // Three toggles give three calls, starting with 1. The setup itself reported nothing because
    // the log began switched off.
    EXPECT_EQ(told, (std::vector<int>{1, 0, 1}));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What is at the log's path at start-up. An existing regular file of the user
// is emptied and made 0600 whatever its mode; anything else sends the log to
// standard error and is left as it is.
TEST_F(Log, OpeningRules)
{
    std::string path = home() + "/dos.log";
    std::string victim = (world->path / "victim").string();
    // The returned function copies mode and owner, because it runs long after this call's
    // parameters are gone.
    auto regular = [&](mode_t mode, uid_t owner) {
        return [=] {
            std::ofstream(path) << "old\n";
            chmod(path.c_str(), mode);
            // Giving the file to user 4242 needs the right to change owners. A failed ASSERT here
            // leaves only this lambda; the row carries on with the failure recorded.
            ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        };
    };
    struct row {
        const char* what;
        std::function<void()> make;
        bool used;
    } rows[] = {
        {"nothing", [] {}, true},
        {"own 0644 file", regular(0644, getuid()), true},
        {"own 0666 file", regular(0666, getuid()), true},
        {"another owner's file", regular(0666, 4242), false},
        {"symlink", [&] { std::ofstream(victim) << "keep\n"; symlink(victim.c_str(), path.c_str()); }, false},
        {"directory", [&] { fs::create_directory(path); }, false},
    };
    for (const auto& r : rows) {
        log_reset();
        fs::remove_all(path);
        // remove_all on a symlink takes away the link and not its target, so the target is removed
        // separately.
        fs::remove(victim);
        r.make();
        // In place before setup, because for the refused rows the header already goes to standard
        // error.
        captured_stderr err;
        setup("");
        log_printf("x\n");
        if (r.used) {
            EXPECT_NE(logFile, stderr) << r.what;
            // The earlier "old" line is gone, so the first open empties the file, unlike the
            // reopening by a toggle, which appends.
            EXPECT_EQ(read_file(path), "Log of 'dos' (mask=ffff)\nx\n") << r.what;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << r.what;
            EXPECT_EQ(err.text(), "") << r.what;
        } else {
            EXPECT_EQ(logFile, stderr) << r.what;
            EXPECT_EQ(err.text(), "Log of 'dos' (mask=ffff)\nx\n") << r.what;
            // is_regular_file follows links, so the symlink row has to be excluded. What remains
            // is the other owner's file.
            if (fs::is_regular_file(path) && !fs::is_symlink(path)) {
                EXPECT_EQ(read_file(path), "old\n") << r.what;
            }
            if (fs::exists(victim)) {
                EXPECT_EQ(read_file(victim), "keep\n") << r.what;
            }
        }
        log_reset();
    }
}

TEST_F(Log, RotationAtTheSizeLimit)
{
    std::string path = home() + "/dos.log";
    setenv("KELVO_MAX_LOG_SIZE", "1000", 1);
    setup("");
    // With its newline each line is 100 bytes, which makes the sizes below easy to add up.
    std::string line(99, 'l');
    for (int i = 0; i < 9; ++i)
        log_printf("%s\n", line.c_str());
    log_flush();  // 25 + 900 bytes: not yet
    EXPECT_FALSE(fs::exists(path + ".bak"));
    // This takes the file to 1025 bytes, over the limit, yet it is still the old file when read
    // next. Rotation waits for log_flush.
    log_printf("%s\n", line.c_str());
    std::string before = read_file(path);
    log_flush();
    // The backup is the complete old file, the line that passed the limit included, and the new
    // file starts with a header of its own.
    EXPECT_EQ(read_file(path + ".bak"), before);
    EXPECT_EQ(read_file(path), "Log of 'dos' (mask=ffff)\n");
    log_printf("after\n");
    EXPECT_EQ(read_file(path), "Log of 'dos' (mask=ffff)\nafter\n");

    log_reset();
    fs::remove(path);
    fs::remove(path + ".bak");
    // A limit of 0 turns rotation off: the header and 20 lines make 2025 bytes and still no backup
    // appears.
    setenv("KELVO_MAX_LOG_SIZE", "0", 1);
    setup("");
    for (int i = 0; i < 20; ++i)
        log_printf("%s\n", line.c_str());
    log_flush();
    EXPECT_FALSE(fs::exists(path + ".bak"));
}

// A running child switches its log on SIGPWR; the toggle runs at the child's
// safe point (after ppoll), never inside a write.
TEST_F(Log, PowerSignalTogglesTheLogOfARunningChild)
{
    std::string path = home() + "/dos.log";
    // The parent closes cmd to tell the child to end; the child sends one character through rep at
    // each switch.
    int cmd[2], rep[2];
    ASSERT_EQ(pipe(cmd), 0);
    ASSERT_EQ(pipe(rep), 0);
    static int report_fd;
    report_fd = rep[1];
    pid_t pid = fork();
    if (pid == 0) {
        // If the child kept its own copy of the write end, its read would not see end of file and
        // the parent's waitpid would hang.
        close(cmd[1]);
        close(rep[0]);
        sigset_t block, orig;
        sigemptyset(&block);
        sigaddset(&block, kelvo::sig_pwr());
        // Blocked before the handler is installed, the signal can arrive only inside ppoll, which
        // puts the original mask back for the length of the wait.
        sigprocmask(SIG_BLOCK, &block, &orig);
        log_install_toggle_signal();
        setenv("DOS_LOG", "1000", 1);
        log_setup("DOS_LOG", "dos.log", 0xffff, &logFile, &dbgEnable,
                  [](int on) {
                      char c = on ? '1' : '0';
                      ssize_t n = write(report_fd, &c, 1);
                      (void)n;
                  },
                  "dos");
        for (;;) {
            // An interrupted ppoll returns -1, so control comes straight back here and the switch
            // is made before the next tick is written.
            log_poll();
            log_printf("tick mask=%x\n", unsigned(dbgEnable));
            struct pollfd p = {cmd[0], POLLIN, 0};
            int r = ppoll(&p, 1, nullptr, &orig);
            if (r > 0) {
                char c;
                if (read(cmd[0], &c, 1) <= 0)
                    _exit(0);
            }
        }
    }
    close(cmd[0]);
    // With the parent's copy closed, a child that dies early gives end of file in next_report,
    // which then fails instead of blocking.
    close(rep[1]);
    auto next_report = [&] {
        char c = '?';
        EXPECT_EQ(read(rep[0], &c, 1), 1);
        return c;
    };
    EXPECT_EQ(next_report(), '1');  // set up and on
    // Each report is awaited before the next signal is sent, because two pending signals of this
    // kind would merge into one.
    kill(pid, kelvo::sig_pwr());
    EXPECT_EQ(next_report(), '0');
    kill(pid, kelvo::sig_pwr());
    EXPECT_EQ(next_report(), '1');
    // The child notices end of file only in ppoll, after its tick is written, so the last line is
    // in the file once waitpid returns.
    close(cmd[1]);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(rep[0]);
    // The child ticks three times. The middle tick falls while the log is off and leaves no line.
    EXPECT_EQ(read_file(path), "Log of 'dos' (mask=1000)\ntick mask=1000\n"
                               "Log of 'dos' (mask=1000)\ntick mask=1000\n");
}

TEST_F(Log, SeriousMessagesPrintThroughThePrinter)
{
    captured_stderr err;
    msg_serious("disk on fire");
    EXPECT_NE(err.text().find("disk on fire"), std::string::npos);
}

} // namespace
