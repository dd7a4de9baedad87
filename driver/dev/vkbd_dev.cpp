// The keyboard devices /dev/vkbd/vkbdN: the device table, the entry points
// the node's wrapper calls with the index N, the DINIT that builds a VM's
// controller, the writer of scan codes, and the special-key filter that turns
// the prefix key, Ctrl+Alt+Del and the hot key into signals.
#include "driver/dev/vkbd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

// Ties a device index to the keyboard record of one VM and feeds scan codes into it. An entry is
// opened, then DINIT builds the record and publishes it in the table. After that, writes queue
// their bytes through vkbd_queue_locked, while bytes given to _M_vkbd_physintr pass the filter in
// sep_locked first if one is configured. The table is guarded by dev_mtx, the record by the VM's
// keyboard lock. When the VM exits, _M_vkbd_vpiexit detaches the entry and wakes sleeping writers.
int _M_vkbd_devices = 0;
void (*_M_vkbd_hangup_hook)(void* feed);

namespace {

// _M_writeVirtKbd takes this lock while holding the keyboard lock, so the reverse nesting could
// deadlock: let go of dev_mtx before taking a keyboard lock.
std::mutex dev_mtx; // the device table and its entries
std::vector<vkbd_dev> devices;
bool have_table = false;

bool valid(int index) { return have_table && index >= 0 && index < static_cast<int>(devices.size()); }

// Modifier bits of sep_mods.
constexpr std::uint32_t M_LSHIFT = 0x1, M_RSHIFT = 0x2, M_LCTRL = 0x4, M_RCTRL = 0x8, M_LALT = 0x10,
                        M_RALT = 0x20, M_E0LSHIFT = 0x40, M_E0RSHIFT = 0x80;

// Expects the code without its release bit. Keyboards send shift codes after 0xE0 around some
// extended keys, so these get bits of their own and do not disturb the state of the real shift
// keys.
std::uint32_t modifier_bit(std::uint8_t code, bool e0) {
    switch (code) {
    case 0x1D: return e0 ? M_RCTRL : M_LCTRL;
    case 0x2A: return e0 ? M_E0LSHIFT : M_LSHIFT;
    case 0x36: return e0 ? M_E0RSHIFT : M_RSHIFT;
    case 0x38: return e0 ? M_RALT : M_LALT;
    default: return 0;
    }
}

// The prefix is Esc with the left Ctrl. KBF_FILTER is not set here, unlike in filter_from, so
// _M_vkbd_physintr sends its bytes past the filter.
void filter_defaults(vkbd_record* k) {
    k->sep_cfg = 0;
    k->sep_key1 = 0x01; // Esc
    k->sep_mask1 = M_LCTRL;
    k->sep_key2 = 0;
    k->sep_mask2 = 0;
}

void filter_from(vkbd_record* k, const kbd_config& c) {
    k->sep_cfg = c.sep_cfg;
    k->sep_mask1 = c.sep_mask1;
    k->sep_mask2 = c.sep_mask2;
    k->sep_key1 = c.sep_key1;
    k->sep_key2 = c.sep_key2;
    k->kbd_type = c.kbd_type;
    k->config = c;
    __atomic_or_fetch(&k->kbd_flags, KBF_FILTER, __ATOMIC_SEQ_CST);
}

void filter_reset(vkbd_record* k) {
    k->sep_mods = 0;
    k->sep_state = 0;
    k->sep_seen = 0;
    k->sep_e0 = 0;
}

// The block and its configuration as a DINIT or 0xAF20 hands them over.
struct dinit_args {
    dinit_block block{};
    kbd_config config{};
    bool have_config = false;
};

int copy_args(user_memory& mem, std::uint64_t arg, dinit_args* a) {
    if (int e = dinit_copyin(mem, arg, &a->block))
        return e;
    if (a->block.config_addr != 0) {
        if (!mem.copyin(a->block.config_addr, &a->config, sizeof a->config))
            return EFAULT;
        a->have_config = true;
    }
    return 0;
}

// A real keyboard named by the block: 0 with *fn set (null: none), EINVAL,
// or EACCES when it will not be attached to this keyboard.
int real_keyboard(const dinit_args& a, bool need, ppi_fn* fn) {
    *fn = nullptr;
    bool present = false;
    if (int e = dinit_ppi(a.block, &present))
        return e;
    if (!present)
        return need ? EINVAL : 0;
    // The configuration is handed to the keyboard function when it is attached, so a real keyboard
    // without one is refused.
    if (!a.have_config)
        return EINVAL;
    ppi_fn f = ppi_lookup(a.block.ppi.ppi_func);
    if (f == nullptr)
        return EINVAL;
    if (f(a.block.ppi.ppi_data, KPPI_MAY_ATTACH, nullptr, nullptr) != 1)
        return EACCES;
    *fn = f;
    return 0;
}

int vkbd_dinit(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg, int index) {
    dinit_args a;
    if (int e = copy_args(mem, arg, &a))
        return e;
    ppi_fn fn = nullptr;
    if (int e = real_keyboard(a, false, &fn))
        return e;
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, a.block.task_id, ESRCH, &vm))
        return e;
    session_ref rel(sessions, vm);

    // One keyboard per VM: a second would chain a second EOI callback on line 1.
    static std::mutex binds;
    // Held from the test of kbd_vptr until it is set at the end, so two DINITs for one VM cannot
    // both find it null.
    std::lock_guard<std::mutex> g(binds);
    if (vm->dev().kbd_vptr != nullptr)
        return EBUSY;
    vkbd_record* k = _M_getvkbd(vm);
    if (k == nullptr)
        return ENOMEM;
    vm->kbd_lock();
    k->kbd_index = static_cast<std::uint32_t>(index);
    filter_reset(k);
    if (a.have_config)
        filter_from(k, a.config);
    else
        filter_defaults(k);
    vm->kbd_unlock();

    vpistr* v = _vxdi_alloc_vpistr(vm);
    if (v == nullptr)
        return ENOMEM;
    // vkbd_set_kbd_ppi recognises the keyboard by this handler before it casts state to a
    // vkbd_record.
    v->handler = _M_virkbd;
    v->flags = VPI_KIND_KEYBOARD;
    v->vm = vm;
    v->state = k;
    v->aux = &k->speaker;
    k->kbd_vpi = v;
    if (fn != nullptr) {
        k->ppi_func = fn;
        k->ppi_data = a.block.ppi.ppi_data;
        if (fn(k->ppi_data, KPPI_ATTACH, v, &k->config) == 0) {
            k->ppi_func = nullptr;
            return ENOENT;
        }
    }
    const io_range ports{0x60, 0x64, v};
    if (_vxdi_add_vpi(vm, &ports) == nullptr)
        return ENFILE;
    // The handle this gives is what raise_line and lower_line drive, and _M_eoi_kbd reopens the
    // latch after an interrupt.
    const irq_conn eoi{_M_eoi_kbd, k, nullptr, IRQF_EOI};
    vpistr* handle = _vxdi_connect_irq(1, vm, &eoi);
    if (handle == nullptr)
        return EXDEV;
    k->kbd_irq = handle;
    {
        std::lock_guard<std::mutex> d(dev_mtx);
        // The table was unlocked during the build, so the index is tested again. The record is
        // published only now, with its ports and interrupt in place, so a writer does not find it
        // half built.
        if (!valid(index))
            return ENOENT;
        devices[index].record = k;
        devices[index].flags |= KDEV_BOUND;
    }
    k->kbd_bound = KDEV_BOUND;
    vm->dev().kbd_vptr = v;
    return 0;
}

int vkbd_set_kbd_ppi(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg) {
    dinit_args a;
    if (int e = copy_args(mem, arg, &a))
        return e;
    ppi_fn fn = nullptr;
    if (int e = real_keyboard(a, true, &fn))
        return e;
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, a.block.task_id, ESRCH, &vm))
        return e;
    int err = 0;
    // Finds the keyboard through the VM's handler for port 0x60, so the VM named by the task id is
    // the one changed, whatever record the device index has.
    io_range* r = _M_get_dfunc(vm, 0x60);
    vpistr* v = r != nullptr ? r->device : nullptr;
    if (v == nullptr || v->handler != _M_virkbd || v->state == nullptr) {
        err = ESRCH;
    } else {
        auto* k = static_cast<vkbd_record*>(v->state);
        vm->kbd_lock();
        filter_from(k, a.config);
        filter_reset(k);
        // The old hot-key owner is remembered here and dropped after the unlock.
        void* old = k->hot_on ? k->hot_owner : nullptr;
        k->hot_on = a.block.flags & DINIT_KBD_HOTKEY;
        k->hot_owner = k->hot_on ? vm->hold_caller() : nullptr;
        k->ppi_func = fn;
        k->ppi_data = a.block.ppi.ppi_data;
        vm->kbd_unlock();
        if (old != nullptr)
            vm->drop_process(old);
        // Points to a local copy that ends with this call, unlike &k->config at KPPI_ATTACH, so
        // the function must copy what it wants to keep.
        if (fn(a.block.ppi.ppi_data, KPPI_REATTACH, v, &a.config) == 0)
            err = ENOENT;
    }
    sessions.release(vm);
    return err;
}

// The entry's bound record, or an errno.
int bound_record(int index, vkbd_record** out) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(index))
        return ENOENT;
    const vkbd_dev& d = devices[index];
    if (!(d.flags & KDEV_OPEN))
        return EBADF;
    if (!(d.flags & KDEV_BOUND) || d.record == nullptr)
        return EACCES;
    *out = d.record;
    return 0;
}

int call_real(vkbd_record* k, int code) {
    return k->ppi_func ? k->ppi_func(k->ppi_data, code, k->kbd_vpi, nullptr) : _M_virtual_kb_ppi(k, code);
}

int vkbd_codepage(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg) {
    kbd_codepage_req r{};
    if (!mem.copyin(arg, &r, sizeof r))
        return EFAULT;
    vm_hooks* vm = nullptr;
    // The VM comes from the task id in the request, so this also works on a device that has no
    // record yet.
    if (int e = dinit_find_vm(sessions, caller, r.task_id, ESRCH, &vm))
        return e;
    r.code_page = vm->code_page();
    sessions.release(vm);
    return mem.copyout(arg, &r, sizeof r) ? 0 : EFAULT;
}

void send_signal(vkbd_record* k, void* process, const char* name) {
    if (int e = k->vm->signal_process(process, name)) {
        (void)e; // the process is gone: nobody is left to tell
    }
}

// Gives the guest the prefix key that was withheld from it. With sep_seen 0x01, state 2 (released)
// queues 0x01 and 0x81; state 1 (still down) queues 0x01, and the release passes through later by
// itself.
void replay_prefix(vkbd_record* k, std::uint32_t old_state) {
    vkbd_queue_locked(k, k->sep_seen);
    if (old_state == 2)
        vkbd_queue_locked(k, static_cast<std::uint8_t>(k->sep_seen | 0x80));
}

// Queues the releases of the modifiers in mods, so that none stays down for the guest. Mods 0x18,
// right Ctrl and left Alt, queue 0xE0 0x9D 0xB8. Callers that need sep_mods cleared do it
// themselves.
void break_shifts_locked(vkbd_record* k, std::uint32_t mods) {
    struct brk {
        std::uint32_t bit;
        bool e0;
        std::uint8_t code;
    };
    static constexpr brk order[] = {
        {M_LSHIFT, false, 0xAA}, {M_E0LSHIFT, true, 0xAA}, {M_RSHIFT, false, 0xB6}, {M_E0RSHIFT, true, 0xB6},
        {M_LCTRL, false, 0x9D},  {M_RCTRL, true, 0x9D},    {M_LALT, false, 0xB8},   {M_RALT, true, 0xB8},
    };
    for (const brk& b : order)
        if (mods & b.bit) {
            if (b.e0)
                vkbd_queue_locked(k, 0xE0);
            vkbd_queue_locked(k, b.code);
        }
}

// The filter with the keyboard lock held.
int sep_locked(vkbd_record* k, std::uint8_t byte, bool hot_allowed) {
    // The prefix is kept back and reported as swallowed, because the next byte decides its fate:
    // pass queues it in front of the key, swallow drops it with the key.
    if (byte == 0xE0) {
        k->sep_e0 = 0xE0;
        return 1;
    }
    const std::uint8_t code = byte & 0x7F;
    const bool brk = (byte & 0x80) != 0;
    auto swallow = [k] {
        k->sep_e0 = 0; // the prefix of a swallowed key goes with it
        return 1;
    };
    auto pass = [k] {
        if (k->sep_e0) {
            vkbd_queue_locked(k, 0xE0);
            k->sep_e0 = 0;
        }
        return 0;
    };
    // Modifiers go to the guest even between a prefix key and its command, and they leave
    // sep_state alone.
    if (std::uint32_t bit = modifier_bit(code, k->sep_e0 != 0)) {
        if (brk)
            k->sep_mods &= ~bit;
        else
            k->sep_mods |= bit;
        return pass();
    }
    if (k->hot_on && hot_allowed && code == k->hot_key) {
        // Right-hand modifiers are folded into the left ones, so either side matches: right Ctrl
        // and left Alt, 0x18, become 0x14. Bit 0x100 marks an extended key, so the same
        // combination after 0xE0 compares as 0x114.
        std::uint32_t m = k->sep_mods;
        if (m & M_RSHIFT)
            m = (m & ~M_RSHIFT) | M_LSHIFT;
        if (m & M_RCTRL)
            m = (m & ~M_RCTRL) | M_LCTRL;
        if (m & M_RALT)
            m = (m & ~M_RALT) | M_LALT;
        if (k->sep_e0 == 0xE0)
            m |= 0x100;
        // The match is exact, so one more modifier defeats it. The guest then gets releases for
        // the modifiers it saw pressed, and sep_mods starts empty.
        if (m == k->hot_mods && !brk) {
            k->sep_e0 = 0;
            break_shifts_locked(k, k->sep_mods);
            k->sep_mods = 0;
            send_signal(k, k->hot_owner, "SIGEMT");
            return 1;
        }
    }
    // sep_state is 1 while the prefix key is down and 2 once it is released; the next press of
    // another non-modifier key is the command.
    if (k->sep_state != 0) {
        const std::uint32_t old = k->sep_state;
        if (code == k->sep_seen) {
            if (brk) {
                k->sep_state = 2;
                return swallow();
            }
            // Pressing the prefix key a second time sends that press to the guest, so the guest
            // can still be given the key itself.
            if (old == 2) {
                k->sep_state = 0;
                return pass();
            }
            return swallow(); // key repeat of the prefix
        }
        if (brk)
            return pass();
        k->sep_state = 0;
        // A command needs a Ctrl key still held, whatever mask the prefix used. Otherwise both
        // keys belong to the guest, the prefix first.
        if ((k->sep_mods & (M_LCTRL | M_RCTRL)) == 0) {
            replay_prefix(k, old);
            return pass();
        }
        const char* sig = nullptr;
        switch (code) {
        case 0x13: sig = "SIGEMT"; break;  // R
        case 0x16: sig = "SIGFPE"; break;  // U
        case 0x21: sig = "SIGIOT"; break;  // F
        case 0x25: sig = "SIGTERM"; break; // K
        case 0x2C: sig = "SIGTSTP"; break; // Z
        default: break;
        }
        if (sig == nullptr) {
            replay_prefix(k, old);
            return pass();
        }
        send_signal(k, nullptr, sig);
        // After F and Z the guest sees its modifiers released; after R, U and K they stay recorded
        // as held.
        if (code == 0x21 || code == 0x2C) {
            break_shifts_locked(k, k->sep_mods);
            k->sep_mods = 0;
        }
        return swallow();
    }
    // The whole byte is compared, release bit included, and the modifiers must match exactly: with
    // sep_mask1 at 0x04, left Ctrl together with a shift key does not count.
    if ((byte == k->sep_key1 && k->sep_mods == k->sep_mask1) || (byte == k->sep_key2 && k->sep_mods == k->sep_mask2)) {
        k->sep_state = 1;
        k->sep_seen = byte;
        return swallow();
    }
    // Either Ctrl with either Alt will do, and 0x53 is Del on the keypad or, after 0xE0, the
    // separate key. In enhanced mode the combination goes to the guest instead.
    if (byte == 0x53 && (k->sep_mods & (M_LCTRL | M_RCTRL)) && (k->sep_mods & (M_LALT | M_RALT)) &&
        !k->vm->enhanced_mode()) {
        send_signal(k, nullptr, "SIGTERM");
        return swallow();
    }
    return pass();
}

} // namespace

void _M_vkbdinit() {
    std::lock_guard<std::mutex> g(dev_mtx);
    // _M_vkbd_devices must be set before this runs; zero or less gives an empty table in which no
    // index is valid.
    devices.assign(static_cast<std::size_t>(_M_vkbd_devices > 0 ? _M_vkbd_devices : 0), vkbd_dev{});
    have_table = true;
}

void _M_vkbd_fini() {
    std::lock_guard<std::mutex> g(dev_mtx);
    devices.clear();
    have_table = false;
}

int _M_openVirtKbd(int index) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(index))
        return ENOENT;
    vkbd_dev& d = devices[index];
    if ((d.flags & KDEV_OPEN) || d.record != nullptr)
        return EACCES;
    d.flags = (d.flags | KDEV_OPEN) & ~KDEV_BOUND;
    return 0;
}

int _M_closeVirtKbd(int index) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(index))
        return ENOENT;
    // Detaches the entry only. The VM's kbd_vptr is not cleared here, and while it is set another
    // DINIT for that VM gets EBUSY. The feed pointer stays too.
    devices[index].flags = 0;
    devices[index].record = nullptr;
    return 0;
}

int _M_ioctlVirtKbd(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                    std::uint64_t arg, int index, std::int64_t* rval) {
    {
        // Let go before the command runs, because the handlers lock dev_mtx themselves and a
        // std::mutex cannot be taken twice.
        std::lock_guard<std::mutex> g(dev_mtx);
        if (!valid(index))
            return ENOENT;
        if (!(devices[index].flags & KDEV_OPEN))
            return EBADF;
    }
    int err = 0;
    switch (cmd) {
    case DINIT: {
        {
            std::lock_guard<std::mutex> g(dev_mtx);
            if (devices[index].flags & KDEV_BOUND)
                return EBUSY;
        }
        err = vkbd_dinit(caller, mem, sessions, arg, index);
        break;
    }
    case KBD_CODEPAGE_IOC:
        err = vkbd_codepage(caller, mem, sessions, arg);
        break;
    case KBD_NOWAIT_IOC:
    case QIOC_GETLED:
    case KBD_IOC1C:
    case KBD_IOC1D:
    case DIOC_ATTACH:
    case KBD_TONE_IOC: {
        vkbd_record* k = nullptr;
        if ((err = bound_record(index, &k)) != 0)
            return err;
        if (cmd == KBD_NOWAIT_IOC) {
            __atomic_or_fetch(&k->kbd_flags, KBF_NOWAIT, __ATOMIC_SEQ_CST);
        } else if (cmd == QIOC_GETLED) {
            std::uint32_t leds = k->kbd_leds;
            err = mem.copyout(arg, &leds, sizeof leds) ? 0 : EIO;
        } else if (cmd == KBD_TONE_IOC) {
            k->vm->lock();
            // The speaker sounds only with bits 0 and 1 of port 0x61 both set; otherwise the tone
            // is reported as 0.
            std::uint32_t tone = (k->kbd_portb & 0x03) == 0x03 ? k->speaker.tone : 0;
            k->vm->unlock();
            err = mem.copyout(arg, &tone, sizeof tone) ? 0 : EIO;
        } else if (cmd == DIOC_ATTACH) {
            err = vkbd_set_kbd_ppi(caller, mem, sessions, arg);
        } else {
            err = call_real(k, cmd == KBD_IOC1C ? KPPI_IOC1C : KPPI_IOC1D) == 0 ? ENOENT : 0;
        }
        break;
    }
    default:
        return EINVAL;
    }
    if (err == 0)
        *rval = 1;
    return err;
}

vkbd_record* vkbd_hold_record(int index) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(index))
        return nullptr;
    vkbd_record* k = devices[index].record;
    // The hold is taken under dev_mtx, which _M_vkbd_vpiexit needs to detach the record; unlocking
    // first would let the record go in between. A null result leaves nothing to release.
    if (k == nullptr || !(devices[index].flags & KDEV_BOUND) || !k->vm->hold())
        return nullptr;
    return k;
}

std::uint32_t vkbd_dev_flags(int index, std::uint32_t set, std::uint32_t clear) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(index))
        return 0;
    std::uint32_t old = devices[index].flags;
    devices[index].flags = (old | set) & ~clear;
    return old;
}

void* vkbd_dev_feed(int index) {
    std::lock_guard<std::mutex> g(dev_mtx);
    return valid(index) ? devices[index].feed : nullptr;
}

void vkbd_dev_set_feed(int index, void* feed) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (valid(index))
        devices[index].feed = feed;
}

int _M_writeVirtKbd(int index, user_memory& mem, std::uint64_t addr, std::uint64_t len, std::uint64_t* done) {
    *done = 0;
    vkbd_record* k = nullptr;
    {
        std::lock_guard<std::mutex> g(dev_mtx);
        if (!valid(index))
            return ENOENT;
        const vkbd_dev& d = devices[index];
        if (!(d.flags & KDEV_OPEN) || !(d.flags & KDEV_BOUND) || d.record == nullptr)
            return EBADF;
        k = d.record;
        // The writer may sleep: the VM record stays until it is done.
        if (!k->vm->hold())
            return EIO;
    }
    vm_hooks* vm = k->vm;
    int err = 0;
    // Outlives the chunk, so an 0xE0 at the end of one is still known at the start of the next.
    std::uint8_t prev = 0;
    std::uint8_t chunk[256];
    while (err == 0 && *done < len) {
        // A write of 600 bytes goes in chunks of 256, 256 and 88, copied in before the keyboard
        // lock is taken.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, len - *done));
        if (!mem.copyin(addr + *done, chunk, n)) {
            err = EFAULT;
            break;
        }
        vm->kbd_lock();
        for (std::size_t i = 0; i < n; ++i) {
            std::uint8_t b = chunk[i];
            // Tested first, because queueing returns 1 for an exiting VM and the discarded byte
            // would count as written.
            if (__atomic_load_n(&k->kbd_flags, __ATOMIC_SEQ_CST) & KBF_EXITING) {
                err = EIO;
                break;
            }
            if (vkbd_queue_locked(k, b) == 1) {
                prev = b;
                ++*done;
                continue;
            }
            if (k->kbd_flags & KBF_NOWAIT) {
                err = EIO;
                break;
            }
            // Set under the same lock as the failed attempt, so a wakeup cannot slip in before the
            // sleep. A read that empties the ring clears it, as does command 0xF4; the loop sleeps
            // again after a wakeup that did neither.
            __atomic_or_fetch(&k->kbd_flags, KBF_WRITER, __ATOMIC_SEQ_CST);
            bool interrupted = false;
            while ((__atomic_load_n(&k->kbd_flags, __ATOMIC_SEQ_CST) & (KBF_WRITER | KBF_EXITING)) == KBF_WRITER)
                if ((interrupted = vm->kbd_sleep()))
                    break;
            if (interrupted) {
                err = EINTR;
                break;
            }
            if (k->kbd_flags & KBF_EXITING) {
                err = EIO;
                break;
            }
            {
                // While this writer slept the device may have been closed or given another record,
                // and the rest of the bytes must then not go to k.
                std::lock_guard<std::mutex> g(dev_mtx);
                if (!valid(index) || devices[index].record != k)
                    err = EBADF;
            }
            if (err)
                break;
            // The failed attempt discarded the held prefix together with b, so it is queued again.
            // It was counted in *done the first time and is not counted twice.
            if (prev == 0xE0)
                vkbd_queue_locked(k, 0xE0);
            if (vkbd_queue_locked(k, b) != 1) {
                err = EIO;
                break;
            }
            prev = b;
            ++*done;
        }
        vm->kbd_unlock();
    }
    // Balances the hold taken above. Errors in the loop break out instead of returning, so that
    // the unlock and this release are reached.
    vm->release();
    return err;
}

void _M_vkbd_vpiexit(vm_hooks* vm) {
    void* feed = nullptr;
    void* owner = nullptr;
    vkbd_record* rec = nullptr;
    {
        std::lock_guard<std::mutex> g(dev_mtx);
        // A VM has at most one keyboard, so the search ends at the first match. What is needed
        // later is copied out, because the keyboard lock and the hook must come after dev_mtx is
        // dropped.
        for (vkbd_dev& d : devices) {
            if (d.record == nullptr || d.record->vm != vm)
                continue;
            rec = d.record;
            d.flags = 0;
            d.record = nullptr;
            feed = d.feed;
            d.feed = nullptr;
            break;
        }
    }
    if (rec == nullptr)
        return;
    vm->kbd_lock();
    // Has to be set before the wakeup: a writer woken without it would find KBF_WRITER still set
    // and sleep again.
    __atomic_or_fetch(&rec->kbd_flags, KBF_EXITING, __ATOMIC_SEQ_CST);
    if (rec->hot_on) {
        owner = rec->hot_owner;
        rec->hot_owner = nullptr;
        rec->hot_on = 0;
    }
    vm->kbd_unlock();
    vm->kbd_wakeup(); // writers wake and find the VM gone
    if (owner != nullptr)
        vm->drop_process(owner);
    if (feed != nullptr && _M_vkbd_hangup_hook)
        _M_vkbd_hangup_hook(feed);
}

int _M_vkbd_physintr(vkbd_record* k, int reason, std::uint8_t code) {
    if (reason != 4)
        return 1;
    if ((__atomic_load_n(&k->kbd_flags, __ATOMIC_SEQ_CST) & KBF_FILTER) && _M_vkbd_sep(k, code, true))
        return 1;
    // If the filter let the byte through, pass has already queued the 0xE0 that belongs before it.
    _M_vkbdintr(k, code);
    return 1;
}

int _M_vkbd_sep(vkbd_record* k, std::uint8_t code, bool hot_allowed) {
    k->vm->kbd_lock();
    int r = sep_locked(k, code, hot_allowed);
    k->vm->kbd_unlock();
    return r;
}

void _M_vkbd_break_shifts(vkbd_record* k, std::uint32_t mods) {
    k->vm->kbd_lock();
    break_shifts_locked(k, mods);
    k->vm->kbd_unlock();
}

int _M_virtual_kb_ppi(vkbd_record* k, int code) {
    switch (code) {
    case KPPI_LEDS:
        k->vm->leds_changed();
        break;
    case KPPI_PORTB:
    case KPPI_TONE:
        k->vm->sound_changed();
        break;
    default:
        break;
    }
    // The answer is 1 for every code, since callers take 0 from a keyboard function as a refusal.
    return 1;
}
