// A switch among three cached guest LDTs (call 40 and the vetted copy into
// the qemu back end's LDT) with a ring-3 trap round trip, against the bare
// ring-3 trap round trip.
#include <benchmark/benchmark.h>

#include "driver/core/tests/bench_session.h"

#include <cstring>

namespace {

using namespace host::cpu;

constexpr std::uint32_t IMAGE_SIZE = 0x110000, CODE_AT = 0x20000;
constexpr std::uint32_t LDTS[3] = {0x30000, 0x31000, 0x32000};

struct Setup : bench_session {
    bool ok = false;
    Setup()
    {
        if (!open("ldt-bench", IMAGE_SIZE))
            return;
        // All three tables hold the same flat code at index 0 and data at index 1, so selectors
        // 0x07 and 0x0F mean the same thing whichever table is current. Two 8-byte descriptors
        // give the limit of 15 passed to call 40.
        for (std::uint32_t at : LDTS) {
            const std::uint64_t code = 0x00CFFA000000FFFFull, data = 0x00CFF2000000FFFFull;
            std::memcpy(image + at, &code, 8);
            std::memcpy(image + at + 8, &data, 8);
        }
        const std::uint8_t int91[] = {0xCD, 0x91};
        std::memcpy(image + CODE_AT, int91, sizeof int91);
        // The first table is loaded here, outside the timed loop, because the plain trap benchmark
        // never switches and still needs its selectors to resolve.
        ok = start() && driver_call(40, LDTS[0], 15, 0) == 0 && sync_ldt();
    }
    bool trap()
    {
        // The frame is rebuilt on each trip, so every run starts again at the int instruction.
        // Trap 13 is the expected exit: ring 3 may not raise vector 0x91.
        trap_frame f{};
        f.tf_cs = 0x07;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = CODE_AT;
        f.tf_esp = 0x2F000;
        f.tf_eflags = 0x202;
        return cpu.set_frame(f) && cpu.run() == RunExit::trap && cpu.frame().tf_trapno == 13;
    }
};

void run(benchmark::State& state, bool switching)
{
    Setup s;
    if (!s.ok) {
        state.SkipWithError(s.why.empty() ? "set-up failed" : s.why.c_str());
        return;
    }
    unsigned n = 0;
    for (auto _ : state) {
        // The pre-increment makes the order 1, 2, 0, 1 and so on. Set-up left table 0 current, so
        // even the first pass is a real switch and not a repeat of the same table.
        if (switching && (driver_call(40, LDTS[++n % 3], 15, 0) != 0 || !s.sync_ldt())) {
            state.SkipWithError("call 40 failed");
            return;
        }
        if (!s.trap()) {
            state.SkipWithError("unexpected exit");
            return;
        }
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ring3TrapRoundTrip(benchmark::State& state) { run(state, false); }
void BM_LdtSwitchAmongThreeCachedAndTrap(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Ring3TrapRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LdtSwitchAmongThreeCachedAndTrap)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
