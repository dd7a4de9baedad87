// The relay as a process of its own on its bound stream, with the memory
// image inherited: the program-level guest writes the block, lists and
// buffers into the image, rings the doorbell at base + 1 and reads the
// responses at base + 4; the relay's sockets are reached through loopback
// sockets of the test's own.
#include "bridge/tests/guest_session.h"
#include "netrelay/tests/guest_calls.h"
#include "kelvo/paths.h"
#include "kelvo/signals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace wsguest;

namespace {

constexpr std::uint16_t io = 0x6A0;
constexpr std::uint8_t irq = 5;
// The block sits below 0xA000, the address that the fixture hands to its guest library beside it.
// HowItEnds passes another block address to start() to see it refused.
constexpr std::uint32_t block_at = 0x9000;

// Packs a response as the tests read it from base + 4: code in bits 0 to 7, arg in bits 8 to 15,
// value in bits 16 to 31. With value 5, the upper half is 0x00050000. Both fields are widened
// before the shift, so that a large value cannot run into the sign bit of an int.
std::uint32_t response(std::uint8_t code, std::uint8_t arg = 0, std::uint16_t value = 0)
{
    return code | (std::uint32_t{arg} << 8) | (std::uint32_t{value} << 16);
}

// Runs the relay as a child process against a klvd of the test's own. start() forks and execs it,
// started() takes its first response, and call() then does one command at a time through the
// shared image. Responses form one ordered queue, so a test has to take each expected event before
// its next call(), which accepts nothing but the ACK. status() reaps the relay, and TearDown kills
// one that is still running.
class Relay : public ::testing::Test {
protected:
    harness::guest_session s;
    // Built without memory, because the image exists only once the session has started; SetUp
    // fills in the pointer after that.
    library g{nullptr, harness::image_size, block_at, 0xA000};
    // A value of -1 means there is no child to reap. TearDown depends on this: kill(-1, ...) would
    // signal every process the test may signal.
    pid_t relay = -1;
    // Set once the ptrace seize has succeeded. It tells status() that the relay is held at its
    // exit stop and has to be continued before its end can be awaited.
    bool traced = false;
    std::string log_path;

    void SetUp() override
    {
        // A skip in SetUp leaves out the test body, but TearDown still runs, and finds relay at
        // -1.
        if (geteuid() != 0)
            GTEST_SKIP() << "klvd and its test entry need root";
        // The relay is a program of its own: it reaches the driver host at
        // the fixed socket path, which the test's klvd serves in this test's
        // mount namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kelvo-relay-run", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/klvd", 0755) != 0)
            GTEST_SKIP() << "no private mount namespace for the fixed klvd socket path: " << std::strerror(errno);
        // Has to be set before the session starts, so that klvd serves the path that the relay, a
        // separate program, will look for.
        s.k.fixed_socket = kelvo::builtin_paths().klvd_socket;
        std::string why;
        ASSERT_TRUE(s.start(BRIDGE_TEST_NLSPATH, &why)) << why;
        g.mem = s.mem;
        log_path = s.k.dir + "/wsock.log";
    }
    void TearDown() override
    {
        if (relay > 0) {
            // SIGKILL also ends a relay that a failed assertion left stopped by SIGSTOP or still
            // waiting at the pipe in start(); waitpid then removes the zombie.
            kill(relay, SIGKILL);
            waitpid(relay, nullptr, 0);
        }
    }

    // Starts the relay with the server's nine arguments. `hold` fills the
    // descriptors below `hold` first (0: none); `trace` stops it at its exit,
    // before its stream closes, so that what it sent last can be read.
    void start(std::uint32_t block = block_at, std::uint16_t base = io, int hold = 0, bool trace = false,
               const char* log = nullptr)
    {
        // The pipe holds the child before its exec until the parent has finished attaching to it.
        // Close-on-exec keeps both ends out of the relay.
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        relay = fork();
        ASSERT_GE(relay, 0);
        if (relay == 0) {
            char c;
            // Blocks until the parent writes its byte. 120 here and 127 after a failed exec are
            // distinct from the 0 and 2 that the tests expect of the relay itself.
            if (read(go[0], &c, 1) != 1)
                _exit(120);
            if (trace) {
                // The leak checker cannot run in a traced process.
                const char* asan = getenv("ASAN_OPTIONS");
                // Appended to what is already there, so that options given to the test run still
                // hold: "a=1" becomes "a=1:detect_leaks=0". This happens after the fork, so the
                // test's own environment is unchanged.
                setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
            }
            // The variable is removed when no log is asked for; otherwise a value from the test's
            // environment would reach the relay.
            if (log)
                setenv("WSOCK_LOG", log, 1);
            else
                unsetenv("WSOCK_LOG");
            close(go[0]);
            if (hold) {
                // Every descriptor below `hold` open across the exec, none above.
                int nul0 = open("/dev/null", O_RDONLY);
                // The source descriptor is moved to 900 or above so that it takes none of the low
                // numbers, and it is close-on-exec so that the relay does not inherit it. The
                // copies made by dup2 do not carry that flag and stay open across the exec.
                int nul = fcntl(nul0, F_DUPFD_CLOEXEC, 900);
                close(nul0);
                for (int fd = 3; fd < hold; ++fd)
                    if (fd != s.image)
                        dup2(nul, fd);
                for (int fd = hold; fd < 1024; ++fd)
                    if (fd != s.image && fd != nul)
                        close(fd);
            }
            // The strings have to live until execv, because argv points into them. The relay gets
            // the image as an inherited descriptor number together with its size, and the block as
            // an address inside it.
            std::string a[9] = {std::to_string(s.task), std::to_string(irq), std::to_string(base), "0",
                                std::to_string(s.image), "0", std::to_string(harness::image_size),
                                std::to_string(block), "0"};
            std::vector<char*> argv{const_cast<char*>(NETRELAY_PATH)};
            for (auto& x : a)
                argv.push_back(x.data());
            argv.push_back(nullptr);
            execv(NETRELAY_PATH, argv.data());
            _exit(127);
        }
        close(go[0]);
        if (trace) {
            // Seizing attaches without stopping the child, and it is done while the child still
            // waits at the pipe, so the exit cannot come before the option is set. The exit event
            // is reported while the process still has its descriptors open, which keeps its stream
            // and the queued responses readable.
            ASSERT_EQ(ptrace(PTRACE_SEIZE, relay, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)), 0)
                << std::strerror(errno);
            traced = true;
        }
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
    }
    // Waits for the traced relay to reach its exit.
    void wait_exit_stop()
    {
        for (;;) {
            int st;
            ASSERT_EQ(waitpid(relay, &st, 0), relay);
            ASSERT_TRUE(WIFSTOPPED(st)) << "the relay ended before its exit stop";
            // A ptrace event stop carries the event number above the signal. With SIGTRAP 5 and
            // PTRACE_EVENT_EXIT 6, the status shifted right by 8 is 0x605; a plain SIGTRAP stop
            // gives 0x005 and does not match.
            if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
                return;
            int sig = WSTOPSIG(st);
            // Any other stop is passed over by continuing with the signal that caused it, as the
            // relay would otherwise lose it. SIGTRAP is replaced by 0, since its default action
            // would kill the relay.
            ptrace(PTRACE_CONT, relay, nullptr, reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
        }
    }
    // The relay's exit status (past its exit stop when traced).
    int status()
    {
        int st;
        // When traced, wait_exit_stop() must have run first: PTRACE_CONT works only on a stopped
        // process, and the waitpid below would otherwise report the exit stop instead of the end.
        if (traced)
            ptrace(PTRACE_CONT, relay, nullptr, nullptr);
        EXPECT_EQ(waitpid(relay, &st, 0), relay);
        // The pid is reaped and may be reused by the system, so TearDown must no longer signal it.
        relay = -1;
        // An end by signal is mapped to 100 plus its number, so SIGKILL gives 109 and does not
        // pass for status 0 or 2.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }

    long wait_response(std::uint16_t base = io) { return harness::guest(s.harness_fd, s.task, base + 4, DLNK_T_WAIT_RESPONSE); }
    // The next response of a stream known to be bound, or DLNK_NO_RESPONSE
    // once it is gone (also when it went before the wait began).
    long wait_last_response(std::uint16_t base = io)
    {
        return harness::guest(s.harness_fd, s.task, base + 4, DLNK_T_WAIT_RESPONSE, DLNK_T_WAS_BOUND);
    }
    // Used to show that nothing more is queued. That means something only after a served command
    // or at the exit stop, when the relay has had its chance to send.
    long queued(std::uint16_t base = io) { return harness::guest(s.harness_fd, s.task, base + 4, DLNK_T_IN_RESPONSE); }
    // The doorbell is fixed at io + 1, so only a relay started with the default base hears it.
    long ring(std::uint8_t byte) { return harness::guest(s.harness_fd, s.task, io + 1, DLNK_T_OUT_BYTE, byte); }

    // One command: the block written, the doorbell rung, the ACK awaited.
    std::int16_t call(std::uint32_t command, std::initializer_list<arg> params, std::uint32_t result_type = PARM_VAL,
                      std::uint32_t result_edds = 0)
    {
        // The block has to be complete before the doorbell rings, and the result is read only
        // after the ACK. Command 0 is rung as 26, because a doorbell byte of 0 ends the relay; the
        // modulo then keeps the name lookup inside the table.
        g.write_block(command, params, result_type, result_edds);
        EXPECT_EQ(ring(static_cast<std::uint8_t>(command == 0 ? 26 : command)), 0);
        EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_ACK))) << SockFuncNames[command % 26];
        return g.result();
    }
    void started() { ASSERT_EQ(wait_response(), static_cast<long>(response(WSOCK_STARTED))); }

    int udp_bound(std::uint16_t* port)
    {
        // Binding to port 0 lets the kernel pick a free port, which GETSOCKNAME reads back from
        // the image. The descriptor is the relay's own number, usable only in commands and not in
        // the test process.
        int fd = call(WS_SOCKET, {V(AF_INET), V(2), V(0)});
        EXPECT_GE(fd, 0);
        EXPECT_EQ(call(WS_BIND, {V(fd), R(g.addr_in(0)), V(sizeof(sockaddr_in))}), 0);
        std::uint32_t data;
        std::uint32_t a = g.buffer(sizeof(sockaddr_in), &data), l = g.u32(sizeof(sockaddr_in));
        EXPECT_EQ(call(WS_GETSOCKNAME, {V(fd), B(a), B(l)}), 0);
        sockaddr_in sa;
        std::memcpy(&sa, s.mem + data, sizeof sa);
        *port = ntohs(sa.sin_port);
        return fd;
    }
};

// Port 0 leaves the choice to the kernel; callers then read the chosen port with getsockname.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends the text without its terminating zero, so "one" arrives as 3 bytes. A failed assertion
// here returns from this helper only, and the calling test goes on.
void datagram_to(std::uint16_t port, const char* text)
{
    int h = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(port);
    ASSERT_EQ(sendto(h, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(std::strlen(text)));
    close(h);
}

TEST_F(Relay, StartedByTheServerItAnswersOnItsOwnStream)
{
    // The path lies at linear 0x7000, and the packet names it at offset 28 as 0x07000000: segment
    // 0x0700 times 16 plus offset 0.
    std::strcpy(reinterpret_cast<char*>(s.mem + 0x7000), NETRELAY_PATH);
    harness::packet p = harness::packet(DRV_RM, 0)
                            .at<std::int16_t>(20, SWT_DLNK)
                            .at<std::int8_t>(22, irq)
                            .at<std::uint8_t>(23, 9)
                            .at<std::int16_t>(24, io)
                            .at<std::uint32_t>(28, 0x07000000)
                            .at<std::uint32_t>(36, block_at)
                            .at<std::uint32_t>(40, 0)
                            .done();
    ASSERT_EQ(s.send(p), DLNK_ST_DONE);
    ASSERT_EQ(s.mem[harness::PKT + 23], 0) << "started";
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_STARTED)));
    EXPECT_EQ(queued(0x600), static_cast<long>(DLNK_NO_RESPONSE)) << "nothing on the server's stream";
    // Descriptor 0 was not made by SOCKET, so this fails with 10038 and changes nothing, which
    // makes it a cheap proof that the new stream serves commands.
    EXPECT_EQ(call(WS_SETEVENT, {V(0), V(0)}), -1);
    EXPECT_EQ(g.error(), 10038u);
    ASSERT_EQ(ring(0), 0);
    // This relay is not a child of the test, so there is no exit status to collect; its end shows
    // only in the stream going away.
    EXPECT_EQ(wait_last_response(), static_cast<long>(DLNK_NO_RESPONSE)) << "its stream is gone, with no response";
}

TEST_F(Relay, HowItEnds)
{
    // A refused bind (the server holds 0x600): status 2, no response.
    start(block_at, 0x600);
    EXPECT_EQ(status(), 2);
    EXPECT_EQ(queued(0x600), static_cast<long>(DLNK_NO_RESPONSE));

    // A block past the image: response 4, status 2.
    start(harness::image_size - 100, io, 0, true, ("1000:" + log_path).c_str());
    wait_exit_stop();
    // The queue is read while the relay is held at its exit. The second read shows that the fatal
    // response was the only one, and status() then lets the process finish.
    EXPECT_EQ(queued(), static_cast<long>(response(WSOCK_FATAL))) << harness::text_of(log_path);
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE));
    EXPECT_EQ(status(), 2);

    // A count of 0: response 4, status 2.
    start(block_at, io, 0, true);
    started();
    g.write_block(WS_SOCKET, {V(AF_INET), V(2), V(0)}, PARM_VAL, 0, 0);
    // The doorbell is rung directly because call() would wait for an ACK, and a fatal block gets
    // none.
    ASSERT_EQ(ring(WS_SOCKET), 0);
    wait_exit_stop();
    EXPECT_EQ(queued(), static_cast<long>(response(WSOCK_FATAL)));
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE));
    EXPECT_EQ(status(), 2);

    // Doorbell 0: no response.
    start(block_at, io, 0, true);
    started();
    ASSERT_EQ(ring(0), 0);
    wait_exit_stop();
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE));
    EXPECT_EQ(status(), 0);
}

TEST_F(Relay, TheVmsEndEndsIt)
{
    start(block_at, io, 0, false, ("1000:" + log_path).c_str());
    started();
    std::uint16_t port;
    int fd = udp_bound(&port);
    // Waiting in SELECT on a socket that never becomes ready: the VM's end stops it.
    std::vector<std::uint32_t> set(4, 0);
    // The set is four 32-bit words, matching the 128 passed as the descriptor count. Descriptor 37
    // would be bit 5 of word 1.
    set[fd / 32] = 1u << (fd % 32);
    std::uint32_t rs = g.buffer(set.data(), 16);
    g.write_block(WS_SELECT, {V(128), B(rs), V(0), V(0), V(0)});
    ASSERT_EQ(ring(WS_SELECT), 0);
    s.kill_vm();
    // The exit is awaited before the log is read, so the shutdown line has been written by then.
    // The VM's end counts as a normal end, status 0.
    EXPECT_EQ(status(), 0);
    EXPECT_NE(harness::text_of(log_path).find("Shutdown: DOS process exit\n"), std::string::npos)
        << harness::text_of(log_path);
}

TEST_F(Relay, EventsComeOnceAndAfterTheAck)
{
    start();
    started();
    std::uint16_t port;
    int fd = udp_bound(&port);
    ASSERT_EQ(call(WS_SETEVENT, {V(fd), V(WS_EV_READ)}), 0);
    datagram_to(port, "one");
    // An event carries the ready interests in the second byte and the descriptor in the upper
    // half.
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_READ, static_cast<std::uint16_t>(fd))));
    // Still readable, but not re-armed: no event.
    std::uint32_t ndata;
    std::uint32_t n = g.u32(0, &ndata);
    EXPECT_EQ(call(WS_IOCTLSOCKET, {V(fd), V(2), B(n)}), 0);
    EXPECT_EQ(g.read_u32(ndata), 3u) << "FIONREAD";
    // The datagram is still unread and the relay has just served a command, so an interest that
    // stayed armed would have shown up here.
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE));
    // FIONBIO 0 arms all three: readable and writable come as one event.
    std::uint32_t zero = g.u32(0);
    EXPECT_EQ(call(WS_IOCTLSOCKET, {V(fd), V(1), B(zero)}), 0);
    EXPECT_EQ(wait_response(),
              static_cast<long>(response(WSOCK_EVENT, WS_EV_READ | WS_EV_WRITE, static_cast<std::uint16_t>(fd))));

    // With the relay stopped, the socket made readable and a doorbell rung:
    // the ACK comes first, the event after it.
    std::uint32_t rdata;
    std::uint32_t rb = g.buffer(16, &rdata);
    // Draining the 3 bytes of "one" first keeps the next SETEVENT from reporting at once.
    EXPECT_EQ(call(WS_RECV, {V(fd), B(rb), V(16), V(0)}), 3);
    ASSERT_EQ(call(WS_SETEVENT, {V(fd), V(WS_EV_READ)}), 0);
    kill(relay, SIGSTOP);
    int st;
    // Waits until the stop has taken effect. Only then are the datagram and the doorbell both sure
    // to be waiting when the relay continues, which is what makes the order of its answers
    // testable.
    ASSERT_EQ(waitpid(relay, &st, WUNTRACED), relay);
    datagram_to(port, "two");
    g.write_block(WS_IOCTLSOCKET, {V(fd), V(2), B(n)});
    ASSERT_EQ(ring(WS_IOCTLSOCKET), 0);
    kill(relay, SIGCONT);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_ACK)));
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_READ, static_cast<std::uint16_t>(fd))));

    // CLOSESOCKET with armed interests: no event for it afterwards.
    EXPECT_EQ(call(WS_RECV, {V(fd), B(rb), V(16), V(0)}), 3);
    ASSERT_EQ(call(WS_SETEVENT, {V(fd), V(WS_EV_READ)}), 0);
    kill(relay, SIGSTOP);
    ASSERT_EQ(waitpid(relay, &st, WUNTRACED), relay);
    datagram_to(port, "three");
    g.write_block(WS_CLOSESOCKET, {V(fd)});
    ASSERT_EQ(ring(WS_CLOSESOCKET), 0);
    kill(relay, SIGCONT);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_ACK)));
    // The result is read by hand because the doorbell was rung without call().
    EXPECT_EQ(g.result(), 0);
    std::uint16_t other_port;
    // The new socket can receive the number just closed. An event left over from the old one would
    // break an ACK check inside these calls or remain in the queue.
    int other = udp_bound(&other_port);
    EXPECT_EQ(call(WS_SETEVENT, {V(other), V(0)}), 0);
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE)) << "no event for the closed socket";
}

TEST_F(Relay, AfterACommandServedBesideEventsTheEventsComeFirst)
{
    start();
    started();
    std::uint16_t port;
    int fd = udp_bound(&port);
    ASSERT_EQ(call(WS_SETEVENT, {V(fd), V(WS_EV_READ)}), 0);
    // Stopped, the socket made readable and two doorbells rung at once: the
    // first command is served, then the event, and only then the second.
    kill(relay, SIGSTOP);
    int st;
    ASSERT_EQ(waitpid(relay, &st, WUNTRACED), relay);
    datagram_to(port, "ev");
    // This command fails for descriptor 0 but is still acknowledged. One block serves both
    // doorbells, since the relay is stopped and the block does not change between them.
    g.write_block(WS_SETEVENT, {V(0), V(0)});
    ASSERT_EQ(ring(WS_SETEVENT), 0);
    ASSERT_EQ(ring(WS_SETEVENT), 0);
    kill(relay, SIGCONT);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_ACK)));
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_READ, static_cast<std::uint16_t>(fd))));
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_ACK)));
    EXPECT_EQ(call(WS_SETEVENT, {V(fd), V(0)}), 0);
    EXPECT_EQ(queued(), static_cast<long>(DLNK_NO_RESPONSE)) << "the stream is never reported as a socket";
}

TEST_F(Relay, TcpAndUdpThroughLoopbackPeers)
{
    start();
    started();
    // A peer of the test's own listens; the relay's socket connects.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in la = loopback(0);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t ll = sizeof la;
    // Replaces port 0 in la with the port the kernel chose, which the guest's CONNECT needs.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &ll);
    int t = call(WS_SOCKET, {V(AF_INET), V(1), V(0)});
    ASSERT_GE(t, 0);
    // The relay's socket does not block, so CONNECT reports 10035 while the handshake runs; the
    // write event then marks its completion, and accept has a connection to take.
    EXPECT_EQ(call(WS_CONNECT, {V(t), R(g.addr_in(ntohs(la.sin_port))), V(sizeof(sockaddr_in))}), -1);
    EXPECT_EQ(g.error(), 10035u);
    ASSERT_EQ(call(WS_SETEVENT, {V(t), V(WS_EV_WRITE)}), 0);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_WRITE, static_cast<std::uint16_t>(t))))
        << "connected";
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::uint32_t vdata;
    std::uint32_t v = g.u32(0, &vdata), l = g.u32(4);
    EXPECT_EQ(call(WS_GETSOCKOPT, {V(t), V(0xFFFF), V(0x1008), B(v), B(l)}), 0);
    EXPECT_EQ(g.read_u32(vdata), 1u) << "SO_TYPE of a stream socket";

    // SEND in place, RECV gathered into two regions.
    EXPECT_EQ(call(WS_SEND, {V(t), R(g.buffer("ping", 4)), V(4), V(0)}), 4);
    char got[8];
    ASSERT_EQ(recv(peer, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(send(peer, "pong!", 5, 0), 5);
    ASSERT_EQ(call(WS_SETEVENT, {V(t), V(WS_EV_READ)}), 0);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_READ, static_cast<std::uint16_t>(t))));
    std::uint32_t q1 = g.alloc(16), q2 = g.alloc(16);
    std::memset(s.mem + q1, 0x77, 16);
    std::memset(s.mem + q2, 0x77, 16);
    // The 5 bytes of "pong!" are split 3 and 2 over the regions, giving "pon" and "g!". Bytes 1
    // and 5 of the first area and byte 4 of the second border on the regions and must keep their
    // 0x77.
    EXPECT_EQ(call(WS_RECV, {V(t), B(g.edds({{q1 + 2, 3}, {q2 + 2, 2}})), V(5), V(0)}), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.mem + q1 + 2), 3), "pon");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.mem + q2 + 2), 2), "g!");
    EXPECT_EQ(s.mem[q1 + 1], 0x77);
    EXPECT_EQ(s.mem[q1 + 5], 0x77);
    EXPECT_EQ(s.mem[q2 + 4], 0x77);
    close(peer);
    close(lfd);

    // UDP: SENDTO a peer of the test's, RECVFROM its answer.
    std::uint16_t port;
    int u = udp_bound(&port);
    int h = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in ha = loopback(0);
    ASSERT_EQ(bind(h, reinterpret_cast<sockaddr*>(&ha), sizeof ha), 0);
    socklen_t hl = sizeof ha;
    getsockname(h, reinterpret_cast<sockaddr*>(&ha), &hl);
    EXPECT_EQ(call(WS_SENDTO, {V(u), R(g.buffer("dgram", 5)), V(5), V(0), R(g.addr_in(ntohs(ha.sin_port))),
                               V(sizeof(sockaddr_in))}),
              5);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(recvfrom(h, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fl), 5);
    // The sender's port must be the one the guest bound, which shows that SENDTO used that very
    // socket. The answer goes back to this address.
    EXPECT_EQ(ntohs(from.sin_port), port);
    ASSERT_EQ(sendto(h, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
    ASSERT_EQ(call(WS_SETEVENT, {V(u), V(WS_EV_READ)}), 0);
    EXPECT_EQ(wait_response(), static_cast<long>(response(WSOCK_EVENT, WS_EV_READ, static_cast<std::uint16_t>(u))));
    std::uint32_t rdata, adata, ldata;
    std::uint32_t rb = g.buffer(16, &rdata), ab = g.buffer(sizeof(sockaddr_in), &adata),
                  lb = g.u32(sizeof(sockaddr_in), &ldata);
    EXPECT_EQ(call(WS_RECVFROM, {V(u), B(rb), V(16), V(0), B(ab), B(lb)}), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.mem + rdata), 4), "back");
    sockaddr_in src;
    std::memcpy(&src, s.mem + adata, sizeof src);
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(src.sin_port, ha.sin_port);
    close(h);
}

TEST_F(Relay, MalformedBlocksAreAnsweredAndTheNextIsServed)
{
    start();
    started();
    std::uint16_t port;
    int fd = udp_bound(&port);
    // Every refusal goes through call(), which also checks that the relay acknowledged the bad
    // block rather than ending.
    EXPECT_EQ(call(WS_RECV, {V(fd), B(harness::image_size - 4), V(4), V(0)}), -1);
    EXPECT_EQ(g.error(), 10014u) << "an EDDS past the image";
    EXPECT_EQ(call(WS_RECV, {V(fd), B(g.edds({{harness::image_size - 2, 8}})), V(4), V(0)}), -1);
    EXPECT_EQ(g.error(), 10014u) << "a region past the image";
    EXPECT_EQ(call(WS_SEND, {V(fd), R(g.buffer(4)), V(5), V(0)}), -1);
    EXPECT_EQ(g.error(), 10014u) << "a length past its buffer";
    EXPECT_EQ(call(WS_SEND, {V(fd), V(0x1000), V(4), V(0)}), -1);
    EXPECT_EQ(g.error(), 10014u) << "a value for a buffer";
    // None of these numbers came from SOCKET: 0 and 2 are low numbers, 100 is within the accepted
    // range, and 4096 lies beyond it.
    for (std::uint32_t bad : {0u, 2u, 100u, 4096u})
        EXPECT_EQ(call(WS_CLOSESOCKET, {V(bad)}), -1) << bad;
    EXPECT_EQ(g.error(), 10038u);
    EXPECT_EQ(call(WS_SETEVENT, {V(fd), V(0)}), 0) << "still serving";
    EXPECT_EQ(g.error(), 0u);
}

TEST_F(Relay, Descriptor127IsAcceptedAnd128Refused)
{
    // The test holds every descriptor below 126; the relay's stream takes 126.
    start(block_at, io, 126);
    started();
    EXPECT_EQ(call(WS_SOCKET, {V(AF_INET), V(2), V(0)}), 127) << g.error();
    // The next free number is 128, one past the last that is accepted, so the guest gets -1 and
    // 10024.
    EXPECT_EQ(call(WS_SOCKET, {V(AF_INET), V(2), V(0)}), -1);
    EXPECT_EQ(g.error(), 10024u);
}

TEST_F(Relay, SigpwrSwitchesTheLog)
{
    // Started with SIGPWR blocked, as a server's child may be.
    sigset_t pwr, old;
    sigemptyset(&pwr);
    sigaddset(&pwr, kelvo::sig_pwr());
    // The signal mask survives fork and exec, so the relay starts with the signal blocked and has
    // to unblock it itself. The test restores its own mask as soon as the child exists.
    sigprocmask(SIG_BLOCK, &pwr, &old);
    start(block_at, io, 0, false, ("1000:" + log_path).c_str());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    started();
    auto n = [&] {
        // The log is read afresh at each count. A SETEVENT adds one such line while the log is on,
        // and call() has awaited its ACK before the count is taken.
        std::string t = harness::text_of(log_path);
        return klvd_instance::count(t, "SocCall: command 25\n");
    };
    EXPECT_EQ(call(WS_SETEVENT, {V(0), V(0)}), -1);
    EXPECT_EQ(n(), 1);
    // The signal is sent before the next doorbell, so that command must already run with the log
    // off and leave the count at 1.
    kill(relay, kelvo::sig_pwr());
    EXPECT_EQ(call(WS_SETEVENT, {V(0), V(0)}), -1);
    EXPECT_EQ(n(), 1) << "off";
    kill(relay, kelvo::sig_pwr());
    EXPECT_EQ(call(WS_SETEVENT, {V(0), V(0)}), -1);
    EXPECT_EQ(n(), 2) << "on again";
    EXPECT_NE(harness::text_of(log_path).find("Caught signal " + std::to_string(kelvo::sig_pwr())), std::string::npos);
}

} // namespace
