// Temporary stand-in until the message printer and the log land.
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"

#include <cstdarg>
#include <cstdlib>

int use_X = 0;

// Prints the id alone; the format and its arguments are not used here. With MSG_FATAL set the call
// does not return.
void printmsg(const char* id, unsigned flags, FILE* stream, const char*, ...)
{
    if (flags & MSG_FATAL)
        about_to_exit(id);
    std::fprintf(stream ? stream : stderr, "%s: ERROR %s:\n", progName, id);
    if (flags & MSG_FATAL) {
        tovin_done();
        std::exit(10);
    }
}

void log_printf(const char* format, ...)
{
    // Without an open log file the message is dropped.
    if (!logFile)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
}
