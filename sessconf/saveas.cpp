/*
 * Runs the prompt that saves the configuration under a name, and a separate yes/no box whose Yes
 * restarts the program. On OK, saveasOk reads the name and lets saveas_choice decide between
 * saving, reporting an error and asking about replacement. A replacement takes a second step, in
 * which the name waits in replace_name until the question is answered. Each dialog is built on
 * first use and kept in a static pointer for later calls.
 */
#include "saveas.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/printmsg.h"

#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>

#include <cstdlib>
#include <string>

// Called without a null test from both saveasOk and saveasReplace, so it must point to a function
// at all times.
void (*saveas_save)(const char* name) = save_config;

namespace {

Widget saveas_box = nullptr;
Widget saveas_parent = nullptr;
// An answer_fn takes no argument and runs after saveasOk has returned, so the name has to be kept
// outside both.
std::string replace_name;

std::string saveas_text()
{
    Widget text = XmSelectionBoxGetChild(saveas_box, XmDIALOG_TEXT);
    // Motif hands over an allocated string; it is copied and then freed, so callers have nothing
    // to release.
    char* s = XmTextFieldGetString(text);
    std::string out = s ? s : "";
    XtFree(s);
    return out;
}

// Keeps OK insensitive while the field is empty. It runs only on a change, so create_saveas sets
// the first state itself.
void saveasTextChanged(Widget, XtPointer, XtPointer)
{
    XtSetSensitive(XmSelectionBoxGetChild(saveas_box, XmDIALOG_OK_BUTTON), !saveas_text().empty());
}

void saveasReplace() { saveas_save(replace_name.c_str()); }

void saveasOk(Widget, XtPointer, XtPointer)
{
    const std::string name = saveas_text();
    switch (saveas_choice(name.c_str())) {
    case saveas_action::save:
        // The prompt does not unmanage itself, so if the save returns it is still up for another
        // try.
        saveas_save(name.c_str());
        break;
    case saveas_action::write_error:
        show_write_error(saveas_box, KelvoConfigErrorText(CFG_BAD_NAME));
        break;
    case saveas_action::ask_replace: {
        replace_name = name;
        char text[256];
        format_message(text, sizeof text, msgid("GUI_ALREADY_EXISTS"),
                       "Configuration \"%1\" already exists.\nDo you want to replace it?", name.c_str());
        // Returns before there is an answer. The null for No means that No only closes the
        // question and leaves the prompt as it was.
        ask_question(saveas_box, text, saveasReplace, nullptr);
        break;
    }
    }
}

void saveasCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(saveas_box); }
void saveasHelp(Widget, XtPointer, XtPointer) { help_show(6, nullptr, 2, saveas_box, saveas_parent); }

Widget confirm_box = nullptr;

void confirmQuitYes(Widget, XtPointer, XtPointer) { restart_program(); }

} // namespace

// Only a result of 1 saves without asking. Any other result leads to the question, such as 0 with
// cfg_errno still 0, unless it is 0 with CFG_BAD_NAME.
saveas_action saveas_choice(const char* name)
{
    // Cleared first because it is tested after the call: a CFG_BAD_NAME left from earlier would
    // turn a usable name into write_error.
    cfg_errno = 0;
    const int r = KelvoConfigExists(nullptr, name);
    if (r == 1)
        return saveas_action::save;
    // A name the library cannot use names no configuration: asking whether
    // to replace it would mislead.
    if (r == 0 && cfg_errno == CFG_BAD_NAME)
        return saveas_action::write_error;
    return saveas_action::ask_replace;
}

void show_write_error(Widget parent, const char* detail)
{
    char text[256];
    format_message(text, sizeof text, msgid("GUI_WRITE_CONFIG_ERROR"), "Cannot save the configuration file:\n%1",
                   detail);
    // A local buffer is enough, since show_message copies the text into a Motif string or into its
    // queue.
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text);
}

Widget create_saveas(Widget parent)
{
    // Updated on each call for the help handler, while the box itself stays under the parent it
    // was built with.
    saveas_parent = parent;
    if (!saveas_box) {
        Arg args[2];
        Cardinal n = 0;
        XtSetArg(args[n], XmNmarginWidth, 5); n++;
        XtSetArg(args[n], XmNmarginHeight, 5); n++;
        dialog_spec spec{.name = "saveas", .parent = parent, .kind = dialog_kind::selection_box, .modal = true,
                         .auto_unmanage = false, .dialog_type = XmDIALOG_PROMPT};
        saveas_box = build_dialog(spec, args, n);
        set_text_resource(saveas_box, XmNselectionLabelString, label(lb::GUI_SELECTION_LABEL));
        set_text_resource(saveas_box, XmNokLabelString, label(lb::GUI_OK));
        set_text_resource(saveas_box, XmNcancelLabelString, label(lb::GUI_CANCEL));
        set_text_resource(saveas_box, XmNhelpLabelString, label(lb::GUI_HELP));
        XtAddCallback(saveas_box, XmNokCallback, saveasOk, nullptr);
        XtAddCallback(saveas_box, XmNcancelCallback, saveasCancel, nullptr);
        XtAddCallback(saveas_box, XmNhelpCallback, saveasHelp, nullptr);
        XtAddCallback(XmSelectionBoxGetChild(saveas_box, XmDIALOG_TEXT), XmNvalueChangedCallback,
                      saveasTextChanged, nullptr);
        route_close(XtParent(saveas_box), saveasCancel);
        // Done only when the box is built; on a later opening the text and the button are as they
        // were left.
        XtSetSensitive(XmSelectionBoxGetChild(saveas_box, XmDIALOG_OK_BUTTON), False);
    }
    XtManageChild(saveas_box);
    return saveas_box;
}

Widget create_confirm_quit(Widget parent)
{
    if (!confirm_box) {
        dialog_spec spec{.name = "confirm_quit", .parent = parent, .kind = dialog_kind::message_box, .modal = true,
                         .auto_unmanage = true, .dialog_type = XmDIALOG_QUESTION};
        confirm_box = build_dialog(spec);
        set_text_resource(confirm_box, XmNmessageString, label(lb::GUI_CONFIRM_MSG));
        set_text_resource(confirm_box, XmNokLabelString, label(lb::GUI_YES));
        set_text_resource(confirm_box, XmNcancelLabelString, label(lb::GUI_NO));
        // No needs no callback: auto_unmanage takes the box down and nothing else happens.
        XtAddCallback(confirm_box, XmNokCallback, confirmQuitYes, nullptr);
        XtUnmanageChild(XmMessageBoxGetChild(confirm_box, XmDIALOG_HELP_BUTTON));
    }
    popup_dialog(confirm_box, XtGrabNone);
    return confirm_box;
}
