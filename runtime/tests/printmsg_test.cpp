// The message printer against a byte-built catalogue, a recording stand-in
// for alertbox, real files, forked children and signals.
#include "host/privs.h"
#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/txd.h"
#include "txd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The program globals and hooks of this test program.
const char* progName = "dos";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;
namespace {
std::string hooks;
// Negative in the test process itself. in_child sets it in the forked child, whose copy of the
// hooks string the parent can't see.
int hook_fd = -1;
void note(const std::string& s)
{
    hooks += s + ";";
    if (hook_fd >= 0) {
        std::string line = s + ";";
        // Written straight to the descriptor, so the note is not lost in a buffer when the process
        // exits or is replaced by another program.
        ssize_t n = write(hook_fd, line.data(), line.size());
        (void)n;
    }
}
} // namespace
void about_to_exit(const char* id) { note(std::string("about_to_exit:") + id); }
void tovin_done() { note("tovin_done"); }

namespace {

using namespace txdfix;
namespace fs = std::filesystem;

tempdir* world;  // home, catalogue and records for the whole program
kelvo::fixed_paths test_paths;
// test_paths points into these strings, so they must stay unchanged while the override is in
// place.
std::string nlspath, alertbox_path, settings_path;

std::string home() { return (world->path / "home").string(); }
std::string save_path() { return home() + "/.kelvo/save_msg.dos"; }
std::string record_path() { return (world->path / "box.rec").string(); }

class PrinterWorld : public ::testing::Environment {
public:
    void SetUp() override
    {
        world = new tempdir;
        fs::create_directories(world->path / "home");
        setenv("HOME", home().c_str(), 1);
        setenv("KELVO_ROOT_HOME", home().c_str(), 1);
        setenv("KELVO_BOX_RECORD", record_path().c_str(), 1);
        world->write("cat/kelvomsg/En.txd",
                     file_of(dom("QRT.DXS.UNIX",
                                 {dom("TOVIN", {msg("HELLO", "%1 says %2 and %3\n"), msg("PLAIN", "%1: plain\n"),
                                                msg("ENTER_TO_CONT", "[enter]"),
                                                msg("EINVAL", "bad conversion '%1'\n"),
                                                msg("MANY", "%1|%2|%3|%4|%5|%6|%7|%8|%9\n"),
                                                msg("TWO", "%2/%3\n")})})));
        // For language En the pattern has to lead to the file written above: %N becomes kelvomsg,
        // %L becomes En and %C becomes txd.
        nlspath = (world->path / "cat/%N/%L.%C").string();
        alertbox_path = ALERTBOX_RECORDER;
        settings_path = (world->path / "no-settings").string();
        test_paths = kelvo::builtin_paths();
        test_paths.nlspath_default = nlspath.c_str();
        test_paths.alertbox = alertbox_path.c_str();
        test_paths.settings_file = settings_path.c_str();
        kelvo::kelvo_paths_override(&test_paths);
    }
    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        delete world;
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new PrinterWorld);

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Flushes, then reads from the start. Reading to the end leaves the position there, so anything
// written to the stream later is appended.
std::string read_stream(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char b[4096];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;)
        s.append(b, n);
    return s;
}

// The record holds each argument followed by a zero byte, so arguments may contain newlines. Bytes
// after the last zero are dropped, and a missing record gives an empty list.
std::vector<std::string> recorded_args()
{
    std::string r = read_file(record_path());
    std::vector<std::string> v;
    std::size_t start = 0;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] == '\0') {
            v.push_back(r.substr(start, i - start));
            start = i + 1;
        }
    return v;
}

// Starts each test with the printer, log and language state reset, an empty save directory, no box
// record and a fresh temporary stream as the message target.
class Printer : public ::testing::Test {
protected:
    void SetUp() override
    {
        printmsg_reset();
        log_reset();
        nls_reset();
        setup_nls();
        // Has to follow setup_nls, which sets nls_lang from the environment. En is the one
        // language in the catalogue.
        std::snprintf(nls_lang, sizeof nls_lang, "En");
        progName = "dos";
        logFile = nullptr;
        dbgEnable = 0;
        hooks.clear();
        hook_fd = -1;
        fs::remove_all(home() + "/.kelvo");
        // Made anew each time, which also brings back the owner and mode that the privileges test
        // changes.
        fs::create_directories(home() + "/.kelvo");
        fs::remove(record_path());
        out = std::tmpfile();
    }
    void TearDown() override
    {
        std::fclose(out);
        if (logFile)
            std::fclose(logFile);
        // Cleared as soon as it is closed, so the reset below can't meet a closed stream.
        logFile = nullptr;
        dbgEnable = 0;
        printmsg_reset();
    }
    std::string output() { return read_stream(out); }
    FILE* out = nullptr;
};

// %1 is the program name and the caller's arguments start at %2, so "hi" and 42 fill %2 and %3 of
// HELLO. TWO has no %1, so "sessconf" does not appear. A null string prints as <NIL>.
TEST_F(Printer, FoundMessagesFillProgramNameAndArguments)
{
    printmsg("HELLO", 0, out, "%s%d", "hi", 42);
    printmsg("PLAIN", 0, out);
    progName = "sessconf";
    const char* volatile nil = nullptr;  // hidden from the compiler's format check
    printmsg("TWO", 0, out, "%s%s", "a", nil);
    EXPECT_EQ(output(), "dos says hi and 42\ndos: plain\na/<NIL>\n");
}

// The id is named only when there are arguments to show with it: "dos: ERROR NO_SUCH_ID: 7 x"
// against a bare "dos: ERROR".
TEST_F(Printer, MissingIdsGiveTheNotFoundForm)
{
    printmsg("NO_SUCH_ID", 0, out, "%d%s", 7, "x");
    printmsg("NO_SUCH_ID", 0, out);
    // Used in place of the not-found form, with the same numbering: %1 is the program name and %2
    // the first argument.
    backup_message = "%1 backup %2\n";
    printmsg("NO_SUCH_ID", 0, out, "%d", 3);
    printmsg("NO_SUCH_ID", 0, out, "%d", 4);  // the backup lasts one message
    EXPECT_EQ(output(), "dos: ERROR NO_SUCH_ID: 7 x\ndos: ERROR\ndos backup 3\ndos: ERROR NO_SUCH_ID: 4\n");
}

TEST_F(Printer, NotFoundFormStopsAtTheNinthPlaceholder)
{
    // Of the nine placeholders the program name and the id take two, which leaves seven for the
    // nine numbers; 8 and 9 are dropped.
    printmsg("NO_SUCH_ID", 0, out, "%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(output(), "dos: ERROR NO_SUCH_ID: 1 2 3 4 5 6 7\n");
}

TEST_F(Printer, SixteenArgumentWordsAtMost)
{
    // 8 doubles fill the 16 words: the ninth item is not taken.
    printmsg("MANY", 0, out, "%.0f%.0f%.0f%.0f%.0f%.0f%.0f%.0f%d", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9);
    EXPECT_EQ(output(), "dos|1|2|3|4|5|6|7|8\n");
}

// A string that would pass the budget is replaced whole, not cut. Here 600 characters fit, but a
// second 600 do not, and 2000 are too many even after "short".
TEST_F(Printer, StringBudgetReplacesTheStringThatPassesIt)
{
    std::string a(600, 'a'), b(600, 'b'), c(2000, 'c');
    printmsg("HELLO", 0, out, "%s%s", a.c_str(), b.c_str());
    printmsg("HELLO", 0, out, "%s%s", "short", c.c_str());
    EXPECT_EQ(output(), "dos says " + a + " and < Bad String >\ndos says short and < Bad String >\n");
}

TEST_F(Printer, UnknownConversionsPrintTheInvalidLineAndTakeNoArgument)
{
    const char* fmt = "%q%d";  // not a literal, so the compiler lets it through
    printmsg("HELLO", 0, out, fmt, 5);
    // The complaint is a message of its own, EINVAL from the catalogue, printed ahead of the real
    // one. Since %q took no argument, %d still gets the 5.
    EXPECT_EQ(output(), "bad conversion 'q'\ndos says Invalid and 5\n");
}

TEST_F(Printer, XOnlyMessagesGoToTheLogAloneOrNowhere)
{
    // With neither X mode nor a log file in use, this message has nowhere to go.
    printmsg("PLAIN", MSG_X_ONLY, out);
    EXPECT_EQ(output(), "");
    logFile = std::tmpfile();
    dbgEnable = 0x1;
    printmsg("PLAIN", MSG_X_ONLY, out);
    // An ordinary message goes to both the stream and the log, so the log ends up with one line
    // more than the stream.
    printmsg("HELLO", 0, out, "%s%s", "x", "y");
    EXPECT_EQ(output(), "dos says x and y\n");
    EXPECT_EQ(read_stream(logFile), "dos: plain\ndos says x and y\n");
}

TEST_F(Printer, SaveFileCollectsEveryMessageOfDosOnly)
{
    printmsg("PLAIN", 0, out);
    printmsg("HELLO", 0, out, "%s%s", "a", "b");
    EXPECT_EQ(read_file(save_path()), "dos: plain\ndos says a and b\n");
    struct stat st;
    ASSERT_EQ(stat(save_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    progName = "sessconf";
    printmsg("PLAIN", 0, out);
    // The other program's message is still printed on the stream, but no save file is made under
    // its name.
    EXPECT_FALSE(fs::exists(home() + "/.kelvo/save_msg.sessconf"));
}

// The save file's rows: what is at its path when the first message comes.
// Only a regular file of the user is written (and made 0600); nothing else is
// followed, opened or replaced.
TEST_F(Printer, SaveFileIsPrivateAndOnlyARegularFileOfTheUserIsWritten)
{
    std::string victim = (world->path / "victim").string();
    auto regular = [&](mode_t mode, uid_t owner) {
        return [=] {
            std::ofstream(save_path()) << "old\n";
            chmod(save_path().c_str(), mode);
            ASSERT_EQ(chown(save_path().c_str(), owner, owner), 0);
        };
    };
    struct row {
        const char* what;
        std::function<void()> make;
        // Null means that whatever lies at the path must still not be a regular file afterwards.
        const char* save_after;    // content of a regular file at the path afterwards
        const char* victim_after;  // content of the symlink's target afterwards (null: absent)
    } rows[] = {
        {"existing 0644 file", regular(0644, getuid()), "old\ndos: plain\n", nullptr},
        {"existing 0666 file", regular(0666, getuid()), "old\ndos: plain\n", nullptr},
        {"another owner's file", regular(0666, 4242), "old\n", nullptr},
        {"symlink", [&] { std::ofstream(victim) << "keep\n"; symlink(victim.c_str(), save_path().c_str()); },
         nullptr, "keep\n"},
        {"dangling symlink", [&] { symlink(victim.c_str(), save_path().c_str()); }, nullptr, nullptr},
        {"directory", [&] { fs::create_directory(save_path()); }, nullptr, nullptr},
        {"fifo", [&] { mkfifo(save_path().c_str(), 0600); }, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        fs::remove_all(save_path());
        fs::remove(victim);
        r.make();
        // Makes the next message count as the first one again, so the save file is opened anew for
        // each row.
        printmsg_reset();
        // In the fifo row nobody reads from the other end, so an open for writing that waits would
        // hang the test here.
        printmsg("PLAIN", 0, out);
        struct stat st;
        // lstat looks at the link itself. stat would follow it and fail on the dangling one.
        ASSERT_EQ(lstat(save_path().c_str(), &st), 0) << r.what;
        if (r.save_after) {
            ASSERT_TRUE(S_ISREG(st.st_mode)) << r.what;
            EXPECT_EQ(read_file(save_path()), r.save_after) << r.what;
            // The mode is checked only for the user's own files; the row with owner 4242 must just
            // keep its content.
            if (st.st_uid == getuid()) {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << r.what;
            }
        } else {
            EXPECT_FALSE(S_ISREG(st.st_mode)) << r.what;
        }
        // In the dangling symlink row the target must still be absent, which shows that no file
        // was created through the link.
        if (r.victim_after)
            EXPECT_EQ(read_file(victim), r.victim_after) << r.what;
        else
            EXPECT_FALSE(fs::exists(victim)) << r.what;
    }
    // The message itself is never lost.
    std::string all;
    // One message was printed per row, and each must be on the stream whatever happened to the
    // save file.
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        all += "dos: plain\n";
    EXPECT_EQ(output(), all);
}

// The save file is made as the real user: privileges the process holds (here
// the root tester's DAC override) are not used to write into a directory the
// user may not write.
TEST_F(Printer, SaveFileIsNotCreatedWithThePrivilegesOfTheProcess)
{
    if (!host::priv_process_has(getpid(), CAP_DAC_OVERRIDE))
        GTEST_SKIP() << "needs CAP_DAC_OVERRIDE in the effective set to show anything";
    std::string dir = home() + "/.kelvo";
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    // Owner 4242 and mode 0700 shut the tester out, so a file could appear here only through the
    // DAC override.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    printmsg("PLAIN", 0, out);
    EXPECT_FALSE(fs::exists(save_path()));
    EXPECT_EQ(output(), "dos: plain\n");
    // The privilege is back afterwards.
    EXPECT_TRUE(host::priv_process_has(getpid(), CAP_DAC_OVERRIDE));
    ASSERT_EQ(chown(dir.c_str(), getuid(), getgid()), 0);
}

TEST_F(Printer, CatalogueFallsBackToTheDefaultLanguageAndSaysSoInTheSaveFile)
{
    std::snprintf(nls_lang, sizeof nls_lang, "Xx");
    printmsg("PLAIN", 0, out);
    EXPECT_EQ(output(), "dos: plain\n");
    // The fallback is used for finding messages only; the language the user chose is left in
    // nls_lang.
    EXPECT_STREQ(nls_lang, "Xx");
    // The note about the missing language goes to the save file ahead of the message and not to
    // the message stream.
    EXPECT_EQ(read_file(save_path()), "dos: ERROR: 1: Cannot get message files for LANG 'Xx'\ndos: plain\n");
}

TEST_F(Printer, VerboseDefaultLanguageIsNotedOnce)
{
    verbose_default_lang = 1;
    std::snprintf(nls_lang, sizeof nls_lang, "Xx");
    printmsg("PLAIN", 0, out);
    EXPECT_EQ(read_file(save_path()),
              "dos: ERROR: 1: Cannot get message files for LANG 'Xx'\n"
              "Using default LANG 'En' messages.\n"
              "dos: plain\n");
}

TEST_F(Printer, ACatalogueWithoutTheBaseDomainIsUsedWithAWarning)
{
    kelvo::fixed_paths p = test_paths;
    // A readable catalogue that lacks the domain QRT.DXS.UNIX, so opening it succeeds and
    // selecting the domain fails.
    world->write("other/kelvomsg/En.txd", file_of(dom("ELSEWHERE", {msg("PLAIN", "x")})));
    std::string other = (world->path / "other/%N/%L.%C").string();
    p.nlspath_default = other.c_str();
    kelvo::kelvo_paths_override(&p);
    // The language state is built again so that nls_path picks up the new default. As in SetUp,
    // nls_lang has to be set afterwards.
    nls_reset();
    setup_nls();
    std::snprintf(nls_lang, sizeof nls_lang, "En");
    std::fflush(stderr);
    // The warning goes to standard error, so descriptor 2 is pointed at a file and restored right
    // after the message.
    int saved = dup(2);
    std::string errpath = (world->path / "stderr.txt").string();
    int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    printmsg("PLAIN", 0, out);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Put back before p and the string it points to go out of scope at the end of the test.
    kelvo::kelvo_paths_override(&test_paths);
    std::string warning = "WARNING: Can't push domain QRT.DXS.UNIX, txd_errno -5\n";
    EXPECT_EQ(read_file(errpath), warning);
    // The warning is also kept in the save file. PLAIN exists only in the wrong domain, so its
    // text "x" is not used.
    EXPECT_EQ(read_file(save_path()), warning + "dos: ERROR\n");
    EXPECT_EQ(output(), "dos: ERROR\n");
}

TEST_F(Printer, NoCatalogueAtAllLeavesTheNotFoundForm)
{
    kelvo::fixed_paths p = test_paths;
    std::string none = (world->path / "none/%N/%L.%C").string();
    p.nlspath_default = none.c_str();
    kelvo::kelvo_paths_override(&p);
    nls_reset();
    setup_nls();
    std::snprintf(nls_lang, sizeof nls_lang, "Yy");
    printmsg("PLAIN", 0, out);
    printmsg("PLAIN", 0, out);
    kelvo::kelvo_paths_override(&test_paths);
    EXPECT_EQ(output(), "dos: ERROR\ndos: ERROR\n");
    // Two messages were printed but each catalogue error appears once, so the failed search is not
    // reported again for the second message.
    EXPECT_EQ(read_file(save_path()),
              "dos: ERROR: 1: Cannot get message files for LANG 'Yy'\n"
              "dos: ERROR: 2: Cannot get message files for default LANG 'En'\n"
              "dos: ERROR\ndos: ERROR\n");
}

// Runs `body` in a forked child; the hooks' notes come back through a pipe.
struct child_result {
    int status = -1;
    std::string hooks;
};
// Lets a test observe code that ends its process. Changes the body makes to globals such as use_X
// stay in the child.
child_result in_child(const std::function<void()>& body)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // Text still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        hook_fd = p[1];
        body();
        // 99 differs from the 10 that fatal messages exit with, so a printmsg that returns shows
        // up in the status.
        _exit(99);  // a fatal message never comes back
    }
    // While the parent held the write end open, the loop below would not reach end of file.
    close(p[1]);
    child_result r;
    char b[512];
    // Runs until the child's end of the pipe is closed. Reading before waitpid means a child with
    // many notes can't get stuck on a full pipe.
    for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;)
        r.hooks.append(b, std::size_t(n));
    close(p[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST_F(Printer, FatalMessageRunsTheHooksInOrderAndExitsTen)
{
    std::string outfile = (world->path / "fatal.out").string();
    // The body doesn't close f, so the text has to be flushed on the way out for the file to hold
    // it.
    child_result r = in_child([&] {
        FILE* f = std::fopen(outfile.c_str(), "w");
        printmsg("HELLO", MSG_FATAL, f, "%s%s", "dying", "now");
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 10);
    EXPECT_EQ(r.hooks, "about_to_exit:HELLO;tovin_done;");
    EXPECT_EQ(read_file(outfile), "dos says dying and now\n");

    // A message meant for X alone still runs the hooks and ends the process when no X mode is on.
    r = in_child([&] { printmsg("PLAIN", MSG_FATAL | MSG_X_ONLY, stderr); });
    EXPECT_EQ(WEXITSTATUS(r.status), 10);
    EXPECT_EQ(r.hooks, "about_to_exit:PLAIN;tovin_done;");

    r = in_child([&] { msg_fatal("the end"); });
    EXPECT_EQ(WEXITSTATUS(r.status), 10);
    // msg_fatal has no message id, so the hook receives the fixed word FATAL.
    EXPECT_EQ(r.hooks, "about_to_exit:FATAL;tovin_done;");
}

void callback_note() { note("callback"); }

TEST_F(Printer, FatalBoxReplacesTheProgramAfterHooksAndCallback)
{
    child_result r = in_child([&] {
        use_X = 1;
        set_using_xwinscreen(1);
        init_xprnmsg(callback_note);
        printmsg("PLAIN", MSG_FATAL, stderr);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 10);  // the box's own exit value
    // The callback given to init_xprnmsg comes last, after both hooks and before the box takes
    // over the process.
    EXPECT_EQ(r.hooks, "about_to_exit:PLAIN;tovin_done;callback;");
    // A fatal box gets "-x 10", where the ordinary boxes below get "-x 0". The "-s" goes with
    // set_using_xwinscreen(1), which the next test does not call.
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{alertbox_path, "-e", "-N", "-x", "10", "-s", "dos: plain\n"}));
}

// The type chooses -e, -w or -m; type 9 gives -m and no type gives -w. Without MSG_TYPE_WRAP, -N
// is added. A time-out adds -O and its seconds, except that 0 adds nothing. So an info message
// with wrapping and 30 seconds gives "-m -O 30 -x 0".
TEST_F(Printer, BoxArgumentVectorsByTypeAndTimeOut)
{
    struct row {
        unsigned flags;
        std::vector<std::string> args;
    } rows[] = {
        {msg_type(MSG_TYPE_INFO | MSG_TYPE_WRAP) | msg_timeout(30), {"-m", "-O", "30", "-x", "0"}},
        {0, {"-w", "-N", "-x", "0"}},
        {msg_type(MSG_TYPE_ERROR), {"-e", "-N", "-x", "0"}},
        {msg_type(MSG_TYPE_WARNING | MSG_TYPE_WRAP), {"-w", "-x", "0"}},
        {msg_type(9), {"-m", "-N", "-x", "0"}},
        {msg_timeout(0), {"-w", "-N", "-x", "0"}},
        {msg_timeout(255) | msg_type(1), {"-e", "-N", "-O", "255", "-x", "0"}},
    };
    use_X = 1;
    for (const auto& r : rows) {
        // A record left from the row before could otherwise pass for the answer of a box that
        // never ran.
        fs::remove(record_path());
        printmsg("PLAIN", r.flags, out);
        // printmsg came back only after the box ended: its record is complete
        // and no child is left to reap.
        std::vector<std::string> want = {alertbox_path};
        want.insert(want.end(), r.args.begin(), r.args.end());
        want.push_back("dos: plain\n");
        EXPECT_EQ(recorded_args(), want) << r.flags;
        // -1 means that there is no child at all; a box still running would give 0.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    }
    EXPECT_EQ(output(), "");  // X mode writes nothing on the stream
}

TEST_F(Printer, FailedBoxStartIsLoggedByTheParentOnly)
{
    kelvo::fixed_paths p = test_paths;
    std::string missing = (world->path / "no-alertbox").string();
    p.alertbox = missing.c_str();
    kelvo::kelvo_paths_override(&p);
    logFile = std::tmpfile();
    dbgEnable = 0x1;
    use_X = 1;
    printmsg("PLAIN", 0, out);
    kelvo::kelvo_paths_override(&test_paths);
    // The failure shows up in the process forked for the box, which shares the log with its
    // parent. One single line shows that only one of the two wrote it.
    EXPECT_EQ(read_stream(logFile), "dos: plain\nx_prnmsg: exec " + missing + " failed\n");
    EXPECT_EQ(output(), "");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

    kelvo::kelvo_paths_override(&p);
    // A fatal message must end the process with 10 even when there is no box to replace it.
    child_result r = in_child([&] { printmsg("PLAIN", MSG_FATAL, out); });
    kelvo::kelvo_paths_override(&test_paths);
    EXPECT_EQ(WEXITSTATUS(r.status), 10);
}

// The type a signal handler may write while the main code reads it.
volatile sig_atomic_t chld_seen = 0;
void on_chld(int) { chld_seen = chld_seen + 1; }

TEST_F(Printer, AChildThatEndsWhileTheBoxRunsIsStillNoticed)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_chld;
    sigemptyset(&sa.sa_mask);
    // Installed before the fork, so the end of the child can't come before the handler is there.
    sigaction(SIGCHLD, &sa, &old);
    pid_t other = fork();
    if (other == 0) {
        // pause returns after a caught signal, so the loop keeps the child waiting until the box
        // ends it.
        for (;;)
            pause();
    }
    // The box ends `other` and waits for it, so it ends while SIGCHLD is at its default.
    setenv("KELVO_BOX_KILL_PID", std::to_string(other).c_str(), 1);
    use_X = 1;
    chld_seen = 0;
    printmsg("PLAIN", 0, out);
    unsetenv("KELVO_BOX_KILL_PID");
    // printmsg has to make up for the signal it missed. At least one is asked for, since the exact
    // number of deliveries is not fixed.
    EXPECT_GE(chld_seen, 1);
    int st;
    // The status of `other` must still be there to collect, so printmsg may wait for its own box
    // only.
    EXPECT_EQ(waitpid(other, &st, WNOHANG), other);
    EXPECT_TRUE(WIFSIGNALED(st));
    sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(Printer, WaitReadsExactlyOneCharacterAndKeepsOtherAlarms)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    // Two characters are ready, so reading one too many can be detected.
    ASSERT_EQ(write(in[1], "ab", 2), 2);
    int saved_in = dup(0);
    dup2(in[0], 0);
    // An alarm of the caller's own, far in the future. alarm(0) below cancels it and returns the
    // seconds left, which must still be close to 1000.
    alarm(1000);
    printmsg("PLAIN", MSG_WAIT, out);
    unsigned left = alarm(0);
    char rest = 0;
    // Reads the descriptor directly, so it finds 'b' only if the wait did not pull it into a
    // buffer.
    EXPECT_EQ(read(0, &rest, 1), 1);
    dup2(saved_in, 0);
    close(saved_in);
    close(in[0]);
    close(in[1]);
    EXPECT_EQ(rest, 'b');
    EXPECT_GT(left, 900u);
    EXPECT_EQ(output(), "dos: plain\n");
}

TEST_F(Printer, WaitWithATimeOutReturnsWithoutInput)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int saved_in = dup(0);
    dup2(in[0], 0);
    // The pipe is empty but its write end is open, so a plain read would block for good. Getting
    // past this line shows that the one-second limit works.
    block_func(1);
    dup2(saved_in, 0);
    close(saved_in);
    close(in[0]);
    close(in[1]);
    SUCCEED();
}

TEST_F(Printer, TraceLinesGoToTheLogWithTheTraceBit)
{
    logFile = std::tmpfile();
    // Only the trace bit is set. The log is searched for three lines and not compared whole, so
    // other trace lines may stand between them.
    dbgEnable = 0x1000;
    printmsg("NO_SUCH_ID", 0, out, "%d", 1);
    std::string log = read_stream(logFile);
    EXPECT_NE(log.find("printmsg msg_id=NO_SUCH_ID flag_val=0x0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot find message 'NO_SUCH_ID'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("do_output(,,,fatal=0 msgtype=0x0 timeout=0 blocking=0)\n"), std::string::npos) << log;
}

} // namespace
