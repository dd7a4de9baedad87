// The device token editor "tokendialog": the five token classes, their
// token menus and field frames, and New, Delete, Undo, Save, Save As, Close
// and Help. Tokens are read when the dialog opens and written one at a time
// on Save only. Everybody may look; only root may change anything.
#pragma once

#include <X11/Intrinsic.h>

// Opens the editor (a new dialog under `parent`, else the top-level widget;
// an editor opened before is destroyed). The one entry point for the main
// dialog and the System-Wide Administration dialog. Returns the dialog.
Widget create_tokendialog(Widget parent);

// The editor now open, nullptr when none.
Widget tokendialog_widget();

// Create Virtual Disk Volume...: opens the volume dialog for `path` in
// create mode and runs `done` when it ends (tests replace it).
using token_volume_fn = void (*)(Widget parent, const char* path, void (*done)());
extern token_volume_fn token_volume_dialog;

// The help topic Help shows: -1 for nothing.
int token_help_topic(int dev_class, int attach_type, bool has_token);
