/*
 * Asks for a token name and passes it, with an attach type, to a creation callback.
 * create_newtokendialog stores the device class and callbacks in nt, has build() make the widgets
 * when there are none yet, and then fits the rows and instruction text to the class. While the
 * dialog is up, verifyTokenName filters what is typed, and the OK, Cancel and Help handlers read
 * nt to learn what to do. Since nt is one shared record, a new call replaces the class and
 * callbacks of the call before it.
 */
#include "newtoken.h"

#include "fonts_help.h"
#include "framework.h"
#include "labels.h"
#include "token_lists.h"

#include "kelvo/tokens.h"

#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <string>

void (*newtoken_created_layout)() = nullptr;

namespace {

struct newtoken_state {
    Widget dialog = nullptr;
    Widget instruction = nullptr;
    Widget text = nullptr;
    Widget attach_row = nullptr;
    Widget direct = nullptr;
    Widget other = nullptr;
    Widget printer_row = nullptr;
    Widget parent = nullptr;
    int dev_class = 0;
    // Negative means the two toggles decide; otherwise this is the attach type that the class
    // dictates.
    int fixed_attach = -1;
    newtoken_create_fn create = nullptr;
    void* user_data = nullptr;
    newtoken_cancel_fn cancel = nullptr;
    void* cancel_data = nullptr;
} nt;

// Motif calls this before it changes the field. Clearing doit drops the whole insertion, so a
// pasted string is taken or refused as a unit.
void verifyTokenName(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
    // A deletion inserts no text, so there is nothing to check and it goes through.
    if (!cbs->text || cbs->text->length == 0)
        return;
    // The inserted block comes as pointer and length; the copy supplies the terminating null that
    // c_str() promises.
    std::string inserted(cbs->text->ptr, static_cast<std::size_t>(cbs->text->length));
    if (!toklist::token_name_insertion_ok(inserted.c_str()))
        cbs->doit = False;
}

void close_dialog() { XtUnmanageChild(nt.dialog); }

// Besides the Cancel button, the window manager's close and an OK without a name end here, so the
// caller hears of a cancel in each of these cases.
void newTokenCancel(Widget, XtPointer, XtPointer)
{
    if (nt.cancel)
        nt.cancel(nt.cancel_data);
    close_dialog();
}

void newTokenOk(Widget, XtPointer, XtPointer)
{
    char* raw = XmTextFieldGetString(nt.text);
    // name holds its own characters, so the string from Motif can be freed at once.
    const std::string name = toklist::first_word(raw);
    XtFree(raw);
    if (name.empty()) {
        newTokenCancel(nullptr, nullptr, nullptr);
        return;
    }
    int attach = nt.fixed_attach;
    // The row has radio behaviour, so testing one toggle is enough: if the second is not set, the
    // attach is direct.
    if (attach < 0)
        attach = XmToggleButtonGetState(nt.other) ? ADM_ATTACH_VPIPPI : ADM_ATTACH_DIRECT;
    // name is local to this handler, so a callback that needs it later must copy it.
    if (nt.create)
        nt.create(nt.user_data, name.c_str(), nt.dev_class, attach);
    // Comes after create, so the layout works on whatever state create has left.
    if (newtoken_created_layout)
        newtoken_created_layout();
    close_dialog();
}

void newTokenHelp(Widget, XtPointer, XtPointer)
{
    help_show(newtoken_help_topic(nt.dev_class), nullptr, 2, nt.dialog, nt.parent);
}

Widget make_toggle(const char* name, Widget parent, const char* text, long data)
{
    Widget t = make_child(xmToggleButtonWidgetClass, name, parent, text);
    XtVaSetValues(t, XmNuserData, reinterpret_cast<XtPointer>(data), nullptr);
    return t;
}

// Runs only while nt.dialog is null, so the dialog stays under the parent of the call that built
// it; a later parent reaches only the help call, through nt.parent.
void build(Widget parent)
{
    // With auto_unmanage off, the handlers take the dialog down themselves through close_dialog,
    // after the callbacks have run.
    dialog_spec spec{.name = "newtokendialog", .parent = parent, .kind = dialog_kind::message_box,
                     .modal = true, .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE, .title = " "};
    // A template box makes only the buttons named when it is created.
    XmString ok = XmStringCreateLocalized(const_cast<char*>(label(lb::GUI_OK)));
    XmString cancel = XmStringCreateLocalized(const_cast<char*>(label(lb::GUI_CANCEL)));
    XmString help = XmStringCreateLocalized(const_cast<char*>(label(lb::GUI_HELP)));
    Arg args[3];
    Cardinal n = 0;
    XtSetArg(args[n], XmNokLabelString, ok); n++;
    XtSetArg(args[n], XmNcancelLabelString, cancel); n++;
    XtSetArg(args[n], XmNhelpLabelString, help); n++;
    nt.dialog = build_dialog(spec, args, n);
    // The widget keeps its own copies of the labels, so these can go once it exists.
    XmStringFree(ok);
    XmStringFree(cancel);
    XmStringFree(help);
    XtAddCallback(nt.dialog, XmNokCallback, newTokenOk, nullptr);
    XtAddCallback(nt.dialog, XmNcancelCallback, newTokenCancel, nullptr);
    XtAddCallback(nt.dialog, XmNhelpCallback, newTokenHelp, nullptr);
    route_close(XtParent(nt.dialog), newTokenCancel);
    Widget row = XtVaCreateManagedWidget("rowColumn1", xmRowColumnWidgetClass, nt.dialog, nullptr);
    nt.instruction = make_child(xmLabelWidgetClass, "labelGadget1", row, label(lb::GUI_TOKEN_NAME_LABEL));
    nt.text = XtVaCreateManagedWidget("newTokenText", xmTextFieldWidgetClass, row, nullptr);
    XtAddCallback(nt.text, XmNmodifyVerifyCallback, verifyTokenName, nullptr);
    nt.attach_row = XtVaCreateManagedWidget("newTokenAttachType", xmRowColumnWidgetClass, row,
                                            XmNradioBehavior, True, XmNorientation, XmHORIZONTAL, nullptr);
    nt.direct = make_toggle("newTokenAttachDirect", nt.attach_row, label(lb::GUI_DIRECT_ATTACH_BUTTON_LABEL), 0);
    // The label is empty here because create_newtokendialog sets it whenever it shows this row.
    nt.other = make_toggle("newTokenAttachOther", nt.attach_row, "", 1);
    nt.printer_row = XtVaCreateManagedWidget("prtTokenAttachType", xmRowColumnWidgetClass, row, nullptr);
}

} // namespace

// A drive gives 29, a printer 30, and every other class falls through to 31.
int newtoken_help_topic(int dev_class)
{
    if (dev_class == ADM_CLASS_DOSDRIVE)
        return 29;
    if (dev_class == ADM_CLASS_PRINTER)
        return 30;
    return 31;
}

Widget create_newtokendialog(Widget parent, int dev_class, newtoken_create_fn create, void* user_data,
                             newtoken_cancel_fn cancel, void* cancel_data)
{
    nt.dev_class = dev_class;
    nt.create = create;
    nt.user_data = user_data;
    nt.cancel = cancel;
    nt.cancel_data = cancel_data;
    nt.parent = parent;
    if (!nt.dialog)
        build(parent);
    // The widgets are reused, so each branch sets both rows and the instruction; otherwise the
    // layout of the previous class would show through. For a printer the toggles are hidden and OK
    // passes ADM_ATTACH_SPOOLER.
    if (dev_class == ADM_CLASS_DOSDRIVE) {
        nt.fixed_attach = ADM_ATTACH_DRIVE;
        XtUnmanageChild(nt.attach_row);
        XtUnmanageChild(nt.printer_row);
        set_text_resource(nt.instruction, XmNlabelString,
                          "Type in a token name to be used for the new drive definition.\n\tThen press OK.");
    } else if (dev_class == ADM_CLASS_PRINTER) {
        nt.fixed_attach = ADM_ATTACH_SPOOLER;
        XtUnmanageChild(nt.attach_row);
        XtManageChild(nt.printer_row);
        set_text_resource(nt.instruction, XmNlabelString,
                          "Type in a token name to be used for the new printer definition.\n\tThen press OK.");
    } else {
        nt.fixed_attach = -1;
        XtManageChild(nt.attach_row);
        XtUnmanageChild(nt.printer_row);
        set_text_resource(nt.other, XmNlabelString, label(lb::GUI_VIRTUAL_ATTACH_BUTTON_LABEL));
        // Both toggles are set at each opening so that an earlier choice does not carry over; the
        // last argument keeps value-changed callbacks from running.
        XmToggleButtonSetState(nt.direct, True, False);
        XmToggleButtonSetState(nt.other, False, False);
        set_text_resource(nt.instruction, XmNlabelString,
                          "Type in a token name to be used for the new device definition.\n\tSelect Direct Attach "
                          "or Virtual Attach.\n\tThen press OK.");
    }
    XtManageChild(nt.dialog);
    // Comes after XtManageChild because a field in an unmanaged dialog cannot take the focus.
    XmProcessTraversal(nt.text, XmTRAVERSE_CURRENT);
    return nt.dialog;
}
