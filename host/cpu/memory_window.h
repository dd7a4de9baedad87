// The size the CPU back end's shared-memory device gives a memory file: the
// next power of two from 64 KB, at most 1 GB. The back end extends the file
// to it, so that is what the file may come to hold.
#pragma once

#include <algorithm>
#include <cstdint>

namespace host {

inline std::uint32_t memory_window(std::uint32_t size)
{
    std::uint64_t w = 0x10000;
    while (w < size)
        w <<= 1;
    return std::uint32_t(std::min<std::uint64_t>(w, 0x40000000));
}

} // namespace host
