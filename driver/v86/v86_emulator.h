// Fault delivery to the user-level emulator and its INT 22h return: the
// frame written on the emulator's stack in guest memory, and the return
// block read back from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/v86/v86_monitor.h"

namespace v86 {

// Written on the emulator's stack at its ESP - 52.
struct __attribute__((packed, aligned(4))) em_fault_frame {
    uint32_t ef_cr2;     // the guest's virtual CR2
    uint32_t ef_cr0;     // the guest's virtual CR0
    uint32_t ef_trapno;  // 17 stop, 20 reset key, 21 deferred interrupt, others as raised
    uint32_t ef_err;
    uint32_t ef_eip;
    uint32_t ef_cs;
    uint32_t ef_eflags;  // bits 0x267200 from v_flags
    uint32_t ef_esp;
    uint32_t ef_ss;
    uint32_t ef_es;
    uint32_t ef_ds;
    uint32_t ef_fs;
    uint32_t ef_gs;
};
static_assert(sizeof(em_fault_frame) == 52);
static_assert(offsetof(em_fault_frame, ef_trapno) == 8);
static_assert(offsetof(em_fault_frame, ef_eflags) == 24);
static_assert(offsetof(em_fault_frame, ef_gs) == 48);

// The INT 22h code 2 block at the emulator's ESP + 44.
struct __attribute__((packed, aligned(4))) em_return_block {
    uint32_t rb_eax;
    em_fault_frame rb_frame;
};
static_assert(sizeof(em_return_block) == 56);

inline constexpr uint32_t EM_FRAME_VFLAGS = 0x267200;
inline constexpr uint32_t EM_RETURN_EFLAGS = 0x224DD5;
inline constexpr uint32_t EM_RETURN_OFFSET = 44;

// The emulator's entry of call 21.
struct EmulatorEntry {
    bool set = false;
    uint16_t cs = 0;
    uint32_t eip = 0;
    uint16_t ss = 0;
    uint32_t esp = 0;
};

struct EmOutcome {
    bool delivered = false;
    const char* reason = nullptr;  // why the VM is to stop
};

// Forward a fault of a V86 frame to the emulator (_M_emvm86flt): the fault
// frame goes on the emulator's stack and the trap frame continues at the
// emulator's entry in protected mode. A negative trap, an emulator entry
// that was never set, or a stack the frame cannot be written to stops the
// VM with a reason; the trap frame is then unchanged.
EmOutcome emvm86flt(trap_frame& f, V86State& s, LinearMemory& mem, const EmulatorEntry& entry, int trap,
                    uint32_t error, uint32_t v_wincr2);

// Where a protected-mode delivery goes: the handler (the emulator's interrupt
// entry of call 21, or a trap gate of call 23) and the emulator's stack.
struct PmTarget {
    bool set = false;        // false: the emulator has no interrupt entry
    uint16_t handler_cs = 0;
    uint32_t handler_eip = 0;
    uint16_t em_cs = 0;      // the emulator's code selector: its own traps stay on its stack
    uint16_t em_ss = 0;
    uint32_t em_esp = 0;
};

// The gap left between the chosen stack and the delivery frame.
inline constexpr uint32_t PM_FRAME_GAP = 16;
inline constexpr uint32_t PM_FRAME_SIZE = 36;  // the first nine words of em_fault_frame

// The interrupted code is the emulator itself: protected mode on its code
// selector (the requested privilege level aside).
bool in_emulator(const trap_frame& f, uint16_t em_cs);

// Deliver a fault or interrupt to protected-mode code through `t`'s handler
// (_M_pmdeliverint): the first nine words of em_fault_frame go at the chosen
// stack - 16 - 36, the chosen stack being the emulator's of call 21, or the
// current one when the emulator itself was interrupted. A V86 frame keeps its
// four segment words in the 16 bytes of the gap, so the 52 bytes there are a
// whole em_fault_frame the emulator can hand back through INT 22h. ESP := the
// frame, SS := the chosen SS, CS:EIP := the handler; TF and NT cleared (and
// VM: the handler runs in protected mode). A negative trap, no handler, or a
// stack the frame cannot be written to stops the VM with a reason; the trap
// frame is then unchanged. Returns the frame's address in `at`.
EmOutcome pmdeliverint(trap_frame& f, const V86State& s, LinearMemory& mem, const PmTarget& t, int trap,
                       uint32_t error, uint32_t v_wincr2, uint32_t* at = nullptr);

struct EmReturn {
    bool resumed = false;
    const char* reason = nullptr;  // the block could not be read: the VM is to stop
    bool single_step_flag = false; // mode flag 128 (follows TF when resuming V86)
    bool reenable_ints = false;    // irbits 0x2000 was set
    uint32_t v_wincr2 = 0;
};

// INT 22h with AX = 2 from the emulator: resume the guest from the return block.
EmReturn em_return(trap_frame& f, V86State& s, const LinearMemory& mem);

} // namespace v86
