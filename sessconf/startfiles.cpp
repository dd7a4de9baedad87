// Editing the DOS startup files: a forked child converts a copy to host
// line ends, runs the desktop editor on it and converts it back; the GUI
// reaps it through the program's one reaper and reports a failing step from
// the main loop. Also the startup files dialog of the administration.
#include "admin.h"

#include "commands.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <Xm/LabelG.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The answers to the questions below take no arguments and run later from the main loop, so the
// path and view_only wait here for them. An empty path means there is no usable file.
std::string current_path;
bool view_only = false;
int running_editors = 0;

Widget startup_dialog = nullptr;
Widget startup_parent = nullptr;
Widget auto_button = nullptr;
Widget config_button = nullptr;

void show_path_message(Widget parent, const char* dflt_id, const char* dflt)
{
    char text[512];
    format_message(text, sizeof text, dflt_id, dflt, current_path.substr(0, 255).c_str());
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text);
}

// Runs when an editor child has ended, either through watch_child or directly from run_editor.
// last_exit_status has to hold the child's status by then, and anything but 0 is reported.
void editor_done(void*)
{
    if (running_editors > 0)
        --running_editors;
    if (last_exit_status != 0)
        show_exit_status_message(main_dialog_widget(), label(lb::GUI_EDIT_ERROR));
}

// The child's four steps, each waited for; the first that fails ends the
// child with its status. No X call happens here.
[[noreturn]] void editor_child(const std::string& path, const std::string& temp, bool view)
{
    // The GUI's SIGCHLD setting is inherited over the fork; were it to ignore or reap children, a
    // step's exit status could be lost before it is waited for.
    signal(SIGCHLD, SIG_DFL);
    const auto& p = kelvo::paths();
    auto step = [](const char* prog, std::initializer_list<const char*> args) {
        std::vector<char*> argv;
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        const int st = run_program(prog, argv.data());
        // A negative result becomes 1 and others are passed on as they are. _exit skips the exit
        // handlers and output buffers copied from the GUI, which belong to the parent.
        if (st != 0)
            _exit(st < 0 ? 1 : st);
    };
    step(p.textfix, {"dos2unix", path.c_str(), temp.c_str()});
    step(p.desk_editor, {"dtpad", temp.c_str()});
    // For viewing, the copy is not converted back, so changes made to it in the editor do not
    // reach the original.
    if (!view)
        step(p.textfix, {"unix2dos", temp.c_str(), path.c_str()});
    // Removed last: when the conversion back fails, the edited text still lies in the home
    // directory.
    step(p.rm, {"rm", temp.c_str()});
    _exit(0);
}

void run_editor()
{
    // The copy is made here, 0600 and unique; the converter writes into it.
    std::string temp = std::string(get_env_HOME()) + "/edtXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        show_errno_message(main_dialog_widget(), label(lb::GUI_EDIT_ERROR));
        return;
    }
    close(fd);
    // Counted before the fork, because editor_done may run before this function returns; a failed
    // fork takes the count back.
    ++running_editors;
    const pid_t pid = fork();
    if (pid < 0) {
        --running_editors;
        unlink(temp.c_str());
        show_errno_message(main_dialog_widget(), label(lb::GUI_EDIT_ERROR));
        return;
    }
    if (pid == 0)
        editor_child(current_path, temp, view_only);
    if (watch_child(pid, editor_done, nullptr) != 0) {
        // Cannot be watched: the GUI waits for this one.
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        // The shell's convention: an exit status as it is, or 128 plus the signal, so a child
        // killed by signal 9 gives 137. It is set before editor_done, which reads it.
        last_exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        editor_done(nullptr);
    }
}

void create_answer_yes() { CreateFile(); }

void startup_pressed(Widget, XtPointer kind, XtPointer)
{
    XtUnmanageChild(startup_dialog);
    edit_file(startup_parent, static_cast<int>(reinterpret_cast<long>(kind)), nullptr);
}

void startup_help(Widget, XtPointer, XtPointer) { help_show(14, nullptr, 2, startup_dialog, startup_parent); }
void startup_close(Widget, XtPointer, XtPointer) { XtUnmanageChild(startup_dialog); }

void build_startupdialog()
{
    dialog_spec spec{.name = "startupdialog", .parent = startup_parent, .kind = dialog_kind::message_box,
                     .modal = true, .auto_unmanage = true, .dialog_type = XmDIALOG_TEMPLATE,
                     .title = label(lb::GUI_STARTUP_TITLE)};
    startup_dialog = build_button_box(spec, label(lb::GUI_CLOSE), nullptr, label(lb::GUI_HELP));
    XtAddCallback(startup_dialog, XmNhelpCallback, startup_help, nullptr);
    XtAddCallback(startup_dialog, XmNokCallback, startup_close, nullptr);
    route_close(XtParent(startup_dialog), startup_close);
    Widget rc = XtVaCreateManagedWidget("rowColumn1", xmRowColumnWidgetClass, startup_dialog, nullptr);
    make_child(xmLabelGadgetClass, "labelGadget1", rc, label(lb::GUI_EDIT_VIEW_LABEL));
    auto_button = make_child(xmPushButtonWidgetClass, "startupAutoexec", rc, label(lb::GUI_SYS_AUTO_LABEL));
    config_button = make_child(xmPushButtonWidgetClass, "startupConfigsys", rc, label(lb::GUI_SYS_CONFIG_LABEL));
    XtAddCallback(auto_button, XmNactivateCallback, startup_pressed, reinterpret_cast<XtPointer>(1L));
    XtAddCallback(config_button, XmNactivateCallback, startup_pressed, reinterpret_cast<XtPointer>(3L));
}

} // namespace

const std::string& current_startup_path() { return current_path; }
int running_editor_count() { return running_editors; }

// Only works out current_path and opens nothing. Kinds 1 and 3 are the system-wide files, 2 and 4
// those of the personal drive, and 5 takes the given path. With VARKELVO set to /usr/kelvo, kind 3
// gives /usr/kelvo/dosroot/config.sys. An unset variable, a personal drive of "/", an unknown kind
// or a path over 1023 bytes leaves it empty.
void editStartupFile(int kind, const char* path)
{
    current_path.clear();
    switch (kind) {
    case 1:
    case 3: {
        const char* var = getKelvoEnv("VARKELVO");
        if (var && *var)
            current_path = std::string(var) + (kind == 1 ? "/dosroot/autoexec.bat" : "/dosroot/config.sys");
        break;
    }
    case 2:
    case 4: {
        const char* dir = get_personal_drive_dir();
        if (dir && std::strcmp(dir, "/") != 0)
            current_path = std::string(dir) + (kind == 2 ? "/autoexec.bat" : "/config.sys");
        break;
    }
    case 5:
        if (path && std::strlen(path) < 1024)
            current_path = path;
        break;
    default:
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "fileutils", __LINE__);
            log_printf("editStartupFile case %d\n", kind);
        }
        break;
    }
    if (current_path.size() > 1023)
        current_path.clear();
}

// Replaces current_path as a side effect. A missing file still counts for root, who can create it
// through edit_file, but an empty path counts for nobody.
int startup_file_usable(int kind)
{
    editStartupFile(kind, nullptr);
    if (current_path.empty())
        return 0;
    struct stat st;
    return stat(current_path.c_str(), &st) == 0 || is_root ? 1 : 0;
}

// Ends in one of four ways: a question whether to create a missing file, the editor at once, a
// question whether to view a file that cannot be written, or an error message.
void edit_file(Widget parent, int kind, const char* path)
{
    view_only = false;
    editStartupFile(kind, path);
    struct stat st;
    if (stat(current_path.c_str(), &st) != 0) {
        char text[512];
        format_message(text, sizeof text, msgid("GUI_CREATE_FILE_MSG"),
                       "The file \"%1\" does not exist, do you want to create it?",
                       current_path.substr(0, 255).c_str());
        ask_question(parent, text, create_answer_yes, nullptr);
        return;
    }
    // Only regular files are edited: the back conversion would overwrite a
    // device or a pipe with what was read from it.
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        // Opening and closing only tests whether this process may write; nothing is created or
        // truncated. In the read-only try below, O_NONBLOCK keeps the GUI from hanging should the
        // name have become a pipe since stat.
        fd = open(current_path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            run_editor();
            return;
        }
        fd = open(current_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd >= 0) {
        close(fd);
        char text[512];
        format_message(text, sizeof text, msgid("GUI_VIEW_FILE_MSG"),
                       "The file \"%1\" is not writable, do you want to view it?",
                       current_path.substr(0, 255).c_str());
        // Set before the question is put, since run_editor reads it only when the answer comes.
        view_only = true;
        ask_question(parent, text, run_editor, nullptr);
        return;
    }
    // Reached with fd at -1, either because the file is not a regular one or because it cannot be
    // opened for reading.
    show_path_message(parent, msgid("GUI_CANT_READ_FILE"), "Can't read file \"%1\".");
}

void CreateFile()
{
    // umask tells the old mask only while setting a new one, so the old one is put back at once.
    // With 022 the mode is 0644, and the mask that open applies again changes nothing.
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t mode = 0666 & ~mask;
    if (dbgEnable)
        log_printf("CreateFile: %s %o\n", current_path.c_str(), static_cast<unsigned>(mode));
    // Never through a link planted at the name, never over a file that
    // appeared since the question.
    const int fd = current_path.empty()
                       ? -1
                       : open(current_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        show_path_message(main_dialog_widget(), msgid("GUI_CANT_CREATE_FILE"),
                          "Can't create file \"%1\".");
        return;
    }
    close(fd);
    run_editor();
}

Widget create_startupdialog(Widget parent)
{
    startup_parent = parent;
    if (!startup_dialog)
        build_startupdialog();
    XtManageChild(startup_dialog);
    // Checked at every opening, as the files may have come or gone meanwhile.
    XtSetSensitive(config_button, startup_file_usable(3) ? True : False);
    XtSetSensitive(auto_button, startup_file_usable(1) ? True : False);
    return startup_dialog;
}
