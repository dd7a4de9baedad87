// The keyboard end to end: a private klvd on the qemu back end, a nasm guest
// with an INT 9 handler, and real processes on /dev/vkbd/vkbdN.
#include "klvd_guest_test.h"

#include "driver/dev/vkbd.h"
#include "driver/dev/vmse.h"
#include "driver/core/klv_module.h"
#include "host/kernel/streams.h"
#include "host/klvd/dlnk.h"
#include "kelvo/signals.h"

#include <sys/signalfd.h>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t IRQ_ENTRY = 0x7C00, CMD_ENTRY = 0x7D00, GATED_ENTRY = 0x7E00, MOUSE_ENTRY = 0x7F00;
constexpr std::uint32_t MSE_SIG = 0xA00, MSE_COUNT = 0xA10, MSE_LOG = 0xA20;
constexpr std::uint32_t KBD_COUNT = 0x600, KBD_FIRST = 0x700, KBD_SECOND = 0x800, CMD_OUT = 0x900,
                        CMD_DONE = 0x9F0, GO = 0x9F2;

class KbdE2e : public klvd_guest_test {
protected:
    KbdE2e() : klvd_guest_test(KLVD_KBD_GUEST, BOOT, 0x201) {}
    void TearDown() override
    {
        if (kbd_fd >= 0)
            dev_close(kbd_fd);
        klvd_guest_test::TearDown();
    }

    // The first keyboard node, DINITed for the session's VM.
    void bind_keyboard()
    {
        kbd_fd = dev_open("/dev/vkbd/vkbd0", O_RDWR);
        ASSERT_GE(kbd_fd, 0) << std::strerror(errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        ASSERT_EQ(dev_ioctl(kbd_fd, DINIT, &b), 1) << std::strerror(errno);
    }
    std::uint32_t u32_ioctl(std::uint32_t cmd)
    {
        std::uint32_t v = 0xFFFFFFFF;
        EXPECT_EQ(dev_ioctl(kbd_fd, cmd, &v), 1) << std::hex << cmd << ": " << std::strerror(errno);
        return v;
    }

    // The STREAMS feed, bound to the session's VM with a task id of `len` bytes.
    int open_feed()
    {
        int fd = dev_open("/dev/skbd", O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    }
    int bind_feed(int fd, std::int32_t len = 4, std::uint32_t task_id = ~0u)
    {
        std::uint32_t data[2] = {task_id == ~0u ? static_cast<std::uint32_t>(task) : task_id, 0};
        str_strioctl s{0xAF01, -1, len, 0, reinterpret_cast<std::uintptr_t>(data)};
        return dev_ioctl(fd, I_STR, &s) < 0 ? errno : 0;
    }
    void go() { std::uint16_t one = 1; std::memcpy(mem + GO, &one, 2); }
    std::vector<std::uint8_t> guest_bytes() const
    {
        return std::vector<std::uint8_t>(mem + KBD_FIRST, mem + KBD_FIRST + word(KBD_COUNT));
    }

    int kbd_fd = -1;
};

// Another process writes scan codes to the node; the guest's handler gets
// them in order, one interrupt per byte, each latched until its EOI.
TEST_F(KbdE2e, GuestHandlerGetsTheBytesAnotherProcessWrites)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(IRQ_ENTRY, [&] { bind_keyboard(); }));
    const std::vector<std::uint8_t> codes = {0x1E, 0x9E, 0xE0, 0x48, 0xE0, 0xC8, 0x30, 0xB0};
    int fd = kbd_fd;
    int status = in_child([&] {
        ssize_t n = dev_write(fd, codes.data(), 3); // ends on a lone 0xE0
        ssize_t m = dev_write(fd, codes.data() + 3, codes.size() - 3);
        return n == 3 && m == static_cast<ssize_t>(codes.size() - 3) ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= codes.size(); })) << k.console();
    EXPECT_EQ(word(KBD_COUNT), codes.size()) << "one interrupt per byte";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mem[KBD_FIRST + i], codes[i]);
        EXPECT_EQ(mem[KBD_SECOND + i], codes[i]) << "a second read before EOI repeats the byte";
    }
    EXPECT_FALSE(vm_stopped()) << k.console();
}

TEST_F(KbdE2e, CommandsLedsA20AndTheSpeakerAsTheGuestSeesThem)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    // The session's packet stream, chosen by call 22, gets the LED notice.
    int stream = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_GE(stream, 0);
    ASSERT_NO_FATAL_FAILURE(start_vm_process(CMD_ENTRY, [&] {
        bind_clock();
        bind_keyboard();
        dlnk_init_block b{static_cast<std::uint32_t>(task), 0x600, 11, 0};
        dlnk_strioctl s{DLNK_INIT, -1, sizeof b, 0, reinterpret_cast<std::uintptr_t>(&b)};
        ASSERT_EQ(dev_ioctl(stream, DLNK_I_STR, &s), 0) << std::strerror(errno);
        ASSERT_EQ(set_vm86_vpi(0, 0x600), 0) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(CMD_DONE)) << k.console();
    const std::uint8_t want[] = {0xFA, 0xAA, 0xFA, 0xAB, 0x41, 0xFA, 0xFA};
    for (std::size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(mem[CMD_OUT + i], want[i]) << "answer " << i;
    EXPECT_EQ(mem[CMD_OUT + 7] ^ mem[CMD_OUT + 8], 0x10) << "port B reads differ in bit 4 only";
    EXPECT_EQ(mem[CMD_OUT + 9], 0x11) << "A20 on: FFFF:0510 is above 1 MB";
    EXPECT_EQ(mem[CMD_OUT + 10], 0x33) << "A20 off: FFFF:0510 wraps to 0000:0500";
    EXPECT_EQ(u32_ioctl(QIOC_GETLED), 4u) << "Caps Lock";
    EXPECT_EQ(u32_ioctl(KBD_TONE_IOC), 0x0533u) << "counter 2 with the speaker on";
    pollfd p{stream, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the LED notice is waiting on the stream";
    std::uint32_t ctlword = 0;
    strbuf ctl{4, 0, reinterpret_cast<char*>(&ctlword)};
    char buf[64];
    strbuf data{sizeof buf, 0, buf};
    int flags = 0;
    ASSERT_EQ(dev_getmsg(stream, &ctl, &data, &flags), 0);
    EXPECT_EQ(ctlword, DLNK_CTL_LEDS);
    dev_close(stream);
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// A blocking writer sleeps while the queue is full and goes on as the
// guest's handler drains it: every byte arrives, in order.
TEST_F(KbdE2e, BlockingWriterWakesAsTheGuestDrainsTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(IRQ_ENTRY, [&] { bind_keyboard(); }));
    std::vector<std::uint8_t> codes(200);
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<std::uint8_t>(1 + i % 0x5F);
    int fd = kbd_fd;
    ASSERT_EQ(in_child([&] { return dev_write(fd, codes.data(), codes.size()) == 200 ? 0 : 1; }), 0);
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= codes.size(); })) << k.console();
    EXPECT_EQ(word(KBD_COUNT), codes.size());
    EXPECT_EQ(std::memcmp(mem + KBD_FIRST, codes.data(), codes.size()), 0) << "in order, none lost";
}

// A writer whose bytes find the queue full sleeps until the guest drains it;
// with 0xAF04 it gets the count taken and then EIO.
TEST_F(KbdE2e, WritersWaitForTheGuestOrStopWithEio)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    // The command entry masks IRQ 1: nothing drains the queue until the
    // test makes the guest run its handler entry... so the queue fills.
    ASSERT_NO_FATAL_FAILURE(start_vm_process(CMD_ENTRY, [&] { bind_keyboard(); }));
    ASSERT_TRUE(done_at(CMD_DONE)) << k.console();
    ASSERT_EQ(dev_ioctl(kbd_fd, KBD_NOWAIT_IOC, 0ul), 1);
    std::vector<std::uint8_t> codes(100, 0x1E);
    EXPECT_EQ(dev_write(kbd_fd, codes.data(), codes.size()), VKBD_QUEUE_SIZE) << "the count taken";
    errno = 0;
    EXPECT_EQ(dev_write(kbd_fd, codes.data(), 1), -1);
    EXPECT_EQ(errno, EIO) << "the queue is still full";
}

TEST_F(KbdE2e, NodeErrorsThroughRealProcesses)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    errno = 0;
    EXPECT_LT(dev_open(("/dev/vkbd/vkbd" + std::to_string(klv_default_sessions)).c_str(), O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT) << "the index equal to the sessions";
    int fd = dev_open("/dev/vkbd/vkbd1", O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_LT(dev_open("/dev/vkbd/vkbd1", O_RDWR), 0);
    EXPECT_EQ(errno, EACCES) << "open already";
    std::uint32_t v = 0;
    EXPECT_EQ(dev_ioctl(fd, QIOC_GETLED, &v), -1);
    EXPECT_EQ(errno, EACCES) << "not bound";
    EXPECT_EQ(dev_write(fd, &v, 1), -1);
    EXPECT_EQ(errno, EBADF) << "writing to an unbound keyboard";
    dinit_block b{};
    b.task_id = static_cast<std::uint32_t>(task);
    b.config_addr = 0x1000; // nothing mapped there
    EXPECT_EQ(dev_ioctl(fd, DINIT, &b), -1);
    EXPECT_EQ(errno, EFAULT) << "a configuration block at a bad address";
    b.config_addr = 0;
    int status = in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0)
            return 2;
        return dev_ioctl(fd, DINIT, &b) == -1 && errno == ESRCH ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "another user's session is answered as none";
    EXPECT_EQ(dev_ioctl(fd, 0xAF99, &v), -1);
    EXPECT_EQ(errno, EINVAL);
    dev_close(fd);
    // klvd sees the last close when it reads the hang-up: wait for that.
    fd = -1;
    for (int i = 0; i < 5000 && fd < 0; ++i)
        if ((fd = dev_open("/dev/vkbd/vkbd1", O_RDWR)) < 0)
            poll(nullptr, 0, 2);
    EXPECT_GE(fd, 0) << "the last close frees the entry";
    if (fd >= 0)
        dev_close(fd);
}

// Data before the binding is discarded; a message of 100 codes into the
// empty 64-byte queue loses nothing: 64 enter, 36 wait and follow as the
// guest drains the queue.
TEST_F(KbdE2e, FeedBindsOnceAndLosesNothingToAFullQueue)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(GATED_ENTRY, [&] { bind_keyboard(); }));
    int feed = open_feed();
    ASSERT_GE(feed, 0);
    const std::uint8_t early = 0x39;
    ASSERT_EQ(dev_write(feed, &early, 1), 1) << "an unbound feed takes the data and drops it";
    EXPECT_EQ(bind_feed(feed, 8), EINVAL) << "eight bytes of task id";
    EXPECT_EQ(bind_feed(feed, 4, 999), ESRCH) << "no such VM";
    int status = in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0)
            return 2;
        return bind_feed(feed) == ESRCH ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "another user's session is answered as none";
    ASSERT_EQ(bind_feed(feed), 0) << std::strerror(errno);
    std::vector<std::uint8_t> codes(100);
    for (std::size_t i = 0; i < codes.size(); ++i)
        codes[i] = static_cast<std::uint8_t>(0x02 + i % 0x30); // make codes, none a prefix
    ASSERT_EQ(dev_write(feed, codes.data(), codes.size()), 100);
    go();
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= codes.size(); })) << k.console();
    EXPECT_EQ(guest_bytes(), codes) << "complete and in order";
    dev_close(feed);
}

// FLUSHW drops what waits on the feed's write queue; the flush comes back up
// with FLUSHR only; later data still follows the queue's contents.
TEST_F(KbdE2e, FeedFlushDropsWhatWaits)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(GATED_ENTRY, [&] { bind_keyboard(); }));
    int feed = open_feed();
    ASSERT_EQ(bind_feed(feed), 0);
    std::vector<std::uint8_t> codes(100, 0x1E);
    ASSERT_EQ(dev_write(feed, codes.data(), codes.size()), 100);
    ASSERT_EQ(dev_ioctl(feed, I_FLUSH, static_cast<unsigned long>(FLUSHRW)), 0) << std::strerror(errno);
    const std::uint8_t marker = 0x39;
    ASSERT_EQ(dev_write(feed, &marker, 1), 1);
    go();
    ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= VKBD_QUEUE_SIZE + 1; })) << k.console();
    std::vector<std::uint8_t> want(VKBD_QUEUE_SIZE, 0x1E);
    want.push_back(marker);
    EXPECT_EQ(guest_bytes(), want) << "the 36 that waited are gone";
    dev_close(feed);
}

// Scan sequences through the feed: what the guest gets, and the signals the
// server (this process) receives by the system's names.
TEST_F(KbdE2e, FeedSequencesGiveTheGuestBytesAndTheServerSignals)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    // Blocked after klvd started (it must not inherit the mask), read with a signalfd.
    sigset_t set, old;
    sigemptyset(&set);
    for (const char* name : {"SIGEMT", "SIGFPE", "SIGIOT", "SIGTERM", "SIGTSTP"})
        sigaddset(&set, kelvo::host_signal(name));
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old), 0);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    ASSERT_GE(sfd, 0);
    struct restore {
        sigset_t old;
        int fd;
        ~restore()
        {
            signalfd_siginfo si; // none may be left pending when they are unblocked
            while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            }
            close(fd);
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
    } r{old, sfd};

    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(IRQ_ENTRY, [&] { bind_keyboard(); }));
    int feed = open_feed();
    ASSERT_EQ(bind_feed(feed), 0);
    struct sequence {
        const char* what;
        bool enhanced;
        std::vector<std::uint8_t> keys, guest;
        std::vector<const char*> signals;
    };
    const sequence table[] = {
        {"Ctrl+Esc then R", false, {0x1D, 0x01, 0x81, 0x13, 0x93, 0x9D}, {0x1D, 0x93, 0x9D}, {"SIGEMT"}},
        {"Ctrl+Esc then U", false, {0x1D, 0x01, 0x81, 0x16, 0x96, 0x9D}, {0x1D, 0x96, 0x9D}, {"SIGFPE"}},
        {"Ctrl+Esc then F: Ctrl released", false, {0x1D, 0x01, 0x81, 0x21, 0xA1}, {0x1D, 0x9D, 0xA1}, {"SIGIOT"}},
        {"Ctrl+Esc then K", false, {0x1D, 0x01, 0x81, 0x25, 0x9D}, {0x1D, 0x9D}, {"SIGTERM"}},
        {"Ctrl+Esc then Z: Ctrl released", false, {0x1D, 0x01, 0x81, 0x2C, 0xAC}, {0x1D, 0x9D, 0xAC}, {"SIGTSTP"}},
        {"prefix twice", false, {0x1D, 0x01, 0x81, 0x01, 0x81, 0x9D}, {0x1D, 0x01, 0x81, 0x9D}, {}},
        {"prefix then a key without Ctrl", false,
         {0x1D, 0x01, 0x81, 0x9D, 0x1E, 0x9E}, {0x1D, 0x9D, 0x01, 0x81, 0x1E, 0x9E}, {}},
        {"Ctrl and Shift are not the mask", false,
         {0x1D, 0x2A, 0x01, 0x81, 0xAA, 0x9D}, {0x1D, 0x2A, 0x01, 0x81, 0xAA, 0x9D}, {}},
        {"Ctrl+Alt+Del", false, {0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D}, {0x1D, 0x38, 0xD3, 0xB8, 0x9D}, {"SIGTERM"}},
        {"Ctrl+Alt+Del in enhanced mode", true,
         {0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D}, {0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D}, {}},
    };
    std::vector<std::uint8_t> all;
    for (const sequence& sq : table) {
        SCOPED_TRACE(sq.what);
        ASSERT_EQ(klv_call(50, sq.enhanced ? 1 : 0), 0) << std::strerror(errno);
        ASSERT_EQ(dev_write(feed, sq.keys.data(), sq.keys.size()), static_cast<ssize_t>(sq.keys.size()));
        all.insert(all.end(), sq.guest.begin(), sq.guest.end());
        ASSERT_TRUE(guest_reaches([&] { return word(KBD_COUNT) >= all.size(); })) << k.console();
        EXPECT_EQ(guest_bytes(), all);
        std::vector<int> got;
        signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
            got.push_back(static_cast<int>(si.ssi_signo));
        std::vector<int> want;
        for (const char* n : sq.signals)
            want.push_back(kelvo::host_signal(n));
        EXPECT_EQ(got, want) << "sent before the write returned";
    }
    dev_close(feed);
}

// The VM process killed: the feed hears its hangup (reads end, writes fail
// with ENXIO) and klvd goes on serving.
TEST_F(KbdE2e, FeedHangsUpWhenTheVmProcessIsKilled)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(GATED_ENTRY, [&] { bind_keyboard(); }));
    int feed = open_feed();
    ASSERT_EQ(bind_feed(feed), 0);
    std::vector<std::uint8_t> codes(80, 0x1E);
    ASSERT_EQ(dev_write(feed, codes.data(), codes.size()), 80) << "some of it waits";
    ASSERT_EQ(kill(vm_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(vm_pid, nullptr, 0), vm_pid);
    vm_pid = -1;
    pollfd p{feed, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the hangup makes the feed readable";
    char c;
    EXPECT_EQ(dev_read(feed, &c, 1), 0) << "end of file";
    EXPECT_EQ(dev_write(feed, codes.data(), 1), -1);
    EXPECT_EQ(errno, ENXIO);
    dev_close(feed);
    int other = dev_open("/dev/vkbd/vkbd1", O_RDWR);
    EXPECT_GE(other, 0) << "klvd still serves";
    if (other >= 0)
        dev_close(other);
}

// A real keyboard from the driver's registry (the test module's function):
// DINIT and 0xAF20 with a ppistruct and a configuration block, the codes of
// its contract in order, and its refusals.
TEST_F(KbdE2e, RealKeyboardFunctionGetsItsCodesAndMayRefuse)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    // The block's address field is 32 bits wide: the block lies below 4 GB.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    kbd_config cfg{};
    cfg.sep_key1 = 0x01;
    cfg.sep_mask1 = 0x4;
    std::memcpy(low, &cfg, sizeof cfg);
    std::uint32_t handle = 0;
    dinit_block b{};
    auto dinit = [&](std::uint32_t cmd) { return dev_ioctl(kbd_fd, cmd, &b) == 1 ? 0 : errno; };
    ASSERT_NO_FATAL_FAILURE(start_vm_process(CMD_ENTRY, [&] {
        bind_clock();
        kbd_fd = dev_open("/dev/vkbd/vkbd0", O_RDWR);
        ASSERT_GE(kbd_fd, 0);
        handle = op(KLVT_PPI, KLVT_REFUSE_MAY).count;
        ASSERT_NE(handle, 0u);
        b.task_id = static_cast<std::uint32_t>(task);
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
        b.ppi = {PPI_MAGIC, handle, 7};
        EXPECT_EQ(dinit(DINIT), EACCES) << "code 9 refused";
        op(KLVT_PPI, KLVT_REFUSE_ATTACH);
        EXPECT_EQ(dinit(DINIT), ENOENT) << "code 0 refused";
        b.ppi.ppi_func = handle + 1000;
        EXPECT_EQ(dinit(DINIT), EINVAL) << "a handle nobody registered";
        b.ppi.ppi_func = handle;
        b.config_addr = 0;
        EXPECT_EQ(dinit(DINIT), EINVAL) << "a real keyboard without a configuration block";
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
        op(KLVT_PPI, 0);
        ASSERT_EQ(dinit(DINIT), 0) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(CMD_DONE)) << k.console();
    EXPECT_EQ(dev_ioctl(kbd_fd, KBD_IOC1C, 0ul), 1);
    EXPECT_EQ(dev_ioctl(kbd_fd, KBD_IOC1D, 0ul), 1);
    EXPECT_EQ(dinit(DIOC_ATTACH), 0) << std::strerror(errno);
    std::vector<int> want = {9, 0, 32, 34, 33, 11, 12, 9, 10};
    klvt_req log = op(KLVT_PPI_LOG);
    std::vector<int> got;
    for (std::uint32_t i = 0; i < log.count && i < KLVT_EVENTS; ++i)
        got.push_back(log.events[i].type);
    EXPECT_EQ(got, want) << "attach, the guest's LEDs, counter 2 and port B, the two ioctls, attach anew";
    op(KLVT_PPI, KLVT_REFUSE_IOCTL | KLVT_REFUSE_ATTACH);
    EXPECT_EQ(dev_ioctl(kbd_fd, KBD_IOC1C, 0ul), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dinit(DIOC_ATTACH), ENOENT) << "code 10 refused";
    op(KLVT_PPI, 0);
    ASSERT_EQ(kill(vm_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(vm_pid, nullptr, 0), vm_pid);
    vm_pid = -1;
    EXPECT_TRUE(guest_reaches([&] {
        klvt_req l = op(KLVT_PPI_LOG);
        return l.count >= 1 && l.events[0].type == 1;
    })) << "code 1 when the VM exits";
    munmap(low, 4096);
}

// A writer asleep on the full queue when the VM process is killed wakes
// (with the bytes it had written counted) instead of sleeping on a freed
// record; klvd goes on.
TEST_F(KbdE2e, SleepingWriterWakesWhenTheVmEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(GATED_ENTRY, [&] { bind_keyboard(); }));
    int fd = kbd_fd;
    std::vector<std::uint8_t> codes(VKBD_QUEUE_SIZE, 0x1E);
    ASSERT_EQ(dev_write(fd, codes.data(), codes.size()), VKBD_QUEUE_SIZE) << "the queue is full now";
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t writer = fork();
    if (writer == 0) {
        ssize_t n = dev_write(fd, codes.data(), 1); // sleeps: nobody drains the queue
        int err = errno;
        (void)!write(result[1], &n, sizeof n);
        (void)!write(result[1], &err, sizeof err);
        _exit(0);
    }
    close(result[1]);
    ASSERT_GT(writer, 0);
    // The writer sleeps once the queue is full; the VM goes while it does.
    ASSERT_EQ(kill(vm_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(vm_pid, nullptr, 0), vm_pid);
    vm_pid = -1;
    ssize_t n = -2;
    int err = 0;
    ASSERT_EQ(read(result[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the writer woke";
    ASSERT_EQ(read(result[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
    close(result[0]);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(err == EIO || err == EBADF) << "EIO when it slept through the exit, EBADF after: " << err;
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    int other = dev_open("/dev/vkbd/vkbd1", O_RDWR);
    EXPECT_GE(other, 0) << "klvd still serves";
    if (other >= 0)
        dev_close(other);
}

// The bus mouse: the VM process opens it on line 3, the server DINITs it
// and writes events; the guest's IRQ 3 handler reads them nibble by nibble.
// A button press after a motion waits for the delay on the virtual clock.
TEST_F(KbdE2e, MouseEventsReachTheGuestAndButtonsWaitTheirDelay)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--virtual-clock"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    vm_child_opens = "/dev/vbmse3";
    ASSERT_NO_FATAL_FAILURE(start_vm_process(MOUSE_ENTRY, [&] {
        bind_clock();
        ASSERT_GE(vm_child_fd, 0) << std::strerror(vm_child_errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        ASSERT_EQ(dev_ioctl(vm_child_fd, DINIT, &b), 1) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(CMD_DONE)) << k.console();
    EXPECT_EQ(std::vector<std::uint8_t>(mem + MSE_SIG, mem + MSE_SIG + 4),
              (std::vector<std::uint8_t>{0x03, 0x07, 0x03, 0x07})) << "line 3's signature";

    auto send = [&](std::uint8_t buttons, std::int8_t dx, std::int8_t dy) {
        std::uint32_t ev = buttons | std::uint32_t(std::uint8_t(dx)) << 8 | std::uint32_t(std::uint8_t(dy)) << 16;
        return dev_ioctl(vm_child_fd, VMSE_EVENT_IOC, &ev);
    };
    auto logged = [&](int n) {
        const std::uint8_t* l = mem + MSE_LOG + 4 * n;
        std::uint8_t dx = static_cast<std::uint8_t>((l[0] & 0x0F) | (l[1] & 0x0F) << 4);
        std::uint8_t dy = static_cast<std::uint8_t>((l[2] & 0x0F) | (l[3] & 0x0F) << 4);
        return std::vector<int>{l[3] & 0xE0, static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy)};
    };
    op(KLVT_CLOCK, 10); // the clock's callout runs
    ASSERT_EQ(send(0x00, 7, -2), 1) << std::strerror(errno);
    ASSERT_TRUE(guest_reaches([&] { return word(MSE_COUNT) >= 1; })) << k.console();
    EXPECT_EQ(logged(0), (std::vector<int>{0x00, 7, -2}));
    ASSERT_EQ(send(0x20, 0, 0), 1) << "a press";
    // A process waiting for the guest to take every event.
    int fd = vm_child_fd;
    pid_t waiter = fork();
    if (waiter == 0)
        _exit(dev_ioctl(fd, VMSE_WAIT_IOC, 0ul) == 1 ? 0 : 1);
    ASSERT_GT(waiter, 0);
    // The press is held back for 40 ms of virtual clock: step it a tick at a
    // time, letting the guest catch up after each.
    std::uint32_t ticks = 0;
    while (word(MSE_COUNT) < 2 && ticks < 40) {
        op(KLVT_CLOCK, 1);
        ++ticks;
        guest_reaches([&] { return word(MSE_COUNT) >= 2; }, 100);
    }
    ASSERT_EQ(word(MSE_COUNT), 2) << k.console();
    EXPECT_GE(ticks, 4u) << "not before 40 ms";
    EXPECT_LE(ticks, 6u) << "within a clock callout of its time";
    EXPECT_EQ(logged(1), (std::vector<int>{0x20, 0, 0}));
    int st = -1;
    ASSERT_EQ(waitpid(waiter, &st, 0), waiter);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "0xAF0D returned once the guest took the press";
}

TEST_F(KbdE2e, MouseOpenRefusals)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    errno = 0;
    EXPECT_LT(dev_open("/dev/vbmse6", O_RDWR), 0);
    EXPECT_EQ(errno, ENXIO) << "line 6";
    errno = 0;
    EXPECT_LT(dev_open("/dev/vbmse3", O_RDWR), 0);
    EXPECT_EQ(errno, ENODEV) << "an opener that is not a VM process";
}

} // namespace
