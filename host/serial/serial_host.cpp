#include "host/serial/serial_host.h"

#include "host/devnode/klv_node_names.h"
#include "host/kernel/ddi.h"
#include "host/kernel/streams.h"
#include "host/serial/uart_model.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

namespace {

constexpr std::uint16_t channel_bases[SERIAL_HOST_CHANNELS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// A UART that keeps an interrupt pending cannot keep the thread forever.
constexpr int max_services = 256;

struct channel {
    klv_serial_channel rec;
    std::unique_ptr<uart_model> uart;
};

channel channels[SERIAL_HOST_CHANNELS];
machine_port_bus* the_bus = nullptr;
int kick_fd = -1;
std::atomic<bool> stopping{false};
std::thread worker;

int index_of(queue_t* q) { return static_cast<int>(reinterpret_cast<std::intptr_t>(RD(q)->q_ptr)) - 1; }

int channel_wput(queue_t* wq, mblk_t* mp)
{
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
    if (vki_run_hook(KLV_HOOK_COM_PPI, &args) != 0 || !args.answered)
        str_ioc_nak(wq, mp, EINVAL);
    return 0;
}

int channel_rput(queue_t* rq, mblk_t* mp)
{
    putnext(rq, mp);
    return 0;
}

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
    while (c.uart->wants_input() && read(c.uart->line_fd(), &byte, 1) == 1) {
        c.uart->receive(byte, 0);
        service(c);
    }
    c.uart->line_idle();
    service(c);
}

void run()
{
    while (!stopping.load()) {
        pollfd fds[SERIAL_HOST_CHANNELS + 1];
        for (int i = 0; i < SERIAL_HOST_CHANNELS; ++i) {
            fds[i].fd = channels[i].uart->line_fd();
            // A UART with no room waits until the guest side has read.
            fds[i].events = static_cast<short>((channels[i].uart->wants_input() ? POLLIN : 0) |
                                               (channels[i].uart->tx_held() ? POLLOUT : 0));
            fds[i].revents = 0;
        }
        fds[SERIAL_HOST_CHANNELS] = {kick_fd, POLLIN, 0};
        int r = poll(fds, SERIAL_HOST_CHANNELS + 1, -1);
        if (r < 0 && errno != EINTR)
            return;
        if (fds[SERIAL_HOST_CHANNELS].revents & POLLIN) {
            std::uint64_t n;
            (void)!read(kick_fd, &n, sizeof n);
        }
        for (int i = 0; i < SERIAL_HOST_CHANNELS; ++i) {
            channel& c = channels[i];
            if (fds[i].revents & POLLOUT)
                c.uart->flush_tx();
            if (fds[i].revents & POLLIN)
                feed_line(c);
            service(c);
        }
    }
}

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
    kick_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick_fd < 0)
        return false;
    the_bus = &bus;
    for (int i = 0; i < SERIAL_HOST_CHANNELS; ++i) {
        bus.attach(channel_bases[i], channel_bases[i] + 7, channels[i].uart.get());
        streams_add_node(klv_serial_nodes[i], channel_tabs[i]);
    }
    stopping.store(false);
    worker = std::thread(run);
    return true;
}

void serial_host_stop()
{
    if (worker.joinable()) {
        stopping.store(true);
        serial_host_kick();
        worker.join();
    }
    for (channel& c : channels) {
        if (the_bus && c.uart)
            the_bus->detach(c.uart.get());
        c.uart.reset();
    }
    if (kick_fd >= 0)
        close(kick_fd);
    kick_fd = -1;
}

klv_serial_channel* serial_host_channel(int index)
{
    return index >= 0 && index < SERIAL_HOST_CHANNELS ? &channels[index].rec : nullptr;
}

uart_model* serial_host_uart(int index)
{
    return index >= 0 && index < SERIAL_HOST_CHANNELS ? channels[index].uart.get() : nullptr;
}

void serial_host_kick()
{
    if (kick_fd < 0)
        return;
    std::uint64_t one = 1;
    (void)!write(kick_fd, &one, sizeof one);
}
