// Messages by catalogue id.
#pragma once

#include <cstdio>

// Message flags.
enum : unsigned {
    MSG_FATAL = 0x1,     // run about_to_exit, print, end with status 10
    MSG_X_ONLY = 0x2,    // only in X mode; otherwise to the log alone
    MSG_WAIT = 0x4,      // wait for the user
    MSG_TYPE = 0x8,      // message type in bits 12-15
    MSG_TIMEOUT = 0x10,  // time-out in seconds in bits 16-23
};

extern int use_X;

// Print message `id` on `stream` (or in a message box in X mode). `format` is
// nullptr or a run of printf conversions describing the arguments that follow.
void printmsg(const char* id, unsigned flags, FILE* stream, const char* format = nullptr, ...);
