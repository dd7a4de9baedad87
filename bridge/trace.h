// Trace lines of the dos program: to the log stream under the trace bit.
#pragma once

#include "kelvo/program.h"

#include <cstdio>

constexpr std::uint32_t DOS_TRACE_BIT = 0x1000;

#define DOS_TRACE(...)                                       \
    do {                                                     \
        if (logFile && (dbgEnable & DOS_TRACE_BIT)) {        \
            std::fprintf(logFile, __VA_ARGS__);              \
            std::fflush(logFile);                            \
        }                                                    \
    } while (0)
