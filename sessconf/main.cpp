// sessconf: the configuration program.
#include "sessconf.h"

#include "kelvo/program.h"

const char* progName = "sessconf";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

// A fatal runtime message ends the program without clean-up of its own.
void about_to_exit(const char*) {}
void tovin_done() {}

int main(int argc, char** argv) { return sessconf_main(argc, argv); }
