// Command line of the message box.
#pragma once

#include <cstdio>
#include <string>

enum class message_type { information, warning, error };

// The box's option state; the defaults are those of a box without options.
struct alertbox_options {
    message_type msgtype = message_type::information;
    bool modal = false;       // -s
    bool wrapLines = true;    // cleared by -N
    int timeoutVal = 0;       // -O; below 1 means no time-out
    bool haveTitle = false;   // -T given
    char titleString[32] = {};// -T, cut to 31 bytes
    int exitVal = 0;          // -x
    bool debug = false;       // -D
    std::string msgStr;       // the first operand
};

// Read the options (getopt "mwesNO:T:x:D", stopping at the first operand).
// An unknown option or a missing option argument prints the usage line on
// `err` and parsing goes on.
alertbox_options parse_options(int argc, char** argv, FILE* err);

// The -D lines of the option state.
void print_debug(const alertbox_options& opts, FILE* out);

// Copy `text` into a 32-byte title buffer: at most 31 bytes, never ending in
// the middle of a multibyte character of the current locale.
void copy_title(char (&title)[32], const char* text);
