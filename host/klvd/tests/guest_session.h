// A session of klvd's end-to-end tests with a nasm guest on the qemu back
// end: a private klvd with its test module, the server side of a session
// with the guest in its memory image, and a forked VM process that starts
// the guest at one of its entries.
#pragma once

#include "klvd_fixture.h"

#include "driver/dev/devbind.h"
#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

inline bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

// A session with a VM process running the guest from one of its entries.
class guest_session_test : public ::testing::Test {
protected:
    void start_klvd(std::vector<std::string> args)
    {
        if (!have_qemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        args.insert(args.begin(), {"--verbose", "--test-minors"});
        std::string why;
        if (!k.start(args, &why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        if (k.pid > 0) {
            std::string console = k.console();
            EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
            EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
        }
        if (test_fd >= 0)
            dev_close(test_fd);
        if (vm_child_fd >= 0)
            dev_close(vm_child_fd);
        if (clk_fd >= 0)
            dev_close(clk_fd);
        if (vm_pid > 0) {
            kill(vm_pid, SIGKILL);
            waitpid(vm_pid, nullptr, 0);
        }
        if (mem)
            munmap(mem, size);
        if (image >= 0)
            close(image);
        close_klv_device();
    }

    void open_session()
    {
        guest_image g;
        ASSERT_EQ(open_guest_session(size, guest, BOOT, 0x201, &g), "");
        task = g.task;
        image = g.image;
        mem = g.mem;
        test_fd = dev_open((std::string(k.table.klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
        ASSERT_GE(test_fd, 0) << "the test module's node";
    }

    // The VM process: call 5, then `before` (the port table exists now),
    // then the start call at 0000:`ip`.
    template <typename F>
    void start_vm_process(std::uint32_t ip, F before)
    {
        int ready[2], go[2], fds[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        vm_pid = fork();
        if (vm_pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(fds[0]);
            if (ignore_sigill)
                signal(SIGILL, SIG_IGN);
            if (catch_sigusr1) {
                struct sigaction sa {};
                sa.sa_handler = [](int) {};
                sigaction(SIGUSR1, &sa, nullptr);
            }
            char ok = makevmproc(task) == 0 ? 'y' : 'n';
            if (ok == 'y' && vm_child_opens)
                send_open(fds[1], vm_child_opens);
            close(fds[1]);
            (void)!write(ready[1], &ok, 1);
            char c;
            if (ok != 'y' || read(go[0], &c, 1) != 1)
                _exit(10);
            int r = start_vm(BOOT, ip, SYNC_VM_INIT, 0);
            _exit(r == -1 && errno == ESRCH ? 0 : 20);
        }
        close(ready[1]);
        close(go[0]);
        close(fds[1]);
        if (vm_child_opens)
            vm_child_fd = receive_open(fds[0], &vm_child_errno);
        close(fds[0]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'y');
        before();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
        ASSERT_EQ(dossvr_ready(), 0);
    }

    klvt_req op(std::uint16_t code, std::uint32_t value = 0, std::uint16_t low = 0, std::uint16_t high = 0)
    {
        klvt_req t{};
        t.vm_id = static_cast<std::uint32_t>(task);
        t.op = code;
        t.value = value;
        t.low = low;
        t.high = high;
        int r = dev_ioctl(test_fd, KLVT_IOCTL, &t);
        EXPECT_EQ(r, 0) << "test op " << code << ": " << std::strerror(errno);
        return t;
    }

    std::uint16_t word(std::uint32_t addr) const
    {
        std::uint16_t w;
        std::memcpy(&w, mem + addr, 2);
        return w;
    }
    std::uint32_t dword(std::uint32_t addr) const
    {
        std::uint32_t w;
        std::memcpy(&w, mem + addr, 4);
        return w;
    }

    // Waits (bounded, on the guest's progress) until `pred` holds.
    template <typename P>
    bool guest_reaches(P pred, int rounds = 5000) const
    {
        for (int i = 0; i < rounds && !pred(); ++i)
            poll(nullptr, 0, 2);
        return pred();
    }
    bool done_at(std::uint32_t addr) const
    {
        return guest_reaches([&] { return word(addr) == DONE; });
    }

    // DINIT of the clock for this session's VM (the node stays open).
    void bind_clock()
    {
        clk_fd = dev_open("/dev/vclk", O_RDWR);
        ASSERT_GE(clk_fd, 0);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        ASSERT_EQ(dev_ioctl(clk_fd, DINIT, &b), 1) << std::strerror(errno);
    }

    std::string vm_line(const std::string& what) const { return "klv: VM " + std::to_string(task) + " " + what; }
    bool vm_stopped() const { return k.console().find(vm_line("stopped:")) != std::string::npos; }

    // The VM process opens a node before it starts (the node needs a VM
    // process as its opener) and hands the descriptor, or its errno, over.
    static void send_open(int sock, const char* name)
    {
        int fd = dev_open(name, O_RDWR);
        int err = fd < 0 ? errno : 0;
        iovec iov{&err, sizeof err};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof cbuf;
            cmsghdr* cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
        }
        (void)!sendmsg(sock, &mh, 0);
    }
    static int receive_open(int sock, int* err)
    {
        iovec iov{err, sizeof *err};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        if (recvmsg(sock, &mh, MSG_CMSG_CLOEXEC) <= 0) {
            *err = EIO;
            return -1;
        }
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        int fd = -1;
        if (cm && cm->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
        return fd;
    }

    static constexpr std::uint32_t BOOT = 0x7C00;
    const char* vm_child_opens = nullptr; // a node the VM process opens
    int vm_child_fd = -1;                 // its descriptor here
    int vm_child_errno = 0;
    static constexpr std::uint16_t DONE = 0xD0DE;
    const char* guest = nullptr; // the guest file, loaded at BOOT
    klvd_instance k;
    std::uint32_t size = 0x110000;
    int task = -1;
    int image = -1;
    int test_fd = -1;
    int clk_fd = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1;
    bool ignore_sigill = false;  // the VM process ignores SIGILL
    bool catch_sigusr1 = false;   // the VM process has a handler for SIGUSR1
    std::uint32_t flags_ = 0;     // display bits a test keeps set
};

