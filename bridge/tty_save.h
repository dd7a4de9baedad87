// The user's terminal modes as the session found them: saved once before the
// launcher changes them, put back at the session's end.
#pragma once

#include <termios.h>

// Once per process: the modes of descriptor 0, else of descriptor 1; when
// neither is a terminal the session cannot run (fatal INIT_FAIL).
void save_tty();
// Puts the saved modes back on the descriptor they came from (flushing pending
// input); nothing when none were saved.
void restore_stdio_tty();

// The terminal descriptor save_tty chose (0 or 1), and the saved modes;
// nullptr before save_tty has saved any.
int tty_descriptor();
const termios* saved_tty_modes();
