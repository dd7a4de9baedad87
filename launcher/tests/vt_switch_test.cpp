// Console VT switching on klvd's model console: a server process puts its VT
// into process-controlled mode, and the test switches VTs as the user would;
// the release and acquire run at the server's safe point.
#include "launcher/helpers.h"
#include "launcher/terminal.h"
#include "launcher/vt_switch.h"

#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "klv/console_model.h"
#include "klvd_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class VtSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!k.start({"--test-minors"}, &why))
            GTEST_SKIP() << why;
        control = dev_open("/dev/klvsys/vt1", O_RDWR);
        ASSERT_GE(control, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        if (control >= 0)
            dev_close(control);
        if (rep >= 0)
            close(rep);
    }

    // A server on VT 2: start_scr, then the release and acquire signals
    // served one by one until SIGTERM, which runs end_scr. `refuse`: its
    // display device cannot give the screen up. It reports each step on a
    // pipe.
    void start_server(bool refuse)
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, &old);
        server = fork();
        if (server == 0) {
            close(p[0]);
            auto say = [&](const std::string& s) { (void)!write(p[1], s.data(), s.size()); };
            int fd = dev_open("/dev/klvsys/vt2", O_RDWR);
            if (fd < 0)
                _exit(2);
            // No display device: releasing it counts as done (EBADF); a
            // descriptor that is no display device refuses.
            console_dsp_fd = refuse ? open("/dev/null", O_RDONLY) : -1;
            int first = init_vt_info(fd, getpid(), getpid());
            int again = init_vt_info(fd, getpid(), getpid());
            say("info=" + std::to_string(first) + " again=" + std::to_string(again) + " vt=" +
                std::to_string(vt_number(fd)) + "\n");
            start_scr(0, -1);
            say("started\n");
            for (;;) {
                int sig = sigwaitinfo(&set, nullptr);
                if (sig == SIGUSR1)
                    say("save=" + std::to_string(vt_save(sig)) + "\n");
                else if (sig == SIGUSR2)
                    say("restore=" + std::to_string(vt_restore(0, -1)) + "\n");
                else if (sig == SIGTERM)
                    break;
            }
            end_scr();
            say("ended\n");
            _exit(0);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        close(p[1]);
        rep = p[0];
    }

    std::string read_until(const std::string& mark)
    {
        std::string got;
        char c;
        while (got.find(mark) == std::string::npos && read(rep, &c, 1) == 1)
            got += c;
        return got;
    }

    int switch_to(int vt)
    {
        klvcons_switch s{static_cast<std::uint32_t>(vt), 99};
        if (dev_ioctl(control, KLVCONS_SWITCH, &s) < 0)
            return -errno;
        return static_cast<int>(s.result);
    }

    klvcons_state state(int vt)
    {
        klvcons_state s{};
        s.vt = static_cast<std::uint32_t>(vt);
        EXPECT_EQ(dev_ioctl(control, KLVCONS_STATE, &s), 0) << std::strerror(errno);
        return s;
    }

    klvd_instance k;
    int control = -1;
    pid_t server = -1;
    int rep = -1;
    sigset_t old{};
};

} // namespace

TEST_F(VtSwitch, SwitchAwayAndBackWhenTheReleaseSucceeds)
{
    start_server(false);
    EXPECT_EQ(read_until("started\n"), "info=1 again=0 vt=2\nstarted\n");
    // VT 1 is active: the server did not take the screen.
    klvcons_state s = state(2);
    EXPECT_EQ(s.active, 1u);
    EXPECT_EQ(s.vtmode, 1u) << "process-controlled";
    EXPECT_EQ(s.graphics, 1u);

    EXPECT_EQ(switch_to(2), 1);
    // The acquire acknowledged; the display device (none here) could not be
    // taken, which the result says.
    EXPECT_EQ(read_until("\n"), "restore=" + std::to_string(EBADF) + "\n");
    EXPECT_EQ(state(2).active, 2u);

    EXPECT_EQ(switch_to(1), 1) << "a display device that is not there releases";
    EXPECT_EQ(read_until("\n"), "save=0\n");
    EXPECT_EQ(state(2).active, 1u);

    kill(server, SIGTERM);
    EXPECT_EQ(read_until("ended\n"), "ended\n");
    int st = 0;
    waitpid(server, &st, 0);
    server = -1;
    s = state(2);
    EXPECT_EQ(s.vtmode, 0u) << "the VT's own mode back";
    EXPECT_EQ(s.graphics, 0u) << "text mode";
    EXPECT_EQ(s.leds, 0xFFu) << "the LEDs follow the keyboard again";
}

TEST_F(VtSwitch, ARefusedReleaseKeepsTheVt)
{
    start_server(true);
    read_until("started\n");
    EXPECT_EQ(switch_to(2), 1);
    read_until("\n");
    EXPECT_EQ(switch_to(1), 0) << "the display device kept the screen";
    std::string save = read_until("\n");
    EXPECT_EQ(save.rfind("save=", 0), 0u) << save;
    EXPECT_NE(save, "save=0\n") << save;
    EXPECT_EQ(state(2).active, 2u);
}

TEST_F(VtSwitch, EndWithoutStartDoesNothingAndNoConsoleAnswers100)
{
    int st = in_child([] {
        end_scr();
        if (vt_save(SIGUSR1) != 100 || vt_restore(0, -1) != 100)
            return 1;
        int null = open("/dev/null", O_RDONLY);
        return init_vt_info(null, getpid(), getpid()) == 0 ? 0 : 2;
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(state(1).vtmode, 0u);
}

// A console whose keyboard runs Unicode counts as a console; the session
// puts its keyboard into raw scan codes and gives it back as it found it.
TEST_F(VtSwitch, ConsoleKeyboardModeIsPutBackAsItWas)
{
    int st = in_child([] {
        int fd = dev_open("/dev/klvsys/vt3", O_RDWR);
        if (fd < 0 || dup2(fd, 0) != 0)
            return 2;
        setenv("TERM", "xterm", 1);
        std::string name;
        if (check_TERM_val(&name) != 0)
            return 6;
        tmode = ascii_or_scancode();
        if (tmode != 'c')
            return 3;
        init_tty();   // the model console has no line modes: it stops after the keyboard mode
        klvcons_state s{};
        s.vt = 3;
        if (dev_ioctl(0, KLVCONS_STATE, &s) != 0 || s.kbmode != K_RAW)
            return 4;
        restore_tty();
        if (dev_ioctl(0, KLVCONS_STATE, &s) != 0 || s.kbmode != K_UNICODE)
            return 5;
        return 0;
    });
    EXPECT_EQ(st, 0);
}

// The session's console attachment on the model console: from a process
// whose terminal is VT 1, sc_attach and attach_kb get the console's answers
// and DINIT the VM's display and keyboard with them; the console driver's
// channel of VT 1 hears of the keyboard.
TEST_F(VtSwitch, ConsoleAttachmentTakesTheConsolesAnswers)
{
    if (!klvd_have_qemu())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    char path[] = "/tmp/vtswitch-guest-XXXXXX";
    int gfd = mkstemp(path);
    ASSERT_GE(gfd, 0);
    const unsigned char spin[2] = {0xEB, 0xFE}; // jmp $
    ASSERT_EQ(write(gfd, spin, 2), 2);
    close(gfd);
    guest_image g;
    ASSERT_EQ(open_guest_session(0x110000, path, 0x7C00, 2, &g), "");
    unlink(path);
    pid_t vm = -1;
    int attached = -1;
    std::string err = start_vm_child(
        g.task, 0x7C00, 0x7C00, nullptr,
        [&] {
            const int task = g.task;
            attached = in_child([task] {
                int fd = dev_open("/dev/klvsys/vt1", O_RDWR);
                if (fd < 0 || dup2(fd, 0) != 0)
                    return 10;
                // The session has its terminal's description by now.
                setenv("TERM", "xterm", 1);
                std::string name;
                if (check_TERM_val(&name) != 0)
                    return 11;
                int sc = sc_attach(getpid(), "/dev/vdsp/vdsp", 1, 'v', getpid(), task);
                int kb = attach_kb(getpid(), "/dev/vkbd/vkbd", 1, getpid(), task);
                return sc * 2 + kb;
            });
        },
        &vm);
    ASSERT_EQ(err, "");
    EXPECT_EQ(attached, 3) << "both attached (2 the display, 1 the keyboard)";
    int t = dev_open("/dev/klvsys/klvtest", O_RDWR);
    ASSERT_GE(t, 0) << std::strerror(errno);
    klvt_req q{};
    q.vm_id = static_cast<std::uint32_t>(g.task);
    q.op = KLVT_CONS_CHANNEL;
    q.low = 1;
    ASSERT_EQ(dev_ioctl(t, KLVT_IOCTL, &q), 0) << std::strerror(errno);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&q.count), 4), "683M");
    std::uint32_t cb[3];
    std::memcpy(cb, q.events[0].bytes, sizeof cb);
    EXPECT_NE(cb[0], 0u) << "the keyboard callback";
    dev_close(t);
    kill(vm, SIGKILL);
    waitpid(vm, nullptr, 0);
}
