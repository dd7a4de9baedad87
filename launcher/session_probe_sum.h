// The checksum the session probe prints for a disk request's data: CRC-32
// (the reflected 0xEDB88320 polynomial, as zlib and POSIX cksum -a crc32b
// compute it). Continue a sum by passing the previous result.
#pragma once

#include <cstddef>
#include <cstdint>

inline std::uint32_t probe_crc32(const void* data, std::size_t n, std::uint32_t sum = 0)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = ~sum;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
