// Program globals and hooks for unit-test binaries.
#include "kelvo/program.h"

const char* progName = "kelvotest";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

void about_to_exit(const char*) {}
void tovin_done() {}
