// Catalogue texts with English defaults, shared by every table of codes.
#include "kelvo/msgtext.h"

#include "kelvo/printmsg.h"
#include "kelvo/txd.h"

#include <cstdio>
#include <cstring>

namespace {

// The program's catalogue, opened on first use by the message printer.
const char* builtin_catalogue_lookup(const char* key, int* err)
{
    open_message_file();
    // A failed push returns without a pop, which keeps the domain stack balanced.
    if (txd_push_domain(kelvo_library_domain) != 0) {
        *err = txd_errno;
        return nullptr;
    }
    const char* text = txd_get_message(key, nullptr);
    *err = txd_errno;
    // The error code is saved before this call, which could change txd_errno.
    txd_pop_domain();
    return *err == 0 ? text : nullptr;
}

catalogue_lookup_fn catalogue_lookup = builtin_catalogue_lookup;

} // namespace

void set_catalogue_lookup(catalogue_lookup_fn fn)
{
    // Null restores the built-in lookup, so the pointer is never null when get_msg_text calls it.
    catalogue_lookup = fn ? fn : builtin_catalogue_lookup;
}

const char* get_msg_text(const char* key, const char* english)
{
    int err = 0;
    const char* text = catalogue_lookup(key ? key : "", &err);
    // A failed lookup is reported on stderr, and the caller gets its own English text back.
    if (!text || err != 0) {
        std::fprintf(stderr, "txd_get_message %s txd_errno=%d\n", key ? key : "", err);
        return english;
    }
    return text;
}

const char* code_text_lookup(const code_text* table, int count, int code, char* buffer)
{
    // Codes outside the table use row 0, so the table needs at least one row.
    if (code < 0 || code >= count)
        code = 0;
    const char* text = get_msg_text(table[code].name, table[code].english);
    // The buffer must hold code_text_size bytes; longer text is cut.
    std::snprintf(buffer, code_text_size, "%s", text ? text : "");
    return buffer;
}
