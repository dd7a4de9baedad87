// The entries of search replies as a client reads them: the strings of a
// classic reply's text, and the packed entries of a FAST_FIND reply checked
// against the packing limits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// One entry of a search reply.
struct found_entry {
    std::vector<std::string> names;  // the zero-terminated strings of its text
    std::uint32_t position = 0;
    std::uint8_t attr = 0;
    std::uint32_t size = 0;
    std::uint16_t mode = 0;
};

inline std::vector<std::string> strings_of(const std::uint8_t* p, std::size_t n)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = strnlen(reinterpret_cast<const char*>(p + i), n - i);
        if (len == 0 && i + 1 >= n)
            break;
        out.emplace_back(reinterpret_cast<const char*>(p + i), len);
        i += len + 1;
    }
    while (!out.empty() && out.back().empty())
        out.pop_back();  // the padding of a packed entry
    return out;
}

// At most 8 entries in at most 1,024 bytes, each 17 bytes of status and its
// names, its length a multiple of 4.
inline std::vector<found_entry> packed_entries(const std::uint8_t* text, std::size_t n)
{
    std::vector<found_entry> out;
    EXPECT_LE(n, 1024u);
    std::size_t i = 0;
    while (i + 17 <= n) {
        std::uint16_t len;
        std::memcpy(&len, text + i, 2);
        EXPECT_EQ(len % 4, 0) << "entry lengths are multiples of 4";
        if (len < 17 || i + len > n) {
            ADD_FAILURE() << "entry length " << len << " at " << i;
            break;
        }
        found_entry e;
        std::memcpy(&e.mode, text + i + 2, 2);
        std::memcpy(&e.position, text + i + 4, 4);
        std::memcpy(&e.size, text + i + 12, 4);
        e.attr = text[i + 16];
        e.names = strings_of(text + i + 17, len - 17);
        out.push_back(e);
        i += len;
    }
    EXPECT_EQ(i, n);
    EXPECT_LE(out.size(), 8u);
    return out;
}
