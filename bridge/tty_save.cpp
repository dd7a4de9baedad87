/*
 * Keeps one process-wide copy of the terminal modes, read from descriptor 0 or else 1, and
 * remembers that descriptor so that restoring writes to the same one.
 */
#include "bridge/tty_save.h"

#include "kelvo/printmsg.h"

#include <cerrno>
#include <cstdio>

namespace {

bool tried = false;
bool saved = false;
int tty_fd = 0;
termios modes{};

int get_modes(int fd, termios* t)
{
    int r;
    do
        r = tcgetattr(fd, t);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

void save_tty()
{
    if (tried)
        return;
    // Set before the attempt, so a later call neither retries nor overwrites the modes already
    // saved.
    tried = true;
    tty_fd = 0;
    if (get_modes(0, &modes) == 0) {
        saved = true;
        return;
    }
    tty_fd = 1;
    if (get_modes(1, &modes) == 0) {
        saved = true;
        return;
    }
    printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", "stdin/stdout");
}

void restore_stdio_tty()
{
    if (!saved)
        return;
    int r;
    do
        r = tcsetattr(tty_fd, TCSAFLUSH, &modes);
    while (r < 0 && errno == EINTR);
}

int tty_descriptor() { return tty_fd; }

const termios* saved_tty_modes() { return saved ? &modes : nullptr; }
