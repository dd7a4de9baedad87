// The help-viewer library the configuration program calls: a volume is a
// directory <help_dir>/<volume> of <topic>.html files; a topic is shown in a
// window of its own titled with the topic, its text without the tags.
#pragma once

#include <X11/Intrinsic.h>

#include <string>

struct help_volume;
using HelpHandle = help_volume*;
using HelpBusyProc = void (*)(int busy);
using HelpErrorProc = void (*)(const char* text);

// 0 and a handle when the volume's directory exists, else -1.
int HelpOpen(HelpHandle* handle, Widget toplevel, const char* volume, HelpBusyProc busy, HelpErrorProc error);
// Show `topic_file` ("<topic>.html"): busy(1), the window is mapped, and
// busy(0) once the server has mapped it. A missing topic is reported to the
// error procedure (non-zero result).
int HelpDisplay(HelpHandle handle, int x, int y, const char* topic_file);
int HelpClose(HelpHandle handle);

// The text of an HTML page as the viewer shows it: tags left out, the
// entities &lt; &gt; &amp; &quot; and &nbsp; replaced.
std::string help_plain_text(const std::string& html);
