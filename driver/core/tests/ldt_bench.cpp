// A switch among three cached guest LDTs (call 40 and the vetted copy into
// the qemu back end's LDT) with a ring-3 trap round trip, against the bare
// ring-3 trap round trip.
#include <benchmark/benchmark.h>

#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_module.h"
#include "driver/core/vm86p.h"
#include "host/cpu/qemu_backend.h"
#include "host/cpu/tests/guest_fixture.h"
#include "host/kernel/ksvc.h"
#include "klv/call_block.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace host::cpu;

constexpr std::uint32_t IMAGE_SIZE = 0x110000, CODE_AT = 0x20000;
constexpr std::uint32_t LDTS[3] = {0x30000, 0x31000, 0x32000};

int call(std::uint32_t code, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0)
{
    vm86_call_block b{code, a1, a2, a3, 0};
    std::int64_t rval = 0;
    return _M_vm86(reinterpret_cast<std::uintptr_t>(&b), false, &rval, current_cred(), KLV_SESSION_MINOR);
}

struct Setup {
    kreq r;
    int sp[2] = {-1, -1};
    int fd = -1;
    std::uint8_t* image = nullptr;
    vm86p* vm = nullptr;
    QemuBackend cpu;
    std::string why;
    bool ok = false;
    Setup()
    {
        if (test::qemu_program().empty()) {
            why = "qemu-system-i386 is not installed";
            return;
        }
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp);
        r.reply_fd = sp[1];
        ksvc_cred_for(getpid(), getuid(), getgid(), -1, &r.cred);
        _M_max_num_sessions = 4;
        klv_load();
        ksvc_set_current(&r);
        fd = int(syscall(SYS_memfd_create, "ldt-bench", MFD_CLOEXEC));
        if (fd < 0 || ftruncate(fd, IMAGE_SIZE) != 0)
            return;
        image = static_cast<std::uint8_t*>(mmap(nullptr, IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (_M_task_open(0, &r.cred) != 0 || !(vm = _vxdi_tid_to_vm86p(0)) || call(0, 0, 0) != 0)
            return;
        vm->image_base = image;
        vm->image_size = IMAGE_SIZE;
        for (std::uint32_t at : LDTS) {
            const std::uint64_t code = 0x00CFFA000000FFFFull, data = 0x00CFF2000000FFFFull;
            std::memcpy(image + at, &code, 8);
            std::memcpy(image + at + 8, &data, 8);
        }
        const std::uint8_t int91[] = {0xCD, 0x91};
        std::memcpy(image + CODE_AT, int91, sizeof int91);
        Config config;
        config.image_fd = fd;
        config.image_size = IMAGE_SIZE;
        if (!cpu.start(config)) {
            why = cpu.error();
            return;
        }
        ok = call(40, LDTS[0], 15, 0) == 0 && sync();
    }
    ~Setup()
    {
        if (vm) {
            vm->image_base = nullptr;
            _vxdi_release_vm86p(vm);
            _M_task_close(0);
        }
        ksvc_set_current(nullptr);
        klv_unload();
        if (image)
            munmap(image, IMAGE_SIZE);
        if (fd >= 0)
            close(fd);
        ksvc_cred_release(&r.cred);
        close(sp[0]);
        close(sp[1]);
    }
    bool sync()
    {
        auto put = [](void* c, std::uint16_t i, std::uint64_t d) { return static_cast<QemuBackend*>(c)->set_ldt_entry(i, d); };
        return klv_mldt_sync(vm, put, &cpu, nullptr);
    }
    bool trap()
    {
        trap_frame f{};
        f.tf_cs = 0x07;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = CODE_AT;
        f.tf_esp = 0x2F000;
        f.tf_eflags = 0x202;
        return cpu.set_frame(f) && cpu.run() == RunExit::trap && cpu.frame().tf_trapno == 13;
    }
};

void run(benchmark::State& state, bool switching)
{
    Setup s;
    if (!s.ok) {
        state.SkipWithError(s.why.empty() ? "set-up failed" : s.why.c_str());
        return;
    }
    unsigned n = 0;
    for (auto _ : state) {
        if (switching && (call(40, LDTS[++n % 3], 15, 0) != 0 || !s.sync())) {
            state.SkipWithError("call 40 failed");
            return;
        }
        if (!s.trap()) {
            state.SkipWithError("unexpected exit");
            return;
        }
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ring3TrapRoundTrip(benchmark::State& state) { run(state, false); }
void BM_LdtSwitchAmongThreeCachedAndTrap(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Ring3TrapRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LdtSwitchAmongThreeCachedAndTrap)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
