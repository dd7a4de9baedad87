// The keyboard end to end: a private klvd on the qemu back end, a nasm guest
// with an INT 9 handler, and real processes on /dev/vkbd/vkbdN.
#include "guest_session.h"

#include "driver/dev/vkbd.h"

namespace {

constexpr std::uint32_t IRQ_ENTRY = 0x7C00, CMD_ENTRY = 0x7D00;
constexpr std::uint32_t KBD_COUNT = 0x600, KBD_FIRST = 0x700, KBD_SECOND = 0x800, CMD_OUT = 0x900,
                        CMD_DONE = 0x9F0;

class KbdE2e : public guest_session_test {
protected:
    KbdE2e() { guest = KLVD_KBD_GUEST; }
    void TearDown() override
    {
        if (kbd_fd >= 0)
            dev_close(kbd_fd);
        guest_session_test::TearDown();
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
    ASSERT_NO_FATAL_FAILURE(start_vm_process(CMD_ENTRY, [&] {
        bind_clock();
        bind_keyboard();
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
    EXPECT_FALSE(vm_stopped()) << k.console();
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
    ASSERT_NO_FATAL_FAILURE(start_klvd({"--sessions", "4"}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    errno = 0;
    EXPECT_LT(dev_open("/dev/vkbd/vkbd4", O_RDWR), 0);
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
    fd = dev_open("/dev/vkbd/vkbd1", O_RDWR);
    EXPECT_GE(fd, 0) << "the last close frees the entry";
    dev_close(fd);
}

} // namespace
