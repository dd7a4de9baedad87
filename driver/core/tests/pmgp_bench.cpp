// The protected-mode fast path on the qemu back end: guest level-3 code's
// CLI/STI (virtual IOPL 3) and its IRET through the #TS route, each trap
// through the driver's dispatcher and the return check, against the bare
// ring-3 trap round trip.
#include <benchmark/benchmark.h>

#include "driver/core/klv_trap.h"
#include "driver/core/tests/bench_session.h"

#include <cstring>

namespace {

using namespace host::cpu;

constexpr std::uint32_t IMAGE_SIZE = 0x110000, CODE_AT = 0x20000, LDT_AT = 0x30000;
constexpr std::uint32_t CLI_STI = CODE_AT, IRET_LOOP = CODE_AT + 0x10, INT91 = CODE_AT + 0x20;

struct Setup : bench_session {
    bool ok = false;
    Setup()
    {
        if (!open("pmgp-bench", IMAGE_SIZE))
            return;
        const std::uint64_t code = 0x00CFFA000000FFFFull, data = 0x00CFF2000000FFFFull;
        std::memcpy(image + LDT_AT, &code, 8);
        std::memcpy(image + LDT_AT + 8, &data, 8);
        // cli; sti; jmp short -4
        const std::uint8_t cli_sti[] = {0xFA, 0xFB, 0xEB, 0xFC};
        // l: pushfd; push cs; push dword l; iretd
        const std::uint8_t iret_loop[] = {0x9C, 0x0E, 0x68, 0x10, 0x00, 0x02, 0x00, 0xCF};
        const std::uint8_t int91[] = {0xCD, 0x91};
        std::memcpy(image + CLI_STI, cli_sti, sizeof cli_sti);
        std::memcpy(image + IRET_LOOP, iret_loop, sizeof iret_loop);
        std::memcpy(image + INT91, int91, sizeof int91);
        if (!start())
            return;
        vm->v_flags = 0x3200;  // virtual IOPL 3, IF
        ok = driver_call(40, LDT_AT, 15, 0) == 0 && sync_ldt();
    }
    static trap_frame frame(std::uint32_t eip)
    {
        trap_frame f{};
        f.tf_cs = 0x07;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = eip;
        f.tf_esp = 0x2F000;
        f.tf_eflags = 0x4202;  // NT forced, as the driver keeps it for the guest's levels 2 and 3
        return f;
    }
};

enum class kind { bare, cli_sti, iret };

void run(benchmark::State& state, kind k)
{
    Setup s;
    if (!s.ok) {
        state.SkipWithError(s.why.empty() ? "set-up failed" : s.why.c_str());
        return;
    }
    trap_frame f = Setup::frame(k == kind::bare ? INT91 : k == kind::cli_sti ? CLI_STI : IRET_LOOP);
    const trap_frame start = f;
    const std::uint32_t want = k == kind::iret ? 10 : 13;
    char why[200];
    for (auto _ : state) {
        if (!s.cpu.set_frame(k == kind::bare ? start : f) || s.cpu.run() != RunExit::trap) {
            state.SkipWithError("unexpected exit");
            return;
        }
        f = s.cpu.frame();
        if (f.tf_trapno != want) {
            state.SkipWithError("unexpected trap");
            return;
        }
        if (k != kind::bare && (klv_dispatch_trap(s.vm, f, why, sizeof why) != klv_trap_action::resume ||
                                klv_before_resume(s.vm, f, why, sizeof why) != klv_trap_action::resume)) {
            state.SkipWithError(why);
            return;
        }
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ring3TrapRoundTrip(benchmark::State& state) { run(state, kind::bare); }
void BM_Level3CliStiFastPath(benchmark::State& state) { run(state, kind::cli_sti); }
void BM_Level3IretThroughTs(benchmark::State& state) { run(state, kind::iret); }
BENCHMARK(BM_Ring3TrapRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Level3CliStiFastPath)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Level3IretThroughTs)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
