// The null CPU back end: it runs no guest code. The start call parks the VM
// process until the VM is stopped (session close, VM exit), so the session's
// whole call sequence runs for real before a CPU exists. It does not build
// a frame, take traps, deliver interrupts or advance any virtual device.
#include "driver/core/klv_cpu_backend.h"

#include "driver/core/vm86p.h"

#include <cerrno>

namespace {

class null_backend final : public klv_cpu_backend {
public:
    const char* name() const override { return "null"; }

    int run(vm86p* vm, const klv_start_regs&) override
    {
        _M_klv_swtch_to(vm);
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        vm->cpu_running = 1;
        int err = 0;
        while (!vm->cpu_stop && vm->v_state <= VM_RUNNING) {
            if (_M_klvcv_wait_sig(vm->cv[CV_RES4], vm->vm86lock)) {
                err = EINTR;
                break;
            }
        }
        vm->cpu_running = 0;
        _M_klvunlock(vm->vm86lock, pl);
        _M_klv_swtch_away(vm);
        return err;
    }

    void stop(vm86p* vm) override
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        vm->cpu_stop = 1;
        _M_klvunlock(vm->vm86lock, pl);
        _M_klvcv_wakeup(vm->cv[CV_RES4]);
    }

    void vm_ended(vm86p*) override {}
};

null_backend null_cpu;
klv_cpu_backend* current = &null_cpu;

} // namespace

klv_cpu_backend& klv_backend() { return *current; }
void klv_set_backend(klv_cpu_backend* backend) { current = backend ? backend : &null_cpu; }
