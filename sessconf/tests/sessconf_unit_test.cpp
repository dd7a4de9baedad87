// The configuration program's services that need no X server: catalogue
// texts, command execution and the busy token, numbers, drive letters and
// paths.
#include <gtest/gtest.h>

#include "capture_output.h"
#include "browsers.h"
#include "commands.h"
#include "formutil.h"
#include "labels.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/msgtext.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <X11/Intrinsic.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// --- catalogue texts ---------------------------------------------------------

std::map<std::string, std::string> catalogue_texts;
const char* fixture_lookup(const char* key, int* err)
{
    // A missing key gives a null text and -5, the number the tests later look for as txd_errno=-5.
    // A found text stays owned by the map, so it is good only while that entry is unchanged.
    auto it = catalogue_texts.find(key);
    *err = it == catalogue_texts.end() ? -5 : 0;
    return it == catalogue_texts.end() ? nullptr : it->second.c_str();
}


class labels_test : public testing::Test {
protected:
    void SetUp() override { set_catalogue_lookup(fixture_lookup); }
    void TearDown() override
    {
        catalogue_texts.clear();
        set_catalogue_lookup(nullptr);
    }
    // Runs the two large fillers and leaves the common labels out, which is why the counts below
    // cover main and admin rows only. Being static, it can be handed to stderr_of as a plain
    // function.
    static void fill_all()
    {
        set_main_labels();
        set_admin_labels();
    }
};

TEST_F(labels_test, WithoutACatalogueEveryBufferHoldsItsDefaultAndEachIdCostsOneLine)
{
    int count = 0;
    const label_row* rows = label_table(&count);
    const std::string err = stderr_of(fill_all);
    int lines = 0;
    for (std::size_t p = 0; (p = err.find("txd_get_message ", p)) != std::string::npos; ++p)
        ++lines;
    int fetched = 0;
    for (int i = 0; i < count; ++i) {
        // Rows of other fillers are skipped because fill_all does not fetch them, and their ids
        // would have no line in the captured text.
        if (rows[i].who == label_row::filler::main || rows[i].who == label_row::filler::admin) {
            ++fetched;
            EXPECT_NE(err.find(std::string("txd_get_message ") + rows[i].id + " txd_errno=-5\n"), std::string::npos)
                << rows[i].id;
        }
    }
    // Each expected id was found at least once above, so equal totals also show that no id was
    // reported twice.
    EXPECT_EQ(lines, fetched);
    EXPECT_EQ(fetched, 157 + 82);
    EXPECT_STREQ(label(lb::GUI_CONFIG_TITLE), "Kelvo Setup");
    EXPECT_STREQ(label(lb::GUI_PERSONAL_OPTION_STR), "Personal session configuration: ");
    EXPECT_STREQ(label(lb::GUI_DEVPROP_OKBUTTON_LABEL), "   OK   ");
    stderr_of(set_common_labels);
    EXPECT_STREQ(label(lb::GUI_TITLE), " ");
}

TEST_F(labels_test, ALongLabelIsCutToItsBufferAndATemplateNever)
{
    // The lengths sit above each limit. 45 characters are cut to 39 in a buffer of 40, and 300 to
    // 255 in one of 256. The template has 19 + 280 = 299 characters and must stay whole, because
    // its argument is still to be filled in.
    const std::string long45(45, 'L');
    const std::string long300 = "Configuration \"%1\" " + std::string(280, 'T');
    catalogue_texts = {{"GUI_CONFIG_TITLE", long45},
                       {"GUI_NONE_LABEL", "Nothing at all here"},
                       {"GUI_STATUS_MSG", std::string(300, 'S')},
                       {"GUI_CONFIG_DOESNT_EXIST", long300}};
    stderr_of(fill_all);
    EXPECT_EQ(std::string(label(lb::GUI_CONFIG_TITLE)), long45.substr(0, 39));
    EXPECT_EQ(std::string(label(lb::GUI_NONE_LABEL)), "Nothing a");          // a drive-kind word: 10
    EXPECT_EQ(std::string(label(lb::GUI_STATUS_MSG)), std::string(255, 'S'));   // a message: 256
    EXPECT_EQ(std::string(label(lb::GUI_CONFIG_DOESNT_EXIST)), long300);        // a template: whole
    // GUI_CLOSE is fetched by two fillers into one buffer.
    catalogue_texts = {{"GUI_CLOSE", "Shut"}};
    stderr_of(set_admin_labels);
    EXPECT_STREQ(label(lb::GUI_CLOSE), "Shut");
}

TEST_F(labels_test, WindowOptionLabelsFollowTheSessionType)
{
    // Both calls write the same two buffers, so the second one also shows that labels already set
    // are replaced when the session type changes.
    stderr_of([] { set_runtime_config_labels(3); });
    EXPECT_STREQ(label(lb::WINDOW_OPTION1), "Window Resize");
    EXPECT_STREQ(label(lb::WINDOW_OPTION2), "Full Screen Resize");
    stderr_of([] { set_runtime_config_labels(1); });
    EXPECT_STREQ(label(lb::WINDOW_OPTION1), "Start Zoomed");
    EXPECT_STREQ(label(lb::WINDOW_OPTION2), "Autozoom");
}

// The catalogue source holds every id of the table with the same default.
TEST(LabelCatalogue, TheSourceHoldsEveryIdWithTheTablesDefault)
{
    std::ifstream f(KELVO_SESSCONF_MSG);
    ASSERT_TRUE(f) << KELVO_SESSCONF_MSG;
    std::map<std::string, std::string> source;
    // The greedy group runs to the last quote of the line, so escaped quotes inside a text stay
    // part of it. Lines of another form, such as comments, do not match and are passed over.
    const std::regex line(R"re(^([A-Za-z0-9_]+) = "(.*)"$)re");
    for (std::string l; std::getline(f, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            source[m[1]] = m[2];
    }
    int count = 0;
    const label_row* rows = label_table(&count);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(source.count(rows[i].id)) << rows[i].id;
        // The source escapes quotes and line ends as the table's C literals do.
        std::string unescaped;
        const std::string& s = source[rows[i].id];
        // Turns \n into a line end and other escaped characters into themselves, so \" becomes a
        // plain quote. A single backslash at the very end has nothing after it and is kept as it
        // is.
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (s[k] == '\\' && k + 1 < s.size()) {
                const char c = s[++k];
                unescaped += c == 'n' ? '\n' : c;
            } else {
                unescaped += s[k];
            }
        }
        EXPECT_EQ(unescaped, rows[i].dflt) << rows[i].id;
    }
}

TEST(FormatMessage, FillsTheArgumentAndCutsAt255)
{
    char out[256];
    format_message(out, sizeof out, "GUI_ASK_DELETE_TEST_ONLY", "Are you sure you want to delete \"%1\".", "mine");
    EXPECT_STREQ(out, "Are you sure you want to delete \"mine\".");
    const std::string name(400, 'n');
    // A name of 400 characters can't fit. The result must fill the 256 bytes with 255 characters
    // and the terminator, and must still begin with the text before the argument.
    format_message(out, sizeof out, "GUI_ASK_DELETE_TEST_ONLY", "Delete \"%1\".", name.c_str());
    EXPECT_EQ(std::strlen(out), 255u);
    EXPECT_EQ(std::string(out).rfind("Delete \"nnn", 0), 0u);
}

TEST(ExpandTokenPath, RelativePathsGoBelowTheHomeDirectory)
{
    char tmpl[] = "/tmp/sessconf-tok-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Both variables get the same directory, so the result does not depend on whether the tests
    // run as root. The reset after them makes the settings read the changed environment.
    setenv("HOME", tmpl, 1);
    setenv("KELVO_ROOT_HOME", tmpl, 1);
    kelvo::settings_reset_for_tests();
    const std::string home = tmpl;
    // An H counts as the home directory only when a slash follows it: "H/disks" loses its H, while
    // "Hx/c.img" is an ordinary relative path and keeps its first part.
    struct row {
        const char* path;
        std::string full;
    } rows[] = {{"/abs/disk.img", "/abs/disk.img"},
                {"H/disks/c.img", home + "/disks/c.img"},
                {"disks/c.img", home + "/disks/c.img"},
                {"Hx/c.img", home + "/Hx/c.img"}};
    for (const row& r : rows) {
        char* got = expand_token_path(r.path);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), r.full) << r.path;
        std::free(got);
    }
    EXPECT_EQ(expand_token_path(nullptr), nullptr);
    fs::remove_all(home);
    kelvo::settings_reset_for_tests();
}

// --- numbers and drive letters ------------------------------------------------

TEST(VerifyNumber, RefusesNonDigitsAndOutOfRangeResults)
{
    // start and end bound the part of the old text that the insertion replaces, with end
    // exclusive. In the last row "50" with [1,2) replaced by "5" reads "55". The fourteen nines
    // exceed an int and must be refused rather than wrap into the range.
    struct row {
        const char* old;
        int start, end;
        const char* inserted;
        int min, max;
        bool allowed;
    } rows[] = {
        {"12", 2, 2, "9", 1, 128, false},      // 129
        {"12", 2, 2, "8", 1, 128, true},       // 128
        {"12", 2, 2, "a", 1, 128, false},      // typed letter
        {"12", 0, 0, "3x", 1, 999, false},     // pasted mixture
        {"12", 0, 2, "", 1, 128, false},       // empty reads as 0, below 1
        {"12", 0, 2, "", 0, 128, true},        // 0 in range
        {"3600", 4, 4, "0", 0, 3600, false},
        {"", 0, 0, "99999999999999", 0, 2147483647, false},
        {"", 0, 0, "-5", -10, 10, false},      // the minus is no digit
        {"50", 1, 2, "5", 0, 100, true},       // replaced range: "55"
    };
    for (const row& r : rows)
        EXPECT_EQ(number_edit_allowed(r.old, r.start, r.end, r.inserted, r.min, r.max), r.allowed)
            << r.old << " [" << r.start << "," << r.end << ") <- " << r.inserted;
}

TEST(CdromStart, OnlyAnUpperCaseLetterFromCToZCounts)
{
    // A lower-case letter is refused, not converted, and B lies below the range. Each refused
    // value gives the default N, the same as an unset variable.
    struct row {
        const char* value;
        char letter;
    } rows[] = {{nullptr, 'N'}, {"d", 'N'}, {"E", 'E'}, {"C", 'C'}, {"Z", 'Z'}, {"B", 'N'}, {"", 'N'}};
    for (const row& r : rows) {
        if (r.value)
            setenv("KELVO_CDROM_START", r.value, 1);
        else
            unsetenv("KELVO_CDROM_START");
        kelvo::settings_reset_for_tests();
        EXPECT_EQ(cdrom_start_letter(), r.letter) << (r.value ? r.value : "(unset)");
    }
    unsetenv("KELVO_CDROM_START");
    kelvo::settings_reset_for_tests();
}

TEST(PersonalDriveDir, ExpandsTheLocationOfAUnixDrive)
{
    char tmpl[] = "/tmp/sessconf-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string home = tmpl;
    // A root user's home comes from KELVO_ROOT_HOME.
    setenv("HOME", home.c_str(), 1);
    setenv("KELVO_ROOT_HOME", home.c_str(), 1);
    setenv("VARKELVO", "/var/kelvo", 1);
    unsetenv("NOSUCHVAR");
    kelvo::settings_reset_for_tests();
    session_config* cfg = KelvoConfigNew("t");
    ASSERT_NE(cfg, nullptr);
    // get_personal_drive_dir takes no argument and works on this global, so it has to point at the
    // record before the loop. It is cleared again before the record is freed.
    edited_config = cfg;
    // The first part of a relative location is taken as a variable name: VARKELVO gives
    // /var/kelvo, and the unset NOSUCHVAR gives nothing, leaving "/x". A location without a slash,
    // an empty one and a CD-ROM drive all give "/". Trailing slashes are dropped except for the
    // root itself.
    struct row {
        std::uint32_t kind;
        const char* location;
        const char* dir;
    } rows[] = {
        {DRIVE_UNIX, "home/dosdir/", "HOME/dosdir"},
        {DRIVE_UNIX, "HOME/a/b", "HOME/a/b"},
        {DRIVE_UNIX, "VARKELVO/dosroot", "/var/kelvo/dosroot"},
        {DRIVE_UNIX, "relative", "/"},
        {DRIVE_UNIX, "/abs/path/", "/abs/path"},
        {DRIVE_UNIX, "/", "/"},
        {DRIVE_UNIX, "", "/"},
        {DRIVE_UNIX, "NOSUCHVAR/x", "/x"},
        {DRIVE_CDROM, "/mnt/cd", "/"},
    };
    cfg->personaldrive = 'h';
    for (const row& r : rows) {
        drive_record& d = cfg->drives['h' - 'a'];
        std::free(d.location);
        d.location = strdup(r.location);
        d.kind = r.kind;
        std::string want = r.dir;
        // The table is written before the scratch directory's name can be used in it, so a leading
        // HOME in the expected text is replaced here.
        if (want.rfind("HOME", 0) == 0)
            want.replace(0, 4, home);
        EXPECT_EQ(std::string(get_personal_drive_dir()), want) << r.location;
    }
    edited_config = nullptr;
    KelvoConfigFree(cfg);
    fs::remove_all(home);
    unsetenv("VARKELVO");
    kelvo::settings_reset_for_tests();
}

// --- commands and the busy token ------------------------------------------------

class commands_test : public testing::Test {
protected:
    // Runs once for this suite and again for mounter_test, which inherits it. Child completion
    // arrives through the application context made here, and no display is opened.
    static void SetUpTestSuite()
    {
        XtToolkitInitialize();
        app_context = XtCreateApplicationContext();
        ASSERT_GE(busy_token_init(), 1);
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/sessconf-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Run the main loop's input sources until `done`.
    static void run_until(const bool& done)
    {
        // Only input sources are processed, and the call blocks until one is ready. The loop
        // therefore ends when a completion callback sets the flag.
        while (!done)
            XtAppProcessEvent(app_context, XtIMAlternateInput);
    }
    static char** args(std::initializer_list<const char*> words)
    {
        // The pointers lead into static strings, so a result is valid only until the next call of
        // args(). The strings are stored first and pointed to afterwards, because filling the
        // vector may move them. The null at the end closes the list as exec expects.
        static std::vector<std::string> store;
        static std::vector<char*> v;
        store.assign(words.begin(), words.end());
        v.clear();
        for (std::string& s : store)
            v.push_back(s.data());
        v.push_back(nullptr);
        return v.data();
    }
    std::string dir_;
};

void set_flag(void* flag) { *static_cast<bool*>(flag) = true; }

TEST_F(commands_test, ASecondBackgroundCommandIsRefusedUntilTheFirstCompletes)
{
    // The FIFO keeps the first child running for as long as the test needs it. That makes the
    // refusal of the second command certain rather than a matter of timing.
    const std::string fifo = dir_ + "/hold";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool done = false;
    const pid_t first = execCmdP(COMMAND_CHILD, args({"child", "wait", fifo.c_str()}), 0, set_flag, &done);
    ASSERT_GT(first, 0);
    bool second_done = false;
    EXPECT_EQ(execCmdP(COMMAND_CHILD, args({"child", "exit", "0"}), 0, set_flag, &second_done), -1);
    // Blocking requests do not use the token.
    EXPECT_EQ(execCmdP(COMMAND_CHILD, args({"child", "exit", "0"}), 1, nullptr, nullptr), 0);
    EXPECT_EQ(execCmdP(COMMAND_CHILD, args({"child", "exit", "4"}), 1, nullptr, nullptr), -1);
    EXPECT_EQ(last_exit_status, 4);
    // Synchronous commands wait for their own child even while the reaper
    // watches the background one.
    EXPECT_EQ(execCmd(COMMAND_CHILD, "child", "exit", "7", nullptr), -1);
    EXPECT_EQ(last_exit_status, 7);
    EXPECT_EQ(pending_command_count(), 1);
    // Opening for writing blocks until the child has the other end open, so the release can't come
    // too early.
    const int w = open(fifo.c_str(), O_WRONLY);   // lets the first end
    ASSERT_GE(w, 0);
    close(w);
    run_until(done);
    EXPECT_EQ(last_exit_status, 0);
    EXPECT_EQ(pending_command_count(), 0);
    EXPECT_FALSE(second_done);
    // The token is back.
    bool third = false;
    ASSERT_GT(execCmdP(COMMAND_CHILD, args({"child", "exit", "3"}), 0, set_flag, &third), 0);
    run_until(third);
    EXPECT_EQ(last_exit_status, 3);
}

TEST_F(commands_test, AMissingProgramCompletesWith200PlusENOENT)
{
    bool done = false;
    const std::string missing = dir_ + "/no-such-program";
    // The start itself succeeds; that the program is missing shows only in the completion. ENOENT
    // is 2 on Linux, so the status is 202, the same for all three ways of running a command.
    ASSERT_NE(execCmdP(missing.c_str(), args({"x"}), 0, set_flag, &done), -1);
    run_until(done);
    EXPECT_EQ(last_exit_status, 200 + ENOENT);
    EXPECT_EQ(execCmd(missing.c_str(), "x", nullptr), -1);
    EXPECT_EQ(last_exit_status, 200 + ENOENT);
    EXPECT_EQ(execCmdV(missing.c_str(), args({"x"})), -1);
    EXPECT_EQ(last_exit_status, 200 + ENOENT);
}

TEST_F(commands_test, AChildKilledByASignalFails)
{
    bool done = false;
    ASSERT_GT(execCmdP(COMMAND_CHILD, args({"child", "kill"}), 0, set_flag, &done), 0);
    run_until(done);
    // SIGKILL is 9, so the status is 137, the form shells use too.
    EXPECT_EQ(last_exit_status, 128 + SIGKILL);
    EXPECT_EQ(execCmd(COMMAND_CHILD, "child", "kill", nullptr), -1);
    EXPECT_EQ(last_exit_status, 128 + SIGKILL);
    EXPECT_EQ(execCmdP(COMMAND_CHILD, args({"child", "kill"}), 1, nullptr, nullptr), -1);
}

TEST_F(commands_test, AChattyChildCompletesAndSeesOnlyItsStandardDescriptors)
{
    // A descriptor of the program's own that a child must not inherit.
    const int mine = open("/dev/null", O_RDONLY);
    ASSERT_GE(mine, 3);
    const std::string list = dir_ + "/fds";
    bool done = false;
    ASSERT_GT(execCmdP(COMMAND_CHILD, args({"child", "chatty", list.c_str()}), 0, set_flag, &done), 0);
    run_until(done);
    close(mine);
    EXPECT_EQ(last_exit_status, 0);
    std::ifstream f(list);
    std::set<std::string> fds;
    for (std::string l; std::getline(f, l);)
        fds.insert(l);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(commands_test, TheTokenIsOneByte)
{
    // The token is taken directly, with no command running. A background command must then be
    // refused until the byte is given back, just as if another command held it.
    EXPECT_EQ(busy_token_take(), 1);
    EXPECT_EQ(busy_token_take(), 0);
    bool done = false;
    EXPECT_EQ(execCmdP(COMMAND_CHILD, args({"child", "exit", "0"}), 0, set_flag, &done), -1);
    EXPECT_EQ(busy_token_give(), 1);
}

} // namespace

namespace {

// --- the CD mounter --------------------------------------------------------------

class mounter_test : public commands_test {
protected:
    void SetUp() override
    {
        commands_test::SetUp();
        // A stand-in mounter: records its arguments, fails the first mount.
        const std::string script = dir_ + "/discmount";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                                 "case \"$*\" in *-u*) exit 0;; esac\n"
                                 "if [ ! -e \"$(dirname \"$0\")/mounted-once\" ]; then\n"
                                 "  : > \"$(dirname \"$0\")/mounted-once\"; exit 1\n"
                                 "fi\n"
                                 "exit 0\n";
        fs::permissions(script, fs::perms::owner_all);
        setenv("STATICKELVO", dir_.c_str(), 1);
        // The mounter is found below STATICKELVO, so the settings have to be read again after the
        // variable is set. The script exits before its marker test when -u is present, so an
        // unmount does not use up the one failing mount.
        kelvo::settings_reset_for_tests();
    }
    void TearDown() override
    {
        unsetenv("STATICKELVO");
        kelvo::settings_reset_for_tests();
        commands_test::TearDown();
    }
    std::vector<std::string> calls()
    {
        std::ifstream f(dir_ + "/calls");
        std::vector<std::string> out;
        for (std::string l; std::getline(f, l);)
            out.push_back(l);
        return out;
    }
};

TEST_F(mounter_test, AFailedMountIsRetriedAfterAnUnmount)
{
    // The first mount fails, the device is unmounted by its name alone, and the second mount
    // succeeds, so the caller sees 1. The recorded calls prove the order of the three steps.
    EXPECT_EQ(mount_cdrom(nullptr, "/dev/cdrom/c0t0d0", "/mnt/cd", nullptr), 1);
    EXPECT_EQ(calls(), (std::vector<std::string>{"-d /dev/cdrom/c0t0d0 -m /mnt/cd -c", "-d /dev/cdrom/c0t0d0 -u",
                                                 "-d /dev/cdrom/c0t0d0 -m /mnt/cd -c"}));
    EXPECT_EQ(unmount_cdrom(nullptr, "/dev/cdrom/c0t0d0", "/mnt/cd", nullptr), 1);
    EXPECT_EQ(calls().back(), "-d /dev/cdrom/c0t0d0 -m /mnt/cd -u -c");
}

TEST_F(mounter_test, NamesReachTheMounterUnchanged)
{
    // The blank, the semicolon and the command substitution would be split or run if a shell
    // parsed the command. They must arrive as one argument, and no file x may appear in the
    // working directory.
    const std::string odd = "/mnt/a dir;$(touch x)";
    EXPECT_EQ(mount_cdrom(nullptr, "/dev/cd'0", odd.c_str(), nullptr), 1);
    EXPECT_EQ(calls().front(), "-d /dev/cd'0 -m " + odd + " -c");
    EXPECT_FALSE(fs::exists("x"));
}

// --- a catalogue made by our compiler ---------------------------------------------

TEST(LabelCatalogueFile, ALabelOf45CharactersShows39)
{
    char tmpl[] = "/tmp/sessconf-cat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string text(45, 'k');
    std::ofstream(dir + "/test.msg") << "@domain QRT.DXS.UNIX.TOVIN\nGUI_CONFIG_TITLE = \"" << text << "\"\n"
                                     << "GUI_TITLE = \"Shown Title\"\n";
    fs::create_directories(dir + "/kelvomsg");
    const std::string cmd = std::string(CATCOMP) + " -o " + dir + "/kelvomsg/En.txd " + dir + "/test.msg";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    kelvo::fixed_paths table = kelvo::paths();
    // With LANG set to En this template has to lead to the file compiled above, kelvomsg/En.txd.
    // The string must stay alive while the table is in force, since the table holds only its
    // pointer.
    const std::string nls = dir + "/%N/%L.%C";
    table.nlspath_default = nls.c_str();
    kelvo::kelvo_paths_override(&table);
    unsetenv("NLSPATH");
    setenv("LANG", "En", 1);
    printmsg_reset();
    set_catalogue_lookup(nullptr);
    const std::string err = stderr_of([] {
        set_common_labels();
        set_main_labels();
    });
    EXPECT_EQ(std::string(label(lb::GUI_CONFIG_TITLE)), text.substr(0, 39));
    EXPECT_STREQ(label(lb::GUI_TITLE), "Shown Title");
    // Ids the test catalogue lacks keep their defaults.
    EXPECT_STREQ(label(lb::GUI_OK), "OK");
    // A label that was found costs no line, a missing one does. The blank after GUI_OK keeps
    // longer ids that start the same way from matching.
    EXPECT_EQ(err.find("txd_get_message GUI_CONFIG_TITLE"), std::string::npos);
    EXPECT_NE(err.find("txd_get_message GUI_OK "), std::string::npos);
    printmsg_reset();
    kelvo::kelvo_paths_override(nullptr);
    unsetenv("LANG");
    fs::remove_all(dir);
}

} // namespace

namespace {

TEST_F(commands_test, AWatchedChildCompletesThroughTheMainLoopEvenWhenItEndedFirst)
{
    // A child of our own that has already ended when it is handed over.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(9);
    siginfo_t info{};
    // WNOWAIT waits for the child's end but leaves it unreaped, so watch_child still has a status
    // to collect. The end thus surely comes before the hand-over.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    bool done = false;
    ASSERT_EQ(watch_child(pid, set_flag, &done), 0);
    run_until(done);
    EXPECT_EQ(last_exit_status, 9);
    // The token is not involved: a background command can start.
    bool next = false;
    ASSERT_GT(execCmdP(COMMAND_CHILD, args({"child", "exit", "0"}), 0, set_flag, &next), 0);
    run_until(next);
}

} // namespace
