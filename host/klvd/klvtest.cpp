#include "host/klvd/klvtest.h"
#include "host/kernel/vga_model.h"

#include "driver/dev/kdcons.h"
#include "host/klvd/console_model.h"

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/v8250.h"
#include "driver/dev/vadapter.h"
#include "driver/core/klv_com_pass.h"
#include "host/serial/serial_host.h"
#include "host/serial/uart_model.h"
#include "driver/dev/vdsp.h"
#include "driver/dev/vpic.h"
#include "driver/dev/vtimer.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ksvc.h"
#include "kelvo/paths.h"

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards logs, next_in and fired, which port handlers and timeout callbacks change while ioctl
// callers read them.
std::mutex log_mtx;
std::map<int, std::vector<klvt_event>> logs;  // by VM id
// One counter serves the input bytes of all VMs and ports. It wraps at 256 and is not reset by a
// new bind.
std::uint8_t next_in = 0;
std::map<int, std::uint32_t> fired;  // by VM id

// Serves each access to a bound port: output is read from the request, input is made up from
// next_in, and either way the bytes go into one event. A failed load or store returns 0 before the
// event is logged, though input bytes already drawn from next_in stay used.
int test_port(vpi_request* req, vm_regs*)
{
    if (req->type == VPI_EXIT)
        return 1;
    // An element is assembled in a 32-bit value, so sizes above 4 would shift past its end.
    if (!req->vm || req->size == 0 || req->size > 4)
        return 0;
    std::lock_guard<std::mutex> g(log_mtx);
    klvt_event e{};
    e.type = static_cast<std::uint8_t>(req->type);
    e.size = static_cast<std::uint8_t>(req->size);
    e.port = static_cast<std::uint16_t>(req->port);
    e.count = req->count;
    e.flags = req->flags;
    for (std::uint32_t i = 0; i < req->count; ++i) {
        std::uint32_t v = 0;
        if (req->type == VPI_OUT) {
            if (!vpi_load(req, i, &v))
                return 0;
        } else {
            // Builds the element low byte first. With next_in at 0, a four-byte read yields
            // KLVT_IN_BASE+0 to +3, and a two-byte read after it yields +4 and +5.
            for (std::uint32_t b = 0; b < req->size; ++b)
                v |= std::uint32_t(std::uint8_t(KLVT_IN_BASE + next_in++)) << (8 * b);
            if (!vpi_store(req, i, v))
                return 0;
        }
        // Elements are packed back to back: in a string of words, element 2 fills bytes 4 and 5.
        // Bytes beyond KLVT_BYTES are dropped, while e.count still gives the full length of the
        // transfer.
        for (std::uint32_t b = 0; b < req->size; ++b)
            if (i * req->size + b < KLVT_BYTES)
                e.bytes[i * req->size + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    // The state pointer carries the VM id that bind_ports stored in it, not an address. A request
    // without a device is logged under -1.
    int id = req->device ? static_cast<int>(reinterpret_cast<std::intptr_t>(req->device->state)) : -1;
    logs[id].push_back(e);
    return 1;
}

// Routes a port range of the VM to test_port and returns an errno value. A range with low equal to
// high is accepted.
int bind_ports(vm86p* vm, const klvt_req& t)
{
    if (!vm->hooks || !vm->dev.io_table)
        return ENXIO;
    if (t.low > t.high)
        return EINVAL;
    vpistr* d = _vxdi_alloc_vpistr(vm->hooks);
    if (!d)
        return ENOMEM;
    d->handler = test_port;
    d->flags = VPI_STRING_CAPABLE;
    d->vm = vm->hooks;
    d->state = reinterpret_cast<void*>(static_cast<std::intptr_t>(vm->task_id));  // whose log
    io_range r{t.low, t.high, d};
    {
        // Emptied before the range is added, so an access made as soon as the ports answer is
        // kept. The log belongs to the whole VM, so binding a second range also discards the
        // events of the first.
        std::lock_guard<std::mutex> g(log_mtx);
        logs[vm->task_id].clear();
    }
    return _vxdi_add_vpi(vm->hooks, &r) ? 0 : ENOSPC;
}

int irq_line(vm86p* vm, std::uint32_t irq, int lower)
{
    if (!vm->hooks || irq > 15 || !vm->dev.v8259_vptr)
        return ENXIO;
    return _M_nonmp_vmirq(static_cast<vpistr*>(vm->dev.v8259_vptr), int(irq), lower) ? 0 : EINVAL;
}

// The real-device function: logs each code (and a serial command's value),
// answers 1 unless told to refuse. Releasing a serial port clears its
// connected flag, as the serial pass-through does.
std::mutex ppi_mtx;
struct ppi_call {
    int code;
    std::uint32_t value;
};
std::vector<ppi_call> ppi_calls;
// KLVT_REFUSE_* bits set by KLVT_PPI; they stay in force until the next KLVT_PPI request.
std::uint32_t ppi_refuse = 0;
std::uint32_t ppi_handle = 0;

int test_ppi(std::uint32_t, int code, vpistr* vpi, const void* arg)
{
    std::lock_guard<std::mutex> g(ppi_mtx);
    std::uint32_t value = 0;
    // The argument is read as four bytes only for codes from V8C_NEXTWORD up; lower codes are
    // logged with value 0.
    if (code >= V8C_NEXTWORD && arg)
        std::memcpy(&value, arg, sizeof value);
    ppi_calls.push_back({code, value});
    if (code == V8C_RELEASE && vpi && (vpi->flags & VPI_KIND_SERIAL))
        vpi->flags &= ~VPI_ATTACHED;
    // V8C_NEXTWORD gets 0 whatever the refusal bits say, and codes without a refusal bit get 1.
    switch (code) {
    case V8C_NEXTWORD: return 0;
    case 9: return (ppi_refuse & KLVT_REFUSE_MAY) ? 0 : 1;
    case 0: case 10: return (ppi_refuse & KLVT_REFUSE_ATTACH) ? 0 : 1;
    case 11: case 12: return (ppi_refuse & KLVT_REFUSE_IOCTL) ? 0 : 1;
    default: return 1;
    }
}

// Another display adapter's driver: no screen of its own, no speaker.
std::intptr_t cons_info(int, std::uint32_t) { return -1; }

// Operations that need no VM are handled first and return directly. The others hold the VM found
// by _vxdi_tid_to_vm86p until the release at the end, so a case in the switch must set err and
// break; returning from it would skip the release.
int test_op(klvt_req& t)
{
    if (t.op == KLVT_CLOCK) {
        ksvc_clock_advance(t.value);
        return 0;
    }
    if (t.op == KLVT_CONS_PLAY) {
        // Both values and t.events have KLVT_EVENTS entries, so a larger count would run past
        // them.
        if (t.value > KLVT_EVENTS)
            return EINVAL;
        std::uint32_t values[KLVT_EVENTS];
        for (std::uint32_t i = 0; i < t.value; ++i)
            std::memcpy(&values[i], t.events[i].bytes, 4);
        int dropped = 0;
        int n = console_model_play(t.low, t.high, values, static_cast<int>(t.value), &dropped);
        if (n < 0)
            return EINVAL;
        t.count = static_cast<std::uint32_t>(n);
        t.value = static_cast<std::uint32_t>(dropped);
        return 0;
    }
    if (t.op == KLVT_CONS_INFO) {
        t.count = static_cast<std::uint32_t>(_M_mdhi_cons_info(0, cons_info));
        return 0;
    }
    if (t.op == KLVT_CONS_FORCE_QUEUE) {
        // Hands back the previous setting, which lets the caller restore it afterwards.
        t.count = static_cast<std::uint32_t>(_M_force_ppiintq);
        _M_force_ppiintq = t.value ? 1 : 0;
        return 0;
    }
    if (t.op == KLVT_SCREEN_READ) {
        vga_model& vga = host_vga();
        // The highest offset accepted is VGA_WINDOW - KLVT_BYTES, where the copy ends exactly at
        // the end of the window.
        if (t.value > VGA_WINDOW - KLVT_BYTES || !vga.window())
            return EINVAL;
        // The same bytes are fetched twice, straight from the window into events[1] and through
        // the model's read into events[0], so the caller can compare the two views.
        std::memcpy(t.events[1].bytes, vga.window() + t.value, KLVT_BYTES);
        (void)vga.read(t.value, t.events[0].bytes, KLVT_BYTES);
        t.count = vga.window_pages_mapped();
        return 0;
    }
    if (t.op == KLVT_CONS_CHANNEL) {
        std::uint32_t cb[3], name = 0, messages = 0;
        if (console_model_channel(t.low, &name, &messages, cb) != 0)
            return EINVAL;
        t.count = name;
        t.value = messages;
        std::memcpy(t.events[0].bytes, cb, sizeof cb);
        const std::uint16_t flags = kd_console_record_flags(cb[2]);
        std::memcpy(t.events[1].bytes, &flags, sizeof flags);
        return 0;
    }
    if (t.op == KLVT_PPI || t.op == KLVT_PPI_LOG) {
        std::lock_guard<std::mutex> g(ppi_mtx);
        // KLVT_PPI starts a fresh run by replacing the refusal bits and clearing the calls;
        // KLVT_PPI_LOG only reads.
        if (t.op == KLVT_PPI) {
            ppi_refuse = t.value;
            ppi_calls.clear();
            t.count = ppi_handle;
        } else {
            t.count = static_cast<std::uint32_t>(ppi_calls.size());
            for (std::size_t i = 0; i < ppi_calls.size() && i < KLVT_EVENTS; ++i) {
                t.events[i].type = static_cast<std::uint8_t>(ppi_calls[i].code);
                std::memcpy(t.events[i].bytes, &ppi_calls[i].value, sizeof ppi_calls[i].value);
            }
        }
        return 0;
    }
    vm86p* vm = _vxdi_tid_to_vm86p(static_cast<int>(t.vm_id));
    if (!vm)
        return ESRCH;
    int err = 0;
    switch (t.op) {
    case KLVT_BIND:
        err = bind_ports(vm, t);
        break;
    case KLVT_LOG: {
        std::lock_guard<std::mutex> g(log_mtx);
        const auto& log = logs[vm->task_id];
        // The count is the full length of the log even when only the first KLVT_EVENTS entries fit
        // in the reply.
        t.count = static_cast<std::uint32_t>(log.size());
        for (std::size_t i = 0; i < log.size() && i < KLVT_EVENTS; ++i)
            t.events[i] = log[i];
        break;
    }
    case KLVT_TIMEOUT: {
        int id = vm->task_id;
        t.count = klv_vm_timeout(
            vm,
            [vm, id](std::uint32_t) {
                {
                    // The inner block ends before klv_idle_wake, so the wake is made without
                    // log_mtx held.
                    std::lock_guard<std::mutex> g(log_mtx);
                    ++fired[id];
                }
                klv_idle_wake(vm);
            },
            0, static_cast<std::int32_t>(t.value), v86::CO_TIMED);
        if (t.count == 0)
            err = ENOSPC;
        break;
    }
    // Differs from KLVT_TIMEOUT in that the delay is zero, the value picks one of two event kinds,
    // and the callback only counts without waking the VM.
    case KLVT_EVENT: {
        if (t.value != 1 && t.value != 2) {
            err = EINVAL;
            break;
        }
        int id = vm->task_id;
        t.count = klv_vm_timeout(
            vm,
            [id](std::uint32_t) {
                std::lock_guard<std::mutex> g(log_mtx);
                ++fired[id];
            },
            0, 0, t.value == 1 ? v86::CO_EVENT1 : v86::CO_EVENT2);
        if (t.count == 0)
            err = ENOSPC;
        break;
    }
    case KLVT_DISPLAY: {
        constexpr std::uint32_t bits = VM86F_DSPTRACK | VM86F_SERVER_WAITS | VM86F_NO_SERVER_WAIT;
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        // Replaces just the three display bits and keeps the rest; a value of 0 clears all three.
        // The lock keeps the read and write back together.
        vm->vm86_flags = (vm->vm86_flags & ~bits) | (t.value & bits);
        t.count = vm->vm86_flags;
        _M_klvunlock(vm->vm86lock, pl);
        break;
    }
    case KLVT_SERVER_DONE: {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        // Sampled before klv_server_done, so the caller sees the flags as they stood when the call
        // was made.
        t.count = vm->vm86_flags;
        _M_klvunlock(vm->vm86lock, pl);
        klv_server_done(vm);
        break;
    }
    case KLVT_DSP_STATE: {
        vdsp_adapter* a = vdsp_adapter_of(vm);
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        t.count = vm->vm86_flags;
        t.value = vm->irbits;
        _M_klvunlock(vm->vm86lock, pl);
        t.high = a ? static_cast<std::uint16_t>(vdsp_word(a, VDSP_W_COUNT).load()) : 0;
        break;
    }
    case KLVT_FIRED: {
        std::lock_guard<std::mutex> g(log_mtx);
        t.count = fired[vm->task_id];
        break;
    }
    case KLVT_RAISE:
    case KLVT_LOWER:
        err = irq_line(vm, t.value, t.op == KLVT_LOWER);
        break;
    case KLVT_RESET:
        _M_klvResetKey(vm);
        break;
    case KLVT_SERIAL_INPUT: {
        if (!vm->hooks) {
            err = ENXIO;
            break;
        }
        {
            // The guard's block ends before klv_idle_wake, so the VM lock is already released
            // there. The value packs two arguments: 0x0141 passes 1 and the byte 0x41.
            vm_lock_guard g(vm->hooks);
            v8250* u = v8250_at(vm->hooks, t.low);
            if (u)
                _M_vpi8250(u, static_cast<int>(t.value >> 8), static_cast<std::uint8_t>(t.value));
            else
                err = ENODEV;
        }
        if (!err)
            klv_idle_wake(vm);
        break;
    }
    case KLVT_SERIAL_STATE: {
        if (!vm->hooks) {
            err = ENXIO;
            break;
        }
        vm_lock_guard g(vm->hooks);
        v8250* u = v8250_at(vm->hooks, t.low);
        if (!u) {
            err = ENODEV;
            break;
        }
        // The caller tells these registers apart by position alone, so their order must not
        // change.
        const std::uint8_t regs[] = {u->rbr, u->dll, u->dlm, u->ier, u->iir, u->lcr, u->mcr, u->lsr, u->msr};
        std::memcpy(t.events[0].bytes, regs, sizeof regs);
        t.count = u->flags;
        t.value = u->vpi ? u->vpi->flags : 0;
        break;
    }
    case KLVT_TIMER_PENDING: {
        v8253* timer = vm->hooks ? vtimer_of(vm->hooks) : nullptr;
        v8259_pair* pic = vm->hooks ? vpic_pair(vm->hooks) : nullptr;
        if (!timer || !pic) {
            err = ENXIO;
            break;
        }
        vm_lock_guard g(vm->hooks);
        t.count = timer->clk_cticks + ((pic->master.irr | pic->master.isr) & 1u);
        break;
    }
    case KLVT_A20:
        err = vm->hooks ? vm->hooks->gate_a20(t.value != 0) : ENXIO;
        break;
    case KLVT_DIRTY:
        if (!vm->v_virtmodbit || t.low > 32) {
            err = ENXIO;
            break;
        }
        {
            std::uint32_t mask = 0;
            // t.low is a page number, scaled here to a byte offset.
            _M_modbit_check(vm, vm->v_virtmodbit, t.value, t.low * VKI_PAGE, &mask, 1);
            t.count = mask;
        }
        break;
    default:
        err = EINVAL;
    }
    _vxdi_release_vm86p(vm);
    return err;
}

// The host serial channels' operations.
int channel_op(klvt_req& t)
{
    uart_model* u = serial_host_uart(t.low);
    klv_serial_channel* c = serial_host_channel(t.low);
    if (!u || !c)
        return ENODEV;
    switch (t.op) {
    case KLVT_CHAN_LINE: u->receive(static_cast<std::uint8_t>(t.value), static_cast<std::uint8_t>(t.value >> 8)); break;
    case KLVT_CHAN_MODEM: u->set_modem(static_cast<std::uint8_t>(t.value)); break;
    case KLVT_CHAN_ABSENT: u->set_absent(t.value != 0); break;
    case KLVT_CHAN_FIFO: u->out(u->base() + 2, 1, t.value); break;
    case KLVT_CHAN_STATE: {
        const uart_model::registers r = u->state();
        std::uint8_t* b = t.events[0].bytes;
        std::memcpy(b, &r.divisor, 2);
        b[2] = r.ier;
        b[3] = r.lcr;
        b[4] = r.mcr;
        b[5] = r.fcr;
        b[6] = r.lsr;
        b[7] = r.msr;
        const std::uint32_t queue_counts[2] = {_M_asy_dbg_q_overrint.load(), _M_asy_dbg_q_dropped.load()};
        std::memcpy(t.events[1].bytes, queue_counts, sizeof queue_counts);
        const std::string& name = u->far_end();
        // Takes the number after the last slash, so a name ending in "/7" gives 7. Without a
        // slash, rfind's npos plus one wraps to 0 and the whole name is parsed; text that is not a
        // number gives 0.
        t.count = static_cast<std::uint32_t>(std::strtoul(name.substr(name.rfind('/') + 1).c_str(), nullptr, 10));
        t.value = static_cast<std::uint32_t>(_M_com_is_assigned(c));
        return 0;
    }
    default: return EINVAL;
    }
    serial_host_kick();
    return 0;
}

int klvtest_ioctl(int, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    *rval = 0;
    if (cmd != KLVT_IOCTL)
        return EINVAL;
    // The real user id is checked before anything is copied in.
    if (!cr || cr->cr_ruid != 0)
        return EPERM;
    auto t = std::make_unique<klvt_req>();
    if (copyin(arg, t.get(), sizeof *t))
        return EFAULT;
    // Operations that set no count therefore return 0 and not the caller's old value.
    t->count = 0;
    // Relies on the channel codes being contiguous from KLVT_CHAN_LINE to KLVT_CHAN_STATE. A code
    // added outside that range goes to test_op.
    int err = t->op >= KLVT_CHAN_LINE && t->op <= KLVT_CHAN_STATE ? channel_op(*t) : test_op(*t);
    // Copied back only on success, so a failed operation leaves the caller's record as it was.
    if (err == 0 && copyout(t.get(), arg, sizeof *t))
        return EFAULT;
    return err;
}

const cdevsw klvtest_cdevsw = {"klvtest", nullptr, nullptr, klvtest_ioctl, nullptr, nullptr, nullptr};

} // namespace

// Adds the node under the configured system directory and registers test_ppi, keeping the handle
// that KLVT_PPI later reports.
void klvtest_register_nodes()
{
    std::string name = std::string(kelvo::paths().klvsys_dir) + "/" + KLVT_NODE;
    cdev_add_node(name.c_str(), &klvtest_cdevsw, 0);
    ppi_handle = ppi_register(test_ppi);
}
