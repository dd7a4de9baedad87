// The tracked kernel allocator and the per-VM arena.
#include "driver/core/klv_mem.h"

#include "driver/core/klv_lock.h"
#include "driver/core/vm86p.h"

#include <cstring>

// Zero-initialised, so both lists are usable before any setup has run. In a list, first and last
// are null together or not at all.
kmem_listhead _M_listheads[2];
std::uint32_t _M_init_done;

namespace {

// The list lock exists only once global init is done.
struct memlist_guard {
    klvlock* lk = nullptr;
    pl_t pl = plbase;
    memlist_guard()
    {
        // With the flag or the pointer unset the guard does nothing. The destructor goes by lk,
        // not by the flag, so it gives back exactly what was taken here.
        if (_M_init_done && _M_memlist_lock) {
            lk = _M_memlist_lock;
            pl = _M_klvlock(lk, plstr);
        }
    }
    ~memlist_guard()
    {
        if (lk)
            _M_klvunlock(lk, pl);
    }
};

} // namespace

// Puts a kmem_hdr ahead of the caller's bytes and links it at the tail of the chosen list. The low
// four flag bits name the list and 0x10 asks for zeroing, so flags 0x11 give a zeroed block on
// list 1. Null means a list above 1 or no memory.
void* _M_kmem_alloc(unsigned flags, std::size_t size, int sleepflag)
{
    unsigned list = flags & KLV_KM_LIST;
    if (list > 1)
        return nullptr;
    auto* h = static_cast<kmem_hdr*>(kmem_alloc(size + sizeof(kmem_hdr), sleepflag));
    if (!h)
        return nullptr;
    if (flags & KLV_KM_ZERO)
        std::memset(h + 1, 0, size);
    h->size = size;
    h->next = nullptr;
    // Taken after the allocation and the zeroing, so an allocation that sleeps does not hold the
    // list lock.
    memlist_guard g;
    kmem_listhead& head = _M_listheads[list];
    h->prev = head.last;
    if (head.last)
        head.last->next = h;
    else
        head.first = h;
    head.last = h;
    return h + 1;
}

// The list and size must be those of the allocation: an end block updates that list's head, and
// the size goes on to kmem_free.
void _M_kmem_free(int list, void* p, std::size_t size)
{
    if (!p || list < 0 || list > 1)
        return;
    kmem_hdr* h = static_cast<kmem_hdr*>(p) - 1;
    KLV_ASSERT(h->size == size);
    {
        memlist_guard g;
        kmem_listhead& head = _M_listheads[list];
        if (h->prev)
            h->prev->next = h->next;
        else
            head.first = h->next;
        if (h->next)
            h->next->prev = h->prev;
        else
            head.last = h->prev;
    }
    kmem_free(h, size + sizeof(kmem_hdr));
}

// Detaches the whole chain under the guard and frees it outside, going by the size stored in each
// header.
void _M_kmem_freeall(int list)
{
    if (list < 0 || list > 1)
        return;
    kmem_hdr* h;
    {
        memlist_guard g;
        h = _M_listheads[list].first;
        _M_listheads[list].first = _M_listheads[list].last = nullptr;
    }
    while (h) {
        // The link is read before its block is freed.
        kmem_hdr* next = h->next;
        kmem_free(h, h->size + sizeof(kmem_hdr));
        h = next;
    }
}

int _M_kmem_count(int list)
{
    memlist_guard g;
    int n = 0;
    for (kmem_hdr* h = _M_listheads[list].first; h; h = h->next)
        ++n;
    return n;
}

// ---- arena ---------------------------------------------------------------------

vmpage* _M_vmpage_get()
{
    // May run inside _vxdi_getmem with the VM lock held, hence KM_NOSLEEP.
    auto* pg = static_cast<vmpage*>(_M_kmem_alloc(0 | KLV_KM_ZERO, sizeof(vmpage), KM_NOSLEEP));
    if (!pg)
        return nullptr;
    pg->free_bytes = VMPAGE_SPACE;
    pg->next_free = pg->space;
    pg->next = nullptr;
    return pg;
}

void _M_vmpage_delete(vmpage* page)
{
    while (page) {
        vmpage* next = page->next;
        _M_kmem_free(0, page, sizeof(vmpage));
        page = next;
    }
}

namespace {
// Carvings are aligned for pointers.
constexpr int carve_align = alignof(void*);
} // namespace

// Carves from the first arena page with enough room, or from a new page hung on the end of the
// chain.
void* _vxdi_getmem(vm86p* vm, int size, vm_exit_fn exit_fn)
{
    if (!vm || size < 1)
        return nullptr;
    long need = size + (exit_fn ? VM_EXIT_HDR : 0);
    // Rounds up to a multiple of the pointer size: with 8-byte pointers, 10 bytes plus a 16-byte
    // exit entry make 26, carved as 32.
    need = (need + carve_align - 1) / carve_align * carve_align;
    if (need > VMPAGE_SPACE || size > VMPAGE_SPACE)
        return nullptr;
    klvlock* lk = vm->refcnt > 0 ? vm->vm86lock : nullptr;
    pl_t pl = lk ? _M_klvlock(lk, plhi) : plbase;
    vmpage* pg = vm->arena;
    vmpage* last = nullptr;
    for (; pg; pg = pg->next) {
        if (pg->free_bytes >= need)
            break;
        last = pg;
    }
    if (!pg) {
        pg = _M_vmpage_get();
        if (pg) {
            if (last)
                last->next = pg;
            else
                vm->arena = pg;
        }
    }
    void* mem = nullptr;
    if (pg) {
        char* p = pg->next_free;
        pg->next_free += need;
        pg->free_bytes -= static_cast<std::int32_t>(need);
        if (exit_fn) {
            // The exit entry sits directly ahead of the returned memory, so the memory is found
            // again at the entry plus VM_EXIT_HDR. Entries are pushed in front, latest first.
            auto* e = reinterpret_cast<vm_exit_entry*>(p);
            e->fn = exit_fn;
            e->next = vm->exit_list;
            vm->exit_list = e;
            p += VM_EXIT_HDR;
        }
        mem = p;
    }
    if (lk)
        _M_klvunlock(lk, pl);
    return mem;
}
