// The real sessconf installed as /usr/bin/sessconf inside the end-to-end
// harness with the administration's outside programs' stand-ins at their
// fixed paths (the installer, the CD loader, the editor, the converter,
// the mounter and the search script) and the real xterm, as root and as an
// ordinary user on a private X server.
#include <gtest/gtest.h>

#include "x11_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>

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

class admin_e2e : public x11_test, public testing::WithParamInterface<bool> {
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
        char tmpl[] = "/tmp/sessconf-admin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        home_ = dir_ + "/home";
        guest_ = dir_ + "/guest";
        fs::create_directories(home_ + "/.kelvo");
        fs::create_directories(guest_ + "/loaded");
        std::ofstream(guest_ + "/loaded/win.cab") << "cab\n";
        const std::string usr = dir_ + "/usr";
        fs::create_directories(usr + "/bin");
        fs::create_directories(usr + "/lib/kelvo/kelvomsg");
        fs::create_directories(usr + "/kelvo/dosroot");
        fs::copy_file(SESSCONF_PROGRAM, usr + "/bin/sessconf");
        fs::copy_file(KELVO_CATALOGUE, usr + "/lib/kelvo/kelvomsg/En.txd");
        std::ofstream(usr + "/kelvo/dosroot/config.sys", std::ios::binary) << "FILES=30\r\nBUFFERS=20\r\n";
        chmod((usr + "/kelvo/dosroot/config.sys").c_str(), 0644);
        fs::create_directories(dir_ + "/etc");
        std::ofstream(dir_ + "/etc/kelvo") << "VARKELVO=/usr/kelvo\n";
        record_ = dir_ + "/record";
        std::ofstream(record_).close();
        chmod(record_.c_str(), 0666);
    }
    void TearDown() override
    {
        save_failure_screenshot();
        programs_.clear();
        if (!dir_.empty())
            fs::remove_all(dir_);
        x11_test::TearDown();
    }
    void own(const std::string& path)
    {
        if (!as_user())
            return;
        for (const auto& e : fs::recursive_directory_iterator(path))
            lchown(e.path().c_str(), nobody, nobody);
        lchown(path.c_str(), nobody, nobody);
    }
    test_program& run(std::vector<std::string> words, std::map<std::string, std::string> extra = {})
    {
        own(home_);
        own(guest_);
        std::vector<std::string> args{KELVO_E2E_RUN, "--etc-default", dir_ + "/etc", "--usr", SESSCONF_STANDIN_USR,
                                      "--usr", dir_ + "/usr", "--"};
        if (as_user())
            for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
                args.push_back(a);
        args.push_back("/usr/bin/sessconf");
        args.insert(args.end(), words.begin(), words.end());
        auto env = display_env();
        env["HOME"] = home_;
        env["KELVO_ROOT_HOME"] = home_;
        env["LANG"] = std::nullopt;
        env["SESSCONF_LOG"] = std::nullopt;
        env["STANDIN_RECORD"] = record_;
        env["GUESTSETUP_DIR"] = guest_;
        for (auto& [k, v] : extra)
            env[k] = v;
        programs_.push_back(std::make_unique<test_program>(args, env));
        return *programs_.back();
    }
    std::optional<Window> wait_for(const std::function<bool(Window)>& match, test_program& p)
    {
        std::optional<Window> w;
        wait_until([&] {
            w = find_viewable_if(match);
            return w.has_value() || p.wait_exit(0) >= 0;
        });
        return w;
    }
    std::optional<Window> wait_for_class(const std::string& cls, test_program& p)
    {
        return wait_for([&](Window x) { return wm_class_name(x) == cls; }, p);
    }
    // The toolkit shells on the screen, by class name.
    std::vector<std::string> shells()
    {
        std::vector<std::string> out;
        for (Window w : children(root))
            if (viewable(w) && !wm_class_name(w).empty())
                out.push_back(wm_class_name(w));
        return out;
    }
    std::vector<std::vector<std::string>> records(const std::string& program)
    {
        std::vector<std::vector<std::string>> out;
        std::ifstream f(record_);
        for (std::string line; std::getline(f, line);) {
            std::vector<std::string> fields;
            std::stringstream s(line);
            for (std::string field; std::getline(s, field, '\t');)
                fields.push_back(field);
            if (!fields.empty() && fields[0] == program)
                out.emplace_back(fields.begin() + 1, fields.end());
        }
        return out;
    }
    void press_in(Window shell, const std::string& name)
    {
        std::optional<Window> b = editres_window(shell, name);
        ASSERT_TRUE(b) << "no " << name;
        click_window(*b);
    }
    // A message box's buttons are gadgets: Return answers its default
    // button, Escape its Cancel.
    void key_in(Window shell, const char* key)
    {
        set_focus(shell);
        editres_tree(shell);
        press_key(key);
    }
    void type(const std::string& text)
    {
        for (char c : text) {
            const std::string ks = c == '/' ? "slash" : c == '.' ? "period" : std::string(1, c);
            press_key(ks.c_str());
        }
    }
    std::string dir_, home_, guest_, record_;
    std::vector<std::unique_ptr<test_program>> programs_;
};

#define SKIP_IF_REFUSED(p)                                                       \
    if ((p).exited() && (p).wait_exit(0) == 77)                                  \
    GTEST_SKIP() << "the harness is refused here: " << (p).err()

TEST_P(admin_e2e, WindowsSetupFromTheCommandLine)
{
    // Not loaded yet: the message alone, and the program stays.
    test_program& p = run({"-w"});
    std::optional<Window> msg = wait_for_class("message_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(msg) << p.err();
    EXPECT_EQ(shells(), std::vector<std::string>{"message_shell"});
    set_focus(*msg);
    editres_tree(*msg);
    press_key("Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    EXPECT_LT(p.wait_exit(0), 0);
    EXPECT_TRUE(shells().empty());
    EXPECT_EQ(records("guestsetup"), (std::vector<std::vector<std::string>>{{"checkcabs", "silent"}}));

    // Loaded: the same process becomes the installer's xterm, which runs
    // the installer's gui step and ends with it.
    std::ofstream(guest_ + "/checkcabs.status") << "1\n";
    fs::remove(record_);
    std::ofstream(record_).close();
    chmod(record_.c_str(), 0666);
    test_program& q = run({"-w"});
    std::optional<Window> term = wait_for([&](Window w) { return wm_name(w) == "Installing Windows"; }, q);
    ASSERT_TRUE(term) << q.err();
    EXPECT_EQ(wm_class_name(*term), "Installing Windows");
    save_screenshot(geometry(*term), "sessconf-installing-windows");
    EXPECT_EQ(q.wait_exit(), 0) << q.err();
    EXPECT_EQ(records("guestsetup"), (std::vector<std::vector<std::string>>{{"checkcabs", "silent"}, {"gui"}}));
    // The probe's parent was sessconf; the gui step's parent is the xterm.
    const auto parents = records("guestsetup-parent");
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0], parents[1]);
    EXPECT_TRUE(fs::exists(guest_ + "/windows/win.cab"));
}

TEST_P(admin_e2e, LoadCdFromTheCommandLineEndsWhenTheLoadEnds)
{
    // "-d -w": only this dialog.
    test_program& p = run({"-d", "-w"});
    std::optional<Window> d = wait_for_class("loadWinCDdialog_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(d) << p.err();
    // There is no CD-ROM device directory here: the dialog says so once.
    std::optional<Window> msg = wait_for_class("message_shell", p);
    ASSERT_TRUE(msg);
    EXPECT_EQ(shells(), (std::vector<std::string>{"loadWinCDdialog_shell", "message_shell"}));
    key_in(*msg, "Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    EXPECT_EQ(shells(), std::vector<std::string>{"loadWinCDdialog_shell"});
    press_in(*d, "methodDir");
    press_in(*d, "configOtherText");
    set_focus(*d);
    editres_tree(*d);
    type("/srv/cd");
    editres_tree(*d);
    press_key("Return");
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(records("mediaimport"), (std::vector<std::vector<std::string>>{{"gui", "fromdir", "/srv/cd"}}));
    EXPECT_TRUE(records("guestsetup").empty());

    // Exit ends the program with 0; "-a dos" answered Yes opens the dialog too.
    test_program& q = run({"-a", "dos"});
    std::optional<Window> question = wait_for_class("question_shell", q);
    ASSERT_TRUE(question) << q.err();
    key_in(*question, "Return");
    d = wait_for_class("loadWinCDdialog_shell", q);
    ASSERT_TRUE(d) << q.err();
    msg = wait_for_class("message_shell", q);
    ASSERT_TRUE(msg);
    key_in(*msg, "Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    key_in(*d, "Escape");
    EXPECT_EQ(q.wait_exit(), 0);
}

TEST_P(admin_e2e, TheAdministrationFromTheListAndTheSystemConfigSys)
{
    test_program& p = run({});
    std::optional<Window> list = wait_for_class("config_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(list) << p.err();
    std::optional<Window> lw = editres_window(*list, "configList");
    ASSERT_TRUE(lw);
    const rectangle r = geometry(*lw);
    const int row = (r.height - 8) / 10;
    click(r.x + 20, r.y + 4 + row / 2);
    press_in(*list, "configModifyButton");
    std::optional<Window> admin = wait_for_class("admindialog_shell", p);
    ASSERT_TRUE(admin) << p.err();
    EXPECT_FALSE(viewable(*list));
    press_in(*admin, "createImage");
    if (as_user()) {
        std::optional<Window> msg = wait_for_class("message_shell", p);
        ASSERT_TRUE(msg);
        EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "imagedialog_shell"; }));
        set_focus(*msg);
        editres_tree(*msg);
        press_key("Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    } else {
        std::optional<Window> image = wait_for_class("imagedialog_shell", p);
        ASSERT_TRUE(image);
        key_in(*image, "Escape");
        ASSERT_TRUE(wait_until([&] { return !viewable(*image); }));
    }
    // The system-wide CONFIG.SYS: root edits it, a user may only view it.
    press_in(*admin, "startup");
    std::optional<Window> startup = wait_for_class("startupdialog_shell", p);
    ASSERT_TRUE(startup);
    press_in(*startup, "startupConfigsys");
    if (as_user()) {
        std::optional<Window> q = wait_for_class("question_shell", p);
        ASSERT_TRUE(q);
        set_focus(*q);
        editres_tree(*q);
        press_key("Return");
    }
    ASSERT_TRUE(wait_until([&] { return records("dtpad").size() == 1 && records("textfix").size() >= 1; }));
    // Close shows the list again.
    ASSERT_TRUE(wait_until([&] { return viewable(*admin); }));
    send_delete_window(*admin);
    ASSERT_TRUE(wait_until([&] { return viewable(*list); }));
    // The editor's child has ended by now or ends shortly: its last step is
    // recorded before it ends.
    const std::size_t fixes = as_user() ? 1 : 2;
    ASSERT_TRUE(wait_until([&] { return records("textfix").size() == fixes; }));
    EXPECT_EQ(records("textfix")[0][0], "dos2unix");
    press_in(*list, "configCancelButton");
    EXPECT_EQ(p.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Users, admin_e2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "user" : "root"; });

} // namespace
