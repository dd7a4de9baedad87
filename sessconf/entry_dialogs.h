// The range dialog (a hexadecimal lower and upper bound within limits) and
// the one-word prompt, each built once per process and shared by the token
// lists, Save As of the token dialog and the VPI device entry.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdint>

// Returns true to let the dialog close, false to keep it open.
using entry_done_fn = bool (*)(void* user_data, const char* text);
using entry_cancel_fn = void (*)(void* user_data);

Widget create_rangedialog(Widget parent, const char* label_text, std::uint32_t lower_limit,
                          std::uint32_t upper_limit, entry_done_fn done, void* user_data);
Widget create_prompt(Widget parent, const char* label_text, entry_done_fn done, void* user_data,
                     entry_cancel_fn cancel);

// The dialogs once built (nullptr before); the prompt is also the parent of
// the token lists' entry errors.
Widget rangedialog_widget();
Widget prompt_widget();

// OK of each dialog, as its button runs it (the X tests drive the buttons).
void rangeOk(Widget, XtPointer, XtPointer);
void promptOk(Widget, XtPointer, XtPointer);
