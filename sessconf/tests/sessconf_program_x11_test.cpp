// The real sessconf program on a private X server: its exit statuses, the
// installation question and the configuration list, driven by real input;
// widgets are found through the editres protocol its shells answer.
#include <gtest/gtest.h>

#include "x11_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;
using namespace sessconf_test;

// Each test gets a scratch directory that serves as the home of the programs it starts. The
// fixture owns those programs in programs_ and drops them before the directory goes, so a program
// does not outlive its home.
class sessconf_program : public x11_fixture {
protected:
    void SetUp() override
    {
        x11_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        char tmpl[] = "/tmp/sessconf-prog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/home/.kelvo");
        // The handler stays installed because windows of another process can vanish between being
        // found and being queried. Xlib's default handler would end the whole test process on such
        // an error.
        XSetErrorHandler(tolerate_gone_windows);
    }
    void TearDown() override
    {
        // The picture comes first, while the windows of the failed test can still be on the
        // screen.
        save_failure_screenshot();
        programs_.clear();
        if (!dir_.empty())
            fs::remove_all(dir_);
        x11_fixture::TearDown();
    }
    // Starts the program with its own path as the first argument. The caller's environment entries
    // are applied last, so they win: {"DISPLAY", nullopt} replaces what display_env() supplied.
    // The returned reference survives later calls because the vector holds pointers, not the
    // objects themselves.
    test_program& run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {})
    {
        args.insert(args.begin(), SESSCONF_PROGRAM);
        auto e = display_env();
        e["HOME"] = dir_ + "/home";
        e["KELVO_ROOT_HOME"] = dir_ + "/home";
        e["SESSCONF_LOG"] = std::nullopt;
        for (auto& [k, v] : env)
            e[k] = v;
        programs_.push_back(std::make_unique<test_program>(args, e));
        return *programs_.back();
    }
    // The toolkit's shell window below a window manager's frame.
    Window shell_of(Window top)
    {
        // A window that carries a class itself is the shell. Otherwise one level of children is
        // searched, and with no match the window itself comes back, so the caller has a window in
        // every case.
        if (!wm_class_name(top).empty())
            return top;
        for (Window c : children(top))
            if (!wm_class_name(c).empty())
                return c;
        return top;
    }
    void config(const std::string& file) { std::ofstream(dir_ + "/home/.kelvo/" + file) << "session = dos\n"; }
    std::string dir_;
    std::vector<std::unique_ptr<test_program>> programs_;
};

TEST_F(sessconf_program, WithoutADisplayItPrintsDisplayNsAndEnds10)
{
    for (std::optional<std::string> display : {std::optional<std::string>(""), std::optional<std::string>()}) {
        test_program& p = run({}, {{"DISPLAY", display}});
        EXPECT_EQ(p.wait_exit(), 10);
        EXPECT_NE(p.err().find("DISPLAY_NS"), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("txd_get_message"), std::string::npos) << "labels were fetched before the check";
    }
}

TEST_F(sessconf_program, BadCommandLinesEndWith1AndNoWindow)
{
    struct row {
        std::vector<std::string> args;
        bool usage;
    } rows[] = {{{"-a", "bogus"}, false}, {{"-x"}, true}, {{"-a"}, true}};
    for (const row& r : rows) {
        test_program& p = run(r.args);
        EXPECT_EQ(p.wait_exit(), 1) << r.args[0];
        EXPECT_EQ(p.err().find("usage: ") != std::string::npos, r.usage) << p.err();
    }
    // The three programs have already ended here, so this looks for a shell left on the screen,
    // such as the question_shell or config_shell of the other tests.
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w).find("_shell") != std::string::npos; }));
}

TEST_F(sessconf_program, WithoutACatalogueEachLabelCostsOneLine)
{
    if (fs::exists("/usr/lib/kelvo/kelvomsg"))
        GTEST_SKIP() << "a catalogue is installed on this host";
    test_program& p = run({"-a", "bogus"});
    ASSERT_EQ(p.wait_exit(), 1);
    std::size_t lines = 0;
    // Stepping one character past a match keeps the same line from being counted twice.
    for (std::size_t at = 0; (at = p.err().find("txd_get_message ", at)) != std::string::npos; ++at)
        ++lines;
    // The sum is 251. The 157 + 82 are the main and admin labels together, as the unit test counts
    // them; they are fetched even though the argument is then refused.
    EXPECT_EQ(lines, 12u + 157u + 82u);
}

TEST_F(sessconf_program, TheInstallationQuestionAnsweredNoEnds0)
{
    test_program& p = run({"-a", "dos"});
    std::optional<Window> q = wait_for_class("question_shell");
    ASSERT_TRUE(q) << p.err();
    save_screenshot(geometry(*q), "sessconf-install-question");
    focus_and_settle(*q);
    press_key("Escape");
    EXPECT_EQ(p.wait_exit(), 0);

    // The first program has ended by now, so the question found next can only belong to this one.
    // Here the window manager's close request stands for No.
    test_program& w = run({"-a", "win"});
    q = wait_for_class("question_shell");
    ASSERT_TRUE(q);
    send_delete_window(*q);
    EXPECT_EQ(w.wait_exit(), 0);
}

TEST_F(sessconf_program, AFirstWindowThatCannotBeShownEndsWith1AfterItsMessage)
{
    // A configuration named on the command line that cannot be read.
    for (std::vector<std::string> args : {std::vector<std::string>{"nosuch", "second"}}) {
        test_program& p = run(args);
        std::optional<Window> msg = wait_for_class("message_shell");
        ASSERT_TRUE(msg) << args[0] << " exited " << p.wait_exit(0);
        // Return answers the default button, OK.
        focus_and_settle(*msg);
        press_key("Return");
        EXPECT_EQ(p.wait_exit(), 1) << args[0];
    }
}

TEST_F(sessconf_program, DeleteRemovesTheFileAndTheSameProcessShowsTheNewList)
{
    config("mine.cfd");
    config("other.cfd");
    test_program& p = run({});
    std::optional<Window> list_shell = wait_for_class("config_shell");
    ASSERT_TRUE(list_shell) << p.err();
    // The program runs in another process, so its widgets can't be reached by pointer. The editres
    // answer gives their names and windows, which real clicks then use.
    const std::vector<editres_widget> tree = editres_tree(*list_shell);
    ASSERT_FALSE(tree.empty()) << "no editres answer";
    std::optional<Window> list, del;
    for (const editres_widget& w : tree) {
        if (w.name == "configList")
            list = w.window;
        if (w.name == "configDeleteButton")
            del = w.window;
    }
    ASSERT_TRUE(list && del);
    // The entries are 2 fixed ones, then the configurations; pick "mine"
    // by its row: the list's rows are equal in height.
    std::string first_config;
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ + "/home/.kelvo"))
            names.push_back(e.path().stem().string());
        ASSERT_EQ(names.size(), 2u);
    }
    const rectangle lr = geometry(*list);
    // Row height: the list shows 10 rows.
    const int row = (lr.height - 8) / 10;
    int mine_row = -1;
    int i = 0;
    // The order of a directory iteration is unspecified, so the row is found by walking the
    // directory. This relies on the program listing the files in the same order.
    for (const auto& e : fs::directory_iterator(dir_ + "/home/.kelvo")) {
        if (e.path().stem() == "mine")
            mine_row = 2 + i;
        ++i;
    }
    click(lr.x + 20, lr.y + 4 + row * mine_row + row / 2);
    click_window(*del);
    std::optional<Window> q = wait_for_class("question_shell");
    ASSERT_TRUE(q);
    focus_and_settle(*q);
    press_key("Return");   // Yes is the default button
    ASSERT_TRUE(wait_until([&] { return !fs::exists(dir_ + "/home/.kelvo/mine.cfd"); })) << p.err();
    // The same process replaces itself: the old list goes, a new one comes
    // (its window may reuse the old number).
    ASSERT_TRUE(wait_until([&] { return !viewable(*list_shell); }));
    // Searching before the old window is gone could return the old list again.
    std::optional<Window> again = wait_for_class("config_shell");
    ASSERT_TRUE(again) << p.err();
    EXPECT_FALSE(p.exited());
    EXPECT_TRUE(fs::exists(dir_ + "/home/.kelvo/other.cfd"));
    focus_and_settle(*again);
    press_key("Escape");   // Exit is the cancel button
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(sessconf_program, TheListUnderAWindowManagerAndItsExit)
{
    const std::string twm = find_program("twm");
    if (twm.empty())
        GTEST_SKIP() << "twm is not installed";
    config("mine.cfd");
    // RandomPlacement makes twm place new windows itself instead of waiting for the user to
    // position them, which would hold up the test.
    std::ofstream(dir_ + "/twmrc") << "NoTitleFocus\nRandomPlacement\n";
    test_program wm({twm, "-f", dir_ + "/twmrc"}, display_env());
    test_program& p = run({});
    std::optional<Window> top = wait_for_class("config_shell");
    if (!top) {
        // Under the window manager the shell is a child of its frame.
        ASSERT_TRUE(wait_until([&] {
            top = find_viewable_if([&](Window w) { return wm_class_name(w) == "config_shell"; });
            return top.has_value();
        }));
    }
    const Window shell = shell_of(*top);
    std::optional<Window> exit_button = editres_window(shell, "configCancelButton");
    ASSERT_TRUE(exit_button) << "no editres answer";
    save_screenshot(geometry(top_level(shell)), "sessconf-list");
    click_window(*exit_button);
    EXPECT_EQ(p.wait_exit(), 0);
}

} // namespace
