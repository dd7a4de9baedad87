#include "driver/core/klv_f86.h"

#include "driver/dev/io_monitor.h"
#include "driver/core/vm86p.h"

#include <atomic>

namespace {

// Call 22 records either a virtual device of the VM's port table or a
// module's own tag: only the first is a vpistr with a send entry.
void* f86_device(vm86p* vm);

vpistr* f86_vpistr(vm86p* vm)
{
    void* dev = f86_device(vm);
    if (!dev || !vm->hooks)
        return nullptr;
    vm_devfields& d = vm->hooks->dev();
    if (!d.io_table)
        return nullptr;
    for (io_range* e = d.io_table; e <= d.io_last; ++e)
        if (std::atomic_ref<vpistr*>(e->device).load(std::memory_order_acquire) == dev)
            return static_cast<vpistr*>(dev);
    return nullptr;
}

void* f86_device(vm86p* vm)
{
    pl_t pl = vm->vm86lock ? _M_klvlock(vm->vm86lock, plhi) : plbase;
    void* dev = vm->f86dev;
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
    return dev;
}

} // namespace

bool (*klv_f86_module_send)(vm86p* vm, void* dev, std::uint8_t byte) = nullptr;

int _M_f86_sendsvr(vm86p* vm, std::uint8_t byte)
{
    if (byte == 0)
        return -1;
    vpistr* dev = f86_vpistr(vm);
    if (!dev) {
        // Not a device of the port table: a module's own tag, which its
        // module routes to the stream call 22 selected.
        void* tag = f86_device(vm);
        return tag && klv_f86_module_send && klv_f86_module_send(vm, tag, byte) ? 1 : 0;
    }
    if (!dev->aux)
        return 0;
    std::uint32_t data = byte;
    std::uint32_t result = 0;
    reinterpret_cast<f86_send_fn>(dev->aux)(dev, &data, 4, &result);
    return 1;
}
