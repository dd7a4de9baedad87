// What the display adapters share: the link to the display device, the
// carving of an adapter and its record, the pages each kind tracks and the
// exit.
#include "driver/dev/vadapter.h"

#include <new>

// Builds display adapters in VM arena memory and ties each to a vpistr, whose state leads a port
// request back to its adapter. Port handlers enter through vdsp_request_adapter, which deals with
// the exit itself, and cursor hooks finish in vdsp_cursor_moved. Both reach the display device
// through _M_vdsp_link, whose hooks may be unset.
vdsp_link _M_vdsp_link{};

vdsp_adapter* vdsp_new_adapter(vm_hooks* vm, std::uint32_t kind, std::uint32_t record_size, vpi_handler handler,
                               std::uint32_t base)
{
    void* mem = vm->getmem(sizeof(vdsp_adapter), nullptr);
    void* rec = vm->getmem(record_size, nullptr);
    vpistr* dev = _vxdi_alloc_vpistr(vm);
    if (mem == nullptr || rec == nullptr || dev == nullptr)
        return nullptr;
    // Arena memory is raw, so placement new is what gives index its -1 and shut its false.
    auto* a = new (mem) vdsp_adapter();
    a->kind = kind;
    a->vm = vm;
    a->dev = dev;
    a->record = rec;
    a->record_size = record_size;
    a->base = base;
    dev->handler = handler;
    dev->state = a;
    dev->flags = kind;
    dev->vm = vm;
    return a;
}

int vdsp_pages(const vdsp_adapter* a)
{
    switch (a->kind) {
    case VPI_KIND_MDA:
        return 1;
    case VPI_KIND_HERCULES:
        return (static_cast<const vmono_record*>(a->record)->config & 0x2) ? 16 : 8;
    case VPI_KIND_CGA:
        return 4;
    default:
        return 16;
    }
}

std::uint32_t vdsp_clear_mask(const vdsp_adapter* a)
{
    // The CGA mask holds four page bits, matching the 4 that vdsp_pages gives.
    return a->kind == VPI_KIND_CGA ? (0xFu | VDSP_REGS_CHANGED) : (VDSP_PAGE_BITS | VDSP_REGS_CHANGED);
}

void vdsp_adapter_exit(vdsp_adapter* a)
{
    // The exit request comes once for each of the adapter's port ranges.
    if (a->shut.exchange(true))
        return;
    vdsp_report(a, 1, 0, 0);
    if (_M_vdsp_link.shutdown != nullptr)
        _M_vdsp_link.shutdown(a->vm, a->index);
}

vdsp_adapter* vdsp_request_adapter(vpi_request* req)
{
    auto* a = req->device != nullptr ? static_cast<vdsp_adapter*>(req->device->state) : nullptr;
    if (req->type == VPI_EXIT) {
        if (a != nullptr)
            vdsp_adapter_exit(a);
        return nullptr;
    }
    // Without an adapter a write is dropped; a read still needs a value.
    if (a == nullptr && req->type == VPI_IN)
        vpi_store(req, 0, 0);
    return a;
}

int vdsp_cursor_moved(vdsp_adapter* a, std::uint8_t* crtc, int position, int port)
{
    // Position 2000 (0x7D0) puts 0x07 in register 14 and 0xD0 in register 15, both stored before
    // the change bit is raised.
    crtc[14] = static_cast<std::uint8_t>(position >> 8);
    crtc[15] = static_cast<std::uint8_t>(position);
    vdsp_set_changed(a, VDSP_REGS_CHANGED);
    vdsp_report(a, 20, 0, 0);
    return port;
}
