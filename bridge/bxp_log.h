// Trace lines of the server loop and the packet transport: written to the
// program log, and flushed at once, when one of the given mask bits is set.
#pragma once

#include "kelvo/program.h"

#include <cstdio>

#define BXP_LOG(bit, ...)                                    \
    do {                                                     \
        if (logFile && (dbgEnable & (bit))) {                \
            std::fprintf(logFile, __VA_ARGS__);              \
            std::fflush(logFile);                            \
        }                                                    \
    } while (0)
