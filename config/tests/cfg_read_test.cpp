// Reading, testing, listing and deleting configuration files, with the
// upgrader and desktop-icon stand-ins really run.
#include "../cfg_internal.h"
#include "cfg_test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <csignal>

using namespace cfgtest;

namespace {

// The bodies run through in_child because much of what they touch belongs to a process: the error
// variables, the query hook and the upgrader's once-only run. A child starts without what earlier
// tests left there, while its files remain for the parent to look at.
class ReadTest : public ProcessTest {};

// One file text and its outcome. The record flag and config_err are separate because a read can
// return a usable record and still report an error.
struct prelude_case {
    const char* name;
    std::string text;
    bool record;
    int config_err;
    std::function<void(const session_config*)> check;
};

// Read as templates: another user's files are never upgraded or rewritten.
TEST_F(ReadTest, PreludeVersionsAndBadLines)
{
    // 2005 characters before the newline, too long for one line. The memory=3 that follows must
    // still be read, so the rest of the long line has to be skipped and not taken as further
    // lines.
    const std::string long_line = "run=" + std::string(2000, 'x') + "\n";
    // Session and version may come in either order, after comments and blank lines, but a setting
    // before the session gives no record. Errors in this opening part end the read; later ones
    // only set config_errno and reading goes on. Versions compare as numbers: 519-9 is 519009,
    // below the current 520001, and 520-2 is 520002, above it. Both are reported, yet the record
    // is returned.
    const prelude_case cases[] = {
        {"empty", "", false, CFG_BAD_NAME, nullptr},
        {"session only", "session=dos\n", false, CFG_BAD_NAME, nullptr},
        {"no version", "session=dos\nmemory=4\n", true, CFG_BAD_VERSION,
         [](auto c) { EXPECT_EQ(c->memory, 4); }},
        {"keyword before session", "memory=4\nsession=dos\nversion=520-1\n", false, CFG_BAD_NAME, nullptr},
        {"comments first", "# header\n\n=\nsession=dos\nversion=520-1\nmemory=4\n", true, 0,
         [](auto c) { EXPECT_EQ(c->memory, 4); }},
        {"version first", "version=520-1\nsession=win95\n", true, 0,
         [](auto c) { EXPECT_EQ(c->session, 3u); }},
        {"bad session", "session=beos\nversion=520-1\n", false, CFG_PARSE_BAD_SESSION, nullptr},
        {"unknown keyword in prelude", "session=dos\nfoo=1\nversion=520-1\n", false, CFG_PARSE_VARIABLE, nullptr},
        {"last failure wins", "session=dos\nversion=520-1\nmemory=x\nems=2\nautozoom=maybe\nrun=go\n", true,
         CFG_PARSE_BOOLEAN, [](auto c) {
             // Two lines are bad, memory=x and autozoom=maybe. The later one decides config_errno,
             // memory keeps its default of 1, and the good lines between and after them still
             // count.
             EXPECT_EQ(c->memory, 1);
             EXPECT_EQ(c->ems, 2);
             EXPECT_EQ(str(c->run), "go");
         }},
        {"last line without newline", "session=dos\nversion=520-1\nmemory=12", true, 0,
         [](auto c) { EXPECT_EQ(c->memory, 12); }},
        {"over-long line is one bad line", "session=dos\nversion=520-1\n" + long_line + "memory=3\n", true,
         CFG_PARSE_OPTION, [](auto c) {
             EXPECT_EQ(c->memory, 3);
             EXPECT_EQ(c->run, nullptr);
         }},
        {"older", "session=dos\nversion=519-9\nmemory=3\n", true, CFG_BAD_VERSION,
         [](auto c) { EXPECT_EQ(c->memory, 3); }},
        {"newer", "session=dos\nversion=520-2\nmemory=3\n", true, CFG_BAD_VERSION,
         [](auto c) { EXPECT_EQ(c->version, 520002); }},
        {"bad version", "session=dos\nversion=-1\n", false, CFG_PARSE_BAD_VERSION, nullptr},
    };
    in_child([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            write_file(varkelvo + "/.kelvo/t.cfd", c.text);
            std::string before = read_file(varkelvo + "/.kelvo/t.cfd");
            // A value no row expects, so the rows that want 0 prove that a successful read sets
            // the variable.
            config_errno = -1;
            session_config* cfg = KelvoConfigRead(cfg_template_user, "t");
            EXPECT_EQ(cfg != nullptr, c.record);
            EXPECT_EQ(config_errno, c.config_err);
            if (cfg && c.check)
                c.check(cfg);
            if (cfg)
                KelvoConfigFree(cfg);
            EXPECT_EQ(read_file(varkelvo + "/.kelvo/t.cfd"), before);
        }
        EXPECT_EQ(upgrader_runs(), 0);
    });
}

// An old file of the user's own starts the upgrader and is then read again. The run is allowed
// once in a process, so a second old file is returned as it stands, with CFG_BAD_VERSION.
TEST_F(ReadTest, OldFilesRunTheUpgraderOncePerProcessAndAreReadAgain)
{
    write_file(confdir + "/old1.cfd", "session=dos\nmemory=4\n");
    in_child([&] {
        session_config* cfg = KelvoConfigRead(nullptr, "old1");
        ASSERT_NE(cfg, nullptr);
        // The file on disk named no version, so the current one can only come from reading it
        // again after the upgrader had run.
        EXPECT_EQ(cfg->version, cfg_current_version);
        EXPECT_EQ(cfg->memory, 4);
        EXPECT_EQ(config_errno, 0);
        EXPECT_EQ(upgrader_runs(), 1);
        EXPECT_EQ(read_file(home + "/cfgmigrate.runs"), "0\n");   // no arguments after its name
        KelvoConfigFree(cfg);

        // A second old file in the same process: no second run, one re-read.
        write_file(confdir + "/old2.cfd", "session=dos\nversion=510-0\nmemory=5\n");
        cfg = KelvoConfigRead(nullptr, "old2");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->memory, 5);
        // The record is still usable, as memory 5 shows, but the version error stays because no
        // second run brought the file up to date.
        EXPECT_EQ(config_errno, CFG_BAD_VERSION);
        EXPECT_EQ(upgrader_runs(), 1);
        KelvoConfigFree(cfg);
    });
    in_child([&] {
        // A program that ignores SIGCHLD still waits for the upgrader.
        signal(SIGCHLD, SIG_IGN);
        write_file(confdir + "/old3.cfd", "session=dos\nversion=510-0\n");
        session_config* cfg = KelvoConfigRead(nullptr, "old3");
        ASSERT_NE(cfg, nullptr);
        // No version error means that the second read waited for the upgrader to finish, even
        // though the program ignores the signal of an ending child.
        EXPECT_EQ(config_errno, 0);
        KelvoConfigFree(cfg);
    });
    // The count is kept in a file under home, so the parent sees the runs of both children: 1 + 1
    // = 2.
    EXPECT_EQ(upgrader_runs(), 2);   // once in each process
}

// Asking for the configuration directory is enough to start the upgrader when dos.cfd is missing.
// That uses up the process's one run, so the old file read afterwards keeps its version error.
TEST_F(ReadTest, MissingDefaultConfigurationRunsTheUpgraderAtFirstUse)
{
    unlink((confdir + "/dos.cfd").c_str());
    in_child([&] {
        EXPECT_EQ(std::string(KelvoGet_My_ConfigDir()), confdir);
        EXPECT_EQ(upgrader_runs(), 1);
        write_file(confdir + "/old.cfd", "session=dos\nmemory=4\n");
        session_config* cfg = KelvoConfigRead(nullptr, "old");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(config_errno, CFG_BAD_VERSION);
        EXPECT_EQ(upgrader_runs(), 1);
        KelvoConfigFree(cfg);
    });
}

TEST_F(ReadTest, MissingConfigurationDirectoryIsCreated)
{
    remove_tree(confdir);
    in_child([&] {
        EXPECT_EQ(std::string(KelvoGet_My_ConfigDir()), confdir);
        struct stat st;
        ASSERT_EQ(lstat(confdir.c_str(), &st), 0);
        // Checked on the result of lstat, which does not follow links, so a symbolic link to a
        // directory would not pass.
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    });
}

// A newer version in the user's own file is handled without the upgrader: the record is written
// back as 520-1 with its settings kept, and config_errno is 0. The same version in a template file
// is left alone and reported.
TEST_F(ReadTest, NewerOwnFileIsRewrittenAsCurrent)
{
    write_file(confdir + "/new.cfd", "session=dos\nversion=520-2\nmemory=4\nrun=go\n");
    in_child([&] {
        session_config* cfg = KelvoConfigRead(nullptr, "new");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(config_errno, 0);
        std::string text = read_file(confdir + "/new.cfd");
        // The newlines on both sides make this match a complete line.
        EXPECT_NE(text.find("\nversion=520-1\n"), std::string::npos);
        EXPECT_NE(text.find("\nmemory=4\n"), std::string::npos);
        EXPECT_NE(text.find("\nrun=go\n"), std::string::npos);
        KelvoConfigFree(cfg);
        EXPECT_EQ(upgrader_runs(), 0);
    });
}

// When both files exist the .cfd one wins, seen by memory 3 instead of 30. A name with a path in
// it is refused as CFG_BAD_NAME, which a caller can tell from the CFG_SYSERR of a missing file.
TEST_F(ReadTest, DosFileBeforeWindowsFileAndNamesThatEscape)
{
    write_file(confdir + "/both.cfd", "session=dos\nversion=520-1\nmemory=3\n");
    write_file(confdir + "/both.cfw", "session=win9x\nversion=520-1\nmemory=30\n");
    write_file(home + "/outside.cfd", "session=dos\nversion=520-1\n");
    in_child([&] {
        session_config* cfg = KelvoConfigRead(nullptr, "both");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->memory, 3);
        KelvoConfigFree(cfg);
        for (const char* name : {"../outside", "a/b", ".."}) {
            cfg_errno = 0;
            EXPECT_EQ(KelvoConfigRead(nullptr, name), nullptr) << name;
            EXPECT_EQ(cfg_errno, CFG_BAD_NAME) << name;
        }
        cfg_errno = 0;
        EXPECT_EQ(KelvoConfigRead(nullptr, "nosuch"), nullptr);
        EXPECT_EQ(cfg_errno, CFG_SYSERR);
    });
}

// The result is 0 for a configuration that is there, 1 for none, and 2 for something that cannot
// be used, such as the pipe. A bad name also returns 0, so a caller must look at cfg_errno as
// well.
TEST_F(ReadTest, Exists)
{
    write_file(confdir + "/office.cfw", "session=win9x\nversion=520-1\n");
    mkfifo((confdir + "/pipe.cfd").c_str(), 0644);
    in_child([&] {
        struct {
            std::string name;
            int result;
            int err;
        } cases[] = {
            {"office", 0, -1},
            {"nosuch", 1, -1},
            {"pipe", 2, -1},
            {std::string(600, 'a'), 0, CFG_BAD_NAME},
            {"../home/.kelvo/office", 0, CFG_BAD_NAME},
        };
        for (const auto& c : cases) {
            // The rows with -1 expect the variable to be left untouched, so a caller has to reset
            // it before the call to be able to judge a 0.
            cfg_errno = -1;
            EXPECT_EQ(KelvoConfigExists(nullptr, c.name.c_str()), c.result) << c.name;
            EXPECT_EQ(cfg_errno, c.err) << c.name;
        }
    });
}

TEST_F(ReadTest, FileOfAnotherUserThatCannotBeRead)
{
    // Only root may change to a foreign uid, and root's own access would not be stopped by mode
    // 0600.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another uid";
    write_file(confdir + "/secret.cfd", "session=dos\nversion=520-1\n", 0600);
    in_child([&] {
        const uid_t other = 64002;
        // The groups go first and the uid last, because after giving up uid 0 the process may no
        // longer change its groups. Setting the real, effective and saved ids together leaves no
        // way back to root.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(other, other, other), 0);
        ASSERT_EQ(setresuid(other, other, other), 0);
        EXPECT_EQ(KelvoConfigExists(nullptr, "secret"), 2);
        cfg_errno = 0;
        EXPECT_EQ(KelvoConfigRead(nullptr, "secret"), nullptr);
        EXPECT_EQ(cfg_errno, CFG_SYSERR);
        EXPECT_EQ(upgrader_runs(), 0);
    });
}

// A name is the file name without its last extension, so a.b.cfw is listed as "a.b". Other
// extensions, a bare ".cfd" and names beginning with a dot are left out; dos and win are already
// in the directory before this test adds its files.
TEST_F(ReadTest, ListTakesConfigurationNamesOnly)
{
    for (const char* f : {".tmp123.cfd", "x.cfg", ".cfd", "a.b.cfw", "office.cfd", ".tmpw-abc"})
        write_file(confdir + "/" + f, "session=dos\nversion=520-1\n");
    in_child([&] {
        char** names = nullptr;
        int count = -1;
        ASSERT_EQ(KelvoConfigList(&names, &count), 0);
        std::vector<std::string> got(names, names + count);
        // The order of directory entries is not fixed, so the names are sorted before the
        // comparison.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"a.b", "dos", "office", "win"}));
        KelvoFreeList(names, count);
    });
}

// The two default configurations cannot be deleted. For the others the content does not matter: a
// file without a session goes as well, and so does a Windows session stored in a .cfd file.
TEST_F(ReadTest, Delete)
{
    write_file(confdir + "/office.cfd", "session=dos\nversion=520-1\n");
    write_file(confdir + "/broken.cfw", "memory=4\n");
    write_file(confdir + "/mixed.cfd", "session=win9x\nversion=520-1\n");
    write_file(confdir + "/.tmp77.cfd", "session=dos\nversion=520-1\n");
    in_child([&] {
        EXPECT_EQ(KelvoConfigDelete("dos"), CFG_NOT_DEL);
        EXPECT_EQ(KelvoConfigDelete("win"), CFG_NOT_DEL);
        EXPECT_TRUE(exists(confdir + "/dos.cfd"));
        EXPECT_EQ(KelvoConfigDelete("../home/.kelvo/office"), CFG_BAD_NAME);
        EXPECT_EQ(KelvoConfigDelete("office"), 0);
        EXPECT_FALSE(exists(confdir + "/office.cfd"));
        EXPECT_EQ(KelvoConfigDelete("broken"), 0);
        EXPECT_FALSE(exists(confdir + "/broken.cfw"));
        EXPECT_EQ(KelvoConfigDelete("mixed"), 0);
        EXPECT_FALSE(exists(confdir + "/mixed.cfd"));
        EXPECT_EQ(KelvoConfigDelete(".tmp77"), 0);
        EXPECT_FALSE(exists(confdir + "/.tmp77.cfd"));
        EXPECT_EQ(KelvoConfigDelete("nosuch"), CFG_SYSERR);
        // Each deletion takes away the desktop icon under the real file name, so mixed is logged
        // as .cfd in spite of its win9x session. The temporary file and the refused or missing
        // names leave no entry.
        EXPECT_EQ(desk_log(), "remove office.cfd\nremove broken.cfw\nremove mixed.cfd\n");
    });
}

// The first part of a location may be a setting's name, which is replaced by its value. The
// closing slash is cut from the location and not from the value: "/a/b/" gives "/a/b", but
// DOSROOTS alone keeps the slash it was set with, and "DOSROOTS/x" gets a double one. An unknown
// setting returns 1, an empty or null location 3.
TEST_F(ReadTest, ResolvePath)
{
    in_child([&] {
        setenv("DOSROOTS", "/srv/dos/", 1);
        struct {
            const char* location;
            int rc;
            const char* result;
        } cases[] = {
            {"HOME/dosc/", 0, nullptr},   // home + /dosc
            {"/", 0, "/"},
            {"/a/b/", 0, "/a/b"},
            {"VARKELVO", 0, nullptr},
            {"DOSROOTS/x", 0, "/srv/dos//x"},
            {"DOSROOTS", 0, "/srv/dos/"},
            {"NO_SUCH_SETTING_X/y", 1, nullptr},
            {"", 3, nullptr},
            {nullptr, 3, nullptr},
        };
        for (const auto& c : cases) {
            // Starts as a non-null pointer that is never followed, so finding null after a failure
            // proves that the function stored it.
            char* out = reinterpret_cast<char*>(1);
            EXPECT_EQ(cfg_resolve_path(c.location, &out), c.rc) << str(c.location);
            if (c.rc != 0) {
                EXPECT_EQ(out, nullptr);
                continue;
            }
            std::string want = c.result ? c.result : "";
            // A null result marks a row whose path depends on the test's own directories: home for
            // the HOME row, varkelvo for the other.
            if (!c.result)
                want = std::string(c.location).rfind("HOME", 0) == 0 ? home + "/dosc" : varkelvo;
            EXPECT_EQ(str(out), want) << str(c.location);
            std::free(out);
        }
    });
}

// Reading the user's own file has effects that reading a template has not. Enhanced mode that
// cannot be had becomes standard without an error, and the directory of the personal drive is
// created.
TEST_F(ReadTest, OwnReadForcesStandardModeAndMakesThePersonalDirectory)
{
    write_file(confdir + "/w.cfw",
               "session=win9x\nversion=520-1\nwindowsmode=enhanced\ndrive=h,home,HOME/dosh\n");
    write_file(varkelvo + "/.kelvo/w.cfw", "session=win9x\nversion=520-1\ndrive=h,home,HOME/tmpl\n");
    in_child([&] {
        cfg_set_enh_query([] { return 0; });
        session_config* cfg = KelvoConfigRead(nullptr, "w");
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->windowsmode, 1u);
        EXPECT_EQ(config_errno, 0);
        EXPECT_EQ(cfg->personaldrive, 'h');
        EXPECT_TRUE(exists(home + "/dosh"));
        KelvoConfigFree(cfg);
        cfg = KelvoConfigRead(cfg_template_user, "w");
        ASSERT_NE(cfg, nullptr);
        // The template names a home drive too, but reading it must not create anything in the
        // user's home.
        EXPECT_FALSE(exists(home + "/tmpl"));
        KelvoConfigFree(cfg);
    });
}

// The user name counts only when cfg_named_user_mode is set. Without it a name such as "anyone"
// gives the current home, while the template user gives varkelvo.
TEST_F(ReadTest, NamedUserHomes)
{
    in_child([&] {
        EXPECT_EQ(std::string(cfg_user_home("anyone")), home);
        EXPECT_EQ(std::string(cfg_user_home(cfg_template_user)), varkelvo);
        cfg_named_user_mode = 1;
        struct passwd* pw = getpwnam("root");
        ASSERT_NE(pw, nullptr);
        // Copied at once, because getpwnam returns static storage that a later look-up may
        // overwrite.
        std::string root_home = pw->pw_dir;
        EXPECT_EQ(std::string(cfg_user_home("root")), root_home);
    });
    // An unknown user ends the program with its fatal message.
    std::fflush(stdout);
    // The call is expected to end its process, so it runs in a child of its own. If it returned
    // instead, the child would leave with 0 and the comparison with 10 would fail.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        cfg_named_user_mode = 1;
        cfg_user_home("no-such-user-kelvo");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 10);
}

} // namespace
