// A test session with a nasm guest under a private klvd with its test
// module, on the qemu back end: the server side (session node, memory image
// shared with the test), the VM process, the test module's operations and
// the guest's results read through the shared image.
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
#include <functional>
#include <string>
#include <vector>

class klvd_guest_test : public ::testing::Test {
protected:
    static constexpr std::uint16_t DONE = 0xD0DE;

    // The guest program, where it is loaded (also the top of the VM's stack)
    // and how long it is at least.
    klvd_guest_test(const char* guest, std::uint32_t boot, std::size_t min_guest)
        : guest_(guest), boot_(boot), min_guest_(min_guest)
    {
    }

    // Starts klvd with --verbose --test-minors and `args`; skips without qemu.
    void start_klvd(std::vector<std::string> args)
    {
        if (!klvd_have_qemu())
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
            EXPECT_EQ(console.find("lock order"), std::string::npos) << console;
        }
        end_session();
    }
    // Ends the VM process and the session, so that another can be opened.
    void end_session()
    {
        for (int* fd : {&test_fd, &vm_child_fd, &clk_fd})
            if (*fd >= 0) {
                dev_close(*fd);
                *fd = -1;
            }
        if (vm_pid > 0) {
            kill(vm_pid, SIGKILL);
            waitpid(vm_pid, nullptr, 0);
            vm_pid = -1;
        }
        if (mem)
            munmap(mem, size + ems + (ems ? 0x4000 : 0));
        mem = nullptr;
        if (image >= 0)
            close(image);
        image = -1;
        close_klv_device();
    }

    void open_session()
    {
        guest_image g;
        ASSERT_EQ(open_guest_session(size, guest_, boot_, min_guest_, &g, ems), "");
        task = g.task;
        image = g.image;
        mem = g.mem;
        test_fd = dev_open((std::string(k.table.klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
        ASSERT_GE(test_fd, 0) << "the test module's node";
    }

    // The VM process: `child_setup` in it, call 5 (and the open of
    // `vm_child_opens`), then `before` here (the port table exists now), then
    // the start call at 0000:`ip`.
    void start_vm_process_with(const std::function<void()>& child_setup, std::uint32_t ip,
                               const std::function<void()>& before)
    {
        const char* name = vm_child_opens;
        int fds[2] = {-1, -1};
        std::function<void()> opened;
        if (name) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
            opened = [&] { send_open(fds[1], name); };
        }
        std::string why = start_vm_child(task, boot_, ip, child_setup, [&] {
            if (name)
                vm_child_fd = receive_open(fds[0], &vm_child_errno);
            if (before)
                before();
        }, &vm_pid, opened);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        ASSERT_EQ(why, "");
    }
    template <typename F>
    void start_vm_process(std::uint32_t ip, F before)
    {
        start_vm_process_with(nullptr, ip, before);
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

    template <typename T>
    T load(std::uint32_t addr) const
    {
        T v;
        std::memcpy(&v, mem + addr, sizeof v);
        return v;
    }
    std::uint16_t word(std::uint32_t addr) const { return load<std::uint16_t>(addr); }
    std::uint32_t dword(std::uint32_t addr) const { return load<std::uint32_t>(addr); }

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

    // The VM process opens a node after call 5 (the node needs a VM process
    // as its opener) and hands the descriptor, or its errno, over.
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

    const char* vm_child_opens = nullptr; // a node the VM process opens
    int vm_child_fd = -1;                 // its descriptor here
    int vm_child_errno = 0;
    klvd_instance k;
    std::uint32_t size = 0x110000;
    std::uint32_t ems = 0; // EMS bytes after `size`, then the EMS window
    int task = -1;
    int image = -1;
    int test_fd = -1;
    int clk_fd = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1;

private:
    const char* guest_;
    std::uint32_t boot_;
    std::size_t min_guest_;
};
