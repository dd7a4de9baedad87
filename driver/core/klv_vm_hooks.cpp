// The VM record behind vm_hooks: request bits, state and mode words, the VM
// lock, the arena, the callout service, guest memory and fault hand-over.
#include "driver/core/klv_vm_hooks.h"

#include "driver/core/klv_f86.h"
#include "driver/core/klv_lock.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"

#include <algorithm>
#include <cstring>
#include <new>

void (*_M_timer_event)(vm86p* vm);
int (*klv_host_signal)(const char* name);
void (*klv_leds_notice)(vm86p* vm);
void (*klv_sound_hook)(vm86p* vm);

vm86p_hooks::~vm86p_hooks() { cancel_callouts(); }

std::uint32_t vm86p_hooks::irbits() const { return __atomic_load_n(&vm_->irbits, __ATOMIC_SEQ_CST); }
void vm86p_hooks::irbits_or(std::uint32_t bits) { _M_atomic_orui(&vm_->irbits, bits); }
void vm86p_hooks::irbits_and(std::uint32_t mask) { _M_atomic_andui(&vm_->irbits, mask); }

std::uint32_t vm86p_hooks::v_flags() const { return vm_->v_flags; }
int vm86p_hooks::v_state() const { return vm_->v_state; }
void vm86p_hooks::set_v_state(int state) { vm_->v_state = static_cast<std::int8_t>(state); }
bool vm86p_hooks::v_on_proc() const { return vm_->v_on_proc != 0; }
std::uint32_t vm86p_hooks::v_modeflags() const { return vm_->v_modeflags; }
bool vm86p_hooks::guest_paging() const { return (vm_->v_wincr0 & 0x80000000u) != 0; }
bool vm86p_hooks::uses_fpu() const { return (vm_->cpu_flags & VMCPU_FPU) != 0; }

void vm86p_hooks::wakeup() { _M_klvcv_wakeup(vm_->cv[CV_START]); }
bool vm86p_hooks::has_thread() const { return vm_->vm_lwp != nullptr; }
void vm86p_hooks::post_event() { vki_post_event(vm_); }

void vm86p_hooks::lock() { saved_pl_ = _M_klvlock(vm_->vm86lock, plhi); }
void vm86p_hooks::unlock()
{
    pl_t pl = saved_pl_;
    saved_pl_ = plbase;
    _M_klvunlock(vm_->vm86lock, pl);
}

namespace {
// A carving with a device exit function keeps the function ahead of the
// device's memory; the arena's exit entry runs it with the devices' view.
struct device_exit {
    vm_exit_fn_t fn;
    void* pad;
};
static_assert(sizeof(device_exit) % alignof(void*) == 0);

void run_device_exit(vm86p* vm, void* mem)
{
    auto* e = static_cast<device_exit*>(mem);
    if (e->fn && vm->hooks)
        e->fn(vm->hooks, e + 1);
}
} // namespace

void* vm86p_hooks::getmem(std::size_t size, vm_exit_fn_t exit_fn)
{
    if (size == 0 || size > VMPAGE_SPACE)
        return nullptr;
    if (!exit_fn)
        return _vxdi_getmem(vm_, static_cast<int>(size), nullptr);
    void* mem = _vxdi_getmem(vm_, static_cast<int>(size + sizeof(device_exit)), run_device_exit);
    if (!mem)
        return nullptr;
    auto* e = static_cast<device_exit*>(mem);
    e->fn = exit_fn;
    e->pad = nullptr;
    return e + 1;
}

// ---- callouts ------------------------------------------------------------------

void vm86p_hooks::fire(void* arg)
{
    auto* c = static_cast<callout*>(arg);
    vm86p_hooks* h = c->hooks;
    // Still on the pending list while it runs: whoever cancels it (the
    // record going away) waits in the host's untimeout until it has returned.
    c->fn(h);
    h->fired(c);
    delete c;
}

void vm86p_hooks::fired(callout* c)
{
    std::lock_guard<std::mutex> g(callouts_mtx_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), c), pending_.end());
}

std::uint32_t vm86p_hooks::timeout(vm_timeout_fn fn, std::uint32_t ticks)
{
    if (!fn)
        return 0;
    auto* c = new (std::nothrow) callout{this, fn, 0};
    if (!c)
        return 0;
    // Held across the host's timeout so that a callout firing at once finds
    // itself on the list.
    std::lock_guard<std::mutex> g(callouts_mtx_);
    toid_t id = ::timeout(fire, c, static_cast<long>(std::max<std::uint32_t>(ticks, 1)));
    if (id == 0) {
        delete c;
        return 0;
    }
    c->id = id;
    pending_.push_back(c);
    return id;
}

void vm86p_hooks::untimeout(std::uint32_t id)
{
    if (id == 0)
        return;
    callout* c = nullptr;
    {
        std::lock_guard<std::mutex> g(callouts_mtx_);
        auto it = std::find_if(pending_.begin(), pending_.end(), [id](callout* p) { return p->id == id; });
        if (it == pending_.end())
            return;
        c = *it;
        pending_.erase(it);
    }
    // -1: the callout is running (the host waits for it unless this is the
    // callout itself) and frees its record when it returns.
    if (::untimeout(id) >= 0)
        delete c;
}

void vm86p_hooks::cancel_callouts()
{
    for (;;) {
        toid_t id;
        {
            std::lock_guard<std::mutex> g(callouts_mtx_);
            if (pending_.empty())
                return;
            id = pending_.front()->id;
        }
        untimeout(id);
    }
}

std::uint32_t vm86p_hooks::lbolt() const { return static_cast<std::uint32_t>(::lbolt()); }

void vm86p_hooks::timer_event()
{
    if (_M_timer_event)
        _M_timer_event(vm_);
}

// ---- guest memory and faults -----------------------------------------------------

bool vm86p_hooks::guest_read(std::uint32_t linear, void* dst, std::size_t len)
{
    return klv_vm_linear_read(vm_, linear, dst, len);
}

bool vm86p_hooks::guest_write(std::uint32_t linear, const void* src, std::size_t len)
{
    return klv_vm_linear_write(vm_, linear, src, len);
}

int vm86p_hooks::gate_a20(bool on) { return _M_vm86_gatea20(vm_, on ? 1 : 0); }

bool vm86p_hooks::image_read(std::uint32_t off, void* dst, std::size_t len) { return klv_vm_read(vm_, off, dst, len); }

bool vm86p_hooks::image_write(std::uint32_t off, const void* src, std::size_t len)
{
    return klv_vm_write(vm_, off, src, len);
}

std::uint32_t vm86p_hooks::ems_size() const { return vm_->memimg[MEMIMG_EMS_SIZE]; }

bool vm86p_hooks::map_ems_frame(std::uint32_t frame, std::uint16_t page) { return _M_ems_map_frame(vm_, frame, page); }

// ---- the keyboard's side ------------------------------------------------------

void vm86p_hooks::kbd_lock() { kbd_pl_ = _M_klvlock(vm_->vkbdlock, plstr); }
void vm86p_hooks::kbd_unlock()
{
    pl_t pl = kbd_pl_;
    kbd_pl_ = plbase;
    _M_klvunlock(vm_->vkbdlock, pl);
}
bool vm86p_hooks::kbd_sleep()
{
    pl_t pl = kbd_pl_;
    bool interrupted = _M_klvcv_wait_sig(vm_->kbd_cv, vm_->vkbdlock) != 0;
    kbd_pl_ = pl;
    return interrupted;
}
void vm86p_hooks::kbd_wakeup() { _M_klvcv_wakeup(vm_->kbd_cv); }
bool vm86p_hooks::hold() { return _M_tryref_vm86p(vm_); }
void vm86p_hooks::release() { _M_release_vm86p(vm_); }
bool vm86p_hooks::enhanced_mode() const { return (vm_->vm86_flags & VM86F_ENHANCED) != 0; }
void vm86p_hooks::reset_key() { _M_klvResetKey(vm_); }
void vm86p_hooks::leds_changed()
{
    if (_M_f86_sendsvr(vm_, 2) != 1 && klv_leds_notice)
        klv_leds_notice(vm_);
}
void vm86p_hooks::sound_changed()
{
    if (klv_sound_hook) {
        klv_sound_hook(vm_);
        _M_f86_resched();
    }
}
std::uint16_t vm86p_hooks::code_page() const { return vm_->code_page; }

int vm86p_hooks::signal_process(void* process, const char* name)
{
    int sig = klv_host_signal ? klv_host_signal(name) : -1;
    if (sig <= 0)
        return EINVAL;
    if (process)
        return proc_signal(static_cast<proc_t*>(process), sig);
    // The server's reference may be replaced under the VM lock: signal under it.
    pl_t pl = _M_klvlock(vm_->vm86lock, plhi);
    int err = vm_->server ? proc_signal(vm_->server, sig) : ESRCH;
    _M_klvunlock(vm_->vm86lock, pl);
    return err;
}
void* vm86p_hooks::hold_caller() { return proc_ref(); }
void vm86p_hooks::drop_process(void* process) { proc_unref(static_cast<proc_t*>(process)); }

std::uint32_t vm86p_hooks::vm_timeout(vm_timeout_fn fn, std::uint32_t ms)
{
    // The per-VM table takes the VM lock itself.
    pl_t pl = saved_pl_;
    unlock();
    std::uint32_t id = klv_vm_timeout(vm_, [this, fn](std::uint32_t) { fn(this); }, 0,
                                      static_cast<std::int32_t>(ms), v86::CO_TIMED);
    lock();
    saved_pl_ = pl;
    return id;
}

void vm86p_hooks::vm_untimeout(std::uint32_t id)
{
    pl_t pl = saved_pl_;
    unlock();
    klv_vm_untimeout(vm_, id);
    lock();
    saved_pl_ = pl;
}

bool vm86p_hooks::mouse_sleep()
{
    pl_t pl = saved_pl_;
    bool interrupted = _M_klvcv_wait_sig(vm_->cv[CV_MOUSE], vm_->vm86lock) != 0;
    saved_pl_ = pl;
    return interrupted;
}

void vm86p_hooks::mouse_wakeup() { _M_klvcv_wakeup(vm_->cv[CV_MOUSE]); }

void vm86p_hooks::win_page_fault(std::uint32_t linear, bool write, bool user)
{
    // With the guest's paging on, its own tables say which fault the
    // access meets.
    if (vm_->v_modeflags & VMF_WINPAGING) {
        (void)_M_vpg_pgflt_to_win(vm_, linear, 1, write ? 1 : 0, user ? 0 : 1);
        return;
    }
    // The guest's Windows takes the fault from the monitor: its CR2 and error
    // code, and the request bit the return-to-user check acts on.
    vm_->v_wincr2 = linear;
    vm_->v_pferr = (write ? 0x2u : 0u) | (user ? 0x4u : 0u);
    _M_atomic_orui(&vm_->irbits, IR_PGFAULT);
}

void vm86p_hooks::deliver_trap(int trap)
{
    if (_M_deliver_fault)
        _M_deliver_fault(vm_, trap, 0);
}

void vm86p_hooks::cmn_err(int level, const char* text) { ::cmn_err(level, "%s", text); }

vm_devfields& vm86p_hooks::dev() { return vm_->dev; }

// ---- the record's adapter --------------------------------------------------------

bool klv_attach_vm_hooks(vm86p* vm)
{
    void* mem = _vxdi_getmem(vm, sizeof(vm86p_hooks), nullptr);
    if (!mem)
        return false;
    vm->hooks = new (mem) vm86p_hooks(vm);
    return true;
}

void klv_detach_vm_hooks(vm86p* vm)
{
    if (!vm->hooks)
        return;
    static_cast<vm86p_hooks*>(vm->hooks)->~vm86p_hooks();
    vm->hooks = nullptr;
}

vm_hooks* _vxdi_vm_hooks(vm86p* vm) { return vm ? vm->hooks : nullptr; }
