// The message dialog (a queue of messages shown one after another) and the
// yes/no question dialogs.
#pragma once

#include <X11/Intrinsic.h>

// Motif dialog types and the style callers use.
enum : int { MSG_ERROR_TYPE = 1, MSG_INFO_TYPE = 2, MSG_WARNING_TYPE = 5 };
enum : int { MSG_STYLE_MODAL = 2 };

Widget show_message(Widget parent, int type, int style, const char* text);

using answer_fn = void (*)();
// Each question keeps its own answers and is destroyed once answered.
Widget ask_question(Widget parent, const char* text, answer_fn yes, answer_fn no);

// Messages shown or waiting (tests).
int shown_message_count();
