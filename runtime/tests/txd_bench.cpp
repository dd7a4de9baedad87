// Cost of a message lookup under a pushed domain (one table scan, one read)
// and of formatting a message with a few items.
#include "kelvo/txd.h"
#include "txd_fixture.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace txdfix;

struct catalogue {
    tempdir dir;
    catalogue()
    {
        std::vector<tnode> msgs;
        for (int i = 0; i < 600; ++i)
            msgs.push_back(msg("MESSAGE_" + std::to_string(i), "%1: text number " + std::to_string(i) + "\n"));
        dir.write("kelvomsg/En.txd", file_of(dom("QRT.DXS.UNIX", {dom("TOVIN", msgs)})));
        txd_open_thisfile("kelvomsg", "En", (dir.str() + "/%N/%L.%C").c_str());
        txd_push_domain("QRT.DXS.UNIX");
        txd_push_domain("QRT.DXS.UNIX.TOVIN");
    }
    ~catalogue() { txd_reset(); }
};

void BM_LookupUnderPushedDomain(benchmark::State& state)
{
    catalogue c;
    for (auto _ : state)
        benchmark::DoNotOptimize(txd_get_message("MESSAGE_599", nullptr));
}
BENCHMARK(BM_LookupUnderPushedDomain);

void BM_FormatThreeItems(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            txd_format_string(nullptr, 0, "%1: cannot open %2 (error %3)\n", "%s%s%d", "dos", "/tmp/file", 2));
}
BENCHMARK(BM_FormatThreeItems);

} // namespace

BENCHMARK_MAIN();
