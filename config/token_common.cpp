// Class tables, the error variable and small helpers of the token modules.
#include "token_internal.h"

#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

// Holds what the other token code builds on: the global error variable, the table that ties class
// numbers to index headers and file extensions, logging, and helpers for paths, line reading and
// name checks. Paths are built from kelvo::paths() on each call, so an overridden admin directory
// takes effect at once.
int adm_errno = 0;

namespace {

struct class_entry {
    const char* header;
    const char* extension;
};

// The class number is the row index, so reordering rows would give classes the wrong header and
// extension.
constexpr class_entry class_table[ADM_CLASS_COUNT] = {
    {"$PRINTER", "prt"}, {"$COM1", "cm1"}, {"$COM2", "cm2"}, {"$CUSTOM", "cst"},
    {"$DOSDRIVE", "drv"}, {"$MOUSE", "mse"}, {"$EMS", "ems"},
};

} // namespace

const char* adm_class_header(int cls)
{
    return cls >= 0 && cls < ADM_CLASS_COUNT ? class_table[cls].header : nullptr;
}

const char* adm_class_extension(int cls)
{
    return cls >= 0 && cls < ADM_CLASS_COUNT ? class_table[cls].extension : nullptr;
}

namespace kelvo::adm {

void log_error(const char* source, int line, const char* format, ...)
{
    if (!logFile)
        return;
    std::fprintf(logFile, "Error in %s at %d:", source, line);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
    std::fflush(logFile);
}

std::string admin_path(const char* name)
{
    std::string p = kelvo::paths().admin_dir;
    p += '/';
    p += name;
    return p;
}

std::string index_path() { return admin_path("tokens"); }
std::string new_index_path() { return admin_path(".tokens"); }


FILE* open_regular_stream(const char* path)
{
    int fd = cfg_open_regular(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) {
        // close() may change errno, so the fdopen error is saved for the caller.
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool read_line(FILE* f, std::string& line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        line += static_cast<char>(c);
    }
    // A last line without a line break still counts as a line; false means that nothing was left
    // to read.
    return any;
}

int header_class(const char* line)
{
    for (int c = 0; c < ADM_CLASS_COUNT; ++c)
        if (std::strcmp(line, class_table[c].header) == 0)
            return c;
    return -1;
}

bool valid_token_name(const char* token)
{
    if (!token || !*token)
        return false;
    for (const char* p = token; *p; ++p) {
        char c = *p;
        // The colon is kept out because it separates the fields of an index line.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace kelvo::adm
