// Reading a whole configuration file written in table order.
#include "cfg_test_support.h"

#include <benchmark/benchmark.h>

namespace {

// Measures InputFile alone: the text is written once before the loop, and each pass frees the
// record it got.
void BM_InputFileInTableOrder(benchmark::State& state)
{
    session_config* cfg = cfgtest::full_config();
    std::string text = cfgtest::output_all(cfg);
    KelvoConfigFree(cfg);
    for (auto _ : state) {
        FILE* in = fmemopen(text.data(), text.size(), "r");
        session_config* back = InputFile(in, "bench", 0);
        benchmark::DoNotOptimize(back);
        KelvoConfigFree(back);
    }
    // Passes times text length, so the result also shows bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_InputFileInTableOrder);

} // namespace

BENCHMARK_MAIN();
