// The display device: the device table, DINIT of an adapter, the wait for a
// screen change and the screen-state read, the change checks with their
// notify throttle, the display timers and the adapters' shutdown.
#include "driver/dev/vdsp.h"

#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_module.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vm_hooks.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vadapter.h"
#include "driver/dev/vcmos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Binds one entry of a device table to a VM and its display adapter, and wakes or notifies the
// screen program when display memory or registers change. An entry must be opened, then bound by
// DINIT; only then do reads and the other ioctls work, and the adapter's shutdown unbinds it. Two
// self-renewing timers and the return to the guest lead into one change check, which gathers dirty
// pages into the adapter's change word; a read takes that word and clears its bits. State is
// shared under each VM's vm86lock and the table's lock, and where both are held vm86lock is taken
// first.
int _M_vdsp_debug = 0;
ppi_registry* _M_vdsp_ppi = nullptr;

namespace {

struct vdsp_entry {
    vpistr* vpi;
    std::uint32_t flags;
    vm86p* vm;   // with a reference while recorded
    void* queue; // the screen program's stream, hung up at shutdown (none on this host)
};

// One entry for each device index. The pointer is non-null only between a successful init and the
// unload, and entries are read and changed under _M_vdsp_dev_lock.
vdsp_entry* _M_vdsp_devarray_p = nullptr;
klvlock* _M_vdsp_dev_lock = nullptr;
// Kept from the allocation because freeing the table needs the same size.
std::size_t table_bytes = 0;

constexpr std::uint32_t TRACKED_START = 0xA0000, TRACKED_LEN = 0x20000;
constexpr int SCREEN_CELLS = 2000;
constexpr std::uint32_t FONT_SAVE_WORD = 10; // vm86p::memimg: the layout's font save offset

// A null table makes every index invalid, so the entry points answer ENOENT before init and after
// unload without touching the lock.
bool valid(int index) { return _M_vdsp_devarray_p != nullptr && index >= 0 && index < _M_max_num_sessions; }

// vm86p::disp: one adapter vpistr per kind.
int disp_slot(std::uint32_t kind)
{
    switch (kind) {
    case VPI_KIND_CGA:
        return 1;
    case VPI_KIND_VGA:
        return 2;
    // The monochrome adapters share slot 0, which vdsp_adapter_of looks at first.
    default:
        return 0;
    }
}

bool vm_gone(const vm86p* vm) { return vm->v_state >= VM_EXITING || vm->exit_done || vm->closed; }

// The downcast holds only for hooks that really are a vm86p_hooks; null hooks give a null record.
vm86p* record_of(vm_hooks* h) { return h != nullptr ? static_cast<vm86p_hooks*>(h)->record() : nullptr; }

// Takes vm86lock itself, so callers must not hold it. The result is a snapshot and may be out of
// date once the lock is dropped.
std::uint32_t flags_of(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    std::uint32_t f = vm->vm86_flags;
    _M_klvunlock(vm->vm86lock, pl);
    return f;
}

// ---- the real display function ----

// Asks the host's display function named by `ppi` to take the adapter (op 0
// at DINIT, 10 at 0xAF20): 0, or ENOENT when it refuses or nothing of that
// name is registered.
// The display information block goes with the request; the function may
// change it (a monitor type of 0 becomes the one it assumes), and the caller
// sees the change.
int attach_real_display(vdsp_adapter* a, const ppistruct& ppi, int op, vdsp_config_block* config,
                        std::uint64_t config_addr)
{
    ppi_fn fn = _M_vdsp_ppi != nullptr ? ppi_lookup(ppi.ppi_func) : nullptr;
    if (fn == nullptr)
        return ENOENT;
    // Kept so that the caller's block is written back only when the function changed something in
    // it.
    const vdsp_config_block before = *config;
    if (fn(ppi.ppi_data, op, a->dev, config) == 0)
        return ENOENT;
    if (std::memcmp(&before, config, sizeof before) != 0 && copyout(config, config_addr, sizeof *config))
        return EFAULT;
    // Recorded only when everything before it succeeded; real_display_call finds the function
    // through this copy.
    a->ppi = ppi;
    return 0;
}

// ---- what the adapters call ----

// The attached real display function with (port, value) as its argument:
// its answer, or -1 without one.
int real_display_call(vdsp_adapter* a, int code, std::uint32_t port, std::uint32_t value)
{
    // The magic marks an adapter with a real display attached. The function is looked up again by
    // name on each call, so one that is no longer registered gives -1 instead of a call through an
    // old pointer.
    if (a->ppi.ppi_magic != PPI_MAGIC)
        return -1;
    ppi_fn fn = ppi_lookup(a->ppi.ppi_func);
    if (fn == nullptr)
        return -1;
    const std::uint32_t arg[2] = {port, value};
    return fn(a->ppi.ppi_data, code, a->dev, arg);
}

void link_report(vdsp_adapter* a, int code, std::uint32_t port, std::uint32_t value)
{
    (void)real_display_call(a, code, port, value);
}

bool link_graphics_suspends(vm_hooks* h)
{
    vm86p* vm = record_of(h);
    if (vm == nullptr)
        return false;
    // Graphics suspends the VM only while its display is tracked and VDSP_GRAPHICS_NOSUSPEND has
    // not set VM86F_GRAPHICS_RUN.
    std::uint32_t f = flags_of(vm);
    return (f & VM86F_DSPTRACK) && !(f & VM86F_GRAPHICS_RUN);
}

void link_suspend(vm_hooks* h)
{
    if (vm86p* vm = record_of(h))
        _M_vm86_suspend(vm);
}

void vdsp_shutdown(vm_hooks* h, int index);

// ---- the change checks ----

std::uint32_t any_change_mask(const vdsp_adapter* a)
{
    return a->kind == VPI_KIND_VGA ? (VDSP_PAGE_BITS | VDSP_REGS_CHANGED | VDSP_GRAPHICS)
                                   : (VDSP_PAGE_BITS | VDSP_REGS_CHANGED);
}

// The distance of tracked_base from 0xA0000, since the second window mirrors the range that starts
// there: 0xB8000 - 0xA0000 = 0x18000 for the CGA, 0xB0000 - 0xA0000 = 0x10000 for the others. A
// new base needs both functions changed.
std::uint32_t second_window_offset(const vdsp_adapter* a) { return a->kind == VPI_KIND_CGA ? 0x18000 : 0x10000; }

// The change bits count pages from here (the VGA's from 0xB0000, though its
// text starts at 0xB8000).
std::uint32_t tracked_base(const vdsp_adapter* a) { return a->kind == VPI_KIND_CGA ? 0xB8000 : 0xB0000; }

void check(vm86p* vm, vdsp_adapter* a, int reason)
{
    if (!(flags_of(vm) & VM86F_DSPTRACK))
        return;
    std::atomic_ref<std::uint32_t> count = vdsp_word(a, VDSP_W_COUNT);
    const int pages = vdsp_pages(a);
    // One bit for each tracked page: 8 pages give 0xFF. The shift needs a page count below 32.
    const std::uint32_t all = (1u << pages) - 1;
    // Starts afresh: the dirty state of the pages is cleared, its result kept as the cookie, and
    // the throttle count goes back to 0.
    if (reason == VDSP_CHK_RESTART) {
        vdsp_word(a, VDSP_W_COOKIE).store(
            static_cast<std::uint32_t>(_M_clr_dirty(vm, tracked_base(a), static_cast<std::uint32_t>(pages))));
        count.store(0);
        return;
    }
    if (reason == VDSP_CHK_ALL) {
        // The page scan is skipped when every page is already marked, as it could add nothing.
        // Otherwise it runs for the sleep timer, or when one of the two tests on the current VM
        // holds.
        vdsp_set_changed(a, all);
    } else if ((vdsp_changed(a).load() & all) != all &&
               (reason == VDSP_CHK_SLEEP || vm86_idtp == vm || vki_check_vm86())) {
        std::uint32_t bits = _M_chk_dirty(vm, tracked_base(a), static_cast<std::uint32_t>(pages), 0, 0);
        if (vm->v_dspvirtbase != 0)
            bits |= _M_chk_dirty(vm, vm->v_dspvirtbase + second_window_offset(a), static_cast<std::uint32_t>(pages),
                                 0, 0);
        if (bits & all)
            vdsp_set_changed(a, bits & all);
    }
    // A quiet check ends here: it has brought the change bits up to date but wakes nobody and
    // leaves the count alone.
    if (reason == VDSP_CHK_QUIET || !(vdsp_changed(a).load() & any_change_mask(a)))
        return;
    // The first two notifications after a restart only count, unless the
    // sleep timer asks: a guest that keeps writing is not redrawn on every tick.
    if (reason != VDSP_CHK_SLEEP && count.load() < 2) {
        count.fetch_add(1);
        return;
    }
    // The waiter flag is taken and cleared in one locked step, so one waiting server is woken by
    // one check. The notify pointer is copied so that it can be called without the lock.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool server_waits = vm->vm86_flags & VM86F_SERVER_WAITS;
    vm->vm86_flags &= ~VM86F_SERVER_WAITS;
    void (*notify)(vm86p*) = vm->dsp_notify;
    _M_klvunlock(vm->vm86lock, pl);
    if (server_waits)
        _M_klvcv_wakeup(vm->cv[CV_DSPDIRTY]);
    else if (notify != nullptr)
        notify(vm);
    // With ticks alone after a restart, the first two raise the count to 1 and 2, the third
    // notifies and makes it 3, and each later tick that finds a change notifies too, until the
    // next restart.
    count.fetch_add(1);
}

void change_check(vm86p* vm, int reason)
{
    if (vdsp_adapter* a = vdsp_adapter_of(vm))
        check(vm, a, reason);
}

// ---- the display timers ----

bool timers_go_on(vm86p* vm, std::uint32_t vm86p::*id)
{
    // Decides whether a timer renews itself. The id is zeroed under the same lock that
    // start_timers reads it under, so a chain that ends here can be started again by a later
    // tracking request.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool on = (vm->vm86_flags & VM86F_DSPTRACK) && vm->v_state <= VM_RUNNING && !vm->exit_done;
    if (!on)
        vm->*id = 0;
    _M_klvunlock(vm->vm86lock, pl);
    return on;
}

void dirty_time(vm86p* vm);
void dirty_sleep(vm86p* vm);

void arm(vm86p* vm, std::uint32_t vm86p::*id, void (*fn)(vm86p*), std::uint32_t flags)
{
    // One call arms one expiry; the timer function arms the next. The function takes vm86lock
    // itself, so the timeout is requested before the lock is taken here.
    std::uint32_t t = klv_vm_timeout(vm, [vm, fn](std::uint32_t) { fn(vm); }, 0, 0, flags);
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    vm->*id = t;
    _M_klvunlock(vm->vm86lock, pl);
}

// Every tick: the change check on the VM's next return to the guest.
void dirty_time(vm86p* vm)
{
    if (!timers_go_on(vm, &vm86p::dsp_timer))
        return;
    // The request bit is set before the event is posted, so the VM finds it when the event brings
    // it in. The check then runs through _M_vdsp_request, not in the timer.
    _M_atomic_orui(&vm->irbits, IR_DISPLAY);
    vki_post_event(vm);
    arm(vm, &vm86p::dsp_timer, dirty_time, v86::CO_TIMED);
}

// Whenever the VM idles or waits: the check that always notifies.
void dirty_sleep(vm86p* vm)
{
    if (!timers_go_on(vm, &vm86p::dsp_sleep))
        return;
    change_check(vm, VDSP_CHK_SLEEP);
    arm(vm, &vm86p::dsp_sleep, dirty_sleep, v86::CO_EVENT1);
}

void start_timers(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // An id of 0 means no chain is running. The test keeps a second call, such as tracking
    // switched on twice, from starting another chain beside the first.
    bool time = vm->dsp_timer == 0, sleep = vm->dsp_sleep == 0;
    _M_klvunlock(vm->vm86lock, pl);
    if (time)
        arm(vm, &vm86p::dsp_timer, dirty_time, v86::CO_TIMED);
    if (sleep)
        arm(vm, &vm86p::dsp_sleep, dirty_sleep, v86::CO_EVENT1);
}

// ---- DINIT ----

int cursor_hook(vm86p* vm, int position)
{
    vdsp_adapter* a = vdsp_adapter_of(vm);
    if (a == nullptr)
        return 0;
    switch (a->kind) {
    case VPI_KIND_CGA:
        return _M_vircgacur(a, position);
    case VPI_KIND_VGA:
        return _M_virvgacur(a, position);
    default:
        return _M_virmonocur(a, position);
    }
}

struct adapter_kind {
    std::uint32_t flag;
    std::uint8_t switch_bits;
    io_range ranges[3];
    int nranges;
};

// The VM of the block's task id for the caller: its owner or root.
vm86p* dinit_vm(std::uint32_t task_id, int* err)
{
    const cred_t* cr = current_cred();
    // The unsigned comparison also turns away ids that would be negative as an int: 0xFFFFFFFF is
    // above any session count.
    vm86p* vm = task_id < static_cast<std::uint32_t>(_M_max_num_sessions)
                    ? _vxdi_tid_to_vm86p(static_cast<int>(task_id))
                    : nullptr;
    // A closed VM or one of another user gets the same ESRCH as a missing one, and the reference
    // from the lookup is given back here.
    if (vm != nullptr && (!vm->hooks || vm->closed || (cr && cr->cr_ruid != 0 && cr->cr_ruid != vm->owner_uid))) {
        _vxdi_release_vm86p(vm);
        vm = nullptr;
    }
    *err = vm ? 0 : ESRCH;
    return vm;
}

int dinit(int index, std::uint64_t arg)
{
    dinit_block block{};
    if (copyin(arg, &block, sizeof block))
        return EFAULT;
    vdsp_config_block config{};
    if (block.config_addr != 0 && copyin(block.config_addr, &config, sizeof config))
        return EFAULT;
    int err = 0;
    vm86p* vm = dinit_vm(block.task_id, &err);
    if (!vm)
        return err;
    // From here on the function owns a reference to the VM. Each failure must leave through fail,
    // while success hands the reference to the device entry.
    auto fail = [vm](int e) {
        _vxdi_release_vm86p(vm);
        return e;
    };
    vm_hooks* h = vm->hooks;
    const std::uint32_t f = block.flags;
    vdsp_adapter* a = nullptr;
    std::uint8_t switch_bits = 0;
    int nranges = 0;
    io_range ranges[3];
    // The first match decides when several display flags are set: VGA, then CGA, then the
    // monochrome types. Each branch also picks the equipment bits for the CMOS and the ports to
    // trap.
    if (f & DINIT_DSP_VGA) {
        a = _M_getvvga(h);
        switch_bits = 0x00;
        ranges[0] = {0x3B4, 0x3BA, nullptr};
        ranges[1] = {0x3C0, 0x3CF, nullptr};
        ranges[2] = {0x3D4, 0x3DA, nullptr};
        nranges = 3;
    } else if (f & DINIT_DSP_CGA) {
        a = _M_getvcga(h);
        switch_bits = 0x20;
        ranges[0] = {0x3D4, 0x3DA, nullptr};
        nranges = 1;
    } else if (f & (DINIT_DSP_MDA | DINIT_DSP_HERC)) {
        a = _M_getvmono(h, (f & DINIT_DSP_HERC) != 0);
        switch_bits = 0x30;
        ranges[0] = {0x3B0, 0x3BB, nullptr};
        ranges[1] = {0x3BF, 0x3BF, nullptr};
        nranges = 2;
    } else {
        return fail(EINVAL);
    }
    if (a == nullptr)
        return fail(ENOMEM);
    a->index = index;
    vdsp_word(a, VDSP_W_INDEX).store(static_cast<std::uint32_t>(index));
    if (a->kind == VPI_KIND_VGA)
        _M_font_save_init(a, vm->memimg[FONT_SAVE_WORD]);
    // A notify function set for an earlier display is dropped, so until a new one is set a check
    // can only wake a waiting server.
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    vm->dsp_notify = nullptr;
    _M_klvunlock(vm->vm86lock, pl);

    std::uint16_t cells[SCREEN_CELLS];
    // A blank text screen: 0x20 is the space character and 0x07 the normal attribute, over 2000
    // cells of 80 by 25, or 4000 bytes.
    for (std::uint16_t& c : cells)
        c = 0x0720;
    if (!klv_vm_write(vm, a->base, cells, sizeof cells))
        return fail(EFAULT);

    bool present = false;
    if (int e = dinit_ppi(block, &present))
        return fail(e);
    // The display information block is optional for a purely virtual display, but a real display
    // function needs one to read and perhaps change.
    if (present) {
        if (block.config_addr == 0)
            return fail(EFAULT);
        if (int e = attach_real_display(a, block.ppi, 0, &config, block.config_addr))
            return fail(e);
    }
    // The only failure here is a VM without a CMOS, so DINIT needs the CMOS to be set up first.
    if (!vcmos_set_display(h, switch_bits))
        return fail(EBADF);
    vm->dsp_switch = switch_bits;
    io_range* claimed[3] = {};
    for (int i = 0; i < nranges; ++i) {
        ranges[i].device = a->dev;
        claimed[i] = _vxdi_add_vpi(h, &ranges[i]);
        // Port claims are all or nothing: when one range is refused, those already claimed are
        // given back before the error.
        if (claimed[i] == nullptr) {
            for (io_range* c : claimed)
                _vxdi_delete_vpi(c);
            return fail(ENOENT);
        }
    }
    const bool track = (f & (DINIT_DSP_TRACK | DINIT_DSP_TRACK_NOWAIT)) != 0;
    pl = _M_klvlock(vm->vm86lock, plhi);
    vm->disp[disp_slot(a->kind)] = a->dev;
    vm->cursor_hook = cursor_hook;
    if (track) {
        vm->display_hook = change_check;
        vm->vm86_flags |= VM86F_DSPTRACK;
        if (f & DINIT_DSP_TRACK_NOWAIT)
            vm->vm86_flags |= VM86F_NO_SERVER_WAIT;
    }
    if (f & DINIT_DSP_TRACK_NOWAIT)
        vm->vm86_flags |= VM86F_CONSOLE;
    // Read in the same locked section that sets the tracking flag. If the start has not completed,
    // its own _M_dirty_init will see the flag; if it has, the call below must start the tracking.
    bool started = vm->start_done;
    pl_t dl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    vdsp_entry& e = _M_vdsp_devarray_p[index];
    e.vm = vm; // the reference goes with it
    e.vpi = a->dev;
    e.flags |= VDSP_BOUND;
    _M_klvunlock(_M_vdsp_dev_lock, dl);
    _M_klvunlock(vm->vm86lock, pl);
    if (track && started)
        _M_dirty_init(vm); // the start has completed already
    return 0;
}

// The entry's VM with a reference of the caller's, or null. The reference
// is taken by task id outside the device lock (the reference count's lock
// ranks below it); the entry must still name the same record afterwards,
// which its own reference kept alive.
vm86p* entry_vm(int index, std::uint32_t* flags)
{
    pl_t pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    vdsp_entry& e = _M_vdsp_devarray_p[index];
    vm86p* named = e.vm;
    int task = named ? named->task_id : -1;
    if (flags)
        *flags = e.flags;
    _M_klvunlock(_M_vdsp_dev_lock, pl);
    if (!named)
        return nullptr;
    vm86p* vm = _vxdi_tid_to_vm86p(task);
    if (!vm)
        return nullptr;
    pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    bool same = e.vm == vm;
    // Read again with the second look, so that the caller judges the flags that go with the VM it
    // is given. If the lookup by task id fails, the flags of the first look stand.
    if (flags)
        *flags = e.flags;
    _M_klvunlock(_M_vdsp_dev_lock, pl);
    if (!same) {
        _vxdi_release_vm86p(vm);
        return nullptr;
    }
    return vm;
}

bool still_bound(int index, const vm86p* vm)
{
    // Takes the device lock, and wait_change calls it with vm86lock held, which fits the order
    // used in dinit and close.
    pl_t pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    const vdsp_entry& e = _M_vdsp_devarray_p[index];
    bool bound = (e.flags & VDSP_BOUND) && e.vm == vm;
    _M_klvunlock(_M_vdsp_dev_lock, pl);
    return bound;
}

// The VM waiting for the display server goes on; true when one waited.
bool release_waiting_vm(vm86p* vm)
{
    // The caller holds vm86lock and does the wake-up on CV_DSPWAIT itself when the answer is true.
    bool waiting = vm->vm86_flags & VM86F_VM_WAITS;
    vm->vm86_flags &= ~VM86F_VM_WAITS;
    return waiting;
}

int wait_change(int index, vm86p* vm)
{
    vdsp_adapter* a = vdsp_adapter_of(vm);
    if (a == nullptr)
        return EBADF;
    int err = 0;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (release_waiting_vm(vm))
        _M_klvcv_wakeup(vm->cv[CV_DSPWAIT]);
    // Tested under vm86lock, and check marks its change bits before it takes that lock. A change
    // that comes just after this test therefore finds VM86F_SERVER_WAITS set and can wake the
    // wait.
    if (_M_vdsp_dirty(a) == 0) {
        vm->vm86_flags |= VM86F_SERVER_WAITS;
        // Woken by a change check, by the VM's wait for the server, or by the
        // display's shutdown (the entry is hung up then).
        while (vm->vm86_flags & VM86F_SERVER_WAITS) {
            if (vm_gone(vm) || !still_bound(index, vm)) {
                err = EIO;
                break;
            }
            if (_M_klvcv_wait_sig(vm->cv[CV_DSPDIRTY], vm->vm86lock)) {
                err = EINTR;
                break;
            }
        }
        // After a signal or a lost VM nobody waits any more. A flag left set would make the next
        // check wake an empty queue instead of calling the notify function.
        if (err)
            vm->vm86_flags &= ~VM86F_SERVER_WAITS;
        // The shutdown clears the waiting flag just as a change does, so the end of the loop alone
        // does not prove a change; a VM that is gone or unbound gives EIO.
        if (!err && (vm_gone(vm) || !still_bound(index, vm)))
            err = EIO;
    }
    _M_klvunlock(vm->vm86lock, pl);
    return err;
}

int screen_sw_done()
{
    // Works on the calling process's own VM, not on the one bound to the device index. ENXIO tells
    // that no screen switch was being held.
    vm86p* vm = _M_current_vm86p();
    if (vm == nullptr)
        return ESRCH;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    bool held = vm->irbits & IR_VTHOLD;
    if (held)
        _M_atomic_andui(&vm->irbits, ~IR_VTHOLD);
    _M_klvunlock(vm->vm86lock, pl);
    if (held)
        _M_klvcv_wakeup(vm->cv[CV_SCRSW]);
    _M_release_vm86p(vm);
    return held ? 0 : ENXIO;
}

void vdsp_shutdown(vm_hooks* h, int index)
{
    vm86p* vm = record_of(h);
    if (vm == nullptr)
        return;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // With the flag gone, both timers end themselves at their next expiry and further checks
    // return at once.
    vm->vm86_flags &= ~VM86F_DSPTRACK;
    bool server_waits = vm->vm86_flags & VM86F_SERVER_WAITS;
    vm->vm86_flags &= ~VM86F_SERVER_WAITS;
    _M_klvunlock(vm->vm86lock, pl);
    vm86p* drop = nullptr;
    if (valid(index)) {
        pl_t dl = _M_klvlock(_M_vdsp_dev_lock, plhi);
        vdsp_entry& e = _M_vdsp_devarray_p[index];
        // A null VM means the screen program closed first. Close leaves VDSP_BOUND set, so it is
        // cleared here and the index can be opened again.
        if (e.vm == vm || e.vm == nullptr) {
            e.flags &= ~VDSP_BOUND;
            // The VM goes: the entry's reference with it, so a screen
            // program that never closes does not keep the record alive.
            if (e.vm == vm) {
                drop = vm;
                e.vm = nullptr;
            }
            e.vpi = nullptr;
            e.queue = nullptr;
        }
        _M_klvunlock(_M_vdsp_dev_lock, dl);
    }
    // The hang-up: a screen program waiting for a change is answered.
    if (server_waits || drop)
        _M_klvcv_wakeup(vm->cv[CV_DSPDIRTY]);
    // Released last and outside both locks, because the record may go with the reference and its
    // lock and condition variable are used above.
    if (drop)
        _vxdi_release_vm86p(drop);
}

} // namespace

// ---- entry points ----

vdsp_adapter* vdsp_adapter_of(vm86p* vm)
{
    // The first filled slot wins, in the order monochrome, CGA, VGA.
    for (void* d : vm->disp)
        if (d != nullptr)
            return static_cast<vdsp_adapter*>(static_cast<vpistr*>(d)->state);
    return nullptr;
}

std::uint32_t _M_vdsp_dirty(const vdsp_adapter* a)
{
    return vdsp_changed(a).load() & vdsp_clear_mask(a);
}

int _M_vdspinit()
{
    // A lock left from an earlier init is used again.
    if (_M_vdsp_dev_lock == nullptr && !_M_klvlock_alloc(&_M_vdsp_dev_lock, "vdsp_dev", 192, 1)) {
        cmn_err(CE_WARN, "vdspinit: lock allocate failed\n");
        return ENOMEM;
    }
    table_bytes = sizeof(vdsp_entry) * static_cast<std::size_t>(_M_max_num_sessions);
    _M_vdsp_devarray_p = static_cast<vdsp_entry*>(_M_kmem_alloc(1 | KLV_KM_ZERO, table_bytes, KM_NOSLEEP));
    // The adapters reach this device only through these links.
    _M_vdsp_link.report = link_report;
    _M_vdsp_link.graphics_suspends = link_graphics_suspends;
    _M_vdsp_link.suspend = link_suspend;
    _M_vdsp_link.shutdown = vdsp_shutdown;
    return _M_vdsp_devarray_p ? 0 : ENOMEM;
}

void _M_vdspunload()
{
    // The links are reset before the table and the lock go, so later calls through them no longer
    // lead here.
    _M_vdsp_link = vdsp_link{};
    if (_M_vdsp_devarray_p)
        _M_kmem_free(1, _M_vdsp_devarray_p, table_bytes);
    _M_vdsp_devarray_p = nullptr;
    if (_M_vdsp_dev_lock)
        _M_klvlock_free(&_M_vdsp_dev_lock);
}

int _M_openVirtDisp(int index)
{
    if (!valid(index))
        return ENOENT;
    pl_t pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    vdsp_entry& e = _M_vdsp_devarray_p[index];
    int err = 0;
    // One program at a time. An entry still bound after its program closed is refused too, until
    // the adapter's shutdown has cleared it.
    if ((e.flags & (VDSP_OPEN | VDSP_BOUND)) || e.queue != nullptr)
        err = EACCES;
    else
        e.flags |= VDSP_OPEN;
    _M_klvunlock(_M_vdsp_dev_lock, pl);
    return err;
}

int _M_closeVirtDisp(int index)
{
    if (!valid(index))
        return ENOENT;
    vm86p* vm = entry_vm(index, nullptr);
    // Taken only when the entry named a live VM, and before the device lock to keep the lock
    // order.
    pl_t vl = vm ? _M_klvlock(vm->vm86lock, plhi) : plbase;
    pl_t pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    vdsp_entry& e = _M_vdsp_devarray_p[index];
    // Two references are given back below: the one entry_vm took for this call and the one the
    // entry held since DINIT.
    vm86p* drop = e.vm;
    e.vm = nullptr;
    e.flags &= ~VDSP_OPEN;
    _M_klvunlock(_M_vdsp_dev_lock, pl);
    if (vm) {
        _M_klvunlock(vm->vm86lock, vl);
        _vxdi_release_vm86p(vm); // the caller's own
    }
    if (drop)
        _vxdi_release_vm86p(drop);
    return 0;
}

int _M_readVirtDisp(int index, std::uint64_t buf, std::uint64_t* length)
{
    if (!valid(index))
        return ENOENT;
    std::uint32_t flags = 0;
    vm86p* vm = entry_vm(index, &flags);
    std::uint64_t asked = *length;
    *length = 0;
    int err = 0;
    vdsp_adapter* a = vm ? vdsp_adapter_of(vm) : nullptr;
    if (!(flags & VDSP_OPEN))
        err = EBADF;
    else if (!(flags & VDSP_BOUND) || a == nullptr)
        err = ENXIO;
    if (err) {
        if (vm)
            _vxdi_release_vm86p(vm);
        return err;
    }
    pl_t pl = _M_klvlock(_M_vdsp_dev_lock, plhi);
    _M_vdsp_devarray_p[index].flags &= ~VDSP_READ_MARK;
    _M_klvunlock(_M_vdsp_dev_lock, pl);

    std::uint8_t copy[sizeof(vvga_record)];
    std::memcpy(copy, a->record, a->record_size);
    // Fetched and cleared in one atomic step, and the fetched word replaces the first four bytes
    // of the copy. A bit set by another check meanwhile is thus either in this word or left for
    // the next read.
    std::uint32_t word = vdsp_changed(a).fetch_and(~vdsp_clear_mask(a));
    if (flags_of(vm) & VM86F_VM_WAITS)
        word |= VDSP_VM_WAITS;
    std::memcpy(copy, &word, 4);
    std::uint16_t cp = vm->code_page;
    std::memcpy(copy + 24, &cp, 2);
    // The driver's addresses stay in the driver.
    std::memset(copy + 16, 0, 8);
    // A short read gets the front of the record: asking for 4 bytes returns just the change word.
    // A length of 0 copies nothing and succeeds.
    std::uint64_t n = asked < a->record_size ? asked : a->record_size;
    if (n && copyout(copy, buf, n))
        err = EFAULT;
    else
        *length = n;
    _vxdi_release_vm86p(vm);
    return err;
}

int _M_ioctlVirtDisp(std::uint32_t cmd, std::uint64_t arg, int index, std::int64_t* rval)
{
    if (!valid(index))
        return ENOENT;
    std::uint32_t flags = 0;
    vm86p* vm = entry_vm(index, &flags);
    int err = 0;
    // DINIT is handled apart because it needs an open entry that is not yet bound, while the
    // commands below need a bound one. It finds its VM by the task id in the block, so the entry's
    // is released first.
    if (cmd == DINIT) {
        if (vm)
            _vxdi_release_vm86p(vm);
        if (!(flags & VDSP_OPEN))
            return EBADF;
        if (flags & VDSP_BOUND)
            return EBUSY;
        err = dinit(index, arg);
        if (!err)
            *rval = 1;
        return err;
    }
    if (!(flags & VDSP_BOUND) || vm == nullptr) {
        if (vm)
            _vxdi_release_vm86p(vm);
        if (_M_vdsp_debug & 2)
            std::printf("%s: No vp\n", "_M_ioctlVirtDisp");
        return EBADF;
    }
    if (_M_vdsp_debug & 2)
        std::printf("%s: vp=%lx irbits=%lx vm86_flags=%x v_state=%x\n", "_M_ioctlVirtDisp",
                    static_cast<unsigned long>(vm->task_id), static_cast<unsigned long>(vm->irbits), vm->vm86_flags,
                    static_cast<unsigned>(vm->v_state));
    switch (cmd) {
    case VDSP_WAIT_CHANGE:
        err = wait_change(index, vm);
        break;
    case VDSP_RELEASE_VM: {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        bool waited = release_waiting_vm(vm);
        _M_klvunlock(vm->vm86lock, pl);
        if (waited)
            _M_klvcv_wakeup(vm->cv[CV_DSPWAIT]);
        break;
    }
    case SCRN_SW_DONE:
        err = screen_sw_done();
        break;
    case VDSP_TRACK_OFF:
    case VDSP_TRACK_ON:
        vdsp_tracking(vm, cmd == VDSP_TRACK_ON);
        break;
    case QIOC_ACQUIRE:
    case QIOC_RELEASE: {
        // The real display loads (17) or saves (16) the screen; the console
        // driver marks the screen held around it.
        vdsp_adapter* a = vdsp_adapter_of(vm);
        // No adapter gives EXDEV. An adapter without a real display gives ENXIO, as does one whose
        // display function answers below zero.
        if (a == nullptr)
            err = EXDEV;
        else if (real_display_call(a, cmd == QIOC_ACQUIRE ? 17 : 16, 0, 0) < 0)
            err = ENXIO;
        break;
    }
    case DIOC_ATTACH: {
        dinit_block block{};
        if (copyin(arg, &block, sizeof block)) {
            err = EFAULT;
            break;
        }
        vdsp_config_block config{};
        if (_M_vdsp_debug) {
            std::printf("_M_vdsp_set_display_ppi\n");
            std::printf("vm86pid=%lx d_flags=%lx dataptr=%lx\n", static_cast<unsigned long>(vm->task_id),
                        static_cast<unsigned long>(flags), static_cast<unsigned long>(arg));
            std::printf("ppistruct:ppi_magic=%lx (%x) ppi_func=%x ppi_data=%x\n",
                        static_cast<unsigned long>(block.ppi.ppi_magic), PPI_MAGIC, block.ppi.ppi_func,
                        block.ppi.ppi_data);
        }
        // Unlike DINIT, this command exists only to attach a real display, so the information
        // block and the function's name are both required.
        if (block.config_addr == 0 || block.ppi.ppi_magic != PPI_MAGIC || block.ppi.ppi_func == 0)
            err = EINVAL;
        else if (copyin(block.config_addr, &config, sizeof config))
            err = EFAULT;
        else if (vdsp_adapter* a = vdsp_adapter_of(vm))
            err = attach_real_display(a, block.ppi, 10, &config, block.config_addr);
        else
            err = ENXIO;
        if (_M_vdsp_debug && !err)
            std::printf("kdtype=%x disptype=%x montype=%x\n", config.kdtype, config.disptype, config.montype);
        break;
    }
    case VDSP_GRAPHICS_NOSUSPEND:
    case VDSP_GRAPHICS_SUSPEND: {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        if (cmd == VDSP_GRAPHICS_NOSUSPEND)
            vm->vm86_flags |= VM86F_GRAPHICS_RUN;
        else
            vm->vm86_flags &= ~VM86F_GRAPHICS_RUN;
        _M_klvunlock(vm->vm86lock, pl);
        break;
    }
    default:
        err = EINVAL;
    }
    // The commands in the switch leave it with break, not return, so that the reference from
    // entry_vm is given back here.
    _vxdi_release_vm86p(vm);
    if (!err)
        *rval = 1;
    return err;
}

void _M_dirty_init(vm86p* vm)
{
    // Both the VM's start and a late DINIT may call this; the stored handle keeps the same window
    // from being tracked twice.
    if (!vm->v_vidmodbit)
        vm->v_vidmodbit = _M_modbit_track(vm, TRACKED_START, TRACKED_LEN);
    if (vm->v_dspvirtbase != 0 && !vm->v_virtmodbit)
        vm->v_virtmodbit = _M_modbit_track(vm, vm->v_dspvirtbase, TRACKED_LEN);
    if (flags_of(vm) & VM86F_DSPTRACK)
        start_timers(vm);
}

void vdsp_tracking(vm86p* vm, bool on)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (on) {
        vm->vm86_flags |= VM86F_DSPTRACK;
        if (!vm->display_hook)
            vm->display_hook = change_check;
    } else {
        // The timers are not cancelled but see the flag and stop. If tracking comes back on before
        // they expire, their ids are still set and the running chains simply go on.
        vm->vm86_flags &= ~VM86F_DSPTRACK;
    }
    _M_klvunlock(vm->vm86lock, pl);
    if (on)
        start_timers(vm);
}

void _M_vdsp_request(vm86p* vm)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    // The hook is copied under the lock and called without it, because the change check takes
    // vm86lock itself.
    void (*hook)(vm86p*, int) = vm->display_hook;
    _M_klvunlock(vm->vm86lock, pl);
    if (hook)
        hook(vm, VDSP_CHK_RETURN);
}

void _M_vdsp_check(vm86p* vm, int reason) { change_check(vm, reason); }

// While the VM holds the real screen its VGA ports reach the adapter directly.
void _M_vega_ports(vm86p* vm, int flag)
{
    (void)klv_vmiobmap_for(vm, 0x3B0, 0x3DF, flag ? 1 : 0);
}
