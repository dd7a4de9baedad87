// Shared helpers of the device-token modules.
#pragma once

#include "kelvo/cfg_strings.h"

#include "kelvo/tokens.h"

#include <cstdio>
#include <string>

namespace kelvo::adm {

// "Error in <source> at <line>:" and the reason, on the program's log.
void log_error(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// <admin dir>/<name>; the admin directory is the fixed installation path.
std::string admin_path(const char* name);
std::string index_path();        // <admin dir>/tokens
std::string new_index_path();    // <admin dir>/.tokens

// Skip leading blanks and tabs and cut trailing ones in place.

// A token file or the index opened for reading: regular files only, so a
// FIFO or directory in its place is an open failure (errno EINVAL), never a
// hang; nullptr with errno set.
FILE* open_regular_stream(const char* path);

// Read one whole line into `line` without its newline; false at end of file.
bool read_line(FILE* f, std::string& line);

// Class of an index header line ("$PRINTER"...), or -1.
int header_class(const char* line);

// Filled from the index look-ups: a copy of the line the token came from.
struct found_token {
    std::string token;
    std::string file;
    std::string description;
    int dev_class = -1;
};

// Tokens names use only A-Z, a-z, 0-9 and "-".
bool valid_token_name(const char* token);

} // namespace kelvo::adm

#define ADM_LOG(source, ...) ::kelvo::adm::log_error(source, __LINE__, __VA_ARGS__)
