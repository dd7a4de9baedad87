// Texts of error codes and file headers, taken from the message catalogue
// with built-in English defaults.
#pragma once

// The catalogue domain of the configuration library's texts.
inline constexpr const char* kelvo_library_domain = "QRT.DXS.UNIX.TOVIN";

// The catalogue text of `key` in the library's domain, or `english` when the
// catalogue has none (a note "txd_get_message %s txd_errno=%d" then goes to
// the standard error stream).
const char* get_msg_text(const char* key, const char* english);

// One row of a table of error codes: the catalogue key (empty: none) and the
// English text. Row i describes code i.
struct code_text {
    const char* name;
    const char* english;
};

// Size of the static buffer each family of error texts owns.
inline constexpr int code_text_size = 256;

// The text of `code` in `table` (count rows) copied into `buffer`
// (code_text_size bytes), cut to 255 characters; a code outside the table is
// taken as 0. Returns `buffer`. Each family keeps its own table and buffer:
//     static char buf[code_text_size];
//     return code_text_lookup(my_table, my_count, code, buf);
const char* code_text_lookup(const code_text* table, int count, int code, char* buffer);

// How the catalogue is asked. The lookup gives the text of `key` in the
// library's domain or nullptr, and sets *err to the catalogue's error number.
// nullptr puts the built-in lookup back.
using catalogue_lookup_fn = const char* (*)(const char* key, int* err);
void set_catalogue_lookup(catalogue_lookup_fn fn);
