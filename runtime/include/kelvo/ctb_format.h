// On-disk layout of the code-set table files (<name>.ctb), shared by the
// loader and the build-time generator. All numbers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvo::ctbfile {

inline constexpr char magic[4] = {'C', 'T', 'B', '\0'};

// Input sub-table flags (bytes to code points).
enum : std::uint16_t {
    in_linear = 0x1,  // code point = byte (or first*256+second with in_matrix) + add
    in_matrix = 0x2,  // two bytes: a matrix, one row per second byte
    in_list = 0x4,    // two bytes: a list of {second byte, code point}
};

// Output sub-table flags (code points to bytes).
enum : std::uint16_t {
    out_linear = 0x1,     // byte = code point + add
    out_two_byte = 0x2,   // with out_linear: two bytes, high first
    out_wide = 0x4,       // four-byte entries
    out_high_half = 0x8,  // only code points whose bit 7 is set
    out_low_half = 0x10,  // only code points whose bit 7 is clear
};

// Output entry flags.
enum : std::uint8_t {
    entry_two_bytes = 0x1,  // wide entries: the result is bytes 2 and 3
    entry_subst = 0x2,      // a multi-byte substitute is in the substitution block
    entry_inexact = 0x4,    // no exact mapping: the byte is the best single substitute
};

#pragma pack(push, 1)
struct header {
    char magic[4];
    std::uint16_t input_count;
    std::uint16_t output_count;
    std::uint32_t subst_offset;
    std::int16_t subst_size;
    std::uint16_t default_code;
};

struct input_desc {
    std::uint32_t offset;
    std::uint16_t flags;
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t first2;  // in_matrix: first second byte; in_list: low byte of the list size
    std::uint8_t last2;   // in_matrix: last second byte; in_list: high byte of the list size
    std::uint16_t add;
    std::uint32_t reserved;
};

struct output_desc {
    std::uint32_t offset;
    std::uint16_t flags;
    std::uint16_t first;
    std::uint16_t last;
    std::uint16_t add;
    std::uint32_t reserved;
};

struct list_entry {
    std::uint8_t second;
    std::uint8_t reserved;
    std::uint16_t code;
};

struct out_entry {
    std::uint8_t flags;
    std::uint8_t byte;
};

struct out_wide_entry {
    std::uint8_t flags;
    std::uint8_t byte;
    std::uint8_t first;
    std::uint8_t second;
};

// Followed by `count` bytes; `length` is the whole entry.
struct subst_entry {
    std::uint16_t code;
    std::uint8_t length;
    std::uint8_t count;
};
#pragma pack(pop)

static_assert(sizeof(header) == 16);
static_assert(offsetof(header, input_count) == 4);
static_assert(offsetof(header, output_count) == 6);
static_assert(offsetof(header, subst_offset) == 8);
static_assert(offsetof(header, subst_size) == 12);
static_assert(offsetof(header, default_code) == 14);
static_assert(sizeof(input_desc) == 16);
static_assert(offsetof(input_desc, flags) == 4);
static_assert(offsetof(input_desc, first) == 6);
static_assert(offsetof(input_desc, last) == 7);
static_assert(offsetof(input_desc, first2) == 8);
static_assert(offsetof(input_desc, add) == 10);
static_assert(offsetof(input_desc, reserved) == 12);
static_assert(sizeof(output_desc) == 16 && sizeof(output_desc) == sizeof(input_desc));
static_assert(offsetof(output_desc, flags) == 4);
static_assert(offsetof(output_desc, first) == 6);
static_assert(offsetof(output_desc, last) == 8);
static_assert(offsetof(output_desc, add) == 10);
static_assert(offsetof(output_desc, reserved) == 12);
static_assert(sizeof(list_entry) == 4 && offsetof(list_entry, code) == 2);
static_assert(sizeof(out_entry) == 2);
static_assert(sizeof(out_wide_entry) == 4 && offsetof(out_wide_entry, first) == 2);
static_assert(sizeof(subst_entry) == 4 && offsetof(subst_entry, count) == 3);

// Little-endian access, whatever the host's order.
inline std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

// Number of output entries of a table sub-table covering first..last: index(last) + 1.
// With a half flag each further block of 256 code points holds 128 entries.
inline long output_index(std::uint16_t flags, std::uint16_t first, std::uint16_t c)
{
    if ((flags & (out_high_half | out_low_half)) && (c >> 8) != (first >> 8))
        return long((c >> 8) - (first >> 8)) * 128 + (long(c & 0xFF) - long(first & 0xFF));
    return long(c) - long(first);
}

} // namespace kelvo::ctbfile
