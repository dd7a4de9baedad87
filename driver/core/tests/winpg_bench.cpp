// A guest page fault resolved through the guest page walk (the driver's
// trap dispatcher, the walk of the guest's tables, the page pushed into the
// qemu back end's tables, the access run again) plus the ring-3 trap that
// ends the code, against that bare ring-3 trap round trip with paging on.
#include <benchmark/benchmark.h>

#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/tests/bench_session.h"

#include <cstring>

namespace {

using namespace host::cpu;

// PD and PT are offsets into the guest image, while CODE and DATA are linear addresses that the
// guest's tables map.
constexpr std::uint32_t IMAGE_SIZE = 0x110000, PD = 0x10000, PT = 0x11000;
constexpr std::uint32_t CODE = 0x400000, DATA = 0x402000;

class backend_ptes final : public vki_pte_sink {
public:
    explicit backend_ptes(Backend& cpu) : cpu_(cpu) {}
    bool set_pte(std::uint32_t linear, std::uint32_t pte) override { return cpu_.set_pte(linear, pte); }
    void flush() override { cpu_.flush_tlb(); }
    // One page table covers 1024 pages of 4 KiB, so each of the PT_COUNT tables adds 4 MiB of
    // reachable linear space.
    std::uint32_t linear_limit() const override { return stub::PT_COUNT * 0x400000u; }

private:
    Backend& cpu_;
};

struct Setup : bench_session {
    // Stays false on every early return of the constructor, so bench() must check it before
    // calling run().
    bool ok = false;
    bool fresh = true;
    void set(std::uint32_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); }
    Setup()
    {
        if (!open("winpg-bench", IMAGE_SIZE))
            return;
        vm->image_fd = fd;
        vm->memimg[0] = 42;
        vm->memimg[1] = 41;
        vm->memimg[2] = 0x100000;
        vm->memimg[12] = 0x100000;
        vm->memimg[13] = IMAGE_SIZE;
        if (_M_vpg_init_vmem_contexts(vm) != 0)
            return;
        set(PD + (CODE >> 22) * 4, PT | 7);
        set(PT + 0, 0x20000 | 5);
        set(PT + 8, 0x22000 | 7 | 0x40);
        // mov eax,[DATA]; int 0x91
        const std::uint8_t code[] = {0xA1, 0x00, 0x20, 0x40, 0x00, 0xCD, 0x91};
        std::memcpy(image + 0x20000, code, sizeof code);
        if (!start())
            return;
        // LDT entries 0 and 1 back the selectors 0x07 and 0x0F used in run(). The first run()
        // faults both pages in; the second shows the code also completes with them mapped.
        ok = cpu.set_ldt_entry(0, 0x00CFFA000000FFFFull) && cpu.set_ldt_entry(1, 0x00CFF2000000FFFFull) &&
             driver_call(43, 1, 1, PD) == 0 && run() && run();
    }
    ~Setup()
    {
        if (vm)
            vm->image_fd = -1;
    }
    // Mapping changes reach the CPU's tables here, so run() calls it before every entry, including
    // after bench() unmaps the page.
    void sync()
    {
        backend_ptes sink(cpu);
        vki_space_sync(_M_vpg_space(vm), sink, fresh);
        fresh = false;
    }
    // The code once, its page faults through the dispatcher.
    bool run()
    {
        trap_frame f{};
        f.tf_cs = 0x07;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = CODE;
        f.tf_esp = 0x2F000;
        f.tf_eflags = 0x202;
        // A cold run needs three passes: code fault, data fault, then the INT 91h, which arrives
        // as trap 13. A warm run needs one.
        for (int i = 0; i < 4; ++i) {
            sync();
            if (!cpu.set_frame(f) || cpu.run() != RunExit::trap)
                return false;
            f = cpu.frame();
            if (f.tf_trapno == 13)
                return true;
            // The dispatcher takes no address argument, so the fault address has to be in vm
            // before the call.
            vm->cpu_fault_addr = cpu.fault_address();
            char why_not[160];
            if (f.tf_trapno != 14 || klv_dispatch_trap(vm, f, why_not, sizeof why_not) != klv_trap_action::resume)
                return false;
        }
        return false;
    }
};

void bench(benchmark::State& state, bool fault)
{
    Setup s;
    if (!s.ok) {
        state.SkipWithError(s.why.empty() ? "set-up failed" : s.why.c_str());
        return;
    }
    for (auto _ : state) {
        // The code page stays mapped, so each iteration takes one fault, on DATA. The unmap is
        // inside the timed loop and counts towards the result.
        if (fault && _M_unmap_winpg(s.vm, DATA, 1, 0) != 0) {
            state.SkipWithError("unmap failed");
            return;
        }
        if (!s.run()) {
            state.SkipWithError("unexpected exit");
            return;
        }
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ring3TrapRoundTripPagingOn(benchmark::State& state) { bench(state, false); }
void BM_GuestPageFaultThroughTheWalkAndTrap(benchmark::State& state) { bench(state, true); }
BENCHMARK(BM_Ring3TrapRoundTripPagingOn)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GuestPageFaultThroughTheWalkAndTrap)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
