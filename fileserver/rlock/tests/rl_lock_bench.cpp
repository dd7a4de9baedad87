// Eight processes lock and unlock ranges of one file: with plain fcntl locks,
// and through the record-lock library without and with the host mirror, in
// one run. Every round runs the three one after the other, so that each
// round's ratios compare runs made under the same machine load; the rounds
// and the spread of their ratios are printed at the end.
#include "rl_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace rltest;

namespace {

// The workers' ranges never overlap, so no lock is refused on a sound run, and the rates measure
// the cost of locking rather than waiting.
constexpr int workers = 8;
constexpr int pairs_per_worker = 4000;
// An odd count, so that the median is the rate of a real round: the fifth of nine.
constexpr int rounds = 9;

enum mode { plain_fcntl = 0, library = 1, library_mirrored = 2 };

std::uint32_t low;
std::string file;

struct round_rates {
    double fcntl, lib, mirrored;  // pairs/s
};
// One entry per completed round, appended in the benchmark's own process; the counters and the
// printed table both read it.
std::vector<round_rates> seen;

// Runs in a worker process. The result becomes its exit status: 0 after the full loop, otherwise a
// number that tells which step failed.
int work(mode m, int n)
{
    // Each worker has 64 bytes to itself, used as four slots of 16: worker 3 locks at 192, 208,
    // 224 and 240, then starts again at 192.
    const std::uint32_t off = std::uint32_t(n) * 64;
    if (m == plain_fcntl) {
        const int fd = open(file.c_str(), O_RDWR);
        struct flock fl{};
        fl.l_whence = SEEK_SET;
        fl.l_len = 16;
        for (int i = 0; i < pairs_per_worker; ++i) {
            fl.l_start = off + std::uint32_t(i % 4) * 16;
            fl.l_type = F_WRLCK;
            // F_SETLK does not wait, so a conflict would end the worker with an error instead of
            // slowing it down unnoticed.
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
    // Read-write with deny none, so that the eight workers can hold the file open together, each
    // as a session of its own.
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

// Pairs per second of the eight workers, or -1 when one failed.
double run_workers(mode m)
{
    // Made before the workers are spawned, so that they inherit it; they block on it until the
    // last one has been started.
    event_pipe go;
    std::vector<pid_t> pids;
    for (int n = 0; n < workers; ++n)
        pids.push_back(spawn([&, n] {
            go.wait();
            return work(m, n);
        }));
    // The time runs until the last worker has exited. For the library modes it therefore includes
    // attaching and opening, spread over 4000 pairs.
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < workers; ++n)
        go.signal();
    bool failed = false;
    // Goes on waiting after a failure, so that no worker is still running when the next mode
    // starts.
    for (pid_t p : pids)
        failed |= wait_status(p) != 0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return failed ? -1 : workers * pairs_per_worker / s;
}

// Takes a copy, because sorting the caller's list would lose the order of the rounds. Of an even
// count it returns the upper middle value: 3 for 1, 2, 3, 4.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_EightProcessesLockAndUnlock(benchmark::State& state)
{
    for (auto _ : state) {
        // Braces evaluate from left to right, so the three modes run in this order and never at
        // the same time.
        const round_rates r{run_workers(plain_fcntl), run_workers(library), run_workers(library_mirrored)};
        if (r.fcntl < 0 || r.lib < 0 || r.mirrored < 0) {
            state.SkipWithError("a worker failed");
            // The loop has to be left after SkipWithError; the medians below then cover the rounds
            // completed so far, or are 0 if there were none.
            break;
        }
        seen.push_back(r);
        // The iteration time shown is the library's, without the mirror.
        state.SetIterationTime(workers * pairs_per_worker / r.lib);
    }
    std::vector<double> f, l, m;
    for (const round_rates& r : seen) {
        f.push_back(r.fcntl);
        l.push_back(r.lib);
        m.push_back(r.mirrored);
    }
    state.counters["fcntl pairs/s"] = median(f);
    state.counters["library pairs/s"] = median(l);
    state.counters["mirrored pairs/s"] = median(m);
}
BENCHMARK(BM_EightProcessesLockAndUnlock)->UseManualTime()->Iterations(rounds)->Unit(benchmark::kMillisecond);

// Needs at least one round, since the minimum and maximum are dereferenced; main checks this.
void print_rounds()
{
    std::vector<double> lib_ratio, mirror_ratio;
    int half = 0;
    std::printf("round  fcntl/s   library/s  ratio  mirrored/s  ratio\n");
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const round_rates& r = seen[k];
        lib_ratio.push_back(r.lib / r.fcntl);
        mirror_ratio.push_back(r.mirrored / r.fcntl);
        // Adds 1 when the library reached half the fcntl rate of its own round: 30k against 58k
        // counts, 28k against 58k does not.
        half += r.lib >= r.fcntl / 2;
        std::printf("%5zu  %7.0fk  %8.0fk  %5.2f  %9.0fk  %5.2f\n", k + 1, r.fcntl / 1000, r.lib / 1000,
                    lib_ratio.back(), r.mirrored / 1000, mirror_ratio.back());
    }
    const auto [lmin, lmax] = std::minmax_element(lib_ratio.begin(), lib_ratio.end());
    const auto [mmin, mmax] = std::minmax_element(mirror_ratio.begin(), mirror_ratio.end());
    std::printf("library / fcntl: median %.2f (%.2f-%.2f), at least 0.5 in %d of %zu rounds   "
                "library with host mirror / fcntl: median %.2f (%.2f-%.2f)\n",
                median(lib_ratio), *lmin, *lmax, half, seen.size(), median(mirror_ratio), *mmin, *mmax);
}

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
    double load[3] = {0, 0, 0};
    const bool have_load = getloadavg(load, 1) == 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stays empty when the first round failed or a command line filter left the benchmark out.
    if (!seen.empty()) {
        print_rounds();
        if (have_load && getloadavg(load + 1, 1) == 1)
            std::printf("machine load (1 min) %.1f before, %.1f after\n", load[0], load[1]);
    }
    rl::reset_for_tests();
    remove_ipc(low);
    // The file goes first, because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir.c_str());
    return 0;
}
