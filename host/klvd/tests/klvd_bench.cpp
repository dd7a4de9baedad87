// Round-trip cost of one driver call through klvd, against a bare round trip
// on a Unix socket between two processes of the same machine.
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "kelvo/klvcall.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Both statics are initialised on the first call only, so one klvd serves repeated runs of the
// benchmark function and a failed start is remembered as null instead of being tried again.
klvd_instance* driver_host()
{
    static klvd_instance k;
    static bool started = [] {
        std::string why;
        if (!k.start({}, &why)) {
            std::fprintf(stderr, "klvd: %s\n", why.c_str());
            return false;
        }
        return true;
    }();
    return started ? &k : nullptr;
}

void BM_DriverCall(benchmark::State& state)
{
    if (!driver_host()) {
        state.SkipWithError("klvd did not start");
        return;
    }
    if (open_klv_generic() < 0) {
        state.SkipWithError("no generic node");
        return;
    }
    for (auto _ : state) {
        int n = getProcessCount();
        benchmark::DoNotOptimize(n);
    }
    close_klv_device();
}
// Wall-clock time is used because most of a round trip is spent waiting for another process, which
// this thread's CPU time would not show.
BENCHMARK(BM_DriverCall)->UseRealTime();

void BM_BareUnixSocketRoundTrip(benchmark::State& state)
{
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(sp[0]);
        char buf[64];
        ssize_t n;
        while ((n = read(sp[1], buf, sizeof buf)) > 0)
            if (write(sp[1], buf, static_cast<std::size_t>(n)) != n)
                break;
        // _exit skips static destructors; a normal exit would run the one of the klvd_instance
        // inherited through fork and send SIGTERM to the parent's klvd.
        _exit(0);
    }
    close(sp[1]);
    char msg[48] = {}, back[64];
    for (auto _ : state) {
        if (write(sp[0], msg, sizeof msg) != sizeof msg || read(sp[0], back, sizeof back) <= 0) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    // Closing comes before waitpid because the echo child leaves its loop only when read reports
    // end of file.
    close(sp[0]);
    waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
