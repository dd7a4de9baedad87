/*
 * Lets the user pick a key and its Ctrl, Alt and Shift modifiers in a Motif dialog and stores the
 * choice as text in the edited configuration. The dialog is built at the first opening and then
 * reused, so its widgets and the current choice live in file-wide variables. Opening it splits the
 * stored text into parsed_key and parsed_mask and copies them to chosen_key and chosen_mask, which
 * the toggle callbacks change. OK joins the choice into text and hands it to the setter that
 * key_id selects, while Cancel only hides the dialog.
 */
#include "speckey.h"

#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "mainutil.h"
#include "sessconf.h"

#include "kelvo/config.h"

#include <Xm/Form.h>
#include <Xm/LabelG.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/SeparatoG.h>
#include <Xm/ToggleB.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One row of the radio group. The label is what the user reads, while key is the name compared
// with the parsed key and handed to speckey_text, so the two may differ, as in "Scroll Lock" and
// "Scroll_Lock".
struct key_item {
    const char* widget;
    const char* label;
    const char* key;
};
constexpr key_item key_items[] = {
    {"configureF1MenuItem", "F1", "F1"},       {"configureF2MenuItem", "F2", "F2"},
    {"configureF3MenuItem", "F3", "F3"},       {"configureF4MenuItem", "F4", "F4"},
    {"configureF5MenuItem", "F5", "F5"},       {"configureF6MenuItem", "F6", "F6"},
    {"configureF7MenuItem", "F7", "F7"},       {"configureF8MenuItem", "F8", "F8"},
    {"configureF9MenuItem", "F9", "F9"},       {"configureF10MenuItem", "F10", "F10"},
    {"configureF11MenuItem", "F11", "F11"},    {"configureF12MenuItem", "F12", "F12"},
    {"configureTabMenuItem", "Tab", "Tab"},    {"configureScrolllockMenuItem", "Scroll Lock", "Scroll_Lock"},
    {"configureBackMenuItem", "Back Space", "BackSpace"},
    {"configureInsertMenuItem", "Insert", "Insert"},
    {"configureHomeMenuItem", "Home", "Home"}, {"configurePageUpMenuItem", "Page Up", "Page_Up"},
    {"configureDeleteMenuItem", "Delete", "Delete"},
    {"configureEndMenuItem", "End", "End"},    {"configurePageDownMenuItem", "Page Down", "Page_Down"},
    {"configureReturnMenuItem", "Return", "Return"},
};
constexpr int key_count = sizeof key_items / sizeof key_items[0];

constexpr std::uint32_t ctrl_bit = 0x4, alt_bit = 0x10, shift_bit = 0x1;

Widget form = nullptr;
Widget instruction_label = nullptr;
Widget items[key_count];
Widget other_item = nullptr;
Widget ctrl_toggle = nullptr, alt_toggle = nullptr, shift_toggle = nullptr;

int key_id = 37;
std::string parsed_key, chosen_key, other_key;
std::uint32_t parsed_mask = 0, chosen_mask = 0;

void item_changed(Widget, XtPointer client, XtPointer call)
{
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(call);
    // A radio group also reports the button that goes off; only the one going on carries the new
    // key.
    if (!cbs->set)
        return;
    const long i = reinterpret_cast<long>(client);
    chosen_key = i < 0 ? other_key : key_items[i].key;
}

void modifier_changed(Widget, XtPointer client, XtPointer)
{
    // Flipping works only while mask and buttons agree, which create_speckey sets up. From 0x1
    // (Shift), a click on Ctrl gives 0x5 and a click on Shift then gives 0x4. Other bits of the
    // mask pass through untouched.
    chosen_mask ^= static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(client));
}

void speckeyOk(Widget, XtPointer, XtPointer)
{
    const std::string text = speckey_text(chosen_key.c_str(), chosen_mask, parsed_key.c_str(), parsed_mask);
    // An empty text stores nothing and leaves the configuration as it was, but the dialog closes
    // all the same.
    if (!text.empty()) {
        if (key_id == 37)
            set_showmenu_key(text.c_str());
        else
            set_unzoom_key(text.c_str());
    }
    XtUnmanageChild(form);
}

void speckeyCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(form); }
void speckeyHelp(Widget, XtPointer, XtPointer) { help_show(36, nullptr, 1, form); }

Widget bottom_button(const char* name, const char* text, int left, int right, Widget above)
{
    Arg a[8];
    Cardinal n = 0;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_POSITION); n++;
    XtSetArg(a[n], XmNleftPosition, left); n++;
    XtSetArg(a[n], XmNrightAttachment, XmATTACH_POSITION); n++;
    XtSetArg(a[n], XmNrightPosition, right); n++;
    XtSetArg(a[n], XmNtopAttachment, XmATTACH_WIDGET); n++;
    XtSetArg(a[n], XmNtopWidget, above); n++;
    XtSetArg(a[n], XmNtopOffset, 5); n++;
    XtSetArg(a[n], XmNbottomAttachment, XmATTACH_FORM); n++;
    Widget b = make_child(xmPushButtonWidgetClass, name, form, text, a, n);
    // Set separately because the eight entries above already fill the array.
    XtVaSetValues(b, XmNbottomOffset, 5, nullptr);
    return b;
}

// A child stacked below `above` across the form.
Widget stacked(WidgetClass cls, const char* name, Widget above, const char* text, ArgList extra = nullptr,
               Cardinal nextra = 0)
{
    // Up to seven entries are used here, which leaves room for five extras; the group of keys
    // passes four.
    Arg a[12];
    Cardinal n = 0;
    if (above) {
        XtSetArg(a[n], XmNtopAttachment, XmATTACH_WIDGET); n++;
        XtSetArg(a[n], XmNtopWidget, above); n++;
    } else {
        XtSetArg(a[n], XmNtopAttachment, XmATTACH_FORM); n++;
    }
    XtSetArg(a[n], XmNtopOffset, 5); n++;
    XtSetArg(a[n], XmNleftAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNleftOffset, 5); n++;
    XtSetArg(a[n], XmNrightAttachment, XmATTACH_FORM); n++;
    XtSetArg(a[n], XmNrightOffset, 5); n++;
    for (Cardinal i = 0; i < nextra && n < 12; ++i)
        a[n++] = extra[i];
    return make_child(cls, name, form, text, a, n);
}

void build_speckey(Widget parent)
{
    dialog_spec spec{.name = "speckey", .parent = parent, .kind = dialog_kind::form, .modal = true,
                     .title = "Key Properties"};
    form = build_dialog(spec);
    instruction_label = stacked(xmLabelGadgetClass, "labelGadget1", nullptr, "");
    Widget sep0 = stacked(xmSeparatorGadgetClass, "separator", instruction_label, nullptr);
    Arg a[4];
    Cardinal n = 0;
    XtSetArg(a[n], XmNpacking, XmPACK_COLUMN); n++;
    XtSetArg(a[n], XmNnumColumns, 4); n++;
    XtSetArg(a[n], XmNradioBehavior, True); n++;
    XtSetArg(a[n], XmNorientation, XmVERTICAL); n++;
    Widget group = stacked(xmRowColumnWidgetClass, "configureMenu", sep0, nullptr, a, n);
    for (int i = 0; i < key_count; ++i) {
        items[i] = make_child(xmToggleButtonWidgetClass, key_items[i].widget, group, key_items[i].label);
        XtAddCallback(items[i], XmNvalueChangedCallback, item_changed, reinterpret_cast<XtPointer>(long{i}));
    }
    other_item = make_child(xmToggleButtonWidgetClass, "configureOtherMenuItem", group, " ");
    XtAddCallback(other_item, XmNvalueChangedCallback, item_changed, reinterpret_cast<XtPointer>(long{-1}));
    Widget sep1 = stacked(xmSeparatorGadgetClass, "separator1", group, nullptr);
    n = 0;
    XtSetArg(a[n], XmNorientation, XmHORIZONTAL); n++;
    Widget row = stacked(xmRowColumnWidgetClass, "rowColumn", sep1, nullptr, a, n);
    ctrl_toggle = make_child(xmToggleButtonWidgetClass, "cntlButton", row, "Crtl ");
    alt_toggle = make_child(xmToggleButtonWidgetClass, "AltButton", row, "Alt ");
    shift_toggle = make_child(xmToggleButtonWidgetClass, "shiftButton", row, "Shift ");
    XtAddCallback(ctrl_toggle, XmNvalueChangedCallback, modifier_changed, reinterpret_cast<XtPointer>(std::uintptr_t{ctrl_bit}));
    XtAddCallback(alt_toggle, XmNvalueChangedCallback, modifier_changed, reinterpret_cast<XtPointer>(std::uintptr_t{alt_bit}));
    XtAddCallback(shift_toggle, XmNvalueChangedCallback, modifier_changed, reinterpret_cast<XtPointer>(std::uintptr_t{shift_bit}));
    Widget sep2 = stacked(xmSeparatorGadgetClass, "separator2", row, nullptr);
    Widget ok = bottom_button("speckeyOkButton", label(lb::GUI_OK), 2, 20, sep2);
    Widget cancel = bottom_button("speckeyCancelButton", label(lb::GUI_CANCEL), 40, 60, sep2);
    Widget help = bottom_button("win95HelpButton", label(lb::GUI_HELP), 78, 98, sep2);
    XtAddCallback(ok, XmNactivateCallback, speckeyOk, nullptr);
    XtAddCallback(cancel, XmNactivateCallback, speckeyCancel, nullptr);
    XtAddCallback(help, XmNactivateCallback, speckeyHelp, nullptr);
    XtAddCallback(ok, XmNhelpCallback, speckeyHelp, nullptr);
    XtAddCallback(cancel, XmNhelpCallback, speckeyHelp, nullptr);
    // Cancel is the default button too, so Return does not store a choice unless another button
    // has the focus.
    XtVaSetValues(form, XmNdefaultButton, cancel, XmNcancelButton, cancel, nullptr);
    route_close(XtParent(form), speckeyCancel);
}

// Replaces a string owned by the configuration and allocated with malloc. An equal text returns
// early, so the configuration is not marked as changed and the old pointer stays valid. Otherwise
// the old string is freed before the copy is made, so text must not point inside it.
void set_key(char** field, const char* text)
{
    if (*field && text && std::strcmp(*field, text) == 0)
        return;
    std::free(*field);
    *field = text ? strdup(text) : nullptr;
    mark_config_changed();
}

} // namespace

// Null when no configuration is being edited. The pointer belongs to the configuration, and a
// later set with another text frees it.
const char* get_showmenu_key() { return edited_config ? edited_config->showmenukey : nullptr; }
const char* get_unzoom_key() { return edited_config ? edited_config->unzoomkey : nullptr; }
void set_showmenu_key(const char* text)
{
    if (edited_config)
        set_key(&edited_config->showmenukey, text);
}
void set_unzoom_key(const char* text)
{
    if (edited_config)
        set_key(&edited_config->unzoomkey, text);
}

// Returns at once with the dialog on the screen; the choice arrives later through speckeyOk. The
// parent counts only at the first call, which builds the widgets.
Widget create_speckey(Widget parent, const char* title, const char* instruction, char**, int id)
{
    if (!form)
        build_speckey(parent);
    key_id = id;
    const char* text = id == 37 ? get_showmenu_key() : get_unzoom_key();
    key_state st{};
    // A field without text opens the dialog with "shift F12", whichever of the two keys is edited.
    special_key_state(&st, text ? text : "shift F12", id == 37 ? "ShowMenu" : "Unzoom");
    parsed_key = st.key_name;
    parsed_mask = st.scan_mask;
    // Set here and not left to item_changed, which is not called when the button to be chosen is
    // already on from the last opening.
    chosen_key = parsed_key;
    chosen_mask = parsed_mask;

    XtVaSetValues(XtParent(form), XmNtitle, title, nullptr);
    set_text_resource(instruction_label, XmNlabelString, instruction);
    XtManageChild(form);

    Widget chosen = nullptr;
    for (int i = 0; i < key_count; ++i) {
        XtSetSensitive(items[i], True);
        if (parsed_key == key_items[i].key)
            chosen = items[i];
    }
    XtSetSensitive(other_item, False);
    XtUnmanageChild(other_item);
    // With a key outside the table, such as Escape, the extra entry appears under the key's own
    // name. other_key is filled before the button is set, because item_changed copies it into
    // chosen_key.
    if (!chosen) {
        other_key = parsed_key;
        set_text_resource(other_item, XmNlabelString, other_key.c_str());
        XtManageChild(other_item);
        XtSetSensitive(other_item, True);
        chosen = other_item;
    }
    // Notifying makes the radio group switch off the button left on from the last opening.
    XmToggleButtonSetState(chosen, True, True);
    // No notification here: modifier_changed would flip bits that chosen_mask already holds. With
    // a mask of 0x5 and both buttons off before, it would end as 0.
    XmToggleButtonSetState(shift_toggle, (parsed_mask & shift_bit) != 0, False);
    XmToggleButtonSetState(ctrl_toggle, (parsed_mask & ctrl_bit) != 0, False);
    XmToggleButtonSetState(alt_toggle, (parsed_mask & alt_bit) != 0, False);

    Dimension w = 0, h = 0;
    XtVaGetValues(XtParent(form), XmNwidth, &w, XmNheight, &h, nullptr);
    // Equal minimum and maximum sizes keep the user from resizing the window. They are read after
    // the form is managed, when the layout is known.
    XtVaSetValues(XtParent(form), XmNminWidth, w, XmNmaxWidth, w, XmNminHeight, h, XmNmaxHeight, h, nullptr);
    return form;
}
