/*
 * Puts up two modal Motif dialogs, one asking for a lower and upper bound in hexadecimal and one
 * asking for a single word. Each is built on its first request, then kept and refilled, with its
 * widgets and the caller's callbacks in one file-scope struct. A new request therefore replaces
 * the callbacks of the previous one. The OK handlers check the input, pass it as text to the
 * caller's done function, and close the dialog only if that function returns true.
 */
#include "entry_dialogs.h"

#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "token_lists.h"

#include <Xm/Label.h>
#include <Xm/MessageB.h>
#include <Xm/RowColumn.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>

#include <cstdio>
#include <string>

namespace {

// The limits come from the caller and stay fixed while the dialog is up; lower and upper hold the
// last accepted bounds and start out equal to the limits.
struct range_state {
    Widget dialog = nullptr;
    Widget label = nullptr;
    Widget lb_label = nullptr;
    Widget lb_text = nullptr;
    Widget ub_label = nullptr;
    Widget ub_text = nullptr;
    std::string label_text;
    std::uint32_t lower_limit = 0;
    std::uint32_t upper_limit = 0;
    std::uint32_t lower = 0;
    std::uint32_t upper = 0;
    entry_done_fn done = nullptr;
    void* user_data = nullptr;
} range;

struct prompt_state {
    Widget dialog = nullptr;
    std::string label_text;
    entry_done_fn done = nullptr;
    void* user_data = nullptr;
    entry_cancel_fn cancel = nullptr;
} prompt;

// Motif hands back an allocated copy of the text, so it is moved into a std::string and released
// here with XtFree.
std::string field_text(Widget w)
{
    char* s = XmTextFieldGetString(w);
    std::string out = s ? s : "";
    XtFree(s);
    return out;
}

void set_field(Widget w, std::uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    XmTextFieldSetString(w, buf);
}

// Limits are shown in hex without a prefix: lo 16 and hi 255 with "Upper Bound" give "Upper Bound
// (10 - ff)". Padding adds four trailing spaces.
void set_bound_label(Widget w, const char* what, std::uint32_t lo, std::uint32_t hi, bool padded)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, padded ? "%s (%x - %x)    " : "%s (%x - %x)", what, lo, hi);
    set_text_resource(w, XmNlabelString, buf);
}

// Runs before an edit takes effect and looks only at the text being inserted, not at the resulting
// field. Deletions insert nothing and pass. Range is left to the bound checks.
void verifyHexText(Widget w, XtPointer, XtPointer call)
{
    auto* cbs = static_cast<XmTextVerifyCallbackStruct*>(call);
    if (!cbs->text || cbs->text->length == 0)
        return;
    // The length is passed explicitly because Motif does not promise a terminating null on this
    // block.
    std::string inserted(cbs->text->ptr, static_cast<std::size_t>(cbs->text->length));
    if (!toklist::hex_insertion_ok(inserted.c_str())) {
        // Clearing doit makes the widget drop the whole insertion, so a paste is refused entirely,
        // not trimmed.
        cbs->doit = False;
        XBell(XtDisplay(w), 100);
    }
}

void refuse_bound(Widget field, const char* text)
{
    show_message(range.dialog, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text);
    XmProcessTraversal(field, XmTRAVERSE_CURRENT);
    // With the whole entry selected, the next key typed replaces the refused value.
    XmTextFieldSetSelection(field, 0, XmTextFieldGetLastPosition(field), CurrentTime);
    XBell(XtDisplay(field), 100);
}

// On success this also moves the floor for the upper bound: with limits 0 to ff, entering 20
// relabels the other field "Upper Bound (20 - ff)". On failure range.lower keeps its earlier
// value.
bool checkLowerBound()
{
    auto v = toklist::parse_hex(field_text(range.lb_text));
    if (!v || *v < range.lower_limit || *v > range.upper_limit) {
        refuse_bound(range.lb_text, "Lowerbound out of Range");
        return false;
    }
    range.lower = *v;
    set_bound_label(range.ub_label, "Upper Bound", range.lower, range.upper_limit, false);
    return true;
}

// Compares against range.lower, so checkLowerBound must have accepted the current lower field
// first. Equal bounds pass.
bool checkUpperBound()
{
    auto v = toklist::parse_hex(field_text(range.ub_text));
    if (!v || *v < range.lower || *v > range.upper_limit) {
        refuse_bound(range.ub_text, "Upperbound out of Range");
        return false;
    }
    range.upper = *v;
    return true;
}

// The result can be ignored because checkLowerBound reports a refusal itself.
void lowerBoundDone(Widget, XtPointer, XtPointer) { checkLowerBound(); }

void rangeCancel(Widget, XtPointer, XtPointer) { XtUnmanageChild(range.dialog); }

void promptCancel(Widget, XtPointer, XtPointer)
{
    if (prompt.cancel)
        prompt.cancel(prompt.user_data);
    XtUnmanageChild(prompt.dialog);
}

Widget text_of_prompt() { return XmSelectionBoxGetChild(prompt.dialog, XmDIALOG_TEXT); }

} // namespace

void rangeOk(Widget, XtPointer, XtPointer)
{
    // The order matters: the upper check relies on the lower bound just stored, and
    // short-circuiting limits the user to one error message at a time.
    if (!checkLowerBound() || !checkUpperBound())
        return;
    bool close = true;
    if (range.done) {
        char text[40];
        // Each number is right-aligned to at least five columns. The buffer lives on this stack
        // frame, so the done function must copy the text if it wants to keep it.
        std::snprintf(text, sizeof text, "%5x - %5x", range.lower, range.upper);
        close = range.done(range.user_data, text);
    }
    if (close)
        XtUnmanageChild(range.dialog);
}

// Every call resets the limits, callbacks and fields, but parent counts only on the first call,
// when the widgets are made.
Widget create_rangedialog(Widget parent, const char* label_text, std::uint32_t lower_limit,
                          std::uint32_t upper_limit, entry_done_fn done, void* user_data)
{
    range.label_text = label_text ? label_text : "";
    range.lower_limit = lower_limit;
    range.upper_limit = upper_limit;
    range.done = done;
    range.user_data = user_data;
    if (!range.dialog) {
        // Automatic unmanaging is off so that rangeOk can leave the dialog up after a refused
        // bound.
        dialog_spec spec{.name = "rangedialog", .parent = parent, .kind = dialog_kind::message_box,
                         .modal = true, .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE,
                         .title = " "};
        // A template box makes only the buttons named when it is created.
        XmString ok = XmStringCreateLocalized(const_cast<char*>("OK"));
        XmString cancel = XmStringCreateLocalized(const_cast<char*>("Cancel"));
        Arg args[2];
        Cardinal n = 0;
        XtSetArg(args[n], XmNokLabelString, ok); n++;
        XtSetArg(args[n], XmNcancelLabelString, cancel); n++;
        range.dialog = build_dialog(spec, args, n);
        XmStringFree(ok);
        XmStringFree(cancel);
        XtAddCallback(range.dialog, XmNokCallback, rangeOk, nullptr);
        XtAddCallback(range.dialog, XmNcancelCallback, rangeCancel, nullptr);
        // The dialog's parent is its shell, which gets the same handler as the Cancel button.
        route_close(XtParent(range.dialog), rangeCancel);
        Widget row = XtVaCreateManagedWidget("rowColumn4", xmRowColumnWidgetClass, range.dialog, nullptr);
        range.label = make_child(xmLabelWidgetClass, "rangeLabel", row, "");
        range.lb_label = make_child(xmLabelWidgetClass, "rangeLBLabel", row, "Lower Bound");
        range.lb_text = XtVaCreateManagedWidget("rangeLBtext", xmTextFieldWidgetClass, row, nullptr);
        range.ub_label = make_child(xmLabelWidgetClass, "rangeUBLabel", row, "Upper Bound");
        range.ub_text = XtVaCreateManagedWidget("rangeUBtext", xmTextFieldWidgetClass, row, nullptr);
        XtAddCallback(range.lb_text, XmNmodifyVerifyCallback, verifyHexText, nullptr);
        XtAddCallback(range.ub_text, XmNmodifyVerifyCallback, verifyHexText, nullptr);
        XtAddCallback(range.lb_text, XmNactivateCallback, lowerBoundDone, nullptr);
    }
    set_text_resource(range.label, XmNlabelString, range.label_text.c_str());
    // Start from the full range, discarding bounds accepted during an earlier use.
    range.lower = lower_limit;
    set_field(range.lb_text, lower_limit);
    set_bound_label(range.lb_label, "Lower Bound", lower_limit, upper_limit, true);
    range.upper = upper_limit;
    set_field(range.ub_text, upper_limit);
    set_bound_label(range.ub_label, "Upper Bound", lower_limit, upper_limit, true);
    XtManageChild(range.dialog);
    return range.dialog;
}

// Only the first word of the entry reaches the done function. An empty entry, or a false return
// from done, leaves the prompt open with its text selected for retyping. With no done function, OK
// simply closes.
void promptOk(Widget, XtPointer, XtPointer)
{
    if (!prompt.done) {
        XtUnmanageChild(prompt.dialog);
        return;
    }
    const std::string word = toklist::first_word(field_text(text_of_prompt()).c_str());
    bool close = false;
    if (word.empty())
        show_message(prompt.dialog, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_INVALITEM_TEXT));
    else
        close = prompt.done(prompt.user_data, word.c_str());
    if (close) {
        XtUnmanageChild(prompt.dialog);
        return;
    }
    Widget text = text_of_prompt();
    XmProcessTraversal(text, XmTRAVERSE_CURRENT);
    XmTextFieldSetSelection(text, 0, XmTextFieldGetLastPosition(text), CurrentTime);
}

Widget create_prompt(Widget parent, const char* label_text, entry_done_fn done, void* user_data,
                     entry_cancel_fn cancel)
{
    prompt.label_text = label_text ? label_text : "";
    prompt.done = done;
    prompt.user_data = user_data;
    prompt.cancel = cancel;
    if (!prompt.dialog) {
        dialog_spec spec{.name = "prompt", .parent = parent, .kind = dialog_kind::selection_box,
                         .modal = true, .auto_unmanage = false, .dialog_type = XmDIALOG_PROMPT,
                         .title = " "};
        prompt.dialog = build_dialog(spec);
        // A selection box creates its own buttons, so unlike the template box their labels can be
        // set afterwards.
        set_text_resource(prompt.dialog, XmNokLabelString, "OK");
        set_text_resource(prompt.dialog, XmNcancelLabelString, "Cancel");
        XtAddCallback(prompt.dialog, XmNokCallback, promptOk, nullptr);
        XtAddCallback(prompt.dialog, XmNcancelCallback, promptCancel, nullptr);
        route_close(XtParent(prompt.dialog), promptCancel);
        XtUnmanageChild(XmSelectionBoxGetChild(prompt.dialog, XmDIALOG_HELP_BUTTON));
    }
    set_text_resource(prompt.dialog, XmNselectionLabelString, prompt.label_text.c_str());
    // One prompt serves every question: an answer left from the last one
    // would run into what is typed now ("5" then "7" read as 57).
    XmTextFieldSetString(text_of_prompt(), const_cast<char*>(""));
    XtManageChild(prompt.dialog);
    return prompt.dialog;
}

// Both accessors return null until the matching create function has run once; after that the
// widget exists even while its dialog is closed.
Widget rangedialog_widget() { return range.dialog; }
Widget prompt_widget() { return prompt.dialog; }
