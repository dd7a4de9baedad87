// The message catalogue: binary catalogue files, hierarchical message names
// resolved through a stack of current domains, and the positional formatter.
//
// Catalogue file (little-endian, decoded byte by byte):
//   header (40 bytes): magic "TXD\0", root name (29, NUL-terminated), root
//   flags (bit 0: the root is a domain), i16 size and u32 offset of the root's
//   data. A domain's data is a table of entries {i8 length (9..127), u8 flags
//   (bit 0: domain), i16 size, u32 offset, NUL-terminated name}; a message's
//   data is its text without a NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo::txd_format {

constexpr std::size_t header_size = 40;
constexpr std::size_t magic_off = 0;
constexpr std::size_t root_name_off = 4;
constexpr std::size_t root_name_field = 29;   // holds at most 28 characters and a NUL
constexpr std::size_t root_flags_off = 33;
constexpr std::size_t root_size_off = 34;
constexpr std::size_t root_offset_off = 36;

constexpr std::size_t entry_fixed = 8;        // bytes before an entry's name
constexpr int entry_min_len = 9;
constexpr int entry_max_len = 127;
constexpr std::size_t entry_name_max = entry_max_len - entry_fixed - 1;  // 118 characters
constexpr int data_max_size = 32767;          // sizes are signed 16-bit
constexpr std::uint8_t flag_domain = 1;

// The header as it lies in the file, for writers; readers decode the bytes.
struct [[gnu::packed]] file_header {
    char magic[4];
    char root_name[29];
    std::uint8_t root_flags;
    std::int16_t root_size;
    std::uint32_t root_offset;
};
static_assert(sizeof(file_header) == header_size);
static_assert(offsetof(file_header, root_name) == root_name_off);
static_assert(offsetof(file_header, root_flags) == root_flags_off);
static_assert(offsetof(file_header, root_size) == root_size_off);
static_assert(offsetof(file_header, root_offset) == root_offset_off);

struct [[gnu::packed]] entry_head {
    std::int8_t length;
    std::uint8_t flags;
    std::int16_t size;
    std::uint32_t offset;
};
static_assert(sizeof(entry_head) == entry_fixed);
static_assert(offsetof(entry_head, size) == 2);
static_assert(offsetof(entry_head, offset) == 4);

} // namespace kelvo::txd_format

// Error codes in txd_errno.
enum : int {
    TXD_ENOMEM = -1,     // no memory, or a domain name plus token longer than 254 characters
    TXD_ENOFILE = -2,    // no catalogue file could be opened; closing an unknown file
    TXD_EREAD = -3,      // read error, short read, or no "TXD" magic
    TXD_ENOTOPEN = -4,   // no catalogue file is open
    TXD_ENOTFOUND = -5,  // name not found, null or empty, or a domain where a message was wanted
    TXD_ETOOSMALL = -6,  // the caller's output buffer is too small
};

extern int txd_errno;
extern int txd_message_length;

// Open the first file that `tmpl` yields for `name` and `language` (see the
// path search in txd.cpp); the descriptor, or -1 with txd_errno.
int txd_open_thisfile(const char* name, const char* language, const char* tmpl);
// As above with LANG and NLSPATH from the environment and the defaults as fallbacks.
int txd_open_file(const char* name, const char* dflt_language, const char* dflt_tmpl);
// Unlink and close a file and every domain record that came from it; 0 or -1 (-2).
int txd_close_file(int fd);

int txd_push_domain(const char* name);
void txd_pop_domain();
int txd_fast_domain(const char* name);

// The text of `token` (relative to the current domain) in the shared buffer,
// valid until the next lookup; `dflt` when it cannot be had.
const char* txd_get_message(const char* token, const char* dflt);
// A fresh heap copy (free() it) of the text, or of `dflt`; null only when
// `dflt` is null and the token is not found, or memory runs out.
char* txd_get_message_copy(const char* token, const char* dflt);
char* txd_get_message_internal(const char* token, int copy);

struct txd_file;
// 1 the token is a domain, 0 a message, -1 not found or error (txd_errno).
int txd_find_token(const char* token, txd_file** file, std::uint32_t* offset, std::int32_t* size);
// Scan a domain table for `name`: 1 domain, 0 message, -1 not found (-5).
int txd_scan_domain(const unsigned char* table, std::size_t size, const char* name,
                    std::uint32_t* offset, std::int32_t* size_out);
char* txd_get_buffer(std::size_t size);
// 0 on a little-endian host, 1 on a big-endian one. The reader decodes every
// number byte by byte, so no table is ever swapped in place.
int txd_byteorder();

// Kinds of formatter arguments.
enum class txd_arg_kind : std::uint8_t { none, int32, int64, dbl, str };

struct txd_arg {
    txd_arg_kind kind = txd_arg_kind::none;
    std::int64_t i = 0;
    double d = 0;
    const char* s = nullptr;
};

// One conversion item of a format: "%" flags width precision length letter.
// Items that are not well formed, "%n", "*" widths, or a length that does not
// fit the letter are invalid and take no argument.
struct txd_item {
    std::size_t len = 0;           // characters of the item in the format
    char letter = 0;               // its last character
    txd_arg_kind kind = txd_arg_kind::none;  // none: invalid
    bool long_long = false;        // "ll": the argument is a long long, else a long (int64 items)
};
// The item that starts at `p` (which points at a '%').
txd_item txd_parse_item(const char* p);

// Fill the placeholders %1..%9 of `tmpl` with the items of `format`
// converted from `args`. `out` null: the module's result buffer (valid until
// the next call). Otherwise at most size - 1 characters and a NUL are written;
// a text that does not fit gives "" with txd_errno -6.
const char* txd_format_string_args(char* out, std::size_t size, const char* tmpl,
                                   const char* format, const txd_arg* args, std::size_t nargs);
// The same with C arguments, taken by each item's type: int for d i o u x X c
// (long for l, long long for ll), double for e f g E G, a string for s.
const char* txd_format_string(char* out, std::size_t size, const char* tmpl,
                              const char* format, ...);

// Tests only: close every file and forget every domain.
void txd_reset();
