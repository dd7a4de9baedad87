// The VM's address space: the alias and linear contexts, the context
// choice of mapping and unmapping, the VM page-fault handler and the recovery of the driver's own accesses, device-memory
// regions and page modification tracking.
#include "driver/core/klv_vmspace.h"

#include "driver/core/klv_calls.h"
#include "driver/core/klv_cpu_backend.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/vm86p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

// Builds and tears down the two contexts a VM runs on, a linear one below VM86_ALIAS_BASE and an
// alias one above it, and sends each mapping call to one of them by its start address. Page faults
// pass through modification tracking and the LDT check first, then are settled by the host
// mapping, by a walk of the guest's page tables, or by posting the fault to the guest. The
// device-memory list feeds both the linear map and the address space's callback. Contexts must be
// set up before mappings are routed by address, and cleanup releases the region contexts before
// the structure that lists them.
vpg_stats_t _M_vpg_stats;

namespace {

// Tracked ranges and device-memory lists are changed by the VM's thread and
// by callers on behalf of its session (display calls, attach). Tracking may
// change the address space under vpg_mu; the address space asks the
// device-memory list (under devmem_mu) with its own lock held, so nothing
// calls into the address space under devmem_mu.
std::mutex vpg_mu;
std::mutex devmem_mu;

constexpr std::uint32_t PAGE = VKI_PAGE;
constexpr int PROT_GUEST = KPROT_R | KPROT_W | KPROT_X | KPROT_U;  // 15
constexpr int PROT_DEVMEM = KPROT_R | KPROT_W | KPROT_U;           // 11
constexpr int PROT_TRACKED = KPROT_R | KPROT_X | KPROT_U;          // read-only while tracked

// Handed to vki_space_create as its callback, with the VM as owner. It takes devmem_mu, so a
// thread that already holds that mutex must not enter the address space: the mutex is not
// recursive.
std::uint8_t* devmem_of(void* owner, std::uint64_t off)
{
    return _M_vpg_devmem_host(static_cast<vm86p*>(owner), off);
}

vki_context* ctx_of(void* h) { return static_cast<vki_context*>(h); }

bool paging_on(const vm86p* vm) { return (vm->v_modeflags & VMF_PAGING) != 0; }

// Takes no lock itself; the callers here hold devmem_mu, so two threads cannot each create the
// structure. The result is null when nothing exists and create is false, or when memory runs out.
vpg_info* pginfo(vm86p* vm, bool create)
{
    if (!vm->v_pginfo && create)
        vm->v_pginfo = new (std::nothrow) vpg_info{};
    return static_cast<vpg_info*>(vm->v_pginfo);
}

// The VM's own descriptors of the memory image layout: word 0 the image,
// word 1 the driver node.
bool file_of(const vm86p* vm, int fd, vki_file* out)
{
    // The sign test comes before the cast, so an fd of -1 cannot match a layout word holding
    // 0xFFFFFFFF. On failure *out is left unset.
    if (fd >= 0 && static_cast<std::uint32_t>(fd) == vm->memimg[MEMIMG_IMAGE_FD])
        *out = vki_file::image;
    else if (fd >= 0 && static_cast<std::uint32_t>(fd) == vm->memimg[MEMIMG_DRIVER_FD])
        *out = vki_file::devnode;
    else
        return false;
    return true;
}

std::uint32_t guest_memory_size(const vm86p* vm) { return vm->memimg[MEMIMG_SIZE]; }

// A change of the address space made outside the VM's own thread reaches a
// running guest at its next exit; make it exit now.
void space_changed(vm86p* vm)
{
    if (vm86_idtp != vm && vm->cpu_running)
        vki_post_event(vm);
}

// The start address alone decides, so a range is not split at VM86_ALIAS_BASE. Below the alias
// there is a context only while guest paging is off; with paging on those pages belong to the
// region contexts filled by _M_map_winpg, and *none tells the caller to refuse.
vki_context* mapping_context(vm86p* vm, std::uint32_t addr, bool* none)
{
    *none = false;
    if (addr >= VM86_ALIAS_BASE)
        return ctx_of(vm->v_vmemctx);
    if (!paging_on(vm) && vm->v_linctx)
        return ctx_of(vm->v_linctx);
    *none = true;
    return nullptr;
}

std::uint32_t page_down(std::uint32_t a) { return a & ~(PAGE - 1); }
// Works in 64 bits so that a range ending at the top of the address space does not wrap:
// 0xFFFFF001 rounds up to 0x100000000, not to 0.
std::uint64_t page_up(std::uint64_t a) { return (a + PAGE - 1) & ~std::uint64_t(PAGE - 1); }

// Protection of the pages of [start, start + len).
void protect_range(vm86p* vm, std::uint32_t start, std::uint32_t len, int prot)
{
    // Any page the range touches is covered whole. A start of 0x1FFF with len 2 gives from 0x1000
    // and to 0x3000, so two pages change.
    const std::uint32_t from = page_down(start);
    const std::uint64_t to = page_up(std::uint64_t(start) + len);
    if (to > from)
        (void)_M_protect(vm, from, static_cast<std::uint32_t>(to - from), prot);
}

bool tracking_active(const vm86p* vm) { return (vm->v_modeflags & VMF_TRACKING) != 0; }

// v_modeflags is changed under the VM lock (the mode calls change it too).
void set_modeflags(vm86p* vm, std::uint32_t bits, bool on)
{
    // A VM without a vm86lock has its flags changed directly. Tracking calls this with vpg_mu
    // held, so vm86lock is taken inside vpg_mu and code holding vm86lock must not ask for vpg_mu.
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    if (on)
        vm->v_modeflags |= bits;
    else
        vm->v_modeflags &= ~bits;
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
}

void restore_tracking(vm86p* vm)
{
    // Needed after the linear map is rebuilt, because the new image mapping is writable and writes
    // to a tracked range would no longer fault. vpg_mu is taken here, so callers must not hold it.
    std::lock_guard<std::mutex> g(vpg_mu);
    for (void* h : vm->v_modbit)
        if (auto* r = static_cast<vpg_modrange*>(h)) {
            r->dirty = 0;
            protect_range(vm, r->start, r->len, PROT_TRACKED);
        }
}

// A copy of the device-memory regions, newest first.
std::vector<vpg_devmem> devmem_regions(vm86p* vm)
{
    // The copy lets the caller map the regions after devmem_mu is released, since mapping may call
    // back into devmem_of. The next pointers inside the copies still point into the live list and
    // must not be followed.
    std::lock_guard<std::mutex> g(devmem_mu);
    std::vector<vpg_devmem> v;
    vpg_info* pi = pginfo(vm, false);
    for (vpg_devmem* d = pi ? pi->devmem : nullptr; d; d = d->next)
        v.push_back(*d);
    return v;
}

} // namespace

vpg_info* _M_vpg_info(vm86p* vm, bool create)
{
    // _M_win_page calls this with winpg_mu held, so devmem_mu comes after winpg_mu in the lock
    // order.
    std::lock_guard<std::mutex> g(devmem_mu);
    return pginfo(vm, create);
}

// Creates the address space on first use. A failed creation leaves vm->aspace null, so a later
// call tries again. The static mutex is shared by all VMs and covers only this check and creation.
vki_space* _M_vpg_space(vm86p* vm)
{
    static std::mutex create_mu;
    std::lock_guard<std::mutex> g(create_mu);
    auto* sp = static_cast<vki_space*>(vm->aspace);
    if (!sp) {
        sp = vki_space_create(vm->image_base, vm->image_size, devmem_of, vm);
        vm->aspace = sp;
    }
    return sp;
}

// ---- contexts -------------------------------------------------------------------

int _M_vpg_init_vmem_contexts(vm86p* vm)
{
    // The alias context doubles as the sign that setup was done, so a repeated call changes
    // nothing and returns 0.
    if (vm->v_vmemctx)
        return 0;
    vki_space* sp = _M_vpg_space(vm);
    vki_context* alias = nullptr;
    int err = sp ? vki_enable_context_cookies(sp, VM86_ALIAS_BASE, VM86_ALIAS_SIZE, &alias) : ENOMEM;
    if (err) {
        cmn_err(CE_WARN, "Kelvo: _M_vpg_init_vmem_contexts: enable context cookies error %d\n", err);
        return err;
    }
    // Stored before the linear map is built, because _M_vpg_restore_linear_map loads the alias
    // next to the linear context only if it finds it here.
    vm->v_vmemctx = alias;
    err = _M_vpg_restore_linear_map(vm);
    if (err) {
        // No linear map (the layout gives no guest memory): the VM runs on
        // without contexts, on the image as it is.
        if (vm->v_linctx)
            vki_free_context(sp, ctx_of(vm->v_linctx));
        vki_free_context(sp, alias);
        vm->v_linctx = vm->v_vmemctx = nullptr;
    }
    return err;
}

// Rebuilds everything below the alias: the image first, then device memory, then the loaded set,
// then the tracked protections. It serves both first setup and the guest's return from paging. For
// the latter the paging flag must already be off, or the tracking step would go to the region
// contexts instead of the linear one.
int _M_vpg_restore_linear_map(vm86p* vm)
{
    vki_space* sp = _M_vpg_space(vm);
    if (!sp)
        return ENOMEM;
    if (!vm->v_linctx) {
        vm->v_linctx = vki_alloc_context(sp, 0, VM86_ALIAS_BASE);
        if (!vm->v_linctx)
            return ENOMEM;
    } else {
        // A context that is kept is emptied over its whole span, so no old mapping survives above
        // the guest memory size, where the image mapping below does not reach.
        vki_munmap(sp, ctx_of(vm->v_linctx), 0, VM86_ALIAS_BASE);
    }
    vki_context* lin = ctx_of(vm->v_linctx);
    int err = 0;
    // Linear address and image offset both start at 0, so without guest paging a linear address
    // equals the guest physical one.
    if (vki_mmap(sp, lin, 0, guest_memory_size(vm), PROT_GUEST, KMAP_SHARED_FIXED, vki_file::image, 0, &err) ==
        VKI_FAILED) {
        cmn_err(CE_WARN, "Kelvo: _M_vpg_restore_linear_map failure:  errno = %d", err);
        return err;
    }
    ++_M_vpg_stats.pages_mapped;
    // Must follow the image mapping, because a fixed mapping replaces what lies under it. The file
    // offset is the region's guest address, which is the key _M_vpg_devmem_host looks up.
    for (const vpg_devmem& d : devmem_regions(vm))
        if (vki_mmap(sp, lin, d.start, d.len, PROT_DEVMEM, KMAP_SHARED_FIXED, vki_file::devnode, d.start, &err) ==
            VKI_FAILED)
            break;
    if (err) {
        cmn_err(CE_WARN, "Kelvo: _M_vpg_restore_linear_map failure:  errno = %d", err);
        return err;
    }
    vki_context* set[2] = {lin, ctx_of(vm->v_vmemctx)};
    vki_load_context(sp, set, vm->v_vmemctx ? 2 : 1);
    if (tracking_active(vm))
        restore_tracking(vm);
    space_changed(vm);
    return 0;
}

void _M_vpg_cleanup(vm86p* vm)
{
    // Has to run while v_pginfo still exists: it finds the region contexts and the ager's timeout
    // there and does nothing once the pointer is null.
    _M_vpg_release_contexts(vm);
    {
        std::lock_guard<std::mutex> g(devmem_mu);
        if (vpg_info* pi = pginfo(vm, false)) {
            for (vpg_devmem* d = pi->devmem; d;) {
                vpg_devmem* next = d->next;
                delete d;
                d = next;
            }
            delete pi;
            vm->v_pginfo = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(vpg_mu);
        // Ranges whose holders never cancelled them go with the VM.
        for (void*& h : vm->v_modbit) {
            delete static_cast<vpg_modrange*>(h);
            h = nullptr;
        }
        set_modeflags(vm, VMF_TRACKING, false);
    }
    vki_space* sp = static_cast<vki_space*>(vm->aspace);
    if (sp) {
        // Nothing may stay loaded while the contexts are unmapped and freed below. The address
        // space itself is kept in vm->aspace.
        vki_load_context(sp, nullptr, 0);
        if (vm->v_linctx) {
            vki_munmap(sp, ctx_of(vm->v_linctx), 0, VM86_ALIAS_BASE);
            vki_free_context(sp, ctx_of(vm->v_linctx));
        }
        if (vm->v_vmemctx) {
            vki_munmap(sp, ctx_of(vm->v_vmemctx), VM86_ALIAS_BASE, VM86_ALIAS_SIZE);
            vki_free_context(sp, ctx_of(vm->v_vmemctx));
        }
    }
    vm->v_linctx = vm->v_vmemctx = nullptr;
    set_modeflags(vm, VMF_PAGING, false);
    vm->v_wincr3 = 0;
}

// ---- mapping --------------------------------------------------------------------

std::uint32_t _M_mmap(vm86p* vm, std::uint32_t addr, std::uint32_t len, int prot, int flags, int fd,
                      std::int32_t offset, int* errp)
{
    vki_space* sp = _M_vpg_space(vm);
    vki_file file;
    if (!sp) {
        *errp = ENOMEM;
        return VKI_FAILED;
    }
    if (!file_of(vm, fd, &file)) {
        *errp = EBADF;
        return VKI_FAILED;
    }
    // Without an alias context, before setup or after setup failed, the call goes on with a null
    // context and no check of the address.
    vki_context* ctx = nullptr;
    if (vm->v_vmemctx) {
        bool none;
        ctx = mapping_context(vm, addr, &none);
        if (none) {
            cmn_err(CE_WARN, "Kelvo: _M_mmap: No context: addr %x\n", addr);
            *errp = ESRCH;
            return VKI_FAILED;
        }
    }
    // What a process maps is its own: reachable from user mode.
    std::uint32_t r = vki_mmap(sp, ctx, addr, len, prot | KPROT_U, flags, file, std::int64_t(offset), errp);
    if (r != VKI_FAILED) {
        ++_M_vpg_stats.pages_mapped;
        space_changed(vm);
    }
    return r;
}

int _M_munmap(vm86p* vm, std::uint32_t addr, std::uint32_t len)
{
    vki_space* sp = _M_vpg_space(vm);
    if (!sp)
        return ENOMEM;
    vki_context* ctx = nullptr;
    if (vm->v_vmemctx) {
        bool none;
        ctx = mapping_context(vm, addr, &none);
        // With guest paging on, an address below the alias ends here with ESRCH; such pages are
        // removed through _M_unmap_winpg.
        if (none) {
            cmn_err(CE_WARN, "Kelvo: _M_munmap: No context: addr %lx\n", static_cast<unsigned long>(addr));
            return ESRCH;
        }
    }
    int err = vki_munmap(sp, ctx, addr, len);
    if (!err)
        space_changed(vm);
    return err;
}

int _M_protect(vm86p* vm, std::uint32_t addr, std::uint32_t len, int prot)
{
    // With guest paging a page made read-only leaves every context: the
    // next access walks the guest's tables again. Making pages writable
    // waits for that walk too.
    if (paging_on(vm)) {
        if ((prot & KPROT_W) || addr >= VM86_ALIAS_BASE || len == 0)
            return 0;
        // The end is capped at the alias base because _M_unmap_winpg refuses a range that crosses
        // it. Selector 2 removes the pages from each context of a region, not just the active one,
        // so an inactive context cannot bring back a writable copy.
        const std::uint64_t end = std::min<std::uint64_t>(page_up(std::uint64_t(addr) + len), VM86_ALIAS_BASE);
        return _M_unmap_winpg(vm, page_down(addr), static_cast<std::uint32_t>((end - page_down(addr)) / PAGE), 2);
    }
    vki_space* sp = _M_vpg_space(vm);
    if (!sp)
        return ENOMEM;
    int err = vki_mprotect(sp, addr, len, prot | KPROT_U);
    space_changed(vm);
    return err;
}

// ---- faults ---------------------------------------------------------------------

int _M_vpg_pgfault(vm86p* vm, std::uint32_t error, std::uint32_t addr, int may_post)
{
    // Returns 0 when the access can be retried or the fault was handed to the guest, and -1 when
    // the caller must deal with it. With may_post zero nothing is posted, so the driver's own
    // accesses get -1 where the guest would get a fault.
    if (paging_on(vm))
        ++_M_vpg_stats.faults_paging_on;
    else
        ++_M_vpg_stats.faults_paging_off;
    if (!(error & PF_PRESENT))
        ++_M_vpg_stats.faults_not_present;
    // Only marks the page and opens it for writing; the fault still goes through the steps below.
    // With paging on, opening it does nothing and the walk maps the page writable.
    if (tracking_active(vm) && (error & PF_WRITE))
        _M_modbit_write_fault(vm, addr);
    // A write to the pages of the guest's LDT, kept read-only: the
    // emulator hears of it.
    if (_M_ldt_aflag != 2 && (error & (PF_PRESENT | PF_WRITE)) == (PF_PRESENT | PF_WRITE) &&
        _M_mldt_wvaddr_ldt(vm, addr)) {
        if (!may_post)
            return -1;
        // The address is stored before the request bit is raised, so whoever sees the bit finds
        // the address already there.
        vm->v_ldtwaddr = addr;
        _M_atomic_orui(&vm->irbits, IR_INT21);
        return 0;
    }
    auto* sp = static_cast<vki_space*>(vm->aspace);
    // A fault of the guest itself (the trap entry, which may post) is
    // resolved only by a page the CPU can be given.
    auto host_resolves = [&] {
        if (addr < VM86_USER_TOP && vki_upageflt(sp, addr, error & PF_WRITE, may_post != 0) == 0) {
            ++_M_vpg_stats.faults_host_resolved;
            return true;
        }
        return false;
    };
    if (paging_on(vm) && addr < VM86_ALIAS_BASE) {
        // With the switch set, a not-present fault tries the existing host mapping before the
        // guest's tables are read. Protection faults go straight to the walk, which knows the
        // guest's rights.
        if (_M_vpg_do_uaddr_mapped && !(error & PF_PRESENT) && host_resolves())
            return 0;
        std::uint32_t err = error;
        // The walk rewrites PF_PRESENT in err to say whether an entry was missing or forbade the
        // access. That corrected code is posted to the guest, since the CPU's own code describes
        // the host mapping.
        if (_M_get_win_mapping(vm, addr, &err)) {
            if (host_resolves())
                return 0;
            // Mapped without the write the guest's entry allows (a page
            // of its LDT): the access again meets the protection fault.
            vki_pageinfo pi;
            return (error & PF_WRITE) && !(error & PF_PRESENT) && vki_lookup(sp, addr, &pi) ? 0 : -1;
        }
        if (!may_post)
            return -1;
        _M_win_pgfault(vm, addr, err);
        return 0;
    }
    if (host_resolves())
        return 0;
    // Reached with paging on only for addresses in the alias range, which have no walk, so the
    // guest gets the CPU's error code unchanged.
    if (paging_on(vm) && may_post) {
        _M_win_pgfault(vm, addr, error);
        return 0;
    }
    return -1;
}

bool _M_vpg_resolve(vm86p* vm, std::uint32_t error, std::uint32_t addr)
{
    // Neither posts nor counts a fault, and the code the walk leaves in err is dropped. Success
    // needs both steps: the walk maps the page, then the host must accept the access, which fails
    // for a write to a page kept read-only.
    std::uint32_t err = error;
    return paging_on(vm) && addr < VM86_ALIAS_BASE && _M_get_win_mapping(vm, addr, &err) &&
           vki_upageflt(static_cast<vki_space*>(vm->aspace), addr, error & PF_WRITE, true) == 0;
}

int _M_vpg_kfault(vm86p* vm, vpg_kfault_frame& frame, std::uint32_t addr)
{
    // A zero here means the driver was not inside a guarded access, so the fault is not one to
    // recover from.
    const std::uint32_t recovery = vm->v_fault_eip;
    if (!recovery)
        return -1;
    // Cleared while the fault is handled, so a second fault raised meanwhile is reported with -1
    // instead of jumping to this recovery address. It is put back afterwards because the same
    // guarded access may fault again.
    vm->v_fault_eip = 0;
    int r = _M_vpg_pgfault(vm, frame.err, addr, 0);
    if (r != 0) {
        // An unresolved fault still returns 0: execution resumes at the recovery address rather
        // than at the faulting instruction.
        frame.eip = recovery;
        r = 0;
    }
    vm->v_fault_eip = recovery;
    return r;
}

// Fills out with one alias address per page touched and returns the count, or -1 if any page fails
// or max is too small; entries written before a failure stay in out. An addr of 0x1FF0 with len
// 0x20 touches two pages. It only reads the tables: no accessed bits are set and nothing is
// mapped.
int _M_win_vir2phys(vm86p* vm, std::uint32_t addr, int len, std::uint32_t* out, int max)
{
    if (len < 1)
        return -1;
    const std::uint32_t first = page_down(addr);
    if (paging_on(vm)) {
        const std::uint64_t image = std::min<std::uint64_t>(vm->image_size, vm->memimg[13] ? vm->memimg[13] : ~0u);
        auto entry = [&](std::uint64_t at, std::uint32_t* e) { return at + 4 <= image && klv_vm_read(vm, std::uint32_t(at), e, 4); };
        const std::uint64_t end = std::uint64_t(addr) + std::uint32_t(len);
        // 0xFFFFFFFF cannot equal a directory index, which is at most 0x3FF, so the first page
        // loads its directory entry. After that the entry is read again only when the range
        // crosses into another 4 MiB.
        std::uint32_t pde = 0, pde_index = 0xFFFFFFFFu;
        int n = 0;
        for (std::uint64_t p = first; p < end; p += PAGE) {
            const auto page = static_cast<std::uint32_t>(p);
            if (page >> 22 != pde_index) {
                pde_index = page >> 22;
                if (!entry(std::uint64_t(vm->v_wincr3 & ~(PAGE - 1)) + pde_index * 4, &pde) || !(pde & 1) ||
                    (pde & ~(PAGE - 1)) >= image)
                    return -1;
            }
            // For page 0x403000 the directory index is 1 and the table index is 3, so the entries
            // lie 4 bytes into the directory and 12 bytes into the table.
            std::uint32_t pte = 0;
            if (!entry(std::uint64_t(pde & ~(PAGE - 1)) + ((page >> 12) & 0x3FF) * 4, &pte) || !(pte & 1) ||
                (pte & ~(PAGE - 1)) >= image || n >= max)
                return -1;
            out[n++] = (pte & ~(PAGE - 1)) + VM86_ALIAS_BASE;
        }
        return n;
    }
    const std::uint64_t end = std::uint64_t(addr) + std::uint32_t(len);
    int n = 0;
    for (std::uint64_t p = first; p < end; p += PAGE) {
        if (n >= max)
            return -1;
        const auto page = static_cast<std::uint32_t>(p);
        // Without paging the linear address is the physical one and only needs moving into the
        // alias; an address already there is passed through.
        out[n++] = page < VM86_ALIAS_BASE ? page + VM86_ALIAS_BASE : page;
    }
    return n;
}

// ---- device memory --------------------------------------------------------------

void _M_vpg_add_devmem(vm86p* vm, std::uint32_t start, std::uint32_t npages, std::uintptr_t base,
                       std::uint32_t kind)
{
    std::lock_guard<std::mutex> g(devmem_mu);
    vpg_info* pi = pginfo(vm, true);
    if (!pi)
        return;
    const std::uint32_t len = npages * PAGE;
    // Adding the same range again updates the node in place, so the list gets no duplicate and
    // last_hit stays valid. Nothing is mapped here: the linear map picks the region up when it is
    // next rebuilt.
    for (vpg_devmem* d = pi->devmem; d; d = d->next)
        if (d->start == start && d->len == len) {
            d->base = base;
            d->kind = kind;
            return;
        }
    auto* d = new (std::nothrow) vpg_devmem{pi->devmem, start, len, kind, base};
    if (d)
        pi->devmem = d;
}

void _M_vpg_del_devmem(vm86p* vm, std::uint32_t start, std::uint32_t npages)
{
    std::lock_guard<std::mutex> g(devmem_mu);
    vpg_info* pi = pginfo(vm, false);
    if (!pi)
        return;
    const std::uint32_t len = npages * PAGE;
    // Start and length must both match what was added; part of a region cannot be removed.
    for (vpg_devmem** pp = &pi->devmem; *pp; pp = &(*pp)->next)
        if ((*pp)->start == start && (*pp)->len == len) {
            vpg_devmem* d = *pp;
            *pp = d->next;
            // last_hit is tried before the list, so it must not keep pointing at a node about to
            // be freed.
            if (pi->last_hit == d)
                pi->last_hit = nullptr;
            delete d;
            return;
        }
}

namespace {
// Compares the distance from the start instead of an end address, which in 32 bits would wrap to 0
// for a region of 0x1000 bytes at 0xFFFFF000.
bool holds(const vpg_devmem* d, std::uint64_t addr) { return addr >= d->start && addr - d->start < d->len; }

// Even a lookup writes last_hit, so devmem_mu is required for reading too.
vpg_devmem* find_devmem_locked(vm86p* vm, std::uint64_t addr)
{
    vpg_info* pi = pginfo(vm, false);
    if (!pi)
        return nullptr;
    if (pi->last_hit && holds(pi->last_hit, addr))
        return pi->last_hit;
    for (vpg_devmem* d = pi->devmem; d; d = d->next)
        if (holds(d, addr)) {
            pi->last_hit = d;
            return d;
        }
    return nullptr;
}
} // namespace

vpg_devmem* _M_vpg_find_devmem(vm86p* vm, std::uint32_t addr)
{
    // The lock ends with the call, and a later _M_vpg_del_devmem frees the node. _M_map_winpg
    // therefore uses the result only as a yes or no.
    std::lock_guard<std::mutex> g(devmem_mu);
    return find_devmem_locked(vm, addr);
}

std::uint8_t* _M_vpg_devmem_host(vm86p* vm, std::uint64_t off)
{
    std::lock_guard<std::mutex> g(devmem_mu);
    vpg_devmem* d = find_devmem_locked(vm, off);
    if (!d || d->kind != 0)
        return nullptr;
    // The offset is a guest address: for a region starting at 0xA0000, offset 0xA1234 gives base +
    // 0x1234.
    auto* p = reinterpret_cast<std::uint8_t*>(d->base + (off - d->start));
    // These three only receive results; what counts is whether either lookup accepts the pointer.
    int fd;
    std::int64_t fo;
    std::uint32_t arena_off;
    // Only kernel memory that can be handed out or shown to the guest is
    // device memory here.
    return vki_kvtofd(p, &fd, &fo) || vki_kmem_arena_offset(p, &arena_off) ? p : nullptr;
}

// ---- modification tracking ---------------------------------------------------------

void* _M_modbit_track(vm86p* vm, std::uint32_t start, std::uint32_t len)
{
    vpg_modrange* r = nullptr;
    {
        std::lock_guard<std::mutex> g(vpg_mu);
        // The handle goes into the first free slot. With no free slot, or no memory, the caller
        // gets null and no protection changes.
        for (void*& h : vm->v_modbit)
            if (!h) {
                r = new (std::nothrow) vpg_modrange{start, len, 0};
                h = r;
                break;
            }
        if (!r)
            return nullptr;
        protect_range(vm, start, len, PROT_TRACKED);
        set_modeflags(vm, VMF_TRACKING, true);
    }
    return r;
}

void _M_modbit_cancel(vm86p* vm, void* handle, std::uint32_t, std::uint32_t)
{
    std::lock_guard<std::mutex> g(vpg_mu);
    bool found = false;
    for (void*& h : vm->v_modbit)
        if (handle && h == handle) {
            auto* r = static_cast<vpg_modrange*>(h);
            protect_range(vm, r->start, r->len, PROT_GUEST);
            delete r;
            h = nullptr;
            found = true;
        }
    // The flag is shared by both slots, so it goes only when neither is in use.
    if (found && !vm->v_modbit[0] && !vm->v_modbit[1])
        set_modeflags(vm, VMF_TRACKING, false);
}

void _M_modbit_check(vm86p* vm, void* handle, std::uint32_t start, std::uint32_t len, std::uint32_t* mask,
                     int clear)
{
    std::lock_guard<std::mutex> g(vpg_mu);
    vpg_modrange* r = nullptr;
    for (void* h : vm->v_modbit)
        if (handle && h == handle)
            r = static_cast<vpg_modrange*>(h);
    // A handle that is not in a slot leaves the caller's mask untouched.
    if (!r)
        return;
    const std::uint32_t pages = len >> 12;
    // Shifting a 32-bit value by 32 is undefined, so 32 pages or more take the full mask. A len of
    // 0x5000 gives 0x1F.
    const std::uint32_t m = pages >= 32 ? 0xFFFFFFFFu : (1u << pages) - 1;
    // Lines the asked pages up with the marks, whose bit 0 is the first page of the tracked range.
    // Asking for 0x2000 bytes at 0x3000 into the range gives m 3 and shift 3, so marks 3 and 4
    // land in mask bits 0 and 1.
    const std::uint32_t shift = ((start - r->start) >> 12) % 32;
    *mask = (*mask & ~m) | ((r->dirty >> shift) & m);
    if (!clear)
        return;
    // Taken before the marks are dropped, and holds only bits that were set, so pages that were
    // not modified need no protection change.
    const std::uint32_t cleared = r->dirty & (m << shift);
    r->dirty &= ~(m << shift);
    // Only the pages whose marks went are read-only again: the others stay
    // writable, as their marks say.
    for (std::uint32_t n = 0; n < 32; ++n)
        if (cleared & (1u << n))
            protect_range(vm, r->start + n * PAGE, PAGE, PROT_TRACKED);
}

void _M_modbit_mark(vm86p* vm, std::uint32_t addr)
{
    // _M_map_winpg calls this when it maps a page writable, as later writes there raise no fault.
    // It must do so before taking winpg_mu: tracking holds vpg_mu while _M_protect may take
    // winpg_mu, and the opposite order could deadlock.
    std::lock_guard<std::mutex> g(vpg_mu);
    for (void* h : vm->v_modbit) {
        auto* r = static_cast<vpg_modrange*>(h);
        if (!r || addr < page_down(r->start) || std::uint64_t(addr) >= std::uint64_t(r->start) + r->len)
            continue;
        const std::uint32_t n = (addr - page_down(r->start)) >> 12;
        if (n < 32)
            r->dirty |= 1u << n;
    }
}

bool _M_modbit_write_fault(vm86p* vm, std::uint32_t addr)
{
    std::lock_guard<std::mutex> g(vpg_mu);
    for (void* h : vm->v_modbit) {
        auto* r = static_cast<vpg_modrange*>(h);
        if (!r || addr < page_down(r->start) || std::uint64_t(addr) >= std::uint64_t(r->start) + r->len)
            continue;
        const std::uint32_t n = (addr - page_down(r->start)) >> 12;
        if (n < 32)
            r->dirty |= 1u << n;
        // A length of 1 rounds out to the whole page. Once it is writable, further writes there do
        // not fault until a clearing check makes it read-only again.
        protect_range(vm, addr, 1, PROT_GUEST);
        return true;
    }
    return false;
}

void* vki_modbit_track(std::uint32_t start, std::uint32_t len)
{
    // The vki_ forms act on the VM in vm86_idtp. Without one, tracking returns null and the other
    // two do nothing, so a mask passed to the check keeps its old value.
    return vm86_idtp ? _M_modbit_track(vm86_idtp, start, len) : nullptr;
}

void vki_modbit_cancel(void* handle, std::uint32_t start, std::uint32_t len)
{
    if (vm86_idtp)
        _M_modbit_cancel(vm86_idtp, handle, start, len);
}

void vki_modbit_check(void* handle, std::uint32_t start, std::uint32_t len, std::uint32_t* mask, int clear)
{
    if (vm86_idtp)
        _M_modbit_check(vm86_idtp, handle, start, len, mask, clear);
}
