// The virtual serial ports end to end: a private klvd on the qemu back end,
// a nasm guest on COM1, the test module's real-device function behind the
// port and its input entry fed through the test module.
#include "klvd_guest_test.h"

#include "driver/dev/v8250.h"

namespace {

constexpr std::uint32_t POLL_ENTRY = 0x7C00, ECHO_ENTRY = 0x7D00;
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
    int bind_com1(bool real, std::uint32_t flags)
    {
        if (com_fd < 0)
            com_fd = dev_open("/dev/vcom1", O_RDWR);
        EXPECT_GE(com_fd, 0) << std::strerror(errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.flags = flags;
        if (real)
            b.ppi = {PPI_MAGIC, handle, 0};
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

} // namespace
