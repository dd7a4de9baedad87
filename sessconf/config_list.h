// The configuration list: the first window without arguments.
#pragma once

#include <X11/Intrinsic.h>

Widget create_config_list(Widget parent);
// The list's form, kept so the main dialog can show the list again when its
// own restart fails (nullptr before the list is built).
extern Widget config_form;
// The configuration name of a list entry (the fixed entries give their own text).
const char* strip_personal_prefix(const char* entry);
