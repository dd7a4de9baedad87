// The keyword table and its handlers (read mode 0, write mode 1).
#pragma once

#include "kelvo/config.h"

#include <cstdio>

enum : int { CFG_READ = 0, CFG_WRITE = 1 };

using cfg_handler = int (*)(int mode, session_config* cfg, const char* keyword, int id, char* value,
                            FILE* out);

struct cfg_keyword {
    const char* name;
    int id;
    cfg_handler handler;
};

// The keyword rows in write order, then the end row (empty name, id 46).
extern const cfg_keyword cfg_keyword_table[];
extern const int cfg_keyword_count;   // rows before the end row

// Writes "keyword=text\n": 0, or 1 (only "keyword=" written) when the text
// cannot come back as the same value (it holds a newline, begins or ends
// with a blank, or the line would be longer than a reader takes).
int cfg_put_line(FILE* out, const char* keyword, const char* text);
// Does the text begin or end with a blank or tab (which the reader trims)?
bool cfg_blank_edged(const char* text);

// Longest line a reader takes, its newline included.
inline constexpr int cfg_line_max = 1024;
