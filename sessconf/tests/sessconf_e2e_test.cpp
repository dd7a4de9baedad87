// The real sessconf installed as /usr/bin/sessconf inside the end-to-end
// harness, with the catalogue and a help volume under /usr/lib/kelvo, run
// as root and as an ordinary user on a private X server.
#include <gtest/gtest.h>

#include "harness_e2e.h"

#include "library_fixtures.h"

#include "../../tests/e2e/dos_install.h"

#include "kelvo/config.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <X11/extensions/Xfixes.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;
using namespace sessconf_test;

// The parameter decides who runs sessconf: false is root, true the ordinary user. Each TEST_P
// below therefore runs twice, and a test that differs between the two asks as_user().
class sessconf_e2e : public harness_e2e {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure inside set_up_harness returns only from that function, so the
        // caller must look for it. Without the check the code below would go on with an empty dir_
        // and write under /usr of the real system.
        set_up_harness("sessconf-e2e-");
        if (IsSkipped() || HasFatalFailure())
            return;
        fs::create_directories(dir_ + "/usr/lib/kelvo/help/sessconf");
        std::ofstream(dir_ + "/usr/lib/kelvo/help/sessconf/kelvo_setup.html")
            << "<html><title>Setup</title><body><p>Choose a configuration.</p></body></html>\n";
    }
    // extra_env_ is read when run is called, so a test fills it first. It is applied after the
    // harness's own settings and wins over them. The returned program belongs to programs_ through
    // a unique_ptr, so the reference survives later runs and ends in TearDown.
    test_program& run(const std::vector<std::string>& words = {}) { return run_in_harness({}, words, extra_env_); }
    std::map<std::string, std::optional<std::string>> extra_env_;
};

TEST_P(sessconf_e2e, TheListWithTheCatalogueAndHelpWithTheHourglass)
{
    if (!has_xfixes())
        GTEST_SKIP() << "the X server has no XFIXES extension";
    // Written before run, which hands the whole home to the ordinary user; a file made later would
    // stay root's. The unnamed stream closes at the end of the statement, so the contents are on
    // file before the program starts.
    std::ofstream(home_ + "/.kelvo/mine.cfd") << "session = dos\n";
    test_program& p = run();
    // The order of wait, skip check and assertion matters in every test here: a refused harness
    // exits with 77 and shows no window, which the assertion would report as a failure if it came
    // first.
    std::optional<Window> list = wait_for_class("config_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(list) << p.err();
    std::optional<Window> help = editres_window(*list, "configHelpButton");
    std::optional<Window> exit_button = editres_window(*list, "configCancelButton");
    ASSERT_TRUE(help && exit_button) << "no editres answer";
    const std::optional<cursor_shape> before = cursor_now();
    ASSERT_TRUE(before);
    // The serial tells the ordinary cursor apart from any other shape; the end of the hourglass is
    // later recognised by this number coming back.
    const unsigned long normal = before->serial;

    // As a window manager: the viewer's map waits for us, and the list
    // shows the hourglass until the viewer's window is mapped.
    std::optional<Window> requested;
    redirect_maps(requested);
    click_window(*help);
    ASSERT_TRUE(wait_until([&] { return requested.has_value(); })) << p.err();
    // Read while the viewer's window is still held unmapped, the one stretch in which the
    // hourglass has to be there.
    const std::optional<cursor_shape> busy = cursor_now();
    ASSERT_TRUE(busy);
    // Either hot spot is accepted, but only as a pair: 7,7 and 15,15 pass, 7,15 does not.
    EXPECT_TRUE((busy->xhot == 7 && busy->yhot == 7) || (busy->xhot == 15 && busy->yhot == 15))
        << busy->xhot << "," << busy->yhot;
    // The expected window name is the help file's name without its extension, not the "Setup" of
    // its title element.
    EXPECT_EQ(wm_name(*requested), "kelvo_setup");
    end_map_redirect();
    // Placed away from the list, whose Exit button is clicked next.
    XMoveWindow(dpy, *requested, 600, 400);
    // The viewer's own map request was held back, so the window appears only because the test maps
    // it. The XSync makes the server process the move and the map before the wait for the cursor
    // begins.
    XMapWindow(dpy, *requested);
    XSync(dpy, False);
    ASSERT_TRUE(wait_cursor(normal));
    click_window(*exit_button);
    EXPECT_EQ(p.wait_exit(), 0);
    // Every label came from the installed catalogue.
    EXPECT_EQ(p.err().find("txd_get_message"), std::string::npos) << p.err();
}

// A plain file takes the place of the .kelvo directory, so the configurations cannot be listed.
// The error must come alone, without the list, and sessconf must end with 1 once it is answered.
TEST_P(sessconf_e2e, AListingErrorIsShownAndItsOkEndsWith1)
{
    // set_up_harness has already made .kelvo a directory, and a stream cannot open a directory for
    // writing, so it has to go first.
    fs::remove_all(home_ + "/.kelvo");
    std::ofstream(home_ + "/.kelvo") << "not a directory\n";
    test_program& p = run();
    std::optional<Window> msg = wait_for_class("message_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(msg) << p.err();
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "config_shell"; }));
    save_screenshot(geometry(*msg), "sessconf-list-error");
    // A key press goes to the window with the focus, so the dialog must have it before Return is
    // sent.
    focus_and_settle(*msg);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 1);
}

// Walks from the list through the question to the error, and checks at the end that the entry is
// still there. The directory odd.cfd has a configuration's name but cannot be read as a file.
TEST_P(sessconf_e2e, AFailedDeletionIsShownOverTheListAndItsOkEndsWith1)
{
    // A configuration that cannot be read cannot be deleted.
    fs::create_directories(home_ + "/.kelvo/odd.cfd");
    test_program& p = run();
    std::optional<Window> list = wait_for_class("config_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(list) << p.err();
    std::optional<Window> lw = editres_window(*list, "configList");
    std::optional<Window> del = editres_window(*list, "configDeleteButton");
    ASSERT_TRUE(lw && del);
    // Third row: the configuration after the two fixed entries.
    const rectangle r = geometry(*lw);
    // Takes the list as ten equal rows inside a margin of 4 pixels at top and bottom. With a
    // height of 168 a row is 16, and the click lands at 4 + 32 + 8 = 44, the middle of the third
    // row, which spans 36 to 52.
    const int row = (r.height - 8) / 10;
    click(r.x + 20, r.y + 4 + row * 2 + row / 2);
    click_window(*del);
    std::optional<Window> q = wait_for_class("question_shell", p);
    ASSERT_TRUE(q);
    focus_and_settle(*q);
    press_key("Return");
    std::optional<Window> msg = wait_for_class("message_shell", p);
    ASSERT_TRUE(msg) << p.err();
    const rectangle m = geometry(*msg), l = geometry(*list);
    // The smallest rectangle holding both windows: the lesser left and top edges, and the greater
    // right and bottom edges less those. A message at x 100 to 300 over a list at 50 to 250 gives
    // x 50 and width 250.
    const int x0 = std::min(m.x, l.x), y0 = std::min(m.y, l.y);
    save_screenshot({x0, y0, std::max(m.x + m.width, l.x + l.width) - x0, std::max(m.y + m.height, l.y + l.height) - y0},
                    "sessconf-error-over-list");
    focus_and_settle(*msg);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(fs::exists(home_ + "/.kelvo/odd.cfd"));
}

// --- the main dialog ----------------------------------------------------------------

// The same harness with a home of configurations and the administrator's
// tokens in the fixed token directory, all written by the libraries, and a
// recording stand-in for the launcher.
class maindialog_e2e : public sessconf_e2e {
protected:
    // The order is fixed: the staged directory, then the token index, then the path override and
    // the environment, and the printer token last, because the library writes it through all of
    // these.
    void SetUp() override
    {
        sessconf_e2e::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        admin_ = dir_ + "/usr/kelvo/admin";
        fs::create_directories(admin_);
        write_token_index(admin_);
        paths_ = kelvo::builtin_paths();
        // Both the path text and the structure are members, so they outlive SetUp and stay in
        // place until TearDown withdraws the override.
        paths_.admin_dir = admin_.c_str();
        kelvo::kelvo_paths_override(&paths_);
        // A std::string cannot be built from a null pointer, so an unset variable is saved as an
        // empty string.
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        saved_root_home_ = std::getenv("KELVO_ROOT_HOME") ? std::getenv("KELVO_ROOT_HOME") : "";
        // These are for the libraries called in this process, so that they read and write the
        // test's home. The sessconf under test gets the same home through run_in_harness.
        setenv("HOME", home_.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home_.c_str(), 1);
        kelvo::settings_reset_for_tests();
        out_ = dir_ + "/out";
        fs::create_directories(out_);
        chmod(out_.c_str(), 01777);
        add_token(ADM_CLASS_PRINTER, "office", "Office spooler", "attachtype=spooler\nprintercommand=lp\n");
    }
    // The override and the environment are withdrawn while the directory they point into still
    // exists; the base TearDown, which removes it, comes last.
    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        if (!saved_home_.empty())
            setenv("HOME", saved_home_.c_str(), 1);
        if (saved_root_home_.empty())
            unsetenv("KELVO_ROOT_HOME");
        else
            setenv("KELVO_ROOT_HOME", saved_root_home_.c_str(), 1);
        // Reset again after the environment has changed, as in SetUp.
        kelvo::settings_reset_for_tests();
        sessconf_e2e::TearDown();
    }
    void add_token(int cls, const char* name, const char* description, const std::string& lines)
    {
        add_library_token(cls, name, description, lines);
    }
    // Every LPT on the one printer token, so a Save without a change writes what was read.
    void write_config(const char* name, const std::function<void(session_config*)>& edit)
    {
        // The LPT fields own malloc'd strings, so the old one is freed and the new one is a copy
        // of its own. The test's edit runs last and can therefore still replace the printers.
        write_library_config(name, [&](session_config* c) {
            for (char** lpt : {&c->lpt1, &c->lpt2, &c->lpt3}) {
                std::free(*lpt);
                *lpt = strdup("office");
            }
            edit(c);
        });
    }
    // Returns nullptr on failure, which the tests check; otherwise the caller releases the result
    // with KelvoConfigFree.
    session_config* read_config(const std::string& name) { return KelvoConfigRead(nullptr, name.c_str()); }
    // The stand-in launcher at <STATICKELVO>/publicbin: it records its name,
    // its arguments, its process id and the temporary configuration.
    void recording_launcher()
    {
        // Tests that need the launcher to be missing simply do not call this.
        const std::string bin = dir_ + "/usr/lib/kelvo/publicbin";
        fs::create_directories(bin);
        for (const char* prog : {"dos", "win"}) {
            const std::string path = bin + "/" + prog;
            // out_ is filled in now, while the $ expressions are left to the shell. For the
            // argument +k.tmp42, ${1#+k} leaves .tmp42, so the script tries .tmp42.cfd and
            // .tmp42.cfw and ignores the one that is absent. The record is written under another
            // name and then renamed, so launched is never seen half written.
            std::ofstream(path) << "#!/bin/sh\n"
                                << "out=" << out_ << "/launched\n"
                                << "{ echo \"prog=${0##*/}\"; echo \"args=$*\"; echo \"count=$#\"; echo \"self=$$\";"
                                << " cat \"$HOME/.kelvo/${1#+k}.cfd\" \"$HOME/.kelvo/${1#+k}.cfw\" 2>/dev/null; } > $out.tmp\n"
                                << "mv $out.tmp $out\n";
            // A file made by a stream has no execute permission, and Start has to execute this
            // one.
            chmod(path.c_str(), 0755);
        }
    }
    test_program& run_config(const std::string& name) { return run({name}); }
    // A missing widget is recorded as a failure but does not end the test, since ASSERT cannot be
    // used in a function that returns a value. The caller gets 0 and asserts on it where going on
    // would make no sense.
    Window widget(Window shell, const char* name)
    {
        std::optional<Window> w = editres_window(shell, name);
        EXPECT_TRUE(w.has_value()) << name;
        return w ? *w : 0;
    }
    std::optional<Window> main_shell(test_program& p) { return wait_for_class("maindialog_shell", p); }
    std::string admin_, out_, saved_home_, saved_root_home_;
    kelvo::fixed_paths paths_{};
};

// The library's own text of the file is the reference. Save must bring back exactly that text,
// without the line appended below.
TEST_P(maindialog_e2e, AWindows9xConfigurationOpensWithoutEmsAndSaveWithoutAChangeRewritesIt)
{
    write_config("w9", [](session_config* c) {
        c->session = SESSION_WIN9X;
        c->memory = 32;
    });
    const std::string file = home_ + "/.kelvo/w9.cfw";
    const std::string before = file_text(file);
    // Guards the comparison at the end: file_text gives an empty string for a file it cannot open,
    // and two empty texts would match.
    ASSERT_FALSE(before.empty());
    // A stale copy shows whether Save rewrote the file.
    std::ofstream(file, std::ios::app) << "# a comment Save drops\n";
    test_program& p = run_config("w9");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    const Window ems = widget(*shell, "EMSMemTextF"), memory = widget(*shell, "standardMemTextF");
    ASSERT_TRUE(ems && memory);
    EXPECT_TRUE(viewable(memory));
    EXPECT_FALSE(viewable(ems)) << "no EMS for Windows 9x";
    save_screenshot(geometry(*shell), as_user() ? "maindialog_e2e_w9_user" : "maindialog_e2e_w9_root");
    click_window(widget(*shell, "saveButton"));
    std::optional<Window> list = wait_for_class("config_shell", p);
    ASSERT_TRUE(list) << p.err();
    EXPECT_FALSE(p.exited()) << "the same process shows the list";
    // The list is shown only after Save is done, so the file can be read without a further wait.
    EXPECT_EQ(file_text(file), before);
    click_window(widget(*list, "configCancelButton"));
    EXPECT_EQ(p.wait_exit(), 0);
}

// The field's window exists from the start and is only kept from view, so it can be looked up
// before the click and then watched. In the file windowsmode 0 is enhanced mode, and the click
// must turn it into 1.
TEST_P(maindialog_e2e, Windows31InEnhancedModeShowsEmsOnceEnhancedModeIsOff)
{
    write_config("w31", [](session_config* c) {
        c->session = SESSION_WIN3X;
        c->windowsmode = 0;
    });
    // Must precede run_config, which passes the map on as it then is.
    extra_env_["KELVO_WIN31_SUPPORT"] = "on";
    test_program& p = run_config("w31");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    const Window ems = widget(*shell, "EMSMemTextF");
    ASSERT_TRUE(ems);
    EXPECT_FALSE(viewable(ems));
    click_window(widget(*shell, "enhModeButton"));
    ASSERT_TRUE(wait_until([&] { return viewable(ems); })) << "EMS for standard mode";
    click_window(widget(*shell, "saveButton"));
    ASSERT_TRUE(wait_for_class("config_shell", p)) << p.err();
    session_config* c = read_config("w31");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->windowsmode, 1u);
    EXPECT_EQ(c->session, SESSION_WIN3X);
    KelvoConfigFree(c);
}

// One step of the arrow makes 16 into 17. The new name must get 17 while mine keeps 16 on disk,
// which shows that Save As leaves the opened configuration alone.
TEST_P(maindialog_e2e, SaveAsWritesANewNameAndReturnsToTheList)
{
    write_config("mine", [](session_config* c) { c->memory = 16; });
    test_program& p = run_config("mine");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    click_window(widget(*shell, "arrowButton3"));   // 17
    click_window(widget(*shell, "saveAsButton"));
    std::optional<Window> box = wait_for_class("saveas_shell", p);
    ASSERT_TRUE(box) << p.err();
    const Window text = widget(*box, "Text");
    ASSERT_TRUE(text);
    click_window(text);
    type("fresh");
    editres_tree(*box);
    save_screenshot(geometry(*box), "maindialog_e2e_save_as");
    press_key("Return");
    ASSERT_TRUE(wait_for_class("config_shell", p)) << p.err();
    session_config* fresh = read_config("fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->memory, 17);
    KelvoConfigFree(fresh);
    session_config* mine = read_config("mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->memory, 16);
    KelvoConfigFree(mine);
}

TEST_P(maindialog_e2e, MemoryIsClampedWhenLeftAndSaveStoresTheClampedValue)
{
    write_config("mine", [](session_config* c) { c->memory = 16; });
    test_program& p = run_config("mine");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    const Window memory = widget(*shell, "standardMemTextF");
    ASSERT_TRUE(memory);
    click_window(memory);
    // The field holds "16": End puts the cursor behind it and two BackSpaces empty it, so the
    // typed text is 200 and not a mixture of both.
    press_key("End");
    press_key("BackSpace");
    press_key("BackSpace");
    type("200");
    // Tab moves the focus out of the field, and leaving it is what triggers the clamp from 200 to
    // 128.
    press_key("Tab");
    editres_tree(*shell);
    save_screenshot(geometry(*shell), "maindialog_e2e_memory");
    click_window(widget(*shell, "saveButton"));
    ASSERT_TRUE(wait_for_class("config_shell", p)) << p.err();
    session_config* c = read_config("mine");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->memory, 128);
    KelvoConfigFree(c);
}

TEST_P(maindialog_e2e, CancelWithAChangeAsksAndTheCloseMessageActsAsCancel)
{
    write_config("mine", [](session_config* c) { c->memory = 16; });
    const std::string file = home_ + "/.kelvo/mine.cfd";
    const std::string before = file_text(file);
    test_program& p = run_config("mine");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    click_window(widget(*shell, "arrowButton3"));   // memory 17: a change
    // The window manager's close acts as Cancel: the question.
    send_delete_window(*shell);
    std::optional<Window> q = wait_for_class("confirm_quit_shell", p);
    ASSERT_TRUE(q) << p.err();
    // No stays (the box's buttons are gadgets: answered by key).
    focus_and_settle(*q);
    press_key("Escape");
    // The first question must be gone before Cancel is clicked, or the next wait for the same
    // class could find the old window.
    ASSERT_TRUE(wait_until([&] { return !viewable(*q); }));
    EXPECT_TRUE(viewable(*shell));
    // Cancel asks again; Yes returns to the list with the file unchanged.
    click_window(widget(*shell, "maindialogCancelButton"));
    q = wait_for_class("confirm_quit_shell", p);
    ASSERT_TRUE(q);
    focus_and_settle(*q);
    press_key("Return");
    std::optional<Window> list = wait_for_class("config_shell", p);
    ASSERT_TRUE(list) << p.err();
    EXPECT_EQ(file_text(file), before);
    click_window(widget(*list, "configCancelButton"));
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_P(maindialog_e2e, StartHandsTheUnsavedValuesToTheLauncher)
{
    recording_launcher();
    struct row {
        const char* name;
        std::uint32_t session;
        const char* prog;
    };
    // Each round starts a new sessconf. A DOS session goes to dos, and both kinds of Windows
    // session go to win.
    for (row r : {row{"d1", SESSION_DOS, "dos"}, row{"w31", SESSION_WIN3X, "win"}, row{"w9", SESSION_WIN9X, "win"}}) {
        // Removes the previous round's record, so that a launcher that did not run cannot pass on
        // old values.
        fs::remove(out_ + "/launched");
        write_config(r.name, [&](session_config* c) {
            c->session = r.session;
            c->memory = 20;
        });
        test_program& p = run_config(r.name);
        std::optional<Window> shell = main_shell(p);
        SKIP_IF_REFUSED(p);
        ASSERT_TRUE(shell) << p.err();
        click_window(widget(*shell, "arrowButton3"));   // 21, not saved
        click_window(widget(*shell, "startButton"));
        // The launcher replaces sessconf, so this is the script's own exit status, and its record
        // is complete by the time it arrives.
        EXPECT_EQ(p.wait_exit(), 0) << r.name << p.err();
        const std::string rec = file_text(out_ + "/launched");
        std::istringstream in(rec);
        std::map<std::string, std::string> kv;
        // Splits each line at its first '=' and keeps the first value of a key. The script's four
        // lines come before the configuration, so a configuration line with the same key cannot
        // replace them.
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos && !kv.count(line.substr(0, eq)))
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        EXPECT_EQ(kv["prog"], r.prog) << r.name;
        EXPECT_EQ(kv["count"], "1");
        // With self=4242 the single argument must be +k.tmp4242: the name carries sessconf's
        // process id, and the script sees the same id as its own.
        EXPECT_EQ(kv["args"], "+k.tmp" + kv["self"]) << "the exec keeps sessconf's pid";
        EXPECT_NE(rec.find("memory=21"), std::string::npos) << rec;
        session_config* named = read_config(r.name);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->memory, 20) << "the named configuration keeps its value";
        KelvoConfigFree(named);
    }
}

TEST_P(maindialog_e2e, WithoutALauncherStartShowsTheErrorAndASecondStartWritesAgain)
{
    write_config("mine", [](session_config* c) { c->memory = 16; });
    test_program& p = run_config("mine");
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    for (int i = 0; i < 2; ++i) {
        // Clears the temporary files before each click, so that one found afterwards was written
        // in this round. The test is on the start of the name: .tmp42.cfd matches, mine.cfd does
        // not.
        for (const auto& e : fs::directory_iterator(home_ + "/.kelvo"))
            if (e.path().filename().string().rfind(".tmp", 0) == 0)
                fs::remove(e.path());
        click_window(widget(*shell, "startButton"));
        std::optional<Window> msg = wait_for_class("message_shell", p);
        ASSERT_TRUE(msg) << p.err();
        if (i == 0)
            save_screenshot(geometry(*msg), "maindialog_e2e_cant_start");
        bool temp = false;
        for (const auto& e : fs::directory_iterator(home_ + "/.kelvo"))
            temp = temp || e.path().filename().string().rfind(".tmp", 0) == 0;
        EXPECT_TRUE(temp) << "the temporary configuration is written, round " << i;
        focus_and_settle(*msg);
        press_key("Return");
        // The second round waits for the same window class and must not find this message again.
        ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    }
    EXPECT_FALSE(p.exited());
}

TEST_P(maindialog_e2e, AnUnreadableTokenListShowsItsTextAndOkEndsWith1)
{
    write_config("mine", [](session_config*) {});
    // The index is opened as a regular file only.
    fs::remove(admin_ + "/tokens");
    fs::create_directories(admin_ + "/tokens");
    test_program& p = run_config("mine");
    std::optional<Window> msg = wait_for_class("message_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(msg) << p.err();
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "maindialog_shell"; }));
    save_screenshot(geometry(*msg), "maindialog_e2e_token_error");
    focus_and_settle(*msg);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 1);
}

// Once with the installed launcher: Start replaces sessconf by the real dos,
// which reads the temporary configuration, ends (no DOS installation here)
// and deletes it.
class maindialog_real_dos_e2e : public maindialog_e2e {};

// Unlike the other tests this one builds its command line itself, because the installed launcher
// needs further harness options and variables set inside the shell command.
TEST_P(maindialog_real_dos_e2e, StartRunsTheInstalledLauncherOnTheTemporaryConfiguration)
{
    const std::string var = dir_ + "/var";
    fs::create_directories(var + "/dosroot/dos");
    write_config("mine", [&](session_config* c) {
        c->memory = 4;
        // Drives count from A as 0, so index 2 is C and index 9 is J. C is the home and J the
        // dosroot directory made above; each location is a string of its own that the
        // configuration owns.
        drive_record& cd = c->drives[2];
        cd.kind = DRIVE_UNIX;
        cd.flags = DRIVE_MAP_STANDARD;
        cd.location = strdup(home_.c_str());
        drive_record& j = c->drives[9];
        j.kind = DRIVE_UNIX;
        j.flags = DRIVE_MAP_STANDARD;
        j.location = strdup((var + "/dosroot").c_str());
    });
    const std::string log = out_ + "/dos.log";
    std::vector<std::string> args{KELVO_E2E_RUN};
    std::vector<std::string> opts{"--usr", dir_ + "/usr"};
    // The install's options must be in place before the "--" that ends the harness's options and
    // starts the command.
    e2e::add_install(opts);
    args.insert(args.end(), opts.begin(), opts.end());
    const std::string cmd = "cd '" + home_ + "' && HOME='" + home_ + "' KELVO_ROOT_HOME='" + home_ + "' VARKELVO='"
                          + var + "' XKELVO=1 DOS_LOG='1000:" + log + "' LC_ALL=C.UTF-8 /usr/bin/sessconf mine";
    for (const std::string& a : {std::string("--"), std::string("sh"), std::string("-c"), e2e::with_private_klvd(cmd)})
        args.push_back(a);
    auto env = display_env();
    env["LANG"] = std::nullopt;
    env["SESSCONF_LOG"] = std::nullopt;
    // Kept in programs_ like those of run_in_harness, so TearDown ends it before the directory is
    // removed.
    programs_.push_back(std::make_unique<test_program>(args, env));
    test_program& p = *programs_.back();
    std::optional<Window> shell = main_shell(p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(shell) << p.err();
    click_window(widget(*shell, "startButton"));
    // Once Start has replaced sessconf, the status seen is the launcher's; 10 is how it ends
    // without a DOS installation.
    EXPECT_EQ(p.wait_exit(), 10) << p.err();
    const std::string text = file_text(log);
    EXPECT_NE(text.find("argc=2\n"), std::string::npos) << text;
    const std::size_t at = text.find("argv[1]=+k.tmp");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string name = text.substr(at + 9, text.find('\n', at) - at - 9);
    EXPECT_FALSE(fs::exists(home_ + "/.kelvo/" + name + ".cfd")) << "the launcher deleted " << name;
    // Covers the whole directory: no entry beginning with .tmp may remain, whatever its extension.
    for (const auto& e : fs::directory_iterator(home_ + "/.kelvo"))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
    EXPECT_TRUE(fs::exists(home_ + "/.kelvo/mine.cfd"));
}

// A derived fixture is a test suite of its own and takes no values from maindialog_e2e, so it is
// instantiated separately, with false alone: it runs only as root.
INSTANTIATE_TEST_SUITE_P(Root, maindialog_real_dos_e2e, testing::Values(false),
                         [](const testing::TestParamInfo<bool>&) { return std::string("root"); });

INSTANTIATE_TEST_SUITE_P(Users, maindialog_e2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "user" : "root"; });

INSTANTIATE_TEST_SUITE_P(Users, sessconf_e2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "user" : "root"; });

} // namespace
