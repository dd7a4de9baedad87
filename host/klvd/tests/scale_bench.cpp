// Many busy sessions at once under one klvd on the qemu back end: each VM
// runs the guest loop OUT to a free port, INC dword [LOOP_COUNT] (one trap
// through the I/O monitor a round). For 1, 8, 16 and 32 sessions in one run
// it prints the total, the mean, the slowest and fastest VM and how far the
// slowest falls below the mean, then each VM's trap rate.
//
//   klvd_scale_bench [seconds per measurement, default 3] [session counts...]
#include "klvd_fixture.h"

#include "kelvo/klvcall.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00, PORT_LOOP = BOOT + 0x300, LOOP_COUNT = 0x900;
constexpr std::uint32_t SIZE = 0x110000;

struct session {
    int image = -1;
    std::uint8_t* mem = nullptr;
    pid_t group = -1;  // the server; the VM process is its child, in its process group
    std::uint32_t count() const
    {
        std::uint32_t v;
        std::memcpy(&v, mem + LOOP_COUNT, 4);
        return v;
    }
};

// The server of one session: it makes the VM, starts its process on the
// guest loop, lets the guest run and waits to be killed.
[[noreturn]] void serve(int image, int ready)
{
    setpgid(0, 0);
    int task = -1;
    char ok = 'n';
    if (open_klv_device() >= 0 && makevmsvr(0, task = vm86_query(), 0) == 0) {
        std::uint32_t layout[17] = {};
        layout[0] = static_cast<std::uint32_t>(image);
        layout[1] = static_cast<std::uint32_t>(klv_device_fd());
        layout[2] = 0x100000;
        layout[16] = SIZE;
        if (map_memimg(layout) == 0) {
            pid_t vm = fork();
            if (vm == 0) {
                if (makevmproc(task) == 0)
                    start_vm(BOOT, PORT_LOOP, SYNC_VM_INIT, 0);
                _exit(0);
            }
            if (vm > 0 && waitsync(task, SYNC_VM_INIT) > 0 && dossvr_ready() == 0)
                ok = 'y';
        }
    }
    (void)!write(ready, &ok, 1);
    for (;;)
        pause();
}

bool start_sessions(std::vector<session>& s, const std::vector<char>& prog)
{
    for (session& x : s) {
        x.image = memfd_create("memimg", 0);
        if (x.image < 0 || ftruncate(x.image, SIZE) != 0 ||
            pwrite(x.image, prog.data(), prog.size(), BOOT) != static_cast<ssize_t>(prog.size()))
            return false;
        void* p = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, x.image, 0);
        if (p == MAP_FAILED)
            return false;
        x.mem = static_cast<std::uint8_t*>(p);
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        x.group = fork();
        if (x.group == 0) {
            close(ready[0]);
            serve(x.image, ready[1]);
        }
        close(ready[1]);
        char ok = 0;
        bool started = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
        if (!started)
            return false;
    }
    return true;
}

void end_sessions(std::vector<session>& s)
{
    for (session& x : s) {
        if (x.group > 0) {
            kill(-x.group, SIGKILL);
            waitpid(x.group, nullptr, 0);
        }
        if (x.mem)
            munmap(x.mem, SIZE);
        if (x.image >= 0)
            close(x.image);
    }
    s.clear();
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1, 8, 16, 32};
    if (access("/usr/bin/qemu-system-i386", X_OK) != 0) {
        std::fprintf(stderr, "klvd_scale_bench: qemu-system-i386 is not installed\n");
        return 0;
    }
    std::ifstream in(KLVD_MONITOR_GUEST, std::ios::binary);
    std::vector<char> prog((std::istreambuf_iterator<char>(in)), {});
    int most = *std::max_element(counts.begin(), counts.end());
    klvd_instance k;
    std::string why;
    if (!k.start({"--sessions", std::to_string(most + 1)}, &why)) {
        std::fprintf(stderr, "klvd_scale_bench: %s\n", why.c_str());
        return 0;
    }
    std::printf("%u processors\n", std::thread::hardware_concurrency());
    std::printf("%8s %14s %14s %14s %14s %10s\n", "sessions", "total traps/s", "mean per VM", "slowest VM", "fastest VM",
                "min/mean");
    for (int n : counts) {
        std::vector<session> s(static_cast<std::size_t>(n));
        if (!start_sessions(s, prog)) {
            std::fprintf(stderr, "klvd_scale_bench: %d sessions did not start\n%s", n, k.console().c_str());
            end_sessions(s);
            return 1;
        }
        // Every guest is running before the measurement starts.
        for (const session& x : s)
            while (x.count() < 1000)
                std::this_thread::yield();
        std::vector<std::uint32_t> before(s.size());
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < s.size(); ++i)
            before[i] = s[i].count();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<double> rate(s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
            rate[i] = (s[i].count() - before[i]) / elapsed;
        double total = 0;
        for (double r : rate)
            total += r;
        double mean = total / static_cast<double>(rate.size());
        auto [lo, hi] = std::minmax_element(rate.begin(), rate.end());
        std::printf("%8d %14.0f %14.0f %14.0f %14.0f %10.2f\n", n, total, mean, *lo, *hi, mean > 0 ? *lo / mean : 0);
        std::printf("%8s each VM, thousands of traps/s:", "");
        for (double r : rate)
            std::printf(" %.0f", r / 1000);
        std::printf("\n");
        std::fflush(stdout);
        end_sessions(s);
    }
    return 0;
}
