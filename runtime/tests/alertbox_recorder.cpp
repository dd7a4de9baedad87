// Stands in for alertbox in the printer's tests. Writes its arguments,
// NUL-separated, to $KELVO_BOX_RECORD and exits with its "-x" value, as the
// real box does. With $KELVO_BOX_KILL_PID it first kills that process and
// waits until it has ended (it stays a zombie of the test), so that a child of
// the caller ends while the box runs.
#include "host/pidfd.h"
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (const char* p = std::getenv("KELVO_BOX_KILL_PID")) {
        int fd = host::pidfd_open(std::atoi(p));
        if (fd >= 0 && host::pidfd_send_signal(fd, SIGKILL) == 0) {
            struct pollfd pf = {fd, POLLIN, 0};
            while (poll(&pf, 1, -1) < 0) {
            }
        }
    }
    int exitval = 0;
    const char* rec = std::getenv("KELVO_BOX_RECORD");
    std::FILE* f = rec ? std::fopen(rec, "w") : nullptr;
    for (int i = 0; i < argc; ++i) {
        if (f)
            std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
        if (std::strcmp(argv[i], "-x") == 0 && i + 1 < argc)
            exitval = std::atoi(argv[i + 1]);
    }
    if (f)
        std::fclose(f);
    return exitval;
}
