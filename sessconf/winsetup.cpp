// Personal Windows setup: the dialog, the installer's two probes and the
// exec of the installer's terminal in place of this program.
#include "admin.h"

#include "commands.h"
#include "fonts_help.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"

#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Shows a dialog whose install button ends by replacing this process with a terminal that runs the
// installer. Before that, two probes of the installer have to agree: one that Windows is not there
// yet, the other that the install can go ahead. The dialog is built on first use and kept in
// file-level pointers, so later calls just manage it again. A probe that cannot run and a failed
// exec both show a message and set startup_fatal.
Widget peradm_dialog = nullptr;
Widget peradm_parent = nullptr;
Widget instwin_button = nullptr;
// Unset means not looked up yet; an empty string is a finished lookup that found no directory, and
// it is not repeated.
std::optional<std::string> windows_dir;

void peradmDone(Widget, XtPointer flag, XtPointer)
{
    XtSetSensitive(peradm_dialog, True);
    // A null flag only makes the dialog sensitive again; the close button and the window's own
    // close both pass 1.
    if (flag) {
        XtUnmanageChild(peradm_dialog);
        if (remembered_list_form) {
            XtManageChild(remembered_list_form);
            remembered_list_form = nullptr;
        }
    }
}

void instwinPressed(Widget, XtPointer, XtPointer)
{
    // 1 also covers a probe that could not run; a message has been shown in both cases, so the
    // dialog stays.
    if (checkWindowsInstalled(peradm_dialog) == 1)
        return;
    XtUnmanageChild(peradm_dialog);
    startWindowsInstall(nullptr);
}

void peradmHelp(Widget, XtPointer, XtPointer) { help_show(34, nullptr, 1, peradm_dialog); }

// Runs one probe of the installer; -1 (after the message) when the
// installer cannot be run at all.
int probe(Widget parent, const char* step)
{
    const char* prog = kelvo::paths().guestsetup;
    // The step name is both argv[0] and argv[1], so the installer finds it as its first argument:
    // checkwin, checkwin, silent.
    char* argv[] = {const_cast<char*>(step), const_cast<char*>(step), const_cast<char*>("silent"), nullptr};
    int exec_errno = 0;
    const int st = run_program(prog, argv, &exec_errno);
    if (dbgEnable)
        log_printf("%s %s returned %d (exec errno %d)\n", prog, step, st, exec_errno);
    if (st < 0 || exec_errno != 0) {
        show_message(parent ? parent : toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_WIN9XINSTFAIL));
        startup_fatal = 1;
        return -1;
    }
    last_exit_status = st;
    return st;
}

void build_peradmdialog()
{
    // With auto_unmanage off, peradmDone has to take the dialog down itself.
    dialog_spec spec{.name = "peradmdialog", .parent = peradm_parent, .kind = dialog_kind::message_box,
                     .modal = true, .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE,
                     .title = label(lb::GUI_PER_SESSCONF_TITLE)};
    peradm_dialog = build_button_box(spec, label(lb::GUI_CLOSE), nullptr, label(lb::GUI_HELP));
    XtAddCallback(peradm_dialog, XmNokCallback, peradmDone, reinterpret_cast<XtPointer>(1L));
    XtAddCallback(peradm_dialog, XmNhelpCallback, peradmHelp, nullptr);
    route_close(XtParent(peradm_dialog), peradmDone, reinterpret_cast<XtPointer>(1L));
    Widget rc = XtVaCreateManagedWidget("rowColumn1", xmRowColumnWidgetClass, peradm_dialog, nullptr);
    instwin_button = make_child(xmPushButtonWidgetClass, "instwin_button", rc, label(lb::GUI_INSTALL_PERS_WIN_LABEL));
    XtAddCallback(instwin_button, XmNactivateCallback, instwinPressed, nullptr);
}

} // namespace

Widget create_peradmdialog(Widget parent)
{
    peradm_parent = parent;
    if (!peradm_dialog) {
        build_peradmdialog();
        XtManageChild(peradm_dialog);
        keep_min_size(peradm_dialog);
    } else {
        XtManageChild(peradm_dialog);
    }
    XtSetSensitive(instwin_button, True);
    return peradm_dialog;
}

const char* getWindowsDir(const char* name)
{
    // The first call fixes the answer; later ones get the same pointer whatever name they pass.
    if (windows_dir)
        return windows_dir->c_str();
    std::string result;
    if (session_config* cfg = KelvoConfigRead(nullptr, name)) {
        if (cfg->session != 1 && cfg->drives && cfg->personaldrive >= 'a' && cfg->personaldrive <= 'z') {
            char* dir = nullptr;
            // Letters count from a: personaldrive 'd' reads drives[3], and a location that
            // resolves to /home/u gives /home/u/windows when windowsdir is null or empty.
            const char* loc = cfg->drives[cfg->personaldrive - 'a'].location;
            if (loc && cfg_resolve_path(loc, &dir) == 0 && dir && *dir) {
                const char* sub = cfg->windowsdir && *cfg->windowsdir ? cfg->windowsdir : "windows";
                result = std::string(dir) + "/" + sub;
            }
            std::free(dir);
        }
        KelvoConfigFree(cfg);
    }
    windows_dir = result;
    return windows_dir->c_str();
}

int checkWindowsInstalled(Widget parent)
{
    const std::string dir = getWindowsDir("win");
    const int st = probe(parent, "checkwin");
    // Status 0 means there is no Windows yet; a positive one is reported as an existing
    // installation, with its directory.
    if (st == 0)
        return 0;
    if (st < 0)
        return 1;
    const std::string text = std::string(label(lb::GUI_WIN9X_ERR_A_INST)) + dir + "\n";
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text.c_str());
    return 1;
}

Widget startWindowsInstall(Widget parent)
{
    const int st = probe(parent, "checkcabs");
    if (st < 0)
        return nullptr;
    // Here 0 is the refusal, the reverse of checkwin, where 0 lets the install go on.
    if (st == 0) {
        show_message(parent ? parent : toplevel, MSG_INFO_TYPE, MSG_STYLE_MODAL, label(lb::GUI_WIN9X_ERR_NL));
        return nullptr;
    }
    const auto& p = kelvo::paths();
    const char* argv[] = {label(lb::GUI_WIN9X_XTERM_TITLE), "-title", "Installing Windows", "-fn", "fixed",
                          "-geometry", "72x24", "-bg", "cyan", "-fg", "black", "-sb", "-e", p.guestsetup, "gui",
                          nullptr};
    if (dbgEnable)
        log_printf("startWindowsInstall: exec %s\n", p.xterm);
    // execv returns only on failure, so the lines below need no test.
    execv(p.xterm, const_cast<char* const*>(argv));
    // The terminal cannot be run: say so; OK ends the program with 1.
    show_message(parent ? parent : toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_WIN9X_XTERM_ERR));
    startup_fatal = 1;
    return nullptr;
}
