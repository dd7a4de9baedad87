// Small operations the dialogs share: number and drive-letter spinners, the
// digits-only verify callback, list and compound-string helpers, error
// dialogs, the file-browser launcher, block-device lists, option menus, the
// CD-ROM device menu and the CD mounter.
#pragma once

#include <X11/Intrinsic.h>
#include <Xm/Xm.h>

#include <string>
#include <vector>

struct session_config;

// The configuration the main dialog edits (nullptr before one is loaded).
extern session_config* edited_config;
// Set while the program writes a numeric field itself.
extern int setting_value;

void spin_number(Widget w, int step, int min, int max);
// Modify-verify: digits only, the result within min..max (empty reads as 0).
void verify_number(Widget w, XmTextVerifyCallbackStruct* cbs, int min, int max);
// The same decision without a widget: may `old_text` become `old_text` with
// [start, end) replaced by `inserted`?
bool number_edit_allowed(const char* old_text, int start, int end, const char* inserted, int min, int max);

// Losing-focus handler of the memory and EMS fields: a value below `min` or
// above `max` becomes that bound; anything within is left as typed.
void clamp_text_field(Widget field, int min, int max);

char first_free_drive_letter(Widget label, char start, char end);
char spin_drive_letter(Widget label, int step, char low, char high);
// The start letter for CD-ROM drives (KELVO_CDROM_START, C-Z, else N).
char cdrom_start_letter();

char* get_list_selection(Widget list);
const char* get_personal_drive_dir();

void show_errno_message(Widget parent, const char* text);
void show_config_error(Widget parent, int code);
void show_exit_status_message(Widget parent, const char* text);
void show_help_error(int flag);
void help_error_callback(const char* text);

using path_result_fn = void (*)(const char* path);
void browse_for_file(Widget text_field, path_result_fn result);

void set_device_filter(Widget fsb);
void list_block_devices(Widget fsb, XtPointer search_data);

void mark_changed(Widget, XtPointer, XtPointer);
void set_menu_history(Widget button, XtPointer menu, XtPointer);
Widget add_option_button(Widget menu, const char* name, const char* label_text, XtCallbackProc callback);

// CD-ROM devices: the entries of the CD-ROM device directory.
extern std::vector<std::string> cdrom_devices;
int list_cdrom_devices(Widget parent);
int build_cdrom_menu(Widget menu, Widget pulldown, int* changed, const char* selected, XtCallbackProc other,
                     XtCallbackProc select);
void add_cdrom_buttons(const std::vector<std::string>& list, const char* selected, Widget menu, Widget pulldown,
                       XtCallbackProc other, XtCallbackProc select);
int get_option_label(Widget menu, char** text);

int mount_cdrom(Widget parent, const char* device, const char* directory, const char* message);
int unmount_cdrom(Widget parent, const char* device, const char* directory, const char* message);

void equalize_widths(int count, ...);
void list_add_sorted(Widget list, XmString item);
char* xmstring_to_text(XmString s);
