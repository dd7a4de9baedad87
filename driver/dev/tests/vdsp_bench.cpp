// The display's change check against the obvious alternative: a VGA screen
// of which the guest wrote one page, found through page-modification
// tracking (the write fault that marks the page, the check that collects
// and re-protects it, the read that clears the record's bits), against
// comparing the 64 KB text window with a copy of it and taking the changed
// page into the copy.
#include "driver/core/klv_module.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/tests/test_caller.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vadapter.h"
#include "driver/dev/vdsp.h"
#include "host/kernel/ksvc.h"
#include "host/kernel/vki_context.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t IMAGE_SIZE = 0x110000, WINDOW = 0xB0000, WINDOW_LEN = 0x10000, PAGE = 4096;
constexpr std::uint32_t WRITTEN = 0xB8000 + 3 * PAGE;

// The CPU's page tables, which this benchmark does not need to keep.
struct no_ptes final : vki_pte_sink {
    bool set_pte(std::uint32_t, std::uint32_t) override { return true; }
    void flush() override {}
    std::uint32_t linear_limit() const override { return 0x40000000; }
};

// The driver loaded in this process, a session's VM with its memory image,
// contexts and a tracked VGA adapter.
struct bench_session {
    test_caller me;
    vm86p* vm = nullptr;
    vdsp_adapter* a = nullptr;
    no_ptes cpu;

    bench_session()
    {
        if (me.client < 0)
            std::abort();
        _M_max_num_sessions = 4;
        klv_load();
        ksvc_set_current(&me.r);
        if (_M_task_open(0, &me.r.cred) != 0 || !(vm = _vxdi_tid_to_vm86p(0)))
            std::abort();
        int fd = memfd_create("vdsp-bench", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, IMAGE_SIZE) != 0)
            std::abort();
        void* p = mmap(nullptr, IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            std::abort();
        vm->image_fd = fd;
        vm->image_base = static_cast<std::uint8_t*>(p);
        vm->image_size = IMAGE_SIZE;
        vm->memimg[0] = 42;
        vm->memimg[1] = 41;
        vm->memimg[2] = 0x100000;
        if (_M_vpg_init_vmem_contexts(vm) != 0 || !vm->hooks)
            std::abort();
        a = _M_getvvga(vm->hooks);
        if (!a)
            std::abort();
        vm->disp[2] = a->dev;
        vm->vm86_flags |= VM86F_DSPTRACK;
        _M_dirty_init(vm);
        // The CPU's page tables take the space (a guest fault resolves only
        // below what they cover).
        vki_space_sync(static_cast<vki_space*>(vm->aspace), cpu, true);
    }
    ~bench_session()
    {
        vm->vm86_flags &= ~VM86F_DSPTRACK;
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
        ksvc_set_current(nullptr);
        klv_unload();
    }
};

void change_check(benchmark::State& state)
{
    bench_session s;
    std::uint32_t seen = 0;
    for (auto _ : state) {
        // The guest's write faults once on the write-protected page.
        if (_M_vpg_pgfault(s.vm, PF_PRESENT | PF_WRITE | PF_USER, WRITTEN, 1) != 0)
            state.SkipWithError("the write to the tracked page was not resolved");
        s.vm->image_base[WRITTEN] ^= 1;
        _M_vdsp_check(s.vm, VDSP_CHK_SLEEP);
        seen |= vdsp_changed(s.a).fetch_and(~vdsp_clear_mask(s.a));
    }
    if (seen != 1u << 11)
        state.SkipWithError("the check did not find exactly the page written");
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(change_check);

void compare_window(benchmark::State& state)
{
    std::vector<std::uint8_t> image(IMAGE_SIZE), copy(WINDOW_LEN);
    std::memcpy(copy.data(), image.data() + WINDOW, WINDOW_LEN);
    std::uint32_t seen = 0;
    for (auto _ : state) {
        image[WRITTEN] ^= 1;
        benchmark::ClobberMemory();
        std::uint32_t bits = 0;
        for (std::uint32_t page = 0; page < WINDOW_LEN / PAGE; ++page) {
            std::uint8_t* now = image.data() + WINDOW + page * PAGE;
            std::uint8_t* was = copy.data() + page * PAGE;
            if (std::memcmp(now, was, PAGE) != 0) {
                bits |= 1u << page;
                std::memcpy(was, now, PAGE);
            }
        }
        seen |= bits;
    }
    if (seen != 1u << 11)
        state.SkipWithError("the comparison did not find exactly the page written");
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(compare_window);

} // namespace

BENCHMARK_MAIN();
