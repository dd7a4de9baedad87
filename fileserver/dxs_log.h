// Trace lines of the file server: written to the program log when one of the
// given mask bits is set.
#pragma once

#include "kelvo/log.h"
#include "kelvo/program.h"

#include <cstdint>

enum : std::uint32_t {
    DXS_LOG_TRACE = 0x1000,       // general trace
    DXS_LOG_FRAMES = 0x2,         // packet trace
    DXS_LOG_TEXT = 0x4,           // packet text dump
    DXS_LOG_HEADER = 0x20000,     // packet header fields
    DXS_LOG_DATA = 0x40000,       // data of reads and writes
    DXS_LOG_SEARCH = 0x80000,     // search and name-map replies
    DXS_LOG_DISPATCH = 0x400000,  // the request dispatcher
    DXS_LOG_ATTR = 0x20,          // DOS attributes
    DXS_LOG_NAMES = 0x1000000,    // name conversion
    DXS_LOG_TUNNEL = 0x2000000,   // tunnelling
};

#define DXS_LOG(bits, ...)                                                                         \
    do {                                                                                           \
        if (dbgEnable & (bits))                                                                    \
            log_printf(__VA_ARGS__);                                                               \
    } while (0)
