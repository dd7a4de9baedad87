// The UART model on a real pty: registers and their side effects, the
// interrupt identification by priority, the line's termios, the FIFO's
// character timeout and the failing probe.
#include "host/serial/uart_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint32_t B = 0x3F8;
enum : std::uint32_t { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6 };

class UartModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!u.open_line())
            GTEST_SKIP() << "no pty: " << std::strerror(errno);
        far = open(u.far_end().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(far, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (far >= 0)
            close(far);
    }
    std::uint8_t in(std::uint32_t r) { return static_cast<std::uint8_t>(u.in(B + r, 1)); }
    void out(std::uint32_t r, std::uint8_t v) { u.out(B + r, 1, v); }
    void set_divisor(std::uint16_t d)
    {
        out(LCR, 0x83);
        out(RBR, static_cast<std::uint8_t>(d));
        out(IER, static_cast<std::uint8_t>(d >> 8));
        out(LCR, 0x03);
    }
    termios line() const
    {
        termios t{};
        EXPECT_EQ(tcgetattr(far, &t), 0);
        return t;
    }

    uart_model u{B};
    int far = -1;
};

// What a driver's probe relies on: the divisor latch behind DLAB, the
// interrupt enable register's unused bits reading 0.
TEST_F(UartModel, DivisorLatchAndInterruptEnableAreSeparate)
{
    out(LCR, 0x80);
    out(IER, 0x55);
    out(LCR, 0);
    EXPECT_EQ(in(IER), 0) << "IER after writing the latch";
    out(IER, 0xFF);
    EXPECT_EQ(in(IER), 0x0F) << "four bits exist";
    out(LCR, 0x80);
    EXPECT_EQ(in(IER), 0x55) << "DLM";
    u.set_absent(true);
    EXPECT_EQ(in(IER), 0xFF) << "an absent port floats";
}

// The divisor and the stop bits reach the pty's termios; word size and
// parity stay in the model.
TEST_F(UartModel, DivisorAndStopBitsGoToTheLine)
{
    struct {
        std::uint16_t divisor;
        speed_t speed;
    } const rows[] = {{12, B9600}, {24, B4800}, {1, B115200}, {2304, B50}, {1047, B110}, {48, B2400}};
    for (const auto& r : rows) {
        set_divisor(r.divisor);
        const termios t = line();
        EXPECT_EQ(cfgetospeed(&t), r.speed) << "divisor " << r.divisor;
    }
    out(LCR, 0x07);
    EXPECT_TRUE(line().c_cflag & CSTOPB);
    out(LCR, 0x1A);
    EXPECT_FALSE(line().c_cflag & CSTOPB);
    EXPECT_EQ(u.state().lcr, 0x1A) << "7 bits, even parity kept";
}

// The interrupt identification by priority: line status, received data,
// transmitter empty (cleared by reading it), modem status; OUT2 gates the line.
TEST_F(UartModel, InterruptIdentificationByPriority)
{
    out(IER, 0x0F);
    out(MCR, 0x08);
    EXPECT_EQ(in(IIR), 0x02) << "the transmitter is empty when its interrupt is enabled";
    EXPECT_EQ(in(IIR), 0x01) << "reading the identification cleared it";
    u.set_modem(0x10);
    u.receive('a', 0x08);
    EXPECT_TRUE(u.interrupt());
    EXPECT_EQ(in(IIR), 0x06);
    EXPECT_EQ(in(LSR) & 0x09, 0x09) << "framing error with data ready";
    EXPECT_EQ(in(IIR), 0x04);
    EXPECT_EQ(in(RBR), 'a');
    EXPECT_EQ(in(IIR), 0x00) << "CTS changed";
    EXPECT_EQ(in(MSR), 0x11);
    EXPECT_EQ(in(IIR), 0x01);
    u.set_modem(0x10);
    EXPECT_EQ(in(MSR), 0x10) << "no change, no delta";
    out(MCR, 0);
    u.receive('b', 0);
    EXPECT_FALSE(u.interrupt()) << "OUT2 off keeps the line down";
}

// The transmitter writes to the line; a second character before the reader
// took the first overruns the one receiver register.
TEST_F(UartModel, TransmitAndOverrun)
{
    out(RBR, 'x');
    char c = 0;
    ASSERT_EQ(read(far, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(in(LSR) & 0x60, 0x60);
    ASSERT_TRUE(u.wants_input());
    u.receive('1', 0);
    EXPECT_FALSE(u.wants_input());
    u.receive('2', 0);
    EXPECT_EQ(in(LSR) & 0x03, 0x03) << "overrun with data";
    EXPECT_EQ(in(LSR) & 0x02, 0) << "reading the status cleared it";
    EXPECT_EQ(in(RBR), '2');
}

// With the FIFO on and fewer characters than its trigger level, the
// identification shows the character timeout once the line is quiet.
TEST_F(UartModel, FifoCharacterTimeout)
{
    out(IER, 0x01);
    out(MCR, 0x08);
    out(IIR, 0x41); // FIFO on, trigger at 4
    u.receive('a', 0);
    u.receive('b', 0);
    EXPECT_EQ(in(IIR) & 0x0F, 0x01) << "below the trigger, the line still busy";
    u.line_idle();
    EXPECT_EQ(in(IIR), 0xCC);
    EXPECT_EQ(in(RBR), 'a');
    EXPECT_EQ(in(IIR) & 0x0F, 0x01) << "a read restarts the timeout";
    for (char c : {'c', 'd', 'e'})
        u.receive(static_cast<std::uint8_t>(c), 0);
    EXPECT_EQ(in(IIR), 0xC4) << "four characters reach the trigger";
}

} // namespace

// A host terminal as the line: the UART's byte comes out of the terminal's
// other side, the divisor and stop bits go into the terminal's own termios
// (made raw), and dropping the line closes it (the other side hangs up).
TEST(UartModelHostLine, TheTerminalCarriesTheLineUntilItIsDropped)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        GTEST_SKIP() << "no pty: " << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    uart_model u{B};
    u.set_line(slave);
    EXPECT_EQ(u.line_fd(), slave);
    EXPECT_TRUE(fcntl(slave, F_GETFL) & O_NONBLOCK) << "the channel thread never blocks on it";
    u.out(B + LCR, 1, 0x83);
    u.out(B + RBR, 1, 12);   // 9600
    u.out(B + IER, 1, 0);
    u.out(B + LCR, 1, 0x07);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_lflag & ICANON) << "raw";
    u.out(B + RBR, 1, 'Z');
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c = 0;
    ASSERT_EQ(read(master, &c, 1), 1);
    EXPECT_EQ(c, 'Z');

    u.set_line(-1);
    EXPECT_EQ(u.line_fd(), -1);
    EXPECT_EQ(fcntl(slave, F_GETFD), -1) << "the terminal is closed";
    EXPECT_EQ(read(master, &c, 1), -1);
    EXPECT_EQ(errno, EIO) << "nothing holds the slave";
    u.out(B + RBR, 1, 'Y');   // no line: the byte is held, nothing breaks
    close(master);
}
