// The virtual 8250 UARTs. Every call of the real port's function is made with
// the VM lock held; the drain wait alone releases it while it pauses.
#include "driver/dev/v8250.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

const std::uint32_t _M_v8250_baseport[V8250_NUMDEV] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const std::uint32_t _M_v8250_irq[V8250_NUMDEV] = {4, 3, 4, 3};
int _M_v8250_numdev = V8250_NUMDEV;
// Pairs of divisor and rate index, with divisors falling. v8250_baud_index relies on that order
// and takes the midpoint between neighbours, so a new row must keep it.
const std::uint16_t _M_divtable[18][2] = {
    {32767, 0}, {2304, 1}, {1536, 2}, {1047, 3}, {857, 4}, {768, 5}, {576, 6}, {384, 7}, {192, 8},
    {96, 9},    {64, 10},  {48, 11},  {24, 12},  {12, 13}, {6, 14},  {3, 15},  {2, 16},  {1, 17},
};
std::atomic<std::uint32_t> _M_com_dbg_dropped_port{0};
std::atomic<std::uint32_t> _M_com_dbg_dropped_chars{0};
// Optional replacement for the 10 ms sleep in drain_wait; it is called without the VM lock.
void (*_M_com_delay)(vm_hooks* vm) = nullptr;

namespace {

// Added to the base to give the last port of the range, not the port count: 0x3F8 runs to 0x3FF.
constexpr std::uint32_t PORT_SPAN = 7;

// Spin lock held for the life of the object. The acquire exchange and the release store make one
// holder's changes to the queue visible to the next. It does not nest: a second guard on the same
// queue in one thread would spin forever.
template <typename T>
class ring_guard {
public:
    explicit ring_guard(v8250_ring<T>& q) : q_(q) {
        while (q_.lock.exchange(1, std::memory_order_acquire) != 0)
            std::this_thread::yield();
    }
    ~ring_guard() { q_.lock.store(0, std::memory_order_release); }

private:
    v8250_ring<T>& q_;
};

template <typename T>
bool ring_put(v8250_ring<T>& q, T v) {
    if (q.buf == nullptr)
        return false;
    ring_guard<T> g(q);
    // One slot always stays free so that put == get can mean empty; a queue of size 8 holds 7
    // entries. When full, the new value is refused and the old ones stay.
    std::uint32_t next = (q.put + 1) % q.size;
    if (next == q.get)
        return false;
    q.buf[q.put] = v;
    q.put = next;
    return true;
}

template <typename T>
bool ring_get(v8250_ring<T>& q, T* v) {
    if (q.buf == nullptr)
        return false;
    ring_guard<T> g(q);
    // On an empty queue the caller's variable is left unwritten, so the result must be checked
    // first.
    if (q.put == q.get)
        return false;
    *v = q.buf[q.get];
    q.get = (q.get + 1) % q.size;
    return true;
}

template <typename T>
std::uint32_t ring_count(v8250_ring<T>& q) {
    if (q.buf == nullptr)
        return 0;
    ring_guard<T> g(q);
    // Adding size before subtracting keeps the unsigned result right after put has wrapped: size
    // 8, put 1, get 6 gives 3. The count may be out of date as soon as the guard is gone.
    return (q.put + q.size - q.get) % q.size;
}

std::uint32_t base_of(const v8250* u) { return _M_v8250_baseport[u->port_index]; }
int irq_of(const v8250* u) { return static_cast<int>(_M_v8250_irq[u->port_index]); }

bool connected(const vpistr* v) { return (v->flags & VPI_ATTACHED) != 0; }

// The real port's function, or null (none given, disconnected or unknown).
ppi_fn function_of(vpistr* v) {
    const ppistruct* p = v8250_ppi(v);
    // ppi_func is a handle, not an address, and is looked up at each use.
    return p->ppi_func != 0 ? ppi_lookup(p->ppi_func) : nullptr;
}

// A command with a value; the real port's answer, or `none` without a
// connected function.
int command(vpistr* v, int code, std::uint32_t value, int none) {
    ppi_fn fn = connected(v) ? function_of(v) : nullptr;
    if (fn == nullptr)
        return none;
    // The function gets the address of this call's own copy of the value, which is gone once
    // command returns.
    return fn(v8250_ppi(v)->ppi_data, code, nullptr, &value);
}

// Connect (0) or release (1) with the vpistr.
int attach(vpistr* v, int code) {
    // An answer of 0 means refused, or no function at all. VPI_ATTACHED is not touched here; that
    // is left to the caller.
    ppi_fn fn = function_of(v);
    return fn != nullptr ? fn(v8250_ppi(v)->ppi_data, code, v, nullptr) : 0;
}

// The drain wait: while the transmit queue keeps shrinking. VM lock held on
// entry and exit.
void drain_wait(v8250* u) {
    std::uint32_t last = 0;
    for (;;) {
        // Ends when the queue is empty or a whole pause passed without a change, so a stalled real
        // port cannot hold the guest here for good: counts of 5, 3, 3 return at the third look.
        std::uint32_t n = v8250_tq_count(u);
        if (n == 0 || n == last)
            return;
        last = n;
        // Released for the pause so others can work on this VM meanwhile; register values read
        // before the wait may be stale after it.
        u->vm->unlock();
        if (_M_com_delay != nullptr)
            _M_com_delay(u->vm);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        u->vm->lock();
    }
}

// Reads one register and applies the side effects the read has on a UART. *fetch is only ever set
// to true, for a data read, so the caller must start it at false.
std::uint8_t port_read(v8250* u, vpistr* v, std::uint32_t off, bool* fetch) {
    bool dlab = (u->lcr & 0x80) != 0;
    int irq = irq_of(u);
    switch (off) {
    case 0:
        if (dlab)
            return u->dll;
        // Data ready is cleared before _M_irqMgmnt runs, so the interrupt for this byte is
        // withdrawn.
        u->lsr &= static_cast<std::uint8_t>(~0x01);
        _M_irqMgmnt(u, irq);
        *fetch = true;
        return u->rbr;
    case 1:
        return dlab ? u->dlm : u->ier;
    case 2: {
        std::uint8_t id = _M_getIntId(u);
        u->iir = id;
        // Reading the identification acknowledges only the transmitter-empty interrupt. The other
        // causes go away when the guest reads the register they belong to.
        if (id == 2) {
            u->flags &= ~V8F_THRE_PEND;
            _M_irqMgmnt(u, irq);
        }
        return id;
    }
    case 3:
        return u->lcr;
    case 4:
        return u->mcr;
    case 5: {
        std::uint8_t lsr = u->lsr;
        // 0xE1 clears the error and break bits 1 to 4 and keeps data ready and the transmitter
        // bits. The guest gets the copy taken before that.
        u->lsr &= 0xE1;
        _M_irqMgmnt(u, irq);
        return lsr;
    }
    case 6: {
        std::uint8_t msr = u->msr;
        // The low four bits record line changes since the last read, so reading uses them up; the
        // high four are the present line levels.
        u->msr &= 0xF0;
        _M_irqMgmnt(u, irq);
        return msr;
    }
    default:
        (void)v;
        return 0;
    }
}

void port_write(v8250* u, vpistr* v, std::uint32_t off, std::uint8_t b) {
    bool dlab = (u->lcr & 0x80) != 0;
    int irq = irq_of(u);
    switch (off) {
    case 0:
        if (dlab) {
            u->dll = b;
            // Either half of the divisor takes effect at once with the other half as it stands.
            // Going from 0x0030 to 0x0180 low byte first sends index 9 for 0x0080 and then index
            // 7.
            _M_set_baud(u, u->dll, u->dlm);
            return;
        }
        // An answer of 2 leaves the transmitter busy, with both empty bits clear, until
        // V8E_TXREADY arrives; a port without a connected function counts as 2. With any other
        // answer the byte is done at once and the transmitter is empty again.
        if (command(v, V8C_TRANSMIT, b, 2) != 2) {
            u->lsr |= 0x60;
            if (u->ier & 0x02)
                u->flags |= V8F_THRE_PEND;
        } else {
            u->lsr &= static_cast<std::uint8_t>(~0x60);
            u->flags &= ~V8F_THRE_PEND;
        }
        _M_irqMgmnt(u, irq);
        return;
    case 1:
        if (dlab) {
            u->dlm = b;
            _M_set_baud(u, u->dll, u->dlm);
            return;
        }
        u->ier = b;
        // Enabling this interrupt while the transmitter is already empty raises it straight away.
        // Guest drivers start sending that way, without a first byte of their own.
        if ((b & 0x02) && (u->lsr & 0x20))
            u->flags |= V8F_THRE_PEND;
        _M_irqMgmnt(u, irq);
        return;
    case 3:
        // Setting bit 7 opens the divisor registers, so queued characters get the chance to leave
        // at the old rate first.
        if (b & 0x80)
            drain_wait(u);
        command(v, V8C_LCR, b, 0);
        u->lcr = b;
        return;
    case 4:
        command(v, V8C_MCR, b, 0);
        u->mcr = b;
        // Bit 3 of this register gates the interrupt line, so the line may have to change now.
        _M_irqMgmnt(u, irq);
        return;
    case 7:
        // The value is passed on but not kept; a read of offset 7 gives 0.
        if (b != 0)
            command(v, V8C_SCRATCH, b, 0);
        return;
    default: // 2, 5, 6
        return;
    }
}

// The serial vpistr of the range holding a port, or an errno.
int port_device(vm_hooks* vm, std::uint32_t base, vpistr** out) {
    io_range* e = _M_get_dfunc(vm, base);
    if (e == nullptr)
        return ENODEV;
    // Another kind of device there is not ours to release.
    if (e->device != nullptr && !(e->device->flags & VPI_KIND_SERIAL))
        return ENODEV;
    *out = e->device;
    // An entry without a device also ends here, with a null *out, which the connect and disconnect
    // functions answer with EBADF.
    return 0;
}

// Binds one port to a VM: check the caller's block, find the VM, build the record and its vpistr,
// connect the real port if asked, then claim the port range and the interrupt line. The later
// steps undo the earlier ones through give_back when they fail.
int v8250_dinit(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint64_t arg, int minor,
                std::int64_t* rval) {
    dinit_block b{};
    if (int e = dinit_copyin(mem, arg, &b))
        return e;
    // A magic of 0 asks for a port with no real one behind it; any other value but PPI_MAGIC is an
    // error.
    if (b.ppi.ppi_magic != 0 && b.ppi.ppi_magic != PPI_MAGIC)
        return EINVAL;
    bool real = b.ppi.ppi_magic == PPI_MAGIC;
    // The handle must name a registered function: never an address the caller chose.
    if (real && b.ppi.ppi_func != 0 && ppi_lookup(b.ppi.ppi_func) == nullptr)
        return EINVAL;
    vm_hooks* vm = nullptr;
    if (int e = dinit_find_vm(sessions, caller, b.task_id, ESRCH, &vm))
        return e;
    session_ref rel(sessions, vm);
    std::uint32_t base = _M_v8250_baseport[minor];
    {
        // One binding of a port per VM: a second DINIT leaves the first alone.
        vm_lock_guard g(vm);
        io_range* e = _M_get_dfunc(vm, base);
        if (e != nullptr && e->device != nullptr && (e->device->flags & VPI_KIND_SERIAL))
            return EBUSY;
    }
    v8250* u = _M_getvir8250(vm);
    if (u == nullptr)
        return ENOMEM;
    u->saved_func = 0;
    u->vm = vm;
    u->port_index = static_cast<std::uint32_t>(minor);
    vpistr* v = _vxdi_alloc_vpistr(vm);
    if (v == nullptr)
        return ENOMEM;
    v->handler = _M_vir8250;
    v->aux = reinterpret_cast<void*>(&_M_vpi8250);
    v->flags = VPI_KIND_SERIAL;
    v->vm = vm;
    v->state = u;
    u->vpi = v;
    bool now_connected = false;
    if (real) {
        std::memcpy(v8250_ppi(v), &b.ppi, sizeof b.ppi);
        u->saved_func = b.ppi.ppi_func;
        // Without DINIT_SERIAL_CONNECT the handle is only stored, and the guest's first access to
        // the port makes the connection in _M_vir8250.
        if (b.ppi.ppi_func != 0 && (b.flags & DINIT_SERIAL_CONNECT)) {
            vm_lock_guard g(vm);
            if (attach(v, V8C_CONNECT) == 0)
                return 42;
            v->flags |= VPI_ATTACHED;
            now_connected = true;
        }
    }
    // A failure past this point gives the real port back before it answers.
    auto give_back = [&](int err) {
        // Only a connection made by this very call is released. Zeroing the handle afterwards
        // leaves nothing for a later access to connect to.
        if (now_connected) {
            vm_lock_guard g(vm);
            attach(v, V8C_RELEASE);
            v->flags &= ~VPI_ATTACHED;
        }
        v8250_ppi(v)->ppi_func = 0;
        return err;
    };
    const io_range range{base, base + PORT_SPAN, v};
    io_range* claimed = _vxdi_add_vpi(vm, &range);
    if (claimed == nullptr)
        return give_back(ENFILE);
    u->irq_handle = _vxdi_connect_irq(irq_of(u), vm, nullptr);
    if (u->irq_handle == nullptr) {
        // The range goes before the real port is given back, since an access through it could
        // connect the port again.
        _vxdi_delete_vpi(claimed);
        return give_back(ENOENT);
    }
    // The guest's BIOS data is changed only after the range and the interrupt line are both
    // secured, so a failed bind does not announce a port.
    _M_patch8250(vm, base);
    _vxdi_set_nestflags(u->irq_handle, irq_of(u), 0, 0);
    *rval = 1;
    return 0;
}

} // namespace

ppistruct* v8250_ppi(vpistr* vpi) {
    // The ppistruct lives inside the dev1 bytes of the vpistr; this stops the build if it ever
    // outgrows them.
    static_assert(sizeof(ppistruct) <= sizeof(vpi->dev1));
    return reinterpret_cast<ppistruct*>(vpi->dev1);
}

bool v8250_rq_put(v8250* u, std::uint16_t w) { return ring_put(u->rq, w); }
bool v8250_rq_get(v8250* u, std::uint16_t* w) { return ring_get(u->rq, w); }
std::uint32_t v8250_rq_count(v8250* u) { return ring_count(u->rq); }
bool v8250_tq_put(v8250* u, std::uint8_t b) { return ring_put(u->tq, b); }
bool v8250_tq_get(v8250* u, std::uint8_t* b) { return ring_get(u->tq, b); }
std::uint32_t v8250_tq_count(v8250* u) { return ring_count(u->tq); }

int _M_v8250open(int minor) { return minor < 0 || minor >= _M_v8250_numdev ? ENODEV : 0; }

// Enters the port in the BIOS data area: the base address at 0x400 or 0x402 and the serial port
// count in the equipment word at 0x410. The third and fourth ports change nothing there.
int _M_patch8250(vm_hooks* vm, std::uint32_t base) {
    std::uint32_t at;
    if (base == 0x3F8)
        at = 0x400;
    else if (base == 0x2F8)
        at = 0x402;
    else
        return 0;
    std::uint16_t port = static_cast<std::uint16_t>(base);
    vm->image_write(at, &port, sizeof port);
    std::uint16_t equip = 0;
    if (vm->image_read(0x410, &equip, sizeof equip)) {
        // The count sits in bits 9 to 11. From 0x0200 the old count is 1, the new one 2, and the
        // word becomes 0x0400. The mask also drops higher equipment bits that the shift brought
        // down; they stay in place in the word itself.
        std::uint16_t count = static_cast<std::uint16_t>(((equip >> 9) + 1) & 7);
        equip = static_cast<std::uint16_t>((equip & ~0x0E00) | count << 9);
        vm->image_write(0x410, &equip, sizeof equip);
    }
    return 0;
}

// Builds the record in its power-on state. Both buffers come from the same allocator as the
// record, and null is returned if any of the three is refused.
v8250* _M_getvir8250(vm_hooks* vm) {
    auto* u = static_cast<v8250*>(vm->getmem(sizeof(v8250), _M_v8250exfunc));
    if (u == nullptr)
        return nullptr;
    auto* rbuf = static_cast<std::uint16_t*>(vm->getmem(V8250_RQ_SLOTS * sizeof(std::uint16_t), nullptr));
    auto* tbuf = static_cast<std::uint8_t*>(vm->getmem(V8250_TQ_SLOTS, nullptr));
    if (rbuf == nullptr || tbuf == nullptr)
        return nullptr;
    u->rbr = 0xFF;
    // Divisor 48, which is 2400 baud; line control 3 below means 8 data bits, no parity, one stop
    // bit.
    u->dll = 0x30;
    u->dlm = 0;
    u->ier = 0;
    u->iir = 1;
    u->lcr = 3;
    u->mcr = 0;
    // The transmitter starts empty, so the guest's first enabling of that interrupt raises it.
    u->lsr = 0x60;
    u->msr = 0;
    u->flags = V8F_RXWAIT;
    u->rq.buf = rbuf;
    u->rq.size = V8250_RQ_SLOTS;
    u->tq.buf = tbuf;
    u->tq.size = V8250_TQ_SLOTS;
    return u;
}

void _M_v8250exfunc(vm_hooks*, void* record) {
    // The buffers go with the arena; the queues stop using them.
    auto* u = static_cast<v8250*>(record);
    // With a null buffer, put and get return false and the count is 0, so a drain wait also ends
    // at once.
    u->rq.buf = nullptr;
    u->tq.buf = nullptr;
}

// Highest priority first: line status 6, received data 4, transmitter empty 2, modem status 0, and
// 1 for none. A byte with an error therefore shows 6 until the line status is read and then 4.
// Nothing is changed here.
std::uint8_t _M_getIntId(const v8250* u) {
    if ((u->lsr & 0x1E) && (u->ier & 0x04))
        return 6;
    if ((u->lsr & 0x01) && (u->ier & 0x01))
        return 4;
    if ((u->flags & V8F_THRE_PEND) && (u->ier & 0x02))
        return 2;
    if ((u->msr & 0x0F) && (u->ier & 0x08))
        return 0;
    return 1;
}

// Brings the interrupt line into step with the registers, and must be called after every change to
// them that can add or remove a cause. V8F_RAISED remembers the line's state, so raises and
// withdrawals stay paired.
void _M_irqMgmnt(v8250* u, int irq) {
    std::uint8_t id = _M_getIntId(u);
    bool wanted = (u->mcr & 0x08) && id != 1;
    // When the cause changes while the line is up, it is dropped and raised again, so the guest
    // gets a fresh interrupt for the new cause, for example going from 6 to 4.
    if ((u->flags & V8F_RAISED) && id != u->iir) {
        _M_vmirq(u->irq_handle, irq, 1);
        u->flags &= ~V8F_RAISED;
    }
    if (wanted && !(u->flags & V8F_RAISED)) {
        _M_vmirq(u->irq_handle, irq, 0);
        u->flags |= V8F_RAISED;
    } else if (!wanted && (u->flags & V8F_RAISED)) {
        _M_vmirq(u->irq_handle, irq, 1);
        u->flags &= ~V8F_RAISED;
    }
    // Stored last because the comparison above needs the previous value.
    u->iir = id;
}

// Picks the nearest table row by midpoints, searching from the smallest divisor. For 10, row 6
// reaches up to 9 and row 12 up to 18, so the index is 13. Divisor 0 gives 17, anything above 1920
// gives 1, and index 0 is never returned.
int v8250_baud_index(std::uint32_t divisor) {
    int i = 17;
    for (; i > 1; --i) {
        std::uint32_t d = _M_divtable[i][0];
        std::uint32_t mid = (std::uint32_t(_M_divtable[i - 1][0]) + d) >> 1;
        if (divisor == d || divisor <= mid)
            break;
    }
    return _M_divtable[i][1];
}

int _M_set_baud(v8250* u, std::uint8_t dll, std::uint8_t dlm) {
    int index = v8250_baud_index(std::uint32_t(dlm) << 8 | dll);
    if (u->vpi != nullptr)
        command(u->vpi, V8C_BAUD, static_cast<std::uint32_t>(index), 0);
    return 1;
}

void _M_com_overrint(v8250* u) {
    // Keeps only the port of the latest loss, while the count adds up losses on all ports.
    _M_com_dbg_dropped_port.store(base_of(u));
    _M_com_dbg_dropped_chars.fetch_add(1);
}

// Takes an event from the real port, directly through v->aux or as a word fetched after a data
// read, and turns it into register bits. The VM lock must be held.
int _M_vpi8250(v8250* u, int event, std::uint8_t byte) {
    switch (event) {
    case V8E_RECEIVED: u->rbr = byte; u->lsr |= 0x01; break;
    case V8E_TXREADY:
        u->lsr |= 0x60;
        if (u->ier & 0x02)
            u->flags |= V8F_THRE_PEND;
        break;
    // Error events set data ready together with their error bit, because the damaged character
    // still has to be read.
    case V8E_FRAMING: u->rbr = byte; u->lsr |= 0x09; break;
    case V8E_FIFO: u->rbr = byte; u->lsr |= 0x05; break;
    case V8E_OVERRUN: _M_com_overrint(u); u->rbr = byte; u->lsr |= 0x03; break;
    case V8E_BREAK: u->rbr = byte; u->lsr |= 0x11; break;
    // New line levels replace the old ones, but change bits the guest has not read yet are kept.
    case V8E_MODEM: u->msr = static_cast<std::uint8_t>(byte | (u->msr & 0x0F)); break;
    default: break;
    }
    _M_irqMgmnt(u, irq_of(u));
    return 1;
}

int _M_disconnect_vcom(vpistr* v) {
    if (v == nullptr)
        return EBADF;
    // Taken here, so callers come without it; _M_v8250ioctl ends its own locked block first.
    vm_lock_guard g(v->vm);
    int err;
    if (function_of(v) != nullptr)
        err = attach(v, V8C_RELEASE) != 0 ? 0 : EBUSY;
    else
        err = ENOENT;
    v8250_ppi(v)->ppi_func = 0;
    return err;
}

int _M_reconnect_vcom(vpistr* v) {
    if (v == nullptr)
        return EBADF;
    vm_lock_guard g(v->vm);
    if (connected(v))
        return EEXIST;
    auto* u = static_cast<v8250*>(v->state);
    ppistruct* p = v8250_ppi(v);
    if (p->ppi_func == 0 && u != nullptr)
        p->ppi_func = u->saved_func;
    if (function_of(v) == nullptr)
        return ENOENT;
    // A refusal is reported as EBUSY, and the attached flag is set only after the real port has
    // accepted.
    if (attach(v, V8C_CONNECT) == 0)
        return EBUSY;
    v->flags |= VPI_ATTACHED;
    return 0;
}

v8250* v8250_at(vm_hooks* vm, std::uint32_t base) {
    io_range* e = _M_get_dfunc(vm, base);
    if (e == nullptr || e->device == nullptr || !(e->device->flags & VPI_KIND_SERIAL))
        return nullptr;
    return static_cast<v8250*>(e->device->state);
}

// Handler for guest accesses to the port range. It returns 0 only when there is no record to
// serve; otherwise 1, even when the real port refused the connection.
int _M_vir8250(vpi_request* req, vm_regs*) {
    vpistr* v = req->device;
    auto* u = v != nullptr ? static_cast<v8250*>(v->state) : nullptr;
    if (u == nullptr)
        return 0;
    if (req->type == VPI_EXIT) {
        _M_disconnect_vcom(v);
        return 1;
    }
    vm_hooks* vm = u->vm;
    if (!connected(v)) {
        vm_lock_guard g(vm);
        // A refused connect serves this access unconnected; the next one tries again.
        if (function_of(v) != nullptr && attach(v, V8C_CONNECT) != 0)
            v->flags |= VPI_ATTACHED;
    }
    std::uint32_t off = req->port - base_of(u);
    if (req->type == VPI_IN) {
        bool fetch = false;
        std::uint8_t b;
        {
            vm_lock_guard g(vm);
            // The byte is copied out before the next word is fetched below, as that fetch
            // overwrites rbr.
            b = port_read(u, v, off, &fetch);
        }
        vpi_store(req, 0, b);
        if (fetch) {
            vm_lock_guard g(vm);
            // The lock was dropped while the result was stored, so the connection is checked
            // again.
            if (connected(v)) {
                int w = command(v, V8C_NEXTWORD, 0, 0);
                // The word carries the event in bits 8 to 15 and the character in bits 0 to 7; a
                // word of 0 means nothing is waiting.
                if (w != 0)
                    _M_vpi8250(u, (w >> 8) & 0xFF, static_cast<std::uint8_t>(w));
            }
        }
        return 1;
    }
    std::uint32_t value = 0;
    // If the value cannot be loaded, the access still counts as handled and no register changes.
    if (!vpi_load(req, 0, &value))
        return 1;
    vm_lock_guard g(vm);
    port_write(u, v, off, static_cast<std::uint8_t>(value));
    return 1;
}

int _M_v8250ioctl(const dev_caller& caller, vm_hooks* caller_vm, user_memory& mem, session_table& sessions,
                  std::uint32_t cmd, std::uint64_t arg, int minor, std::int64_t* rval) {
    // Also keeps minor inside the two port tables, which are indexed with it below.
    if (minor < 0 || minor >= _M_v8250_numdev)
        return ENODEV;
    std::uint32_t base = _M_v8250_baseport[minor];
    switch (cmd & 0xFF) {
    case 0x01:
        return v8250_dinit(caller, mem, sessions, arg, minor, rval);
    case 0x02:
    case 0x03: {
        if (caller_vm == nullptr)
            return EPERM;
        vpistr* v = nullptr;
        {
            // Held for the lookup only, because the function called afterwards takes the lock
            // itself.
            vm_lock_guard g(caller_vm);
            if (int e = port_device(caller_vm, base, &v))
                return e;
        }
        bool disc = (cmd & 0xFF) == 0x02;
        *rval = disc ? 1 : 2;
        return disc ? _M_disconnect_vcom(v) : _M_reconnect_vcom(v);
    }
    case 0x24: {
        devinfo_record rec;
        devinfo_serial(&rec, minor + 1, base, _M_v8250_irq[minor]);
        // The record is copied out whether or not the caller has a VM; *rval then tells how far
        // the port is set up, from 15 for no VM, 14 for no range, 13 for no device and 12 for
        // another kind, down to 11 or 10 depending on VPI_ATTACHED.
        if (!mem.copyout(arg, &rec, sizeof rec))
            return EFAULT;
        if (caller_vm == nullptr) {
            *rval = 15;
            return 0;
        }
        vm_lock_guard g(caller_vm);
        io_range* e = _M_get_dfunc(caller_vm, base);
        if (e == nullptr)
            *rval = 14;
        else if (e->device == nullptr)
            *rval = 13;
        else if (!(e->device->flags & VPI_KIND_SERIAL))
            *rval = 12;
        else
            *rval = connected(e->device) ? 10 : 11;
        return 0;
    }
    default:
        return EINVAL;
    }
}
