// Sessions of real processes against a running klvd: node numbers, the
// start sequence, the VM exit on SIGKILL, other users, interrupted calls.
#include "host/pidfd.h"
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/devnode/klvd_proto.h"
#include "kelvo/klvcall.h"
#include "kelvo/signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Each test runs against a klvd of its own, and a klvd that cannot start skips the test instead of
// failing it. TearDown closes the process-wide device descriptor, so that the next test does not
// inherit an open session.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!k.start({"--verbose", "--cpu", "null"}, &why))
            GTEST_SKIP() << why;
    }
    void TearDown() override { close_klv_device(); }
    klvd_instance k;
};

// A pipe may deliver fewer bytes than asked for, so the loop goes on until all n have arrived. A
// signal only repeats the read; end of file or an error before the last byte gives false, and n of
// 0 succeeds without reading.
bool read_full(int fd, void* buf, std::size_t n)
{
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// An int is far below PIPE_BUF, so the writes of several children to one pipe arrive whole and
// never interleave.
void write_int(int fd, int v)
{
    ssize_t n = write(fd, &v, sizeof v);
    (void)n;
}

// Call 17 takes the caller's controlling terminal away.
TEST_F(SessionTest, FreeCttyDropsTheControllingTerminal)
{
    int master = -1;
    // The child of forkpty leads a new session with the pty as its controlling terminal, whatever
    // terminal the test itself was started from.
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // /dev/tty opens only for a process that has a controlling terminal. This first open
        // proves there is one to lose; the ENXIO after the call then proves that it went.
        int had = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (had < 0)
            _exit(2);
        close(had);
        if (open_klv_device() < 0 || free_ctty() != 0)
            _exit(3);
        int still = open("/dev/tty", O_RDWR | O_CLOEXEC);
        _exit(still < 0 && errno == ENXIO ? 0 : 4);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // The master stays open until the child has ended: closing it earlier would hang up the
    // terminal, and the SIGHUP could kill the child before it reports.
    close(master);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "2: no terminal at first, 3: the call failed, 4: the terminal stayed";
}

TEST_F(SessionTest, ConcurrentOpenersGetConsecutiveNodes)
{
    // Nothing is written to the go pipe. The children block reading it until the parent closes the
    // last write end, and the end of file releases all three at once.
    int results[2], go[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[3];
    for (pid_t& kid : kids) {
        kid = fork();
        if (kid == 0) {
            // A child that kept its own copy of the write end would never see the end of file it
            // waits for.
            close(go[1]);
            int fd = open_klv_device();
            // A failed open is reported as its negative errno less 1000: -ENOENT, which is -2,
            // arrives as -1002 and cannot be taken for a node number.
            write_int(results[1], fd >= 0 ? vm86_query() : fd - 1000);
            char c;
            ssize_t n = read(go[0], &c, 1);   // hold the node until the parent has looked
            (void)n;
            _exit(0);
        }
    }
    // The children report in any order, so the numbers are compared as a set. Two children with
    // the same number would leave fewer than three members and fail the comparison.
    std::set<int> ids;
    for (int i = 0; i < 3; ++i) {
        int id = -1;
        ASSERT_TRUE(read_full(results[0], &id, sizeof id));
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2}));
    // The children still hold their nodes here, so an exclusive open of one of them has to fail
    // with EBUSY. This must come before go[1] is closed.
    int busy = dev_open("/dev/klvsys/klv129", O_RDWR | O_EXCL);
    EXPECT_EQ(busy, -1);
    EXPECT_EQ(errno, EBUSY);
    close(go[1]);
    for (pid_t kid : kids)
        waitpid(kid, nullptr, 0);
}

TEST_F(SessionTest, OpenStopsAtFirstUninstalledNode)
{
    std::string why;
    klvd_instance small;
    k.stop();
    // With two sessions only the numbers 0 and 1 exist. This one process takes both, the query
    // then answers for the later open, and the third open has to report the absent node as
    // -ENOENT.
    ASSERT_TRUE(small.start({"--sessions", "2"}, &why)) << why;
    int a = open_klv_device();
    ASSERT_GE(a, 0);
    int b = open_klv_device();
    ASSERT_GE(b, 0);
    EXPECT_EQ(vm86_query(), 1);
    EXPECT_EQ(open_klv_device(), -ENOENT);
    dev_close(a);
    dev_close(b);
}

// The memory image the launcher would make.
int make_image(std::uint32_t size)
{
    // A new memfd is empty; ftruncate gives it its size, filled with zeros. The caller owns the
    // descriptor, and -1 means that none was left open.
    int fd = memfd_create("memimg", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The test process plays the server and its forked child the VM process. The order matters: open
// the node, register the server, hand over the memory image, then let the child bind itself to the
// task and start the VM.
TEST_F(SessionTest, ScriptedSessionAndVmExitOnKill)
{
    int fd = open_klv_device();
    ASSERT_GE(fd, 0);
    int task = vm86_query();
    ASSERT_EQ(task, 0);
    ASSERT_EQ(makevmsvr(0, task, 1), 0);
    int image = make_image(0x110000);
    ASSERT_GE(image, 0);
    // Word 0 carries the image's descriptor, word 1 the node's and word 16 the size in bytes, here
    // 0x110000, which is 1 MB plus 64 KB and equals the size of the file.
    std::uint32_t layout[17] = {};
    layout[0] = static_cast<std::uint32_t>(image);
    layout[1] = static_cast<std::uint32_t>(fd);
    layout[2] = 0x100000;
    layout[16] = 0x110000;
    ASSERT_EQ(map_memimg(layout), 0);
    // A shared mapping of the same file lets the test see what the driver writes into guest
    // memory.
    void* mem = mmap(nullptr, 0x110000, PROT_READ | PROT_WRITE, MAP_SHARED, image, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* guest = static_cast<std::uint8_t*>(mem);
    // Starting with 0xF0 and expecting 0xF2 later shows that the start sets bit 1 and keeps the
    // bits already there.
    guest[0x410] = 0xF0;

    int status[2];
    ASSERT_EQ(pipe(status), 0);
    pid_t child = fork();
    if (child == 0) {
        // Same node, another process: the driver sees this caller, not the server.
        if (vm86_query() != -1 || errno != EPERM)
            _exit(9);
        if (makevmproc(task) != 0 || vm86_query() != task)
            _exit(10);
        // With 0 as its second argument the start is refused with EACCES, and the refusal must
        // leave the child able to make the real start below.
        if (start_vm(0x30000100, 0, 1, 0) != -1 || errno != EACCES)
            _exit(11);
        // The report has to go out before the start, because that call does not return while the
        // VM lives.
        write_int(status[1], 1);
        start_vm(0x30000100, 0xF000FFF0, 1, 0);   // parks until the VM ends
        _exit(12);
    }
    // The pidfd becomes readable when the child exits and does not reap it, so the test can look
    // at the driver while the child is still a zombie.
    int pidfd = host::pidfd_open(child);
    ASSERT_GE(pidfd, 0);
    int step = 0;
    ASSERT_TRUE(read_full(status[0], &step, sizeof step));

    // A waiter for a bit nobody sets: it must be answered when the VM goes.
    std::atomic<int> waiter_result{0};
    // Success is stored as 1000 plus the word and failure as the negative errno, so neither can be
    // mistaken for the other or for the initial 0. errno belongs to the thread and has to be read
    // here.
    std::thread waiter([&] {
        int r = waitsync(task, SYNC_INIT_FAILED);
        waiter_result = r >= 0 ? 1000 + r : -errno;
    });

    int word = waitsync(task, SYNC_VM_INIT);
    EXPECT_EQ(word & SYNC_VM_INIT, SYNC_VM_INIT);
    EXPECT_EQ(readsync(task) & SYNC_VM_INIT, SYNC_VM_INIT);
    EXPECT_EQ(guest[0x410], 0xF2) << "FPU bit of the equipment byte";
    EXPECT_EQ(dossvr_ready(), 0);

    kill(child, SIGKILL);
    pollfd p{pidfd, POLLIN, 0};
    // From here to waitpid the child is dead but not reaped, so the VM's exit is shown to follow
    // the death of the process and not its reaping.
    ASSERT_EQ(poll(&p, 1, -1), 1);
    // The join returns only if the driver wakes the sleeping waiter; the result may be read after
    // it.
    waiter.join();
    EXPECT_EQ(waiter_result.load(), -ESRCH);
    EXPECT_TRUE(k.wait_console("klv: VM 0 exit"));
    EXPECT_EQ(dossvr_ready(), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(waitsync(task, SYNC_XSCREEN), -1);
    EXPECT_EQ(errno, ESRCH);
    int st;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(klvd_instance::count(k.console(), "klv: VM 0 record freed"), 0) << "the parent still holds the node";

    // The child's copy of the node went with the child, so this close is the last one and has to
    // free the record. The exit line must still be there only once afterwards.
    close_klv_device();
    EXPECT_EQ(klv_device_fd(), -1) << "the closed descriptor is forgotten";
    EXPECT_EQ(vm86_query(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed"));
    EXPECT_EQ(klvd_instance::count(k.console(), "klv: VM 0 exit"), 1);
    munmap(mem, 0x110000);
    close(image);
    close(pidfd);
}

TEST_F(SessionTest, AnotherUserCannotTouchTheSession)
{
    int fd = open_klv_device();
    ASSERT_GE(fd, 0);
    int task = vm86_query();
    int rc = in_child([task] {
        // Groups and group ids change before the user id, since giving up root's user id also
        // gives up the right to change the others. The code 90 marks a failed setup, apart from
        // the refusals numbered 1 to 8.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return 90;
        // The inherited session node: binding to another user's VM is refused.
        if (makevmproc(task) != -1 || errno != EPERM)
            return 1;
        if (makevmsvr(0, task, 0) != -1 || errno != EPERM)
            return 2;
        if (dev_open("/dev/klvsys/klv129", O_RDWR) != -1 || errno != EPERM)
            return 3;
        // The calls above ran on the node inherited from root. From here on the child uses one it
        // opened under its own ids, and naming the other user's task must still give EPERM.
        close_klv_device();
        if (open_klv_generic() < 0)
            return 4;
        if (setsync(task, 1) != -1 || errno != EPERM)
            return 5;
        if (readsync(task) != -1 || errno != EPERM)
            return 6;
        if (waitsync(task, 1) != -1 || errno != EPERM)
            return 7;
        if (devinfo_done(task, 5) != -1 || errno != EPERM)
            return 8;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Read back by the owner, the word shows that the refused setsync and devinfo_done had no
    // effect, beyond returning an error.
    EXPECT_EQ(readsync(task), 0) << "nothing was set";
}

std::atomic<int> signals_seen{0};
int retry_pipe = -1;
// The handler does no more than an atomic increment, which may run at any point of the interrupted
// code.
void on_usr1(int) { signals_seen.fetch_add(1); }
void deferred_work()
{
    char c = 'r';
    ssize_t n = write(retry_pipe, &c, 1);
    (void)n;
}

// SIGUSR1 caught (with `restart`, calls it interrupts restart), and the
// driver call's retry hook writing on `pipe_fd` each time it runs.
void retry_on_usr1(int pipe_fd, bool restart)
{
    // The pipe is set before the handler and the hook are installed, because the hook writes to it
    // as soon as a call is retried.
    retry_pipe = pipe_fd;
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    klv_set_retry_hook(deferred_work);
}

// The child sleeps in waitsync while the parent signals it, and the bit is set only after a retry
// was seen. A good result can then come only from the call that was issued again.
void interrupted_wait(klvd_instance& k, bool restart)
{
    int fd = open_klv_device();
    ASSERT_GE(fd, 0);
    int task = vm86_query();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        retry_on_usr1(p[1], restart);
        // This byte tells the parent that the handler is installed. A SIGUSR1 sent before that
        // would end the child, which is the signal's default action.
        char h = 'h';
        ssize_t n = write(p[1], &h, 1);
        (void)n;
        int r = waitsync(task, SYNC_XSCREEN);
        _exit(r >= 0 && (r & SYNC_XSCREEN) && signals_seen.load() > 0 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies gives end of file, and the reads below
    // fail instead of blocking.
    close(p[1]);
    // Signal until the child reports a retry of its interrupted call.
    int sig = kelvo::host_signal("SIGUSR1");
    char h = 0;
    ASSERT_EQ(read(p[0], &h, 1), 1);
    pollfd pf{p[0], POLLIN, 0};
    // One signal may land before the child has entered the call, so it is repeated, up to 1000
    // times with 10 ms between, about ten seconds in all.
    for (int i = 0; i < 1000; ++i) {
        kill(child, sig);
        if (poll(&pf, 1, 10) == 1)
            break;
    }
    char c = 0;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
    EXPECT_EQ(setsync(task, SYNC_XSCREEN), 0);
    int st;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(p[0]);
    (void)k;
}

TEST_F(SessionTest, InterruptedWaitIsRetried) { interrupted_wait(k, false); }
TEST_F(SessionTest, InterruptedWaitIsRetriedUnderSaRestart) { interrupted_wait(k, true); }

TEST_F(SessionTest, InterruptedStartIsIssuedAgain)
{
    int fd = open_klv_device();
    ASSERT_GE(fd, 0);
    int task = vm86_query();
    ASSERT_EQ(makevmsvr(0, task, 0), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        retry_on_usr1(p[1], false);
        if (makevmproc(task) != 0)
            _exit(10);
        char h = 'h';
        ssize_t n = write(p[1], &h, 1);
        (void)n;
        // The start is not expected to return at all: the test wants the child ended by SIGKILL,
        // so either exit code below makes it fail.
        start_vm(0, 0xF000FFF0, SYNC_VM_INIT, 0);
        _exit(errno == ESRCH ? 0 : 11);
    }
    close(p[1]);
    int sig = kelvo::host_signal("SIGUSR1");
    char h = 0;
    ASSERT_EQ(read(p[0], &h, 1), 1);
    // The bit waited for is the one the start call passes, so the signals begin only when that
    // call is under way and do not hit the binding before it.
    ASSERT_GT(waitsync(task, SYNC_VM_INIT), 0);
    pollfd pf{p[0], POLLIN, 0};
    for (int i = 0; i < 1000; ++i) {
        kill(child, sig);
        if (poll(&pf, 1, 10) == 1)
            break;
    }
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    // A ready answer after the retry shows that the interruption did not end the VM.
    EXPECT_EQ(dossvr_ready(), 0);
    // The re-issued start call went on to the back end, where it stays.
    EXPECT_TRUE(k.wait_console("klv: VM 0 started"));
    kill(child, SIGKILL);
    int st;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st)) << "the start call returned";
    EXPECT_TRUE(k.wait_console("klv: VM 0 exit"));
    close(p[0]);
}

} // namespace

namespace {

// Whether klvd maps a file named `name`.
bool klvd_maps(pid_t klvd, const std::string& name)
{
    // A memfd shows up in the maps under its name with a prefix and a suffix, hence the substring
    // search. An unreadable file also gives false, so a caller that expects false needs a positive
    // check as well.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(klvd) + "/maps").c_str(), "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        found = found || std::strstr(line, name.c_str()) != nullptr;
    std::fclose(f);
    return found;
}

// Call 48 refuses an image klvd cannot map, maps nothing of it and keeps no
// descriptor; a bad layout address is EFAULT in the caller, as for every call.
TEST_F(SessionTest, MemoryImageCallRefusesWhatItCannotMap)
{
    ASSERT_GE(open_klv_device(), 0);
    ASSERT_EQ(makevmsvr(0, vm86_query(), 1), 0);
    struct refused {
        const char* what;
        int fd;
        std::uint32_t size;
        int err;
    };
    int small = memfd_create("memimg-small", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(small, 0x100000), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const refused cases[] = {
        {"4 GB - 1 over a 1 MB file", small, 0xFFFFFFFFu, EINVAL},
        {"2 MB over a 1 MB file", small, 0x200000, EINVAL},
        {"size 0", small, 0, EINVAL},
        {"a pipe", pipe_fds[0], 0x100000, EINVAL},
        {"no descriptor", -1, 0x100000, EBADF},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t layout[17] = {};
        layout[0] = static_cast<std::uint32_t>(c.fd);
        layout[1] = static_cast<std::uint32_t>(-1);
        layout[16] = c.size;
        // Clearing errno keeps the value left by the previous case from passing for this one's.
        errno = 0;
        EXPECT_EQ(map_memimg(layout), -1);
        EXPECT_EQ(errno, c.err) << std::strerror(errno);
        EXPECT_FALSE(klvd_maps(k.pid, "memimg-small")) << "nothing mapped";
    }
    // The address 16 lies in the unmapped first page. If the call touched it directly the process
    // would die, so a child takes the risk.
    int st = in_child([] {
        errno = 0;
        return map_memimg(reinterpret_cast<void*>(16)) == -1 && errno == EFAULT ? 0 : 1;
    });
    EXPECT_EQ(st, 0) << "a bad address: EFAULT (-1: the caller died)";

    // The same file with its true size is accepted. This shows that the cases above failed for the
    // reason given, and that klvd_maps can find the name at all.
    std::uint32_t layout[17] = {};
    layout[0] = static_cast<std::uint32_t>(small);
    layout[1] = static_cast<std::uint32_t>(-1);
    layout[16] = 0x100000;
    EXPECT_EQ(map_memimg(layout), 0) << std::strerror(errno);
    EXPECT_TRUE(klvd_maps(k.pid, "memimg-small")) << "a good image is mapped";
    close(small);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

} // namespace

namespace {

// The count comes from the Threads line of the process's status file; -1 means that the file could
// not be opened or has no such line.
int klvd_threads(pid_t klvd)
{
    std::FILE* f = std::fopen(("/proc/" + std::to_string(klvd) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1)
            break;
    std::fclose(f);
    return n;
}

// One request carrying `reply_fd` as its reply channel, sent raw on `node`.
bool send_raw_request(int node, int reply_fd, std::uint32_t seq)
{
    klvd::request q{};
    q.magic = klvd::magic;
    q.version = klvd::version;
    q.op = klvd::op_ioctl;
    q.seq = seq;
    iovec iov{&q, sizeof q};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The buffer needs the alignment of cmsghdr. CMSG_SPACE counts the padding after the
    // descriptor and sizes the buffer, while CMSG_LEN leaves it out and goes into the header.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &reply_fd, sizeof reply_fd);
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would otherwise end the
    // process.
    while ((n = sendmsg(node, &mh, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof q);
}

// A local user sends 1,100 requests on one connection, all with one stream
// reply channel it never reads: while they are pending, another user's call
// is answered, and klvd's threads stay bounded.
TEST_F(SessionTest, ACallerThatNeverReadsItsRepliesFreezesNobody)
{
    int sent[2], hold[2];
    ASSERT_EQ(pipe(sent), 0);
    ASSERT_EQ(pipe(hold), 0);
    const std::string sock = k.socket;
    pid_t hostile = fork();
    ASSERT_GE(hostile, 0);
    if (hostile == 0) {
        close(sent[0]);
        close(hold[1]);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        // A SOCK_SEQPACKET socket keeps message boundaries, so each sendmsg is one request.
        int node = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
        if (connect(node, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            _exit(3);
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0)
            _exit(4);
        for (std::uint32_t i = 0; i < 1100; ++i)
            if (!send_raw_request(node, sp[0], i))
                _exit(5);
        char c = 's';
        (void)!write(sent[1], &c, 1);
        (void)!read(hold[0], &c, 1);  // never reads sp[1]; holds everything until told
        _exit(0);
    }
    close(sent[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(sent[0], &c, 1), 1) << "the hostile caller could not send its requests";
    // Another user (this test, as root) is answered.
    ASSERT_GE(open_klv_device(), 0) << std::strerror(errno);
    EXPECT_EQ(vm86_query(), 0) << std::strerror(errno);
    int threads = klvd_threads(k.pid);
    EXPECT_GT(threads, 0);
    // A thread for each of the 1,100 pending requests would go far past this limit.
    EXPECT_LE(threads, 300) << "threads bounded by the per-user cap";
    // Closing the pipe is the child's signal to exit; it must come after the thread count, which
    // is only telling while the requests are pending.
    close(hold[1]);
    int st = 0;
    ASSERT_EQ(waitpid(hostile, &st, 0), hostile);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    close(sent[0]);
}

} // namespace

namespace {

// Requests that sleep in the driver are capped per connection: past 64 on
// one node the next is answered EAGAIN at once, and the others sleep on.
TEST_F(SessionTest, RequestsInProgressAreCappedPerConnection)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        if (open_klv_device() < 0)
            _exit(2);
        int task = vm86_query();
        if (makevmsvr(0, task, 1) != 0)
            _exit(3);
        // Each waits for a VM that never starts.
        std::vector<std::thread> waiters;
        for (int i = 0; i < 70; ++i)
            waiters.emplace_back([task, fd = report[1]] {
                int r = waitsync(task, SYNC_VM_INIT);
                char c = r == -1 && errno == EAGAIN ? 'a' : 'x';
                (void)!write(fd, &c, 1);
            });
        // 64 of the threads never finish, so joining would block, and destroying a joinable
        // std::thread would terminate the process.
        for (auto& w : waiters)
            w.detach();
        for (;;)
            pause();
    }
    close(report[1]);
    int again = 0;
    char c;
    // The loop stops at 70 - 64 = 6 answers: a seventh read would block, as the living child holds
    // the write end. A child that exits early gives end of file and a count that is too low.
    while (again < 6 && read(report[0], &c, 1) == 1) {
        EXPECT_EQ(c, 'a') << "only the requests past the cap come back";
        ++again;
    }
    EXPECT_EQ(again, 6) << "70 requests on one node, 64 in progress";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
}

} // namespace
