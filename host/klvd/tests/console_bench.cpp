// Guest stores into the real screen mapped over its text pages (the VM holds
// the screen through the console pass-through) against stores into ordinary
// guest memory, in the same VM under klvd on the qemu back end: 16 KB of word
// stores per round, a round per command to the guest's screen writer.
#include "klvd_fixture.h"

#include "driver/dev/kdcons.h"
#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"
#include "klv/console_model.h"
#include "klv/devices.h"
#include "klv/display.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Times guest word stores by driving the guest through a small command mailbox in its memory. The
// screen_vm constructor starts klvd, opens the session, binds the console's devices in the VM
// child and waits until the screen is mapped; each benchmark iteration is then one stores() call.
// Both benchmarks run with the screen acquired and differ only in the segment written. Set-up
// failures travel as text in why_ and end in SkipWithError.
constexpr std::uint32_t BOOT = 0x7C00, TEXT_ENTRY = 0x8000, SIZE = 0x110000;
constexpr std::uint32_t TXT_GO = 0xB00, TXT_CMD = 0xB02, TXT_ARG = 0xB04, TXT_REPS = 0xB06, TXT_DONE = 0xB08;
constexpr std::uint16_t ROUNDS = 64;  // per command: 1 MB

// One klvd, one session whose VM holds the screen (keyboard and colour VGA
// display DINITed with the console's ppistructs, then acquired).
class screen_vm {
public:
    // Any failure leaves its reason in why_ and the object half built, so callers must check ok()
    // before stores().
    screen_vm()
    {
        if (access("/usr/bin/qemu-system-i386", X_OK) != 0) {
            why_ = "qemu-system-i386 is not installed";
            return;
        }
        if (!k_.start({"--test-minors", "--virtual-clock"}, &why_))
            return;
        guest_image g;
        why_ = open_guest_session(SIZE, KLVD_KBD_GUEST, BOOT, 0x500, &g);
        if (!why_.empty())
            return;
        task_ = g.task;
        mem_ = g.mem;
        // The DINIT blocks carry this page's address in a 32-bit field, hence MAP_32BIT.
        low_ = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        vt_ = dev_open("/dev/klvsys/vt1", O_RDWR);
        test_ = dev_open((std::string(k_.table.klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
        if (low_ == MAP_FAILED || vt_ < 0 || test_ < 0) {
            why_ = "no console node or test module";
            return;
        }
        std::memset(low_, 0, 4096);
        std::string bound;
        // bind() runs inside start_vm_child as a callback without a result, so its error text
        // comes out through `bound`.
        why_ = start_vm_child(task_, BOOT, TEXT_ENTRY, nullptr, [&] { bound = bind(); }, &pid_, nullptr);
        if (why_.empty())
            why_ = bound;
        if (why_.empty() && dev_ioctl(dsp_, QIOC_ACQUIRE, nullptr) != 1)
            why_ = "the acquire failed";
        // A successful acquire does not mean the pages are mapped yet. Without this wait the first
        // stores could land in guest memory and be timed as screen stores.
        for (int i = 0; why_.empty() && mapped() == 0; ++i) {
            if (i == 100000)
                why_ = "the screen was never mapped";
            sched_yield();
        }
    }
    ~screen_vm()
    {
        // The child is killed and reaped before the nodes close; k_ is destroyed after this body,
        // so klvd is still there for the closes.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {dsp_, kbd_, vt_, test_})
            if (fd >= 0)
                dev_close(fd);
        close_klv_device();
    }
    const std::string& why() const { return why_; }
    bool ok() const { return why_.empty(); }

    // ROUNDS rounds of 16 KB of stores into `segment`; false when the guest stops answering.
    bool stores(std::uint16_t segment)
    {
        // A new sequence number marks each command. 0xFFFF wraps to 0, which is harmless because
        // the wait tests equality only.
        const std::uint16_t n = static_cast<std::uint16_t>(word(TXT_GO) + 1);
        put(TXT_CMD, 2);
        put(TXT_ARG, segment);
        put(TXT_REPS, ROUNDS);
        // GO goes last, with release order, so a guest that sees the new number also sees the
        // command, segment and repeat count.
        put(TXT_GO, n);
        for (long i = 0; word(TXT_DONE) != n; ++i) {
            if (i == 100000000L)
                return false;
            sched_yield();
        }
        return true;
    }

private:
    std::uint16_t word(std::uint32_t a) const
    {
        return __atomic_load_n(reinterpret_cast<std::uint16_t*>(mem_ + a), __ATOMIC_ACQUIRE);
    }
    void put(std::uint32_t a, std::uint16_t v) { __atomic_store_n(reinterpret_cast<std::uint16_t*>(mem_ + a), v, __ATOMIC_RELEASE); }
    std::uint32_t mapped()
    {
        // Offset 0x18000 counts from 0xA0000, giving the text pages at 0xB8000. A failed ioctl
        // reads as 0, the same as not mapped.
        klvt_req t{};
        t.vm_id = static_cast<std::uint32_t>(task_);
        t.op = KLVT_SCREEN_READ;
        t.value = 0x18000;
        return dev_ioctl(test_, KLVT_IOCTL, &t) == 0 ? t.count : 0;
    }
    bool ppi(unsigned long cmd, ppistruct* out)
    {
        std::uint8_t buf[16] = {};
        if (dev_ioctl(vt_, cmd, buf) != 0)
            return false;
        std::memcpy(out, buf, sizeof *out);
        return true;
    }
    std::string bind()
    {
        ppistruct kppi{}, dppi{};
        if (!ppi(GETKBPPIFUNC, &kppi) || !ppi(QIOC_GETPPIFUNC, &dppi))
            return "the console's ppistructs";
        kbd_ = dev_open("/dev/vkbd/vkbd0", O_RDWR);
        if (kbd_ < 0)
            return "no keyboard node";
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task_);
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low_));
        b.ppi = kppi;
        // DINIT answers 1 on success, unlike the ppistruct queries, which answer 0.
        if (dev_ioctl(kbd_, DINIT, &b) != 1)
            return "the keyboard DINIT failed";
        for (int n = 0; dsp_ < 0 && n < 16; ++n)
            dsp_ = dev_open(("/dev/vdsp/vdsp" + std::to_string(n)).c_str(), O_RDWR);
        if (dsp_ < 0)
            return "no display node";
        vdsp_config_block cfg{};
        cfg.disptype = 5;
        // The display's block sits 256 bytes in, clear of the keyboard's address at the page
        // start.
        std::memcpy(static_cast<char*>(low_) + 256, &cfg, sizeof cfg);
        dinit_block d{};
        d.task_id = static_cast<std::uint32_t>(task_);
        d.flags = DINIT_DSP_VGA;
        d.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low_) + 256);
        d.ppi = dppi;
        return dev_ioctl(dsp_, DINIT, &d) == 1 ? "" : "the display DINIT failed";
    }

    klvd_instance k_;
    int task_ = -1, vt_ = -1, test_ = -1, kbd_ = -1, dsp_ = -1;
    std::uint8_t* mem_ = nullptr;
    void* low_ = MAP_FAILED;
    pid_t pid_ = -1;
    std::string why_;
};

void run_stores(benchmark::State& state, std::uint16_t segment)
{
    screen_vm vm;
    if (!vm.ok()) {
        state.SkipWithError(vm.why().c_str());
        return;
    }
    (void)vm.stores(segment);  // the code translated, the pages touched
    for (auto _ : state)
        if (!vm.stores(segment)) {
            state.SkipWithError("the guest stopped");
            return;
        }
    // One iteration is one command: 64 * 0x4000 = 1,048,576 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * ROUNDS * 0x4000);
}

void BM_GuestStoresIntoTheAttachedScreen(benchmark::State& state) { run_stores(state, 0xB800); }
// Wall time is needed because the stores run in the VM child, outside this process's CPU time.
BENCHMARK(BM_GuestStoresIntoTheAttachedScreen)->UseRealTime()->MinTime(1.0);

// Segment 0x3000 is address 0x30000, away from the mailbox, the guest's code and the screen
// window.
void BM_GuestStoresIntoGuestMemory(benchmark::State& state) { run_stores(state, 0x3000); }
BENCHMARK(BM_GuestStoresIntoGuestMemory)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
