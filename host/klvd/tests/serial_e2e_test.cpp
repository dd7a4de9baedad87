// The virtual serial ports end to end: a private klvd on the qemu back end,
// a nasm guest on COM1, the test module's real-device function behind the
// port and its input entry fed through the test module; then the
// pass-through to a host serial channel whose line is a pty the test holds.
#include "klvd_guest_test.h"

#include "driver/dev/v8250.h"
#include "klv/streams_rec.h"

#include <pty.h>
#include <termios.h>

#include <algorithm>

namespace {

constexpr std::uint32_t POLL_ENTRY = 0x7C00, ECHO_ENTRY = 0x7D00, SEND_ENTRY = 0x7F00, SEND_COUNT = 0xA00;
constexpr std::uint32_t POLL_OUT = 0x600, POLL_DONE = 0x6F0, ECHO_INTS = 0x700, ECHO_LEN = 0x702, ECHO_READY = 0x704,
                        ECHO_LOG = 0x800;
constexpr std::uint16_t COM1 = 0x3F8;

class SerialE2e : public klvd_guest_test {
protected:
    SerialE2e() : klvd_guest_test(KLVD_SERIAL_GUEST, 0x7C00, 0x201) {}
    void TearDown() override
    {
        if (com_fd >= 0)
            dev_close(com_fd);
        klvd_guest_test::TearDown();
    }

    // DINIT of COM1 for the session's VM, with the test module's function
    // behind it when `real`; the result or -errno.
    int bind_com1(bool real, std::uint32_t flags) { return bind_com1_to(real ? ppistruct{PPI_MAGIC, handle, 0} : ppistruct{}, flags); }
    int bind_com1_to(const ppistruct& ppi, std::uint32_t flags)
    {
        if (com_fd < 0)
            com_fd = dev_open("/dev/vcom1", O_RDWR);
        EXPECT_GE(com_fd, 0) << std::strerror(errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.flags = flags;
        b.ppi = ppi;
        int r = dev_ioctl(com_fd, DINIT, &b);
        return r < 0 ? -errno : r;
    }
    // The real-device function's calls: (code, value).
    std::vector<std::pair<int, std::uint32_t>> calls()
    {
        klvt_req t = op(KLVT_PPI_LOG);
        std::vector<std::pair<int, std::uint32_t>> out;
        for (std::uint32_t i = 0; i < t.count && i < KLVT_EVENTS; ++i) {
            std::uint32_t v;
            std::memcpy(&v, t.events[i].bytes, sizeof v);
            out.emplace_back(t.events[i].type, v);
        }
        return out;
    }
    std::vector<std::uint8_t> sent()
    {
        std::vector<std::uint8_t> out;
        for (auto [code, v] : calls())
            if (code == V8C_TRANSMIT)
                out.push_back(static_cast<std::uint8_t>(v));
        return out;
    }
    std::vector<std::pair<int, int>> log() const
    {
        std::vector<std::pair<int, int>> out;
        for (std::uint32_t i = 0; i + 1 < word(ECHO_LEN); i += 2)
            out.emplace_back(mem[ECHO_LOG + i], mem[ECHO_LOG + i + 1]);
        return out;
    }
    klvt_req state() { return op(KLVT_SERIAL_STATE, 0, COM1); }

    int com_fd = -1;
    std::uint32_t handle = 0;
};

// The guest polls COM1 with no real port behind it: the transmitter shows
// busy after its first byte, the divisor and LCR read back, and the BIOS
// data name the port.
TEST_F(SerialE2e, PolledRegistersWithoutARealPort)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(POLL_ENTRY, [&] { ASSERT_EQ(bind_com1(false, 0), 1); }));
    ASSERT_TRUE(done_at(POLL_DONE)) << k.console();
    const std::uint8_t want[] = {0x60, 0x00, 18, 0x07, 0x01, 0x00};
    for (std::size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(mem[POLL_OUT + i], want[i]) << "read " << i;
    EXPECT_EQ(word(POLL_OUT + 6), COM1) << "BIOS data: COM1's base";
    EXPECT_EQ((word(POLL_OUT + 8) >> 9) & 7, 1) << "one serial port in the equipment word";
    EXPECT_EQ(bind_com1(false, 0), -EBUSY) << "a second binding of COM1";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// With the real port connected at DINIT: received bytes interrupt the guest
// once per cause and come back out through the transmitter; a line error
// outranks the data, a modem change comes last, and the divisor's baud index
// and the LCR reach the real port.
TEST_F(SerialE2e, EchoThroughTheGuestWithCausesInPriority)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    handle = op(KLVT_PPI).count;
    ASSERT_NE(handle, 0u);
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(ECHO_ENTRY, [&] { ASSERT_EQ(bind_com1(true, DINIT_SERIAL_CONNECT), 1); }));
    ASSERT_TRUE(done_at(ECHO_READY)) << k.console();
    EXPECT_EQ(state().events[0].bytes[6], 0x08) << "OUT2 in the MCR";
    EXPECT_TRUE(state().value & VPI_ATTACHED) << "connected at DINIT";

    const std::string text = "hi!";
    for (std::size_t i = 0; i < text.size(); ++i) {
        op(KLVT_SERIAL_INPUT, V8E_RECEIVED << 8 | std::uint8_t(text[i]), COM1);
        // The handler has seen "no cause" for this byte before the next comes.
        ASSERT_TRUE(guest_reaches([&] { return log().size() == 2 * (i + 1); })) << k.console();
    }
    ASSERT_TRUE(guest_reaches([&] { return sent().size() == text.size(); }));
    std::vector<std::uint8_t> out = sent();
    EXPECT_EQ(std::string(out.begin(), out.end()), text);
    std::vector<std::pair<int, int>> want;
    for (char c : text) {
        want.emplace_back(4, std::uint8_t(c));
        want.emplace_back(1, 0);
    }
    EXPECT_EQ(log(), want) << "one interrupt per byte, its cause then none";

    // A framing error: the line status first (its bits cleared by the read),
    // then the byte, then nothing.
    std::size_t before = log().size();
    op(KLVT_SERIAL_INPUT, V8E_FRAMING << 8 | 'e', COM1);
    ASSERT_TRUE(guest_reaches([&] { return log().size() == before + 3; })) << k.console();
    auto l = log();
    EXPECT_EQ(l[before], std::make_pair(6, 0x69));
    EXPECT_EQ(l[before + 1], std::make_pair(4, int('e')));
    EXPECT_EQ(l[before + 2], std::make_pair(1, 0));

    // A modem change: CTS on with its delta, the delta cleared by the read.
    before = l.size();
    op(KLVT_SERIAL_INPUT, V8E_MODEM << 8 | 0x11, COM1);
    ASSERT_TRUE(guest_reaches([&] { return log().size() == before + 2; })) << k.console();
    l = log();
    EXPECT_EQ(l[before], std::make_pair(0, 0x11));
    EXPECT_EQ(l[before + 1], std::make_pair(1, 0));
    EXPECT_EQ(state().events[0].bytes[8], 0x10) << "MSR keeps CTS, the delta went with the read";
    EXPECT_TRUE(guest_reaches([&] { return word(ECHO_INTS) == text.size() + 2; }))
        << "one interrupt for each byte, the error and the modem change: " << word(ECHO_INTS);

    // The VM ends: its exit gives the real port back.
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    vm_pid = -1;
    ASSERT_TRUE(k.wait_console(vm_line("exit")));
    // The exit line may come before the devices' exits have run.
    EXPECT_TRUE(guest_reaches([&] {
        for (auto [code, v] : calls())
            if (code == V8C_RELEASE)
                return true;
        return false;
    })) << "the VM's exit releases the real port";
}

// The first guest access connects a port bound without the connect-now bit;
// a refusal at DINIT with it answers error 42.
TEST_F(SerialE2e, LazyConnectAndRefusedConnectNow)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    handle = op(KLVT_PPI, KLVT_REFUSE_ATTACH).count;
    ASSERT_NO_FATAL_FAILURE(start_vm_process(POLL_ENTRY, [&] {
        EXPECT_EQ(bind_com1(true, DINIT_SERIAL_CONNECT), -42);
        op(KLVT_PPI); // accepts from now on
        EXPECT_EQ(bind_com1(true, 0), 1);
        EXPECT_TRUE(calls().empty()) << "no connect before the guest's first access";
    }));
    ASSERT_TRUE(done_at(POLL_DONE)) << k.console();
    auto c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.front().first, V8C_CONNECT);
    EXPECT_EQ(mem[POLL_OUT + 1], 0x60) << "the real port took the byte";
    bool baud = false, lcr = false;
    for (auto [code, v] : c) {
        baud |= code == V8C_BAUD && v == 13; // divisor 18: 9600
        lcr |= code == V8C_LCR && v == 0x07;
    }
    EXPECT_TRUE(baud);
    EXPECT_TRUE(lcr);
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// The VM's server (this test) counts as the VM's caller for DISCONNECT,
// RECONNECT and DEVINFO, as the COM switch needs: a second DISCONNECT finds
// nothing (ENOENT, rval 1), a RECONNECT of a connected port is EEXIST.
TEST_F(SerialE2e, TheServerDisconnectsAndReconnects)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    handle = op(KLVT_PPI).count;
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(POLL_ENTRY, [&] { ASSERT_EQ(bind_com1(true, DINIT_SERIAL_CONNECT), 1); }));
    ASSERT_TRUE(done_at(POLL_DONE)) << k.console();
    auto call = [&](std::uint32_t cmd, void* arg) {
        int r = dev_ioctl(com_fd, cmd, arg);
        return r < 0 ? -errno : r;
    };
    devinfo_record info{};
    EXPECT_EQ(call(DEVINFO, &info), 10) << "connected";
    EXPECT_EQ(call(QIOC_RECONNECT, nullptr), -EEXIST);
    EXPECT_EQ(call(QIOC_DISCONNECT, nullptr), 1);
    EXPECT_EQ(call(DEVINFO, &info), 11) << "disconnected";
    EXPECT_EQ(call(QIOC_DISCONNECT, nullptr), -ENOENT);
    EXPECT_EQ(call(QIOC_RECONNECT, nullptr), 2);
    EXPECT_EQ(call(DEVINFO, &info), 10);
    bool released = false;
    for (auto [code, v] : calls())
        released |= code == V8C_RELEASE;
    EXPECT_TRUE(released) << "the disconnect gave the real port back";

    // Another process is not the VM's caller.
    EXPECT_EQ(in_child([&] {
                  int fd = dev_open("/dev/vcom1", O_RDWR);
                  devinfo_record r{};
                  return fd >= 0 && dev_ioctl(fd, DEVINFO, &r) == 15 && dev_ioctl(fd, QIOC_DISCONNECT, nullptr) < 0 &&
                                 errno == EPERM
                             ? 0
                             : 1;
              }),
              0);
}

// ---- the pass-through to a host serial channel ----

class SerialPassE2e : public SerialE2e {
protected:
    void TearDown() override
    {
        if (line >= 0)
            close(line);
        if (chan_fd >= 0)
            dev_close(chan_fd);
        SerialE2e::TearDown();
    }
    // Opens channel 0 (/dev/tty00), asks it for its ppistruct through I_STR
    // and opens the far end of its line, raw.
    void open_channel()
    {
        chan_fd = dev_open("/dev/tty00", O_RDWR);
        ASSERT_GE(chan_fd, 0) << std::strerror(errno);
        str_strioctl s{};
        s.ic_cmd = static_cast<std::int32_t>(QIOC_GETPPIFUNC);
        s.ic_timout = -1;
        s.ic_len = sizeof ppi;
        s.ic_dp = reinterpret_cast<std::uintptr_t>(&ppi);
        ASSERT_EQ(dev_ioctl(chan_fd, I_STR, &s), 0) << std::strerror(errno);
        ASSERT_EQ(s.ic_len, static_cast<std::int32_t>(sizeof ppi));
        ASSERT_EQ(ppi.ppi_magic, PPI_MAGIC);
        ASSERT_NE(ppi.ppi_func, 0u);
        ASSERT_NE(ppi.ppi_data, 0u);
        std::string far = "/dev/pts/" + std::to_string(chan().count);
        line = open(far.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0) << far << ": " << std::strerror(errno);
        termios t{};
        ASSERT_EQ(tcgetattr(line, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(line, TCSANOW, &t), 0);
    }
    klvt_req chan(std::uint16_t code = KLVT_CHAN_STATE, std::uint32_t value = 0) { return op(code, value, 0); }
    // Reads n bytes from the far end, waiting on the descriptor (bounded).
    std::string read_line(std::size_t n)
    {
        std::string got;
        for (int rounds = 0; got.size() < n && rounds < 500; ++rounds) {
            pollfd p{line, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[256];
            ssize_t r = read(line, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    speed_t line_speed() const
    {
        termios t{};
        EXPECT_EQ(tcgetattr(line, &t), 0);
        return cfgetospeed(&t);
    }
    tcflag_t line_cflag() const
    {
        termios t{};
        EXPECT_EQ(tcgetattr(line, &t), 0);
        return t.c_cflag;
    }

    int chan_fd = -1;
    int line = -1;
    ppistruct ppi{};
};

// The polled guest's registers reach the real UART: its byte comes out of
// the line, divisor 18 sets the line to 9600 (divisor 12 at the UART), the
// LCR's two stop bits show in the termios and its word size in the UART.
TEST_F(SerialPassE2e, PolledGuestDrivesTheLine)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_channel());
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(POLL_ENTRY, [&] { ASSERT_EQ(bind_com1_to(ppi, DINIT_SERIAL_CONNECT), 1); }));
    ASSERT_TRUE(done_at(POLL_DONE)) << k.console();
    EXPECT_EQ(read_line(1), "A");
    klvt_req c = chan();
    EXPECT_EQ(c.value, 1u) << "assigned and connected";
    std::uint16_t divisor;
    std::memcpy(&divisor, c.events[0].bytes, 2);
    EXPECT_EQ(divisor, 12);
    EXPECT_EQ(line_speed(), B9600);
    EXPECT_TRUE(line_cflag() & CSTOPB);
    EXPECT_EQ(c.events[0].bytes[3], 0x07) << "8 bits, two stop bits at the UART";
    EXPECT_EQ(c.events[0].bytes[4] & 0x18, 0x08) << "OUT2 on, loopback never";
    EXPECT_EQ(c.events[0].bytes[2], 0x0D) << "clearing DLAB gave the UART its interrupt enable back";

    // A burst the guest does not read: the first byte goes straight to the
    // guest's receiver, the next ones queue; the one that would be the
    // 1997th queued word arrives as an overrun, the later ones are dropped.
    auto queue_counts = [&] {
        std::uint32_t n[2];
        std::memcpy(n, chan().events[1].bytes, sizeof n);
        return std::make_pair(n[0], n[1]);
    };
    const auto before = queue_counts();
    const std::string burst(2000, 'z');
    ASSERT_EQ(write(line, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_TRUE(guest_reaches([&] { return queue_counts().second == before.second + 2; }))
        << queue_counts().first << " " << queue_counts().second;
    EXPECT_EQ(queue_counts().first, before.first + 1) << "one overrun";

    // The VM ends: the channel is free and its UART quiet.
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    vm_pid = -1;
    ASSERT_TRUE(k.wait_console(vm_line("exit")));
    EXPECT_TRUE(guest_reaches([&] { return chan().value == 0 && chan().events[0].bytes[2] == 0; }))
        << "released: interrupt enable 0";
}

// Bytes written at the far end come back through the guest's interrupt
// handler, one interrupt per cause; an injected framing error and a modem
// change give the guest the line status and modem status in order.
TEST_F(SerialPassE2e, EchoThroughTheGuest)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_channel());
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(ECHO_ENTRY, [&] { ASSERT_EQ(bind_com1_to(ppi, DINIT_SERIAL_CONNECT), 1); }));
    ASSERT_TRUE(done_at(ECHO_READY)) << k.console();
    const std::string text = "hello, line";
    ASSERT_EQ(write(line, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read_line(text.size()), text);
    // A burst may be served in fewer interrupts: each ends with "no cause".
    auto received = [&] {
        std::string got;
        for (auto [id, byte] : log())
            if (id == 4)
                got += static_cast<char>(byte);
        return got;
    };
    ASSERT_TRUE(guest_reaches([&] { auto l = log(); return received() == text && !l.empty() && l.back() == std::make_pair(1, 0); }))
        << ::testing::PrintToString(log());
    const auto got = log();
    for (auto [id, byte] : got)
        EXPECT_TRUE(id == 4 || (id == 1 && byte == 0)) << id;
    EXPECT_EQ(word(ECHO_INTS), std::count(got.begin(), got.end(), std::make_pair(1, 0)))
        << "every interrupt ends when no cause is left";

    std::size_t before = log().size();
    const std::uint16_t ints = word(ECHO_INTS);
    chan(KLVT_CHAN_LINE, 0x08 << 8 | 'e');
    ASSERT_TRUE(guest_reaches([&] { return log().size() == before + 3; })) << k.console();
    auto l = log();
    EXPECT_EQ(l[before], std::make_pair(6, 0x69)) << "framing error with data ready";
    EXPECT_EQ(l[before + 1], std::make_pair(4, int('e')));
    EXPECT_EQ(l[before + 2], std::make_pair(1, 0));
    EXPECT_EQ(word(ECHO_INTS), ints + 1) << "one interrupt for the error and its byte";
    EXPECT_EQ(read_line(1), "e");

    before = l.size();
    chan(KLVT_CHAN_MODEM, 0x10);
    ASSERT_TRUE(guest_reaches([&] { return log().size() == before + 2; })) << k.console();
    l = log();
    EXPECT_EQ(l[before], std::make_pair(0, 0x11)) << "CTS on with its delta";
    EXPECT_EQ(l[before + 1], std::make_pair(1, 0));
}

// A line nobody reads fills up: the pass-through queues what the UART cannot
// take, and at 999 queued bytes the guest's transmitter shows busy. Once the
// far end reads, the queue drains through the UART's transmitter interrupts,
// the guest hears the transmitter ready again, and every byte arrives once,
// in order.
TEST_F(SerialPassE2e, FullLineStopsTheSenderAndLosesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_channel());
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(SEND_ENTRY, [&] { ASSERT_EQ(bind_com1_to(ppi, DINIT_SERIAL_CONNECT), 1); }));
    auto sender_waits = [&] { return (state().count & V8F_TXFULL) != 0; };
    ASSERT_TRUE(guest_reaches(sender_waits, 30000)) << "sent " << dword(SEND_COUNT) << "\n" << k.console();
    EXPECT_EQ(state().events[0].bytes[7] & 0x20, 0) << "the guest's transmitter shows busy";
    const std::uint32_t stopped_at = dword(SEND_COUNT);

    // Drain the line while the guest goes on; check the stream.
    std::uint32_t got = 0;
    bool in_order = true;
    while (got < stopped_at + 2000) {
        pollfd p{line, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        std::uint8_t buf[4096];
        ssize_t n = read(line, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i, ++got)
            in_order = in_order && buf[i] == static_cast<std::uint8_t>(got);
    }
    EXPECT_TRUE(in_order) << "a byte was lost or repeated before byte " << got;
    EXPECT_GE(got, stopped_at + 2000) << "the guest went on after the line drained";
    EXPECT_TRUE(guest_reaches([&] { return !sender_waits(); })) << "the transmitter-ready event reached the guest";
}

// A port whose probe fails is refused at DINIT with error 42 and the
// driver's log line.
TEST_F(SerialPassE2e, FailingProbeRefusesTheConnect)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_channel());
    chan(KLVT_CHAN_ABSENT, 1);
    ASSERT_NO_FATAL_FAILURE(start_vm_process(POLL_ENTRY, [&] {
        EXPECT_EQ(bind_com1_to(ppi, DINIT_SERIAL_CONNECT), -42);
        EXPECT_EQ(chan().value, 0u);
    }));
    EXPECT_TRUE(k.wait_console("comm port failed at address 3f8, reason code 1")) << k.console();
}

// ---- a host terminal handed over as a real serial port ----

class SerialTerminalE2e : public SerialE2e {
protected:
    void TearDown() override
    {
        for (int fd : {held, master})
            if (fd >= 0)
                close(fd);
        SerialE2e::TearDown();
    }
    // A pty whose slave only `held` keeps open (as the session would).
    void open_terminal()
    {
        int slave = -1;
        char name[128] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
        path = name;
        termios t{};
        ASSERT_EQ(tcgetattr(master, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(master, TCSANOW, &t), 0);
        held = open_slave();
        close(slave);
        ASSERT_GE(held, 0);
    }
    int open_slave() const { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
    // Reads n bytes from the master, or what a hang-up leaves: "EIO".
    std::string read_master(std::size_t n)
    {
        std::string got;
        for (int rounds = 0; got.size() < n && rounds < 500; ++rounds) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char buf[64];
            ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r < 0 && errno == EIO)
                return "EIO";
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    static int host_ppi(int fd, ppistruct* ppi, bool strform)
    {
        if (!strform)
            return dev_host_ioctl(fd, QIOC_GETPPIFUNC, ppi) < 0 ? -errno : 0;
        str_strioctl s{};
        s.ic_cmd = static_cast<std::int32_t>(QIOC_GETPPIFUNC);
        s.ic_timout = -1;
        s.ic_len = sizeof *ppi;
        s.ic_dp = reinterpret_cast<std::uintptr_t>(ppi);
        if (dev_host_ioctl(fd, I_STR, &s) < 0)
            return -errno;
        return s.ic_len;
    }

    int master = -1, held = -1;
    std::string path;
    ppistruct ppi{};
};

// QIOC_GETPPIFUNC on a host terminal reaches the driver's serial hook
// through klvd, plain or as I_STR, and the same terminal keeps its channel;
// any other host device answers ENOTTY and a driver node is no host device.
TEST_F(SerialTerminalE2e, TheHostTerminalBecomesAChannelOtherDevicesAnswerEnotty)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_terminal());
    ppistruct a{}, b{}, other{};
    ASSERT_EQ(host_ppi(held, &a, false), 0);
    EXPECT_EQ(a.ppi_magic, PPI_MAGIC);
    EXPECT_NE(a.ppi_func, 0u);
    int again = open_slave();
    ASSERT_GE(again, 0);
    EXPECT_EQ(host_ppi(again, &b, true), static_cast<int>(sizeof b)) << "the I_STR form";
    close(again);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "the same terminal, the same channel";
    int m2 = -1, s2 = -1;
    ASSERT_EQ(openpty(&m2, &s2, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(host_ppi(s2, &other, false), 0);
    EXPECT_NE(other.ppi_data, a.ppi_data) << "another terminal, another channel";
    close(s2);
    close(m2);

    const struct {
        const char* what;
        const char* path;
        int err;
    } refused[] = {
        {"a character device that is no terminal", "/dev/null", -ENOTTY},
        {"a plain file", "/proc/self/status", -ENOTTY},
        {"a driver node", "/dev/vcom1", -EBADF},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        int fd = dev_open(c.path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ppistruct p{};
        EXPECT_EQ(host_ppi(fd, &p, false), c.err);
        EXPECT_EQ(host_ppi(fd, &p, true), c.err);
        dev_close(fd);
    }
}

// The terminal's channel carries the guest's echo; a disconnect lets the
// terminal go entirely (the master then reads EIO: nothing holds the
// slave), and a reconnect with the terminal handed over again works as
// before without a new binding.
TEST_F(SerialTerminalE2e, DisconnectLetsTheTerminalGoAndReconnectTakesItAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(open_terminal());
    ASSERT_EQ(host_ppi(held, &ppi, false), 0);
    // Only klvd holds the terminal now (the VM process must not inherit it).
    close(held);
    held = -1;
    ASSERT_NO_FATAL_FAILURE(
        start_vm_process(ECHO_ENTRY, [&] { ASSERT_EQ(bind_com1_to(ppi, DINIT_SERIAL_CONNECT), 1); }));
    ASSERT_TRUE(done_at(ECHO_READY)) << k.console();
    ASSERT_EQ(write(master, "hi", 2), 2);
    EXPECT_EQ(read_master(2), "hi") << "echoed through the guest";

    auto call = [&](std::uint32_t cmd) {
        int r = dev_ioctl(com_fd, cmd, nullptr);
        return r < 0 ? -errno : r;
    };
    EXPECT_EQ(call(QIOC_DISCONNECT), 1);
    EXPECT_EQ(read_master(1), "EIO") << "klvd let the terminal go";

    held = open_slave();
    ASSERT_GE(held, 0);
    ppistruct again{};
    ASSERT_EQ(host_ppi(held, &again, false), 0);
    EXPECT_EQ(std::memcmp(&again, &ppi, sizeof ppi), 0) << "its channel again";
    EXPECT_EQ(call(QIOC_RECONNECT), 2);
    ASSERT_EQ(write(master, "ok", 2), 2);
    EXPECT_EQ(read_master(2), "ok") << "the port works again";
}

} // namespace
