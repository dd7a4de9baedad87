// The main dialog's token menus: COM and printer option menus whose entries
// show a token's description (cut to 35 characters) and keep its name.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

struct dev_info;

// A new entry for token `name` shown as `description`, in `menu`'s pull-down.
Widget add_device_menu_item(Widget menu, const char* name, const char* description);

// The pane's first child is the None entry. The configured token, when it is
// among the names, becomes the current entry; else None.
void fill_option_menu(char** names, char** descriptions, int count, const char* configured, Widget menu,
                      Widget pane);

// Printer menus: LPT2 and LPT3 list no direct printers; the first eligible
// token takes over the first entry, so there is no None while one exists.
void fill_lpt_menu(char** names, char** descriptions, dev_info** infos, int count, const char* configured,
                   Widget menu, Widget pane, Widget first, bool is_lpt1);

// The token of the menu's current entry, or nullptr for None.
const char* menu_token(Widget menu);

// Read back into a configuration field (freed first): the current entry's
// token or none. 1 on success, 0 when no memory.
int get_menu_token(Widget menu, char** field);
// The same for a printer menu, with the time-out field's seconds.
int get_lpt_setting(Widget menu, Widget time_out_field, char** name_field, std::int32_t* time_out);
