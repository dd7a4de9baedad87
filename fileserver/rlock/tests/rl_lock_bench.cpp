// Eight processes lock and unlock ranges of one file: through the record-lock
// library without and with the host mirror, and with plain fcntl locks, in
// one run. The ratios against fcntl are printed at the end.
#include "rl_fixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

using namespace rltest;

namespace {

constexpr int workers = 8;
constexpr int pairs_per_worker = 4000;

enum mode { plain_fcntl = 0, library = 1, library_mirrored = 2 };

std::uint32_t low;
std::string file;
std::map<int, double> rates;

int work(mode m, int n)
{
    const std::uint32_t off = std::uint32_t(n) * 64;
    if (m == plain_fcntl) {
        const int fd = open(file.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_whence = SEEK_SET;
        fl.l_len = 16;
        for (int i = 0; i < pairs_per_worker; ++i) {
            fl.l_start = off + std::uint32_t(i % 4) * 16;
            fl.l_type = F_WRLCK;
            if (fcntl(fd, F_SETLK, &fl) != 0)
                return 1;
            fl.l_type = F_UNLCK;
            fcntl(fd, F_SETLK, &fl);
        }
        close(fd);
        return 0;
    }
    fresh_library(low);
    if (rlockAttach() != 0)
        return 2;
    const bool mirror = m == library_mirrored;
    test_open o(file, 2, 4, std::uint32_t(getpid()), 1, mirror);
    if (!o.ok())
        return 3;
    for (int i = 0; i < pairs_per_worker; ++i) {
        const std::uint32_t s = off + std::uint32_t(i % 4) * 16;
        if (addLock(o.handle, 1, s, 16, mirror) != 0)
            return 4;
        rmvLock(o.handle, 1, s, 16, mirror);
    }
    o.close_it(mirror);
    return 0;
}

void BM_EightProcessesLockAndUnlock(benchmark::State& state)
{
    const mode m = mode(state.range(0));
    for (auto _ : state) {
        event_pipe go;
        std::vector<pid_t> pids;
        for (int n = 0; n < workers; ++n)
            pids.push_back(spawn([&, n] {
                go.wait();
                return work(m, n);
            }));
        const auto t0 = std::chrono::steady_clock::now();
        for (int n = 0; n < workers; ++n)
            go.signal();
        for (pid_t p : pids)
            if (wait_status(p) != 0)
                state.SkipWithError("a worker failed");
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        rates[int(m)] = workers * pairs_per_worker / s;
    }
    state.counters["pairs/s"] = rates[int(m)];
}
BENCHMARK(BM_EightProcessesLockAndUnlock)
    ->ArgName("mode")
    ->Arg(plain_fcntl)
    ->Arg(library)
    ->Arg(library_mirrored)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    low = test_key_low();
    remove_ipc(low);
    const std::string dir = temp_dir();
    file = dir + "/bench";
    close(open(file.c_str(), O_RDWR | O_CREAT, 0666));
    fresh_library(low);
    if (rlockAttach() != 0) {
        std::fprintf(stderr, "rl_lock_bench: no lock tables: %s\n", rlockErrStr(rlockErr));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (rates.count(plain_fcntl) && rates.count(library) && rates.count(library_mirrored))
        std::printf("library / fcntl: %.2f   library with host mirror / fcntl: %.2f\n",
                    rates[library] / rates[plain_fcntl], rates[library_mirrored] / rates[plain_fcntl]);
    rl::reset_for_tests();
    remove_ipc(low);
    unlink(file.c_str());
    rmdir(dir.c_str());
    return 0;
}
