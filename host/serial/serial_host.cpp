/*
 * Runs twelve modelled UARTs on one worker thread: four channels with ptys of their own and eight
 * slots for terminals handed in through a device node. The worker polls the lines, feeds received
 * bytes into the models, retries held transmit bytes and calls a channel's interrupt hook while
 * its UART wants service. Ioctls on both kinds of node end in the KLV_HOOK_COM_PPI hook, which
 * gets the channel's record. Terminal line changes are only noted under terminals_mtx; the worker
 * applies them after a kick through the eventfd. serial_host_stop joins the worker before it frees
 * the UARTs that thread uses.
 */
#include "host/serial/serial_host.h"

#include "host/devnode/klv_node_names.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"
#include "host/kernel/streams.h"
#include "host/serial/uart_model.h"
#include "klv/devices.h"
#include "klv/streams_rec.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr std::uint16_t channel_bases[SERIAL_HOST_CHANNELS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// The host terminals' UARTs sit where no card of this machine decodes.
constexpr std::uint16_t terminal_base = 0xFE00;
constexpr int all_channels = SERIAL_HOST_CHANNELS + SERIAL_HOST_TERMINALS;
// A UART that keeps an interrupt pending cannot keep the thread forever.
constexpr int max_services = 256;

struct channel {
    klv_serial_channel rec;
    std::unique_ptr<uart_model> uart;
};

// Indexes 0 to 3 are the pty channels and 4 to 11 the terminals, so terminal t is channel
// SERIAL_HOST_CHANNELS + t.
channel channels[all_channels];

// A host terminal's channel. The line changes only on the channel thread:
// a hand-over leaves its descriptor in `pending`, a VM's release asks for
// the line to be closed.
struct terminal {
    // Stays set when the line goes away, so the same terminal can find its slot again by rdev.
    bool used = false;
    dev_t rdev = 0;
    // The slot owns this descriptor until the worker passes it to set_line; whoever replaces it
    // earlier has to close it.
    int pending = -1;
    bool drop = false;
    // Written by the worker as it sets or closes the line, and read by hand_over to find a slot it
    // can reuse.
    bool has_line = false;
};
std::mutex terminals_mtx;
terminal terminals[SERIAL_HOST_TERMINALS];
machine_port_bus* the_bus = nullptr;
// Negative while the host is not running, which turns serial_host_kick into a no-op.
int kick_fd = -1;
std::atomic<bool> stopping{false};
std::thread worker;

// The queue holds the channel number plus one. A q_ptr that was never set therefore gives -1,
// which channel_wput refuses with ENXIO.
int index_of(queue_t* q) { return static_cast<int>(reinterpret_cast<std::intptr_t>(RD(q)->q_ptr)) - 1; }

int channel_wput(queue_t* wq, mblk_t* mp)
{
    // Data written to the node does not reach the UART; only ioctls are acted on.
    if (mp->db_type != M_IOCTL) {
        freemsg(mp);
        return 0;
    }
    const int index = index_of(wq);
    auto* ioc = reinterpret_cast<iocblk*>(mp->b_rptr);
    if (index < 0 || index >= SERIAL_HOST_CHANNELS) {
        str_ioc_nak(wq, mp, ENXIO);
        return 0;
    }
    klv_com_ppi_args args;
    args.q = wq;
    args.mp = mp;
    args.channel = &channels[index].rec;
    args.command = ioc->ioc_cmd;
    // A nonzero return or an unset answered flag means the request is refused here. Otherwise the
    // message is not touched again.
    if (vki_run_hook(KLV_HOOK_COM_PPI, &args) != 0 || !args.answered)
        str_ioc_nak(wq, mp, EINVAL);
    return 0;
}

int channel_rput(queue_t* rq, mblk_t* mp)
{
    putnext(rq, mp);
    return 0;
}

// The open routine gets no device number, so the channel is compiled in, one instantiation for
// each node. Both queues need their q_ptr before qprocson lets put procedures run.
template <int N>
int channel_open(queue_t* rq, const cred_t*)
{
    rq->q_ptr = reinterpret_cast<void*>(static_cast<std::intptr_t>(N + 1));
    WR(rq)->q_ptr = rq->q_ptr;
    qprocson(rq);
    return 0;
}

int channel_close(queue_t* rq)
{
    qprocsoff(rq);
    return 0;
}

template <int N>
struct channel_tab {
    static constexpr qinit rinit = {channel_rput, nullptr, channel_open<N>, channel_close};
    static constexpr qinit winit = {channel_wput, nullptr, nullptr, nullptr};
    static constexpr streamtab tab = {&rinit, &winit};
};
constexpr const streamtab* channel_tabs[SERIAL_HOST_CHANNELS] = {&channel_tab<0>::tab, &channel_tab<1>::tab,
                                                                 &channel_tab<2>::tab, &channel_tab<3>::tab};

// The stand-in's own driver with no VM on the channel: read what the UART
// holds and throw it away.
void drain(uart_model& u)
{
    const std::uint32_t b = u.base();
    // One pass reads line status, modem status, one character and the identification, which clears
    // one cause of each kind. A full 16-byte FIFO with trigger 1 takes 16 passes. With DLAB set,
    // offset 0 reads the divisor latch instead, so waiting data stays pending and the bound ends
    // the loop.
    for (int i = 0; i < max_services && u.interrupt(); ++i) {
        (void)u.in(b + 5, 1);
        (void)u.in(b + 6, 1);
        (void)u.in(b + 0, 1);
        (void)u.in(b + 2, 1);
    }
}

// Plays the UART's interrupt line: the hook while one is pending.
void service(channel& c)
{
    // The hook is loaded afresh on each pass, so a change between two calls takes effect at once.
    // A return of 0 counts as not handled: the UART is drained and the loop ends.
    for (int i = 0; i < max_services && c.uart->interrupt(); ++i) {
        auto hook = c.rec.hook.load();
        if (hook == nullptr || hook(&c.rec) == 0) {
            drain(*c.uart);
            return;
        }
    }
}

void feed_line(channel& c)
{
    std::uint8_t byte;
    // With the FIFO off there is room for one byte, so service has to run after each one: the hook
    // or the drain reads it and makes room for the next. If nobody reads it, the loop stops and
    // the rest waits in the terminal.
    while (c.uart->wants_input() && read(c.uart->line_fd(), &byte, 1) == 1) {
        c.uart->receive(byte, 0);
        service(c);
    }
    // Bytes below the FIFO's trigger raise nothing by themselves. With a trigger of 4 and two
    // bytes received, this call arms the timeout that the service below then reports.
    c.uart->line_idle();
    service(c);
}

// The terminals' line changes, a release before a hand-over that came after it.
void update_terminal_lines()
{
    std::lock_guard<std::mutex> g(terminals_mtx);
    for (int t = 0; t < SERIAL_HOST_TERMINALS; ++t) {
        terminal& term = terminals[t];
        uart_model& u = *channels[SERIAL_HOST_CHANNELS + t].uart;
        if (term.drop) {
            u.set_line(-1);
            term.has_line = false;
        }
        term.drop = false;
        if (term.pending >= 0) {
            // set_line takes over the descriptor and closes the line before it, so pending is only
            // reset afterwards, not closed.
            u.set_line(term.pending);
            term.has_line = true;
        }
        term.pending = -1;
    }
}

// Finds the slot by the record's address. A line in use is only marked, because the worker may be
// polling it; a descriptor still pending has not reached the UART and is closed here.
void terminal_released(klv_serial_channel* c)
{
    {
        std::lock_guard<std::mutex> g(terminals_mtx);
        for (int t = 0; t < SERIAL_HOST_TERMINALS; ++t)
            if (&channels[SERIAL_HOST_CHANNELS + t].rec == c) {
                terminals[t].drop = true;
                if (terminals[t].pending >= 0)
                    close(terminals[t].pending);
                terminals[t].pending = -1;
            }
    }
    serial_host_kick();
}

void run()
{
    while (!stopping.load()) {
        // Changes are applied before the poll set is built. As only this thread changes lines, the
        // descriptors below stay valid for the whole round.
        update_terminal_lines();
        pollfd fds[all_channels + 1];
        for (int i = 0; i < all_channels; ++i) {
            // A terminal without a line gives -1, which poll skips with revents 0.
            fds[i].fd = channels[i].uart->line_fd();
            // A UART with no room waits until the guest side has read.
            fds[i].events = static_cast<short>((channels[i].uart->wants_input() ? POLLIN : 0) |
                                               (channels[i].uart->tx_held() ? POLLOUT : 0));
            fds[i].revents = 0;
        }
        fds[all_channels] = {kick_fd, POLLIN, 0};
        // There is no timeout, so a change made on another thread has to come with a kick to be
        // noticed.
        int r = poll(fds, all_channels + 1, -1);
        if (r < 0 && errno != EINTR)
            return;
        // Reading the eventfd sets its counter back to 0, so several kicks cost one round.
        if (fds[all_channels].revents & POLLIN) {
            std::uint64_t n;
            (void)!read(kick_fd, &n, sizeof n);
        }
        for (int i = 0; i < all_channels; ++i) {
            channel& c = channels[i];
            // A terminal whose far side hung up is of no use any more.
            if (i >= SERIAL_HOST_CHANNELS && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) {
                std::lock_guard<std::mutex> g(terminals_mtx);
                // With a new descriptor already pending the old line is left alone, since the next
                // round replaces it anyway.
                if (terminals[i - SERIAL_HOST_CHANNELS].pending < 0) {
                    c.uart->set_line(-1);
                    terminals[i - SERIAL_HOST_CHANNELS].has_line = false;
                }
                continue;
            }
            if (fds[i].revents & POLLOUT)
                c.uart->flush_tx();
            if (fds[i].revents & POLLIN)
                feed_line(c);
            // Runs even without an event on the line, because the kick may stand for a register
            // write that raised an interrupt.
            service(c);
        }
    }
}

// The host-device node: the caller's descriptor comes with the request.
int hand_over(std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval)
{
    // The descriptor belongs to this function until it is stored in term.pending, so each return
    // before that closes it.
    int fd = request_take_fd(0);
    if (fd < 0)
        return EBADF;
    std::uint32_t command = cmd;
    std::uint64_t data = arg;
    str_strioctl s{};
    // I_STR wraps the real command and its data address in a strioctl; a plain ioctl passes them
    // directly.
    if (cmd == I_STR) {
        if (copyin(arg, &s, sizeof s) != 0) {
            close(fd);
            return EFAULT;
        }
        command = static_cast<std::uint32_t>(s.ic_cmd);
        data = s.ic_dp;
    }
    struct stat st{};
    // Checked before a slot is chosen, so a refused request leaves the slots as they were. The
    // device number used as the key below needs a character device.
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd) ||
        (command != QIOC_GETPPIFUNC && command != GETKBPPIFUNC)) {
        close(fd);
        return ENOTTY;
    }
    // Three passes in falling order of preference; the first hit ends the search. A released line
    // the worker has not closed yet still has has_line set, so the last pass skips its slot.
    int slot = -1;
    {
        std::lock_guard<std::mutex> g(terminals_mtx);
        for (int t = 0; t < SERIAL_HOST_TERMINALS && slot < 0; ++t)
            if (terminals[t].used && terminals[t].rdev == st.st_rdev)
                slot = t;
        for (int t = 0; t < SERIAL_HOST_TERMINALS && slot < 0; ++t)
            if (!terminals[t].used)
                slot = t;
        // A channel no VM holds and no terminal serves any more goes to
        // another terminal.
        for (int t = 0; t < SERIAL_HOST_TERMINALS && slot < 0; ++t)
            if (!terminals[t].has_line && terminals[t].pending < 0 &&
                channels[SERIAL_HOST_CHANNELS + t].rec.vpi.load() == nullptr)
                slot = t;
        if (slot < 0) {
            close(fd);
            return ENOSPC;
        }
        terminal& term = terminals[slot];
        term.used = true;
        term.rdev = st.st_rdev;
        // Cancels a release the worker has not applied yet; the new line replaces the old one in
        // any case.
        term.drop = false;
        if (term.pending >= 0)
            close(term.pending);
        term.pending = fd;
    }
    serial_host_kick();
    klv_com_ppi_args args;
    args.uaddr = data;
    args.channel = &channels[SERIAL_HOST_CHANNELS + slot].rec;
    args.command = static_cast<int>(command);
    if (vki_run_hook(KLV_HOOK_COM_PPI, &args) != 0 || !args.answered)
        return ENOTTY;
    if (cmd == I_STR) {
        // The caller of I_STR reads the length of the reply from ic_len.
        s.ic_len = static_cast<std::int32_t>(sizeof(ppistruct));
        if (copyout(&s, arg, sizeof s) != 0)
            return EFAULT;
    }
    *rval = 0;
    return 0;
}

int host_device_ioctl(int, std::uint32_t cmd, std::uint64_t arg, int, const cred_t*, std::int64_t* rval)
{
    return hand_over(cmd, arg, rval);
}

const cdevsw host_device_cdevsw = {"hostdev", nullptr, nullptr, host_device_ioctl, nullptr, nullptr, nullptr};

} // namespace

bool serial_host_start(machine_port_bus& bus)
{
    for (int i = 0; i < SERIAL_HOST_CHANNELS; ++i) {
        channels[i].rec.base = channel_bases[i];
        channels[i].uart = std::make_unique<uart_model>(channel_bases[i]);
        if (!channels[i].uart->open_line())
            return false;
        channels[i].uart->set_notify(serial_host_kick);
    }
    for (int t = 0; t < SERIAL_HOST_TERMINALS; ++t) {
        channel& c = channels[SERIAL_HOST_CHANNELS + t];
        // Each terminal gets eight ports of its own: terminal 7 starts at 0xFE00 + 56 = 0xFE38.
        c.rec.base = static_cast<std::uint16_t>(terminal_base + 8 * t);
        c.rec.released.store(terminal_released);
        c.uart = std::make_unique<uart_model>(c.rec.base);
        c.uart->set_notify(serial_host_kick);
    }
    kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick_fd < 0)
        return false;
    the_bus = &bus;
    for (int i = 0; i < SERIAL_HOST_CHANNELS; ++i) {
        // Both ends are inclusive, for example 0x3F8 to 0x3FF.
        bus.attach(channel_bases[i], channel_bases[i] + 7, channels[i].uart.get());
        streams_add_node(klv_serial_nodes[i], channel_tabs[i]);
    }
    for (int t = 0; t < SERIAL_HOST_TERMINALS; ++t) {
        channel& c = channels[SERIAL_HOST_CHANNELS + t];
        bus.attach(c.rec.base, c.rec.base + 7u, c.uart.get());
    }

    stopping.store(false);
    // Started last, since the worker uses each channel's UART and kick_fd without checking that
    // they exist.
    worker = std::thread(run);
    return true;
}

void serial_host_stop()
{
    if (worker.joinable()) {
        // Set before the kick, so that the woken worker sees it in its loop condition.
        stopping.store(true);
        serial_host_kick();
        worker.join();
    }
    for (channel& c : channels) {
        // The bus holds a plain pointer to the UART, so it is detached before the model is
        // destroyed.
        if (the_bus && c.uart)
            the_bus->detach(c.uart.get());
        c.uart.reset();
    }
    {
        std::lock_guard<std::mutex> g(terminals_mtx);
        for (terminal& t : terminals) {
            // A descriptor the worker did not get to apply is still owned by its slot.
            if (t.pending >= 0)
                close(t.pending);
            t = terminal{};
        }
    }
    if (kick_fd >= 0)
        close(kick_fd);
    kick_fd = -1;
}

void serial_host_register_device_node(const char* path) { cdev_add_node(path, &host_device_cdevsw, 0); }

klv_serial_channel* serial_host_channel(int index)
{
    return index >= 0 && index < all_channels ? &channels[index].rec : nullptr;
}

// Also null before serial_host_start and after serial_host_stop. The channel keeps ownership, so
// the pointer ends with the stop.
uart_model* serial_host_uart(int index)
{
    return index >= 0 && index < all_channels ? channels[index].uart.get() : nullptr;
}

void serial_host_kick()
{
    if (kick_fd < 0)
        return;
    // The result is ignored because the write fails with a full counter, and then the eventfd is
    // readable already.
    std::uint64_t one = 1;
    (void)!write(kick_fd, &one, sizeof one);
}
