// The STREAMS records a client hands a stream device of klvd: the I_STR
// and I_FLUSH ioctls, the strioctl and strbuf records as the driver reads
// them from the caller, and getmsg's results.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t I_FLUSH = ('S' << 8) | 05;
inline constexpr std::uint32_t I_STR = ('S' << 8) | 010;

// M_FLUSH and I_FLUSH flags.
inline constexpr int FLUSHR = 0x1;
inline constexpr int FLUSHW = 0x2;
inline constexpr int FLUSHRW = FLUSHR | FLUSHW;

struct [[gnu::packed]] str_strioctl {
    std::int32_t ic_cmd;
    std::int32_t ic_timout;   // -1: no limit
    std::int32_t ic_len;
    std::uint32_t ic_pad;
    std::uint64_t ic_dp;      // the caller's address of the data
};
static_assert(sizeof(str_strioctl) == 24);
static_assert(offsetof(str_strioctl, ic_dp) == 16);

// The client's strbuf (host/devnode's), as the driver reads it.
struct [[gnu::packed]] str_strbuf {
    std::int32_t maxlen;
    std::int32_t len;
    std::uint64_t buf;
};
static_assert(sizeof(str_strbuf) == 16);

inline constexpr int STR_MORECTL = 1;
inline constexpr int STR_MOREDATA = 2;
