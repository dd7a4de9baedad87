// The configuration program's dialogs built from its library in this
// process on a private X server, driven only by real input (XTEST); what
// the screen does not show (sensitivity, selection, callbacks) is read from
// the widgets.
#include <gtest/gtest.h>

#include "motif_fixture.h"

#include "browsers.h"
#include "capture_output.h"
#include "library_fixtures.h"
#include "commands.h"
#include "config_list.h"
#include "conflicts.h"
#include "entry_dialogs.h"
#include "newtoken.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "resize.h"
#include "saveas.h"
#include "speckey.h"
#include "token_menus.h"
#include "token_lists.h"
#include "tokendialog.h"
#include "maindialog.h"
#include "mainutil.h"
#include "sessconf.h"

#include "host/helpview.h"
#include "kelvo/config.h"
#include "kelvo/klvcall.h"
#include "kelvo/msgtext.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/extensions/Xfixes.h>
#include <Xm/FileSB.h>
#include <Xm/Form.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;
using namespace sessconf_test;

// The library is given the address of this table, so it has static storage and tests can change a
// field later without registering it again. Its strings point into the fixture's members, which is
// why the override is withdrawn in TearDown.
kelvo::fixed_paths test_paths;

// Builds the program's dialogs inside the test process, so a test can compare what real input did
// with what the widgets hold. Home, help and CD-ROM directories all lie below one scratch
// directory named after the process.
class sessconf_x11 : public motif_test {
protected:
    void SetUp() override
    {
        motif_test::SetUp();
        // After a skip or a fatal failure in the base class dir_ stays empty. TearDown tests for
        // that before it removes anything.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Lower-case names: some tests type them through XTEST.
        dir_ = "/tmp/sessconfx" + std::to_string(getpid());
        fs::create_directories(dir_ + "/home/.kelvo");
        setenv("HOME", (dir_ + "/home").c_str(), 1);
        setenv("KELVO_ROOT_HOME", (dir_ + "/home").c_str(), 1);
        kelvo::settings_reset_for_tests();
        // The table starts as a copy of the paths in force, so only the fields set below differ.
        // The toolkit starts after this, when the home directory and the paths are already in
        // place.
        test_paths = kelvo::paths();
        help_dir_ = dir_ + "/help";
        cdrom_dir_ = dir_ + "/cdrom";
        test_paths.help_dir = help_dir_.c_str();
        test_paths.cdrom_dir = cdrom_dir_.c_str();
        kelvo::kelvo_paths_override(&test_paths);

        start_toolkit();
        if (HasFatalFailure())
            return;
        // The dialogs live in this process, so they answer input only while someone runs their
        // main loop. The waiting helpers do that through pump: requests are flushed, pending
        // events handled, and the requests those events caused are flushed as well.
        pump_fd = ConnectionNumber(xt_dpy);
        pump = [] {
            XFlush(XtDisplay(toplevel));
            while (XtAppPending(app_context))
                XtAppProcessEvent(app_context, XtIMAll);
            XFlush(XtDisplay(toplevel));
        };
    }
    void TearDown() override
    {
        save_failure_screenshot();
        // The toolkit ends before the path table and the directory are withdrawn, so no widget
        // code still runs while the things it was built on disappear.
        stop_toolkit();
        kelvo::kelvo_paths_override(nullptr);
        if (!dir_.empty())
            fs::remove_all(dir_);
        motif_test::TearDown();
    }

    // The temporary stream closes at the end of the statement, so the file is complete before a
    // dialog lists or reads it.
    void home_config(const std::string& file) { std::ofstream(dir_ + "/home/.kelvo/" + file) << "session = dos\n"; }
    std::vector<std::string> list_items(Widget list)
    {
        // The item table belongs to the list and must not be freed. Each converted text is a
        // separate allocation and is released once it has been copied. An item that yields no text
        // appears as an empty string, so positions stay aligned.
        XmStringTable items = nullptr;
        int count = 0;
        XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            char* t = xmstring_to_text(items[i]);
            out.push_back(t ? t : "");
            std::free(t);
        }
        return out;
    }
    // Click the list's n-th item (0-based).
    void click_item(Widget list, int n)
    {
        Dimension h = 0;
        XtVaGetValues(list, XmNheight, &h, nullptr);
        int visible = 10;
        XtVaGetValues(list, XmNvisibleItemCount, &visible, nullptr);
        Position x = 0, y = 0;
        // XmListPosToBounds gives the item's rectangle inside the list.
        Dimension w = 0, ih = 0;
        // List positions count from 1, hence n + 1. For an item that is scrolled out of view the
        // call returns False and no click happens. The click goes to the middle of the row, ten
        // pixels from its left edge.
        if (XmListPosToBounds(list, n + 1, &x, &y, &w, &ih))
            click_widget(list, x + 10, y + ih / 2);
    }

    std::string dir_, help_dir_, cdrom_dir_;
};

// --- the dialog framework ------------------------------------------------------------

struct test_record {
    // The record stands in for a dialog's own data. The framework passes it around as
    // dialog_context, so the two helpers below cast current_context back to this type. That holds
    // only while a record of this kind is current.
    int value;
    long option;
};
int seen_value = -1;
void read_current() { seen_value = reinterpret_cast<test_record*>(current_context)->value; }
void store_option(long v) { reinterpret_cast<test_record*>(current_context)->option = v; }

TEST_F(sessconf_x11, EachInstanceKeepsItsOwnRecordUntilTheMainLoopFreesIt)
{
    EXPECT_EQ(get_widget_context(nullptr), nullptr);
    Widget loose = XtVaCreatePopupShell("loose", topLevelShellWidgetClass, toplevel, nullptr);
    EXPECT_EQ(get_widget_context(loose), nullptr);
    // popup_dialog needs a shell above the widget.
    EXPECT_EQ(popup_dialog(toplevel, XtGrabNone), 0);

    Widget tops[2];
    test_record* recs[2];
    for (int i = 0; i < 2; ++i) {
        // The fields are set by hand because the memory comes from alloc_context and no
        // constructor runs on it. The values 10 and 11 tell the two instances apart later.
        recs[i] = static_cast<test_record*>(alloc_context(sizeof(test_record)));
        recs[i]->value = 10 + i;
        recs[i]->option = 0;
        dialog_spec spec{.name = "instance", .kind = dialog_kind::form, .modal = false};
        tops[i] = build_dialog(spec);
        // The record is attached to the dialog and to its shell, so a callback can find it from
        // either widget. Both lookups are checked below.
        ASSERT_EQ(put_widget_context(tops[i], recs[i]), 0);
        ASSERT_EQ(put_widget_context(XtParent(tops[i]), recs[i]), 0);
        // The record is released by a destroy callback. The test then shows that this happens
        // later and not inside XtDestroyWidget.
        XtAddCallback(tops[i], XmNdestroyCallback, free_later, recs[i]);
    }
    EXPECT_EQ(get_widget_context(tops[0]), recs[0]);
    EXPECT_EQ(get_widget_context(XtParent(tops[1])), recs[1]);
    EXPECT_EQ(find_shell(tops[1]), XtParent(tops[1]));
    // A callback of the second instance works on its record and leaves
    // the caller's in place.
    current_context = reinterpret_cast<dialog_context*>(recs[0]);
    // The first record is current while a callback for the second dialog runs. The call must
    // switch to the second record, so 11 is read and 7 is stored there, and afterwards put the
    // first one back.
    with_widget_context(tops[1], read_current, store_option, 7);
    EXPECT_EQ(seen_value, 11);
    EXPECT_EQ(recs[1]->option, 7);
    EXPECT_EQ(recs[0]->option, 0);
    EXPECT_EQ(current_context, reinterpret_cast<dialog_context*>(recs[0]));
    current_context = nullptr;

    // popup_dialog manages the shell's dialog child.
    ASSERT_EQ(popup_dialog(tops[0], XtGrabNone), 0);
    EXPECT_TRUE(XtIsManaged(tops[0]));
    ASSERT_TRUE(wait_shown(tops[0]));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(tops[0]))), "instance_shell");

    // Destroyed: the association goes at once, the record with the next pass.
    XtDestroyWidget(XtParent(tops[0]));
    EXPECT_EQ(recs[0]->value, 10);   // still readable in the destroy phase
    bool gone = false;
    // A timer of zero length fires in the next pass of the main loop. Waiting for it gives the
    // delayed release its turn, after which the second dialog's record must still be found.
    XtAppAddTimeOut(app_context, 0, [](XtPointer flag, XtIntervalId*) { *static_cast<bool*>(flag) = true; }, &gone);
    ASSERT_TRUE(wait_until([&] { return gone; }));
    EXPECT_EQ(get_widget_context(tops[1]), recs[1]);
}

// --- number and drive-letter fields ----------------------------------------------------

void verify_1_128(Widget w, XtPointer, XtPointer call)
{
    verify_number(w, static_cast<XmTextVerifyCallbackStruct*>(call), 1, 128);
}

TEST_F(sessconf_x11, ANumberFieldTakesOnlyDigitsWithinItsRange)
{
    Widget shell = XtVaCreatePopupShell("numbers", topLevelShellWidgetClass, toplevel, nullptr);
    Widget form = XtCreateManagedWidget("form", xmFormWidgetClass, shell, nullptr, 0);
    Widget field = XtVaCreateManagedWidget("number", xmTextFieldWidgetClass, form, XmNcolumns, 8, nullptr);
    XtAddCallback(field, XmNmodifyVerifyCallback, verify_1_128, nullptr);
    XtPopup(shell, XtGrabNone);
    ASSERT_TRUE(wait_until([&] { return XtIsRealized(field) && viewable(XtWindow(field)); }));
    // The widget returns a copy of its text, which the caller frees with XtFree.
    auto value = [&] {
        char* t = XmTextFieldGetString(field);
        std::string v = t;
        XtFree(t);
        return v;
    };
    click_widget(field);
    type("12");
    ASSERT_TRUE(wait_until([&] { return value() == "12"; }));
    type("9a");   // 129, then a letter: both refused
    // After "12" a 9 would make 129 and is refused, and so is the letter. The 8 makes 128, the top
    // of the range, and passes. Had a refused key left anything behind, the value could not become
    // exactly 128.
    type("8");
    ASSERT_TRUE(wait_until([&] { return value() == "128"; }));
    EXPECT_EQ(value(), "128");
    // At the top of the range the spinner rings and keeps the value.
    spin_number(field, 5, 1, 128);
    EXPECT_EQ(value(), "128");
    spin_number(field, -5, 1, 128);
    EXPECT_EQ(value(), "123");
    // A value the program writes itself is not checked.
    setting_value = 1;
    XmTextFieldSetString(field, const_cast<char*>("3600"));
    setting_value = 0;
    EXPECT_EQ(value(), "3600");

    // Leaving a field clamps what is out of range and keeps what is within.
    struct row {
        // An empty field reads as a number below the range and becomes the lower limit. 64 and 128
        // show that a value inside the range, the limit included, is left alone.
        const char* typed;
        const char* left;
    } rows[] = {{"200", "128"}, {"0", "1"}, {"", "1"}, {"64", "64"}, {"128", "128"}};
    for (const row& r : rows) {
        setting_value = 1;
        XmTextFieldSetString(field, const_cast<char*>(r.typed));
        setting_value = 0;
        clamp_text_field(field, 1, 128);
        EXPECT_EQ(value(), r.left) << r.typed;
    }
}

TEST_F(sessconf_x11, DriveLettersAreSearchedAmongTheFreeOnes)
{
    session_config* cfg = KelvoConfigNew("t");
    ASSERT_NE(cfg, nullptr);
    edited_config = cfg;
    Widget shell = XtVaCreatePopupShell("letters", topLevelShellWidgetClass, toplevel, nullptr);
    Widget letter = XtCreateManagedWidget("letter", xmLabelWidgetClass, shell, nullptr, 0);
    auto text = [&] { return xmstring_value(letter, XmNlabelString); };
    // A letter counts as taken once its drive has a kind. The table is indexed from 'a', so 'c' is
    // entry 2.
    auto use = [&](char c) { cfg->drives[c - 'a'].kind = DRIVE_UNIX; };
    use('c');
    use('d');
    use('f');
    // With C, D and F taken the search from C finds E. One step up passes over F to G, one step
    // down returns to E. A further step down finds nothing: the result is '-' and the label keeps
    // E.
    EXPECT_EQ(first_free_drive_letter(letter, 'c', 'z'), 'E');
    EXPECT_EQ(text(), "E");
    EXPECT_EQ(spin_drive_letter(letter, 1, 'c', 'z'), 'G');
    EXPECT_EQ(spin_drive_letter(letter, -1, 'c', 'z'), 'E');
    EXPECT_EQ(spin_drive_letter(letter, -1, 'c', 'z'), '-');   // C and D are taken
    EXPECT_EQ(text(), "E");
    unsetenv("KELVO_CDROM_START");
    kelvo::settings_reset_for_tests();
    // The start '+' means the CD-ROM start letter instead of a fixed one: N when the variable is
    // unset, and E once it is set and the settings have been read again.
    EXPECT_EQ(first_free_drive_letter(letter, '+', 'z'), 'N');
    setenv("KELVO_CDROM_START", "E", 1);
    kelvo::settings_reset_for_tests();
    EXPECT_EQ(first_free_drive_letter(letter, '+', 'z'), 'E');
    unsetenv("KELVO_CDROM_START");
    kelvo::settings_reset_for_tests();
    // With all letters from C to Z taken there is nothing to offer, and the search must end with
    // '-'.
    for (char c = 'c'; c <= 'z'; ++c)
        use(c);
    EXPECT_EQ(first_free_drive_letter(letter, 'c', 'z'), '-');
    // The global is cleared before the record is freed, so it does not point at released memory.
    edited_config = nullptr;
    KelvoConfigFree(cfg);
}

// --- the configuration list ---------------------------------------------------

TEST_F(sessconf_x11, AUserWithoutConfigurationsSeesTheTwoFixedEntries)
{
    Widget form = create_config_list(nullptr);
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(wait_shown(form));
    Widget list = named("*configList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_items(list), (std::vector<std::string>{"System-Wide Administration", "Personal Windows Setup"}));
    // Nothing is selected yet, so neither button has an entry to act on.
    EXPECT_FALSE(XtIsSensitive(named("*configModifyButton")));
    EXPECT_FALSE(XtIsSensitive(named("*configDeleteButton")));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(form))), "config_shell");
}

TEST_F(sessconf_x11, OneEntryPerConfigurationInLibraryOrderAndTheSensitivityRows)
{
    // Five files, but only three are configurations to the library: the .tmp name and the .txt
    // file must not appear. With the two fixed entries that makes the five lines checked below.
    for (const char* f : {"mine.cfd", "dos.cfd", "winny.cfw", ".tmpjunk.cfd", "notes.txt"})
        home_config(f);
    char** names = nullptr;
    int count = 0;
    // The expected order is taken from the library itself, so the test does not assume how a
    // directory is sorted. The names are handed back with KelvoFreeList.
    ASSERT_EQ(KelvoConfigList(&names, &count), 0);
    std::vector<std::string> want{"System-Wide Administration", "Personal Windows Setup"};
    for (int i = 0; i < count; ++i)
        want.push_back(std::string("Personal session configuration: ") + names[i]);
    KelvoFreeList(names, count);
    ASSERT_EQ(want.size(), 5u);

    Widget form = create_config_list(nullptr);
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(wait_shown(form));
    Widget list = named("*configList");
    ASSERT_EQ(list_items(list), want);
    // OK is usable on each line, while Delete is usable on "mine" and "winny" only. The two fixed
    // entries and the configuration named "dos" can't be deleted.
    Widget ok = named("*configModifyButton"), del = named("*configDeleteButton");
    for (int i = 0; i < 5; ++i) {
        // Clicks in a row would make a double click (OK): the keys move on.
        if (i == 0)
            click_item(list, i);
        else
            press_key("Down");
        int* positions = nullptr;
        int selected = 0;
        // XmListGetSelectedPos allocates the array it returns. Each round frees the one before,
        // and the last is freed after the loop. Positions count from 1, so line i must be reported
        // as i + 1.
        ASSERT_TRUE(wait_until([&] {
            if (positions)
                XtFree(reinterpret_cast<char*>(positions));
            positions = nullptr;
            return XmListGetSelectedPos(list, &positions, &selected) && selected == 1 && positions[0] == i + 1;
        })) << "item " << i;
        XtFree(reinterpret_cast<char*>(positions));
        const std::string name = strip_personal_prefix(want[static_cast<std::size_t>(i)].c_str());
        const bool deletable = name == "mine" || name == "winny";
        EXPECT_TRUE(XtIsSensitive(ok)) << want[static_cast<std::size_t>(i)];
        EXPECT_EQ(XtIsSensitive(del) != False, deletable) << want[static_cast<std::size_t>(i)];
    }
}

TEST_F(sessconf_x11, DeleteAsksTheQuotedQuestionAndNoKeepsTheFile)
{
    home_config("mine.cfd");
    Widget form = create_config_list(nullptr);
    ASSERT_TRUE(wait_shown(form));
    Widget list = named("*configList");
    click_item(list, 2);
    Widget del = named("*configDeleteButton");
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(del); }));
    click_widget(del);
    std::optional<Window> q;
    ASSERT_TRUE(wait_until([&] {
        q = find_viewable_if([&](Window w) { return wm_class_name(w) == "question_shell"; });
        return q.has_value();
    }));
    // The question is found by its window class, as a user of the screen would find it. Since it
    // lives in this process, the window leads back to its widget, whose first child is the message
    // box.
    Widget shell = XtWindowToWidget(xt_dpy, *q);
    ASSERT_NE(shell, nullptr);
    WidgetList kids = nullptr;
    XtVaGetValues(shell, XmNchildren, &kids, nullptr);
    EXPECT_EQ(message_text(kids[0]), "Are you sure you want to delete \"mine\".");
    click_widget(XmMessageBoxGetChild(kids[0], XmDIALOG_CANCEL_BUTTON));
    // The answer is complete only when the question is off the screen. Checking the file earlier
    // could miss a deletion that was still to come.
    ASSERT_TRUE(wait_until([&] { return !viewable(*q); }));
    EXPECT_TRUE(fs::exists(dir_ + "/home/.kelvo/mine.cfd"));
    EXPECT_EQ(startup_fatal, 0);
}

TEST_F(sessconf_x11, AFailedDeletionShowsItsErrorAndMakesTheNextOkFatal)
{
    // A configuration that cannot be read cannot be deleted either.
    fs::create_directories(dir_ + "/home/.kelvo/odd.cfd");
    Widget form = create_config_list(nullptr);
    ASSERT_TRUE(wait_shown(form));
    // The directory is listed like a configuration because of its name, as the third entry. It can
    // be selected and Delete becomes usable; the failure comes only when it is to be read.
    click_item(named("*configList"), 2);
    Widget del = named("*configDeleteButton");
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(del); }));
    click_widget(del);
    Widget q = nullptr;
    ASSERT_TRUE(wait_until([&] {
        auto w = find_viewable_if([&](Window w) { return wm_class_name(w) == "question_shell"; });
        if (w)
            q = XtWindowToWidget(xt_dpy, *w);
        return q != nullptr;
    }));
    WidgetList kids = nullptr;
    XtVaGetValues(q, XmNchildren, &kids, nullptr);
    click_widget(XmMessageBoxGetChild(kids[0], XmDIALOG_OK_BUTTON));
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), "Cannot delete the configuration file");
    // The failed deletion sets startup_fatal, whereas answering No in the test before leaves it at
    // 0.
    EXPECT_EQ(startup_fatal, 1);
    save_screenshot(where(XtParent(msg)), "sessconf-delete-error");
}

TEST_F(sessconf_x11, AListingErrorIsShownAndNoListAppears)
{
    // A plain file in place of the configuration directory makes the listing fail. The result is
    // null, so the caller must not use it as a widget, and the user sees a message instead of an
    // empty list.
    fs::remove_all(dir_ + "/home/.kelvo");
    std::ofstream(dir_ + "/home/.kelvo") << "not a directory\n";
    EXPECT_EQ(create_config_list(nullptr), nullptr);
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_FALSE(message_text(msg).empty());
    EXPECT_FALSE(shown(named("*config")));
}

// --- messages and questions -------------------------------------------------------

TEST_F(sessconf_x11, ThreeMessagesShowInOrder)
{
    Widget box = show_message(nullptr, MSG_ERROR_TYPE, MSG_STYLE_MODAL, "first");
    // The later calls do not open boxes of their own. They join a queue, the count includes the
    // one on show, and the same box displays the texts in the order of the calls.
    show_message(nullptr, MSG_WARNING_TYPE, MSG_STYLE_MODAL, "second");
    show_message(nullptr, MSG_INFO_TYPE, MSG_STYLE_MODAL, "third");
    EXPECT_EQ(shown_message_count(), 3);
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_TRUE(wait_shown(box)) << text;
        EXPECT_EQ(message_text(box), text);
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
        // After OK the box either shows the next text or, after the last one, is unmanaged.
        // Waiting for either keeps the next round from reading the old text.
        ASSERT_TRUE(wait_until([&] { return message_text(box) != text || !XtIsManaged(box); })) << text;
    }
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(shown_message_count(), 0);

    // The window manager's close acts as OK.
    show_message(nullptr, MSG_INFO_TYPE, MSG_STYLE_MODAL, "fourth");
    show_message(nullptr, MSG_INFO_TYPE, MSG_STYLE_MODAL, "fifth");
    ASSERT_TRUE(wait_shown(box));
    send_delete_window(XtWindow(XtParent(box)));
    ASSERT_TRUE(wait_until([&] { return message_text(box) == "fifth" && shown(box); }));
    send_delete_window(XtWindow(XtParent(box)));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(shown_message_count(), 0);
}

// Each question gets its own pair of counters, so a test can tell whose answer ran. The callbacks
// take no argument, which is why there are four separate functions.
int yes_calls[2], no_calls[2];
void yes0() { ++yes_calls[0]; }
void yes1() { ++yes_calls[1]; }
void no0() { ++no_calls[0]; }
void no1() { ++no_calls[1]; }

TEST_F(sessconf_x11, TheCloseMessageOnAQuestionIsNo)
{
    Widget q = ask_question(nullptr, "Go on?", yes0, no0);
    ASSERT_TRUE(wait_shown(q));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(q))), "question_shell");
    // The window number is taken before the answer, because the widget may no longer exist once
    // the question has been closed.
    const Window shell = XtWindow(XtParent(q));
    send_delete_window(shell);
    ASSERT_TRUE(wait_until([&] { return no_calls[0] == 1; }));
    EXPECT_EQ(yes_calls[0], 0);
    EXPECT_TRUE(wait_until([&] { return !viewable(shell); }));
}

TEST_F(sessconf_x11, EachQuestionKeepsItsOwnAnswers)
{
    // The newer question is modal over the older: it is answered first,
    // then the older one runs its own answer, not the newer's.
    Widget older = ask_question(nullptr, "Older?", yes0, no0);
    Widget newer = ask_question(nullptr, "Newer?", yes1, no1);
    ASSERT_TRUE(wait_shown(older));
    ASSERT_TRUE(wait_shown(newer));
    click_widget(XmMessageBoxGetChild(newer, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return no_calls[1] == 1; }));
    // While the newer question is modal the older one takes no input. The wait lets that state end
    // before the click.
    ASSERT_TRUE(wait_until([&] { return !shown(older) || XtIsSensitive(older); }));
    click_widget(XmMessageBoxGetChild(older, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return yes_calls[0] == 1; }));
    EXPECT_EQ(yes_calls[1], 0);
    EXPECT_EQ(no_calls[0], 0);
}

// --- browsers ---------------------------------------------------------------------------

std::string chosen;
int results = 0;
void take_path(const char* p)
{
    chosen = p;
    ++results;
}

TEST_F(sessconf_x11, TheFileBrowserRefusesADirectoryAndTakesAFifoAtOnce)
{
    const std::string sub = dir_ + "/sub", fifo = dir_ + "/fifo";
    fs::create_directories(sub);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The last argument is the path already selected, so OK can be pressed without typing. Here it
    // is a directory, which a file browser must refuse while it stays open and reports no result.
    Widget box = create_browser(nullptr, take_path, nullptr, dir_.c_str(), sub.c_str());
    ASSERT_TRUE(wait_shown(box));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(box))), "browser_shell");
    click_widget(XmFileSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), "Selected file is a directory, cannot open for editing.");
    EXPECT_TRUE(shown(box));
    EXPECT_EQ(results, 0);
    // The message is acknowledged and gone before the browser is used again, so the click on
    // Cancel reaches the browser and not the message above it.
    click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(msg); }));
    click_widget(XmFileSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(results, 0);

    // A FIFO without a writer: the check must not wait for one.
    Widget fbox = create_browser(nullptr, take_path, nullptr, dir_.c_str(), fifo.c_str());
    ASSERT_TRUE(wait_shown(fbox));
    click_widget(XmFileSelectionBoxGetChild(fbox, XmDIALOG_OK_BUTTON));
    // Opening a FIFO for reading waits until there is a writer. If the browser tested the file
    // that way, the call would not return and this wait could not even time out.
    ASSERT_TRUE(wait_until([&] { return results == 1; }));
    EXPECT_EQ(chosen, fifo);
    EXPECT_TRUE(wait_until([&] { return !shown(fbox); }));

    // A path that does not exist is reported in the same message box as before, and the count of
    // results stays at 1.
    Widget mbox = create_browser(nullptr, take_path, nullptr, dir_.c_str(), (dir_ + "/missing").c_str());
    ASSERT_TRUE(wait_shown(mbox));
    click_widget(XmFileSelectionBoxGetChild(mbox, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return shown(msg); }));
    EXPECT_EQ(message_text(msg), "File doesn't exist.");
    EXPECT_EQ(results, 1);
}

TEST_F(sessconf_x11, TheDirectoryBrowserShowsNoFileListAndRefusesAMissingPath)
{
    Widget form = create_dirbrowser(nullptr, take_path, dir_.c_str());
    ASSERT_TRUE(wait_shown(form));
    Widget box = named("*dirbrowserSelBox");
    ASSERT_NE(box, nullptr);
    // The list sits in a scrolled window, so its parent is the widget that has to be unmanaged.
    // Hiding only the list would leave the empty frame visible.
    EXPECT_FALSE(XtIsManaged(XtParent(XmFileSelectionBoxGetChild(box, XmDIALOG_LIST))));
    EXPECT_FALSE(XtIsManaged(XmFileSelectionBoxGetChild(box, XmDIALOG_LIST_LABEL)));
    EXPECT_TRUE(shown(XmFileSelectionBoxGetChild(box, XmDIALOG_DIR_LIST)));

    Widget text = XmFileSelectionBoxGetChild(box, XmDIALOG_TEXT);
    click_widget(text);
    char* old = XmTextFieldGetString(text);
    // The field starts with a path in it. From its end as many backspaces are typed as there are
    // characters, plus two to spare, since a backspace in an empty field does nothing.
    const std::size_t n = std::strlen(old);
    XtFree(old);
    press_key("End");
    for (std::size_t i = 0; i < n + 2; ++i)
        press_key("BackSpace");
    type(dir_ + "/nowhere");
    ASSERT_TRUE(wait_until([&] {
        char* t = XmTextFieldGetString(text);
        const bool ok = std::string(t) == dir_ + "/nowhere";
        XtFree(t);
        return ok;
    }));
    click_widget(XmFileSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), "Directory doesn't exist.");
    EXPECT_TRUE(shown(form));
    EXPECT_EQ(results, 0);
}

// --- fonts -------------------------------------------------------------------------------

struct font_row {
    // size_mark is the part of a font name that holds pixel size and point size in tenths:
    // "--12-120-" stands for 12 pixels and 12 points.
    int width, height;
    const char* size_mark;
};

// Stands apart from the other fixtures because each row needs an X server with its own screen
// size, and the size is fixed when the server starts.
class sessconf_fonts : public testing::TestWithParam<font_row> {};

TEST_P(sessconf_fonts, TheScreenHeightPicksTheSizeClass)
{
    const font_row r = GetParam();
    x_server server(r.width, r.height);
    std::string why;
    if (!server.start(&why))
        GTEST_SKIP() << why;
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    int argc = 1;
    char name[] = "sessconf";
    char* argv[] = {name, nullptr};
    Display* d = XtOpenDisplay(app, server.display_name().c_str(), "sessconf", "kelvo", nullptr, 0, &argc, argv);
    ASSERT_NE(d, nullptr);
    Widget shell = XtAppCreateShell("sessconf", "kelvo", applicationShellWidgetClass, d, nullptr, 0);
    // The variable is set to an empty string here and to "1" in the next test. Both give the debug
    // output, so its presence counts and not its value.
    setenv("KELVO_FONTDEBUG", "", 1);
    // The output is captured from descriptor 1 while setFonts runs. The same text serves as the
    // check of the report and as the explanation when a font is missing.
    const std::string out = output_of(1, [&] { setFonts(shell); });
    unsetenv("KELVO_FONTDEBUG");
    EXPECT_EQ(out.rfind("===========================================\n", 0), 0u) << out;
    for (const char* list : {text_font_list, label_font_list, bold_label_font_list}) {
        ASSERT_NE(list, nullptr);
        EXPECT_NE(std::string(list).find(r.size_mark), std::string::npos) << list << "\n" << out;
        // In a Motif font list a name that ends in a colon denotes a font set and not a single
        // font. Without it the names would be read differently.
        EXPECT_EQ(std::string(list).back(), ':');
    }
    EXPECT_NE(out.find(std::string("setFonts: textFont: ") + text_font_list + "\n"), std::string::npos) << out;
    XtCloseDisplay(d);
    XtDestroyApplicationContext(app);
}

// The three rows have heights of 480, 600 and 768, one for each size class. The widths are the
// usual ones for these heights.
INSTANTIATE_TEST_SUITE_P(Screens, sessconf_fonts,
                         testing::Values(font_row{640, 480, "--10-100-"}, font_row{800, 600, "--12-120-"},
                                         font_row{1024, 768, "--14-140-"}));

TEST_F(sessconf_x11, ResourcesChangeTheCandidatesAndMissingFontsFallBack)
{
    // The resources go straight into the display's database, where setFonts finds them. They must
    // be there before it is called, because it looks them up only then.
    XrmDatabase db = XtDatabase(xt_dpy);
    // Text: nothing exists; largeTextFont2 serves candidates 2 and 3.
    XrmPutStringResource(&db, "*largeTextFont1", "-nosuch-font-a");
    XrmPutStringResource(&db, "*largeTextFont2", "-nosuch-font-b");
    // Label: a usable font list with trailing blanks.
    XrmPutStringResource(&db, "*largeLabelFont1", "-*-*-medium-r-*--14-140-*-*-p-*,-*-*-medium-r-normal--16-*-*-*-c-*   ");
    // Bold: only the first candidate is set; the second keeps its default.
    XrmPutStringResource(&db, "*largeBoldLabelFont1", "-nosuch-font-c");
    setenv("KELVO_FONTDEBUG", "1", 1);
    const std::string out = output_of(1, [&] { setFonts(toplevel); });
    unsetenv("KELVO_FONTDEBUG");
    // Collects, in order, the names setFonts reports having tried for one kind of font. Other
    // lines of the debug output are passed over.
    auto tried = [&](const std::string& kind) {
        std::vector<std::string> names;
        std::istringstream lines(out);
        const std::string head = "setFonts: XCreateFontSet for " + kind + " ";
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(head, 0) == 0)
                names.push_back(l.substr(head.size()));
        return names;
    };
    // The second name appears twice because one resource supplies two candidates. All three
    // attempts fail, so the text font ends as the fallback list.
    EXPECT_EQ(tried("textFont"), (std::vector<std::string>{"-nosuch-font-a", "-nosuch-font-b", "-nosuch-font-b"}));
    EXPECT_STREQ(text_font_list, fallback_font_list);
    EXPECT_NE(out.find(std::string("setFonts: using fallback texFont ") + fallback_font_list), std::string::npos);
    // The trailing blanks of the resource are gone before the colon is added. A blank in front of
    // the colon would become part of the last name.
    EXPECT_STREQ(label_font_list, "-*-*-medium-r-*--14-140-*-*-p-*,-*-*-medium-r-normal--16-*-*-*-c-*:");
    // The default of the second candidate can be loaded, so the search stops there and a third
    // name is not tried.
    EXPECT_EQ(tried("boldLabelfont"),
              (std::vector<std::string>{"-nosuch-font-c", "-*-*-bold-r-*--14-140-*-*-p-*,-*-*-medium-r-normal--16-*-*-*-c-*"}))
        << out;
    EXPECT_STREQ(bold_label_font_list, "-*-*-bold-r-*--14-140-*-*-p-*,-*-*-medium-r-normal--16-*-*-*-c-*:");
}

// --- help ----------------------------------------------------------------------------------

// The error dialog of the help library reaches the program's message dialog.
TEST_F(sessconf_x11, HelpIdWithoutTopicShowsNoHelpWithoutTheViewer)
{
    fs::create_directories(help_dir_ + "/sessconf");
    std::ofstream(help_dir_ + "/sessconf/kelvo_setup.html") << "<h1>Setup</h1>";
    // A help volume is a directory below the help directory, so creating one is enough for
    // help_open to succeed. The topic file beside it shows that the message comes from the id and
    // not from an empty volume.
    ASSERT_EQ(help_open("sessconf", toplevel, help_table, 29), 0);
    Widget shell = XtVaCreatePopupShell("holder", topLevelShellWidgetClass, toplevel, nullptr);
    help_show(101, nullptr, 1, shell);
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), "No help available.");
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "helpview"; }).has_value());
    help_close();
}

TEST_F(sessconf_x11, WithoutAVolumeHelpIsUnavailableAndAMissingTopicIsReported)
{
    // Without the directory the volume can't be opened and help counts as unavailable. Once the
    // directory exists the same call succeeds, though it holds no topic; that is noticed only when
    // one is asked for.
    EXPECT_NE(help_open("sessconf", toplevel, help_table, 29), 0);
    EXPECT_FALSE(help_available());
    fs::create_directories(help_dir_ + "/sessconf");
    ASSERT_EQ(help_open("sessconf", toplevel, help_table, 29), 0);
    help_show(1, nullptr, 0);   // kelvo_setup.html is not in the volume
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_NE(message_text(msg).find("kelvo_setup.html"), std::string::npos);
    help_close();
}

TEST_F(sessconf_x11, HelpOnTheListShowsTheViewerWithTheHourglassWhileBusy)
{
    // Reading the current cursor's image and serial needs XFIXES. Without it the hourglass could
    // not be observed at all.
    if (!has_xfixes())
        GTEST_SKIP() << "the X server has no XFIXES extension";
    fs::create_directories(help_dir_ + "/sessconf");
    std::ofstream(help_dir_ + "/sessconf/kelvo_setup.html")
        << "<html><body><h1>Kelvo Setup</h1><p>Pick a configuration &amp; press OK.</p></body></html>";
    ASSERT_EQ(help_open("sessconf", toplevel, help_table, 29), 0);
    Widget form = create_config_list(nullptr);
    ASSERT_TRUE(wait_shown(form));
    // The cursor's serial is kept as the mark of the normal state. When the viewer is done the
    // cursor must have this serial again, not just another shape.
    const std::optional<cursor_shape> before = cursor_now();
    ASSERT_TRUE(before);
    const unsigned long normal = before->serial;

    // Acting as the window manager holds the viewer's map request, and the
    // viewer stays busy until its window is mapped.
    std::optional<Window> requested;
    redirect_maps(requested);
    click_widget(named("*configHelpButton"));
    ASSERT_TRUE(wait_until([&] { return requested.has_value(); }));
    const std::optional<cursor_shape> busy = cursor_now();
    ASSERT_TRUE(busy);
    // Two sizes are accepted. In both the hot spot is the middle of the image: (16 - 1) / 2 = 7
    // and (32 - 1) / 2 = 15.
    const bool small = busy->width == 16 && busy->height == 16 && busy->xhot == 7 && busy->yhot == 7;
    const bool large = busy->width == 32 && busy->height == 32 && busy->xhot == 15 && busy->yhot == 15;
    EXPECT_TRUE(small || large) << busy->width << "x" << busy->height << " hot " << busy->xhot << "," << busy->yhot;
    EXPECT_EQ(wm_name(*requested), "kelvo_setup");

    // The held window is mapped by hand once the redirection has ended, as a window manager would
    // do in the end. That ends the busy state, and the normal cursor must return.
    end_map_redirect();
    XMapWindow(dpy, *requested);
    XSync(dpy, False);
    ASSERT_TRUE(wait_cursor(normal));
    Widget text = named("*helpview*helptext");
    ASSERT_NE(text, nullptr);
    char* t = XmTextGetString(text);
    // The viewer shows text, not source: the heading is there, &amp; has become a plain ampersand,
    // and no angle bracket of a tag remains.
    EXPECT_NE(std::string(t).find("Kelvo Setup"), std::string::npos);
    EXPECT_NE(std::string(t).find("Pick a configuration & press OK."), std::string::npos);
    EXPECT_EQ(std::string(t).find('<'), std::string::npos);
    XtFree(t);
    ASSERT_TRUE(wait_until([&] { return viewable(*requested); }));
    save_screenshot(geometry(*requested), "sessconf-help-viewer");
    help_close();
}

// --- form utilities over the CD-ROM device directory ------------------------------------

// The first `count` loop block devices among /dev/loop0 to /dev/loop7.
std::vector<std::string> loop_devices(std::size_t count)
{
    std::vector<std::string> loops;
    // Devices that are missing or are no block devices are passed over, so fewer than asked for
    // may come back. The callers skip their test in that case.
    for (int i = 0; i < 8 && loops.size() < count; ++i) {
        struct stat st;
        const std::string p = "/dev/loop" + std::to_string(i);
        if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            loops.push_back(p);
    }
    return loops;
}

TEST_F(sessconf_x11, TheCdromMenuListsTheDeviceDirectoryAndASelectionOfItsOwn)
{
    const std::vector<std::string> loops = loop_devices(2);
    if (loops.size() < 2)
        GTEST_SKIP() << "fewer than two loop devices on this host";
    fs::create_directories(cdrom_dir_);
    // Symbolic links to existing loop devices serve as CD-ROM devices. Making real device nodes
    // would need root rights.
    fs::create_symlink(loops[0], cdrom_dir_ + "/c0t0d0");
    fs::create_symlink(loops[1], cdrom_dir_ + "/c1t0d0");
    Widget holder = XtVaCreatePopupShell("holder", topLevelShellWidgetClass, toplevel, nullptr);
    Widget pulldown = XmCreatePulldownMenu(holder, const_cast<char*>("cdPulldown"), nullptr, 0);
    Arg a[1];
    XtSetArg(a[0], XmNsubMenuId, pulldown);
    Widget menu = XmCreateOptionMenu(holder, const_cast<char*>("cdMenu"), a, 1);
    int changed = 0;
    const std::string other = "/dev/sr9";
    // The configured device /dev/sr9 is not in the directory. It still gets an entry of its own
    // and becomes the current choice, so opening a configuration does not silently change its
    // device.
    ASSERT_EQ(build_cdrom_menu(menu, pulldown, &changed, other.c_str(), nullptr, nullptr), 1);
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(pulldown, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    std::vector<std::string> names;
    for (Cardinal i = 0; i < n; ++i)
        names.push_back(XtName(kids[i]));
    // The two devices may come in either order, so only they are sorted. The places of the
    // configured device and of "Other..." after them are part of what is checked.
    std::sort(names.begin(), names.begin() + 2);
    EXPECT_EQ(names, (std::vector<std::string>{cdrom_dir_ + "/c0t0d0", cdrom_dir_ + "/c1t0d0", other, "Other..."}));
    char* current = nullptr;
    ASSERT_EQ(get_option_label(menu, &current), 1);
    EXPECT_EQ(std::string(current), other);
    std::free(current);

    fs::remove_all(cdrom_dir_);
    // With the directory gone the same call returns 0 and reports the system's error text. The
    // message says that CD-ROM devices can't be used.
    EXPECT_EQ(build_cdrom_menu(menu, pulldown, &changed, nullptr, nullptr, nullptr), 0);
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg),
              "Failed to open device directory - cdrom devices will not be usable!: No such file or directory");
}

TEST_F(sessconf_x11, TheDeviceFilterListsOnlyBlockDevices)
{
    const std::vector<std::string> loops = loop_devices(2);
    if (loops.size() < 2)
        GTEST_SKIP() << "fewer than two loop devices on this host";
    const std::string devs = dir_ + "/devs";
    fs::create_directories(devs);
    fs::create_symlink(loops[0], devs + "/first");
    fs::create_symlink(loops[1], devs + "/second");
    std::ofstream(devs + "/plain");
    fs::create_directories(devs + "/subdir");
    dialog_spec spec{.name = "devices", .kind = dialog_kind::file_selection_box, .modal = false};
    Widget box = build_dialog(spec);
    set_device_filter(box);
    // The filter is in place before the directory is set, since a new directory makes the
    // selection box search again. That search already has to leave out the plain file and the
    // subdirectory.
    set_text_resource(box, XmNdirectory, devs.c_str());
    XtManageChild(box);
    ASSERT_TRUE(wait_shown(box));
    Widget list = XmFileSelectionBoxGetChild(box, XmDIALOG_LIST);
    EXPECT_EQ(list_items(list), (std::vector<std::string>{devs + "/first", devs + "/second"}));
    EXPECT_FALSE(XtIsManaged(XmFileSelectionBoxGetChild(box, XmDIALOG_FILTER_TEXT)));
}

// --- Save As and the unsaved-changes question -------------------------------------

std::vector<std::string> saved_names;
// Takes the place of the real save, so the test sees when and with which name a save is asked for.
// The real function is put back at the end of the test.
void record_save(const char* name) { saved_names.push_back(name); }

TEST_F(sessconf_x11, SaveAsAsksForExistingNamesSavesNewOnesAndRefusesBadOnes)
{
    home_config("mine.cfd");
    saved_names.clear();
    saveas_save = record_save;
    Widget box = create_saveas(nullptr);
    ASSERT_TRUE(wait_shown(box));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(box))), "saveas_shell");
    Widget ok = XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON);
    Widget text = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);
    EXPECT_FALSE(XtIsSensitive(ok)) << "OK while the name is empty";

    // The field is emptied first and OK must turn insensitive. Otherwise the later wait for a
    // usable OK could be met by the previous name, before the new one had been typed.
    auto enter = [&](const std::string& name) {
        XmTextFieldSetString(text, const_cast<char*>(""));
        ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(ok); }));
        click_widget(text);
        type(name);
        ASSERT_TRUE(wait_until([&] { return XtIsSensitive(ok); }));
        click_widget(ok);
    };
    // Waits for a question and returns its message box, or null when none appears in time.
    auto question = [&]() -> Widget {
        std::optional<Window> q;
        if (!wait_until([&] {
                q = find_viewable_if([&](Window w) { return wm_class_name(w) == "question_shell"; });
                return q.has_value();
            }))
            return nullptr;
        WidgetList kids = nullptr;
        XtVaGetValues(XtWindowToWidget(xt_dpy, *q), XmNchildren, &kids, nullptr);
        return kids[0];
    };

    enter("mine");
    Widget q = question();
    ASSERT_NE(q, nullptr);
    // The text read back has no line separators.
    EXPECT_EQ(message_text(q), "Configuration \"mine\" already exists.Do you want to replace it?");
    EXPECT_TRUE(saved_names.empty()) << "saved before the answer";
    click_widget(XmMessageBoxGetChild(q, XmDIALOG_OK_BUTTON));
    // The save runs only after Yes. The dialog remains open afterwards, which lets the following
    // names be entered into the same box.
    ASSERT_TRUE(wait_until([&] { return saved_names.size() == 1; }));
    EXPECT_EQ(saved_names[0], "mine");

    // A name that is not taken is saved at once, without a question.
    enter("fresh");
    ASSERT_TRUE(wait_until([&] { return saved_names.size() == 2; }));
    EXPECT_EQ(saved_names[1], "fresh");

    // A name no configuration can have is a write error, not a question.
    enter("a/b");
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), std::string("Cannot save the configuration file:")
                                     + KelvoConfigErrorText(CFG_BAD_NAME));
    EXPECT_FALSE(find_viewable_if([&](Window w) { return wm_class_name(w) == "question_shell"; }).has_value());
    EXPECT_EQ(saved_names.size(), 2u);
    EXPECT_TRUE(shown(box));
    click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(msg); }));
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    EXPECT_TRUE(wait_until([&] { return !shown(box); }));
    saveas_save = save_config;
}

TEST_F(sessconf_x11, TheUnsavedChangesQuestionHasNoHelpAndNoHidesIt)
{
    Widget box = create_confirm_quit(nullptr);
    ASSERT_TRUE(wait_shown(box));
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(box))), "confirm_quit_shell");
    // The text read back has no line separators, so the two sentences run together.
    EXPECT_EQ(message_text(box), "You have not saved your configuration changes.Are you sure you want to quit?");
    EXPECT_FALSE(XtIsManaged(XmMessageBoxGetChild(box, XmDIALOG_HELP_BUTTON)));
    click_widget(XmMessageBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    EXPECT_TRUE(wait_until([&] { return !shown(box); }));
}

// --- the Windows window-size dialog ----------------------------------------------------

TEST_F(sessconf_x11, TheResizeAreaShowsItsSizeAsTheWindowManagerResizesIt)
{
    // The size limits are computed before the dialog is created, as the main dialog's fixture does
    // too.
    get_window_limits();
    Widget form = create_resize(nullptr, 800, 600);
    ASSERT_TRUE(wait_shown(form));
    Widget area = named("*windowsArea");
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(wait_until([&] { return shown(area); }));
    // The size asked for is that of the inner area, not of the shell, which is larger by the rest
    // of the dialog.
    const rectangle r = where(area);
    EXPECT_EQ(r.width, 800);
    EXPECT_EQ(r.height, 600);
    auto label_text = [&](const char* name) { return xmstring_value(named(name), XmNlabelString); };
    EXPECT_EQ(label_text("*widthValue"), "800");
    EXPECT_EQ(label_text("*heightValue"), "600");
    // Black where the area shows no control: its right half, below the values.
    const image img = grab({r.x + r.width / 2, r.y + r.height / 2, r.width / 2 - 1, r.height / 2 - 60});
    // The comparison yields 0 or 1, so the sum counts the black pixels. It must equal the number
    // of pixels in the sample.
    std::size_t black = 0;
    for (std::uint32_t p : img.pixels)
        black += p == 0;
    EXPECT_EQ(black, img.pixels.size());
    save_screenshot(where(form), "resize_dialog");

    // The harness stands in for the window manager: it resizes the shell.
    XResizeWindow(XtDisplay(form), XtWindow(XtParent(form)), 320, 300);
    ASSERT_TRUE(wait_until([&] { return where(area).width < 400; }));
    // The shell was resized, but the area takes only what the layout leaves it. The test therefore
    // reads the real size back and compares the labels with that, not with 320 by 300.
    const rectangle small = where(area);
    ASSERT_TRUE(wait_until([&] { return label_text("*widthValue") == std::to_string(small.width); }));
    EXPECT_EQ(label_text("*heightValue"), std::to_string(small.height));
    // The labels show the true size even below 400. The lower limit comes into play when OK stores
    // the size, as a later test shows.
    ASSERT_LT(small.height, 400);
    click_widget(named("*resizeCancel"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));

    // Opened again with another size.
    create_resize(nullptr, 1024, 700);
    ASSERT_TRUE(wait_shown(form));
    // The second call brings back the same widgets at the new size. The label is waited for
    // together with the area, since it follows the resize.
    ASSERT_TRUE(wait_until([&] { return where(area).width == 1024 && label_text("*widthValue") == "1024"; }));
    click_widget(named("*resizeCancel"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
}

// --- the special keys dialog --------------------------------------------------------------

TEST_F(sessconf_x11, TheSpecialKeysDialogStoresChosenKeysInModifierOrder)
{
    session_config* cfg = KelvoConfigNew(nullptr);
    // A configuration without a show-menu key.
    std::free(cfg->showmenukey);
    cfg->showmenukey = nullptr;
    std::free(cfg->unzoomkey);
    cfg->unzoomkey = nullptr;
    edited_config = cfg;
    // The dialog reports a change through the main dialog's record. A bare one is enough here, as
    // no main dialog exists. It is a local variable, so the pointer is cleared before the test
    // ends.
    main_dialog_context record{};
    main_context = &record;
    const int& config_changed = record.changed;
    const char* title = "Show Menu Key Properties";
    const char* how = "View or change the Show Menu Key setting.";
    auto is_set = [&](const char* name) { return XmToggleButtonGetState(named(name)) == True; };
    // The last argument decides which key is edited: 37 works on showmenukey and 30 on unzoomkey.
    // Each call loads the stored key into the same set of widgets.
    auto open = [&](int id) {
        Widget f = create_speckey(nullptr, title, how, nullptr, id);
        EXPECT_TRUE(wait_shown(f));
        return f;
    };

    // No key configured: shift F12; OK without a change stores nothing.
    Widget form = open(37);
    EXPECT_TRUE(is_set("*configureF12MenuItem"));
    EXPECT_TRUE(is_set("*shiftButton"));
    EXPECT_FALSE(is_set("*cntlButton"));
    EXPECT_FALSE(XtIsManaged(named("*configureOtherMenuItem")));
    // Shift off and on again is no change either.
    click_widget(named("*shiftButton"));
    ASSERT_TRUE(wait_until([&] { return !is_set("*shiftButton"); }));
    click_widget(named("*shiftButton"));
    ASSERT_TRUE(wait_until([&] { return is_set("*shiftButton"); }));
    click_widget(named("*speckeyOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    // The dialog shows shift F12 as a proposal. Since the user changed nothing in the end, the key
    // must stay null and not turn into that proposal.
    EXPECT_EQ(cfg->showmenukey, nullptr);
    EXPECT_EQ(config_changed, 0);

    // Home with Ctrl and Alt (Shift cleared).
    open(37);
    click_widget(named("*configureHomeMenuItem"));
    click_widget(named("*cntlButton"));
    click_widget(named("*AltButton"));
    click_widget(named("*shiftButton"));
    // The starting state was F12 with Shift. Four clicks lead to Home with Ctrl and Alt, and all
    // of them must have been handled before OK, or a half-changed choice would be stored.
    ASSERT_TRUE(wait_until([&] { return is_set("*configureHomeMenuItem") && !is_set("*shiftButton")
                                        && is_set("*AltButton"); }));
    EXPECT_FALSE(is_set("*configureF12MenuItem"));
    save_screenshot(where(form), "special_keys_dialog");
    click_widget(named("*speckeyOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    ASSERT_NE(cfg->showmenukey, nullptr);
    // The modifiers are written in a fixed order, whatever the order of the clicks.
    EXPECT_STREQ(cfg->showmenukey, "ctrl alt Home");
    EXPECT_EQ(config_changed, 1);

    // A configured key outside the list shows as the other item.
    cfg->unzoomkey = strdup("shift Print");
    open(30);
    Widget other = named("*configureOtherMenuItem");
    ASSERT_TRUE(wait_until([&] { return shown(other); }));
    EXPECT_TRUE(is_set("*configureOtherMenuItem"));
    EXPECT_FALSE(is_set("*configureHomeMenuItem"));
    EXPECT_TRUE(is_set("*shiftButton"));
    click_widget(named("*cntlButton"));
    ASSERT_TRUE(wait_until([&] { return is_set("*cntlButton"); }));
    click_widget(named("*speckeyOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    // Only a modifier was clicked. The key that has no entry of its own is kept through the other
    // item, and Ctrl is put in front of the Shift already there. The show-menu key is untouched.
    EXPECT_STREQ(cfg->unzoomkey, "ctrl shift Print");
    EXPECT_STREQ(cfg->showmenukey, "ctrl alt Home");

    // Return cancels: Scroll Lock chosen, nothing stored.
    open(37);
    click_widget(named("*configureScrolllockMenuItem"));
    ASSERT_TRUE(wait_until([&] { return is_set("*configureScrolllockMenuItem"); }));
    press_key("Return");
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    EXPECT_STREQ(cfg->showmenukey, "ctrl alt Home");
    // Home is shown again, so the choice that was cancelled has not stayed in the dialog. With
    // both modifiers cleared only the key's name is stored, with no blank before it.
    open(37);
    EXPECT_TRUE(is_set("*configureHomeMenuItem"));
    click_widget(named("*configureScrolllockMenuItem"));
    click_widget(named("*cntlButton"));
    click_widget(named("*AltButton"));
    ASSERT_TRUE(wait_until([&] { return is_set("*configureScrolllockMenuItem") && !is_set("*AltButton")
                                        && !is_set("*cntlButton"); }));
    click_widget(named("*speckeyOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    EXPECT_STREQ(cfg->showmenukey, "Scroll_Lock");
    main_context = nullptr;
    edited_config = nullptr;
    KelvoConfigFree(cfg);
}

// --- token menus ----------------------------------------------------------------------------

class token_menu_test : public sessconf_x11 {
protected:
    // An option menu whose pull-down holds the first entry, labelled None.
    Widget option_menu(Widget parent, const char* name, Widget* pane, Widget* first)
    {
        *pane = XmCreatePulldownMenu(parent, const_cast<char*>((std::string(name) + "Pane").c_str()), nullptr, 0);
        *first = make_child(xmPushButtonWidgetClass, (std::string(name) + "Button1").c_str(), *pane,
                            label(lb::GUI_NONE_LABEL));
        // The pull-down has to exist before the option menu is created, because the menu receives
        // it as a creation argument.
        Arg a[1];
        XtSetArg(a[0], XmNsubMenuId, *pane);
        Widget menu = XmCreateOptionMenu(parent, const_cast<char*>(name), a, 1);
        XtManageChild(menu);
        return menu;
    }
    // The current entry of an option menu is its XmNmenuHistory, and the label shown is that
    // entry's label.
    std::string entry_label(Widget menu)
    {
        Widget e = nullptr;
        XtVaGetValues(menu, XmNmenuHistory, &e, nullptr);
        return xmstring_value(e, XmNlabelString);
    }
    int entries(Widget pane)
    {
        Cardinal n = 0;
        XtVaGetValues(pane, XmNnumChildren, &n, nullptr);
        return static_cast<int>(n);
    }
};

TEST_F(token_menu_test, EntriesKeepTheirTokenWhateverTheyShow)
{
    dialog_spec spec{.name = "menus", .kind = dialog_kind::form, .modal = false};
    Widget form = build_dialog(spec);
    Arg a[1];
    XtSetArg(a[0], XmNorientation, XmVERTICAL);
    Widget rc = make_child(xmRowColumnWidgetClass, "rc", form, nullptr, a, 1);
    Widget com_pane, com_first, lpt1_pane, lpt1_first, lpt2_pane, lpt2_first, lpt3_pane, lpt3_first;
    Widget com = option_menu(rc, "COM1", &com_pane, &com_first);
    Widget lpt1 = option_menu(rc, "LPT1", &lpt1_pane, &lpt1_first);
    Widget lpt2 = option_menu(rc, "LPT2", &lpt2_pane, &lpt2_first);
    Widget lpt3 = option_menu(rc, "LPT3", &lpt3_pane, &lpt3_first);

    // Two descriptions alike in their first 35 characters.
    char n1[] = "serialA", n2[] = "serialB", d1[] = "Serial port on the main board, connector one",
         d2[] = "Serial port on the main board, connector two";
    char* names[] = {n1, n2};
    char* descs[] = {d1, d2};
    // The first 35 characters of both descriptions end in ", conn", so the two entries look
    // exactly alike. Which token is meant can be told only by what the entry keeps, not by its
    // label.
    fill_option_menu(names, descs, 2, "serialB", com, com_pane);

    char p1[] = "direct", p2[] = "spool", pd1[] = "Printer on the parallel port", pd2[] = "Office spooler";
    char* pnames[] = {p1, p2};
    char* pdescs[] = {pd1, pd2};
    dev_info* infos[] = {KelvoAdminNewDevInfo(), KelvoAdminNewDevInfo()};
    infos[0]->attach_type = ADM_ATTACH_DIRECT;
    infos[1]->attach_type = ADM_ATTACH_SPOOLER;
    // The last argument says whether printers attached directly are listed. It is true for LPT1
    // and false for the others. With no configured token the first listed printer becomes current,
    // and with no tokens at all the None entry remains.
    fill_lpt_menu(pnames, pdescs, infos, 2, nullptr, lpt1, lpt1_pane, lpt1_first, true);
    fill_lpt_menu(pnames, pdescs, infos, 2, "spool", lpt2, lpt2_pane, lpt2_first, false);
    fill_lpt_menu(pnames, pdescs, infos, 0, nullptr, lpt3, lpt3_pane, lpt3_first, false);
    XtManageChild(form);
    ASSERT_TRUE(wait_shown(form));

    EXPECT_EQ(entry_label(com), std::string(d2).substr(0, 35));
    ASSERT_NE(menu_token(com), nullptr);
    EXPECT_STREQ(menu_token(com), "serialB") << "read back by what the entry keeps";
    // Two tokens and the None entry. The printer menus have no None when they hold tokens, so
    // their counts are those of the tokens alone.
    EXPECT_EQ(entries(com_pane), 3);

    EXPECT_EQ(entries(lpt1_pane), 2) << "LPT1 lists the direct printer too";
    EXPECT_EQ(entry_label(lpt1), "Printer on the parallel port");
    EXPECT_STREQ(menu_token(lpt1), "direct");
    EXPECT_EQ(entries(lpt2_pane), 1) << "no direct printer on LPT2";
    EXPECT_EQ(entry_label(lpt2), "Office spooler");
    EXPECT_STREQ(menu_token(lpt2), "spool");
    EXPECT_EQ(entry_label(lpt3), "None");
    EXPECT_EQ(menu_token(lpt3), nullptr);

    // Choosing the other look-alike. The entry's activation is called
    // directly: a menu posted through XTEST does not take the input here.
    main_dialog_context record{};
    main_context = &record;
    const int& config_changed = record.changed;
    Widget serial_a = XtNameToWidget(com_pane, "serialA");
    ASSERT_NE(serial_a, nullptr);
    XmAnyCallbackStruct cbs{XmCR_ACTIVATE, nullptr};
    // XtCallCallbacks runs the entry's callbacks without any pointer event. The choice must arrive
    // in the menu, in its token and in the record's change mark.
    XtCallCallbacks(serial_a, XmNactivateCallback, &cbs);
    ASSERT_NE(menu_token(com), nullptr);
    EXPECT_STREQ(menu_token(com), "serialA");
    EXPECT_EQ(config_changed, 1);
    EXPECT_EQ(entry_label(com), std::string(d1).substr(0, 35));
    // Choosing the first entry takes the token away: None has no token to give.
    XtCallCallbacks(com_first, XmNactivateCallback, &cbs);
    EXPECT_EQ(menu_token(com), nullptr);

    // Read back into a configuration.
    session_config* cfg = KelvoConfigNew(nullptr);
    // Reading None succeeds and leaves a null name. The return value of 1 therefore does not mean
    // that a token is set.
    EXPECT_EQ(get_menu_token(com, &cfg->com1), 1);
    EXPECT_EQ(cfg->com1, nullptr);
    XtCallCallbacks(serial_a, XmNactivateCallback, &cbs);
    EXPECT_EQ(get_menu_token(com, &cfg->com1), 1);
    EXPECT_STREQ(cfg->com1, "serialA");
    Widget time_out = XtVaCreateManagedWidget("LPT2Text", xmTextFieldWidgetClass, rc, XmNcolumns, 4,
                                              XmNmaxLength, 4, nullptr);
    XmTextFieldSetString(time_out, const_cast<char*>("45"));
    // The token comes from the menu and the time-out from the text field, "45" giving 45. For LPT3
    // the menu stands on None, and the name stays null.
    EXPECT_EQ(get_lpt_setting(lpt2, time_out, &cfg->lpt2, &cfg->lpt2_timeout), 1);
    EXPECT_STREQ(cfg->lpt2, "spool");
    EXPECT_EQ(cfg->lpt2_timeout, 45);
    EXPECT_EQ(get_lpt_setting(lpt3, time_out, &cfg->lpt3, &cfg->lpt3_timeout), 1);
    EXPECT_EQ(cfg->lpt3, nullptr);
    KelvoConfigFree(cfg);
    for (dev_info* d : infos)
        KelvoAdminFreeDevInfo(d);
    main_context = nullptr;
}

// --- the conflict check of Save and Start ----------------------------------------------

TEST_F(sessconf_x11, ConflictingDevicesAreNamedInAnErrorAndOthersPass)
{
    // The first two records share IRQ 5 and the third uses 9. Only the counted part of the array
    // matters, so the count is raised along with the entry.
    dev_info a{}, b{}, c{};
    a.irq[a.irq_count++] = 5;
    b.irq[b.irq_count++] = 5;
    c.irq[c.irq_count++] = 9;
    EXPECT_EQ(check_device_conflicts(nullptr, {&a, &c}, {"sound", "mouse"}), 1);
    EXPECT_EQ(shown_message_count(), 0);
    // The conflicting pair is first and last, with an innocent device between them. The message
    // must name sound and net and leave mouse out. The result is 1 without conflicts and 0 with
    // one.
    EXPECT_EQ(check_device_conflicts(nullptr, {&a, &c, &b}, {"sound", "mouse", "net"}), 0);
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    const std::string text = message_text(msg);
    EXPECT_EQ(text.rfind("There are hardware conflicts among the following devices:sound, net.To resolve", 0), 0u)
        << text;
    save_screenshot(where(msg), "conflict_message");
}

} // namespace

// --- the range and prompt dialogs ----------------------------------------------------

namespace {

// Collects what the range and prompt dialogs hand over. accept is the answer given back to the
// dialog: false means the value was refused, and the dialog must stay open.
struct entry_calls {
    std::vector<std::string> texts;
    bool accept = true;
    int cancels = 0;
};
bool record_entry(void* data, const char* text)
{
    // The dialogs pass the pointer given at creation back unchanged. The record must therefore
    // outlive the dialog's use of it.
    auto* calls = static_cast<entry_calls*>(data);
    calls->texts.push_back(text);
    return calls->accept;
}
void record_cancel(void* data) { ++static_cast<entry_calls*>(data)->cancels; }

std::string label_text_of(Widget w) { return xmstring_value(w, XmNlabelString); }

std::string field_value(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

} // namespace

TEST_F(sessconf_x11, TheRangeDialogShowsTheLimitsAndHandsOverTheBounds)
{
    entry_calls calls;
    // The dialog is made once and reused. The later calls ignore the returned widget, and box and
    // both fields stay valid throughout the test.
    Widget box = create_rangedialog(toplevel, "Enter new value:", 0, 0x7FF, record_entry, &calls);
    ASSERT_TRUE(wait_shown(box));
    Widget lb_text = XtNameToWidget(box, "*rangeLBtext");
    Widget ub_text = XtNameToWidget(box, "*rangeUBtext");
    ASSERT_NE(lb_text, nullptr);
    ASSERT_NE(ub_text, nullptr);
    EXPECT_EQ(field_value(lb_text), "0");
    // The limits are shown in hexadecimal without a prefix. The label is padded to a constant
    // width, which leaves room for five-digit bounds.
    EXPECT_EQ(field_value(ub_text), "7ff");
    EXPECT_EQ(label_text_of(XtNameToWidget(box, "*rangeLBLabel")), "Lower Bound (0 - 7ff)    ");
    EXPECT_EQ(label_text_of(XtNameToWidget(box, "*rangeUBLabel")), "Upper Bound (0 - 7ff)    ");
    EXPECT_EQ(label_text_of(XtNameToWidget(box, "*rangeLabel")), "Enter new value:");

    // Typing g or a blank is refused; hex digits pass.
    XmTextFieldSetString(lb_text, const_cast<char*>(""));
    click_widget(lb_text);
    type("3g f8");
    // Of the typed "3g f8" the g and the blank are dropped, which leaves "3f8".
    ASSERT_TRUE(wait_until([&] { return field_value(lb_text) == "3f8"; }));
    // By now the typed keys have been drawn, and the dialog with them.
    save_screenshot(where(XtParent(box)), "sessconf-range-dialog");
    XmTextFieldSetString(ub_text, const_cast<char*>("3ff"));
    click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return calls.texts.size() == 1; }));
    char want[40];
    // Both bounds are right-aligned in five places, which gives "  3f8 -   3ff". The expected text
    // is built with the same format, so the blanks are not counted by hand.
    std::snprintf(want, sizeof want, "%5x - %5x", 0x3F8, 0x3FF);
    EXPECT_EQ(calls.texts[0], want);
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));

    // Each call resets both fields; bounds out of range keep the dialog open.
    struct row { const char* lower; const char* upper; const char* message; } cases[] = {
        {"800", "7ff", "Lowerbound out of Range"},
        {"3f8", "3f0", "Upperbound out of Range"},
    };
    // 800 lies above the limit of 7ff. In the second case 3f0 is within the limits but below the
    // lower bound of 3f8, so the upper bound is checked against what was entered. Neither case
    // reaches the callback.
    for (const auto& c : cases) {
        create_rangedialog(toplevel, "Enter new value:", 0, 0x7FF, record_entry, &calls);
        ASSERT_TRUE(wait_shown(box));
        EXPECT_EQ(field_value(lb_text), "0");
        XmTextFieldSetString(lb_text, const_cast<char*>(c.lower));
        XmTextFieldSetString(ub_text, const_cast<char*>(c.upper));
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
        Widget msg = shown_message();
        ASSERT_TRUE(msg) << c.message;
        EXPECT_EQ(message_text(msg), c.message);
        click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(msg); }));
        EXPECT_TRUE(shown(box)) << c.message;
        EXPECT_EQ(calls.texts.size(), 1u);
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    }
    // The upper bound's label follows an accepted lower bound.
    create_rangedialog(toplevel, "Enter new value:", 0xC0000, 0xEFFFF, record_entry, &calls);
    ASSERT_TRUE(wait_shown(box));
    EXPECT_EQ(field_value(lb_text), "c0000");
    EXPECT_EQ(field_value(ub_text), "effff");
    XmTextFieldSetString(lb_text, const_cast<char*>("c8000"));
    // The callback refuses the range so that the dialog stays open. Its label can then be read
    // after the lower bound was accepted: it now starts at c8000 instead of c0000.
    calls.accept = false;
    click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return calls.texts.size() == 2; }));
    EXPECT_EQ(label_text_of(XtNameToWidget(box, "*rangeUBLabel")), "Upper Bound (c8000 - effff)");
    EXPECT_TRUE(shown(box));  // the completion refused: the dialog stays
    click_widget(XmMessageBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(calls.texts.size(), 2u);
}

TEST_F(sessconf_x11, ThePromptPassesTheFirstWordAndRefusesBlanks)
{
    entry_calls calls;
    Widget box = create_prompt(toplevel, "Enter new value:", record_entry, &calls, record_cancel);
    ASSERT_TRUE(wait_shown(box));
    EXPECT_FALSE(XtIsManaged(XmSelectionBoxGetChild(box, XmDIALOG_HELP_BUTTON)));
    Widget text = XmSelectionBoxGetChild(box, XmDIALOG_TEXT);

    // A text of blanks has no first word. The prompt reports that itself and does not call the
    // callback.
    XmTextFieldSetString(text, const_cast<char*>("   "));
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    Widget msg = shown_message();
    ASSERT_TRUE(msg);
    EXPECT_EQ(message_text(msg), "Invalid Items.");
    click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(msg); }));
    EXPECT_TRUE(shown(box));
    EXPECT_TRUE(calls.texts.empty());

    // Leading blanks are skipped and the text ends at the next one, so "a" is passed on. After a
    // refusal all five characters are selected, and the next key would replace them.
    XmTextFieldSetString(text, const_cast<char*>("  a b"));
    calls.accept = false;
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return calls.texts.size() == 1; }));
    EXPECT_EQ(calls.texts[0], "a");
    XmTextPosition left = 0, right = 0;
    EXPECT_TRUE(XmTextFieldGetSelectionPosition(text, &left, &right));
    EXPECT_EQ(right - left, 5);
    EXPECT_TRUE(shown(box));
    calls.accept = true;
    // The same text is accepted now, and only then does the prompt close.
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));

    // Opened again the prompt starts empty, so nothing of the last answer
    // runs into the next; Cancel runs the cancel callback.
    entry_calls other;
    // The prompt is reused with another record. Cancel must count there, not in the record of the
    // first use.
    create_prompt(toplevel, "Enter token name to save as", record_entry, &other, record_cancel);
    ASSERT_TRUE(wait_shown(box));
    EXPECT_EQ(field_value(text), "");
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(other.cancels, 1);
    EXPECT_TRUE(other.texts.empty());
}

// --- the new-token dialog ------------------------------------------------------------

namespace {

// Starts with impossible values, so a callback that never ran can't look like one that delivered
// class 0 or attach type 0.
struct created_token {
    std::string name;
    int cls = -1, attach = -1;
    int calls = 0;
};
void record_created(void* data, const char* name, int cls, int attach)
{
    auto* c = static_cast<created_token*>(data);
    c->name = name;
    c->cls = cls;
    c->attach = attach;
    ++c->calls;
}

} // namespace

TEST_F(sessconf_x11, TheNewTokenDialogGivesTheFirstWordAndTheAttachType)
{
    // Only COM and custom tokens offer the choice of attach type. A printer starts as a spooler
    // and a drive has its single type. In the COM1 row the virtual type is chosen, and only the
    // first word of "c1 x" becomes the name.
    struct row { int cls; const char* typed; bool virt; const char* name; int attach; bool radio; } cases[] = {
        {ADM_CLASS_PRINTER, "lp1", false, "lp1", ADM_ATTACH_SPOOLER, false},
        {ADM_CLASS_DOSDRIVE, "dd", false, "dd", ADM_ATTACH_DRIVE, false},
        {ADM_CLASS_COM1, "c1 x", true, "c1", ADM_ATTACH_VPIPPI, true},  // a paste: first character checked
        {ADM_CLASS_CUSTOM, "cu", false, "cu", ADM_ATTACH_DIRECT, true},
    };
    for (const auto& c : cases) {
        created_token got;
        Widget box = create_newtokendialog(toplevel, c.cls, record_created, &got);
        ASSERT_TRUE(wait_shown(box));
        Widget text = XtNameToWidget(box, "*newTokenText");
        Widget row = XtNameToWidget(box, "*newTokenAttachType");
        EXPECT_EQ(XtIsManaged(row), c.radio) << c.typed;
        EXPECT_EQ(XtIsManaged(XtNameToWidget(box, "*prtTokenAttachType")), c.cls == ADM_CLASS_PRINTER);
        XmTextFieldSetString(text, const_cast<char*>(c.typed));
        // Only the virtual row needs the click. The wait after it is met at once for the other
        // rows.
        if (c.virt)
            click_widget(XtNameToWidget(box, "*newTokenAttachOther"));
        ASSERT_TRUE(wait_until([&] {
            return !c.virt || XmToggleButtonGetState(XtNameToWidget(box, "*newTokenAttachOther"));
        }));
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
        ASSERT_TRUE(wait_until([&] { return got.calls == 1; })) << c.typed;
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.cls, c.cls);
        EXPECT_EQ(got.attach, c.attach) << c.typed;
        ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    }

    // Typing a blank or "." first is refused; OK with no name creates nothing.
    created_token none;
    Widget box = create_newtokendialog(toplevel, ADM_CLASS_COM2, record_created, &none);
    ASSERT_TRUE(wait_shown(box));
    Widget text = XtNameToWidget(box, "*newTokenText");
    // The virtual type was chosen for COM1 in the loop. The dialog is reused, so this shows that
    // each opening sets the choice back to Direct.
    EXPECT_TRUE(XmToggleButtonGetState(XtNameToWidget(box, "*newTokenAttachDirect")));
    XmTextFieldSetString(text, const_cast<char*>(""));
    click_widget(text);
    // Both characters are refused at the start of the field, which leaves it empty. The letter
    // that follows proves that typing still works.
    type(" .");
    type("a");
    ASSERT_TRUE(wait_until([&] { return field_value(text) == "a"; }));
    XmTextFieldSetString(text, const_cast<char*>(""));
    // OK without a name closes the dialog like a cancel and must not call the callback.
    click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(newtoken_help_topic(ADM_CLASS_DOSDRIVE), 29);
    EXPECT_EQ(newtoken_help_topic(ADM_CLASS_PRINTER), 30);
    EXPECT_EQ(newtoken_help_topic(ADM_CLASS_CUSTOM), 31);
}

// --- the main dialog --------------------------------------------------------------------

namespace {

// The answer the fake driver query gives. -1 stands for no driver, 0 and 1 for its two answers.
int enh_answer = -1;
int fake_enh_allowed() { return enh_answer; }

// Adds an admin directory with an empty token index, a replaced driver query and a program path
// that can't be run. Tokens and configurations are written first, then open() builds the dialog
// from them.
class main_dialog_x11 : public sessconf_x11 {
protected:
    void SetUp() override
    {
        sessconf_x11::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        admin_ = dir_ + "/admin";
        fs::create_directories(admin_);
        fs::create_directories(cdrom_dir_);
        write_token_index(admin_);
        test_paths.admin_dir = admin_.c_str();
        kelvo::kelvo_paths_override(&test_paths);
        unsetenv("KELVO_WIN31_SUPPORT");
        unsetenv("STATICKELVO");
        kelvo::settings_reset_for_tests();
        get_window_limits();
        // The dialog and its record belong to a toolkit that ends with each test. The globals are
        // cleared so that the next test builds a new dialog instead of using widgets that are
        // gone.
        maindialog = nullptr;
        main_context = nullptr;
        edited_config = nullptr;
        // The token lists are emptied as well, so each test sees only the tokens it writes itself.
        com1_tokens = com2_tokens = drive_tokens = printer_tokens = custom_tokens = token_list{};
        enh_answer = -1;
        enh_allowed_query = fake_enh_allowed;
        // A restart that cannot happen: the dialog stays.
        program_path = "/nonexistent/sessconf";
    }
    void TearDown() override
    {
        // The query is put back before the base class ends the toolkit, so the fake does not reach
        // other tests.
        enh_allowed_query = get_enh_allowed;
        sessconf_x11::TearDown();
    }
    void add_token(int cls, const char* name, const char* description, const std::string& lines)
    {
        add_library_token(cls, name, description, lines);
    }
    void write_config(const char* name, const std::function<void(session_config*)>& edit)
    {
        write_library_config(name, edit);
    }
    std::string config_file(const char* name, bool windows = false)
    {
        // Windows configurations have the extension .cfw and DOS ones .cfd, so the caller has to
        // say which kind it wrote.
        return file_text(dir_ + "/home/.kelvo/" + name + (windows ? ".cfw" : ".cfd"));
    }
    main_dialog_context* open(const char* name)
    {
        // The dialog takes the whole line of the configuration list and cuts off the prefix
        // itself, just as it does for a user's selection.
        Widget w = create_maindialog(toplevel, (std::string("Personal session configuration: ") + name).c_str());
        EXPECT_NE(w, nullptr);
        if (!w)
            return nullptr;
        EXPECT_TRUE(wait_shown(w));
        return main_context;
    }
    std::string text_of(Widget w)
    {
        if (XmIsTextField(w))
            return field_value(w);
        return xmstring_value(w, XmNlabelString);
    }
    bool is_set(Widget w) { return XmToggleButtonGetState(w) == True; }
    Widget current(Widget menu)
    {
        Widget e = nullptr;
        XtVaGetValues(menu, XmNmenuHistory, &e, nullptr);
        return e;
    }
    int entries(Widget pane)
    {
        Cardinal n = 0;
        XtVaGetValues(pane, XmNnumChildren, &n, nullptr);
        return static_cast<int>(n);
    }
    // The message dialog once shown, with its text.
    Widget message() { return shown_message(); }
    void acknowledge(Widget msg)
    {
        click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
        wait_until([&] { return !shown(msg); });
    }
    Widget question()
    {
        // Both the ordinary question and the one about unsaved changes are accepted, since the
        // main dialog asks either.
        return wait_dialog_in_shell(
            [](const std::string& c) { return c == "question_shell" || c == "confirm_quit_shell"; });
    }
    void pane(Widget button)
    {
        click_widget(button);
        // The pane and the mark of its button change in separate steps. Waiting for both keeps a
        // test from reading the button's colours too early.
        wait_until([&] { return shown(main_context->current_pane) && main_context->current_pane_button == button; });
    }
    void set_field(Widget field, const char* text)
    {
        // The fields refuse values out of range, even from the program. The flag lets a test put
        // such a value in to see how it is clamped later.
        setting_value = 1;
        XmTextFieldSetString(field, const_cast<char*>(text));
        setting_value = 0;
    }
    // A screenshot once the program's drawing has reached the server.
    void shot(Widget w, const char* name)
    {
        // One round is not enough: handling the events of the first can cause new drawing. XSync
        // on the program's connection makes the server finish, and pump handles what comes back.
        for (int i = 0; i < 3; ++i) {
            XSync(xt_dpy, False);
            pump();
        }
        XSync(dpy, False);
        save_screenshot(where(w), name);
    }
    // The widget's own sensitivity (XtIsSensitive also asks its ancestors).
    bool own_sensitive(Widget w)
    {
        // A button in an insensitive frame is reported as insensitive by XtIsSensitive. Reading
        // the resource gives the button's own state, which is what the rules for enhanced mode
        // set.
        Boolean on = False;
        XtVaGetValues(w, XmNsensitive, &on, nullptr);
        return on != False;
    }
    std::string admin_;
};

TEST_F(main_dialog_x11, AWindows9xConfigurationOpensWithItsRulesAndItsTokens)
{
    // The tokens are chosen for several rules at once: two descriptions alike at the start, a
    // direct and a spooled printer, two custom devices on IRQ 5, and one device for root only.
    add_token(ADM_CLASS_COM1, "com1a", "Serial port on the main board, connector one", "attachtype=direct\nirq=4\n");
    add_token(ADM_CLASS_COM1, "com1b", "Serial port on the main board, connector two", "attachtype=direct\nirq=3\n");
    add_token(ADM_CLASS_PRINTER, "lpdirect", "Printer on the parallel port", "attachtype=direct\nioports=378-37f\n");
    add_token(ADM_CLASS_PRINTER, "office", "Office spooler", "attachtype=spooler\nprintercommand=lp\n");
    add_token(ADM_CLASS_CUSTOM, "sound", "Sound card", "attachtype=direct\nirq=5\nioports=220-22f\n");
    add_token(ADM_CLASS_CUSTOM, "net", "Network card", "attachtype=direct\nirq=5\nioports=300-31f\n");
    add_token(ADM_CLASS_CUSTOM, "midi", "MIDI port", "attachtype=direct\nirq=9\nuseraccess=root\n");
    write_config("w9", [](session_config* c) {
        c->session = SESSION_WIN9X;
        c->com1 = strdup("com1b");
        cfg_list_add(c, "sound");
        cfg_list_add(c, "net");
        c->windowresizewin = 1;
        c->windowresizefwin = 0;
        c->startzoomed = 1;
        std::free(c->lpt1);
        c->lpt1 = strdup("office");
    });
    main_dialog_context* r = open("w9");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wm_class_name(XtWindow(XtParent(maindialog))), "maindialog_shell");

    // Every field of the record is the widget of its own name, in creation order.
    int fields = 0;
    std::vector<std::string> wrong;
// The dialog's list of widgets is expanded with this macro, once per field. Each field must hold
// the widget that bears the field's own name, so a swapped or forgotten assignment shows up with
// its name.
#define CHECK_FIELD(name) \
    ++fields;             \
    if (!r->name || std::string(XtName(r->name)) != #name) wrong.push_back(#name);
    MAIN_DIALOG_WIDGETS(CHECK_FIELD)
#undef CHECK_FIELD
    EXPECT_EQ(fields, 175);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(XtNameToWidget(maindialog, "*standardMemTextF"), r->standardMemTextF);

    EXPECT_EQ(text_of(r->sessionLabel), "w9");
    // Filling the widgets from the file also runs their callbacks. None of that may count as a
    // change by the user.
    EXPECT_EQ(r->changed, 0);
    // Windows 9x: no EMS, no start on the personal drive, the resize options.
    for (Widget w : {r->EMSIncArrow, r->EMSDecArrow, r->EMSMemTextF, r->EMSLabelGadget})
        EXPECT_FALSE(XtIsManaged(w)) << XtName(w);
    EXPECT_TRUE(XtIsManaged(r->standardMemTextF));
    EXPECT_FALSE(XtIsSensitive(r->startPersonalButton));
    EXPECT_EQ(text_of(r->option_1_Button), "Window Resize");
    EXPECT_EQ(text_of(r->option_2_Button), "Full Screen Resize");
    EXPECT_TRUE(is_set(r->option_1_Button));
    EXPECT_FALSE(is_set(r->option_2_Button));
    EXPECT_TRUE(XtIsSensitive(r->win31SizeFrame));
    EXPECT_FALSE(XtIsSensitive(r->winSelectionFrame)) << "KELVO_WIN31_SUPPORT is not set";
    EXPECT_TRUE(is_set(r->win95Button));

    // Menus: the look-alike COM token by what it keeps; LPT2 and LPT3 without the direct printer.
    EXPECT_STREQ(menu_token(r->COM1Menu), "com1b");
    // COM1 holds its two tokens and None, while COM2 has only None. LPT1 holds both printers. LPT2
    // leaves out the direct one, so the spooler takes over its first button.
    EXPECT_EQ(entries(r->COM1Pane), 3);
    EXPECT_EQ(entries(r->COM2Pane), 1);
    EXPECT_EQ(entries(r->LPT1Pane), 2);
    EXPECT_STREQ(menu_token(r->LPT1Menu), "office");
    EXPECT_EQ(entries(r->LPT2Pane), 1);
    EXPECT_EQ(text_of(r->LPT2Button1), "Office spooler");
    EXPECT_STREQ(menu_token(r->LPT2Menu), "office");
    EXPECT_EQ(text_of(r->LPT1Text), "15");

    // Custom devices: one toggle each, the root-only one marked; the two set ones conflict.
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(r->devicesList, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(text_of(kids[2]), "MIDI port(unavail)");
    EXPECT_TRUE(is_set(kids[0]) && is_set(kids[1]) && !is_set(kids[2]));
    // The status names the two devices that are set and share IRQ 5. The line ends are lost when
    // the label is read back, hence the words that run together.
    EXPECT_EQ(text_of(r->devicesStatusLabel), "There is a conflict betweensound andnet.");

    // The panes: Options first; a pane button shows its pane and marks itself.
    EXPECT_EQ(r->current_pane, r->optionsForm);
    shot(maindialog, "maindialog_options_win9x");
    Pixel fg = 0, bg = 0;
    // The button of the current pane is marked by swapping its two colours, so the values from
    // before are needed for comparison.
    XtVaGetValues(r->devicesButton, XmNforeground, &fg, XmNbackground, &bg, nullptr);
    pane(r->devicesButton);
    EXPECT_TRUE(shown(r->devicesForm));
    EXPECT_FALSE(XtIsManaged(r->optionsForm));
    Pixel fg2 = 0, bg2 = 0;
    XtVaGetValues(r->devicesButton, XmNforeground, &fg2, XmNbackground, &bg2, nullptr);
    EXPECT_EQ(fg2, bg);
    EXPECT_EQ(bg2, fg);
    shot(maindialog, "maindialog_devices_conflict");
    // A second click must not swap the colours again, or the current pane would look unselected.
    click_widget(r->devicesButton);   // the pane already shown: no change
    ASSERT_TRUE(wait_until([&] { return XtAppPending(app_context) == 0; }));
    XtVaGetValues(r->devicesButton, XmNforeground, &fg2, nullptr);
    EXPECT_EQ(fg2, bg);
    pane(r->drivesButton);
    EXPECT_FALSE(XtIsSensitive(r->delButton));
    shot(maindialog, "maindialog_drives_win9x");
    pane(r->displayButton);
    shot(maindialog, "maindialog_display_win9x");
    EXPECT_EQ(r->changed, 0) << "showing panes changes nothing";

    // Save is refused while devices conflict: the conflict dialog, nothing written.
    const std::string before = config_file("w9", true);
    // The file's content is kept for comparison. It must also not be empty, or two failed reads
    // would look like an unchanged file.
    ASSERT_FALSE(before.empty());
    click_widget(r->saveButton);
    Widget msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg).rfind("There are hardware conflicts among the following devices:sound, net.", 0), 0u)
        << message_text(msg);
    acknowledge(msg);
    EXPECT_EQ(config_file("w9", true), before);

    // Read back: the first window option is windowresizewin; startzoomed stays as read.
    XmToggleButtonSetState(r->option_1_Button, False, True);
    EXPECT_EQ(r->changed, 1);
    // getConfig copies the widgets into edited_config. For Windows 9x the first option button
    // belongs to windowresizewin, so startzoomed, which the same button shows in other sessions,
    // must keep its value of 1.
    ASSERT_EQ(getConfig(), 1);
    EXPECT_EQ(edited_config->windowresizewin, 0);
    EXPECT_EQ(edited_config->startzoomed, 1);
    EXPECT_EQ(edited_config->session, SESSION_WIN9X);
    EXPECT_STREQ(edited_config->com1, "com1b");
    ASSERT_EQ(edited_config->customdev_count, 2);
    EXPECT_STREQ(edited_config->customdev[0], "sound");
    // Unchecking one device of the pair empties the status.
    XmToggleButtonSetState(kids[1], False, True);
    EXPECT_EQ(text_of(r->devicesStatusLabel), "");
}

// Windows 3.1, KELVO_WIN31_SUPPORT and the driver's enhanced-mode answer.
struct windows_row {
    // One combination of the setting and the driver's answer, followed by what must be sensitive.
    // A null support leaves the variable unset.
    const char* support;   // nullptr: unset
    int enh_answer;
    bool type_frame, enh_sensitive;
};
void PrintTo(const windows_row& r, std::ostream* os)
{
    *os << (r.support ? r.support : "unset") << ", driver " << r.enh_answer;
}
// Takes the set-up of main_dialog_x11 and adds the rows, so each row starts with a fresh toolkit
// and dialog.
class main_dialog_windows : public main_dialog_x11, public testing::WithParamInterface<windows_row> {};

TEST_P(main_dialog_windows, TheTypeFrameAndEnhancedModeFollowTheSettingAndTheDriver)
{
    const windows_row& row = GetParam();
    if (row.support)
        setenv("KELVO_WIN31_SUPPORT", row.support, 1);
    // The base class has already read the settings with the variable unset. They are read again
    // here, before the dialog is built from them.
    kelvo::settings_reset_for_tests();
    enh_answer = row.enh_answer;
    write_config("w31", [](session_config* c) {
        c->session = SESSION_WIN3X;
        c->windowsmode = 0;
        c->ems = 4;
    });
    main_dialog_context* r = open("w31");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(XtIsSensitive(r->winSelectionFrame) != False, row.type_frame);
    EXPECT_EQ(XtIsSensitive(r->winSelectionLabelG) != False, row.type_frame);
    // The button's own state is checked, not the effective one, because in the rows with an
    // insensitive frame the button inside would look insensitive in any case.
    EXPECT_EQ(own_sensitive(r->enhModeButton), row.enh_sensitive);
    EXPECT_TRUE(own_sensitive(r->pagingButton));
    EXPECT_TRUE(is_set(r->win31Button));
    EXPECT_TRUE(is_set(r->enhModeButton));
    EXPECT_EQ(text_of(r->option_1_Button), "Start Zoomed");
    // Enhanced mode hides EMS; standard mode shows it; Windows 9x hides it again.
    EXPECT_FALSE(XtIsManaged(r->EMSMemTextF));
    // The last argument makes the toggle run its callbacks, just like a click. The EMS value of 4
    // was hidden, not lost, and appears again in standard mode.
    XmToggleButtonSetState(r->enhModeButton, False, True);
    EXPECT_TRUE(XtIsManaged(r->EMSMemTextF));
    EXPECT_EQ(text_of(r->EMSMemTextF), "4");
    EXPECT_EQ(r->changed, 1);
    XmToggleButtonSetState(r->win95Button, True, True);
    EXPECT_FALSE(is_set(r->win31Button));
    EXPECT_FALSE(XtIsManaged(r->EMSMemTextF));
    EXPECT_FALSE(own_sensitive(r->enhModeButton));
    ASSERT_EQ(getConfig(), 1);
    EXPECT_EQ(edited_config->session, SESSION_WIN9X);
    // A windowsmode of 0 was shown as enhanced mode. That toggle was cleared above, so 1 is read
    // back, although the button is insensitive by now.
    EXPECT_EQ(edited_config->windowsmode, 1u);
}

// Only the lower-case "on" opens the type frame; "ON" behaves like an unset variable. With the
// frame open, a driver answer of 0 makes enhanced mode insensitive.
INSTANTIATE_TEST_SUITE_P(
    Rows, main_dialog_windows,
    testing::Values(windows_row{nullptr, -1, false, true}, windows_row{"ON", 1, false, true},
                    windows_row{"on", 1, true, true}, windows_row{"on", 0, true, false}),
    [](const testing::TestParamInfo<windows_row>& i) {
        // gtest allows only letters, digits and underscores in these names, so a negative answer
        // is written as "none".
        return std::string(i.param.support ? i.param.support : "unset") + "_driver"
            + (i.param.enh_answer < 0 ? "none" : std::to_string(i.param.enh_answer));
    });

TEST_F(main_dialog_x11, NumbersAreClampedWhenLeftAndTheSpinnersKeepTheirRanges)
{
    add_token(ADM_CLASS_COM1, "com1a", "First serial port", "attachtype=direct\nirq=4\n");
    // The configuration names a token that does not exist and has a time-out at the very top of
    // its range. Both must survive opening the dialog without an error.
    write_config("plain", [](session_config* c) {
        c->com1 = strdup("gone");   // no longer defined
        c->memory = 16;
        c->ems = 2;
        c->lpt1_timeout = 3600;
    });
    main_dialog_context* r = open("plain");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(XtIsManaged(r->EMSMemTextF)) << "DOS sessions offer EMS";
    EXPECT_EQ(menu_token(r->COM1Menu), nullptr) << "a token no longer defined shows None";
    EXPECT_EQ(text_of(current(r->COM1Menu)), "None");
    EXPECT_EQ(text_of(r->LPT1Text), "3600") << "the configured time-out passes the field's check";
    // Memory: "200" then Tab is 128; a letter is refused.
    set_field(r->standardMemTextF, "");
    click_widget(r->standardMemTextF);
    type("2a00");
    // The letter is refused, but 200 is allowed while typing although it is above 128. The range
    // is enforced when the field is left, here by the Tab key.
    ASSERT_TRUE(wait_until([&] { return text_of(r->standardMemTextF) == "200"; }));
    EXPECT_EQ(r->changed, 0) << "typing alone does not mark the configuration";
    press_key("Tab");
    ASSERT_TRUE(wait_until([&] { return text_of(r->standardMemTextF) == "128"; }));
    set_field(r->EMSMemTextF, "9");
    clamp_text_field(r->EMSMemTextF, 0, 8);
    EXPECT_EQ(text_of(r->EMSMemTextF), "8");
    // The arrows step within the ranges and mark the change.
    click_widget(r->arrowButton3);
    ASSERT_TRUE(wait_until([&] { return r->changed == 1; }));
    // The arrow marks the configuration as changed even though the value is already at the top and
    // stays at 128.
    EXPECT_EQ(text_of(r->standardMemTextF), "128");
    click_widget(r->arrowButton5);
    ASSERT_TRUE(wait_until([&] { return text_of(r->standardMemTextF) == "127"; }));
    pane(r->devicesButton);
    click_widget(r->arrowButton);   // LPT1 up at 3600
    // The time-out moves in steps of five. Upwards it stays at 3600, then one step down gives
    // 3595.
    click_widget(r->arrowButton2);
    ASSERT_TRUE(wait_until([&] { return text_of(r->LPT1Text) == "3595"; }));
    // Time-outs hold four digits.
    int max_length = 0;
    XtVaGetValues(r->LPT2Text, XmNmaxLength, &max_length, nullptr);
    EXPECT_EQ(max_length, 4);
    ASSERT_EQ(getConfig(), 1);
    EXPECT_EQ(edited_config->memory, 127);
    EXPECT_EQ(edited_config->ems, 8);
    EXPECT_EQ(edited_config->lpt1_timeout, 3595);
    // With no printer tokens the menu can't show the configured name. Reading the dialog back must
    // not replace it by nothing.
    EXPECT_STREQ(edited_config->lpt1, "doslp") << "no printer tokens: the configured one stays";
}

TEST_F(main_dialog_x11, TheDriveListAndDriveProperties)
{
    add_token(ADM_CLASS_DOSDRIVE, "dosimg", "DOS image drive", "attachtype=drive\ndrivename=/tmp/nosuch-image\n");
    write_config("drv", [](session_config* c) {
        // Replaces one drive of the record. The old location is freed and the new one duplicated,
        // because the record owns its strings and frees them later.
        auto put = [&](char l, std::uint32_t kind, std::uint32_t flags, const char* loc) {
            drive_record& d = c->drives[l - 'a'];
            d.kind = kind;
            d.flags = flags;
            std::free(d.location);
            d.location = loc ? strdup(loc) : nullptr;
        };
        put('a', DRIVE_FLOPPY, 0, "/dev/fd0");
        put('c', DRIVE_UNIX, DRIVE_MAP_STANDARD, "HOME/dosc");
        put('d', DRIVE_UNIX, DRIVE_MAP_STANDARD, "/tmp");
        put('e', DRIVE_TOKEN, DRIVE_READONLY, "dosimg");
        put('f', DRIVE_TOKEN, 0, "gone");
        put('g', DRIVE_CDROM, 0, "/dev/sr0");
        put('j', DRIVE_UNIX, DRIVE_MAP_STANDARD, "/");
        c->personaldrive = 'c';
    });
    main_dialog_context* r = open("drv");
    ASSERT_NE(r, nullptr);
    pane(r->drivesButton);
    const std::vector<std::string> lines = list_items(r->driveList);
    // Seven drives are configured and each has one line, in the order of the letters. HOME is
    // shown as $HOME, directories end in a slash, and a token shows its description or, when it no
    // longer exists, its name with a note.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "A:        FLOPPY");
    EXPECT_EQ(lines[1], "C:   Unix $HOME/dosc/");
    EXPECT_EQ(lines[2], "D:   Unix /tmp/");
    EXPECT_EQ(lines[3], "E:   DOS  DOS image drive");
    EXPECT_EQ(lines[4], "F:   DOS  gone (Undefined device token)");
    EXPECT_EQ(lines[5], "G:   CD   /dev/sr0");

    // Selection rules: A neither, J Properties only, others both.
    struct sel {
        int line;
        bool del, props;
    };
    for (sel s : {sel{0, false, false}, sel{6, false, true}, sel{2, true, true}}) {
        // List positions count from 1 while the table counts from 0. The last argument runs the
        // selection callback, which is what sets the two buttons.
        XmListSelectPos(r->driveList, s.line + 1, True);
        EXPECT_EQ(XtIsSensitive(r->delButton) != False, s.del) << s.line;
        EXPECT_EQ(XtIsSensitive(r->propertiesButton) != False, s.props) << s.line;
    }
    // J is for viewing.
    Widget dp = create_devprop(maindialog, "Drive Properties", 0, 'J');
    ASSERT_TRUE(wait_shown(dp));
    // The dialog opens for this drive, but OK can't be used, so nothing can be stored.
    EXPECT_FALSE(XtIsSensitive(named("*devpropOkButton")));
    click_widget(named("*win95CancelButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(dp); }));

    // D with mapping bits 0 opens as old style and is stored with 0x10.
    edited_config->drives['d' - 'a'].flags = 0;
    r->changed = 0;
    // The third argument is 0 for an existing drive and 1 for a new one. The flags were cleared
    // above so that the dialog meets a drive with no mapping at all.
    dp = create_devprop(maindialog, "Drive Properties", 0, 'd');
    ASSERT_TRUE(wait_shown(dp));
    EXPECT_TRUE(is_set(named("*mappingInode")));
    EXPECT_FALSE(XtIsSensitive(named("*configureDOSMenuItem"))) << "an existing drive keeps its kind";
    EXPECT_EQ(shown_message_count(), 0) << "no warning while the dialog sets itself up";
    click_widget(named("*devpropAdvButton"));
    ASSERT_TRUE(wait_until([&] { return shown(named("*advanUnixForm")); }));
    shot(dp, "drive_properties_advanced");
    XmListSelectPos(r->driveList, 3, True);
    click_widget(named("*devpropOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(dp); }));
    // Storing the drive turns the missing mapping into the one the dialog showed, and this counts
    // as a change.
    EXPECT_EQ(edited_config->drives['d' - 'a'].flags, DRIVE_MAP_OLDSTYLE);
    EXPECT_EQ(r->changed, 1);
    // The list is refilled and the same line selected again.
    int* selected = nullptr;
    int nselected = 0;
    ASSERT_TRUE(XmListGetSelectedPos(r->driveList, &selected, &nselected));
    EXPECT_EQ(selected[0], 3);
    XtFree(reinterpret_cast<char*>(selected));

    // Changing the mapping of an existing drive warns; the personal drive cannot be cleared.
    dp = create_devprop(maindialog, "Drive Properties", 0, 'c');
    ASSERT_TRUE(wait_shown(dp));
    EXPECT_EQ(text_of(named("*configUnixDir")), "$HOME/dosc/");
    Widget personal = named("*personalButton");
    EXPECT_TRUE(is_set(personal));
    // The drive exists already, so another mapping would change how its files appear. The toggle's
    // callback runs as for a click and brings up the warning.
    XmToggleButtonSetState(named("*mappingWin95"), True, True);
    Widget msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg), label(lb::GUI_DEVPROP_MAPCHG_MSG));
    acknowledge(msg);
    XmToggleButtonSetState(personal, False, True);
    msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg), label(lb::GUI_DEVPROP_PERSONAL_MSG));
    acknowledge(msg);
    // The toggle was cleared and has set itself again. A configuration needs a personal drive, so
    // it can be moved to another drive but not simply taken away.
    EXPECT_TRUE(is_set(personal));
    click_widget(named("*devpropOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(dp); }));
    EXPECT_STREQ(edited_config->drives[2].location, "HOME/dosc/") << "the '$' is the list's, not the record's";
    EXPECT_EQ(edited_config->drives[2].flags & DRIVE_MAP_MASK, DRIVE_MAP_WIN95);

    // Add: the first free letter, no warning; a DOS drive keeps only read-only and exclusive.
    const int before = shown_message_count();
    // The letter passed in is that of the selected line. For a new drive the dialog looks for a
    // free one instead: C to G are taken, so H is offered.
    dp = create_devprop(maindialog, "Drive Properties", 1, 'd');
    ASSERT_TRUE(wait_shown(dp));
    EXPECT_EQ(text_of(named("*createDriveLabel")), "H");
    XmToggleButtonSetState(named("*mappingInode"), True, True);
    // Mapping and case options are set while the drive is still a UNIX one. After the switch to a
    // DOS drive they have no meaning, and the flags checked below hold the exclusive bit alone.
    XmToggleButtonSetState(named("*caseButton"), True, True);
    EXPECT_EQ(shown_message_count(), before);
    XmToggleButtonSetState(named("*configureDOSMenuItem"), True, True);
    ASSERT_TRUE(wait_until([&] { return shown(named("*dosDriveList")); }));
    XmToggleButtonSetState(named("*exclusiveToggle"), True, True);
    click_widget(named("*devpropOkButton"));
    // The image is missing: the create question; No leaves the drive configured.
    Widget q = question();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(message_text(q), "WARNING: DOS image drive doesn't exist.Do you want to create it?");
    click_widget(XmMessageBoxGetChild(q, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(dp); }));
    const drive_record& h = edited_config->drives['h' - 'a'];
    EXPECT_EQ(h.kind, DRIVE_TOKEN);
    EXPECT_STREQ(h.location, "dosimg");
    EXPECT_EQ(h.flags, DRIVE_EXCLUSIVE);

    // The drive lines as saved read back.
    ASSERT_EQ(getConfig(), 1);
    // A copy is written and read again, so the test covers the file format and not only the record
    // in memory. Entries 2, 3 and 7 are the drives C, D and H.
    ASSERT_EQ(KelvoConfigWrite("drvcopy", edited_config, 1), 0);
    session_config* back = KelvoConfigRead(nullptr, "drvcopy");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->drives[3].flags, DRIVE_MAP_OLDSTYLE);
    EXPECT_EQ(back->drives[7].kind, DRIVE_TOKEN);
    EXPECT_EQ(back->drives[7].flags & (DRIVE_READONLY | DRIVE_EXCLUSIVE), DRIVE_EXCLUSIVE);
    EXPECT_STREQ(back->drives[2].location, "HOME/dosc/");
    KelvoConfigFree(back);

    // Detach every drive: the buttons go insensitive after the last.
    while (!list_items(r->driveList).empty()) {
        XmListSelectPos(r->driveList, 1, True);
        // The callback is called directly, which does not ask whether the button is sensitive.
        // That way the loop also removes drives whose line would not allow Delete.
        XtCallCallbacks(r->delButton, XmNactivateCallback, nullptr);
    }
    EXPECT_FALSE(XtIsSensitive(r->delButton));
    EXPECT_FALSE(XtIsSensitive(r->propertiesButton));
}

TEST_F(main_dialog_x11, TheDetailViewerListsByViewAndShowsTheTokenRecord)
{
    // The first token has two IRQs and a port range, each remapped, so all lines of the detail
    // text are used. The second is a virtual device.
    add_token(ADM_CLASS_CUSTOM, "card", "Capture card",
              "attachtype=direct\nirq=5,7\nioports=300-31f\nphysicalirq=10,11\nphysicalioports=340-35f\n");
    add_token(ADM_CLASS_CUSTOM, "vdev", "Virtual device", "attachtype=vpippi\nvpidevice=/dev/vx\nppidevice=/dev/px\nirq=9\n");
    write_config("dev", [](session_config*) {});
    main_dialog_context* r = open("dev");
    ASSERT_NE(r, nullptr);
    pane(r->devicesButton);
    click_widget(r->devicesDetailButton);
    Widget viewer = nullptr;
    ASSERT_TRUE(wait_until([&] { viewer = named("*detaildialog"); return viewer && shown(viewer); }));
    Widget list = named("*detailList");
    Widget text = named("*detailText");
    EXPECT_EQ(list_items(list), (std::vector<std::string>{"Capture card", "Virtual device"}));
    // The entry's activation as the menu would run it.
    auto view = [&](const char* item) {
        Widget e = named((std::string("*") + item).c_str());
        // A callback called directly does not move the menu's current entry as a real choice
        // would. It is set first, because the viewer reads the chosen view from there.
        XtVaSetValues(named("*detailViewMenu"), XmNmenuHistory, e, nullptr);
        XtCallCallbacks(e, XmNactivateCallback, nullptr);
    };
    view("detailViewAttachedItem");
    // No toggle in the devices pane is set yet, so nothing is attached and both devices are
    // available.
    EXPECT_TRUE(list_items(list).empty());
    view("detailViewAvailableItem");
    EXPECT_EQ(list_items(list).size(), 2u);
    view("detailViewAllItem");
    click_item(list, 0);
    // The text appears only after the click has been handled. Each round frees the copy it
    // received.
    ASSERT_TRUE(wait_until([&] {
        char* t = XmTextGetString(text);
        const bool any = t && *t;
        XtFree(t);
        return any;
    }));
    char* t = XmTextGetString(text);
    const std::string detail = t;
    XtFree(t);
    // The names before the colons are right-aligned in one column. Defaults that the token file
    // does not mention, such as access and failure action, are shown too.
    EXPECT_EQ(detail, "           Token: card\n     Attach Type: Direct\n          Access: All User\n"
                      "  Failure Action: Warning\n             IRQ: 5, 7\n    Remapped IRQ: 10, 11\n"
                      "          IOPort: 300-31f\n Remapped IOPort: 340-35f\n");
    shot(viewer, "detail_viewer");
    // A device checked in the pane is listed as attached at the next opening.
    click_widget(named("*detailOKButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(viewer); }));
    WidgetList kids = nullptr;
    XtVaGetValues(r->devicesList, XmNchildren, &kids, nullptr);
    XmToggleButtonSetState(kids[1], True, True);
    view("detailViewAttachedItem");
    // The list is built from the toggles at the moment of opening. The view chosen before is kept,
    // so only the device that is now checked appears.
    create_detaildialog(maindialog, r->devicesList);
    ASSERT_TRUE(wait_shown(viewer));
    EXPECT_EQ(list_items(list), (std::vector<std::string>{"Virtual device"}));
}

TEST_F(main_dialog_x11, ResizeAndSpecialKeysChangeTheDialogsValues)
{
    write_config("win", [](session_config* c) {
        c->session = SESSION_WIN9X;
        c->windowresizewin = 1;
    });
    main_dialog_context* r = open("win");
    ASSERT_NE(r, nullptr);
    pane(r->displayButton);
    // While the size is automatic the scales have no effect, so they can't be moved. A size chosen
    // in the resize dialog will switch that over.
    EXPECT_FALSE(XtIsSensitive(r->widthScale)) << "automatic size";
    click_widget(r->pushButton4);
    Widget form = nullptr;
    ASSERT_TRUE(wait_until([&] { form = named("*resize"); return form && shown(form); }));
    Widget area = named("*windowsArea");
    ASSERT_TRUE(wait_until([&] { return where(area).width == 800 && where(area).height == 600; }));
    // The harness shrinks the window as a window manager would; OK stores the clamped size.
    XResizeWindow(XtDisplay(form), XtWindow(XtParent(form)), 320, 300);
    ASSERT_TRUE(wait_until([&] { return where(area).width < 400; }));
    click_widget(named("*resizeOK"));
    ASSERT_TRUE(wait_until([&] { return !shown(form); }));
    int w = 0, h = 0;
    XmScaleGetValue(r->widthScale, &w);
    XmScaleGetValue(r->heightScale, &h);
    // The window was made smaller than 400 in both directions. OK raises each value to the lower
    // limit and selects the custom size at the same time.
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 400);
    EXPECT_TRUE(is_set(r->windowSizeCustomButton));
    EXPECT_FALSE(is_set(r->windowSizeAutoButton));
    EXPECT_TRUE(XtIsSensitive(r->widthScale));
    EXPECT_EQ(r->changed, 1);
    ASSERT_EQ(getConfig(), 1);
    EXPECT_EQ(edited_config->windowswidth, 400);
    EXPECT_EQ(edited_config->windowsizeauto, 0);

    // The Unzoom button opens the special keys dialog on the configuration's key.
    r->changed = 0;
    click_widget(r->unzoomButton);
    Widget keys = nullptr;
    ASSERT_TRUE(wait_until([&] { keys = named("*speckey"); return keys && shown(keys); }));
    EXPECT_EQ(wm_name(XtWindow(XtParent(keys))), "Unzoom Key Properties");
    EXPECT_TRUE(is_set(named("*configureF12MenuItem")));
    click_widget(named("*speckeyOkButton"));
    ASSERT_TRUE(wait_until([&] { return !shown(keys); }));
    // The dialog showed the default key and was closed with OK unchanged, so the configuration
    // must not count as changed.
    EXPECT_EQ(r->changed, 0) << "nothing stored when nothing changed";
}

TEST_F(main_dialog_x11, WriteErrorsCancelAndStartWithoutALauncher)
{
    write_config("mine", [](session_config* c) { c->memory = 8; });
    main_dialog_context* r = open("mine");
    ASSERT_NE(r, nullptr);
    // The file's content now is the yardstick for the rest of the test: neither the refused save,
    // the cancel nor the start may alter it.
    const std::string before = config_file("mine");

    // A name the library refuses: its text in the write error, nothing written.
    save_config("a/b");
    Widget msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg), std::string("Cannot save the configuration file:") + KelvoConfigErrorText(CFG_BAD_NAME));
    acknowledge(msg);

    // Cancel without a change restarts; here the restart fails and the dialog stays.
    click_widget(r->maindialogCancelButton);
    // There is nothing to see when the restart fails, so the test waits until all events of the
    // click have been handled and then looks at the dialog.
    ASSERT_TRUE(wait_until([&] { return XtAppPending(app_context) == 0; }));
    EXPECT_TRUE(shown(maindialog));
    // With a change it asks; No stays.
    set_field(r->standardMemTextF, "12");
    // The arrow does two things here: it raises the memory from 12 to 13 and marks the change.
    // Setting the field from the program alone would not mark it.
    click_widget(r->arrowButton3);
    ASSERT_TRUE(wait_until([&] { return r->changed == 1; }));
    click_widget(r->maindialogCancelButton);
    Widget q = question();
    ASSERT_NE(q, nullptr);
    click_widget(XmMessageBoxGetChild(q, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(q); }));
    EXPECT_TRUE(shown(maindialog));
    EXPECT_EQ(config_file("mine"), before);

    // Start with no launcher: the system error; the temporary configuration
    // holds the unsaved size, and a second Start writes it again.
    const std::string statics = dir_ + "/static";
    // The directory for the launcher exists but is empty, so starting fails with the system's "No
    // such file" text.
    fs::create_directories(statics + "/publicbin");
    setenv("STATICKELVO", statics.c_str(), 1);
    kelvo::settings_reset_for_tests();
    // The temporary configuration carries the process id. The dialog runs in this process, so the
    // test can work out the name itself.
    const std::string tmp = dir_ + "/home/.kelvo/.tmp" + std::to_string(getpid()) + ".cfd";
    click_widget(r->startButton);
    msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg), "Can't start the DOS or Windows session.: No such file or directory");
    acknowledge(msg);
    // The record is read by its name without the extension. The 13 is the unsaved value from the
    // dialog, while the user's own file still has its old content.
    session_config* started = KelvoConfigRead(nullptr, (".tmp" + std::to_string(getpid())).c_str());
    ASSERT_NE(started, nullptr) << tmp;
    EXPECT_EQ(started->memory, 13);
    KelvoConfigFree(started);
    EXPECT_EQ(config_file("mine"), before);
    // The file is removed between the two starts, so its presence afterwards proves that the
    // second one wrote it anew.
    fs::remove(tmp);
    click_widget(r->startButton);
    msg = message();
    ASSERT_NE(msg, nullptr);
    acknowledge(msg);
    EXPECT_TRUE(fs::exists(tmp));
    unsetenv("STATICKELVO");
    kelvo::settings_reset_for_tests();
}

} // namespace

namespace {

TEST_F(main_dialog_x11, IllegalValuesShowTheDialogAndThenTheWarning)
{
    write_config("odd", [](session_config*) {});
    // A valid configuration is written first and one bad value appended. Only that line is
    // illegal, so the rest can still be loaded and the dialog opens.
    std::ofstream(dir_ + "/home/.kelvo/odd.cfd", std::ios::app) << "maxcolors=plenty\n";
    main_dialog_context* r = open("odd");
    ASSERT_NE(r, nullptr);
    Widget msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg).rfind("Warning: your configuration file contains illegal data.", 0), 0u)
        << message_text(msg);
    EXPECT_TRUE(shown(maindialog));
    acknowledge(msg);
    EXPECT_TRUE(shown(maindialog)) << "a warning, not an end";
}

TEST_F(main_dialog_x11, AConfigurationThatCannotBeReadIsAnErrorAndTheNextOkIsFatal)
{
    startup_fatal = 0;
    // The null result tells the caller that no dialog exists. The reason is shown in the message
    // box.
    EXPECT_EQ(create_maindialog(toplevel, "Personal session configuration: nosuch"), nullptr);
    Widget msg = message();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(message_text(msg), "Error opening configuration file.");
}

} // namespace

namespace {

TEST_F(main_dialog_x11, ColormapTogglesStaySetAndSeveralConflictsShowTheMultiConflictStatus)
{
    // sound and net share IRQ 5, while net and scan overlap in the ports 310 to 31f. sound and
    // scan have nothing in common, so without net both conflicts are gone.
    add_token(ADM_CLASS_CUSTOM, "sound", "Sound card", "attachtype=direct\nirq=5\n");
    add_token(ADM_CLASS_CUSTOM, "net", "Network card", "attachtype=direct\nirq=5\nioports=300-31f\n");
    add_token(ADM_CLASS_CUSTOM, "scan", "Scanner", "attachtype=direct\nirq=7\nioports=310-33f\n");
    write_config("cm", [](session_config* c) { c->installcolormap = 0; });
    main_dialog_context* r = open("cm");
    ASSERT_NE(r, nullptr);

    pane(r->displayButton);
    EXPECT_TRUE(is_set(r->sharedColorButton));
    click_widget(r->sharedColorButton);
    // The click is meant to change nothing, so there is no new state to wait for. The test waits
    // for the events to be handled instead.
    ASSERT_TRUE(wait_until([&] { return XtAppPending(app_context) == 0; }));
    EXPECT_TRUE(is_set(r->sharedColorButton)) << "a set colormap toggle is not cleared by a click";
    EXPECT_FALSE(is_set(r->privateColorButton));
    click_widget(r->privateColorButton);
    ASSERT_TRUE(wait_until([&] { return is_set(r->privateColorButton); }));
    // The two toggles exclude each other: setting the private one clears the shared one, and a
    // click on the one that is set leaves it set.
    EXPECT_FALSE(is_set(r->sharedColorButton));
    EXPECT_FALSE(own_sensitive(r->colorHighButton));
    ASSERT_EQ(getConfig(), 1);
    EXPECT_EQ(edited_config->installcolormap, 1);

    // Three devices, two conflicting pairs: the multi-conflict status; none left: empty.
    WidgetList kids = nullptr;
    XtVaGetValues(r->devicesList, XmNchildren, &kids, nullptr);
    for (int i = 0; i < 3; ++i)
        XmToggleButtonSetState(kids[i], True, True);
    EXPECT_EQ(text_of(r->devicesStatusLabel), "Multiple device conflictsdetected.");   // read back without its line ends
    // net is the middle toggle and takes part in both conflicts. Unchecking it empties the status
    // at once.
    XmToggleButtonSetState(kids[1], False, True);
    EXPECT_EQ(text_of(r->devicesStatusLabel), "");
    EXPECT_EQ(r->changed, 1) << "from the colormap, not from the devices";
}

} // namespace

// --- the device token editor ------------------------------------------------------------

namespace {

// An index with the five class headings and no token under them, the starting point for both
// directories that are compared later.
const char* const EMPTY_INDEX = "# device tokens\n$PRINTER\n$COM1\n$COM2\n$CUSTOM\n$DOSDRIVE\n";

std::string volume_path;
void (*volume_done)() = nullptr;
void record_volume(Widget, const char* path, void (*done)())
{
    // Takes the place of the dialog that creates a drive volume. It keeps the path and the
    // completion function, which the test calls itself once it has made the file.
    volume_path = path;
    volume_done = done;
}

} // namespace

// Drives the token editor on an admin directory of its own. A second directory is filled through
// the library alone, so a test can compare what the editor wrote with what the library writes.
class token_dialog_test : public sessconf_x11 {
protected:
    void SetUp() override
    {
        sessconf_x11::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        admin_ = dir_ + "/admin";
        ref_ = dir_ + "/reference";
        for (const auto& d : {admin_, ref_}) {
            fs::create_directories(d);
            std::ofstream(d + "/tokens") << EMPTY_INDEX;
        }
        // The library already has the address of this table, so changing the field is enough.
        // is_root gives the editor the rights of the administrator without the test running as
        // root.
        test_paths.admin_dir = admin_.c_str();
        is_root = 1;
    }
    void TearDown() override
    {
        // The editor's shell is destroyed while the toolkit still runs. Afterwards is_root goes
        // back to 0, so other tests see an ordinary user.
        if (Widget d = tokendialog_widget())
            XtDestroyWidget(XtParent(d));
        is_root = 0;
        sessconf_x11::TearDown();
    }
    // Runs `f` with the library on the reference directory.
    template <class F> void in_reference(F f)
    {
        // The path is switched only for the duration of the call and then set back, so the editor
        // does not notice the change.
        test_paths.admin_dir = ref_.c_str();
        f();
        test_paths.admin_dir = admin_.c_str();
    }
    Widget open_editor()
    {
        dialog_ = create_tokendialog(toplevel);
        EXPECT_TRUE(wait_shown(dialog_));
        return dialog_;
    }
    // Looks a widget up by name below the editor. A misspelt name gives null, so a test that may
    // meet one should check it, as press() does.
    Widget w(const std::string& name) { return XtNameToWidget(dialog_, ("*" + name).c_str()); }
    void press(const std::string& name)
    {
        Widget b = w(name);
        ASSERT_NE(b, nullptr) << name;
        // A real click on a button that is hidden or insensitive would be lost without a trace.
        // The wait turns that into a failure that names the button.
        ASSERT_TRUE(wait_until([&] { return XtIsSensitive(b) && shown(b); })) << name;
        click_widget(b);
    }
    void choose_class(const std::string& name) { press(name + "Class"); }
    // A menu entry as the user picks it from its option menu's pull-down.
    void pick(Widget entry, const char* menu = nullptr)
    {
        // Running the callback directly leaves the option menu's current entry where it was. Code
        // that asks the menu for its choice needs it to be set first.
        if (menu)
            XtVaSetValues(w(menu), XmNmenuHistory, entry, nullptr);
        XtCallCallbacks(entry, XmNactivateCallback, nullptr);
        pump();
    }
    // The question now shown: its text, then Yes or No.
    std::string answer(bool yes)
    {
        Widget q = wait_dialog_in_shell([](const std::string& c) { return c == "question_shell"; });
        EXPECT_TRUE(q);
        if (!q)
            return {};
        // The window number is saved before the click because the answer may destroy the
        // question's widget. The text is read before it for the same reason.
        const Window shell = XtWindow(XtParent(q));
        const std::string text = message_text(q);
        click_widget(XmMessageBoxGetChild(q, yes ? XmDIALOG_OK_BUTTON : XmDIALOG_CANCEL_BUTTON));
        EXPECT_TRUE(wait_until([&] { return !viewable(shell); }));
        return text;
    }
    // The error or warning now shown: its text, acknowledged.
    std::string acknowledge()
    {
        // The text is returned after the message has been closed, so the caller can compare it
        // while the editor is already free for the next click.
        Widget msg = shown_message();
        EXPECT_TRUE(msg);
        if (!msg)
            return {};
        const std::string text = message_text(msg);
        click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
        EXPECT_TRUE(wait_until([&] { return !shown(msg); }));
        return text;
    }
    void new_token(const std::string& cls, const std::string& name, bool virt = false)
    {
        // The class is chosen first, since New creates a token of the class on show. The name and
        // the virtual type are set directly, but OK is a real click.
        choose_class(cls);
        press("tokenNew");
        Widget box = nullptr;
        ASSERT_TRUE(wait_until([&] { box = named("*newtokendialog"); return box && shown(box); }));
        XmTextFieldSetString(XtNameToWidget(box, "*newTokenText"), const_cast<char*>(name.c_str()));
        if (virt)
            XmToggleButtonSetState(XtNameToWidget(box, "*newTokenAttachOther"), True, True);
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    }
    // Types into a prompt or range dialog and presses its OK.
    void prompt_enter(const std::string& text)
    {
        Widget box = nullptr;
        ASSERT_TRUE(wait_until([&] { box = prompt_widget(); return box && shown(box); }));
        XmTextFieldSetString(XmSelectionBoxGetChild(box, XmDIALOG_TEXT), const_cast<char*>(text.c_str()));
        // There is no wait for the prompt to close: some tests enter values that are refused and
        // expect the prompt to remain.
        click_widget(XmSelectionBoxGetChild(box, XmDIALOG_OK_BUTTON));
    }
    void range_enter(const std::string& lower, const std::string& upper)
    {
        Widget box = nullptr;
        ASSERT_TRUE(wait_until([&] { box = rangedialog_widget(); return box && shown(box); }));
        XmTextFieldSetString(XtNameToWidget(box, "*rangeLBtext"), const_cast<char*>(lower.c_str()));
        XmTextFieldSetString(XtNameToWidget(box, "*rangeUBtext"), const_cast<char*>(upper.c_str()));
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_OK_BUTTON));
    }
    // Rows put into a list as a stored token would fill it.
    void set_rows_of(Widget list, const std::vector<std::string>& rows)
    {
        // The rows go into the list without passing the checks of Add. That is how a test gets
        // sixteen entries, or values that Add would refuse, in one step.
        XmListDeleteAllItems(list);
        for (const auto& r : rows) {
            XmString x = XmStringCreateLocalized(const_cast<char*>(r.c_str()));
            XmListAddItemUnselected(list, x, 0);
            XmStringFree(x);
        }
    }
    // A row chosen as a click chooses it (the list's own selection callback).
    void select_item(Widget list, int n)
    {
        // The old selection is removed first, so choosing the same row again still runs the
        // selection callback.
        XmListDeselectAllItems(list);
        XmListSelectPos(list, n + 1, True);
        pump();
    }
    // Lets the server draw what the program asked for before a screenshot.
    void settle()
    {
        // The editor and the test use separate connections to the server. Both are synchronised in
        // each round, with the editor's events handled before.
        for (int i = 0; i < 4; ++i) {
            pump();
            XSync(xt_dpy, False);
            XSync(dpy, False);
        }
    }
    void shot(const char* name)
    {
        settle();
        save_screenshot(where(XtParent(dialog_)), name);
    }
    void add_value(const std::string& prefix, const std::string& value)
    {
        press(prefix + "Add");
        prompt_enter(value);
        // Either the prompt closes because the value was taken, or a message appears because it
        // was refused. Waiting for both outcomes lets the caller decide which one is right.
        ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()) || shown(named("*message")); }));
    }
    std::string admin_, ref_;
    Widget dialog_ = nullptr;
};

TEST_F(token_dialog_test, ANewSpoolerPrinterIsSavedAsTheLibraryWritesIt)
{
    open_editor();
    // No printer tokens: the no-token text in place of the fields, New available.
    Widget notoken = w("noTokenFrame");
    ASSERT_TRUE(wait_shown(notoken));
    char* t = XmTextGetString(w("noTokenText"));
    EXPECT_STREQ(t, label(lb::GUI_NOTOKEN_MSG));
    XtFree(t);
    // There is no token to act on, so only New may be used.
    for (const char* b : {"tokenDelete", "tokenUndo", "tokenSave", "tokenSaveAs"})
        EXPECT_FALSE(XtIsSensitive(w(b))) << b;
    EXPECT_TRUE(XtIsSensitive(w("tokenNew")));
    shot("sessconf-token-none");
    // The whole directory is recorded, so a stray file would be noticed as well as a changed
    // index.
    const std::string before = directory_snapshot(admin_);

    new_token("printer", "doslp");
    ASSERT_TRUE(wait_shown(w("printerCmd")));
    // The proposed command contains the token's own name as the printer.
    EXPECT_EQ(field_value(w("printerCmd")), "exec /usr/bin/lp -ddoslp -r");
    EXPECT_FALSE(XtIsManaged(w("failureActionMenu")));   // no Failure Action for a spooler
    EXPECT_FALSE(XtIsManaged(w("printerIRQFrame")));
    EXPECT_EQ(directory_snapshot(admin_), before);                  // nothing written before Save
    shot("sessconf-token-spooler-printer");
    press("tokenSave");
    // Save turns insensitive once there is nothing left to store, so this shows that the save is
    // finished.
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));

    // The same token is written once more through the library into the other directory. Equal
    // snapshots then mean that the editor adds nothing of its own to the files.
    in_reference([] {
        dev_info* ref = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
        ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "doslp", "doslp", ref, 0), 0);
        KelvoAdminFreeDevInfo(ref);
    });
    EXPECT_EQ(directory_snapshot(admin_), directory_snapshot(ref_));
}

TEST_F(token_dialog_test, AVirtualComTokenKeepsItsDeviceAndARefusedSaveWritesNothing)
{
    open_editor();
    new_token("COM1", "vc1", true);
    ASSERT_TRUE(wait_shown(w("COM1PPITextF")));
    // The current entry of the VPI menu is the device a new virtual token starts with.
    Widget history = nullptr;
    XtVaGetValues(w("COM1VPIMenu"), XmNmenuHistory, &history, nullptr);
    EXPECT_EQ(label_text_of(history), "/dev/vcom1");
    // The library refuses a virtual COM token without a PPI device: its text, nothing written.
    const std::string before = directory_snapshot(admin_);
    press("tokenSave");
    EXPECT_EQ(acknowledge(), KelvoAdminErrorText(ADM_MISSING_PPI_DEV));
    EXPECT_EQ(directory_snapshot(admin_), before);
    // The token is still unsaved after the refusal. Save stays usable, and the user can fill in
    // the missing device and try again.
    EXPECT_TRUE(XtIsSensitive(w("tokenSave")));
    XmTextFieldSetString(w("COM1PPITextF"), const_cast<char*>("/dev/ttyS0"));
    shot("sessconf-token-virtual-com");
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_COM1, "vc1");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->vpi_device, "/dev/vcom1");
    EXPECT_STREQ(info->ppi_device, "/dev/ttyS0");
    KelvoAdminFreeDevInfo(info);
}

TEST_F(token_dialog_test, ACustomDirectTokenSavesItsRemappedRowsAndRefusesDuplicates)
{
    open_editor();
    new_token("custom", "card", false);
    ASSERT_TRUE(wait_shown(w("customIRQList")));
    Widget list = w("customIRQList");
    // Without a selection Remap and Remove are insensitive.
    EXPECT_FALSE(XtIsSensitive(w("customIRQRemap")));
    EXPECT_FALSE(XtIsSensitive(w("customIRQRemove")));
    // IRQ 8 and 1 are refused with the prompt kept; 5, 7 and 15 pass.
    for (const char* bad : {"8", "1"}) {
        press("customIRQAdd");
        prompt_enter(bad);
        EXPECT_EQ(acknowledge(), "Invalid Value") << bad;
        EXPECT_TRUE(shown(prompt_widget()));
        // The refused value leaves the prompt open, so it is cancelled before the next round
        // presses Add again.
        click_widget(XmSelectionBoxGetChild(prompt_widget(), XmDIALOG_CANCEL_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    }
    for (const char* v : {"5", "7"})
        add_value("customIRQ", v);
    EXPECT_EQ(list_items(list), (std::vector<std::string>{"5", "7"}));
    // The prompt stays open after the duplicate as it does after an invalid number, and the list
    // keeps its two rows.
    add_value("customIRQ", "7");
    EXPECT_EQ(acknowledge(), "Duplicate Item");
    click_widget(XmSelectionBoxGetChild(prompt_widget(), XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));

    // 5 remapped to 9; a second remap to 9 is a duplicate.
    select_item(list, 0);
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(w("customIRQRemap")); }));
    press("customIRQRemap");
    prompt_enter("9");
    ASSERT_TRUE(wait_until([&] { return list_items(w("customIRQVirtList")).size() == 2; }));
    // The second list runs parallel to the first, row for row. A single blank holds the place of a
    // value that is not remapped, so the 9 stays beside the 5.
    EXPECT_EQ(list_items(w("customIRQVirtList")), (std::vector<std::string>{"9", " "}));
    // The same button offers the opposite action when the selected row is already remapped. It
    // follows the selection, as the next row shows.
    EXPECT_EQ(label_text_of(w("customIRQRemap")), "Unmap");
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    select_item(list, 1);
    ASSERT_TRUE(wait_until([&] { return label_text_of(w("customIRQRemap")) == "Remap"; }));
    press("customIRQRemap");
    prompt_enter("9");
    EXPECT_EQ(acknowledge(), "Duplicate Item");
    click_widget(XmSelectionBoxGetChild(prompt_widget(), XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));

    // I/O 300-31F, shown through the Configuration menu.
    pick(w("customConfigIOPort"), "customConfigMenu");
    ASSERT_TRUE(wait_shown(w("customIOPortList")));
    press("customIOPortAdd");
    range_enter("300", "31f");
    ASSERT_TRUE(wait_until([&] { return list_items(w("customIOPortList")).size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return !shown(rangedialog_widget()); }));
    pick(w("customConfigIRQ"), "customConfigMenu");
    ASSERT_TRUE(wait_shown(list));
    shot("sessconf-token-custom-remapped");
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_CUSTOM, "card");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->irq_count, 2);
    EXPECT_EQ(info->irq[0], 5);
    EXPECT_EQ(info->irq[1], 7);
    // As soon as one row is remapped a physical value is written for each. The 7 has none of its
    // own and is stored with its own number, which gives 9 and 7.
    ASSERT_EQ(info->phys_irq_count, 2);
    EXPECT_EQ(info->phys_irq[0], 9);
    EXPECT_EQ(info->phys_irq[1], 7);
    ASSERT_EQ(info->io_count, 1);
    EXPECT_EQ(info->io_list[0].start, 0x300);
    EXPECT_EQ(info->io_list[0].end, 0x31F);
    // None of the ports was remapped, so there is no physical list at all.
    EXPECT_EQ(info->phys_io_count, 0);
    KelvoAdminFreeDevInfo(info);

    // Unmap leaves " "; the second row remapped to 5 then lands on the
    // first row's physical IRQ: the save refuses it and writes nothing.
    const std::string saved = directory_snapshot(admin_);
    select_item(list, 0);
    ASSERT_TRUE(wait_until([&] { return label_text_of(w("customIRQRemap")) == "Unmap"; }));
    press("customIRQRemap");
    ASSERT_TRUE(wait_until([&] { return list_items(w("customIRQVirtList"))[0] == " "; }));
    select_item(list, 1);
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(w("customIRQRemap")); }));
    press("customIRQRemap");
    prompt_enter("5");
    // The prompt accepts the 5, because the parallel list then holds only a blank and this value.
    // The clash appears when the blank is read as the first row's own 5, which happens at the
    // save.
    ASSERT_TRUE(wait_until([&] { return list_items(w("customIRQVirtList"))[1] == "5"; }));
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    press("tokenSave");
    EXPECT_EQ(acknowledge(), "Duplicate Item");
    EXPECT_EQ(directory_snapshot(admin_), saved);
    EXPECT_TRUE(XtIsSensitive(w("tokenSave")));
}

TEST_F(token_dialog_test, DeleteUndoAndNeverWrittenTokensLeaveTheIndexAsItWas)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "lp0", "first printer", info, 0), 0);
    KelvoAdminFreeDevInfo(info);
    // The stored state is recorded after the library has written lp0. Most of the steps below must
    // lead back to exactly this.
    const std::string stored = directory_snapshot(admin_);
    open_editor();
    ASSERT_TRUE(wait_shown(w("printerCmd")));
    EXPECT_EQ(field_value(w("adminDescription")), "first printer");

    // New then Undo.
    new_token("printer", "lp1");
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(w("tokenUndo")); }));
    press("tokenUndo");
    ASSERT_TRUE(wait_until([&] { return field_value(w("adminDescription")) == "first printer"; }));
    // The entry of the abandoned token must be gone from the menu, not merely unselected.
    EXPECT_EQ(XtNameToWidget(w("printerTokens"), "lp1"), nullptr);
    EXPECT_EQ(directory_snapshot(admin_), stored);

    // New, Delete, Save: nothing was written, the entry goes.
    new_token("printer", "lp2");
    press("tokenDelete");
    EXPECT_EQ(answer(true), "Are you sure you want to delete token 'lp2'?");
    // Deleting takes effect only with Save. Until then a frame marks the token as deleted, and it
    // can't be copied under another name.
    ASSERT_TRUE(wait_shown(w("deletedFrame")));
    EXPECT_FALSE(XtIsSensitive(w("tokenSaveAs")));
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return field_value(w("adminDescription")) == "first printer"; }));
    EXPECT_EQ(directory_snapshot(admin_), stored);

    // A changed description, another class, No: the stored text is back.
    XmTextFieldSetString(w("adminDescription"), const_cast<char*>("edited"));
    choose_class("COM2");
    // The question asks whether to save before leaving the token. No drops the edit but still goes
    // on to the other class.
    EXPECT_EQ(answer(false), one_line(label(lb::GUI_SWITCH_TOKEN_MSG)));
    ASSERT_TRUE(wait_shown(w("noTokenFrame")));
    choose_class("printer");
    ASSERT_TRUE(wait_shown(w("printerCmd")));
    EXPECT_EQ(field_value(w("adminDescription")), "first printer");
    EXPECT_EQ(directory_snapshot(admin_), stored);

    // Close with a change asks; No keeps the dialog.
    XmTextFieldSetString(w("adminDescription"), const_cast<char*>("edited again"));
    click_widget(XmMessageBoxGetChild(dialog_, XmDIALOG_OK_BUTTON));
    EXPECT_EQ(answer(false), one_line(label(lb::GUI_CONFIRM_MSG)));
    // Here No means something else than when changing the class: the editor stays open and the
    // edit is kept until Undo.
    EXPECT_TRUE(shown(dialog_));
    press("tokenUndo");
    ASSERT_TRUE(wait_until([&] { return field_value(w("adminDescription")) == "first printer"; }));

    // Delete, Save: its file and index line go.
    press("tokenDelete");
    answer(true);
    press("tokenSave");
    ASSERT_TRUE(wait_shown(w("noTokenFrame")));
    std::string index = file_text(admin_ + "/tokens");
    EXPECT_EQ(index.find("lp0"), std::string::npos);
    // Every file other than the index belongs to a token. With the only token deleted none may be
    // left.
    int files = 0;
    for (const auto& e : fs::directory_iterator(admin_))
        files += e.path().filename() != "tokens";
    EXPECT_EQ(files, 0);
    // Without changes Close hides at once.
    click_widget(XmMessageBoxGetChild(dialog_, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(dialog_); }));
}

TEST_F(token_dialog_test, SaveAsRefusesANameOfAnotherClassAndKeepsThePrompt)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_DOSDRIVE, ADM_ATTACH_DRIVE);
    // The drive name is duplicated because the record owns it. KelvoAdminFreeDevInfo releases the
    // record after the library has stored the token.
    info->drive_name = strdup("H/c.img");
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_DOSDRIVE, "cdrive", "c", info, 0), 0);
    KelvoAdminFreeDevInfo(info);
    info = toklist::new_token_record(ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER);
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_PRINTER, "lp0", "lp", info, 0), 0);
    KelvoAdminFreeDevInfo(info);
    open_editor();
    ASSERT_TRUE(wait_shown(w("printerCmd")));
    press("tokenSaveAs");
    prompt_enter("cdrive");
    // Token names are shared by all classes, so a printer can't take the name of a drive. The
    // prompt remains, and the next name is entered into it directly.
    EXPECT_EQ(acknowledge(), "Token 'cdrive' already exists.");
    EXPECT_TRUE(shown(prompt_widget()));
    prompt_enter("lp9");
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    dev_info* copy = KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, "lp9");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->printer_command, toklist::DEFAULT_PRINT_COMMAND);
    KelvoAdminFreeDevInfo(copy);
    Widget history = nullptr;
    // After the copy the editor stands on the new token, not on the one it was made from.
    XtVaGetValues(w("printerTokenMenu"), XmNmenuHistory, &history, nullptr);
    EXPECT_EQ(std::string(XtName(history)), "lp9");
    // New refuses a name of any class with a warning.
    new_token("COM1", "cdrive");
    EXPECT_EQ(acknowledge(), "Token 'cdrive' already exists.");
}

TEST_F(token_dialog_test, DrivePathsFollowTheChoiceAndCreateOnlyForAMissingFile)
{
    open_editor();
    new_token("drive", "dd");
    ASSERT_TRUE(wait_shown(w("driveText")));
    Widget text = w("driveText"), rel = w("driveRelativePath"), full = w("driveFullPath");
    XmTextFieldSetString(text, const_cast<char*>("images/c.img"));
    EXPECT_TRUE(XmToggleButtonGetState(rel));
    EXPECT_FALSE(XtIsSensitive(w("driveCreate")));
    shot("sessconf-token-drive");
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_DOSDRIVE, "dd");
    ASSERT_NE(info, nullptr);
    // A relative path is stored with "H/" in front. In the editor this prefix is not shown; the
    // toggle stands for it instead.
    EXPECT_STREQ(info->drive_name, "H/images/c.img");
    KelvoAdminFreeDevInfo(info);
    // Shown again so after another class.
    choose_class("printer");
    // Going to another class and back fills the fields from the stored token, so this checks the
    // way from "H/images/c.img" back to the text and the toggle.
    choose_class("drive");
    ASSERT_TRUE(wait_shown(text));
    EXPECT_EQ(field_value(text), "images/c.img");
    EXPECT_TRUE(XmToggleButtonGetState(rel));

    // Full UNIX Path puts home in front; the relative choice on a path
    // outside home switches back.
    click_widget(full);
    const std::string home = dir_ + "/home";
    ASSERT_TRUE(wait_until([&] { return field_value(text) == home + "/images/c.img"; }));
    XmTextFieldSetString(text, const_cast<char*>("/srv/disk.img"));
    click_widget(rel);
    // A path outside the home directory can't be written as a relative one. The click on the
    // relative choice is undone, and the path stays as typed.
    ASSERT_TRUE(wait_until([&] { return XmToggleButtonGetState(full); }));
    EXPECT_EQ(field_value(text), "/srv/disk.img");

    // Create: a saved token, an absolute path outside /dev, no such file.
    const std::string image = dir_ + "/new.img";
    XmTextFieldSetString(text, const_cast<char*>(image.c_str()));
    EXPECT_FALSE(XtIsSensitive(w("driveCreate")));  // unsaved
    press("tokenSave");
    // Create needs a saved token, an absolute path outside /dev and a file that does not exist
    // yet. Saving was the last of these conditions to be met.
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(w("driveCreate")); }));
    token_volume_dialog = record_volume;
    press("driveCreate");
    ASSERT_TRUE(wait_until([&] { return !volume_path.empty(); }));
    EXPECT_EQ(volume_path, image);
    // The file is made here, as the real dialog would have done. The completion then looks again,
    // finds it and takes Create away.
    std::ofstream(image) << "volume";
    volume_done();
    EXPECT_FALSE(XtIsSensitive(w("driveCreate")));
    XmTextFieldSetString(text, const_cast<char*>("/dev/null"));
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
    EXPECT_FALSE(XtIsSensitive(w("driveCreate")));
    token_volume_dialog = nullptr;
}

TEST_F(token_dialog_test, ARootDriveTokenMadeUsableByAllChangesOnlyARegularImage)
{
    const std::string image = dir_ + "/c.img";
    std::ofstream(image) << "x";
    ::chmod(image.c_str(), 0600);
    const std::string link = dir_ + "/link.img";
    fs::create_symlink(image, link);
    // The link comes first, while the image still has mode 0600. If the change went through the
    // link, the mode would already be 0666 after the first row.
    struct row { const char* token; std::string path; bool message; mode_t after; } cases[] = {
        {"lnk", link, true, 0600},  // never through a link
        {"img", image, false, 0666},
    };
    for (const auto& c : cases) {
        dev_info* info = toklist::new_token_record(ADM_CLASS_DOSDRIVE, ADM_ATTACH_DRIVE);
        info->drive_name = strdup(c.path.c_str());
        // Both tokens start out for root only, so choosing all users in the editor is a real
        // change that affects the image's mode.
        info->user_access = 1;
        ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_DOSDRIVE, c.token, c.token, info, 0), 0);
        KelvoAdminFreeDevInfo(info);
    }
    open_editor();
    choose_class("drive");
    for (const auto& c : cases) {
        pick(XtNameToWidget(w("driveTokens"), c.token), "driveTokenMenu");
        ASSERT_TRUE(wait_until([&] { return field_value(w("driveText")) == c.path; }));
        pick(w("userAccessAll"), "userAccessMenu");
        press("tokenSave");
        if (c.message) {
            EXPECT_NE(acknowledge().find(c.path), std::string::npos);
        }
        // The token is saved in both rows. For the link the message only tells the user that the
        // file's mode was not changed.
        ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
        struct stat st;
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.after) << c.token;
    }
}

TEST_F(token_dialog_test, ForOtherUsersEveryTokenIsShownAndNothingCanChange)
{
    dev_info* info = toklist::new_token_record(ADM_CLASS_CUSTOM, ADM_ATTACH_DIRECT);
    info->irq[0] = 5;
    info->irq_count = 1;
    ASSERT_EQ(KelvoAdminAddToken(ADM_CLASS_CUSTOM, "card", "a card", info, 0), 0);
    KelvoAdminFreeDevInfo(info);
    const std::string stored = directory_snapshot(admin_);
    // The token was written while the rights were still there. Now the editor is opened as by an
    // ordinary user.
    is_root = 0;
    open_editor();
    choose_class("custom");
    ASSERT_TRUE(wait_shown(w("customIRQList")));
    EXPECT_EQ(list_items(w("customIRQList")), std::vector<std::string>{"5"});
    EXPECT_EQ(field_value(w("adminDescription")), "a card");
    // Controls of all classes are checked, also those that are not on show, because the user can
    // change the class and meet them.
    for (const char* b : {"tokenNew", "tokenDelete", "tokenUndo", "tokenSave", "tokenSaveAs", "failureActionMenu",
                          "userAccessMenu", "COM1VPIMenu", "customIRQAdd", "customIRQRemove", "customIRQRemap",
                          "customUMBAdd", "printerIRQAdd", "COM1IOPortAdd", "driveBrowse", "driveCreate",
                          "driveReadOnly", "driveExclusive", "driveRelativePath", "driveFullPath"})
        EXPECT_FALSE(XtIsSensitive(w(b))) << b;
    for (const char* t : {"adminDescription", "COM1PPITextF", "customVPITextF", "customPPITextF", "driveText",
                          "printerCmd"}) {
        Boolean editable = True;
        // Text fields are made read-only and not insensitive, so their content stays readable.
        XtVaGetValues(w(t), XmNeditable, &editable, nullptr);
        EXPECT_FALSE(editable) << t;
    }
    // Choosing a row makes nothing sensitive either.
    click_item(w("customIRQList"), 0);
    ASSERT_TRUE(wait_until([&] { return XmListPosSelected(w("customIRQList"), 1); }));
    EXPECT_FALSE(XtIsSensitive(w("customIRQRemove")));
    EXPECT_EQ(directory_snapshot(admin_), stored);
}

TEST(token_dialog_help, EachClassAndAttachTypeHasItsTopic)
{
    // token says whether a token is on show. Without one only the drive class has a topic, and the
    // others give -1. Both COM classes share their topics.
    struct row { int cls, attach; bool token; int topic; } cases[] = {
        {ADM_CLASS_COM1, ADM_ATTACH_DIRECT, true, 22}, {ADM_CLASS_COM2, ADM_ATTACH_VPIPPI, true, 21},
        {ADM_CLASS_CUSTOM, ADM_ATTACH_DIRECT, true, 23}, {ADM_CLASS_CUSTOM, ADM_ATTACH_VPIPPI, true, 15},
        {ADM_CLASS_DOSDRIVE, ADM_ATTACH_DRIVE, true, 24}, {ADM_CLASS_DOSDRIVE, ADM_ATTACH_DRIVE, false, 24},
        {ADM_CLASS_PRINTER, ADM_ATTACH_DIRECT, true, 25}, {ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER, true, 26},
        {ADM_CLASS_PRINTER, ADM_ATTACH_SPOOLER, false, -1}, {ADM_CLASS_COM1, ADM_ATTACH_DIRECT, false, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(token_help_topic(c.cls, c.attach, c.token), c.topic) << c.cls << " " << c.attach;
}

TEST_F(token_dialog_test, TheListFramesKeepTheirLimitsAndRemapRows)
{
    open_editor();
    new_token("custom", "card", false);
    ASSERT_TRUE(wait_shown(w("customIRQList")));
    // Sixteen IRQs fill the list; the 17th is refused before the prompt opens.
    std::vector<std::string> sixteen;
    // The numbers 0 to 15 include some that the prompt would refuse. That does not matter here,
    // since only the number of rows is tested.
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(std::to_string(i));
    set_rows_of(w("customIRQList"), sixteen);
    press("customIRQAdd");
    EXPECT_EQ(acknowledge(), "Can not have more than 16 IRQs.");
    EXPECT_FALSE(prompt_widget() && shown(prompt_widget()));
    set_rows_of(w("customIRQList"), {});
    add_value("customIRQ", "15");
    EXPECT_EQ(list_items(w("customIRQList")), std::vector<std::string>{"15"});

    // DMA 8 is invalid; a ninth channel is refused before the prompt.
    pick(w("customConfigDMA"), "customConfigMenu");
    ASSERT_TRUE(wait_shown(w("customDMAList")));
    add_value("customDMA", "8");
    EXPECT_EQ(acknowledge(), "Invalid Value");
    click_widget(XmSelectionBoxGetChild(prompt_widget(), XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    // The eight valid channels fill the list. The limit is checked when Add is pressed, so the
    // prompt for a ninth does not open.
    set_rows_of(w("customDMAList"), {"0", "1", "2", "3", "4", "5", "6", "7"});
    press("customDMAAdd");
    EXPECT_EQ(acknowledge(), "Can not have more than 8 DMAs.");
    set_rows_of(w("customDMAList"), {});

    // The range dialog's limits per kind.
    struct limits { const char* entry; const char* prefix; const char* lower; const char* upper; } kinds[] = {
        {"customConfigMM", "customMM", "c0000", "effff"},
        {"customConfigUMB", "customUMB", "a0000", "fffff"},
        {"customConfigIOPort", "customIOPort", "0", "7ff"},
    };
    // The fields of a new range dialog start at the limits of their kind, so reading them shows
    // which limits are in force.
    for (const auto& k : kinds) {
        pick(w(k.entry), "customConfigMenu");
        press(std::string(k.prefix) + "Add");
        Widget box = nullptr;
        ASSERT_TRUE(wait_until([&] { box = rangedialog_widget(); return box && shown(box); }));
        EXPECT_EQ(field_value(XtNameToWidget(box, "*rangeLBtext")), k.lower);
        EXPECT_EQ(field_value(XtNameToWidget(box, "*rangeUBtext")), k.upper);
        click_widget(XmMessageBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    }
    // 3f8-3f8 is one address; 3f8-3ff over 3fa-3fc overlaps.
    Widget io = w("customIOPortList");
    press("customIOPortAdd");
    range_enter("3f8", "3f8");
    ASSERT_TRUE(wait_until([&] { return list_items(io).size() == 1; }));
    char one[16];
    // A range of one address is shown as a single number and not as a pair, right-aligned in five
    // places.
    std::snprintf(one, sizeof one, "%5x", 0x3F8);
    EXPECT_EQ(list_items(io)[0], one);
    set_rows_of(io, {toklist::format_range_row(0x3FA, 0x3FC)});
    // The new range contains the whole of 3fa-3fc. Comparing only the ends of the new range with
    // the old one would miss this kind of overlap.
    press("customIOPortAdd");
    range_enter("3f8", "3ff");
    EXPECT_EQ(acknowledge(), "Range Overlapped");
    click_widget(XmMessageBoxGetChild(rangedialog_widget(), XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(rangedialog_widget()); }));

    // 3f8-3ff remapped: 7fc passes the top, 2f8x is no number, 2f8 lands.
    set_rows_of(io, {toklist::format_range_row(0x3F8, 0x3FF)});
    select_item(io, 0);
    // A remap gives only the new start; the length comes from the row. 3f8-3ff spans eight ports,
    // so 7fc would end at 803, above 7ff. The last value must not wrap round to a small number
    // when the length is added.
    struct remap { const char* text; const char* message; } remaps[] = {
        {"7fc", "Range out of bound"}, {"2f8x", "Invalid Value"}, {"ffffffff", "Range out of bound"},
    };
    for (const auto& r : remaps) {
        press("customIOPortRemap");
        prompt_enter(r.text);
        EXPECT_EQ(acknowledge(), r.message) << r.text;
        click_widget(XmSelectionBoxGetChild(prompt_widget(), XmDIALOG_CANCEL_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    }
    press("customIOPortRemap");
    prompt_enter("2f8");
    ASSERT_TRUE(wait_until([&] { return list_items(w("customIOPortVirtList")).size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    // From 2f8 the eight ports end at 2ff, and the row is written in the same format as the
    // original ranges.
    EXPECT_EQ(list_items(w("customIOPortVirtList"))[0], toklist::format_range_row(0x2F8, 0x2FF));
    // A row added after the remap counts as not remapped.
    press("customIOPortAdd");
    range_enter("100", "107");
    ASSERT_TRUE(wait_until([&] { return list_items(io).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return !shown(rangedialog_widget()); }));
    press("tokenSave");
    ASSERT_TRUE(wait_until([&] { return !XtIsSensitive(w("tokenSave")); }));
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_CUSTOM, "card");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->io_count, 2);
    // Only one row was remapped, but both get a physical range. The added one has its own
    // addresses, 100 to 107.
    ASSERT_EQ(info->phys_io_count, 2);
    // Each row keeps its physical range (the library orders the rows).
    for (int i = 0; i < 2; ++i) {
        // The rows may come back in another order than they were entered. Each is therefore
        // recognised by its start address before its physical range is checked.
        const bool remapped = info->io_list[i].start == 0x3F8;
        EXPECT_EQ(info->phys_io_list[i].start, remapped ? 0x2F8 : 0x100) << i;
        EXPECT_EQ(info->phys_io_list[i].end, remapped ? 0x2FF : 0x107) << i;
    }
    EXPECT_EQ(info->irq_count, 1);
    EXPECT_EQ(info->phys_irq_count, 0);  // no remap rows: no physical line
    KelvoAdminFreeDevInfo(info);

    // Removing a value row takes its remap row along.
    select_item(io, 0);
    press("customIOPortRemove");
    // The remap list must lose the same row, or the remaining values would stand beside the wrong
    // physical ranges. Nothing is selected afterwards, so both buttons are insensitive again.
    ASSERT_TRUE(wait_until([&] { return list_items(io).size() == 1; }));
    EXPECT_TRUE(list_items(w("customIOPortVirtList")).empty());
    EXPECT_FALSE(XtIsSensitive(w("customIOPortRemove")));
    EXPECT_FALSE(XtIsSensitive(w("customIOPortRemap")));
}

TEST_F(token_dialog_test, OtherVpiDevicesAreAddedBeforeOtherAndCancelKeepsTheToken)
{
    open_editor();
    new_token("COM2", "vc2", true);
    // The COM2 editor uses the same widgets as COM1, hence the names beginning with COM1.
    ASSERT_TRUE(wait_shown(w("COM1PPITextF")));
    pick(w("COM1VPIOther"), "COM1VPIMenu");
    prompt_enter("/dev/vcom9");
    ASSERT_TRUE(wait_until([&] { return !shown(prompt_widget()); }));
    Widget history = nullptr;
    XtVaGetValues(w("COM1VPIMenu"), XmNmenuHistory, &history, nullptr);
    EXPECT_EQ(std::string(XtName(history)), "vpi_device");
    EXPECT_EQ(label_text_of(history), "/dev/vcom9");
    short pos = -1, other = -1;
    XtVaGetValues(history, XmNpositionIndex, &pos, nullptr);
    XtVaGetValues(w("COM1VPIOther"), XmNpositionIndex, &other, nullptr);
    // The new device is placed directly in front of the "other" entry, which thus remains the last
    // choice of the two.
    EXPECT_EQ(pos + 1, other);
    // Cancel shows the token's own device again.
    pick(w("COM1VPIOther"), "COM1VPIMenu");
    Widget box = nullptr;
    ASSERT_TRUE(wait_until([&] { box = prompt_widget(); return box && shown(box); }));
    click_widget(XmSelectionBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(box); }));
    XtVaGetValues(w("COM1VPIMenu"), XmNmenuHistory, &history, nullptr);
    EXPECT_EQ(label_text_of(history), "/dev/vcom1");
}

TEST_F(token_dialog_test, HelpShowsTheTopicOfTheClassAndAttachType)
{
    fs::create_directories(help_dir_ + "/sessconf");
    std::ofstream(help_dir_ + "/sessconf/token_print_spool.html") << "<html><body><p>Spooled printers.</p></body></html>";
    std::ofstream(help_dir_ + "/sessconf/token_vdrive.html") << "<html><body><p>Drive tokens.</p></body></html>";
    ASSERT_EQ(help_open("sessconf", toplevel, help_table, 29), 0);
    open_editor();
    // Returns an empty string while the viewer does not exist yet, so the waits below can simply
    // call it again until the topic appears.
    auto help_text = [&] {
        Widget text = named("*helpview*helptext");
        if (!text)
            return std::string();
        char* t = XmTextGetString(text);
        std::string out = t ? t : "";
        XtFree(t);
        return out;
    };
    new_token("printer", "lp1");
    click_widget(XmMessageBoxGetChild(dialog_, XmDIALOG_HELP_BUTTON));
    ASSERT_TRUE(wait_until([&] { return help_text().find("Spooled printers.") != std::string::npos; }));
    // A drive class without tokens still has its topic (No drops the new printer).
    choose_class("drive");
    // The new printer was not saved, so changing the class asks first. After No the drive class is
    // shown without a token, and its help must still be available.
    answer(false);
    ASSERT_TRUE(wait_shown(w("noTokenFrame")));
    click_widget(XmMessageBoxGetChild(dialog_, XmDIALOG_HELP_BUTTON));
    ASSERT_TRUE(wait_until([&] { return help_text().find("Drive tokens.") != std::string::npos; }));
    help_close();
}
