// The bare trap round trip of the qemu back end: a V86 CLI/STI loop where
// the host side only steps over each trapping instruction.
#include <benchmark/benchmark.h>

#include "host/cpu/tests/guest_fixture.h"

namespace host::cpu::test {
namespace {

void BM_BareTrapRoundTrip(benchmark::State& state) {
    if (qemu_program().empty()) {
        state.SkipWithError("qemu-system-i386 is not installed");
        return;
    }
    GuestVm vm;
    std::string why;
    if (!vm.start(0x110000, why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    trap_frame f = vm.frame_at(E_CLI_STI);
    for (auto _ : state) {
        vm.cpu().set_frame(f);
        if (vm.cpu().run() != RunExit::trap || vm.cpu().frame().tf_trapno != 13) {
            state.SkipWithError("unexpected exit");
            return;
        }
        f = vm.cpu().frame();
        f.tf_eip += 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["traps_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTrapRoundTrip)->UseRealTime()->MinTime(1.0);

} // namespace
} // namespace host::cpu::test

BENCHMARK_MAIN();
