// The trap dispatcher on real-layout trap frames over a VM memory image.
#include "driver/klv_trap.h"
#include "driver/tests/driver_fixture.h"
#include "driver/vm86p.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Feeds hand-built trap frames to klv_dispatch_trap and checks the returned action, the registers
// it may change and the reason text. TrapDispatch lays a plain vector under the VM record as guest
// memory, so a test must place its code and request bytes there before dispatching. EmulatorTraps
// adds a second buffer as the emulator's area, with frames that use protected-mode selectors.
// IdleSleep leaves the dispatcher aside and runs klv_idle_sleep, mostly in a thread of its own, on
// a record from _M_alloc_vm86p.
constexpr std::uint32_t CODE_SEG = 0x1000, REQ_SEG = 0x2000, REQ_OFF = 0x10;

class TrapDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 0x110000 bytes reach past 0x10FFEF, the highest address that FFFF:FFFF can form.
        image.assign(0x110000, 0);
        vm = std::make_unique<vm86p>();
        // The record holds a bare pointer into the vector, so image must not grow or be reassigned
        // while vm is in use.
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
        // The VM bit makes the frame count as V86; 0x202 is the real IF plus bit 1, which x86
        // always reads as set.
        f.tf_eflags = TF_EFLAGS_VM | 0x202;
        f.tf_ebx = bx;
        f.tf_edx = REQ_SEG;
        f.tf_eax = REQ_OFF;
        return f;
    }
    klv_trap_action dispatch(trap_frame& f)
    {
        // The dispatcher need not write the buffer on every path, so clearing it keeps an earlier
        // case's text from being taken for this one's.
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
        // With the stepped IP put back, one byte compare covers all the other fields of the frame.
        f.tf_eip = before.tf_eip;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << "only IP changes";
    }
}

TEST_F(TrapDispatch, IpWrapsWithin16Bits)
{
    // The opcode spans linear 0x1FFFE to 0x20000, clear of the request word at 0x20010. 0xFFFE + 3
    // is 0x10001, which masks to 1.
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
    // The first offset puts the word at linear 0x10FFFF, the image's last byte, so its second byte
    // lies outside.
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
    // The reason must match in full, with CS in four hex digits and EIP in eight.
    const EndCase cases[] = {
        {"other invalid opcode, no emulator", 6, F86_MARKER, {0x0F, 0x0B, 0x00}, true, 0x200,
         "trap 6, error 0, at V86 1000:00000040: Kelvo: no emulator entry is set, stopping the VM"},
        {"HLT with the virtual IF off", 13, F86_MARKER, {0xF4}, true, 0,
         "trap 13, error 0, at V86 1000:00000040: Kelvo: !CLIHLT and !INTFLG in sleep,calling _M_shutdown"},
        {"port I/O without a port table", 13, F86_MARKER, {0xEC}, true, 0x200,
         "trap 13, error 0, at V86 1000:00000040: port I/O before the VM's port table exists"},
        {"protected mode", 6, F86_MARKER, {0x0F, 0x00, 0x00}, false, 0x200,
         "trap 6, error 0, at protected mode 1000:00000040: the trap is not handled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(CODE_SEG * 16 + 0x40, c.code);
        vm->v_flags = c.v_flags;
        trap_frame f = ud_at(0x40, c.bx);
        f.tf_trapno = c.trapno;
        // Opcode and marker are those of a valid request; only the missing VM bit keeps it from
        // being one.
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
        // BX lacks F86_MARKER, so 0F 00 00 is an ordinary invalid opcode here.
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
    // CLI, PUSHF, STI and HLT sit at 0x40 to 0x43 and INT 21h at 0x45; the zero byte between them
    // is stepped over by hand below.
    put(CODE_SEG * 16 + 0x40, {0xFA, 0x9C, 0xFB, 0xF4, 0x00, 0xCD, 0x21});
    // A vector is four bytes, offset before segment, so this entry starts at 0x84.
    put_word(0x21 * 4, 0x0080);          // INT 21h at 2000:0080
    put_word(0x21 * 4 + 2, REQ_SEG);
    put(REQ_SEG * 16 + 0x80, {0xCF});    // its IRET
    trap_frame f = ud_at(0x40);
    // In V86 mode with IOPL below 3 these instructions raise general protection, trap 13, so one
    // trap number serves every step.
    f.tf_trapno = 13;
    f.tf_ss = STACK_SEG;
    f.tf_esp = 0x100;
    // All steps share one frame, so each starts from the registers the previous one left.
    auto step = [&](klv_trap_action want) {
        EXPECT_EQ(dispatch(f), want) << reason;
    };
    step(klv_trap_action::resume);                      // CLI
    EXPECT_EQ(vm->v_flags & 0x200, 0u);
    step(klv_trap_action::resume);                      // PUSHF
    std::uint16_t pushed;
    // SP went from 0x100 to 0xFE, so the pushed word lies at linear 0x300FE.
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
    // INT pushes three words and IRET pops them, so SP is back where PUSHF left it.
    EXPECT_EQ(f.tf_esp, 0xFEu);
    EXPECT_EQ(vm->v_flags & 0x200, 0x200u) << "IRET restores it";
    // 0x3200 covers IF (0x200) and both IOPL bits (0x3000).
    EXPECT_EQ(f.tf_eflags & (TF_EFLAGS_VM | 0x3200), TF_EFLAGS_VM | 0x200u) << "real IF on, IOPL 0";
}

// Code at the very end of the image cannot be read: no request.
TEST_F(TrapDispatch, OpcodeBeyondTheImageEndsTheVm)
{
    // The image ends one byte into the three-byte opcode, so the read must fail although the
    // vector itself holds all three.
    vm->image_size = CODE_SEG * 16 + 0x41;
    put(CODE_SEG * 16 + 0x40, {0x0F, 0x00, 0x00});
    trap_frame f = ud_at(0x40);
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
}

// The idle sleep on a real VM record and locks: a wake-up, a stop and an
// interruption each end it, and the VM is running again afterwards.
struct IdleSleep : DriverTest {
    enum class how { wake, stop, interrupt };

    // Returns what klv_idle_sleep gave the sleeper, or -1 when no record could be allocated.
    int sleep_and(how h)
    {
        vm86p* vm = _M_alloc_vm86p();
        if (!vm)
            return -1;
        vm->v_state = VM_RUNNING;
        std::atomic<int> result{-1};
        std::thread sleeper([&] {
            // The sleeper runs as me, the caller whose client end the interrupt case writes to.
            ksvc_set_current(&me.r);
            result = klv_idle_sleep(vm);
            ksvc_set_current(nullptr);
        });
        // Allows up to 5000 polls of one millisecond, about five seconds, for the sleep to begin.
        // A wake-up sent earlier would find the VM still running and do nothing, and the thread
        // could then sleep for good.
        for (int i = 0; i < 5000 && __atomic_load_n(&vm->v_state, __ATOMIC_SEQ_CST) != VM_SLEEPING; ++i)
            poll(nullptr, 0, 1);
        EXPECT_EQ(vm->v_state, VM_SLEEPING);
        EXPECT_EQ(result.load(), -1) << "returned before it was woken";
        switch (h) {
        case how::wake:
            klv_idle_wake(vm);
            break;
        case how::stop: {
            // klv_idle_sleep tests cpu_stop while holding vm86lock, so setting it under the same
            // lock keeps the change from falling between that test and the wait. The wake-up must
            // follow, since the flag alone rouses nobody.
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
        // klv_idle_wake sets this state itself; after a stop or an interruption the sleeper
        // restores it.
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
    // Only a running VM without cpu_stop sleeps: first the flag, then the state, makes the call
    // return 0 at once.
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
    // Both selectors have RPL 3 and name LDT entries, 2 for code and 3 for the stack.
    static constexpr std::uint16_t EM_CS = 0x17, EM_SS = 0x1F;
    void SetUp() override
    {
        // The base setup creates vm, so it has to run before the fields below are filled.
        TrapDispatch::SetUp();
        area.assign(AREA_LEN, 0);
        vm->em_area_base = area.data();
        vm->em_area_linear = AREA;
        vm->em_area_length = AREA_LEN;
        vm->em_cs = vm->emi_cs = EM_CS;
        vm->em_eip = ENTRY;
        vm->emi_eip = ENTRY + 16;
        vm->em_ss = EM_SS;
        // The stack starts one past the area's last byte and grows down into it.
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
        // Subtracting AREA turns a linear address into a buffer index, so lin must lie in the area
        // with four bytes left.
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
    // The fault frame takes 52 bytes, so from the top at 0x5E004000 the new ESP is 0x5E003FCC.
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
    // One stack starts 0x1000 past the area, one is a byte short of the 52 needed, and one lies
    // far below the area.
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
    // Fourteen words: EAX first, then a group whose slots 4 to 8 are EIP, CS, EFLAGS, ESP and SS.
    // The block goes 44 bytes above the emulator's ESP.
    std::uint32_t block[14] = {};
    block[0] = 0x600D;              // EAX
    block[1 + 4] = 0x1234;          // EIP
    block[1 + 5] = CODE_SEG;        // CS
    block[1 + 6] = 0x20202;         // EFLAGS: VM, virtual IF
    block[1 + 7] = 0xFFF0;          // ESP
    block[1 + 8] = 0x3000;          // SS
    std::memcpy(&area[esp + 44 - AREA], block, sizeof block);
    // A protection fault raised by INT n at its gate carries the error code n * 8 + 2, so INT 22h
    // gives 0x112. EAX holds the request, here 2 for the return.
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
    // With ESP 44 bytes below the end, the block would begin exactly at the end, so none of it can
    // be read.
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, AREA + AREA_LEN - 44);
    f.tf_eax = 2;
    EXPECT_EQ(dispatch(f), klv_trap_action::end_vm);
    EXPECT_NE(std::strstr(reason, "cannot read the emulator's return block"), nullptr) << reason;
}

TEST_F(EmulatorTraps, Int22HoldRequestsSetAndClearTheBit)
{
    trap_frame f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x1000);
    // EAX 5 sets IR_HOLD and, below, 6 clears it in the same record. EIP moves from +0x40 to
    // +0x42, past the two-byte INT.
    f.tf_eax = 5;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(f.tf_eip, ENTRY + 0x42);
    EXPECT_EQ(vm->irbits & IR_HOLD, IR_HOLD);
    f = emulator_at(13, 0x22 * 8 + 2, AREA + 0x1000);
    f.tf_eax = 6;
    ASSERT_EQ(dispatch(f), klv_trap_action::resume);
    EXPECT_EQ(vm->irbits & IR_HOLD, 0u);
}

// Only the emulator's own code reaches its gates; its other traps end the VM.
TEST_F(EmulatorTraps, GatesAreTheEmulatorsOnly)
{
    struct gate_case {
        const char* name;
        std::uint16_t cs;
        std::uint32_t trapno, err;
        klv_trap_action action;
        const char* reason;
    };
    // Code segment and gate must both match for a call to get through. From selector 0x27 the same
    // error code, 0x48A, is expected to count as not handled, while another gate or a page fault
    // under EM_CS is reported as the emulator's own fault.
    const gate_case cases[] = {
        {"host call", EM_CS, 13, 0x91 * 8 + 2, klv_trap_action::emulator_call, ""},
        {"host call from other code", 0x27, 13, 0x91 * 8 + 2, klv_trap_action::end_vm, "the trap is not handled"},
        {"INT 22h from other code", 0x27, 13, 0x22 * 8 + 2, klv_trap_action::end_vm, "the trap is not handled"},
        {"another gate", EM_CS, 13, 0x21 * 8 + 2, klv_trap_action::end_vm, "the emulator itself faulted"},
        {"page fault", EM_CS, 14, 5, klv_trap_action::end_vm, "the emulator itself faulted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trap_frame f = emulator_at(c.trapno, c.err, AREA + 0x1000, c.cs);
        EXPECT_EQ(dispatch(f), c.action);
        if (c.action == klv_trap_action::emulator_call)
            EXPECT_EQ(f.tf_eip, ENTRY + 0x42) << "past INT 91h";
        else
            EXPECT_NE(std::strstr(reason, c.reason), nullptr) << reason;
    }
}

} // namespace
