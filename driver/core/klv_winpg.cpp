// Guest paging: the region contexts of a protected-mode guest that turns
// paging on, filled page by page from the guest's own page tables (read in
// place through the image), switched by the guest's memory-context and VM
// ids and aged out when unused; the page-table loads the guest pushes, the
// faults posted back to it and the flushes other parts ask for.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vpic.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

std::uint32_t _M_trace_bogus_maps = 0, _M_vpg_do_uaddr_mapped = 0;

namespace {

constexpr std::uint32_t PAGE = VKI_PAGE;
constexpr std::uint32_t PTE_P = 1, PTE_W = 2, PTE_U = 4, PTE_A = 0x20, PTE_D = 0x40;
constexpr std::uint32_t CR0_WP = 0x10000;
constexpr std::uint32_t ALIAS_PAGES = VM86_ALIAS_BASE / PAGE;  // 0xB1000

// The region lists and the pages of the guest's supervisor levels. The
// calls come from the VM process's requests, the faults from the thread
// that runs the guest; each change of a list is made under this lock.
// Nothing here takes the tracking lock (klv_vpg) while holding it.
std::mutex winpg_mu;

using page_set = std::set<std::uint32_t>;

vki_context* ctx_of(const vpg_context* c) { return static_cast<vki_context*>(c->ctx); }
vki_space* space_of(vm86p* vm) { return static_cast<vki_space*>(vm->aspace); }
bool paging_on(const vm86p* vm) { return (vm->v_modeflags & VMF_PAGING) != 0; }

std::uint32_t image_size_of(const vm86p* vm)
{
    const std::uint64_t mapped = vm->image_size;
    const std::uint64_t layout = vm->memimg[13];
    const std::uint64_t n = layout && layout < mapped ? layout : mapped;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

int region_of(std::uint32_t addr)
{
    for (int r = 0; r < VPG_REGIONS; ++r)
        if (addr - vpgspace_desc[r].base < vpgspace_desc[r].size)
            return r;
    return -1;
}

void set_paging_flag(vm86p* vm, bool on)
{
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    if (on)
        vm->v_modeflags |= VMF_PAGING;
    else
        vm->v_modeflags &= ~VMF_PAGING;
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
}

// A change made away from the thread that runs the guest reaches it at its
// next exit; make it exit now.
void space_changed(vm86p* vm)
{
    if (vm86_idtp != vm && vm->cpu_running)
        vki_post_event(vm);
}

void ager_fired(void* arg)
{
    _M_vpg_ager_tick(static_cast<vm86p*>(arg));
}

// Under winpg_mu.
void arm_ager(vm86p* vm, vpg_info* pi)
{
    if (pi->flags & VPG_AGER_ARMED)
        return;
    pi->flags |= VPG_AGER_ARMED;
    __atomic_store_n(&pi->ager, timeout(ager_fired, vm, long(VPG_AGER_MS) * HZ / 1000), __ATOMIC_SEQ_CST);
}

vpg_context* new_context(vm86p* vm, int region, std::uint32_t id)
{
    vki_context* c = vki_alloc_context(space_of(vm), vpgspace_desc[region].base, vpgspace_desc[region].size);
    if (!c)
        return nullptr;
    auto* v = new (std::nothrow) vpg_context{c, nullptr, id, 0};
    if (!v)
        vki_free_context(space_of(vm), c);
    return v;
}

void release_context(vm86p* vm, int region, vpg_context* c)
{
    vki_space* sp = space_of(vm);
    (void)vki_munmap(sp, ctx_of(c), vpgspace_desc[region].base, vpgspace_desc[region].size);
    vki_free_context(sp, ctx_of(c));
    delete c;
}

// The loaded set: the active context of each region (but `skip`) and the alias.
void load_set(vm86p* vm, vpg_info* pi, int skip = -1)
{
    vki_context* set[VPG_REGIONS + 1];
    int n = 0;
    for (int r = 0; r < VPG_REGIONS; ++r)
        if (r != skip && pi->ctx[r])
            set[n++] = ctx_of(pi->ctx[r]);
    if (vm->v_vmemctx)
        set[n++] = static_cast<vki_context*>(vm->v_vmemctx);
    (void)vki_load_context(space_of(vm), set, n);
}

// Makes `id` the active context of `region`. Under winpg_mu.
int set_active(vm86p* vm, vpg_info* pi, int region, std::uint32_t id)
{
    vpg_context* head = pi->ctx[region];
    if (head && head->id == id)
        return 0;
    vpg_context* c = nullptr;
    for (vpg_context** pp = &pi->ctx[region]; *pp; pp = &(*pp)->next)
        if ((*pp)->id == id) {
            c = *pp;
            *pp = c->next;
            c->aged = 0;
            break;
        }
    if (!c) {
        c = new_context(vm, region, id);
        if (!c)
            return ENOMEM;
        arm_ager(vm, pi);
    }
    c->next = pi->ctx[region];
    pi->ctx[region] = c;
    return 0;
}

// The context of `region` a mapping goes to; created behind the active one
// when the guest names an id it has not used. Under winpg_mu.
vpg_context* find_context(vm86p* vm, vpg_info* pi, int region, std::uint32_t selector, int* err)
{
    *err = 0;
    vpg_context* head = pi->ctx[region];
    if (region == 0 || region == 2 || selector == 0 || selector == 2) {
        if (!head)
            *err = ESRCH;
        return head;
    }
    for (vpg_context* c = head; c; c = c->next)
        if (c->id == selector)
            return c;
    vpg_context* c = new_context(vm, region, selector);
    if (!c) {
        *err = ENOMEM;
        return nullptr;
    }
    if (head) {
        c->next = head->next;
        head->next = c;
    } else {
        pi->ctx[region] = c;
    }
    arm_ager(vm, pi);
    return c;
}

page_set* super_pages(vpg_info* pi, bool create)
{
    if (!pi->super_pages && create)
        pi->super_pages = new (std::nothrow) page_set;
    return static_cast<page_set*>(pi->super_pages);
}

// Unmaps [addr, addr + n pages) in the selected contexts of `region`.
// Under winpg_mu.
int unmap_in_region(vm86p* vm, vpg_info* pi, int region, std::uint32_t addr, std::uint32_t n,
                    std::uint32_t selector)
{
    int first = 0;
    for (vpg_context* c = pi->ctx[region]; c; c = c->next) {
        const bool chosen = selector == 2 || (selector == 0 ? c == pi->ctx[region] : c->id == selector);
        if (!chosen)
            continue;
        int e = vki_munmap(space_of(vm), ctx_of(c), addr, n * PAGE);
        if (e && !first)
            first = e;
        if (selector == 0)
            break;
    }
    return first;
}

int unmap_locked(vm86p* vm, vpg_info* pi, std::uint32_t addr, std::uint32_t npages, std::uint32_t selector)
{
    if (npages & 0x80000000u)
        return 0;
    addr &= ~(PAGE - 1);
    const std::uint64_t end = std::uint64_t(addr) + std::uint64_t(npages) * PAGE;
    if (end > VM86_ALIAS_BASE)
        return EINVAL;
    int first = 0;
    for (std::uint64_t a = addr; a < end;) {
        const int r = region_of(static_cast<std::uint32_t>(a));
        const std::uint64_t region_end = std::uint64_t(vpgspace_desc[r].base) + vpgspace_desc[r].size;
        const std::uint64_t piece_end = end < region_end ? end : region_end;
        const auto n = static_cast<std::uint32_t>((piece_end - a) / PAGE);
        int e = unmap_in_region(vm, pi, r, static_cast<std::uint32_t>(a), n, selector);
        if (e && !first)
            first = e;
        a = piece_end;
    }
    if (page_set* s = super_pages(pi, false)) {
        if (selector == 2 && addr == 0 && end == VM86_ALIAS_BASE)
            s->clear();
        else if (selector == 2)
            s->erase(s->lower_bound(addr / PAGE), s->lower_bound(static_cast<std::uint32_t>(end / PAGE)));
    }
    return first;
}

// Releases every region context and stops the ager. Under winpg_mu.
void release_all_locked(vm86p* vm, vpg_info* pi)
{
    pi->flags &= ~VPG_AGER_ARMED;
    if (toid_t t = __atomic_exchange_n(&pi->ager, 0u, __ATOMIC_SEQ_CST))
        (void)untimeout(t);
    _M_atomic_andui(&vm->irbits, ~IR_AGER);
    if (space_of(vm)) {
        vki_context* alias = static_cast<vki_context*>(vm->v_vmemctx);
        (void)vki_load_context(space_of(vm), &alias, alias ? 1 : 0);
    }
    for (int r = 0; r < VPG_REGIONS; ++r) {
        while (vpg_context* c = pi->ctx[r]) {
            pi->ctx[r] = c->next;
            release_context(vm, r, c);
        }
    }
    delete super_pages(pi, false);
    pi->super_pages = nullptr;
}

// Reads and writes of the guest's tables: guest physical addresses through
// the image, refused outside it.
bool read_entry(vm86p* vm, std::uint32_t phys, std::uint32_t* e)
{
    return phys <= image_size_of(vm) - 4 && klv_vm_read(vm, phys, e, 4);
}

void write_low_byte(vm86p* vm, std::uint32_t phys, std::uint32_t e)
{
    const auto b = static_cast<std::uint8_t>(e);
    (void)klv_vm_write(vm, phys, &b, 1);
}

} // namespace

// ---- contexts --------------------------------------------------------------------

void _M_vpg_release_contexts(vm86p* vm)
{
    std::lock_guard<std::mutex> g(winpg_mu);
    if (vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo))
        release_all_locked(vm, pi);
}

int _M_win_page(vm86p* vm, std::uint32_t on, std::uint32_t id, std::uint32_t cr3)
{
    vm->v_wincr3 = cr3;
    vki_space* sp = space_of(vm);
    if (!sp || !vm->v_vmemctx)
        return ESRCH;
    if (on && !paging_on(vm)) {
        std::unique_lock<std::mutex> g(winpg_mu);
        if (vm->v_linctx)
            (void)vki_munmap(sp, static_cast<vki_context*>(vm->v_linctx), 0, VM86_ALIAS_BASE);
        vpg_info* pi = _M_vpg_info(vm, true);
        bool made = pi != nullptr;
        if (made) {
            for (int r = 0; r < VPG_REGIONS && made; ++r) {
                KLV_ASSERT(pi->ctx[r] == nullptr);
                pi->ctx[r] = new_context(vm, r, id);
                made = pi->ctx[r] != nullptr;
            }
            if (!made)
                release_all_locked(vm, pi);
        }
        if (!made) {
            // Without memory the guest keeps its linear map (nothing would
            // be mapped below the alias otherwise).
            g.unlock();
            (void)_M_vpg_restore_linear_map(vm);
            return ENOMEM;
        }
        // The linear context goes: the alias alone until the regions load.
        if (auto* lin = static_cast<vki_context*>(vm->v_linctx)) {
            vki_context* alias = static_cast<vki_context*>(vm->v_vmemctx);
            (void)vki_load_context(sp, &alias, 1);
            vki_free_context(sp, lin);
            vm->v_linctx = nullptr;
        }
        set_paging_flag(vm, true);
        g.unlock();
        return _M_win95_context_switch(vm, id, 0);
    }
    if (!on && paging_on(vm)) {
        _M_vpg_release_contexts(vm);
        set_paging_flag(vm, false);
        int err = _M_vpg_restore_linear_map(vm);
        vm->v_highvmbase = 0;
        return err;
    }
    return 0;
}

// Lines held back until the guest's handler returned are let go before a
// switch: that return address belongs to the context being left.
static void release_held_lines(vm86p* vm)
{
    if (!(__atomic_load_n(&vm->irbits, __ATOMIC_SEQ_CST) & IR_REENABLE) || !vm->hooks)
        return;
    vm_lock_guard g(vm->hooks);
    _M_chk8259(static_cast<vpistr*>(vm->hooks->dev().v8259_vptr));
}

int _M_win95_context_switch(vm86p* vm, std::uint32_t id1, std::uint32_t id3)
{
    release_held_lines(vm);
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (!paging_on(vm) || !pi)
        return 0;
    int err = set_active(vm, pi, 1, id1);
    if (!err)
        err = set_active(vm, pi, 3, id3);
    load_set(vm, pi);
    space_changed(vm);
    return err;
}

int _M_win95_VM_switch(vm86p* vm, std::uint32_t id0)
{
    release_held_lines(vm);
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (!paging_on(vm) || !pi)
        return 0;
    int err = set_active(vm, pi, 0, id0);
    load_set(vm, pi);
    // The first page of region 3 belongs to the VM that ran before.
    if (pi->ctx[3])
        (void)vki_munmap(space_of(vm), ctx_of(pi->ctx[3]), vpgspace_desc[3].base, PAGE);
    space_changed(vm);
    return err;
}

int _M_vpg_delete_context(vm86p* vm, int region, std::uint32_t id)
{
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (!pi || region < 0 || region >= VPG_REGIONS)
        return ENOENT;
    vpg_context* head = pi->ctx[region];
    if (head && head->id == id) {
        cmn_err(CE_WARN, "Kelvo: _M_vpg_delete_context: deleting currently running context!");
        // The region whose running context goes is left out until the next
        // switch loads it again.
        load_set(vm, pi, region);
        space_changed(vm);
    }
    if (!head)
        return ENOENT;
    for (vpg_context** pp = &head->next; *pp; pp = &(*pp)->next)
        if ((*pp)->id == id) {
            vpg_context* c = *pp;
            *pp = c->next;
            release_context(vm, region, c);
            return 0;
        }
    return ENOENT;
}

// A memory context the guest no longer has may be in neither region: no error.
int _M_w95_context_exit(vm86p* vm, std::uint32_t id)
{
    (void)_M_vpg_delete_context(vm, 1, id);
    (void)_M_vpg_delete_context(vm, 3, id);
    return 0;
}

int _M_w95_VM_exit(vm86p* vm, std::uint32_t id)
{
    return _M_vpg_delete_context(vm, 0, id);
}

// ---- the ager --------------------------------------------------------------------

void _M_vpg_ager_tick(vm86p* vm)
{
    auto* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (pi)
        __atomic_store_n(&pi->ager, 0u, __ATOMIC_SEQ_CST);
    if (!paging_on(vm))
        return;
    _M_atomic_orui(&vm->irbits, IR_AGER);
    if (vm->v_state <= VM_RUNNING && vm->cpu_running)
        vki_post_event(vm);
}

void _M_vpg_ager_process(vm86p* vm)
{
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (!paging_on(vm) || !pi || !(pi->flags & VPG_AGER_ARMED))
        return;
    bool marked = false;
    for (int r = 0; r < VPG_REGIONS; ++r) {
        vpg_context* head = pi->ctx[r];
        if (!head)
            continue;
        for (vpg_context** pp = &head->next; *pp;) {
            vpg_context* c = *pp;
            if (c->aged) {
                *pp = c->next;
                release_context(vm, r, c);
            } else {
                c->aged = 1;
                marked = true;
                pp = &c->next;
            }
        }
    }
    pi->flags &= ~VPG_AGER_ARMED;
    if (marked)
        arm_ager(vm, pi);
}

// ---- mapping ---------------------------------------------------------------------

int _M_map_winpg(vm86p* vm, std::uint32_t addr, std::uint32_t frame, std::uint32_t selector, std::uint32_t pte)
{
    if (addr >= VM86_ALIAS_BASE)
        return EINVAL;
    addr &= ~(PAGE - 1);
    frame &= ~(PAGE - 1);
    if (frame >= vm->memimg[2]) {
        const std::uint32_t spare = vm->memimg[12];
        if (_M_trace_bogus_maps)
            cmn_err(CE_NOTE, "Kelvo: _M_map_winpg: Mapping for %x is bogus (%x), mapping to %x instead\n", addr,
                    frame, spare);
        frame = spare;
    }
    // Every guest level runs at the CPU's user level: the page is reachable
    // from it; the guest's user bit is kept by the walk and by the list of
    // supervisor pages.
    int prot = KPROT_R | KPROT_X | KPROT_U;
    // The pages of the current LDT stay read-only: a write goes through the
    // LDT's own write path (klv_ldt), whatever _M_ldt_aflag says.
    if ((pte & PTE_W) && !_M_mldt_wpaddr_ldt(vm, frame))
        prot |= KPROT_W;
    vki_file file = vki_file::image;
    if (_M_vpg_find_devmem(vm, frame)) {
        prot &= ~KPROT_X;
        file = vki_file::devnode;
    }
    if ((prot & KPROT_W) && (vm->v_modeflags & VMF_TRACKING))
        _M_modbit_mark(vm, addr);

    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (!pi || !paging_on(vm))
        return ESRCH;
    int err = 0;
    vpg_context* c = find_context(vm, pi, region_of(addr), selector, &err);
    if (!c)
        return err;
    if (vki_mmap(space_of(vm), ctx_of(c), addr, PAGE, prot, KMAP_SHARED_FIXED, file, frame, &err) != addr) {
        cmn_err(CE_WARN, "Kelvo: _M_map_winpg: mapping of %lx to %lx failed, prot = %x, err = %d\n",
                static_cast<unsigned long>(addr), static_cast<unsigned long>(frame), unsigned(prot), err);
        return err;
    }
    if (!(pte & PTE_U))
        if (page_set* s = super_pages(pi, true))
            s->insert(addr / PAGE);
    ++_M_vpg_stats.pages_mapped;
    space_changed(vm);
    return 0;
}

int _M_unmap_winpg(vm86p* vm, std::uint32_t addr, std::uint32_t npages, std::uint32_t selector)
{
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    if (npages & 0x80000000u)
        return 0;
    if (std::uint64_t(addr & ~(PAGE - 1)) + std::uint64_t(npages) * PAGE > VM86_ALIAS_BASE)
        return EINVAL;
    if (!pi)
        return 0;
    int err = unmap_locked(vm, pi, addr, npages, selector);
    space_changed(vm);
    return err;
}

int _M_flush_win_tlb(vm86p* vm, std::uint32_t selector)
{
    if (!paging_on(vm))
        return 0;
    ++_M_vpg_stats.flushes;
    return _M_unmap_winpg(vm, 0, ALIAS_PAGES, selector);
}

void _M_vpg_enter_user_level(vm86p* vm)
{
    std::lock_guard<std::mutex> g(winpg_mu);
    vpg_info* pi = static_cast<vpg_info*>(vm->v_pginfo);
    page_set* s = pi ? super_pages(pi, false) : nullptr;
    if (!s || s->empty())
        return;
    for (std::uint32_t pg : *s)
        (void)unmap_in_region(vm, pi, region_of(pg * PAGE), pg * PAGE, 1, 2);
    s->clear();
    space_changed(vm);
}

int _M_load_ptes(vm86p* vm, std::uint64_t list, std::int32_t count, std::uint32_t selector)
{
    if (count == 0)
        return EINVAL;
    if (list == 0 && count == -1)
        return _M_flush_win_tlb(vm, selector);
    if (count < 1)
        return EINVAL;
    // The list is bounded by what the guest can address: one entry per
    // page below the alias.
    if (std::uint32_t(count) > ALIAS_PAGES)
        return EINVAL;
    struct entry {
        std::uint32_t linear, pte;
    };
    static_assert(sizeof(entry) == 8);
    entry one;
    std::vector<entry> many;
    entry* e = &one;
    if (count > 1) {
        try {
            many.resize(std::size_t(count));
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        e = many.data();
    }
    if (copyin(list, e, std::size_t(count) * sizeof(entry)))
        return EFAULT;
    const std::uint32_t image = image_size_of(vm);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t addr = e[i].linear, pte = e[i].pte;
        if (addr >= VM86_ALIAS_BASE)
            return EINVAL;
        int err;
        if (pte & PTE_P) {
            if ((pte & ~(PAGE - 1)) >= image)
                return EINVAL;
            err = _M_map_winpg(vm, addr, pte & ~(PAGE - 1), selector, pte & (PTE_W | PTE_U));
        } else {
            std::uint32_t n = pte >> 12;
            if (n == 0)
                n = addr & (PAGE - 1);
            if (n == 0)
                n = 1;
            err = _M_unmap_winpg(vm, addr & ~(PAGE - 1), n, selector);
        }
        if (err)
            return err;
    }
    return 0;
}

// ---- the guest page walk and posted faults ----------------------------------------

int _M_get_win_mapping(vm86p* vm, std::uint32_t addr, std::uint32_t* error)
{
    const std::uint32_t image = image_size_of(vm);
    auto not_present = [&] {
        *error &= ~PF_PRESENT;
        return 0;
    };
    auto protection = [&] {
        *error |= PF_PRESENT;
        return 0;
    };
    if (!vm->v_wincr3)
        return not_present();
    const std::uint32_t pde_at = (vm->v_wincr3 & ~(PAGE - 1)) + (addr >> 22) * 4;
    std::uint32_t pde;
    if (!read_entry(vm, pde_at, &pde) || !(pde & PTE_P) || (pde & ~(PAGE - 1)) >= image)
        return not_present();
    if (!(pde & PTE_A))
        write_low_byte(vm, pde_at, pde | PTE_A);
    const std::uint32_t pte_at = (pde & ~(PAGE - 1)) + ((addr >> 12) & 0x3FF) * 4;
    std::uint32_t pte;
    if (!read_entry(vm, pte_at, &pte) || !(pte & PTE_P))
        return not_present();
    std::uint32_t bits = pte & (PTE_W | PTE_U);
    const bool user = *error & PF_USER;
    if (user && !(pte & PTE_U))
        return protection();
    std::uint32_t set = PTE_A;
    if (!(*error & PF_WRITE)) {
        // Read-only until the first write, which sets the guest's dirty bit.
        if (!(pte & PTE_D))
            bits &= ~PTE_W;
    } else if (pte & PTE_W) {
        set |= PTE_D;
    } else if (user || (vm->v_wincr0 & CR0_WP)) {
        return protection();
    } else {
        bits = PTE_W;  // the supervisor's write to a read-only page, for it alone
        set |= PTE_D;
    }
    if ((pte | set) != pte)
        write_low_byte(vm, pte_at, pte | set);
    if (_M_map_winpg(vm, addr, pte & ~(PAGE - 1), 0, bits) != 0)
        return 0;
    return 1;
}

int _M_win_pgfault(vm86p* vm, std::uint32_t addr, std::uint32_t error)
{
    pl_t pl = plbase;
    if (vm->vm86lock)
        pl = _M_klvlock(vm->vm86lock, plhi);
    const bool pending = (__atomic_load_n(&vm->irbits, __ATOMIC_SEQ_CST) & IR_PGFAULT) != 0;
    const std::uint32_t prev_addr = vm->v_wincr2, prev_err = vm->v_pferr;
    if (!pending) {
        vm->v_wincr2 = addr;
        vm->v_pferr = error;
        _M_atomic_orui(&vm->irbits, IR_PGFAULT);
        ++_M_vpg_stats.faults_posted;
    }
    if (vm->vm86lock)
        _M_klvunlock(vm->vm86lock, pl);
    if (pending)
        cmn_err(CE_WARN, "Kelvo: _M_win_pgfault- lost fault addr %x, err = %x, prevaddr %lx, preverr %x", addr, error,
                static_cast<unsigned long>(prev_addr), prev_err);
    return 0;
}

int _M_vpg_pgflt_to_win(vm86p* vm, std::uint32_t addr, std::uint32_t len, int is_write, int is_supervisor)
{
    if (!paging_on(vm) || !vm->v_wincr3)
        return -1;
    const std::uint32_t image = image_size_of(vm);
    const std::uint32_t wr = is_write ? PF_WRITE : 0u, us = is_supervisor ? 0u : PF_USER;
    const bool two = len > 0 && ((addr & (PAGE - 1)) + std::uint64_t(len) - 1) >= PAGE;
    for (int i = 0; i < (two ? 2 : 1); ++i) {
        const std::uint32_t at = i == 0 ? addr : (addr & ~(PAGE - 1)) + PAGE;
        const std::uint32_t pde_at = (vm->v_wincr3 & ~(PAGE - 1)) + (at >> 22) * 4;
        std::uint32_t pde = 0, pte = 0;
        if (!read_entry(vm, pde_at, &pde) || !(pde & PTE_P))
            return _M_win_pgfault(vm, at, wr | us);
        if ((pde & ~(PAGE - 1)) >= image)
            return -1;
        if (!read_entry(vm, (pde & ~(PAGE - 1)) + ((at >> 12) & 0x3FF) * 4, &pte) || !(pte & PTE_P))
            return _M_win_pgfault(vm, at, wr | us);
        if ((us && !(pte & PTE_U)) || (wr && !(pte & PTE_W)))
            return _M_win_pgfault(vm, at, PF_PRESENT | wr | us);
    }
    return -1;
}
