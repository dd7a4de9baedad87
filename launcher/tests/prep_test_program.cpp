// Program globals of the session-preparation tests: a fatal message's id is
// written to fatal_id_fd, so a test sees which message ended a child.
#include "kelvo/program.h"

#include <unistd.h>

#include <cstring>

const char* progName = "dos";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;
int fatal_id_fd = -1;

void about_to_exit(const char* id)
{
    if (fatal_id_fd >= 0 && id) {
        if (write(fatal_id_fd, id, std::strlen(id)) < 0) {
        }
    }
}

void tovin_done() {}
