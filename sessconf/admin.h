// The system-wide administration and installation dialogs: startup file
// editing, the administration dialog, the volume and DOS image dialogs,
// the personal Windows setup and the Load Windows CD dialog.
#pragma once

#include <X11/Intrinsic.h>

#include <string>

// Startup files: kinds 1 system-wide AUTOEXEC.BAT, 2 personal AUTOEXEC.BAT,
// 3 system-wide CONFIG.SYS, 4 personal CONFIG.SYS, 5 the path given.
void editStartupFile(int kind, const char* path);
const std::string& current_startup_path();
int startup_file_usable(int kind);
void edit_file(Widget parent, int kind, const char* path);
void CreateFile();
Widget create_startupdialog(Widget parent);
// Editing children not yet ended (tests).
int running_editor_count();

Widget create_admindialog(Widget parent);
// The device token editor the administration's "devices" button opens.

using volume_done_fn = void (*)(int status);
Widget create_partdialog(Widget parent, const char* path, int mode, volume_done_fn completion);
Widget create_imagedialog(Widget parent);

Widget create_peradmdialog(Widget parent);
const char* getWindowsDir(const char* name);
int checkWindowsInstalled(Widget parent);
// Declared in sessconf.h as well: replaces the program by the installer's xterm.
Widget startWindowsInstall(Widget parent);

Widget create_loadWinCDdialog(Widget parent);
// The text field's text without leading blanks, malloc'd; nullptr when nothing remains.
char* getTrimmedText(Widget text_field);

// A template message box with the buttons named (nullptr: none): such a
// box makes only the buttons given when it is created.
struct dialog_spec;
Widget build_button_box(const dialog_spec& spec, const char* ok, const char* cancel, const char* help);

// Where the main dialog's pieces reach these dialogs (filled by the main
// dialog once it exists): the widget errors of the editors go over, and
// the configuration list form to show again when a dialog opened from the
// list closes (the list's OK remembers it).
Widget main_dialog_widget();
extern Widget remembered_list_form;
