// READ_SEQ of a 256 MB file in 32 KB requests through the dispatcher, in
// process, into guest memory (the bridge's services over an RM buffer, the
// descriptor cache and the record-lock tables), against pread of the same
// sizes into the same memory, alternating in the same run; the program
// prints the ratio of the fastest runs' times.
#include "bridge/bxp.h"
#include "bridge/dxs_link.h"
#include "bridge/guest_view.h"
#include "fileserver/dxs_context.h"
#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_fileio.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/rlock/tests/rl_fixture.h"
#include "fileserver/vfile.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The file is a whole number of chunks, 256 MB / 32 KB = 8192, so a short read is an error and
// never the end of the file.
constexpr std::size_t FILE_SIZE = 256u << 20;
constexpr std::uint32_t CHUNK = 32u << 10;
constexpr std::uint32_t DATA_LINEAR = 0x20000;  // 2000:0000
// The same address as DATA_LINEAR in segment form, 0x2000 * 16 = 0x20000, so both ways write to
// the same memory. A chunk ends at 0x28000, well clear of the reply frame.
constexpr std::uint32_t DATA_RM = 0x20000000;
constexpr std::uint32_t REPLY = 0x3000;

// Holds what both benchmarks share: guest memory, the test file with a plain descriptor for pread,
// and the same file opened through the server's descriptor cache. The set-up aborts on failure,
// since a timing without it would mean nothing.
struct setup {
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(1u << 20, 0);
    std::uint32_t low = rltest::test_key_low();
    dxs_context ctx{};
    int vdesc = -1;
    int fd = -1;
    std::vector<dlnk_range> drain = std::vector<dlnk_range>(64);

    setup()
    {
        guest_mem.attach(mem.data(), mem.size());
        char path[] = "/tmp/dxs_read_bench_XXXXXX";
        fd = mkstemp(path);
        std::vector<std::uint8_t> block(1u << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = std::uint8_t(i * 7);
        // A failed mkstemp skips the writing and is caught by the check further down.
        for (std::size_t at = 0; fd >= 0 && at < FILE_SIZE; at += block.size())
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        // Whatever an earlier run left under this key is removed before the lock library starts on
        // it; the attach and the descriptor cache follow, in that order.
        rltest::remove_ipc(low);
        rltest::fresh_library(low);
        vfCacheSize = 32;
        maxUDesc = 0;
        if (fd < 0 || rlockAttach() != 0 || vf_init() != 0)
            std::abort();
        dxs_use_descriptor_cache();
        dxs_install_fileio_handlers();
        dxs_context_init(ctx, &bridge_services);
        if (!set_packet_text_size(ctx, 1024))
            std::abort();
        update_packet_buffers(ctx);
        bxp.cur_driver_id = DRV_RM;
        bxp.pac_f_phys = REPLY;
        // Opened by name, so the unlink has to wait until after this call. Both descriptors then
        // keep the data alive until the process ends.
        vdesc = open_file(path, 0, 4, 1, NEW_OPEN, 0);
        unlink(path);
        if (vdesc < 0)
            std::abort();
    }
    // Files are closed while the context and lock tables still exist, and the memory is detached
    // before the vector goes.
    ~setup()
    {
        close_all();
        dxs_context_release(ctx);
        rltest::remove_ipc(low);
        guest_mem.attach(nullptr, 0);
    }
    // One READ_SEQ request of `count` bytes: the bytes read, or -1.
    long read_seq(std::uint32_t count)
    {
        // A header alone is enough: the data goes straight to DATA_RM and the reply header to
        // REPLY, so no text travels in the frame.
        alignas(8) std::uint8_t frame[DXS_HEADER_SIZE] = {};
        auto* f = reinterpret_cast<dxs_frame*>(frame);
        f->req = READ_SEQ;
        f->xmitCode = XMIT_NEW;
        f->select = DXS_SHELL;
        f->fdsc = std::uint16_t(vdesc);
        f->b_cnt = std::uint16_t(count);
        f->f_size = DATA_RM;
        f->pid = 1;
        dxs_dispatch(frame, ctx);
        const auto* back = reinterpret_cast<const dxs_frame*>(mem.data() + REPLY);
        return back->res == SUCCESS ? long(back->b_cnt) : -1;
    }
    // offset and mode stay zero, which seeks to the start of the file. The server's descriptor has
    // a position of its own, so without this a second pass would begin at the end.
    void rewind()
    {
        alignas(8) std::uint8_t frame[DXS_HEADER_SIZE] = {};
        auto* f = reinterpret_cast<dxs_frame*>(frame);
        f->req = L_SEEK;
        f->xmitCode = XMIT_NEW;
        f->select = DXS_SHELL;
        f->fdsc = std::uint16_t(vdesc);
        dxs_dispatch(frame, ctx);
    }
};

setup& state_of()
{
    // Built on first use and shared by all the runs, so the 256 MB file is written once.
    static setup s;
    return s;
}

// Zero stands for no result yet.
double dispatch_ns = 0, pread_ns = 0;

void run(benchmark::State& state, bool through_server, double* out)
{
    setup& s = state_of();
    double best = 0;
    for (auto _ : state) {
        // Done before the clock starts. pread needs no counterpart, as it passes its offset.
        if (through_server)
            s.rewind();
        std::size_t total = 0;
        auto t0 = std::chrono::steady_clock::now();
        while (total < FILE_SIZE) {
            long got;
            if (through_server) {
                got = s.read_seq(CHUNK);
                // The transport's hand-over of the written ranges after each packet.
                guest_mem.take_written(s.drain.data(), s.drain.size());
            } else {
                got = pread(s.fd, s.mem.data() + DATA_LINEAR, CHUNK, off_t(total));
            }
            if (got != long(CHUNK)) {
                state.SkipWithError("short read");
                // Leaves *out as it was, so a broken run does not enter the ratio.
                return;
            }
            total += CHUNK;
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        if (best == 0 || ns < best)
            best = ns;
    }
    // Each benchmark is registered three times, and the fastest pass over all three registrations
    // is kept.
    if (*out == 0 || best < *out)
        *out = best;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(FILE_SIZE));
}

void BM_ReadSeqThroughTheDispatcher(benchmark::State& state) { run(state, true, &dispatch_ns); }
void BM_Pread(benchmark::State& state) { run(state, false, &pread_ns); }

// Alternating, so both kinds see the same load.
BENCHMARK(BM_ReadSeqThroughTheDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSeqThroughTheDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSeqThroughTheDispatcher)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // pread_ns stays zero if a filter left that benchmark out or it failed; the check avoids
    // dividing by it.
    if (pread_ns > 0)
        std::printf("READ_SEQ through the dispatcher / pread, time for 256 MB: %.2f\n", dispatch_ns / pread_ns);
    benchmark::Shutdown();
    return 0;
}
