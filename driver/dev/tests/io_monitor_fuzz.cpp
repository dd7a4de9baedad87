// Feeds a VM with the 8259 pair, the timer and a string-capable device an
// arbitrary mix of port instructions, line changes, acknowledges and clock
// time, in a small guest memory so that runs leave it.
#include "driver/dev/io_monitor.h"
#include "driver/dev/tests/fake_vm.h"
#include "driver/dev/vpic.h"
#include "driver/dev/vtimer.h"

#include <cstddef>
#include <cstdint>

namespace {

// Turns the fuzzer's bytes into a sequence of operations on one VM: each round takes an operation
// byte and a port byte, then whatever operands that case reads. This handler is the device at
// 0x300 to 0x30F; it answers input with the element index and reports a partial run when a guest
// access fails. Results are not compared, so a finding shows as a crash or as an abort over setup
// or lock state.
int card(vpi_request* req, vm_regs*) {
    for (std::uint32_t i = 0; i < req->count; ++i) {
        std::uint32_t v = 0;
        if (req->type == VPI_IN ? !vpi_store(req, i, i) : !vpi_load(req, i, &v)) {
            // The count becomes the number of transfers completed: if the third of five fails, i
            // is 2 and the caller sees count 2 with result 2.
            req->count = i;
            return 2;
        }
    }
    return 1;
}

struct input {
    const std::uint8_t* p;
    std::size_t n;
    // Exhausted input reads as zeros, so an operation cut short still completes and the loop ends
    // after it.
    std::uint8_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

const std::uint32_t k_ports[] = {0x20, 0x21, 0xA0, 0xA1, 0xF820, 0x40, 0x41, 0x42, 0x43, 0x44, 0xA02, 0x300, 0x3F8};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake_vm::abort_on_violation = true;
    fake_vm vm(0x24000);
    if (_M_add_default(&vm) != 1 || _M_vclk_bind(&vm) != 0)
        std::abort();
    vpistr* dev = _vxdi_alloc_vpistr(&vm);
    dev->handler = card;
    dev->vm = &vm;
    dev->flags = VPI_STRING_CAPABLE;
    io_range r{0x300, 0x30F, dev};
    _vxdi_add_vpi(&vm, &r);
    auto* pic = static_cast<vpistr*>(vm.fields.v8259_vptr);
    // Arms the first clock callout by hand; case 5 fires it when it advances the time.
    vm.fields.timeout_id = vm.timeout(_M_klvvclkintr, 1);

    input in{data, size};
    vm_regs f;
    f.eflags = VMR_VM;
    while (in.n > 0) {
        std::uint8_t op = in.byte();
        std::uint32_t port = k_ports[in.byte() % (sizeof k_ports / sizeof k_ports[0])];
        switch (op % 8) {
        case 0:
            port_out(vm, port, in.byte());
            break;
        case 1:
            port_in(vm, port);
            break;
        case 2: {
            std::uint8_t b = in.byte();
            // _M_vmirq and _M_chk8259 are called with the VM lock held, while the port I/O cases
            // enter with it free.
            vm.lock();
            _M_vmirq(pic, b & 15, b & 0x80);
            vm.unlock();
            break;
        }
        case 3: {
            int irq = -1;
            // The irq number is used only when a vector was returned; otherwise it is still -1.
            if (_M_getvec(&vpic_pair(&vm)->master, &irq) >= 0)
                _M_set_hwints_retaddr(&vm, &f, irq);
            break;
        }
        case 4:
            if (in.byte() & 1) {
                _M_reenable_ints(&vm, &f);
            } else {
                vm.lock();
                _M_chk8259(pic);
                vm.unlock();
            }
            break;
        case 5:
            vm.state = (in.byte() & 1) ? VMS_SLEEPING : VMS_RUNNING;
            vm.advance(in.byte());
            if (vm.irbits() & IRB_CATCHUP)
                _M_vclk_catchup(&vm);
            break;
        case 6: {
            iomon_prefix pre;
            std::uint8_t flags = in.byte();
            if (flags & 1)
                pre.bytes[pre.count++] = 0x66;
            if (flags & 2)
                pre.bytes[pre.count++] = 0x26;
            if (flags & 4)
                pre.bytes[pre.count++] = 0xF3;
            f.eflags = VMR_VM | ((flags & 8) ? VMR_DF : 0);
            vm.modeflags = (flags & 16) ? VMF_WINPAGING : 0;
            f.ds = in.word();
            f.es = in.word();
            f.esi = in.word();
            f.edi = in.word();
            f.ecx = pre.rep_count = in.word();
            f.edx = port;
            f.cs = in.word();
            f.eip = in.word();
            // The top two flag bits choose opcodes 0x6C to 0x6F: flags 0xC0 gives 0x6F. CS * 16 +
            // IP can reach 0x10FFEF, far beyond the 0x24000 bytes of memory, so fetches and runs
            // can fault.
            _M_iomon(&vm, (flags & 32) ? 2 : 3, static_cast<std::uint8_t>(0x6C + (flags >> 6)),
                     f.cs * 16 + f.eip, &f, &pre);
            break;
        }
        case 7: {
            std::uint32_t at = in.word();
            // The address is at most 0xFFFF, so the three bytes end by 0x10001 and poke stays
            // inside memory.
            vm.poke(at, {in.byte(), in.byte(), in.byte()});
            vm_regs pm;
            pm.eip = at;
            pm.edx = port;
            pm.ecx = in.word();
            // Scaling by four lets the index reach 0x3FFFC, so some runs start inside memory and
            // others beyond its end.
            pm.esi = in.word() * 4u;
            pm.edi = in.word() * 4u;
            _M_pmiomon(&vm, &pm);
            break;
        }
        }
        // Catches a lock that was taken and not released, which the checks in lock and unlock
        // would notice only at the next use.
        if (vm.lock_depth != 0)
            std::abort();
    }
    return 0;
}
