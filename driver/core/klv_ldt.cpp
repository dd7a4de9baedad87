/*
 * Runs a guest's local descriptor table from a private copy and keeps recently used copies for
 * reuse. Loading copies the guest's pages into an entry's buffer, points pdt into it and
 * write-protects the pages; unloading reopens them and writes the buffer back. The current entry
 * is off the list, while the others sit on it with the most recently released first, and cached
 * counts the listed ones that own a buffer. Changes set cpu_dirty, and klv_mldt_sync later passes
 * vetted descriptors to the CPU. Guest writes to a protected page are single-stepped and then
 * reread.
 */
#include "driver/core/klv_ldt.h"

#include "driver/core/klv_calls.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "host/kernel/ddi.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t PAGE_BYTES = 4096;

mldt_info* info_of(const vm86p* vm) { return static_cast<mldt_info*>(vm->v_ldtinfo); }

std::uint32_t now() { return static_cast<std::uint32_t>(lbolt()); }

// The entry must be on the list: one without a neighbour on a side is taken for the head or tail
// there. Its links are cleared because it may become the current entry, which is kept off the
// list.
void unlink(mldt_info* in, mldt_entry* e)
{
    (e->prev ? e->prev->next : in->head) = e->next;
    (e->next ? e->next->prev : in->tail) = e->prev;
    e->next = e->prev = nullptr;
}

void push_head(mldt_info* in, mldt_entry* e)
{
    e->prev = nullptr;
    e->next = in->head;
    (in->head ? in->head->prev : in->tail) = e;
    in->head = e;
}

// Clearing size and page count along with the buffer keeps an empty entry from matching in
// same_ldt. The caller adjusts cached, since the entry may be on or off the list.
void free_buffer(mldt_entry* e)
{
    std::free(e->buffer);
    e->buffer = nullptr;
    e->size = e->npages = e->linear = e->offset = 0;
    e->prot_start = e->prot_len = 0;
}

// Installs `size` bytes at `table` as the process's private LDT; size 0
// drops it. The CPU takes it vetted at the next sync.
int set_private_dt(vm86p* vm, mldt_info* in, const std::uint8_t* table, std::uint32_t size)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    in->pdt = table;
    in->pdt_size = table ? size : 0;
    in->cpu_dirty = 1;
    _M_klvunlock(vm->vm86lock, pl);
    return 0;
}

constexpr int PROT_RX = KPROT_R | KPROT_X, PROT_RWX = KPROT_R | KPROT_W | KPROT_X;

// The guest's LDT pages read-only (or writable again). With guest paging,
// read-only drops them from the contexts: the walk maps them back read-only
// while they hold the current table.
void protect_pages(vm86p* vm, mldt_entry* e, bool read_only)
{
    if (!vm->v_vmemctx)
        return;
    // Whole pages are protected, from the one the table begins in: linear 0x12F80 has offset 0xF80
    // and start 0x12000. prot_len stays non-zero while they are read-only, which tells unload to
    // reopen them.
    const std::uint32_t start = e->linear - e->offset, len = e->npages * PAGE_BYTES;
    (void)_M_protect(vm, start, len, read_only ? PROT_RX : PROT_RWX);
    e->prot_start = read_only ? start : 0;
    e->prot_len = read_only ? len : 0;
}

int load(vm86p* vm, mldt_info* in, mldt_entry* e)
{
    // The sizes are compared as limits; a table shorter than the one still installed is refused,
    // so the old one has to be unloaded first.
    if (in->pdt_size && e->size - 1 < in->pdt_size - 1)
        return EINVAL;
    // The guest's pages are copied in before the table goes live.
    if (!klv_vm_linear_read(vm, e->linear - e->offset, e->buffer, std::size_t(e->npages) * PAGE_BYTES))
        return EFAULT;
    int err = set_private_dt(vm, in, e->buffer + e->offset, e->size);
    if (!err)
        protect_pages(vm, e, true);
    return err;
}

// The guest's pages get what the live table held: the pages it was taken
// from, through the image.
int unload(vm86p* vm, mldt_info* in, mldt_entry* e)
{
    (void)set_private_dt(vm, in, nullptr, 0);
    if (in->flags & MLDT_FREEING)
        return 0;
    // The pages become writable before the copy back. That copy uses the physical pages recorded
    // at load time, so a guest that has since remapped the linear range still gets its data where
    // it came from.
    if (e->prot_len)
        protect_pages(vm, e, false);
    for (std::uint32_t i = 0; i < e->npages; ++i)
        if (!klv_vm_write(vm, e->pages[i] - VM86_ALIAS_BASE, e->buffer + i * PAGE_BYTES, PAGE_BYTES))
            return EFAULT;
    return 0;
}

void arm_timer(vm86p* vm, mldt_info* in);

// Runs as the timeout's callback and frees nothing itself: it marks the cleanup as due and wakes
// the VM, and _M_mldt_cleanup does the work later. A VM whose table is gone or being freed is left
// alone.
void timer_fired(void* arg)
{
    auto* vm = static_cast<vm86p*>(arg);
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    mldt_info* in = info_of(vm);
    const bool due = in && !(in->flags & MLDT_FREEING);
    if (due) {
        in->timer = 0;
        in->flags |= MLDT_CLEANUP_DUE;
        vm->irbits |= IR_LDTCLEAN;
    }
    _M_klvunlock(vm->vm86lock, pl);
    // A running guest comes back through the return check, which cleans up.
    if (due)
        vki_post_event(vm);
}

// Under the VM lock.
void arm_timer(vm86p* vm, mldt_info* in)
{
    // At most one timeout is pending, and none starts while a cleanup is still due;
    // _M_mldt_cleanup must clear that flag before it arms again.
    if (in->cached > 0 && !(in->flags & (MLDT_CLEANUP_DUE | MLDT_FREEING)) && in->timer == 0)
        in->timer = timeout(timer_fired, vm, MLDT_AGE_TICKS);
}

// Unloads the current table and frees all buffers. A failed copy back is reported, but the buffers
// are freed all the same, so the caller has no table left in either case.
int release_all(vm86p* vm, mldt_info* in)
{
    int err = 0;
    if (mldt_entry* cur = in->current) {
        err = unload(vm, in, cur);
        in->current = nullptr;
        push_head(in, cur);
        if (cur->buffer)
            ++in->cached;
    }
    for (mldt_entry* e = in->head; e; e = e->next)
        if (e->buffer) {
            free_buffer(e);
            --in->cached;
        }
    return err;
}

} // namespace

void _M_mldt_free_ldtinfo(vm86p* vm)
{
    auto* in = info_of(vm);
    if (!in)
        return;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // Setting the flag under the lock makes a timer that fires from now on do nothing, and makes
    // unload skip the copy back into guest memory.
    in->flags |= MLDT_FREEING;
    toid_t t = in->timer;
    in->timer = 0;
    _M_klvunlock(vm->vm86lock, pl);
    (void)release_all(vm, in);
    // Cancelled without the VM lock held, since the callback takes that lock.
    if (t)
        (void)untimeout(t);
    vm->v_ldtinfo = nullptr;
}

namespace {

// The physical pages are compared too: the same linear address and size may by now be mapped to
// other memory.
bool same_ldt(const mldt_entry* e, std::uint32_t size, std::uint32_t linear, std::uint32_t npages,
              const std::uint32_t* pages)
{
    return e->size == size && e->linear == linear && e->npages == npages &&
           std::memcmp(e->pages, pages, npages * sizeof *pages) == 0;
}

} // namespace

bool klv_mldt_sync(vm86p* vm, klv_ldt_entry_fn fn, void* ctx, klv_ldt_keep_fn keep)
{
    mldt_info* in = info_of(vm);
    if (!in)
        return true;
    // Under the VM lock: call 40 may free the table in another thread.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool ok = true;
    if (in->cpu_dirty) {
        in->cpu_dirty = 0;
        const std::uint32_t n = in->pdt_size / 8;
        // Runs to the larger of the new and the last loaded count, so a shrinking table leaves
        // nothing behind: going from 32 entries to 16 loads zero into 16-31. Entries that keep
        // claims are skipped.
        for (std::uint32_t i = 0; i < std::max(n, in->cpu_count); ++i) {
            const auto idx = static_cast<std::uint16_t>(i);
            if (keep && keep(vm, idx))
                continue;
            std::uint64_t d = 0;
            if (i < n) {
                std::memcpy(&d, in->pdt + i * 8, 8);
                std::uint8_t dpl;
                const bool code = (d >> 43 & 3) == 3;  // S and executable
                d = klv_ldt_vet(d, &dpl);
                // The view hides segments by clearing their present bit, judged by the guest's DPL
                // before vetting: view 3 hides whatever is not DPL 3, view 1 hides DPL 3 code.
                // View 0, the initial state, hides nothing.
                if ((in->view == 3 && dpl != 3) || (in->view == 1 && dpl == 3 && code))
                    d &= ~(std::uint64_t(0x80) << 40);
            }
            // fn comes first in the expression so that a failed entry does not stop the later ones
            // from being loaded.
            ok = fn(ctx, idx, d) && ok;
        }
        in->cpu_count = n;
    }
    _M_klvunlock(vm->vm86lock, pl);
    return ok;
}

// Returns the descriptor in the form the CPU may get, and the DPL the guest wrote through
// guest_dpl. System descriptors lose their present bit.
std::uint64_t klv_ldt_vet(std::uint64_t d, std::uint8_t* guest_dpl)
{
    const auto access = static_cast<std::uint8_t>(d >> 40);
    const std::uint8_t dpl = (access >> 5) & 3;
    *guest_dpl = dpl;
    if (!(access & 0x10))  // a system descriptor: its use faults to the emulator
        return d & ~(std::uint64_t(0x80) << 40);
    // The guest's middle levels run at ring 3: access byte 0xB2 (DPL 1, writable data) becomes
    // 0xF2. DPL 0 and 3 pass unchanged.
    if (dpl == 1 || dpl == 2)
        d |= std::uint64_t(0x60) << 40;
    return d;
}

int _M_mldt_alloc_ldtinfo(vm86p* vm)
{
    if (vm->v_ldtinfo)
        return 1;
    void* mem = _vxdi_getmem(vm, sizeof(mldt_info), nullptr);
    if (!mem)
        return 0;
    auto* in = new (mem) mldt_info{};
    // All entries start on the list without buffers, and cached starts at 0. The record is
    // published in v_ldtinfo once the list is complete.
    for (auto& e : in->e)
        push_head(in, &e);
    vm->v_ldtinfo = in;
    return 1;
}

namespace {
int set_unix_ldt_dscr(vm86p* vm, std::uint32_t linear, std::uint32_t limit);
} // namespace

int _M_set_unix_ldt_dscr(vm86p* vm, std::uint32_t linear, std::uint32_t limit, std::uint32_t selector)
{
    int err = set_unix_ldt_dscr(vm, linear, limit);
    // The alias needs a current table to be written into, so the two dropping forms, linear 0 and
    // 0xFFFFFFFF, skip it.
    if (!err && selector && linear != 0 && linear != 0xFFFFFFFFu)
        err = klv_mldt_make_alias(vm, static_cast<std::uint16_t>(selector));
    return err;
}

// Writes a descriptor into the current table that maps the table itself, so the guest can reach
// its LDT through a selector. ENXIO means there is no current table, EINVAL that the selector's
// slot lies past its end.
int klv_mldt_make_alias(vm86p* vm, std::uint16_t selector)
{
    mldt_info* in = vm ? info_of(vm) : nullptr;
    mldt_entry* cur = in ? in->current : nullptr;
    if (!cur)
        return ENXIO;
    const std::uint32_t at = (selector >> 3) * 8u;
    if (at + 8 > cur->size)
        return EINVAL;
    const std::uint32_t base = cur->linear;
    // A present, writable 32-bit data segment of DPL 1, based at the table's linear address with a
    // byte-granular limit of 0xFFFF.
    const std::uint64_t d = 0xFFFFull | std::uint64_t(base & 0xFFFFFF) << 16 | std::uint64_t(0xB2) << 40 |
                            std::uint64_t(0x40) << 48 | std::uint64_t(base >> 24) << 56;
    const std::uint32_t off = cur->offset + at;
    // The buffer and the guest's page both get the descriptor; with the buffer alone, the next
    // refresh would overwrite it with the guest's old bytes. For linear 0x12F80 and selector 0xA5,
    // at is 0xA0 and off 0x1020, which is byte 0x20 of page 1.
    std::memcpy(cur->buffer + off, &d, 8);
    // The guest's own page holds what the live table holds.
    const std::uint32_t page = off / PAGE_BYTES, in_page = off % PAGE_BYTES;
    if (!klv_vm_write(vm, cur->pages[page] - VM86_ALIAS_BASE + in_page, &d, 8))
        return EFAULT;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    in->cpu_dirty = 1;
    _M_klvunlock(vm->vm86lock, pl);
    return 0;
}

namespace {

// Handles three requests: linear 0xFFFFFFFF frees everything, linear 0 retires the current table
// but keeps its buffer cached, and another address makes the table there current. In the last case
// the entry comes from the current one at the same address, a matching cached one, or the list's
// tail.
int set_unix_ldt_dscr(vm86p* vm, std::uint32_t linear, std::uint32_t limit)
{
    if (!vm)
        return ESRCH;
    mldt_info* in = info_of(vm);
    if (!in)
        return ESRCH;
    // The limit counts to the last byte, so 0xFFFF gives a size of 65536 and 0 a size of 1.
    limit &= 0xFFFF;
    if (linear == 0xFFFFFFFFu)
        return release_all(vm, in);
    if (linear == 0) {
        if (mldt_entry* cur = in->current) {
            int err = unload(vm, in, cur);
            in->current = nullptr;
            cur->last_use = now();
            push_head(in, cur);
            ++in->cached;
            pl_t pl = _M_klvlock(vm->vm86lock, plhi);
            arm_timer(vm, in);
            _M_klvunlock(vm->vm86lock, pl);
            return err;
        }
        return 0;
    }
    const std::uint32_t size = limit + 1;
    std::uint32_t pages[MLDT_MAX_PAGES + 1];
    const int n = _M_win_vir2phys(vm, linear, static_cast<int>(size), pages, MLDT_MAX_PAGES);
    // Whole pages are checked, not just the table's bytes, because load and unload copy whole
    // pages.
    if (n < 1 || !klv_vm_linear_ok(vm, linear & ~(PAGE_BYTES - 1), std::size_t(n) * PAGE_BYTES))
        return EFAULT;
    const auto npages = static_cast<std::uint32_t>(n);

    mldt_entry* e = nullptr;
    mldt_entry* old = nullptr;
    bool bound = false;
    if (mldt_entry* cur = in->current; cur && cur->linear == linear) {
        // Setting the identical table again changes nothing. Guest edits to its pages reach the
        // CPU through klv_mldt_refresh instead.
        if (same_ldt(cur, size, linear, npages, pages))
            return 0;
        (void)unload(vm, in, cur);
        in->current = nullptr;
        free_buffer(cur);
        // The entry is reused straight away; it was current and so is not on the list, which is
        // why this path has no unlink.
        e = cur;
    } else {
        if (cur) {
            // Released: it stays installed until the reload below.
            cur->last_use = now();
            push_head(in, cur);
            ++in->cached;
            old = cur;
        }
        for (mldt_entry* x = in->head; x && !e; x = x->next)
            if (x != old && x->buffer && same_ldt(x, size, linear, npages, pages))
                e = x;
        if (e) {
            bound = true;
        } else {
            // The tail is the entry released longest ago; it gives up its buffer if it still has
            // one.
            e = in->tail;
            if (e->buffer) {
                free_buffer(e);
                --in->cached;
            }
        }
        unlink(in, e);
        if (bound)
            --in->cached;
    }
    if (!bound) {
        e->size = size;
        e->npages = npages;
        e->linear = linear;
        e->offset = linear & (PAGE_BYTES - 1);
        std::memcpy(e->pages, pages, npages * sizeof *pages);
        // The buffer mirrors the guest's pages, offset included, so page i of the guest is page i
        // of the buffer and the table starts at buffer + offset.
        e->buffer = static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_BYTES, std::size_t(npages) * PAGE_BYTES));
        if (!e->buffer) {
            free_buffer(e);
            push_head(in, e);
            // The old entry was listed early but is still in->current and installed; taking it off
            // the list again restores the rule that the current entry is not listed.
            if (old) {  // no new LDT: the old one stays current
                unlink(in, old);
                --in->cached;
            }
            return ENOMEM;
        }
    }
    // The old table is written back before the new one is read, so a new table sharing pages with
    // it sees its latest contents.
    if (old)
        (void)unload(vm, in, old);
    in->current = nullptr;
    int err = load(vm, in, e);
    // After a failed load the VM has no LDT. The entry keeps its buffer on the list, and the
    // cleanup frees it in time.
    if (err) {
        (void)set_private_dt(vm, in, nullptr, 0);
        e->last_use = now();
        push_head(in, e);
        ++in->cached;
    } else {
        in->current = e;
    }
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    arm_timer(vm, in);
    _M_klvunlock(vm->vm86lock, pl);
    return err;
}

} // namespace

int klv_mldt_refresh(vm86p* vm, std::uint32_t first, std::uint32_t count)
{
    mldt_info* in = info_of(vm);
    mldt_entry* cur = in ? in->current : nullptr;
    if (!cur)
        return ESRCH;
    // The guest wrote its own pages: the buffer takes them, then the changed
    // descriptors go to the CPU vetted.
    if (!klv_vm_linear_read(vm, cur->linear - cur->offset, cur->buffer, std::size_t(cur->npages) * PAGE_BYTES))
        return EFAULT;
    (void)first;
    (void)count;
    // Marking the table dirty makes the next sync reload all of its descriptors, not just a
    // changed range.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    in->cpu_dirty = 1;
    _M_klvunlock(vm->vm86lock, pl);
    return 0;
}

int _M_mldt_wpaddr_ldt(vm86p* vm, std::uint32_t addr)
{
    mldt_info* in = info_of(vm);
    mldt_entry* cur = in ? in->current : nullptr;
    if (!cur)
        return 0;
    // The recorded pages are addresses in the alias range, so a plain physical address is moved
    // there before the comparison.
    if (addr < VM86_ALIAS_BASE)
        addr += VM86_ALIAS_BASE;
    addr &= ~(PAGE_BYTES - 1);
    for (std::uint32_t i = 0; i < cur->npages; ++i)
        if (cur->pages[i] == addr)
            return 1;
    return 0;
}

int _M_mldt_wvaddr_ldt(vm86p* vm, std::uint32_t linear)
{
    std::uint32_t phys;
    if (_M_win_vir2phys(vm, linear, 1, &phys, 1) != 1)
        return 0;
    return _M_mldt_wpaddr_ldt(vm, phys);
}

void _M_mldt_cleanup(vm86p* vm)
{
    mldt_info* in = info_of(vm);
    if (!in)
        return;
    if (in->cached > 0) {
        const std::uint32_t t = now();
        // Unsigned subtraction keeps the age right when the tick count wraps: last use 0xFFFFFFF0
        // and now 0x10 give 0x20 ticks.
        for (mldt_entry* e = in->head; e; e = e->next)
            if (e->buffer && t - e->last_use > MLDT_AGE_TICKS) {
                free_buffer(e);
                --in->cached;
            }
    }
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // The due flag goes first, as arm_timer refuses while it is set; buffers too young to free
    // then get another timeout.
    in->flags &= ~MLDT_CLEANUP_DUE;
    arm_timer(vm, in);
    _M_klvunlock(vm->vm86lock, pl);
}

std::uint32_t klv_mldt_limit(const vm86p* vm)
{
    const mldt_info* in = info_of(vm);
    // No table gives 0xFFFFFFFF, which no real limit can equal because sizes stop at 65536.
    return in && in->pdt_size ? in->pdt_size - 1 : 0xFFFFFFFFu;
}

int klv_mldt_guest_dpl(const vm86p* vm, std::uint16_t selector)
{
    const mldt_info* in = info_of(vm);
    const std::uint32_t i = selector >> 3;
    // Answers -1 for a GDT selector, a missing table or a slot past its end; otherwise the DPL
    // comes from the private copy as the guest wrote it, before vetting.
    if (!in || !in->pdt || !(selector & 4) || i * 8 + 8 > in->pdt_size)
        return -1;
    std::uint64_t d;
    std::memcpy(&d, in->pdt + i * 8, 8);
    return static_cast<int>((d >> 45) & 3);
}

// Reports up to five runs of non-zero descriptors, starting at the query's selector. With entries
// 2, 3 and 5 in use and a start at 0, the runs are 0x14-0x1C and 0x2C-0x2C; the selectors carry
// the LDT bit and RPL 0.
int klv_ldt_query(const vm86p* vm, klv_dt_query* q)
{
    if (!(q->selector & 4))
        return ENOSYS;  // the guest's GDT is not one the driver keeps
    const mldt_info* in = vm ? info_of(vm) : nullptr;
    if (!in || !in->pdt || in->pdt_size < 8)
        return ENOENT;
    const std::uint32_t count = in->pdt_size / 8;
    std::uint32_t i = q->selector >> 3;
    if (i >= count)
        return EINVAL;
    q->limit = static_cast<std::uint16_t>(in->pdt_size - 1);
    q->runs = 0;
    std::int32_t open = -1;
    auto sel = [](std::uint32_t idx) { return static_cast<std::uint16_t>(idx << 3 | 4); };
    for (; i < count && q->runs < 5; ++i) {
        std::uint64_t d;
        std::memcpy(&d, in->pdt + i * 8, 8);
        if (d != 0 && open < 0) {
            open = static_cast<std::int32_t>(i);
        } else if (d == 0 && open >= 0) {
            q->run[q->runs].first = sel(static_cast<std::uint32_t>(open));
            q->run[q->runs++].last = sel(i - 1);
            open = -1;
        }
    }
    // A run still open at the end of the table closes on the last entry.
    if (open >= 0 && q->runs < 5) {
        q->run[q->runs].first = sel(static_cast<std::uint32_t>(open));
        q->run[q->runs++].last = sel(i - 1);
    }
    return 0;
}

// Lets one guest write through to a protected LDT page: the page is opened and the trap flag set,
// so the instruction traps right after it runs and klv_mldt_write_end can close the page. False
// leaves the frame untouched, and the fault is then not one for this path.
bool klv_mldt_write_begin(vm86p* vm, trap_frame& f, std::uint32_t err, std::uint32_t addr)
{
    mldt_info* in = info_of(vm);
    auto* sp = static_cast<vki_space*>(vm->aspace);
    if (!in || !in->current || in->stepping || !sp || _M_ldt_aflag != 2 ||
        (err & (PF_PRESENT | PF_WRITE)) != (PF_PRESENT | PF_WRITE) || !_M_mldt_wvaddr_ldt(vm, addr))
        return false;
    const std::uint32_t page = addr & ~(PAGE_BYTES - 1);
    if (vki_mprotect(sp, page, PAGE_BYTES, PROT_RWX | KPROT_U) != 0)
        return false;
    in->stepping = 1;
    in->step_page = page;
    // The guest may have been stepping itself; its own trap flag is remembered so that the end can
    // restore it and report the step.
    in->step_tf = (f.tf_eflags & 0x100) ? 1 : 0;
    f.tf_eflags |= 0x100;
    return true;
}

bool klv_mldt_write_end(vm86p* vm, trap_frame& f, bool* guest_step)
{
    mldt_info* in = info_of(vm);
    if (!in || !in->stepping)
        return false;
    in->stepping = 0;
    *guest_step = in->step_tf != 0;
    if (!in->step_tf)
        f.tf_eflags &= ~0x100u;
    if (auto* sp = static_cast<vki_space*>(vm->aspace))
        (void)vki_mprotect(sp, in->step_page, PAGE_BYTES, PROT_RX | KPROT_U);
    // The page is closed again before the reread, which takes the whole table, since the
    // instruction's exact target is not recorded.
    if (in->current)
        (void)klv_mldt_refresh(vm, 0, in->current->size / 8);
    return true;
}

void klv_mldt_set_view(vm86p* vm, int level)
{
    mldt_info* in = info_of(vm);
    if (!in)
        return;
    // Levels 0, 1 and 2 share one view. Returning early when it is unchanged avoids reloading the
    // whole table.
    const std::uint8_t view = level == 3 ? 3 : 1;
    if (in->view == view)
        return;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    in->view = view;
    in->cpu_dirty = 1;
    _M_klvunlock(vm->vm86lock, pl);
    // The pages mapped for the guest's supervisor levels leave with them.
    if (view == 3)
        _M_vpg_enter_user_level(vm);
}

int klv_mldt_level_of(const vm86p* vm, std::uint16_t cs)
{
    // Vetted middle-level code runs at ring 3, so the guest's level is taken from its own
    // descriptor; the selector's RPL serves when the LDT has none for it.
    const int dpl = klv_mldt_guest_dpl(vm, cs);
    return dpl >= 0 ? dpl : (cs & 3);
}

// Tells whether a selector fails merely because the current view hides it. The test must match the
// one in klv_mldt_sync, or a hidden segment would be mistaken for a fault of the guest's own.
bool klv_mldt_view_hides(const vm86p* vm, std::uint16_t selector)
{
    const mldt_info* in = info_of(vm);
    const std::uint32_t i = selector >> 3;
    if (!in || !in->pdt || !(selector & 4) || i * 8 + 8 > in->pdt_size || in->view == 0)
        return false;
    std::uint64_t d;
    std::memcpy(&d, in->pdt + i * 8, 8);
    if (!(d >> 47 & 1) || !(d >> 44 & 1))
        return false;  // not present or a system descriptor: the guest's own fault
    const unsigned dpl = d >> 45 & 3;
    const bool code = (d >> 43 & 1) != 0;
    return in->view == 3 ? dpl != 3 : (dpl == 3 && code);
}

namespace {

// The guest's descriptor of an LDT selector, false when there is none.
bool guest_descriptor(const vm86p* vm, std::uint16_t selector, std::uint64_t* d)
{
    const mldt_info* in = info_of(vm);
    const std::uint32_t i = selector >> 3;
    if (!in || !in->pdt || !(selector & 4) || i * 8 + 8 > in->pdt_size)
        return false;
    std::memcpy(d, in->pdt + i * 8, 8);
    return true;
}

std::uint32_t base_of(std::uint64_t d)
{
    // The base is split in the descriptor: 0x12345678 has 0x345678 in bits 16-39 and 0x12 in bits
    // 56-63.
    return static_cast<std::uint32_t>((d >> 16 & 0xFFFFFF) | (d >> 56 & 0xFF) << 24);
}

} // namespace

bool klv_mldt_descriptor(const vm86p* vm, std::uint16_t selector, std::uint64_t* d)
{
    return guest_descriptor(vm, selector, d);
}

// Completes a stack segment load for guest code of level 1 or 2 that raised a general protection
// fault (13) outside V86 mode. It decodes the instruction, checks the target segment and edits the
// trap frame; until the checks have passed the frame stays as it was, so false leaves the fault
// for other handling.
bool klv_mldt_complete_ss(vm86p* vm, trap_frame& f)
{
    if (f.tf_trapno != 13 || trap_frame_is_v86(f))
        return false;
    const int level = klv_mldt_level_of(vm, static_cast<std::uint16_t>(f.tf_cs));
    std::uint64_t code_d;
    if ((level != 1 && level != 2) || !guest_descriptor(vm, static_cast<std::uint16_t>(f.tf_cs), &code_d))
        return false;
    const std::uint32_t cs_base = base_of(code_d);
    const bool code32 = (code_d >> 54 & 1) != 0;
    std::uint8_t op[2] = {};
    const std::uint32_t ip = code32 ? f.tf_eip : (f.tf_eip & 0xFFFF);
    if (!klv_vm_linear_read(vm, cs_base + ip, op, 2))
        return false;
    std::uint32_t selector = 0, length = 0, pop = 0;
    // The mask picks the register form with SS as target: 8E D0 is MOV SS, AX. The table follows
    // the CPU's register numbering, which the low three bits index.
    if (op[0] == 0x8E && (op[1] & 0xF8) == 0xD0) {  // MOV SS, r16
        const std::uint32_t regs[8] = {f.tf_eax, f.tf_ecx, f.tf_edx, f.tf_ebx, f.tf_esp, f.tf_ebp, f.tf_esi, f.tf_edi};
        selector = regs[op[1] & 7] & 0xFFFF;
        length = 2;
    } else if (op[0] == 0x17) {  // POP SS
        std::uint64_t ss_d;
        if (!guest_descriptor(vm, static_cast<std::uint16_t>(f.tf_ss), &ss_d))
            return false;
        const bool stack32 = (ss_d >> 54 & 1) != 0;
        const std::uint32_t sp = stack32 ? f.tf_esp : (f.tf_esp & 0xFFFF);
        std::uint16_t v = 0;
        if (!klv_vm_linear_read(vm, base_of(ss_d) + sp, &v, 2))
            return false;
        selector = v;
        length = 1;
        // The code segment's size decides how far the stack pointer moves, while the stack
        // segment's own size decided above how much of ESP addresses the word.
        pop = code32 ? 4 : 2;
    } else {
        return false;
    }
    // Only the load the CPU refuses for its level: a present, writable data
    // segment of the guest's own level, the selector's RPL that level.
    std::uint64_t d;
    if (!guest_descriptor(vm, static_cast<std::uint16_t>(selector), &d) || (selector & 3) != unsigned(level))
        return false;
    const unsigned access = d >> 40 & 0xFF;
    if ((access & 0x80) == 0 || (access & 0x18) != 0x10 || (access & 2) == 0 || ((access >> 5) & 3) != unsigned(level))
        return false;
    // The vetted segment has DPL 3 and the code runs at ring 3, so the CPU accepts it as a stack
    // with RPL 3: selector 0x8D is loaded as 0x8F.
    f.tf_ss = selector | 3;
    if (pop)
        f.tf_esp += pop;
    // In 16-bit code the instruction pointer wraps at 64 KB: 0xFFFE plus 2 becomes 0.
    f.tf_eip = code32 ? f.tf_eip + length : ((f.tf_eip + length) & 0xFFFF);
    return true;
}
