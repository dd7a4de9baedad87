// Real guest code in V86 mode on the qemu back end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/cpu/spin_load.h"
#include "host/cpu/tests/guest_fixture.h"

namespace host::cpu::test {
namespace {

constexpr uint32_t DOS_IMAGE = 0x110000;  // 1 MB + HMA: not a power of two

class QemuV86 : public ::testing::Test {
protected:
    void SetUp() override {
        Config config;
        if (const char* extra = getenv("KELVO_TEST_QEMU_ARGS")) {
            std::string all = extra;
            for (size_t pos = 0; pos < all.size();) {
                size_t end = all.find(' ', pos);
                if (end == std::string::npos)
                    end = all.size();
                if (end > pos)
                    config.qemu_extra_args.push_back(all.substr(pos, end - pos));
                pos = end + 1;
            }
        }
        start_vm(DOS_IMAGE, config);
    }
    void start_vm(uint32_t size, const Config& config = Config{}) {
        if (qemu_program().empty())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        vm = std::make_unique<GuestVm>();
        std::string why;
        ASSERT_TRUE(vm->start(size, why, config)) << why;
    }
    // Run from entry `e` to the next trap.
    trap_frame trap_at(Entry e, uint32_t iopl = 0) {
        EXPECT_TRUE(vm->cpu().set_frame(vm->frame_at(e, iopl)));
        EXPECT_EQ(vm->cpu().run(), RunExit::trap) << vm->cpu().error();
        return vm->cpu().frame();
    }
    std::unique_ptr<GuestVm> vm;
};

struct SensitiveCase {
    const char* name;
    Entry entry;
    uint32_t trapno;
};

// At IOPL 0 every IOPL-sensitive instruction raises #GP(0) at itself; the
// F86 request bytes raise #UD.
TEST_F(QemuV86, SensitiveInstructionsTrapAtIopl0) {
    const SensitiveCase cases[] = {
        {"CLI", E_CLI, 13},     {"STI", E_STI, 13},   {"PUSHF", E_PUSHF, 13},
        {"POPF", E_POPF, 13},   {"INT 21h", E_INT21, 13}, {"IRET", E_IRET, 13},
        {"HLT", E_HLT, 13},     {"0F 00 00", E_UD, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trap_frame f = trap_at(c.entry);
        EXPECT_EQ(f.tf_trapno, c.trapno);
        EXPECT_EQ(f.tf_err, 0u);
        EXPECT_EQ(f.tf_eip, vm->entry(c.entry));
        EXPECT_EQ(f.tf_cs, CODE_SEG);
        EXPECT_TRUE(trap_frame_is_v86(f));
        EXPECT_EQ(f.tf_v86_ds, DATA_SEG);
        EXPECT_EQ(f.tf_v86_es, DATA_SEG);
        EXPECT_EQ(f.tf_ss, STACK_SEG);
        EXPECT_EQ(f.tf_esp, 0xFFFEu);
    }
}

struct PortCase {
    const char* name;
    Entry entry;
    uint32_t dx;
};

// Every port traps through the I/O bitmap, also at IOPL 3 where the
// IOPL-sensitive instructions no longer do.
TEST_F(QemuV86, PortAccessTrapsThroughTheBitmapAtAnyIopl) {
    const PortCase cases[] = {
        {"IN AL,DX", E_IN_DX, 0x60}, {"IN AX,DX", E_IN_WORD, 0x3DA},
        {"OUT 80h,AL", E_OUT_IMM, 0}, {"IN AL,61h", E_IN_IMM, 0}, {"REP OUTSB", E_OUTSB, 0x3F8},
    };
    for (uint32_t iopl : {0u, 3u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at IOPL " + std::to_string(iopl));
            trap_frame start = vm->frame_at(c.entry, iopl);
            start.tf_edx = c.dx;
            start.tf_ecx = 5;
            ASSERT_TRUE(vm->cpu().set_frame(start));
            ASSERT_EQ(vm->cpu().run(), RunExit::trap);
            const trap_frame& f = vm->cpu().frame();
            EXPECT_EQ(f.tf_trapno, 13u);
            EXPECT_EQ(f.tf_err, 0u);
            EXPECT_EQ(f.tf_eip, vm->entry(c.entry));
            EXPECT_EQ(f.tf_edx & 0xFFFF, c.dx);
            EXPECT_EQ(f.tf_ecx, 5u);  // REP OUTSB did not move
            EXPECT_TRUE(trap_frame_is_v86(f));
        }
    }
}

TEST_F(QemuV86, Iopl3RunsCliNatively) {
    trap_frame f = trap_at(E_CLI, 3);
    EXPECT_EQ(f.tf_trapno, 13u);
    EXPECT_EQ(f.tf_eip, vm->entry(E_CLI) + 1u);  // the HLT after it trapped
}

TEST_F(QemuV86, ChangedFrameTakesEffectOnResume) {
    trap_frame f = trap_at(E_LOAD_AX);
    ASSERT_EQ(f.tf_eip, vm->entry(E_LOAD_AX));
    f.tf_eip += 1;  // step over CLI
    f.tf_eax = 0xBEEF;
    f.tf_v86_ds = DATA_SEG + 1;
    ASSERT_TRUE(vm->cpu().set_frame(f));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    const trap_frame& g = vm->cpu().frame();
    EXPECT_EQ(g.tf_trapno, 13u);
    EXPECT_EQ(g.tf_eip, vm->entry(E_LOAD_AX) + 4u);  // at the HLT after the store
    EXPECT_EQ(g.tf_eax & 0xFFFF, 0xBEEFu);
    uint16_t stored = 0;
    ASSERT_TRUE(vm->cpu().memory().read_u16((DATA_SEG + 1) * 16 + 0x100, stored));
    EXPECT_EQ(stored, 0xBEEF);
}

// Code that already ran and is rewritten by the host runs in its new form.
TEST_F(QemuV86, RewrittenCodeIsRetranslated) {
    uint32_t imm = CODE_SEG * 16 + vm->entry(E_PATCH) + 1;
    EXPECT_EQ(trap_at(E_PATCH).tf_eax & 0xFFFF, 0x1111u);
    // through the view: the write is recorded and invalidated by the back end
    ASSERT_TRUE(vm->cpu().memory().write_u16(imm, 0x2222));
    EXPECT_EQ(trap_at(E_PATCH).tf_eax & 0xFFFF, 0x2222u);
    // behind the view's back, with an explicit invalidation
    uint16_t v = 0x3333;
    std::memcpy(vm->cpu().memory().base() + imm, &v, 2);
    vm->cpu().invalidate_code(imm, 2);
    EXPECT_EQ(trap_at(E_PATCH).tf_eax & 0xFFFF, 0x3333u);
}

// Kick from another thread once the guest is seen counting, so that the
// kick meets running guest code; returns what run() gave.
RunExit run_and_kick_when_counting(GuestVm& vm) {
    EXPECT_TRUE(vm.cpu().set_frame(vm.frame_at(E_SPIN)));
    const uint32_t counter = DATA_SEG * 16 + 0x200;
    std::atomic<bool> done{false};
    std::thread kicker([&] {
        volatile uint16_t* p = reinterpret_cast<volatile uint16_t*>(vm.cpu().memory().base() + counter);
        uint16_t first = *p;
        while (*p == first && !done.load())
            std::this_thread::yield();
        vm.cpu().kick();
    });
    RunExit r = vm.cpu().run();
    done = true;
    kicker.join();
    return r;
}

TEST_F(QemuV86, KickFromAnotherThreadStopsRunningGuest) {
    EXPECT_EQ(run_and_kick_when_counting(*vm), RunExit::kick) << vm->cpu().error();
    const trap_frame& f = vm->cpu().frame();
    EXPECT_TRUE(trap_frame_is_v86(f));
    EXPECT_EQ(f.tf_cs, CODE_SEG);
    EXPECT_GE(f.tf_eip, vm->entry(E_SPIN));
    EXPECT_LE(f.tf_eip, vm->entry(E_SPIN) + 4u);
    // a kick before run ends the next run at once
    ASSERT_TRUE(vm->cpu().set_frame(f));
    vm->cpu().kick();
    EXPECT_EQ(vm->cpu().run(), RunExit::kick);
    // and the guest then continues where it was stopped
    ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_HLT)));
    EXPECT_EQ(vm->cpu().run(), RunExit::trap);
    EXPECT_EQ(vm->cpu().frame().tf_eip, vm->entry(E_HLT));
}

TEST_F(QemuV86, KickFallsBackToNmi) {
    Config config;
    config.kick_by_serial = false;
    // On a loaded machine another interrupt can reach the stub before the NMI
    // and end the run first (the kick is still reported); one of a few runs
    // must end on the NMI itself.
    std::uint32_t trapno = 0;
    for (int attempt = 0; attempt < 4 && trapno != 2u; ++attempt) {
        vm.reset();
        start_vm(DOS_IMAGE, config);
        ASSERT_EQ(run_and_kick_when_counting(*vm), RunExit::kick) << vm->cpu().error();
        EXPECT_TRUE(trap_frame_is_v86(vm->cpu().frame()));
        trapno = vm->cpu().frame().tf_trapno;
    }
    EXPECT_EQ(trapno, 2u);
}

TEST_F(QemuV86, DeadlineEndsRunWithTimeout) {
    ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_SPIN)));
    EXPECT_EQ(vm->cpu().run(Clock::now() + std::chrono::milliseconds(5)), RunExit::timeout) << vm->cpu().error();
    EXPECT_TRUE(trap_frame_is_v86(vm->cpu().frame()));
    // and the guest is still sound: it continues to its next trap
    ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_HLT)));
    EXPECT_EQ(vm->cpu().run(), RunExit::trap);
}

TEST_F(QemuV86, TimerTicksEndRun) {
    ASSERT_TRUE(vm->cpu().set_timer_rate(1000));
    ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_SPIN)));
    EXPECT_EQ(vm->cpu().run(), RunExit::timeout);
    EXPECT_EQ(vm->cpu().run(), RunExit::timeout);
    ASSERT_TRUE(vm->cpu().set_timer_rate(0));
    EXPECT_FALSE(vm->cpu().set_timer_rate(5));
}

// INT n at IOPL 3 goes through the IDT: a gate of level 0 refuses it with
// #GP(vector * 8 + 2); at level 3 the vector itself arrives.
TEST_F(QemuV86, GateDplDecidesSoftwareInterrupts) {
    trap_frame f = trap_at(E_INT_N, 3);
    EXPECT_EQ(f.tf_trapno, 13u);
    EXPECT_EQ(f.tf_err, 0x30u * 8 + 2);
    ASSERT_TRUE(vm->cpu().set_gate_dpl(0x30, 3));
    f = trap_at(E_INT_N, 3);
    EXPECT_EQ(f.tf_trapno, 0x30u);
    EXPECT_EQ(f.tf_eip, vm->entry(E_INT_N) + 2u);
    EXPECT_TRUE(trap_frame_is_v86(f));
    EXPECT_FALSE(vm->cpu().set_gate_dpl(0x30, 4));
}

TEST_F(QemuV86, PageTableEditsRemapGuestPages) {
    // FFFF:0010 is linear 0x100000 (the HMA); point it at image page 0, as with A20 off
    ASSERT_TRUE(vm->cpu().set_pte(0x100000, 0x0000 | 7));
    vm->cpu().flush_tlb();
    trap_frame start = vm->frame_at(E_STORE);
    start.tf_v86_ds = 0xFFFF;
    start.tf_ebx = 0x0010 + 0x20;
    start.tf_eax = 0x5A;
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    uint8_t b = 0;
    ASSERT_TRUE(vm->cpu().memory().read_u8(0x20, b));
    EXPECT_EQ(b, 0x5A);
    // unmapped: the store faults
    ASSERT_TRUE(vm->cpu().set_pte(0x100000, 0));
    vm->cpu().flush_tlb();
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    EXPECT_EQ(vm->cpu().frame().tf_trapno, 14u);
    EXPECT_EQ(vm->cpu().frame().tf_err & 6, 6u);  // write, user
    EXPECT_EQ(vm->cpu().fault_address(), 0x100020u) << "CR2 of the fault";
    // read-only: a write faults as present
    ASSERT_TRUE(vm->cpu().set_pte(0x100000, 0x0000 | 5));
    vm->cpu().flush_tlb();
    start.tf_ebx = 0x0010 + 0x44;
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    EXPECT_EQ(vm->cpu().frame().tf_trapno, 14u);
    EXPECT_EQ(vm->cpu().frame().tf_err & 7, 7u);  // present, write, user
    EXPECT_EQ(vm->cpu().fault_address(), 0x100044u);
    // outside the image or the page tables: refused
    EXPECT_FALSE(vm->cpu().set_pte(0x100000, DOS_IMAGE | 7));
    EXPECT_TRUE(vm->cpu().set_pte(0xB0FFF000, 7)) << "the tables reach the alias";
    EXPECT_FALSE(vm->cpu().set_pte(0xB1000000, 7));
}

TEST_F(QemuV86, SettersRefuseWhatWouldOpenTheMachine) {
    EXPECT_FALSE(vm->cpu().set_io_trap(0x60, false));
    EXPECT_TRUE(vm->cpu().set_io_trap(0x60, true));
    EXPECT_FALSE(vm->cpu().set_ldt_entry(1, 0x0000EC0000080000ull));  // a call gate
    EXPECT_TRUE(vm->cpu().set_ldt_entry(1, 0x00CFF2000000FFFFull));   // a data segment
    EXPECT_FALSE(vm->cpu().set_ldt_entry(8192, 0));
    trap_frame ring0{};
    ring0.tf_cs = 0x08;
    ring0.tf_eflags = 0x202;
    EXPECT_FALSE(vm->cpu().set_frame(ring0));
}

// Device memory: a shared file of the host's beyond the image; a page-table
// entry with PTE_DEVICE points a guest page at one of its pages, so the
// guest's stores land in that file and not in the image.
TEST_F(QemuV86, DevicePagesReachTheDeviceFileNotTheImage) {
    constexpr uint32_t DEV_SIZE = 0x20000;
    int dev = int(syscall(SYS_memfd_create, "dev", MFD_CLOEXEC));
    ASSERT_GE(dev, 0);
    ASSERT_EQ(ftruncate(dev, DEV_SIZE), 0);
    Config config;
    config.device_fd = dev;
    config.device_size = DEV_SIZE;
    start_vm(DOS_IMAGE, config);
    ASSERT_TRUE(vm->cpu().set_pte(0x100000, 0x1000 | PTE_DEVICE | 7)) << vm->cpu().error();
    vm->cpu().flush_tlb();
    trap_frame start = vm->frame_at(E_STORE);
    start.tf_v86_ds = 0xFFFF;
    start.tf_ebx = 0x0010 + 0x20;
    start.tf_eax = 0x5A;
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap) << vm->cpu().error();
    uint8_t b = 0;
    ASSERT_EQ(pread(dev, &b, 1, 0x1020), 1);
    EXPECT_EQ(b, 0x5A) << "in the device file";
    ASSERT_TRUE(vm->cpu().memory().read_u8(0x100020, b));
    EXPECT_EQ(b, 0) << "not in the image";
    EXPECT_FALSE(vm->cpu().set_pte(0x100000, DEV_SIZE | PTE_DEVICE | 7)) << "past the device file";
    close(dev);

    QemuBackend bad;
    Config odd;
    odd.image_fd = vm->image_fd();
    odd.image_size = DOS_IMAGE;
    odd.device_fd = vm->image_fd();
    odd.device_size = 0x18000;
    EXPECT_FALSE(bad.start(odd)) << "a size the shared-memory device cannot take";
    EXPECT_NE(bad.error().find("power of two"), std::string::npos) << bad.error();
}

// Both memory-image layouts: a power-of-two size and one that is not.
class QemuImageLayout : public QemuV86, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override { start_vm(GetParam()); }
};

TEST_P(QemuImageLayout, GuestSeesExactlyTheImage) {
    const uint32_t size = GetParam();
    const uint32_t window = QemuBackend::window_for(size);
    struct stat st {};
    ASSERT_EQ(fstat(vm->image_fd(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), window);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, window / 2);  // extended sparsely
    EXPECT_EQ(vm->cpu().window_size(), window);
    EXPECT_EQ(vm->cpu().memory().size(), size);
    EXPECT_EQ(window & (window - 1), 0u);

    // the last byte of the image is the guest's
    trap_frame start = vm->frame_at(E_STORE);
    uint32_t last = size - 1;
    start.tf_v86_ds = std::min<uint32_t>(0xFFFF, last >> 4);
    start.tf_ebx = last - start.tf_v86_ds * 16;
    start.tf_eax = 0xA5;
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    EXPECT_EQ(vm->cpu().frame().tf_trapno, 13u);
    uint8_t b = 0;
    ASSERT_TRUE(vm->cpu().memory().read_u8(last, b));
    EXPECT_EQ(b, 0xA5);
    // the byte after it is not, even where the file goes on
    start.tf_ebx += 1;
    ASSERT_TRUE(vm->cpu().set_frame(start));
    ASSERT_EQ(vm->cpu().run(), RunExit::trap);
    EXPECT_EQ(vm->cpu().frame().tf_trapno, 14u);
    EXPECT_FALSE(vm->cpu().memory().read_u8(size, b));
}

// 1 MB + 32 KB keeps the image's end within reach of V86 addressing.
INSTANTIATE_TEST_SUITE_P(Sizes, QemuImageLayout, ::testing::Values(0x100000u, 0x108000u),
                         [](const auto& info) { return info.param == 0x100000u ? "PowerOfTwo" : "NotPowerOfTwo"; });

TEST_F(QemuV86, EndedProcessStopsTheBackEnd) {
    ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_SPIN)));
    ASSERT_EQ(kill(vm->cpu().pid(), SIGKILL), 0);
    EXPECT_EQ(vm->cpu().run(), RunExit::stopped);
    EXPECT_FALSE(vm->cpu().error().empty());
    EXPECT_EQ(vm->cpu().run(), RunExit::stopped);
}

// A frame the processor refuses to load faults while the stub resumes it:
// the back end reports the frame with the fault and where it struck, and
// runs on with the next frame it is given.
TEST_F(QemuV86, UnloadableFrameComesBackWithTheFault) {
    struct {
        const char* what;
        uint32_t es, ds;
        ResumeAt at;
    } cases[] = {
        {"CS not a code segment", 0, 0, ResumeAt::iret},
        {"DS the TSS", 0, 0x1B, ResumeAt::ds},
        {"ES the TSS", 0x1B, 0, ResumeAt::es},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trap_frame bad{};
        bad.tf_cs = 0x1B;  // the TSS selector with RPL 3
        bad.tf_es = c.es;
        bad.tf_ds = c.ds;
        bad.tf_eflags = 0x202;
        bad.tf_ss = 0x23;
        bad.tf_eax = 0x1234;
        bad.tf_esi = 0x5678;
        bad.tf_eip = 0x42;
        ASSERT_TRUE(vm->cpu().set_frame(bad));
        ASSERT_EQ(vm->cpu().run(), RunExit::resume_fault) << vm->cpu().error();
        EXPECT_EQ(vm->cpu().resume_fault_at(), c.at);
        const trap_frame& f = vm->cpu().frame();
        EXPECT_EQ(f.tf_trapno, 13u);
        EXPECT_EQ(f.tf_err, 0x18u);
        EXPECT_EQ(f.tf_cs, 0x1Bu);
        EXPECT_EQ(f.tf_eip, 0x42u);
        EXPECT_EQ(f.tf_ss, 0x23u);
        EXPECT_EQ(f.tf_es, c.es);
        EXPECT_EQ(f.tf_ds, c.ds);
        EXPECT_EQ(f.tf_eax, 0x1234u);
        EXPECT_EQ(f.tf_esi, 0x5678u);

        ASSERT_TRUE(vm->cpu().set_frame(vm->frame_at(E_CLI_STI)));
        ASSERT_EQ(vm->cpu().run(), RunExit::trap) << vm->cpu().error();
        EXPECT_EQ(vm->cpu().resume_fault_at(), ResumeAt::none);
        EXPECT_EQ(vm->cpu().frame().tf_trapno, 13u) << "the guest's CLI";
    }
}

// With no spinning on either side every round trip sleeps and is woken
// through the serial line; a lost wake-up would hang here.
TEST_F(QemuV86, RoundTripsSurviveSleepingOnBothSides) {
    Config config;
    config.guest_spin = 1;
    config.host_spin = std::chrono::microseconds(0);
    vm.reset();
    start_vm(DOS_IMAGE, config);
    trap_frame f = vm->frame_at(E_CLI_STI);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(vm->cpu().set_frame(f));
        ASSERT_EQ(vm->cpu().run(), RunExit::trap) << vm->cpu().error();
        f = vm->cpu().frame();
        ASSERT_EQ(f.tf_trapno, 13u);
        f.tf_eip += 1;
    }
}

// Two busy VMs on one pair of processors run in turns: the one out of its
// turn sleeps in its stub and is woken for its next; both get through.
TEST(QemuTurns, BusyVmsBeyondThePairsTakeTurnsAndAllGetThrough) {
    if (qemu_program().empty())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    spin_load turns(1);
    Config config;
    config.turns = &turns;
    GuestVm vms[2];
    for (GuestVm& vm : vms) {
        std::string why;
        ASSERT_TRUE(vm.start(DOS_IMAGE, why, config)) << why;
    }
    std::atomic<bool> crowded{false};
    auto trips = [&](GuestVm& vm) {
        trap_frame f = vm.frame_at(E_CLI_STI);
        for (int i = 0; i < 40000; ++i) {
            if (!vm.cpu().set_frame(f) || vm.cpu().run() != RunExit::trap || vm.cpu().frame().tf_trapno != 13u)
                return i;
            f = vm.cpu().frame();
            f.tf_eip += 1;
            if (turns.crowded())
                crowded.store(true);
        }
        return 40000;
    };
    int done[2] = {};
    std::thread other([&] { done[1] = trips(vms[1]); });
    done[0] = trips(vms[0]);
    other.join();
    EXPECT_EQ(done[0], 40000) << vms[0].cpu().error();
    EXPECT_EQ(done[1], 40000) << vms[1].cpu().error();
    EXPECT_TRUE(crowded.load());
    EXPECT_GT(turns.handovers(), 0);
}

// The QEMU process gets its own descriptors and none that the caller left
// open without close-on-exec.
TEST(QemuStart, ProcessInheritsNoStrayDescriptors) {
    if (qemu_program().empty())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    int pair[2];
    ASSERT_EQ(pipe(pair), 0);
    // inheritable, and above the numbers the back end hands to QEMU
    int stray[2] = {fcntl(pair[0], F_DUPFD, 100), fcntl(pair[1], F_DUPFD, 100)};
    close(pair[0]);
    close(pair[1]);
    ASSERT_GE(stray[0], 100);
    struct stat st {};
    ASSERT_EQ(fstat(stray[0], &st), 0);
    std::string want = "pipe:[" + std::to_string(st.st_ino) + "]";
    GuestVm vm;
    std::string why;
    ASSERT_TRUE(vm.start(0x100000, why)) << why;
    std::string dir = "/proc/" + std::to_string(vm.cpu().pid()) + "/fd";
    int seen = 0;
    for (int fd = 0; fd < 256; ++fd) {
        char target[256];
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        ++seen;
        EXPECT_NE(std::string(target, size_t(n)), want) << "descriptor " << fd;
    }
    EXPECT_GT(seen, 5);
    close(stray[0]);
    close(stray[1]);
}

TEST(QemuStart, VcpuThreadGetsItsCpu) {
    if (qemu_program().empty())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = -1;
    for (int i = CPU_SETSIZE - 1; i >= 0 && cpu < 0; --i)
        if (CPU_ISSET(i, &mine))
            cpu = i;
    Config config;
    config.vcpu_cpu = cpu;
    GuestVm vm;
    std::string why;
    ASSERT_TRUE(vm.start(0x100000, why, config)) << why;
    pid_t tid = vm.cpu().vcpu_thread();
    ASSERT_GT(tid, 0);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &set));
    // and the guest still runs
    ASSERT_TRUE(vm.cpu().set_frame(vm.frame_at(E_HLT)));
    EXPECT_EQ(vm.cpu().run(), RunExit::trap);
}

TEST(QemuStart, MissingProgramIsNamed) {
    QemuBackend cpu;
    Config config;
    config.qemu = "kelvo-no-such-qemu";
    config.image_fd = 0;
    config.image_size = 0x100000;
    EXPECT_FALSE(cpu.start(config));
    EXPECT_NE(cpu.error().find("kelvo-no-such-qemu"), std::string::npos) << cpu.error();
    EXPECT_NE(cpu.error().find("qemu-system-x86"), std::string::npos) << cpu.error();
    EXPECT_EQ(cpu.run(), RunExit::stopped);
}

// The emulator's area: a second shared file at the same linear addresses as
// in the VM process, user pages for ring-3 code there; the image alias stays
// supervisor-only.
class QemuArea : public ::testing::Test {
protected:
    static constexpr uint32_t AREA = 0xBF000000, AREA_LEN = 0x3000;
    void SetUp() override {
        if (qemu_program().empty())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        image = int(syscall(SYS_memfd_create, "area-image", MFD_CLOEXEC));
        area = int(syscall(SYS_memfd_create, "area", MFD_CLOEXEC));
        ASSERT_GE(image, 0);
        ASSERT_GE(area, 0);
        ASSERT_EQ(ftruncate(image, 0x110000), 0);
        ASSERT_EQ(ftruncate(area, AREA_LEN), 0);
    }
    void TearDown() override {
        if (image >= 0)
            close(image);
        if (area >= 0)
            close(area);
    }
    void put(uint32_t off, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(pwrite(area, bytes.data(), bytes.size(), off), ssize_t(bytes.size()));
    }
    bool start() {
        Config config;
        config.image_fd = image;
        config.image_size = 0x110000;
        return cpu.start(config);
    }
    // Ring-3 protected mode at `eip` with the emulator's flat selectors.
    trap_frame ring3_at(uint32_t eip) {
        trap_frame f{};
        f.tf_cs = 0x17;
        f.tf_ss = 0x1F;
        f.tf_ds = f.tf_es = 0x1F;
        f.tf_eip = eip;
        f.tf_esp = AREA + AREA_LEN - 0x10;
        f.tf_eflags = 0x202;
        return f;
    }
    int image = -1, area = -1;
    QemuBackend cpu;
};

TEST_F(QemuArea, Ring3CodeRunsInTheAreaAndSharesItsPages) {
    put(0x800, {0x41, 0x00, 0x00, 0x00});
    // mov eax,[AREA+0x800]; inc eax; mov [AREA+0x804],eax; int 0x91
    put(0, {0xA1, 0x00, 0x08, 0x00, 0xBF, 0x40, 0xA3, 0x04, 0x08, 0x00, 0xBF, 0xCD, 0x91});
    // mov eax,[0xB1000000]: the image alias
    put(0x20, {0xA1, 0x00, 0x00, 0x00, 0xB1});
    ASSERT_TRUE(cpu.attach_area(area, AREA, AREA_LEN)) << cpu.error();
    ASSERT_TRUE(start()) << cpu.error();
    struct stat st {};
    ASSERT_EQ(fstat(area, &st), 0);
    EXPECT_EQ(st.st_size, 0x10000);  // extended to the device's power of two
    ASSERT_TRUE(cpu.set_ldt_entry(2, 0x00CFFA000000FFFFull));
    ASSERT_TRUE(cpu.set_ldt_entry(3, 0x00CFF2000000FFFFull));
    ASSERT_TRUE(cpu.set_frame(ring3_at(AREA)));
    ASSERT_EQ(cpu.run(), RunExit::trap) << cpu.error();
    trap_frame f = cpu.frame();
    EXPECT_EQ(f.tf_trapno, 13u);
    EXPECT_EQ(f.tf_err, 0x91u * 8 + 2);
    EXPECT_EQ(f.tf_eip, AREA + 11);
    uint32_t stored = 0;
    ASSERT_EQ(pread(area, &stored, 4, 0x804), 4);
    EXPECT_EQ(stored, 0x42u);
    ASSERT_TRUE(cpu.set_frame(ring3_at(AREA + 0x20)));
    ASSERT_EQ(cpu.run(), RunExit::trap) << cpu.error();
    EXPECT_EQ(cpu.frame().tf_trapno, 14u);
    EXPECT_EQ(cpu.frame().tf_err & 5, 5u);  // present page, user access
    EXPECT_FALSE(cpu.attach_area(area, AREA, AREA_LEN)) << "only before start";
}

// With the emulator's area and device memory both attached, each shared file
// keeps its own pages: ring-3 code in the area copies a word of the device
// file into another of its words.
TEST_F(QemuArea, DeviceMemoryBesideTheAreaKeepsItsOwnPages) {
    constexpr uint32_t DEV_LIN = 0x00200000;  // a guest page past the image's end
    int dev = int(syscall(SYS_memfd_create, "dev", MFD_CLOEXEC));
    ASSERT_GE(dev, 0);
    ASSERT_EQ(ftruncate(dev, 0x10000), 0);
    const uint32_t word = 0x1234;
    ASSERT_EQ(pwrite(dev, &word, 4, 0x3010), 4);
    // mov eax,[DEV_LIN+0x10]; inc eax; mov [DEV_LIN+0x14],eax; int 0x91
    put(0, {0xA1, 0x10, 0x00, 0x20, 0x00, 0x40, 0xA3, 0x14, 0x00, 0x20, 0x00, 0xCD, 0x91});
    ASSERT_TRUE(cpu.attach_area(area, AREA, AREA_LEN)) << cpu.error();
    Config config;
    config.image_fd = image;
    config.image_size = 0x110000;
    config.device_fd = dev;
    config.device_size = 0x10000;
    ASSERT_TRUE(cpu.start(config)) << cpu.error();
    ASSERT_TRUE(cpu.set_ldt_entry(2, 0x00CFFA000000FFFFull));
    ASSERT_TRUE(cpu.set_ldt_entry(3, 0x00CFF2000000FFFFull));
    ASSERT_TRUE(cpu.set_pte(DEV_LIN, 0x3000 | PTE_DEVICE | 7)) << cpu.error();
    cpu.flush_tlb();
    ASSERT_TRUE(cpu.set_frame(ring3_at(AREA)));
    ASSERT_EQ(cpu.run(), RunExit::trap) << cpu.error();
    EXPECT_EQ(cpu.frame().tf_err, 0x91u * 8 + 2) << "ran to its end";
    uint32_t got = 0;
    ASSERT_EQ(pread(dev, &got, 4, 0x3014), 4);
    EXPECT_EQ(got, 0x1235u);
    ASSERT_EQ(pread(area, &got, 4, 0x14), 4);
    EXPECT_EQ(got, 0u) << "the area is untouched";
    close(dev);
}

TEST_F(QemuArea, PlacesThatWouldMeetOtherMappingsAreRefused) {
    EXPECT_FALSE(cpu.attach_area(area, 0xFF7FF000, 0x2000)) << "into the stub's pages";
    EXPECT_FALSE(cpu.attach_area(area, AREA + 1, AREA_LEN)) << "not page-aligned";
    EXPECT_FALSE(cpu.attach_area(-1, AREA, AREA_LEN));
    ASSERT_TRUE(cpu.attach_area(area, 0xB1000000, AREA_LEN));
    EXPECT_FALSE(start()) << "over the image alias";
    EXPECT_NE(cpu.error().find("alias"), std::string::npos) << cpu.error();
}

TEST_F(QemuArea, AnAreaOverTheGuestsMemoryIsRefused) {
    ASSERT_TRUE(cpu.attach_area(area, 0x00001000, AREA_LEN));
    EXPECT_FALSE(start()) << "inside the guest's memory at its linear addresses";
    EXPECT_NE(cpu.error().find("guest's memory"), std::string::npos) << cpu.error();
}

// Below the alias the area's pages share the guest's tables: a guest page
// mapped there hides them, and they come back where the guest unmaps.
TEST_F(QemuArea, TheGuestsMappingsHideTheAreaWhereTheyMeet) {
    constexpr uint32_t LOW = 0x5E000000;
    put(0, {0xA1, 0x00, 0x18, 0x00, 0x5E, 0xCD, 0x91});  // mov eax,[LOW+0x1800]; int 0x91
    put(0x1800, {0x55, 0x00, 0x00, 0x00});
    const uint32_t guest_word = 0x77;
    ASSERT_EQ(pwrite(image, &guest_word, 4, 0x800), 4);
    ASSERT_TRUE(cpu.attach_area(area, LOW, AREA_LEN)) << cpu.error();
    ASSERT_TRUE(start()) << cpu.error();
    ASSERT_TRUE(cpu.set_ldt_entry(2, 0x00CFFA000000FFFFull));
    ASSERT_TRUE(cpu.set_ldt_entry(3, 0x00CFF2000000FFFFull));
    auto run = [&] {
        trap_frame f = ring3_at(LOW);
        f.tf_esp = LOW + AREA_LEN - 0x10;
        EXPECT_TRUE(cpu.set_frame(f)) << cpu.error();
        EXPECT_EQ(cpu.run(), RunExit::trap) << cpu.error();
        EXPECT_EQ(cpu.frame().tf_err, 0x91u * 8 + 2);
        return cpu.frame().tf_eax;
    };
    EXPECT_EQ(run(), 0x55u) << "the area's own page";
    ASSERT_TRUE(cpu.set_pte(LOW + 0x1000, 0 | 1 | 4)) << cpu.error();  // the image's page 0 over it
    cpu.flush_tlb();
    EXPECT_EQ(run(), guest_word) << "the guest's page";
    ASSERT_TRUE(cpu.set_pte(LOW + 0x1000, 0)) << cpu.error();
    cpu.flush_tlb();
    EXPECT_EQ(run(), 0x55u) << "the area's page is back";
}

} // namespace
} // namespace host::cpu::test
