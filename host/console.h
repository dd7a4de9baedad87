// The console's keyboard mode. On a Linux VT these are its own ioctls; any
// other descriptor (a pty, a pipe) is no console and the calls fail.
#pragma once

namespace host {

// The keyboard modes of the system's console. A Linux VT that runs Unicode
// translates keys as the system's translated mode does.
enum class kb_mode { raw, xlate, medium_raw, unicode, off };

// The mode of the console on `fd`: 0, or -1 with errno (ENOTTY or EINVAL for
// a descriptor that is no console).
int console_get_kbmode(int fd, kb_mode* mode);
int console_set_kbmode(int fd, kb_mode mode);

// The console's display type as a screen letter: a Linux VT answers as a VGA
// ('v'); a descriptor that is no console gives 't'.
char console_disptype(int fd);

} // namespace host
