// The real sessconf installed as /usr/bin/sessconf inside the end-to-end
// harness, with the catalogue and a help volume under /usr/lib/kelvo, run
// as root and as an ordinary user on a private X server.
#include <gtest/gtest.h>

#include "x11_harness.h"

#include <X11/extensions/Xfixes.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;

int tolerate_gone_windows(Display*, XErrorEvent* e)
{
    if (e->error_code != BadWindow && e->error_code != BadDrawable)
        ADD_FAILURE() << "X error " << int(e->error_code);
    return 0;
}

constexpr uid_t nobody = 65534;

class sessconf_e2e : public x11_test, public testing::WithParamInterface<bool> {
protected:
    bool as_user() const { return GetParam(); }
    void SetUp() override
    {
        x11_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (getuid() != 0)
            GTEST_SKIP() << "the end-to-end harness needs root";
        XSetErrorHandler(tolerate_gone_windows);
        char tmpl[] = "/tmp/sessconf-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        home_ = dir_ + "/home";
        fs::create_directories(home_ + "/.kelvo");
        const std::string usr = dir_ + "/usr";
        fs::create_directories(usr + "/bin");
        fs::create_directories(usr + "/lib/kelvo/kelvomsg");
        fs::create_directories(usr + "/lib/kelvo/help/sessconf");
        fs::copy_file(SESSCONF_PROGRAM, usr + "/bin/sessconf");
        fs::copy_file(KELVO_CATALOGUE, usr + "/lib/kelvo/kelvomsg/En.txd");
        std::ofstream(usr + "/lib/kelvo/help/sessconf/kelvo_setup.html")
            << "<html><title>Setup</title><body><p>Choose a configuration.</p></body></html>\n";
    }
    void TearDown() override
    {
        save_failure_screenshot();
        programs_.clear();
        if (!dir_.empty())
            fs::remove_all(dir_);
        x11_test::TearDown();
    }
    void own_home()
    {
        if (!as_user())
            return;
        for (const auto& e : fs::recursive_directory_iterator(home_))
            lchown(e.path().c_str(), nobody, nobody);
        lchown(home_.c_str(), nobody, nobody);
    }
    test_program& run()
    {
        own_home();
        std::vector<std::string> args{KELVO_E2E_RUN, "--usr", dir_ + "/usr", "--"};
        if (as_user())
            for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
                args.push_back(a);
        args.push_back("/usr/bin/sessconf");
        auto env = display_env();
        env["HOME"] = home_;
        env["KELVO_ROOT_HOME"] = home_;
        env["LANG"] = std::nullopt;
        env["SESSCONF_LOG"] = std::nullopt;
        programs_.push_back(std::make_unique<test_program>(args, env));
        return *programs_.back();
    }
    std::optional<Window> wait_for_class(const std::string& cls, test_program& p)
    {
        std::optional<Window> w;
        wait_until([&] {
            w = find_viewable_if([&](Window x) { return wm_class_name(x) == cls; });
            return w.has_value() || p.wait_exit(0) >= 0;
        });
        return w;
    }
    void focus_and_settle(Window shell)
    {
        set_focus(shell);
        editres_tree(shell);
    }
    std::string dir_, home_;
    std::vector<std::unique_ptr<test_program>> programs_;
};

#define SKIP_IF_REFUSED(p)                                                       \
    if ((p).exited() && (p).wait_exit(0) == 77)                                  \
    GTEST_SKIP() << "the harness is refused here: " << (p).err()

TEST_P(sessconf_e2e, TheListWithTheCatalogueAndHelpWithTheHourglass)
{
    int ev = 0, er = 0;
    if (!XFixesQueryExtension(dpy, &ev, &er))
        GTEST_SKIP() << "the X server has no XFIXES extension";
    std::ofstream(home_ + "/.kelvo/mine.cfd") << "session = dos\n";
    test_program& p = run();
    std::optional<Window> list = wait_for_class("config_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(list) << p.err();
    std::optional<Window> help = editres_window(*list, "configHelpButton");
    std::optional<Window> exit_button = editres_window(*list, "configCancelButton");
    ASSERT_TRUE(help && exit_button) << "no editres answer";
    XFixesCursorImage* before = XFixesGetCursorImage(dpy);
    ASSERT_NE(before, nullptr);
    const unsigned long normal = before->cursor_serial;
    XFree(before);

    // As a window manager: the viewer's map waits for us, and the list
    // shows the hourglass until the viewer's window is mapped.
    std::optional<Window> requested;
    on_event = [&](const XEvent& e) {
        if (e.type == MapRequest)
            requested = e.xmaprequest.window;
    };
    XSelectInput(dpy, root, SubstructureNotifyMask | SubstructureRedirectMask);
    XSync(dpy, False);
    click_window(*help);
    ASSERT_TRUE(wait_until([&] { return requested.has_value(); })) << p.err();
    XFixesCursorImage* busy = XFixesGetCursorImage(dpy);
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE((busy->xhot == 7 && busy->yhot == 7) || (busy->xhot == 15 && busy->yhot == 15))
        << busy->xhot << "," << busy->yhot;
    XFree(busy);
    EXPECT_EQ(wm_name(*requested), "kelvo_setup");
    XSelectInput(dpy, root, SubstructureNotifyMask);
    on_event = nullptr;
    // Placed away from the list, whose Exit button is clicked next.
    XMoveWindow(dpy, *requested, 600, 400);
    XMapWindow(dpy, *requested);
    XSync(dpy, False);
    ASSERT_TRUE(wait_until([&] {
        XFixesCursorImage* now = XFixesGetCursorImage(dpy);
        const bool back = now && now->cursor_serial == normal;
        XFree(now);
        return back;
    }));
    click_window(*exit_button);
    EXPECT_EQ(p.wait_exit(), 0);
    // Every label came from the installed catalogue.
    EXPECT_EQ(p.err().find("txd_get_message"), std::string::npos) << p.err();
}

TEST_P(sessconf_e2e, AListingErrorIsShownAndItsOkEndsWith1)
{
    fs::remove_all(home_ + "/.kelvo");
    std::ofstream(home_ + "/.kelvo") << "not a directory\n";
    test_program& p = run();
    std::optional<Window> msg = wait_for_class("message_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(msg) << p.err();
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "config_shell"; }));
    save_screenshot(geometry(*msg), "sessconf-list-error");
    focus_and_settle(*msg);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 1);
}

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
    const int x0 = std::min(m.x, l.x), y0 = std::min(m.y, l.y);
    save_screenshot({x0, y0, std::max(m.x + m.width, l.x + l.width) - x0, std::max(m.y + m.height, l.y + l.height) - y0},
                    "sessconf-error-over-list");
    focus_and_settle(*msg);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(fs::exists(home_ + "/.kelvo/odd.cfd"));
}

INSTANTIATE_TEST_SUITE_P(Users, sessconf_e2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "user" : "root"; });

} // namespace
