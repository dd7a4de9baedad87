// Globals and hooks that every program linking the runtime library defines.
#pragma once

#include <cstdint>
#include <cstdio>

extern const char* progName;        // %1 of every message, e.g. "dos"
extern FILE* logFile;               // the program's log; nullptr without one
extern std::uint32_t dbgEnable;     // the program's log mask; 0 without a log

void about_to_exit(const char* msg_id);  // first hook of a fatal message
void tovin_done();                       // last hook before the library ends the program
