// Catalogue texts with English defaults, shared by every table of codes.
#include "kelvo/msgtext.h"

#include <cstdio>
#include <cstring>

namespace {

// The catalogue module's error number for "no catalogue file is open".
constexpr int txd_no_file_open = -4;

// Until the catalogue reader is linked in, no text is found and every
// caller gets its English default.
const char* builtin_catalogue_lookup(const char*, int* err)
{
    *err = txd_no_file_open;
    return nullptr;
}

catalogue_lookup_fn catalogue_lookup = builtin_catalogue_lookup;

} // namespace

void set_catalogue_lookup(catalogue_lookup_fn fn)
{
    catalogue_lookup = fn ? fn : builtin_catalogue_lookup;
}

const char* get_msg_text(const char* key, const char* english)
{
    int err = 0;
    const char* text = catalogue_lookup(key ? key : "", &err);
    if (!text || err != 0) {
        std::fprintf(stderr, "txd_get_message %s txd_errno=%d\n", key ? key : "", err);
        return english;
    }
    return text;
}

const char* code_text_lookup(const code_text* table, int count, int code, char* buffer)
{
    if (code < 0 || code >= count)
        code = 0;
    const char* text = get_msg_text(table[code].name, table[code].english);
    std::snprintf(buffer, code_text_size, "%s", text ? text : "");
    return buffer;
}
