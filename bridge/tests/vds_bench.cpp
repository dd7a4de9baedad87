// vds_read of 256 KB from a cached file into 64 scattered 4 KB guest regions,
// against preadv of the same vectors in the same batches of 15, alternating
// in the same run; the program prints the ratio of the fastest runs' rates.
#include "bridge/guest_view.h"
#include "bridge/vds.h"

#include <benchmark/benchmark.h>

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int regions = 64;
constexpr std::uint32_t region_size = 4096;

struct setup {
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(4u << 20, 0);
    std::vector<std::uint8_t> container;
    std::vector<iovec> iov;
    vds_list list;
    int fd = -1;
    dlnk_range drain[regions];

    setup()
    {
        guest_mem.attach(mem.data(), mem.size());
        char path[] = "/tmp/vds_bench_XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        std::vector<std::uint8_t> data(regions * region_size, 0x5A);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::abort();
        container.resize(sizeof(edds_header) + regions * sizeof(edds_region));
        edds_header h{};
        h.ed_num_avail = h.ed_num_used = regions;
        std::memcpy(container.data(), &h, sizeof h);
        for (int i = 0; i < regions; ++i) {
            // Every other 4 KB page: no two regions join.
            edds_region r{static_cast<std::uint32_t>(0x10000 + i * 2 * region_size), region_size};
            std::memcpy(container.data() + sizeof h + i * sizeof r, &r, sizeof r);
            iov.push_back({mem.data() + r.edp_paddr, region_size});
        }
        if (!vds_edds(container.data(), container.size(), 0, &list))
            std::abort();
    }
};

setup& state_of()
{
    static setup s;
    return s;
}

double vds_ns = 0, preadv_ns = 0;

void run(benchmark::State& state, bool through_vds, double* out)
{
    setup& s = state_of();
    // Only the transfer itself is timed: the seek before it and the hand-over
    // of the written ranges after it (the transport's, once a packet) are not.
    double total_ns = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        long got;
        lseek(s.fd, 0, SEEK_SET);
        auto t0 = std::chrono::steady_clock::now();
        if (through_vds) {
            got = vds_read(s.fd, s.list, regions * region_size);
        } else {
            got = 0;
            for (int at = 0; at < regions; at += VDS_MAX_IOV)
                got += preadv(s.fd, s.iov.data() + at, std::min(VDS_MAX_IOV, regions - at),
                              static_cast<off_t>(at) * region_size);
        }
        total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        guest_mem.take_written(s.drain, regions);
        if (got != regions * region_size) {
            state.SkipWithError("short read");
            return;
        }
        ++n;
    }
    double ns = total_ns / static_cast<double>(n ? n : 1);
    // The fastest repetition of each kind.
    if (n && (*out == 0 || ns < *out))
        *out = ns;
    state.SetBytesProcessed(n * regions * region_size);
}

void BM_VdsRead(benchmark::State& state) { run(state, true, &vds_ns); }
void BM_Preadv(benchmark::State& state) { run(state, false, &preadv_ns); }

// Alternating, so both kinds see the same load.
BENCHMARK(BM_VdsRead);
BENCHMARK(BM_Preadv);
BENCHMARK(BM_VdsRead);
BENCHMARK(BM_Preadv);
BENCHMARK(BM_VdsRead);
BENCHMARK(BM_Preadv);
BENCHMARK(BM_VdsRead);
BENCHMARK(BM_Preadv);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (vds_ns > 0)
        std::printf("vds_read rate / preadv rate: %.2f\n", preadv_ns / vds_ns);
    benchmark::Shutdown();
    return 0;
}
