// Traps per second of a V86 CLI/STI loop on the qemu back end: handled by
// the monitor's fast path, against the bare round trip (the host only
// steps over each instruction).
#include <benchmark/benchmark.h>

#include "driver/v86/v86_monitor.h"
#include "host/cpu/tests/guest_fixture.h"

namespace v86 {
namespace {

using namespace host::cpu;
using namespace host::cpu::test;

template <bool Monitor> void BM_CliStiLoop(benchmark::State& state) {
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
    FlatLinearMemory mem(vm.cpu().memory());
    V86State s;
    s.v_flags = VF_IF;
    trap_frame f = vm.frame_at(E_CLI_STI);
    for (auto _ : state) {
        vm.cpu().set_frame(f);
        if (vm.cpu().run() != RunExit::trap) {
            state.SkipWithError("unexpected exit");
            return;
        }
        f = vm.cpu().frame();
        if (Monitor) {
            if (gp_fast_path(f, s, mem).action != GpAction::resume) {
                state.SkipWithError("unexpected monitor action");
                return;
            }
        } else {
            f.tf_eip += 1;
        }
    }
    state.counters["traps_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_CliStiLoop, false)->Name("BareTrapRoundTrip")->UseRealTime()->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_CliStiLoop, true)->Name("MonitorCliSti")->UseRealTime()->MinTime(1.0);

} // namespace
} // namespace v86

BENCHMARK_MAIN();
