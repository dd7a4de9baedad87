// Code rewritten by another process while the guest runs: a private klvd
// with the qemu back end runs a nasm guest that calls one routine in a loop
// without trapping; the test, as the session's server, overwrites that
// routine in the shared memory image, and the new code runs once klvd has
// been told of the range (a packet-device message, or a reply written into
// the guest). Without being told, the old translated code runs on.
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "kelvo/klvcall.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t ROUTINE = BOOT + 0x100, ROUTINE_LEN = 0x20;
constexpr std::uint32_t STORES_2222 = BOOT + 0x140, STORES_3333 = BOOT + 0x180;
constexpr std::uint32_t VALUE = 0x0530, CALLS = 0x0540;
constexpr std::uint32_t image_size = 0x110000;
constexpr std::uint16_t io_base = 0x600;
// Polls of the image before a wait gives up (2 ms apart: about 10 s).
constexpr int max_polls = 5000;
// Routine calls the guest makes while the old code is expected to run on.
constexpr std::uint32_t calls_seen_stale = 200000;

bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

class StaleCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_qemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        std::string why;
        if (!k.start({"--verbose", "--test-minors"}, &why))
            GTEST_SKIP() << why;
        guest_image g;
        ASSERT_EQ(open_guest_session(image_size, KLVD_PATCH_GUEST, BOOT, STORES_3333 + ROUTINE_LEN - BOOT, &g), "");
        task = g.task;
        image = g.image;
        mem = g.mem;
        stream = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
        ASSERT_GE(stream, 0);
        dlnk_init_block b{static_cast<std::uint32_t>(task), io_base, 11, 0};
        dlnk_strioctl s{DLNK_INIT, -1, sizeof b, 0, reinterpret_cast<std::uintptr_t>(&b)};
        ASSERT_EQ(dev_ioctl(stream, DLNK_I_STR, &s), 0) << std::strerror(errno);
        ASSERT_NO_FATAL_FAILURE(start_vm_process());
        ASSERT_TRUE(value_becomes(0x1111)) << k.console();
        ASSERT_TRUE(calls_pass(calls() + 1)) << "the guest loops";
    }
    void TearDown() override
    {
        if (vm_pid > 0) {
            kill(vm_pid, SIGKILL);
            while (waitpid(vm_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (stream >= 0)
            close(stream);
        if (mem)
            munmap(mem, image_size);
        if (image >= 0)
            close(image);
        close_klv_device();
    }

    void start_vm_process()
    {
        vm_pid = fork();
        if (vm_pid == 0) {
            if (makevmproc(task) != 0)
                _exit(10);
            int r = start_vm(BOOT, BOOT, SYNC_VM_INIT, 0);
            _exit(r == -1 && errno == ESRCH ? 0 : 20);
        }
        ASSERT_GT(vm_pid, 0);
        ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
        ASSERT_EQ(dossvr_ready(), 0);
    }

    std::uint16_t value() const { return __atomic_load_n(reinterpret_cast<std::uint16_t*>(mem + VALUE), __ATOMIC_ACQUIRE); }
    std::uint32_t calls() const { return __atomic_load_n(reinterpret_cast<std::uint32_t*>(mem + CALLS), __ATOMIC_ACQUIRE); }
    void clear_value() { __atomic_store_n(reinterpret_cast<std::uint16_t*>(mem + VALUE), 0, __ATOMIC_RELEASE); }

    // Bounded waits on the shared image.
    bool value_becomes(std::uint16_t v) const
    {
        for (int i = 0; i < max_polls && value() != v; ++i)
            poll(nullptr, 0, 2);
        return value() == v;
    }
    // Until the guest has called the routine `n` times in all (the count
    // is the guest's own progress, not the time passing).
    bool calls_pass(std::uint32_t n) const
    {
        for (int i = 0; i < max_polls && calls() < n; ++i)
            poll(nullptr, 0, 2);
        return calls() >= n;
    }

    // The server's copy of another routine over ROUTINE, behind klvd's back.
    void overwrite_routine(std::uint32_t from) { std::memcpy(mem + ROUTINE, mem + from, ROUTINE_LEN); }

    // The server's message with the range it wrote (no data part).
    int send_written(std::uint32_t addr, std::uint32_t len)
    {
        struct [[gnu::packed]] {
            dlnk_written_hdr h;
            dlnk_range r;
        } w{{static_cast<std::uint8_t>(DLNK_CTL_WRITTEN), 0, 1}, {addr, len}};
        strbuf ctl{0, sizeof w, reinterpret_cast<char*>(&w)};
        return dev_putmsg(stream, &ctl, nullptr, 0) == 0 ? 0 : errno;
    }

    klvd_instance k;
    int task = -1, image = -1, stream = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1;
};

// The old translated routine runs on until the server names the range it
// rewrote; then the new routine runs.
TEST_F(StaleCode, RewrittenRoutineRunsOnceTheRangeIsSent)
{
    overwrite_routine(STORES_2222);
    clear_value();
    ASSERT_TRUE(calls_pass(calls() + calls_seen_stale)) << "the guest loops";
    EXPECT_EQ(value(), 0x1111) << "without the message the guest ran the new code: the stale-code test "
                                  "no longer shows that the message is needed";

    clear_value();
    ASSERT_EQ(send_written(ROUTINE, ROUTINE_LEN), 0);
    EXPECT_TRUE(value_becomes(0x2222)) << "value " << std::hex << value() << "\n" << k.console();
    EXPECT_TRUE(calls_pass(calls() + 1000)) << "the guest goes on looping";
    EXPECT_EQ(value(), 0x2222);
}

// klvd's own write into the guest (a packet reply into the buffer the
// packet came from) drops the code there: the routine doubles as the packet,
// and the reply is a routine storing another value.
TEST_F(StaleCode, ReplyWrittenOverRunningCodeRuns)
{
    std::atomic<long> status{-1};
    int harness = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
    ASSERT_GE(harness, 0);
    std::thread guest([&] {
        dlnk_test_req t{static_cast<std::uint32_t>(task), io_base, DLNK_T_OUT_PACKET, ROUTINE, 0};
        status = dev_ioctl(harness, DLNK_TEST, &t) < 0 ? -errno : static_cast<long>(t.result);
    });
    char packet[DLNK_MAX_PACKET];
    strbuf data{sizeof packet, 0, packet};
    int flags = 0;
    int rc = dev_getmsg(stream, nullptr, &data, &flags);
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    ASSERT_EQ(data.len, static_cast<int>(ROUTINE_LEN));
    EXPECT_EQ(std::memcmp(packet, mem + ROUTINE, ROUTINE_LEN), 0) << "the packet is the routine";

    std::vector<char> reply(mem + STORES_3333, mem + STORES_3333 + ROUTINE_LEN);
    strbuf rd{0, static_cast<int>(reply.size()), reply.data()};
    clear_value();
    ASSERT_EQ(dev_putmsg(stream, nullptr, &rd, 0), 0) << std::strerror(errno);
    guest.join();
    close(harness);
    EXPECT_EQ(status.load(), DLNK_ST_DONE);
    EXPECT_EQ(std::memcmp(mem + ROUTINE, mem + STORES_3333, ROUTINE_LEN), 0) << "the reply is in the guest";
    EXPECT_TRUE(value_becomes(0x3333)) << "value " << std::hex << value() << "\n" << k.console();
}

} // namespace
