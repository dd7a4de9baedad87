// The guest's side of the packet device end to end: a nasm guest running on
// the qemu back end under a private klvd hands packets to port 0x600, the
// session server bound to its stream answers them, and the test reads what
// the guest got through the shared memory image.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/guest_view.h"
#include "bridge/tests/server_child.h"
#include "fileserver/dxs_dispatch.h"
#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "host/klvd/tests/klvd_fixture.h"
#include "kelvo/klvcall.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t IMAGE_SIZE = 0x110000;
constexpr std::uint32_t RESULTS = 0x500, RM_PKT = 0x8000, RM_PKT2 = 0x8080, BXP_PKT = 0x8100;
constexpr std::uint32_t REPLY1 = 0x9800, REPLY2 = 0x9C00, DRIVES = 0xA000;
constexpr std::uint16_t DONE = 0xD0DE;

bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

std::string text_of(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The server's DXS request 13 echoes its text behind "OK:".
dxs_frame* echo_text(dxs_call& c)
{
    c.reply.res = SUCCESS;
    std::memcpy(c.reply_text.data(), "OK:", 3);
    std::memcpy(c.reply_text.data() + 3, c.text.data(), c.text.size());
    c.reply.t_cnt = static_cast<std::uint16_t>(c.text.size() + 3);
    c.reply.drvNum = c.req.drvNum;
    return &c.reply;
}

// The session's drive table: C: on / and D: on /srv.
const bxp_drive_entry session_drives[] = {{2, 0, "/"}, {3, 0x10, "/srv"}};

int drive_table(int cls, int count, std::uint8_t* buf)
{
    if (cls != DRV_KLVFSD)
        return 0;
    for (int i = 0; i < count && i < 2; ++i)
        std::memcpy(buf + i * sizeof(bxp_drive_entry), &session_drives[i], sizeof(bxp_drive_entry));
    return 2;
}

class GuestPortE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "klvd needs root";
        if (!have_qemu())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        std::string why;
        if (!k.start({"--verbose", "--test-minors"}, &why))
            GTEST_SKIP() << why;
        k.table.nlspath_default = BRIDGE_TEST_NLSPATH;
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(start_vm_process());
        ASSERT_NO_FATAL_FAILURE(start_server());
    }
    void TearDown() override
    {
        for (pid_t* p : {&server_pid, &vm_pid})
            if (*p > 0) {
                kill(*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        if (k.pid > 0) {
            std::string console = k.console();
            EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
            EXPECT_EQ(console.find("runtime error:"), std::string::npos) << console;
        }
        if (mem)
            munmap(mem, IMAGE_SIZE);
        if (image >= 0)
            close(image);
        close_klv_device();
    }

    void open_session()
    {
        guest_image g;
        ASSERT_EQ(open_guest_session(IMAGE_SIZE, BRIDGE_PORT_GUEST, BOOT, 0x1001, &g), "");
        task = g.task;
        image = g.image;
        mem = g.mem;
    }

    // The VM process: call 5, then the start call at 0000:7C00, which runs
    // once the server has declared itself ready.
    void start_vm_process()
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        vm_pid = fork();
        if (vm_pid == 0) {
            close(ready[0]);
            char ok = makevmproc(task) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            if (ok != 'y')
                _exit(10);
            int r = start_vm(BOOT, BOOT, SYNC_VM_INIT, 0);
            _exit(r == -1 && errno == ESRCH ? 0 : 20);
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        ASSERT_EQ(ok, 'y');
    }

    // The session server: binds its stream at 0x600, IRQ 11, and serves.
    void start_server()
    {
        err_path = k.dir + "/dos.err";
        log_path = k.dir + "/dos.log";
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        server_pid = fork();
        if (server_pid == 0) {
            close(p[0]);
            harness::server_child_start(err_path, task, image, IMAGE_SIZE);
            after_dxs_handlers_hook = [] { dxs_set_handler(DXS_H_TIME_DATE, echo_text); };
            bridge_drives.get_BXP_drives = drive_table;
            logFile = std::fopen(log_path.c_str(), "w");
            dbgEnable = BXP_TRACE_FAIL;
            bxp_init(task);
            (void)!write(p[1], "b", 1);
            close(p[1]);
            tovin_server();
        }
        close(p[1]);
        char c = 0;
        ASSERT_EQ(read(p[0], &c, 1), 1) << "the server did not bind its stream: " << text_of(err_path);
        close(p[0]);
    }

    template <typename T>
    T at(std::uint32_t addr) const
    {
        T v;
        std::memcpy(&v, mem + addr, sizeof v);
        return v;
    }
    std::string text(std::uint32_t addr, std::size_t n) const { return {reinterpret_cast<const char*>(mem + addr), n}; }

    // Waits, a bounded number of rounds, until the guest has written its results.
    bool guest_done() const
    {
        for (int i = 0; i < 5000 && at<std::uint16_t>(RESULTS + 6) != DONE; ++i)
            poll(nullptr, 0, 2);
        return at<std::uint16_t>(RESULTS + 6) == DONE;
    }

    int server_end()
    {
        int st = 0;
        waitpid(server_pid, &st, 0);
        server_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }

    klvd_instance k;
    int task = -1, image = -1;
    std::uint8_t* mem = nullptr;
    pid_t vm_pid = -1, server_pid = -1;
    std::string err_path, log_path;
};

TEST_F(GuestPortE2e, GuestPacketsThroughPort0x600AreAnsweredInItsMemory)
{
    ASSERT_TRUE(guest_done()) << "results " << std::hex << at<std::uint32_t>(RESULTS) << "\n" << k.console();

    // The RM echo: served in place, the reply frame at its return address.
    EXPECT_EQ(mem[RESULTS + 0], DLNK_ST_DONE);
    EXPECT_EQ(text(REPLY1 + 64, 7), "OK:ECHO");
    EXPECT_EQ(at<std::uint16_t>(REPLY1 + 32), 7) << "t_cnt";
    EXPECT_EQ(mem[REPLY1 + 57], 3) << "the frame's drive";
    EXPECT_EQ(at<std::uint16_t>(RM_PKT + 2), 36) << "the RM packet goes back as it came";

    // The drive query: the count in the packet, the records in the region.
    EXPECT_EQ(mem[RESULTS + 1], DLNK_ST_DONE);
    EXPECT_EQ(at<std::int16_t>(BXP_PKT + 20), 2);
    EXPECT_EQ(at<std::uint32_t>(BXP_PKT + 4), EV_QUERY_DRVS) << "no failure flag";
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* got = reinterpret_cast<const bxp_drive_entry*>(mem + DRIVES + i * sizeof(bxp_drive_entry));
        EXPECT_EQ(got->drive, session_drives[i].drive) << i;
        EXPECT_EQ(got->flags, session_drives[i].flags) << i;
        EXPECT_STREQ(got->text, session_drives[i].text) << i;
    }

    // A packet address past the image is refused at once; the guest goes on
    // and its next packet is served.
    EXPECT_EQ(mem[RESULTS + 2], DLNK_ST_REFUSED);
    EXPECT_EQ(mem[RESULTS + 3], DLNK_ST_DONE);
    EXPECT_EQ(text(REPLY2 + 64, 8), "OK:AGAIN");
    EXPECT_EQ(mem[REPLY2 + 57], 4);
    EXPECT_EQ(at<std::uint32_t>(RM_PKT2 + 28), 0x09400000u) << "the second RM packet goes back as it came";
    EXPECT_NE(k.console().find("packet at 0x7fff0000 (length 0) refused"), std::string::npos) << k.console();

    // Each answer and the refusal raised IRQ 11, which the guest took (an
    // edge that comes while the last one is still pending counts once).
    EXPECT_GE(at<std::uint16_t>(RESULTS + 4), 1);
    EXPECT_LE(at<std::uint16_t>(RESULTS + 4), 4);

    // Closing the VM ends the server: the session has ended, status 10.
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    vm_pid = -1;
    EXPECT_EQ(server_end(), 10);
    EXPECT_NE(text_of(err_path).find("The DOS session has ended."), std::string::npos) << text_of(err_path);
}

} // namespace
