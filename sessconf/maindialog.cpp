// The main dialog: opening a configuration into it, its callbacks, reading
// the controls back, saving, quitting and starting a session.
#include "maindialog.h"

#include "admin.h"

#include "config_list.h"
#include "conflicts.h"
#include "fonts_help.h"
#include "formutil.h"
#include "framework.h"
#include "labels.h"
#include "mainutil.h"
#include "messages.h"
#include "resize.h"
#include "saveas.h"
#include "sessconf.h"
#include "speckey.h"
#include "token_menus.h"

#include "kelvo/config.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"
#include "kelvo/txd.h"

#include <Xm/List.h>
#include <Xm/Protocols.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Record of the main dialog: its widgets, the open pane and the changed flag. The helpers below
// reach it through R(), so it has to be set before build_maindialog, attach_callbacks or a
// callback runs.
main_dialog_context* main_context = nullptr;
Widget maindialog = nullptr;

// Errors of the startup-file editors go over the main dialog while it is up.
Widget main_dialog_widget() { return maindialog ? maindialog : toplevel; }
char* config_name = nullptr;
// initConfigWidgets derives these from the session type in edited_config. win31_cb and win95_cb
// later change their own flag when the user switches type, while is_windows_session keeps the
// value it got at load time.
int is_dos_session = 0, is_win31_session = 0, is_win9x_session = 0, is_windows_session = 0;
// Keeps the type found when the configuration was read; unlike is_win9x_session it does not follow
// the win95 toggle.
int loaded_win9x = 0;
// These lists stay loaded while the dialog is up, because selected_devices, get_custom_devices and
// getConfig go back to them when the controls are read.
token_list com1_tokens, com2_tokens, drive_tokens, printer_tokens, custom_tokens;
// May be null, which counts as allowed; initConfigWidgets tests the pointer before calling it and
// greys out enhModeButton when the answer is 0.
int (*enh_allowed_query)() = get_enh_allowed;

// Without a main dialog record this does nothing, so it may be called before the dialog exists.
// quit_maindialog looks at the flag to decide whether to ask first.
void mark_config_changed()
{
    if (main_context)
        main_context->changed = 1;
}

namespace {

// The dialog pattern: a callback works on the record of the widget that called.
struct context_scope {
    // The record that was current before the callback. Nested callbacks, such as those fired by
    // setting a toggle with notification, each put back what they found.
    dialog_context* saved;
    explicit context_scope(Widget w) : saved(current_context)
    {
        // A widget without a record leaves current_context as it was. The destructor still runs on
        // every return path, so callbacks can leave early.
        if (void* rec = get_widget_context(w))
            current_context = static_cast<dialog_context*>(rec);
    }
    ~context_scope() { current_context = saved; }
};

main_dialog_context* R() { return main_context; }

// The library's error code right after the read: non-zero for illegal values it replaced.
int read_errno = 0;

Widget message_parent() { return maindialog ? maindialog : toplevel; }

void error_dialog(const char* text) { show_message(message_parent(), MSG_ERROR_TYPE, MSG_STYLE_MODAL, text); }

// Leaves the list empty and ready for reuse. The infos array has one slot per name, so it must be
// released while count is still valid; the reset at the end clears count and pointers together.
void free_tokens(token_list& t)
{
    if (t.infos) {
        for (int i = 0; i < t.count; ++i)
            KelvoAdminFreeDevInfo(t.infos[i]);
        std::free(t.infos);
    }
    KelvoFreeList(t.names, t.count);
    KelvoFreeList(t.descriptions, t.count);
    t = token_list{};
}

// Replaces the contents of t and returns 1 on success, 0 after showing the error. In each failing
// or empty case t ends up reset, so loops over count run zero times.
int read_tokens(int cls, token_list& t)
{
    free_tokens(t);
    const int code = KelvoAdminGetTokens(cls, &t.names, &t.descriptions, &t.count);
    // An index without the class's section holds no tokens of it (the
    // installed index starts with a few sections only).
    if (code == ADM_CLASS_NOT_FOUND) {
        t = token_list{};
        return 1;
    }
    if (code != 0) {
        t = token_list{};
        error_dialog(KelvoAdminErrorText(code));
        return 0;
    }
    return 1;
}

// Loads the names and then one dev_info for each, so infos[i] belongs to names[i]. A failure part
// of the way returns 0 with the message already shown or logged, and callers only have to stop.
int read_token_infos(int cls, token_list& t)
{
    if (!read_tokens(cls, t))
        return 0;
    // An empty class is a success. It must return before calloc, since calloc with a count of zero
    // may return null and would then be taken for lack of memory.
    if (t.count == 0)
        return 1;
    t.infos = static_cast<dev_info**>(std::calloc(static_cast<std::size_t>(t.count), sizeof(dev_info*)));
    if (!t.infos) {
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "mainutil.c", __LINE__);
            log_printf("Out of memory\n");
        }
        return 0;
    }
    for (int i = 0; i < t.count; ++i) {
        t.infos[i] = KelvoAdminGetTokenInfo(cls, t.names[i]);
        if (!t.infos[i]) {
            error_dialog(KelvoAdminErrorText(adm_errno));
            return 0;
        }
    }
    return 1;
}

bool toggle_set(Widget w) { return XmToggleButtonGetState(w) != False; }

// Copies the text so that the Motif buffer can be released with XtFree here; callers get a plain
// string and own nothing. A null result becomes an empty string.
std::string field_text(Widget w)
{
    char* t = XmTextFieldGetString(w);
    std::string out = t ? t : "";
    XtFree(t);
    return out;
}

// setting_value is raised around the write because XmTextFieldSetString runs the field's verify
// and value-changed callbacks just as typing does. It must drop back to 0 before the user can type
// again.
void show_number(Widget field, int v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", v);
    setting_value = 1;
    XmTextFieldSetString(field, text);
    setting_value = 0;
}

// An option menu keeps its chosen entry in XmNmenuHistory. getConfig compares the widget returned
// here with the known buttons to get the number to store.
Widget current_entry(Widget menu)
{
    Widget w = nullptr;
    XtVaGetValues(menu, XmNmenuHistory, &w, nullptr);
    return w;
}

// --- callbacks ----------------------------------------------------------------------------

void changed_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    mark_config_changed();
}

// Shared by the four pane buttons; the client data is the form to show. It keeps current_pane and
// current_pane_button in step, with just that one button shown in swapped colours.
void pane_button(Widget w, XtPointer client, XtPointer)
{
    context_scope s(w);
    main_dialog_context* r = R();
    Widget pane = static_cast<Widget>(client);
    if (pane == r->current_pane)
        return;
    XtUnmanageChild(r->current_pane);
    XtManageChild(pane);
    r->current_pane = pane;
    // Swapping is its own inverse: the first call highlights the new button and the second
    // restores the old one. That works only because initConfigPersonal has already swapped the
    // options button once.
    swap_colors(w);
    swap_colors(r->current_pane_button);
    r->current_pane_button = w;
    // Delete and properties act on a selected drive, so they start out insensitive each time the
    // user switches to the drives pane.
    if (w == r->drivesButton) {
        XtSetSensitive(r->delButton, False);
        XtSetSensitive(r->propertiesButton, False);
    }
}

void pane_help_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    show_pane_help();
}

void help_id_cb(Widget, XtPointer client, XtPointer)
{
    help_show(static_cast<int>(reinterpret_cast<long>(client)), nullptr, 1, maindialog);
}

// Points the record's option at the global name, which create_maindialog copied without the option
// prefix. The record shares this string with config_name and does not own it.
void store_name()
{
    if (current_context)
        reinterpret_cast<main_dialog_context*>(current_context)->option = config_name;
}

void cancel_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    store_name();
    quit_maindialog();
}

void start_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    store_name();
    start_session();
}

void saveas_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    store_name();
    create_saveas(maindialog);
}

void save_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    store_name();
    save_config(config_name);
}

void close_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    quit_maindialog();
}

// One arrow button: the field it changes, the signed step and the limits. field points into the
// dialog record, so that record must live as long as the arrows can be pressed.
struct spin {
    Widget* field;
    int step, min, max;
    // The LPT fields have changed_cb as value-changed callback and leave this false. The memory
    // and EMS fields have no such callback, so their arrows report the change through this flag.
    bool marks;
};
spin spins[10];

// The client data is an index into spins, not a pointer: 0 to 5 are the LPT timeouts, 6 to 9
// memory and EMS. For example, index 1 lowers LPT1Text by 5 with a floor of 0.
void spin_cb(Widget w, XtPointer client, XtPointer)
{
    context_scope s(w);
    const spin& sp = spins[reinterpret_cast<long>(client)];
    setting_value = 1;
    spin_number(*sp.field, sp.step, sp.min, sp.max);
    setting_value = 0;
    if (sp.marks)
        mark_config_changed();
}

// The limits match those of the LPT entries in spins; change both together, or typing and the
// arrows will accept different values.
void verify_lpt(Widget w, XtPointer, XtPointer call)
{
    verify_number(w, static_cast<XmTextVerifyCallbackStruct*>(call), 0, 3600);
}

// Memory and EMS fields take digits; the range is enforced when the field is left.
void verify_digits(Widget w, XtPointer, XtPointer call)
{
    verify_number(w, static_cast<XmTextVerifyCallbackStruct*>(call), 0, 9999);
}

// The limits repeat those in spins[6] to spins[9], 1 to 128 for memory and 0 to 8 for EMS, and
// have to stay in step with them.
void clamp_memory(Widget w, XtPointer, XtPointer) { clamp_text_field(w, 1, 128); }
void clamp_ems(Widget w, XtPointer, XtPointer) { clamp_text_field(w, 0, 8); }

void detail_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    create_detaildialog(maindialog, R()->devicesList);
}

void win95_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    mark_config_changed();
    is_win9x_session = toggle_set(w);
}

// is_win31_session has to be updated before show_ems_controls, which reads it. With win31 on and
// enhanced mode off the EMS controls appear; turning win31 off hides them unless this is a DOS
// session.
void win31_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    main_dialog_context* r = R();
    mark_config_changed();
    is_win31_session = toggle_set(w);
    show_ems_controls(!toggle_set(r->enhModeButton));
    XtSetSensitive(r->enhModeButton, is_win31_session ? True : False);
    XtSetSensitive(r->pagingButton, is_win31_session ? True : False);
}

void enh_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    mark_config_changed();
    show_ems_controls(!toggle_set(w));
}

// Client data 1 and 2 are the system and personal autoexec files, 3 and 4 the same for config, and
// 5 a file named in a text field. Both "other" buttons pass 5, so the widget itself tells which
// field to read.
void edit_cb(Widget w, XtPointer client, XtPointer)
{
    context_scope s(w);
    const long kind = reinterpret_cast<long>(client);
    main_dialog_context* r = R();
    std::string path;
    if (kind == 5)
        path = field_text(w == r->autoOtherMenuButton ? r->autoOtherText : r->configOtherText);
    edit_file(maindialog, static_cast<int>(kind), kind == 5 ? path.c_str() : nullptr);
}

// Runs as one of the two menus is about to open, so the entries reflect the present state: the
// system entry needs a usable file, the other entry a non-empty path. The 1 and 3 are the same
// file numbers edit_cb uses.
void cascading_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    main_dialog_context* r = R();
    const bool autoexec = w == r->menuBar_top_b1;
    XtSetSensitive(autoexec ? r->autoSystemMenuButton : r->configSystemMenuButton,
                   startup_file_usable(autoexec ? 1 : 3) ? True : False);
    XtSetSensitive(autoexec ? r->autoOtherMenuButton : r->configOtherMenuButton,
                   field_text(autoexec ? r->autoOtherText : r->configOtherText).empty() ? False : True);
}

// browse_result is given only a path, so browse_cb notes here which text field asked. It has to be
// set before browse_for_file is called.
Widget browse_target = nullptr;
void browse_result(const char* path)
{
    // A null path leaves the field untouched.
    if (browse_target && path)
        XmTextFieldSetString(browse_target, const_cast<char*>(path));
}

void browse_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    browse_target = w == R()->autoBrowse ? R()->autoOtherText : R()->configOtherText;
    browse_for_file(browse_target, browse_result);
}

// Switching between the two buttons runs this for the one going off as well as the one going on.
// Only the latter decides whether the scales are usable, so the outcome does not depend on which
// call comes first.
void window_size_cb(Widget w, XtPointer, XtPointer call)
{
    context_scope s(w);
    main_dialog_context* r = R();
    mark_config_changed();
    if (!static_cast<XmToggleButtonCallbackStruct*>(call)->set)
        return;
    const Boolean custom = w == r->windowSizeCustomButton ? True : False;
    XtSetSensitive(r->widthScale, custom);
    XtSetSensitive(r->heightScale, custom);
}

int scale_value(Widget scale)
{
    int v = 0;
    XmScaleGetValue(scale, &v);
    return v;
}

void resize_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    create_resize(maindialog, scale_value(R()->widthScale), scale_value(R()->heightScale));
}

// Makes the shared and private buttons act as a pair by hand: pressing one clears the other
// without notification. The colour levels are usable only with the shared colormap, the same rule
// initConfigWidgets applies at load.
void colormap_arm(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    main_dialog_context* r = R();
    const bool shared = w == r->sharedColorButton;
    XmToggleButtonSetState(shared ? r->privateColorButton : r->sharedColorButton, False, False);
    for (Widget level : {r->colorHighButton, r->colorMediumButton, r->colorLowButton})
        XtSetSensitive(level, shared ? True : False);
}

// Turns the button back on after release, so clicking the one already chosen cannot leave both of
// the pair off.
void colormap_disarm(Widget w, XtPointer, XtPointer) { XmToggleButtonSetState(w, True, False); }

// In a Windows session this toggle also controls whether the size label and frame are usable; in a
// DOS session it only marks the change.
void option1_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    mark_config_changed();
    if (is_windows_session) {
        XtSetSensitive(R()->win31SizeLabelG, toggle_set(w) ? True : False);
        XtSetSensitive(R()->win31SizeFrame, toggle_set(w) ? True : False);
    }
}

// Non-null client data selects the show menu key, null the unzoom key. The dialog gets the address
// of the key inside edited_config, so that configuration must stay allocated while the dialog is
// in use.
void speckey_cb(Widget w, XtPointer client, XtPointer)
{
    context_scope s(w);
    const char* const instruction_tail = " Key setting.\nOne key can be selected along with optional\ncontrol, alt or shift";
    if (client) {
        create_speckey(maindialog, "Show Menu Key Properties",
                       (std::string("View or change the Show Menu") + instruction_tail).c_str(),
                       &edited_config->showmenukey, 37);
    } else {
        create_speckey(maindialog, "Unzoom Key Properties",
                       (std::string("View or change the Unzoom") + instruction_tail).c_str(),
                       &edited_config->unzoomkey, 30);
    }
}

// Stores the choice in edited_config at once, because getConfig does not read this toggle back.
void start_personal_cb(Widget w, XtPointer, XtPointer)
{
    if (edited_config)
        edited_config->startpersonal = toggle_set(w);
}

void add_drive_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    create_devprop(maindialog, "Drive Properties", 1, 'd');
}

// The drive letter is the first character of the selected list line. Returns 0 without a
// selection, which callers treat as nothing to do; the line itself is released here.
char selected_letter()
{
    char* line = get_list_selection(R()->driveList);
    const char c = line ? line[0] : 0;
    std::free(line);
    return c;
}

void properties_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    if (const char c = selected_letter())
        create_devprop(maindialog, "Drive Properties", 0, c);
}

void detach_cb(Widget w, XtPointer, XtPointer)
{
    context_scope s(w);
    const char c = selected_letter();
    if (!c)
        return;
    // Hands over a record that is zero except for its letter, so none of the drive's earlier
    // settings are carried along.
    devprop_record none{};
    none.letter = c;
    set_drive_record(c, &none);
}

void add(Widget w, const char* list, XtCallbackProc cb, XtPointer client = nullptr)
{
    XtAddCallback(w, list, cb, client);
}

// Called once, right after the widgets are built; a second call would register each callback
// twice. Loading comes later, so values set with notification already reach these callbacks.
void attach_callbacks(main_dialog_context* r)
{
    add(r->optionsButton, XmNactivateCallback, pane_button, r->optionsForm);
    add(r->drivesButton, XmNactivateCallback, pane_button, r->drivesForm);
    add(r->devicesButton, XmNactivateCallback, pane_button, r->devicesForm);
    add(r->displayButton, XmNactivateCallback, pane_button, r->displayForm);
    add(r->maindialogHelpButton, XmNactivateCallback, pane_help_cb);
    for (Widget w : {r->maindialogCancelButton, r->startButton, r->saveAsButton, r->saveButton, r->form1,
                     r->devicesForm, r->optionsForm, r->drivesForm, r->form61})
        add(w, XmNhelpCallback, pane_help_cb);
    add(r->maindialogCancelButton, XmNactivateCallback, cancel_cb);
    add(r->startButton, XmNactivateCallback, start_cb);
    add(r->saveAsButton, XmNactivateCallback, saveas_cb);
    add(r->saveButton, XmNactivateCallback, save_cb);

    spins[0] = {&r->LPT1Text, 5, 0, 3600, false};
    spins[1] = {&r->LPT1Text, -5, 0, 3600, false};
    spins[2] = {&r->LPT2Text, 5, 0, 3600, false};
    spins[3] = {&r->LPT2Text, -5, 0, 3600, false};
    spins[4] = {&r->LPT3Text, 5, 0, 3600, false};
    spins[5] = {&r->LPT3Text, -5, 0, 3600, false};
    Widget arrows[] = {r->arrowButton, r->arrowButton2, r->LPT2upArrow, r->arrowButton4, r->LPT3upArrow,
                       r->arrowButton6};
    // The arrows array must follow the order of spins, up before down for each port, because the
    // loop index becomes the client data.
    for (long i = 0; i < 6; ++i)
        add(arrows[i], XmNactivateCallback, spin_cb, reinterpret_cast<XtPointer>(i));
    for (Widget t : {r->LPT1Text, r->LPT2Text, r->LPT3Text}) {
        add(t, XmNmodifyVerifyCallback, verify_lpt);
        add(t, XmNvalueChangedCallback, changed_cb);
    }
    const std::pair<Widget, long> help_ids[] = {{r->LPT1Button1, 101}, {r->arrowButton4, 102}, {r->LPT2Menu, 103},
                                                {r->LPT2upArrow, 104}, {r->LPT3Menu, 105},     {r->LPT3Text, 106},
                                                {r->commandText, 107}};
    for (const auto& h : help_ids)
        add(h.first, XmNhelpCallback, help_id_cb, reinterpret_cast<XtPointer>(h.second));
    add(r->devicesDetailButton, XmNactivateCallback, detail_cb);
    add(r->win95Button, XmNvalueChangedCallback, win95_cb);
    add(r->win31Button, XmNvalueChangedCallback, win31_cb);
    add(r->enhModeButton, XmNvalueChangedCallback, enh_cb);
    for (Widget w : {r->pagingButton, r->autoSystemButton, r->autoPersonalButton, r->autoOtherButton,
                     r->autoOtherText, r->configSystemButton, r->configPersonalButton, r->configOtherButton,
                     r->configOtherText, r->commandText})
        add(w, XmNvalueChangedCallback, changed_cb);
    add(r->autoSystemMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(1));
    add(r->autoPersonalMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(2));
    add(r->autoOtherMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(5));
    add(r->configSystemMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(3));
    add(r->configPersonalMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(4));
    add(r->configOtherMenuButton, XmNactivateCallback, edit_cb, reinterpret_cast<XtPointer>(5));
    add(r->menuBar_top_b1, XmNcascadingCallback, cascading_cb);
    add(r->menuBar_top_b2, XmNcascadingCallback, cascading_cb);
    add(r->autoBrowse, XmNactivateCallback, browse_cb);
    add(r->configBrowse, XmNactivateCallback, browse_cb);
    spins[6] = {&r->standardMemTextF, 1, 1, 128, true};
    spins[7] = {&r->standardMemTextF, -1, 1, 128, true};
    spins[8] = {&r->EMSMemTextF, 1, 0, 8, true};
    spins[9] = {&r->EMSMemTextF, -1, 0, 8, true};
    Widget memory_arrows[] = {r->arrowButton3, r->arrowButton5, r->EMSIncArrow, r->EMSDecArrow};
    // Offset by 6 since the first six entries of spins belong to the LPT fields; the fourth arrow,
    // i = 3, uses spins[9].
    for (long i = 0; i < 4; ++i)
        add(memory_arrows[i], XmNactivateCallback, spin_cb, reinterpret_cast<XtPointer>(i + 6));
    add(r->standardMemTextF, XmNmodifyVerifyCallback, verify_digits);
    add(r->EMSMemTextF, XmNmodifyVerifyCallback, verify_digits);
    add(r->standardMemTextF, XmNlosingFocusCallback, clamp_memory);
    add(r->EMSMemTextF, XmNlosingFocusCallback, clamp_ems);
    // These are option menu entries, which report a choice through the activate callback, while
    // the toggles around them use value-changed.
    for (Widget w : {r->autoFontButton, r->smallFontButton, r->mediumFontButton, r->scaleAutoButton,
                     r->scaleX1Button, r->scaleX2Button, r->displayAutoButton, r->displayMDAButton,
                     r->displayHercButton, r->displayCGAButton, r->displayVGAButton})
        add(w, XmNactivateCallback, changed_cb);
    add(r->windowSizeAutoButton, XmNvalueChangedCallback, window_size_cb);
    add(r->windowSizeCustomButton, XmNvalueChangedCallback, window_size_cb);
    add(r->widthScale, XmNvalueChangedCallback, changed_cb);
    add(r->heightScale, XmNvalueChangedCallback, changed_cb);
    add(r->pushButton4, XmNactivateCallback, resize_cb);
    for (Widget w : {r->sharedColorButton, r->privateColorButton}) {
        add(w, XmNarmCallback, colormap_arm);
        add(w, XmNdisarmCallback, colormap_disarm);
    }
    for (Widget w : {r->sharedColorButton, r->privateColorButton, r->colorHighButton, r->colorMediumButton,
                     r->colorLowButton, r->option_2_Button, r->autofreezeButton})
        add(w, XmNvalueChangedCallback, changed_cb);
    add(r->option_1_Button, XmNvalueChangedCallback, option1_cb);
    add(r->showmenuButton, XmNactivateCallback, speckey_cb, reinterpret_cast<XtPointer>(1));
    add(r->unzoomButton, XmNactivateCallback, speckey_cb, nullptr);
    add(r->addButton, XmNactivateCallback, add_drive_cb);
    add(r->propertiesButton, XmNactivateCallback, properties_cb);
    add(r->delButton, XmNactivateCallback, detach_cb);
    add(r->startPersonalButton, XmNvalueChangedCallback, start_personal_cb);
    add(r->driveList, XmNbrowseSelectionCallback, drive_selected);
}

// --- loading ------------------------------------------------------------------------------

int init_global_personal_config(main_dialog_context* rec)
{
    const char* prefix = label(lb::GUI_PERSONAL_OPTION_STR);
    const std::size_t n = std::strlen(prefix);
    if (const int c = std::strncmp(rec->option, prefix, n); c != 0)
        return c;
    // The configuration name is what follows the prefix: with a prefix of n characters and an
    // option of n + 5, the name is the last 5.
    const char* name = rec->option + n;
    if (dbgEnable)
        log_printf("config name = %s\n", name);
    // Both codes are cleared first so that a value left by an earlier call is not mistaken for a
    // result of this read.
    cfg_errno = 0;
    config_errno = 0;
    edited_config = KelvoConfigRead(nullptr, name);
    read_errno = config_errno;
    if (!edited_config) {
        error_dialog(label(lb::GUI_OPEN_CONFIG_ERROR));
        return 0;
    }
    loaded_win9x = edited_config->session == SESSION_WIN9X;
    set_runtime_config_labels(edited_config->session);
    return 1;
}

int initConfigPersonal(main_dialog_context* rec);

// Decides by option what to open. Only a personal configuration with a parent goes on to fill the
// dialog; the other cases open something else or restart and return 0, which makes
// create_maindialog return null.
int initCnfig(Widget parent, main_dialog_context* rec)
{
    if (dbgEnable) {
        log_printf("initCnfig()\n");
        log_printf("option=%s\n", rec->option);
    }
    const char* prefix = label(lb::GUI_PERSONAL_OPTION_STR);
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(rec->option, prefix, n) != 0) {
        if (std::strcmp(rec->option, label(lb::GUI_PERSONALA_OPTION_STR)) == 0)
            open_personal_windows_setup(parent ? parent : toplevel);
        else
            open_admin_dialog(parent ? parent : toplevel);
        return 0;
    }
    // From here option holds the bare name. The pointer no longer marks the start of its
    // allocation, so it must not be passed to free.
    rec->option += n;
    if (parent)
        return initConfigPersonal(rec);
    restart_program(rec->option);
    if (config_form)
        XtManageChild(config_form);
    config_form = nullptr;
    return 0;
}

// Lays out the finished widgets, loads the configuration into them and only then shows the dialog.
// The changed flag is cleared last, because loading sets fields and toggles whose callbacks raise
// it.
int initConfigPersonal(main_dialog_context* rec)
{
    main_context = rec;
    main_dialog_context* r = rec;
    if (dbgEnable)
        log_printf("initConfigPersonal()\n");
    set_text_resource(r->sessionLabel, XmNlabelString, rec->option);
    equalize_widths(2, r->devicesButton, r->optionsButton);
    equalize_widths(5, r->saveButton, r->saveAsButton, r->startButton, r->maindialogCancelButton,
                    r->maindialogHelpButton);
    for (Widget b : {r->saveAsButton, r->startButton, r->maindialogCancelButton}) {
        Dimension w = 0;
        XtVaGetValues(b, XmNwidth, &w, nullptr);
        // A negative left offset of half the width centres the button on its attachment point; a
        // width of 90 gives -45. The widths must be equalized before this, as the offset is
        // computed from the final width.
        XtVaSetValues(b, XmNleftOffset, -static_cast<int>(w / 2), nullptr);
    }
    r->current_pane = r->optionsForm;
    r->current_pane_button = r->optionsButton;
    swap_colors(r->optionsButton);

    // The status label keeps the room its longest text needs.
    XmString s = nullptr;
    XmFontList fonts = nullptr;
    Dimension mw = 0, mh = 0;
    // XmNlabelString is returned as a copy, which is freed below. The font list is not a copy and
    // must not be freed.
    XtVaGetValues(r->devicesStatusLabel, XmNlabelString, &s, XmNfontList, &fonts, XmNmarginWidth, &mw,
                  XmNmarginHeight, &mh, nullptr);
    if (s && fonts) {
        const Dimension w = XmStringWidth(fonts, s), h = XmStringHeight(fonts, s);
        // With XmNrecomputeSize off, the label keeps this size when its text is cleared below. The
        // margins count on both sides: text 200 wide with a margin of 2 gives 204.
        XtVaSetValues(r->devicesStatusLabel, XmNrecomputeSize, False, XmNwidth, w + 2 * mw, XmNheight, h + 2 * mh,
                      nullptr);
    }
    XmStringFree(s);
    set_text_resource(r->devicesStatusLabel, XmNlabelString, "");

    // The message has been shown or logged by then; startup_fatal passes the failure on besides
    // the 0 returned.
    if (!initConfigWidgets()) {
        startup_fatal = 1;
        return 0;
    }
    XtManageChild(maindialog);
    if (read_errno != 0)
        show_message(maindialog, MSG_WARNING_TYPE, MSG_STYLE_MODAL, label(lb::GUI_CONFIG_DATA_ERROR));
    Widget shell = XtParent(maindialog);
    // Motif would otherwise act on the window manager's close request itself. With XmDO_NOTHING
    // the request goes only to close_cb, and so through the question about unsaved changes.
    XtVaSetValues(shell, XmNdeleteResponse, XmDO_NOTHING, nullptr);
    route_close(shell, close_cb);
    // Only the options pane stays managed. Once the others are mapped when managed, pane_button
    // can show them just by managing them.
    for (Widget p : {r->devicesForm, r->drivesForm, r->displayForm}) {
        XtUnmanageChild(p);
        XtSetMappedWhenManaged(p, True);
    }
    r->changed = 0;
    return 1;
}

void set_toggle(Widget w, bool on, bool notify = false)
{
    XmToggleButtonSetState(w, on ? True : False, notify ? True : False);
}

// The "other" toggle follows the pointer, not the text: an empty but non-null path still turns it
// on. read_startup stores its result by the same rule.
void set_startup(Widget sys, Widget pers, Widget other, Widget text, int global, int local, const char* priv)
{
    set_toggle(sys, global != 0);
    set_toggle(pers, local != 0);
    set_toggle(other, priv != nullptr);
    if (priv)
        XmTextFieldSetString(text, const_cast<char*>(priv));
}

// Gives the length of the compound string, not a width in pixels; it serves only to compare labels
// with each other. The string is a copy made by the toolkit and is freed here.
Dimension label_length(Widget w)
{
    XmString s = nullptr;
    XtVaGetValues(w, XmNlabelString, &s, nullptr);
    const Dimension n = s ? static_cast<Dimension>(XmStringLength(s)) : 0;
    XmStringFree(s);
    return n;
}

} // namespace

void swap_colors(Widget w)
{
    Pixel fg = 0, bg = 0;
    XtVaGetValues(w, XmNforeground, &fg, XmNbackground, &bg, nullptr);
    XtVaSetValues(w, XmNforeground, bg, XmNbackground, fg, nullptr);
}

// Help number 2 belongs to the options pane and is also the fallback for a pane not listed here.
void show_pane_help()
{
    main_dialog_context* r = R();
    int id = 2;
    if (r->current_pane == r->devicesForm)
        id = 4;
    else if (r->current_pane == r->drivesForm)
        id = 3;
    else if (r->current_pane == r->displayForm)
        id = 5;
    help_show(id, nullptr, 1, maindialog);
}

// Reads the configuration before building anything, so an unreadable one creates no widgets. The
// widgets and their callbacks are made on the first call only. Returns null if reading or loading
// failed, or if the option led somewhere other than this dialog.
Widget create_maindialog(Widget parent, const char* option)
{
    auto* rec = static_cast<main_dialog_context*>(alloc_context(sizeof(main_dialog_context)));
    std::memset(rec, 0, sizeof *rec);
    current_context = reinterpret_cast<dialog_context*>(rec);
    rec->parent = parent;
    rec->option = strdup(option ? option : "");
    if (!init_global_personal_config(rec))
        return nullptr;
    if (!maindialog) {
        main_context = rec;
        build_maindialog();
        attach_callbacks(rec);
        equalize_widths(3, rec->addButton, rec->delButton, rec->propertiesButton);
    }
    if (!initCnfig(parent, rec))
        return nullptr;
    std::free(config_name);
    // Copied only after initCnfig has cut off the prefix, so this is the bare name that save_cb
    // writes to.
    config_name = strdup(rec->option);
    keep_min_size(maindialog);
    return maindialog;
}

// A DOS session shows the EMS controls whatever the flag says, a Windows 3.x session only with a
// non-zero flag, and any other session never. Callers pass the opposite of the enhanced mode
// toggle, or 0 to hide them.
void show_ems_controls(int flag)
{
    main_dialog_context* r = R();
    const bool show = is_dos_session || (flag && is_win31_session);
    for (Widget w : {r->EMSIncArrow, r->EMSDecArrow, r->EMSMemTextF, r->EMSLabelGadget}) {
        if (show)
            XtManageChild(w);
        else
            XtUnmanageChild(w);
    }
}

// Class 1 fills the COM1 list; any other value goes to the COM2 list, so callers must pass only 1
// or 2.
int load_com_tokens(int cls) { return read_tokens(cls, cls == 1 ? com1_tokens : com2_tokens); }
int load_printer_tokens() { return read_token_infos(ADM_CLASS_PRINTER, printer_tokens); }
int load_custom_tokens() { return read_token_infos(ADM_CLASS_CUSTOM, custom_tokens); }

Widget add_device_toggle(Widget row_column, const char* name, const char* label_text)
{
    Widget t = make_child(xmToggleButtonWidgetClass, name, row_column, label_text);
    XtAddCallback(t, XmNvalueChangedCallback, customDeviceToggled, nullptr);
    return t;
}

// Creates one toggle per token, in token order. Later code relies on that order, because it turns
// the position of a toggle in devicesList back into an index into custom_tokens.
int fill_custom_devices()
{
    main_dialog_context* r = R();
    if (!load_custom_tokens())
        return 0;
    std::vector<Widget> toggles;
    for (int i = 0; i < custom_tokens.count; ++i) {
        std::string text = custom_tokens.descriptions[i] ? custom_tokens.descriptions[i] : "";
        if (custom_tokens.infos[i]->user_access)
            text += label(lb::GUI_UNAVAIL_STATUS_MSG);
        Widget t = add_device_toggle(r->devicesList, custom_tokens.names[i], text.c_str());
        if (!t)
            return 0;
        toggles.push_back(t);
    }
    // Setting these with notification runs customDeviceToggled, so the conflict status is already
    // right when the dialog appears. A configured name that matches no token sets no toggle.
    for (int j = 0; j < edited_config->customdev_count; ++j)
        for (int i = 0; i < custom_tokens.count; ++i)
            if (edited_config->customdev[j] && std::strcmp(edited_config->customdev[j], custom_tokens.names[i]) == 0)
                set_toggle(toggles[static_cast<std::size_t>(i)], true, true);
    return 1;
}

// Copies edited_config into the controls and returns 0 when loading has to stop. getConfig is the
// reverse, so a setting added here usually needs a line there too.
int initConfigWidgets()
{
    main_dialog_context* r = R();
    session_config* c = edited_config;
    if (dbgEnable)
        log_printf("initConfigWidgets()\n");
    // The call returns 0 when the configuration exists; any other result ends the loading.
    if (KelvoConfigExists(nullptr, r->option) != 0) {
        char text[256];
        format_message(text, sizeof text, msgid("GUI_CONFIG_DOESNT_EXIST"), "Configuration \"%1\" doesn't exist.",
                       r->option);
        error_dialog(text);
        return 0;
    }
    is_dos_session = c->session == SESSION_DOS;
    is_win31_session = c->session == SESSION_WIN3X;
    is_win9x_session = c->session == SESSION_WIN9X;
    is_windows_session = is_win31_session || is_win9x_session;

    const char* support = getKelvoEnv("KELVO_WIN31_SUPPORT");
    const Boolean type_frame = support && std::strcmp(support, "on") == 0 && !is_dos_session ? True : False;
    XtSetSensitive(r->winSelectionLabelG, type_frame);
    XtSetSensitive(r->winSelectionFrame, type_frame);
    XtSetSensitive(r->enhModeButton, is_win31_session ? True : False);
    XtSetSensitive(r->pagingButton, is_win31_session ? True : False);
    const Boolean size_frame = is_windows_session && c->windowresizewin ? True : False;
    XtSetSensitive(r->win31SizeLabelG, size_frame);
    XtSetSensitive(r->win31SizeFrame, size_frame);
    if (is_win9x_session)
        show_ems_controls(0);

    // The result is not checked: if the drive tokens cannot be read, a message appears and loading
    // goes on with an empty list. The COM, printer and custom classes below do stop it.
    read_tokens(ADM_CLASS_DOSDRIVE, drive_tokens);
    fill_drive_list();
    if (!load_com_tokens(1) || !load_com_tokens(2))
        return 0;
    fill_option_menu(com1_tokens.names, com1_tokens.descriptions, com1_tokens.count, c->com1, r->COM1Menu,
                     r->COM1Pane);
    fill_option_menu(com2_tokens.names, com2_tokens.descriptions, com2_tokens.count, c->com2, r->COM2Menu,
                     r->COM2Pane);
    if (!load_printer_tokens())
        return 0;
    struct lpt {
        const char* token;
        int timeout;
        Widget menu, pane, first, field;
    } lpts[] = {{c->lpt1, c->lpt1_timeout, r->LPT1Menu, r->LPT1Pane, r->LPT1Button1, r->LPT1Text},
                {c->lpt2, c->lpt2_timeout, r->LPT2Menu, r->LPT2Pane, r->LPT2Button1, r->LPT2Text},
                {c->lpt3, c->lpt3_timeout, r->LPT3Menu, r->LPT3Pane, r->LPT3Button1, r->LPT3Text}};
    for (const lpt& l : lpts) {
        fill_lpt_menu(printer_tokens.names, printer_tokens.descriptions, printer_tokens.infos, printer_tokens.count,
                      l.token, l.menu, l.pane, l.first, l.menu == r->LPT1Menu);
        show_number(l.field, l.timeout);
    }
    Widget longest = r->LPT1Button1;
    for (Widget b : {r->LPT2Button1, r->LPT3Button1})
        if (label_length(b) > label_length(longest))
            longest = b;
    Dimension first_w = 0, arrow_w = 0, timeout_w = 0, com_w = 0;
    XtVaGetValues(longest, XmNwidth, &first_w, nullptr);
    XtVaGetValues(r->arrowButton, XmNwidth, &arrow_w, nullptr);
    XtVaGetValues(r->timeoutLabelG, XmNwidth, &timeout_w, nullptr);
    XtVaGetValues(r->COMform, XmNwidth, &com_w, nullptr);
    for (Widget b : {r->LPT1Button1, r->LPT2Button1, r->LPT3Button1})
        XtVaSetValues(b, XmNwidth, first_w, nullptr);
    // Room for the port button, the arrow, twice the timeout label and 10 pixels. With widths 120,
    // 20 and 60 that is 270, so a form 200 wide grows to 270 and one of 300 is left alone.
    const int wanted = first_w + arrow_w + 2 * timeout_w + 10;
    if (com_w < wanted)
        XtVaSetValues(r->COMform, XmNwidth, wanted, nullptr);

    if (!fill_custom_devices())
        return 0;
    show_number(r->standardMemTextF, c->memory);
    show_number(r->EMSMemTextF, c->ems);
    set_startup(r->autoSystemButton, r->autoPersonalButton, r->autoOtherButton, r->autoOtherText, c->autoexecglobal,
                c->autoexeclocal, c->autoexecprivate);
    set_startup(r->configSystemButton, r->configPersonalButton, r->configOtherButton, r->configOtherText,
                c->configglobal, c->configlocal, c->configprivate);
    set_toggle(r->startPersonalButton, c->startpersonal != 0);
    if (c->windowsizeauto) {
        set_toggle(r->windowSizeAutoButton, true);
    } else {
        set_toggle(r->windowSizeCustomButton, true);
        // A stored size outside the limits is moved to the nearest one before it reaches the
        // scale. The scales are enabled by hand because the toggle was set without notification,
        // so window_size_cb did not run.
        XmScaleSetValue(r->widthScale, std::clamp<int>(c->windowswidth, min_windows_width, max_windows_width));
        XmScaleSetValue(r->heightScale, std::clamp<int>(c->windowsheight, min_windows_height, max_windows_height));
        XtSetSensitive(r->widthScale, True);
        XtSetSensitive(r->heightScale, True);
    }
    set_toggle(r->privateColorButton, c->installcolormap != 0);
    set_toggle(r->sharedColorButton, c->installcolormap == 0);
    // A value above 2 turns on none of the three toggles, and getConfig then leaves maxcolors as
    // it was.
    set_toggle(r->colorLowButton, c->maxcolors == 0);
    set_toggle(r->colorMediumButton, c->maxcolors == 1);
    set_toggle(r->colorHighButton, c->maxcolors == 2);
    for (Widget w : {r->colorLowButton, r->colorMediumButton, r->colorHighButton})
        XtSetSensitive(w, c->installcolormap ? False : True);
    // The two option buttons have a double meaning: window resizing in a Windows 9x session,
    // zooming in the others. getConfig makes the same distinction when it reads them.
    if (is_win9x_session) {
        XtSetSensitive(r->startPersonalButton, False);
        set_toggle(r->option_1_Button, c->windowresizewin != 0);
        set_toggle(r->option_2_Button, c->windowresizefwin != 0);
    } else {
        set_toggle(r->option_1_Button, c->startzoomed != 0);
        set_toggle(r->option_2_Button, c->autozoom != 0);
    }
    set_toggle(r->autofreezeButton, c->autofreeze != 0);
    set_toggle(r->clipboardButton, c->xcutandpaste != 0);
    // These three notify so that their callbacks set the session flags and the EMS and enhanced
    // mode controls. enhModeButton comes last of them, since enh_cb needs is_win31_session to be
    // settled.
    set_toggle(r->win31Button, is_win31_session, true);
    set_toggle(r->win95Button, is_win9x_session, true);
    set_toggle(r->enhModeButton, c->windowsmode == 0, true);
    // Has to follow the win31 toggle, because win31_cb can make this button sensitive again.
    if (enh_allowed_query && enh_allowed_query() == 0)
        XtSetSensitive(r->enhModeButton, False);
    set_toggle(r->pagingButton, c->windowspaging != 0);

    XtVaSetValues(r->dosFontMenu, XmNmenuHistory,
                  c->dosfont == 1 ? r->smallFontButton : c->dosfont == 2 ? r->mediumFontButton : r->autoFontButton,
                  nullptr);
    XtVaSetValues(r->scaleMenu, XmNmenuHistory,
                  c->scaledosgraphics == 1   ? r->scaleX1Button
                  : c->scaledosgraphics == 2 ? r->scaleX2Button
                                             : r->scaleAutoButton,
                  nullptr);
    Widget displays[] = {r->displayAutoButton, r->displayMDAButton, r->displayHercButton, r->displayCGAButton,
                         r->displayVGAButton};
    // A type above 4 would run past the array and falls back to entry 0, the automatic one; 7, for
    // instance, shows as automatic.
    XtVaSetValues(r->displayMenu, XmNmenuHistory, displays[c->displaytype <= 4 ? c->displaytype : 0], nullptr);
    if (c->run)
        XmTextFieldSetString(r->commandText, c->run);
    return 1;
}

// --- reading back, saving, quitting, starting -----------------------------------------------

std::vector<int> get_set_toggles(Widget row_column)
{
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(row_column, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    std::vector<int> out;
    for (Cardinal i = 0; i < n; ++i)
        if (XmIsToggleButton(kids[i]) && XmToggleButtonGetState(kids[i]))
            out.push_back(static_cast<int>(i));
    return out;
}

namespace {

// Fills both vectors in parallel, so a device and its name share an index. The device pointers
// still belong to custom_tokens and are valid only until that list is reloaded.
void selected_devices(std::vector<const dev_info*>* devices, std::vector<std::string>* names)
{
    for (int i : get_set_toggles(R()->devicesList)) {
        if (i >= custom_tokens.count)
            continue;
        devices->push_back(custom_tokens.infos[i]);
        names->push_back(custom_tokens.names[i]);
    }
}

} // namespace

// Runs for each toggle that changes, also while the configuration is loading. The status covers
// the whole selection, not just this toggle, and the bell sounds only if at least one pair
// conflicts.
void customDeviceToggled(Widget toggle, XtPointer, XtPointer)
{
    context_scope s(toggle);
    std::vector<const dev_info*> devices;
    std::vector<std::string> names;
    selected_devices(&devices, &names);
    if (devices.empty())
        return;
    int pairs = 0;
    const std::string status = conflict_status(devices, names, &pairs);
    set_text_resource(R()->devicesStatusLabel, XmNlabelString, status.c_str());
    if (pairs > 0)
        XBell(XtDisplay(toggle), 100);
}

// Returns 0 when saving or starting should stop. With no device selected there is nothing to
// compare, so it returns 1 without asking.
int check_conflicts()
{
    std::vector<const dev_info*> devices;
    std::vector<std::string> names;
    selected_devices(&devices, &names);
    if (devices.empty())
        return 1;
    return check_device_conflicts(maindialog, devices, names);
}

// Rebuilds the configured device list from the toggles. If adding a name fails, the partial list
// is dropped and pointer and count are cleared together, so the configuration never holds a count
// without names.
int get_custom_devices()
{
    session_config* c = edited_config;
    KelvoFreeList(c->customdev, c->customdev_count);
    c->customdev = nullptr;
    c->customdev_count = 0;
    for (int i : get_set_toggles(R()->devicesList)) {
        if (i >= custom_tokens.count)
            continue;
        if (!cfg_list_add(c, custom_tokens.names[i])) {
            KelvoFreeList(c->customdev, c->customdev_count);
            c->customdev = nullptr;
            c->customdev_count = 0;
            if (dbgEnable) {
                log_printf("Error in %s at %d:", "mainutil.c", __LINE__);
                log_printf("Out of memory\n");
            }
            error_dialog(label(lb::GUI_MEMORY_ERROR));
            return 0;
        }
    }
    return 1;
}

namespace {

// A text that does not start with a number gives 0, as atoi does. False means only that the field
// could not be read, not that its value is out of range.
bool read_number(Widget field, std::int32_t* out)
{
    char* t = XmTextFieldGetString(field);
    if (!t)
        return false;
    *out = std::atoi(t);
    XtFree(t);
    return true;
}

// Replaces the private path: the old string is freed and cleared first, so a cleared toggle leaves
// null. Returns false only when copying the text fails.
bool read_startup(Widget sys, Widget pers, Widget other, Widget text, std::int32_t* global, std::int32_t* local,
                  char** priv)
{
    *global = toggle_set(sys);
    *local = toggle_set(pers);
    std::free(*priv);
    *priv = nullptr;
    if (!toggle_set(other))
        return true;
    char* t = XmTextFieldGetString(text);
    if (!t)
        return true;
    *priv = strdup(t);
    XtFree(t);
    return *priv != nullptr;
}

} // namespace

// Moves the controls back into edited_config and returns 1 on success. Values are stored as they
// are read, so after a 0 the earlier ones have already been replaced and the configuration should
// not be written.
int getConfig()
{
    main_dialog_context* r = R();
    session_config* c = edited_config;
    auto out_of_memory = [] {
        if (dbgEnable)
            log_printf("getConfig: out of memory\n");
        return 0;
    };
    if (!get_menu_token(r->COM1Menu, &c->com1) || !get_menu_token(r->COM2Menu, &c->com2))
        return out_of_memory();
    struct lpt {
        Widget menu, field;
        char** token;
        std::int32_t* timeout;
    } lpts[] = {{r->LPT1Menu, r->LPT1Text, &c->lpt1, &c->lpt1_timeout},
                {r->LPT2Menu, r->LPT2Text, &c->lpt2, &c->lpt2_timeout},
                {r->LPT3Menu, r->LPT3Text, &c->lpt3, &c->lpt3_timeout}};
    for (const lpt& l : lpts) {
        // Without any printer token the configured one stays: a configuration
        // without a printer token cannot be written.
        if (printer_tokens.count == 0) {
            if (!read_number(l.field, l.timeout))
                return 0;
        } else if (!get_lpt_setting(l.menu, l.field, l.token, l.timeout)) {
            return out_of_memory();
        }
    }
    if (!get_custom_devices())
        return 0;
    if (!read_number(r->standardMemTextF, &c->memory) || !read_number(r->EMSMemTextF, &c->ems))
        return 0;
    if (!read_startup(r->autoSystemButton, r->autoPersonalButton, r->autoOtherButton, r->autoOtherText,
                      &c->autoexecglobal, &c->autoexeclocal, &c->autoexecprivate)
        || !read_startup(r->configSystemButton, r->configPersonalButton, r->configOtherButton, r->configOtherText,
                         &c->configglobal, &c->configlocal, &c->configprivate))
        return out_of_memory();
    c->windowsizeauto = toggle_set(r->windowSizeAutoButton);
    if (!c->windowsizeauto) {
        c->windowswidth = scale_value(r->widthScale);
        c->windowsheight = scale_value(r->heightScale);
    }
    Widget e = current_entry(r->dosFontMenu);
    // The numbers mirror those initConfigWidgets used to choose the entry. The last entry of each
    // menu is the fallback, so a newly added entry needs its own test here.
    c->dosfont = e == r->autoFontButton ? 0 : e == r->smallFontButton ? 1 : 2;
    e = current_entry(r->scaleMenu);
    c->scaledosgraphics = e == r->scaleAutoButton ? 0 : e == r->scaleX1Button ? 1 : 2;
    e = current_entry(r->displayMenu);
    c->displaytype = e == r->displayAutoButton   ? 0
                     : e == r->displayMDAButton  ? 1
                     : e == r->displayHercButton ? 2
                     : e == r->displayCGAButton  ? 3
                                                 : 4;
    c->installcolormap = toggle_set(r->privateColorButton);
    for (Widget level : {r->colorLowButton, r->colorMediumButton, r->colorHighButton})
        if (toggle_set(level)) {
            // Each level button carries its number in the user data resource, stored in the
            // pointer itself. It is converted back and never dereferenced.
            XtPointer data = nullptr;
            XtVaGetValues(level, XmNuserData, &data, nullptr);
            c->maxcolors = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
        }
    if (is_win9x_session) {
        c->windowresizewin = toggle_set(r->option_1_Button);
        c->windowresizefwin = toggle_set(r->option_2_Button);
    } else {
        c->startzoomed = toggle_set(r->option_1_Button);
        c->autozoom = toggle_set(r->option_2_Button);
    }
    c->autofreeze = toggle_set(r->autofreezeButton);
    c->xcutandpaste = toggle_set(r->clipboardButton);
    // A DOS session never changes type here. For the others the win31 toggle alone decides, and
    // not set means Windows 9x.
    if (c->session != SESSION_DOS)
        c->session = toggle_set(r->win31Button) ? SESSION_WIN3X : SESSION_WIN9X;
    // The value is inverted: 0 stands for enhanced mode, just as initConfigWidgets turns the
    // toggle on for 0.
    c->windowsmode = toggle_set(r->enhModeButton) ? 0 : 1;
    c->windowspaging = toggle_set(r->pagingButton);
    std::free(c->run);
    c->run = nullptr;
    char* t = XmTextFieldGetString(r->commandText);
    // An empty command is stored as null, so run is either null or a non-empty string.
    if (t && *t) {
        c->run = strdup(t);
        if (!c->run) {
            XtFree(t);
            return out_of_memory();
        }
    }
    XtFree(t);
    return 1;
}

// Conflicts are checked before getConfig, so declining there leaves edited_config untouched. After
// a failed write the dialog stays open with the error shown, and the user can try again.
void save_config(const char* name)
{
    if (!check_conflicts())
        return;
    if (!getConfig()) {
        show_write_error(maindialog, label(lb::GUI_INTERNAL_ERROR));
        return;
    }
    const int code = KelvoConfigWrite(name, edited_config, 1);
    if (code == 0) {
        restart_program();
        // exit_program must not return, or the error call below would run with a code that means
        // success.
        exit_program(0);
    }
    show_write_error(maindialog, KelvoConfigErrorText(code));
}

void quit_maindialog()
{
    if (R() && R()->changed) {
        // The question is attached to the main dialog, so its shell is mapped first in case the
        // window is not on screen.
        XtMapWidget(XtParent(maindialog));
        create_confirm_quit(maindialog);
        return;
    }
    restart_program();
}

// Uses the current state of the controls without saving under the configuration's own name here.
// The launcher result has three meanings: above 0 an error code that is logged, -1 a system error
// described by errno, and 0 no message.
void start_session()
{
    if (!check_conflicts())
        return;
    if (!getConfig()) {
        error_dialog(label(lb::GUI_CANT_START));
        return;
    }
    const int r = exec_launcher(edited_config);
    if (r > 0) {
        error_dialog(label(lb::GUI_CANT_START));
        if (dbgEnable) {
            log_printf("Error in %s at %d:", "mainutil.c", __LINE__);
            log_printf("KelvoConfigWrite returned %d\n", r);
        }
    } else if (r == -1) {
        show_errno_message(maindialog, label(lb::GUI_CANT_START));
    }
}

// Sets an explicit window size and switches to the custom choice. The clamping comes first, so the
// scales receive only accepted values; without a main dialog the call has no effect.
void set_windows_size(int width, int height)
{
    clamp_windows_size(&width, &height);
    main_dialog_context* r = R();
    if (!r || !r->widthScale)
        return;
    XmScaleSetValue(r->widthScale, width);
    XmScaleSetValue(r->heightScale, height);
    // These toggles change without notification, so window_size_cb does not run. That is why the
    // scales are enabled and the change is marked by hand below.
    set_toggle(r->windowSizeAutoButton, false);
    set_toggle(r->windowSizeCustomButton, true);
    XtSetSensitive(r->widthScale, True);
    XtSetSensitive(r->heightScale, True);
    mark_config_changed();
}

char get_personal_drive() { return edited_config ? edited_config->personaldrive : 0; }

void set_personal_drive(char letter)
{
    if (!edited_config)
        return;
    // The letter is kept in lower case, so choosing 'D' when 'd' is stored does not count as a
    // change. The cast matters because tolower is undefined for negative char values.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    if (c != edited_config->personaldrive)
        mark_config_changed();
    edited_config->personaldrive = c;
}
