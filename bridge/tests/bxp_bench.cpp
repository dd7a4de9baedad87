// Packets per second from the guest to the session server and back, through
// the packet device in klvd, against a bare round trip on a Unix socket
// between two processes.
#include "bridge/tests/guest_session.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>

namespace {

// Mean real time of one round trip of the last run of each kind, for the ratio.
double packet_ns = 0, socket_ns = 0;

template <typename F>
double timed_loop(benchmark::State& state, F one)
{
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!one())
            return 0;
        ++n;
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return n ? ns / static_cast<double>(n) : 0;
}

harness::guest_session* session() { return harness::program_session(); }

// The mean real time of one round trip, 0 when none ran.
double run_packets(benchmark::State& state, const harness::packet& p)
{
    harness::guest_session* s = session();
    if (!s) {
        state.SkipWithError("no session (klvd needs root)");
        return 0;
    }
    double ns = timed_loop(state, [&] {
        std::memcpy(s->mem + harness::PKT, p.b.data(), p.b.size());
        if (s->send_at(harness::PKT) != DLNK_ST_DONE) {
            state.SkipWithError("packet not answered");
            return false;
        }
        return true;
    });
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    return ns;
}

// The smallest round trip the loop serves: a drive count.
void BM_BxpDriveCount(benchmark::State& state)
{
    double ns = run_packets(state, harness::packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 0).done());
    if (ns > 0)
        packet_ns = ns;
}
BENCHMARK(BM_BxpDriveCount)->UseRealTime();

// An RM DXS request served in place, its reply copied to the reply address.
void BM_RmDxsRequest(benchmark::State& state)
{
    harness::guest_session* s = session();
    if (s) {
        dxs_frame_head h = harness::request(13, 8);
        std::memcpy(s->mem + 0x9000, &h, sizeof h);
        std::memcpy(s->mem + 0x9000 + 64, "C:\\X.TXT", 8);
    }
    run_packets(state, harness::packet(DRV_RM, 0)
                           .at<std::int16_t>(20, SWT_DXS)
                           .at<std::uint32_t>(28, 0x09000000)
                           .at<std::uint32_t>(32, 0x09800000)
                           .done());
}
BENCHMARK(BM_RmDxsRequest)->UseRealTime();

// A bare round trip of a 36-byte message between two processes.
void BM_UnixSocketRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char buf[64];
        ssize_t n;
        while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0)
            send(sv[1], buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        _exit(0);
    }
    close(sv[1]);
    char msg[36] = {};
    double ns = timed_loop(state, [&] {
        send(sv[0], msg, sizeof msg, MSG_NOSIGNAL);
        char back[64];
        if (recv(sv[0], back, sizeof back, 0) != static_cast<ssize_t>(sizeof msg)) {
            state.SkipWithError("echo lost");
            return false;
        }
        return true;
    });
    if (ns > 0)
        socket_ns = ns;
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (packet_ns > 0 && socket_ns > 0)
        std::printf("a drive-count packet guest -> server -> guest: %.0f us, a bare Unix-socket round trip %.0f us: %.1fx\n",
                    packet_ns / 1000, socket_ns / 1000, packet_ns / socket_ns);
    return 0;
}
