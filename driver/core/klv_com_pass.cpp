/*
 * Passes a real 8250-type serial port through to a VM's virtual UART. Commands arrive at
 * _M_com_ppi_cmd with a numeric handle; assign claims the channel for one vpistr and installs the
 * _M_com_fordos hook, and release undoes both. The hook drains the port under the VM lock through
 * _M_asy_p_input: received bytes and line events go to the virtual UART or its receive queue, and
 * queued output goes to the port. The com lock guards who holds a channel and is dropped before
 * the VM lock is taken, with a VM reference to bridge the gap.
 */
#include "driver/core/klv_com_pass.h"

#include "driver/dev/io_monitor.h"
#include "host/kernel/ddi.h"
#include "host/kernel/streams.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

// Divisors of 115200 by baud index: index 13 holds 12, and 115200 / 12 = 9600. The table below
// gives the rate for the same index, so both must change together.
const std::uint16_t _M_asy_speeds[ASY_BAUD_COUNT] = {0,   2304, 1536, 1047, 857, 768, 576, 384, 192,
                                                     96,  64,   48,   24,   12,  6,   3,   2,   1};
const std::uint32_t _M_asy_baud_values[ASY_BAUD_COUNT] = {0,    50,   75,   110,   135,   150,   200,   300,   600,
                                                          1200, 1800, 2400, 4800,  9600, 19200, 38400, 57600, 115200};

// Nonzero adds notes on port setup and on overruns.
int _M_comdbg = 0;
std::atomic<std::uint32_t> _M_asy_dbg_baud{0};
// Counts every hardware overrun; the next two split the same events by whether they were met in a
// FIFO timeout read or a line status interrupt.
std::atomic<std::uint32_t> _M_asy_dbg_hw_overrint{0};
std::atomic<std::uint32_t> _M_asy_dbg_hw_lstatover{0};
std::atomic<std::uint32_t> _M_asy_dbg_hw_fifoover{0};
// Words turned into an overrun event because the receive queue reached its threshold, then words
// dropped beyond it.
std::atomic<std::uint32_t> _M_asy_dbg_q_overrint{0};
std::atomic<std::uint32_t> _M_asy_dbg_q_dropped{0};
std::atomic<std::uint32_t> mserial_intr_cs{0}, mserial_intr_eip{0}, mserial_intr_eflags{0};

namespace {

// UART registers by offset from the base port.
constexpr std::uint32_t RBR = 0, THR = 0, IER = 1, DLM = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6;
constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_FE = 0x08, LSR_BI = 0x10, LSR_THRE = 0x20,
                       LSR_FIFOERR = 0x80;
// 0x0D is 0x0F without bit 1, the transmitter-empty interrupt, which is wanted only while output
// is queued.
constexpr std::uint8_t IER_RX_LINE_MODEM = 0x0D, IER_ALL = 0x0F;

constexpr int CMD_ASSIGN = 0, CMD_RELEASE = 1, CMD_RECEIVE = 17, CMD_TRANSMIT = 18, CMD_LCR = 19, CMD_MCR = 20,
              CMD_MSR = 22, CMD_BAUD = 23, CMD_DEBUG = 51;
constexpr int QIOC_GETPPIFUNC_CMD = 0xAF0A, GETKBPPIFUNC_CMD = 0xAF0B;

// Guards every channel's hook and vpistr words; dropped before a VM lock is taken.
std::mutex _M_com_lock;

std::mutex channels_mtx;
// Entries are added and not removed, so a handle keeps naming the same channel. Handle 0 is never
// given out.
std::vector<klv_serial_channel*> channels; // handle - 1

std::uint8_t inb(std::uint32_t port) { return static_cast<std::uint8_t>(direct_io_bus()->in(port, 1)); }
void outb(std::uint32_t port, std::uint8_t value) { direct_io_bus()->out(port, 1, value); }

// Finds the channel's handle or adds the channel on first use; search and insertion share one lock
// hold, so a channel cannot get two handles.
std::uint32_t channel_handle(klv_serial_channel* c)
{
    std::lock_guard<std::mutex> g(channels_mtx);
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i] == c)
            return static_cast<std::uint32_t>(i + 1);
    channels.push_back(c);
    return static_cast<std::uint32_t>(channels.size());
}

std::uint32_t cmd_handle()
{
    // Registered on first use and only once; C++ makes the initialisation of a local static safe
    // between threads.
    static const std::uint32_t handle = ppi_register(_M_com_ppi_cmd);
    return handle;
}

bool is_ppi_command(int command) { return command == QIOC_GETPPIFUNC_CMD || command == GETKBPPIFUNC_CMD; }

v8250* uart_of(vpistr* v) { return v != nullptr ? static_cast<v8250*>(v->state) : nullptr; }

// Calls the virtual UART's input entry; the caller holds the VM lock.
int to_entry(vpistr* v, int event, std::uint8_t byte)
{
    // The entry's address is kept in aux as an untyped value, so its signature must match this
    // cast exactly.
    auto entry = reinterpret_cast<int (*)(v8250*, int, std::uint8_t)>(v->aux);
    v8250* u = uart_of(v);
    return entry != nullptr && u != nullptr ? entry(u, event, byte) : 0;
}

// Event in the high byte, data in the low one: event 3 with byte 0x41 gives 0x0341.
std::uint16_t word_of(int event, std::uint8_t byte) { return static_cast<std::uint16_t>(event << 8 | byte); }

// The event a line status names, 0 for none (overrun first, then FIFO error,
// framing and break). `fifo` counts an overrun as a FIFO overflow.
int line_event(std::uint8_t lsr, bool fifo)
{
    // Only the first match is reported: a status of 0x0A has both overrun and framing set and
    // yields the overrun.
    if (lsr & LSR_OE) {
        _M_asy_dbg_hw_overrint.fetch_add(1);
        (fifo ? _M_asy_dbg_hw_fifoover : _M_asy_dbg_hw_lstatover).fetch_add(1);
        if (_M_comdbg && mserial_intr_eip.load() != 0)
            cmn_err(CE_NOTE, "Kelvo: asy_input: overflow: intr: cs:eip %lx:%lx, eflags %lx\n",
                    static_cast<unsigned long>(mserial_intr_cs.load()),
                    static_cast<unsigned long>(mserial_intr_eip.load()),
                    static_cast<unsigned long>(mserial_intr_eflags.load()));
        return V8E_OVERRUN;
    }
    if (lsr & LSR_FIFOERR)
        return V8E_FIFO;
    if (lsr & LSR_FE)
        return V8E_FRAMING;
    if (lsr & LSR_BI)
        return V8E_BREAK;
    return 0;
}

// Command 0: the caller holds the VM lock.
int assign(klv_serial_channel* c, vpistr* v)
{
    {
        std::lock_guard<std::mutex> g(_M_com_lock);
        // Test and claim happen under one lock hold, so of two VMs only one gets the channel. The
        // port is touched after that.
        if (c->vpi.load() != nullptr || !(v->flags & VPI_KIND_SERIAL))
            return 0;
        c->vpi.store(v);
        c->hook.store(_M_com_fordos);
    }
    if (!_M_init8250(c->base, IER_RX_LINE_MODEM)) {
        std::lock_guard<std::mutex> g(_M_com_lock);
        // The port did not answer, so the claim is taken back and the channel is free again.
        c->hook.store(nullptr);
        c->vpi.store(nullptr);
        return 0;
    }
    v8250* u = uart_of(v);
    (void)inb(c->base + LSR);
    // The first read clears latched error bits, so this one shows the present state. The modem
    // status is read twice likewise, and the mask 0xF0 drops its change bits.
    std::uint8_t lsr = inb(c->base + LSR);
    (void)inb(c->base + MSR);
    std::uint8_t msr = static_cast<std::uint8_t>(inb(c->base + MSR) & 0xF0);
    if (u != nullptr) {
        u->lsr = lsr;
        u->msr = msr;
    }
    return 1;
}

int release(klv_serial_channel* c, vpistr* v)
{
    // The port is silenced only if this vpistr holds the channel; otherwise the port of another VM
    // would be reset.
    if (v != nullptr && (v->flags & VPI_KIND_SERIAL) && c->vpi.load() == v)
        (void)_M_init8250(c->base, 0);
    bool let_go = false;
    {
        std::lock_guard<std::mutex> g(_M_com_lock);
        if (v != nullptr)
            v->flags &= ~VPI_ATTACHED;
        if (c->vpi.load() == v) {
            c->vpi.store(nullptr);
            c->hook.store(nullptr);
            let_go = v != nullptr;
        }
    }
    // Called after the com lock is dropped, so the callback may use the channel, and only when a
    // holder really let go.
    if (auto told = c->released.load(); let_go && told != nullptr)
        told(c);
    return 1;
}

// Returns 1 when the byte was taken and 2 when the queue has now reached its limit.
int transmit(klv_serial_channel* c, v8250* u, std::uint8_t byte)
{
    // Direct output is allowed only with an empty queue, or this byte would overtake those
    // waiting.
    if (v8250_tq_count(u) == 0 && (inb(c->base + LSR) & LSR_THRE)) {
        outb(c->base + THR, byte);
        return 1;
    }
    // Turns on the transmitter-empty interrupt, by which _M_asy_p_input sends the queue on.
    outb(c->base + IER, IER_ALL);
    (void)v8250_tq_put(u, byte);
    if (v8250_tq_count(u) >= ASY_TQ_FULL_AT) {
        // Remembers that the virtual UART was told to stop; V8E_TXREADY follows once the queue has
        // drained.
        u->flags |= V8F_TXFULL;
        return 2;
    }
    return 1;
}

// Returns the next queued event word, or 0 with V8F_RXWAIT set, which makes _M_send_to_vpi hand
// the next word straight to the virtual UART.
int receive(v8250* u)
{
    std::uint16_t w = 0;
    if (!v8250_rq_get(u, &w)) {
        u->flags |= V8F_RXWAIT;
        return 0;
    }
    u->flags &= ~V8F_RXWAIT;
    return w;
}

// Bit 7 of the line control turns offset 1 from the interrupt enable register into the divisor's
// high byte. So the enables are saved and cleared before the bit goes on, and written back only
// after it is off again.
void line_control(klv_serial_channel* c, v8250* u, std::uint8_t lcr)
{
    const bool was = (u->lcr & 0x80) != 0, now = (lcr & 0x80) != 0;
    if (!was && now) {
        u->saved_ier = inb(c->base + IER);
        outb(c->base + IER, 0);
    }
    outb(c->base + LCR, lcr);
    if (was && !now)
        outb(c->base + IER, u->saved_ier);
}

// Expects bit 7 of the line control to be on already, as set through line_control; without it
// these offsets are the interrupt enables and the data register. An index past the table takes the
// last entry, 115200 baud.
void set_baud(klv_serial_channel* c, std::uint32_t index)
{
    if (index >= ASY_BAUD_COUNT)
        index = ASY_BAUD_COUNT - 1;
    const std::uint16_t divisor = _M_asy_speeds[index];
    outb(c->base + DLM, static_cast<std::uint8_t>(divisor >> 8));
    outb(c->base + RBR, static_cast<std::uint8_t>(divisor));
    _M_asy_dbg_baud.store(_M_asy_baud_values[index]);
}

// Answers an M_IOCTL with the channel's ppistruct.
void ack_ppistruct(queue* q, msgb* mp, klv_serial_channel* c)
{
    mblk_t* dp = allocb(sizeof(ppistruct));
    if (dp == nullptr) {
        str_ioc_nak(q, mp, ENOMEM);
        return;
    }
    const ppistruct p = com_ppistruct(c);
    std::memcpy(dp->b_wptr, &p, sizeof p);
    dp->b_wptr += sizeof p;
    // The caller's data block is replaced by the answer, and the message itself is reused for the
    // reply.
    freemsg(mp->b_cont);
    mp->b_cont = dp;
    str_ioc_ack(q, mp, sizeof p);
}

// The channel's assigned vpistr with a reference on its VM, taken under
// the com lock (the caller releases it), or null. The reference keeps the
// VM's arena, and so the vpistr, while the com lock is dropped for the VM
// lock.
vpistr* hold_assigned(klv_serial_channel* channel)
{
    std::lock_guard<std::mutex> g(_M_com_lock);
    auto* v = static_cast<vpistr*>(channel->vpi.load());
    if (v == nullptr || v->vm == nullptr || !v->vm->hold())
        return nullptr;
    return v;
}

} // namespace

ppistruct com_ppistruct(klv_serial_channel* channel)
{
    return ppistruct{PPI_MAGIC, cmd_handle(), channel_handle(channel)};
}

klv_serial_channel* com_channel_of(std::uint32_t handle)
{
    std::lock_guard<std::mutex> g(channels_mtx);
    if (handle == 0 || handle > channels.size())
        return nullptr;
    return channels[handle - 1];
}

// Serves both forms of the request: with a message the answer travels back on the stream, without
// one it is copied to the user address.
void _M_com_ppi_hook(void* args)
{
    auto* a = static_cast<klv_com_ppi_args*>(args);
    if (a->mp != nullptr)
        a->answered = _M_com_ppi_strioctl(a->q, a->mp, a->channel, a->command);
    else
        a->answered = _M_com_ppi_ioctl(a->command, a->uaddr, 0, a->channel);
}

int _M_com_ppi_strioctl(queue* q, msgb* mp, klv_serial_channel* channel, int command)
{
    if (!is_ppi_command(command) || channel == nullptr)
        return 0;
    ack_ppistruct(q, mp, channel);
    return 1;
}

int _M_com_ppi_ioctl(int command, std::uint64_t uaddr, int, klv_serial_channel* channel)
{
    if (!is_ppi_command(command) || channel == nullptr)
        return 0;
    const ppistruct p = com_ppistruct(channel);
    if (copyout(&p, uaddr, sizeof p) != 0)
        cmn_err(CE_WARN, "_M_com_ppi_ioctl: copyout failed");
    return 1;
}

int _M_com_is_assigned(klv_serial_channel* channel)
{
    vpistr* v = hold_assigned(channel);
    if (v == nullptr)
        return 0;
    vm_hooks* vm = v->vm;
    int connected;
    {
        vm_lock_guard g(vm);
        // Compared again because the channel may have been released or reassigned between the com
        // lock and the VM lock.
        connected = channel->vpi.load() == v && (v->flags & VPI_ATTACHED) ? 1 : 0;
    }
    vm->release();
    return connected;
}

// Returns 1 when the interrupt was served for a VM, and 0 when no attached VM holds the channel.
int _M_com_fordos(klv_serial_channel* channel)
{
    vpistr* v = hold_assigned(channel);
    if (v == nullptr)
        return 0;
    vm_hooks* vm = v->vm;
    int handled = 0;
    {
        vm_lock_guard g(vm);
        if (channel->vpi.load() == v && (v->flags & VPI_KIND_SERIAL) && (v->flags & VPI_ATTACHED)) {
            _M_asy_p_input(v, channel->base);
            handled = 1;
        }
    }
    // The guard's scope has ended by now: the lock belongs to the VM, so it must be dropped before
    // the reference that keeps the VM alive.
    vm->release();
    return handled;
}

int _M_com_ppi_cmd(std::uint32_t handle, int command, vpistr* vpi, const void* value)
{
    klv_serial_channel* c = com_channel_of(handle);
    if (c == nullptr)
        return 0;
    // These commands work without an assigned virtual UART; those in the second switch return 0 if
    // there is none.
    switch (command) {
    case CMD_ASSIGN: return vpi != nullptr ? assign(c, vpi) : 0;
    case CMD_RELEASE: return release(c, vpi);
    case CMD_DEBUG: return 1;
    default: break;
    }
    auto* v = static_cast<vpistr*>(c->vpi.load());
    v8250* u = uart_of(v);
    if (u == nullptr)
        return 0;
    std::uint32_t arg = 0;
    if (value != nullptr)
        std::memcpy(&arg, value, sizeof arg);
    switch (command) {
    case CMD_RECEIVE: return receive(u);
    case CMD_TRANSMIT: return transmit(c, u, static_cast<std::uint8_t>(arg));
    case CMD_LCR: line_control(c, u, static_cast<std::uint8_t>(arg)); return 1;
    // Bit 3 (OUT2) stays on because it gates the interrupt line on PC ports, and bit 4 (loopback)
    // stays off: 0x13 from the guest becomes 0x0B.
    case CMD_MCR: outb(c->base + MCR, static_cast<std::uint8_t>((arg | 0x08) & ~0x10u)); return 1;
    case CMD_MSR: return inb(c->base + MSR);
    case CMD_BAUD: set_baud(c, arg); return 1;
    default: return 0;
    }
}

// Probes the port, sets it to defaults and enables the interrupts in ier. Returns 0 if no UART
// answers. With ier 0 it also drops the modem lines, which is how release shuts the port down.
int _M_init8250(std::uint32_t port, std::uint8_t ier)
{
    outb(port + LCR, 0);
    outb(port + IER, 0);
    outb(port + LCR, 0x80);
    outb(port + DLM, 0x55);
    outb(port + LCR, 0);
    int reason = 0;
    // The 0x55 went into the divisor's high byte. A real UART shows 0 here with bit 7 of the line
    // control off, and 0x55 again with it on.
    if (inb(port + IER) != 0) {
        reason = 1;
    } else {
        outb(port + LCR, 0x80);
        if (inb(port + DLM) != 0x55)
            reason = 2;
    }
    outb(port + LCR, 0);
    if (reason != 0) {
        cmn_err(CE_WARN, "Kelvo: comm port failed at address %x, reason code %d\n", port, reason);
        return 0;
    }
    outb(port + IER, 0);
    outb(port + LCR, 0x80);
    // Divisor 48 is 2400 baud, and line control 3 means 8 data bits, no parity and one stop bit.
    outb(port + RBR, 48);
    outb(port + DLM, 0);
    outb(port + LCR, 3);
    // The bound of 256 reads ends the loop even if the data-ready bit never clears.
    for (int i = 0; i < 256 && (inb(port + LSR) & LSR_DR); ++i)
        (void)inb(port + RBR);
    // Reading these registers clears interrupt causes left over from earlier use, before the
    // enables are set.
    for (int i = 0; i < 2; ++i) {
        (void)inb(port + IIR);
        (void)inb(port + LSR);
        (void)inb(port + MSR);
    }
    (void)inb(port + IIR);
    (void)inb(port + IIR);
    outb(port + MCR, ier != 0 ? 0x0F : 0);
    (void)inb(port + MSR);
    std::uint8_t iir = inb(port + IIR);
    if (_M_comdbg)
        cmn_err(CE_NOTE, "Kelvo: init8250: enbl %x, addr %x, iir %x\n", ier, port, iir);
    outb(port + IER, ier);
    outb(port + MCR, ier != 0 ? 0x0F : 0);
    return 1;
}

void _M_send_to_vpi(vpistr* v, std::uint16_t word)
{
    v8250* u = uart_of(v);
    if (u == nullptr)
        return;
    if (u->flags & V8F_RXWAIT) {
        u->flags &= ~V8F_RXWAIT;
        // An answer of 3 puts the wait flag back, so the next word is again delivered directly and
        // not queued.
        if (to_entry(v, word >> 8, static_cast<std::uint8_t>(word)) == 3)
            u->flags |= V8F_RXWAIT;
        return;
    }
    const std::uint32_t position = v8250_rq_count(u) + 1;
    // The word that lands on the threshold is turned into an overrun event and keeps its byte;
    // later ones are dropped until receive makes room.
    if (position > ASY_RQ_OVERRUN_AT) {
        _M_asy_dbg_q_dropped.fetch_add(1);
        return;
    }
    if (position == ASY_RQ_OVERRUN_AT) {
        _M_asy_dbg_q_overrint.fetch_add(1);
        word = word_of(V8E_OVERRUN, static_cast<std::uint8_t>(word));
    }
    (void)v8250_rq_put(u, word);
}

void _M_asy_p_input(vpistr* v, std::uint32_t port)
{
    v8250* u = uart_of(v);
    if (u == nullptr)
        return;
    // A UART that keeps an interrupt pending cannot hold the VM lock forever.
    for (int rounds = 0; rounds < 4096; ++rounds) {
        const std::uint8_t iir = inb(port + IIR) & 0x0F;
        // Bit 0 set means that no interrupt is pending.
        if (iir & 0x01)
            return;
        switch (iir) {
        case 0: to_entry(v, V8E_MODEM, inb(port + MSR)); break;
        case 2: {
            std::uint8_t b;
            // One byte goes out per transmitter-empty interrupt.
            if (v8250_tq_get(u, &b)) {
                outb(port + THR, b);
            } else if (u->flags & V8F_TXFULL) {
                outb(port + IER, IER_RX_LINE_MODEM);
                // Cleared before the call, because the virtual UART may transmit at once and fill
                // the queue again, which sets the flag anew.
                u->flags &= ~V8F_TXFULL;
                to_entry(v, V8E_TXREADY, 0);
            }
            break;
        }
        case 4: _M_send_to_vpi(v, word_of(V8E_RECEIVED, inb(port + RBR))); break;
        case 6: {
            // The status must be read before the data: it describes the character that the next
            // read removes.
            const std::uint8_t lsr = inb(port + LSR);
            const std::uint8_t c = inb(port + RBR);
            if (int e = line_event(lsr, false))
                _M_send_to_vpi(v, word_of(e, c));
            break;
        }
        case 12:
            // Character timeout: read while data is ready without asking the IIR.
            for (; rounds < 4096; ++rounds) {
                const std::uint8_t lsr = inb(port + LSR);
                if (!(lsr & LSR_DR))
                    break;
                const std::uint8_t c = inb(port + RBR);
                // 0x9A is 0x80 + 0x10 + 0x08 + 0x02, the four bits line_event knows; without one
                // of them the byte is plain data.
                int e = (lsr & 0x9A) ? line_event(lsr, true) : 0;
                _M_send_to_vpi(v, word_of(e != 0 ? e : V8E_RECEIVED, c));
            }
            break;
        default: return;
        }
    }
}
