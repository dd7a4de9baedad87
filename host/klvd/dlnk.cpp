// The packet pseudo-device stand-in: streams bound to a VM's virtual I/O
// port, the packet and doorbell sides the guest sees, getmsg/putmsg and
// read/write for the processes that serve the guest.
#define KLVD_DLNK_INTERNAL
#include "host/klvd/dlnk.h"

#include "driver/dev/io_monitor.h"
#include "driver/core/klv_calls.h"
#include "driver/core/klv_f86.h"
#include "driver/core/klv_mem.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vpic.h"
#include "driver/dev/vxdi.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

void (*dlnk_raise_irq)(vm86p* vm, int irq);
void (*dlnk_invalidate_code)(vm86p* vm, std::uint32_t addr, std::uint32_t len);

namespace {

constexpr std::uint16_t port_span = 8;

struct message {
    bool has_ctl = false;
    bool has_data = false;
    std::vector<std::uint8_t> ctl, data;
};

struct stream {
    int minor = 0;
    bool bound = false;
    bool dead = false;      // the bound VM has exited
    bool closed = false;    // last close done
    bool selected = false;  // chosen by the VM's driver call 22
    vm86p* vm = nullptr;    // with a reference while bound
    int task = -1;
    std::uint16_t io_base = 0;
    std::uint8_t irq = 0;
    io_range* ports = nullptr;   // the claimed port range on the VM's I/O monitor
    vpistr* irq_line = nullptr;  // the VM's 8259 handle for `irq`
    std::deque<message> up;            // messages for the process
    std::uint8_t status = DLNK_ST_IDLE;
    std::uint32_t pkt_addr = 0;
    std::uint64_t pkt_serial = 0;      // counts packets handed over
    std::deque<std::uint8_t> doorbells;
    std::deque<std::uint32_t> responses;
    int notify_fd = -1;     // the open's connection: one byte makes it readable
    bool notified = false;  // a readiness byte is outstanding
    int waiting = 0;        // callers asleep in read or getmsg
};
using stream_ptr = std::shared_ptr<stream>;

lock_t* dlnk_lock;
sv_t* dlnk_sv;
lkinfo_t dlnk_lkinfo{"dlnk_lock", 0, 0};
std::map<int, stream_ptr> streams;
int next_minor = 1;
bool test_entry_allowed = false;
std::map<int, std::uint32_t> invalidated;   // task id -> ranges dropped
int f86_tag;                                 // what call 22 records as the VM's device

// The device lock, with a wait that gives it up while sleeping.
class locked {
public:
    locked() : pl_(lock_nodbg(dlnk_lock, plstr)) {}
    ~locked() { unlock_nodbg(dlnk_lock, pl_); }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
    // true when the caller's request was interrupted.
    bool wait()
    {
        bool interrupted = sv_wait_sig(dlnk_sv, dlnk_lock);
        lock_nodbg(dlnk_lock, plstr);
        return interrupted;
    }

private:
    pl_t pl_;
};

stream_ptr find_minor(int minor)
{
    auto it = streams.find(minor);
    return it == streams.end() ? nullptr : it->second;
}

// The live stream of `vm` whose ports hold `port`.
stream_ptr find_port(const vm86p* vm, std::uint32_t port)
{
    for (auto& [m, s] : streams)
        if (s->bound && !s->dead && s->vm == vm && port >= s->io_base && port < static_cast<std::uint32_t>(s->io_base) + port_span)
            return s;
    return nullptr;
}

bool readable(const stream& s) { return s.dead || !s.doorbells.empty() || !s.up.empty(); }

// Keeps the caller's descriptor readable for select and poll while the
// stream has something to read: one byte at a time is outstanding, and a
// caller about to take what is queued sleeps here without one.
void notify(stream& s)
{
    if (s.waiting || s.notified || s.notify_fd < 0 || !readable(s))
        return;
    char b = 'r';
    if (send(s.notify_fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 || errno == EAGAIN)
        s.notified = true;
}

// Re-arms readiness when a read or getmsg ends, whichever way it returns.
struct renotify {
    int minor;
    ~renotify()
    {
        auto it = streams.find(minor);
        if (it != streams.end())
            notify(*it->second);
    }
};

bool vm_gone(vm86p* vm)
{
    pl_t pl = lock_nodbg(vm->vm86lock->host, plhi);
    bool gone = vm->v_state >= VM_EXITING || vm->exit_done;
    unlock_nodbg(vm->vm86lock->host, pl);
    return gone;
}

void raise_irq(const stream& s)
{
    if (dlnk_raise_irq)
        dlnk_raise_irq(s.vm, s.irq);
    else if (s.irq_line)
        _M_nonmp_vmirq(s.irq_line, s.irq, 0);
}

// Gives the stream's ports back to the VM's I/O monitor.
void release_ports(stream& s)
{
    if (s.ports)
        _vxdi_delete_vpi(s.ports);
    s.ports = nullptr;
    s.irq_line = nullptr;
}

// Stale translated code: the range is dropped before the guest runs again.
void invalidate(const stream& s, std::uint32_t addr, std::uint32_t len)
{
    if (!s.vm->image_base || addr >= s.vm->image_size || len == 0)
        return;
    len = static_cast<std::uint32_t>(std::min<std::uint64_t>(len, s.vm->image_size - addr));
    ++invalidated[s.task];
    if (dlnk_invalidate_code)
        dlnk_invalidate_code(s.vm, addr, len);
}

// Runs at the VM's exit (its carving's exit function).
void on_vm_exit(vm86p* vm, void*)
{
    locked g;
    for (auto& [m, s] : streams)
        if (s->vm == vm && !s->dead) {
            s->dead = true;
            release_ports(*s);
            if (s->status == DLNK_ST_BUSY)
                s->status = DLNK_ST_DEAD;
            notify(*s);
        }
    invalidated.erase(vm->task_id);
    sv_broadcast(dlnk_sv);
}

// ---- the guest side ------------------------------------------------------------------

void packet_out(stream& s, std::uint32_t addr)
{
    if (s.status == DLNK_ST_BUSY) {
        cmn_err(CE_CONT, "dlnk: VM %d sent a packet while one is in flight\n", s.task);
        return;
    }
    std::uint8_t head[4];
    std::uint16_t len = 0;
    message m;
    bool ok = klv_vm_read(s.vm, addr, head, sizeof head);
    if (ok) {
        std::memcpy(&len, head + 2, sizeof len);
        ok = len >= DLNK_MIN_PACKET && len <= DLNK_MAX_PACKET;
    }
    if (ok) {
        m.has_data = true;
        m.data.resize(len);
        ok = klv_vm_read(s.vm, addr, m.data.data(), len);
    }
    if (!ok) {
        cmn_err(CE_CONT, "dlnk: VM %d packet at 0x%x (length %u) refused\n", s.task, addr, len);
        s.status = DLNK_ST_REFUSED;
        raise_irq(s);
        sv_broadcast(dlnk_sv);
        return;
    }
    s.pkt_addr = addr;
    s.status = DLNK_ST_BUSY;
    ++s.pkt_serial;
    s.up.push_back(std::move(m));
    notify(s);
    sv_broadcast(dlnk_sv);
}

void doorbell_out(stream& s, std::uint8_t byte)
{
    s.doorbells.push_back(byte);
    notify(s);
    sv_broadcast(dlnk_sv);
}

bool guest_out_locked(vm86p* vm, std::uint16_t port, std::uint32_t value, int size)
{
    stream_ptr s = find_port(vm, port);
    if (!s)
        return false;
    std::uint16_t off = static_cast<std::uint16_t>(port - s->io_base);
    if (off == DLNK_PORT_PACKET && size == 4)
        packet_out(*s, value);
    else if (off == DLNK_PORT_DOORBELL && size == 1)
        doorbell_out(*s, static_cast<std::uint8_t>(value));
    return true;   // other ports and sizes of the stream are ignored
}

bool guest_in_locked(vm86p* vm, std::uint16_t port, std::uint32_t* value, int size)
{
    stream_ptr s = find_port(vm, port);
    if (!s)
        return false;
    std::uint16_t off = static_cast<std::uint16_t>(port - s->io_base);
    *value = size == 1 ? 0xFF : 0xFFFFFFFFu;
    if (off == DLNK_PORT_STATUS && size == 1) {
        *value = s->status;
    } else if (off == DLNK_PORT_RESPONSE && size == 4) {
        *value = DLNK_NO_RESPONSE;
        if (!s->responses.empty()) {
            *value = s->responses.front();
            s->responses.pop_front();
        }
    }
    return true;
}

// The I/O monitor's handler for a stream's ports: one transfer at a time
// (string I/O is split by the monitor).
int dlnk_port(vpi_request* req, vm_regs*)
{
    if (req->type == VPI_EXIT || !req->device)
        return 1;
    auto* vm = static_cast<vm86p*>(req->device->state);
    auto port = static_cast<std::uint16_t>(req->port);
    auto size = static_cast<int>(req->size);
    std::uint32_t v = 0;
    if (req->type == VPI_OUT) {
        if (!vpi_load(req, 0, &v))
            return 0;
        dlnk_guest_out(vm, port, v, size);
        return 1;
    }
    if (!dlnk_guest_in(vm, port, &v, size))
        v = 0xFFFFFFFFu;
    return vpi_store(req, 0, v) ? 1 : 0;
}

// Claims the stream's ports and interrupt line on a VM that has an I/O
// monitor and an 8259 pair (VMs made by tests without a CPU back end have
// neither; their guest side is the test entry). Under the device lock.
void send_to_selected(vm86p* vm, std::uint32_t type);

// The port device's send entry: an F86 request byte of the VM goes to the
// stream call 22 selected.
int port_device_send(vpistr* dev, std::uint32_t* data, int, std::uint32_t* result)
{
    send_to_selected(static_cast<vm86p*>(dev->state), *data & 0xFF);
    if (result)
        *result = 0;
    return 0;
}

int claim_ports(stream& s)
{
    vm_hooks* h = s.vm->hooks;
    if (!h || !h->dev().io_table)
        return 0;
    vpistr* d = _vxdi_alloc_vpistr(h);
    if (!d)
        return ENOMEM;
    d->handler = dlnk_port;
    d->aux = reinterpret_cast<void*>(&port_device_send);
    d->state = s.vm;
    d->vm = h;
    io_range r{s.io_base, static_cast<std::uint32_t>(s.io_base) + port_span - 1, d};
    s.ports = _vxdi_add_vpi(h, &r);
    if (!s.ports)
        return ENOSPC;
    s.irq_line = _vxdi_connect_irq(s.irq, h, nullptr);
    return 0;
}

// ---- the process side ------------------------------------------------------------------

int copyin_strbuf(std::uint64_t addr, dlnk_strbuf* sb)
{
    if (addr == 0) {
        sb->maxlen = -1;
        sb->len = -1;
        sb->buf = 0;
        return 0;
    }
    return copyin(addr, sb, sizeof *sb) ? EFAULT : 0;
}

// The usable stream of a call: bound and its VM alive.
int usable(int minor, stream_ptr* out)
{
    stream_ptr s = find_minor(minor);
    if (!s)
        return EBADF;
    if (!s->bound)
        return ENXIO;
    if (s->dead)
        return ESRCH;
    *out = s;
    return 0;
}

// Moves up to `sb.maxlen` bytes of `part` to the caller; false on EFAULT.
// `more` is set when bytes are left.
bool deliver_part(std::uint64_t addr, dlnk_strbuf& sb, bool present, const std::vector<std::uint8_t>& part,
                  std::size_t* taken, bool* more)
{
    *taken = 0;
    *more = false;
    if (addr == 0)
        return true;
    if (!present) {
        sb.len = -1;
    } else {
        std::size_t room = sb.maxlen > 0 ? static_cast<std::size_t>(sb.maxlen) : 0;
        std::size_t n = std::min(room, part.size());
        if (n && copyout(part.data(), sb.buf, n))
            return false;
        sb.len = static_cast<std::int32_t>(n);
        *taken = n;
        *more = n < part.size();
    }
    return copyout(&sb.len, addr + offsetof(dlnk_strbuf, len), sizeof sb.len) == 0;
}

int dlnk_getmsg(int minor, std::uint64_t ctl_addr, std::uint64_t data_addr, std::uint64_t flags_addr,
                std::int64_t* rval)
{
    dlnk_strbuf ctl{}, data{};
    if (copyin_strbuf(ctl_addr, &ctl) || copyin_strbuf(data_addr, &data))
        return EFAULT;
    std::int32_t flags = 0;
    if (flags_addr && copyin(flags_addr, &flags, sizeof flags))
        return EFAULT;
    if (flags != 0)
        return EINVAL;   // no priority bands on this device
    locked g;
    renotify rn{minor};
    stream_ptr s;
    for (;;) {
        if (int err = usable(minor, &s))
            return err;
        if (!s->up.empty())
            break;
        ++s->waiting;
        bool interrupted = g.wait();
        --s->waiting;
        if (interrupted)
            return EINTR;
    }
    message& m = s->up.front();
    std::size_t nctl, ndata;
    bool more_ctl, more_data;
    if (!deliver_part(ctl_addr, ctl, m.has_ctl, m.ctl, &nctl, &more_ctl) ||
        !deliver_part(data_addr, data, m.has_data, m.data, &ndata, &more_data))
        return EFAULT;   // the message stays queued
    if (flags_addr && copyout(&flags, flags_addr, sizeof flags))
        return EFAULT;
    if (ctl_addr == 0 && m.has_ctl)
        more_ctl = true;
    if (data_addr == 0 && m.has_data)
        more_data = true;
    // What was read is gone; the rest stays at the head of the queue.
    m.ctl.erase(m.ctl.begin(), m.ctl.begin() + static_cast<std::ptrdiff_t>(nctl));
    m.data.erase(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(ndata));
    if (!more_ctl)
        m.has_ctl = false;
    if (!more_data)
        m.has_data = false;
    if (!m.has_ctl && !m.has_data)
        s->up.pop_front();
    *rval = (more_ctl ? DLNK_MORECTL : 0) | (more_data ? DLNK_MOREDATA : 0);
    return 0;
}

// The ranges a process wrote before its reply.
int take_written(stream& s, const std::vector<std::uint8_t>& ctl)
{
    dlnk_written_hdr h{};
    if (ctl.size() < sizeof h)
        return EINVAL;
    std::memcpy(&h, ctl.data(), sizeof h);
    if (h.type != DLNK_CTL_WRITTEN || h.count > DLNK_MAX_RANGES ||
        ctl.size() != sizeof h + h.count * sizeof(dlnk_range))
        return EINVAL;
    for (std::uint16_t i = 0; i < h.count; ++i) {
        dlnk_range r;
        std::memcpy(&r, ctl.data() + sizeof h + i * sizeof r, sizeof r);
        invalidate(s, r.addr, r.len);
    }
    return 0;
}

// The server's reply goes back into the buffer the packet came from.
void reply_in(stream& s, const std::vector<std::uint8_t>& data)
{
    if (s.status != DLNK_ST_BUSY) {
        cmn_err(CE_CONT, "dlnk: VM %d: a reply without a packet dropped\n", s.task);
        return;
    }
    if (klv_vm_write(s.vm, s.pkt_addr, data.data(), data.size())) {
        invalidate(s, s.pkt_addr, static_cast<std::uint32_t>(data.size()));
        s.status = DLNK_ST_DONE;
    } else {
        cmn_err(CE_CONT, "dlnk: VM %d: reply of %zu bytes does not fit at 0x%x\n", s.task, data.size(),
                s.pkt_addr);
        s.status = DLNK_ST_REFUSED;
    }
    raise_irq(s);
    sv_broadcast(dlnk_sv);
}

int dlnk_putmsg(int minor, std::uint64_t ctl_addr, std::uint64_t data_addr, int, std::int64_t*)
{
    dlnk_strbuf ctl{}, data{};
    if (copyin_strbuf(ctl_addr, &ctl) || copyin_strbuf(data_addr, &data))
        return EFAULT;
    if (ctl.len > static_cast<std::int32_t>(DLNK_MAX_CTL) || data.len > static_cast<std::int32_t>(DLNK_MAX_PACKET))
        return ERANGE;
    std::vector<std::uint8_t> cbytes(ctl.len > 0 ? static_cast<std::size_t>(ctl.len) : 0);
    std::vector<std::uint8_t> dbytes(data.len > 0 ? static_cast<std::size_t>(data.len) : 0);
    if ((!cbytes.empty() && copyin(ctl.buf, cbytes.data(), cbytes.size())) ||
        (!dbytes.empty() && copyin(data.buf, dbytes.data(), dbytes.size())))
        return EFAULT;
    locked g;
    stream_ptr s;
    if (int err = usable(minor, &s))
        return err;
    if (ctl.len >= 0)
        if (int err = take_written(*s, cbytes))
            return err;
    if (!dbytes.empty())
        reply_in(*s, dbytes);
    return 0;
}

// The relay's side: one doorbell byte at a time; end of file when the VM is gone.
int dlnk_read(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    locked g;
    renotify rn{minor};
    for (;;) {
        stream_ptr s = find_minor(minor);
        if (!s)
            return EBADF;
        if (!s->bound)
            return ENXIO;
        if (s->dead) {
            *done = 0;
            return 0;
        }
        if (len == 0) {
            *done = 0;
            return 0;
        }
        if (!s->doorbells.empty()) {
            std::uint8_t b = s->doorbells.front();
            if (copyout(&b, addr, 1))
                return EFAULT;
            s->doorbells.pop_front();
            *done = 1;
            return 0;
        }
        ++s->waiting;
        bool interrupted = g.wait();
        --s->waiting;
        if (interrupted)
            return EINTR;
    }
}

// Four-byte responses for the guest; each raises the stream's interrupt.
int dlnk_write(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    if (len % 4 != 0 || len > 64)
        return EINVAL;
    std::uint32_t words[16];
    if (len && copyin(addr, words, len))
        return EFAULT;
    locked g;
    stream_ptr s;
    if (int err = usable(minor, &s))
        return err;
    for (std::uint64_t i = 0; i < len / 4; ++i) {
        s->responses.push_back(words[i]);
        raise_irq(*s);
    }
    sv_broadcast(dlnk_sv);
    *done = static_cast<std::int64_t>(len);
    return 0;
}

int dlnk_bind(int minor, std::uint64_t arg, const cred_t* cr)
{
    dlnk_strioctl sio{};
    if (copyin(arg, &sio, sizeof sio))
        return EFAULT;
    if (sio.ic_cmd != DLNK_INIT || sio.ic_len != static_cast<std::int32_t>(sizeof(dlnk_init_block)))
        return EINVAL;
    dlnk_init_block b{};
    if (copyin(sio.ic_dp, &b, sizeof b))
        return EFAULT;
    if (b.irq > 15 || b.io_base == 0 || b.io_base > 0x10000 - port_span)
        return EINVAL;
    vm86p* vm = _vxdi_tid_to_vm86p(static_cast<int>(b.vm_id));
    if (!vm)
        return ESRCH;
    // Only the session's owner, or a caller with the session privilege.
    if (cr && cr->cr_ruid != vm->owner_uid && pm_denied(cr, P_SESSION_NODE)) {
        _M_release_vm86p(vm);
        return EPERM;
    }
    if (!_vxdi_getmem(vm, 8, on_vm_exit)) {
        _M_release_vm86p(vm);
        return ENOMEM;
    }
    int err = 0;
    {
        locked g;
        stream_ptr s = find_minor(minor);
        if (!s)
            err = EBADF;
        else if (s->bound)
            err = EBUSY;
        else
            for (auto& [m, o] : streams)
                if (o->bound && !o->dead && o->vm == vm && o->io_base < b.io_base + port_span &&
                    b.io_base < o->io_base + port_span)
                    err = EADDRINUSE;
        if (!err && vm_gone(vm))
            err = ESRCH;
        if (!err) {
            s->bound = true;
            s->vm = vm;
            s->task = vm->task_id;
            s->io_base = b.io_base;
            s->irq = b.irq;
            err = claim_ports(*s);
            if (err) {
                s->bound = false;
                s->vm = nullptr;
            }
        }
    }
    if (err)
        _M_release_vm86p(vm);
    return err;
}

// ---- the test entry ----------------------------------------------------------------------

int test_op(dlnk_test_req& t)
{
    vm86p* vm = _vxdi_tid_to_vm86p(static_cast<int>(t.vm_id));
    if (!vm)
        return ESRCH;
    int err = 0;
    {
        locked g;
        switch (t.op) {
        case DLNK_T_OUT_PACKET: {
            stream_ptr s = find_port(vm, t.port);
            if (!s || t.port != s->io_base + DLNK_PORT_PACKET) {
                err = s ? EINVAL : ESRCH;
                break;
            }
            packet_out(*s, t.value);
            std::uint64_t serial = s->pkt_serial;
            while (s->status == DLNK_ST_BUSY && s->pkt_serial == serial && !s->closed)
                if (g.wait()) {
                    err = EINTR;
                    break;
                }
            t.result = s->closed && s->status == DLNK_ST_BUSY ? DLNK_ST_DEAD : s->status;
            break;
        }
        case DLNK_T_OUT_BYTE:
            if (!guest_out_locked(vm, t.port, t.value & 0xFF, 1))
                err = ESRCH;
            break;
        case DLNK_T_IN_STATUS:
        case DLNK_T_IN_RESPONSE: {
            std::uint32_t v = 0;
            if (!guest_in_locked(vm, t.port, &v, t.op == DLNK_T_IN_STATUS ? 1 : 4))
                err = ESRCH;
            t.result = v;
            break;
        }
        case DLNK_T_WAIT_RESPONSE: {
            // The next response of the stream at the port, waiting for one
            // and for the stream to be bound; DLNK_NO_RESPONSE once the
            // stream that held the port is gone.
            t.result = DLNK_NO_RESPONSE;
            bool seen = (t.value & DLNK_T_WAS_BOUND) != 0;
            for (;;) {
                stream_ptr s = find_port(vm, t.port);
                if (!s && seen)
                    break;
                seen = seen || s;
                if (s && !s->responses.empty()) {
                    t.result = s->responses.front();
                    s->responses.pop_front();
                    break;
                }
                if (g.wait()) {
                    err = EINTR;
                    break;
                }
            }
            break;
        }
        case DLNK_T_STATS:
            t.result = invalidated[vm->task_id];
            break;
        case DLNK_T_LEDS:
            break;
        default:
            err = EINVAL;
        }
    }
    // As the keyboard device sends it: an F86 request byte for the server.
    if (!err && t.op == DLNK_T_LEDS)
        _M_f86_sendsvr(vm, DLNK_CTL_LEDS);
    _M_release_vm86p(vm);
    return err;
}

int dlnk_test(std::uint64_t arg, const cred_t* cr)
{
    if (!test_entry_allowed || !cr || cr->cr_ruid != 0)
        return EPERM;
    dlnk_test_req t{};
    if (copyin(arg, &t, sizeof t))
        return EFAULT;
    t.result = 0;
    int err = test_op(t);
    if (err == 0 && copyout(&t, arg, sizeof t))
        return EFAULT;
    return err;
}

// ---- the device switch ---------------------------------------------------------------------

int dlnk_clone(int* minor, int, const cred_t*)
{
    auto s = std::make_shared<stream>();
    locked g;
    s->minor = next_minor++;
    if (next_minor < 0)
        next_minor = 1;
    streams[s->minor] = s;
    *minor = s->minor;
    return 0;
}

void dlnk_attach(int minor, int fd)
{
    locked g;
    stream_ptr s = find_minor(minor);
    if (!s || s->notify_fd >= 0) {
        close(fd);
        return;
    }
    s->notify_fd = fd;
}

void dlnk_drained(int minor)
{
    locked g;
    if (stream_ptr s = find_minor(minor))
        s->notified = false;
}

int dlnk_close(int minor, int)
{
    vm86p* vm = nullptr;
    int fd = -1;
    {
        locked g;
        stream_ptr s = find_minor(minor);
        if (!s)
            return 0;
        streams.erase(minor);
        s->closed = true;
        if (s->status == DLNK_ST_BUSY)
            s->status = DLNK_ST_DEAD;
        if (s->bound)
            vm = s->vm;
        if (!s->dead)
            release_ports(*s);
        fd = s->notify_fd;
        s->notify_fd = -1;
        sv_broadcast(dlnk_sv);
    }
    if (fd >= 0)
        close(fd);
    if (vm)
        _M_release_vm86p(vm);
    return 0;
}

int dlnk_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t* cr, std::int64_t* rval)
{
    *rval = 0;
    if (cmd == DLNK_I_STR)
        return dlnk_bind(minor, arg, cr);
    if (cmd == DLNK_TEST)
        return dlnk_test(arg, cr);
    return EINVAL;
}

// Call 22: the VM's packet stream at `port`.
void* f86_device_at(vm86p* vm, std::uint32_t port)
{
    locked g;
    stream_ptr s = find_port(vm, port);
    if (!s || s->io_base != port)
        return nullptr;
    s->selected = true;
    return &f86_tag;
}

// Call 22 takes the device registered at the port when there is one (the
// stream's own port device), else asks f86_device_at.
bool chosen_by_call22(const stream& s)
{
    if (s.selected)
        return true;
    if (!s.ports)
        return false;
    pl_t pl = lock_nodbg(s.vm->vm86lock->host, plhi);
    bool mine = s.vm->f86dev == s.ports->device;
    unlock_nodbg(s.vm->vm86lock->host, pl);
    return mine;
}

const cdevsw dlnk_cdevsw = {"dlnk", nullptr, dlnk_close, dlnk_ioctl, dlnk_read, dlnk_write, nullptr};
const cdev_stream_ops dlnk_stream_ops = {dlnk_clone, dlnk_getmsg, dlnk_putmsg, dlnk_attach, dlnk_drained};

} // namespace

bool dlnk_guest_out(vm86p* vm, std::uint16_t port, std::uint32_t value, int size)
{
    locked g;
    return guest_out_locked(vm, port, value, size);
}

bool dlnk_guest_in(vm86p* vm, std::uint16_t port, std::uint32_t* value, int size)
{
    locked g;
    return guest_in_locked(vm, port, value, size);
}

namespace {

// A byte of the VM's F86 requests, as the control word of a message to the
// stream call 22 selected.
void send_to_selected(vm86p* vm, std::uint32_t type)
{
    locked g;
    for (auto& [m, s] : streams)
        if (s->vm == vm && chosen_by_call22(*s) && !s->dead) {
            message msg;
            msg.has_ctl = true;
            msg.ctl.resize(sizeof type);
            std::memcpy(msg.ctl.data(), &type, sizeof type);
            s->up.push_back(std::move(msg));
            notify(*s);
        }
    sv_broadcast(dlnk_sv);
}

bool f86_send(vm86p* vm, void* dev, std::uint8_t byte)
{
    if (dev != &f86_tag)
        return false;
    send_to_selected(vm, byte);
    return true;
}

} // namespace

void dlnk_leds_changed(vm86p* vm) { send_to_selected(vm, DLNK_CTL_LEDS); }

void dlnk_register_nodes(bool test_entry)
{
    if (!dlnk_lock) {
        dlnk_lock = lock_alloc(100, plstr, &dlnk_lkinfo, KM_SLEEP);
        dlnk_sv = sv_alloc(KM_SLEEP);
    }
    test_entry_allowed = test_entry;
    cdev_add_node("/dev/dlnk", &dlnk_cdevsw, 0);
    cdev_set_stream_ops(&dlnk_cdevsw, &dlnk_stream_ops);
    klv_f86_device_at = f86_device_at;
    klv_f86_module_send = f86_send;
}

void dlnk_unload()
{
    klv_f86_device_at = nullptr;
    klv_f86_module_send = nullptr;
}
