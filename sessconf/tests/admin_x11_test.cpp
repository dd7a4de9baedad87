// The administration and installation dialogs built from the program's
// library in this process on a private X server, driven by real input,
// with the outside programs' stand-ins (tests/e2e/standins) at paths of
// their own: real editing children with real line-end conversion, the CD
// search through the mounter and the search script, the loads and image
// builds in a real xterm.
#include <gtest/gtest.h>

#include "motif_fixture.h"

#include "admin.h"
#include "capture_output.h"
#include "commands.h"
#include "config_list.h"
#include "fonts_help.h"
#include "formutil.h"
#include "labels.h"
#include "library_fixtures.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/msgtext.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace kelvo::x11;
using namespace sessconf_test;

// Kept at file scope because the library is handed its address in SetUp. Tests change single
// fields later, such as xterm, and expect the running program to use them. Its pointers borrow
// from strings in the fixture, so the override is dropped in TearDown before those strings go.
kelvo::fixed_paths admin_paths;
// -1 means the callback has not run. A test that passes volume_done sets it back to -1 first, so
// that a 0 from an earlier test is not taken for its own success.
int volume_done_status = -1;
void volume_done(int status) { volume_done_status = status; }

// Builds a scratch tree and points the library at it through environment variables and
// admin_paths, then starts the toolkit and joins every wake source into one descriptor. Tests
// drive the dialogs, wait with wait_until, and check the programs' records. A test sets its
// variables before the action that starts a child, since the child inherits them then.
class admin_x11 : public motif_test {
protected:
    void SetUp() override
    {
        motif_test::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The process id keeps test processes running side by side apart. Whatever an earlier
        // process with the same id left is removed first, since old records would upset the exact
        // counts below.
        dir_ = "/tmp/sessconfa" + std::to_string(getpid());
        fs::remove_all(dir_);
        home_ = dir_ + "/home";
        var_ = dir_ + "/var";
        fs::create_directories(home_ + "/.kelvo");
        fs::create_directories(var_ + "/dosroot");
        fs::create_directories(dir_ + "/cdrom");
        fs::create_directories(dir_ + "/guest");
        usr_ = SESSCONF_STANDIN_USR;
        setenv("HOME", home_.c_str(), 1);
        setenv("KELVO_ROOT_HOME", home_.c_str(), 1);
        setenv("VARKELVO", var_.c_str(), 1);
        setenv("STATICKELVO", (usr_ + "/lib/kelvo").c_str(), 1);
        setenv("STANDIN_LIB", (usr_ + "/lib/kelvo").c_str(), 1);
        setenv("STANDIN_RECORD", (dir_ + "/record").c_str(), 1);
        setenv("GUESTSETUP_DIR", (dir_ + "/guest").c_str(), 1);
        // These are set by single tests and not cleared in TearDown. Left over, one would make the
        // next test's child wait on a FIFO that is gone, or fail for no visible reason.
        for (const char* v : {"DTPAD_APPEND", "DTPAD_STATUS", "DTPAD_HOLD", "IMAGEBUILD_HOLD", "MEDIAIMPORT_HOLD",
                              "DISCMOUNT_FAIL_ONCE"})
            unsetenv(v);
        // Has to follow the environment changes above. A test that changes STATICKELVO later makes
        // the same call again.
        kelvo::settings_reset_for_tests();
        // Starts from the current paths so that a field not replaced below, such as xterm, keeps
        // its normal value.
        admin_paths = kelvo::paths();
        textfix_ = usr_ + "/lib/kelvo/textfix";
        dtpad_ = usr_ + "/dt/bin/dtpad";
        guestsetup_ = usr_ + "/bin/guestsetup";
        mediaimport_ = usr_ + "/bin/mediaimport";
        imagebuild_ = usr_ + "/bin/imagebuild";
        cdrom_ = dir_ + "/cdrom";
        // Each field only borrows the characters of a member string. Assigning to that member
        // later would leave the field dangling, which is why recording_xterm() fills xterm_ before
        // it takes the pointer.
        admin_paths.textfix = textfix_.c_str();
        admin_paths.desk_editor = dtpad_.c_str();
        admin_paths.guestsetup = guestsetup_.c_str();
        admin_paths.mediaimport = mediaimport_.c_str();
        admin_paths.imagebuild = imagebuild_.c_str();
        admin_paths.cdrom_dir = cdrom_.c_str();
        kelvo::kelvo_paths_override(&admin_paths);
        // is_root is a plain global of the program that the tests set at will to play root or an
        // ordinary user. The value found here goes back in TearDown.
        saved_root_ = is_root;
        startup_fatal = 0;

        // The stand-ins' windows open on the test's server.
        setenv("DISPLAY", display_name().c_str(), 1);
        // DISPLAY must be set by now, and xt_dpy and completion_fd() are used only after this
        // call.
        start_toolkit();
        if (HasFatalFailure())
            return;
        // Wake on the toolkit's connection and on the reaper's completions
        // alike: a child's end may bring no X traffic.
        wake_fd_ = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(wake_fd_, 0);
        // ... and on the stand-ins' records: they write files, not X requests.
        notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(notify_fd_, 0);
        // inotify does not descend into subdirectories: a change under home or var alone gives no
        // wake-up through this watch.
        ASSERT_GE(inotify_add_watch(notify_fd_, dir_.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE), 0);
        for (int fd : {ConnectionNumber(xt_dpy), completion_fd(), notify_fd_}) {
            ASSERT_GE(fd, 0);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            ASSERT_EQ(epoll_ctl(wake_fd_, EPOLL_CTL_ADD, fd, &ev), 0);
        }
        // An epoll descriptor can itself be polled and is readable while any of its members is, so
        // the fixture can sleep on this one descriptor for all three sources.
        pump_fd = wake_fd_;
        // One turn of the event loop, never sleeping: it empties the notifications, then handles
        // whatever the toolkit has pending.
        pump = [this] {
            char buf[4096];
            // The contents do not matter, only that the queue is emptied. The epoll set is
            // level-triggered, so unread notifications would keep it readable and turn each wait
            // into a busy loop.
            while (read(notify_fd_, buf, sizeof buf) > 0) {
            }
            // Requests still in the output buffer must reach the server before their answers can
            // arrive. The second flush below does the same for requests made by the handlers that
            // just ran.
            XFlush(XtDisplay(toplevel));
            while (XtAppPending(app_context))
                XtAppProcessEvent(app_context, XtIMAll);
            XFlush(XtDisplay(toplevel));
        };
        // A parent that is not toplevel: a load done over it does not end the test.
        holder_ = XtVaAppCreateShell("holder", "kelvo", topLevelShellWidgetClass, xt_dpy, XmNwidth, 10, XmNheight,
                                     10, XmNmappedWhenManaged, False, nullptr);
        // Realized but not mapped: the shell has a window for the dialogs to belong to, yet does
        // not appear on the screen.
        XtRealizeWidget(holder_);
    }
    void TearDown() override
    {
        // Comes first, while the dialogs and the toolkit's connection still exist.
        save_failure_screenshot();
        // Nothing of ours may outlive the test: release every hold.
        for (const std::string& f : holds_)
            release(f, false);
        // The children have to be counted out while the toolkit still runs, because their ends are
        // noticed through the pump. The wait is bounded, so a stuck child cannot block the whole
        // run.
        wait_until([] { return pending_command_count() == 0 && running_editor_count() == 0; }, 10);
        stop_toolkit();
        // The descriptors are still -1 when SetUp stopped early.
        if (wake_fd_ >= 0)
            close(wake_fd_);
        if (notify_fd_ >= 0)
            close(notify_fd_);
        is_root = saved_root_;
        startup_fatal = 0;
        // Must happen before the fixture is destroyed, because the paths in admin_paths point into
        // its strings.
        kelvo::kelvo_paths_override(nullptr);
        for (const char* v : {"VARKELVO", "STATICKELVO", "STANDIN_LIB", "STANDIN_RECORD", "GUESTSETUP_DIR"})
            unsetenv(v);
        kelvo::settings_reset_for_tests();
        // dir_ is still empty when SetUp returned before choosing it.
        if (!dir_.empty())
            fs::remove_all(dir_);
        motif_test::TearDown();
    }

    // The leading asterisk in the paths used here matches at any depth below top. No match gives
    // null, and several waits rely on that while a dialog does not exist yet.
    Widget named_in(Widget top, const char* path) { return XtNameToWidget(top, path); }
    // The message dialog on the screen (its parent may be any shell).
    Widget message_box()
    {
        return dialog_in_shell([](const std::string& c) { return c == "message_shell"; });
    }
    // The message's text once it shows, its line ends left out (a compound
    // string keeps none).
    std::string wait_message()
    {
        Widget msg = nullptr;
        // Looked up anew on each turn, as the dialog may only be created while waiting. On a
        // timeout the caller gets a text that equals no expected message, so its comparison fails
        // readably.
        if (!wait_until([&] { msg = message_box(); return msg && shown(msg); }))
            return "(no message)";
        return message_text(msg);
    }
    // The message's OK would end the program once startup_fatal is set.
    void dismiss_message_keeping_program()
    {
        // Cleared before the click, because the OK callback runs during it.
        startup_fatal = 0;
        dismiss_message();
    }
    void dismiss_message()
    {
        // Does nothing when no message is up. Otherwise it waits until the dialog is gone, so that
        // the next wait_message() cannot pick up the old text.
        Widget msg = message_box();
        if (msg && shown(msg)) {
            click_widget(XmMessageBoxGetChild(msg, XmDIALOG_OK_BUTTON));
            wait_until([&] { return !shown(msg); });
        }
    }
    // The question dialog on the screen: Yes or No.
    bool answer(bool yes)
    {
        // Returns false when no question appears, so callers assert on it. The text is saved
        // before the click, since the dialog goes away with the answer.
        Widget q = wait_dialog_in_shell([](const std::string& c) { return c == "question_shell"; });
        if (!q)
            return false;
        question_text_ = message_text(q);
        click_widget(XmMessageBoxGetChild(q, yes ? XmDIALOG_OK_BUTTON : XmDIALOG_CANCEL_BUTTON));
        return true;
    }
    std::vector<std::vector<std::string>> records(const std::string& program)
    {
        // One entry for each recorded call in order, each the list of its arguments: the first
        // line-end conversion, for example, is {"dos2unix", file, temp}. Comparing whole lists
        // therefore checks the number of calls as well.
        return standin_records(dir_ + "/record", program);
    }
    // A FIFO a stand-in reads before it ends; release() lets it go.
    std::string hold(const char* variable)
    {
        // The variable's name doubles as the file name, so hold("DTPAD_HOLD") makes
        // dir_/DTPAD_HOLD. Call it before the child is started, or the child does not see the
        // variable.
        const std::string f = dir_ + "/" + variable;
        mkfifo(f.c_str(), 0600);
        setenv(variable, f.c_str(), 1);
        holds_.push_back(f);
        return f;
    }
    // The stand-in has recorded its call and is about to open the FIFO: a
    // blocking open meets it there. At the end of a test nothing may block.
    void release(const std::string& fifo, bool wait_for_reader = true)
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, and the
        // negative descriptor is skipped. That lets TearDown go through all holds again, including
        // those a test has already released.
        const int fd = open(fifo.c_str(), O_WRONLY | (wait_for_reader ? 0 : O_NONBLOCK));
        if (fd >= 0) {
            (void)!write(fd, "go\n", 3);
            close(fd);
        }
    }
    // Wait until a stand-in has recorded a call (it is then holding).
    bool wait_record(const std::string& program, std::size_t count = 1)
    {
        // Asks for at least count records, so a call that arrives between two looks cannot be
        // missed. Tests that need an exact number compare the size afterwards.
        return wait_until([&] { return records(program).size() >= count; });
    }
    // An xterm that records its arguments and runs what follows -e.
    void recording_xterm()
    {
        // The script drops everything up to and including -e and then replaces itself with the
        // command. The program thus sees the command's own exit status, and no terminal window
        // opens.
        xterm_ = dir_ + "/xterm";
        write_file(xterm_, "#!/bin/sh\n. \"$STANDIN_LIB/standin-record.sh\"\nstandin_record xterm \"$@\"\n"
                           "while [ $# -gt 0 ] && [ \"$1\" != -e ]; do shift; done\nshift\nexec \"$@\"\n",
                   0755);
        admin_paths.xterm = xterm_.c_str();
    }
    void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        // Missing parent directories are made too, so a test can name a nested path such as
        // home/.kelvo/win.cfd directly.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        // The stream creates the file under the process's umask, so the exact mode has to be set
        // afterwards. The temporary stream is already closed and its text written by then.
        chmod(path.c_str(), mode);
    }

    std::string dir_, home_, var_, usr_, cdrom_;
    std::string textfix_, dtpad_, guestsetup_, mediaimport_, imagebuild_;
    std::string question_text_, xterm_;
    // FIFOs made by hold(), kept so that TearDown can free a child still waiting when a test fails
    // halfway.
    std::vector<std::string> holds_;
    Widget holder_ = nullptr;
    int saved_root_ = 0;
    int wake_fd_ = -1;
    int notify_fd_ = -1;
};

// --- startup files -------------------------------------------------------------------

TEST_F(admin_x11, EditingTheSystemAutoexecKeepsCrLfAndHasTheEdit)
{
    // The system-wide startup files are looked for in dosroot under VARKELVO, which SetUp points
    // at var_.
    const std::string file = var_ + "/dosroot/autoexec.bat";
    write_file(file, "@ECHO OFF\r\nPATH C:\\DOS\r\n");
    // The line the editor adds to its copy. It must turn up in the real file with CR LF, although
    // the editor works on host line ends.
    setenv("DTPAD_APPEND", "SET TEMP=C:\\TMP", 1);
    is_root = 1;
    Widget dialog = create_startupdialog(toplevel);
    ASSERT_TRUE(wait_shown(dialog));
    EXPECT_TRUE(XtIsSensitive(named("*startupAutoexec")));
    save_screenshot(where(XtParent(dialog)), "sessconf-startup-files");
    click_widget(named("*startupAutoexec"));
    ASSERT_TRUE(wait_until([] { return running_editor_count() == 0; }));
    EXPECT_FALSE(shown(dialog));
    EXPECT_EQ(file_text(file), "@ECHO OFF\r\nPATH C:\\DOS\r\nSET TEMP=C:\\TMP\r\n");
    // The four steps in order, on one copy in the home directory that is gone afterwards.
    auto fix = records("textfix");
    // Exactly two conversions: out to the copy, then back over the original. The copy's name is
    // not known beforehand, so it is taken from the first call and must reappear in the second and
    // in the editor's argument.
    ASSERT_EQ(fix.size(), 2u);
    const std::string temp = fix[0][2];
    EXPECT_EQ(fix[0], (std::vector<std::string>{"dos2unix", file, temp}));
    EXPECT_EQ(fix[1], (std::vector<std::string>{"unix2dos", temp, file}));
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(home_));
    EXPECT_EQ(fs::path(temp).filename().string().substr(0, 3), "edt");
    EXPECT_EQ(records("dtpad"), (std::vector<std::vector<std::string>>{{temp}}));
    // The copy is readable and writable by its owner alone while it is being edited.
    EXPECT_EQ(records("dtpad-mode"), (std::vector<std::vector<std::string>>{{"600"}}));
    // The editor saw host line ends.
    ASSERT_EQ(records("dtpad-saw").size(), 1u);
    EXPECT_EQ(records("dtpad-saw")[0][0].find("\\r"), std::string::npos) << records("dtpad-saw")[0][0];
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(shown_message_count(), 0);
}

TEST_F(admin_x11, AFailingStepIsReportedWithItsStatusAndLeavesTheFile)
{
    const std::string file = var_ + "/dosroot/config.sys";
    write_file(file, "FILES=30\r\n");
    setenv("DTPAD_APPEND", "BUFFERS=9", 1);
    setenv("DTPAD_STATUS", "7", 1);
    // With no path given, the number picks the file: in these tests 1 is the system-wide
    // autoexec.bat, 3 the system-wide config.sys and 4 the personal config.sys. With 5 the path
    // argument itself is used.
    edit_file(holder_, 3, nullptr);
    EXPECT_EQ(wait_message(), one_line("Error editing file: 7\n"));
    EXPECT_EQ(running_editor_count(), 0);
    EXPECT_EQ(file_text(file), "FILES=30\r\n");
    // Only the conversion to the copy ran. After the editor's status 7 the way back is skipped,
    // which is why BUFFERS=9 does not reach the file.
    EXPECT_EQ(records("textfix").size(), 1u);
    dismiss_message();
}

TEST_F(admin_x11, ANewPersonalConfigSysIsCreatedWith0644UnderUmask022)
{
    const std::string pers = dir_ + "/pers";
    fs::create_directories(pers);
    session_config* cfg = KelvoConfigNew("mine");
    ASSERT_NE(cfg, nullptr);
    // The personal config.sys lies in the directory behind the personal drive. Drives are indexed
    // by letter, so 'h' is entry 7.
    cfg->personaldrive = 'h';
    cfg->drives['h' - 'a'].kind = DRIVE_UNIX;
    cfg->drives['h' - 'a'].location = strdup(pers.c_str());
    edited_config = cfg;
    // The umask belongs to the whole process, so the old value is kept and put back after the
    // answer. Under 022 a file created with 0666 comes out as 0644.
    const mode_t old = umask(022);
    edit_file(holder_, 4, nullptr);
    ASSERT_TRUE(answer(true));
    umask(old);
    EXPECT_EQ(question_text_, "The file \"" + pers + "/config.sys\" does not exist, do you want to create it?");
    ASSERT_TRUE(wait_until([] { return running_editor_count() == 0; }));
    struct stat st;
    ASSERT_EQ(stat((pers + "/config.sys").c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(records("dtpad").size(), 1u);
    // The library's global must let go of the configuration before it is freed.
    edited_config = nullptr;
    KelvoConfigFree(cfg);
}

TEST_F(admin_x11, DevicesAndPipesAreNeverEdited)
{
    const std::string fifo = dir_ + "/fifo";
    mkfifo(fifo.c_str(), 0666);
    // Neither is a regular file. The FIFO has no writer, so a plain blocking open for reading
    // would hang here instead of giving the message.
    for (const std::string& path : {std::string("/dev/null"), fifo}) {
        SCOPED_TRACE(path);
        edit_file(holder_, 5, path.c_str());
        EXPECT_EQ(wait_message(), one_line("Can't read file \"" + path + "\"."));
        dismiss_message();
    }
    // Checked once for both paths: the refusal comes before any conversion is started.
    EXPECT_TRUE(records("textfix").empty());
    EXPECT_EQ(running_editor_count(), 0);
}

TEST_F(admin_x11, ANewFileIsNeverCreatedThroughALink)
{
    // A dangling link looks like a missing file; creating it must not
    // create what it points to.
    const std::string link = dir_ + "/autoexec.bat";
    fs::create_symlink(dir_ + "/elsewhere", link);
    edit_file(holder_, 5, link.c_str());
    // The link's target does not exist, so the question is the same as for a missing file. The
    // refusal comes only after Yes, when the file is to be created.
    ASSERT_TRUE(answer(true));
    EXPECT_EQ(wait_message(), one_line("Can't create file \"" + link + "\"."));
    dismiss_message();
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
    EXPECT_TRUE(records("dtpad").empty());
}

TEST_F(admin_x11, TheSystemButtonsAreSensitiveForRootOrWhenTheFileExists)
{
    write_file(var_ + "/dosroot/autoexec.bat", "REM\r\n");
    struct row {
        int root;
        // Only autoexec.bat exists. An ordinary user therefore gets that button alone, while root
        // gets both, since root may create the missing config.sys.
        bool auto_sensitive, config_sensitive;
    } rows[] = {{0, true, false}, {1, true, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.root);
        is_root = r.root;
        // Created again for each row, after is_root has changed, so the buttons are set for the
        // new user.
        Widget dialog = create_startupdialog(holder_);
        ASSERT_TRUE(wait_shown(dialog));
        EXPECT_EQ(XtIsSensitive(named_in(dialog, "*startupAutoexec")) == True, r.auto_sensitive);
        EXPECT_EQ(XtIsSensitive(named_in(dialog, "*startupConfigsys")) == True, r.config_sensitive);
        XtUnmanageChild(dialog);
    }
    // Without VARKELVO's value there is no system-wide path at all.
    editStartupFile(6, nullptr);
    EXPECT_EQ(current_startup_path(), "");
    // A path of 1024 characters is not cut short: the current path stays empty, so a different,
    // truncated file can never be edited by mistake.
    editStartupFile(5, std::string(1024, 'a').c_str());
    EXPECT_EQ(current_startup_path(), "");
}

TEST_F(admin_x11, AnEditorEndingWhileABackgroundCommandRunsLeavesBothCompletions)
{
    is_root = 1;
    const std::string file = var_ + "/dosroot/autoexec.bat";
    write_file(file, "REM\r\n");
    // Both children are held so that the test decides the order of their ends: the editor first,
    // while the image build is still running.
    const std::string editor = hold("DTPAD_HOLD");
    const std::string image = hold("IMAGEBUILD_HOLD");
    Widget admin = create_admindialog(holder_);
    ASSERT_TRUE(wait_shown(admin));
    Widget idialog = create_imagedialog(admin);
    ASSERT_TRUE(wait_shown(idialog));
    click_widget(XmMessageBoxGetChild(idialog, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_record("imagebuild"));
    EXPECT_FALSE(XtIsSensitive(admin));
    edit_file(holder_, 1, nullptr);
    ASSERT_TRUE(wait_record("dtpad"));
    release(editor);
    ASSERT_TRUE(wait_until([] { return running_editor_count() == 0; }));
    // The editor's end must not be taken for the end of the image build, so the administration
    // dialog stays insensitive until the build itself finishes.
    EXPECT_FALSE(XtIsSensitive(admin));
    release(image);
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(admin) == True; }));
    EXPECT_EQ(pending_command_count(), 0);
    EXPECT_EQ(shown_message_count(), 0);
}

// --- the administration dialog -----------------------------------------------------------

TEST_F(admin_x11, CreateImagesNeedsRootAndCloseShowsTheListAgain)
{
    Widget list = create_config_list(nullptr);
    ASSERT_TRUE(wait_shown(list));
    // The list is hidden but still exists, as it is when one of its entries has opened another
    // dialog.
    XtUnmanageChild(list);
    // What the list's OK does for its first fixed entry.
    is_root = 0;
    // The entry's label is passed where a configuration name would go. The call opens the
    // administration dialog as a side effect and returns null, so the dialog has to be found by
    // name.
    EXPECT_EQ(create_maindialog(nullptr, label(lb::GUI_SYSTEM_OPTION_STR)), nullptr) << "no main dialog for it";
    Widget admin = named("*admindialog");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(wait_shown(admin));
    save_screenshot(where(XtParent(admin)), "sessconf-administration");
    click_widget(named_in(admin, "*createImage"));
    EXPECT_EQ(wait_message(), one_line("You must be root to perform this operation."));
    // The refusal comes before the image dialog is even created, not merely before it is shown.
    EXPECT_EQ(named("*imagedialog"), nullptr);
    dismiss_message();
    click_widget(XmMessageBoxGetChild(admin, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(admin) && shown(list); }));
    // Opened otherwise, its close shows nothing further.
    XtUnmanageChild(list);
    // The return value is not needed: the same widget is used again, so the pointer found earlier
    // is waited on.
    create_admindialog(holder_);
    ASSERT_TRUE(wait_shown(admin));
    click_widget(XmMessageBoxGetChild(admin, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return !shown(admin); }));
    EXPECT_FALSE(XtIsManaged(list));
}

// --- volumes and images ---------------------------------------------------------------------

TEST_F(admin_x11, AVolumeIsMadeUnderTheHomeDirectoryWithTheChosenSizeAllocationAndMode)
{
    is_root = 0;
    volume_done_status = -1;
    // H/ stands for the home directory. The dialog shows the name as given, while the volume is
    // made at the expanded path, here home_/vol/disk1.img.
    Widget part = create_partdialog(holder_, "H/vol/disk1.img", 0, volume_done);
    ASSERT_TRUE(wait_shown(part));
    EXPECT_EQ(xmstring_value(named_in(part, "*partLabel"), XmNlabelString), "Volume: H/vol/disk1.img");
    EXPECT_TRUE(XmToggleButtonGetState(named_in(part, "*partPermNone")));
    Widget scale = named_in(part, "*partScale");
    Widget inc = named_in(part, "*partArrowInc");
    // Each click adds one and the scale starts at 8, so twelve clicks give 20.
    for (int i = 0; i < 12; ++i)
        click_widget(inc);
    int value = 0;
    ASSERT_TRUE(wait_until([&] { XmScaleGetValue(scale, &value); return value == 20; })) << value;
    click_widget(named_in(part, "*partReserveSpace"));
    click_widget(named_in(part, "*partPermRO"));
    ASSERT_TRUE(wait_until([&] { return XmToggleButtonGetState(named_in(part, "*partPermRO")) == True; }));
    save_screenshot(where(XtParent(part)), "sessconf-volume");
    click_widget(XmMessageBoxGetChild(part, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_until([&] { return volume_done_status == 0; }));
    const std::string made = home_ + "/vol/disk1.img";
    // The -s comes from the reserve-space button. The size is passed in units of 1 MiB, so 20 must
    // give a file of 20 << 20 = 20971520 bytes.
    EXPECT_EQ(records("volmaker"), (std::vector<std::vector<std::string>>{{"-s", made, "20"}}));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20 << 20);
    // st_blocks counts units of 512 bytes, so 20 MiB needs at least 40960 of them. A sparse file
    // would have the right st_size but fail here.
    EXPECT_GE(st.st_blocks * 512, 20 << 20);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(wait_until([&] { return !shown(part); }));
}

TEST_F(admin_x11, ThePermissionPresetFollowsTheUnexpandedPathAndTheUser)
{
    write_file(dir_ + "/ro.img", "x", 0644);
    write_file(dir_ + "/rw.img", "x", 0666);
    write_file(dir_ + "/none.img", "x", 0600);
    // The unexpanded path is looked at as given: relative names are not
    // found from here, whatever is in the home directory.
    write_file(home_ + "/h.img", "x", 0644);
    // A path that is not found gives no access for an ordinary user and read-write for root. An
    // existing file's mode decides otherwise: 0644 gives RO, 0666 RW and 0600 none. The h.img row
    // would give RO if the copy in the home directory were looked at, so None shows that it was
    // not.
    struct row {
        std::string path;
        int root;
        const char* chosen;
    } rows[] = {
        {"H/new.img", 0, "partPermNone"},  {"H/new.img", 1, "partPermRW"},
        {dir_ + "/ro.img", 0, "partPermRO"}, {dir_ + "/rw.img", 1, "partPermRW"},
        {dir_ + "/none.img", 1, "partPermNone"}, {"h.img", 0, "partPermNone"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path + " root " + std::to_string(r.root));
        is_root = r.root;
        Widget part = create_partdialog(holder_, r.path.c_str(), 0, nullptr);
        ASSERT_TRUE(wait_shown(part));
        // All three buttons are checked, so exactly the expected one is set and the other two are
        // not.
        for (const char* t : {"partPermNone", "partPermRO", "partPermRW"}) {
            const std::string path = std::string("*") + t;
            EXPECT_EQ(XmToggleButtonGetState(named_in(part, path.c_str())) == True, std::strcmp(t, r.chosen) == 0)
                << t;
        }
        click_widget(XmMessageBoxGetChild(part, XmDIALOG_CANCEL_BUTTON));
        ASSERT_TRUE(wait_until([&] { return !shown(part); }));
    }
    EXPECT_TRUE(records("volmaker").empty());
}

TEST_F(admin_x11, TheArrowsStopAtTheEndsOfTheScale)
{
    Widget part = create_partdialog(holder_, "H/a.img", 0, nullptr);
    ASSERT_TRUE(wait_shown(part));
    Widget scale = named_in(part, "*partScale");
    // The scale runs from 8 to 32. Each row clicks its arrow twice: from 9 the first click reaches
    // 8 and the second must stay there, and from 31 the same happens at 32.
    struct row {
        int start;
        const char* arrow;
        int expected;
    } rows[] = {{8, "*partArrowDec", 8}, {9, "*partArrowDec", 8}, {32, "*partArrowInc", 32}, {31, "*partArrowInc", 32}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.start) + r.arrow);
        XmScaleSetValue(scale, r.start);
        click_widget(named_in(part, r.arrow));
        // Twice more: at the end nothing changes any more.
        click_widget(named_in(part, r.arrow));
        ASSERT_TRUE(wait_shown(part));
        int value = 0;
        EXPECT_TRUE(wait_until([&] { XmScaleGetValue(scale, &value); return value == r.expected; })) << value;
    }
}

TEST_F(admin_x11, AFailingVolmakerShowsItsStatusAndALinkedTargetKeepsItsMode)
{
    // volmaker fails: its exit status is shown and nothing is called back.
    write_file(dir_ + "/bin/volmaker", "#!/bin/sh\nexit 5\n", 0755);
    // volmaker is looked up in this directory, so the failing script takes its place. The settings
    // have to be reset for the change to count.
    setenv("STATICKELVO", (dir_ + "/bin").c_str(), 1);
    kelvo::settings_reset_for_tests();
    volume_done_status = -1;
    Widget part = create_partdialog(holder_, "H/v.img", 0, volume_done);
    ASSERT_TRUE(wait_shown(part));
    click_widget(XmMessageBoxGetChild(part, XmDIALOG_OK_BUTTON));
    EXPECT_EQ(wait_message(), one_line(dir_ + "/bin/volmaker: 5\n"));
    dismiss_message();
    // The dialog stays open after a failure, so the user can change something and try again.
    EXPECT_TRUE(shown(part));
    EXPECT_EQ(volume_done_status, -1);

    // A link planted where the volume goes: the real volmaker writes
    // through it, but the mode is never set on what it points to.
    setenv("STATICKELVO", (usr_ + "/lib/kelvo").c_str(), 1);
    kelvo::settings_reset_for_tests();
    write_file(dir_ + "/victim", "secret", 0600);
    fs::create_symlink(dir_ + "/victim", home_ + "/v.img");
    // For root a path not found presets read-write, so a mode set through the link would open the
    // 0600 file to everyone. That makes the unchanged mode below a real proof.
    is_root = 1;
    part = create_partdialog(holder_, "H/v.img", 0, volume_done);
    ASSERT_TRUE(wait_shown(part));
    click_widget(XmMessageBoxGetChild(part, XmDIALOG_OK_BUTTON));
    const std::string text = wait_message();
    // rfind with position 0 tests for a prefix. The rest of the message is the reason, which is
    // not pinned down here.
    EXPECT_EQ(text.rfind(home_ + "/v.img: ", 0), 0u) << text;
    dismiss_message();
    struct stat st;
    // Looks at the target itself, not at the link. Nothing is called back, so the caller does not
    // treat the volume as made.
    ASSERT_EQ(stat((dir_ + "/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(volume_done_status, -1);
}

TEST_F(admin_x11, ImageBuildRunsInAnXtermWithTheParentInsensitiveAndASecondCreateIsBusy)
{
    is_root = 1;
    recording_xterm();
    // The held build keeps the command running for as long as the test needs to try a second one.
    const std::string image = hold("IMAGEBUILD_HOLD");
    Widget admin = create_admindialog(holder_);
    ASSERT_TRUE(wait_shown(admin));
    click_widget(named_in(admin, "*createImage"));
    Widget idialog = nullptr;
    ASSERT_TRUE(wait_until([&] { idialog = named_in(holder_, "*imagedialog"); return idialog && shown(idialog); }));
    click_widget(XmMessageBoxGetChild(idialog, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_record("imagebuild"));
    EXPECT_FALSE(XtIsSensitive(admin));
    EXPECT_FALSE(shown(idialog));
    EXPECT_EQ(records("xterm"), (std::vector<std::vector<std::string>>{{"-e", imagebuild_}}));
    // Meanwhile a second Create: refused at once as busy.
    create_imagedialog(admin);
    // Creating the dialog again brings back the same widget, so the earlier pointer is still the
    // one to wait on.
    ASSERT_TRUE(wait_shown(idialog));
    click_widget(XmMessageBoxGetChild(idialog, XmDIALOG_OK_BUTTON));
    EXPECT_EQ(wait_message(), one_line(std::string(std::strerror(EAGAIN)) + "\n"));
    dismiss_message();
    // The busy refusal started nothing: there is still the one build from the first Create.
    EXPECT_EQ(records("imagebuild").size(), 1u);
    release(image);
    ASSERT_TRUE(wait_until([&] { return XtIsSensitive(admin) == True; }));
}

// --- personal Windows setup ----------------------------------------------------------------

TEST_F(admin_x11, AnInstalledWindowsIsReportedWithItsDirectoryComputedOnce)
{
    // Drive h is at home/winc relative to the home directory, and windowsdir adds w98, so the
    // message must name home_/winc/w98.
    write_file(home_ + "/.kelvo/win.cfd", "session = win95\ndrive = h, unix, home/winc\npersonaldrive = h\n"
                                          "windowsdir = w98\n");
    write_file(dir_ + "/guest/checkwin.status", "1");
    Widget dialog = create_peradmdialog(holder_);
    ASSERT_TRUE(wait_shown(dialog));
    save_screenshot(where(XtParent(dialog)), "sessconf-personal-windows-setup");
    click_widget(named_in(dialog, "*instwin_button"));
    const std::string expected = std::string(label(lb::GUI_WIN9X_ERR_A_INST)) + home_ + "/winc/w98\n";
    EXPECT_EQ(wait_message(), one_line(expected));
    dismiss_message();
    EXPECT_TRUE(shown(dialog));
    // One call only: once checkwin says installed, checkcabs is not asked.
    EXPECT_EQ(records("guestsetup"), (std::vector<std::vector<std::string>>{{"checkwin", "silent"}}));
    // The configuration changes; the directory shown does not.
    write_file(home_ + "/.kelvo/win.cfd", "session = win95\ndrive = h, unix, /elsewhere\npersonaldrive = h\n");
    // The message must still name the first directory, although the configuration on disk now says
    // /elsewhere.
    click_widget(named_in(dialog, "*instwin_button"));
    EXPECT_EQ(wait_message(), one_line(expected));
    dismiss_message();
    // An installed Windows is reported without being fatal, so OK on the message leaves the
    // program running.
    EXPECT_EQ(startup_fatal, 0);
}

TEST_F(admin_x11, FilesNotLoadedAreReportedAndAnInstallerThatCannotRunIsAFailure)
{
    Widget dialog = create_peradmdialog(holder_);
    ASSERT_TRUE(wait_shown(dialog));
    click_widget(named_in(dialog, "*instwin_button"));
    EXPECT_EQ(wait_message(), one_line(label(lb::GUI_WIN9X_ERR_NL)));
    dismiss_message();
    // With no status files both checks answer no: first whether Windows is installed, then whether
    // its files are loaded.
    EXPECT_EQ(records("guestsetup"), (std::vector<std::vector<std::string>>{{"checkwin", "silent"},
                                                                           {"checkcabs", "silent"}}));
    EXPECT_EQ(startup_fatal, 0);
    // Loaded, but no xterm to run the installer in: said, and OK ends with 1.
    write_file(dir_ + "/guest/checkcabs.status", "1");
    admin_paths.xterm = "/nonexistent/xterm";
    startWindowsInstall(holder_);
    EXPECT_EQ(wait_message(), one_line("Can't startup xterm"));
    EXPECT_EQ(startup_fatal, 1);
    dismiss_message_keeping_program();
    // No installer at its path: neither "installed" nor "loaded".
    admin_paths.guestsetup = "/nonexistent/guestsetup";
    // With guestsetup missing the check cannot give an answer. It returns 1, so the caller goes no
    // further, and marks the failure as fatal.
    EXPECT_EQ(checkWindowsInstalled(holder_), 1);
    EXPECT_EQ(wait_message(), one_line("Install of Windows FAILED!"));
    EXPECT_EQ(startup_fatal, 1);
    startup_fatal = 0;
}

// --- loading the Windows CD -------------------------------------------------------------------

class load_cd : public admin_x11 {
protected:
    void SetUp() override
    {
        admin_x11::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // A plain directory plays the CD device. Whatever cab() puts below it is what the search
        // finds on the mounted disc.
        device_ = cdrom_ + "/cd0";
        fs::create_directories(device_);
    }
    void cab(const std::string& subdir) { write_file(device_ + "/" + subdir + "/base.cab", "cab"); }
    Widget open()
    {
        // Null means the dialog never showed, so each test asserts on the result before using it.
        Widget d = create_loadWinCDdialog(holder_);
        return wait_shown(d) ? d : nullptr;
    }
    std::vector<std::string> load_args(const std::vector<std::string>& source)
    {
        // The fixed front of a load from the device, followed by its source: {"subdir", "win98"}
        // gives gui cddevice <device> subdir win98.
        std::vector<std::string> a{"gui", "cddevice", device_};
        a.insert(a.end(), source.begin(), source.end());
        return a;
    }
    std::vector<std::string> setup_entries(Widget d)
    {
        Widget pane = named_in(d, "*setupPathPane");
        WidgetList kids = nullptr;
        Cardinal n = 0;
        // The child list belongs to the pane and must not be freed or kept. The names are copied
        // out in the order of the children, so a comparison also checks the order of the menu.
        XtVaGetValues(pane, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
        std::vector<std::string> out;
        for (Cardinal i = 0; i < n; ++i)
            out.push_back(XtName(kids[i]));
        return out;
    }
    // The library runs inside this process, so the process id in its directory name is the test's
    // own.
    std::string mount_dir() { return var_ + "/cd-search." + std::to_string(getpid()); }
    std::string device_;
};

TEST_F(load_cd, OneSubdirectoryStartsTheLoadAtOnceAndTheCdIsUnmounted)
{
    cab("win98");
    recording_xterm();
    Widget d = open();
    ASSERT_TRUE(d);
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_record("mediaimport"));
    // With a single subdirectory there is nothing to choose, so one OK leads through the search
    // straight into the load.
    EXPECT_EQ(records("mediaimport")[0], load_args({"subdir", "win98"}));
    EXPECT_EQ(records("xterm"), (std::vector<std::vector<std::string>>{
                                    {"-title", "Loading Windows CD", "-fn", "fixed", "-geometry", "72x20", "-bg", "cyan",
                                     "-fg", "black", "-sb", "-e", mediaimport_, "gui", "cddevice", device_, "subdir",
                                     "win98"}}));
    EXPECT_EQ(records("srcscan.sh"), (std::vector<std::vector<std::string>>{
                                         {mount_dir(), home_ + "/.kelvo/findoutput." + std::to_string(getpid())}}));
    ASSERT_TRUE(wait_until([&] { return !shown(d); }));
    // symlink_status does not follow links, so a dangling link left at the mount point would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mount_dir())));
    EXPECT_FALSE(fs::exists(home_ + "/.kelvo/findoutput." + std::to_string(getpid())));
    auto mounts = records("discmount");
    // One mount and one unmount: the search cleans up after itself before the load uses the device
    // directly.
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0], (std::vector<std::string>{"-d", device_, "-m", mount_dir(), "-c"}));
    EXPECT_EQ(mounts[1], (std::vector<std::string>{"-d", device_, "-m", mount_dir(), "-u", "-c"}));
    EXPECT_EQ(pending_command_count(), 0);
}

TEST_F(load_cd, ThreeSubdirectoriesGiveAMenuAndTheChosenOneIsLoaded)
{
    for (const char* s : {"alpha", "beta", "gamma"})
        cab(s);
    // A name the menu cannot hold is left out.
    cab(std::string(85, 'l'));
    const std::string held = hold("MEDIAIMPORT_HOLD");
    Widget d = open();
    ASSERT_TRUE(d);
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    Widget form = named_in(d, "*setupPathForm");
    // The dialog is insensitive while the search runs. Both conditions together mean that the menu
    // is filled and can be used.
    ASSERT_TRUE(wait_until([&] { return shown(form) && XtIsSensitive(d); }));
    // The automatic entry comes first, then the names found. The 85-character name is missing, and
    // the search does not fail because of it.
    EXPECT_EQ(setup_entries(d), (std::vector<std::string>{"setupPathAutoSearch", "alpha", "beta", "gamma"}));
    EXPECT_TRUE(records("mediaimport").empty());
    save_screenshot(where(XtParent(d)), "sessconf-load-cd-subdirectories");
    // Choose "beta" from the option menu.
    Widget menu = named_in(d, "*setupPathMenu");
    // The pick inside the posted menu is the toolkit's own (and without a
    // window manager its keyboard grab is unreliable here): set it as the
    // menu does.
    Widget beta = named_in(d, "*setupPathPane.beta");
    ASSERT_NE(beta, nullptr);
    XtVaSetValues(menu, XmNmenuHistory, beta, nullptr);
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_record("mediaimport"));
    EXPECT_EQ(records("mediaimport")[0], load_args({"subdir", "beta"}));
    EXPECT_FALSE(XtIsSensitive(d));
    // The second OK uses the choice from the menu and does not search the CD again.
    EXPECT_EQ(records("srcscan.sh").size(), 1u);
    release(held);
    ASSERT_TRUE(wait_until([&] { return !shown(d); }));
    EXPECT_TRUE(XtIsSensitive(d));
}

TEST_F(load_cd, NoSubdirectoryIsReportedAndAMountFailingOnceIsRetried)
{
    write_file(dir_ + "/fail-once", "");
    setenv("DISCMOUNT_FAIL_ONCE", (dir_ + "/fail-once").c_str(), 1);
    Widget d = open();
    ASSERT_TRUE(d);
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    EXPECT_EQ(wait_message(), one_line("Can't find setup directory."));
    dismiss_message();
    EXPECT_TRUE(XtIsSensitive(d));
    EXPECT_FALSE(shown(named_in(d, "*setupPathForm")));
    auto mounts = records("discmount");
    // Four calls: the mount that fails, an unmount of the device, the mount that works, and the
    // final unmount after the search.
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[1], (std::vector<std::string>{"-d", device_, "-u"}));
    // The arguments before it are -d, the device, -m and the directory, so index 4 is where the
    // unmount flag stands.
    EXPECT_EQ(mounts[3][4], "-u");
    EXPECT_TRUE(records("mediaimport").empty());
}

TEST_F(load_cd, TheDirectoryMethodHidesTheMenuAndNeedsADirectory)
{
    for (const char* s : {"alpha", "beta"})
        cab(s);
    Widget d = open();
    ASSERT_TRUE(d);
    // The search is run first, so that there is a menu for the directory method to hide.
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    Widget form = named_in(d, "*setupPathForm");
    ASSERT_TRUE(wait_until([&] { return shown(form) && XtIsSensitive(d); }));
    click_widget(named_in(d, "*methodDir"));
    ASSERT_TRUE(wait_until([&] { return !XtIsManaged(form) && shown(named_in(d, "*dirForm")); }));
    // Empty (blanks only): nothing starts.
    XmTextFieldSetString(named_in(d, "*configOtherText"), const_cast<char*>("   "));
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_shown(d));
    EXPECT_TRUE(XtIsSensitive(d));
    EXPECT_EQ(pending_command_count(), 0);
    // Leading blanks are dropped but the one inside the name stays, and the path reaches
    // mediaimport as a single argument.
    XmTextFieldSetString(named_in(d, "*configOtherText"), const_cast<char*>("  /srv/win cd"));
    click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
    ASSERT_TRUE(wait_record("mediaimport"));
    EXPECT_EQ(records("mediaimport")[0], (std::vector<std::string>{"gui", "fromdir", "/srv/win cd"}));
    // Back to the device method: the menu of the earlier search comes back.
    ASSERT_TRUE(wait_until([&] { return !shown(d); }));
}

TEST_F(load_cd, ALoadThatCannotStartIsReportedAndTheDialogStaysUsable)
{
    cab("win98");
    // Two ways for the same start to fail: no terminal program, or a command already running. The
    // second row uses the built-in xterm path, so only the taken token can be the cause.
    struct row {
        const char* xterm;
        bool take_token;
    } rows[] = {{"/nonexistent/xterm", false}, {nullptr, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.xterm ? r.xterm : "busy");
        admin_paths.xterm = r.xterm ? r.xterm : kelvo::builtin_paths().xterm;
        if (r.take_token) {
            // Taking the token makes the program look busy without a real child. It is given back
            // at the end of the row, or each later command would be refused.
            ASSERT_EQ(busy_token_take(), 1);
        }
        Widget d = open();
        ASSERT_TRUE(d);
        // The directory method needs no CD search, so the failure comes from starting the load
        // itself.
        click_widget(named_in(d, "*methodDir"));
        XmTextFieldSetString(named_in(d, "*configOtherText"), const_cast<char*>("/srv"));
        click_widget(XmMessageBoxGetChild(d, XmDIALOG_OK_BUTTON));
        EXPECT_EQ(wait_message(), one_line("Can't startup xterm"));
        dismiss_message();
        EXPECT_TRUE(shown(d));
        EXPECT_TRUE(XtIsSensitive(d));
        if (r.take_token)
            busy_token_give();
    }
    EXPECT_TRUE(records("mediaimport").empty());
    EXPECT_EQ(pending_command_count(), 0);
}

TEST_F(admin_x11, AnImageBuildWithoutItsTerminalIsReportedAndTheParentUsable)
{
    is_root = 1;
    admin_paths.xterm = "/nonexistent/xterm";
    Widget admin = create_admindialog(holder_);
    ASSERT_TRUE(wait_shown(admin));
    Widget idialog = create_imagedialog(admin);
    ASSERT_TRUE(wait_shown(idialog));
    click_widget(XmMessageBoxGetChild(idialog, XmDIALOG_OK_BUTTON));
    // The message is the system's text for ENOENT, so the failed start is reported with its own
    // cause rather than as an exit status.
    EXPECT_EQ(wait_message(), one_line(std::string(std::strerror(ENOENT)) + "\n"));
    dismiss_message();
    // The parent is made insensitive only for a running build. After a failed start it must be
    // usable, as no completion will come to release it.
    EXPECT_TRUE(XtIsSensitive(admin));
    EXPECT_TRUE(records("imagebuild").empty());
}

} // namespace
