// The special keys dialog: one of the two keys of a configuration (show
// menu, id 37; unzoom, id 30), a key from a fixed list with Ctrl, Alt and
// Shift.
#pragma once

#include <X11/Intrinsic.h>

Widget create_speckey(Widget parent, const char* title, const char* instruction, char** key_field, int id);

// The edited configuration's key texts; a set marks the configuration
// changed when the text differs.
const char* get_showmenu_key();
const char* get_unzoom_key();
void set_showmenu_key(const char* text);
void set_unzoom_key(const char* text);
