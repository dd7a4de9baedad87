// Throughput of pc437 <-> UTF-8 on a 1 MB buffer: our tables against iconv.
#include "kelvo/ctb.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

constexpr std::size_t buffer_size = 1 << 20;

// Input shared by all runs. The two buffers differ at the end: text keeps its terminating NUL, dos
// does not, and users add or drop it as their converter needs.
struct setup {
    ctb_table* pc437 = nullptr;
    ctb_table* utf8 = nullptr;
    std::vector<unsigned char> dos;   // 1 MB of pc437 text, no NUL
    std::vector<unsigned char> text;  // the same as UTF-8
    std::vector<ucs2> work;

    setup()
    {
        unsetenv("CTBPATH");
        pc437 = ctb_get_table("pc437", KELVO_CTB_DIR);
        utf8 = ctb_get_utf8_table();
        if (!pc437 || !utf8)
            std::abort();
        // Mostly text with some accents and box drawing, as DOS files hold.
        const std::string sample = "The quick brown fox \x82t\x82 \x84 \xC9\xCD\xBB\xB0 jumps over 0123456789\r\n";
        // The current size serves as the index into the sample, which therefore repeats until the
        // buffer holds exactly 1,048,576 bytes; the last copy may be cut short.
        while (dos.size() < buffer_size)
            dos.push_back(static_cast<unsigned char>(sample[dos.size() % sample.size()]));
        // The string conversion below needs a terminator; it is taken off again once text has been
        // made.
        dos.push_back(0);
        // One byte of pc437 becomes one code point, and a 16-bit code point takes at most three
        // bytes of UTF-8, so three times the input is enough for either direction.
        work.resize(3 * buffer_size + 16);
        // The output table comes first and the input table second.
        ctb_set_tables(utf8, pc437);
        text.resize(3 * buffer_size + 1);
        ctb_set_translate_buffer(work.data(), int(work.size()));
        if (ctb_translate_string(text.data(), int(text.size()), dos.data()) != 0)
            std::abort();
        // Cuts the buffer to the converted length plus one, so that the NUL stays as the last
        // element.
        text.resize(std::char_traits<char>::length(reinterpret_cast<char*>(text.data())) + 1);
        dos.pop_back();
    }
};

// Built on the first call, so that the tables and buffers are made once and then shared by the
// benchmarks and paired_ratio.
setup& data()
{
    static setup s;
    return s;
}

// Times our converter in one direction. The tables and the translation buffer are global settings,
// so each run sets both before its loop.
void ours(benchmark::State& state, bool to_utf8, bool whole_string)
{
    setup& d = data();
    std::vector<unsigned char> out(3 * buffer_size + 16);
    std::vector<unsigned char> in = to_utf8 ? d.dos : d.text;
    if (to_utf8)
        in.push_back(0);
    ctb_set_tables(to_utf8 ? d.utf8 : d.pc437, to_utf8 ? d.pc437 : d.utf8);
    // With a null buffer the library converts code point by code point; with a buffer it converts
    // the whole string in stages.
    ctb_set_translate_buffer(whole_string ? d.work.data() : nullptr, int(d.work.size()));
    for (auto _ : state) {
        // The string call stops at the NUL, while the counted call is given the length without it.
        // The first returns 0 on success and the second the number of bytes written, so only a
        // negative result is a failure.
        int r = whole_string ? ctb_translate_string(out.data(), int(out.size()), in.data())
                             : ctb_translate_buffer(out.data(), int(out.size()), in.data(),
                                                    int(in.size() - 1));
        if (r < 0)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the pc437 size in both directions, although the UTF-8 input is longer, so the rates
    // of the two directions refer to the same number of characters.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buffer_size));
}

void theirs(benchmark::State& state, bool to_utf8)
{
    setup& d = data();
    iconv_t cd = to_utf8 ? iconv_open("UTF-8", "CP437") : iconv_open("CP437", "UTF-8");
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv lacks CP437");
        return;
    }
    std::vector<unsigned char> in = to_utf8 ? d.dos : d.text;
    // iconv takes a counted input, so the NUL that ends text is dropped to convert the same
    // characters as ours.
    if (!to_utf8)
        in.pop_back();
    std::vector<char> out(3 * buffer_size + 16);
    for (auto _ : state) {
        // iconv moves the pointers and lowers the counts as it goes, so all four are set anew for
        // each pass.
        char* ip = reinterpret_cast<char*>(in.data());
        std::size_t il = in.size();
        char* op = out.data();
        std::size_t ol = out.size();
        // A call without buffers puts the descriptor back into its initial state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == std::size_t(-1))
            state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buffer_size));
}

void BM_ctb_pc437_to_utf8_whole_string(benchmark::State& s) { ours(s, true, true); }
void BM_ctb_pc437_to_utf8_per_code_point(benchmark::State& s) { ours(s, true, false); }
void BM_iconv_pc437_to_utf8(benchmark::State& s) { theirs(s, true); }
void BM_ctb_utf8_to_pc437_whole_string(benchmark::State& s) { ours(s, false, true); }
void BM_ctb_utf8_to_pc437_per_code_point(benchmark::State& s) { ours(s, false, false); }
void BM_iconv_utf8_to_pc437(benchmark::State& s) { theirs(s, false); }

BENCHMARK(BM_ctb_pc437_to_utf8_whole_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ctb_pc437_to_utf8_per_code_point)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iconv_pc437_to_utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ctb_utf8_to_pc437_whole_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ctb_utf8_to_pc437_per_code_point)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iconv_utf8_to_pc437)->Unit(benchmark::kMillisecond);

// One whole-string conversion of ours and one of iconv's, alternately, many
// times over: the ratio of the fastest runs is the speed of ours against
// iconv's on the same input in the same run (above 1: ours is faster).
double paired_ratio(bool to_utf8)
{
    setup& d = data();
    iconv_t cd = to_utf8 ? iconv_open("UTF-8", "CP437") : iconv_open("CP437", "UTF-8");
    if (cd == iconv_t(-1))
        return 0;
    std::vector<unsigned char> in = to_utf8 ? d.dos : d.text;
    // Both directions now end in a NUL, which our string call needs; the length given to iconv
    // below leaves it out.
    if (to_utf8)
        in.push_back(0);
    std::vector<unsigned char> out(3 * buffer_size + 16);
    ctb_set_tables(to_utf8 ? d.utf8 : d.pc437, to_utf8 ? d.pc437 : d.utf8);
    ctb_set_translate_buffer(d.work.data(), int(d.work.size()));
    using clock = std::chrono::steady_clock;
    // Starting from the largest duration lets the first round set both minimums.
    clock::duration best_ours = clock::duration::max(), best_theirs = clock::duration::max();
    for (int round = 0; round < 60; ++round) {
        auto t0 = clock::now();
        if (ctb_translate_string(out.data(), int(out.size()), in.data()) != 0)
            return 0;
        auto t1 = clock::now();
        char* ip = reinterpret_cast<char*>(in.data());
        std::size_t il = in.size() - 1;
        char* op = reinterpret_cast<char*>(out.data());
        std::size_t ol = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == std::size_t(-1))
            return 0;
        auto t2 = clock::now();
        best_ours = std::min(best_ours, t1 - t0);
        best_theirs = std::min(best_theirs, t2 - t1);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    // Their time over ours: 3 ms against 2 ms gives 1.50. The failure returns above give 0, which
    // no real measurement does.
    return std::chrono::duration<double>(best_theirs).count() / std::chrono::duration<double>(best_ours).count();
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The registered benchmarks run first; the paired comparison follows on its own and is not
    // affected by benchmark filters.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("whole string against iconv, same input, same run (fastest of 60 each):\n");
    std::printf("  pc437 to UTF-8: %.2fx\n", paired_ratio(true));
    std::printf("  UTF-8 to pc437: %.2fx\n", paired_ratio(false));
    return 0;
}
