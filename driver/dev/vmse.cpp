// The virtual bus mouse: its registers, the event queue with the spare slot
// and its drop rules, the button delay that lets the guest read a movement
// before the button change after it, and the device table behind the node.
#include "driver/dev/vmse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Emulates a bus mouse between a host that supplies events and a guest that polls ports.
// _M_vmseintr filters and queues each event, and try_setirq interrupts the guest. The guest's hold
// write then moves one event into the registers that port_read serves, and releasing the hold lets
// the next interrupt out. _M_vmseinit must run before _M_vmse_open claims a table entry, and DINIT
// then binds a record to it. dev_mtx guards the table and the VM lock guards a bound record; no
// method here takes one while holding the other.
int _M_vmse_qsz = VMSE_QSZ;
int _M_vmse_msz = 14;
int _M_vmse_dsz = 4;
// Zero turns the delay off, and button changes then interrupt at once.
std::uint32_t _M_vmse_button_delay_millisec = 40;
std::uint32_t _M_cnt_vmse_drop_disabled = 0;
std::uint32_t _M_cnt_vmse_drop_motion = 0;
std::uint32_t _M_cnt_vmse_drop_qfull = 0;
std::uint32_t _M_cnt_vmse_timeout = 0;
int _M_vmse_devices = 0;

namespace {

std::mutex dev_mtx; // the device table
std::vector<vmse_dev> devices;
bool have_table = false;

constexpr std::uint8_t CTL_NOINT = 0x10, CTL_HOLD = 0x80;
constexpr std::uint8_t BUTTONS = 0xE0;
constexpr std::uint32_t MSF_EXITING = 0x40; // the VM is going: waiters end

bool valid(int index) { return have_table && index >= 0 && index < static_cast<int>(devices.size()); }

// Adding the size keeps the difference from going negative: put 2 and get 18 give 4.
int count(const vmse_record* m) { return (m->q_put - m->q_get + VMSE_QSZ) % VMSE_QSZ; }
bool q_put(vmse_record* m, std::uint32_t ev) {
    // Equal positions mean empty, so the ring is full at 19 events. A refused event leaves it
    // unchanged.
    int next = (m->q_put + 1) % VMSE_QSZ;
    if (next == m->q_get)
        return false;
    m->q_buf[m->q_put] = ev;
    m->q_put = static_cast<std::uint8_t>(next);
    return true;
}
bool q_peek(const vmse_record* m, std::uint32_t* ev) {
    if (m->q_put == m->q_get)
        return false;
    *ev = m->q_buf[m->q_get];
    return true;
}
bool q_get(vmse_record* m, std::uint32_t* ev) {
    if (!q_peek(m, ev))
        return false;
    m->q_get = static_cast<std::uint8_t>((m->q_get + 1) % VMSE_QSZ);
    return true;
}

bool presets(int line, vmse_record* m) {
    switch (line) {
    case 2: m->mse_pat[0] = 0x03; m->mse_pat[1] = 0x0B; m->mse_irq = 9; return true;
    case 3: m->mse_pat[0] = 0x03; m->mse_pat[1] = 0x07; m->mse_irq = 3; return true;
    case 4: m->mse_pat[0] = 0x0E; m->mse_pat[1] = 0x0C; m->mse_irq = 4; return true;
    case 5: m->mse_pat[0] = 0x0D; m->mse_pat[1] = 0x0C; m->mse_irq = 5; return true;
    default: return false;
    }
}

vmse_record* record_of(vm_hooks* vm) {
    std::lock_guard<std::mutex> g(dev_mtx);
    for (const vmse_dev& d : devices)
        if (d.owner == vm && (d.flags & MDEV_BOUND) && d.vpi != nullptr)
            return static_cast<vmse_record*>(d.vpi->state);
    return nullptr;
}

void try_setirq(vmse_record* m);

// The button delay ran out: the change may interrupt now. Without the VM lock.
void button_timeout(vm_hooks* vm) {
    // The timer passes only the VM, so the record is looked up again. Once close has freed the
    // entry, none is found.
    vmse_record* m = record_of(vm);
    if (m == nullptr)
        return;
    vm_lock_guard g(vm);
    ++_M_cnt_vmse_timeout;
    m->timer_id = 0;
    m->mse_flags &= ~MSF_DELAYING;
    // Tells try_setirq that the event at the head has served its delay; without it the same event
    // would start another timer.
    m->mse_flags |= MSF_DELAYED;
    try_setirq(m);
}

// Under the VM lock.
void try_setirq(vmse_record* m) {
    std::uint32_t next;
    // One interrupt is outstanding at a time. The event is only peeked at here and stays queued
    // until the guest's hold write takes it.
    if ((m->mse_ctl & CTL_NOINT) || (m->mse_flags & (MSF_RAISED | MSF_DELAYING)) || !q_peek(m, &next))
        return;
    // Compares the head event with the buttons the guest last took, not the last ones queued. If
    // it took 0x80 and the next event has 0x00, the interrupt waits; if the next also has 0x80, it
    // goes out now.
    if (_M_vmse_button_delay_millisec != 0 && !(m->mse_flags & MSF_DELAYED) &&
        ((next & BUTTONS) != (m->mse_buttons & BUTTONS))) {
        // Marked first: the VM lock may be dropped while the timer is set.
        m->mse_flags |= MSF_DELAYING;
        std::uint32_t id = m->vm->vm_timeout(button_timeout, _M_vmse_button_delay_millisec);
        if (id != 0) {
            // If the timeout ran while the lock was dropped, it has cleared this flag already. Its
            // id is spent then and must not be stored for close to cancel.
            if (m->mse_flags & MSF_DELAYING)
                m->timer_id = id;
            return;
        }
        // No timer could be set, so the change interrupts without a delay rather than getting
        // stuck.
        m->mse_flags &= ~MSF_DELAYING;
    }
    if (_M_vmirq(m->mse_handle, static_cast<int>(m->mse_irq), 0) != 0)
        m->mse_flags |= MSF_RAISED;
}

void control_write(vmse_record* m, std::uint8_t b) {
    // Only the change from released to held takes an event. Repeated writes with hold set, as when
    // the guest selects the next nibble, keep the same movement in the registers.
    if ((b & CTL_HOLD) && !(m->mse_ctl & CTL_HOLD)) {
        std::uint32_t ev;
        if (q_get(m, &ev)) {
            // The low byte holds buttons, then dx, then dy: 0x00FE0580 gives buttons 0x80, dx 5
            // and dy -2.
            m->mse_buttons = static_cast<std::uint8_t>(ev);
            m->mse_dx = static_cast<std::uint8_t>(ev >> 8);
            m->mse_dy = static_cast<std::uint8_t>(ev >> 16);
            m->mse_flags &= ~MSF_DELAYED;
        }
        // The ring has been full since the spare was set, so nothing newer got in. The slot just
        // freed puts the spare last, in its right order.
        if (m->mse_flags & MSF_SPARE) {
            q_put(m, m->mse_spare);
            m->mse_flags &= ~MSF_SPARE;
        } else if ((m->mse_flags & MSF_WAITER) && count(m) == 0) {
            m->vm->mouse_wakeup();
        }
    }
    m->mse_ctl = b;
    // The line must drop before try_setirq, which does nothing while MSF_RAISED is set.
    if (m->mse_flags & MSF_RAISED) {
        m->mse_flags &= ~MSF_RAISED;
        _M_vmirq(m->mse_handle, static_cast<int>(m->mse_irq), 1);
    }
    try_setirq(m);
}

std::uint8_t nibble(std::uint8_t v, bool high) {
    return static_cast<std::uint8_t>(high ? (static_cast<std::int8_t>(v) >> 4) & 0x0F : v & 0x0F);
}

std::uint8_t port_read(vmse_record* m, std::uint32_t port) {
    switch (port) {
    case 0x23C: {
        // Control bits 5 and 6 choose the nibble: dx low, dx high, dy low, dy high. With control
        // 0xA0, buttons 0x80 and dx 0xFE, the choice is 1 and the port reads 0x8F.
        int sel = (m->mse_ctl >> 5) & 3;
        std::uint8_t n = sel < 2 ? nibble(m->mse_dx, sel == 1) : nibble(m->mse_dy, sel == 3);
        return static_cast<std::uint8_t>((m->mse_buttons & 0xF0) | n);
    }
    case 0x23D: return m->mse_sig;
    case 0x23E: {
        bool second = (m->mse_flags & MSF_ALT) != 0;
        // Reading this port changes state, so two reads in a row return the two pattern bytes in
        // turn.
        m->mse_flags ^= MSF_ALT;
        m->mse_alt = m->mse_pat[second ? 1 : 0];
        return m->mse_alt;
    }
    case 0x23F: return m->mse_config;
    case 0x240: return m->mse_dx;
    default: return m->mse_dy; // 0x241
    }
}

int call_real(vmse_record* m, int code) {
    return m->ppi_func ? m->ppi_func(m->ppi_data, code, m->mse_vpi, nullptr) : 1;
}

// The entry of a clone minor, or an errno.
int entry_of(int minor, int* index) {
    int i = minor - VMSE_CLONE_BASE;
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!valid(i))
        return ENOENT;
    if (!(devices[i].flags & MDEV_OPEN))
        return EBADF;
    *index = i;
    return 0;
}

vmse_record* bound_record(int index) {
    std::lock_guard<std::mutex> g(dev_mtx);
    const vmse_dev& d = devices[index];
    return (d.flags & MDEV_BOUND) && d.vpi ? static_cast<vmse_record*>(d.vpi->state) : nullptr;
}

// Builds the whole record before publishing it. The entry gets its vpi and MDEV_BOUND in the last
// step, so after a failure on the way it is still open but not bound, and other ioctls find no
// record.
int vmse_dinit(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg, int index) {
    dinit_block b{};
    if (int e = dinit_copyin(mem, arg, &b))
        return e;
    bool real = false;
    if (int e = dinit_ppi(b, &real))
        return e;
    ppi_fn fn = real ? ppi_lookup(b.ppi.ppi_func) : nullptr;
    if (real && fn == nullptr)
        return EINVAL;
    int line;
    {
        std::lock_guard<std::mutex> g(dev_mtx);
        if (devices[index].flags & MDEV_BOUND)
            return EBUSY;
        line = devices[index].line;
    }
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, b.task_id, ESRCH, &vm))
        return e;
    session_ref rel(sessions, vm);
    auto* m = static_cast<vmse_record*>(vm->getmem(sizeof(vmse_record), _M_vmse_close));
    if (m == nullptr)
        return ENOMEM;
    std::memset(m, 0, sizeof *m);
    if (!presets(line, m))
        return ENOMEM;
    m->vm = vm;
    m->mse_config = 0x91;
    // The mouse starts with interrupts off; the guest enables them by clearing this bit through
    // port 0x23E.
    m->mse_ctl = CTL_NOINT;
    m->mse_dev = index;
    vpistr* v = _vxdi_alloc_vpistr(vm);
    if (v == nullptr)
        return ENOMEM;
    v->handler = _M_virvmse;
    v->flags = VPI_KIND_BUSMOUSE;
    v->vm = vm;
    v->state = m;
    m->mse_vpi = v;
    if (fn != nullptr) {
        m->ppi_func = fn;
        m->ppi_data = b.ppi.ppi_data;
        if (fn(m->ppi_data, 0, v, nullptr) == 0) {
            // A zero answer refuses the binding. The pointer is cleared so that no later exit
            // request calls the function.
            m->ppi_func = nullptr;
            return ENOENT;
        }
    }
    const io_range ports{0x23C, 0x241, v};
    if (_vxdi_add_vpi(vm, &ports) == nullptr)
        return ENOENT;
    vpistr* handle = _vxdi_connect_irq(static_cast<int>(m->mse_irq), vm, nullptr);
    if (handle == nullptr)
        return ENOENT;
    m->mse_handle = handle;
    std::lock_guard<std::mutex> g(dev_mtx);
    devices[index].vpi = v;
    devices[index].flags |= MDEV_BOUND;
    return 0;
}

int vmse_write(user_memory& mem, std::uint64_t arg, vmse_record* m) {
    std::uint32_t ev = 0;
    if (!mem.copyin(arg, &ev, sizeof ev))
        return EFAULT;
    // EAGAIN covers an event dropped by the queue rules as well as a VM that is closing.
    return _M_vmseintr(4, m->mse_vpi, ev) ? 0 : EAGAIN;
}

// Blocks until the guest has taken all queued events. The count is checked again after each
// wakeup, since events may have arrived meanwhile.
int vmse_wait(vmse_record* m) {
    vm_hooks* vm = m->vm;
    if (!vm->hold())
        return EIO;
    int err = 0;
    {
        vm_lock_guard g(vm);
        while (count(m) > 0 && !(m->mse_flags & MSF_EXITING)) {
            m->mse_flags |= MSF_WAITER;
            bool interrupted = vm->mouse_sleep();
            m->mse_flags &= ~MSF_WAITER;
            if (interrupted) {
                err = EINTR;
                break;
            }
        }
        // Close empties the queue too, so the count alone cannot tell a drained queue from a
        // closing VM; the flag can.
        if (!err && (m->mse_flags & MSF_EXITING))
            err = EIO;
    }
    vm->release();
    return err;
}

int vmse_attach(user_memory& mem, std::uint64_t arg, vmse_record* m) {
    dinit_block b{};
    if (int e = dinit_copyin(mem, arg, &b))
        return e;
    ppi_fn fn = b.ppi.ppi_magic == PPI_MAGIC ? ppi_lookup(b.ppi.ppi_func) : nullptr;
    if (fn == nullptr)
        return EINVAL;
    {
        vm_lock_guard g(m->vm);
        m->ppi_func = fn;
        m->ppi_data = b.ppi.ppi_data;
    }
    return fn(b.ppi.ppi_data, 10, m->mse_vpi, nullptr) == 0 ? ENOENT : 0;
}

int vmse_detach(vmse_record* m) {
    if (m->ppi_func == nullptr)
        return EINVAL;
    // Must come before the pointer is cleared, because call_real goes through it.
    call_real(m, 1);
    vm_lock_guard g(m->vm);
    m->ppi_func = nullptr;
    m->ppi_data = 0;
    return 0;
}

} // namespace

int vmse_queued(const vmse_record* m) { return count(m); }

void _M_vmseinit() {
    std::lock_guard<std::mutex> g(dev_mtx);
    // A size of zero or less gives an empty table: opens then fail with ENODEV, not with the
    // ENOMEM of a missing table.
    devices.assign(static_cast<std::size_t>(_M_vmse_devices > 0 ? _M_vmse_devices : 0),
                   vmse_dev{0, 0xFFFF, nullptr, nullptr});
    have_table = true;
}

void _M_vmse_fini() {
    std::lock_guard<std::mutex> g(dev_mtx);
    devices.clear();
    have_table = false;
}

int _M_vmse_open(int line, vm_hooks* caller_vm, int* clone_minor) {
    std::lock_guard<std::mutex> g(dev_mtx);
    if (!have_table)
        return ENOMEM;
    if (line < 2 || line > 5)
        return ENXIO;
    if (caller_vm == nullptr)
        return ENODEV;
    // Takes the first entry without an owner. Search and claim share one lock, so two opens cannot
    // get the same entry. Index 0 is returned as minor 16.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        vmse_dev& d = devices[i];
        if (d.owner != nullptr)
            continue;
        d.owner = caller_vm;
        d.flags = (d.flags | MDEV_OPEN) & ~MDEV_BOUND;
        d.line = static_cast<std::uint16_t>(line);
        *clone_minor = VMSE_CLONE_BASE + static_cast<int>(i);
        return 0;
    }
    return ENODEV;
}

int _M_vmse_ioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                  std::uint64_t arg, int minor, std::int64_t* rval) {
    int index = -1;
    if (int e = entry_of(minor, &index))
        return e;
    int err = 0;
    switch (cmd) {
    case DINIT:
        err = vmse_dinit(caller, mem, sessions, arg, index);
        break;
    case VMSE_WAIT_IOC:
    case VMSE_EVENT_IOC:
    case DIOC_ATTACH:
    case VMSE_DETACH_IOC: {
        vmse_record* m = bound_record(index);
        if (m == nullptr)
            return EFAULT;
        err = cmd == VMSE_WAIT_IOC    ? vmse_wait(m)
              : cmd == VMSE_EVENT_IOC ? vmse_write(mem, arg, m)
              : cmd == DIOC_ATTACH    ? vmse_attach(mem, arg, m)
                                      : vmse_detach(m);
        break;
    }
    case 0xAF1C:
    case 0xAF1D:
        break;
    case DEVINFO: {
        std::uint16_t line;
        {
            std::lock_guard<std::mutex> g(dev_mtx);
            line = devices[index].line;
        }
        char res[26];
        _M_devinfo_port_irq(res, 0x23C, 5, line);
        devinfo_record rec;
        devinfo_fill(&rec, "MOUSE", res);
        err = mem.copyout(arg, &rec, sizeof rec) ? 0 : EFAULT;
        break;
    }
    default:
        return EINVAL;
    }
    // The caller's return value is written only on success.
    if (err == 0)
        *rval = 1;
    return err;
}

int _M_virvmse(vpi_request* req, vm_regs*) {
    auto* m = req->device != nullptr ? static_cast<vmse_record*>(req->device->state) : nullptr;
    if (m == nullptr)
        return 0;
    vm_hooks* vm = m->vm;
    if (req->type == VPI_EXIT) {
        vm_lock_guard g(vm);
        if (m->ppi_func)
            m->ppi_func(m->ppi_data, 1, m->mse_vpi, nullptr);
        return 1;
    }
    if (req->type == VPI_IN) {
        std::uint8_t v;
        {
            vm_lock_guard g(vm);
            v = port_read(m, req->port);
        }
        vpi_store(req, 0, v);
        return 1;
    }
    std::uint32_t v = 0;
    // A failed load still counts as handled, and no register changes.
    if (!vpi_load(req, 0, &v))
        return 1;
    vm_lock_guard g(vm);
    switch (req->port) {
    case 0x23D: m->mse_sig = static_cast<std::uint8_t>(v); return 1;
    case 0x23E: control_write(m, static_cast<std::uint8_t>(v)); return 1;
    case 0x23F: m->mse_config = static_cast<std::uint8_t>(v); return 1;
    // Writes to the data ports are accepted and ignored.
    case 0x23C: case 0x240: case 0x241: return 1;
    default: return 0;
    }
}

int _M_vmseintr(int reason, vpistr* vpi, std::uint32_t event) {
    if (reason != 4 || vpi == nullptr || vpi->state == nullptr)
        return 0;
    auto* m = static_cast<vmse_record*>(vpi->state);
    vm_lock_guard g(m->vm);
    if (m->mse_flags & MSF_EXITING)
        return 0;
    int queued = count(m);
    // While the guest has interrupts off, only a few events are kept: with the limit at 4, the
    // sixth is dropped, button change or not.
    if ((m->mse_ctl & CTL_NOINT) && queued > _M_vmse_dsz) {
        ++_M_cnt_vmse_drop_disabled;
        return 0;
    }
    bool motion_only = (event & BUTTONS) == (m->mse_lastbtn & BUTTONS);
    // Movement gives way early to leave room for button changes. With the defaults 20 and 14, it
    // is accepted at 6 queued and dropped at 7. _M_vmse_qsz moves only this limit; the ring itself
    // has VMSE_QSZ slots.
    if (motion_only && _M_vmse_qsz - queued < _M_vmse_msz) {
        ++_M_cnt_vmse_drop_motion;
        return 0;
    }
    if (!q_put(m, event)) {
        // A button change that finds the ring full gets the one spare slot; a second one is
        // dropped.
        if (motion_only || (m->mse_flags & MSF_SPARE)) {
            ++_M_cnt_vmse_drop_qfull;
            return 0;
        }
        m->mse_spare = event;
        m->mse_flags |= MSF_SPARE;
    }
    try_setirq(m);
    // Updated only for accepted events, so after a dropped button change the next event with the
    // new buttons still counts as a change.
    m->mse_lastbtn = static_cast<std::uint8_t>(event);
    return 1;
}

int _M_vmsewait(vpistr* vpi) {
    return vpi && vpi->state ? vmse_wait(static_cast<vmse_record*>(vpi->state)) : 0;
}

void _M_vmse_close(vm_hooks* vm, void* record) {
    auto* m = static_cast<vmse_record*>(record);
    {
        vm_lock_guard g(vm);
        m->mse_flags |= MSF_EXITING;
        // Emptying the queue, setting the flag and waking happen under one lock, so a waiter wakes
        // to find the VM closing and returns EIO.
        m->q_get = m->q_put;
        if (m->timer_id != 0)
            vm->vm_untimeout(m->timer_id);
        m->timer_id = 0;
        vm->mouse_wakeup();
    }
    std::lock_guard<std::mutex> g(dev_mtx);
    // The loop does not stop at the first match, because one VM may have opened several entries.
    for (vmse_dev& d : devices)
        if (d.owner == vm) {
            d.line = 0xFFFF;
            d.flags = 0;
            d.vpi = nullptr;
            d.owner = nullptr;
        }
    m->mse_dev = -1;
}

void _M_vmse_vmexit(vm_hooks* vm) {
    std::lock_guard<std::mutex> g(dev_mtx);
    for (vmse_dev& d : devices)
        if (d.owner == vm)
            d = vmse_dev{0, 0xFFFF, nullptr, nullptr};
}
