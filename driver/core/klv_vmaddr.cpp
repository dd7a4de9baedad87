// The helpers that keep the VM's two views of its memory consistent: the
// alias base, the A20 gate, attaching device memory into both views, the
// display's dirty query, and the driver's guarded accesses to guest memory
// at linear addresses.
#include "driver/core/klv_vmspace.h"
#include "driver/core/klv_cpu.h"

#include "driver/core/vm86p.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint32_t PAGE = VKI_PAGE;
constexpr std::uint32_t HMA = 0x100000, HMA_SIZE = 0x10000;
constexpr std::uint32_t DISPLAY_LIMIT = 0x400000;  // below: the 0xA0000 window's tracking

int image_fd(const vm86p* vm) { return static_cast<int>(vm->memimg[MEMIMG_IMAGE_FD]); }
int driver_fd(const vm86p* vm) { return static_cast<int>(vm->memimg[MEMIMG_DRIVER_FD]); }

std::uint32_t guest_address(std::uint32_t address)
{
    return address >= VM86_ALIAS_BASE ? address - VM86_ALIAS_BASE : address;
}

bool paging_on(const vm86p* vm) { return (vm->v_modeflags & VMF_PAGING) != 0; }

// Resume points of a guarded access (v_fault_eip): where it goes on after a
// resolved fault, and where a failed one ends.
constexpr std::uint32_t ACCESS_RESUME = 1, ACCESS_FAILED = 2;

bool flat_access(vm86p* vm, std::uint32_t lin, std::uint8_t* buf, std::size_t len, bool write)
{
    return write ? klv_vm_write(vm, lin, buf, len) : klv_vm_read(vm, lin, buf, len);
}

// One page's part of an access; nullptr when the fault path cannot make
// the page reachable. The recovery address lives in the record for the
// VM's own thread (`own`); another thread's access (a device's callout)
// runs the fault handler itself, so the two never share the field.
std::uint8_t* reach(vm86p* vm, vki_space* sp, std::uint32_t lin, bool write, bool own)
{
    if (std::uint8_t* p = vki_translate(sp, lin, write))
        return p;
    vki_pageinfo pi;
    const std::uint32_t err = (vki_lookup(sp, lin, &pi) ? PF_PRESENT : 0u) | (write ? PF_WRITE : 0u);
    if (own) {
        vpg_kfault_frame kf{ACCESS_RESUME, err};
        if (_M_vpg_kfault(vm, kf, lin) != 0 || kf.eip == ACCESS_FAILED)
            return nullptr;
    } else if (_M_vpg_pgfault(vm, err, lin, 0) != 0) {
        return nullptr;
    }
    return vki_translate(sp, lin, write);
}

bool linear_access(vm86p* vm, std::uint32_t lin, std::uint8_t* buf, std::size_t len, bool write)
{
    auto* sp = static_cast<vki_space*>(vm->aspace);
    if (!sp || !vm->v_vmemctx)
        return flat_access(vm, lin, buf, len, write);
    if (len > 0xFFFFFFFFu - lin + 1ull)
        return false;
    const bool own = vm86_idtp == vm;
    const std::uint32_t saved = vm->v_fault_eip;
    if (own)
        vm->v_fault_eip = ACCESS_FAILED;
    bool ok = true;
    while (len > 0) {
        std::uint8_t* p = reach(vm, sp, lin, write, own);
        if (!p) {
            ok = false;
            break;
        }
        const std::size_t n = std::min<std::size_t>(len, PAGE - (lin & (PAGE - 1)));
        if (!(write ? klv_guarded_copy(p, buf, n) : klv_guarded_copy(buf, p, n))) {
            ok = false;  // the file under the page was shrunk
            break;
        }
        if (write && vm->image_base && p >= vm->image_base && p < vm->image_base + vm->image_size && klv_vm_written)
            klv_vm_written(vm, static_cast<std::uint32_t>(p - vm->image_base), n);
        buf += n;
        len -= n;
        lin += static_cast<std::uint32_t>(n);
    }
    if (own)
        vm->v_fault_eip = saved;
    return ok;
}

} // namespace

bool klv_vm_linear_read(vm86p* vm, std::uint32_t lin, void* dst, std::size_t len)
{
    return linear_access(vm, lin, static_cast<std::uint8_t*>(dst), len, false);
}

bool klv_vm_linear_write(vm86p* vm, std::uint32_t lin, const void* src, std::size_t len)
{
    return linear_access(vm, lin, static_cast<std::uint8_t*>(const_cast<void*>(src)), len, true);
}

bool klv_vm_linear_ok(vm86p* vm, std::uint32_t lin, std::size_t len)
{
    auto* sp = static_cast<vki_space*>(vm->aspace);
    if (!sp || !vm->v_vmemctx)
        return vm->image_base && lin <= vm->image_size && len <= vm->image_size - lin;
    if (len > 0xFFFFFFFFu - lin + 1ull)
        return false;
    for (std::uint64_t a = lin & ~(PAGE - 1); a < std::uint64_t(lin) + len; a += PAGE) {
        const auto page = static_cast<std::uint32_t>(a);
        if (vki_translate(sp, page, false))
            continue;
        // With guest paging a page is there when the guest's tables map it:
        // the walk brings it in (a driver access: nothing is posted).
        if (!paging_on(vm) || page >= VM86_ALIAS_BASE || _M_vpg_pgfault(vm, 0, page, 0) != 0 ||
            !vki_translate(sp, page, false))
            return false;
    }
    return true;
}

std::uint32_t _M_getvm86vaddr() { return VM86_ALIAS_BASE; }

int _M_vm86_gatea20(vm86p* vm, int on)
{
    int err = 0;
    if (_M_mmap(vm, HMA, HMA_SIZE, KPROT_R | KPROT_W | KPROT_X, KMAP_SHARED_FIXED, image_fd(vm), on ? HMA : 0,
                &err) != HMA)
        return err ? err : ENOMEM;
    return 0;
}

bool _M_ems_map_frame(vm86p* vm, std::uint32_t frame, std::uint16_t page)
{
    constexpr std::uint32_t EMS_PAGE = 0x4000;
    const std::uint64_t offset = page == 0xFFFF
                                     ? vm->memimg[MEMIMG_EMS_WINDOW_OFFSET]
                                     : std::uint64_t(vm->memimg[MEMIMG_EMS_OFFSET]) + std::uint64_t(page) * EMS_PAGE;
    const std::uint32_t guest = frame * EMS_PAGE;
    if (frame >= 0x100000 / EMS_PAGE || offset > 0x7FFFFFFFu - EMS_PAGE)
        return false;
    const int rwx = KPROT_R | KPROT_W | KPROT_X;
    int err = 0;
    bool ok = true;
    if (!paging_on(vm))
        ok = _M_mmap(vm, guest, EMS_PAGE, rwx, KMAP_SHARED_FIXED, image_fd(vm), std::int32_t(offset), &err) == guest;
    const std::uint32_t alias = guest + VM86_ALIAS_BASE;
    if (_M_mmap(vm, alias, EMS_PAGE, rwx, KMAP_SHARED_FIXED, image_fd(vm), std::int32_t(offset), &err) != alias)
        ok = false;
    return ok;
}

int _M_attachmem(vm86p* vm, std::uint32_t address, std::uintptr_t arg3, std::uint32_t pages, std::uint32_t arg5)
{
    const std::uint32_t guest = guest_address(address);
    const std::uint32_t len = pages * PAGE;
    // With guest paging the guest range lives in paging contexts, which are
    // not built: there is nothing below the alias to flush.
    if (!paging_on(vm) && _M_munmap(vm, guest, len) != 0)
        return 1;
    if (_M_munmap(vm, guest + VM86_ALIAS_BASE, len) != 0)
        return 1;
    _M_vpg_add_devmem(vm, guest, pages, arg3, arg5);
    int err = 0;
    const int rw = KPROT_R | KPROT_W;
    if (_M_mmap(vm, guest + VM86_ALIAS_BASE, len, rw, KMAP_SHARED_FIXED, driver_fd(vm), std::int32_t(guest), &err) !=
        guest + VM86_ALIAS_BASE)
        return 2;
    if (!paging_on(vm) &&
        _M_mmap(vm, guest, len, rw, KMAP_SHARED_FIXED, driver_fd(vm), std::int32_t(guest), &err) != guest)
        return 2;
    return 0;
}

int _M_detachmem(vm86p* vm, std::uint32_t address, std::uint32_t pages)
{
    const std::uint32_t guest = guest_address(address);
    const std::uint32_t len = pages * PAGE;
    if (!paging_on(vm))
        (void)_M_munmap(vm, guest, len);
    (void)_M_munmap(vm, guest + VM86_ALIAS_BASE, len);
    _M_vpg_del_devmem(vm, guest, pages);
    if (vm->v_state >= VM_EXITING)
        return 0;
    int err = 0;
    const int rwx = KPROT_R | KPROT_W | KPROT_X;
    if (_M_mmap(vm, guest + VM86_ALIAS_BASE, len, rwx, KMAP_SHARED_FIXED, image_fd(vm), std::int32_t(guest), &err) !=
        guest + VM86_ALIAS_BASE)
        return 2;
    if (!paging_on(vm) &&
        _M_mmap(vm, guest, len, rwx, KMAP_SHARED_FIXED, image_fd(vm), std::int32_t(guest), &err) != guest)
        return 2;
    return 0;
}

std::uint32_t _M_chk_dirty(vm86p* vm, std::uint32_t address, std::uint32_t pages, int, std::uint32_t bits)
{
    void* handle = address < DISPLAY_LIMIT ? vm->v_vidmodbit : vm->v_virtmodbit;
    if (!handle)
        return 0;
    _M_modbit_check(vm, handle, address, pages * PAGE, &bits, 1);
    return bits;
}

int _M_clr_dirty(vm86p*, std::uint32_t, std::uint32_t) { return 0; }

std::uint32_t _M_find_attach_addr(vm86p*, std::uint32_t) { return 0; }

std::uint16_t _M_klv_compat_fushort(std::uint64_t address)
{
    std::uint16_t v = 0;
    if (copyin(address, &v, sizeof v) != 0)
        return 0;
    return v;
}

// The frame of a trap always goes back to the guest through the trap loop
// (the back end resumes it once the VM wakes): nothing to arrange.
void _M_vm86_trap_ret() {}

void _M_f86_resched() { sched_yield(); }

// klvd cannot take a controlling terminal away from another process: the
// caller keeps its own.
int kelvo_free_ctty() { return 0; }
