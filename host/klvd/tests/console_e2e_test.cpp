// The console pass-through end to end: a private klvd on the qemu back end,
// its model console's VT and channel nodes, a nasm guest with an INT 9
// handler whose keyboard is the console's, and real input played by the test
// module through the callbacks the console driver was handed.
#include "klvd_guest_test.h"

#include "driver/dev/kdcons.h"
#include "driver/dev/vkbd.h"
#include "klv/console_model.h"
#include "klv/display.h"
#include "kelvo/signals.h"

#include <sys/signalfd.h>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t IRQ_ENTRY = 0x7C00, GATED_ENTRY = 0x7E00, MOUSE_ENTRY = 0x7F00;
constexpr std::uint32_t KBD_COUNT = 0x600, KBD_FIRST = 0x700, GO = 0x9F2, CMD_DONE = 0x9F0;
constexpr std::uint32_t MSE_COUNT = 0xA10, MSE_LOG = 0xA20;
constexpr std::uint32_t TEXT_ENTRY = 0x8000;
constexpr std::uint32_t TXT_GO = 0xB00, TXT_CMD = 0xB02, TXT_ARG = 0xB04, TXT_DONE = 0xB08;

class ConsoleE2e : public klvd_guest_test {
protected:
    ConsoleE2e() : klvd_guest_test(KLVD_KBD_GUEST, BOOT, 0x201) {}
    void TearDown() override
    {
        for (int fd : {dsp_fd, kbd_fd, vt_fd, chan_fd})
            if (fd >= 0)
                dev_close(fd);
        if (low)
            munmap(low, 4096);
        klvd_guest_test::TearDown();
    }

    ppistruct console_ppi(unsigned long cmd)
    {
        std::uint8_t buf[16];
        std::memset(buf, 0xCC, sizeof buf);
        EXPECT_EQ(dev_ioctl(vt_fd, cmd, buf), 0) << std::strerror(errno);
        const std::uint8_t magic[4] = {0xEF, 0xEF, 0xFE, 0xFE};
        EXPECT_EQ(std::memcmp(buf, magic, 4), 0);
        EXPECT_EQ(buf[12], 0xCC) << "exactly 12 bytes";
        ppistruct p;
        std::memcpy(&p, buf, sizeof p);
        return p;
    }
    int hot_key(std::int32_t len, std::uint32_t mods = 0x0C, std::uint32_t key = 0x44)
    {
        std::uint32_t data[2] = {mods, key};
        str_strioctl s{static_cast<std::int32_t>(KDPPI_HOTKEY), -1, len, 0, reinterpret_cast<std::uintptr_t>(data)};
        return dev_ioctl(chan_fd, I_STR, &s) < 0 ? errno : 0;
    }
    // The keyboard DINIT with the console's ppistruct, in the VM's set-up.
    void bind_console_keyboard(const ppistruct& ppi)
    {
        kbd_fd = dev_open("/dev/vkbd/vkbd0", O_RDWR);
        ASSERT_GE(kbd_fd, 0);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
        b.ppi = ppi;
        ASSERT_EQ(dev_ioctl(kbd_fd, DINIT, &b), 1) << std::strerror(errno);
    }
    // The keyboard and a colour VGA display (type 5) DINITed with the
    // console's ppistructs, in the VM's set-up.
    void bind_console_display(const ppistruct& kppi, const ppistruct& dppi, int* dsp)
    {
        bind_console_keyboard(kppi);
        for (int n = 0; *dsp < 0 && n < 16; ++n)
            *dsp = dev_open(("/dev/vdsp/vdsp" + std::to_string(n)).c_str(), O_RDWR);
        ASSERT_GE(*dsp, 0);
        vdsp_config_block cfg{};
        cfg.disptype = 5;
        cfg.montype = 0;
        std::memcpy(static_cast<char*>(low) + 256, &cfg, sizeof cfg);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.flags = DINIT_DSP_VGA;
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low) + 256);
        b.ppi = dppi;
        ASSERT_EQ(dev_ioctl(*dsp, DINIT, &b), 1) << std::strerror(errno);
    }
    // The screen writer's next command; true once the guest has done it.
    bool guest_command(std::uint16_t cmd, std::uint16_t arg)
    {
        const std::uint16_t n = static_cast<std::uint16_t>(word(TXT_GO) + 1);
        store16(TXT_CMD, cmd);
        store16(TXT_ARG, arg);
        store16(TXT_GO, n);
        return guest_reaches([&] { return word(TXT_DONE) == n; });
    }
    void store16(std::uint32_t addr, std::uint16_t v) { __atomic_store_n(reinterpret_cast<std::uint16_t*>(mem + addr), v, __ATOMIC_RELEASE); }
    klvt_req screen_at(std::uint32_t offset) { return op(KLVT_SCREEN_READ, offset); }
    klvt_req play(const std::vector<std::uint8_t>& codes)
    {
        std::vector<std::uint32_t> v(codes.begin(), codes.end());
        return play_items(1, v);
    }
    // Mouse packets {kind, buttons, dx, dy}.
    klvt_req play_mouse(const std::vector<std::uint32_t>& packets) { return play_items(2, packets); }
    klvt_req play_items(std::uint16_t kind, const std::vector<std::uint32_t>& items)
    {
        klvt_req t{};
        t.vm_id = static_cast<std::uint32_t>(task);
        t.op = KLVT_CONS_PLAY;
        t.low = 1;
        t.high = kind;
        t.value = static_cast<std::uint32_t>(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            std::memcpy(t.events[i].bytes, &items[i], 4);
        EXPECT_EQ(dev_ioctl(test_fd, KLVT_IOCTL, &t), 0) << std::strerror(errno);
        return t;
    }
    std::string channel_name(klvt_req* out = nullptr)
    {
        klvt_req t = op(KLVT_CONS_CHANNEL, 0, 1);
        if (out)
            *out = t;
        return std::string(reinterpret_cast<const char*>(&t.count), 4);
    }
    void open_console()
    {
        vt_fd = dev_open("/dev/klvsys/vt1", O_RDWR);
        ASSERT_GE(vt_fd, 0) << std::strerror(errno);
        chan_fd = dev_open(KLVCONS_CHANNEL_NODE, O_RDWR);
        ASSERT_GE(chan_fd, 0) << std::strerror(errno);
        low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low, MAP_FAILED);
        std::memset(low, 0, 4096);
    }
    // klvd on the virtual clock, the session and the console's nodes.
    void start_console()
    {
        ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(open_console());
    }
    // The session, the console's nodes and the VM process from `entry` with
    // the console's keyboard (kppi), klvd running.
    void start_vm_on_console_keyboard(std::uint32_t entry)
    {
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(open_console());
        kppi = console_ppi(GETKBPPIFUNC);
        ASSERT_NO_FATAL_FAILURE(start_vm_process(entry, [&] { bind_console_keyboard(kppi); }));
    }
    // klvd, the console and the VM process from `entry` with the console's
    // keyboard (kppi) and colour display (dppi, on dsp_fd).
    void start_vm_on_console_display(std::uint32_t entry)
    {
        ASSERT_NO_FATAL_FAILURE(start_console());
        kppi = console_ppi(GETKBPPIFUNC);
        dppi = console_ppi(QIOC_GETPPIFUNC);
        ASSERT_NO_FATAL_FAILURE(start_vm_process(entry, [&] { bind_console_display(kppi, dppi, &dsp_fd); }));
    }
    std::vector<std::uint8_t> guest_bytes() const
    {
        return std::vector<std::uint8_t>(mem + KBD_FIRST, mem + KBD_FIRST + word(KBD_COUNT));
    }

    int kbd_fd = -1, vt_fd = -1, chan_fd = -1, dsp_fd = -1;
    void* low = nullptr;
    ppistruct kppi{}, dppi{};
};

// The console node's answer, the keyboard DINITed with it, the message the
// console gets, played scan codes in the guest's INT 9 handler, the hot key;
// then the VM process killed: the release message, later input dropped.
TEST_F(ConsoleE2e, ConsoleKeyboardReachesTheGuestAndIsWithdrawnAtExit)
{
    ASSERT_NO_FATAL_FAILURE(start_console());
    const ppistruct ppi = console_ppi(QIOC_GETPPIFUNC);
    kppi = console_ppi(GETKBPPIFUNC);
    EXPECT_EQ(kppi.ppi_func, ppi.ppi_func);
    EXPECT_EQ(hot_key(8), EIO) << "no keyboard on the channel yet";
    ASSERT_NO_FATAL_FAILURE(start_vm_process(IRQ_ENTRY, [&] { bind_console_keyboard(kppi); }));

    klvt_req ch{};
    EXPECT_EQ(channel_name(&ch), "683M");
    kd_msg_callbacks cb;
    std::memcpy(&cb, ch.events[0].bytes, sizeof cb);
    EXPECT_NE(cb.kbd_callback, 0u) << "the keyboard callback";
    EXPECT_EQ(cb.mouse_callback, 0u);
    EXPECT_NE(cb.record, 0u);

    const std::vector<std::uint8_t> codes = {0x1E, 0x9E, 0x30, 0xB0, 0x2E, 0xAE};
    klvt_req r = play(codes);
    EXPECT_EQ(r.count, codes.size());
    EXPECT_EQ(r.value, 0u);
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) == codes.size(); })) << k.console();
    EXPECT_EQ(guest_bytes(), codes) << "in order, one interrupt each";

    // Flag 1 follows the VT shown: held on VT 1, given up away from it.
    auto held = [&] {
        klvt_req c{};
        channel_name(&c);
        std::uint16_t f;
        std::memcpy(&f, c.events[1].bytes, 2);
        return (f & MCON_SCREEN) != 0;
    };
    EXPECT_TRUE(held()) << "attached on the VT shown";
    for (std::uint32_t vt : {2u, 1u}) {
        klvcons_switch sw{vt, 99};
        ASSERT_EQ(dev_ioctl(vt_fd, KLVCONS_SWITCH, &sw), 0) << std::strerror(errno);
        EXPECT_EQ(sw.result, 1u);
        EXPECT_EQ(held(), vt == 1) << "on VT " << vt;
    }

    EXPECT_EQ(hot_key(7), EFAULT) << "seven bytes";
    EXPECT_EQ(hot_key(8), 0);

    ASSERT_EQ(kill(vm_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(vm_pid, nullptr, 0), vm_pid);
    vm_pid = -1;
    ASSERT_TRUE(guest_reaches([&] { return channel_name() == "M683"; })) << "the release message";
    channel_name(&ch);
    std::memcpy(&cb, ch.events[0].bytes, sizeof cb);
    EXPECT_EQ(cb.kbd_callback, 0u);
    EXPECT_EQ(cb.mouse_callback, 0u);
    r = play({0x1E, 0x9E});
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.value, 2u) << "dropped and counted";
    int other = dev_open("/dev/vkbd/vkbd1", O_RDWR);
    EXPECT_GE(other, 0) << "klvd still serves";
    if (other >= 0)
        dev_close(other);
}

// While the guest keeps its keyboard line masked, played codes wait behind
// one another and arrive in order once it takes them.
TEST_F(ConsoleE2e, CodesPlayedWhileTheGuestIsBusyArriveInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_keyboard(GATED_ENTRY));
    std::vector<std::uint8_t> codes;
    for (std::uint8_t c = 0x02; c < 0x0C; ++c)
        codes.push_back(c);
    klvt_req r = play(codes);
    EXPECT_EQ(r.count, codes.size());
    std::uint16_t one = 1;
    std::memcpy(mem + GO, &one, 2);
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= codes.size(); })) << k.console();
    EXPECT_EQ(guest_bytes(), codes);
}

// VT release and acquire through the display node on the VGA model: the
// load takes the guest's text and font into the adapter; the release brings
// 32 KB of text and 8 KB of font back from it into guest memory (a font the
// guest's memory lost meanwhile comes back from plane 2) and the VM runs on.
TEST_F(ConsoleE2e, ColourTextSwitchesThroughTheAdapterAndTheVmRuns)
{
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_display(IRQ_ENTRY));
    vdsp_config_block seen;
    std::memcpy(&seen, static_cast<char*>(low) + 256, sizeof seen);
    EXPECT_EQ(seen.montype, 4) << "monitor type 0 became 4 in the caller's block";
    for (std::uint32_t i = 0; i < 0x8000; ++i)
        mem[0xB8000 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::uint32_t i = 0; i < 0x2000; ++i)
        mem[0xA0000 + i] = static_cast<std::uint8_t>(i * 3 + 5);
    const std::vector<std::uint8_t> text(mem + 0xB8000, mem + 0xC0000), font(mem + 0xA0000, mem + 0xA2000);
    ASSERT_EQ(dev_ioctl(dsp_fd, QIOC_ACQUIRE, nullptr), 1) << std::strerror(errno);
    std::memset(mem + 0xA0000, 0, 0x2000);
    ASSERT_EQ(dev_ioctl(dsp_fd, QIOC_RELEASE, nullptr), 1) << std::strerror(errno);
    EXPECT_EQ(std::vector<std::uint8_t>(mem + 0xB8000, mem + 0xC0000), text) << "32 KB of text";
    EXPECT_EQ(std::vector<std::uint8_t>(mem + 0xA0000, mem + 0xA2000), font) << "8 KB of font from plane 2";
    EXPECT_EQ(mem[0xA2000], 0) << "no more than the font";
    klvt_req st = op(KLVT_DSP_STATE);
    EXPECT_EQ(st.value & 0x2u, 0u) << "colour text does not suspend the VM";
    // The VM runs on: played codes still reach its handler.
    klvt_req r = play({0x1E, 0x9E});
    EXPECT_EQ(r.count, 2u);
    EXPECT_TRUE(guest_reaches([&] { return word(KBD_COUNT) == 2; })) << k.console();
}

// While the VM holds the screen the real screen's window is mapped over its
// text pages: the guest's own stores land in the adapter's memory and not in
// its own; the release brings them into guest memory, and after it the
// guest's stores are its own again.
TEST_F(ConsoleE2e, TextWritesReachTheAdapterWhileTheVmHoldsTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_display(TEXT_ENTRY));
    std::memset(mem + 0xB8000, 0, 0x8000);
    ASSERT_EQ(dev_ioctl(dsp_fd, QIOC_ACQUIRE, nullptr), 1) << std::strerror(errno);
    ASSERT_TRUE(guest_reaches([&] { return screen_at(0x18000).count != 0; })) << "the screen is mapped";
    const std::uint32_t mapped = screen_at(0x18000).count;

    ASSERT_TRUE(guest_command(1, 0x1F4B)) << k.console();  // 'K' on blue
    klvt_req s = screen_at(0x18000);
    EXPECT_EQ(s.events[1].bytes[0], 'K') << "in the screen's memory";
    EXPECT_EQ(s.events[1].bytes[1], 0x1F);
    EXPECT_EQ(s.events[0].bytes[0], 'K') << "and through the adapter";
    EXPECT_EQ(s.events[0].bytes[1], 0x1F);
    s = screen_at(0x18000 + 158);
    EXPECT_EQ(s.events[0].bytes[0], 'K') << "the 80th cell";
    EXPECT_EQ(mem[0xB8000], 0) << "not in guest memory";
    EXPECT_EQ(mem[0xB8000 + 158], 0);

    ASSERT_EQ(dev_ioctl(dsp_fd, QIOC_RELEASE, nullptr), 1) << std::strerror(errno);
    EXPECT_EQ(mem[0xB8000], 'K') << "the release brings the text into guest memory";
    EXPECT_EQ(mem[0xB8001], 0x1F);
    EXPECT_EQ(mem[0xB8000 + 158], 'K');
    ASSERT_TRUE(guest_reaches([&] { return screen_at(0x18000).count == 0; }))
        << "the screen is unmapped (" << mapped << " pages were)";
    ASSERT_TRUE(guest_command(1, 0x075A)) << k.console();  // 'Z'
    EXPECT_EQ(mem[0xB8000], 'Z') << "after the release the guest's stores are its own";
    EXPECT_EQ(screen_at(0x18000).events[1].bytes[0], 'K') << "nothing more reaches the screen's memory";
}

// The VM process killed while its VM holds the screen: the screen is given
// back at the VM's exit (no page of the window stays counted as mapped) and
// the adapter keeps what the guest drew.
TEST_F(ConsoleE2e, ScreenHeldAtVmExitIsGivenBackWithTheGuestsText)
{
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_display(TEXT_ENTRY));
    ASSERT_EQ(dev_ioctl(dsp_fd, QIOC_ACQUIRE, nullptr), 1) << std::strerror(errno);
    ASSERT_TRUE(guest_reaches([&] { return screen_at(0x18000).count != 0; })) << "the screen is mapped";
    ASSERT_TRUE(guest_command(1, 0x1E51)) << k.console();  // 'Q'
    ASSERT_EQ(kill(vm_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(vm_pid, nullptr, 0), vm_pid);
    vm_pid = -1;
    ASSERT_TRUE(guest_reaches([&] { return channel_name() == "M683"; })) << "the release message";
    EXPECT_TRUE(guest_reaches([&] { return screen_at(0x18000).count == 0; })) << "the window is unmapped";
    const klvt_req s = screen_at(0x18000);
    EXPECT_EQ(s.events[0].bytes[0], 'Q') << "the adapter holds the guest's text";
    EXPECT_EQ(s.events[0].bytes[1], 0x1E);
}

// The hot key: 0xAF20 with the hot-key flag makes this process the key's
// owner, 0xAF1E on the console channel sets the key (Ctrl+Alt+F10); played
// through the console, it sends this process the system's SIGEMT and the
// guest never sees the key.
TEST_F(ConsoleE2e, HotKeyFromTheConsoleSignalsItsOwner)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    // Blocked after klvd started (it must not inherit the mask), read with a signalfd.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, kelvo::host_signal("SIGEMT"));
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old), 0);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    ASSERT_GE(sfd, 0);
    struct restore {
        sigset_t old;
        int fd;
        ~restore()
        {
            close(fd);
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
    } r{old, sfd};
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_keyboard(IRQ_ENTRY));
    dinit_block b{};
    b.task_id = static_cast<std::uint32_t>(task);
    b.flags = DINIT_KBD_HOTKEY;
    b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
    b.ppi = kppi;
    ASSERT_EQ(dev_ioctl(kbd_fd, DIOC_ATTACH, &b), 1) << std::strerror(errno);
    ASSERT_EQ(hot_key(8, 0x14, 0x44), 0);
    klvt_req p = play({0x1D, 0x38, 0x44});
    EXPECT_EQ(p.count, 3u);
    pollfd pf{sfd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 20000), 1) << "SIGEMT";
    signalfd_siginfo si;
    ASSERT_EQ(read(sfd, &si, sizeof si), static_cast<ssize_t>(sizeof si));
    EXPECT_EQ(static_cast<int>(si.ssi_signo), kelvo::host_signal("SIGEMT"));
    play({0x1E});
    ASSERT_TRUE(guest_reaches([&] {
        auto got = guest_bytes();
        return !got.empty() && got.back() == 0x1E;
    })) << k.console();
    for (std::uint8_t c : guest_bytes())
        EXPECT_NE(c, 0x44) << "the hot key stays out of the guest";
}

// The console's mouse: the VM process opens the bus mouse, its DINIT names
// the console; played packets reach the guest's IRQ 3 handler as events.
TEST_F(ConsoleE2e, ConsoleMousePacketsReachTheGuest)
{
    ASSERT_NO_FATAL_FAILURE(start_console());
    const ppistruct ppi = console_ppi(QIOC_GETPPIFUNC);
    vm_child_opens = "/dev/vbmse3";
    ASSERT_NO_FATAL_FAILURE(start_vm_process(MOUSE_ENTRY, [&] {
        bind_clock();
        ASSERT_GE(vm_child_fd, 0) << std::strerror(vm_child_errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.ppi = ppi;
        ASSERT_EQ(dev_ioctl(vm_child_fd, DINIT, &b), 1) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(CMD_DONE)) << k.console();
    klvt_req ch{};
    EXPECT_EQ(channel_name(&ch), "683M");
    kd_msg_callbacks cb;
    std::memcpy(&cb, ch.events[0].bytes, sizeof cb);
    EXPECT_EQ(cb.mouse_callback, KD_CB_MOUSE);
    op(KLVT_CLOCK, 10);
    auto packet = [](std::uint8_t kind, std::uint8_t buttons, std::int8_t dx, std::int8_t dy) {
        return kind | std::uint32_t(buttons) << 8 | std::uint32_t(std::uint8_t(dx)) << 16 |
               std::uint32_t(std::uint8_t(dy)) << 24;
    };
    klvt_req r = play_mouse({packet(1, 0, 7, -2)});
    EXPECT_EQ(r.count, 1u);
    ASSERT_TRUE(guest_reaches([&] { return word(MSE_COUNT) >= 1; })) << k.console();
    const std::uint8_t* l = mem + MSE_LOG;
    EXPECT_EQ(static_cast<std::int8_t>((l[0] & 0x0F) | (l[1] & 0x0F) << 4), 7);
    EXPECT_EQ(static_cast<std::int8_t>((l[2] & 0x0F) | (l[3] & 0x0F) << 4), -2);
}

// Input through the PPI queue: the codes wait there in order and the VM's
// way back to the guest delivers them.
TEST_F(ConsoleE2e, QueuedCodesReachTheGuestInOrderOnItsWayBack)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(start_vm_on_console_keyboard(IRQ_ENTRY));
    EXPECT_EQ(op(KLVT_CONS_FORCE_QUEUE, 1).count, 0u) << "direct delivery by default";
    const std::vector<std::uint8_t> codes = {0x10, 0x90, 0x11, 0x91, 0x12, 0x92, 0x13, 0x93};
    klvt_req r = play(codes);
    EXPECT_EQ(r.count, codes.size());
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) == codes.size(); })) << k.console();
    EXPECT_EQ(guest_bytes(), codes);
    op(KLVT_CONS_FORCE_QUEUE, 0);
}

// Four other adapters' drivers fit in the console-information table; a fifth
// registration answers -1.
TEST_F(ConsoleE2e, FifthConsoleInformationRegistrationIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    for (std::uint32_t i = 1; i <= 4; ++i)
        EXPECT_EQ(op(KLVT_CONS_INFO).count, i);
    EXPECT_EQ(static_cast<std::int32_t>(op(KLVT_CONS_INFO).count), -1);
}

} // namespace
