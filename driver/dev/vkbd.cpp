// The virtual 8042 keyboard controller: the port handler for 0x60-0x64, the
// one queueing routine every scan-code source ends in, the reply slot and its
// follow-ups, end of interrupt on line 1 and the record's exit.
#include "driver/dev/vkbd.h"

#include <cstdio>
#include <cstring>

int _M_vkbd_queuesize = VKBD_QUEUE_SIZE;
std::uint32_t _M_vkbd_dbg_mask = 0;
std::uint32_t _M_vkbd_dbg_okcount = 0;
std::uint32_t _M_vkbd_dbg_lastchars = 0;
std::uint32_t _M_vkbd_dbg_dropcount = 0;
std::uint32_t _M_vkbd_dbg_putelmfail = 0;
int _M_vkbd_dbg_qfree_low = 99999;
void (*_M_skbdsrv_hook)(int index);

namespace {

constexpr std::uint32_t BIOS_KB_FLAGS = 0x417;
constexpr std::uint32_t BIOS_KB_FLAGS2 = 0x497;
constexpr std::uint8_t ST_OBF = 0x01, ST_SYS = 0x04, ST_UNINHIBITED = 0x10;
constexpr std::uint8_t CMD_INT = 0x01, CMD_SYS = 0x04, CMD_DISABLED = 0x10;

bool has(const vkbd_record* k, std::uint32_t b) { return (__atomic_load_n(&k->kbd_flags, __ATOMIC_SEQ_CST) & b) != 0; }
void set(vkbd_record* k, std::uint32_t b) { __atomic_or_fetch(&k->kbd_flags, b, __ATOMIC_SEQ_CST); }
void clr(vkbd_record* k, std::uint32_t b) { __atomic_and_fetch(&k->kbd_flags, ~b, __ATOMIC_SEQ_CST); }

// The spare slot tells a full ring from an empty one: 64 codes fit in 65 slots, and q_put equal to
// q_get means empty.
constexpr int RING = VKBD_QUEUE_SIZE + 1;

// Adding RING keeps the difference from going negative after q_put wraps: put 2 and get 60 give (2
// - 60 + 65) % 65 = 7.
int ring_count(const vkbd_record* k) { return (k->q_put - k->q_get + RING) % RING; }
bool ring_put(vkbd_record* k, std::uint8_t b) {
    int next = (k->q_put + 1) % RING;
    if (next == k->q_get)
        return false;
    k->q_buf[k->q_put] = b;
    k->q_put = static_cast<std::uint8_t>(next);
    return true;
}
bool ring_get(vkbd_record* k, std::uint8_t* b) {
    if (k->q_put == k->q_get)
        return false;
    *b = k->q_buf[k->q_get];
    k->q_get = static_cast<std::uint8_t>((k->q_get + 1) % RING);
    return true;
}
void ring_flush(vkbd_record* k) { k->q_get = k->q_put; }

// Line 1, under the VM lock.
void raise_line(vkbd_record* k, std::uint32_t extra) {
    // A line already up is not raised again, and extra is then not set either. KBF_RAISED has to
    // change together with _M_vmirq under the VM lock, or it would stop matching the line.
    vm_lock_guard g(k->vm);
    if (!has(k, KBF_RAISED)) {
        _M_vmirq(k->kbd_irq, 1, 0);
        set(k, KBF_RAISED | extra);
    }
}
void lower_line(vkbd_record* k) {
    vm_lock_guard g(k->vm);
    if (has(k, KBF_RAISED)) {
        _M_vmirq(k->kbd_irq, 1, 1);
        clr(k, KBF_RAISED);
    }
}

void print(vkbd_record* k, const char* label, std::uint32_t v) {
    char line[128];
    std::snprintf(line, sizeof line, "_M_vkbdintr %d, %s %lx (dc=%d) queuefree=%d\n", static_cast<int>(k->kbd_index),
                  label, static_cast<unsigned long>(v), static_cast<int>(_M_vkbd_dbg_dropcount), _M_bytes_free(k));
    k->vm->cmn_err(VMLOG_WARN, line);
}

// The real-keyboard function (or the virtual one), with the keyboard lock
// dropped around it.
int call_kbd_unlocked(vkbd_record* k, int code, const void* arg) {
    // The record can change while the lock is dropped, so callers store what they have decided
    // before the call.
    k->vm->kbd_unlock();
    int r = k->ppi_func ? k->ppi_func(k->ppi_data, code, k->kbd_vpi, arg) : _M_virtual_kb_ppi(k, code);
    k->vm->kbd_lock();
    return r;
}

void wake_writer(vkbd_record* k) {
    if (has(k, KBF_WRITER) && !has(k, KBF_NOWAIT)) {
        clr(k, KBF_WRITER);
        k->vm->kbd_wakeup();
    }
}

// The follow-up a reply just read asks for.
void follow_up(vkbd_record* k) {
    // Sends multi-byte answers one at a time, since the reply slot holds a single byte. After 0xFF
    // the guest reads 0xFA, 0xAA; after 0xF2 it reads 0xFA, 0xAB, 0x41, or 0xFA twice when
    // kbd_type is 1.
    if (has(k, KBF_SELFTEST)) {
        clr(k, KBF_SELFTEST);
        _M_vkbd_reply(k, 0xAA, true);
    } else if (has(k, KBF_ID1)) {
        clr(k, KBF_ID1);
        if (k->kbd_type == 1) {
            _M_vkbd_reply(k, 0xFA, true);
        } else {
            set(k, KBF_ID2);
            _M_vkbd_reply(k, 0xAB, true);
        }
    } else if (has(k, KBF_ID2)) {
        clr(k, KBF_ID2);
        _M_vkbd_reply(k, 0x41, true);
    }
}

std::uint8_t read_data(vkbd_record* k) {
    // Until the guest reads port 0x64 or writes a command or data byte, KBF_USED is clear and the
    // ring count decides whether there is data; afterwards ST_OBF does. With nothing new, the last
    // byte is returned again.
    if (has(k, KBF_USED)) {
        if (!(k->kbd_status & ST_OBF))
            return k->kbd_data;
        if (has(k, KBF_REPLY)) {
            k->kbd_data = k->kbd_reply;
            k->kbd_reply = 0;
            k->kbd_status &= static_cast<std::uint8_t>(~ST_OBF);
            lower_line(k);
            // Cleared before follow_up, which may fill the slot and set the flag again; the other
            // order would lose the follow-up.
            clr(k, KBF_REPLY);
            follow_up(k);
            return k->kbd_data;
        }
    } else if (ring_count(k) == 0) {
        return k->kbd_data;
    }
    // The latched byte is not yet acknowledged, so further reads return it without using up the
    // ring. An end of interrupt, bit 7 written to port 0x61, or the commands 0xAE and 0xF4 open
    // the latch.
    if (has(k, KBF_LATCHED))
        return k->kbd_data;
    std::uint8_t b;
    if (!ring_get(k, &b))
        return k->kbd_data;
    set(k, KBF_LATCHED);
    if (ring_count(k) == 0) {
        k->kbd_status &= static_cast<std::uint8_t>(~ST_OBF);
        wake_writer(k);
        if (_M_skbdsrv_hook) {
            int index = static_cast<int>(k->kbd_index);
            // Codes queued while the lock is dropped set ST_OBF again, which the test further down
            // picks up. The byte to return is already in b.
            k->vm->kbd_unlock();
            _M_skbdsrv_hook(index);
            k->vm->kbd_lock();
        }
    }
    k->kbd_data = b;
    vm_lock_guard g(k->vm);
    // Lowering the line and raising it again gives the interrupt controller a fresh edge for the
    // next waiting code.
    if (has(k, KBF_RAISED)) {
        _M_vmirq(k->kbd_irq, 1, 1);
        clr(k, KBF_RAISED);
    }
    if ((k->kbd_status & ST_OBF) && !(k->kbd_cmd & CMD_DISABLED)) {
        _M_vmirq(k->kbd_irq, 1, 0);
        set(k, KBF_RAISED | KBF_INSERVICE);
    }
    return b;
}

std::uint8_t port_read(vkbd_record* k, std::uint32_t port, bool* answered) {
    *answered = true;
    switch (port) {
    case 0x60:
        return read_data(k);
    case 0x61:
        // Bit 4 flips at every read, so a guest that times a delay by waiting for it to change
        // makes progress.
        k->kbd_portb ^= 0x10;
        return k->kbd_portb;
    case 0x62: {
        std::uint8_t sw = k->vm->switch_byte();
        // Bit 3 of port 0x61 picks the nibble: a switch byte of 0x2D reads as 0x0D with the bit
        // set and as 0x02 with it clear.
        return (k->kbd_portb & 0x08) ? (sw & 0x0F) : (sw >> 4);
    }
    case 0x64:
        set(k, KBF_USED);
        return k->kbd_status;
    default:
        *answered = false;
        return 0;
    }
}

void flush_and_lower(vkbd_record* k) {
    ring_flush(k);
    k->kbd_status &= static_cast<std::uint8_t>(~ST_OBF);
    lower_line(k);
}

// Reached only when write_data is waiting for no parameter. A command that takes one sets
// KBF_DATABYTE, so that the next byte at 0x60 is taken as data and not as a command.
void keyboard_command(vkbd_record* k, std::uint8_t b) {
    switch (b) {
    case 0xED:
        set(k, KBF_DATABYTE | KBF_LEDBYTE);
        _M_patch_keyboard(k->vm);
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xEE:
        _M_vkbd_reply(k, 0xEE, true);
        break;
    case 0xF0:
        flush_and_lower(k);
        clr(k, KBF_CMDBYTE | KBF_OUTPORT | KBF_INSERVICE);
        set(k, KBF_DATABYTE);
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xF2:
        set(k, KBF_ID1);
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xF3:
        set(k, KBF_DATABYTE);
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xF4:
        flush_and_lower(k);
        clr(k, KBF_CMDBYTE | KBF_DATABYTE | KBF_OUTPORT | KBF_LATCHED | KBF_INSERVICE);
        k->kbd_cmd &= static_cast<std::uint8_t>(~CMD_DISABLED);
        if (has(k, KBF_WRITER)) {
            clr(k, KBF_WRITER);
            k->vm->kbd_wakeup();
        }
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xF5:
        k->kbd_cmd |= CMD_DISABLED;
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xF6:
        // 0x41 has CMD_INT set and CMD_DISABLED clear, so replies may interrupt and the keyboard
        // is enabled.
        k->kbd_cmd = 0x41;
        k->kbd_status |= ST_UNINHIBITED;
        _M_vkbd_reply(k, 0xFA, true);
        break;
    case 0xFE:
        _M_vkbd_reply(k, k->kbd_data, true);
        break;
    case 0xFF:
        flush_and_lower(k);
        clr(k, KBF_CMDBYTE | KBF_DATABYTE | KBF_OUTPORT | KBF_INSERVICE);
        set(k, KBF_SELFTEST);
        k->kbd_cmd = 0x41;
        k->kbd_status |= ST_UNINHIBITED;
        _M_vkbd_reply(k, 0xFA, true);
        break;
    default: // unknown to the keyboard: no answer
        break;
    }
}

void write_data(vkbd_record* k, std::uint8_t b) {
    set(k, KBF_USED);
    if (has(k, KBF_CMDBYTE)) {
        k->kbd_cmd = b;
        _M_handlecmd(k);
        clr(k, KBF_CMDBYTE);
    } else if (has(k, KBF_DATABYTE)) {
        if (has(k, KBF_LEDBYTE)) {
            if (b == 0xED)
                return;
            k->kbd_leds = b;
            clr(k, KBF_LEDBYTE);
            call_kbd_unlocked(k, KPPI_LEDS, k);
        }
        clr(k, KBF_DATABYTE);
        _M_vkbd_reply(k, 0xFA, true);
    } else if (has(k, KBF_OUTPORT)) {
        clr(k, KBF_OUTPORT);
        k->vm->kbd_unlock();
        // Bit 1 of the output port is the A20 gate: 0xDF asks for it on, 0xDD for it off. ENOSYS
        // is not logged below.
        int e = k->vm->gate_a20((b & 0x02) != 0);
        k->vm->kbd_lock();
        if (e != 0 && e != ENOSYS) {
            char line[64];
            std::snprintf(line, sizeof line, "vkbd: A20 gate change failed: %d\n", e);
            k->vm->cmn_err(VMLOG_WARN, line);
        }
    } else {
        keyboard_command(k, b);
    }
}

void controller_command(vkbd_record* k, std::uint8_t b) {
    set(k, KBF_USED);
    switch (b) {
    case 0x20: _M_vkbd_reply(k, k->kbd_cmd, false); break;
    case 0x60: set(k, KBF_CMDBYTE); break;
    case 0xAA: _M_vkbd_reply(k, 0x55, false); break;
    case 0xAB: _M_vkbd_reply(k, 0x00, true); break;
    case 0xAD:
        k->kbd_cmd |= CMD_DISABLED;
        lower_line(k);
        break;
    case 0xAE:
        k->kbd_cmd &= static_cast<std::uint8_t>(~CMD_DISABLED);
        clr(k, KBF_LATCHED);
        // Codes queued while the keyboard was disabled set ST_OBF without an interrupt, so
        // enabling it has to raise the line for them.
        if (k->kbd_status & ST_OBF)
            raise_line(k, KBF_INSERVICE);
        break;
    case 0xC0: _M_vkbd_reply(k, k->kbd_inport, false); break;
    case 0xD0: _M_vkbd_reply(k, 0x00, false); break;
    case 0xD1: set(k, KBF_OUTPORT); break;
    case 0xE0: _M_vkbd_reply(k, 0x01, false); break;
    case 0xFE:
        k->vm->kbd_unlock();
        k->vm->reset_key();
        k->vm->kbd_lock();
        break;
    default: // unknown to the controller: no answer
        break;
    }
}

void port_write(vkbd_record* k, std::uint32_t port, std::uint8_t b) {
    switch (port) {
    case 0x60:
        write_data(k, b);
        break;
    case 0x61: {
        std::uint8_t old = k->kbd_portb;
        k->kbd_portb = b;
        if (b & 0x80)
            clr(k, KBF_LATCHED);
        // Bits 0 and 1 control the speaker, and the keyboard function is called only when one of
        // them changes: 0x30 to 0x33 calls it, 0x30 to 0xB0 does not.
        if ((old ^ b) & 0x03)
            call_kbd_unlocked(k, KPPI_PORTB, &b);
        break;
    }
    case 0x64:
        controller_command(k, b);
        break;
    default: // 0x62, 0x63
        break;
    }
}

// Counter 2 of the timer, under the VM lock.
int speaker_tone(void* data, int code, void* state, std::uint32_t value) {
    // Installed as speaker.real_kbd by _M_getvkbd, with the record as state. It must not take the
    // keyboard lock, because raise_line and lower_line take the VM lock inside that one.
    auto* k = static_cast<vkbd_record*>(state);
    (void)data;
    (void)value;
    return k->ppi_func ? k->ppi_func(k->ppi_data, code, k->kbd_vpi, &k->speaker.tone) : _M_virtual_kb_ppi(k, code);
}

// Queueing with the keyboard lock held.
int queue_locked(vkbd_record* k, std::uint8_t code) {
    // Reports the byte as taken, so a producer does not retry for a VM that is going away.
    if (has(k, KBF_EXITING))
        return 1;
    if (_M_vkbd_dbg_mask & 0x1000) {
        char line[80];
        std::snprintf(line, sizeof line, "_M_vkbdintr vdata=%x queuefree=%d\n", code, _M_bytes_free(k));
        k->vm->cmn_err(VMLOG_WARN, line);
    }
    if (code == 0xE0) {
        // The prefix is held back until its key comes, so that the pair enters the ring together
        // or not at all.
        k->kbd_e0 |= 1;
        if (_M_vkbd_dbg_mask & 0x2)
            print(k, "delay1", code);
        return 1;
    }
    if (k->kbd_e0 & 1) {
        k->kbd_e0 &= ~1u;
        // The prefix is forgotten along with the code, so a caller that retries must queue 0xE0
        // again first, as _M_writeVirtKbd does.
        if (_M_bytes_free(k) < 2) {
            _M_vkbd_dbg_dropcount += 2;
            set(k, KBF_WRITER);
            if (_M_vkbd_dbg_mask & 0x1)
                print(k, "drop2", code);
            return 0;
        }
        if (!ring_put(k, 0xE0)) {
            ++_M_vkbd_dbg_putelmfail;
            k->vm->cmn_err(VMLOG_WARN, "_M_vkbdintr:unexpected putelm failure!!!\n");
            return 0;
        }
    }
    if (!ring_put(k, code)) {
        set(k, KBF_WRITER);
        ++_M_vkbd_dbg_dropcount;
        if (_M_vkbd_dbg_mask & 0x1)
            print(k, "drop1", code);
        return 0;
    }
    _M_vkbd_dbg_okcount = (_M_vkbd_dbg_okcount + 1) % 100000;
    // Keeps the last four codes, newest in the low byte: 0x1E then 0x9E leaves 0x1E9E. Prefixes
    // are not recorded.
    _M_vkbd_dbg_lastchars = (_M_vkbd_dbg_lastchars << 8) | code;
    k->kbd_status |= ST_OBF;
    // The code waits in the ring with ST_OBF set until controller command 0xAE raises the line for
    // it.
    if (has(k, KBF_USED) && (k->kbd_cmd & CMD_DISABLED))
        return 1;
    raise_line(k, KBF_INSERVICE);
    return 1;
}

} // namespace

int vkbd_queued(const vkbd_record* k) { return ring_count(k); }

int vkbd_room(vkbd_record* k) {
    k->vm->kbd_lock();
    int n = _M_bytes_free(k) - (((k->kbd_e0 & 1) || k->sep_e0) ? 1 : 0);
    k->vm->kbd_unlock();
    return n;
}

int _M_bytes_free(vkbd_record* k) {
    int n = _M_vkbd_queuesize - ring_count(k);
    if (n < _M_vkbd_dbg_qfree_low)
        _M_vkbd_dbg_qfree_low = n;
    return n;
}

vkbd_record* _M_getvkbd(vm_hooks* vm) {
    auto* k = static_cast<vkbd_record*>(vm->getmem(sizeof(vkbd_record), _M_vkbdexfunc));
    if (k == nullptr)
        return nullptr;
    std::memset(k, 0, sizeof *k);
    k->vm = vm;
    k->kbd_status = ST_SYS | ST_UNINHIBITED;
    k->kbd_cmd = 0x41;
    k->kbd_inport = 0xD0;
    std::uint8_t flags = 0;
    // The BIOS lock bits 4 to 6 become LED bits 0 to 2: a flag byte of 0x20 gives 0x02. If the
    // read fails the LEDs start at 0.
    if (vm->guest_read(BIOS_KB_FLAGS, &flags, 1))
        k->kbd_leds = static_cast<std::uint8_t>((flags >> 4) & 0x07);
    k->speaker.real_kbd = speaker_tone;
    k->speaker.kbd_state = k;
    return k;
}

int _M_vkbdintr(vkbd_record* k, std::uint8_t code) {
    k->vm->kbd_lock();
    int r = queue_locked(k, code);
    k->vm->kbd_unlock();
    return r;
}

int vkbd_queue_locked(vkbd_record* k, std::uint8_t code) { return queue_locked(k, code); }

// Needs the keyboard lock. There is one slot and no queue, so a reply not yet read is overwritten.
// KBF_REPLY and ST_OBF are set even when no interrupt is raised, so a polling guest finds the
// byte.
void _M_vkbd_reply(vkbd_record* k, std::uint8_t byte, bool interrupt) {
    if ((k->kbd_cmd & CMD_INT) && interrupt)
        raise_line(k, 0);
    k->kbd_reply = byte;
    set(k, KBF_REPLY);
    k->kbd_status |= ST_OBF;
}

// The guest has finished with the interrupt, so the next read may take a new code. While the
// keyboard is disabled the latch stays shut.
int _M_eoi_kbd(v8259*, void* record, int, std::uint32_t) {
    auto* k = static_cast<vkbd_record*>(record);
    clr(k, KBF_INSERVICE);
    if (!(k->kbd_cmd & CMD_DISABLED))
        clr(k, KBF_LATCHED);
    return 0;
}

void _M_set_kb_sys_flag(vpistr* kbd_vpi) {
    if (kbd_vpi == nullptr || kbd_vpi->state == nullptr)
        return;
    auto* k = static_cast<vkbd_record*>(kbd_vpi->state);
    k->vm->kbd_lock();
    k->kbd_status |= ST_SYS;
    k->vm->kbd_unlock();
}

void _M_vkbdexfunc(vm_hooks*, void* record) {
    auto* k = static_cast<vkbd_record*>(record);
    set(k, KBF_EXITING);
    ring_flush(k);
}

void _M_handlecmd(vkbd_record* k) {
    // ST_SYS and CMD_SYS are both bit 2, so the flag moves from the command byte to the status
    // without a shift.
    k->kbd_status = static_cast<std::uint8_t>((k->kbd_status & ~ST_SYS) | (k->kbd_cmd & CMD_SYS));
}

void _M_patch_keyboard(vm_hooks* vm) {
    std::uint8_t b = 0;
    if (vm->guest_read(BIOS_KB_FLAGS2, &b, 1)) {
        b |= 0x10;
        vm->guest_write(BIOS_KB_FLAGS2, &b, 1);
    }
}

int _M_virkbd(vpi_request* req, vm_regs*) {
    auto* k = req->device != nullptr ? static_cast<vkbd_record*>(req->device->state) : nullptr;
    if (k == nullptr)
        return 0;
    if (req->type == VPI_EXIT) {
        // The exit is handled before the keyboard lock is taken, because _M_vkbd_vpiexit takes it
        // itself. The real keyboard is told first, while the device entry still has its record.
        if (k->ppi_func)
            k->ppi_func(k->ppi_data, KPPI_EXIT, k->kbd_vpi, nullptr);
        _M_vkbd_vpiexit(k->vm);
        return 1;
    }
    k->vm->kbd_lock();
    if (req->type == VPI_OUT) {
        std::uint32_t v = 0;
        if (vpi_load(req, 0, &v))
            port_write(k, req->port, static_cast<std::uint8_t>(v));
    } else {
        bool answered = false;
        std::uint8_t v = port_read(k, req->port, &answered);
        if (answered)
            vpi_store(req, 0, v);
    }
    k->vm->kbd_unlock();
    return 1;
}
