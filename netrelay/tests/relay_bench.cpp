// Round trips through the socket relay against what they are built on: a
// bare echo on a bound stream (reads the doorbell, writes a response) and a
// bare loopback send and receive.
#include "bridge/tests/guest_session.h"
#include "host/devnode/dlnk_stream.h"
#include "kelvo/paths.h"
#include "netrelay/tests/guest_calls.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace wsguest;

namespace {

// Times four round trips, three of them over one shared bench_session that is started on first
// use. The session forks a relay and an echo process, each with its own I/O base, and reaches both
// through harness::guest. A relay call puts a parameter block in guest memory, writes the doorbell
// at base + 1, waits for the response at base + 4 and finds the result in the block. The fourth
// uses plain host sockets and needs no session.
constexpr std::uint16_t relay_io = 0x6A0, echo_io = 0x6C0;
constexpr std::uint32_t block_at = 0x9000;

// Owns the two child processes. The destructor body runs before the member s is destroyed, so both
// children are gone before the guest session is.
struct bench_session {
    harness::guest_session s;
    library g{nullptr, harness::image_size, block_at, 0xA000};
    pid_t relay = -1, echo = -1;
    int a = -1, b = -1;              // two datagram sockets of the relay
    std::uint32_t send_list = 0, recv_list = 0, dest = 0;
    bool ok = false;

    ~bench_session()
    {
        // The check on p skips a child that was not forked: kill(-1) would signal every process
        // the caller may signal.
        for (pid_t p : {relay, echo})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
    }
    long wait(std::uint16_t io) { return harness::guest(s.harness_fd, s.task, io + 4, DLNK_T_WAIT_RESPONSE); }
    long ring(std::uint16_t io, std::uint8_t b) { return harness::guest(s.harness_fd, s.task, io + 1, DLNK_T_OUT_BYTE, b); }
    // The block is complete before the doorbell rings, because the relay takes its parameters from
    // there. True means only that the relay acknowledged; the outcome of the socket call is in
    // g.result().
    bool call(std::uint32_t cmd, std::initializer_list<arg> params)
    {
        g.write_block(cmd, params);
        return ring(relay_io, static_cast<std::uint8_t>(cmd)) == 0 && wait(relay_io) == WSOCK_ACK;
    }

    bool start()
    {
        // Mounts are made private before the tmpfs covers /run, so the change stays out of the
        // host's mounts. The children forked below inherit this namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kelvo-relay-run", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/klvd", 0755) != 0) {
            std::fprintf(stderr, "relay bench: no private mount namespace\n");
            return false;
        }
        s.k.fixed_socket = kelvo::builtin_paths().klvd_socket;
        std::string why;
        if (!s.start(nullptr, &why)) {
            std::fprintf(stderr, "relay bench: %s\n", why.c_str());
            return false;
        }
        // g has a null base until here, so no block or buffer may be written earlier.
        g.mem = s.mem;
        relay = fork();
        if (relay == 0) {
            std::string a[9] = {std::to_string(s.task), "5", std::to_string(relay_io), "0", std::to_string(s.image),
                                "0", std::to_string(harness::image_size), std::to_string(block_at), "0"};
            char* argv[11] = {const_cast<char*>(NETRELAY_PATH)};
            for (int i = 0; i < 9; ++i)
                argv[i + 1] = a[i].data();
            argv[10] = nullptr;
            // Alters only the child's environment, so a WSOCK_LOG set for the benchmark run does
            // not reach the relay.
            unsetenv("WSOCK_LOG");
            execv(NETRELAY_PATH, argv);
            _exit(127);
        }
        if (wait(relay_io) != WSOCK_STARTED)
            return false;
        // The bare echo: a stream of its own that answers each doorbell.
        echo = fork();
        if (echo == 0) {
            dlnk_bind_step step;
            int fd = dlnk_open_bound(static_cast<std::uint32_t>(s.task), echo_io, 6, true, &step);
            if (fd < 0)
                _exit(1);
            std::uint32_t word = WSOCK_STARTED;
            dev_write(fd, &word, 4);
            // A zero byte or a failed read ends the loop, so the benchmark rings with 1.
            for (std::uint8_t c; dev_read(fd, &c, 1) == 1 && c != 0;) {
                word = WSOCK_ACK;
                dev_write(fd, &word, 4);
            }
            _exit(0);
        }
        if (wait(echo_io) != WSOCK_STARTED)
            return false;
        // Two datagram sockets of the relay, one sending 1 KB to the other.
        for (int* fd : {&a, &b}) {
            if (!call(WS_SOCKET, {V(AF_INET), V(2), V(0)}))
                return false;
            *fd = g.result();
            if (!call(WS_BIND, {V(*fd), R(g.addr_in(0)), V(sizeof(sockaddr_in))}))
                return false;
        }
        std::uint32_t adata;
        std::uint32_t addr = g.buffer(sizeof(sockaddr_in), &adata), len = g.u32(sizeof(sockaddr_in));
        if (!call(WS_GETSOCKNAME, {V(b), B(addr), B(len)}))
            return false;
        // The buffer GETSOCKNAME filled with b's address serves as the SENDTO destination as it
        // is; resetting the heap would hand it out again.
        dest = addr;
        std::uint32_t sdata, rdata;
        send_list = g.buffer(1024, &sdata);
        std::memset(s.mem + sdata, 'k', 1024);
        recv_list = g.buffer(1024, &rdata);
        return ok = true;
    }
};

// Both statics are set up once, so a failed start is remembered and later calls return null
// without a retry. The library may run a benchmark function several times to settle its iteration
// count, and those runs reuse the session.
bench_session* session()
{
    static bench_session b;
    static bool started = b.start();
    return started ? &b : nullptr;
}

void BM_RelaySetEventRoundTrip(benchmark::State& state)
{
    bench_session* b = session();
    if (!b) {
        state.SkipWithError("no relay session (needs root and a mount namespace)");
        return;
    }
    for (auto _ : state)
        if (!b->call(WS_SETEVENT, {V(b->a), V(0)})) {
            state.SkipWithError("no ACK");
            return;
        }
}
// Real time, since the work is done in other processes while this one waits, and its own CPU time
// would miss that.
BENCHMARK(BM_RelaySetEventRoundTrip)->UseRealTime();

void BM_BareEchoRoundTrip(benchmark::State& state)
{
    bench_session* b = session();
    if (!b) {
        state.SkipWithError("no relay session (needs root and a mount namespace)");
        return;
    }
    for (auto _ : state)
        if (b->ring(echo_io, 1) != 0 || b->wait(echo_io) != WSOCK_ACK) {
            state.SkipWithError("no echo");
            return;
        }
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime();

// SEND of 1 KB from one relay socket to the other, then its RECV.
void BM_RelaySendRecv1K(benchmark::State& state)
{
    bench_session* b = session();
    if (!b) {
        state.SkipWithError("no relay session (needs root and a mount namespace)");
        return;
    }
    for (auto _ : state) {
        // Each result is checked before the next call overwrites the block.
        if (!b->call(WS_SENDTO, {V(b->a), R(b->send_list), V(1024), V(0), R(b->dest), V(sizeof(sockaddr_in))}) ||
            b->g.result() != 1024 || !b->call(WS_RECV, {V(b->b), B(b->recv_list), V(1024), V(0)}) ||
            b->g.result() != 1024) {
            state.SkipWithError("send or receive failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_RelaySendRecv1K)->UseRealTime();

void BM_BareLoopbackSendRecv1K(benchmark::State& state)
{
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    // Replaces port 0 in sa with the port bind chose, so sendto can use sa as the destination.
    getsockname(b, reinterpret_cast<sockaddr*>(&sa), &l);
    char buf[1024] = {};
    for (auto _ : state) {
        if (sendto(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 1024 ||
            recv(b, buf, sizeof buf, 0) != 1024) {
            // Leaves by break, not return, so that both sockets are still closed.
            state.SkipWithError("loopback failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
    close(a);
    close(b);
}
BENCHMARK(BM_BareLoopbackSendRecv1K)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
