// Guest device rates under klvd on the qemu back end, each against a guest
// OUT to a port without effect in the same run: bytes per second out of
// COM1 through the serial pass-through into a host channel's pty, and EMS
// page-register writes per second (each remaps a 16 KB frame in both views).
#include "klvd_fixture.h"

#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"
#include "klv/devices.h"
#include "klv/streams_rec.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Measures how fast a guest loop gets device writes through, by watching a counter the guest keeps
// in its memory. Each benchmark builds a device_loop with its own loop entry address and a bind
// callback that attaches the device, then hands it to run_rounds, which polls the counter and
// reports a rate. Failures travel as text: an empty string means success, and anything else ends
// the benchmark as skipped with that reason.
constexpr std::uint32_t BOOT = 0x7C00, FREE_PORT_LOOP = BOOT + 0x40, COM1_LOOP = BOOT + 0x80,
                        EMS_LOOP = BOOT + 0xC0, COUNT = 0x900, SIZE = 0x110000, EMS_BYTES = 0x100000;

// One klvd, one session, its devices bound by `bind` before the guest runs.
class device_loop {
public:
    // Stops at the first failure and leaves the reason in why_, so callers must check ok() before
    // they touch count(), which dereferences mem_.
    device_loop(std::uint32_t entry, std::uint32_t ems, const std::function<std::string(int task)>& bind)
    {
        if (access("/usr/bin/qemu-system-i386", X_OK) != 0) {
            why_ = "qemu-system-i386 is not installed";
            return;
        }
        if (!k_.start({"--test-minors"}, &why_))
            return;
        guest_image g;
        why_ = open_guest_session(SIZE, KLVD_DEVICE_BENCH_GUEST, BOOT, 0x100, &g, ems);
        if (!why_.empty())
            return;
        task_ = g.task;
        mem_ = g.mem;
        std::string bound;
        // The bind result comes back through `bound`, because a failure to start the child takes
        // precedence over it.
        why_ = start_vm_child(task_, BOOT, entry, nullptr, [&] { bound = bind(task_); }, &pid_, nullptr);
        if (why_.empty())
            why_ = bound;
    }
    ~device_loop()
    {
        // The VM process is killed and reaped before the device closes; k_, being a member, is
        // torn down only after this body.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_klv_device();
    }
    const std::string& why() const { return why_; }
    bool ok() const { return why_.empty() && mem_; }
    // The guest changes this word while the host polls, so the atomic load forces a fresh read;
    // relaxed order suffices as no other data depends on it.
    std::uint32_t count() const { return __atomic_load_n(reinterpret_cast<std::uint32_t*>(mem_ + COUNT), __ATOMIC_RELAXED); }

private:
    klvd_instance k_;
    int task_ = -1;
    std::uint8_t* mem_ = nullptr;
    pid_t pid_ = -1;
    std::string why_;
};

// Gives the ioctl's result, or a negative errno if the open or the ioctl fails; callers here take
// 1 as success.
int dinit(const char* node, int task, const ppistruct& ppi, std::uint32_t flags)
{
    int fd = dev_open(node, O_RDWR);
    if (fd < 0)
        return -errno;
    dinit_block b{};
    b.task_id = static_cast<std::uint32_t>(task);
    b.flags = flags;
    b.ppi = ppi;
    int r = dev_ioctl(fd, DINIT, &b);
    return r < 0 ? -errno : r; // the node stays open for the session's life
}

void run_rounds(benchmark::State& state, device_loop& g, const char* unit)
{
    if (!g.ok()) {
        state.SkipWithError(g.why().c_str());
        return;
    }
    // Lets the guest get going first, so that start-up stays out of the timed loop.
    while (g.count() < 100)
        sched_yield();
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        std::uint32_t from = g.count();
        // Unsigned subtraction survives a counter wrap: from 0xFFFFFF00 to 0xF4 still gives 500.
        while (g.count() - from < 500)
            sched_yield();
        // Adds what really passed, not a flat 500: a poll that goes from 200 to 730 counts 530.
        rounds += g.count() - from;
    }
    state.counters[unit] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kIsRate);
}

void BM_GuestOutToAFreePort(benchmark::State& state)
{
    device_loop g(FREE_PORT_LOOP, 0, [](int) { return std::string(); });
    run_rounds(state, g, "outs/s");
}
// Real time is the right base because the work happens in the VM process, not on this thread's CPU
// time.
BENCHMARK(BM_GuestOutToAFreePort)->UseRealTime()->MinTime(1.0);

void BM_GuestBytesOutOfCom1IntoThePty(benchmark::State& state)
{
    // Declared before g since the bind callback fills them by reference.
    int line = -1;
    std::atomic<bool> stop{false};
    std::thread reader;
    device_loop g(COM1_LOOP, 0, [&](int task) -> std::string {
        int chan = dev_open("/dev/tty00", O_RDWR);
        if (chan < 0)
            return "no serial channel";
        ppistruct ppi{};
        str_strioctl s{};
        s.ic_cmd = static_cast<std::int32_t>(QIOC_GETPPIFUNC);
        s.ic_timout = -1;
        s.ic_len = sizeof ppi;
        s.ic_dp = reinterpret_cast<std::uintptr_t>(&ppi);
        if (dev_ioctl(chan, I_STR, &s) != 0)
            return "QIOC_GETPPIFUNC failed";
        klvt_req t{};
        t.op = KLVT_CHAN_STATE;
        int test = dev_open((std::string(kelvo::paths().klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
        if (test < 0 || dev_ioctl(test, KLVT_IOCTL, &t) != 0)
            return "no test module";
        // The test module reports the channel's pty number in t.count.
        line = open(("/dev/pts/" + std::to_string(t.count)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (line < 0)
            return "no pty";
        termios tio{};
        tcgetattr(line, &tio);
        // Raw mode stops the line discipline from holding bytes back for a newline or echoing
        // them.
        cfmakeraw(&tio);
        tcsetattr(line, TCSANOW, &tio);
        // Drains the pty so its buffer cannot fill and stall the output; the 50 ms poll timeout
        // lets it notice `stop` when no data arrives.
        reader = std::thread([&] {
            char buf[4096];
            while (!stop.load()) {
                pollfd p{line, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && read(line, buf, sizeof buf) < 0)
                    break;
            }
        });
        return dinit("/dev/vcom1", task, ppi, DINIT_SERIAL_CONNECT) == 1 ? "" : "COM1 DINIT failed";
    });
    run_rounds(state, g, "bytes/s");
    // Also runs after a skip, since destroying a joinable thread would terminate the program; the
    // join comes before the close so the reader never polls a closed descriptor.
    stop.store(true);
    if (reader.joinable())
        reader.join();
    if (line >= 0)
        close(line);
}
BENCHMARK(BM_GuestBytesOutOfCom1IntoThePty)->UseRealTime()->MinTime(1.0);

void BM_GuestEmsPageRegisterWrites(benchmark::State& state)
{
    device_loop g(EMS_LOOP, EMS_BYTES, [](int task) -> std::string {
        return dinit("/dev/vems0", task, ppistruct{}, 0) == 1 ? "" : "EMS DINIT failed";
    });
    run_rounds(state, g, "writes/s");
}
BENCHMARK(BM_GuestEmsPageRegisterWrites)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
