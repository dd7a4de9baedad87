// Bytes out of a connected COM1 through the monitor's port path (the real
// port's function takes each one) against an OUT to a port no device owns,
// in the same run; the program prints the ratio.
#include "driver/dev/v8250.h"
#include "driver/dev/tests/fake_caller.h"
#include "driver/dev/tests/fake_vm.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

std::uint64_t taken = 0;
// Answers 1 to every command, so the connect asked for by DINIT is accepted too.
int take(std::uint32_t, int code, vpistr*, const void*) {
    taken += code == V8C_TRANSMIT;
    return 1;
}

struct com1_vm {
    fake_vm vm;
    vm_regs f;
    // The default port table has to be there before DINIT, which adds the UART's port range to it.
    // The session table and the caller's memory are locals because only the ioctl uses them.
    com1_vm() {
        _M_add_default(&vm);
        sessions_of_fakes sessions;
        sessions.table[1] = {&vm, 0};
        caller_memory mem;
        dinit_block b{};
        b.task_id = 1;
        b.flags = DINIT_SERIAL_CONNECT;
        b.ppi = {PPI_MAGIC, ppi_register(take), 0};
        mem.put(b);
        std::int64_t rval = 0;
        dev_caller caller{1, 0, false};
        _M_v8250ioctl(caller, nullptr, mem, sessions, DINIT, caller_memory::base, 0, &rval);
        f.eflags = VMR_VM;
        // AL holds the byte that each OUT sends.
        f.eax = 'x';
    }
};

void out_to(benchmark::State& state, std::uint32_t port) {
    com1_vm b;
    for (auto _ : state) {
        // Set again in each round, so that every access starts from the same registers whatever
        // the last call left in them.
        b.f.eip = 0;
        b.f.edx = port;
        benchmark::DoNotOptimize(_M_iomon(&b.vm, 3, 0xEE, 0x10000, &b.f, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Com1Transmit(benchmark::State& s) { out_to(s, 0x3F8); }
// 0x3F0 lies below COM1's range 0x3F8-0x3FF, so this access takes the same monitor call without
// reaching the UART.
void BM_OutWithoutEffect(benchmark::State& s) { out_to(s, 0x3F0); }

BENCHMARK(BM_Com1Transmit);
BENCHMARK(BM_OutWithoutEffect);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual and keeps the time of the latest run; any name but the exact COM1 one goes
    // to none.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            (r.benchmark_name() == "BM_Com1Transmit" ? com : none) = r.GetAdjustedRealTime();
    }
    double com = 0, none = 0;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // A time stays 0 if its benchmark was filtered out, and then there is no ratio to print. Times
    // of 300 and 100 would print 3.00x.
    if (rep.com > 0 && rep.none > 0)
        std::printf("COM1 transmit costs %.2fx an OUT without effect\n", rep.com / rep.none);
    benchmark::Shutdown();
    return 0;
}
