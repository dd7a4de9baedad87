// Code-set tables and code-set conversion through 16-bit code points.
//
// A table converts a code set's bytes to code points ("input") and code
// points back to bytes ("output"). Tables come from <name>.ctb files found
// along CTBPATH, from a converter library named in the index file dll_xref,
// or are the built-in UTF-8 table.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

using ucs2 = std::uint16_t;

// (code-point buffer, capacity, bytes, byte count) -> code points written
using ctb_convert_in_fn = int (*)(ucs2*, int, const unsigned char*, int);
// (byte buffer, size, code points, count) -> bytes written
using ctb_convert_out_fn = int (*)(unsigned char*, int, const ucs2*, int);

struct ctb_input_subtable {
    std::uint16_t flags;
    std::uint8_t first, last;    // first bytes covered
    std::uint8_t first2, last2;  // second bytes covered (matrix)
    std::uint16_t add;
    std::span<const std::uint8_t> data;  // checked against the flags at load time
};

struct ctb_output_subtable {
    std::uint16_t flags;
    std::uint16_t first, last;
    std::uint16_t add;
    std::uint32_t entries;  // number of entries in data
    std::span<const std::uint8_t> data;
};

enum : std::uint32_t { CTB_MULTIBYTE = 0x1 };

struct ctb_table {
    ctb_table() = default;
    ctb_table(const ctb_table&) = delete;  // the spans point into this object's image
    ctb_table& operator=(const ctb_table&) = delete;

    char tag[4]{};  // "CTB" while valid
    std::vector<ctb_input_subtable> input;
    std::vector<ctb_output_subtable> output;
    std::span<const std::uint8_t> subst;  // substitution block, or empty
    std::uint16_t default_code = 0;
    ctb_convert_in_fn convert_in = nullptr;
    ctb_convert_out_fn convert_out = nullptr;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> image;  // the file's bytes; the spans point into it
};

// Error codes of ctb_errno.
enum : int {
    CTB_NOT_FOUND = -1,   // no table file, no index entry, no index file
    CTB_BAD_TABLE = -2,   // bad name, short or damaged file, invalid object; byte not covered
    CTB_NO_TABLE = -3,    // no table selected for a conversion
    CTB_NO_ROOM = -4,     // output full, negative size, no memory, library not loadable
    CTB_NO_MAPPING = -5,  // strict mode without exact mapping; invalid UTF-8
    CTB_TRUNCATED = -6,   // input ends inside a two-byte sequence
};

// Conversion modes of ctb_set_options.
enum : std::uint16_t {
    CTB_MODE_NO_MULTI = 0x1,
    CTB_MODE_STRICT = 0x2,
    CTB_MODE_USER_CHAR = 0x4,
    CTB_MODE_UPPER = 0x8,
    CTB_MODE_LOWER = 0x10,
};

extern int ctb_errno;

extern ctb_table* ctb_input_table;
extern ctb_table* ctb_output_table;
extern int ctb_input_table_is_multibyte;
extern int ctb_output_table_is_multibyte;
extern std::uint16_t ctb_mode;
extern std::uint16_t ctb_user_char;
extern std::uint16_t ctb_country;

extern std::uint32_t ctb_input_bytes_processed;
extern std::uint32_t ctb_output_bytes_processed;
extern std::uint32_t ctb_exact_translations;
extern std::uint32_t ctb_multiple_translations;
extern std::uint32_t ctb_best_single_translations;
extern std::uint32_t ctb_user_default_translations;

// Tables (loading and release).
ctb_table* ctb_get_table(const char* name, const char* default_path);
int ctb_release_table(ctb_table* table);
ctb_table* ctb_get_utf8_table();
ctb_table* ctb_get_dl_lib(const char* name);
int ctb_byteorder();
// Is `table` a live table object? (Never reads through a released pointer.)
bool ctb_table_is_valid(const ctb_table* table);
// A name that stands for the built-in UTF-8 table ("UTF-8" anywhere, or utf8/utf-8 in any case).
bool ctb_is_utf8_name(const char* name);

// One index line of dll_xref.
struct ctb_dl_record {
    char table[64];
    char library[64];
    char convert_in[32];
    char convert_out[32];
    char errno_ptr[32];
    char bytes_ptr[32];
};
static_assert(sizeof(ctb_dl_record) == 256);
// `dirs` is a writable copy of the directory list, cut to the directory that held the index.
int lookup_dl_lib(const char* name, char* dirs, ctb_dl_record* record);

// Conversion.
int ctb_set_tables(ctb_table* output, ctb_table* input);
int ctb_set_options(std::uint16_t mode, std::uint16_t user_char, std::uint16_t country);
int ctb_convert_in(ucs2* out, int capacity, const unsigned char* in, int count);
int ctb_convert_out(unsigned char* out, int size, const ucs2* in, int count);
int ctb_translate_string(unsigned char* out, int size, const unsigned char* in);
void ctb_set_translate_buffer(ucs2* buffer, int length);
int ctb_translate_buffer(unsigned char* out, int size, const unsigned char* in, int count);
int utf82ucs(ucs2* out, int capacity, const unsigned char* in, int count);
int ucs2utf8(unsigned char* out, int size, const ucs2* in, int count);

// 16-bit strings and case.
int ctb_strlen(const ucs2* s);
ucs2* ctb_strcpy(ucs2* dst, const ucs2* src);
const ucs2* ctb_strchr(const ucs2* s, ucs2 c);
const ucs2* ctb_strrchr(const ucs2* s, ucs2 c);
int ctb_strspn(const ucs2* s, const ucs2* set);
int ctb_isupper(ucs2 c);
int ctb_islower(ucs2 c);
ucs2 ctb_toupper(ucs2 c);
ucs2 ctb_tolower(ucs2 c);
int ctb_nocase_cmp(ucs2 a, ucs2 b);
