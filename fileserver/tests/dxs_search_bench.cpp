// A whole listing of a 10,000-entry directory through the dispatcher,
// classic (FIND_FIRST, then FIND_NEXT from the read-ahead) and FAST_FIND,
// against readdir plus stat of the same directory.
#include "fileserver/dxs_context.h"
#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_search.h"
#include "fileserver/dxs_testservices.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int entries = 10000;

// The drive root and the current directory are the same temporary directory, so the rooted path
// \BIG\*.* leads to its big subdirectory. Both are handed out as pointers into root, which must
// stay unchanged while they are in use.
class bench_drive final : public dxs_drive_services {
public:
    std::string root;
    const char* cur_dir() override { return root.c_str(); }
    const char* current_drive_root() override { return root.c_str(); }
    int current_drive_depth() override { return 1; }
    void drive_label(char* buffer, int size) override { std::snprintf(buffer, std::size_t(size), "BENCH"); }
    int change_cwd(const char*) override { return 0; }
    void invalidate_cwd() override {}
};

struct setup {
    bench_drive drive;
    std::string dir;
    dxs_buffer_services svc{0x20000};
    dxs_context ctx{};

    // mkdtemp fills in the X characters in place, so tmpl is the real directory name from then on.
    // A file that cannot be created is passed over here and shows up as a wrong count in the two
    // search benchmarks.
    setup()
    {
        std::string tmpl = std::string(KELVO_BENCH_DIR) + "/search_bench_XXXXXX";
        if (!mkdtemp(tmpl.data()))
            std::abort();
        drive.root = tmpl;
        dir = tmpl + "/big";
        ::mkdir(dir.c_str(), 0755);
        for (int i = 0; i < entries; ++i) {
            const std::string n = dir + "/file" + std::to_string(i) + ".dat";
            const int fd = ::open(n.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        ctbpath_default = KELVO_CTB_DIR;
        unix_table = ctb_get_table("8859", KELVO_CTB_DIR);
        dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
        win_table = ctb_get_table("pc1252", KELVO_CTB_DIR);
        std::snprintf(unix_table_name, sizeof unix_table_name, "8859");
        set_cvt_source(1);
        dxs_set_drive_services(&drive);
        dxs_context_init(ctx, &svc);
        set_packet_text_size(ctx, 1024);
        update_packet_buffers(ctx);
        dxs_install_search_handlers();
    }
    // The searches go before the context, and the context before the drive services it was set up
    // after. The files go last, with the error_code form so that a failed removal does not throw
    // out of a destructor.
    ~setup()
    {
        dxs_search_reset_for_tests();
        dxs_context_release(ctx);
        dxs_set_drive_services(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(drive.root, ec);
    }
    // Sends one request and returns the header of its reply, which lies in svc.last_reply: copy
    // what must outlast the next send. The vector starts as zeros, so header fields not set here
    // are zero. t_cnt counts the closing zero: \BIG\*.* has 8 characters and gives 9.
    const dxs_frame& send(std::uint8_t req, const char* text, std::uint16_t fdsc, std::uint32_t offset)
    {
        std::vector<std::uint8_t> f(DXS_HEADER_SIZE);
        auto* h = reinterpret_cast<dxs_frame*>(f.data());
        h->req = req;
        h->xmitCode = XMIT_NEW;
        h->fdsc = fdsc;
        h->offset = offset;
        if (text) {
            const std::size_t n = std::strlen(text) + 1;
            h->t_cnt = std::uint16_t(n);
            // The insert may move the vector's storage and leave h pointing at freed memory, so
            // the header is complete before it.
            f.insert(f.end(), text, text + n);
        }
        dxs_dispatch(f, ctx);
        return *reinterpret_cast<const dxs_frame*>(svc.last_reply.data());
    }
};

setup& world()
{
    // The first caller builds the directory, outside its timed loop, and the other benchmarks
    // share it.
    static setup s;
    return s;
}

void BM_ReaddirAndStat(benchmark::State& state)
{
    setup& s = world();
    for (auto _ : state) {
        DIR* d = opendir(s.dir.c_str());
        int n = 0;
        struct stat st;
        while (const dirent* e = readdir(d)) {
            const std::string p = s.dir + "/" + e->d_name;
            // The count includes . and .., so a complete directory gives 10,002, while the items
            // reported stay at 10,000 as for the searches.
            n += ::stat(p.c_str(), &st) == 0;
        }
        closedir(d);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ReaddirAndStat)->Unit(benchmark::kMillisecond);

void BM_ClassicSearch(benchmark::State& state)
{
    setup& s = world();
    bridge_ver_flags = 0;
    for (auto _ : state) {
        int n = 0;
        const dxs_frame& r = s.send(SEARCH, "\\BIG\\*.*", 0, 0);
        const std::uint16_t id = r.fdsc;
        // The bound ends a search that would go on for ever: n stops at 10,001 and fails the check
        // below.
        while (r.res == SUCCESS && n <= entries) {
            ++n;
            s.send(NEXT_SEARCH, nullptr, id, 0);
        }
        if (n != entries)
            state.SkipWithError("not every entry listed");
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ClassicSearch)->Unit(benchmark::kMillisecond);

void BM_FastFind(benchmark::State& state)
{
    setup& s = world();
    bridge_ver_flags = FAST_FIND;
    for (auto _ : state) {
        int n = 0;
        const dxs_frame* r = &s.send(FIND_FIRST, "\\BIG\\*.*", 0, 0);
        const std::uint16_t id = r->fdsc;
        while (r->res == SUCCESS && r->t_cnt > 0) {
            const std::uint8_t* t = s.svc.last_reply.data() + DXS_TEXT_OFFSET;
            std::uint32_t last = 0;
            // A record starts with its 2-byte length and has its position at byte 4; with fewer
            // than 17 bytes left the walk ends. The position of the last record goes back as the
            // offset of the next request, which continues from there.
            for (std::size_t i = 0; i + 17 <= r->t_cnt;) {
                std::uint16_t len;
                std::memcpy(&len, t + i, 2);
                std::memcpy(&last, t + i + 4, 4);
                ++n;
                i += len;
            }
            if (r->fdsc == DIR_NO_CONTEXT)
                break;
            r = &s.send(NEXT_FIND, nullptr, id, last);
        }
        if (n != entries)
            state.SkipWithError("not every entry listed");
    }
    bridge_ver_flags = 0;
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_FastFind)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
