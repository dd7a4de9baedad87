// The wire records between the client layer and the driver host `klvd`.
//
// Each open device node is one SOCK_SEQPACKET connection to `klvd`. Every
// request is one message on it carrying the caller's credentials
// (SCM_CREDENTIALS, checked by the kernel) and, as its first SCM_RIGHTS
// descriptor, the caller's own reply channel; further descriptors handed to
// the driver follow. The answer comes back on the reply channel only, so a
// reply never reaches another process sharing the node. Writing a cancel
// record on the reply channel, or closing it, interrupts the request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace klvd {

inline constexpr std::uint32_t magic = 0x44564C4Bu;   // "KLVD"
inline constexpr std::uint16_t version = 1;
inline constexpr int max_fds = 4;                     // descriptors a request may carry
inline constexpr std::size_t max_name = 108;

enum op : std::uint16_t {
    op_open = 1,      // name follows the header; `flags` = open flags
    op_ioctl = 2,     // cmd, arg (an address in the caller or a number), flags = mode
    op_read = 3,      // arg = buffer address, len
    op_write = 4,     // arg = buffer address, len
    op_getmsg = 5,    // arg = address of ctl strbuf, off = address of data strbuf, len = address of flags
    op_putmsg = 6,    // as getmsg; flags = message flags
    op_mmap = 7,      // len, off, flags = protection; answer carries a descriptor and its offset in rval
    op_open_minor = 8 // tests: open the driver's minor `minor` directly (only when klvd allows it)
};

// Flag of read and getmsg requests: the caller has read every readiness
// byte that klvd wrote on the node (a stream device keeps the node readable
// for select and poll while it has something to read).
inline constexpr std::int32_t rq_drained = 0x40000000;

struct [[gnu::packed]] request {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t op;
    std::uint32_t seq;
    std::int32_t flags;
    std::uint32_t cmd;
    std::uint32_t minor;
    std::uint64_t arg;
    std::uint64_t len;
    std::uint64_t off;
};
static_assert(sizeof(request) == 48);
static_assert(offsetof(request, seq) == 8);
static_assert(offsetof(request, arg) == 24);
static_assert(offsetof(request, off) == 40);

struct [[gnu::packed]] reply {
    std::uint32_t magic;
    std::uint32_t seq;
    std::int32_t error;       // host errno, 0 on success
    std::uint32_t pad;
    std::int64_t rval;        // the call's value
};
static_assert(sizeof(reply) == 24);
static_assert(offsetof(reply, rval) == 16);

struct [[gnu::packed]] cancel {
    std::uint32_t magic;
    std::uint32_t seq;
};
static_assert(sizeof(cancel) == 8);

} // namespace klvd
