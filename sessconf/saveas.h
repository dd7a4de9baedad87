// The main dialog's Save As prompt and its unsaved-changes confirmation.
#pragma once

#include <X11/Intrinsic.h>

Widget create_saveas(Widget parent);
Widget create_confirm_quit(Widget parent);

// What OK of Save As does with a name.
enum class saveas_action { save, ask_replace, write_error };
saveas_action saveas_choice(const char* name);

// GUI_WRITE_CONFIG_ERROR with `detail` as %1, as an error dialog.
void show_write_error(Widget parent, const char* detail);

// Saves the main dialog's values under a name (the main dialog's save);
// tests put a recorder here.
extern void (*saveas_save)(const char* name);
