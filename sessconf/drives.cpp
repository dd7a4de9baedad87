// The Drives pane's list and the drive properties dialog "devprop", which
// edits a copy of one drive record of the configuration.
#include "maindialog.h"

#include "admin.h"

#include "browsers.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "mainutil.h"
#include "messages.h"
#include "sessconf.h"

#include "kelvo/config.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"
#include "kelvo/txd.h"

#include <Xm/ArrowB.h>
#include <Xm/Form.h>
#include <Xm/Frame.h>
#include <Xm/LabelG.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/ScrolledW.h>
#include <Xm/SeparatoG.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns the live record in the edited configuration, not a copy. Case does not matter: 'C' and
// 'c' both give index 2. Null comes back without a configuration and for characters outside the
// drive range, among them the '-' that stands for no letter.
drive_record* record_of(char letter)
{
    const int i = std::tolower(static_cast<unsigned char>(letter)) - 'a';
    if (!edited_config || !edited_config->drives || i < 0 || i >= cfg_drive_count)
        return nullptr;
    return &edited_config->drives[i];
}

// Gives -1 for a name that is not found and for a null name, which the loop condition stops at
// once.
int token_index(const token_list& t, const char* name)
{
    for (int i = 0; name && i < t.count; ++i)
        if (t.names[i] && std::strcmp(t.names[i], name) == 0)
            return i;
    return -1;
}

// Builds the text shown for a DOS drive from its token. An unknown token is shown by name with a
// remark instead of being dropped, and a known one gets the unavailable suffix when its record is
// missing or its user_access is not zero.
std::string dos_drive_text(const char* token)
{
    const int i = token_index(drive_tokens, token);
    if (i < 0) {
        if (dbgEnable)
            log_printf("token %s not defined\n", token);
        char text[256];
        format_message(text, sizeof text, msgid("GUI_TOKEN_UNDEF"), "%1 (Undefined device token)", token);
        return text;
    }
    std::string text = drive_tokens.descriptions[i] ? drive_tokens.descriptions[i] : "";
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_DOSDRIVE, token);
    if (!info || info->user_access)
        text += label(lb::GUI_UNAVAIL_STATUS_MSG);
    KelvoAdminFreeDevInfo(info);
    return text;
}

} // namespace

// Appends one line per drive in use and never clears, so a caller that refreshes must empty the
// list first, as set_drive_record does.
void fill_drive_list()
{
    main_dialog_context* r = main_context;
    if (!r || !edited_config || !edited_config->drives)
        return;
    // The widest type label sets the column. With labels of 3, 4 and 6 characters each type is
    // padded to 6, and a floppy, which has no type, gets 6 blanks.
    const std::size_t column = std::max({std::strlen(label(lb::GUI_DOS_LABEL)), std::strlen(label(lb::GUI_UNIX_LABEL)),
                                         std::strlen(label(lb::GUI_CD_LABEL))});
    for (int i = 0; i < cfg_drive_count; ++i) {
        const drive_record& d = edited_config->drives[i];
        std::string type, text;
        bool dollar = false;
        switch (d.kind) {
        case DRIVE_UNIX:
            type = label(lb::GUI_UNIX_LABEL);
            text = d.location ? d.location : "";
            // A UNIX location that does not start with '/' is stored bare and shown with a leading
            // '$', so "src" appears as "$src".
            dollar = d.location && d.location[0] != '/';
            break;
        case DRIVE_TOKEN:
            if (!d.location)
                continue;
            type = label(lb::GUI_DOS_LABEL);
            text = dos_drive_text(d.location);
            break;
        case DRIVE_CDROM:
            type = label(lb::GUI_CD_LABEL);
            text = d.location ? d.location : "";
            break;
        case DRIVE_FLOPPY: text = "FLOPPY"; break;
        // Kinds not handled here get no line, so a list position says nothing about the drive
        // letter; the letter has to be read from the line itself.
        default: continue;
        }
        type.resize(std::max(type.size(), column), ' ');
        // Index 2 starts its line with "C:". The letter must stay the first character, because
        // drive_selected reads it from there.
        std::string line = std::string(1, static_cast<char>('A' + i)) + ":   " + type + (dollar ? " $" : " ") + text;
        XmString item = XmStringCreateLocalized(const_cast<char*>(line.c_str()));
        XmListAddItemUnselected(r->driveList, item, 0);
        XmStringFree(item);
    }
}

// Decides by the first character of the chosen line. A and B can be neither deleted nor edited; J
// can be opened but not deleted.
void drive_selected(Widget, XtPointer, XtPointer call)
{
    main_dialog_context* r = main_context;
    auto* cbs = static_cast<XmListCallbackStruct*>(call);
    char* text = cbs ? xmstring_to_text(cbs->item) : nullptr;
    const char c = text ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))) : 0;
    std::free(text);
    const bool floppy = c == 'A' || c == 'B';
    XtSetSensitive(r->delButton, floppy || c == 'J' ? False : True);
    XtSetSensitive(r->propertiesButton, floppy ? False : True);
}

// Copies a record into the dialog's working state. Location is duplicated, and the old one is
// freed first, so state->location must be null or come from malloc. Without a matching record the
// state is left untouched.
void get_drive_record(char letter, devprop_record* state)
{
    drive_record* d = record_of(letter);
    if (!d || !state)
        return;
    state->kind = d->kind;
    state->flags = d->flags;
    state->letter = d->letter;
    std::free(state->location);
    state->location = nullptr;
    if (!d->location)
        return;
    // Puts back the '$' that the configuration omits: stored "src" is edited as "$src".
    // set_drive_record takes it off again.
    const bool dollar = d->kind == DRIVE_UNIX && d->location[0] != '/';
    state->location = strdup((std::string(dollar ? "$" : "") + d->location).c_str());
    if (!state->location && dbgEnable) {
        log_printf("Error in %s at %d:", "mainutil.c", __LINE__);
        log_printf("Out of memory\n");
    }
}

// Writes the working state into the configuration, keeping its own copy of the location. The list
// is rebuilt and the configuration marked as changed only if something was replaced.
void set_drive_record(char letter, const devprop_record* state)
{
    main_dialog_context* r = main_context;
    drive_record* d = record_of(letter);
    if (!d || !state)
        return;
    int* pos = nullptr;
    int npos = 0;
    // The position must be read before the list is emptied; 1 serves when nothing is selected.
    int remembered = 1;
    if (XmListGetSelectedPos(r->driveList, &pos, &npos) && npos > 0)
        remembered = pos[0];
    XtFree(reinterpret_cast<char*>(pos));

    bool replaced = false;
    if (d->kind != state->kind) {
        d->kind = state->kind;
        replaced = true;
    }
    if (d->flags != state->flags) {
        d->flags = state->flags;
        replaced = true;
    }
    // The two texts are not compared: as soon as either side has a location the record counts as
    // replaced, even when both are equal.
    if (state->location || d->location) {
        std::free(d->location);
        d->location = nullptr;
        if (state->location) {
            const char* from = state->location;
            // Strips each leading '$', since fill_drive_list and get_drive_record add one to
            // locations that do not start with '/'.
            if (state->kind == DRIVE_UNIX)
                while (*from == '$')
                    ++from;
            d->location = strdup(from);
        }
        replaced = true;
    }
    if (!replaced)
        return;
    XmListDeleteAllItems(r->driveList);
    fill_drive_list();
    int count = 0;
    XtVaGetValues(r->driveList, XmNitemCount, &count, nullptr);
    if (count > 0) {
        XmListSelectPos(r->driveList, std::min(remembered, count), True);
    } else {
        // With no lines left there is nothing to delete or edit.
        XtSetSensitive(r->delButton, False);
        XtSetSensitive(r->propertiesButton, False);
    }
    mark_config_changed();
}

// Takes the description shown in the list, finds its token and works out the path of the drive's
// image. If stat fails on that path, the user is asked whether to create it. An unknown
// description, a missing token record and an empty path all end quietly.
void check_drive_directory(const char* description)
{
    int found = -1;
    for (int i = 0; description && i < drive_tokens.count; ++i)
        if (drive_tokens.descriptions[i] && std::strcmp(drive_tokens.descriptions[i], description) == 0) {
            found = i;
            break;
        }
    if (found < 0) {
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "mainutil.c", __LINE__);
            log_printf("Could not find drive %s\n", description ? description : "");
        }
        return;
    }
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_DOSDRIVE, drive_tokens.names[found]);
    if (!info) {
        if (dbgEnable)
            log_printf("Couldn't get information for %s\n", drive_tokens.names[found]);
        return;
    }
    const char* home = get_env_HOME();
    const std::string path = drive_image_path(info->drive_name ? info->drive_name : "", home ? home : "");
    KelvoAdminFreeDevInfo(info);
    if (path.empty())
        return;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return;
    if (dbgEnable)
        log_printf("Stat returned -1 for %s, errno = %d\n", path.c_str(), errno);
    // The lambda captures nothing, so that it converts to a plain function pointer, and it may run
    // after this function has returned. The path therefore has to be static; the next question
    // overwrites it.
    static std::string pending;
    pending = path;
    char text[512];
    std::snprintf(text, sizeof text, "WARNING: %s doesn't exist.\nDo you want to create it?\n", description);
    ask_question(maindialog, text, [] { create_partdialog(maindialog, pending.c_str(), 0, nullptr); }, nullptr);
}

// --- the drive properties dialog ----------------------------------------------------------

namespace {

// Holds the widgets of the properties dialog and the state being edited. Nothing reaches the
// configuration until devprop_ok hands over the working record, so cancelling only has to drop
// that record.
struct devprop_dialog {
    Widget shell, devprop, okButton, advButton, cancelButton, helpButton;
    Widget createDriveForm, createLabelGadget, arrowButton7, arrowButton8, createDriveLabel;
    Widget configureType, configureMenu, unixItem, dosItem, cdItem;
    Widget personalDriveForm, rowColumn, personalButton;
    Widget standForm, unixForm, configUnixDir, unixBrowse, dosForm, dosDriveList, cdForm, devMenu, devPane;
    Widget cdOtherForm, cdOtherBrowse, cdOtherText;
    Widget advanUnixForm, mappingHash, mappingWin95, mappingInode, caseButton, lockingButton;
    Widget advanDosForm, exclusiveToggle, readonlyToggle;
    // Owns its location, allocated with malloc and freed on OK, on Cancel and before a new drive
    // is loaded.
    devprop_record state{};
    int is_new = 0;
    // The kind form now showing. devprop_ok uses it to decide which field the location comes from.
    Widget kind_form = nullptr;
    // personal_on mirrors the toggle, make_personal is what OK acts on, and is_personal_drive
    // marks a drive that already was the personal one when opened. While quiet is set, mapping
    // changes made by the code itself raise no message.
    int advanced_shown = 0, cd_other = 0, personal_on = 0, make_personal = 0, is_personal_drive = 0, quiet = 1;
    // Size with the advanced forms hidden; advanced_cb goes back to this height.
    Dimension base_w = 0, base_h = 0;
    int cd_changed = 0;
};
// The one instance behind the callbacks, reset by build_devprop for each opening.
devprop_dialog dp;

Widget W(WidgetClass cls, const char* name, Widget parent, const char* text = nullptr)
{
    return make_child(cls, name, parent, text);
}

// Null for above or left means the form's own edge. Only the top offset can vary; the left one is
// fixed at 5.
void attach(Widget w, Widget above, Widget left, int top_offset = 5)
{
    if (above)
        XtVaSetValues(w, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, above, XmNtopOffset, top_offset, nullptr);
    else
        XtVaSetValues(w, XmNtopAttachment, XmATTACH_FORM, XmNtopOffset, top_offset, nullptr);
    if (left)
        XtVaSetValues(w, XmNleftAttachment, XmATTACH_WIDGET, XmNleftWidget, left, XmNleftOffset, 5, nullptr);
    else
        XtVaSetValues(w, XmNleftAttachment, XmATTACH_FORM, XmNleftOffset, 5, nullptr);
}

void across(Widget w) { XtVaSetValues(w, XmNrightAttachment, XmATTACH_FORM, XmNrightOffset, 5, nullptr); }

void show(Widget w, bool on)
{
    if (on)
        XtManageChild(w);
    else
        XtUnmanageChild(w);
}

char dp_letter() { return dp.state.letter; }

// The state keeps the letter in lower case, as ok_rule compares it, while the label shows it in
// upper case. A '-' passes through unchanged.
void set_letter(char c)
{
    dp.state.letter = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char text[2] = {static_cast<char>(std::toupper(static_cast<unsigned char>(c))), 0};
    set_text_resource(dp.createDriveLabel, XmNlabelString, text);
}

// OK needs a usable letter: '-' and 0 mean there is none, and drive j may not be changed.
void ok_rule()
{
    const char c = dp_letter();
    XtSetSensitive(dp.okButton, c == '-' || c == 'j' || c == 0 ? False : True);
}

// Takes the form's current size as the shell's size and its minimum, so it has to run after the
// forms have been shown or hidden.
void fit_shell()
{
    Dimension w = 0, h = 0;
    XtVaGetValues(dp.devprop, XmNwidth, &w, XmNheight, &h, nullptr);
    XtVaSetValues(dp.shell, XmNminWidth, w, XmNminHeight, h, XmNwidth, w, XmNheight, h, nullptr);
}

// A CD-ROM drive has no advanced form, so for that kind both are hidden.
void show_advanced_for_kind()
{
    show(dp.advanUnixForm, dp.advanced_shown && dp.kind_form == dp.unixForm);
    show(dp.advanDosForm, dp.advanced_shown && dp.kind_form == dp.dosForm);
    fit_shell();
}

void show_personal()
{
    XtManageChild(dp.personalDriveForm);
    XtSetSensitive(dp.personalButton, loaded_win9x ? False : True);
    if (dp_letter() && dp_letter() == get_personal_drive()) {
        // Set without notification, so personal_toggled does not run and personal_on has to be
        // updated by hand.
        XmToggleButtonSetState(dp.personalButton, True, False);
        dp.personal_on = 1;
    }
}

void show_kind_form(Widget f)
{
    for (Widget k : {dp.unixForm, dp.dosForm, dp.cdForm})
        show(k, k == f);
    dp.kind_form = f;
}

// A radio group reports both the toggle going off and the one coming on; only the latter matters
// here. Choosing a kind swaps its form in, adjusts the flags or letter it needs, and then checks
// OK again.
void kind_toggled(Widget w, XtPointer client, XtPointer call)
{
    if (!static_cast<XmToggleButtonCallbackStruct*>(call)->set)
        return;
    (void)w;
    const long kind = reinterpret_cast<long>(client);
    // The client data 1, 2 or 3 is stored as the record's kind without translation, so these
    // numbers have to agree with the DRIVE_ constants.
    dp.state.kind = static_cast<std::uint32_t>(kind);
    Widget f = kind == 1 ? dp.unixForm : kind == 2 ? dp.dosForm : dp.cdForm;
    // Choosing the kind already shown must not disturb its flags or letter.
    if (dp.kind_form == f)
        return;
    show_kind_form(f);
    if (kind == 1) {
        show_personal();
    } else {
        XtUnmanageChild(dp.personalDriveForm);
    }
    if (kind == 2) {
        // Just these two flags apply to a DOS drive, so mapping, locking and case bits are
        // dropped. For a new drive holding only DRIVE_MAP_STANDARD nothing remains, and both
        // toggles are then shown off.
        dp.state.flags &= DRIVE_READONLY | DRIVE_EXCLUSIVE;
        XmToggleButtonSetState(dp.readonlyToggle, (dp.state.flags & DRIVE_READONLY) ? True : False, False);
        XmToggleButtonSetState(dp.exclusiveToggle, (dp.state.flags & DRIVE_EXCLUSIVE) ? True : False, False);
    }
    if (kind == 3) {
        const char c = first_free_drive_letter(dp.createDriveLabel, '+', 'Z');
        // '-' means that no letter was found; the one already shown then stays.
        if (c != '-')
            set_letter(c);
    }
    if (dp.advanced_shown)
        show_advanced_for_kind();
    ok_rule();
}

// The client data is the step, 1 for up and -1 for down. The range ends at Z and begins at C, or
// at cdrom_start_letter for a CD-ROM drive. A result of '-' leaves the letter alone.
void letter_arrow(Widget, XtPointer client, XtPointer)
{
    const int step = static_cast<int>(reinterpret_cast<long>(client));
    const char low = dp.kind_form == dp.cdForm ? cdrom_start_letter() : 'C';
    const char c = spin_drive_letter(dp.createDriveLabel, step, low, 'Z');
    if (c != '-')
        set_letter(c);
}

void advanced_cb(Widget, XtPointer, XtPointer)
{
    if (dp.advanced_shown) {
        XtUnmanageChild(dp.advanUnixForm);
        XtUnmanageChild(dp.advanDosForm);
        // The minimum has to come down with the height, because fit_shell raised both and a window
        // manager may refuse to go below the minimum.
        XtVaSetValues(dp.shell, XmNminHeight, dp.base_h, XmNheight, dp.base_h, nullptr);
        dp.advanced_shown = 0;
        return;
    }
    dp.advanced_shown = 1;
    show_advanced_for_kind();
}

// One handler for the independent flags, with the bit as client data. Bit 8 switched on turns 0x30
// into 0x38, and switched off gives 0x30 again.
void flag_toggled(Widget w, XtPointer client, XtPointer call)
{
    (void)w;
    const auto bit = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(client));
    if (static_cast<XmToggleButtonCallbackStruct*>(call)->set)
        dp.state.flags |= bit;
    else
        dp.state.flags &= ~bit;
}

// The mapping is a field of several bits, not a single flag, so the old value is cleared before
// the new one goes in. With a mask of 0x30, flags 0x38 and choice 0x10 give 0x18, and the case bit
// survives.
void set_name_mapping(Widget w, XtPointer client, XtPointer call)
{
    (void)w;
    if (!static_cast<XmToggleButtonCallbackStruct*>(call)->set)
        return;
    const auto bits = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(client));
    // Leaves before the message when the mapping is already the chosen one.
    if (bits == (dp.state.flags & DRIVE_MAP_MASK))
        return;
    dp.state.flags = (dp.state.flags & ~DRIVE_MAP_MASK) | bits;
    if (!dp.quiet)
        show_message(dp.devprop, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_DEVPROP_MAPCHG_MSG));
}

// A drive that already is the personal one cannot be switched off here. For another drive the
// toggle only records the wish, which devprop_ok carries out.
void personal_toggled(Widget w, XtPointer, XtPointer)
{
    if (dp.is_personal_drive && dp.personal_on) {
        show_message(dp.devprop, MSG_ERROR_TYPE, MSG_STYLE_MODAL, label(lb::GUI_DEVPROP_PERSONAL_MSG));
        // Motif has already turned the toggle off when this callback runs, so it must be set back;
        // without notification, or this function would be called again.
        XmToggleButtonSetState(w, True, False);
        return;
    }
    dp.personal_on = !dp.personal_on;
    dp.make_personal = dp.personal_on;
}

std::string list_selection(Widget list)
{
    char* t = get_list_selection(list);
    std::string out = t ? t : "";
    std::free(t);
    return out;
}

// For an existing drive the image is checked on selection. For a new one devprop_ok does it, so
// browsing the list does not ask about each entry passed.
void dos_selected(Widget, XtPointer, XtPointer)
{
    if (!dp.is_new) {
        const std::string d = list_selection(dp.dosDriveList);
        check_drive_directory(d.c_str());
    }
}

std::string text_value(Widget field)
{
    char* t = XmTextFieldGetString(field);
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

// A browser's result becomes the location and the field's value.
void take_location(Widget field, const char* path)
{
    // A null path leaves both the location and the field as they were.
    if (!path)
        return;
    std::free(dp.state.location);
    dp.state.location = strdup(path);
    XmTextFieldSetString(field, const_cast<char*>(path));
}

void unix_dir_chosen(const char* path) { take_location(dp.configUnixDir, path); }

// Starts at the typed directory with its home form expanded. An empty field starts at the home
// directory, or at "/" when HOME is not set.
void unix_browse(Widget, XtPointer, XtPointer)
{
    std::string typed = text_value(dp.configUnixDir);
    const char* home = get_env_HOME();
    if (typed.empty()) {
        create_dirbrowser(dp.devprop, unix_dir_chosen, home ? home : "/");
        return;
    }
    typed = expand_home_form(typed, home ? home : "");
    create_dirbrowser(dp.devprop, unix_dir_chosen, typed.c_str());
}

void cd_other_chosen(const char* path) { take_location(dp.cdOtherText, path); }

void cd_other_browse(Widget, XtPointer, XtPointer)
{
    const std::string typed = text_value(dp.cdOtherText);
    // Typed "/dev/sr0" opens "/dev/" with the whole path as the proposed file, while a bare "sr0"
    // opens ".". With nothing typed the browser starts in "/dev/" without a proposal.
    std::string dir = "/dev/";
    if (!typed.empty()) {
        const std::size_t slash = typed.rfind('/');
        dir = slash == std::string::npos ? "." : typed.substr(0, slash + 1);
    }
    Widget box = create_browser(dp.devprop, cd_other_chosen, nullptr, dir.c_str(), typed.empty() ? nullptr : typed.c_str());
    if (box)
        set_device_filter(box);
}

void cd_other_entry(Widget, XtPointer, XtPointer)
{
    // Tells devprop_ok to take the location from the text field instead of the device menu.
    dp.cd_other = 1;
    XtManageChild(dp.cdOtherForm);
}

void cd_device_entry(Widget, XtPointer, XtPointer)
{
    dp.cd_other = 0;
    XtUnmanageChild(dp.cdOtherForm);
}

// Drops the working record and hides the dialog. The widgets remain until the next build_devprop
// destroys them.
void close_devprop()
{
    std::free(dp.state.location);
    dp.state.location = nullptr;
    XtUnmanageChild(dp.devprop);
}

// Takes the location from the form that is showing, writes it to the working record and passes
// that to set_drive_record. An empty field, or no selected DOS drive, sounds the bell and leaves
// the dialog open with nothing stored.
void devprop_ok(Widget w, XtPointer, XtPointer)
{
    std::string location;
    if (dp.kind_form == dp.cdForm) {
        if (dp.cd_other) {
            location = text_value(dp.cdOtherText);
        } else {
            char* t = nullptr;
            if (get_option_label(dp.devMenu, &t))
                location = t;
            std::free(t);
        }
        if (location.empty()) {
            XBell(XtDisplay(w), 0);
            return;
        }
    } else if (dp.kind_form == dp.dosForm) {
        const std::string d = list_selection(dp.dosDriveList);
        if (d.empty()) {
            XBell(XtDisplay(w), 0);
            return;
        }
        // The list shows descriptions but the record stores the token name. If two tokens share a
        // description, the first one is taken.
        for (int i = 0; i < drive_tokens.count; ++i)
            if (drive_tokens.descriptions[i] && d == drive_tokens.descriptions[i]) {
                location = drive_tokens.names[i];
                break;
            }
        if (dp.is_new)
            check_drive_directory(d.c_str());
    } else {
        location = text_value(dp.configUnixDir);
        if (location.empty()) {
            XBell(XtDisplay(w), 0);
            return;
        }
    }
    // The null test must come first, as comparing a string with a null pointer is undefined.
    if (!dp.state.location || location != dp.state.location) {
        std::free(dp.state.location);
        dp.state.location = strdup(location.c_str());
    }
    const char letter = dp_letter();
    set_drive_record(letter, &dp.state);
    // set_drive_record has made its own copy, so the working one can go.
    std::free(dp.state.location);
    dp.state.location = nullptr;
    // Done after the record has been written, so the letter already refers to the new drive.
    if (dp.make_personal)
        set_personal_drive(letter);
    XtUnmanageChild(dp.devprop);
}

void devprop_cancel(Widget, XtPointer, XtPointer) { close_devprop(); }
void devprop_help(Widget, XtPointer, XtPointer) { help_show(8, nullptr, 1, dp.devprop); }

// The radio argument changes just the indicator's look; that one toggle excludes the others comes
// from the radio behaviour of the parent row column.
Widget toggle(const char* name, Widget parent, const char* text, bool radio)
{
    Widget t = W(xmToggleButtonWidgetClass, name, parent, text);
    XtVaSetValues(t, XmNindicatorType, radio ? XmONE_OF_MANY : XmN_OF_MANY, nullptr);
    return t;
}

// Builds the dialog anew for each opening, so no widget state is left from the drive edited
// before. Everything starts hidden or shown by default, and create_devprop then selects what fits
// the drive.
void build_devprop(Widget parent)
{
    if (dp.shell)
        XtDestroyWidget(dp.shell);
    // Carried across the reset so that the pointer to an allocated location is not lost;
    // create_devprop frees it afterwards. The reset itself clears the pointers to the widgets just
    // destroyed.
    const devprop_record kept = dp.state;
    dp = devprop_dialog{};
    dp.state = kept;
    Arg a[1];
    XtSetArg(a[0], XmNresizePolicy, XmRESIZE_ANY);
    dialog_spec spec{.name = "devprop", .parent = parent, .kind = dialog_kind::form, .modal = true,
                     .title = label(lb::GUI_DEVPROP_TITLE)};
    dp.devprop = build_dialog(spec, a, 1);
    dp.shell = XtParent(dp.devprop);
    Widget f = dp.devprop;

    dp.okButton = W(xmPushButtonWidgetClass, "devpropOkButton", f, label(lb::GUI_DEVPROP_OKBUTTON_LABEL));
    dp.advButton = W(xmPushButtonWidgetClass, "devpropAdvButton", f, label(lb::GUI_DEVPROP_ADVBUTTON_LABEL));
    dp.cancelButton = W(xmPushButtonWidgetClass, "win95CancelButton", f, label(lb::GUI_CANCEL));
    dp.helpButton = W(xmPushButtonWidgetClass, "win95HelpButton", f, label(lb::GUI_HELP));

    dp.createDriveForm = W(xmFormWidgetClass, "createDriveForm", f);
    dp.createLabelGadget = W(xmLabelGadgetClass, "createLabelGadget", dp.createDriveForm,
                             label(lb::GUI_DEVPROP_DRIVE_LABEL));
    dp.arrowButton7 = W(xmArrowButtonWidgetClass, "arrowButton7", dp.createDriveForm);
    dp.arrowButton8 = W(xmArrowButtonWidgetClass, "arrowButton8", dp.createDriveForm);
    XtVaSetValues(dp.arrowButton7, XmNarrowDirection, XmARROW_UP, XmNwidth, 20, XmNheight, 12, nullptr);
    XtVaSetValues(dp.arrowButton8, XmNarrowDirection, XmARROW_DOWN, XmNwidth, 20, XmNheight, 12, nullptr);
    dp.createDriveLabel = W(xmLabelGadgetClass, "createDriveLabel", dp.createDriveForm, "-");
    attach(dp.createLabelGadget, nullptr, nullptr, 8);
    attach(dp.createDriveLabel, nullptr, dp.createLabelGadget, 8);
    // Both arrows sit to the right of the letter, the second directly under the first with no gap,
    // so they look like one spin control.
    attach(dp.arrowButton7, nullptr, dp.createDriveLabel, 2);
    attach(dp.arrowButton8, dp.arrowButton7, dp.createDriveLabel, 0);

    dp.configureType = W(xmLabelGadgetClass, "configureType", f, label(lb::GUI_DEVPROP_TYPE_LABEL));
    dp.configureMenu = W(xmRowColumnWidgetClass, "configureMenu", f);
    XtVaSetValues(dp.configureMenu, XmNradioBehavior, True, XmNorientation, XmHORIZONTAL, nullptr);
    dp.unixItem = toggle("configureUnixMenuItem", dp.configureMenu, label(lb::GUI_DEVPROP_UNIX_LABEL), true);
    dp.dosItem = toggle("configureDOSMenuItem", dp.configureMenu, label(lb::GUI_DEVPROP_DOS_LABEL), true);
    dp.cdItem = toggle("configureCDMenuItem", dp.configureMenu, label(lb::GUI_DEVPROP_CD_LABEL), true);
    XtVaSetValues(dp.unixItem, XmNuserData, XtPointer(1), nullptr);
    XtVaSetValues(dp.dosItem, XmNuserData, XtPointer(2), nullptr);
    XtVaSetValues(dp.cdItem, XmNuserData, XtPointer(3), nullptr);

    dp.personalDriveForm = W(xmFormWidgetClass, "personalDriveForm", f);
    dp.rowColumn = W(xmRowColumnWidgetClass, "rowColumn", dp.personalDriveForm);
    dp.personalButton = toggle("personalButton", dp.rowColumn, label(lb::GUI_DEVPROP_PERSONAL_LABEL), false);

    dp.standForm = W(xmFormWidgetClass, "standForm", f);
    dp.unixForm = W(xmFormWidgetClass, "unixForm", dp.standForm);
    Widget ul = W(xmLabelGadgetClass, "labelGadget2", dp.unixForm, label(lb::GUI_DEVPROP_DIR_LABEL));
    dp.configUnixDir = W(xmTextFieldWidgetClass, "configUnixDir", dp.unixForm);
    XtVaSetValues(dp.configUnixDir, XmNcolumns, 30, nullptr);
    dp.unixBrowse = W(xmPushButtonWidgetClass, "unixBrowse", dp.unixForm, label(lb::GUI_BROWSE_LABEL));
    attach(ul, nullptr, nullptr, 8);
    attach(dp.configUnixDir, nullptr, ul);
    attach(dp.unixBrowse, nullptr, dp.configUnixDir);
    across(dp.unixBrowse);

    dp.dosForm = W(xmFormWidgetClass, "dosForm", dp.standForm);
    Widget dl = W(xmLabelGadgetClass, "labelGadget3", dp.dosForm, label(lb::GUI_DEVPROP_DRIVELIST_LABEL));
    Widget sw = W(xmScrolledWindowWidgetClass, "scrolledWindowList3", dp.dosForm);
    XtVaSetValues(sw, XmNscrollingPolicy, XmAPPLICATION_DEFINED, XmNvisualPolicy, XmVARIABLE,
                  XmNscrollBarDisplayPolicy, XmSTATIC, nullptr);
    dp.dosDriveList = W(xmListWidgetClass, "dosDriveList", sw);
    XtVaSetValues(dp.dosDriveList, XmNvisibleItemCount, 5, XmNselectionPolicy, XmBROWSE_SELECT, nullptr);
    attach(dl, nullptr, nullptr);
    attach(sw, dl, nullptr);
    across(sw);
    XtVaSetValues(sw, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, nullptr);

    dp.cdForm = W(xmFormWidgetClass, "cdForm", dp.standForm);
    Widget cl = W(xmLabelGadgetClass, "labelGadget1", dp.cdForm, label(lb::GUI_DEVPROP_CDDRIVE_LABEL));
    // The pane comes first because the option menu is created with it as submenu. It is still
    // empty; create_devprop has it filled by build_cdrom_menu.
    dp.devPane = XmCreatePulldownMenu(dp.cdForm, const_cast<char*>("devPane"), nullptr, 0);
    Arg ma[1];
    XtSetArg(ma[0], XmNsubMenuId, dp.devPane);
    dp.devMenu = XmCreateOptionMenu(dp.cdForm, const_cast<char*>("devMenu"), ma, 1);
    set_text_resource(dp.devMenu, XmNlabelString, label(lb::GUI_DEVICES_BUTTON_LABEL));
    XtManageChild(dp.devMenu);
    dp.cdOtherForm = W(xmFormWidgetClass, "cdOtherForm", dp.cdForm);
    Widget ol = W(xmLabelGadgetClass, "labelGadgetOther", dp.cdOtherForm, "Other CD-ROM Device");
    dp.cdOtherBrowse = W(xmPushButtonWidgetClass, "cdOtherBrowse", dp.cdOtherForm, "Browse");
    dp.cdOtherText = W(xmTextFieldWidgetClass, "cdOtherText", dp.cdOtherForm);
    XtVaSetValues(dp.cdOtherText, XmNcolumns, 8, nullptr);
    attach(cl, nullptr, nullptr, 8);
    attach(dp.devMenu, nullptr, cl);
    attach(dp.cdOtherForm, dp.devMenu, nullptr);
    attach(ol, nullptr, nullptr);
    attach(dp.cdOtherText, ol, nullptr);
    attach(dp.cdOtherBrowse, ol, dp.cdOtherText);
    // The three kind forms share the same place in standForm, which works because show_kind_form
    // manages one at a time.
    for (Widget k : {dp.unixForm, dp.dosForm, dp.cdForm}) {
        attach(k, nullptr, nullptr, 0);
        across(k);
    }

    dp.advanUnixForm = W(xmFormWidgetClass, "advanUnixForm", f);
    Widget al = W(xmLabelGadgetClass, "labelGadget29", dp.advanUnixForm, label(lb::GUI_DEVPROP_FILEMAP_LABEL));
    Widget mf = W(xmFrameWidgetClass, "mappingFrame", dp.advanUnixForm);
    Widget mform = W(xmFormWidgetClass, "form1", mf);
    Widget mrc = W(xmRowColumnWidgetClass, "mappingRC", mform);
    XtVaSetValues(mrc, XmNradioBehavior, True, nullptr);
    dp.mappingHash = toggle("mappingHash", mrc, label(lb::GUI_DEVPROP_STANDMAP_LABEL), true);
    dp.mappingWin95 = toggle("mappingWin95", mrc, label(lb::GUI_DEVPROP_WIN95MAP_LABEL), true);
    dp.mappingInode = toggle("mappingInode", mrc, label(lb::GUI_DEVPROP_OLDMAP_LABEL), true);
    Widget sep = W(xmSeparatorGadgetClass, "separator1", mform);
    Widget rc91 = W(xmRowColumnWidgetClass, "rowColumn91", mform);
    dp.caseButton = toggle("caseButton", rc91, label(lb::GUI_DEVPROP_CASEMAP_LABEL), false);
    Widget ol2 = W(xmLabelGadgetClass, "labelGadget39", dp.advanUnixForm, label(lb::GUI_OPTIONS_BUTTON_LABEL));
    Widget uf = W(xmFrameWidgetClass, "unixOptFrame", dp.advanUnixForm);
    Widget rc9 = W(xmRowColumnWidgetClass, "rowColumn9", uf);
    dp.lockingButton = toggle("lockingButton", rc9, label(lb::GUI_DEVPROP_LOCK_UNIX_LABEL), false);
    attach(al, nullptr, nullptr);
    attach(mf, al, nullptr, 2);
    across(mf);
    attach(mrc, nullptr, nullptr);
    attach(sep, mrc, nullptr);
    across(sep);
    attach(rc91, sep, nullptr);
    XtVaSetValues(rc91, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, nullptr);
    attach(ol2, mf, nullptr);
    attach(uf, ol2, nullptr, 2);
    across(uf);
    XtVaSetValues(uf, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, nullptr);
    // These values go straight into the mapping field of the flags. The loop further down reads
    // them back and passes them to set_name_mapping as client data.
    XtVaSetValues(dp.mappingHash, XmNuserData, XtPointer(0x30), nullptr);
    XtVaSetValues(dp.mappingWin95, XmNuserData, XtPointer(0x20), nullptr);
    XtVaSetValues(dp.mappingInode, XmNuserData, XtPointer(0x10), nullptr);

    dp.advanDosForm = W(xmFormWidgetClass, "advanDosForm", f);
    dp.exclusiveToggle = toggle("exclusiveToggle", dp.advanDosForm, label(lb::GUI_EXCLUSIVE_LABEL), false);
    dp.readonlyToggle = toggle("readonlyToggle", dp.advanDosForm, label(lb::GUI_READ_ONLY_LABEL), false);
    attach(dp.exclusiveToggle, nullptr, nullptr);
    attach(dp.readonlyToggle, dp.exclusiveToggle, nullptr, 0);
    XtVaSetValues(dp.readonlyToggle, XmNbottomAttachment, XmATTACH_FORM, XmNbottomOffset, 5, nullptr);

    // Rows: letter and personal drive; kind; the kind's form; the advanced form; the buttons.
    attach(dp.createDriveForm, nullptr, nullptr);
    attach(dp.personalDriveForm, nullptr, dp.createDriveForm);
    across(dp.personalDriveForm);
    attach(dp.configureType, dp.createDriveForm, nullptr, 10);
    attach(dp.configureMenu, dp.createDriveForm, dp.configureType, 5);
    attach(dp.standForm, dp.configureMenu, nullptr);
    across(dp.standForm);
    // A chain from the kind forms down: an unmanaged link passes on its own attachment.
    attach(dp.advanUnixForm, dp.standForm, nullptr);
    attach(dp.advanDosForm, dp.advanUnixForm, nullptr);
    across(dp.advanUnixForm);
    across(dp.advanDosForm);
    // Left and right edge of a button in hundredths of the form's width: 2 to 24 gives OK 22 of
    // them, with 2 free before the next button.
    struct at {
        Widget w;
        int left, right;
    };
    for (at b : {at{dp.okButton, 2, 24}, at{dp.advButton, 26, 50}, at{dp.cancelButton, 52, 74},
                 at{dp.helpButton, 76, 98}})
        XtVaSetValues(b.w, XmNleftAttachment, XmATTACH_POSITION, XmNleftPosition, b.left, XmNrightAttachment,
                      XmATTACH_POSITION, XmNrightPosition, b.right, XmNtopAttachment, XmATTACH_WIDGET,
                      XmNtopWidget, dp.advanDosForm, XmNtopOffset, 10, nullptr);
    // A spacer under the buttons keeps the form's bottom margin.
    Widget bottom = W(xmLabelGadgetClass, "devpropSpacer", f, "");
    // Without XmNrecomputeSize off, the label could resize itself to its empty text and lose the
    // height of 5.
    XtVaSetValues(bottom, XmNtopAttachment, XmATTACH_WIDGET, XmNtopWidget, dp.okButton, XmNtopOffset, 0,
                  XmNheight, 5, XmNrecomputeSize, False, XmNleftAttachment, XmATTACH_FORM, nullptr);
    equalize_widths(3, dp.okButton, dp.cancelButton, dp.helpButton);

    XtAddCallback(dp.okButton, XmNactivateCallback, devprop_ok, nullptr);
    XtAddCallback(dp.advButton, XmNactivateCallback, advanced_cb, nullptr);
    XtAddCallback(dp.cancelButton, XmNactivateCallback, devprop_cancel, nullptr);
    XtAddCallback(dp.helpButton, XmNactivateCallback, devprop_help, nullptr);
    for (Widget h : {dp.okButton, dp.advButton, dp.cancelButton, dp.createDriveForm, dp.personalDriveForm})
        XtAddCallback(h, XmNhelpCallback, devprop_help, nullptr);
    XtAddCallback(dp.arrowButton7, XmNactivateCallback, letter_arrow, reinterpret_cast<XtPointer>(1L));
    XtAddCallback(dp.arrowButton8, XmNactivateCallback, letter_arrow, reinterpret_cast<XtPointer>(-1L));
    XtAddCallback(dp.unixItem, XmNvalueChangedCallback, kind_toggled, reinterpret_cast<XtPointer>(1L));
    XtAddCallback(dp.dosItem, XmNvalueChangedCallback, kind_toggled, reinterpret_cast<XtPointer>(2L));
    XtAddCallback(dp.cdItem, XmNvalueChangedCallback, kind_toggled, reinterpret_cast<XtPointer>(3L));
    // The client data is the flag bit itself: 8 case, 4 locking, 2 exclusive, 1 read-only. These
    // must match the DRIVE_ constants by which create_devprop sets the same toggles.
    XtAddCallback(dp.caseButton, XmNvalueChangedCallback, flag_toggled, reinterpret_cast<XtPointer>(8L));
    XtAddCallback(dp.lockingButton, XmNvalueChangedCallback, flag_toggled, reinterpret_cast<XtPointer>(4L));
    XtAddCallback(dp.exclusiveToggle, XmNvalueChangedCallback, flag_toggled, reinterpret_cast<XtPointer>(2L));
    XtAddCallback(dp.readonlyToggle, XmNvalueChangedCallback, flag_toggled, reinterpret_cast<XtPointer>(1L));
    for (Widget m : {dp.mappingHash, dp.mappingWin95, dp.mappingInode}) {
        XtPointer bits = nullptr;
        XtVaGetValues(m, XmNuserData, &bits, nullptr);
        XtAddCallback(m, XmNvalueChangedCallback, set_name_mapping, bits);
    }
    XtAddCallback(dp.personalButton, XmNvalueChangedCallback, personal_toggled, nullptr);
    XtAddCallback(dp.dosDriveList, XmNbrowseSelectionCallback, dos_selected, nullptr);
    XtAddCallback(dp.unixBrowse, XmNactivateCallback, unix_browse, nullptr);
    XtAddCallback(dp.cdOtherBrowse, XmNactivateCallback, cd_other_browse, nullptr);
    route_close(dp.shell, devprop_cancel);
}

// Lists the descriptions in token order, so token i stands at position i + 1. The position stays
// 0, which is no valid list position, when the token is null or not found.
void fill_dos_list(const char* selected_token, int* selected_pos)
{
    *selected_pos = 0;
    for (int i = 0; i < drive_tokens.count; ++i) {
        XmString item = XmStringCreateLocalized(drive_tokens.descriptions[i] ? drive_tokens.descriptions[i]
                                                                             : const_cast<char*>(""));
        XmListAddItemUnselected(dp.dosDriveList, item, 0);
        XmStringFree(item);
        if (selected_token && drive_tokens.names[i] && std::strcmp(drive_tokens.names[i], selected_token) == 0)
            *selected_pos = i + 1;
    }
}

// A mapping that is neither standard nor Win95 selects the inode toggle. Notification is on, so
// set_name_mapping runs: flags with an empty mapping field get 0x10 stored, and the caller keeps
// dp.quiet set to avoid the message.
void set_mapping_toggle(std::uint32_t flags)
{
    const std::uint32_t m = flags & DRIVE_MAP_MASK;
    Widget t = m == DRIVE_MAP_STANDARD ? dp.mappingHash : m == DRIVE_MAP_WIN95 ? dp.mappingWin95 : dp.mappingInode;
    XmToggleButtonSetState(t, True, True);
}

} // namespace

// Opens the dialog for a new drive or for the existing one at letter. The order matters: build,
// clear the state, load the drive, set the toggles to match, and finally hide the optional forms
// and measure what is left.
Widget create_devprop(Widget parent, const char* title, int is_new, char letter)
{
    build_devprop(parent);
    dp.is_new = is_new;
    XtVaSetValues(dp.shell, XmNtitle, title, nullptr);
    set_text_resource(dp.devprop, XmNdialogTitle, title);
    XtManageChild(dp.devprop);
    XtManageChild(dp.createDriveForm);
    dp.advanced_shown = 0;
    for (Widget k : {dp.unixForm, dp.dosForm, dp.cdForm})
        XtUnmanageChild(k);
    dp.kind_form = nullptr;
    dp.make_personal = dp.personal_on = dp.is_personal_drive = dp.cd_other = 0;
    // The kind can be chosen for a new drive only; an existing one keeps its kind.
    for (Widget k : {dp.unixItem, dp.dosItem, dp.cdItem})
        XtSetSensitive(k, is_new ? True : False);
    letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    // Frees the location that build_devprop carried over, before the state is overwritten.
    std::free(dp.state.location);
    dp.state = devprop_record{};

    if (is_new) {
        build_cdrom_menu(dp.devMenu, dp.devPane, &dp.cd_changed, nullptr, cd_other_entry, cd_device_entry);
        dp.state.flags = DRIVE_MAP_STANDARD;
        dp.quiet = 1;
        dp.state.kind = DRIVE_UNIX;
        // '-' means that each letter from C to Z is taken. The dialog still opens, but OK is off.
        const char c = first_free_drive_letter(dp.createDriveLabel, 'C', 'Z');
        dp.state.letter = c == '-' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '-') {
            set_text_resource(dp.createDriveLabel, XmNlabelString, "-");
            XtSetSensitive(dp.okButton, False);
        }
        show_kind_form(dp.unixForm);
        // The state was set directly above, so the toggles only have to show it and no callback
        // may run.
        XmToggleButtonSetState(dp.mappingHash, True, False);
        XmToggleButtonSetState(dp.unixItem, True, False);
        XtManageChild(dp.personalDriveForm);
        XmToggleButtonSetState(dp.personalButton, False, False);
        XtSetSensitive(dp.personalButton, loaded_win9x ? False : True);
        int pos = 0;
        fill_dos_list(nullptr, &pos);
        if (drive_tokens.count > 0)
            XmListSelectPos(dp.dosDriveList, 1, False);
    } else {
        dp.quiet = 0;
        // The letter of an existing drive is fixed, so the arrows go. The personal drive form is
        // brought back below for a UNIX drive alone.
        XtUnmanageChild(dp.arrowButton7);
        XtUnmanageChild(dp.arrowButton8);
        XtUnmanageChild(dp.personalDriveForm);
        get_drive_record(letter, &dp.state);
        set_letter(letter);
        int pos = 0;
        // Just a token drive has a token name as its location; for the other kinds it would be a
        // path, and nothing is preselected.
        fill_dos_list(dp.state.kind == DRIVE_TOKEN ? dp.state.location : nullptr, &pos);
        XmToggleButtonSetState(dp.readonlyToggle, (dp.state.flags & DRIVE_READONLY) ? True : False, False);
        XmToggleButtonSetState(dp.exclusiveToggle, (dp.state.flags & DRIVE_EXCLUSIVE) ? True : False, False);
        // The toggles set from here on reflect the stored drive and are not the user's changes, so
        // set_name_mapping must stay silent until quiet is cleared again.
        dp.quiet = 1;
        XtManageChild(dp.standForm);
        if (dp.state.kind == DRIVE_CDROM) {
            // The present device is passed on for a CD-ROM drive; the other kinds pass null, since
            // their location is no device.
            build_cdrom_menu(dp.devMenu, dp.devPane, &dp.cd_changed, dp.state.location, cd_other_entry,
                             cd_device_entry);
            show_kind_form(dp.cdForm);
            XmToggleButtonSetState(dp.cdItem, True, False);
        } else if (dp.state.kind == DRIVE_UNIX) {
            build_cdrom_menu(dp.devMenu, dp.devPane, &dp.cd_changed, nullptr, cd_other_entry, cd_device_entry);
            show_kind_form(dp.unixForm);
            if (dp.state.location)
                XmTextFieldSetString(dp.configUnixDir, dp.state.location);
            set_mapping_toggle(dp.state.flags);
            XmToggleButtonSetState(dp.unixItem, True, False);
            XmToggleButtonSetState(dp.lockingButton, (dp.state.flags & DRIVE_UNIXLOCK) ? True : False, False);
            XmToggleButtonSetState(dp.caseButton, (dp.state.flags & DRIVE_CASE_MAPPING) ? True : False, False);
            XtManageChild(dp.personalDriveForm);
            XtSetSensitive(dp.personalButton, loaded_win9x ? False : True);
            if (letter == get_personal_drive()) {
                XmToggleButtonSetState(dp.personalButton, True, False);
                // Locks the toggle: personal_toggled refuses to switch off a drive that has both
                // values set.
                dp.personal_on = dp.is_personal_drive = 1;
            }
        } else if (dp.state.kind == DRIVE_TOKEN) {
            build_cdrom_menu(dp.devMenu, dp.devPane, &dp.cd_changed, nullptr, cd_other_entry, cd_device_entry);
            show_kind_form(dp.dosForm);
            if (pos > 0)
                XmListSelectPos(dp.dosDriveList, pos, True);
            XmToggleButtonSetState(dp.dosItem, True, False);
        }
        dp.quiet = 0;
        // Drive j can be looked at but not saved.
        if (letter == 'j')
            XtSetSensitive(dp.okButton, False);
    }
    // Has to come before the measuring, so that the base size covers the plain dialog without its
    // optional forms.
    XtUnmanageChild(dp.advanUnixForm);
    XtUnmanageChild(dp.advanDosForm);
    XtUnmanageChild(dp.cdOtherForm);
    Dimension w = 0, h = 0;
    XtVaGetValues(dp.devprop, XmNwidth, &w, XmNheight, &h, nullptr);
    dp.base_w = w;
    dp.base_h = h;
    XtVaSetValues(dp.shell, XmNminWidth, w, XmNminHeight, h, nullptr);
    return dp.devprop;
}
