// Settings through the environment and /etc/default/kelvo, the installation
// directories, the version file and the home directory.
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "settings_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using settings_test::in_child;
using settings_test::scratch_dir;

namespace {

// Runs the environment-backed getters against a scratch settings file. The fixture writes that
// file, points a copy of the built-in paths at it, installs the copy as the override and resets
// the kept state. The override, the environment and the user id must be settled before the first
// getter call, because several getters keep what they find. The home-directory tests therefore
// fork a child for each case, and the parent compares the one string that comes back.
class SettingsEnv : public testing::Test {
protected:
    scratch_dir dir;
    kelvo::fixed_paths table = kelvo::builtin_paths();
    // The table holds a bare pointer into this string, so the string must outlive the override and
    // stay unchanged while it is installed.
    std::string settings;

    void SetUp() override
    {
        // The file names a VARKELVO that does not exist, and its last two keys, 81 and 80
        // characters long, lie on either side of the key length limit.
        settings = dir.file("kelvo", "FROMFILE=file\nSHADOW=file\nVARKELVO=/nonexistent/var\n"
                                     "KELVO_ROOT_HOME=/nonexistent\n" +
                                         std::string(81, 'L') + "=long\n" + std::string(80, 'M') +
                                         "=eighty\n");
        table.settings_file = settings.c_str();
        kelvo::kelvo_paths_override(&table);
        kelvo::settings_reset_for_tests();
        // The environment is searched before the file, so a variable inherited from the caller's
        // shell would hide the values written above.
        for (const char* k : {"FROMFILE", "SHADOW", "VARKELVO", "STATICKELVO", "KELVO_ROOT_HOME"})
            unsetenv(k);
    }
    void TearDown() override
    {
        for (const char* k : {"SHADOW", "VARKELVO", "STATICKELVO", "KELVO_ROOT_HOME"})
            unsetenv(k);
        kelvo::settings_reset_for_tests();
        // The table dies with the fixture, so it must not stay installed after the test.
        kelvo::kelvo_paths_override(nullptr);
    }
};

TEST_F(SettingsEnv, EnvironmentFirstThenFile)
{
    EXPECT_STREQ(getKelvoEnv("FROMFILE"), "file");
    setenv("SHADOW", "", 1);
    EXPECT_STREQ(getKelvoEnv("SHADOW"), "") << "an empty variable hides the file's value";
    // This lookup skips the environment, so the empty variable set above has no effect on it.
    EXPECT_STREQ(getDefaultKelvoEnv("SHADOW"), "file");
    EXPECT_EQ(getKelvoEnv("NOWHERE"), nullptr);
    EXPECT_EQ(getKelvoEnv(""), nullptr);
}

TEST_F(SettingsEnv, KeyLengthLimit)
{
    std::string k81(81, 'L'), k80(80, 'M');
    // The key now exists both in the environment and in the file, so a null result shows that
    // neither source was consulted.
    setenv(k81.c_str(), "env", 1);
    EXPECT_EQ(getKelvoEnv(k81.c_str()), nullptr) << "81 characters are not looked up";
    EXPECT_STREQ(getDefaultKelvoEnv(k81.c_str()), "long") << "no length check there";
    EXPECT_STREQ(getKelvoEnv(k80.c_str()), "eighty");
    // TearDown does not know this name, so the test has to remove it itself.
    unsetenv(k81.c_str());
}

TEST_F(SettingsEnv, InstallationDirectoriesAreCheckedOnEveryCall)
{
    // STATICKELVO is in neither the environment nor the file, so the built-in default answers.
    // VARKELVO is configured but unusable, which gives null and not its default.
    EXPECT_STREQ(getSTATICKELVO(), "/usr/lib/kelvo");
    // The file names an inaccessible VARKELVO: null, and nothing kept.
    EXPECT_EQ(getVARKELVO(), nullptr);
    EXPECT_EQ(getVARKELVO(), nullptr);
    std::string later = dir.path + "/later";
    setenv("VARKELVO", later.c_str(), 1);
    EXPECT_EQ(getVARKELVO(), nullptr) << "no such directory yet";
    dir.dir("later", 0755);
    EXPECT_EQ(std::string(getVARKELVO()), later) << "checked again on the next call";
    unsetenv("VARKELVO");
    // A fresh lookup would now fall back to the file's /nonexistent/var and give null, so this
    // answer can only be the kept one.
    EXPECT_EQ(std::string(getVARKELVO()), later) << "kept once found";
}

TEST_F(SettingsEnv, DirectoryWithoutSearchPermission)
{
    // Mode 0600 lets the owner read and write but not search the directory, so it exists and still
    // cannot be entered.
    std::string noexec = dir.dir("noexec", 0600);
    std::string got = in_child([&]() -> std::string {
        // Root passes permission checks on directories, so the child first becomes user 65534. The
        // group goes first, since after the user change the process may no longer alter it.
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return "<setresuid failed>";
        setenv("STATICKELVO", noexec.c_str(), 1);
        const char* a = getSTATICKELVO();
        const char* b = getSTATICKELVO();
        return std::string(a ? a : "null") + " " + (b ? b : "null");
    });
    EXPECT_EQ(got, "null null");
}

TEST_F(SettingsEnv, DefaultsWhenUnset)
{
    // The installed override refers to this table, so changing the field takes effect without
    // installing it again. With no file and no variables, the built-in directories answer.
    table.settings_file = "/nonexistent/kelvo";
    kelvo::settings_reset_for_tests();
    EXPECT_STREQ(getVARKELVO(), "/usr/kelvo");
    EXPECT_STREQ(getSTATICKELVO(), "/usr/lib/kelvo");
}

TEST_F(SettingsEnv, VersionFile)
{
    std::string var = dir.dir("var", 0755);
    // The closing quotes are stripped from VERSION, giving 3.1, while the unquoted BUILD is
    // returned as it stands.
    dir.file("var/Version", "VERSION=\"3.1\"\nBUILD=77\n");
    setenv("VARKELVO", var.c_str(), 1);
    EXPECT_STREQ(getKelvoVersion("BUILD"), "77");
    EXPECT_STREQ(getKelvoVersion("VERSION"), "3.1");
    EXPECT_EQ(getKelvoVersion("NONE"), nullptr);
}

TEST_F(SettingsEnv, VersionWithoutVarkelvoTriesAgainLater)
{
    // VARKELVO still comes from the file and is unusable, so there is no Version file to open.
    // This failure must not be remembered, or the lookup below could not find 78.
    EXPECT_EQ(getKelvoVersion("BUILD"), nullptr);
    std::string var = dir.dir("var", 0755);
    dir.file("var/Version", "BUILD=78\n");
    setenv("VARKELVO", var.c_str(), 1);
    EXPECT_STREQ(getKelvoVersion("BUILD"), "78");
}

// One row of the home-directory rules. The tokens stand for scratch paths that are known only when
// the test runs, and a null home or root_home means the variable is unset.
struct home_case {
    const char* what;
    bool root;
    const char* home;       // "@ok" a usable directory, "@closed" one the user cannot search
    const char* root_home;  // KELVO_ROOT_HOME in the environment; same tokens
    const char* expected;   // same tokens; "@ok/" never appears
    int len;                // -1: the length of expected
};

// A normal user gets HOME, then KELVO_ROOT_HOME, then "/". Root gets HOME only when it is exactly
// "/root", and otherwise starts at KELVO_ROOT_HOME. One trailing slash is removed, so "//" becomes
// "/".
const home_case home_cases[] = {
    {"user's home", false, "@ok", nullptr, "@ok", -1},
    {"user's home loses one trailing slash", false, "@ok/", nullptr, "@ok", -1},
    {"user with HOME /", false, "/", nullptr, "/", 1},
    {"user with HOME //", false, "//", nullptr, "/", 1},
    {"user with a relative HOME", false, "relative", nullptr, "/", 1},
    {"user without HOME", false, nullptr, nullptr, "/", 1},
    {"user with a closed HOME gets KELVO_ROOT_HOME", false, "@closed", "@ok", "@ok", -1},
    {"user with a closed HOME", false, "@closed", nullptr, "/", 1},
    {"root ignores HOME", true, "@ok", nullptr, "/", 1},
    {"root gets KELVO_ROOT_HOME", true, "@ok", "@ok/", "@ok", -1},
    {"root with an unusable KELVO_ROOT_HOME", true, "@ok", "/nonexistent", "/", 1},
    {"root with a relative KELVO_ROOT_HOME", true, "@ok", "tmp", "/", 1},
    {"root with HOME /root", true, "/root", nullptr, "/root", 5},
    {"root with HOME /root/ is not /root", true, "/root/", nullptr, "/", 1},
};

void PrintTo(const home_case& c, std::ostream* os) { *os << c.what; }

class HomeDir : public testing::TestWithParam<home_case> {};

TEST_P(HomeDir, Rules)
{
    const home_case& c = GetParam();
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run the case as root and as another user";
    scratch_dir d;
    std::string ok = d.dir("home", 0755);
    // The directory belongs to root with mode 0700, so user 65534 cannot search it.
    std::string closed = d.dir("closed", 0700);
    // Expands a token to its path and keeps what follows "@ok": "@ok/" becomes the home path plus
    // "/". Other text passes through unchanged.
    auto token = [&](const char* t) -> std::string {
        if (!t)
            return {};
        std::string s = t;
        if (s.rfind("@ok", 0) == 0)
            return ok + s.substr(3);
        if (s == "@closed")
            return closed;
        return s;
    };
    std::string got = in_child([&]() -> std::string {
        kelvo::fixed_paths t = kelvo::builtin_paths();
        // Without a settings file, KELVO_ROOT_HOME can only come from the environment set below.
        t.settings_file = "/nonexistent/kelvo";
        kelvo::kelvo_paths_override(&t);
        kelvo::settings_reset_for_tests();
        if (c.home)
            setenv("HOME", token(c.home).c_str(), 1);
        else
            unsetenv("HOME");
        if (c.root_home)
            setenv("KELVO_ROOT_HOME", token(c.root_home).c_str(), 1);
        else
            unsetenv("KELVO_ROOT_HOME");
        // The user id decides which rules apply, so it has to change before get_env_HOME is
        // called.
        if (!c.root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return "<setresuid failed>";
        const char* h = get_env_HOME();
        return std::string(h) + "|" + std::to_string(get_env_HOME_len());
    });
    std::string want = token(c.expected);
    int len = c.len < 0 ? static_cast<int>(want.size()) : c.len;
    EXPECT_EQ(got, want + "|" + std::to_string(len)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, HomeDir, testing::ValuesIn(home_cases));

TEST(HomeDirCache, ComputedOnce)
{
    std::string got = in_child([] {
        kelvo::settings_reset_for_tests();
        setenv("HOME", "/tmp", 1);
        std::string first = get_env_HOME();
        setenv("HOME", "/", 1);
        return first + "|" + get_env_HOME();
    });
    // Root ignores /tmp and gets "/" both times. Another user gets /tmp first, and a second
    // reading of HOME would show up as "/".
    std::string once = getuid() == 0 ? "/" : "/tmp";
    EXPECT_EQ(got, once + "|" + once);
}

} // namespace
