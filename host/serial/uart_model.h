// An 8250/16550 UART on the machine's model port bus whose line is a pty:
// what it transmits is written to the pty, what arrives there is received
// by the channel thread one character at a time. The divisor and the stop
// bits go into the pty's termios; word size and parity are only kept (a pty
// carries 8 bits without parity). Registers, the interrupt identification by
// priority, the FIFO's character timeout and injected line and modem events
// follow the chip.
#pragma once

#include "host/kernel/machine_ports.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class uart_model final : public port_model {
public:
    explicit uart_model(std::uint32_t base);
    ~uart_model() override;
    uart_model(const uart_model&) = delete;
    uart_model& operator=(const uart_model&) = delete;

    // Opens the pty; false (with errno) when it cannot.
    bool open_line();
    // Takes a host terminal as the line instead (made raw; the divisor and
    // stop bits go into its own termios); the line before is closed. -1
    // only closes it.
    void set_line(int fd);
    int line_fd() const { return master_; }
    const std::string& far_end() const { return far_end_; }
    std::uint32_t base() const { return base_; }

    std::uint32_t in(std::uint32_t port, std::uint32_t size) override;
    void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) override;

    // The line's side, for the channel thread.
    bool wants_input();                       // room for a received character
    void receive(std::uint8_t byte, std::uint8_t errors); // errors: LSR bits 0x02 0x04 0x08 0x10 0x80
    void line_idle();                         // the line went quiet: the FIFO's timeout
    void set_modem(std::uint8_t lines);       // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
    bool interrupt();                         // an interrupt is pending and OUT2 lets it out
    bool tx_held();                           // a character waits for room on the line
    bool flush_tx();                          // sends it; true when the transmitter emptied
    // A port that fails the probe: every read floats.
    void set_absent(bool absent);
    // Called after every register write and after a read that made room in
    // the receiver: what the interrupt line or the line's reader may have to
    // act on. Runs without the UART's lock.
    void set_notify(void (*notify)());

    struct registers {
        std::uint16_t divisor;
        std::uint8_t ier, lcr, mcr, fcr, lsr, msr;
    };
    registers state();

private:
    std::uint8_t iir_locked() const;
    void write_register(std::uint32_t offset, std::uint8_t value);
    void write_thr(std::uint8_t byte);
    void apply_termios();

    void notify() const;

    std::mutex mtx_;
    void (*notify_)() = nullptr;
    const std::uint32_t base_;
    int master_ = -1;
    int slave_keep_ = -1; // keeps the line from hanging up while nobody holds the far end
    bool host_line_ = false; // the line is a host terminal of its own
    std::string far_end_;
    bool absent_ = false;
    std::uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, fcr_ = 0, lsr_ = 0x60, msr_ = 0, scr_ = 0;
    std::uint8_t dll_ = 12, dlm_ = 0;
    std::deque<std::uint8_t> rx_;
    bool thre_pending_ = false, timeout_pending_ = false;
    bool held_ = false;
    std::uint8_t held_byte_ = 0;
};
