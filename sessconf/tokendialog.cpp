/*
 * Builds and runs the modal editor for device tokens. Loaded tokens become push buttons that own
 * their entries, and a pane's XmNuserData names the current button of its class. Showing a token
 * copies its record into the widgets; edits live there until Save reads them into a fresh record,
 * commits it and swaps it in. Switching token or class, or asking for a new token, first passes
 * the unsaved-changes question, with the step parked in the dialog record. The functions share the
 * global td, which wrap sets before a callback runs.
 */
#include "tokendialog.h"

#include "admin.h"

#include "browsers.h"
#include "entry_dialogs.h"
#include "fonts_help.h"
#include "framework.h"
#include "labels.h"
#include "messages.h"
#include "newtoken.h"
#include "sessconf.h"
#include "token_lists.h"
#include "token_store.h"

#include "kelvo/adm_errors.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <Xm/ArrowB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/MessageB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Separator.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {
// The volume dialog in create mode, with the editor's completion after it.
void (*volume_after)() = nullptr;
void volume_ended(int)
{
    // The pointer is cleared before the call, so a completion that opens the volume dialog again
    // can set a new one without having it wiped afterwards.
    if (auto done = std::exchange(volume_after, nullptr))
        done();
}
void open_volume_dialog(Widget parent, const char* path, void (*done)())
{
    volume_after = done;
    create_partdialog(parent, path, 0, volume_ended);
}
} // namespace

// A replaceable hook: driveCreateVolume calls through it and shows an internal error when it is
// null.
token_volume_fn token_volume_dialog = open_volume_dialog;

namespace {

using tokstore::token_entry;
using tokstore::FLAG_CHANGED;
using tokstore::FLAG_DELETED;
using tokstore::FLAG_NEW;

constexpr int CLASSES = tokstore::EDITED_CLASSES;

// The record behind one list frame.
struct config_child {
    // remap_list, remap and the two column labels stay null in a list that cannot be remapped, so
    // code tests remap_list before it treats rows as pairs. Row i of remap_list belongs to row i
    // of list.
    Widget list, remap_list, remap, add, remove;
    Widget frame, form, up, down, label, phys_label, virt_label;
    int kind;
    int remap_pos;  // the value row a Remap prompt is open for
};

enum pending_action { ACT_NONE, ACT_SET_TOKEN, ACT_SHOW_CLASS, ACT_ASK_NEW };

// These values index custom, config_btn and the tables in build_custom, so the order must match
// there. C_UMB is the one list built without a remap column.
enum custom_list { C_IRQ, C_DMA, C_IO, C_MM, C_UMB, CUSTOM_LISTS };

// One opened editor; allocated through the framework and freed after the
// dialog is destroyed, so it holds only handles and plain values.
struct token_dialog {
    Widget parent, shell, dialog, form;
    Widget class_btn[CLASSES], menu[CLASSES], pane[CLASSES];
    Widget btn_new, btn_delete, btn_undo, btn_save, btn_saveas;
    Widget common_frame, common_form, desc_label, desc, fail_label, fail_menu, fail_btn[3];
    Widget access_label, access_menu, access_all, access_root;
    // One frame serves both COM classes, whatever the COM1 in its widget names suggests;
    // class_frame returns it for either.
    Widget com_frame, vpi_label, vpi_menu, vpi_pane, vcom1, vcom2, vpi_other, ppi_label, ppi_text;
    config_child *com_irq, *com_io;
    Widget custom_frame, cvpi_label, cvpi_text, cppi_label, cppi_text, config_menu, config_pane;
    Widget config_btn[CUSTOM_LISTS];
    config_child* custom[CUSTOM_LISTS];
    int custom_shown;
    Widget drive_frame, drive_text, drive_browse, drive_create, drive_rel, drive_full, drive_ro, drive_excl;
    Widget printer_frame, cmd_label, cmd;
    config_child *prt_irq, *prt_io;
    Widget notoken_frame, notoken_text, deleted_frame, deleted_text;
    int chosen;           // class shown, -1 before the first
    Widget notoken_for;   // the class frame the no-token frame stands in for
    int shown_access;
    // A counter and not a flag, since set_field raises it again while setTokenField already holds
    // it.
    int filling;          // fields are being set: edits are not the user's
    int failure_hidden;   // -1 unknown
    // The step that waits for the answer to the unsaved-changes question, with the button it
    // concerns below. confirmYes and confirmNo reset the step before they act on it.
    pending_action pending;
    Widget pending_arg;
};

// The editor whose fields the field functions work on.
token_dialog* td = nullptr;
// The widget whose callback is running.
Widget cb_widget = nullptr;
// Call data of the running callback; driveFullPathToggled reads the toggle's new state from it.
XtPointer cb_data = nullptr;

// Turns a plain function into an Xt callback. The widget's context, when there is one, becomes td,
// so F works on the editor that owns the widget; without an editor F is skipped. cb_widget and
// cb_data are saved and put back because a callback can run inside another, for instance when F
// sets a text and that fires the change callback.
template <void (*F)()>
void wrap(Widget w, XtPointer, XtPointer call)
{
    Widget saved_w = cb_widget;
    XtPointer saved_d = cb_data;
    cb_widget = w;
    cb_data = call;
    with_widget_context(w, [] {
        if (current_context)
            td = reinterpret_cast<token_dialog*>(current_context);
        if (td)
            F();
    });
    cb_widget = saved_w;
    cb_data = saved_d;
}

// Attaches F and stores the present td as the widget's context, so td must already point at the
// editor being built.
template <void (*F)()>
void on(Widget w, const char* callback)
{
    put_widget_context(w, td);
    XtAddCallback(w, callback, wrap<F>, nullptr);
}

// --- small widget helpers ---------------------------------------------------------------

void sens(Widget w, bool on)
{
    // Without root the widget goes insensitive whatever is asked for, so callers need no test of
    // their own. A null widget is accepted, as with the Remap button of a plain list.
    if (w)
        XtSetSensitive(w, on && is_root);
}

std::string field(Widget w)
{
    // XmTextField and XmText have separate getters, and either returns a copy that XtFree
    // releases.
    char* s = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
    std::string out = s ? s : "";
    XtFree(s);
    return out;
}

void set_field(Widget w, const char* text)
{
    // Setting a text from code fires XmNvalueChangedCallback just as typing does. While filling is
    // above zero, markTokenChanged and drivePathChanged ignore it. The counter nests:
    // setTokenField holds it at 1 and this raises it to 2.
    ++td->filling;
    if (XmIsTextField(w))
        XmTextFieldSetString(w, const_cast<char*>(text ? text : ""));
    else
        XmTextSetString(w, const_cast<char*>(text ? text : ""));
    --td->filling;
}

std::string label_of(Widget w)
{
    XmString s = nullptr;
    // A label hands out a copy of its compound string, so s is freed on both ways out. The text
    // from XmStringGetLtoR is a separate allocation.
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    char* t = nullptr;
    if (s && XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t) && t) {
        std::string out = t;
        XtFree(t);
        XmStringFree(s);
        return out;
    }
    XmStringFree(s);
    return {};
}

std::vector<std::string> rows(Widget list)
{
    std::vector<std::string> out;
    if (!list)
        return out;
    XmStringTable items = nullptr;
    int count = 0;
    // XmNitems yields the list's own table and not a copy, so the strings are read but not freed.
    // A row that cannot be converted becomes an empty string, which keeps the indexes in step with
    // the list.
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    for (int i = 0; i < count; ++i) {
        char* t = nullptr;
        if (XmStringGetLtoR(items[i], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t) && t) {
            out.emplace_back(t);
            XtFree(t);
        } else {
            out.emplace_back();
        }
    }
    return out;
}

void set_rows(Widget list, const std::vector<std::string>& r)
{
    if (!list)
        return;
    // The list is rebuilt whole, which also drops its selection; callers that want a row
    // highlighted select it again. Position 0 in the add call means the end of the list. The list
    // keeps its own copy of the string, so x is freed at once.
    XmListDeleteAllItems(list);
    for (const auto& s : r) {
        XmString x = XmStringCreateLocalized(const_cast<char*>(s.c_str()));
        XmListAddItemUnselected(list, x, 0);
        XmStringFree(x);
    }
}

// Selected rows, 0-based and ascending.
std::vector<int> selected(Widget list)
{
    std::vector<int> out;
    int* pos = nullptr;
    int n = 0;
    if (list && XmListGetSelectedPos(list, &pos, &n)) {
        // Motif counts rows from 1, the row vectors from 0: selected positions 2 and 4 come back
        // as 1 and 3.
        for (int i = 0; i < n; ++i)
            out.push_back(pos[i] - 1);
        XtFree(reinterpret_cast<char*>(pos));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void show_error(Widget parent, const char* text) { show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text); }

std::string token_text(const char* format, const std::string& name)
{
    // The name takes the place of the two characters of %s, so format length plus name length plus
    // the terminator is enough for a format with one %s.
    std::vector<char> buf(std::strlen(format) + name.size() + 1);
    std::snprintf(buf.data(), buf.size(), format, name.c_str());
    return buf.data();
}

// Exchanging the two colours highlights a class button, and a second call undoes it. The calls
// must therefore stay paired: showTokenClass swaps the old button back and the new one over.
void swap_colours(Widget w)
{
    Pixel fg = 0, bg = 0;
    XtVaGetValues(w, XmNforeground, &fg, XmNbackground, &bg, nullptr);
    XtVaSetValues(w, XmNforeground, bg, XmNbackground, fg, nullptr);
}

// A token button keeps its entry in XmNuserData. A null button gives a null entry, so lookups can
// be chained without a test between them.
token_entry* entry_of(Widget button)
{
    if (!button)
        return nullptr;
    XtPointer p = nullptr;
    XtVaGetValues(button, XmNuserData, &p, nullptr);
    return static_cast<token_entry*>(p);
}

// The pane's XmNuserData holds the current button of the class, or null when the class has no
// token. An index out of range, such as chosen at -1, gives null instead of reading outside the
// array.
Widget recorded(int cls)
{
    if (cls < 0 || cls >= CLASSES)
        return nullptr;
    XtPointer p = nullptr;
    XtVaGetValues(td->pane[cls], XmNuserData, &p, nullptr);
    return static_cast<Widget>(p);
}

void set_recorded(int cls, Widget button) { XtVaSetValues(td->pane[cls], XmNuserData, button, nullptr); }

// notoken_for is set while the no-token frame stands in for the class frame. There is no current
// button then, and current_entry gives null as well.
Widget current_button() { return td->notoken_for ? nullptr : recorded(td->chosen); }
token_entry* current_entry() { return entry_of(current_button()); }

Widget class_frame(int cls)
{
    switch (cls) {
    case ADM_CLASS_PRINTER: return td->printer_frame;
    case ADM_CLASS_COM1:
    case ADM_CLASS_COM2: return td->com_frame;
    case ADM_CLASS_CUSTOM: return td->custom_frame;
    default: return td->drive_frame;
    }
}

const char* home_dir()
{
    const char* h = get_env_HOME();
    return h ? h : "";
}

// --- flags and sensitivity ------------------------------------------------------------

void updateDriveCreate();

// Stores the flags and brings the buttons in line. With a flag set there is something to save or
// undo, while flags of exactly FLAG_DELETED leave nothing more to delete. Without root the flags
// are kept, but the buttons stay as setTokenDialogAccess left them.
void setTokenFlags(token_entry* e, std::uint32_t flags)
{
    e->flags = flags;
    if (!is_root)
        return;
    sens(td->btn_save, flags != 0);
    sens(td->btn_undo, flags != 0);
    sens(td->btn_delete, flags != FLAG_DELETED);
}

// The common edit callback. The flag is added to those present, so a new token that is edited goes
// from 1 to 3 and is still written as new.
void markTokenChanged()
{
    if (td->filling)
        return;
    if (token_entry* e = current_entry())
        setTokenFlags(e, e->flags | FLAG_CHANGED);
}

// Runs before the first token is shown. With root it enables the five action buttons, which
// setTokenFlags then narrows for the token on show. Without root those buttons go off, the text
// fields stay readable but cannot be edited, and menus, toggles and list buttons go insensitive.
void setTokenDialogAccess()
{
    for (Widget w : {td->btn_new, td->btn_undo, td->btn_delete, td->btn_save, td->btn_saveas})
        sens(w, true);
    if (is_root)
        return;
    for (Widget w : {td->desc, td->ppi_text, td->cvpi_text, td->cppi_text, td->drive_text, td->cmd})
        XtVaSetValues(w, XmNeditable, False, nullptr);
    for (Widget w : {td->fail_menu, td->access_menu, td->vpi_menu, td->drive_browse, td->drive_create,
                     td->drive_rel, td->drive_full, td->drive_ro, td->drive_excl})
        XtSetSensitive(w, False);
    config_child* lists[] = {td->com_irq, td->com_io, td->prt_irq, td->prt_io, td->custom[0], td->custom[1],
                             td->custom[2], td->custom[3], td->custom[4]};
    for (config_child* c : lists)
        for (Widget w : {c->add, c->remove, c->remap})
            if (w)
                XtSetSensitive(w, False);
}

// --- the lists ------------------------------------------------------------------------

config_child* child_of(Widget w)
{
    // Climbs from a widget inside a list to the frame that carries its config_child. The first
    // frame met is the list's own. The class frames further out have names ending in Frame too,
    // but their XmNuserData holds a class number, so the walk has to start inside a list.
    for (; w; w = XtParent(w)) {
        std::string name = XtName(w);
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "Frame") == 0 && XmIsFrame(w)) {
            XtPointer p = nullptr;
            XtVaGetValues(w, XmNuserData, &p, nullptr);
            return static_cast<config_child*>(p);
        }
    }
    return nullptr;
}

void select_row(Widget list, int pos)
{
    // The last argument, False, keeps the selection callback from firing, so configChildSelect is
    // not entered again from here.
    XmListDeselectAllItems(list);
    XmListSelectPos(list, pos + 1, False);
}

// Brings the selection and buttons of a list in line after a click or a refill. from_value tells
// which of the two lists leads, and the first selected row there decides. If that row has a remap,
// the button reads Unmap and the row is highlighted on both sides; otherwise the remap list loses
// its highlight. For a plain list this comes down to whether Remove is active.
void configChildSelectFor(config_child* c, bool from_value)
{
    std::vector<int> sel = selected(from_value ? c->list : c->remap_list);
    int pos = sel.empty() ? -1 : sel.front();
    if (pos >= 0 && c->remap_list) {
        std::vector<std::string> remaps = rows(c->remap_list);
        // The remap list can be shorter than the value list, since configAddDone appends no remap
        // row; a missing row counts as unmapped. With the remap rows UNMAPPED and 5, picking value
        // row 0 gives the Remap label and picking row 1 gives Unmap.
        if (static_cast<std::size_t>(pos) < remaps.size() && remaps[static_cast<std::size_t>(pos)] != toklist::UNMAPPED) {
            set_text_resource(c->remap, XmNlabelString, "Unmap");
            if (!from_value)
                select_row(c->list, pos);
            select_row(c->remap_list, pos);
        } else {
            XmListDeselectAllItems(c->remap_list);
            if (from_value) {
                set_text_resource(c->remap, XmNlabelString, label(lb::GUI_REMAP_LABEL));
            } else {
                // An unmapped row of the remap list does not stay selected. The value row
                // highlighted before, if there is one, then decides whether the buttons are
                // active.
                std::vector<int> vsel = selected(c->list);
                pos = vsel.empty() ? -1 : vsel.front();
            }
        }
    }
    // Without a row to act on, both lists lose their highlight and the two buttons below go off.
    if (pos < 0) {
        XmListDeselectAllItems(c->list);
        if (c->remap_list)
            XmListDeselectAllItems(c->remap_list);
    }
    sens(c->remap, pos >= 0);
    sens(c->remove, pos >= 0);
}

void configChildSelect()
{
    // Both lists share this callback, so the widget that fired tells which one leads.
    config_child* c = child_of(cb_widget);
    if (c)
        configChildSelectFor(c, cb_widget == c->list);
}

void fill_values(config_child* c, const std::int32_t* values, const std::int32_t* phys, int count, int phys_count)
{
    std::vector<std::string> v, r;
    // For a plain list r stays empty, and set_rows ignores the null remap_list below.
    toklist::fill_value_rows(values, phys, count, phys_count, &v, c->remap_list ? &r : nullptr);
    set_rows(c->list, v);
    set_rows(c->remap_list, r);
    // The refill has dropped the selection, so this call turns Remap and Remove off for the newly
    // shown token.
    configChildSelectFor(c, true);
}

void fill_ranges(config_child* c, const adm_range* values, const adm_range* phys, int count)
{
    std::vector<std::string> v, r;
    toklist::fill_range_rows(values, phys, count, &v, c->remap_list ? &r : nullptr);
    set_rows(c->list, v);
    set_rows(c->remap_list, r);
    configChildSelectFor(c, true);
}

// Completion of both the range dialog and the prompt. A value that check_add refuses is reported
// over whichever of the two the kind uses, and false is returned. An accepted value is appended in
// the row form the check produced, which need not be the text as typed.
bool configAddDone(void* data, const char* text)
{
    auto* c = static_cast<config_child*>(data);
    std::vector<std::string> values = rows(c->list);
    toklist::verdict v = toklist::check_add(c->kind, values, text ? text : "");
    if (!v.ok) {
        Widget parent = toklist::is_range_kind(c->kind) ? rangedialog_widget() : prompt_widget();
        show_error(parent ? parent : td->dialog, label(v.message));
        return false;
    }
    XmString x = XmStringCreateLocalized(const_cast<char*>(v.row.c_str()));
    XmListAddItemUnselected(c->list, x, 0);
    XmStringFree(x);
    markTokenChanged();
    return true;
}

void configAdd()
{
    config_child* c = child_of(cb_widget);
    if (!c)
        return;
    // Range kinds go to the range dialog with the limits of their kind and face no row limit here.
    // The other kinds are refused before the prompt opens once the list already has as many rows
    // as its limit.
    if (toklist::is_range_kind(c->kind)) {
        std::uint32_t lo = 0, hi = 0;
        if (!toklist::range_limits(c->kind, &lo, &hi)) {
            std::printf("configAdd: ERROR: Unknow range type %d\n", c->kind);
            std::fflush(stdout);
            return;
        }
        create_rangedialog(td->dialog, "Enter new value:", lo, hi, configAddDone, c);
        return;
    }
    const int limit = toklist::value_row_limit(c->kind);
    if (static_cast<int>(rows(c->list).size()) >= limit) {
        char buf[64];
        std::snprintf(buf, sizeof buf,
                      c->kind == toklist::KIND_IRQ ? "Can not have more than %d IRQs." : "Can not have more than %d DMAs.",
                      limit);
        show_error(td->dialog, buf);
        return;
    }
    create_prompt(td->dialog, "Enter new value:", configAddDone, c, nullptr);
}

void configRemove()
{
    config_child* c = child_of(cb_widget);
    if (!c)
        return;
    std::vector<int> sel = selected(c->list);
    if (sel.empty())
        return;
    std::vector<std::string> values = rows(c->list), remaps = rows(c->remap_list);
    // Rows go from the highest index down, so the lower indexes stay right: with 1 and 3 selected,
    // erasing 3 first leaves row 1 where it was. A value and its remap leave together, which keeps
    // the lists paired. For a plain list remaps is empty and is passed over.
    for (auto it = sel.rbegin(); it != sel.rend(); ++it) {
        auto i = static_cast<std::size_t>(*it);
        if (i < values.size())
            values.erase(values.begin() + static_cast<long>(i));
        if (i < remaps.size())
            remaps.erase(remaps.begin() + static_cast<long>(i));
    }
    set_rows(c->list, values);
    if (c->remap_list)
        set_rows(c->remap_list, remaps);
    markTokenChanged();
    configChildSelectFor(c, true);
}

bool configRemapDone(void* data, const char* text)
{
    auto* c = static_cast<config_child*>(data);
    std::vector<std::string> values = rows(c->list), remaps = rows(c->remap_list);
    // remap_pos is the row noted when the prompt was opened, so a later change of selection does
    // not redirect the answer.
    toklist::verdict v = toklist::check_remap(c->kind, values, remaps, c->remap_pos, text ? text : "");
    if (!v.ok) {
        show_error(prompt_widget() ? prompt_widget() : td->dialog, label(v.message));
        return false;
    }
    // The value count is passed along, as the remap list can have fewer rows than the value list.
    toklist::apply_remap(&remaps, values.size(), c->remap_pos, v.row);
    set_rows(c->remap_list, remaps);
    // Refilling the remap list dropped its highlight, so the pair is selected again, and the
    // button now offers the way back.
    select_row(c->list, c->remap_pos);
    select_row(c->remap_list, c->remap_pos);
    set_text_resource(c->remap, XmNlabelString, "Unmap");
    markTokenChanged();
    return true;
}

// One button with two effects. A row that has a remap loses it at once, without a prompt; a row
// without one opens a prompt whose answer goes to configRemapDone. Of several selected rows the
// first is treated.
void configRemap()
{
    config_child* c = child_of(cb_widget);
    if (!c || !c->remap_list)
        return;
    std::vector<int> sel = selected(c->list);
    if (sel.empty())
        return;
    const int pos = sel.front();
    std::vector<std::string> values = rows(c->list), remaps = rows(c->remap_list);
    const auto p = static_cast<std::size_t>(pos);
    if (p < remaps.size() && remaps[p] != toklist::UNMAPPED) {
        remaps[p] = toklist::UNMAPPED;
        set_rows(c->remap_list, remaps);
        select_row(c->list, pos);
        set_text_resource(c->remap, XmNlabelString, label(lb::GUI_REMAP_LABEL));
        markTokenChanged();
        return;
    }
    char buf[96];
    if (toklist::is_range_kind(c->kind)) {
        // The prompt names the start of the range: for one that starts at 0x300 it reads "Remaps
        // physical 0x300 to virtual (hex):".
        adm_range r{0, 0};
        toklist::parse_range_row(values[p], &r);
        std::snprintf(buf, sizeof buf, "Remaps physical 0x%x to virtual (hex):", static_cast<unsigned>(r.start));
    } else {
        std::snprintf(buf, sizeof buf, "Remaps physical %d to virtual (dec):", std::atoi(values[p].c_str()));
    }
    c->remap_pos = pos;
    create_prompt(td->dialog, buf, configRemapDone, c, nullptr);
}

// Moves the value list by one row and the remap list to the same top row, so that pairs stay
// level. With the top at 1, a step up gives 0 and is dropped. The remap list moves just when it
// has that row.
void configScroll(int step)
{
    config_child* c = child_of(cb_widget);
    if (!c)
        return;
    int top = 1, count = 0;
    XtVaGetValues(c->list, XmNtopItemPosition, &top, XmNitemCount, &count, nullptr);
    top += step;
    if (top < 1 || top > count)
        return;
    XmListSetPos(c->list, top);
    if (c->remap_list) {
        int rcount = 0;
        XtVaGetValues(c->remap_list, XmNitemCount, &rcount, nullptr);
        if (top <= rcount)
            XmListSetPos(c->remap_list, top);
    }
}
void configScrollUp() { configScroll(-1); }
void configScrollDown() { configScroll(1); }

// Tied to the destruction of the list frame, which thereby owns the record. The pointers kept in
// token_dialog are good as long as the frame is.
void freeConfigChild(Widget, XtPointer data, XtPointer) { delete static_cast<config_child*>(data); }

// A list frame: heading, value list with its scroll arrows, Add and Remove,
// and for remappable kinds the Remap button and the remap list.
config_child* list_frame(Widget parent, const std::string& prefix, int kind, const char* heading, bool remappable,
                         const char* form_name = nullptr, const char* label_name = nullptr)
{
    // The braces zero the record, so the widgets that a plain list does not create are null, which
    // sens, rows and set_rows accept.
    auto* c = new config_child{};
    c->kind = kind;
    // The name must end in Frame and XmNuserData must hold the record, since child_of goes by
    // both.
    c->frame = XtVaCreateManagedWidget((prefix + "Frame").c_str(), xmFrameWidgetClass, parent, XmNuserData, c,
                                       nullptr);
    XtAddCallback(c->frame, XmNdestroyCallback, freeConfigChild, c);
    c->form = XtVaCreateManagedWidget(form_name ? form_name : (prefix + "Form").c_str(), xmFormWidgetClass,
                                      c->frame, nullptr);
    const XtPointer kind_data = reinterpret_cast<XtPointer>(static_cast<long>(kind));
    const XtPointer remap_kind = reinterpret_cast<XtPointer>(static_cast<long>(kind | toklist::KIND_REMAP));
    c->label = make_child(xmLabelWidgetClass, label_name ? label_name : (prefix + "Label").c_str(), c->form, heading);
    XtVaSetValues(c->label, XmNtopAttachment, XmATTACH_FORM, XmNleftAttachment, XmATTACH_FORM, nullptr);
    Widget above = c->label;
    if (remappable) {
        c->phys_label = make_child(xmLabelWidgetClass, (prefix + "PhysLabel").c_str(), c->form,
                                   label(lb::GUI_PHYS_LABEL));
        XtVaSetValues(c->phys_label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, c->label, XmNleftAttachment,
                      XmATTACH_FORM, nullptr);
        c->virt_label = make_child(xmLabelWidgetClass, (prefix + "VirtLabel").c_str(), c->form,
                                   label(lb::GUI_VIRT_LABEL));
        XtVaSetValues(c->virt_label, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, c->label, XmNleftAttachment,
                      XmATTACH_POSITION, XmNleftPosition, 52, nullptr);
        above = c->phys_label;
    }
    Arg a[8];
    Cardinal n = 0;
    // XtSetArg is a macro that uses its first argument twice, so n is raised in a statement of its
    // own.
    XtSetArg(a[n], XmNvisibleItemCount, 4); n++;
    XtSetArg(a[n], XmNselectionPolicy, XmEXTENDED_SELECT); n++;
    XtSetArg(a[n], XmNuserData, kind_data); n++;
    XtSetArg(a[n], XmNlistSizePolicy, XmCONSTANT); n++;
    XtSetArg(a[n], XmNwidth, 150); n++;
    c->list = XmCreateList(c->form, const_cast<char*>((prefix + "List").c_str()), a, n);
    XtVaSetValues(c->list, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, XmNleftAttachment, XmATTACH_FORM,
                  XmNleftOffset, 5, nullptr);
    XtManageChild(c->list);
    on<configChildSelect>(c->list, XmNextendedSelectionCallback);
    // Attached to the opposite side, the arrow's top lines up with the top of the list; the down
    // arrow hangs below it.
    c->up = XtVaCreateManagedWidget((prefix + "Up").c_str(), xmArrowButtonWidgetClass, c->form, XmNarrowDirection,
                                    XmARROW_UP, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, c->list,
                                    XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, c->list, nullptr);
    c->down = XtVaCreateManagedWidget((prefix + "Down").c_str(), xmArrowButtonWidgetClass, c->form,
                                      XmNarrowDirection, XmARROW_DOWN, XmNtopAttachment, XmATTACH_WIDGET,
                                      XmNtopWidget, c->up, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, c->list,
                                      nullptr);
    XtVaSetValues(c->up, XmNuserData, c->down, nullptr);
    XtVaSetValues(c->down, XmNuserData, c->phys_label, nullptr);
    on<configScrollUp>(c->up, XmNactivateCallback);
    on<configScrollDown>(c->down, XmNactivateCallback);
    if (remappable) {
        n = 0;
        XtSetArg(a[n], XmNvisibleItemCount, 4); n++;
        XtSetArg(a[n], XmNselectionPolicy, XmEXTENDED_SELECT); n++;
        XtSetArg(a[n], XmNuserData, remap_kind); n++;
        XtSetArg(a[n], XmNlistSizePolicy, XmCONSTANT); n++;
        XtSetArg(a[n], XmNwidth, 150); n++;
        c->remap_list = XmCreateList(c->form, const_cast<char*>((prefix + "VirtList").c_str()), a, n);
        // Position 52 is also where virt_label starts, so heading and list line up.
        XtVaSetValues(c->remap_list, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, c->virt_label,
                      XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, 52, XmNrightAttachment, XmATTACH_FORM,
                      XmNrightOffset, 5, nullptr);
        XtManageChild(c->remap_list);
        on<configChildSelect>(c->remap_list, XmNextendedSelectionCallback);
    }
    c->add = make_child(xmPushButtonWidgetClass, (prefix + "Add").c_str(), c->form, label(lb::GUI_ADD_LABEL));
    XtVaSetValues(c->add, XmNuserData, kind_data, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, c->list,
                  XmNtopOffset, 5, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, XmNbottomAttachment,
                  XmATTACH_FORM, XmNbottomOffset, 5, nullptr);
    on<configAdd>(c->add, XmNactivateCallback);
    // Remove is placed beside Remap if there is one, else beside Add.
    Widget left = c->add;
    if (remappable) {
        c->remap = make_child(xmPushButtonWidgetClass, (prefix + "Remap").c_str(), c->form,
                              label(lb::GUI_REMAP_LABEL));
        XtVaSetValues(c->remap, XmNuserData, remap_kind, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget,
                      c->add, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, c->add, XmNleftOffset, 5, nullptr);
        on<configRemap>(c->remap, XmNactivateCallback);
        left = c->remap;
    }
    c->remove = make_child(xmPushButtonWidgetClass, (prefix + "Remove").c_str(), c->form,
                           label(lb::GUI_REMOVE_LABEL));
    XtVaSetValues(c->remove, XmNtopAttachment, XmATTACH_OPPOSITE_WIDGET, XmNtopWidget, c->add, XmNleftAttachment,
                  XmATTACH_WIDGET, XmNleftWidget, left, XmNleftOffset, 5, nullptr);
    on<configRemove>(c->remove, XmNactivateCallback);
    // A new list has no selection, so the buttons that act on a row start out disabled;
    // configChildSelectFor turns them on.
    XtSetSensitive(c->remove, False);
    if (c->remap)
        XtSetSensitive(c->remap, False);
    return c;
}

// --- the custom frame's lists -----------------------------------------------------------

bool custom_virtual()
{
    // Goes by the current button's entry, so that button must be recorded before the custom frame
    // is laid out.
    token_entry* e = current_entry();
    return e && e->info && e->info->attach_type == ADM_ATTACH_VPIPPI;
}

void layoutCustomFrame(int which)
{
    // The UMB list was built without remap widgets, and the loop below would pass null widgets to
    // Xt.
    if (which == C_UMB)
        return;
    config_child* c = td->custom[which];
    const bool virt = custom_virtual();
    // A token attached as ADM_ATTACH_VPIPPI shows no remap column. With the physical heading gone,
    // the value list moves up to hang from the main label.
    for (Widget w : {c->remap_list, c->remap, c->phys_label, c->virt_label}) {
        if (virt)
            XtUnmanageChild(w);
        else
            XtManageChild(w);
    }
    XtVaSetValues(c->list, XmNtopWidget, virt ? c->label : c->phys_label, nullptr);
}

void show_custom_list(int which)
{
    // One of the five list frames is shown at a time. custom_shown remembers which, so the next
    // custom token opens on the list last looked at.
    if (td->custom_shown != which)
        XtUnmanageChild(td->custom[td->custom_shown]->frame);
    td->custom_shown = which;
    XtManageChild(td->custom[which]->frame);
    XtVaSetValues(td->config_pane, XmNuserData, td->custom[which]->frame, nullptr);
    layoutCustomFrame(which);
}

void selectCustomConfig()
{
    for (int i = 0; i < CUSTOM_LISTS; ++i)
        if (td->config_btn[i] == cb_widget)
            show_custom_list(i);
}

// --- the VPI device menu ------------------------------------------------------------

void select_vpi(const char* device)
{
    // Points the menu at a device and adds an entry when no button bears its name. Null counts as
    // an empty name. Added entries stay in the pane, so a later token with the same device reuses
    // them.
    if (!device)
        device = "";
    WidgetList kids = nullptr;
    Cardinal count = 0;
    XtVaGetValues(td->vpi_pane, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
    // The Other entry is passed over, because it opens a prompt and does not stand for a device.
    for (Cardinal i = 0; i < count; ++i)
        if (kids[i] != td->vpi_other && label_of(kids[i]) == device) {
            XtVaSetValues(td->vpi_menu, XmNmenuHistory, kids[i], nullptr);
            return;
        }
    short other_pos = 0;
    // Taking over the position of Other puts the new entry just before it, so Other stays last.
    XtVaGetValues(td->vpi_other, XmNpositionIndex, &other_pos, nullptr);
    Widget b = make_child(xmPushButtonWidgetClass, "vpi_device", td->vpi_pane, device);
    XtVaSetValues(b, XmNpositionIndex, other_pos, nullptr);
    on<markTokenChanged>(b, XmNactivateCallback);
    XtVaSetValues(td->vpi_menu, XmNmenuHistory, b, nullptr);
}

// True for a current token of a COM class alone. After it, callers can use current_entry()->info
// without another test.
bool com_class_current(const char* who)
{
    token_entry* e = current_entry();
    const int cls = e && e->info ? e->info->dev_class : -1;
    if (cls == ADM_CLASS_COM1 || cls == ADM_CLASS_COM2)
        return true;
    std::printf("%s: ERROR: unknown class %d.\n", who, cls);
    std::fflush(stdout);
    return false;
}

// Sets the menu from the stored record, whatever entry it shows by then.
void initVPIMenu(void*)
{
    if (com_class_current("initVPIMenu"))
        select_vpi(current_entry()->info->vpi_device);
}

bool okVPIMenu(void*, const char* text)
{
    // An empty answer is accepted without effect. The menu can then still stand on Other, which
    // storeComField handles by keeping the stored device.
    if (!text || !*text)
        return true;
    if (!com_class_current("okVPIMenu"))
        return true;
    select_vpi(text);
    markTokenChanged();
    return true;
}

void vpiOther() { create_prompt(td->dialog, label(lb::GUI_VPI_DEVICE_PROMPT), okVPIMenu, td, initVPIMenu); }

// --- showing a token ------------------------------------------------------------------

void manage(Widget w, bool on)
{
    if (on)
        XtManageChild(w);
    else
        XtUnmanageChild(w);
}

void setCommonField(const token_entry* e)
{
    set_field(td->desc, e->description.c_str());
    // A non-zero access shows as Root, and storeCommonField writes Root back as 1.
    XtVaSetValues(td->access_menu, XmNmenuHistory, e->info->user_access ? td->access_root : td->access_all, nullptr);
    td->shown_access = e->info->user_access;
    // The values 0 to 2 index fail_btn. Another value is reported and leaves the menu on the entry
    // of the token shown before.
    const int fa = e->info->failure_action;
    if (fa >= 0 && fa <= 2) {
        XtVaSetValues(td->fail_menu, XmNmenuHistory, td->fail_btn[fa], nullptr);
    } else {
        std::printf("setCommonField: ERROR: unknow failure action\n");
        std::fflush(stdout);
    }
}

void setPrinterField(const dev_info* info)
{
    // A spooled printer is described by its command, one attached otherwise by IRQs and ports. The
    // half of the frame that does not apply is hidden and left unfilled.
    const bool spool = info->attach_type == ADM_ATTACH_SPOOLER;
    manage(td->cmd_label, spool);
    manage(td->cmd, spool);
    manage(td->prt_irq->frame, !spool);
    manage(td->prt_io->frame, !spool);
    if (spool) {
        set_field(td->cmd, info->printer_command);
        return;
    }
    fill_values(td->prt_irq, info->irq, nullptr, info->irq_count, 0);
    fill_ranges(td->prt_io, info->io_list, nullptr, info->io_count);
}

void setComField(const dev_info* info)
{
    // The VPI menu and the PPI field apply to one attach type, while the two lists are filled for
    // a COM token of either sort.
    const bool virt = info->attach_type == ADM_ATTACH_VPIPPI;
    manage(td->vpi_menu, virt);
    manage(td->ppi_label, virt);
    manage(td->ppi_text, virt);
    if (virt) {
        select_vpi(info->vpi_device);
        set_field(td->ppi_text, info->ppi_device);
    }
    fill_values(td->com_irq, info->irq, nullptr, info->irq_count, 0);
    fill_ranges(td->com_io, info->io_list, nullptr, info->io_count);
}

void setCustomField(const dev_info* info)
{
    const bool virt = info->attach_type == ADM_ATTACH_VPIPPI;
    for (Widget w : {td->cvpi_label, td->cvpi_text, td->cppi_label, td->cppi_text})
        manage(w, virt);
    if (virt) {
        set_field(td->cvpi_text, info->vpi_device);
        set_field(td->cppi_text, info->ppi_device);
        fill_values(td->custom[C_IRQ], info->irq, nullptr, info->irq_count, 0);
        fill_values(td->custom[C_DMA], info->dma, nullptr, info->dma_count, 0);
        fill_ranges(td->custom[C_IO], info->io_list, nullptr, info->io_count);
        fill_ranges(td->custom[C_MM], info->mem_list, nullptr, info->mem_count);
    } else {
        // Physical values are passed in this branch alone, so that remaps can show. A physical
        // range list with a count of 0 goes in as null, the same as for a list without remaps.
        fill_values(td->custom[C_IRQ], info->irq, info->phys_irq, info->irq_count, info->phys_irq_count);
        fill_values(td->custom[C_DMA], info->dma, info->phys_dma, info->dma_count, info->phys_dma_count);
        fill_ranges(td->custom[C_IO], info->io_list, info->phys_io_count > 0 ? info->phys_io_list : nullptr,
                    info->io_count);
        fill_ranges(td->custom[C_MM], info->mem_list, info->phys_mem_count > 0 ? info->phys_mem_list : nullptr,
                    info->mem_count);
    }
    fill_ranges(td->custom[C_UMB], info->umb_list, nullptr, info->umb_count);
    // The other list frames come down first; show_custom_list then lays the remembered one out for
    // this token's attach type.
    for (int i = 0; i < CUSTOM_LISTS; ++i)
        if (i != td->custom_shown)
            XtUnmanageChild(td->custom[i]->frame);
    show_custom_list(td->custom_shown);
}

void set_drive_choice(bool relative)
{
    // With the notify argument at False, Motif does not switch the other toggle of the radio box
    // off, so both are set here, one on and one off.
    ++td->filling;
    XmToggleButtonSetState(td->drive_rel, relative ? True : False, False);
    XmToggleButtonSetState(td->drive_full, relative ? False : True, False);
    --td->filling;
}

void setDriveField(const dev_info* info)
{
    // The record keeps a single name string, and show_drive_name splits it into the text to show
    // and the relative or full choice. A record without a name starts out as relative.
    toklist::drive_path p = toklist::show_drive_name(info->drive_name);
    set_field(td->drive_text, p.text.c_str());
    set_drive_choice(info->drive_name ? p.relative : true);
    ++td->filling;
    XmToggleButtonSetState(td->drive_ro, (info->drive_options & ADM_DRIVE_READONLY) ? True : False, False);
    XmToggleButtonSetState(td->drive_excl, (info->drive_options & ADM_DRIVE_EXCLUSIVE) ? True : False, False);
    --td->filling;
}

void layoutCommonField();

// Loads one token into the widgets. Its class must already be td->chosen, as the menu of that
// class is updated. Whatever the fields held is overwritten, which is why undoToken can use the
// same call to drop edits.
void setTokenField(Widget button)
{
    token_entry* e = entry_of(button);
    if (!e || !e->info) {
        std::printf("setTokenField: ERROR: can't get devices info.\n");
        std::fflush(stdout);
        return;
    }
    // The pane records the button before the fields are filled, because layoutCustomFrame asks
    // current_entry for the attach type and would otherwise see the token shown before.
    XtVaSetValues(XtParent(button), XmNuserData, button, nullptr);
    XtVaSetValues(td->menu[td->chosen], XmNmenuHistory, button, nullptr);
    ++td->filling;
    setCommonField(e);
    switch (e->info->dev_class) {
    case ADM_CLASS_PRINTER: setPrinterField(e->info); break;
    case ADM_CLASS_CUSTOM: setCustomField(e->info); break;
    case ADM_CLASS_DOSDRIVE: setDriveField(e->info); break;
    case ADM_CLASS_COM1:
    case ADM_CLASS_COM2: setComField(e->info); break;
    default:
        std::printf("setTokenField: ERROR: unknown class %d\n", e->info->dev_class);
        std::fflush(stdout);
    }
    --td->filling;
    // The fields now equal the record, so FLAG_CHANGED goes. A new token keeps FLAG_NEW (3 becomes
    // 1) and still counts as unsaved. updateDriveCreate has to follow, since it reads these flags.
    setTokenFlags(e, e->flags & ~FLAG_CHANGED);
    updateDriveCreate();
}

// --- reading the fields back ----------------------------------------------------------

char* dup_or_null(const std::string& s) { return s.empty() ? nullptr : ::strdup(s.c_str()); }

void read_values(config_child* c, std::int32_t* values, std::int32_t* count)
{
    toklist::read_value_rows(c->kind, rows(c->list), false, 0, values, count);
}

void read_ranges(config_child* c, adm_range** ranges, std::int32_t* count)
{
    toklist::read_range_rows(rows(c->list), false, 0, ranges, count);
}

void storePrinterField(dev_info* info)
{
    // For a spooled printer the lists are hidden and may still hold the rows of another token, so
    // just the command is read.
    if (info->attach_type == ADM_ATTACH_SPOOLER) {
        info->printer_command = dup_or_null(field(td->cmd));
        return;
    }
    read_values(td->prt_irq, info->irq, &info->irq_count);
    read_ranges(td->prt_io, &info->io_list, &info->io_count);
}

void storeComField(dev_info* info)
{
    if (info->attach_type == ADM_ATTACH_VPIPPI) {
        Widget chosen = nullptr;
        XtVaGetValues(td->vpi_menu, XmNmenuHistory, &chosen, nullptr);
        // The device is the label of the chosen entry. If the menu stands on Other, no new name
        // was given, and the device of the entry's own record is copied instead.
        if (chosen && chosen != td->vpi_other)
            info->vpi_device = dup_or_null(label_of(chosen));
        else if (token_entry* e = current_entry(); e && e->info->vpi_device)
            info->vpi_device = ::strdup(e->info->vpi_device);
        info->ppi_device = dup_or_null(field(td->ppi_text));
    }
    read_values(td->com_irq, info->irq, &info->irq_count);
    read_ranges(td->com_io, &info->io_list, &info->io_count);
}

// A physical list starts as a copy of the values; the remap rows go over it.
bool read_remaps(dev_info* info)
{
    // The value lists of info must have been read already, as the physical ones start from them.
    // An empty remap list leaves the physical members as the new record has them.
    config_child** c = td->custom;
    if (!rows(c[C_IRQ]->remap_list).empty()) {
        std::memcpy(info->phys_irq, info->irq, sizeof info->irq);
        toklist::read_value_rows(toklist::KIND_IRQ, rows(c[C_IRQ]->remap_list), true, info->irq_count,
                                 info->phys_irq, &info->phys_irq_count);
    }
    if (!rows(c[C_DMA]->remap_list).empty()) {
        std::memcpy(info->phys_dma, info->dma, sizeof info->dma);
        toklist::read_value_rows(toklist::KIND_DMA, rows(c[C_DMA]->remap_list), true, info->dma_count,
                                 info->phys_dma, &info->phys_dma_count);
    }
    // The range lists are allocated, so the physical one needs a block of its own; a list already
    // there is freed first. A count of 0 or less succeeds with a null list. False means that
    // memory ran out, and it ends the save.
    auto copy = [](const adm_range* from, int count, adm_range** to, std::int32_t* to_count) {
        std::free(*to);
        *to = nullptr;
        *to_count = 0;
        if (count <= 0)
            return true;
        *to = static_cast<adm_range*>(std::malloc(sizeof(adm_range) * static_cast<std::size_t>(count)));
        if (!*to)
            return false;
        std::memcpy(*to, from, sizeof(adm_range) * static_cast<std::size_t>(count));
        *to_count = count;
        return true;
    };
    if (!rows(c[C_IO]->remap_list).empty()) {
        if (!copy(info->io_list, info->io_count, &info->phys_io_list, &info->phys_io_count))
            return false;
        toklist::read_range_rows(rows(c[C_IO]->remap_list), true, info->io_count, &info->phys_io_list,
                                 &info->phys_io_count);
    }
    if (!rows(c[C_MM]->remap_list).empty()) {
        if (!copy(info->mem_list, info->mem_count, &info->phys_mem_list, &info->phys_mem_count))
            return false;
        toklist::read_range_rows(rows(c[C_MM]->remap_list), true, info->mem_count, &info->phys_mem_list,
                                 &info->phys_mem_count);
    }
    return true;
}

// Returns false when the token cannot be saved: a VPI token with either device empty, no memory
// for the physical ranges, or physical values that check_physical refuses. storeTokenField then
// frees the partly filled record.
bool storeCustomField(dev_info* info)
{
    const bool virt = info->attach_type == ADM_ATTACH_VPIPPI;
    if (virt) {
        info->vpi_device = dup_or_null(field(td->cvpi_text));
        info->ppi_device = dup_or_null(field(td->cppi_text));
        if (!info->vpi_device || !info->ppi_device)
            return false;
    }
    read_values(td->custom[C_IRQ], info->irq, &info->irq_count);
    read_values(td->custom[C_DMA], info->dma, &info->dma_count);
    read_ranges(td->custom[C_IO], &info->io_list, &info->io_count);
    read_ranges(td->custom[C_MM], &info->mem_list, &info->mem_count);
    read_ranges(td->custom[C_UMB], &info->umb_list, &info->umb_count);
    // Remaps do not apply to a VPI token and its remap lists are hidden, so the physical members
    // are left alone.
    if (virt)
        return true;
    // read_remaps copies the lists read just above, so it has to come after them, and
    // check_physical needs the complete record.
    if (!read_remaps(info))
        return false;
    toklist::verdict v = toklist::check_physical(*info);
    if (!v.ok) {
        show_error(td->dialog, label(v.message));
        return false;
    }
    return true;
}

void storeDriveField(dev_info* info)
{
    // The two path toggles form a pair, so drive_rel alone tells the choice; store_drive_name
    // folds it into the name.
    toklist::drive_path p{field(td->drive_text), XmToggleButtonGetState(td->drive_rel) == True};
    info->drive_name = dup_or_null(toklist::store_drive_name(p));
    // The two option toggles become bits of drive_options, the reverse of setDriveField.
    info->drive_options = (XmToggleButtonGetState(td->drive_ro) ? ADM_DRIVE_READONLY : 0) |
                          (XmToggleButtonGetState(td->drive_excl) ? ADM_DRIVE_EXCLUSIVE : 0);
}

void storeCommonField(dev_info* info, std::string* description)
{
    *description = field(td->desc);
    Widget access = nullptr, fail = nullptr;
    XtVaGetValues(td->access_menu, XmNmenuHistory, &access, nullptr);
    XtVaGetValues(td->fail_menu, XmNmenuHistory, &fail, nullptr);
    info->user_access = access == td->access_root ? 1 : 0;
    // The chosen failure button carries its number, 0 to 2, in XmNuserData. Without a chosen
    // button the number stays 0.
    XtPointer fa = nullptr;
    if (fail)
        XtVaGetValues(fail, XmNuserData, &fa, nullptr);
    info->failure_action = static_cast<std::int32_t>(reinterpret_cast<long>(fa));
}

// Reads the widgets into a new record and leaves the entry's own untouched, so a write that fails
// afterwards loses nothing. Class and attach type come from the entry, as the fields do not offer
// them. On true the caller owns *out; on false the record has been freed and *out is not set.
bool storeTokenField(const token_entry* e, dev_info** out, std::string* description)
{
    dev_info* info = KelvoAdminNewDevInfo();
    if (!info)
        return false;
    info->dev_class = e->info->dev_class;
    info->attach_type = e->info->attach_type;
    bool ok = true;
    switch (info->dev_class) {
    case ADM_CLASS_PRINTER: storePrinterField(info); break;
    case ADM_CLASS_CUSTOM: ok = storeCustomField(info); break;
    case ADM_CLASS_DOSDRIVE: storeDriveField(info); break;
    case ADM_CLASS_COM1:
    case ADM_CLASS_COM2: storeComField(info); break;
    default:
        std::printf("storeTokenField: Unknown class %d.\n", info->dev_class);
        std::fflush(stdout);
        ok = false;
    }
    if (!ok) {
        KelvoAdminFreeDevInfo(info);
        return false;
    }
    storeCommonField(info, description);
    *out = info;
    return true;
}

// --- class and token switching -----------------------------------------------------------

void layoutCommonField()
{
    // Also installed as newtoken_created_layout, so it can be called when there is no editor.
    if (!td)
        return;
    token_entry* e = current_entry();
    // The failure menu is hidden when there is no token and for a spooled printer.
    const bool hide = !e || !e->info ||
                      (e->info->dev_class == ADM_CLASS_PRINTER && e->info->attach_type == ADM_ATTACH_SPOOLER);
    // failure_hidden keeps the last state, so an unchanged layout is not redone. Its starting
    // value of -1 equals neither 0 nor 1 and forces the first pass.
    if (td->failure_hidden == static_cast<int>(hide))
        return;
    td->failure_hidden = hide;
    if (hide) {
        XtUnmanageChild(td->fail_menu);
        // The lowest menu has to hold the form's bottom edge. The access menu takes that over when
        // the failure menu goes, and lets go before the failure menu returns, because fail_menu
        // hangs below it with a bottom attachment of its own.
        XtVaSetValues(td->access_menu, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 10, nullptr);
    } else {
        XtVaSetValues(td->access_menu, XmNbottomAttachment, XmATTACH_NONE, nullptr);
        XtManageChild(td->fail_menu);
    }
}

void showTokenClass(int cls)
{
    // Takes the old class down first: colours back, menu off, and either the no-token frame or the
    // class frame off. chosen is -1 at the start and when removeTokenButton has done this work
    // itself; the block is skipped then.
    if (td->chosen >= 0) {
        swap_colours(td->class_btn[td->chosen]);
        XtUnmanageChild(td->menu[td->chosen]);
        if (td->notoken_for) {
            XtUnmanageChild(td->notoken_frame);
            XtVaSetValues(td->notoken_frame, XmNuserData, nullptr, nullptr);
            td->notoken_for = nullptr;
            sens(td->btn_saveas, true);
        } else {
            XtUnmanageChild(class_frame(td->chosen));
        }
        XtUnmanageChild(td->deleted_frame);
    }
    swap_colours(td->class_btn[cls]);
    XtVaSetValues(td->form, XmNuserData, td->class_btn[cls], nullptr);
    // Has to be set before setTokenField, which picks the menu to update by it, as current_button
    // does with the pane.
    td->chosen = cls;
    XtManageChild(td->menu[cls]);
    if (Widget b = recorded(cls)) {
        XtManageChild(class_frame(cls));
        setTokenField(b);
    } else {
        // A class without tokens gets the message frame in place of its own. notoken_for makes
        // current_button return null, and the four buttons that need a token go off, while New
        // stays as it is.
        td->notoken_for = class_frame(cls);
        XtVaSetValues(td->notoken_frame, XmNuserData, td->notoken_for, nullptr);
        XtManageChild(td->notoken_frame);
        for (Widget w : {td->btn_delete, td->btn_undo, td->btn_save, td->btn_saveas})
            XtSetSensitive(w, False);
        set_field(td->desc, "");
    }
    updateDriveCreate();
}

bool saveToken(Widget button);
void undoToken();
void askNewToken();

// Carries out a step once the unsaved-changes question is settled or was not needed. For
// ACT_SHOW_CLASS arg is the class button, which is matched back to its index. The new token may
// differ in class or attach type, so the failure menu is laid out again at the end.
void run_action(pending_action a, Widget arg)
{
    switch (a) {
    case ACT_SET_TOKEN: setTokenField(arg); break;
    case ACT_SHOW_CLASS:
        for (int i = 0; i < CLASSES; ++i)
            if (td->class_btn[i] == arg)
                showTokenClass(i);
        break;
    case ACT_ASK_NEW: askNewToken(); break;
    case ACT_NONE: break;
    }
    layoutCommonField();
}

// The menu shows the recorded token again after a switch that did not happen.
void keep_current_entry()
{
    // Motif moves the option menu to the entry the user picked, so the menu is set back by hand
    // when the switch is dropped.
    if (Widget b = current_button())
        XtVaSetValues(td->menu[td->chosen], XmNmenuHistory, b, nullptr);
}

void confirmYes()
{
    if (!td)
        return;
    // The step is copied and cleared first, so that it cannot run a second time.
    pending_action a = td->pending;
    Widget arg = td->pending_arg;
    td->pending = ACT_NONE;
    // The switch happens after a successful save and not otherwise. On failure the fields keep the
    // user's edits, and the menu returns to the token they belong to.
    if (saveToken(current_button()))
        run_action(a, arg);
    else
        keep_current_entry();
}

void confirmNo()
{
    if (!td)
        return;
    pending_action a = td->pending;
    Widget arg = td->pending_arg;
    td->pending = ACT_NONE;
    // Undo comes before the step: dropping a new token removes its button and shows another token,
    // which the step may then replace.
    undoToken();
    run_action(a, arg);
}

void confirmUnsavedToken(pending_action a, Widget arg)
{
    token_entry* e = current_entry();
    // Flags of 0 mean there is nothing to lose, and the step runs at once. Otherwise it is parked
    // in td, because the callbacks of the question take no arguments.
    if (e && e->flags != 0) {
        td->pending = a;
        td->pending_arg = arg;
        ask_question(td->dialog, label(lb::GUI_SWITCH_TOKEN_MSG), confirmYes, confirmNo);
        return;
    }
    run_action(a, arg);
}

void selectToken()
{
    // Picking the entry already shown is no switch, so neither the question nor a reload follows.
    if (cb_widget != current_button())
        confirmUnsavedToken(ACT_SET_TOKEN, cb_widget);
}

void selectTokenClass() { confirmUnsavedToken(ACT_SHOW_CLASS, cb_widget); }

void freeTokenEntry(Widget, XtPointer data, XtPointer) { delete static_cast<token_entry*>(data); }

// Makes the button that stands for a token and hands the entry over to it: the destroy callback
// deletes e, so nothing else may. The name serves both as widget name and as label.
Widget addTokenButton(int cls, token_entry* e)
{
    Widget b = make_child(xmPushButtonWidgetClass, e->name.c_str(), td->pane[cls], e->name.c_str());
    XtVaSetValues(b, XmNuserData, e, nullptr);
    on<selectToken>(b, XmNactivateCallback);
    XtAddCallback(b, XmNdestroyCallback, freeTokenEntry, e);
    return b;
}

// Looks through the buttons of the five classes, so a name has to be unique across classes and not
// just within one. removeTokenButton unmanages a button before it destroys it, and the managed
// test then leaves that name free at once.
bool name_used(const std::string& name)
{
    for (int cls = 0; cls < CLASSES; ++cls) {
        WidgetList kids = nullptr;
        Cardinal count = 0;
        XtVaGetValues(td->pane[cls], XmNchildren, &kids, XmNnumChildren, &count, nullptr);
        for (Cardinal i = 0; i < count; ++i)
            if (token_entry* e = entry_of(kids[i]); e && XtIsManaged(kids[i]) && e->name == name)
                return true;
    }
    return false;
}

// Completion of the new-token dialog. The token it makes exists in this editor alone until Save
// writes it.
void createToken(void*, const char* name, int cls, int attach)
{
    if (!td || cls < 0 || cls >= CLASSES)
        return;
    if (name_used(name)) {
        show_message(td->dialog, MSG_WARNING_TYPE, MSG_STYLE_MODAL, token_text("Token '%s' already exists.", name).c_str());
        return;
    }
    auto* e = new token_entry;
    e->name = name;
    e->info = toklist::new_token_record(cls, attach);
    if (!e->info) {
        std::printf("initTokenMenu: Can't alloc needed structure.\n");
        std::fflush(stdout);
        exit_program(1);
    }
    Widget b = addTokenButton(cls, e);
    XtVaSetValues(td->menu[cls], XmNmenuHistory, b, nullptr);
    // Recorded before showTokenClass, which then finds the button as the current token of the
    // class and loads it.
    set_recorded(cls, b);
    showTokenClass(cls);
    // setTokenField has just set the flags to 0 and turned Save and Undo off. Setting FLAG_NEW
    // afterwards turns them on.
    setTokenFlags(e, FLAG_NEW);
}

void askNewToken()
{
    int cls = td->chosen;
    if (token_entry* e = current_entry(); e && e->info)
        cls = e->info->dev_class;
    create_newtokendialog(td->dialog, cls, createToken, td);
}

void newToken() { confirmUnsavedToken(ACT_ASK_NEW, nullptr); }

// Marks the entry and puts the deleted message in place of the class frame. The library is not
// called until the user saves, and Undo takes the mark off again.
void deleteToken()
{
    if (!td)
        return;
    token_entry* e = current_entry();
    if (!e)
        return;
    setTokenFlags(e, e->flags | FLAG_DELETED);
    XtUnmanageChild(class_frame(td->chosen));
    XtManageChild(td->deleted_frame);
    XtSetSensitive(td->btn_saveas, False);
}

void askDeleteToken()
{
    token_entry* e = current_entry();
    if (!e)
        return;
    // deleteToken looks up the current entry itself, so the question passes no token along.
    ask_question(td->dialog, token_text("Are you sure you want to delete token '%s'?", e->name).c_str(), deleteToken,
                 nullptr);
}

// Takes a token out of the editor, either after its deletion was saved or when a new one is
// undone. The class frame replaces the deleted message first, so that the next token finds the
// usual layout. If the button was the current one, the first other managed button in the pane
// takes its place.
void removeTokenButton(Widget button)
{
    XtUnmanageChild(td->deleted_frame);
    sens(td->btn_saveas, true);
    XtManageChild(class_frame(td->chosen));
    XtUnmanageChild(button);
    const int cls = td->chosen;
    if (recorded(cls) == button) {
        Widget next = nullptr;
        WidgetList kids = nullptr;
        Cardinal count = 0;
        XtVaGetValues(td->pane[cls], XmNchildren, &kids, XmNnumChildren, &count, nullptr);
        for (Cardinal i = 0; i < count && !next; ++i)
            if (kids[i] != button && XtIsManaged(kids[i]))
                next = kids[i];
        set_recorded(cls, next);
        if (next) {
            setTokenField(next);
        } else {
            // No token is left. With chosen at -1 showTokenClass skips its cleanup, so the class
            // frame comes down and the colours are swapped back here. showTokenClass then swaps
            // them again, and the class ends up highlighted.
            td->chosen = -1;
            // The class is shown again, now with the no-token frame.
            XtUnmanageChild(class_frame(cls));
            swap_colours(td->class_btn[cls]);
            showTokenClass(cls);
        }
    }
    // The destroy callback deletes the entry, so callers must use neither the button nor its entry
    // after this.
    XtDestroyWidget(button);
}

void undoToken()
{
    Widget b = current_button();
    token_entry* e = entry_of(b);
    if (!e)
        return;
    // Three cases. A new token goes away entirely, as there is no stored version to return to. A
    // deletion is unmarked and the class frame returns; edits made before it survive, since flags
    // 6 become 2. Otherwise the fields are loaded again from the record.
    if (e->flags & FLAG_NEW) {
        removeTokenButton(b);
    } else if (e->flags & FLAG_DELETED) {
        XtUnmanageChild(td->deleted_frame);
        XtManageChild(class_frame(td->chosen));
        sens(td->btn_saveas, true);
        setTokenFlags(e, e->flags & ~FLAG_DELETED);
    } else {
        setTokenField(b);
    }
    updateDriveCreate();
    layoutCommonField();
}

void undoTokenCb() { undoToken(); }

// The access of a drive image follows its token only from Root to All, and
// only for a regular file reached without a link.
void update_image_mode(const dev_info* before, const dev_info* after)
{
    if (after->dev_class != ADM_CLASS_DOSDRIVE ||
        !tokstore::image_mode_change_due(before->user_access, after->user_access, after->drive_name))
        return;
    // The result is an error number in the manner of errno, as strerror below expects. A failure
    // is shown but does not take back the save, which has already been written.
    const int rc = toklist::set_image_mode(after->drive_name, (after->drive_options & ADM_DRIVE_READONLY) != 0);
    if (rc != 0) {
        std::string text = std::string("Can not change the permissions of ") + after->drive_name + ": " +
                           std::strerror(rc);
        show_error(td->dialog, text.c_str());
    }
}

// Writes one token. True means the library accepted it or had nothing to do, and confirmYes waits
// for that before it leaves the token. An entry without flags gives false.
bool saveToken(Widget button)
{
    token_entry* e = entry_of(button);
    if (!e)
        return false;
    const int cls = e->info->dev_class;
    if (e->flags & FLAG_DELETED) {
        // For a token both new and deleted (flags 5) commit_token returns 0 without calling the
        // library, and the button is removed just the same.
        const int code = tokstore::commit_token(e->info, cls, e->name, e->description, e->flags);
        if (code != 0) {
            show_error(td->dialog, KelvoAdminErrorText(code));
            return false;
        }
        e->flags = 0;
        removeTokenButton(button);
        return true;
    }
    if (e->flags == 0)
        return false;
    dev_info* info = nullptr;
    std::string description;
    if (!storeTokenField(e, &info, &description))
        return false;
    // The new record is committed before the entry is touched, so a refused write leaves the
    // entry, its flags and the fields as they were.
    const int code = tokstore::commit_token(info, cls, e->name, description, e->flags);
    if (code != 0) {
        show_error(td->dialog, KelvoAdminErrorText(code));
        KelvoAdminFreeDevInfo(info);
        return false;
    }
    // Compares the old access with the new one, so it must run before the old record is freed.
    update_image_mode(e->info, info);
    KelvoAdminFreeDevInfo(e->info);
    e->info = info;
    // Mirrors commit_token, which stores the name when the description is empty; the field is then
    // set to match.
    e->description = description.empty() ? e->name : description;
    set_field(td->desc, e->description.c_str());
    td->shown_access = info->user_access;
    setTokenFlags(e, 0);
    updateDriveCreate();
    return true;
}

void saveTokenCb() { saveToken(current_button()); }

bool saveTokenAs(void* data, const char* name)
{
    // The prompt calls this directly and not through wrap, so td is taken from the data given to
    // the prompt.
    td = static_cast<token_dialog*>(data);
    // False is returned for a taken name alone; the other ways out return true, with or without a
    // new token.
    if (name_used(name)) {
        Widget p = prompt_widget();
        show_error(p ? p : td->dialog, token_text("Token '%s' already exists.", name).c_str());
        return false;
    }
    Widget from = current_button();
    token_entry* e = entry_of(from);
    if (!e)
        return true;
    dev_info* info = nullptr;
    std::string description;
    if (!storeTokenField(e, &info, &description)) {
        updateDriveCreate();
        return true;
    }
    const int cls = e->info->dev_class;
    // FLAG_NEW makes this an add without replace, whatever the flags of the token it is copied
    // from.
    const int code = tokstore::commit_token(info, cls, name, description, FLAG_NEW);
    if (code != 0) {
        show_error(td->dialog, KelvoAdminErrorText(code));
        KelvoAdminFreeDevInfo(info);
        updateDriveCreate();
        return true;
    }
    // The new entry takes over info, and addTokenButton hands the entry on to its button.
    // setTokenField then makes it the current token.
    auto* fresh = new token_entry;
    fresh->name = name;
    fresh->info = info;
    fresh->description = description.empty() ? fresh->name : description;
    e->flags = 0;
    Widget b = addTokenButton(cls, fresh);
    setTokenField(b);
    updateDriveCreate();
    return true;
}

void saveAsPrompt() { create_prompt(td->dialog, label(lb::GUI_SAVE_AS_MSG), saveTokenAs, td, nullptr); }

void hide_dialog()
{
    if (td)
        XtUnmanageChild(td->dialog);
}

// Both the Close button and the window manager's close come here, and unsaved changes bring a
// question first. The dialog is hidden and not destroyed; create_tokendialog destroys it when the
// editor is opened again.
void tokenOk()
{
    token_entry* e = current_entry();
    if (e && e->flags != 0) {
        ask_question(td->dialog, label(lb::GUI_CONFIRM_MSG), hide_dialog, nullptr);
        return;
    }
    hide_dialog();
}

void tokenHelp()
{
    token_entry* e = current_entry();
    const int topic = token_help_topic(td->chosen, e && e->info ? e->info->attach_type : ADM_ATTACH_NOT_SET, e != nullptr);
    // A negative topic means there is no help for this state, such as a COM class without tokens.
    if (topic >= 0)
        help_show(topic, nullptr, 2, td->dialog, td->parent);
}

// --- the drive fields ------------------------------------------------------------------

void updateDriveCreate()
{
    if (!td || !td->drive_create)
        return;
    token_entry* e = current_entry();
    // A volume can be created when a drive token is shown, drive_create_allowed accepts the path,
    // and no edit is pending. The last test keeps the button off until the path in the field is
    // the one in the record, so this function is called again after loading, saving and undoing.
    const bool ok = td->chosen == ADM_CLASS_DOSDRIVE && e && !(e->flags & FLAG_CHANGED) &&
                    toklist::drive_create_allowed(field(td->drive_text));
    sens(td->drive_create, ok);
}

void updateDriveCreateDone() { updateDriveCreate(); }

void drivePathChanged()
{
    if (td->filling)
        return;
    markTokenChanged();
    // The edit has left the token changed, a state in which updateDriveCreate would refuse, so the
    // button is turned off directly. The relative or full choice then follows the text as typed.
    XtSetSensitive(td->drive_create, False);
    set_drive_choice(toklist::relative_for_text(field(td->drive_text)));
}

void driveFullPathToggled()
{
    if (td->filling)
        return;
    // In a radio box the toggle that goes off fires this callback too; the one that goes on does
    // the work.
    auto* cbs = static_cast<XmToggleButtonCallbackStruct*>(cb_data);
    if (cbs && !cbs->set)
        return;
    const bool full = cb_widget == td->drive_full;
    toklist::drive_path now{field(td->drive_text), !full};
    bool changed = false;
    // The result decides both the text and the choice, so the toggles are set from out and not
    // from the click.
    toklist::drive_path out = toklist::toggle_drive_choice(now, full, home_dir(), &changed);
    if (out.text != now.text)
        set_field(td->drive_text, out.text.c_str());
    set_drive_choice(out.relative);
    if (changed) {
        markTokenChanged();
        XtSetSensitive(td->drive_create, False);
    }
}

void driveBrowseDone(const char* path)
{
    if (!td || !path)
        return;
    const bool relative = XmToggleButtonGetState(td->drive_rel) == True;
    bool changed = false;
    // The browser's path goes through the same conversion as a click on a toggle, so the choice in
    // force applies to it. set_field keeps the change callback quiet, which is why the token is
    // marked by hand afterwards.
    toklist::drive_path out = toklist::toggle_drive_choice({path, relative}, !relative, home_dir(), &changed);
    set_field(td->drive_text, out.text.c_str());
    set_drive_choice(out.relative);
    markTokenChanged();
    XtSetSensitive(td->drive_create, False);
}

void driveBrowse()
{
    const bool relative = XmToggleButtonGetState(td->drive_rel) == True;
    create_browser(td->dialog, driveBrowseDone, nullptr, relative ? home_dir() : nullptr, nullptr);
}

void driveCreateVolume()
{
    std::string path = field(td->drive_text);
    // A relative path is joined to the home directory: vm/disk with a home of /home/u gives
    // /home/u/vm/disk.
    if (XmToggleButtonGetState(td->drive_rel))
        path = std::string(home_dir()) + "/" + path;
    if (!token_volume_dialog) {
        show_error(td->dialog, label(lb::GUI_INTERNAL_ERROR));
        return;
    }
    token_volume_dialog(td->dialog, path.c_str(), updateDriveCreateDone);
}

// --- building ---------------------------------------------------------------------------

Widget push(const char* name, Widget parent, lb text) { return make_child(xmPushButtonWidgetClass, name, parent, label(text)); }

// The pulldown pane is created first because the option menu takes it as XmNsubMenuId when it is
// created. The caller adds the buttons later, through the pointer returned in *pane.
Widget option_menu(Widget parent, const char* name, const char* pane_name, const char* heading, Widget* pane)
{
    *pane = XmCreatePulldownMenu(parent, const_cast<char*>(pane_name), nullptr, 0);
    Arg a[1];
    XtSetArg(a[0], XmNsubMenuId, *pane);
    Widget menu = XmCreateOptionMenu(parent, const_cast<char*>(name), a, 1);
    set_text_resource(menu, XmNlabelString, heading);
    XtManageChild(menu);
    return menu;
}

Widget text_field(const char* name, Widget parent, int columns = 30)
{
    return XtVaCreateManagedWidget(name, xmTextFieldWidgetClass, parent, XmNcolumns, columns, nullptr);
}

// A vertical column inside a class frame: a hidden child takes no room.
Widget column(Widget frame, const char* name)
{
    return XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, frame, XmNorientation, XmVERTICAL, XmNpacking,
                                   XmPACK_TIGHT, nullptr);
}

Widget side_by_side(Widget parent, const char* name)
{
    return XtVaCreateManagedWidget(name, xmRowColumnWidgetClass, parent, XmNorientation, XmHORIZONTAL, XmNpacking,
                                   XmPACK_TIGHT, nullptr);
}

// The class frames and the two message frames share these attachments and so occupy the same space
// below the common frame. They are created unmanaged, and the switching code brings up the one
// that applies.
Widget class_frame_widget(const char* name, Widget above)
{
    return XtVaCreateWidget(name, xmFrameWidgetClass, td->form, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                            above, XmNtopOffset, 5, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5,
                            XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 5, XmNbottomAttachment,
                            XmATTACH_FORM, XmNbottomOffset, 5, nullptr);
}

void build_common(Widget above)
{
    td->common_frame = XtVaCreateManagedWidget("commonFrame", xmFrameWidgetClass, td->form, XmNtopAttachment,
                                               XmATTACH_WIDGET, XmNtopWidget, above, XmNtopOffset, 5,
                                               XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5,
                                               XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 5, nullptr);
    Widget f = td->common_form = XtVaCreateManagedWidget("form2", xmFormWidgetClass, td->common_frame, nullptr);
    td->desc_label = make_child(xmLabelWidgetClass, "adminDescLabel", f, label(lb::GUI_TOKENDESC_LABEL));
    XtVaSetValues(td->desc_label, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 10, XmNleftAttachment,
                  XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    td->desc = text_field("adminDescription", f, 40);
    XtVaSetValues(td->desc, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 5, XmNleftAttachment, XmATTACH_WIDGET,
                  XmNleftWidget, td->desc_label, XmNleftOffset, 5, XmNrightAttachment, XmATTACH_FORM,
                  XmNrightOffset, 5, nullptr);
    on<markTokenChanged>(td->desc, XmNvalueChangedCallback);
    Widget pane = nullptr;
    td->access_menu = option_menu(f, "userAccessMenu", "userAccessPane", label(lb::GUI_ACCESS_LABEL), &pane);
    td->access_all = push("userAccessAll", pane, lb::GUI_ALL_LABEL);
    td->access_root = push("userAccessRoot", pane, lb::GUI_ROOT_LABEL);
    on<markTokenChanged>(td->access_all, XmNactivateCallback);
    on<markTokenChanged>(td->access_root, XmNactivateCallback);
    XtVaSetValues(td->access_menu, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, td->desc, XmNtopOffset, 5,
                  XmNleftAttachment, XmATTACH_FORM, nullptr);
    td->fail_menu = option_menu(f, "failureActionMenu", "failureActionPane", label(lb::GUI_FAILURE_LABEL), &pane);
    const lb fail_labels[] = {lb::GUI_ABORT_LABEL, lb::GUI_WARN_LABEL, lb::GUI_IGNORE_LABEL};
    const char* fail_names[] = {"errorAbort", "errorWarn", "errorIgnore"};
    for (int i = 0; i < 3; ++i) {
        td->fail_btn[i] = push(fail_names[i], pane, fail_labels[i]);
        // The index is the failure_action that storeCommonField writes and by which setCommonField
        // picks a button: 0 abort, 1 warn, 2 ignore.
        XtVaSetValues(td->fail_btn[i], XmNuserData, reinterpret_cast<XtPointer>(static_cast<long>(i)), nullptr);
        on<markTokenChanged>(td->fail_btn[i], XmNactivateCallback);
    }
    XtVaSetValues(td->fail_menu, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, td->access_menu, XmNtopOffset, 5,
                  XmNleftAttachment, XmATTACH_FORM, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 10,
                  nullptr);
    // The buttons of the two menus line up.
    Widget fl = XmOptionLabelGadget(td->fail_menu), al = XmOptionLabelGadget(td->access_menu);
    Dimension fw = 0, aw = 0;
    XtVaGetValues(fl, XmNwidth, &fw, nullptr);
    XtVaGetValues(al, XmNwidth, &aw, nullptr);
    // Spacing makes up for the shorter label: widths of 120 and 80 give 40 + 3 = 43. If the access
    // label is as wide or wider, nothing changes.
    if (fw > aw)
        XtVaSetValues(td->access_menu, XmNspacing, static_cast<Dimension>(fw - aw + 3), nullptr);
}

void build_com(Widget above)
{
    td->com_frame = class_frame_widget("COM1Frame", above);
    Widget col = column(td->com_frame, "COM1Form");
    Widget pane = nullptr;
    td->vpi_menu = option_menu(col, "COM1VPIMenu", "COM1VPIPane", label(lb::GUI_VPI_LABEL), &pane);
    td->vpi_pane = pane;
    td->vcom1 = push("COM1VCOM1", pane, lb::GUI_VPI_VCOM1_LABEL);
    td->vcom2 = push("COM1VCOM2", pane, lb::GUI_VPI_VCOM2_LABEL);
    td->vpi_other = push("COM1VPIOther", pane, lb::GUI_VPI_OTHER_LABEL);
    on<markTokenChanged>(td->vcom1, XmNactivateCallback);
    on<markTokenChanged>(td->vcom2, XmNactivateCallback);
    // Other opens a prompt instead of marking the token; okVPIMenu marks it once a name is given.
    on<vpiOther>(td->vpi_other, XmNactivateCallback);
    td->ppi_label = make_child(xmLabelWidgetClass, "COM1PPILabel", col, label(lb::GUI_PPI_LABEL));
    td->ppi_text = text_field("COM1PPITextF", col);
    on<markTokenChanged>(td->ppi_text, XmNvalueChangedCallback);
    Widget lists = side_by_side(col, "COM1Lists");
    td->com_irq = list_frame(lists, "COM1IRQ", toklist::KIND_IRQ, label(lb::GUI_IRQ_LABEL), false);
    td->com_io = list_frame(lists, "COM1IOPort", toklist::KIND_IO, label(lb::GUI_IOPORT_LABEL), false);
}

void build_custom(Widget above)
{
    td->custom_frame = class_frame_widget("customFrame", above);
    Widget col = column(td->custom_frame, "customForm");
    Widget devices = side_by_side(col, "customDevices");
    td->cvpi_label = make_child(xmLabelWidgetClass, "customVPILabel", devices, label(lb::GUI_VPI_LABEL));
    td->cvpi_text = text_field("customVPITextF", devices, 15);
    td->cppi_label = make_child(xmLabelWidgetClass, "customPPILabel", devices, label(lb::GUI_PPI_LABEL));
    td->cppi_text = text_field("customPPITextF", devices, 15);
    on<markTokenChanged>(td->cvpi_text, XmNvalueChangedCallback);
    on<markTokenChanged>(td->cppi_text, XmNvalueChangedCallback);
    td->config_menu = option_menu(col, "customConfigMenu", "customConfigPane", label(lb::GUI_CONFIG_MENU_LABEL),
                                  &td->config_pane);
    // The four tables run in the order of custom_list, since i is also the index by which the C_
    // values find these lists.
    const char* names[] = {"customConfigIRQ", "customConfigDMA", "customConfigIOPort", "customConfigMM",
                           "customConfigUMB"};
    const lb labels[] = {lb::GUI_IRQ_LABEL, lb::GUI_DMA_LABEL, lb::GUI_IOPORT_LABEL, lb::GUI_MM_LABEL,
                         lb::GUI_UMB_LABEL};
    const char* prefixes[] = {"customIRQ", "customDMA", "customIOPort", "customMM", "customUMB"};
    const int kinds[] = {toklist::KIND_IRQ, toklist::KIND_DMA, toklist::KIND_IO, toklist::KIND_MEM,
                         toklist::KIND_UMB};
    for (int i = 0; i < CUSTOM_LISTS; ++i) {
        td->config_btn[i] = push(names[i], td->config_pane, labels[i]);
        on<selectCustomConfig>(td->config_btn[i], XmNactivateCallback);
        // UMB passes false here and gets no remap column, and layoutCustomFrame returns early for
        // it on that account.
        td->custom[i] = list_frame(col, prefixes[i], kinds[i], label(labels[i]), i != C_UMB);
        XtVaSetValues(td->config_btn[i], XmNuserData, td->custom[i]->frame, nullptr);
    }
}

void build_drive(Widget above)
{
    td->drive_frame = class_frame_widget("driveFrame", above);
    // Form attachments refer to sibling widgets, so a row is created after the one it hangs from.
    Widget f = XtVaCreateManagedWidget("driveForm", xmFormWidgetClass, td->drive_frame, nullptr);
    Widget l = make_child(xmLabelWidgetClass, "driveLabel", f, label(lb::GUI_VDEV_FILE_LABEL));
    XtVaSetValues(l, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 10, XmNleftAttachment, XmATTACH_FORM,
                  XmNleftOffset, 5, nullptr);
    td->drive_text = text_field("driveText", f, 30);
    XtVaSetValues(td->drive_text, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, l, XmNtopOffset, 5,
                  XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, XmNrightAttachment, XmATTACH_FORM,
                  XmNrightOffset, 5, nullptr);
    on<drivePathChanged>(td->drive_text, XmNvalueChangedCallback);
    td->drive_browse = push("driveBrowse", f, lb::GUI_BROWSE_LABEL);
    XtVaSetValues(td->drive_browse, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, td->drive_text, XmNtopOffset,
                  5, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    on<driveBrowse>(td->drive_browse, XmNactivateCallback);
    td->drive_create = push("driveCreate", f, lb::GUI_CREATE_VDISK_LABEL);
    XtVaSetValues(td->drive_create, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, td->drive_text, XmNtopOffset,
                  5, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, td->drive_browse, XmNleftOffset, 10,
                  nullptr);
    on<driveCreateVolume>(td->drive_create, XmNactivateCallback);
    // Radio behaviour lets a click on one path toggle switch the other off.
    Widget rc = XtVaCreateManagedWidget("drivePathRC", xmRowColumnWidgetClass, f, XmNradioBehavior, True,
                                        XmNorientation, XmVERTICAL, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget,
                                        td->drive_browse, XmNtopOffset, 5, XmNleftAttachment, XmATTACH_FORM,
                                        nullptr);
    td->drive_rel = make_child(xmToggleButtonWidgetClass, "driveRelativePath", rc, label(lb::GUI_REL_PATH_LABEL));
    td->drive_full = make_child(xmToggleButtonWidgetClass, "driveFullPath", rc, label(lb::GUI_FULL_PATH_LABEL));
    // Both toggles share one callback, which tells them apart by cb_widget.
    on<driveFullPathToggled>(td->drive_rel, XmNvalueChangedCallback);
    on<driveFullPathToggled>(td->drive_full, XmNvalueChangedCallback);
    Widget l2 = make_child(xmLabelWidgetClass, "label2", f, label(lb::GUI_DRIVE_OPTION_LABEL));
    XtVaSetValues(l2, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, rc, XmNtopOffset, 10, XmNleftAttachment,
                  XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    td->drive_ro = make_child(xmToggleButtonWidgetClass, "driveReadOnly", f, label(lb::GUI_READ_ONLY_LABEL));
    XtVaSetValues(td->drive_ro, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, l2, XmNleftAttachment,
                  XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    td->drive_excl = make_child(xmToggleButtonWidgetClass, "driveExclusive", f, label(lb::GUI_EXCLUSIVE_LABEL));
    XtVaSetValues(td->drive_excl, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, l2, XmNleftAttachment,
                  XmATTACH_WIDGET, XmNleftWidget, td->drive_ro, XmNleftOffset, 10, nullptr);
    on<markTokenChanged>(td->drive_ro, XmNvalueChangedCallback);
    on<markTokenChanged>(td->drive_excl, XmNvalueChangedCallback);
}

void build_printer(Widget above)
{
    td->printer_frame = class_frame_widget("printerFrame", above);
    Widget col = column(td->printer_frame, "printerForm");
    td->cmd_label = make_child(xmLabelWidgetClass, "printerCmdLabel", col, label(lb::GUI_PRINTER_CMD_LABEL));
    td->cmd = text_field("printerCmd", col, 40);
    on<markTokenChanged>(td->cmd, XmNvalueChangedCallback);
    Widget lists = side_by_side(col, "printerLists");
    // The names of the form and the label are given here and do not follow the prefix. The frame's
    // name still does, and child_of depends on that one.
    td->prt_irq = list_frame(lists, "printerIRQ", toklist::KIND_IRQ, label(lb::GUI_IRQ_LABEL), false, "COM1IRQForm1",
                             "COM1IRQLabel1");
    td->prt_io = list_frame(lists, "printerIOPort", toklist::KIND_IO, label(lb::GUI_IOPORT_LABEL), false);
}

Widget message_frame(const char* name, const char* text_name, Widget above, lb text, Widget* text_w)
{
    Widget f = class_frame_widget(name, above);
    *text_w = XtVaCreateManagedWidget(text_name, xmTextWidgetClass, f, XmNeditMode, XmMULTI_LINE_EDIT, XmNwordWrap,
                                      True, XmNrows, 4, XmNcolumns, 40, XmNeditable, False,
                                      XmNcursorPositionVisible, False, nullptr);
    XmTextSetString(*text_w, const_cast<char*>(label(text)));
    // Not editable whatever keys come.
    XtUninstallTranslations(*text_w);
    return f;
}

void initTokenMenu(int cls, tokstore::token_book* book)
{
    XtUnmanageChild(td->menu[cls]);
    Widget first = nullptr;
    // The entries move from the book to the heap, where their buttons own them, and the emptied
    // vector is cleared afterwards. For a class without tokens the pane's XmNuserData stays null,
    // which showTokenClass takes as the no-token case.
    for (token_entry& loaded : book->classes[cls]) {
        Widget b = addTokenButton(cls, new token_entry(std::move(loaded)));
        if (!first)
            first = b;
    }
    book->classes[cls].clear();
    if (first) {
        XtVaSetValues(td->menu[cls], XmNmenuHistory, first, nullptr);
        set_recorded(cls, first);
    }
}

Dimension text_width(Widget w, const char* text)
{
    XmFontList fl = nullptr;
    XtVaGetValues(w, XmNfontList, &fl, nullptr);
    // Without a font list nothing can be measured, and a width of 0 leaves the decision to the
    // minimum sizes.
    if (!fl)
        return 0;
    XmString s = XmStringCreateLocalized(const_cast<char*>(text));
    Dimension width = XmStringWidth(fl, s);
    XmStringFree(s);
    return width;
}

void sizeTokenDialog()
{
    for (Widget w : {td->notoken_frame, td->deleted_frame, td->com_frame, td->custom_frame, td->drive_frame,
                     td->printer_frame})
        XtUnmanageChild(w);
    Position margin = 0;
    XtVaGetValues(td->btn_saveas, XmNleftOffset, &margin, nullptr);
    if (margin == 0)
        margin = 3;
    // Room for the five action buttons, or more than that for a menu with a long token name. With
    // a margin of 3, a button text of 50 and a long text of 300 this is 30 + 250 + 300 + 45 = 625,
    // which is raised to MIN_WIDTH, 640, below.
    const int width = 10 * margin + 5 * text_width(td->btn_saveas, label(lb::GUI_SAVE_AS_LABEL)) +
                      text_width(td->btn_saveas, "Token Name    123456789012345678901234567890") + 45;
    // The drive frame's rows are the tallest of the class frames.
    int rows_height = 0;
    WidgetList kids = nullptr;
    Cardinal count = 0;
    Widget drive_form = XtNameToWidget(td->drive_frame, "driveForm");
    XtVaGetValues(drive_form, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
    // Heights and top offsets are added up as if the children were stacked. Some sit side by side,
    // so the sum is more than the rows really take.
    for (Cardinal i = 0; i < count; ++i) {
        Dimension h = 0;
        int off = 0;
        XtVaGetValues(kids[i], XmNheight, &h, XmNtopOffset, &off, nullptr);
        rows_height += h + off;
    }
    const int screen_height = HeightOfScreen(XtScreen(td->dialog));
    // Before the dialog is realized its children report no sizes of their
    // own: the frames of the largest class need at least MIN_HEIGHT.
    constexpr int MIN_HEIGHT = 680, MIN_WIDTH = 640;
    // The screen has the last word. A rows_height of 200 gives 450, which is raised to 680, but on
    // a screen 600 high the dialog gets 580.
    const int height = std::min(std::max(2 * rows_height + 50, MIN_HEIGHT), screen_height - 20);
    const int w = std::max(width, MIN_WIDTH);
    XtVaSetValues(td->shell, XmNminWidth, w, XmNminHeight, height, XmNwidth, w, XmNheight, height, nullptr);
    // The size stays when frames come and go.
    XtVaSetValues(td->dialog, XmNwidth, static_cast<Dimension>(w), XmNheight, static_cast<Dimension>(height),
                  XmNresizePolicy, XmRESIZE_NONE, nullptr);
    // The common frame's width comes from the failure menu: its label, the gap, a button text and
    // a fixed 35.
    Dimension fw = 0, spacing = 0;
    XtVaGetValues(XmOptionLabelGadget(td->fail_menu), XmNwidth, &fw, nullptr);
    XtVaGetValues(td->fail_menu, XmNspacing, &spacing, nullptr);
    XtVaSetValues(td->common_frame, XmNwidth,
                  static_cast<Dimension>(fw + spacing + text_width(td->btn_saveas, "     Ignore") + 35), nullptr);
}

void initTokenDialog()
{
    // The book serves as a carrier: initTokenMenu moves its entries out to the buttons and clears
    // its vectors, so no record is left for it to release at the end.
    tokstore::token_book book;
    tokstore::load_tokens(&book);
    const int order[] = {ADM_CLASS_COM1, ADM_CLASS_COM2, ADM_CLASS_CUSTOM, ADM_CLASS_DOSDRIVE, ADM_CLASS_PRINTER};
    for (int cls : order)
        initTokenMenu(cls, &book);
    // Links class button to menu and menu to class frame through XmNuserData; the class frames
    // then get their class number. The COM frame serves two classes and carries 1.
    for (int cls = 0; cls < CLASSES; ++cls) {
        XtVaSetValues(td->class_btn[cls], XmNuserData, td->menu[cls], nullptr);
        XtVaSetValues(td->menu[cls], XmNuserData, class_frame(cls), nullptr);
    }
    XtVaSetValues(td->printer_frame, XmNuserData, reinterpret_cast<XtPointer>(0L), nullptr);
    XtVaSetValues(td->com_frame, XmNuserData, reinterpret_cast<XtPointer>(1L), nullptr);
    XtVaSetValues(td->custom_frame, XmNuserData, reinterpret_cast<XtPointer>(3L), nullptr);
    XtVaSetValues(td->drive_frame, XmNuserData, reinterpret_cast<XtPointer>(4L), nullptr);
    td->custom_shown = C_IRQ;
    XtVaSetValues(td->config_pane, XmNuserData, td->custom[C_IRQ]->frame, nullptr);
    XtVaSetValues(td->config_menu, XmNmenuHistory, td->config_btn[C_IRQ], nullptr);
    // list_frame creates its frames managed, so the ones after the IRQ list are taken down here.
    for (int i = 1; i < CUSTOM_LISTS; ++i)
        XtUnmanageChild(td->custom[i]->frame);
    sizeTokenDialog();
    // The order matters. With root this enables the action buttons, and showing the first class
    // then sets them for its token, or turns off those that need one. The other way round, Save
    // would be on with nothing to save.
    setTokenDialogAccess();
    showTokenClass(ADM_CLASS_PRINTER);
}

void forget_dialog(Widget, XtPointer record, XtPointer)
{
    // An old dialog can finish its destruction after a new one has become td, and the comparison
    // keeps that from clearing the new one.
    if (td == record)
        td = nullptr;
}

void build(Widget parent)
{
    XmString close = XmStringCreateLocalized(const_cast<char*>(label(lb::GUI_CLOSE)));
    XmString help = XmStringCreateLocalized(const_cast<char*>(label(lb::GUI_HELP)));
    Arg args[2];
    Cardinal n = 0;
    XtSetArg(args[n], XmNokLabelString, close); n++;
    XtSetArg(args[n], XmNhelpLabelString, help); n++;
    // auto_unmanage is off so that pressing Close does not hide the dialog by itself; tokenOk
    // decides, after asking about unsaved changes.
    dialog_spec spec{.name = "tokendialog", .parent = parent, .kind = dialog_kind::message_box, .modal = true,
                     .auto_unmanage = false, .dialog_type = XmDIALOG_TEMPLATE,
                     .title = label(lb::GUI_DEVICE_TOKEN_TITLE)};
    td->dialog = build_dialog(spec, args, n);
    // The dialog keeps its own copies of the label strings, so these can be freed once it is
    // created.
    XmStringFree(close);
    XmStringFree(help);
    td->shell = XtParent(td->dialog);
    put_widget_context(td->dialog, td);
    XtAddCallback(td->dialog, XmNokCallback, wrap<tokenOk>, nullptr);
    XtAddCallback(td->dialog, XmNhelpCallback, wrap<tokenHelp>, nullptr);
    // Xt runs callbacks in the order they were added, so td is cleared before the record is handed
    // over for freeing.
    XtAddCallback(td->dialog, XmNdestroyCallback, forget_dialog, td);
    XtAddCallback(td->dialog, XmNdestroyCallback, free_later, td);
    // Closing through the window manager takes the same way as the Close button, question
    // included.
    route_close(td->shell, wrap<tokenOk>);
    put_widget_context(td->shell, td);

    Widget f = td->form = XtVaCreateManagedWidget("form1", xmFormWidgetClass, td->dialog, nullptr);
    const char* names[CLASSES] = {"printerClass", "COM1Class", "COM2Class", "customClass", "driveClass"};
    const lb labels[CLASSES] = {lb::GUI_PRINTER_LABEL, lb::GUI_COM1_LABEL, lb::GUI_COM2_LABEL, lb::GUI_CUSTOM_LABEL,
                                lb::GUI_DOS_DRIVE_TITLE};
    // Side by side: printer, COM1, COM2, drive, custom.
    const int position[CLASSES] = {0, 1, 2, 4, 3};
    for (int cls = 0; cls < CLASSES; ++cls) {
        td->class_btn[cls] = push(names[cls], f, labels[cls]);
        const int at = position[cls];
        // A button starts at 5 + 19 * at and is 15 wide: printer at 0 spans 5 to 20, drive at 3
        // spans 62 to 77, and custom at 4 spans 81 to 96.
        XtVaSetValues(td->class_btn[cls], XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, 5, XmNleftAttachment,
                      XmATTACH_POSITION, XmNleftPosition, 5 + 19 * at, XmNrightAttachment, XmATTACH_POSITION,
                      XmNrightPosition, 20 + 19 * at, nullptr);
        on<selectTokenClass>(td->class_btn[cls], XmNactivateCallback);
    }
    Widget sep1 = XtVaCreateManagedWidget("separatorGadget1", xmSeparatorWidgetClass, f, XmNtopAttachment,
                                          XmATTACH_WIDGET, XmNtopWidget, td->class_btn[0], XmNtopOffset, 5,
                                          XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                          nullptr);
    Widget row = XtVaCreateManagedWidget("rowColumn4", xmRowColumnWidgetClass, f, XmNorientation, XmHORIZONTAL,
                                         XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, sep1, XmNleftAttachment,
                                         XmATTACH_FORM, XmNleftOffset, 5, nullptr);
    td->btn_new = push("tokenNew", row, lb::GUI_NEW);
    td->btn_delete = push("tokenDelete", row, lb::GUI_DELETE);
    td->btn_undo = push("tokenUndo", row, lb::GUI_UNDO);
    td->btn_save = push("tokenSave", row, lb::GUI_SAVE_LABEL);
    td->btn_saveas = push("tokenSaveAs", row, lb::GUI_SAVE_AS_LABEL);
    on<newToken>(td->btn_new, XmNactivateCallback);
    on<askDeleteToken>(td->btn_delete, XmNactivateCallback);
    on<undoTokenCb>(td->btn_undo, XmNactivateCallback);
    on<saveTokenCb>(td->btn_save, XmNactivateCallback);
    on<saveAsPrompt>(td->btn_saveas, XmNactivateCallback);
    const char* menus[CLASSES] = {"printerTokenMenu", "COM1TokenMenu", "COM2TokenMenu", "customTokenMenu",
                                  "driveTokenMenu"};
    const char* panes[CLASSES] = {"printerTokens", "COM1Tokens", "COM2Tokens", "customTokens", "driveTokens"};
    for (int cls = 0; cls < CLASSES; ++cls) {
        td->menu[cls] = option_menu(f, menus[cls], panes[cls], label(lb::GUI_TOKEN_NAME_LABEL), &td->pane[cls]);
        XtVaSetValues(td->menu[cls], XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, row, XmNtopOffset, 5,
                      XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, nullptr);
        // The five menus share one place, so they start unmanaged, and showTokenClass manages the
        // one of the class on show.
        XtUnmanageChild(td->menu[cls]);
    }
    Widget sep2 = XtVaCreateManagedWidget("separatorGadget2", xmSeparatorWidgetClass, f, XmNtopAttachment,
                                          XmATTACH_WIDGET, XmNtopWidget, td->menu[0], XmNtopOffset, 5,
                                          XmNleftAttachment, XmATTACH_FORM, XmNrightAttachment, XmATTACH_FORM,
                                          nullptr);
    // The common frame has to come first, as the frames built after it attach to it.
    build_common(sep2);
    build_com(td->common_frame);
    build_custom(td->common_frame);
    build_drive(td->common_frame);
    build_printer(td->common_frame);
    td->notoken_frame = message_frame("noTokenFrame", "noTokenText", td->common_frame, lb::GUI_NOTOKEN_MSG,
                                      &td->notoken_text);
    td->deleted_frame = message_frame("deletedFrame", "deletedText", td->common_frame, lb::GUI_CURTOKEN_MSG,
                                      &td->deleted_text);
}

} // namespace

// Maps class, attach type and the presence of a token to a help topic, with -1 for none. Drives
// have the same topic with or without a token, so has_token is not asked there.
int token_help_topic(int dev_class, int attach_type, bool has_token)
{
    switch (dev_class) {
    case ADM_CLASS_COM1:
    case ADM_CLASS_COM2:
        if (!has_token)
            return -1;
        return attach_type == ADM_ATTACH_DIRECT ? 22 : 21;
    case ADM_CLASS_CUSTOM:
        if (!has_token)
            return -1;
        return attach_type == ADM_ATTACH_VPIPPI ? 15 : 23;
    case ADM_CLASS_DOSDRIVE: return 24;
    case ADM_CLASS_PRINTER:
        if (!has_token)
            return -1;
        return attach_type == ADM_ATTACH_DIRECT ? 25 : 26;
    default: return -1;
    }
}

// A hidden dialog still gives its widget. Once the dialog is destroyed this gives null, since
// forget_dialog clears td.
Widget tokendialog_widget() { return td ? td->dialog : nullptr; }

Widget create_tokendialog(Widget parent)
{
    // One editor exists at a time. One left hidden from before is destroyed, and the tokens are
    // then read from the library anew.
    if (td && td->shell)
        XtDestroyWidget(td->shell);
    td = static_cast<token_dialog*>(alloc_context(sizeof(token_dialog)));
    // Zeroing gives null widgets and a filling count of 0, which later tests rely on. The record
    // holds just handles and plain values, so memset is enough to set it up.
    std::memset(static_cast<void*>(td), 0, sizeof(token_dialog));
    // 0 would be a valid class index, and for failure_hidden it would mean that the menu is known
    // to be shown, so "not set yet" needs -1 in both.
    td->chosen = -1;
    td->failure_hidden = -1;
    td->parent = parent ? parent : toplevel;
    // build fills the record through td, and on stores td as the context of the widgets, so td has
    // to be set up before this. The tokens come later, in initTokenDialog, once their menus and
    // panes exist.
    build(parent);
    newtoken_created_layout = layoutCommonField;
    XtManageChild(td->dialog);
    initTokenDialog();
    layoutCommonField();
    return td->dialog;
}
