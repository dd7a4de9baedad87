/*
 * Offers the stored configurations in a list, from which one is opened, deleted or left alone. The
 * form is built on the first call of create_config_list and then reused, while its width and list
 * items are worked out afresh on each call. Selecting an entry sets which buttons are usable; OK
 * or a double click passes the entry to the main dialog, and Delete asks first. The confirmation
 * arrives in a callback without arguments, so the name waits in a variable shared by both steps.
 */
#include "config_list.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/printmsg.h"

#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/ScrolledW.h>
#include <Xm/SeparatoG.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// Null means that the form is not built yet; create_config_list tests this to build it once.
Widget config_form = nullptr;

namespace {

// Must be set before build, which reads it as the dialog's parent. A later call stores a new value
// but does not move an existing form.
Widget list_parent = nullptr;
Widget inst_label, ok_button, delete_button, exit_button, help_button, config_list;
// Carries the name from the question to configDeleteConfirmed, which gets no argument.
std::string delete_name;

// Any selection enables OK, while Delete stays off for the two fixed entries and for the names
// "dos" and "win". A personal entry made of the prefix and "dos" is stripped to "dos" and so
// cannot be deleted.
void configListSelect(Widget, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmListCallbackStruct*>(call);
    char* entry = xmstring_to_text(cbs->item);
    // The result may point into entry, so it is copied into a string before entry is freed.
    const std::string name = strip_personal_prefix(entry ? entry : "");
    std::free(entry);
    XtSetSensitive(ok_button, True);
    const bool fixed = name == label(lb::GUI_SYSTEM_OPTION_STR) || name == label(lb::GUI_PERSONALA_OPTION_STR)
                       || name == "dos" || name == "win";
    XtSetSensitive(delete_button, fixed ? False : True);
}

// Serves both the OK button and the list's default action. The entry is handed over whole, with
// its prefix, and the list form is hidden but kept.
void configModify(Widget, XtPointer, XtPointer)
{
    char* entry = get_list_selection(config_list);
    if (!entry)
        return;
    XtUnmanageChild(config_form);
    create_maindialog(nullptr, entry);
    std::free(entry);
}

// Runs once the question is confirmed. Success ends in restart_program; a failure shows the error
// and then sets startup_fatal.
void configDeleteConfirmed()
{
    if (KelvoConfigDelete(delete_name.c_str()) == 0) {
        restart_program();
        return;
    }
    show_message(config_form, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_DELETE_CONFIG_ERROR));
    startup_fatal = 1;
}

void configDelete(Widget, XtPointer, XtPointer)
{
    char* entry = get_list_selection(config_list);
    if (!entry)
        return;
    // The assignment copies the text, which may lie inside entry, so it has to come before the
    // free.
    delete_name = strip_personal_prefix(entry);
    std::free(entry);
    char text[256];
    format_message(text, sizeof text, msgid("GUI_ASK_DELETE"), "Are you sure you want to delete \"%1\".",
                   delete_name.c_str());
    ask_question(config_form, text, configDeleteConfirmed, nullptr);
}

void configCancel(Widget, XtPointer, XtPointer) { exit_program(0); }
void configHelp(Widget, XtPointer, XtPointer) { help_show(1, nullptr, 1, config_form); }

Dimension width_of(Widget w)
{
    Dimension d = 0;
    XtVaGetValues(w, XmNwidth, &d, nullptr);
    return d;
}

// Measures the text in the font list of font_owner, giving 0 when that widget has none.
Dimension text_width(Widget font_owner, const char* text)
{
    XmFontList fonts = nullptr;
    XtVaGetValues(font_owner, XmNfontList, &fonts, nullptr);
    if (!fonts)
        return 0;
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    const Dimension w = XmStringWidth(fonts, s);
    XmStringFree(s);
    return w;
}

void add_entry(const char* text)
{
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    // Position 0 appends. The list keeps its own copy of the string, so it can be freed at once.
    XmListAddItemUnselected(config_list, s, 0);
    XmStringFree(s);
}

void build()
{
    Arg args[8];
    Cardinal n = 0;
    XtSetArg(args[n], XmNwidth, 275); n++;
    dialog_spec spec{.name = "config", .parent = list_parent, .kind = dialog_kind::form, .modal = true,
                     .title = label(lb::GUI_CONFIG_TITLE)};
    config_form = build_dialog(spec, args, n);
    Widget shell = XtParent(config_form);
    XtVaSetValues(shell, XmNwidth, 275, nullptr);

    inst_label = make_child(xmLabelGadgetClass, "configInstLabel", config_form, label(lb::GUI_CONFIGINST_LABEL));
    XtVaSetValues(inst_label, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 10, XmNleftAttachment, XmATTACH_FORM,
                  XmNleftOffset, 10, XmNalignment, XmALIGNMENT_BEGINNING, nullptr);

    ok_button = make_child(xmPushButtonWidgetClass, "configModifyButton", config_form, label(lb::GUI_OK));
    delete_button = make_child(xmPushButtonWidgetClass, "configDeleteButton", config_form, label(lb::GUI_DELETE));
    exit_button = make_child(xmPushButtonWidgetClass, "configCancelButton", config_form, label(lb::GUI_EXIT));
    help_button = make_child(xmPushButtonWidgetClass, "configHelpButton", config_form, label(lb::GUI_HELP));
    Widget buttons[] = {ok_button, delete_button, exit_button, help_button};
    // The first button hangs on the form's left edge and each later one on its predecessor. The
    // margins add up to 10 + 3 * 5 = 25, the constant that create_config_list adds to the button
    // widths.
    for (int i = 0; i < 4; ++i) {
        XtVaSetValues(buttons[i], XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 10, nullptr);
        if (i == 0)
            XtVaSetValues(buttons[i], XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10, nullptr);
        else
            XtVaSetValues(buttons[i], XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, buttons[i - 1],
                          XmNleftOffset, 5, nullptr);
    }
    Widget sep = XtVaCreateManagedWidget("separatorGadget1", xmSeparatorGadgetClass, config_form,
                                         XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                         XmNbottomAttachment, XmATTACH_WIDGET, XmNbottomWidget, ok_button,
                                         XmNbottomOffset, 10, nullptr);
    n = 0;
    XtSetArg(args[n], XmNvisibleItemCount, 10); n++;
    XtSetArg(args[n], XmNselectionPolicy, XmBROWSE_SELECT); n++;
    // Without a converted font the argument is left out and the list keeps its default font.
    if (XmFontList f = convert_font_list(text_font_list)) {
        XtSetArg(args[n], XmNfontList, f); n++;
    }
    // With an application-defined policy the list widget manages the scroll bars itself, and Motif
    // requires the static display policy for that.
    Widget window = XtVaCreateManagedWidget(
        "configListWindow", xmScrolledWindowWidgetClass, config_form, XmNscrollingPolicy, XmAPPLICATION_DEFINED,
        XmNvisualPolicy, XmVARIABLE, XmNscrollBarDisplayPolicy, XmSTATIC, XmNtopAttachment, XmATTACH_WIDGET,
        XmNtopWidget, inst_label, XmNtopOffset, 10, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 10,
        XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 10, XmNbottomAttachment, XmATTACH_WIDGET,
        XmNbottomWidget, sep, XmNbottomOffset, 10, nullptr);
    config_list = XtCreateManagedWidget("configList", xmListWidgetClass, window, args, n);

    // Nothing is selected yet; configListSelect turns these on.
    XtSetSensitive(ok_button, False);
    XtSetSensitive(delete_button, False);
    XtVaSetValues(config_form, XmNdefaultButton, ok_button, XmNcancelButton, exit_button, nullptr);
    XtAddCallback(config_list, XmNbrowseSelectionCallback, configListSelect, nullptr);
    XtAddCallback(config_list, XmNdefaultActionCallback, configModify, nullptr);
    XtAddCallback(ok_button, XmNactivateCallback, configModify, nullptr);
    XtAddCallback(delete_button, XmNactivateCallback, configDelete, nullptr);
    XtAddCallback(exit_button, XmNactivateCallback, configCancel, nullptr);
    XtAddCallback(help_button, XmNactivateCallback, configHelp, nullptr);
    XtAddCallback(config_form, XmNhelpCallback, configHelp, nullptr);
    route_close(shell, configCancel);
}

} // namespace

// A personal entry gives a pointer into the caller's own buffer, valid only as long as that
// buffer; the other results are label texts. Null and unrecognised entries give the system text.
const char* strip_personal_prefix(const char* entry)
{
    const char* prefix = label(lb::GUI_PERSONAL_OPTION_STR);
    const std::size_t n = std::strlen(prefix);
    // An empty prefix would match every entry, hence the test of n.
    if (entry && n && std::strncmp(entry, prefix, n) == 0)
        return entry + n;
    const char* setup = label(lb::GUI_PERSONALA_OPTION_STR);
    if (entry && std::strncmp(entry, setup, std::strlen(setup)) == 0)
        return setup;
    return label(lb::GUI_SYSTEM_OPTION_STR);
}

// Returns null when the configurations cannot be listed; the form then exists, but this call
// neither refills nor shows it.
Widget create_config_list(Widget parent)
{
    list_parent = parent;
    if (!config_form)
        build();
    equalize_widths(4, ok_button, delete_button, exit_button, help_button);
    const Dimension buttons = static_cast<Dimension>(width_of(ok_button) + width_of(delete_button)
                                                     + width_of(exit_button) + width_of(help_button) + 25);
    const Dimension text = static_cast<Dimension>(text_width(config_list, label(lb::GUI_CONFIGINST_LABEL))
                                                  + text_width(config_list, "1234567890"));
    XtVaSetValues(config_form, XmNwidth, std::max(buttons, text), nullptr);

    char** names = nullptr;
    int count = 0;
    // The names are fetched before the list is emptied, so a failure leaves the old items in
    // place.
    if (const int code = KelvoConfigList(&names, &count); code != 0) {
        show_config_error(config_form, code);
        return nullptr;
    }
    // The form is reused, so old items must go first or they would appear twice. The fixed entries
    // take positions 1 and 2, and the configurations follow from 3.
    XmListDeleteAllItems(config_list);
    add_entry(label(lb::GUI_SYSTEM_OPTION_STR));
    add_entry(label(lb::GUI_PERSONALA_OPTION_STR));
    for (int i = 0; i < count; ++i)
        add_entry((std::string(label(lb::GUI_PERSONAL_OPTION_STR)) + names[i]).c_str());
    KelvoFreeList(names, count);
    XtManageChild(config_form);
    return config_form;
}
