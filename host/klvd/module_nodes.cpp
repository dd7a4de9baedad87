#include "host/klvd/module_nodes.h"

#include "driver/core/vm86p.h"
#include "driver/dev/vxdi.h"
#include "host/devnode/klv_node_names.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"
#include "host/kernel/machine_ports.h"
#include "klv/devices.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

namespace {

// A field with this value means the record has no such resource; it is neither checked nor
// claimed.
constexpr std::int32_t none = -1;

// Both bounds are inclusive, so a single interrupt or DMA channel is a claim with lo equal to hi.
struct claim {
    int vm;
    std::uint32_t lo, hi;
};

// The host's resource maps: who holds which physical resource.
std::mutex maps_mtx;
std::vector<claim> port_map, intr_map, mem_map, dma_table;
std::set<int> vgic_hooked;   // VMs whose exit gives their claims back
std::set<int> vne_cards;     // VMs with a network card

// Inclusive overlap test: with 0x300-0x31F held, a request for 0x31F-0x330 is taken, since 0x31F
// <= 0x31F and 0x300 <= 0x330. The holder is not compared, so a VM also collides with its own
// earlier claims.
bool taken(const std::vector<claim>& map, std::uint32_t lo, std::uint32_t hi)
{
    for (const claim& c : map)
        if (lo <= c.hi && c.lo <= hi)
            return true;
    return false;
}

void give_back(std::vector<claim>& map, int vm)
{
    std::erase_if(map, [vm](const claim& c) { return c.vm == vm; });
}

void vgic_exit(vm86p* vm, void*)
{
    std::lock_guard<std::mutex> g(maps_mtx);
    for (auto* map : {&port_map, &intr_map, &mem_map, &dma_table})
        give_back(*map, vm->task_id);
    // Forgetting the hook lets a later VM with the same id register its own exit callback.
    vgic_hooked.erase(vm->task_id);
}

void vne_exit(vm86p* vm, void*)
{
    std::lock_guard<std::mutex> g(maps_mtx);
    vne_cards.erase(vm->task_id);
}

// The VM's virtual ports on the model bus, at the physical side's offset.
int forward_ports(vpi_request* req, vm_regs*)
{
    if (req->type == VPI_EXIT)
        return 1;
    if (!req->device || req->size == 0 || req->size > 4)
        return 0;
    // The state pointer is never followed: it carries the offset vgic_dinit put there. A negative
    // offset works by 32-bit wrap: port 0x300 with offset -0x100 (0xFFFFFF00) gives 0x200.
    const auto off = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(req->device->state));
    const std::uint32_t port = req->port + off;
    // Every transfer of a string request goes to the same port. When a load or store fails midway,
    // the transfers before it have already reached the bus.
    for (std::uint32_t i = 0; i < req->count; ++i) {
        std::uint32_t v = 0;
        if (req->type == VPI_OUT) {
            if (!vpi_load(req, i, &v))
                return 0;
            machine_ports().out(port, req->size, v);
        } else if (!vpi_store(req, i, machine_ports().in(port, req->size))) {
            return 0;
        }
    }
    return 1;
}

// The VM a DINIT names, held, when the caller may bind to it.
int dinit_vm(const cred_t* cr, std::uint64_t arg, dinit_block* b, vm86p** out)
{
    if (copyin(arg, b, sizeof *b) != 0)
        return EFAULT;
    vm86p* vm = _vxdi_tid_to_vm86p(static_cast<int>(b->task_id));
    if (!vm)
        return ESRCH;
    // A null credential or real uid 0 may bind to any open VM, another user only to a VM of their
    // own. Refusal drops the hold here; on success the caller must release it.
    if (vm->closed || (cr && cr->cr_ruid != 0 && cr->cr_ruid != vm->owner_uid)) {
        _vxdi_release_vm86p(vm);
        return EPERM;
    }
    *out = vm;
    return 0;
}

// The caller holds maps_mtx across the call, so nothing can be claimed between the check loop and
// the loop that records.
int claim_physical(int vm, const vgic_resource& r)
{
    struct want {
        std::vector<claim>* map;
        std::int32_t lo, hi;
        int err;
    };
    // Ports and memory are claimed at their physical place: ports 0x300-0x31F with offset 0x100
    // claim 0x400-0x41F. Row order decides which error is returned when several resources are
    // taken.
    const want wants[] = {
        {&port_map, r.port_lo == none ? none : r.port_lo + r.port_off,
         r.port_lo == none ? none : r.port_hi + r.port_off, EBUSY},
        {&intr_map, r.p_intr, r.p_intr, ETXTBSY},
        {&mem_map, r.mem_lo == none ? none : r.mem_lo + r.mem_off, r.mem_lo == none ? none : r.mem_hi + r.mem_off,
         EMLINK},
        {&dma_table, r.pdma, r.pdma, ECHRNG},
    };
    // All or nothing: the first taken resource refuses the whole record.
    for (const want& w : wants)
        if (w.lo != none && (w.hi < w.lo || taken(*w.map, static_cast<std::uint32_t>(w.lo),
                                                   static_cast<std::uint32_t>(w.hi))))
            return w.hi < w.lo ? EINVAL : w.err;
    for (const want& w : wants)
        if (w.lo != none)
            w.map->push_back({vm, static_cast<std::uint32_t>(w.lo), static_cast<std::uint32_t>(w.hi)});
    return 0;
}

int vgic_dinit(std::uint64_t arg, const cred_t* cr)
{
    dinit_block b{};
    vm86p* vm = nullptr;
    if (int e = dinit_vm(cr, arg, &b, &vm))
        return e;
    vgic_resource r{};
    int err = b.config_addr == 0 || copyin(b.config_addr, &r, sizeof r) != 0 ? EFAULT : 0;
    if (err == 0) {
        cmn_err(CE_NOTE,
                "vgic: DINIT vm %d flags %u port %x-%x offset %X intr %d %d mem %x-%x offset %X dma %d %d",
                vm->task_id, b.flags, static_cast<unsigned>(r.port_lo), static_cast<unsigned>(r.port_hi),
                static_cast<unsigned>(r.port_off), r.v_intr, r.p_intr, static_cast<unsigned>(r.mem_lo),
                static_cast<unsigned>(r.mem_hi), static_cast<unsigned>(r.mem_off), r.vdma, r.pdma);
        std::lock_guard<std::mutex> g(maps_mtx);
        if (b.flags & 1) {
            // The exit callback is registered before the first claim, so no claim exists without a
            // way to give it back. If the claim is then refused, the hook stays and the VM's next
            // DINIT reuses it.
            if (!vgic_hooked.count(vm->task_id)) {
                if (_vxdi_getmem(vm, 8, vgic_exit) == nullptr)
                    err = ENOMEM;
                else
                    vgic_hooked.insert(vm->task_id);
            }
            if (err == 0)
                err = claim_physical(vm->task_id, r);
        }
    }
    // Reached with flags 0 as well, which binds the ports without claiming anything. The range
    // given to the VM is the guest's own; forward_ports adds the offset on each access.
    if (err == 0 && r.port_lo != none) {
        vpistr* d = _vxdi_alloc_vpistr(vm);
        if (!d) {
            err = ENOMEM;
        } else {
            d->handler = forward_ports;
            d->flags = VPI_STRING_CAPABLE;
            d->vm = _vxdi_vm_hooks(vm);
            d->state = reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(r.port_off)));
            io_range range{static_cast<std::uint32_t>(r.port_lo), static_cast<std::uint32_t>(r.port_hi), d};
            if (!_vxdi_add_vpi(vm, &range))
                err = ENOSPC;
        }
    }
    _vxdi_release_vm86p(vm);
    return err;
}

int vne_dinit(std::uint64_t arg, const cred_t* cr)
{
    dinit_block b{};
    vm86p* vm = nullptr;
    if (int e = dinit_vm(cr, arg, &b, &vm))
        return e;
    int err = 0;
    {
        std::lock_guard<std::mutex> g(maps_mtx);
        // The check and the insert share one locked section, so of two concurrent DINITs for a VM
        // one gets the card and the other EBUSY.
        if (vne_cards.count(vm->task_id))
            err = EBUSY;
        else if (_vxdi_getmem(vm, 8, vne_exit) == nullptr)
            err = ENOMEM;
        else
            vne_cards.insert(vm->task_id);
    }
    if (err == 0)
        cmn_err(CE_NOTE, "vne2000: DINIT vm %d flags %u", vm->task_id, b.flags);
    _vxdi_release_vm86p(vm);
    return err;
}

int vgic_ioctl(int, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    if (cmd != DINIT)
        return EINVAL;
    *rval = 0;
    return vgic_dinit(arg, cr);
}

int vne_ioctl(int, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    if (cmd != DINIT)
        return EINVAL;
    *rval = 0;
    return vne_dinit(arg, cr);
}

// Only the ioctl entry is filled. The server lets an open succeed when there is no open function.
const cdevsw vgic_cdevsw = {"vgic", nullptr, nullptr, vgic_ioctl, nullptr, nullptr, nullptr};
const cdevsw vne_cdevsw = {"vne2000", nullptr, nullptr, vne_ioctl, nullptr, nullptr, nullptr};

} // namespace

void module_nodes_register()
{
    cdev_add_node(klv_vgic_node, &vgic_cdevsw, 0);
    cdev_add_node(klv_vne_node, &vne_cdevsw, 0);
}
