// The emulator's trap gates (call 23).
//
// The emulator runs at ring 3, and a hardware gate cannot send a V86 or
// ring-3 trap to a ring-3 handler without a privilege change the CPU back end
// does not allow. So the gates live in a software IDT in the VM record
// (vm86p::emu_idt, one entry per slot of trap_slots), which the trap monitor
// consults for every trap it takes: while the emulator's gates are installed
// (em_swapped bit 0) a trap whose vector has a present gate goes to that
// gate's handler in the emulator, through the protected-mode delivery frame.
// A vector without an emulator gate keeps the monitor's own handling, which
// is what an all-zero ("host") gate stands for.
#pragma once

#include <cstdint>

struct vm86p;

// Tunables: the host debugger switch (vectors 1 and 3 are then refused) and
// the vectors below 32 the emulator may not take.
extern std::uint32_t _M_kerndbg;
extern std::uint32_t _M_idt_nosteal;

inline constexpr std::uint32_t EMG_INSTALLED = 0x1;  // vm86p::em_swapped
inline constexpr int EMG_SLOTS = 16;

// An IDT gate descriptor.
struct __attribute__((packed)) idt_gate {
    std::uint16_t offset_lo;
    std::uint16_t selector;
    std::uint8_t params;   // parameter count & 31
    std::uint8_t access;   // present, DPL, type
    std::uint16_t offset_hi;
};
static_assert(sizeof(idt_gate) == 8);
static_assert(__builtin_offsetof(idt_gate, access) == 5);

// Call 23's block: u32 vector * 8, handler offset, handler selector, access
// byte, parameter count. All of the first three 0 resets every gate.
struct __attribute__((packed)) trap_dscr_block {
    std::uint32_t vector8;
    std::uint32_t offset;
    std::uint32_t selector;
    std::uint32_t access;
    std::uint32_t params;
};
static_assert(sizeof(trap_dscr_block) == 20);
static_assert(__builtin_offsetof(trap_dscr_block, params) == 16);

// _M_set_trap_dscr on the record, under its lock: 0, EINVAL (a refused vector,
// or a handler that is not a present 32-bit interrupt or trap gate on the
// emulator's code selector) or ENOSPC (28: every slot is taken).
int klv_set_trap_dscr(vm86p* vm, const trap_dscr_block& b);

// Exchange the software IDT's entries with the slots' saved ones, slot by
// slot up to the first empty one, and flip the installed bit.
void _M_swap_emu_idt_dscrs(vm86p* vm);

// Install (true) or remove (false) the emulator's gates when they are not so.
void klv_emu_gates_installed(vm86p* vm, bool installed);

// The handler of an installed emulator gate for `vector`, if there is one.
bool klv_emu_gate_for(const vm86p* vm, unsigned vector, std::uint16_t& cs, std::uint32_t& eip);
