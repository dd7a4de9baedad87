// Process-wide state of the configuration program and the start-up.
#pragma once

#include <X11/Intrinsic.h>

// argv[0] as given: kept for restarts and as the program's name in messages.
extern const char* program_path;
extern int is_root;            // the real user is root
extern XtAppContext app_context;
extern Widget toplevel;        // the application shell, never realized
extern int startup_fatal;      // the next OK on the message dialog ends with 1
extern int install_request;    // 1 after "-a dos", 2 after "-a win"

// Close help and end the program.
[[noreturn]] void exit_program(int status);

// Replace the program by a fresh copy of itself, optionally on a
// configuration; returns only when the exec failed.
void restart_program(const char* config_name = nullptr);

// The start-up of main: everything up to the main loop, which it enters.
// Returns only for the exit statuses it decides itself (never 0 in practice).
int sessconf_main(int argc, char** argv);

// The answers of the installation question.
void answer_install_yes();
void answer_install_no();

// The main dialog for an option text (a personal configuration, or one of
// the list's two fixed entries); nullptr when nothing was opened here.
Widget create_maindialog(Widget parent, const char* option_text);
// The installation dialogs: until they exist each shows GUI_INTERNAL_ERROR,
// sets startup_fatal and returns nullptr.
Widget create_loadWinCDdialog(Widget parent);
Widget startWindowsInstall(Widget parent);
// The main dialog's window-size limits (KELVO_MIN/MAX_WINDOWS_*), read at start-up.
void get_window_limits();
// Save the main dialog's values under `name`; returns only on failure.
void save_config(const char* name);
// The resize dialog's OK: the chosen custom Windows window size, clamped to
// the window-size limits.
void set_windows_size(int width, int height);
// The configuration in the main dialog now differs from its file.
void mark_config_changed();
