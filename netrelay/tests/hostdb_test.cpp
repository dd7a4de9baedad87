// Error translation by the host's error names, and the 16-bit records the
// database commands pack into the guest's buffer.
#include "netrelay/relay.h"
#include "netrelay/tests/guest_calls.h"

#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The translation tests give errnoXlate host errno values, after initUnixErr, and compare the
// codes it returns. The others pack hand-built hostent, servent and protoent structs into a small
// guest memory filled with 0xCC, so that bytes the packers leave alone stand out. Packed pointers
// are segment:offset pairs, which wsguest::follow turns back into positions in that memory.
TEST(ErrnoXlate, TheRowsByName)
{
    initUnixErr();
    struct row {
        int host;
        int wsa;
    } rows[] = {
        {0, 0},
        {ENAMETOOLONG, 10014}, {EOVERFLOW, 10014},
        {ENOSTR, 10022}, {EREMOTE, 10022}, {EPROTO, 10022}, {EMULTIHOP, 10022}, {EBADMSG, 10022}, {ENOTUNIQ, 10022},
        {ENFILE, 10024}, {EMFILE, 10024},
        {EAGAIN, 10035}, {EWOULDBLOCK, 10035}, {ENOMEM, 10035}, {ENOSR, 10035},
        {EINPROGRESS, 10036}, {EALREADY, 10037}, {ENOTSOCK, 10038}, {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041}, {ENOPROTOOPT, 10042}, {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
        {EOPNOTSUPP, 10045}, {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENONET, 10050}, {ENOPKG, 10050}, {ENETDOWN, 10050}, {ENETUNREACH, 10051},
        {ENODATA, 10052}, {EADV, 10052}, {ESRMNT, 10052}, {ECOMM, 10052}, {EBADFD, 10052}, {EREMCHG, 10052},
        {ENETRESET, 10052}, {EPIPE, 10053}, {ETIME, 10053}, {ENOLINK, 10053}, {ECONNABORTED, 10053},
        {ECONNRESET, 10054}, {ENOBUFS, 10055}, {EISCONN, 10056}, {ENOTCONN, 10057}, {ESHUTDOWN, 10058},
        {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTDOWN, 10064},
        {EHOSTUNREACH, 10065},
    };
    for (const row& r : rows)
        EXPECT_EQ(errnoXlate(r.host), r.wsa) << "errno " << r.host;
}

TEST(ErrnoXlate, UnknownErrorsAreTracedAndBecomeEinval)
{
    initUnixErr();
    char* text = nullptr;
    std::size_t len = 0;
    // The stream brings text and len up to date only on a flush or close, so the string below is
    // built after fclose; the memory is then the caller's to free.
    FILE* log = open_memstream(&text, &len);
    logFile = log;
    dbgEnable = WS_TRACE;
    EXPECT_EQ(errnoXlate(300), 10022);
    EXPECT_EQ(errnoXlate(-1), 10022);
    EXPECT_EQ(errnoXlate(EINVAL), 10022);
    EXPECT_EQ(errnoXlate(EBADF), 10022);
    // Detached before the stream is closed, so a later trace cannot write to a closed FILE.
    logFile = nullptr;
    dbgEnable = 0;
    std::fclose(log);
    std::string s(text, len);
    std::free(text);
    // The newline pins the end of the number, so 3001 would not match. EINVAL is traced too,
    // though it translates to the same 10022.
    EXPECT_NE(s.find("Unknown Unix error 300\n"), std::string::npos) << s;
    EXPECT_NE(s.find("Unknown Unix error " + std::to_string(EINVAL) + "\n"), std::string::npos) << s;
}

// A record packed at guest address `data` of a test memory, as segment:offset 0x1234:`off`.
struct packed_buffer {
    // Declared before g, which takes its data pointer: members are initialised in declaration
    // order.
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x2000, 0xCC);
    wsguest::library g{mem.data(), 0x2000, 0, 0};
    static constexpr std::uint32_t data = 0x100;
    static constexpr std::uint16_t seg = 0x1234;
};

TEST(HostRecords, AHostWithoutAliasesHasALoneNullPointer)
{
    char name[] = "lonely.example";
    char* aliases[] = {nullptr};
    char a1[4] = {10, 0, 0, 1}, a2[4] = {10, 0, 0, 2};
    char* addrs[] = {a1, a2, nullptr};
    hostent h{name, aliases, AF_INET, 4, addrs};
    packed_buffer b;
    // With a nonzero base offset, a packed pointer 0x1234:0x60 is followed to 0x100 + (0x60 -
    // 0x40) = 0x120.
    const std::uint16_t off = 0x40;
    ASSERT_EQ(wsCopyHostentStruct(&h, b.mem.data() + b.data, b.seg, off, 200), 0);
    auto at = [&](std::uint32_t field) { return wsguest::follow(b.g, b.data + field, b.seg, off, b.data); };
    EXPECT_STREQ(reinterpret_cast<const char*>(b.mem.data() + at(0)), "lonely.example");
    EXPECT_TRUE(wsguest::string_list(b.g, at(4), b.seg, off, b.data).empty());
    EXPECT_EQ(b.g.read_u32(at(4)), 0u) << "only the null far pointer";
    EXPECT_EQ(b.g.read_u16(b.data + 8), AF_INET);
    EXPECT_EQ(b.g.read_u16(b.data + 10), 4);
    // Field 12 points to the address list. Its far pointers take four bytes each, so two entries
    // put the null terminator at list + 8.
    std::uint32_t list = at(12);
    EXPECT_EQ(std::memcmp(b.mem.data() + wsguest::follow(b.g, list, b.seg, off, b.data), a1, 4), 0);
    EXPECT_EQ(std::memcmp(b.mem.data() + wsguest::follow(b.g, list + 4, b.seg, off, b.data), a2, 4), 0);
    EXPECT_EQ(b.g.read_u32(list + 8), 0u);
    EXPECT_EQ(b.mem[b.data + 200], 0xCC) << "nothing past the size";
}

TEST(HostRecords, EveryTooSmallSizeIsRefusedWithinTheBuffer)
{
    char name[] = "host";
    char al[] = "alias";
    char* aliases[] = {al, nullptr};
    char a1[4] = {1, 2, 3, 4};
    char* addrs[] = {a1, nullptr};
    hostent h{name, aliases, AF_INET, 4, addrs};
    // What the whole record needs: 16 + 5 + (8 + 6) + (8 + 4).
    const std::uint32_t need = 16 + 5 + 14 + 12;
    // need is 47: sizes 0 to 46 must give ENOBUFS, and 47, the exact fit, must succeed. A fresh
    // buffer for each size keeps one run's bytes out of the next.
    for (std::uint32_t size = 0; size <= need; ++size) {
        packed_buffer b;
        int rc = wsCopyHostentStruct(&h, b.mem.data() + b.data, b.seg, 0, size);
        EXPECT_EQ(rc, size < need ? ENOBUFS : 0) << "size " << size;
        // The 32 bytes past size must keep their fill; a refused call may still have written below
        // size.
        for (std::uint32_t i = size; i < size + 32; ++i)
            ASSERT_EQ(b.mem[b.data + i], 0xCC) << "size " << size << " byte " << i;
    }
}

TEST(HostRecords, ServiceAndProtocolRecords)
{
    char sname[] = "gopher";
    char sal[] = "gph";
    char* saliases[] = {sal, nullptr};
    char proto[] = "tcp";
    servent s{sname, saliases, static_cast<int>(htons(70)), proto};
    packed_buffer b;
    ASSERT_EQ(wsCopyServentStruct(&s, b.mem.data() + b.data, b.seg, 0, 100), 0);
    auto at = [&](std::uint32_t field) { return wsguest::follow(b.g, b.data + field, b.seg, 0, b.data); };
    EXPECT_STREQ(reinterpret_cast<const char*>(b.mem.data() + at(0)), "gopher");
    EXPECT_EQ(wsguest::string_list(b.g, at(4), b.seg, 0, b.data), std::vector<std::string>{"gph"});
    // The port stays in network byte order, as servent holds it.
    EXPECT_EQ(b.g.read_u16(b.data + 8), htons(70));
    EXPECT_STREQ(reinterpret_cast<const char*>(b.mem.data() + at(10)), "tcp");
    // The whole record takes 14 + 7 + 12 + 4 = 37 bytes, the 12 being two alias pointers and "gph"
    // with its terminator. At 36 the terminator of "tcp" no longer fits.
    EXPECT_EQ(wsCopyServentStruct(&s, b.mem.data() + b.data, b.seg, 0, 14 + 7 + 12 + 3), ENOBUFS)
        << "no room for the protocol name";

    char pname[] = "egp";
    char* paliases[] = {nullptr};
    protoent p{pname, paliases, 8};
    packed_buffer c;
    ASSERT_EQ(wsCopyProtoentStruct(&p, c.mem.data() + c.data, c.seg, 0, 40), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(c.mem.data() + wsguest::follow(c.g, c.data, c.seg, 0, c.data)), "egp");
    EXPECT_EQ(c.g.read_u16(c.data + 8), 8);
}

} // namespace
