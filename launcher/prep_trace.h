// Trace lines of the session preparation, written with log_printf under a
// log mask.
#pragma once

#include "kelvo/log.h"
#include "kelvo/program.h"

#include <cstdint>

constexpr std::uint32_t PT_TRACE = 0x1000;   // the trace bit
constexpr std::uint32_t PT_DRIVES = 0x2000;  // drive table and locks
constexpr std::uint32_t PT_DRIVENUM = 0x8;   // current-drive changes
constexpr std::uint32_t PT_ANY = 0xffffffffu;

#define PTRACE(mask, ...)                                    \
    do {                                                     \
        if (logFile && (dbgEnable & (mask)))                 \
            log_printf(__VA_ARGS__);                         \
    } while (0)

// strdup, or the fatal INTERNAL_ERR when memory runs out.
char* copy_or_die(const char* s);
