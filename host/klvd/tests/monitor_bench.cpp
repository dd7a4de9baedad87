// Guest traps per second under klvd on the qemu back end: port I/O round
// trips through the I/O monitor and CLI/STI through the fast path (compare
// with cpu_trap_bench, the back end's bare trap round trip).
#include "klvd_fixture.h"

#include "kelvo/klvcall.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Times a guest loop by watching a counter that the guest keeps in shared memory. The constructor
// of guest_loop builds the set-up in a fixed order (klvd, session, memory image, VM process), and
// the first step that fails leaves its reason and returns. run_rounds turns such a reason into a
// skipped benchmark; otherwise it polls the counter and converts rounds to traps.
constexpr std::uint32_t BOOT = 0x7C00, PORT_LOOP = BOOT + 0x300, CLI_STI_LOOP = BOOT + 0x380;
constexpr std::uint32_t LOOP_COUNT = 0x900;
constexpr std::uint32_t SIZE = 0x110000;

// One klvd, one session and a VM process running a guest loop.
class guest_loop {
public:
    explicit guest_loop(std::uint32_t entry)
    {
        if (access("/usr/bin/qemu-system-i386", X_OK) != 0) {
            why_ = "qemu-system-i386 is not installed";
            return;
        }
        if (!k_.start({}, &why_))
            return;
        if (open_klv_device() < 0 || makevmsvr(0, task_ = vm86_query(), 0) != 0) {
            why_ = "no session";
            return;
        }
        image_ = memfd_create("memimg", MFD_CLOEXEC);
        std::ifstream in(KLVD_MONITOR_GUEST, std::ios::binary);
        std::vector<char> prog((std::istreambuf_iterator<char>(in)), {});
        if (image_ < 0 || ftruncate(image_, SIZE) != 0 ||
            pwrite(image_, prog.data(), prog.size(), BOOT) != static_cast<ssize_t>(prog.size())) {
            why_ = "no memory image";
            return;
        }
        std::uint32_t layout[17] = {};
        layout[0] = static_cast<std::uint32_t>(image_);
        layout[1] = static_cast<std::uint32_t>(klv_device_fd());
        layout[2] = 0x100000;
        layout[16] = SIZE;
        void* p = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, image_, 0);
        if (map_memimg(layout) != 0 || p == MAP_FAILED) {
            why_ = "cannot map the image";
            return;
        }
        mem_ = static_cast<volatile std::uint8_t*>(p);
        pid_ = fork();
        // The child leaves through _exit on both paths, so it never runs the destructors it
        // inherited, among them that of the klvd instance.
        if (pid_ == 0) {
            if (makevmproc(task_) != 0)
                _exit(10);
            start_vm(BOOT, entry, SYNC_VM_INIT, 0);
            _exit(0);
        }
        if (waitsync(task_, SYNC_VM_INIT) <= 0 || dossvr_ready() != 0)
            why_ = "the VM did not start";
    }
    // Also runs after a partial set-up, where pid_ is still -1 and there is nothing to kill. k_ is
    // the first member and so is destroyed last, after the VM process and the device are gone.
    ~guest_loop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close_klv_device();
    }
    const std::string& why() const { return why_; }
    bool ok() const { return why_.empty() && mem_; }
    std::uint32_t count() const
    {
        std::uint32_t v;
        std::memcpy(&v, const_cast<const std::uint8_t*>(mem_) + LOOP_COUNT, 4);
        return v;
    }

private:
    klvd_instance k_;
    int task_ = -1;
    int image_ = -1;
    volatile std::uint8_t* mem_ = nullptr;
    pid_t pid_ = -1;
    std::string why_;
};

// Each benchmark iteration waits for 1000 rounds of the guest's loop.
void run_rounds(benchmark::State& state, std::uint32_t entry, int traps_per_round)
{
    guest_loop g(entry);
    if (!g.ok()) {
        state.SkipWithError(g.why().c_str());
        return;
    }
    // The first 1000 rounds stay outside the timing, so start-up does not count.
    while (g.count() < 1000)
        sched_yield();
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        // Unsigned subtraction keeps the distance right when the counter wraps: from 0xFFFFFF00 to
        // 0x2E8 is 1000 rounds.
        std::uint32_t from = g.count();
        while (g.count() - from < 1000)
            sched_yield();
        // Read again so that rounds past the 1000 are credited: a counter that is 1012 further on
        // adds 1012.
        rounds += g.count() - from;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(rounds) * traps_per_round);
    state.counters["traps/s"] =
        benchmark::Counter(static_cast<double>(rounds) * traps_per_round, benchmark::Counter::kIsRate);
}

void BM_GuestPortOutThroughTheMonitor(benchmark::State& state) { run_rounds(state, PORT_LOOP, 1); }
BENCHMARK(BM_GuestPortOutThroughTheMonitor)->UseRealTime()->MinTime(1.0);

// CLI and STI trap separately, so 1000 rounds make 2000 traps. The rate is taken over real time
// because the work runs in other processes while this one yields.
void BM_GuestCliStiThroughTheMonitor(benchmark::State& state) { run_rounds(state, CLI_STI_LOOP, 2); }
BENCHMARK(BM_GuestCliStiThroughTheMonitor)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
