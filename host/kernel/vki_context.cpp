/*
 * Records which image or device page sits at each linear page of a guest address space, and turns
 * those records into page table entries for a CPU back end. Mapping calls edit the per-context
 * maps and note what may have changed; vki_space_sync later recomputes those entries and passes
 * them to the sink. The second half hands out kernel memory backed by memory files, either one
 * file per block or slices of a shared arena, and pte_of asks it for the arena offset of device
 * pages. That call takes kmem_mu while sp->mu is held, so code holding kmem_mu must not enter a
 * space.
 */
#include "host/kernel/vki_context.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace {

// The offset is in bytes: into the image for an image page, or the value given to the devmem
// callback for a device page. No host pointer is kept, so a replaced image needs no change here.
struct page_entry {
    vki_file file;
    std::uint8_t prot;
    std::uint64_t off;
};

using page_map = std::map<std::uint32_t, page_entry>;  // by page number

constexpr std::size_t MAX_LOADED = 8;

} // namespace

struct vki_context {
    std::uint32_t base;
    // Sixty-four bits wide because a context may end at 4 GB: 0xC0000000 + 0x40000000 is
    // 0x100000000.
    std::uint64_t end;  // exclusive
    page_map pages;
};

// One guest address space. The mutex guards the other fields, and the space owns every context in
// its contexts list. The order of the loaded list matters, because lookups take the first match.
struct vki_space {
    std::mutex mu;
    std::uint8_t* image = nullptr;
    std::uint64_t image_size = 0;
    vki_devmem_fn devmem = nullptr;
    void* owner = nullptr;
    // Held by value and kept out of the contexts list, so it is never freed or loaded by a caller;
    // a null context argument to vki_mmap or vki_munmap selects it.
    vki_context plain{0, 0xC0000000u, {}};  // the process's own mappings
    std::vector<vki_context*> contexts;     // every context of the space
    std::vector<vki_context*> loaded;
    std::set<std::uint32_t> changed;  // pages whose view may have changed since the last sync
    std::set<std::uint32_t> pushed;   // pages the CPU has present
    // While this is set, single pages are no longer noted, since the next sync goes over all of
    // them anyway.
    bool all_changed = false;
    // Zero until the first sync, so vki_upageflt turns down every CPU query before then.
    std::uint32_t cpu_limit = 0;  // linear addresses the CPU has page tables for
};

namespace {

bool loaded_ctx(const vki_space* sp, const vki_context* c)
{
    return c == &sp->plain || std::find(sp->loaded.begin(), sp->loaded.end(), c) != sp->loaded.end();
}

// Compares addresses without reading through c, so it can be asked before the pointer is used.
bool owns(const vki_space* sp, const vki_context* c)
{
    return c == &sp->plain || std::find(sp->contexts.begin(), sp->contexts.end(), c) != sp->contexts.end();
}

// The page the guest sees at page number `pg`: the first loaded context
// holding one, else the process's own mapping.
const page_entry* visible(const vki_space* sp, std::uint32_t pg)
{
    const std::uint64_t lin = std::uint64_t(pg) * VKI_PAGE;
    for (const vki_context* c : sp->loaded) {
        if (lin < c->base || lin >= c->end)
            continue;
        auto it = c->pages.find(pg);
        if (it != c->pages.end())
            return &it->second;
    }
    auto it = sp->plain.pages.find(pg);
    return it == sp->plain.pages.end() ? nullptr : &it->second;
}

// The cast only drops the const that visible() adds; sp itself is mutable here. The entry may be
// used only while the lock is held.
page_entry* visible_mut(vki_space* sp, std::uint32_t pg) { return const_cast<page_entry*>(visible(sp, pg)); }

bool page_range(std::uint32_t addr, std::uint32_t len, const vki_context* c)
{
    if ((addr & (VKI_PAGE - 1)) || len == 0)
        return false;
    // The sum is taken in 64 bits: 0xFFFFF000 + 0x1000 has to compare as 4 GB, not as 0.
    const std::uint64_t end = std::uint64_t(addr) + len;
    return addr >= c->base && end <= c->end;
}

void note_changed(vki_space* sp, const vki_context* c, std::uint32_t first, std::uint32_t count)
{
    // Pages of a context that is not loaded are not visible, and loading it later marks everything
    // changed, so nothing needs noting.
    if (!loaded_ctx(sp, c) || sp->all_changed)
        return;
    for (std::uint32_t i = 0; i < count; ++i)
        sp->changed.insert(first + i);
}

std::uint8_t* host_page(const vki_space* sp, const page_entry& e)
{
    // A page must lie wholly inside the image. With 4 KB pages and an image of 0x1800 bytes, the
    // page at 0x1000 has no host address.
    if (e.file == vki_file::image)
        return e.off + VKI_PAGE <= sp->image_size ? sp->image + e.off : nullptr;
    return sp->devmem ? sp->devmem(sp->owner, e.off) : nullptr;
}

bool allows(const page_entry& e, bool write)
{
    // The user bit is needed for both kinds of access. Write permission does not imply read
    // permission here.
    return (e.prot & VKI_PROT_USER) && (e.prot & (write ? VKI_PROT_WRITE : VKI_PROT_READ));
}

std::uint32_t pte_of(const vki_space* sp, const page_entry* e)
{
    // Zero means not present, and it is also what a page gets when it cannot be shown to the CPU.
    if (!e || !(e->prot & (VKI_PROT_READ | VKI_PROT_WRITE)))
        return 0;
    // These are the x86 present, writable and user bits; a readable user page gets 1 | 4 = 5.
    // Offsets are page aligned, so the flags fit in the low bits.
    const std::uint32_t flags = 1u | ((e->prot & VKI_PROT_WRITE) ? 2u : 0u) | ((e->prot & VKI_PROT_USER) ? 4u : 0u);
    if (e->file == vki_file::devnode) {
        // Device memory reaches the CPU when it lies in the shared arena.
        std::uint32_t off = 0;
        const std::uint8_t* p = host_page(sp, *e);
        // The frame is the page's arena offset, and VKI_PTE_DEVICE marks it as such rather than as
        // an image offset. Device memory from elsewhere gets no entry.
        return p && vki_kmem_arena_offset(p, &off) ? off | flags | VKI_PTE_DEVICE : 0;
    }
    // The entry may have been made for a larger image than the present one, so the size is checked
    // again here.
    if (e->off + VKI_PAGE > sp->image_size)
        return 0;
    return static_cast<std::uint32_t>(e->off) | flags;
}

} // namespace

vki_space* vki_space_create(std::uint8_t* image, std::uint64_t image_size, vki_devmem_fn devmem, void* owner)
{
    auto* sp = new (std::nothrow) vki_space;
    if (!sp)
        return nullptr;
    sp->image = image;
    // Without an image the size is forced to 0, which makes every image range check fail.
    sp->image_size = image ? image_size : 0;
    sp->devmem = devmem;
    sp->owner = owner;
    return sp;
}

void vki_space_set_image(vki_space* sp, std::uint8_t* image, std::uint64_t image_size)
{
    if (!sp)
        return;
    std::lock_guard<std::mutex> g(sp->mu);
    sp->image = image;
    sp->image_size = image ? image_size : 0;
    // Which pages fit depends on the image size, so all entries have to be worked out again.
    sp->all_changed = true;
}

void vki_space_destroy(vki_space* sp)
{
    if (!sp)
        return;
    // The lock is not taken, so the caller must have ended all other use of the space. Contexts
    // not yet freed go with it, and pointers to them become stale.
    for (vki_context* c : sp->contexts)
        delete c;
    delete sp;
}

vki_context* vki_alloc_context(vki_space* sp, std::uint32_t base, std::uint32_t size)
{
    // A range may end exactly at 4 GB but not go past it.
    if (!sp || (base & (VKI_PAGE - 1)) || size == 0 || std::uint64_t(base) + size > 0x100000000ull)
        return nullptr;
    auto* c = new (std::nothrow) vki_context{base, std::uint64_t(base) + size, {}};
    if (!c)
        return nullptr;
    std::lock_guard<std::mutex> g(sp->mu);
    sp->contexts.push_back(c);
    return c;
}

int vki_enable_context_cookies(vki_space* sp, std::uint32_t base, std::uint32_t size, vki_context** out)
{
    if (!sp || !sp->image || sp->image_size == 0 || sp->image_size > size)
        return EINVAL;
    vki_context* c = vki_alloc_context(sp, base, size);
    if (!c)
        return ENOMEM;
    const auto pages = static_cast<std::uint32_t>((sp->image_size + VKI_PAGE - 1) / VKI_PAGE);
    // There is no user bit, so allows() refuses these pages and vki_translate and vki_upageflt
    // fail on them, while pte_of still gives the CPU a supervisor entry.
    const int rwx = VKI_PROT_READ | VKI_PROT_WRITE | VKI_PROT_EXEC;
    // Linear page base + i shows image page i. The lock is not needed because lookups do not
    // search a context before it is loaded.
    for (std::uint32_t i = 0; i < pages; ++i)
        c->pages[base / VKI_PAGE + i] = page_entry{vki_file::image, rwx, std::uint64_t(i) * VKI_PAGE};
    *out = c;
    return 0;
}

void vki_free_context(vki_space* sp, vki_context* ctx)
{
    if (!sp || !ctx || ctx == &sp->plain)
        return;
    std::lock_guard<std::mutex> g(sp->mu);
    // The pointer is looked up before it is used, so a context of another space, or one already
    // freed, is left alone.
    auto it = std::find(sp->contexts.begin(), sp->contexts.end(), ctx);
    if (it == sp->contexts.end())
        return;
    auto l = std::find(sp->loaded.begin(), sp->loaded.end(), ctx);
    if (l != sp->loaded.end()) {
        sp->loaded.erase(l);
        // Another context's page, or none, may now show where this one's pages were, so the next
        // sync has to go over everything.
        sp->all_changed = true;
    }
    sp->contexts.erase(it);
    delete ctx;
}

int vki_load_context(vki_space* sp, vki_context* const* set, int count)
{
    if (!sp || count < 0 || std::size_t(count) > MAX_LOADED)
        return EINVAL;
    std::lock_guard<std::mutex> g(sp->mu);
    // The whole set is checked before any of it is taken, so a refused call leaves the earlier set
    // loaded.
    for (int i = 0; i < count; ++i)
        if (!set[i] || set[i] == &sp->plain || !owns(sp, set[i]))
            return EINVAL;
    // The new set replaces the old one rather than adding to it; a count of 0 unloads every
    // context.
    sp->loaded.assign(set, set + count);
    sp->all_changed = true;
    sp->changed.clear();
    return 0;
}

std::uint32_t vki_mmap(vki_space* sp, vki_context* ctx, std::uint32_t addr, std::uint32_t len, int prot, int flags,
                       vki_file file, std::int64_t off, int* err)
{
    int e = 0;
    if (!sp)
        e = EINVAL;
    else if (!(flags & VKI_MAP_FIXED) || !(flags & VKI_MAP_SHARED))
        e = EINVAL;  // a context only takes shared mappings at a given place
    else if (off < 0 || (off & (VKI_PAGE - 1)))
        e = EINVAL;
    else if (file == vki_file::image && std::uint64_t(off) + len > sp->image_size)
        e = ENXIO;
    if (e) {
        *err = e;
        return VKI_FAILED;
    }
    // Rounds up to whole pages, so with 4 KB pages 0x1001 becomes 0x2000. A length in the last
    // page below 4 GB wraps to 0 and is refused below.
    len = (len + VKI_PAGE - 1) & ~(VKI_PAGE - 1);
    std::lock_guard<std::mutex> g(sp->mu);
    vki_context* c = ctx ? ctx : &sp->plain;
    // owns() has to come first, because page_range reads the context's bounds.
    if (!owns(sp, c) || len == 0 || !page_range(addr, len, c)) {
        *err = EINVAL;
        return VKI_FAILED;
    }
    const std::uint32_t first = addr / VKI_PAGE, count = len / VKI_PAGE;
    // Entries already there are replaced without an error, as a fixed mapping requires. File
    // offsets advance one page per entry.
    for (std::uint32_t i = 0; i < count; ++i)
        c->pages[first + i] = page_entry{file, static_cast<std::uint8_t>(prot & 15),
                                         std::uint64_t(off) + std::uint64_t(i) * VKI_PAGE};
    // The CPU's tables are not touched here; they follow at the next vki_space_sync.
    note_changed(sp, c, first, count);
    return addr;
}

int vki_munmap(vki_space* sp, vki_context* ctx, std::uint32_t addr, std::uint32_t len)
{
    if (!sp)
        return EINVAL;
    len = (len + VKI_PAGE - 1) & ~(VKI_PAGE - 1);
    std::lock_guard<std::mutex> g(sp->mu);
    vki_context* c = ctx ? ctx : &sp->plain;
    if (!owns(sp, c) || len == 0 || !page_range(addr, len, c))
        return EINVAL;
    const std::uint32_t first = addr / VKI_PAGE, count = len / VKI_PAGE;
    auto lo = c->pages.lower_bound(first);
    auto hi = c->pages.lower_bound(first + count);
    // The page numbers are collected before the erase destroys the entries. Holes in the range are
    // no error and add nothing.
    if (loaded_ctx(sp, c) && !sp->all_changed)
        for (auto it = lo; it != hi; ++it)
            sp->changed.insert(it->first);
    c->pages.erase(lo, hi);
    return 0;
}

int vki_mprotect(vki_space* sp, std::uint32_t addr, std::uint32_t len, int prot)
{
    if (!sp || (addr & (VKI_PAGE - 1)))
        return EINVAL;
    std::lock_guard<std::mutex> g(sp->mu);
    const std::uint64_t end = std::uint64_t(addr) + len;
    int r = 0;
    // Changes the page the guest sees, whichever context holds it. A hole sets ENOMEM but the loop
    // goes on, so the other pages are changed even when the call fails. A partial last page is
    // included, and the 64-bit counter lets a range end at 4 GB.
    for (std::uint64_t lin = addr; lin < end; lin += VKI_PAGE) {
        const auto pg = static_cast<std::uint32_t>(lin / VKI_PAGE);
        page_entry* e = visible_mut(sp, pg);
        if (!e) {
            r = ENOMEM;
            continue;
        }
        e->prot = static_cast<std::uint8_t>(prot & 15);
        if (!sp->all_changed)
            sp->changed.insert(pg);
    }
    return r;
}

int vki_upageflt(vki_space* sp, std::uint32_t addr, bool write, bool cpu)
{
    if (!sp)
        return -1;
    std::lock_guard<std::mutex> g(sp->mu);
    const page_entry* e = visible(sp, addr / VKI_PAGE);
    // Returns 0 when the access is allowed and the page has memory behind it, and -1 when the
    // fault stands.
    if (!e || !allows(*e, write) || !host_page(sp, *e))
        return -1;
    // For a fault taken by the CPU the page must also have an entry there; otherwise retrying the
    // access would fault again.
    if (cpu && (addr >= sp->cpu_limit || pte_of(sp, e) == 0))
        return -1;
    return 0;
}

std::uint8_t* vki_translate(vki_space* sp, std::uint32_t lin, bool write)
{
    if (!sp)
        return nullptr;
    std::lock_guard<std::mutex> g(sp->mu);
    const page_entry* e = visible(sp, lin / VKI_PAGE);
    if (!e || !allows(*e, write))
        return nullptr;
    std::uint8_t* p = host_page(sp, *e);
    // The pointer holds only to the end of this page, since the next linear page may lie anywhere.
    // With 4 KB pages, 0x12345 gives page 0x12 plus 0x345.
    return p ? p + (lin & (VKI_PAGE - 1)) : nullptr;
}

bool vki_lookup(vki_space* sp, std::uint32_t lin, vki_pageinfo* out)
{
    if (!sp)
        return false;
    std::lock_guard<std::mutex> g(sp->mu);
    // Protection is not checked, so pages that vki_translate would refuse are reported too. On
    // failure the output is left unwritten.
    const page_entry* e = visible(sp, lin / VKI_PAGE);
    if (!e)
        return false;
    *out = vki_pageinfo{e->file, e->off, e->prot};
    return true;
}

void vki_space_sync(vki_space* sp, vki_pte_sink& sink, bool full)
{
    if (!sp)
        return;
    std::lock_guard<std::mutex> g(sp->mu);
    // Refreshed before the early return, because vki_upageflt relies on it even when no entry
    // changes.
    sp->cpu_limit = sink.linear_limit();
    if (!full && !sp->all_changed && sp->changed.empty())
        return;  // the common case: every trap of the guest passes here
    const std::uint32_t limit_pages = sink.linear_limit() / VKI_PAGE;
    std::set<std::uint32_t> todo;
    if (full || sp->all_changed) {
        // Pages the CPU still has are included so that those no longer mapped get a zero entry.
        todo = sp->pushed;
        if (full)  // a fresh CPU maps the image 1:1
            for (std::uint32_t pg = 0; pg < limit_pages && std::uint64_t(pg) * VKI_PAGE < sp->image_size; ++pg)
                todo.insert(pg);
        for (const vki_context* c : sp->loaded)
            for (const auto& [pg, e] : c->pages)
                todo.insert(pg);
        for (const auto& [pg, e] : sp->plain.pages)
            todo.insert(pg);
    } else {
        // The swap also leaves the list of changes empty.
        todo.swap(sp->changed);
    }
    sp->changed.clear();
    sp->all_changed = false;
    bool any = false;
    for (std::uint32_t pg : todo) {
        // The set is in ascending order, so the first page past the limit ends the work.
        if (pg >= limit_pages)
            break;
        const std::uint32_t pte = pte_of(sp, visible(sp, pg));
        // The record of present pages moves only when the sink reports true, and a zero entry
        // takes the page out of it.
        if (sink.set_pte(pg * VKI_PAGE, pte)) {
            if (pte)
                sp->pushed.insert(pg);
            else
                sp->pushed.erase(pg);
        }
        any = true;
    }
    // One flush covers the whole batch, and it comes after the last entry is set.
    if (any)
        sink.flush();
}

// ---- mappable kernel memory ----------------------------------------------------------

namespace {

// One allocation. An arena block borrows the arena's descriptor, so freeing it must not close
// that; any other block owns its file and its mapping.
struct kmem_block {
    std::uint8_t* addr;
    std::size_t size;
    int fd;             // its own file, or the arena's
    std::size_t off;    // in the arena
    bool in_arena;
};

// Device memory comes from one shared file, so that a CPU back end given that
// file at its start can show any of it to a guest later.
struct kmem_arena {
    int fd = -1;
    std::uint8_t* base = nullptr;
    bool tried = false;
};

std::mutex kmem_mu;
std::vector<kmem_block>& kmem_blocks()
{
    // Built on first use, so a static object whose constructor allocates here is destroyed before
    // the list and can still free its block.
    static std::vector<kmem_block> blocks;
    return blocks;
}

kmem_arena& arena_locked()
{
    static kmem_arena a;
    if (a.tried)
        return a;
    // Set before the attempt, so a failure is final and later calls return at once with a null
    // base. The caller holds kmem_mu.
    a.tried = true;
    int fd = memfd_create("klv-devmem", MFD_CLOEXEC);
    if (fd < 0)
        return a;
    void* p = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(VKI_KMEM_ARENA)) == 0)
        p = mmap(nullptr, VKI_KMEM_ARENA, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Also reached when ftruncate failed, since p then still holds its initial value.
    if (p == MAP_FAILED) {
        close(fd);
        return a;
    }
    a.fd = fd;
    a.base = static_cast<std::uint8_t*>(p);
    return a;
}

// First fit among the arena's blocks (kept in address order); false when full.
bool arena_place(std::size_t size, std::size_t* off)
{
    // With blocks at 0-0x1000 and 0x3000-0x4000, a request for 0x2000 fits the gap at 0x1000,
    // while one for 0x3000 goes to 0x4000.
    std::size_t at = 0;
    for (const kmem_block& b : kmem_blocks()) {
        if (!b.in_arena)
            continue;
        if (b.off >= at + size)
            break;
        at = std::max(at, b.off + b.size);
    }
    if (at + size > VKI_KMEM_ARENA)
        return false;
    *off = at;
    return true;
}

void insert_block(const kmem_block& nb)
{
    // Arena blocks go in by ascending offset, which the gap search in arena_place depends on.
    // Other blocks go to the end, and the scan steps over them.
    auto& v = kmem_blocks();
    auto it = v.begin();
    if (nb.in_arena)
        while (it != v.end() && (!it->in_arena || it->off < nb.off))
            ++it;
    v.insert(nb.in_arena ? it : v.end(), nb);
}

} // namespace

void* vki_kmem_alloc_device(std::size_t size)
{
    if (size == 0)
        return nullptr;
    // Whole pages are needed because page table entries can only show whole pages.
    size = (size + VKI_PAGE - 1) & ~std::size_t(VKI_PAGE - 1);
    std::lock_guard<std::mutex> g(kmem_mu);
    kmem_arena& a = arena_locked();
    std::size_t off = 0;
    // Fails when the arena could not be set up or has no gap large enough; there is no fallback to
    // a private file.
    if (!a.base || !arena_place(size, &off))
        return nullptr;
    insert_block({a.base + off, size, a.fd, off, true});
    return a.base + off;
}

void* vki_kmem_alloc_mappable(std::size_t size)
{
    if (size == 0)
        return nullptr;
    size = (size + VKI_PAGE - 1) & ~std::size_t(VKI_PAGE - 1);
    int fd = memfd_create("klv-kmem", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    // The mapping is shared, so whoever maps the descriptor from vki_kvtofd sees the same bytes.
    // The descriptor therefore stays open until the block is freed.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(kmem_mu);
    insert_block({static_cast<std::uint8_t*>(p), size, fd, 0, false});
    return p;
}

void vki_kmem_free_mappable(void* p)
{
    std::lock_guard<std::mutex> g(kmem_mu);
    auto& v = kmem_blocks();
    // Only the exact start address matches; null, an inner address or an unknown pointer frees
    // nothing.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->addr == p) {
            // The arena's mapping and descriptor serve the other blocks too, so only this slice is
            // emptied, by punching a hole or, failing that, by clearing it.
            if (it->in_arena) {
                // The next block handed out here starts zeroed.
                if (fallocate(it->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(it->off),
                              static_cast<off_t>(it->size)) != 0)
                    std::memset(it->addr, 0, it->size);
            } else {
                munmap(it->addr, it->size);
                close(it->fd);
            }
            // The erase invalidates the iterator, so the loop must not continue after it.
            v.erase(it);
            return;
        }
}

bool vki_kvtofd(const void* addr, int* fd, std::int64_t* off)
{
    // Any address inside a block will do, and the offset counts from the block's start. The
    // descriptor still belongs to the block and is closed when that is freed.
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::lock_guard<std::mutex> g(kmem_mu);
    for (const kmem_block& b : kmem_blocks()) {
        auto base = reinterpret_cast<std::uintptr_t>(b.addr);
        // The arena holds every VM's device memory: its file is never handed out.
        if (!b.in_arena && a >= base && a < base + b.size) {
            *fd = b.fd;
            *off = static_cast<std::int64_t>(a - base);
            return true;
        }
    }
    return false;
}

bool vki_kmem_arena(int* fd, std::uint32_t* size)
{
    std::lock_guard<std::mutex> g(kmem_mu);
    // Sets up the arena if nothing has used it yet, so a back end can ask for it before the first
    // device block exists.
    kmem_arena& a = arena_locked();
    if (!a.base)
        return false;
    *fd = a.fd;
    *size = static_cast<std::uint32_t>(VKI_KMEM_ARENA);
    return true;
}

bool vki_kmem_arena_offset(const void* addr, std::uint32_t* off)
{
    auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::lock_guard<std::mutex> g(kmem_mu);
    for (const kmem_block& b : kmem_blocks()) {
        auto base = reinterpret_cast<std::uintptr_t>(b.addr);
        // The address must lie in a live block, not merely in the arena, so a freed slice yields
        // no offset and pte_of no entry. An address 0x10 into a block at 0x3000 gives 0x3010.
        if (b.in_arena && a >= base && a < base + b.size) {
            *off = static_cast<std::uint32_t>(b.off + (a - base));
            return true;
        }
    }
    return false;
}
