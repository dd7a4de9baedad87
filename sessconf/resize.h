// The Windows window-size dialog: an imitation of the session's window that
// the user resizes to pick the custom Windows window size.
#pragma once

#include <X11/Intrinsic.h>

Widget create_resize(Widget parent, int width, int height);
