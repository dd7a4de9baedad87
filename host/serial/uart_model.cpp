/*
 * Keeps the registers of an 8250/16550 UART and moves its data over a terminal descriptor.
 * Register accesses come in through in() and out(), the line's side through calls such as
 * receive() and flush_tx(); both meet in the status registers and the receive queue under mtx_.
 * Interrupts are not stored as such: iir_locked() works out the most urgent one from that state
 * whenever it is asked. The notify callback runs after the mutex is released, so it may call back
 * into the model.
 */
#include "host/serial/uart_model.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// LSR_ERRORS is 0x02 + 0x04 + 0x08 + 0x10 + 0x80, the bits that raise the line status interrupt
// and are cleared by reading the register.
constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_ERRORS = 0x9E, LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr std::uint8_t MCR_OUT2 = 0x08;

struct speed_entry {
    std::uint32_t rate;
    speed_t speed;
};
constexpr speed_entry speeds[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},   {150, B150},     {200, B200},
    {300, B300},   {600, B600},   {1200, B1200}, {1800, B1800}, {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// The standard speed nearest the divisor's rate.
speed_t speed_of(std::uint32_t divisor)
{
    // The divisor must not be 0. 1047 gives 110 exactly after integer division; 5 gives 23040,
    // which is nearer to 19200 than to 38400. On a tie the slower speed stays, as the comparison
    // is strict.
    const std::uint32_t rate = 115200 / divisor;
    const speed_entry* best = &speeds[0];
    for (const speed_entry& e : speeds)
        if (std::abs(static_cast<long>(e.rate) - static_cast<long>(rate)) <
            std::abs(static_cast<long>(best->rate) - static_cast<long>(rate)))
            best = &e;
    return best->speed;
}

} // namespace

uart_model::uart_model(std::uint32_t base) : base_(base) {}

uart_model::~uart_model()
{
    if (slave_keep_ >= 0)
        close(slave_keep_);
    if (master_ >= 0)
        close(master_);
}

bool uart_model::open_line()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0)
        return false;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        // close may overwrite errno, which the caller is promised on failure.
        int e = errno;
        close(m);
        errno = e;
        return false;
    }
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int e = errno;
        close(m);
        errno = e;
        return false;
    }
    termios t{};
    if (tcgetattr(s, &t) == 0) {
        // Raw mode keeps the terminal from echoing or translating bytes; CLOCAL makes it ignore
        // the modem lines.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(s, TCSANOW, &t);
    }
    master_ = m;
    slave_keep_ = s;
    far_end_ = name;
    // Puts the initial divisor on the line: 115200 / 12 = 9600.
    apply_termios();
    return true;
}

// Takes ownership of the descriptor: it is closed by the next set_line or by the destructor.
void uart_model::set_line(int fd)
{
    std::lock_guard<std::mutex> g(mtx_);
    if (master_ >= 0)
        close(master_);
    if (slave_keep_ >= 0)
        close(slave_keep_);
    slave_keep_ = -1;
    far_end_.clear();
    master_ = fd;
    host_line_ = fd >= 0;
    // A byte held for the old line is dropped, not sent to the new one.
    held_ = false;
    if (fd < 0)
        return;
    // Reads and writes on the channel thread must not block. The flag belongs to the open file, so
    // others sharing this descriptor see it too.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &t);
    }
    // Carries over the divisor and stop bits that were programmed before this line arrived.
    apply_termios();
}

void uart_model::apply_termios()
{
    // A pty is set up through its slave side, while a host terminal is itself the tty.
    const int tty = host_line_ ? master_ : slave_keep_;
    if (tty < 0)
        return;
    termios t{};
    if (tcgetattr(tty, &t) != 0)
        return;
    // The two latch bytes are written one at a time, and each write comes through here. A divisor
    // of 0 leaves the speed unchanged.
    const std::uint32_t divisor = std::uint32_t(dlm_) << 8 | dll_;
    if (divisor != 0) {
        cfsetispeed(&t, speed_of(divisor));
        cfsetospeed(&t, speed_of(divisor));
    }
    if (lcr_ & 0x04)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tcsetattr(tty, TCSANOW, &t);
}

// The caller holds mtx_. The tests run from highest to lowest priority. Bit 0 clear means an
// interrupt is pending, so modem status is 0x00 and none is 0x01, each with 0xC0 added when the
// FIFO is on.
std::uint8_t uart_model::iir_locked() const
{
    const bool fifo = (fcr_ & 0x01) != 0;
    const std::uint8_t fifo_bits = fifo ? 0xC0 : 0x00;
    static constexpr std::size_t triggers[4] = {1, 4, 8, 14};
    // The top two bits of the FIFO control pick the trigger: 0x41 >> 6 is 1, so four characters.
    const std::size_t trigger = fifo ? triggers[fcr_ >> 6] : 1;
    if ((ier_ & 0x04) && (lsr_ & LSR_ERRORS))
        return fifo_bits | 0x06;
    if ((ier_ & 0x01) && rx_.size() >= trigger)
        return fifo_bits | 0x04;
    if ((ier_ & 0x01) && fifo && timeout_pending_ && !rx_.empty())
        return fifo_bits | 0x0C;
    if ((ier_ & 0x02) && thre_pending_)
        return fifo_bits | 0x02;
    if ((ier_ & 0x08) && (msr_ & 0x0F))
        return fifo_bits | 0x00;
    return fifo_bits | 0x01;
}

void uart_model::set_notify(void (*notify)()) { notify_ = notify; }

void uart_model::notify() const
{
    if (notify_)
        notify_();
}

std::uint32_t uart_model::in(std::uint32_t port, std::uint32_t)
{
    std::unique_lock<std::mutex> g(mtx_);
    if (absent_)
        return 0xFF;
    const bool dlab = (lcr_ & 0x80) != 0;
    switch (port - base_) {
    case 0: {
        if (dlab)
            return dll_;
        // A read restarts the character timeout, even when more bytes are waiting.
        timeout_pending_ = false;
        if (rx_.empty())
            return 0;
        std::uint8_t b = rx_.front();
        rx_.pop_front();
        if (rx_.empty())
            lsr_ &= static_cast<std::uint8_t>(~LSR_DR);
        // The lock is released first because the callback must run without it. The reader of the
        // line may now have room to go on.
        g.unlock();
        notify();
        return b;
    }
    case 1: return dlab ? dlm_ : ier_;
    case 2: {
        std::uint8_t id = iir_locked();
        // Cleared only when this read reported the empty transmitter; behind a more urgent cause
        // it stays pending.
        if ((id & 0x0F) == 0x02)
            thre_pending_ = false;
        return id;
    }
    case 3: return lcr_;
    case 4: return mcr_;
    case 5: {
        std::uint8_t v = lsr_;
        // The error bits go with the read, while data ready and the transmitter bits follow the
        // actual state and stay.
        lsr_ &= static_cast<std::uint8_t>(~LSR_ERRORS);
        return v;
    }
    case 6: {
        std::uint8_t v = msr_;
        // Drops the four change bits and keeps the current line levels.
        msr_ &= 0xF0;
        return v;
    }
    case 7: return scr_;
    default: return 0xFF;
    }
}

void uart_model::write_thr(std::uint8_t byte)
{
    if (held_)
        return; // the holding register is full: the chip loses the byte
    // A line that is full or absent leaves the byte in the holding register. THRE then stays clear
    // until flush_tx gets it out.
    if (master_ >= 0 && write(master_, &byte, 1) == 1) {
        lsr_ |= LSR_THRE | LSR_TEMT;
        thre_pending_ = true;
        return;
    }
    held_ = true;
    held_byte_ = byte;
    lsr_ &= static_cast<std::uint8_t>(~(LSR_THRE | LSR_TEMT));
    thre_pending_ = false;
}

void uart_model::out(std::uint32_t port, std::uint32_t size, std::uint32_t value)
{
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (absent_)
            return;
        write_register(port - base_, static_cast<std::uint8_t>(value));
    }
    (void)size;
    notify();
}

// The caller holds mtx_. Writes to the two status registers, offsets 5 and 6, are ignored.
void uart_model::write_register(std::uint32_t offset, std::uint8_t b)
{
    const bool dlab = (lcr_ & 0x80) != 0;
    switch (offset) {
    case 0:
        if (dlab) {
            dll_ = b;
            apply_termios();
        } else {
            write_thr(b);
        }
        return;
    case 1:
        if (dlab) {
            dlm_ = b;
            apply_termios();
            return;
        }
        // Enabling the transmitter interrupt with the register empty raises it.
        if ((b & 0x02) && !(ier_ & 0x02) && (lsr_ & LSR_THRE))
            thre_pending_ = true;
        ier_ = b & 0x0F;
        return;
    case 2:
        // Only the enable bit and the trigger bits are kept; the receiver reset 0x02 acts once,
        // below.
        fcr_ = b & 0xC1;
        if (b & 0x02) {
            rx_.clear();
            lsr_ &= static_cast<std::uint8_t>(~LSR_DR);
        }
        return;
    case 3: {
        // Of this register only the stop bit reaches the terminal, so switching DLAB does not
        // touch the termios.
        const bool stop_changed = ((lcr_ ^ b) & 0x04) != 0;
        lcr_ = b;
        if (stop_changed)
            apply_termios();
        return;
    }
    case 4: mcr_ = b & 0x1F; return;
    case 7: scr_ = b; return;
    default: return;
    }
}

bool uart_model::wants_input()
{
    std::lock_guard<std::mutex> g(mtx_);
    return rx_.size() < ((fcr_ & 0x01) ? 16u : 1u);
}

void uart_model::receive(std::uint8_t byte, std::uint8_t errors)
{
    std::lock_guard<std::mutex> g(mtx_);
    const std::size_t room = (fcr_ & 0x01) ? 16 : 1;
    timeout_pending_ = false;
    lsr_ |= errors & LSR_ERRORS;
    // A full FIFO keeps its 16 bytes and loses the new one. With the FIFO off the new byte wins:
    // '1' and then '2' leaves '2'. Both set the overrun bit.
    if (rx_.size() >= room) {
        lsr_ |= LSR_OE;
        if (!(fcr_ & 0x01))
            rx_.back() = byte; // the 8250 overwrites its one register
        return;
    }
    rx_.push_back(byte);
    lsr_ |= LSR_DR;
}

void uart_model::line_idle()
{
    std::lock_guard<std::mutex> g(mtx_);
    if ((fcr_ & 0x01) && !rx_.empty())
        timeout_pending_ = true;
}

void uart_model::set_modem(std::uint8_t lines)
{
    std::lock_guard<std::mutex> g(mtx_);
    const std::uint8_t old = msr_ & 0xF0;
    lines &= 0xF0;
    std::uint8_t delta = 0;
    if ((old ^ lines) & 0x10) delta |= 0x01;
    if ((old ^ lines) & 0x20) delta |= 0x02;
    if ((old & 0x40) && !(lines & 0x40)) delta |= 0x04; // trailing edge of RI
    if ((old ^ lines) & 0x80) delta |= 0x08;
    msr_ = static_cast<std::uint8_t>(lines | (msr_ & 0x0F) | delta);
}

bool uart_model::interrupt()
{
    std::lock_guard<std::mutex> g(mtx_);
    return !absent_ && (mcr_ & MCR_OUT2) && !(iir_locked() & 0x01);
}

bool uart_model::tx_held()
{
    std::lock_guard<std::mutex> g(mtx_);
    return held_;
}

bool uart_model::flush_tx()
{
    std::lock_guard<std::mutex> g(mtx_);
    if (!held_)
        return false;
    // Without a line the write fails and the byte stays held for a later try.
    if (write(master_, &held_byte_, 1) != 1)
        return false;
    held_ = false;
    lsr_ |= LSR_THRE | LSR_TEMT;
    thre_pending_ = true;
    return true;
}

// The registers keep their values while the port is absent; only bus access and the interrupt are
// cut off.
void uart_model::set_absent(bool absent)
{
    std::lock_guard<std::mutex> g(mtx_);
    absent_ = absent;
}

// Unlike in(), this snapshot clears nothing.
uart_model::registers uart_model::state()
{
    std::lock_guard<std::mutex> g(mtx_);
    return {static_cast<std::uint16_t>(std::uint16_t(dlm_) << 8 | dll_), ier_, lcr_, mcr_, fcr_, lsr_, msr_};
}
