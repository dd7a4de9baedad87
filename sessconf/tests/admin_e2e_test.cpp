// The real sessconf installed as /usr/bin/sessconf inside the end-to-end
// harness with the administration's outside programs' stand-ins at their
// fixed paths (the installer, the CD loader, the editor, the converter,
// the mounter and the search script) and the real xterm, as root and as an
// ordinary user on a private X server.
#include <gtest/gtest.h>

#include "harness_e2e.h"
#include "library_fixtures.h"

#include "kelvo/paths.h"
#include "kelvo/tokens.h"
#include "token_lists.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;
using namespace sessconf_test;

class admin_e2e : public harness_e2e {
protected:
    void SetUp() override
    {
        set_up_harness("sessconf-admin-");
        if (IsSkipped() || HasFatalFailure())
            return;
        guest_ = dir_ + "/guest";
        fs::create_directories(guest_ + "/loaded");
        std::ofstream(guest_ + "/loaded/win.cab") << "cab\n";
        const std::string usr = dir_ + "/usr";
        fs::create_directories(usr + "/kelvo/dosroot");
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
        kelvo::kelvo_paths_override(nullptr);
        harness_e2e::TearDown();
    }
    test_program& run(const std::vector<std::string>& words,
                      std::map<std::string, std::optional<std::string>> extra = {})
    {
        own(guest_);
        extra.try_emplace("STANDIN_RECORD", record_);
        extra.try_emplace("GUESTSETUP_DIR", guest_);
        return run_in_harness({"--etc-default", dir_ + "/etc", "--usr", SESSCONF_STANDIN_USR}, words, extra);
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
        return standin_records(record_, program);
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
        focus_and_settle(shell);
        press_key(key);
    }
    // The administration dialog, opened from the list's fixed entry.
    std::optional<Window> open_admin(test_program& p, std::optional<Window>* list_out = nullptr)
    {
        std::optional<Window> list = wait_for_class("config_shell", p);
        if (!list)
            return std::nullopt;
        std::optional<Window> lw = editres_window(*list, "configList");
        if (!lw)
            return std::nullopt;
        const rectangle r = geometry(*lw);
        const int row = (r.height - 8) / 10;
        click(r.x + 20, r.y + 4 + row / 2);
        press_in(*list, "configModifyButton");
        if (list_out)
            *list_out = list;
        return wait_for_class("admindialog_shell", p);
    }
    // The installed token directory, as the installation leaves it, in the
    // staged /usr and once more as the reference the test writes itself.
    void stage_tokens()
    {
        ref_ = dir_ + "/reference";
        for (const std::string& d : {dir_ + "/usr/kelvo/admin", ref_}) {
            fs::create_directories(d);
            for (const auto& e : fs::directory_iterator(std::string(KELVO_STAGE) + "/usr/kelvo/admin"))
                fs::copy_file(e.path(), d + "/" + e.path().filename().string());
        }
        paths_ = kelvo::paths();
        kelvo::kelvo_paths_override(&paths_);
    }
    // The token directory as the program sees it: through the root of the
    // harness's child that made the mount namespace, for as long as it runs.
    void live_tokens(const test_program& p)
    {
        const std::string pid = std::to_string(p.pid());
        std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
        pid_t inner = 0;
        ASSERT_TRUE(children >> inner) << "the harness has no child";
        admin_ = "/proc/" + std::to_string(inner) + "/root/usr/kelvo/admin";
        on_library(admin_);
    }
    void on_library(const std::string& dir) { paths_.admin_dir = dir.c_str(); }
    // New in the token editor: the name typed, the other attach type if asked.
    void new_token(test_program& p, Window editor, const std::string& name, bool other = false)
    {
        press_in(editor, "tokenNew");
        std::optional<Window> box = wait_for_class("newtokendialog_shell", p);
        ASSERT_TRUE(box) << p.err();
        press_in(*box, "newTokenText");
        type(name);
        if (other)
            press_in(*box, "newTokenAttachOther");
        key_in(*box, "Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(*box); }));
    }
    // Types into the prompt or range dialog now shown and answers OK.
    void prompt_enter(test_program& p, const std::string& text)
    {
        std::optional<Window> box = wait_for_class("prompt_shell", p);
        ASSERT_TRUE(box) << p.err();
        focus_and_settle(*box);
        type(text);
        press_key("Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(*box) || shown("message_shell"); }));
    }
    void range_enter(test_program& p, const std::string& lower, const std::string& upper)
    {
        std::optional<Window> box = wait_for_class("rangedialog_shell", p);
        ASSERT_TRUE(box) << p.err();
        press_in(*box, "rangeLBtext");
        type(lower);
        press_in(*box, "rangeUBtext");
        type(upper);
        press_key("Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(*box) || shown("message_shell"); }));
    }
    bool shown(const std::string& cls)
    {
        return find_viewable_if([&](Window w) { return wm_class_name(w) == cls; }).has_value();
    }
    std::string guest_, record_, admin_, ref_;
    kelvo::fixed_paths paths_{};
};

TEST_P(admin_e2e, WindowsSetupFromTheCommandLine)
{
    // Not loaded yet: the message alone, and the program stays.
    test_program& p = run({"-w"});
    std::optional<Window> msg = wait_for_class("message_shell", p);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(msg) << p.err();
    EXPECT_EQ(shells(), std::vector<std::string>{"message_shell"});
    key_in(*msg, "Return");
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
    focus_and_settle(*d);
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
        key_in(*msg, "Return");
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
        key_in(*q, "Return");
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

TEST_P(admin_e2e, TheTokenEditorFromTheAdministration)
{
    stage_tokens();
    const std::string installed = directory_snapshot(ref_);
    test_program& p = run({});
    std::optional<Window> list;
    std::optional<Window> admin = open_admin(p, &list);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(admin) << p.err();
    ASSERT_NO_FATAL_FAILURE(live_tokens(p));
    // The administration closed, the list again, and Cancel ends the program.
    auto close_all = [&] {
        send_delete_window(*admin);
        ASSERT_TRUE(wait_until([&] { return viewable(*list); }));
        press_in(*list, "configCancelButton");
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
    };
    ASSERT_EQ(directory_snapshot(admin_), installed);
    press_in(*admin, "devices");
    std::optional<Window> editor = wait_for_class("tokendialog_shell", p);
    ASSERT_TRUE(editor) << p.err();
    press_in(*editor, "printerClass");

    if (as_user()) {
        // Read-only: New, Save and Delete do nothing, the index is untouched.
        for (const char* b : {"tokenNew", "tokenSave", "tokenDelete", "tokenSaveAs"})
            press_in(*editor, b);
        editres_tree(*editor);   // the clicks have been handled once it answers
        EXPECT_FALSE(shown("newtokendialog_shell"));
        EXPECT_FALSE(shown("message_shell"));
        EXPECT_FALSE(shown("question_shell"));
        send_delete_window(*editor);
        ASSERT_TRUE(wait_until([&] { return !viewable(*editor); }));
        EXPECT_EQ(directory_snapshot(admin_), installed);
        close_all();
        return;
    }

    // A new spooler printer is saved as the library writes it.
    new_token(p, *editor, "lp");
    EXPECT_EQ(directory_snapshot(admin_), installed);   // nothing written before Save
    save_screenshot(geometry(*editor), "sessconf-e2e-token-spooler-printer");
    press_in(*editor, "tokenSave");
    ASSERT_TRUE(wait_until([&] { return directory_snapshot(admin_) != installed || shown("message_shell"); })) << p.err();
    ASSERT_FALSE(shown("message_shell")) << "the printer token was refused";
    on_library(ref_);
    dev_info* ref = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "lp", "lp", ref, 0), 0);
    KelvoAdminFreeDevInfo(ref);
    on_library(admin_);
    EXPECT_EQ(directory_snapshot(admin_), directory_snapshot(ref_));

    // A virtual COM1 token: the library's refusal writes nothing, with a
    // PPI device it is saved with /dev/vcom1.
    press_in(*editor, "COM1Class");
    new_token(p, *editor, "vc", true);
    const std::string before = directory_snapshot(admin_);
    press_in(*editor, "tokenSave");
    std::optional<Window> msg = wait_for_class("message_shell", p);
    ASSERT_TRUE(msg) << p.err();
    key_in(*msg, "Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(*msg); }));
    EXPECT_EQ(directory_snapshot(admin_), before);
    press_in(*editor, "COM1PPITextF");
    type("/dev/tty1");
    press_in(*editor, "tokenSave");
    ASSERT_TRUE(wait_until([&] { return directory_snapshot(admin_) != before || shown("message_shell"); })) << p.err();
    if (std::optional<Window> refused = find_viewable_if([&](Window w) { return wm_class_name(w) == "message_shell"; }))
        FAIL() << "the virtual COM1 token was refused: " << save_screenshot(geometry(*refused), "sessconf-e2e-token-refused");
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_COM1, "vc");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->vpi_device, "/dev/vcom1");
    EXPECT_STREQ(info->ppi_device, "/dev/tty1");
    KelvoAdminFreeDevInfo(info);

    // Delete then Save removes the token's file and index line again.
    press_in(*editor, "tokenDelete");
    std::optional<Window> q = wait_for_class("question_shell", p);
    ASSERT_TRUE(q) << p.err();
    key_in(*q, "Return");
    ASSERT_TRUE(wait_until([&] { return !viewable(*q); }));
    press_in(*editor, "tokenSave");
    ASSERT_TRUE(wait_until([&] { return KelvoAdminGetTokenDesc(ADM_CLASS_COM1, "vc") == nullptr; }));
    send_delete_window(*editor);
    ASSERT_TRUE(wait_until([&] { return !viewable(*editor); }));
    close_all();
}

TEST_P(admin_e2e, TheTokenEditorsUndoCloseAndDriveVolume)
{
    stage_tokens();
    const std::string installed = directory_snapshot(ref_);
    test_program& p = run({});
    std::optional<Window> list;
    std::optional<Window> admin = open_admin(p, &list);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(admin) << p.err();
    ASSERT_NO_FATAL_FAILURE(live_tokens(p));
    press_in(*admin, "devices");
    std::optional<Window> editor = wait_for_class("tokendialog_shell", p);
    ASSERT_TRUE(editor) << p.err();
    if (as_user()) {
        // The drive class is shown; its Create stays insensitive for a user.
        press_in(*editor, "driveClass");
        press_in(*editor, "driveCreate");
        editres_tree(*editor);
        EXPECT_FALSE(shown("partdialog_shell"));
    } else {
        // New then Undo, and New, Delete and Save, leave the index as it was.
        press_in(*editor, "printerClass");
        new_token(p, *editor, "undone");
        press_in(*editor, "tokenUndo");
        new_token(p, *editor, "gone");
        press_in(*editor, "tokenDelete");
        std::optional<Window> q = wait_for_class("question_shell", p);
        ASSERT_TRUE(q) << p.err();
        key_in(*q, "Return");
        ASSERT_TRUE(wait_until([&] { return !viewable(*q); }));
        press_in(*editor, "tokenSave");
        editres_tree(*editor);
        EXPECT_FALSE(shown("message_shell"));
        EXPECT_EQ(directory_snapshot(admin_), installed);

        // Close with changes asks; No keeps the dialog.
        new_token(p, *editor, "kept");
        send_delete_window(*editor);
        q = wait_for_class("question_shell", p);
        ASSERT_TRUE(q) << p.err();
        key_in(*q, "Escape");
        ASSERT_TRUE(wait_until([&] { return !viewable(*q); }));
        editres_tree(*editor);
        EXPECT_TRUE(viewable(*editor));
        press_in(*editor, "tokenUndo");
        EXPECT_EQ(directory_snapshot(admin_), installed);

        // A drive token on a missing absolute path: saved, its Create opens
        // the volume dialog, whose OK has volmaker make the file.
        press_in(*editor, "driveClass");
        new_token(p, *editor, "vold");
        press_in(*editor, "driveText");
        type("/usr/kelvo/vol/d.img");
        const std::string before = directory_snapshot(admin_);
        press_in(*editor, "tokenSave");
        ASSERT_TRUE(wait_until([&] { return directory_snapshot(admin_) != before || shown("message_shell"); }));
        ASSERT_FALSE(shown("message_shell")) << "the drive token was refused";
        save_screenshot(geometry(*editor), "sessconf-e2e-token-drive");
        press_in(*editor, "driveCreate");
        std::optional<Window> volume = wait_for_class("partdialog_shell", p);
        ASSERT_TRUE(volume) << p.err();
        save_screenshot(geometry(*volume), "sessconf-e2e-token-volume");
        key_in(*volume, "Return");
        ASSERT_TRUE(wait_until([&] { return !records("volmaker").empty(); }));
        const auto made = records("volmaker");
        ASSERT_EQ(made.size(), 1u);
        ASSERT_GE(made[0].size(), 2u);
        EXPECT_EQ(made[0][made[0].size() - 2], "/usr/kelvo/vol/d.img");
        const std::string image = admin_.substr(0, admin_.size() - std::string("admin").size()) + "vol/d.img";
        ASSERT_TRUE(wait_until([&] { return fs::exists(image); }));
        EXPECT_EQ(fs::file_size(image), std::stoull(made[0].back()) << 20);
    }
    send_delete_window(*editor);
    ASSERT_TRUE(wait_until([&] { return !viewable(*editor); }));
    EXPECT_EQ(directory_snapshot(admin_) == installed, as_user());
    send_delete_window(*admin);
    ASSERT_TRUE(wait_until([&] { return viewable(*list); }));
    press_in(*list, "configCancelButton");
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST_P(admin_e2e, TheTokenEditorsCustomDirectToken)
{
    if (as_user())
        GTEST_SKIP() << "only root edits tokens; the user's read-only editor is tested above";
    stage_tokens();
    test_program& p = run({});
    std::optional<Window> list;
    std::optional<Window> admin = open_admin(p, &list);
    SKIP_IF_REFUSED(p);
    ASSERT_TRUE(admin) << p.err();
    ASSERT_NO_FATAL_FAILURE(live_tokens(p));
    press_in(*admin, "devices");
    std::optional<Window> editor = wait_for_class("tokendialog_shell", p);
    ASSERT_TRUE(editor) << p.err();
    press_in(*editor, "customClass");
    new_token(p, *editor, "card");
    for (const char* irq : {"5", "7"}) {
        press_in(*editor, "customIRQAdd");
        prompt_enter(p, irq);
        ASSERT_FALSE(shown("message_shell")) << irq << " refused";
    }
    // The first row chosen, remapped to 9.
    std::optional<Window> irqs = editres_window(*editor, "customIRQList");
    ASSERT_TRUE(irqs);
    const rectangle r = geometry(*irqs);
    click(r.x + 10, r.y + 8);
    press_in(*editor, "customIRQRemap");
    prompt_enter(p, "9");
    ASSERT_FALSE(shown("message_shell"));
    save_screenshot(geometry(*editor), "sessconf-e2e-token-custom-remapped");
    const std::string before = directory_snapshot(admin_);
    press_in(*editor, "tokenSave");
    ASSERT_TRUE(wait_until([&] { return directory_snapshot(admin_) != before || shown("message_shell"); }));
    ASSERT_FALSE(shown("message_shell")) << "the custom token was refused";
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_CUSTOM, "card");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->irq_count, 2);
    EXPECT_EQ(info->irq[0], 5);
    EXPECT_EQ(info->irq[1], 7);
    ASSERT_EQ(info->phys_irq_count, 2);
    EXPECT_EQ(info->phys_irq[0], 9);
    EXPECT_EQ(info->phys_irq[1], 7);
    KelvoAdminFreeDevInfo(info);
    send_delete_window(*editor);
    ASSERT_TRUE(wait_until([&] { return !viewable(*editor); }));
    send_delete_window(*admin);
    ASSERT_TRUE(wait_until([&] { return viewable(*list); }));
    press_in(*list, "configCancelButton");
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

INSTANTIATE_TEST_SUITE_P(Users, admin_e2e, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "user" : "root"; });

} // namespace
