// Start-up words: which word decides the run, "+v" rewriting the settings
// file, "+EDM" modes, and the Windows-session lock's exit statuses.
#include "launcher/dos.h"
#include "launcher_test_util.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using launcher_test::in_child;
using launcher_test::read_file;
using launcher_test::scratch_dir;

namespace {

// `args` holds the whole argument vector with the program name at index 0, so the word under test
// sits at index 1.
struct word_case {
    std::vector<const char*> args;
    startup_word expected;
};

TEST(StartupWords, OnlyTheFirstArgumentCounts)
{
    // "+v" counts only as the sole argument: adding "other" turns version into none, whereas
    // "+Codeset" and "++VLW" still win with more words behind them. Matching is case-sensitive
    // ("+codeset" gives none), yet "+vx" is accepted as version.
    const word_case cases[] = {
        {{"dos"}, startup_word::none},
        {{"dos", "+Codeset"}, startup_word::codeset},
        {{"dos", "+Codeset", "more"}, startup_word::codeset},
        {{"dos", "++VLW"}, startup_word::lock_test},
        {{"dos", "++VLW", "+v"}, startup_word::lock_test},
        {{"dos", "+v"}, startup_word::version},
        {{"dos", "+vx"}, startup_word::version},
        {{"dos", "+v", "other"}, startup_word::none},
        {{"dos", "x", "+v"}, startup_word::none},
        {{"dos", "+codeset"}, startup_word::none},
        {{"dos", "+EDM"}, startup_word::none},
    };
    for (const auto& c : cases) {
        // Rebuilds what main() receives: the count leaves out the closing null pointer, so {"dos",
        // "+v"} passes 2 with three pointers in the vector. The const_cast is sound only while the
        // callee does not write to the strings, which are literals.
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        EXPECT_EQ(first_startup_word(static_cast<int>(c.args.size()), argv.data()), c.expected)
            << c.args.size() << " arguments, first " << (c.args.size() > 1 ? c.args[1] : "-");
    }
}

// Built from the running host's own uname() values, so the tests hold on any machine. The order
// matters because the callers compare whole file contents.
std::string expected_uname_lines()
{
    struct utsname u;
    uname(&u);
    return std::string("KELVO_NODENAME=\"") + u.nodename + "\"\nKELVO_SYSNAME=\"" + u.sysname +
           "\"\nKELVO_SYSREL=\"" + u.release + "\"\nKELVO_SYSVER=\"" + u.version +
           "\"\nKELVO_SYSMACHINE=\"" + u.machine + "\"\n";
}

TEST(WriteHostUname, ReplacesTheOldLinesAndKeepsTheRest)
{
    scratch_dir d;
    // Only lines that begin with an exact variable name are dropped. The leading space saves the
    // first KELVO_SYSNAME line and the extra X saves the next, while "\r\n" passes through
    // untouched. The last line, "B=2", has no newline and must gain one, or the first new line
    // would be glued to it.
    std::string path = d.file("kelvo", "A=1\nKELVO_SYSREL=\"old\"\n KELVO_SYSNAME=kept\r\n"
                                       "KELVO_SYSNAMEX=kept\nKELVO_NODENAME=\"old\"\nB=2");
    // An unusual mode, so that the check at the end shows the rewrite carried the permissions over
    // instead of using a default.
    chmod(path.c_str(), 0640);
    ASSERT_EQ(write_host_uname_to(path.c_str()), 0);
    std::string once = read_file(path);
    EXPECT_EQ(once, "A=1\n KELVO_SYSNAME=kept\r\nKELVO_SYSNAMEX=kept\nB=2\n" + expected_uname_lines());
    ASSERT_EQ(write_host_uname_to(path.c_str()), 0);
    EXPECT_EQ(read_file(path), once) << "a second run leaves exactly one set";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteHostUname, ReadOnlyFileIsReplacedWhole)
{
    scratch_dir d;
    std::string path = d.file("kelvo", "A=1\n");
    chmod(path.c_str(), 0444);
    ASSERT_EQ(write_host_uname_to(path.c_str()), 0);
    EXPECT_EQ(read_file(path), "A=1\n" + expected_uname_lines());
}

TEST(WriteHostUname, MissingFileIsCreated)
{
    scratch_dir d;
    std::string path = d.path + "/kelvo";
    ASSERT_EQ(write_host_uname_to(path.c_str()), 0);
    EXPECT_EQ(read_file(path), expected_uname_lines());
}

TEST(WriteHostUname, UnwritableDirectoryChangesNothing)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the case as another user";
    scratch_dir d;
    std::string path = d.file("kelvo", "A=1\n");
    // The identity change happens in a child because the test process could not get root back
    // afterwards. The group goes first: once the user ID has changed, the process may no longer
    // change its group. A failed switch returns its own text, so it cannot pass for the expected
    // "-1".
    std::string rc = in_child([&] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return std::string("<setresuid failed>");
        return std::to_string(write_host_uname_to(path.c_str()));
    });
    EXPECT_EQ(rc, "-1");
    EXPECT_EQ(read_file(path), "A=1\n");
    // `ls -A` also counts dot files, so a hidden temporary would raise the count above the one
    // expected entry.
    EXPECT_EQ(std::system(("test $(ls -A '" + d.path + "' | wc -l) -eq 1").c_str()), 0)
        << "no temporary file left behind";
}

TEST(WriteHostUname, PathThatIsNotAFileIsLeftAlone)
{
    scratch_dir d;
    std::string path = d.dir("kelvo", 0755);
    EXPECT_EQ(write_host_uname_to(path.c_str()), -1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(FixEtcDefaultKelvo, AddsReadAndSearchBits)
{
    struct mode_case {
        mode_t dir_before, file_before, dir_after, file_after;
    };
    // Bits are only added: the directory gains 0555 and the file 0444. For example, 0711 becomes
    // 0755 and 0400 becomes 0444, with no write bit appearing, while 0777 and 0666 stay as they
    // are.
    const mode_case cases[] = {
        {0700, 0600, 0755, 0644},
        {0755, 0644, 0755, 0644},
        {0711, 0400, 0755, 0444},
        {0777, 0666, 0777, 0666},
        {0750, 0640, 0755, 0644},
    };
    for (const auto& c : cases) {
        scratch_dir d;
        std::string dir = d.dir("default", c.dir_before);
        std::string file = d.file("default/kelvo", "A=1\n");
        chmod(file.c_str(), c.file_before);
        fix_etc_default_kelvo_at(dir.c_str(), file.c_str());
        struct stat sd, sf;
        ASSERT_EQ(stat(dir.c_str(), &sd), 0);
        ASSERT_EQ(stat(file.c_str(), &sf), 0);
        EXPECT_EQ(sd.st_mode & 07777, c.dir_after) << std::oct << c.dir_before;
        EXPECT_EQ(sf.st_mode & 07777, c.file_after) << std::oct << c.file_before;
    }
    // Neither path exists here; the case passes if the call simply returns.
    scratch_dir d;
    fix_etc_default_kelvo_at((d.path + "/none").c_str(), (d.path + "/none/kelvo").c_str());
}

TEST(WinLockResult, ExitStatusesAndMessages)
{
    struct lock_case {
        int result;
        int test_exit;
        int run_exit;
        const char* run_message;
        bool with_path;
    };
    // Results outside the known set (2 and -77) are treated like -6. In the run column the status
    // is -1 even for result 1, so there the message tells the outcomes apart; -5 has its own
    // message although its test status, 209, is shared.
    const lock_case cases[] = {
        {1, 0, -1, nullptr, false},
        {0, 207, -1, "WIN_LOCKED", false},
        {-1, 209, -1, "WIN_LOCKERR_DISALLOW", true},
        {-2, 209, -1, "WIN_LOCKERR_DISALLOW", true},
        {-3, 209, -1, "WIN_LOCKERR_DISALLOW", true},
        {-4, 208, -1, "WIN_LOCKERR_FAIL", true},
        {-5, 209, -1, "MEMORY_ERR", false},
        {-6, 209, -1, "WIN_LOCKERR_BAD", true},
        {2, 209, -1, "WIN_LOCKERR_BAD", true},
        {-77, 209, -1, "WIN_LOCKERR_BAD", true},
    };
    for (const auto& c : cases) {
        // With 2 as the second argument the outcome is carried by the exit status alone and the
        // message stays null; with 0, below, the message carries it.
        win_lock_outcome t = win_lock_result(c.result, 2);
        EXPECT_EQ(t.exit_status, c.test_exit) << c.result;
        EXPECT_EQ(t.message, nullptr) << c.result;
        win_lock_outcome r = win_lock_result(c.result, 0);
        EXPECT_EQ(r.exit_status, c.run_exit) << c.result;
        if (c.run_message)
            EXPECT_STREQ(r.message, c.run_message) << c.result;
        else
            EXPECT_EQ(r.message, nullptr) << c.result;
        EXPECT_EQ(r.with_path, c.with_path) << c.result;
    }
}

} // namespace
