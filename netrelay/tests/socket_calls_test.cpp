// The command layer over a guest-memory buffer, with real loopback sockets.
#include "netrelay/relay.h"
#include "netrelay/tests/guest_calls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace wsguest;

namespace {

constexpr std::uint32_t image_size = 0x40000;
constexpr std::uint32_t block_at = 0x1000;

// Calls the command layer directly in the test process, with no doorbell, stream or klvd. run()
// writes a block into the image, DoSocketCall() executes it against the relay state, and the
// result and error are read back from the same bytes. The guest's descriptors are therefore the
// test's own, and tests can poll, query or receive on them directly. Sockets registered in the
// state stay open until TearDown closes them.
class Calls : public ::testing::Test {
protected:
    // Declared before mem and g, which take its data pointer when they are constructed. Resizing
    // it later would leave both pointing at freed memory.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(image_size, 0);
    host::GuestMemory mem{image.data(), image_size};
    relay_state r;
    library g{image.data(), image_size, block_at, 0x2000};

    void SetUp() override
    {
        initUnixErr();
        r.mem = &mem;
        r.block = block_at;
    }
    // Closing what a test registered frees the descriptor numbers for the next test in this
    // process, which matters to the one that counts up to 127.
    void TearDown() override { close_registered(r); }

    // Runs one command; its 16-bit result.
    std::int16_t run(std::uint32_t command, std::initializer_list<arg> params)
    {
        g.write_block(command, params);
        // A command that fails still counts as served; its failure shows as -1 in the result and a
        // number in g.error(). Only a block that cannot be answered ends otherwise.
        EXPECT_EQ(DoSocketCall(r), call_outcome::served);
        return g.result();
    }
    int udp_socket() { return run(WS_SOCKET, {V(AF_INET), V(2), V(0)}); }
    int tcp_socket() { return run(WS_SOCKET, {V(AF_INET), V(1), V(0)}); }
    std::uint16_t port_of(int s)
    {
        // GETSOCKNAME reads the length and writes it back, so it needs a buffer of its own, preset
        // to the size of the address. The port is then converted from network byte order.
        std::uint32_t data, lenat;
        std::uint32_t a = g.buffer(sizeof(sockaddr_in), &data);
        std::uint32_t l = g.u32(sizeof(sockaddr_in), &lenat);
        EXPECT_EQ(run(WS_GETSOCKNAME, {V(s), B(a), B(l)}), 0);
        sockaddr_in sa;
        std::memcpy(&sa, image.data() + data, sizeof sa);
        return ntohs(sa.sin_port);
    }
    // Port 0 makes the kernel choose, so tests do not collide over a fixed port; port_of() finds
    // the result.
    void bind_loopback(int s) { ASSERT_EQ(run(WS_BIND, {V(s), R(g.addr_in(0)), V(sizeof(sockaddr_in))}), 0); }
};

// Asks the kernel, not the command layer, so it shows what was really created. The 0 stays if the
// descriptor is invalid and matches no socket type.
int host_type(int fd)
{
    int t = 0;
    socklen_t l = sizeof t;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &l);
    return t;
}

TEST_F(Calls, SocketTypesAndTheirSoTypeAnswer)
{
    // Guest type 3 is given a datagram socket, and its type option then answers 2, not the 3 that
    // was asked for.
    struct {
        std::uint32_t guest_type;
        int host;
        std::int32_t so_type;
    } cases[] = {{1, SOCK_STREAM, 1}, {2, SOCK_DGRAM, 2}, {3, SOCK_DGRAM, 2}};
    for (auto c : cases) {
        int s = run(WS_SOCKET, {V(AF_INET), V(c.guest_type), V(0)});
        ASSERT_GE(s, 0) << g.error();
        EXPECT_EQ(g.error(), 0u);
        EXPECT_EQ(host_type(s), c.host);
        EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0) << "registered sockets do not block";
        // The socket's owner must be this process, as the owner is where the kernel sends a
        // socket's signals.
        EXPECT_EQ(fcntl(s, F_GETOWN), getpid());
        std::uint32_t val, len;
        std::uint32_t v = g.u32(0, &val), l = g.u32(4, &len);
        EXPECT_EQ(run(WS_GETSOCKOPT, {V(s), V(0xFFFF), V(0x1008), B(v), B(l)}), 0);
        EXPECT_EQ(static_cast<std::int32_t>(g.read_u32(val)), c.so_type) << "type " << c.guest_type;
    }
}

TEST_F(Calls, TcpConnectInProgressAcceptAndData)
{
    int ls = tcp_socket();
    bind_loopback(ls);
    ASSERT_EQ(run(WS_LISTEN, {V(ls), V(5)}), 0);
    std::uint16_t port = port_of(ls);
    int cs = tcp_socket();
    EXPECT_EQ(run(WS_CONNECT, {V(cs), R(g.addr_in(port)), V(sizeof(sockaddr_in))}), -1);
    EXPECT_EQ(g.error(), 10035u) << "in progress, as the guest expects it";
    // The connection completes: wait for the listener to become readable.
    pollfd p{ls, POLLIN, 0};
    // Waits without a limit, because ACCEPT on a socket that does not block would fail if it came
    // before the connection.
    ASSERT_EQ(poll(&p, 1, -1), 1);
    std::uint32_t adata, ldata;
    std::uint32_t a = g.buffer(sizeof(sockaddr_in), &adata), l = g.u32(sizeof(sockaddr_in), &ldata);
    int as = run(WS_ACCEPT, {V(ls), B(a), B(l)});
    ASSERT_GE(as, 0) << g.error();
    EXPECT_EQ(g.read_u32(ldata), sizeof(sockaddr_in));
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the command
    // has to set it itself.
    EXPECT_NE(fcntl(as, F_GETFL) & O_NONBLOCK, 0);

    std::uint32_t sdata;
    std::uint32_t sb = g.buffer("hello", 5, &sdata);
    EXPECT_EQ(run(WS_SEND, {V(cs), R(sb), V(5), V(0)}), 5);
    p = {as, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    std::uint32_t ndata;
    // The preset 0xFFFF makes sure that the 5 read below was written by the command.
    std::uint32_t n = g.u32(0xFFFF, &ndata);
    EXPECT_EQ(run(WS_IOCTLSOCKET, {V(as), V(2), B(n)}), 0);
    EXPECT_EQ(g.read_u32(ndata), 5u) << "FIONREAD";
    std::uint32_t rdata;
    std::uint32_t rb = g.buffer(16, &rdata);
    EXPECT_EQ(run(WS_RECV, {V(as), B(rb), V(16), V(0)}), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data() + rdata), 5), "hello");
    // The 5 bytes are consumed and the connection is still open, so a second receive reports 10035
    // instead of waiting or returning 0.
    EXPECT_EQ(run(WS_RECV, {V(as), B(rb), V(16), V(0)}), -1);
    EXPECT_EQ(g.error(), 10035u);
}

TEST_F(Calls, GatheredBuffersLeaveTheBytesAroundThem)
{
    int a = udp_socket(), b = udp_socket();
    bind_loopback(a);
    bind_loopback(b);
    std::uint16_t pb = port_of(b);
    // Two regions apart, with guard bytes around each.
    std::uint32_t r1 = g.alloc(32), r2 = g.alloc(32);
    std::memset(image.data() + r1, 0xA5, 32);
    std::memset(image.data() + r2, 0xA5, 32);
    std::memcpy(image.data() + r1 + 8, "abc", 3);
    std::memcpy(image.data() + r2 + 8, "defg", 4);
    // The regions of 3 and 4 bytes are sent as one datagram of 7, "abcdefg".
    std::uint32_t send_list = g.edds({{r1 + 8, 3}, {r2 + 8, 4}});
    EXPECT_EQ(run(WS_SENDTO, {V(a), R(send_list), V(7), V(0), R(g.addr_in(pb)), V(sizeof(sockaddr_in))}), 7)
        << g.error();
    pollfd p{b, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    std::uint32_t q1 = g.alloc(32), q2 = g.alloc(32);
    std::memset(image.data() + q1, 0x5A, 32);
    std::memset(image.data() + q2, 0x5A, 32);
    // The regions are cut 2 and 5, unlike the 3 and 4 of the sender, so the bytes must be divided
    // by this list: "ab" and "cdefg".
    std::uint32_t recv_list = g.edds({{q1 + 4, 2}, {q2 + 4, 5}});
    EXPECT_EQ(run(WS_RECV, {V(b), B(recv_list), V(7), V(0)}), 7) << g.error();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data() + q1 + 4), 2), "ab");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data() + q2 + 4), 5), "cdefg");
    for (std::uint32_t base : {q1, q2}) {
        for (std::uint32_t i = 0; i < 32; ++i) {
            // Each region starts at byte 4, so the first covers bytes 4 and 5 and the second bytes
            // 4 to 8. Everything below 4 and from 6 or 9 on has to keep its 0x5A.
            if (i < 4 || i >= (base == q1 ? 6u : 9u)) {
                ASSERT_EQ(image[base + i], 0x5A) << "byte " << i << " around region " << (base == q1 ? 1 : 2);
            }
        }
    }

    // A list larger than its regions sends zeros, never the relay's memory.
    std::uint32_t big = g.edds({{r1 + 8, 3}, {r2 + 8, 4}}, 12);
    EXPECT_EQ(run(WS_SENDTO, {V(a), R(big), V(12), V(0), R(g.addr_in(pb)), V(sizeof(sockaddr_in))}), 12);
    ASSERT_EQ(poll(&p, 1, -1), 1);
    char got[16];
    ASSERT_EQ(recv(b, got, sizeof got, 0), 12);
    // The list claims 12 bytes while its regions hold 7, so 5 zeros follow. Both strings are built
    // with explicit lengths, since a plain C string would end at the first zero.
    EXPECT_EQ(std::string(got, 12), std::string("abcdefg") + std::string(5, '\0'));
}

TEST_F(Calls, InPlaceWritesAreRecordedForTheDevice)
{
    int a = udp_socket();
    bind_loopback(a);
    std::uint16_t pa = port_of(a);
    mem.take_written();
    int h = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(pa);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(h, "xyz", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    close(h);
    pollfd p{a, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    std::uint32_t data;
    std::uint32_t rb = g.buffer(64, &data);
    // Empties the record again right before the receive, so that the ranges seen afterwards come
    // from this one command.
    mem.take_written();
    EXPECT_EQ(run(WS_RECV, {V(a), B(rb), V(64), V(0)}), 3);
    auto w = mem.take_written();
    bool covered = std::any_of(w.begin(), w.end(), [&](const host::GuestRange& x) {
        // Looks for a single range over all 64 bytes although just 3 arrive: the whole buffer
        // offered for writing is recorded, not the part that was filled.
        return x.addr <= data && x.addr + x.len >= data + 64;
    });
    EXPECT_TRUE(covered) << "the receive buffer reaches the device before the ACK";
}

TEST_F(Calls, MalformedBlocksGetAnErrorAndTheNextCommandIsServed)
{
    int s = udp_socket();
    ASSERT_GE(s, 0);
    std::uint32_t data;
    std::uint32_t ok_buf = g.buffer(16, &data);
    // Starts 8 bytes before the image's end but is 16 long, so its start alone looks valid.
    std::uint32_t past = g.edds({{image_size - 8, 16}});
    // 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32 bits, so a plain comparison of the end with the
    // image size would let it through.
    std::uint32_t wrap = g.edds({{0xFFFFFFF0u, 0x20}});
    std::uint32_t empty = g.edds({});
    // The regions hold 8 bytes, but the list declares 0x7FFFFFFF, which must be refused before
    // that size is relied on.
    std::uint32_t huge_list = g.edds({{data, 4}, {data + 4, 4}}, 0x7FFFFFFF);
    struct {
        const char* what;
        std::uint32_t command;
        std::vector<arg> params;
        std::uint32_t error;
    } cases[] = {
        {"an EDDS past the image", WS_RECV, {V(s), B(image_size - 4), V(4), V(0)}, 10014},
        {"a region past the image", WS_RECV, {V(s), B(past), V(4), V(0)}, 10014},
        {"a region that wraps", WS_RECV, {V(s), B(wrap), V(4), V(0)}, 10014},
        {"an EDDS without regions", WS_RECV, {V(s), B(empty), V(4), V(0)}, 10014},
        {"a list larger than the image", WS_SEND, {V(s), R(huge_list), V(8), V(0)}, 10014},
        {"a receive length past its buffer", WS_RECV, {V(s), B(ok_buf), V(17), V(0)}, 10014},
        {"a send length past its buffer", WS_SEND, {V(s), R(ok_buf), V(17), V(0)}, 10014},
        {"an address length past its buffer", WS_BIND, {V(s), R(ok_buf), V(17)}, 10014},
        {"a value where a buffer is needed", WS_RECV, {V(s), V(data), V(4), V(0)}, 10014},
        {"a buffer where a value is needed", WS_RECV, {V(s), B(ok_buf), R(ok_buf), V(0)}, 10014},
        {"a missing parameter", WS_RECV, {V(s), B(ok_buf)}, 10014},
        {"a host name length past its buffer", WS_GETHOSTNAME, {B(ok_buf), V(64)}, 10014},
        {"an unregistered descriptor", WS_RECV, {V(0), B(ok_buf), V(4), V(0)}, 10038},
        {"a descriptor past the sets", WS_SETEVENT, {V(4096), V(7)}, 10038},
        {"closing a descriptor not made by SOCKET", WS_CLOSESOCKET, {V(1)}, 10038},
        {"an unknown ioctl selector", WS_IOCTLSOCKET, {V(s), V(9), B(ok_buf)}, 10022},
        {"an unknown option", WS_SETSOCKOPT, {V(s), V(0xFFFF), V(0x40), R(ok_buf), V(4)}, 10042},
        {"EXIT", WS_EXIT, {V(0)}, 10022},
        {"an unknown command", 77, {V(0)}, 10022},
    };
    for (auto& c : cases) {
        // Built by hand because run() takes a braced list and these parameters are vectors. The
        // count follows the vector's size, which is how the missing parameter is expressed; the
        // entries beyond it stay zero.
        ParamStruct b{};
        b.command = c.command;
        b.count = static_cast<std::uint32_t>(c.params.size());
        for (std::size_t i = 0; i < c.params.size(); ++i)
            b.p[i] = {c.params[i].value, c.params[i].type, 0};
        b.result_type = PARM_VAL;
        std::memcpy(image.data() + block_at, &b, sizeof b);
        // Bad parameters are answered with an error and leave the relay serving, unlike the count
        // of zero in the next test.
        ASSERT_EQ(DoSocketCall(r), call_outcome::served) << c.what;
        EXPECT_EQ(g.result(), -1) << c.what;
        EXPECT_EQ(g.error(), c.error) << c.what;
        // The next command is served.
        EXPECT_EQ(run(WS_SETEVENT, {V(s), V(0)}), 0) << "after " << c.what;
        // A success must also clear the error number that the refused command left.
        EXPECT_EQ(g.error(), 0u);
    }
    // Descriptor 1 belongs to the process and was not registered, so the refused CLOSESOCKET above
    // must not have touched it.
    EXPECT_NE(fcntl(1, F_GETFD), -1) << "descriptor 1 is still open";
}

TEST_F(Calls, ACountOfZeroIsFatal)
{
    // The last argument is the count written into the block. Zero is not answered with an error
    // number but reported as fatal, on which the relay process ends.
    g.write_block(WS_SOCKET, {V(AF_INET), V(2), V(0)}, PARM_VAL, 0, 0);
    EXPECT_EQ(DoSocketCall(r), call_outcome::fatal);
}

TEST_F(Calls, TheResultBufferOfResultTypeTwo)
{
    std::uint32_t data;
    std::uint32_t res = g.buffer(2, &data);
    // With this result type the result goes into a guest buffer instead of the block, so it is
    // read at data and not through g.result().
    g.write_block(WS_SOCKET, {V(AF_INET), V(2), V(0)}, PARM_WRITTEN_BACK, res);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    auto fd = static_cast<std::int16_t>(g.read_u16(data));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(host_type(fd), SOCK_DGRAM);
    // The result is 16 bits wide, so one byte cannot hold it.
    std::uint32_t small = g.buffer(1);
    g.write_block(WS_SOCKET, {V(AF_INET), V(2), V(0)}, PARM_WRITTEN_BACK, small);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10014u) << "no room for the result";
}

TEST_F(Calls, Descriptor127IsAcceptedAnd128Refused)
{
    // Fill every descriptor below 127.
    std::vector<int> held;
    // open() returns the lowest free number, so the loop fills every gap. It closes the first one
    // at 127 or above, which leaves 127 as the next to be handed out.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        if (fd >= 127) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }
    int s = udp_socket();
    EXPECT_EQ(s, 127) << g.error();
    EXPECT_EQ(g.error(), 0u);
    EXPECT_EQ(udp_socket(), -1);
    EXPECT_EQ(g.error(), 10024u);
    // The kernel had already created the socket as 128 when it was refused, so the command has to
    // close it or the descriptor would leak.
    EXPECT_EQ(fcntl(128, F_GETFD), -1) << "descriptor 128 was closed";
    for (int fd : held)
        close(fd);
}

TEST_F(Calls, FionbioZeroArmsAllThreeEventsAndCloseDisarms)
{
    int s = udp_socket();
    std::uint32_t zero = g.u32(0), one = g.u32(1);
    // Selector 1 with 0 arms all three interests, and with a nonzero value it drops them. The
    // guest's flag thus changes its events, while the host socket stays non-blocking as created.
    EXPECT_EQ(run(WS_IOCTLSOCKET, {V(s), V(1), B(zero)}), 0);
    EXPECT_TRUE(r.ReadSockets.test(s) && r.WriteSockets.test(s) && r.ExceptSockets.test(s));
    EXPECT_EQ(run(WS_IOCTLSOCKET, {V(s), V(1), B(one)}), 0);
    EXPECT_FALSE(r.ReadSockets.test(s) || r.WriteSockets.test(s) || r.ExceptSockets.test(s));
    // 5 is 1 + 4: read and except are armed and write, bit 2, is not. The new mask replaces the
    // old one.
    EXPECT_EQ(run(WS_SETEVENT, {V(s), V(5)}), 0);
    EXPECT_TRUE(r.ReadSockets.test(s) && !r.WriteSockets.test(s) && r.ExceptSockets.test(s));
    EXPECT_EQ(run(WS_CLOSESOCKET, {V(s)}), 0);
    // Interests have to go together with the registration, since the kernel may give the same
    // number to the next socket.
    EXPECT_FALSE(r.ReadSockets.test(s) || r.ExceptSockets.test(s) || r.registered.test(s));
}

TEST_F(Calls, SelectUsesTheGuestsLayout)
{
    int a = udp_socket(), b = udp_socket();
    bind_loopback(a);
    bind_loopback(b);
    std::uint16_t pa = port_of(a);
    std::uint32_t d = g.u32(0);
    EXPECT_EQ(run(WS_SENDTO, {V(b), R(g.buffer("x", 1)), V(1), V(0), R(g.addr_in(pa)), V(sizeof(sockaddr_in))}), 1);
    pollfd p{a, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, -1), 1);
    (void)d;
    // 4,096-bit sets of 32-bit words; only the words nfds covers are read.
    std::uint32_t nfds = static_cast<std::uint32_t>(std::max(a, b) + 1);
    // Rounds up to whole words: 32 descriptors need one word, 33 need two. The sets are made just
    // that long, so reading any word beyond them would be refused as past the buffer.
    std::uint32_t words = (nfds + 31) / 32;
    std::vector<std::uint32_t> rs(words, 0), ws(words, 0);
    // Descriptor 37 would be bit 5 of word 1.
    rs[a / 32] |= 1u << (a % 32);
    rs[b / 32] |= 1u << (b % 32);
    ws[b / 32] |= 1u << (b % 32);
    std::uint32_t rdata, wdata;
    std::uint32_t rset = g.buffer(rs.data(), words * 4, &rdata), wset = g.buffer(ws.data(), words * 4, &wdata);
    // A zero timeout makes SELECT look once and return.
    std::int32_t tv[2] = {0, 0};
    std::uint32_t t = g.buffer(tv, 8);
    // The count is summed over the sets: one for a readable and one for b writable. The bit of b
    // in the read set must come back cleared.
    EXPECT_EQ(run(WS_SELECT, {V(nfds), B(rset), B(wset), V(0), R(t)}), 2) << g.error();
    EXPECT_EQ(g.read_u32(rdata + a / 32 * 4), 1u << (a % 32)) << "a is readable, b is not";
    EXPECT_EQ(g.read_u32(wdata + b / 32 * 4), 1u << (b % 32));

    struct {
        const char* what;
        std::uint32_t nfds;
        std::uint32_t set_bytes;
        int bit;
        std::uint32_t error;
    } bad[] = {
        {"sets past their buffer", 4096, 4, a, 10014},
        {"nfds past 4,096", 4097, 516, a, 10022},
        {"an unregistered descriptor in a set", 32, 4, 2, 10038},
    };
    for (auto& c : bad) {
        std::vector<std::uint8_t> set(c.set_bytes, 0);
        // Descriptor 9 would be bit 1 of byte 1, which is the same place as in the word layout on
        // a little-endian host. The check keeps the write inside the set.
        if (c.bit < static_cast<int>(c.set_bytes * 8))
            set[c.bit / 8] = static_cast<std::uint8_t>(1u << (c.bit % 8));
        std::uint32_t sb = g.buffer(set.data(), c.set_bytes);
        EXPECT_EQ(run(WS_SELECT, {V(c.nfds), B(sb), V(0), V(0), R(t)}), -1) << c.what;
        EXPECT_EQ(g.error(), c.error) << c.what;
    }
}

TEST_F(Calls, HostByNameEqualsTheHostsOwnLookup)
{
    hostent* h = gethostbyname("localhost");
    if (!h)
        GTEST_SKIP() << "the host cannot look up localhost";
    // The lookup returns static storage that the command's own lookup in this process may
    // overwrite, so everything is copied out first.
    std::string name = h->h_name;
    std::vector<std::string> aliases, addrs;
    for (char** a = h->h_aliases; *a; ++a)
        aliases.emplace_back(*a);
    for (char** a = h->h_addr_list; *a; ++a)
        addrs.emplace_back(*a, 4);

    // The pointers inside the result are segment and offset pairs relative to this address, which
    // the guest states for its buffer. follow() turns them back into image positions from data.
    const std::uint16_t seg = 0x2345, off = 0x0100;
    std::uint32_t data;
    std::uint32_t res = g.buffer(512, &data);
    g.write_block(WS_GETHOSTBYNAME, {R(g.string("localhost")), V(seg), V(off), V(512)}, PARM_WRITTEN_BACK, res);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    ASSERT_EQ(g.error(), 0u);
    // Fields are read at the guest's packed positions: name pointer at 0, alias list at 4, address
    // type at 8, address length at 10 and address list at 12.
    auto at = [&](std::uint32_t field) { return follow(g, data + field, seg, off, data); };
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data() + at(0))), name);
    EXPECT_EQ(string_list(g, at(4), seg, off, data), aliases);
    EXPECT_EQ(g.read_u16(data + 8), AF_INET);
    EXPECT_EQ(g.read_u16(data + 10), 4);
    std::vector<std::string> got;
    // Each entry is a 4-byte far pointer, and a null one ends the list.
    for (std::uint32_t l = at(12), p; (p = follow(g, l, seg, off, data)) != 0; l += 4)
        got.emplace_back(reinterpret_cast<char*>(image.data() + p), 4);
    EXPECT_EQ(got, addrs);

    // Too small: 10055, -1 in the first two bytes, nothing past its size.
    std::uint32_t sdata;
    std::uint32_t small = g.buffer(64, &sdata);
    std::memset(image.data() + sdata, 0xCC, 64);
    g.write_block(WS_GETHOSTBYNAME, {R(g.string("localhost")), V(seg), V(off), V(20)}, PARM_WRITTEN_BACK, small);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10055u);
    EXPECT_EQ(static_cast<std::int16_t>(g.read_u16(sdata)), -1);
    // The command was told 20 bytes although the buffer holds 64, so bytes 20 and up must still be
    // 0xCC.
    for (std::uint32_t i = 20; i < 64; ++i)
        ASSERT_EQ(image[sdata + i], 0xCC) << "canary " << i;

    // A size past the result buffer, or past the segment, is refused.
    g.write_block(WS_GETHOSTBYNAME, {R(g.string("localhost")), V(seg), V(off), V(65)}, PARM_WRITTEN_BACK, small);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10014u);
    // 0xFFF0 plus 64 is 0x10030, past the 64 KiB a segment can address, so pointers into the end
    // of the result could not be expressed.
    g.write_block(WS_GETHOSTBYNAME, {R(g.string("localhost")), V(seg), V(0xFFF0), V(64)}, PARM_WRITTEN_BACK, small);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10014u);
    // A name without its zero inside its buffer.
    g.write_block(WS_GETHOSTBYNAME, {R(g.buffer("localhost", 9)), V(seg), V(off), V(64)}, PARM_WRITTEN_BACK, small);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10014u);
}

TEST_F(Calls, ServiceAndProtocolLookups)
{
    servent* se = getservbyname("http", "tcp");
    if (!se)
        GTEST_SKIP() << "no http service in the host's services database";
    std::uint32_t data;
    std::uint32_t res = g.buffer(256, &data);
    g.write_block(WS_GETSERVBYNAME, {R(g.string("http")), R(g.string("tcp")), V(0x1000), V(0), V(256)},
                  PARM_WRITTEN_BACK, res);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    ASSERT_EQ(g.error(), 0u);
    // The port stays as the host's database returns it, in network byte order, and is compared
    // without conversion.
    EXPECT_EQ(g.read_u16(data + 8), htons(80)) << "network byte order";
    std::uint32_t proto = follow(g, data + 10, 0x1000, 0, data);
    EXPECT_STREQ(reinterpret_cast<char*>(image.data() + proto), "tcp");

    // No protocol has this number, as it does not fit the 8-bit protocol field of IP. The failure
    // puts -1 in the first two bytes of the result buffer.
    g.write_block(WS_GETPROTOBYNUMBER, {V(9999), V(0x1000), V(0), V(256)}, PARM_WRITTEN_BACK, res);
    ASSERT_EQ(DoSocketCall(r), call_outcome::served);
    EXPECT_EQ(g.error(), 10022u);
    EXPECT_EQ(static_cast<std::int16_t>(g.read_u16(data)), -1);
}

} // namespace
