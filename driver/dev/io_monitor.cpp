// The per-VM port range table, device lookup with its last-hit entry, the
// handlers for ports without a device and for the (modelled) real ports, and
// the guest-memory helpers devices use for string requests.
#include "driver/dev/io_monitor.h"

#include "driver/dev/vpic.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Maps a trapped port number to its device and moves the data of the request. _M_add_default
// builds a VM's range table, _vxdi_add_vpi and _vxdi_delete_vpi fill and empty its slots under one
// mutex, and _M_lookup_vpi searches it without that lock, trying the last hit first. Handlers move
// elements with vpi_load and vpi_store, in host or guest memory as the request's flags say, and
// _M_vpi_compat splits a string request into single transfers. Handlers and copy helpers answer 1
// for success; the guest-memory helpers answer a fault with 0 or 2, depending on Windows paging.
int _M_max_io_ranges = 40;

namespace {
// Writers of range tables (DINITs of different processes may bind devices of
// one VM at once) take this; the trap handlers read without it.
std::mutex g_range_writers;
} // namespace
int (*_M_add_default_cmos)(vm_hooks* vm) = nullptr;

vpistr* _vxdi_alloc_vpistr(vm_hooks* vm) {
    auto* v = static_cast<vpistr*>(vm->getmem(sizeof(vpistr), nullptr));
    if (v != nullptr)
        std::memset(v, 0, sizeof *v);
    return v;
}

// Takes the first slot whose device is null and does not compare ranges, so where two entries
// overlap the earlier slot wins a table scan. Returns the slot, which _vxdi_delete_vpi takes
// later, or null without a table or a free slot.
io_range* _vxdi_add_vpi(vm_hooks* vm, const io_range* range) {
    vm_devfields& d = vm->dev();
    if (d.io_table == nullptr || range == nullptr)
        return nullptr;
    std::unique_lock<std::mutex> writers(g_range_writers);
    for (io_range* e = d.io_table; e <= d.io_last; ++e) {
        if (e->device != nullptr)
            continue;
        e->low = range->low;
        e->high = range->high;
        // The trap handlers read the table without a lock: the device goes in last.
        std::atomic_ref<vpistr*>(e->device).store(range->device, std::memory_order_release);
        return e;
    }
    // The mutex is shared by the tables of all VMs, so it is let go before the console messages.
    writers.unlock();
    vm->cmn_err(VMLOG_NOTE, "Kelvo: _vxdi_add_vpi table overflow");
    vm->cmn_err(VMLOG_CONT, "Kelvo: Patch _M_max_io_ranges to be larger\n");
    return nullptr;
}

void _vxdi_delete_vpi(io_range* entry) {
    if (entry == nullptr)
        return;
    std::lock_guard<std::mutex> writers(g_range_writers);
    // The device is cleared first, the reverse of adding, so a lookup that loads null skips the
    // slot without relying on its bounds. io_hit may keep pointing here; _M_lookup_vpi reloads the
    // device on a hit and falls back to the scan.
    std::atomic_ref<vpistr*>(entry->device).store(nullptr, std::memory_order_release);
    entry->low = IO_RANGE_FREE;
    entry->high = IO_RANGE_FREE;
}

int _M_add_default(vm_hooks* vm) {
    // At least one entry is needed, because io_last points at the last entry and the scans run up
    // to and including it.
    if (_M_max_io_ranges <= 0)
        return 0;
    auto n = static_cast<std::size_t>(_M_max_io_ranges);
    auto* table = static_cast<io_range*>(vm->getmem(n * sizeof(io_range), nullptr));
    if (table == nullptr)
        return 0;
    for (std::size_t i = 0; i < n; ++i)
        table[i] = io_range{IO_RANGE_FREE, IO_RANGE_FREE, nullptr};
    vm_devfields& d = vm->dev();
    d.io_table = table;
    d.io_last = table + n - 1;
    d.io_hit = nullptr;
    d.io_count = static_cast<int>(n);
    // The table fields must be set before devices are bound: _vxdi_add_vpi refuses while io_table
    // is null.
    if (_M_get_8259_df(vm) == 0)
        return 0;
    if (_M_add_default_cmos != nullptr && _M_add_default_cmos(vm) == 0)
        return 0;
    return 1;
}

// Compares bounds alone and returns the table entry; unlike _M_lookup_vpi it neither checks the
// device nor updates io_hit.
io_range* _M_get_dfunc(vm_hooks* vm, std::uint32_t port) {
    vm_devfields& d = vm->dev();
    if (d.io_table == nullptr)
        return nullptr;
    for (io_range* e = d.io_table; e <= d.io_last; ++e)
        if (port >= e->low && port <= e->high)
            return e;
    return nullptr;
}

vpistr* _M_find_cmos(vm_hooks* vm) {
    io_range* e = _M_get_dfunc(vm, 0x70);
    return e != nullptr ? e->device : nullptr;
}

void _M_call_vpi_exits(vm_hooks* vm) {
    vm_devfields& d = vm->dev();
    if (d.io_table == nullptr)
        return;
    // One VPI_EXIT goes out per table entry, so a device bound to three ranges is called three
    // times, with the low port of each and a null frame. Its handler has to cope with both.
    for (io_range* e = d.io_table; e <= d.io_last; ++e) {
        vpistr* dev = e->device;
        if (dev == nullptr || dev->handler == nullptr)
            continue;
        vpi_request req{VPI_EXIT, 0, e->low, 1, 1, 0, dev, vm};
        dev->handler(&req, nullptr);
    }
}

vpistr* _M_lookup_vpi(vm_hooks* vm, std::uint32_t port) {
    vm_devfields& d = vm->dev();
    io_range* hit = d.io_hit;
    if (hit != nullptr) {
        vpistr* dev = std::atomic_ref<vpistr*>(hit->device).load(std::memory_order_acquire);
        if (dev != nullptr && port >= hit->low && port <= hit->high)
            return dev;
    }
    if (d.io_table == nullptr)
        return nullptr;
    for (io_range* e = d.io_table; e <= d.io_last; ++e) {
        vpistr* dev = std::atomic_ref<vpistr*>(e->device).load(std::memory_order_acquire);
        if (dev != nullptr && port >= e->low && port <= e->high) {
            d.io_hit = e;
            return dev;
        }
    }
    return nullptr;
}

// ---- data of a request ----

static std::uintptr_t element_address(const vpi_request* req, std::uint32_t index) {
    // With data 0x1000, size 2 and index 3 the result is 0x1006, or 0xFFA when VPI_DOWN is set.
    std::uintptr_t step = static_cast<std::uintptr_t>(index) * req->size;
    return (req->flags & VPI_DOWN) ? req->data - step : req->data + step;
}

static std::uint32_t transfer_bytes(std::uint32_t size) { return (size == 2 || size == 4) ? size : 1; }

bool vpi_load(const vpi_request* req, std::uint32_t index, std::uint32_t* value) {
    // Starts at zero because one-byte and two-byte loads fill only part of it; *value is left
    // alone on a fault.
    std::uint32_t v = 0;
    std::uint32_t n = transfer_bytes(req->size);
    std::uintptr_t a = element_address(req, index);
    if (req->flags & VPI_USER) {
        if (!req->vm->guest_read(static_cast<std::uint32_t>(a), &v, n))
            return false;
    } else {
        std::memcpy(&v, reinterpret_cast<const void*>(a), n);
    }
    *value = v;
    return true;
}

bool vpi_store(const vpi_request* req, std::uint32_t index, std::uint32_t value) {
    std::uint32_t n = transfer_bytes(req->size);
    std::uintptr_t a = element_address(req, index);
    if (req->flags & VPI_USER)
        return req->vm->guest_write(static_cast<std::uint32_t>(a), &value, n);
    std::memcpy(reinterpret_cast<void*>(a), &value, n);
    return true;
}

static int fault_code(vm_hooks* vm) { return (vm->v_modeflags() & VMF_WINPAGING) ? 2 : 0; }

// ---- ports without a device, and the real ports ----

int _M_vmnodev(vpi_request* req, vm_regs*) {
    if (req->type == VPI_IN)
        vpi_store(req, 0, 0xFFFFFFFF);
    // Reads and writes of port 0x110 both raise trap 19 while protected-mode code runs, and a read
    // has its all-ones answer stored before that. An exit request is left out, as it is no guest
    // access.
    if (req->type != VPI_EXIT && req->port == 0x110 && req->vm != nullptr &&
        (req->vm->v_modeflags() & VMF_PROTECTED))
        req->vm->deliver_trap(19);
    return 1;
}

namespace {
class floating_bus final : public port_bus {
public:
    std::uint32_t in(std::uint32_t, std::uint32_t) override { return 0xFFFFFFFF; }
    void out(std::uint32_t, std::uint32_t, std::uint32_t) override {}
};
floating_bus g_floating_bus;
std::atomic<port_bus*> g_direct_bus{&g_floating_bus};
} // namespace

// The bus is borrowed, not owned. A handler may be inside the old one when the pointer changes, so
// the old bus must outlive requests already running. Null brings back the floating bus, so
// direct_io_bus has no null to return.
void set_direct_io_bus(port_bus* bus) { g_direct_bus.store(bus != nullptr ? bus : &g_floating_bus); }
port_bus* direct_io_bus() { return g_direct_bus.load(); }

// Moves element 0 only, so a string request has to come through _M_vpi_compat.
int _M_direct_io(vpi_request* req, vm_regs*) {
    std::uint32_t size = transfer_bytes(req->size);
    if (req->type == VPI_IN) {
        vpi_store(req, 0, direct_io_bus()->in(req->port, size));
    } else if (req->type == VPI_OUT) {
        std::uint32_t v = 0;
        if (vpi_load(req, 0, &v))
            direct_io_bus()->out(req->port, size, v);
    }
    return 1;
}

// ---- string requests through single-transfer handlers ----

static int compat_kernel(vpi_handler handler, vpi_request* req, vm_regs* frame) {
    // The caller's own request is reused for each transfer, so its base and count are saved here.
    // Restoring data every round keeps element_address counting from the base. If the third of
    // four elements fails, count becomes 2 and the handler's answer is returned.
    const std::uintptr_t data = req->data;
    const std::uint32_t count = req->count;
    for (std::uint32_t i = 0; i < count; ++i) {
        req->data = data;
        req->data = element_address(req, i);
        req->count = 1;
        int r = handler(req, frame);
        req->data = data;
        if (r != 1) {
            req->count = i;
            return r;
        }
    }
    req->count = count;
    return 1;
}

int _M_vpi_compat(vpi_handler handler, vpi_request* req, vm_regs* frame) {
    if (!(req->flags & VPI_USER))
        return compat_kernel(handler, req, frame);
    const std::uint32_t count = req->count;
    std::uint32_t value = 0;
    // The handler gets a copy of the request that points at a local value with VPI_USER cleared,
    // so its vpi_load and vpi_store reach host memory. Meanwhile req->count records the completed
    // elements.
    vpi_request one = *req;
    one.count = 1;
    one.flags &= ~VPI_USER;
    one.data = reinterpret_cast<std::uintptr_t>(&value);
    req->count = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto addr = static_cast<std::uint32_t>(element_address(req, i));
        value = 0;
        if (req->type == VPI_IN) {
            std::uint32_t probe = 0;
            // Reading a port can consume data, so the guest address is tried before the device is
            // asked; otherwise a fault could lose the element. This proves only that the address
            // can be read, so the write below is still checked.
            if (!req->vm->guest_read(addr, &probe, transfer_bytes(req->size)))
                return fault_code(req->vm);
            one.count = 1;
            if (int r = handler(&one, frame); r != 1)
                return r;
            if (!req->vm->guest_write(addr, &value, transfer_bytes(req->size)))
                return fault_code(req->vm);
        } else {
            if (!req->vm->guest_read(addr, &value, transfer_bytes(req->size)))
                return fault_code(req->vm);
            one.count = 1;
            if (int r = handler(&one, frame); r != 1)
                return r;
        }
        req->count = i + 1;
    }
    return 1;
}

// ---- guest memory for devices ----

template <typename T>
static int vm_get(vm_hooks* vm, std::uint32_t addr, T* dst) {
    return vm->guest_read(addr, dst, sizeof(T)) ? 1 : fault_code(vm);
}
template <typename T>
static int vm_put(vm_hooks* vm, std::uint32_t addr, T value) {
    return vm->guest_write(addr, &value, sizeof(T)) ? 1 : fault_code(vm);
}

int _M_vpi_vmgetbyte(vm_hooks* vm, std::uint32_t a, std::uint8_t* d) { return vm_get(vm, a, d); }
int _M_vpi_vmgetword(vm_hooks* vm, std::uint32_t a, std::uint16_t* d) { return vm_get(vm, a, d); }
int _M_vpi_vmgetdword(vm_hooks* vm, std::uint32_t a, std::uint32_t* d) { return vm_get(vm, a, d); }
int _M_vpi_vmputbyte(vm_hooks* vm, std::uint32_t a, std::uint8_t v) { return vm_put(vm, a, v); }
int _M_vpi_vmputword(vm_hooks* vm, std::uint32_t a, std::uint16_t v) { return vm_put(vm, a, v); }
int _M_vpi_vmputdword(vm_hooks* vm, std::uint32_t a, std::uint32_t v) { return vm_put(vm, a, v); }

// Element i of a guest run, ascending or descending as the request says.
static std::uint32_t run_address(const vpi_request* req, std::uintptr_t base, std::uint32_t size, std::uint32_t i) {
    std::uintptr_t step = static_cast<std::uintptr_t>(i) * size;
    return static_cast<std::uint32_t>((req->flags & VPI_DOWN) ? base - step : base + step);
}

int _M_vpi_copyin(const vpi_request* req, std::uintptr_t src, void* dst, std::uint32_t size, std::uint32_t count,
                  std::uint32_t* done) {
    auto* out = static_cast<std::uint8_t*>(dst);
    if (!(req->flags & VPI_USER)) {
        for (std::uint32_t i = 0; i < count; ++i)
            std::memcpy(out + std::size_t(i) * size, reinterpret_cast<const void*>(run_address(req, src, size, i)),
                        size);
        *done = count;
        return 1;
    }
    vm_hooks* vm = req->vm;
    // If index 3 of 8 faults, Windows paging gives *done 3 and answer 2; without it *done and the
    // answer are both 0, though dst already holds three elements. A fault on the very first
    // element answers 0 in both modes.
    bool partial = (vm->v_modeflags() & VMF_WINPAGING) != 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!vm->guest_read(run_address(req, src, size, i), out + std::size_t(i) * size, size)) {
            *done = partial ? i : 0;
            return partial && i > 0 ? 2 : 0;
        }
    }
    *done = count;
    return 1;
}

int _M_vpi_copyout(const vpi_request* req, const void* src, std::uintptr_t dst, std::uint32_t size,
                   std::uint32_t count, std::uint32_t* done) {
    const auto* in = static_cast<const std::uint8_t*>(src);
    if (!(req->flags & VPI_USER)) {
        for (std::uint32_t i = 0; i < count; ++i)
            std::memcpy(reinterpret_cast<void*>(run_address(req, dst, size, i)), in + std::size_t(i) * size, size);
        *done = count;
        return 1;
    }
    vm_hooks* vm = req->vm;
    bool partial = (vm->v_modeflags() & VMF_WINPAGING) != 0;
    if (!partial) {
        // Without Windows paging the host copy counts all or none: check first.
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t probe[4];
            if (!vm->guest_read(run_address(req, dst, size, i), probe, size > 4 ? 4 : size)) {
                *done = 0;
                return 0;
            }
        }
    }
    // With paging on nothing was probed, so a fault at index i leaves the first i elements written
    // and reports them in *done.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!vm->guest_write(run_address(req, dst, size, i), in + std::size_t(i) * size, size)) {
            *done = partial ? i : 0;
            return partial && i > 0 ? 2 : 0;
        }
    }
    *done = count;
    return 1;
}
