/*
 * Helpers shared by the configuration dialogs: reading and writing text of fields and labels,
 * bounded number entry, choice of a free drive letter, option menus, message boxes, device lists
 * and CD-ROM mounting. Most text passes through widget_text, set_widget_text and xmstring_to_text,
 * which hide the differences between Motif text widgets and labels. Drive functions look at
 * edited_config and cope with its being null. Some state is shared between calls: setting_value
 * silences verify_number while clamp_text_field writes, and changed_flag, set by build_cdrom_menu,
 * is what mark_changed raises. Strings returned as char* come from malloc and belong to the
 * caller.
 */
#include "formutil.h"

#include "browsers.h"
#include "commands.h"
#include "messages.h"
#include "labels.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <Xm/CascadeB.h>
#include <Xm/FileSB.h>
#include <Xm/Label.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>

#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

session_config* edited_config = nullptr;
// Nonzero makes verify_number accept whatever is being written, so program updates aren't judged
// as typing.
int setting_value = 0;
std::vector<std::string> cdrom_devices;

namespace {

// Points to the caller's variable, which must live as long as buttons can call mark_changed. There
// is one pointer for all menus, so the latest build_cdrom_menu decides which variable is set.
int* changed_flag = nullptr;
// Result of the last get_personal_drive_dir, freed by the next call.
char* personal_dir = nullptr;

// Returns the contents of a text widget, or the label string of another widget. Motif hands out
// copies in both cases, so they are freed here; a missing string gives an empty result.
std::string widget_text(Widget w)
{
    std::string out;
    if (XmIsTextField(w) || XmIsText(w)) {
        char* v = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
        if (v)
            out = v;
        XtFree(v);
        return out;
    }
    XmString s = nullptr;
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    if (char* t = xmstring_to_text(s)) {
        out = t;
        std::free(t);
    }
    XmStringFree(s);
    return out;
}

void set_widget_text(Widget w, const char* text)
{
    if (XmIsTextField(w))
        XmTextFieldSetString(w, const_cast<char*>(text));
    else if (XmIsText(w))
        XmTextSetString(w, const_cast<char*>(text));
    else {
        XmString s = XmStringCreateLocalized(const_cast<char*>(text));
        XtVaSetValues(w, XmNlabelString, s, nullptr);
        XmStringFree(s);
    }
}

// A letter outside the configured drives counts as taken, as does each letter while no
// configuration is loaded. Case doesn't matter: 'C' and 'c' both test drives[2].
bool letter_free(char c)
{
    if (!edited_config || !edited_config->drives)
        return false;
    const int i = std::tolower(static_cast<unsigned char>(c)) - 'a';
    return i >= 0 && i < cfg_drive_count && edited_config->drives[i].kind == DRIVE_NONE;
}

void bell(Widget w) { XBell(XtDisplay(w), 0); }

// Used by add_cdrom_buttons when the caller gives no select callback.
void select_cdrom(Widget, XtPointer, XtPointer) {}

} // namespace

// Steps the number shown in a field or label. Text that isn't a number counts as 0. A result
// outside min..max rings the bell and leaves the text alone: with max 8, a step of 1 turns "7"
// into "8" and then stops.
void spin_number(Widget w, int step, int min, int max)
{
    const std::string text = widget_text(w);
    const long value = std::strtol(text.c_str(), nullptr, 10) + step;
    if (value < min || value > max) {
        bell(w);
        return;
    }
    char buf[10];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
    set_widget_text(w, buf);
}

// Builds the text as it would be after the edit and checks that. Inserting "5" at position 1 of
// "12" gives "152", which is refused for a range of 0 to 100. A null insertion is a pure deletion,
// and an empty result counts as 0, so it passes where the range includes 0.
bool number_edit_allowed(const char* old_text, int start, int end, const char* inserted, int min, int max)
{
    for (const char* p = inserted; p && *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    std::string result = old_text ? old_text : "";
    const int len = static_cast<int>(result.size());
    // Both positions are forced into the old text with end not before start, because
    // std::string::replace throws for a start past the end.
    start = std::max(0, std::min(start, len));
    end = std::max(start, std::min(end, len));
    result.replace(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start), inserted ? inserted : "");
    // Digits only, so a value too long for a long is out of any int range.
    if (result.size() > 10)
        return false;
    const long value = result.empty() ? 0 : std::strtol(result.c_str(), nullptr, 10);
    return value >= min && value <= max;
}

// For a modify-verify callback, which runs before the change is applied: the widget still holds
// the old text, and clearing doit drops the edit.
void verify_number(Widget w, XmTextVerifyCallbackStruct* cbs, int min, int max)
{
    if (setting_value || !cbs)
        return;
    char* old = XmIsTextField(w) ? XmTextFieldGetString(w) : XmTextGetString(w);
    if (!old) {
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "configutils", __LINE__);
            log_printf("Out of memory");
        }
        return;
    }
    std::string inserted;
    // The inserted text comes with a length and need not end in a zero byte, so it is copied by
    // length.
    if (cbs->text && cbs->text->ptr)
        inserted.assign(cbs->text->ptr, static_cast<std::size_t>(std::max(0, cbs->text->length)));
    const bool ok = number_edit_allowed(old, static_cast<int>(cbs->startPos), static_cast<int>(cbs->endPos),
                                        inserted.c_str(), min, max);
    XtFree(old);
    if (!ok) {
        cbs->doit = False;
        bell(w);
    }
}

// The first character of the setting counts, and it must be a capital from C to Z; otherwise the
// search begins at N.
char cdrom_start_letter()
{
    const char* v = getKelvoEnv("KELVO_CDROM_START");
    if (v && *v >= 'C' && *v <= 'Z')
        return *v;
    return 'N';
}

// Searches upwards from start to end, both included, and shows the first free letter in label_w. A
// start of '+' means the letter from cdrom_start_letter. When nothing is free the label keeps its
// text, the bell rings and '-' is returned.
char first_free_drive_letter(Widget label_w, char start, char end)
{
    if (start == '+')
        start = cdrom_start_letter();
    const char s = static_cast<char>(std::toupper(static_cast<unsigned char>(start)));
    const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(end)));
    for (char c = s; c <= e; ++c) {
        if (letter_free(c)) {
            const char text[2] = {c, 0};
            set_widget_text(label_w, text);
            return c;
        }
    }
    bell(label_w);
    return '-';
}

char spin_drive_letter(Widget label_w, int step, char low, char high)
{
    const std::string text = widget_text(label_w);
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return '-';
    const char lo = static_cast<char>(std::toupper(static_cast<unsigned char>(low)));
    const char hi = static_cast<char>(std::toupper(static_cast<unsigned char>(high)));
    // Begins one step beyond the current letter and passes over taken ones: from E with step 1, if
    // F is taken and G is free, G is shown. Leaving lo..hi ends the search without wrapping round.
    for (char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])) + step); c >= lo && c <= hi;
         c = static_cast<char>(c + step)) {
        if (letter_free(c)) {
            const char out[2] = {c, 0};
            set_widget_text(label_w, out);
            return c;
        }
    }
    bell(label_w);
    return '-';
}

// Gives the text of the selected item for the caller to free, or null unless exactly one item is
// selected.
char* get_list_selection(Widget list)
{
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNselectedItems, &items, XmNselectedItemCount, &count, nullptr);
    if (count != 1) {
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "configutils", __LINE__);
            log_printf("item count is not 1.\n");
        }
        return nullptr;
    }
    // The item table still belongs to the list widget, so it is read here and not freed.
    return xmstring_to_text(items[0]);
}

// Turns the personal drive's location into a directory path, with "/" for a drive that is unset,
// not of kind DRIVE_UNIX or has no usable location. The result is owned here and lasts until the
// next call.
const char* get_personal_drive_dir()
{
    std::free(personal_dir);
    personal_dir = nullptr;
    std::string dir = "/";
    if (edited_config && edited_config->drives && edited_config->personaldrive >= 'a'
        && edited_config->personaldrive <= 'z') {
        // Letters map to indexes from 'a', so personal drive 'd' is drives[3].
        const drive_record& d = edited_config->drives[edited_config->personaldrive - 'a'];
        const char* loc = d.location;
        if (d.kind == DRIVE_UNIX && loc && *loc && std::strcmp(loc, "/") != 0) {
            if (loc[0] == '/') {
                dir = loc;
            } else if (const char* slash = std::strchr(loc, '/')) {
                // A relative location starts with a variable name. If HOME is /home/u, "HOME/win/"
                // becomes "/home/u/win/" and loses its last slash below; with an unset variable,
                // "X/win" becomes "/win".
                const std::string var(loc, slash);
                const char* value = var == "home" || var == "HOME" ? get_env_HOME() : getKelvoEnv(var.c_str());
                dir = std::string(value ? value : "/") + slash;
                // "/" for a variable without a value, then the rest: no double slash.
                if (!value && dir.size() > 1 && dir[1] == '/')
                    dir.erase(0, 1);
            }
            if (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
        }
    }
    personal_dir = strdup(dir.c_str());
    if (!personal_dir && dbgEnable) {
        log_printf("Error in %s at %d:", "configutils", __LINE__);
        log_printf("Out of memory");
    }
    return personal_dir;
}

// Reads errno when called, so nothing that may change errno should come between the failure and
// this call.
void show_errno_message(Widget parent, const char* text)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %s\n", text, std::strerror(errno));
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, buf);
}

void show_config_error(Widget parent, int code)
{
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, KelvoConfigErrorText(code));
}

// Shows last_exit_status as it stands now, so call it before another command is run.
void show_exit_status_message(Widget parent, const char* text)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %d\n", text, last_exit_status);
    show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, buf);
}

void show_help_error(int flag)
{
    show_message(toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL,
                 label(flag ? lb::XWINSCREEN_NOHELP_ERROR_MSG : lb::XWINSCREEN_NOHELP_MSG));
}

void help_error_callback(const char* text) { show_message(toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL, text); }

void browse_for_file(Widget text_field, path_result_fn result)
{
    std::string path = widget_text(text_field);
    if (!path.empty()) {
        // dirname may write into its argument, so it works on a copy and path stays whole for the
        // browser.
        std::string copy = path;
        const std::string dir = dirname(copy.data());
        create_browser(nullptr, result, nullptr, dir.c_str(), path.c_str());
    } else {
        create_browser(nullptr, result, nullptr, get_personal_drive_dir(), nullptr);
    }
}

// Replaces the file search of a selection box with list_block_devices and hides the filter line,
// since that search ignores patterns.
void set_device_filter(Widget fsb)
{
    XtVaSetValues(fsb, XmNfileSearchProc, list_block_devices, XmNfileTypeMask, XmFILE_ANY_TYPE, nullptr);
    XtUnmanageChild(XmFileSelectionBoxGetChild(fsb, XmDIALOG_FILTER_LABEL));
    XtUnmanageChild(XmFileSelectionBoxGetChild(fsb, XmDIALOG_FILTER_TEXT));
}

// File search procedure of the selection box: fills the list with the block devices in the
// directory that Motif passes in data. The result goes back through resources, with
// XmNdirectoryValid cleared if the directory can't be opened.
void list_block_devices(Widget fsb, XtPointer data)
{
    auto* search = static_cast<XmFileSelectionBoxCallbackStruct*>(data);
    Widget list = XmFileSelectionBoxGetChild(fsb, XmDIALOG_LIST);
    XmListDeleteAllItems(list);
    Boolean valid = True;
    XtVaGetValues(fsb, XmNdirectoryValid, &valid, nullptr);
    if (!valid || !search)
        return;
    char* dir = xmstring_to_text(search->dir);
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) {
        XtVaSetValues(fsb, XmNdirectoryValid, False, nullptr);
        std::free(dir);
        return;
    }
    int added = 0;
    while (dirent* e = readdir(d)) {
        char path[1025];
        // A slash is added unless the directory ends in one, so "/dev" and "/dev/" both give
        // "/dev/name".
        std::snprintf(path, sizeof path, "%s%s%s", dir, dir[0] && dir[std::strlen(dir) - 1] == '/' ? "" : "/",
                      e->d_name);
        struct stat st;
        // stat follows symbolic links, so a link to a block device is listed under the link's own
        // name.
        if (stat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
            XmString item = XmStringCreateLocalized(path);
            list_add_sorted(list, item);
            XmStringFree(item);
            ++added;
        }
    }
    closedir(d);
    std::free(dir);
    if (added)
        XtVaSetValues(fsb, XmNlistUpdated, True, nullptr);
}

void mark_changed(Widget, XtPointer, XtPointer)
{
    if (changed_flag)
        *changed_flag = 1;
}

void set_menu_history(Widget button, XtPointer menu, XtPointer)
{
    XtVaSetValues(static_cast<Widget>(menu), XmNmenuHistory, button, nullptr);
}

// The menu may be an option menu or the pulldown itself: without a submenu the button goes
// straight into menu. Callbacks run in the order added, so the caller's own runs before the
// changed flag is set.
Widget add_option_button(Widget menu, const char* name, const char* label_text, XtCallbackProc callback)
{
    Widget pulldown = nullptr;
    XtVaGetValues(menu, XmNsubMenuId, &pulldown, nullptr);
    Widget b = XtCreateManagedWidget(name, xmPushButtonWidgetClass, pulldown ? pulldown : menu, nullptr, 0);
    XmString s = XmStringCreateLocalized(const_cast<char*>(label_text));
    XtVaSetValues(b, XmNlabelString, s, nullptr);
    XmStringFree(s);
    if (callback)
        XtAddCallback(b, XmNactivateCallback, callback, nullptr);
    XtAddCallback(b, XmNactivateCallback, mark_changed, nullptr);
    XtAddCallback(b, XmNactivateCallback, set_menu_history, menu);
    return b;
}

// Refills the global list with the entries of the CD-ROM directory, whatever their type. Returns 0
// after showing a message if the directory can't be read or memory runs out.
int list_cdrom_devices(Widget parent)
{
    cdrom_devices.clear();
    const char* dir = kelvo::paths().cdrom_dir;
    DIR* d = opendir(dir);
    if (!d) {
        show_errno_message(parent, "Failed to open device directory - cdrom devices will not be usable!");
        return 0;
    }
    try {
        while (dirent* e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            std::string path = std::string(dir) + "/" + e->d_name;
            cdrom_devices.push_back(path.substr(0, 35));
        }
    } catch (const std::bad_alloc&) {
        // The exception skips the normal closedir below, so the directory is closed here too.
        closedir(d);
        show_errno_message(parent, "Failed to get memory for cdrom device list!");
        return 0;
    }
    closedir(d);
    return 1;
}

// Lists the devices and makes their buttons, then empties the list, as the buttons hold their own
// labels. If listing fails it returns 0 and no buttons are made, not even "Other...".
int build_cdrom_menu(Widget menu, Widget pulldown, int* changed, const char* selected, XtCallbackProc other,
                     XtCallbackProc select)
{
    changed_flag = changed;
    if (!list_cdrom_devices(menu))
        return 0;
    add_cdrom_buttons(cdrom_devices, selected, menu, pulldown, other, select);
    cdrom_devices.clear();
    return 1;
}

// Makes a button per device and one for "Other...", then preselects one. With no selected name
// that is the first device; a selected name that isn't in the list gets an extra button, so a
// configured device that is absent now still shows.
void add_cdrom_buttons(const std::vector<std::string>& list, const char* selected, Widget menu, Widget pulldown,
                       XtCallbackProc other, XtCallbackProc select)
{
    Widget current = nullptr;
    auto add = [&](const char* dev) {
        Widget b = XtCreateManagedWidget(dev, xmPushButtonWidgetClass, pulldown, nullptr, 0);
        XmString s = XmStringCreateLocalized(const_cast<char*>(dev));
        XtVaSetValues(b, XmNlabelString, s, nullptr);
        XmStringFree(s);
        XtAddCallback(b, XmNactivateCallback, select ? select : select_cdrom, nullptr);
        return b;
    };
    bool found = false;
    for (const std::string& dev : list) {
        Widget b = add(dev.c_str());
        if ((selected && dev == selected) || (!selected && !current))
            current = b, found = found || selected;
    }
    if (selected && !found)
        current = add(selected);
    Widget o = XtCreateManagedWidget("Other...", xmPushButtonWidgetClass, pulldown, nullptr, 0);
    if (other)
        XtAddCallback(o, XmNactivateCallback, other, nullptr);
    if (current)
        XtVaSetValues(menu, XmNmenuHistory, current, nullptr);
}

// Replaces *text with a copy of the current choice's label. On entry *text must be null or a
// malloc'd string, as it is freed first; on failure it is left null and 0 is returned.
int get_option_label(Widget menu, char** text)
{
    std::free(*text);
    *text = nullptr;
    Widget current = nullptr;
    XtVaGetValues(menu, XmNmenuHistory, &current, nullptr);
    if (!current)
        return 0;
    const std::string t = widget_text(current);
    if (t.empty())
        return 0;
    *text = strdup(t.c_str());
    return *text ? 1 : 0;
}

namespace {

std::string discmount_path() { return std::string(getSTATICKELVO()) + "/discmount"; }

// Puts the program name in front and the closing null behind, as an argv needs. The vector keeps
// bare pointers, so the strings must last until the command returns. An exit result of 0 becomes 1
// here.
int run_discmount(std::vector<const char*> args)
{
    const std::string path = discmount_path();
    args.insert(args.begin(), "discmount");
    args.push_back(nullptr);
    return execCmdV(path.c_str(), const_cast<char* const*>(args.data())) == 0;
}

int mount_once(const char* device, const char* directory)
{
    return run_discmount({"-d", device, "-m", directory, "-c"});
}

} // namespace

int mount_cdrom(Widget parent, const char* device, const char* directory, const char* message)
{
    (void)parent;
    if (mount_once(device, directory))
        return 1;
    // A stale mount may hold the directory: unmount the device and try once more.
    if (unmount_cdrom(parent, device, nullptr, nullptr) && mount_once(device, directory))
        return 1;
    if (message)
        show_message(toplevel, MSG_ERROR_TYPE, MSG_STYLE_MODAL, message);
    return 0;
}

int unmount_cdrom(Widget parent, const char* device, const char* directory, const char* message)
{
    const int ok = directory ? run_discmount({"-d", device, "-m", directory, "-u", "-c"})
                             : run_discmount({"-d", device, "-u"});
    if (ok)
        return 1;
    if (message)
        show_message(parent, MSG_ERROR_TYPE, MSG_STYLE_MODAL, message);
    return 0;
}

// Takes count widgets, none of them null. All widths are read before the first is set, so that
// resizing one can't affect the measurement of another.
void equalize_widths(int count, ...)
{
    std::vector<Widget> ws;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        ws.push_back(va_arg(ap, Widget));
    va_end(ap);
    Dimension widest = 0;
    for (Widget w : ws) {
        Dimension width = 0;
        XtVaGetValues(w, XmNwidth, &width, nullptr);
        widest = std::max(widest, width);
    }
    for (Widget w : ws)
        XtVaSetValues(w, XmNwidth, widest, nullptr);
}

// Keeps a list sorted in strcmp order, provided it was sorted before. The new item goes in front
// of the first one that is equal or greater; if its text can't be read, it goes to the end.
void list_add_sorted(Widget list, XmString item)
{
    char* text = xmstring_to_text(item);
    XmStringTable items = nullptr;
    int count = 0;
    XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
    int pos = 0;   // 0: the end
    for (int i = 0; text && i < count; ++i) {
        char* t = xmstring_to_text(items[i]);
        const bool before = t && std::strcmp(t, text) >= 0;
        std::free(t);
        if (before) {
            // Motif counts positions from 1. Adding "b" to "a", "c" stops at i = 1 and inserts at
            // position 2, between them.
            pos = i + 1;
            break;
        }
    }
    std::free(text);
    XmListAddItemUnselected(list, item, pos);
}

// Joins the text of all segments and drops fonts, direction and separators, so lines of a
// multi-line string run together. The caller releases the result with free; null means there was
// no text at all.
char* xmstring_to_text(XmString s)
{
    if (!s)
        return nullptr;
    XmStringContext ctx;
    if (!XmStringInitContext(&ctx, s))
        return nullptr;
    std::string out;
    bool any = false;
    char* text = nullptr;
    XmStringCharSet tag = nullptr;
    XmStringDirection dir;
    Boolean sep;
    while (XmStringGetNextSegment(ctx, &text, &tag, &dir, &sep)) {
        if (text) {
            out += text;
            any = true;
        }
        // Each segment's text and tag are fresh copies from Motif and are released before the next
        // round.
        XtFree(text);
        XtFree(tag);
        text = nullptr;
        tag = nullptr;
    }
    XmStringFreeContext(ctx);
    return any ? strdup(out.c_str()) : nullptr;
}

// Pulls a number back into range once it is entered: for 1 to 99, "0" becomes "1" and "150"
// becomes "99". Text without digits reads as 0, and a value within range is left as typed.
void clamp_text_field(Widget field, int min, int max)
{
    char* text = XmTextFieldGetString(field);
    if (!text)
        return;
    const int v = std::atoi(text);
    XtFree(text);
    if (v >= min && v <= max)
        return;
    char out[16];
    std::snprintf(out, sizeof out, "%d", v < min ? min : max);
    // Setting the text also triggers the modify-verify callback, so verify_number is switched off
    // around the write.
    setting_value = 1;
    XmTextFieldSetString(field, out);
    setting_value = 0;
}
