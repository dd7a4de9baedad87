// The configuration list: the first window without arguments.
#pragma once

#include <X11/Intrinsic.h>

Widget create_config_list(Widget parent);
// The configuration name of a list entry (the fixed entries give their own text).
const char* strip_personal_prefix(const char* entry);
