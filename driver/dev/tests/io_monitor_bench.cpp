// Guest port I/O through the monitor's logic: calls per second for the paths
// a guest uses most (the 8259 on the last-hit entry, a device after a scan,
// a port without a device, and REP OUTSB to a string-capable device and
// through the single-transfer adapter).
#include "driver/dev/io_monitor.h"
#include "driver/dev/tests/fake_vm.h"

#include <benchmark/benchmark.h>

namespace {

// A device that takes every byte it is given.
int sink(vpi_request* req, vm_regs*) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < req->count; ++i) {
        std::uint32_t v = 0;
        if (req->type == VPI_IN)
            vpi_store(req, i, 0);
        else if (vpi_load(req, i, &v))
            sum += v;
    }
    benchmark::DoNotOptimize(sum);
    return 1;
}

struct bench_vm {
    fake_vm vm;
    vm_regs f;
    vpistr* dev = nullptr;
    explicit bench_vm(bool capable) {
        _M_add_default(&vm);
        dev = _vxdi_alloc_vpistr(&vm);
        dev->handler = sink;
        dev->vm = &vm;
        dev->flags = capable ? VPI_STRING_CAPABLE : 0;
        for (std::uint32_t p = 0x100; p < 0x100 + 30 * 4; p += 4) {
            io_range r{p, p + 1, dev}; // a full table: scans are long
            _vxdi_add_vpi(&vm, &r);
        }
        f.eflags = VMR_VM;
        f.cs = 0x1000;
        f.ds = 0x2000;
    }
};

void out_dx(benchmark::State& state, std::uint32_t port, std::uint32_t alternate) {
    bench_vm b(false);
    bool flip = false;
    for (auto _ : state) {
        b.f.eip = 0;
        b.f.edx = flip && alternate ? alternate : port;
        flip = !flip;
        benchmark::DoNotOptimize(_M_iomon(&b.vm, 3, 0xEE, 0x10000, &b.f, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OutToThe8259(benchmark::State& s) { out_dx(s, 0x21, 0); }
void BM_OutLastHit(benchmark::State& s) { out_dx(s, 0x170, 0); }
void BM_OutAlternatingScan(benchmark::State& s) { out_dx(s, 0x170, 0x104); }
void BM_InNoDevice(benchmark::State& s) { out_dx(s, 0x3F8, 0); }

void rep_outsb(benchmark::State& state, bool capable) {
    bench_vm b(capable);
    iomon_prefix rep;
    rep.bytes[rep.count++] = 0xF3;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        b.f.eip = 0;
        b.f.esi = 0;
        b.f.edx = 0x170;
        b.f.ecx = rep.rep_count = n;
        benchmark::DoNotOptimize(_M_iomon(&b.vm, 3, 0x6E, 0x10000, &b.f, &rep));
    }
    state.SetBytesProcessed(state.iterations() * n);
}
void BM_RepOutsbCapable(benchmark::State& s) { rep_outsb(s, true); }
void BM_RepOutsbCompat(benchmark::State& s) { rep_outsb(s, false); }

BENCHMARK(BM_OutToThe8259);
BENCHMARK(BM_OutLastHit);
BENCHMARK(BM_OutAlternatingScan);
BENCHMARK(BM_InNoDevice);
BENCHMARK(BM_RepOutsbCapable)->Arg(512)->Arg(65535);
BENCHMARK(BM_RepOutsbCompat)->Arg(512)->Arg(65535);

} // namespace

BENCHMARK_MAIN();
