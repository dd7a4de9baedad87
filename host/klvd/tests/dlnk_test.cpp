// The packet pseudo-device of klvd, driven by real processes: binding and
// its checks, call 22, messages with their parts and boundaries, the relay
// side, interruption, VM death and the test entry's guard.
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Plays both ends of the packet device from one test process: a stream descriptor bound with
// bind_stream stands for the server, while guest() issues the guest's port accesses through a
// second descriptor, harness. Packet contents do not travel in the request; they lie in a memory
// image that the test maps and klvd is given by descriptor, so replies can be checked directly in
// mem. The order is fixed: klvd, session and image first, then a bind, then messages. Children are
// forked where a test needs another user or a VM process that can be killed.
constexpr std::uint32_t image_size = 0x40000;

// Returns the errno value itself, or 0, so a test can compare one number. The defaults describe a
// valid request: len 8 is the size of the block (4 + 2 + 1 + 1 bytes), and a test overrides cmd or
// len to get a refusal.
int bind_stream(int fd, std::uint32_t vm, std::uint16_t base, std::uint8_t irq, std::int32_t cmd = DLNK_INIT,
                std::int32_t len = 8)
{
    dlnk_init_block b{vm, base, irq, 0};
    dlnk_strioctl s{cmd, -1, len, 0, reinterpret_cast<std::uintptr_t>(&b)};
    return dev_ioctl(fd, DLNK_I_STR, &s) < 0 ? errno : 0;
}

// The guest's side through the test entry; -errno on failure.
long guest(int fd, std::uint32_t vm, std::uint16_t port, std::uint16_t op, std::uint32_t value = 0)
{
    dlnk_test_req t{vm, port, op, value, 0};
    if (dev_ioctl(fd, DLNK_TEST, &t) < 0)
        return -errno;
    // The result shares its range with -errno, so callers that expect DLNK_NO_RESPONSE cast the
    // long back to 32 bits before comparing.
    return t.result;
}

class DlnkTest : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves this method at once and the test body does not run, but
    // TearDown does. The members therefore start at -1 or nullptr, and TearDown tests them before
    // releasing anything.
    void SetUp() override
    {
        std::string why;
        if (!k.start({"--verbose", "--test-minors"}, &why))
            GTEST_SKIP() << why;
        node = open_klv_device();
        ASSERT_GE(node, 0);
        task = vm86_query();
        ASSERT_EQ(makevmsvr(0, task, 0), 0);
        image = memfd_create("memimg", MFD_CLOEXEC);
        // A new memfd is empty, so it must be given its size before it is mapped; touching pages
        // past the end of the file would raise SIGBUS.
        ASSERT_EQ(ftruncate(image, image_size), 0);
        std::uint32_t layout[17] = {};
        layout[0] = static_cast<std::uint32_t>(image);
        layout[16] = image_size;
        ASSERT_EQ(map_memimg(layout), 0);
        // The mapping has to be shared: with a private one, packets written through mem would
        // never reach the image, and replies put there by klvd could not be relied on to show
        // here.
        mem = static_cast<std::uint8_t*>(mmap(nullptr, image_size, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0));
        ASSERT_NE(mem, MAP_FAILED);
        harness = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
        ASSERT_GE(harness, 0);
    }
    void TearDown() override
    {
        if (vm_pid > 0) {
            kill(vm_pid, SIGKILL);
            waitpid(vm_pid, nullptr, 0);
        }
        if (mem && mem != MAP_FAILED)
            munmap(mem, image_size);
        if (image >= 0)
            close(image);
        if (harness >= 0)
            close(harness);
        close_klv_device();
    }
    // A VM process parked in its start call; killing it ends the VM.
    void start_vm_process()
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The child leaves through _exit on every path, so it runs neither the fixture's TearDown
        // nor the exit handlers it inherited from the test process.
        vm_pid = fork();
        if (vm_pid == 0) {
            if (makevmproc(task) != 0)
                _exit(1);
            char c = 1;
            (void)!write(p[1], &c, 1);
            start_vm(0x30000100, 0xF000FFF0, 1, 0);
            _exit(2);
        }
        char c;
        // Blocks until the child has become the VM process. The byte is sent before start_vm, so
        // it proves that makevmproc succeeded, not that the start call has been entered.
        ASSERT_EQ(read(p[0], &c, 1), 1);
        close(p[0]);
        close(p[1]);
    }
    // The fill comes first because the 16-bit length at offset 2 overwrites part of it. With
    // length 40 and fill 0xAB, bytes 0, 1 and 4 to 39 hold 0xAB and bytes 2 and 3 hold 40. The
    // caller must keep addr + len inside the image.
    void put_packet(std::uint32_t addr, std::uint16_t len, std::uint8_t fill)
    {
        std::memset(mem + addr, fill, len);
        std::memcpy(mem + addr + 2, &len, 2);
    }

    klvd_instance k;
    int node = -1, task = -1, image = -1, harness = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1;
};

TEST_F(DlnkTest, BindingIsCheckedAndCall22NeedsABoundStream)
{
    EXPECT_EQ(set_vm86_vpi(0, 0x600), -1);
    EXPECT_EQ(errno, ESRCH) << "no stream bound at the port yet";

    int s = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_GE(s, 0);
    // Each refused attempt must leave the stream unbound, since the same descriptor is bound
    // successfully further down.
    EXPECT_EQ(bind_stream(s, task, 0x600, 11, 47), EINVAL) << "other STREAMS command";
    EXPECT_EQ(bind_stream(s, task, 0x600, 11, DLNK_INIT, 6), EINVAL) << "short block";
    EXPECT_EQ(bind_stream(s, task, 0x600, 16), EINVAL) << "no such interrupt";
    EXPECT_EQ(bind_stream(s, 99, 0x600, 11), ESRCH) << "no such VM";
    int other = in_child([&] {
        // Groups and group ids are dropped before the user id, because a process that has given up
        // root may no longer change them. The values 90 and 91 mark a failed setup and cannot be
        // mistaken for EPERM.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 90;
        int fd = dev_open("/dev/dlnk", O_RDWR);
        return fd < 0 ? 91 : bind_stream(fd, static_cast<std::uint32_t>(task), 0x600, 11);
    });
    EXPECT_EQ(other, EPERM) << "another user's VM";

    ASSERT_EQ(bind_stream(s, task, 0x600, 11), 0);
    EXPECT_EQ(bind_stream(s, task, 0x700, 11), EBUSY) << "a stream binds once";
    int s2 = dev_open("/dev/dlnk", O_RDWR);
    // The two refusals and successes bracket the range a stream occupies: 0x604 collides with base
    // 0x600, while 0x608 does not.
    EXPECT_EQ(bind_stream(s2, task, 0x604, 11), EADDRINUSE) << "ports overlap";
    EXPECT_EQ(bind_stream(s2, task, 0x608, 5), 0) << "the relay's stream beside it";

    EXPECT_EQ(set_vm86_vpi(1, 0x600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(set_vm86_vpi(0, 0x604), -1);
    EXPECT_EQ(errno, ESRCH) << "only the I/O base itself";
    EXPECT_EQ(set_vm86_vpi(0, 0x600), 0);
    // 0x608 is a bound base, so the lookup that gave ESRCH for 0x604 cannot be the reason here;
    // the earlier selection of 0x600 is.
    EXPECT_EQ(set_vm86_vpi(0, 0x608), -1);
    EXPECT_EQ(errno, EPERM) << "a device is already selected";
    close(s);
    close(s2);
}

TEST_F(DlnkTest, PacketsKeepTheirBoundariesAndRepliesGoBackIntoTheBuffer)
{
    int s = dev_open("/dev/dlnk", O_RDWR);
    char buf[64];
    strbuf data{sizeof buf, 0, buf};
    int flags = 0;
    EXPECT_EQ(dev_getmsg(s, nullptr, &data, &flags), -1);
    EXPECT_EQ(errno, ENXIO) << "unbound stream";
    ASSERT_EQ(bind_stream(s, task, 0x600, 11), 0);

    put_packet(0x1000, 40, 0xAB);
    std::atomic<long> status{-1};
    // The guest's call gets its own thread because its final status depends on the reply that this
    // thread sends below. Issued here directly, it would leave nobody to receive and answer.
    std::thread g([&] { status = guest(harness, task, 0x600, DLNK_T_OUT_PACKET, 0x1000); });

    // A buffer smaller than the message: the rest stays queued, in order.
    char part[16];
    strbuf small{sizeof part, 0, part};
    std::uint32_t ctlword = 0;
    strbuf ctl{4, 0, reinterpret_cast<char*>(&ctlword)};
    // The packet is 40 bytes and this buffer takes 16, so the call reports more data and the next
    // one returns the remaining 24.
    int rc = dev_getmsg(s, &ctl, &small, &flags);
    EXPECT_EQ(rc, DLNK_MOREDATA);
    EXPECT_EQ(ctl.len, -1) << "a packet has no control part";
    EXPECT_EQ(small.len, 16);
    EXPECT_EQ(static_cast<std::uint8_t>(part[0]), 0xAB);
    rc = dev_getmsg(s, &ctl, &data, &flags);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(data.len, 24) << "the rest of the same record";

    // The status port is the base plus 2. It is read before the reply is sent, which is the only
    // time the packet is certain to be outstanding.
    EXPECT_EQ(guest(harness, task, 0x602, DLNK_T_IN_STATUS), DLNK_ST_BUSY);
    char reply[30];
    std::memset(reply, 0x5A, sizeof reply);
    strbuf rd{0, sizeof reply, reply};
    ASSERT_EQ(dev_putmsg(s, nullptr, &rd, 0), 0);
    g.join();
    EXPECT_EQ(status.load(), DLNK_ST_DONE);
    EXPECT_EQ(mem[0x1000], 0x5A);
    EXPECT_EQ(mem[0x1000 + 29], 0x5A);
    EXPECT_EQ(mem[0x1000 + 30], 0xAB) << "only the reply's bytes are written";
    EXPECT_EQ(guest(harness, task, 0x602, DLNK_T_IN_STATUS), DLNK_ST_DONE);
    EXPECT_EQ(guest(harness, task, 0, DLNK_T_STATS), 1) << "the reply's range is dropped from translated code";

    // A control part carries the ranges the server wrote itself.
    put_packet(0x1000, 20, 0);
    std::thread g2([&] { status = guest(harness, task, 0x600, DLNK_T_OUT_PACKET, 0x1000); });
    ASSERT_EQ(dev_getmsg(s, nullptr, &data, &flags), 0);
    // Packed so that the ranges follow the header without padding and sizeof w is exactly the
    // length of the control part.
    struct [[gnu::packed]] {
        dlnk_written_hdr h;
        dlnk_range r[2];
    } w{{DLNK_CTL_WRITTEN, 0, 2}, {{0x2000, 16}, {0x3000, 4}}};
    strbuf wc{0, sizeof w, reinterpret_cast<char*>(&w)};
    strbuf rd2{0, 20, reply};
    ASSERT_EQ(dev_putmsg(s, &wc, &rd2, 0), 0);
    g2.join();
    // The count was 1 after the first reply. This reply adds its own data range and the two ranges
    // listed in the control part: 1 + 1 + 2 = 4.
    EXPECT_EQ(guest(harness, task, 0, DLNK_T_STATS), 4);
    // Only the count changes; the control part's length still covers two ranges, so the two
    // disagree.
    w.h.count = 70;
    EXPECT_EQ(dev_putmsg(s, &wc, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL) << "a range list that does not match its count";
    close(s);
}

TEST_F(DlnkTest, TheGuestCannotHandOverBadPackets)
{
    int s = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_EQ(bind_stream(s, task, 0x600, 11), 0);
    struct {
        const char* what;
        std::uint32_t addr;
        std::uint16_t len;
    } cases[] = {
        {"longer than 1024 bytes", 0x1000, 1025},
        {"shorter than its header", 0x1000, 8},
        {"running past the image", image_size - 30, 40},
        {"starting past the image", image_size + 0x1000, 40},
    };
    for (const auto& c : cases) {
        // At most 30 bytes are filled, so the helper stays inside the mapping: the third case
        // starts 30 bytes before the end, although its packet claims 40. An address past the image
        // is not touched at all.
        if (c.addr + 4 <= image_size)
            put_packet(c.addr, std::min<std::uint16_t>(c.len, 30), 0);
        // Puts the claimed length back, since put_packet stored the capped one. For the first case
        // that is 1025 in place of 30.
        if (c.addr + 4 <= image_size)
            std::memcpy(mem + c.addr + 2, &c.len, 2);
        EXPECT_EQ(guest(harness, task, 0x600, DLNK_T_OUT_PACKET, c.addr), DLNK_ST_REFUSED) << c.what;
    }
    // Nothing reached the stream: the LED notice queued now is the first message.
    EXPECT_EQ(guest(harness, task, 0, DLNK_T_LEDS), 0);
    ASSERT_EQ(set_vm86_vpi(0, 0x600), 0);
    EXPECT_EQ(guest(harness, task, 0, DLNK_T_LEDS), 0);
    std::uint32_t ctlword = 0;
    strbuf ctl{4, 0, reinterpret_cast<char*>(&ctlword)};
    char buf[64];
    strbuf data{sizeof buf, 0, buf};
    int flags = 0;
    // A refused packet that had been queued after all would come out here first, with data and a
    // control length of -1.
    ASSERT_EQ(dev_getmsg(s, &ctl, &data, &flags), 0);
    EXPECT_EQ(ctl.len, 4);
    EXPECT_EQ(ctlword, DLNK_CTL_LEDS) << "the stream call 22 chose gets the LED notices";
    EXPECT_EQ(data.len, -1) << "a control-only message";
    close(s);
}

TEST_F(DlnkTest, RelaySideDoorbellsAndResponses)
{
    int s = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_EQ(bind_stream(s, task, 0x6A0, 5), 0);
    EXPECT_EQ(guest(harness, task, 0x6A1, DLNK_T_OUT_BYTE, 7), 0);
    EXPECT_EQ(guest(harness, task, 0x6A1, DLNK_T_OUT_BYTE, 0), 0);
    unsigned char b[4] = {};
    EXPECT_EQ(dev_read(s, b, sizeof b), 1) << "one doorbell byte per read";
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(dev_read(s, b, sizeof b), 1);
    // Zero is a doorbell value like any other; the return value of 1 above is what tells it from
    // end of file.
    EXPECT_EQ(b[0], 0);
    std::uint32_t resp[2] = {2, 0x00050003};
    EXPECT_EQ(dev_write(s, resp, sizeof resp), 8);
    // Three bytes are no whole response and must leave nothing behind: the reads below find the
    // two good responses in order and then none.
    EXPECT_EQ(dev_write(s, resp, 3), -1);
    EXPECT_EQ(errno, EINVAL) << "responses are four bytes each";
    EXPECT_EQ(guest(harness, task, 0x6A4, DLNK_T_IN_RESPONSE), 2);
    EXPECT_EQ(guest(harness, task, 0x6A4, DLNK_T_IN_RESPONSE), 0x00050003);
    EXPECT_EQ(static_cast<std::uint32_t>(guest(harness, task, 0x6A4, DLNK_T_IN_RESPONSE)), DLNK_NO_RESPONSE);
    close(s);
    // A wait for the last response of a stream known to be bound ends when
    // it is gone, also when it went before the wait began.
    for (const char* when : {"while it goes", "once it is gone"})
        EXPECT_EQ(static_cast<std::uint32_t>(guest(harness, task, 0x6A4, DLNK_T_WAIT_RESPONSE, DLNK_T_WAS_BOUND)),
                  DLNK_NO_RESPONSE)
            << when;
}

TEST_F(DlnkTest, ARelayStreamIsReadableForSelectWhileItHasSomethingToRead)
{
    start_vm_process();
    int s = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_EQ(bind_stream(s, task, 0x6A0, 5), 0);
    // One pollfd serves throughout, as poll rewrites revents on each call. A timeout of 0 checks
    // the state at that moment without waiting.
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing to read";
    guest(harness, task, 0x6A1, DLNK_T_OUT_BYTE, 7);
    guest(harness, task, 0x6A1, DLNK_T_OUT_BYTE, 8);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    unsigned char b = 0;
    EXPECT_EQ(dev_read(s, &b, 1), 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(poll(&p, 1, 0), 1) << "one doorbell is still queued";
    EXPECT_EQ(dev_read(s, &b, 1), 1);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "all read";
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    // The child has been reaped, so its pid may be reused; clearing it keeps TearDown from killing
    // an unrelated process.
    vm_pid = -1;
    // Waits without a limit, because klvd may notice the death some time after waitpid has
    // returned.
    EXPECT_EQ(poll(&p, 1, -1), 1) << "the VM's end is readable: end of file";
    EXPECT_EQ(dev_read(s, &b, 1), 0);
    close(s);
}

// Global because a signal handler can capture nothing, and atomic because the handler may
// interrupt any code.
std::atomic<int> caught{0};
void on_usr1(int) { caught.fetch_add(1); }

TEST_F(DlnkTest, ASignalInterruptsAWaitingReceive)
{
    int s = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_EQ(bind_stream(s, task, 0x600, 11), 0);
    struct sigaction sa {};
    // The zeroed flags leave SA_RESTART out, so an interrupted call returns EINTR instead of being
    // restarted.
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<bool> done{false};
    pthread_t self = pthread_self();
    std::thread kicker([&] {
        // One signal could arrive before the receive has begun to wait and be lost to it, so
        // signals are sent until the call has returned.
        while (!done.load()) {
            pthread_kill(self, SIGUSR1);
            sched_yield();
        }
    });
    char buf[32];
    strbuf data{sizeof buf, 0, buf};
    int flags = 0;
    int rc = dev_getmsg(s, nullptr, &data, &flags);
    // Saved at once, because later calls, join among them, may change errno.
    int err = errno;
    done = true;
    kicker.join();
    // Comes after the join: a late SIGUSR1 under the default action would end the whole test
    // process.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_GT(caught.load(), 0);
    close(s);
}

TEST_F(DlnkTest, AStreamOfADeadVmReportsIt)
{
    start_vm_process();
    int s = dev_open("/dev/dlnk", O_RDWR);
    int relay = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_EQ(bind_stream(s, task, 0x600, 11), 0);
    ASSERT_EQ(bind_stream(relay, task, 0x6A0, 5), 0);
    std::atomic<int> rcv_err{0};
    // Nothing synchronises this thread with the kill, so the receive may start before or after the
    // death; ESRCH is expected either way.
    std::thread waiter([&] {
        char buf[32];
        strbuf data{sizeof buf, 0, buf};
        int flags = 0;
        rcv_err = dev_getmsg(s, nullptr, &data, &flags) < 0 ? errno : 0;
    });
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    vm_pid = -1;
    waiter.join();
    EXPECT_EQ(rcv_err.load(), ESRCH) << "the waiting receive learns of the death";
    char reply[20] = {};
    strbuf rd{0, sizeof reply, reply};
    EXPECT_EQ(dev_putmsg(s, nullptr, &rd, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    unsigned char b;
    EXPECT_EQ(dev_read(relay, &b, 1), 0) << "end of file for the relay";
    close(s);
    close(relay);
}

// Uses no fixture, because it has to start klvd twice with different options.
TEST(DlnkGuard, TheTestEntryNeedsRootAndATestDriverHost)
{
    klvd_instance k;
    std::string why;
    if (!k.start({"--verbose"}, &why))
        GTEST_SKIP() << why;
    int fd = dev_open("/dev/dlnk", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(guest(fd, 0, 0x600, DLNK_T_STATS), -EPERM) << "klvd not started for tests";
    close(fd);
    k.stop();
    // An assertion and not a skip: the first start has already shown that klvd can run here.
    ASSERT_TRUE(k.start({"--verbose", "--test-minors"}, &why)) << why;
    int rc = in_child([] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 90;
        int f = dev_open("/dev/dlnk", O_RDWR);
        // The sign is turned so that the child hands back a positive errno value, which EPERM can
        // be compared with.
        return f < 0 ? 91 : static_cast<int>(-guest(f, 0, 0x600, DLNK_T_STATS));
    });
    EXPECT_EQ(rc, EPERM) << "only root";
}

} // namespace
