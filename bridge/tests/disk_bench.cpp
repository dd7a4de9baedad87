// READ_REL of 64 sectors a request into eight 4 KB regions, served in
// process, against preadv of the same sectors into the same memory.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t SECTORS = 64, REGION = 4096, REGIONS = SECTORS * 512 / REGION, BASE = 0x20000;
constexpr std::uint32_t IMAGE_SECTORS = 2880;

std::vector<std::uint8_t> mem(0x120000);
std::string image;
double server_ns = 0, preadv_ns = 0;

bool setup()
{
    static bool done = [] {
        char tmpl[] = "/tmp/disk_bench_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return false;
        image = tmpl;
        std::vector<std::uint8_t> d(IMAGE_SECTORS * 512, 0x5A);
        const std::uint8_t boot[] = {0xEB, 0x3C, 0x90};
        std::memcpy(d.data(), boot, sizeof boot);
        d[0x13] = static_cast<std::uint8_t>(IMAGE_SECTORS & 0xFF);
        d[0x14] = static_cast<std::uint8_t>(IMAGE_SECTORS >> 8);
        d[0x18] = 18;
        d[0x1A] = 2;
        bool ok = write(fd, d.data(), d.size()) == static_cast<ssize_t>(d.size());
        close(fd);
        guest_mem.attach(mem.data(), mem.size());
        std::string list = " +D=" + image;
        dosfs_hooks.flopinfo = [] { return 0x44; };
        dosfs_set_attach_list(list.c_str());
        dosfs_init();
        return ok;
    }();
    return done;
}

template <typename F> double timed(benchmark::State& state, F one)
{
    auto t0 = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!one()) {
            state.SkipWithError("request failed");
            return 0;
        }
        ++n;
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return n ? ns / static_cast<double>(n) : 0;
}

void BM_ReadRelInProcess(benchmark::State& state)
{
    if (!setup())
        return state.SkipWithError("no image");
    alignas(8) std::uint8_t pkt[BXP_MAX_PACKET] = {};
    std::uint32_t relsec = 0;
    server_ns = timed(state, [&] {
        std::memset(pkt, 0, 64);
        auto* h = reinterpret_cast<bxp_packet*>(pkt);
        h->driver_id = DRV_VPART;
        h->event = EV_STD_PACKET;
        h->inline_len = 32;
        auto* r = reinterpret_cast<dosfs_req*>(pkt + DOSFS_REQ_OFF);
        r->function = READ_REL;
        r->drive = 3;
        r->relsec = relsec;
        r->count = SECTORS;
        edds_header eh{};
        eh.ed_num_used = REGIONS;
        std::memcpy(pkt + 52, &eh, sizeof eh);
        for (std::uint32_t i = 0; i < REGIONS; ++i) {
            edds_region reg{BASE + i * 2 * REGION, REGION};
            std::memcpy(pkt + 52 + sizeof eh + 8 * i, &reg, sizeof reg);
        }
        dosfs_server_part(pkt, mem.data());
        relsec = (relsec + SECTORS) % (IMAGE_SECTORS - SECTORS);
        return r->status == 0 && r->count == SECTORS;
    });
    state.SetBytesProcessed(state.iterations() * SECTORS * 512);
}
BENCHMARK(BM_ReadRelInProcess);

void BM_PreadvSameSectors(benchmark::State& state)
{
    if (!setup())
        return state.SkipWithError("no image");
    int fd = open(image.c_str(), O_RDONLY);
    std::uint32_t relsec = 0;
    preadv_ns = timed(state, [&] {
        iovec iov[REGIONS];
        for (std::uint32_t i = 0; i < REGIONS; ++i)
            iov[i] = {&mem[BASE + i * 2 * REGION], REGION};
        ssize_t n = preadv(fd, iov, REGIONS, static_cast<off_t>(relsec) * 512);
        relsec = (relsec + SECTORS) % (IMAGE_SECTORS - SECTORS);
        return n == SECTORS * 512;
    });
    close(fd);
    state.SetBytesProcessed(state.iterations() * SECTORS * 512);
}
BENCHMARK(BM_PreadvSameSectors);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (server_ns > 0 && preadv_ns > 0)
        std::printf("READ_REL rate / preadv rate: %.2f (at least 0.8 wanted)\n", preadv_ns / server_ns);
    unlink(image.c_str());
    benchmark::Shutdown();
    return 0;
}
