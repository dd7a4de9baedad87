// Where each trap of a running VM comes to the driver. The CPU back end's
// trap loop hands every trap frame to klv_dispatch_trap, which runs the V86
// monitor on it (the general-protection fast path, the invalid-opcode path
// with the F86 request, the instruction monitor, the I/O monitor, and the
// reflection of traps through the guest's vector table) and decides what the
// loop does next. Before the guest resumes, klv_before_resume runs the
// return-to-user check, which reflects pending virtual interrupts. In
// protected mode only the emulator's own code runs: its INT 22h requests and
// its host-call gate come here as general protection; its other traps go to
// its interrupt entry (call 21's second entry) or to a trap gate of call 23.
#pragma once

#include "klv/trap_frame.h"

#include <cstddef>
#include <cstdint>

struct vm86p;
struct vm_regs;

enum class klv_trap_action {
    resume,  // the guest goes on with the (possibly changed) frame
    idle,    // the guest asked to idle: sleep until a wake-up, then resume
    end_vm,  // the VM cannot go on: `reason` says why
    host,    // the host handles the trap as for any process: the VM ends and its
             // process gets klv_trap_signal of the trap (`reason` says which)
    emulator_call,  // the emulator made a host call (klv/em_hostcall.h): its
                    // request is in the frame's registers, IP past the gate
};

// The devices' view of the frame: the V86 segments from the V86 part.
vm_regs klv_regs_of(const trap_frame& f);

// The signal the host sends for a trap it handles.
int klv_trap_signal(const trap_frame& f);

inline constexpr std::uint32_t F86_MARKER = 0xC0DE;      // BX of an F86 request
inline constexpr std::uint16_t F86_REQ_IDLE = 0x0100;
inline constexpr std::uint16_t F86_REQ_SERVER_WAIT = 0x0101;

// Decide on one trap. `f` is the frame in the exact layout the exception
// entries build; the frame the guest resumes with is written back to it.
// The VM's virtual flags live in the record (v_flags).
klv_trap_action klv_dispatch_trap(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len);

// Deliver `trap` with `error` to protected-mode code through the emulator's
// interrupt entry, the frame below the emulator's stack, or below the
// current one when the emulator itself was interrupted. resume, or end_vm
// (a negative trap, no interrupt entry, a stack the frame cannot go onto, the
// emulator faulting again at the place of its last own fault) with `reason`
// and the frame unchanged.
klv_trap_action _M_pmdeliverint(vm86p* vm, trap_frame& f, int trap, std::uint32_t error, char* reason,
                                std::size_t reason_len);
// A page fault inside the emulator: trap 14 with the fault address as its error word.
klv_trap_action _M_pgflt_in_em(vm86p* vm, trap_frame& f, std::uint32_t address, char* reason,
                               std::size_t reason_len);

// The driver's fault delivery (_M_deliver_fault): the fault is queued on the
// record and the VM made to leave the guest; klv_before_resume hands it to the
// emulator (V86) or the protected-mode code with the frame in hand.
void klv_queue_fault(vm86p* vm, int fault, std::uint32_t error);

// The return-to-user check on the frame the guest is about to resume with:
// the pending request bits in their order, then a pending virtual interrupt
// reflected through the guest's vector table. resume, or end_vm when the VM
// is to stop. Called without the VM lock.
klv_trap_action klv_before_resume(vm86p* vm, trap_frame& f, char* reason, std::size_t reason_len);

// The idle sleep: the VM sleeps (v_state 40) until a wake-up sets it
// running again, a virtual interrupt can be taken, or the VM is stopped or
// ends. 0, or EINTR when the caller was interrupted (the VM is running
// again then).
int klv_idle_sleep(vm86p* vm);
// Wake a VM sleeping in klv_idle_sleep.
void klv_idle_wake(vm86p* vm);
// The F86 server wait: with display tracking on, the VM waits until the
// display server has taken the screen (klv_server_done), a signal comes
// to the VM process, or the VM ends.
void klv_server_wait(vm86p* vm);
// The display server is done: the VM waiting in klv_server_wait goes on.
void klv_server_done(vm86p* vm);
