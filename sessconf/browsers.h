// The file browser (a new file selection box per call, the chosen path
// checked by the box's file type mask) and the directory browser.
#pragma once

#include <X11/Intrinsic.h>

using browser_result_fn = void (*)(const char* path);
using browser_cancel_fn = void (*)();

Widget create_browser(Widget parent, browser_result_fn result, browser_cancel_fn cancel, const char* directory,
                      const char* selection);
Widget create_dirbrowser(Widget parent, browser_result_fn result, const char* directory);

// Path checks (they show their own error dialog over `parent`).
int check_file(Widget parent, const char* path, int flags);
int check_dir(Widget parent, const char* path);
char* expand_token_path(const char* path);
