// Services of other parts of the server that the loop calls. Each default
// here is weak and gives the neutral answer; the module that implements the
// service replaces it.
#include "bridge/bridge.h"
#include "bridge/bxp.h"

#include "kelvo/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#define SEAM_LOG(...)                                        \
    do {                                                     \
        if (logFile && (dbgEnable & BXP_TRACE_FAIL)) {       \
            std::fprintf(logFile, __VA_ARGS__);              \
            std::fflush(logFile);                            \
        }                                                    \
    } while (0)

#define WEAK __attribute__((weak))


// No virtual COM ports yet: the port cannot be opened.
WEAK void comm_disconnect_reconnect(comm_switch_record* record)
{
    std::int16_t op;
    std::memcpy(&op, &record->operation, sizeof op);
    std::int16_t status = (op == 0 || op == 1) ? -11 : -10;
    std::int32_t err = ENOENT;
    std::memcpy(&record->status, &status, sizeof status);
    std::memcpy(&record->err, &err, sizeof err);
}
