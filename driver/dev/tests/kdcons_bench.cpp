// A real scan code delivered straight from the console's callback into the
// virtual keyboard (the PPI queue empty) against one that goes through the
// queue and the return-to-guest run of it. The guest drains its keyboard
// between codes (its queue is emptied each round).
#include "driver/core/klv_module.h"
#include "driver/core/tests/test_caller.h"
#include "driver/core/vm86p.h"
#include "driver/dev/kdcons.h"
#include "driver/dev/vkbd.h"
#include "driver/dev/vxdi.h"
#include "host/kernel/ksvc.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

namespace {

// The console driver below the channel: it takes the messages and drops them.
int console_put(queue_t*, mblk_t* mp)
{
    freemsg(mp);
    return 0;
}
const qinit console_init = {console_put, nullptr, nullptr, nullptr};

// The driver loaded in this process, a session's VM with a keyboard attached
// to a console channel.
struct bench_session {
    test_caller me;
    vm86p* vm = nullptr;
    vkbd_record* k = nullptr;
    queue_t upper{}, lower{};
    std::uint32_t channel = 0, record = 0;

    bench_session()
    {
        if (me.client < 0)
            std::abort();
        _M_max_num_sessions = 4;
        klv_load();
        ksvc_set_current(&me.r);
        if (_M_task_open(0, &me.r.cred) != 0 || !(vm = _vxdi_tid_to_vm86p(0)) || !vm->hooks)
            std::abort();
        lower.q_qinfo = &console_init;
        lower.q_flag = QPROCS;
        upper.q_next = &lower;
        channel = kd_channel_register(&upper);
        k = _M_getvkbd(vm->hooks);
        vpistr* v = _vxdi_alloc_vpistr(vm->hooks);
        if (!channel || !k || !v)
            std::abort();
        v->flags = VPI_KIND_KEYBOARD;
        v->vm = vm->hooks;
        v->state = k;
        k->kbd_vpi = v;
        if (_M_kd_ppi(channel, 0, v, nullptr) != 1)
            std::abort();
        ch_mcon* rec = kd_record_of(v);
        record = rec ? rec->handle : 0;
    }
    ~bench_session()
    {
        _M_kd_vm_exit(vm);
        kd_channel_unregister(channel);
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
        ksvc_set_current(nullptr);
        klv_unload();
    }
    void drain()
    {
        vm->hooks->kbd_lock();
        k->q_get = k->q_put;
        vm->hooks->kbd_unlock();
    }
};

void scan_code_direct(benchmark::State& state)
{
    bench_session s;
    _M_force_ppiintq = 0;
    for (auto _ : state) {
        if (!kd_console_callback(KD_CB_KBD, 0x1E, s.record))
            state.SkipWithError("the callback refused");
        s.drain();
    }
}
BENCHMARK(scan_code_direct);

void scan_code_queued(benchmark::State& state)
{
    bench_session s;
    _M_force_ppiintq = 1;
    for (auto _ : state) {
        if (!kd_console_callback(KD_CB_KBD, 0x1E, s.record))
            state.SkipWithError("the callback refused");
        _M_run_ppi_queue(s.vm);
        s.drain();
    }
    _M_force_ppiintq = 0;
}
BENCHMARK(scan_code_queued);

} // namespace

BENCHMARK_MAIN();
