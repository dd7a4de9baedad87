// The V86 monitor, the I/O monitor and the virtual 8259 and timer in klvd's
// trap path, on the qemu back end: a private klvd with its test module, a
// real server and VM process, and a nasm guest whose results the test reads
// through the shared memory image.
#include "klvd_guest_test.h"

#include "driver/dev/devbind.h"
#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"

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
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t FLAGS_ENTRY = BOOT, PORTS_ENTRY = BOOT + 0x100, INTS_ENTRY = BOOT + 0x200,
                        MASKED_IDLE_ENTRY = BOOT + 0x3C0, HOST_TRAP_ENTRY = BOOT + 0x400,
                        SERVER_WAIT_ENTRY = BOOT + 0x480;
constexpr std::uint32_t FLAGS_OUT = 0x600, PORTS_OUT = 0x700, IN_BUF = 0x780, INTS_OUT = 0x800;
constexpr std::uint32_t BIOS_TICKS = 0x46C;
constexpr std::uint16_t IF = 0x200;

// A session with a VM process running the guest from one of its entries.
class MonitorE2e : public klvd_guest_test {
protected:
    MonitorE2e() : klvd_guest_test(KLVD_MONITOR_GUEST, BOOT, 0x201) {}

    // The VM process: call 5, then `before` (the port table exists now),
    // then the start call at 0000:`ip`.
    template <typename F>
    void start_vm_process(std::uint32_t ip, F before)
    {
        const bool sigill = ignore_sigill, usr1 = catch_sigusr1;
        auto setup = [sigill, usr1] {
            if (sigill)
                signal(SIGILL, SIG_IGN);
            if (usr1) {
                struct sigaction sa {};
                sa.sa_handler = [](int) {};
                sigaction(SIGUSR1, &sa, nullptr);
            }
        };
        start_vm_process_with(setup, ip, before);
    }
    // klvd with `args`, the session and the VM process from `ip` (`before`
    // in its set-up), until the guest has set its done word at `done`.
    template <typename F>
    void run_guest_to(std::vector<std::string> args, std::uint32_t ip, F before, std::uint32_t done)
    {
        ASSERT_NO_FATAL_FAILURE(start_klvd(std::move(args)));
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(start_vm_process(ip, before));
        ASSERT_TRUE(done_at(done)) << k.console();
    }

    bool ignore_sigill = false;  // the VM process ignores SIGILL
    bool catch_sigusr1 = false;   // the VM process has a handler for SIGUSR1
    std::uint32_t flags_ = 0;     // display bits a test keeps set
};

// CLI, STI, PUSHF, POPF, INT 21h and IRET run on the virtual IF as on a 386.
TEST_F(MonitorE2e, FlagInstructionsSeeTheVirtualIf)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, FLAGS_ENTRY, [] {}, FLAGS_OUT + 16));
    struct seen {
        const char* what;
        std::uint32_t at;
        std::uint16_t if_bit;
    };
    const seen table[] = {
        {"PUSHF after CLI", 0, 0},          {"PUSHF after STI", 2, IF},
        {"POPF of an image without IF", 4, 0}, {"POPF of an image with IF", 6, IF},
        {"inside INT 21h", 8, 0},           {"after IRET", 12, IF},
        {"after IRET of an INT with IF off", 14, 0},
    };
    for (const seen& s : table) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(word(FLAGS_OUT + s.at) & IF, s.if_bit);
        EXPECT_EQ(word(FLAGS_OUT + s.at) & 0x2, 0x2) << "bit 1 reads as 1";
    }
    EXPECT_EQ(word(FLAGS_OUT + 10), 0x5678) << "the handler ran through the guest's vector table";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// IN, OUT, REP OUTSB and REP INSB reach the module that claimed the ports
// with the right bytes and counts; a port nobody claimed floats high.
TEST_F(MonitorE2e, PortIoReachesTheModuleThatClaimedThePorts)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, PORTS_ENTRY, [&] { op(KLVT_BIND, 0, 0x300, 0x307); }, PORTS_OUT + 16));

    EXPECT_EQ(mem[PORTS_OUT + 0], KLVT_IN_BASE) << "IN AL,DX";
    EXPECT_EQ(word(PORTS_OUT + 2), 0) << "REP OUTSB counted CX down";
    EXPECT_EQ(word(PORTS_OUT + 6), 0) << "REP INSB counted CX down";
    EXPECT_EQ(word(PORTS_OUT + 8), IN_BUF + 4) << "DI past the bytes";
    EXPECT_EQ(word(PORTS_OUT + 10), IN_BUF + 4) << "REP INSB with CX 0 moved nothing";
    const std::uint8_t in_bytes[] = {KLVT_IN_BASE + 1, KLVT_IN_BASE + 2, KLVT_IN_BASE + 3, KLVT_IN_BASE + 4};
    EXPECT_EQ(std::memcmp(mem + IN_BUF, in_bytes, 4), 0);
    EXPECT_EQ(mem[PORTS_OUT + 12], 0xFF) << "IN from a port nobody claimed";
    EXPECT_EQ(word(PORTS_OUT + 14), 0xFFFF);

    klvt_req log = op(KLVT_LOG);
    struct want {
        std::uint8_t type, size;
        std::uint16_t port;
        std::uint32_t count;
        std::vector<std::uint8_t> bytes;
    };
    const want wanted[] = {
        {0, 1, 0x300, 1, {KLVT_IN_BASE}},
        {1, 1, 0x300, 1, {0x11}},
        {1, 2, 0x301, 1, {0x44, 0x33}},
        {1, 1, 0x301, 5, {'H', 'E', 'L', 'L', 'O'}},
        {0, 1, 0x301, 4, {in_bytes[0], in_bytes[1], in_bytes[2], in_bytes[3]}},
    };
    ASSERT_EQ(log.count, std::size(wanted)) << "CX 0 and the free port never reach the module";
    for (std::size_t i = 0; i < std::size(wanted); ++i) {
        SCOPED_TRACE(i);
        const klvt_event& e = log.events[i];
        EXPECT_EQ(e.type, wanted[i].type);
        EXPECT_EQ(e.size, wanted[i].size);
        EXPECT_EQ(e.port, wanted[i].port);
        EXPECT_EQ(e.count, wanted[i].count);
        EXPECT_EQ(std::vector<std::uint8_t>(e.bytes, e.bytes + wanted[i].bytes.size()), wanted[i].bytes);
    }
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace

namespace {

constexpr std::uint32_t IRQ0_SEEN = INTS_OUT + 0, IRQ5_SEEN = INTS_OUT + 2, WOKEN = INTS_OUT + 4;

// A line the host raises on the virtual 8259 wakes the idling guest and is
// reflected through its vector table, once for each raise; the guest's
// end of interrupt and its mask reach the 8259 through the I/O monitor.
TEST_F(MonitorE2e, HostInterruptWakesTheIdleGuestThroughItsVectorTable)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, INTS_ENTRY, [] {}, INTS_OUT + 6));
    for (std::uint16_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        op(KLVT_RAISE, 5);
        EXPECT_TRUE(guest_reaches([&] { return word(IRQ5_SEEN) == n; })) << word(IRQ5_SEEN) << "\n" << k.console();
        EXPECT_TRUE(guest_reaches([&] { return word(WOKEN) >= n; })) << "the idle request returned";
    }
    op(KLVT_RAISE, 4);  // masked by the guest: never delivered
    op(KLVT_RAISE, 5);
    EXPECT_TRUE(guest_reaches([&] { return word(IRQ5_SEEN) == 4; }));
    EXPECT_EQ(word(IRQ0_SEEN), 0) << "no clock is bound";
    EXPECT_EQ(word(INTS_OUT + 8), 0) << "the line the guest masked was never taken";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// With the clock bound by DINIT, the guest's timer interrupt advances its
// tick count at the rate it programmed (100 a second) as klvd's virtual
// clock moves, counted tick by tick; the idle guest is woken each time.
TEST_F(MonitorE2e, TimerInterruptCountsTicksAtTheProgrammedRate)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({"--virtual-clock"}, INTS_ENTRY, [&] { bind_clock(); }, INTS_OUT + 6));
    constexpr std::uint32_t HZ_TICKS = 100;  // klvd's clock: 100 ticks a second
    // Ticks of the host clock, one at a time, each followed by the guest's
    // handling of everything it raised (none is held over to the next tick,
    // so the count does not depend on how fast the guest runs).
    auto advance = [&](std::uint32_t ticks) {
        for (std::uint32_t i = 0; i < ticks; ++i) {
            op(KLVT_CLOCK, 1);
            EXPECT_TRUE(guest_reaches([&] { return op(KLVT_TIMER_PENDING).count == 0; })) << k.console();
        }
    };
    advance(20);  // the time base restarts at the first end of interrupt
    std::uint32_t start = dword(BIOS_TICKS);
    ASSERT_GT(start, 0u) << word(WOKEN) << "\n" << k.console();
    advance(HZ_TICKS);
    std::uint32_t counted = dword(BIOS_TICKS) - start;
    EXPECT_GE(counted, 99u) << "one second at 100 interrupts a second";
    EXPECT_LE(counted, 101u);
    EXPECT_EQ(word(IRQ0_SEEN), static_cast<std::uint16_t>(dword(BIOS_TICKS))) << "every tick came as an interrupt";
    EXPECT_GE(word(WOKEN), word(IRQ0_SEEN) / 2) << "the idle guest was woken by them";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// A per-VM timeout, run from the VM's clock callout, ends the idle sleep of
// a guest that masked every line: not before its time, once when due.
TEST_F(MonitorE2e, TimeoutWakesTheIdleGuest)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({"--virtual-clock"}, MASKED_IDLE_ENTRY, [&] { bind_clock(); }, INTS_OUT + 6));
    op(KLVT_CLOCK, 10);  // the clock's callout runs
    std::uint16_t woken = word(WOKEN);
    op(KLVT_TIMEOUT, 100);  // 10 ticks
    op(KLVT_CLOCK, 9);
    EXPECT_EQ(op(KLVT_FIRED).count, 0u) << "not due before 100 ms";
    std::uint32_t ticks = 9;
    while (op(KLVT_FIRED).count == 0 && ticks < 40) {
        op(KLVT_CLOCK, 1);
        ++ticks;
    }
    EXPECT_EQ(op(KLVT_FIRED).count, 1u);
    EXPECT_GE(ticks, 10u);
    EXPECT_LE(ticks, 16u) << "within one clock callout of its time";
    EXPECT_TRUE(guest_reaches([&] { return word(WOKEN) == woken + 1; })) << "the idle request returned once";
    op(KLVT_CLOCK, 30);
    EXPECT_EQ(op(KLVT_FIRED).count, 1u) << "a timeout fires once";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace

namespace {

// A trap the host handles (an invalid opcode that is no F86 request) ends
// the VM and kills its process with the trap's signal; a process that
// ignores the signal is killed.
TEST_F(MonitorE2e, HostTrapEndsTheVmProcessWithItsSignal)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    for (bool ignores : {false, true}) {
        SCOPED_TRACE(ignores ? "SIGILL ignored" : "SIGILL by default");
        if (ignores) {
            close_klv_device();
            munmap(mem, size);
            close(image);
            dev_close(test_fd);
            mem = nullptr;
            image = test_fd = -1;
        }
        ignore_sigill = ignores;
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_NO_FATAL_FAILURE(start_vm_process(HOST_TRAP_ENTRY, [] {}));
        int st = 0;
        while (waitpid(vm_pid, &st, 0) < 0 && errno == EINTR) {
        }
        vm_pid = -1;
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == (ignores ? SIGKILL : SIGILL)) << st << "\n" << k.console();
        EXPECT_EQ(word(INTS_OUT + 6), DONE) << "the guest never went past the trap";
        EXPECT_TRUE(k.wait_console(vm_line("stopped: trap 6, error 0, at V86 0000:0000800b: handed to the host")))
            << k.console();
        EXPECT_TRUE(k.wait_console(vm_line("exit")));
        if (ignores) {
            EXPECT_TRUE(k.wait_console(vm_line("process ignored signal 4: killed"))) << k.console();
        }
    }
}

} // namespace

namespace {

constexpr std::uint32_t DSPTRACK = 0x1, VM_WAITS = 0x2, SERVER_WAITS = 0x4, NO_SERVER_WAIT = 0x20;

// The F86 server wait: with display tracking off it returns at once; with
// it on the VM waits until the display server is done, once per wait; a
// server waiting for changes is woken by it; kind-1 process events run at
// the wait.
TEST_F(MonitorE2e, ServerWaitHoldsTheGuestUntilTheDisplayServerIsDone)
{
    catch_sigusr1 = true;
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, SERVER_WAIT_ENTRY, [] {}, INTS_OUT + 6));
    EXPECT_TRUE(guest_reaches([&] { return word(WOKEN) >= 50; })) << "no tracking: the wait returns at once";

    auto vm_waits = [&] { return (op(KLVT_DISPLAY, DSPTRACK | (flags_ & ~VM_WAITS)).count & VM_WAITS) != 0; };
    flags_ = DSPTRACK | SERVER_WAITS;
    ASSERT_TRUE(guest_reaches(vm_waits)) << k.console();
    EXPECT_EQ(op(KLVT_DISPLAY, DSPTRACK).count & SERVER_WAITS, 0u) << "the waiting server was woken";
    flags_ = DSPTRACK;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::uint16_t before = word(WOKEN);
        if (round == 1)
            op(KLVT_EVENT, 1);
        EXPECT_NE(op(KLVT_SERVER_DONE).count & VM_WAITS, 0u);
        ASSERT_TRUE(guest_reaches(vm_waits)) << k.console();
        EXPECT_EQ(word(WOKEN), before + 1) << "one return for each time the server is done";
    }
    EXPECT_EQ(op(KLVT_FIRED).count, 1u) << "the kind-1 event ran at the wait";

    // A signal the VM process catches ends the wait, not the VM.
    std::uint16_t before_signal = word(WOKEN);
    ASSERT_EQ(kill(vm_pid, SIGUSR1), 0);
    EXPECT_TRUE(guest_reaches([&] { return word(WOKEN) == before_signal + 1; })) << k.console();
    ASSERT_TRUE(guest_reaches(vm_waits)) << "and the guest waits again\n" << k.console();
    op(KLVT_EVENT, 2);
    EXPECT_EQ(op(KLVT_FIRED).count, 1u) << "a kind-2 event does not run at the wait";

    flags_ = DSPTRACK | NO_SERVER_WAIT;
    op(KLVT_DISPLAY, flags_);
    std::uint16_t held = word(WOKEN);
    op(KLVT_SERVER_DONE);
    EXPECT_TRUE(guest_reaches([&] { return word(WOKEN) >= held + 50; })) << "0x20: the wait returns at once";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace

namespace {

constexpr std::uint32_t A20_ENTRY = BOOT + 0x500, TRACK_ENTRY = BOOT + 0x580;
constexpr std::uint32_t A20_OUT = 0xA00, HMA = 0x100000;
constexpr std::uint32_t STACK_FRAME = 0xBFA;  // what INT 21h pushes below linear 0x100C00, wrapped
constexpr std::uint32_t TRACK_OUT = 0xA40, TRACK_GO = 0xA50, TRACKED = 0x20000;

// The guest writes at linear 0x100000 and runs INT 21h on a stack at
// 0x100C00: with A20 off (call 36, as the launcher leaves it) both land in
// the first 64 KB, and the monitor's pushes and its IRET go through the same
// wrap; with A20 on they stay above 1 MB.
TEST_F(MonitorE2e, TheA20GateDecidesWhatTheGuestAndTheMonitorSeeAbove1Mb)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    for (bool a20 : {false, true}) {
        SCOPED_TRACE(a20 ? "A20 on" : "A20 off");
        if (a20) {
            kill(vm_pid, SIGKILL);
            waitpid(vm_pid, nullptr, 0);
            vm_pid = -1;
            close_klv_device();
            munmap(mem, size);
            close(image);
            dev_close(test_fd);
            mem = nullptr;
            image = test_fd = -1;
        }
        ASSERT_NO_FATAL_FAILURE(open_session());
        ASSERT_EQ(map_wrap(), 0) << std::strerror(errno);
        ASSERT_NO_FATAL_FAILURE(start_vm_process(A20_ENTRY, [&] {
            if (a20)
                op(KLVT_A20, 1);
        }));
        ASSERT_TRUE(done_at(A20_OUT + 2)) << k.console();
        const std::uint32_t seen = a20 ? HMA : 0, other = a20 ? 0 : HMA;
        EXPECT_EQ(word(seen), 0xA20A) << "the guest's write";
        EXPECT_NE(word(other), 0xA20A);
        EXPECT_EQ(word(A20_OUT), 0x2222) << "the handler ran and IRET came back through the same stack";
        EXPECT_EQ(word(seen + STACK_FRAME), word(A20_OUT + 4)) << "the return IP the monitor pushed";
        EXPECT_EQ(word(seen + STACK_FRAME + 2), 0) << "the return CS";
        EXPECT_NE(word(other + STACK_FRAME), word(A20_OUT + 4));
        EXPECT_FALSE(vm_stopped()) << k.console();
    }
}

// Call 13 tracks 128 KB from the display base: a guest write to a tracked
// page faults once, marks the page and the guest goes on; the query clears
// the marks and write-protects those pages again, so the next write is seen.
TEST_F(MonitorE2e, WritesToTrackedPagesAreMarkedAndTheGuestContinues)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, TRACK_ENTRY, [] {}, TRACK_OUT));
    ASSERT_EQ(klv_call(VM86_SET_DSP_VIRTBASE, TRACKED), 0) << std::strerror(errno);
    auto dirty = [&] {
        klvt_req t{};
        t.vm_id = static_cast<std::uint32_t>(task);
        t.op = KLVT_DIRTY;
        t.value = TRACKED;
        t.low = 32;
        EXPECT_EQ(dev_ioctl(test_fd, KLVT_IOCTL, &t), 0) << std::strerror(errno);
        return t.count;
    };
    EXPECT_EQ(dirty(), 0u) << "nothing written yet";
    auto go = [&](std::uint16_t n) {
        std::memcpy(mem + TRACK_GO, &n, 2);
        op(KLVT_RAISE, 5);
    };
    go(1);
    ASSERT_TRUE(done_at(TRACK_OUT + 2)) << k.console();
    EXPECT_EQ(mem[TRACKED], 0x11);
    EXPECT_EQ(mem[TRACKED + 0x2004], 0x22);
    EXPECT_EQ(dirty(), 0b101u) << "pages 0 and 2";
    EXPECT_EQ(dirty(), 0u) << "the query cleared the marks";
    go(2);
    ASSERT_TRUE(done_at(TRACK_OUT + 4)) << k.console();
    EXPECT_EQ(mem[TRACKED + 8], 0x33);
    EXPECT_EQ(dirty(), 0b1u) << "page 0 was write-protected again";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace

namespace {

// The VM process shrinks its memory image under klvd: the monitor's
// accesses to the pages gone fail and end the VM; klvd itself goes on.
TEST_F(MonitorE2e, KlvdOutlivesAVmWhoseImageWasShrunk)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, INTS_ENTRY, [] {}, INTS_OUT + 6));
    munmap(mem, size);
    mem = nullptr;
    ASSERT_EQ(ftruncate(image, 0x1000), 0) << "only the vector table is left";
    op(KLVT_RAISE, 5);  // the reflection pushes onto the guest's stack at 0000:7Cxx
    int st = 0;
    while (waitpid(vm_pid, &st, 0) < 0 && errno == EINTR) {
    }
    vm_pid = -1;
    EXPECT_EQ(kill(k.pid, 0), 0) << "klvd is still running\n" << k.console();
    EXPECT_EQ(op(KLVT_FIRED).count, 0u) << "and answers its nodes";
    EXPECT_NE(k.console().find(vm_line("")), std::string::npos) << k.console();
}

} // namespace

namespace {

constexpr std::uint32_t TRACE_ENTRY = BOOT + 0x600, RETRACE_ENTRY = BOOT + 0x700;
constexpr std::uint32_t TRACE_OUT = 0xB00, TRACE_WANT = 0xB50, TRACE_DONE = 0xB70, RETRACE_OUT = 0xB80;

// A debugger's trace handler on INT 1 steps five instructions after a POPF
// and five after an IRET that set TF: each trap comes once, after the
// instruction (on the CPU or emulated by the monitor), in order.
TEST_F(MonitorE2e, SingleStepTraceSeesEachInstructionOnce)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd({}));
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(TRACE_ENTRY, [] {}));
    ASSERT_TRUE(done_at(TRACE_DONE)) << "steps taken: " << word(TRACE_OUT) << "\n" << k.console();
    ASSERT_EQ(word(TRACE_OUT), 10) << "five steps after POPF, five after IRET";
    for (std::uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i < 5 ? "after POPF" : "after IRET");
        SCOPED_TRACE(i);
        EXPECT_EQ(word(TRACE_OUT + 4 + 4 * i), word(TRACE_WANT + 2 * i)) << "IP";
        EXPECT_EQ(word(TRACE_OUT + 6 + 4 * i), 0) << "CS";
    }
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// A guest loop waiting for the retrace bit to come and then to go ends: the
// status byte of the retrace shortcut alternates from one trap to the next.
TEST_F(MonitorE2e, RetraceWaitEnds)
{
    ASSERT_NO_FATAL_FAILURE(run_guest_to({}, RETRACE_ENTRY, [] {}, RETRACE_OUT + 4));
    EXPECT_EQ(mem[RETRACE_OUT] & 0x09, 0x09) << "retrace and display enable";
    EXPECT_EQ(mem[RETRACE_OUT + 2] & 0x09, 0) << "both gone at the next read";
    EXPECT_FALSE(vm_stopped()) << k.console();
}

} // namespace
