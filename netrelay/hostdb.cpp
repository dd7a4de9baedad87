// Host database records packed as the guest's 16-bit records with far
// pointers into its own buffer, and host errors as Windows Sockets codes.
#include "relay.h"

#include "kelvo/program.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Marks a slot without a translation; 0 cannot serve, because it is the valid translation of "no
// error".
constexpr int unknown_error = 255;
int UnixErr[256];
bool err_table_ready = false;

// Windows Sockets codes by the host's error names.
struct err_row {
    int wsa;
    int host;
};
// Several host errors may share one Windows code. Errors not listed, EINVAL among them, end as
// WSAEINVAL in errnoXlate.
const err_row err_rows[] = {
    {0, 0},
    {10014, ENAMETOOLONG}, {10014, EOVERFLOW},
    {10022, ENOSTR}, {10022, EREMOTE}, {10022, EPROTO}, {10022, EMULTIHOP}, {10022, EBADMSG}, {10022, ENOTUNIQ},
    {10024, ENFILE}, {10024, EMFILE},
    {10035, EAGAIN}, {10035, ENOMEM}, {10035, ENOSR},
    {10036, EINPROGRESS}, {10037, EALREADY}, {10038, ENOTSOCK}, {10039, EDESTADDRREQ}, {10040, EMSGSIZE},
    {10041, EPROTOTYPE}, {10042, ENOPROTOOPT}, {10043, EPROTONOSUPPORT}, {10044, ESOCKTNOSUPPORT},
    {10045, EOPNOTSUPP}, {10046, EPFNOSUPPORT}, {10047, EAFNOSUPPORT}, {10048, EADDRINUSE}, {10049, EADDRNOTAVAIL},
    {10050, ENONET}, {10050, ENOPKG}, {10050, ENETDOWN},
    {10051, ENETUNREACH},
    {10052, ENODATA}, {10052, EADV}, {10052, ESRMNT}, {10052, ECOMM}, {10052, EBADFD}, {10052, EREMCHG},
    {10052, ENETRESET},
    {10053, EPIPE}, {10053, ETIME}, {10053, ENOLINK}, {10053, ECONNABORTED},
    {10054, ECONNRESET}, {10055, ENOBUFS}, {10056, EISCONN}, {10057, ENOTCONN}, {10058, ESHUTDOWN},
    {10059, ETOOMANYREFS}, {10060, ETIMEDOUT}, {10061, ECONNREFUSED}, {10064, EHOSTDOWN}, {10065, EHOSTUNREACH},
};

void put_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// A 16-bit far pointer stores the offset first, then the segment: 1234:0010 becomes the bytes 10
// 00 34 12 on a little-endian host. An offset above 0xFFFF loses its upper bits.
void put_far(std::uint8_t* p, std::uint16_t segment, std::uint32_t offset)
{
    put_u16(p, static_cast<std::uint16_t>(offset));
    put_u16(p + 2, segment);
}

// Packing positions in the guest's buffer: `low` grows up after the record,
// `high` grows down from the end.
struct packer {
    std::uint8_t* buf;
    std::uint16_t segment;
    std::uint16_t offset;
    // Indexes into buf, not guest offsets; the free space is [low, high).
    std::size_t low, high;

    // With offset 0x100, position 16 is guest offset 0x110.
    std::uint32_t far_of(std::size_t pos) const { return offset + static_cast<std::uint32_t>(pos); }

    // A string at `low`, its far pointer at `field`.
    int string_low(const char* s, std::uint8_t* field)
    {
        // Counts the terminating zero. The space check precedes both writes, so a string that does
        // not fit leaves the buffer and `low` as they were.
        std::size_t n = std::strlen(s) + 1;
        if (high < low || high - low < n)
            return ENOBUFS;
        std::memcpy(buf + low, s, n);
        put_far(field, segment, far_of(low));
        low += n;
        return 0;
    }
};

// One list of far pointers at `low`, its elements from `high` down.
// `addr_len` 0: zero-terminated strings; else addresses of that many bytes.
int wsCopyListofPtrs(char* const* list, packer& pk, std::size_t addr_len)
{
    // A null list counts as empty and yields just the closing null pointer.
    for (; list && *list; ++list) {
        std::size_t n = addr_len ? addr_len : std::strlen(*list) + 1;
        if (pk.high < n)
            return ENOBUFS;
        std::size_t at = pk.high - n;
        // Eight bytes are this element's pointer plus the list's closing one. With low 20 and high
        // 100, a 4-byte address lands at 96, its pointer at 20, and low becomes 24.
        if (at < pk.low || at - pk.low < 8)
            return ENOBUFS;
        pk.high = at;
        std::memcpy(pk.buf + at, *list, n);
        put_far(pk.buf + pk.low, pk.segment, pk.far_of(at));
        pk.low += 4;
    }
    // After an element the loop has already kept these four bytes free; the check matters for an
    // empty list.
    if (pk.high < pk.low || pk.high - pk.low < 4)
        return ENOBUFS;
    std::memset(pk.buf + pk.low, 0, 4);
    pk.low += 4;
    return 0;
}

int start(packer& pk, std::size_t record, std::uint32_t size)
{
    // The fixed record must fit before it is cleared; bytes beyond it keep their old contents
    // until something is packed there.
    if (size < record)
        return ENOBUFS;
    pk.low = record;
    pk.high = size;
    std::memset(pk.buf, 0, record);
    return 0;
}

} // namespace

void initUnixErr()
{
    // Filled first, because a slot left at 0 would report an unlisted error as success.
    for (int& e : UnixErr)
        e = unknown_error;
    for (const err_row& r : err_rows)
        if (r.host >= 0 && r.host < 256)
            UnixErr[r.host] = r.wsa;
    err_table_ready = true;
}

int errnoXlate(int error)
{
    if (!err_table_ready)
        initUnixErr();
    // The range test comes before the lookup, so negative or large values fall through to
    // WSAEINVAL instead of indexing outside the table.
    if (error >= 0 && error < 256 && UnixErr[error] != unknown_error)
        return UnixErr[error];
    WS_LOG(WS_TRACE, "Unknown Unix error %d\n", error);
    return WSAEINVAL;
}

// Returns 0 or ENOBUFS, a host error rather than a Windows code. On failure the buffer may be
// partly filled.
int wsCopyHostentStruct(const hostent* host, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                        std::uint32_t size)
{
    packer pk{buffer, segment, offset, 0, 0};
    if (int e = start(pk, 16, size))
        return e;
    if (int e = pk.string_low(host->h_name ? host->h_name : "", buffer))
        return e;
    // Taken after the name has moved `low` and before the list moves it again. The name "box"
    // fills bytes 16 to 19, so the alias list starts at 20.
    put_far(buffer + 4, segment, pk.far_of(pk.low));
    if (int e = wsCopyListofPtrs(host->h_aliases, pk, 0))
        return e;
    put_u16(buffer + 8, static_cast<std::uint16_t>(host->h_addrtype));
    put_u16(buffer + 10, static_cast<std::uint16_t>(host->h_length));
    put_far(buffer + 12, segment, pk.far_of(pk.low));
    // Zero would make wsCopyListofPtrs treat the binary addresses as strings, so a length that is
    // not positive becomes 4.
    std::size_t alen = host->h_length > 0 ? static_cast<std::size_t>(host->h_length) : 4;
    return wsCopyListofPtrs(host->h_addr_list, pk, alen);
}

int wsCopyProtoentStruct(const protoent* proto, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                         std::uint32_t size)
{
    packer pk{buffer, segment, offset, 0, 0};
    // Ten bytes: two far pointers and the 16-bit protocol number.
    if (int e = start(pk, 10, size))
        return e;
    if (int e = pk.string_low(proto->p_name ? proto->p_name : "", buffer))
        return e;
    put_far(buffer + 4, segment, pk.far_of(pk.low));
    if (int e = wsCopyListofPtrs(proto->p_aliases, pk, 0))
        return e;
    put_u16(buffer + 8, static_cast<std::uint16_t>(proto->p_proto));
    return 0;
}

int wsCopyServentStruct(const servent* serv, std::uint8_t* buffer, std::uint16_t segment, std::uint16_t offset,
                        std::uint32_t size)
{
    packer pk{buffer, segment, offset, 0, 0};
    if (int e = start(pk, 14, size))
        return e;
    if (int e = pk.string_low(serv->s_name ? serv->s_name : "", buffer))
        return e;
    put_far(buffer + 4, segment, pk.far_of(pk.low));
    if (int e = wsCopyListofPtrs(serv->s_aliases, pk, 0))
        return e;
    // The port stays in network byte order, as servent holds it: port 80 is stored as the bytes 00
    // 50.
    put_u16(buffer + 8, static_cast<std::uint16_t>(serv->s_port));
    // Packed last, in the gap between the alias pointers and the alias strings, so it can still
    // fail with ENOBUFS after everything else has fitted.
    return pk.string_low(serv->s_proto ? serv->s_proto : "", buffer + 10);
}
