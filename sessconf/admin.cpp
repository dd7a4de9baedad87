// The System-Wide Administration dialog.
#include "admin.h"

#include "config_list.h"
#include "maindialog.h"
#include "tokendialog.h"

#include "fonts_help.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

// Set just before a dialog is opened from the list, and cleared by adminClose once the list is
// shown again. While it is null, closing the administration dialog shows nothing else.
Widget remembered_list_form = nullptr;

// Labels that are null are skipped without leaving a gap: with ok and help given and cancel null,
// slots 0 and 1 are filled and n is 2.
Widget build_button_box(const dialog_spec& spec, const char* ok, const char* cancel, const char* help)
{
    Arg args[3];
    Cardinal n = 0;
    XmString strings[3] = {};
    const struct {
        const char* resource;
        const char* text;
    } buttons[] = {{XmNokLabelString, ok}, {XmNcancelLabelString, cancel}, {XmNhelpLabelString, help}};
    for (const auto& b : buttons)
        if (b.text) {
            strings[n] = XmStringCreateLocalized(const_cast<char*>(b.text));
            XtSetArg(args[n], const_cast<char*>(b.resource), strings[n]);
            n++;
        }
    Widget box = build_dialog(spec, args, n);
    // The box holds its own copies of the labels once it is created, so these are released here.
    for (Cardinal i = 0; i < n; ++i)
        XmStringFree(strings[i]);
    return box;
}

namespace {

// Built on the first call and kept: closing only unmanages it, and the next opening manages the
// same widget again.
Widget admin_dialog = nullptr;
// Read only while the dialog is being built; a different parent in a later call does not move the
// existing dialog.
Widget admin_parent = nullptr;

void devicesPressed(Widget, XtPointer, XtPointer) { create_tokendialog(admin_dialog); }
void startupPressed(Widget, XtPointer, XtPointer) { create_startupdialog(admin_dialog); }
void installDosPressed(Widget, XtPointer, XtPointer) { create_loadWinCDdialog(admin_dialog); }

void createImagePressed(Widget, XtPointer, XtPointer)
{
    // The image dialog opens for root only; other users get a modal error over this dialog.
    if (is_root)
        create_imagedialog(admin_dialog);
    else
        show_message(admin_dialog, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_NOT_ROOT_MSG));
}

// Serves both the Close button and the window manager's close through route_close, so either way
// the remembered list comes back. The pointer is cleared so that a later direct opening does not
// bring up the list.
void adminClose(Widget, XtPointer, XtPointer)
{
    XtUnmanageChild(admin_dialog);
    if (remembered_list_form) {
        XtManageChild(remembered_list_form);
        remembered_list_form = nullptr;
    }
}

void adminHelp(Widget, XtPointer, XtPointer) { help_show(13, nullptr, 1, admin_dialog); }

void build_admindialog()
{
    dialog_spec spec{.name = "admindialog", .parent = admin_parent, .kind = dialog_kind::message_box, .modal = true,
                     .auto_unmanage = true, .dialog_type = XmDIALOG_TEMPLATE, .title = label(lb::GUI_SYSCONFIG_TITLE)};
    admin_dialog = build_button_box(spec, label(lb::GUI_CLOSE), nullptr, label(lb::GUI_HELP));
    XtAddCallback(admin_dialog, XmNokCallback, adminClose, nullptr);
    XtAddCallback(admin_dialog, XmNhelpCallback, adminHelp, nullptr);
    route_close(XtParent(admin_dialog), adminClose);
    Widget rc = XtVaCreateManagedWidget("rowColumn1", xmRowColumnWidgetClass, admin_dialog, nullptr);
    const struct {
        const char* name;
        lb text;
        XtCallbackProc cb;
    } rows[] = {
        {"devices", lb::GUI_SYSCONFIG_DEVICE, devicesPressed},
        {"startup", lb::GUI_SYSCONFIG_STARTUP, startupPressed},
        {"installDOS", lb::GUI_SYSCONFIG_DOS, installDosPressed},
        {"createImage", lb::GUI_SYSCONFIG_IMAGE, createImagePressed},
    };
    // Each row supplies the widget name, the label and the handler, so a new entry needs only a
    // table row and its callback.
    for (const auto& r : rows) {
        Widget b = make_child(xmPushButtonWidgetClass, r.name, rc, label(r.text));
        XtAddCallback(b, XmNactivateCallback, r.cb, nullptr);
    }
}

} // namespace

Widget create_admindialog(Widget parent)
{
    admin_parent = parent;
    if (!admin_dialog) {
        build_admindialog();
        XtManageChild(admin_dialog);
        // Done once, after the first manage has laid out the children.
        keep_min_size(admin_dialog);
    } else {
        XtManageChild(admin_dialog);
    }
    return admin_dialog;
}

// The configuration list's two fixed entries; Close shows the list again.
void open_admin_dialog(Widget)
{
    // Must be set before the dialog opens, because adminClose reads it to find the list.
    remembered_list_form = config_form;
    create_admindialog(toplevel);
}

void open_personal_windows_setup(Widget)
{
    remembered_list_form = config_form;
    create_peradmdialog(toplevel);
}
