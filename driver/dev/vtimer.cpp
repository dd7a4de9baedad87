// The virtual 8253 timer and clock device: port handler, clock callout with
// its give-back of undeliverable time, end of interrupt on line 0, catch-up
// into the BIOS tick count, and the DINIT steps that bind it to a VM.
#include "driver/dev/vtimer.h"

#include <cerrno>
#include <cstring>
#include <mutex>

// Emulates a VM's interval timer and turns elapsed host ticks into requests on IRQ 0. Writes to
// counter 0 or port 0xA02 set the period; the callout _M_klvvclkintr converts host time into due
// ticks, raises the line once and hands back what the guest cannot take yet. _M_eoi_clk then
// requests the remaining queued ticks one by one. When too many are left, _M_vclk_catchup adds
// them to the BIOS tick count instead. These paths share last_tick and remainder, which together
// record the time not yet accounted for.
std::uint32_t _M_pit_freq = 1193167;
// How far counter 0 appears to fall per latched read: the first step applies to reloads above
// 0x8000, the second to the rest.
std::uint32_t _M_cntdown_dos = 50;
std::uint32_t _M_cntdown_win = 2;
// At 0 the callout leaves held-back lines alone while the guest has paging on.
int _M_do_pg_chk8259 = 1;
std::uint32_t _M_timeout_skip_cnt = 0;

namespace {

constexpr std::uint32_t MAX_PASS_TICKS = 1600;
constexpr std::uint32_t BIOS_RELOAD = 0x10000;

// A programmed count of 0 stands for 65536, as on the real chip.
std::uint32_t reload_of(const v8253_counter& c) {
    std::uint32_t v = (std::uint32_t(c.count_hi) << 8) | c.count_lo;
    return v == 0 ? 0x10000 : v;
}

// Host ticks per VM tick, rounded down but at least 1. With _M_HZ at 100 and a reload of 65536,
// 6553600 / 1193167 gives 5.
std::uint32_t callout_interval(std::uint64_t period) {
    std::uint64_t i = period / _M_pit_freq;
    return i < 1 ? 1 : static_cast<std::uint32_t>(i);
}

void set_period(vm_hooks* vm, v8253* t, std::uint32_t reload) {
    // The period is kept scaled by the timer frequency, so account can compare it with host ticks
    // times _M_pit_freq and lose no fraction.
    t->period = std::uint64_t(_M_HZ) * reload;
    vm->dev().v_clk_inter = callout_interval(t->period);
}

void slow_clock(vm_hooks* vm, bool on) {
    std::uint8_t b = 0;
    if (!vm->guest_read(VM_FLAG_BYTE, &b, 1))
        return;
    if (on) {
        // Bit 2 blocks turning the slow clock on; turning it off works regardless.
        if (b & 0x04)
            return;
        b |= 0x02;
    } else {
        b &= static_cast<std::uint8_t>(~0x02);
    }
    vm->guest_write(VM_FLAG_BYTE, &b, 1);
}

void latch(v8253_counter& c) { c.latch_flags |= 0x7; }

// Without a latch command the answer is 0. A latched value is read as low byte, then high byte,
// and the countdown is simulated: with reload 65536, a current value of 16 and a step of 50, the
// result wraps to 65502, read as 0xDE and 0xFF.
std::uint8_t read_counter0(v8253_counter& c) {
    if (!(c.latch_flags & 0x1))
        return 0;
    if (c.latch_flags & 0x2) {
        std::int64_t reload = reload_of(c);
        std::int64_t step = reload > 0x8000 ? _M_cntdown_dos : _M_cntdown_win;
        std::int64_t cur = ((std::int64_t(c.cur_hi) << 8) | c.cur_lo) - step;
        while (cur < 0)
            cur += reload;
        // The current value can exceed the reload when just the low byte of a new count has
        // arrived: a low byte of 0x10 over a count of 0 makes the reload 16 while cur_hi may still
        // be 0xFF.
        if (cur >= reload)
            cur %= reload;
        c.cur_lo = static_cast<std::uint8_t>(cur);
        c.cur_hi = static_cast<std::uint8_t>(cur >> 8);
        c.latch_flags &= ~0x2u;
        return c.cur_lo;
    }
    c.latch_flags &= ~0x5u;
    return c.cur_hi;
}

std::uint8_t port_read(v8253* t, std::uint32_t port) {
    switch (port) {
    case 0x40:
        return read_counter0(t->counters[0]);
    case 0x44: {
        std::uint8_t v = (t->clk_flags & CLK_CAUGHT_UP) ? 1 : 0;
        // Reading clears the flag, so the guest is told once about the catch-ups since its last
        // read.
        t->clk_flags &= ~CLK_CAUGHT_UP;
        return v;
    }
    case 0xA02:
        return static_cast<std::uint8_t>(t->reload_hi);
    default:
        return 0;
    }
}

void write_control(v8253* t, std::uint8_t b) {
    if ((b >> 6) == 3) { // read-back: one counter at most
        if (b & 0x02)
            latch(t->counters[0]);
        else if (b & 0x04)
            latch(t->counters[1]);
        else if (b & 0x08)
            latch(t->counters[2]);
        return;
    }
    v8253_counter& c = t->counters[b >> 6];
    std::uint8_t access = (b >> 4) & 3;
    // Access 0 is the latch command and must leave ctl_word and the byte phase untouched.
    if (access == 0) {
        latch(c);
        return;
    }
    c.ctl_word = b;
    // High-byte-only access starts, and stays, in phase 1; the other modes begin with the low
    // byte.
    c.byte_phase = access == 2 ? 1 : 0;
}

void counter0_programmed(vm_hooks* vm, v8253* t) {
    std::uint32_t reload = reload_of(t->counters[0]);
    set_period(vm, t, reload);
    t->reload_hi = reload == 0x10000 ? 1 : 0;
    slow_clock(vm, false);
    // Sets how many ticks may be queued for the guest at once. A reload of 11932 allows 24064 /
    // 11932 + 1 = 3, and anything above 24064 allows 1.
    t->clk_numints = static_cast<std::uint16_t>(reload <= 24064 ? 24064 / reload + 1 : 1);
}

void speaker_tone(vm_hooks* vm, std::uint16_t value) {
    auto* kbd = static_cast<vpistr*>(vm->dev().kbd_vptr);
    if (kbd == nullptr || kbd->aux == nullptr)
        return;
    auto* sp = static_cast<speaker_port*>(kbd->aux);
    sp->tone = value;
    if (sp->real_kbd != nullptr)
        sp->real_kbd(sp->real_data, KBD_REAL_TONE, sp->kbd_state, value);
}

void write_counter(vm_hooks* vm, v8253* t, int n, std::uint8_t b) {
    v8253_counter& c = t->counters[n];
    std::uint8_t phase = c.byte_phase;
    std::uint8_t access = (c.ctl_word >> 4) & 3;
    if (phase == 0) {
        c.count_lo = b;
        c.cur_lo = b;
    } else {
        c.count_hi = b;
        c.cur_hi = b;
    }
    // In two-byte mode the low byte alone takes no effect. After control word 0x36, the bytes 0x9C
    // and 0x2E program 0x2E9C, or 11932, on the second write.
    if (phase == 0 && access == 3) {
        c.byte_phase = 1;
        return;
    }
    if (n == 0)
        counter0_programmed(vm, t);
    if (phase == 1 && access == 3)
        c.byte_phase = 0;
    if (n == 2)
        speaker_tone(vm, static_cast<std::uint16_t>((c.count_hi << 8) | c.count_lo));
}

void write_extended(vm_hooks* vm, v8253* t, std::uint8_t b) {
    t->reload_hi = b;
    t->clk_numints = 1;
    const v8253_counter& c = t->counters[0];
    // The byte extends the count above 16 bits: 2 with a count of 0 gives 0x20000, half the BIOS
    // rate. Programming counter 0 afterwards returns to the plain count.
    std::uint32_t ext = t->reload_hi * 0x10000u + ((std::uint32_t(c.count_hi) << 8) | c.count_lo);
    set_period(vm, t, ext == 0 ? 0x10000 : ext);
    slow_clock(vm, true);
}

void port_write(vm_hooks* vm, v8253* t, std::uint32_t port, std::uint8_t b) {
    switch (port) {
    case 0x40: case 0x41: case 0x42:
        write_counter(vm, t, static_cast<int>(port - 0x40), b);
        break;
    case 0x43:
        write_control(t, b);
        break;
    case 0xA02:
        write_extended(vm, t, b);
        break;
    default: // 0x44
        break;
    }
}

// One accounting pass: takes up to 1600 host ticks of elapsed time and answers
// the whole VM ticks they make at the given step.
std::uint64_t account(v8253* t, std::uint32_t now, std::uint64_t step) {
    // Unsigned subtraction stays right when the host tick counter wraps.
    std::uint32_t elapsed = now - t->last_tick;
    if (elapsed > MAX_PASS_TICKS)
        elapsed = MAX_PASS_TICKS;
    // Moves on just by the time taken, so anything beyond the cap remains for the next pass.
    t->last_tick += elapsed;
    // With _M_HZ at 100 and step 6553600, 6 host ticks make 7159002: one VM tick and a remainder
    // of 605402.
    std::uint64_t acc = std::uint64_t(_M_pit_freq) * elapsed + t->remainder;
    t->remainder = acc % step;
    return acc / step;
}

// Hands due VM ticks back to the time base.
void give_back(v8253* t, std::uint64_t due, std::uint64_t step) {
    // Reverses account: returning 1 tick of step 6553600 with remainder 605402 gives 7159002,
    // which moves last_tick back by 6 and leaves 0.
    std::uint64_t acc = step * due + t->remainder;
    t->last_tick -= static_cast<std::uint32_t>(acc / _M_pit_freq);
    t->remainder = acc % _M_pit_freq;
}

} // namespace

v8253* vtimer_of(vm_hooks* vm) {
    auto* v = static_cast<vpistr*>(vm->dev().v8253_vptr);
    return v != nullptr ? static_cast<v8253*>(v->state) : nullptr;
}

v8253* _M_getv8253(vm_hooks* vm) {
    auto* t = static_cast<v8253*>(vm->getmem(sizeof(v8253), nullptr));
    if (t == nullptr)
        return nullptr;
    std::memset(t, 0, sizeof *t);
    // Low-then-high access; with the counts at zero, counter 0 runs at the BIOS reload of 65536.
    for (v8253_counter& c : t->counters)
        c.ctl_word = 0x36;
    t->period = std::uint64_t(_M_HZ) * BIOS_RELOAD;
    t->reload_hi = 1;
    t->last_tick = vm->lbolt();
    t->clk_numints = 2;
    // The first EOI restarts the time base, so time that passed before the guest handled its first
    // tick is not owed.
    t->clk_flags = CLK_RESTART;
    vm->dev().v_clk_inter = callout_interval(t->period);
    return t;
}

int _M_vclk_bind(vm_hooks* vm) {
    // One clock per VM: a second bind would chain a second EOI callback on
    // line 0 and leave the ports with the first timer.
    static std::mutex binds;
    // One mutex serves all VMs and is held from the check to the final store, so two binds cannot
    // both find the pointer null.
    std::lock_guard<std::mutex> g(binds);
    if (vm->dev().v8253_vptr != nullptr)
        return EBUSY;
    v8253* t = _M_getv8253(vm);
    if (t == nullptr)
        return ENOMEM;
    vpistr* v = _vxdi_alloc_vpistr(vm);
    if (v == nullptr)
        return ENOMEM;
    v->handler = _M_vir8253;
    v->state = t;
    v->vm = vm;
    const io_range ranges[] = {{0x40, 0x44, v}, {0xA02, 0xA02, v}};
    for (const io_range& r : ranges)
        if (_vxdi_add_vpi(vm, &r) == nullptr)
            return ENFILE;
    const irq_conn eoi{_M_eoi_clk, t, nullptr, IRQF_EOI};
    vpistr* handle = _vxdi_connect_irq(0, vm, &eoi);
    if (handle == nullptr)
        return ENOENT;
    _vxdi_set_nestflags(handle, 0, 0, 0);
    _vxdi_pre_intr_func(vm, 0, _M_preintr_clk);
    t->irq_handle = handle;
    // Bound only when every step succeeded.
    vm->dev().v8253_vptr = v;
    return 0;
}

int _M_vir8253(vpi_request* req, vm_regs*) {
    auto* t = req->device != nullptr ? static_cast<v8253*>(req->device->state) : nullptr;
    if (t == nullptr || req->type == VPI_EXIT)
        return 1;
    vm_hooks* vm = req->device->vm;
    vm_lock_guard g(vm);
    if (req->type == VPI_OUT) {
        std::uint32_t v = 0;
        if (vpi_load(req, 0, &v))
            port_write(vm, t, req->port, static_cast<std::uint8_t>(v));
    } else {
        vpi_store(req, 0, port_read(t, req->port));
    }
    return 1;
}

void _M_klvvclkintr(vm_hooks* vm) {
    v8253* t = vtimer_of(vm);
    vm_devfields& d = vm->dev();
    vm->lock();
    // The chain of callouts ends here, as nothing is re-armed; timeout_id 0 records that none is
    // outstanding.
    if (t == nullptr || vm->v_state() > VMS_RUNNING) {
        d.timeout_id = 0;
        vm->unlock();
        return;
    }
    d.timeout_id = 0;
    // Marks the callout as in progress, also across the stretch below where the lock is released.
    d.v_clock_flags |= 1;
    const std::uint32_t now = vm->lbolt();
    if (!(_M_do_pg_chk8259 == 0 && vm->guest_paging()))
        _M_chk8259(static_cast<vpistr*>(d.v8259_vptr));

    bool raised = false;
    std::uint64_t due;
    // With 3 ticks due and clk_numints at 2, the first pass queues one and gives back 2; the
    // second takes those 2 from the returned time, queues another and gives back 1. The line is
    // raised once, and _M_eoi_clk requests the second tick.
    for (;;) {
        due = account(t, now, t->period);
        bool final = true;
        if (t->clk_cticks < t->clk_numints && due > 0) {
            ++t->clk_cticks;
            if (!raised) {
                _M_vmirq(t->irq_handle, 0, 0);
                raised = true;
            }
            --due;
            final = due == 0 || t->clk_cticks >= t->clk_numints;
        }
        // A negative delay counts as 0, so a single undelivered tick then asks for a catch-up.
        if (due > static_cast<std::uint64_t>(_M_tick_catchup_delay < 0 ? 0 : _M_tick_catchup_delay))
            vm->irbits_or(IRB_CATCHUP);
        if (due > 0)
            give_back(t, due, t->period);
        if (final)
            break;
    }

    if (vm->irbits() & IRB_TIMERS) {
        // The lock is dropped around timer_event, so the VM's state must be read afresh before
        // re-arming.
        vm->unlock();
        vm->timer_event();
        vm->lock();
    }

    std::uint32_t interval = callout_interval(t->period);
    // With more than five ticks still owed, the next callout comes one host tick early.
    if (interval > 1 && due > 5)
        --interval;
    // Stays 1 when no callout is requested, so that the check for 0 below reports just a failed
    // timeout call.
    std::uint32_t id = 1;
    bool rearm = vm->v_state() == VMS_SLEEPING || (vm->v_state() == VMS_RUNNING && vm->v_on_proc());
    if (rearm)
        id = d.timeout_id = vm->timeout(_M_klvvclkintr, interval);
    else
        __atomic_add_fetch(&_M_timeout_skip_cnt, 1, __ATOMIC_SEQ_CST);
    d.v_clock_flags &= ~1u;
    vm->unlock();
    if (id == 0)
        vm->cmn_err(VMLOG_NOTE, "Timeout call by Kelvo386 failed.\n");
}

int _M_eoi_clk(v8259* ctl, void* record, int, std::uint32_t) {
    auto* t = static_cast<v8253*>(record);
    if (t->clk_flags & CLK_RESTART) {
        t->clk_flags &= ~CLK_RESTART;
        t->clk_cticks = 0;
        t->last_tick = ctl->vm->lbolt();
        t->remainder = 0;
        ctl->irr &= static_cast<std::uint8_t>(~0x01);
    } else if (t->clk_cticks > 1) {
        --t->clk_cticks;
        ctl->irr |= 0x01;
        // Masks the new request so it does not arrive inside the running handler; _M_reenable_ints
        // or the next _M_chk8259 can lift it.
        ctl->aux_imr |= 0x01;
    } else {
        t->clk_cticks = 0;
        ctl->irr &= static_cast<std::uint8_t>(~0x01);
    }
    return 0;
}

void _M_preintr_clk(int, vm_hooks* vm) {
    v8253* t = vtimer_of(vm);
    if (t == nullptr)
        return;
    v8253_counter& c = t->counters[0];
    // Shows the counter as just reloaded when the tick is delivered: a reload of 65536 reads from
    // 0xFFFF downwards.
    std::uint32_t cur = (reload_of(c) - 1) & 0xFFFF;
    c.cur_lo = static_cast<std::uint8_t>(cur);
    c.cur_hi = static_cast<std::uint8_t>(cur >> 8);
}

void _M_vclk_catchup(vm_hooks* vm) {
    v8253* t = vtimer_of(vm);
    if (t == nullptr) {
        vm->irbits_and(~IRB_CATCHUP);
        return;
    }
    const std::uint32_t now = vm->lbolt();
    // Counts at the BIOS rate, whatever period the guest has programmed.
    const std::uint64_t step = std::uint64_t(_M_HZ) * BIOS_RELOAD;
    t->clk_flags |= CLK_CAUGHT_UP;
    std::uint32_t ticks = 0;
    bool readable = vm->guest_read(BIOS_TICKS, &ticks, sizeof ticks);
    // Repeats because account takes a limited stretch of time per pass; it ends when no whole tick
    // is due or the count reaches its limit.
    for (bool final = false; !final;) {
        std::uint64_t due = account(t, now, step);
        if (due == 0) {
            final = true;
        } else if (ticks >= BIOS_TICKS_MAX) {
            final = true;
        } else if (ticks + due > BIOS_TICKS_MAX) {
            // The count stops at BIOS_TICKS_MAX and the excess is given back, leaving the midnight
            // rollover to the guest. From 0x1800AE with 3 due, it becomes 0x1800AF and 2 ticks
            // return.
            due = ticks + due - BIOS_TICKS_MAX;
            ticks = BIOS_TICKS_MAX;
            final = true;
        } else {
            ticks += static_cast<std::uint32_t>(due);
            due = 0;
        }
        if (due > 0)
            give_back(t, due, step);
    }
    if (readable)
        vm->guest_write(BIOS_TICKS, &ticks, sizeof ticks);
    vm->irbits_and(~IRB_CATCHUP);
}

void _M_set_slowclock(vm_hooks* vm) { slow_clock(vm, true); }
void _M_reset_slowclock(vm_hooks* vm) { slow_clock(vm, false); }
void vm86_clock() {}
