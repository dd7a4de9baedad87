// The trap dispatcher on real-layout trap frames over a VM memory image.
#include "driver/core/klv_emgates.h"
#include "driver/core/klv_trap.h"
#include "driver/core/tests/driver_fixture.h"
#include "driver/core/vm86p.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t CODE_SEG = 0x1000, REQ_SEG = 0x2000, REQ_OFF = 0x10;

class TrapDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        image.assign(0x110000, 0);
        vm = std::make_unique<vm86p>();
        vm->image_base = image.data();
        vm->image_size = image.size();
        vm->v_flags = 0x200;  // the guest's virtual IF is on
        ASSERT_EQ(_M_klvlock_alloc(&vm->vm86lock, "vm86lock", 144, 0), 1);
    }
    void TearDown() override { _M_klvlock_free(&vm->vm86lock); }
    void put(std::uint32_t addr, std::vector<std::uint8_t> bytes) { std::memcpy(&image[addr], bytes.data(), bytes.size()); }
    void put_word(std::uint32_t addr, std::uint16_t w) { std::memcpy(&image[addr], &w, 2); }
    // A V86 #UD frame at CODE_SEG:ip with the F86 registers.
    trap_frame ud_at(std::uint32_t ip, std::uint32_t bx = F86_MARKER) const
    {
        trap_frame f{};
        f.tf_trapno = 6;
        f.tf_eip = ip;
        f.tf_cs = CODE_SEG;
        f.tf_eflags = TF_EFLAGS_VM | 0x202;
        f.tf_ebx = bx;
        f.tf_edx = REQ_SEG;
        f.tf_eax = REQ_OFF;
        return f;
    }
    klv_trap_action dispatch(trap_frame& f)
    {
        reason[0] = 0;
        return klv_dispatch_trap(vm.get(), f, reason, sizeof reason);
    }
    std::vector<std::uint8_t> image;
    std::unique_ptr<vm86p> vm;
    char reason[160];
};

struct RequestCase {
    const char* name;
    std::uint16_t word;
    klv_trap_action action;
};

// Every F86 request steps over its three bytes; only 0x0100 idles.
TEST_F(TrapDispatch, F86RequestsStepOverTheInstruction)
{
    const RequestCase cases[] = {
        {"idle", 0x0100, klv_trap_action::idle},
        {"server wait without display tracking", 0x0101, klv_trap_action::resume},
        {"other kernel function", 0x01FF, klv_trap_action::resume},
        {"not a kernel request", 0x0200, klv_trap_action::resume},
        {"zero", 0x0000, klv_trap_action::resume},
    };
    put(CODE_SEG * 16 + 0x40, {0x0F, 0x00, 0x00});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_word(REQ_SEG * 16 + REQ_OFF, c.word);
        trap_frame f = ud_at(0x40);
        trap_frame before = f;
        EXPECT_EQ(dispatch(f), c.action);
        EXPECT_EQ(f.tf_eip, 0x43u);
        f.tf_eip = before.tf_eip;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "only IP changes";
    }
}

TEST_F(TrapDispatch, IpWrapsWithin16Bits)
{
    put(CODE_SEG * 16 + 0xFFFE, {0x0F, 0x00, 0x00});
    put_word(REQ_SEG * 16 + REQ_OFF, 0x0105);
    trap_frame f = ud_at(0xFFFE);
    EXPECT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(f.tf_eip, 0x0001u);
}

// A request word the guest places outside its memory is no request.
TEST_F(TrapDispatch, RequestWordOutsideTheImageIsIgnored)
{
    put(CODE_SEG * 16, {0x0F, 0x00, 0x00});
    for (std::uint32_t off : {0x0010FFFFu - REQ_SEG * 16, 0xFFFFFFF0u}) {
        trap_frame f = ud_at(0);
        f.tf_eax = off;
        EXPECT_EQ(dispatch(f), klv_trap_action::resume);
        EXPECT_EQ(f.tf_eip, 3u);
    }
}

struct EndCase {
    const char* name;
    std::uint32_t trapno;
    std::uint32_t bx;
    std::vector<std::uint8_t> code;
    bool v86;
    std::uint32_t v_flags;
    const char* reason;
};

// A trap nobody can take ends the VM, saying which and why.
TEST_F(TrapDispatch, TrapsNobodyTakesEndTheVm)
{
    const EndCase cases[] = {
        {"other invalid opcode, no emulator", 6, F86_MARKER, {0x0F, 0x0B, 0x00}, true, 0x200,
         "trap 6, error 0, at V86 1000:00000040: Kelvo: no emulator entry is set, stopping the VM"},
        {"HLT with the virtual IF off", 13, F86_MARKER, {0xF4}, true, 0,
         "trap 13, error 0, at V86 1000:00000040: Kelvo: !CLIHLT and !INTFLG in sleep,calling _M_shutdown"},
        {"port I/O without a port table", 13, F86_MARKER, {0xEC}, true, 0x200,
         "trap 13, error 0, at V86 1000:00000040: port I/O before the VM's port table exists"},
        {"protected mode, no emulator", 6, F86_MARKER, {0x0F, 0x00, 0x00}, false, 0x200,
         "trap 6, error 0, at protected mode 1000:00000040: Kelvo: the emulator has no interrupt entry, stopping the VM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(CODE_SEG * 16 + 0x40, c.code);
        vm->v_flags = c.v_flags;
        trap_frame f = ud_at(0x40, c.bx);
        f.tf_trapno = c.trapno;
        if (!c.v86)
            f.tf_eflags &= ~TF_EFLAGS_VM;
        EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(f.tf_eip, 0x40u);
    }
}

// 0F 00 00 without the marker and the traps the host takes (NMI, double
// fault, page fault, alignment, machine check) go to the host with their
// signal.
TEST_F(TrapDispatch, HostTrapsCarryTheirSignal)
{
    struct host_case {
        std::uint32_t trapno;
        int signal;
    };
    put(CODE_SEG * 16 + 0x40, {0x0F, 0x00, 0x00});
    for (const host_case& c : {host_case{6, SIGILL}, host_case{8, SIGSEGV}, host_case{14, SIGSEGV},
                               host_case{17, SIGBUS}, host_case{18, SIGBUS}}) {
        SCOPED_TRACE(c.trapno);
        trap_frame f = ud_at(0x40, 0x1234);
        f.tf_trapno = c.trapno;
        EXPECT_EQ(dispatch(f), klv_trap_action::host);
        EXPECT_EQ(klv_trap_signal(f), c.signal);
        EXPECT_EQ(f.tf_eip, 0x40u);
        EXPECT_NE(std::strstr(reason, "handed to the host"), nullptr) << reason;
    }
}

// The virtual IF lives in the record from one trap to the next: CLI clears
// it, PUSHF shows it, STI sets it, HLT with it on idles, INT n and IRET go
// through the guest's vector table and stack.
TEST_F(TrapDispatch, VirtualFlagsStayInTheRecord)
{
    constexpr std::uint32_t STACK_SEG = 0x3000;
    put(CODE_SEG * 16 + 0x40, {0xFA, 0x9C, 0xFB, 0xF4, 0x00, 0xCD, 0x21});
    put_word(0x21 * 4, 0x0080);          // INT 21h at 2000:0080
    put_word(0x21 * 4 + 2, REQ_SEG);
    put(REQ_SEG * 16 + 0x80, {0xCF});    // its IRET
    trap_frame f = ud_at(0x40);
    f.tf_trapno = 13;
    f.tf_ss = STACK_SEG;
    f.tf_esp = 0x100;
    auto step = [&](klv_trap_action want) {
        EXPECT_EQ(dispatch(f), want) << reason;
    };
    step(klv_trap_action::resume);                      // CLI
    EXPECT_EQ(vm->v_flags & 0x200, 0u);
    step(klv_trap_action::resume);                      // PUSHF
    std::uint16_t pushed;
    std::memcpy(&pushed, &image[STACK_SEG * 16 + 0xFE], 2);
    EXPECT_EQ(pushed & 0x200, 0) << "the image shows the virtual IF";
    EXPECT_EQ(f.tf_esp, 0xFEu);
    step(klv_trap_action::resume);                      // STI
    EXPECT_EQ(vm->v_flags & 0x200, 0x200u);
    step(klv_trap_action::idle);                        // HLT with the virtual IF on
    EXPECT_EQ(f.tf_eip, 0x44u);
    f.tf_eip = 0x45;
    step(klv_trap_action::resume);                      // INT 21h
    EXPECT_EQ(f.tf_cs, REQ_SEG);
    EXPECT_EQ(f.tf_eip, 0x80u);
    EXPECT_EQ(vm->v_flags & 0x200, 0u) << "INT n clears the virtual IF";
    step(klv_trap_action::resume);                      // IRET
    EXPECT_EQ(f.tf_cs, CODE_SEG);
    EXPECT_EQ(f.tf_eip, 0x47u);
    EXPECT_EQ(f.tf_esp, 0xFEu);
    EXPECT_EQ(vm->v_flags & 0x200, 0x200u) << "IRET restores it";
    EXPECT_EQ(f.tf_eflags & (TF_EFLAGS_VM | 0x3200), TF_EFLAGS_VM | 0x200u) << "real IF on, IOPL 0";
}

// Code at the very end of the image cannot be read: no request.
TEST_F(TrapDispatch, OpcodeBeyondTheImageEndsTheVm)
{
    vm->image_size = CODE_SEG * 16 + 0x41;
    put(CODE_SEG * 16 + 0x40, {0x0F, 0x00, 0x00});
    trap_frame f = ud_at(0x40);
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
}

// The idle sleep on a real VM record and locks: a wake-up, a stop and an
// interruption each end it, and the VM is running again afterwards.
struct IdleSleep : DriverTest {
    enum class how { wake, stop, interrupt };

    int sleep_and(how h)
    {
        vm86p* vm = _M_alloc_vm86p();
        if (!vm)
            return -1;
        vm->v_state = VM_RUNNING;
        std::atomic<int> result{-1};
        std::thread sleeper([&] {
            ksvc_set_current(&me.r);
            result = klv_idle_sleep(vm);
            ksvc_set_current(nullptr);
        });
        for (int i = 0; i < 5000 && __atomic_load_n(&vm->v_state, __ATOMIC_SEQ_CST) != VM_SLEEPING; ++i)
            poll(nullptr, 0, 1);
        EXPECT_EQ(vm->v_state, VM_SLEEPING);
        EXPECT_EQ(result.load(), -1) << "returned before it was woken";
        switch (h) {
        case how::wake:
            klv_idle_wake(vm);
            break;
        case how::stop: {
            pl_t pl = _M_klvlock(vm->vm86lock, plhi);
            vm->cpu_stop = 1;
            _M_klvunlock(vm->vm86lock, pl);
            _M_klvcv_wakeup(vm->cv[CV_START]);
            break;
        }
        case how::interrupt: {
            char cancel = 'c';
            EXPECT_EQ(write(me.client, &cancel, 1), 1);
            break;
        }
        }
        sleeper.join();
        EXPECT_EQ(vm->v_state, VM_RUNNING);
        _M_release_vm86p(vm);
        return result.load();
    }
};

TEST_F(IdleSleep, WakeUpEndsIt) { EXPECT_EQ(sleep_and(how::wake), 0); }
TEST_F(IdleSleep, StopEndsIt) { EXPECT_EQ(sleep_and(how::stop), 0); }
TEST_F(IdleSleep, InterruptionEndsItWithEintr) { EXPECT_EQ(sleep_and(how::interrupt), EINTR); }

TEST_F(IdleSleep, StoppedVmDoesNotSleep)
{
    vm86p* vm = _M_alloc_vm86p();
    ASSERT_NE(vm, nullptr);
    vm->v_state = VM_RUNNING;
    vm->cpu_stop = 1;
    EXPECT_EQ(klv_idle_sleep(vm), 0);
    vm->cpu_stop = 0;
    vm->v_state = VM_EXITING;
    EXPECT_EQ(klv_idle_sleep(vm), 0);
    EXPECT_EQ(vm->v_state, VM_EXITING);
    klv_idle_wake(vm);
    EXPECT_EQ(vm->v_state, VM_EXITING) << "a wake-up does not revive an ending VM";
    _M_release_vm86p(vm);
}

// The emulator in its area above the guest's memory: faults go onto its
// stack there, and its INT 22h and host-call gate come back as general
// protection from its code segment.
class EmulatorTraps : public TrapDispatch {
protected:
    static constexpr std::uint32_t AREA = 0x5E000000, AREA_LEN = 0x4000, ENTRY = AREA + 0x200;
    static constexpr std::uint16_t EM_CS = 0x17, EM_SS = 0x1F;
    void SetUp() override
    {
        TrapDispatch::SetUp();
        area.assign(AREA_LEN, 0);
        vm->em_area_base = area.data();
        vm->em_area_linear = AREA;
        vm->em_area_length = AREA_LEN;
        vm->em_cs = vm->emi_cs = EM_CS;
        vm->em_eip = ENTRY;
        vm->emi_eip = ENTRY + 16;
        vm->em_ss = EM_SS;
        vm->em_esp = AREA + AREA_LEN;
    }
    // The emulator's frame at a trap `trapno` (error `err`) at `eip`.
    trap_frame emulator_at(std::uint32_t trapno, std::uint32_t err, std::uint32_t esp,
                           std::uint16_t cs = EM_CS) const
    {
        trap_frame f{};
        f.tf_trapno = trapno;
        f.tf_err = err;
        f.tf_cs = cs;
        f.tf_eip = ENTRY + 0x40;
        f.tf_ss = EM_SS;
        f.tf_esp = esp;
        f.tf_eflags = 0x202;
        return f;
    }
    std::uint32_t area_word(std::uint32_t lin) const
    {
        std::uint32_t w;
        std::memcpy(&w, &area[lin - AREA], 4);
        return w;
    }
    std::vector<std::uint8_t> area;
};

TEST_F(EmulatorTraps, FaultGoesOntoTheStackInTheArea)
{
    put(CODE_SEG * 16 + 0x40, {0x0F, 0xFF});
    trap_frame f = ud_at(0x40);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    const std::uint32_t frame = AREA + AREA_LEN - 52;
    EXPECT_EQ(f.tf_esp, frame);
    EXPECT_EQ(f.tf_cs, EM_CS);
    EXPECT_EQ(f.tf_eip, ENTRY);
    EXPECT_FALSE(trap_frame_is_v86(f));
    EXPECT_EQ(area_word(frame + 8), 6u);           // trap
    EXPECT_EQ(area_word(frame + 16), 0x40u);       // IP
    EXPECT_EQ(area_word(frame + 20), CODE_SEG);    // CS
}

// A stack the frame cannot go onto ends the VM with the reason, the guest's
// frame untouched.
TEST_F(EmulatorTraps, FaultFrameThatCannotBeWrittenEndsTheVm)
{
    put(CODE_SEG * 16 + 0x40, {0x0F, 0xFF});
    for (std::uint32_t esp : {AREA + AREA_LEN + 0x1000, AREA + 51, 0x10u}) {
        SCOPED_TRACE(esp);
        vm->em_esp = esp;
        trap_frame f = ud_at(0x40);
        const trap_frame before = f;
        EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
        EXPECT_NE(std::strstr(reason, "cannot write the fault frame"), nullptr) << reason;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    }
}

TEST_F(EmulatorTraps, Int22ReturnResumesTheGuestFromTheBlock)
{
    const std::uint32_t esp = AREA + 0x1000;
    std::uint32_t block[14] = {};
    block[0] = 0x600D;              // EAX
    block[1 + 4] = 0x1234;          // EIP
    block[1 + 5] = CODE_SEG;        // CS
    block[1 + 6] = 0x20202;         // EFLAGS: VM, virtual IF
    block[1 + 7] = 0xFFF0;          // ESP
    block[1 + 8] = 0x3000;          // SS
    std::memcpy(&area[esp + 44 - AREA], block, sizeof block);
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, esp);
    f.tf_eax = 2;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    EXPECT_TRUE(trap_frame_is_v86(f));
    EXPECT_EQ(f.tf_eax, 0x600Du);
    EXPECT_EQ(f.tf_cs, CODE_SEG);
    EXPECT_EQ(f.tf_eip, 0x1234u);
    EXPECT_EQ(f.tf_ss, 0x3000u);
    EXPECT_EQ(vm->v_flags & 0x200, 0x200u);
}

TEST_F(EmulatorTraps, Int22ReturnBlockBeyondTheAreaEndsTheVm)
{
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, AREA + AREA_LEN - 44);
    f.tf_eax = 2;
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
    EXPECT_NE(std::strstr(reason, "cannot read the emulator's return block"), nullptr) << reason;
}

TEST_F(EmulatorTraps, Int22HoldRequestsSetAndClearTheBit)
{
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x1000);
    f.tf_eax = 5;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(f.tf_eip, ENTRY + 0x42);
    EXPECT_EQ(vm->irbits & IR_HOLD, IR_HOLD);
    f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x1000);
    f.tf_eax = 6;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(vm->irbits & IR_HOLD, 0u);
}

// Only the emulator's own code reaches its INT 22h and host-call gates: the
// same traps of the guest's code are general protection faults the emulator
// gets at its interrupt entry.
TEST_F(EmulatorTraps, GatesAreTheEmulatorsOnly)
{
    struct gate_case {
        const char* name;
        std::uint16_t cs;
        std::uint32_t trapno, err;
        klv_trap_action action;
    };
    const gate_case cases[] = {
        {"host call", EM_CS, 13, 0x91 * 8 + 2, klv_trap_action::emulator_call},
        {"host call from other code", 0x27, 13, 0x91 * 8 + 2, klv_trap_action::resume},
        {"INT 22h from other code", 0x27, 13, 0x22 * 8 + 2, klv_trap_action::resume},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trap_frame f = emulator_at(c.trapno, c.err, AREA + 0x1000, c.cs);
        EXPECT_EQ(dispatch(f), c.action) << reason;
        if (c.action == klv_trap_action::emulator_call) {
            EXPECT_EQ(f.tf_eip, ENTRY + 0x42) << "past INT 91h";
        } else {
            EXPECT_EQ(f.tf_cs & 0xFFFF, EM_CS);
            EXPECT_EQ(f.tf_eip, ENTRY + 16) << "the emulator's interrupt entry";
        }
    }
}


// The emulator's own faults go to its interrupt entry, the frame on its
// current stack; without an interrupt entry they end the VM.
TEST_F(EmulatorTraps, OwnFaultsGoToTheInterruptEntry)
{
    struct Case {
        const char* name;
        std::uint32_t trapno, err, fault_addr, frame_err;
    };
    const Case cases[] = {
        {"general protection through another gate", 13, 0x21 * 8 + 2, 0, 0x21 * 8 + 2},
        {"invalid opcode", 6, 0, 0, 0},
        {"breakpoint", 3, 0, 0, 0},
        {"page fault: the error word is the address", 14, 5, 0x5E004000, 0x5E004000},
        {"page fault at address 0", 14, 4, 0, 0},
    };
    std::uint32_t esp = AREA + 0x3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm->cpu_fault_addr = c.fault_addr;
        trap_frame f = emulator_at(c.trapno, c.err, esp);
        f.tf_eflags |= 0x4100;  // NT, TF
        ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
        const std::uint32_t frame = esp - 16 - 36;
        EXPECT_EQ(f.tf_esp, frame);
        EXPECT_EQ(f.tf_ss, EM_SS);
        EXPECT_EQ(f.tf_cs, EM_CS);
        EXPECT_EQ(f.tf_eip, ENTRY + 16);
        EXPECT_EQ(f.tf_eflags & 0x4100, 0u);
        EXPECT_EQ(area_word(frame + 8), c.trapno);
        EXPECT_EQ(area_word(frame + 12), c.frame_err);
        EXPECT_EQ(area_word(frame + 16), ENTRY + 0x40);
        EXPECT_EQ(area_word(frame + 20), EM_CS);
        EXPECT_EQ(area_word(frame + 28), esp);
        EXPECT_EQ(area_word(frame + 32), EM_SS);
        esp -= 0x100;
    }
    vm->emi_eip = 0;
    trap_frame f = emulator_at(6, 0, esp);
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
    EXPECT_NE(std::strstr(reason, "the emulator itself faulted"), nullptr) << reason;
}

// The return-to-user check's faults for the emulator's own code go to its
// interrupt entry too: a pending page fault with the address in the virtual
// CR2 (_M_pgflt_in_em) and the deferred trap 21.
TEST_F(EmulatorTraps, PendingFaultsOfTheEmulatorGoToTheInterruptEntry)
{
    struct Case {
        const char* name;
        std::uint32_t irbits, trap, err;
    };
    const Case cases[] = {
        {"page fault", IR_PGFAULT, 14, 0x5E001234},
        {"deferred trap 21", IR_INT21, 21, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm->irbits = c.irbits;
        vm->v_wincr2 = 0x5E001234;
        const std::uint32_t esp = AREA + 0x2000;
        trap_frame f = emulator_at(0, 0, esp);
        reason[0] = 0;
        ASSERT_EQ(klv_before_resume(vm.get(), f, reason, sizeof reason), klv_trap_action::resume) << reason;
        EXPECT_EQ(f.tf_eip, ENTRY + 16);
        EXPECT_EQ(f.tf_esp, esp - 52);
        EXPECT_EQ(area_word(esp - 52 + 8), c.trap);
        EXPECT_EQ(area_word(esp - 52 + 12), c.err);
        EXPECT_EQ(area_word(esp - 52 + 0), 0x5E001234u) << "the virtual CR2";
    }
}

// The same for the guest's own protected-mode code: the LDT write event as
// trap 21 with its address, the guest's posted page fault as trap 14 with its
// error code, both to the emulator's interrupt entry.
TEST_F(EmulatorTraps, GuestEventsGoToTheEmulatorsInterruptEntry)
{
    struct Case {
        const char* name;
        std::uint32_t irbits, trap, err;
    };
    const Case cases[] = {
        {"LDT write", IR_INT21, 21, 0x30010},
        {"posted page fault", IR_PGFAULT, 14, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm->irbits = c.irbits;
        vm->v_ldtwaddr = 0x30010;
        vm->v_wincr2 = 0x405000;
        vm->v_pferr = 6;
        trap_frame f = emulator_at(0, 0, 0x2F000, 0x27);
        f.tf_eip = 0x1000;
        reason[0] = 0;
        ASSERT_EQ(klv_before_resume(vm.get(), f, reason, sizeof reason), klv_trap_action::resume) << reason;
        EXPECT_EQ(f.tf_cs, EM_CS);
        EXPECT_EQ(f.tf_eip, ENTRY + 16);
        EXPECT_EQ(area_word(f.tf_esp + 8), c.trap);
        EXPECT_EQ(area_word(f.tf_esp + 12), c.err);
        EXPECT_EQ(area_word(f.tf_esp + 16), 0x1000u) << "the guest's EIP";
        EXPECT_EQ(vm->irbits & c.irbits, 0u);
    }
}

TEST_F(EmulatorTraps, NegativeTrapForProtectedModeEndsTheVm)
{
    trap_frame f = emulator_at(13, 0, AREA + 0x2000);
    const trap_frame before = f;
    EXPECT_EQ(_M_pmdeliverint(vm.get(), f, -1, 0, reason, sizeof reason), klv_trap_action::end_vm);
    EXPECT_NE(std::strstr(reason, "negative trap"), nullptr) << reason;
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    EXPECT_EQ(_M_pgflt_in_em(vm.get(), f, 0x5E000010, reason, sizeof reason), klv_trap_action::resume) << reason;
    EXPECT_EQ(area_word(AREA + 0x2000 - 52 + 12), 0x5E000010u);
}

// The same fault again at the same place, with no INT 22h between, means the
// handler did not mend it: the VM ends instead of faulting for ever.
TEST_F(EmulatorTraps, FaultStormEndsTheVm)
{
    trap_frame f = emulator_at(6, 0, AREA + 0x3000);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    f = emulator_at(6, 0, AREA + 0x3000);
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
    EXPECT_NE(std::strstr(reason, "faults again at the same place"), nullptr) << reason;

    // an INT 22h request in between: a new fault there is delivered again
    f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x2000);
    f.tf_eax = 5;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    f = emulator_at(6, 0, AREA + 0x3000);
    EXPECT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    // and a different trap at the same place is no storm
    f = emulator_at(3, 0, AREA + 0x3000);
    EXPECT_EQ(dispatch(f), klv_trap_action::resume) << reason;
}

// Call 23's gates in the record's software IDT: installed, the trap of that
// vector goes to the gate's handler, from V86 and from the emulator alike.
class EmulatorGates : public EmulatorTraps {
protected:
    static constexpr std::uint32_t GATE_INT = 0xEE, GATE_TRAP = 0xEF;
    int set_gate(std::uint32_t vector, std::uint32_t offset, std::uint32_t sel = EM_CS,
                 std::uint32_t access = GATE_INT, std::uint32_t params = 0)
    {
        trap_dscr_block b{vector * 8, offset, sel, access, params};
        return klv_set_trap_dscr(vm.get(), b);
    }
    int reset() { return klv_set_trap_dscr(vm.get(), trap_dscr_block{0, 0, 0, 0, 0}); }
    trap_frame v86_trap(std::uint32_t trapno) const
    {
        trap_frame f = ud_at(0x40);
        f.tf_trapno = trapno;
        f.tf_esp = 0xFFF0;
        f.tf_ss = 0x3000;
        f.tf_v86_ds = 0x4444;
        return f;
    }
};

TEST_F(EmulatorGates, InstallChecksAndRefusals)
{
    struct Case {
        const char* name;
        std::uint32_t vector, sel, access;
        int err;
    };
    const Case cases[] = {
        {"interrupt gate", 0, EM_CS, GATE_INT, 0},
        {"trap gate at another RPL of the emulator's selector", 5, EM_CS & ~3u, GATE_TRAP, 0},
        {"software vector", 0x60, EM_CS, GATE_INT, 0},
        {"vector beyond the table", 256, EM_CS, GATE_INT, EINVAL},
        {"double fault stays the host's", 8, EM_CS, GATE_INT, EINVAL},
        {"NMI stays the host's", 2, EM_CS, GATE_INT, EINVAL},
        {"a selector other than the emulator's", 0x20, 0x27, GATE_INT, EINVAL},
        {"a selector beyond 16 bits", 0x20, 0x10017, GATE_INT, EINVAL},
        {"not present", 0x20, EM_CS, 0x6E, EINVAL},
        {"a call gate", 0x20, EM_CS, 0xEC, EINVAL},
        {"a 16-bit interrupt gate", 0x20, EM_CS, 0xE6, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_gate(c.vector, ENTRY + 0x80, c.sel, c.access), c.err);
    }
    EXPECT_EQ(vm->em_swapped & EMG_INSTALLED, EMG_INSTALLED);
    EXPECT_EQ(vm->trap_slots[2].vector, 0x60);

    _M_kerndbg = 1;
    EXPECT_EQ(set_gate(1, ENTRY), EINVAL);
    EXPECT_EQ(set_gate(3, ENTRY), EINVAL);
    _M_kerndbg = 0;
    EXPECT_EQ(set_gate(3, ENTRY), 0);

    // The emulator's entry is needed to know its selector.
    vm->em_cs = 0;
    EXPECT_EQ(set_gate(0x21, ENTRY), EINVAL);
}

TEST_F(EmulatorGates, SixteenSlotsThenEnospcAndResetFreesThem)
{
    for (std::uint32_t v = 0x40; v < 0x50; ++v)
        ASSERT_EQ(set_gate(v, ENTRY + v), 0) << v;
    EXPECT_EQ(set_gate(0x50, ENTRY), ENOSPC);
    EXPECT_EQ(set_gate(0x45, ENTRY + 0x999), 0) << "a vector with a slot needs no new one";
    std::uint16_t cs = 0;
    std::uint32_t eip = 0;
    ASSERT_TRUE(klv_emu_gate_for(vm.get(), 0x45, cs, eip));
    EXPECT_EQ(eip, ENTRY + 0x999);
    EXPECT_EQ(cs, EM_CS);
    EXPECT_FALSE(klv_emu_gate_for(vm.get(), 0x50, cs, eip));

    EXPECT_EQ(reset(), 0);
    EXPECT_EQ(vm->em_swapped & EMG_INSTALLED, 0u);
    EXPECT_FALSE(klv_emu_gate_for(vm.get(), 0x45, cs, eip));
    EXPECT_EQ(set_gate(0x50, ENTRY), 0);
}

// Removed (the host's gates swapped back in), a vector has the monitor's own
// handling; installed again, the same gates are back.
TEST_F(EmulatorGates, SwapExchangesTheTwoSets)
{
    ASSERT_EQ(set_gate(0x30, 0x12345678), 0);
    ASSERT_EQ(set_gate(0x31, ENTRY), 0);
    std::uint16_t cs = 0;
    std::uint32_t eip = 0;
    _M_swap_emu_idt_dscrs(vm.get());
    EXPECT_EQ(vm->em_swapped & EMG_INSTALLED, 0u);
    EXPECT_FALSE(klv_emu_gate_for(vm.get(), 0x30, cs, eip));
    idt_gate g;
    std::memcpy(&g, vm->saved_dscr[0], sizeof g);
    EXPECT_EQ(g.offset_lo, 0x5678);
    EXPECT_EQ(g.offset_hi, 0x1234);
    EXPECT_EQ(g.selector, EM_CS);
    EXPECT_EQ(g.access, GATE_INT);
    klv_emu_gates_installed(vm.get(), true);
    ASSERT_TRUE(klv_emu_gate_for(vm.get(), 0x30, cs, eip));
    EXPECT_EQ(eip, 0x12345678u);
    klv_emu_gates_installed(vm.get(), true);  // already so: no swap
    EXPECT_TRUE(klv_emu_gate_for(vm.get(), 0x31, cs, eip));
}

// A V86 trap of a gated vector goes to the gate's handler on the emulator's
// stack, with the V86 segments; after the reset it reflects into the DOS
// program again.
TEST_F(EmulatorGates, V86TrapOfAGatedVectorGoesToTheGate)
{
    put(0, {0x00, 0x01, 0x00, 0x09});  // vector 0 -> 0900:0100
    ASSERT_EQ(set_gate(0, ENTRY + 0x80), 0);
    trap_frame f = v86_trap(0);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    const std::uint32_t frame = AREA + AREA_LEN - 52;
    EXPECT_EQ(f.tf_eip, ENTRY + 0x80);
    EXPECT_EQ(f.tf_cs, EM_CS);
    EXPECT_EQ(f.tf_esp, frame);
    EXPECT_EQ(f.tf_ss, EM_SS);
    EXPECT_FALSE(trap_frame_is_v86(f));
    EXPECT_EQ(area_word(frame + 8), 0u);
    EXPECT_EQ(area_word(frame + 16), 0x40u);
    EXPECT_EQ(area_word(frame + 20), CODE_SEG);
    EXPECT_EQ(area_word(frame + 40), 0x4444u) << "the V86 DS in the gap";

    ASSERT_EQ(reset(), 0);
    f = v86_trap(0);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    EXPECT_TRUE(trap_frame_is_v86(f));
    EXPECT_EQ(f.tf_cs, 0x900u);
    EXPECT_EQ(f.tf_eip, 0x100u);
}

// The emulator's own trap of a gated vector goes to the gate, not to its
// interrupt entry; its INT 22h requests are never taken by a gate of 13.
TEST_F(EmulatorGates, EmulatorTrapsOfGatedVectors)
{
    ASSERT_EQ(set_gate(6, ENTRY + 0x90), 0);
    ASSERT_EQ(set_gate(13, ENTRY + 0xA0), 0);
    trap_frame f = emulator_at(6, 0, AREA + 0x3000);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    EXPECT_EQ(f.tf_eip, ENTRY + 0x90);
    EXPECT_EQ(f.tf_esp, AREA + 0x3000 - 52);
    f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x2000);
    f.tf_eax = 5;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(f.tf_eip, ENTRY + 0x42) << "INT 22h is the monitor's";
    f = emulator_at(13, 0x40 * 8 + 2, AREA + 0x2000);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(f.tf_eip, ENTRY + 0xA0);
}

// INT 22h code 2 back to V86 removes the emulator's gates; a delivery to
// protected-mode code installs them again.
TEST_F(EmulatorGates, ReturnToV86RemovesThemDeliveryInstalls)
{
    ASSERT_EQ(set_gate(0, ENTRY + 0x80), 0);
    const std::uint32_t esp = AREA + 0x1000;
    std::uint32_t block[14] = {};
    block[1 + 4] = 0x40;
    block[1 + 5] = CODE_SEG;
    block[1 + 6] = 0x20202;
    std::memcpy(&area[esp + 44 - AREA], block, sizeof block);
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, esp);
    f.tf_eax = 2;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    EXPECT_EQ(vm->em_swapped & EMG_INSTALLED, 0u);
    std::uint16_t cs = 0;
    std::uint32_t eip = 0;
    EXPECT_FALSE(klv_emu_gate_for(vm.get(), 0, cs, eip));
    f = emulator_at(3, 0, AREA + 0x3000);
    ASSERT_EQ(dispatch(f), klv_trap_action::resume) << reason;
    EXPECT_EQ(f.tf_eip, ENTRY + 16) << "the interrupt entry";
    EXPECT_EQ(vm->em_swapped & EMG_INSTALLED, EMG_INSTALLED);
}

} // namespace

namespace {

// A VM held by any of the hold bits (not only the suspend bit) waits in the
// return check; a signal ends the wait and the VM stops (the check used to
// spin on the other bits for ever).
TEST_F(TrapDispatch, EveryHoldBitMakesTheReturnCheckWait)
{
    ASSERT_EQ(_M_klvcv_alloc(&vm->resume_cv), 1);
    for (std::uint32_t bit : {IR_SUSPEND, 0x20u, 0x200000u}) {
        SCOPED_TRACE(bit);
        test_caller me;
        char c = 'c';
        ASSERT_EQ(send(me.client, &c, 1, 0), 1);  // the caller's cancel: a signal came
        ksvc_set_current(&me.r);
        vm->irbits = bit;
        trap_frame f = ud_at(0x40);
        EXPECT_EQ(klv_before_resume(vm.get(), f, reason, sizeof reason), klv_trap_action::end_vm);
        EXPECT_STREQ(reason, "the return to the guest failed");
        ksvc_set_current(nullptr);
    }
    _M_klvcv_free(&vm->resume_cv);
}

} // namespace
