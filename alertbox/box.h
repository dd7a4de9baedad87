// The Motif message box.
#pragma once

#include "options.h"

#include <Xm/Xm.h>

// The message text as a compound string: the lines of `message_segments`,
// each followed by a separator where the text had a line break.
XmString buildStr(const char* text, bool wrapLines, FILE* debug = nullptr);

// A font list converted from its resource text by the toolkit's converter;
// nullptr when the conversion fails.
XmFontList string_to_fontlist(Widget w, const char* name);

// Build, centre and map the box under `parent`, and arm its time-outs.
// The program ends in the box's callbacks, with opts.exitVal.
Widget create_message_box(Widget parent, const alertbox_options& opts, const char* title);
