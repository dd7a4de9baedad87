// The dos program.
#include "launcher/dos.h"
#include "kelvo/program.h"

// Defines the program's name and logging globals and runs dos_main().
const char* progName = "dos";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

int main(int argc, char** argv, char** envp)
{
    return dos_main(argc, argv, envp);
}
