// READ_REL of 64 sectors a request into eight 4 KB regions, served in
// process, against preadv of the same sectors into the same memory; and the
// same requests as guest packets through the packet device in klvd, beside
// the bare packet round trip (a drive count) through the same session.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "bridge/tests/guest_session.h"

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

// Times four kinds of request against one temporary floppy image and prints ratios of their
// fastest runs. Each benchmark first goes through setup(), directly or by way of session(), so the
// image and the in-process drive table are made once, by whichever runs first. It then hands one
// request as a lambda to timed(), whose mean goes through keep_fastest() into a global that main()
// reads after the last run. The image is shared by name and removed at the end of main().
constexpr std::uint32_t SECTORS = 64, REGION = 4096, REGIONS = SECTORS * 512 / REGION, BASE = 0x20000;
constexpr std::uint32_t IMAGE_SECTORS = 2880;

std::vector<std::uint8_t> mem(0x120000);
std::string image;
// The fastest run of each kind (the runs alternate), for the ratios.
double server_ns = 0, preadv_ns = 0, klvd_ns = 0, round_trip_ns = 0;

// Zero in *kept means no run yet, and a zero ns is ignored, so failed and trial runs, for which
// timed() returns 0, cannot pass for the fastest.
void keep_fastest(double* kept, double ns)
{
    if (ns > 0 && (*kept == 0 || ns < *kept))
        *kept = ns;
}

bool setup()
{
    // The static initializer runs once and its result is kept, so after a failure every later
    // caller gets false without another try.
    static bool done = [] {
        char tmpl[] = "/tmp/disk_bench_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return false;
        image = tmpl;
        std::vector<std::uint8_t> d(IMAGE_SECTORS * 512, 0x5A);
        const std::uint8_t boot[] = {0xEB, 0x3C, 0x90};
        std::memcpy(d.data(), boot, sizeof boot);
        // Bytes 0x13 and 0x14 hold the sector count, low byte first: 2880 is 0x0B40, stored as
        // 0x40, 0x0B. With 18 sectors a track and 2 heads that makes 80 cylinders.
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

// Returns the mean nanoseconds per call of `one`, or 0 when a call failed or the whole loop took
// under 0.1 s. For example, 50,000 calls in 0.5 s give 10,000.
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
    // The library's short trial runs (while it picks the iteration count) do not count.
    return n && ns >= 1e8 ? ns / static_cast<double>(n) : 0;
}

void BM_ReadRelInProcess(benchmark::State& state)
{
    if (!setup())
        return state.SkipWithError("no image");
    alignas(8) std::uint8_t pkt[BXP_MAX_PACKET] = {};
    std::uint32_t relsec = 0;
    keep_fastest(&server_ns, timed(state, [&] {
        // Clears the previous answer along with the request; the region entries after the EDDS
        // header are written in full each time.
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
        // Regions start 8 KB apart but are 4 KB long (0x20000, 0x22000, up to 0x2E000), so no two
        // touch and the 32 KB stay scattered.
        for (std::uint32_t i = 0; i < REGIONS; ++i) {
            edds_region reg{BASE + i * 2 * REGION, REGION};
            std::memcpy(pkt + 52 + sizeof eh + 8 * i, &reg, sizeof reg);
        }
        dosfs_server_part(pkt, mem.data());
        // The modulus is 2816, so a request never runs past sector 2880: starts go 0, 64, up to
        // 2752, then back to 0.
        relsec = (relsec + SECTORS) % (IMAGE_SECTORS - SECTORS);
        return r->status == 0 && r->count == SECTORS;
    }));
    state.SetBytesProcessed(state.iterations() * SECTORS * 512);
}
BENCHMARK(BM_ReadRelInProcess);

void BM_PreadvSameSectors(benchmark::State& state)
{
    if (!setup())
        return state.SkipWithError("no image");
    int fd = open(image.c_str(), O_RDONLY);
    std::uint32_t relsec = 0;
    keep_fastest(&preadv_ns, timed(state, [&] {
        // Built inside the timed part, as the packet is in BM_ReadRelInProcess, so both figures
        // include describing the eight regions.
        iovec iov[REGIONS];
        for (std::uint32_t i = 0; i < REGIONS; ++i)
            iov[i] = {&mem[BASE + i * 2 * REGION], REGION};
        ssize_t n = preadv(fd, iov, REGIONS, static_cast<off_t>(relsec) * 512);
        relsec = (relsec + SECTORS) % (IMAGE_SECTORS - SECTORS);
        // A short read counts as a failure, as a lower count does in the packet runs.
        return n == SECTORS * 512;
    }));
    close(fd);
    state.SetBytesProcessed(state.iterations() * SECTORS * 512);
}
BENCHMARK(BM_PreadvSameSectors);

// ---- through klvd ----

// The session's server serves the image as D:, as the in-process run does.
void server_drives()
{
    // Uses `image`, so setup() must have succeeded before this runs; session() sees to that.
    dosfs_reset_state();
    dosfs_hooks.flopinfo = [] { return 0x44; };
    dosfs_set_attach_list((" +D=" + image).c_str());
}

harness::guest_session* session() { return setup() ? harness::program_session(server_drives) : nullptr; }

// The regions lie in the session's memory image (harness::image_size).
static_assert(BASE + REGIONS * 2 * REGION <= harness::image_size);

void BM_ReadRelThroughKlvd(benchmark::State& state)
{
    harness::guest_session* s = session();
    if (!s)
        return state.SkipWithError("no session (klvd needs root)");
    // The region list stays the same and is built once; the packet is built per request because
    // relsec changes.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    for (std::uint32_t i = 0; i < REGIONS; ++i)
        regions.emplace_back(BASE + i * 2 * REGION, REGION);
    std::uint32_t relsec = 0;
    keep_fastest(&klvd_ns, timed(state, [&] {
        harness::packet p = harness::packet(DRV_VPART, EV_STD_PACKET)
                                .inline_data(32)
                                .at<std::uint8_t>(DOSFS_REQ_OFF + offsetof(dosfs_req, function), READ_REL)
                                .at<std::uint8_t>(DOSFS_REQ_OFF + offsetof(dosfs_req, drive), 3)
                                .at<std::uint32_t>(DOSFS_REQ_OFF + offsetof(dosfs_req, relsec), relsec)
                                .at<std::uint16_t>(DOSFS_REQ_OFF + offsetof(dosfs_req, count), SECTORS)
                                .edds(regions)
                                .done();
        // Two results are checked: send() tells whether the packet was completed, the record's own
        // status and count whether the disk read succeeded. The record is copied from the
        // session's memory, since the answer is not read from `p`.
        if (s->send(p) != DLNK_ST_DONE)
            return false;
        dosfs_req r;
        std::memcpy(&r, s->mem + harness::PKT + DOSFS_REQ_OFF, sizeof r);
        relsec = (relsec + SECTORS) % (IMAGE_SECTORS - SECTORS);
        return r.status == 0 && r.count == SECTORS;
    }));
    state.SetBytesProcessed(state.iterations() * SECTORS * 512);
}
// Real time, because the serving is done in other processes, whose work this process's CPU time
// would leave out.
BENCHMARK(BM_ReadRelThroughKlvd)->UseRealTime();

// The smallest round trip the loop serves, through the same session.
void BM_PacketRoundTrip(benchmark::State& state)
{
    harness::guest_session* s = session();
    if (!s)
        return state.SkipWithError("no session (klvd needs root)");
    // Nothing in this packet changes between requests, so it is built once, outside the timed
    // part.
    const harness::packet p = harness::packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 0).done();
    keep_fastest(&round_trip_ns, timed(state, [&] { return s->send(p) == DLNK_ST_DONE; }));
}
BENCHMARK(BM_PacketRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Four runs of each, interleaved at random; the command line may say otherwise.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=4"),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    bool filtered = false;
    for (int i = 1; i < argc; ++i)
        filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    // The caller's arguments follow the defaults, so a repeated flag takes the caller's value.
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    // argv now points into args, which must not grow or go away while argv is in use.
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (filtered) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        // The in-process pair before the session's processes exist.
        for (const char* filter : {"InProcess|Preadv", "Klvd|RoundTrip"}) {
            benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
            benchmark::RunSpecifiedBenchmarks(&reporter, filter);
        }
    }
    // Rates are the inverse of times, hence preadv's time on top: 8,000 ns against 10,000 ns for
    // the server gives 0.80.
    if (server_ns > 0 && preadv_ns > 0)
        std::printf("READ_REL rate / preadv rate (fastest runs): %.2f (at least 0.8 wanted)\n", preadv_ns / server_ns);
    if (klvd_ns > 0 && round_trip_ns > 0)
        std::printf("READ_REL through klvd: %.0f us a request, the bare packet round trip %.0f us (%.1fx); "
                    "the transfer itself in process %.1f us\n",
                    klvd_ns / 1000, round_trip_ns / 1000, klvd_ns / round_trip_ns, server_ns / 1000);
    // The image is opened by name during the runs, so it is removed only after them.
    unlink(image.c_str());
    benchmark::Shutdown();
    return 0;
}
