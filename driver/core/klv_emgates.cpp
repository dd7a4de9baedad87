/*
 * Keeps a small software IDT per VM and answers which emulator handler, if there is one, takes a
 * trap vector. Three parallel arrays share a slot index: trap_slots names the vector, emu_idt
 * holds the gate in force and saved_dscr the one it displaced. Swapping the last two installs or
 * removes the emulator's gates, and EMG_INSTALLED tells which side is in force. The public calls
 * do their work under vm86lock through locked(), while the helpers ending in _unlocked expect the
 * caller to hold it.
 */
#include "driver/core/klv_emgates.h"

#include "driver/core/vm86p.h"

#include <cerrno>
#include <cstring>

std::uint32_t _M_kerndbg = 0;
// NMI, double fault and machine check stay the host's.
std::uint32_t _M_idt_nosteal = (1u << 2) | (1u << 8) | (1u << 18);

namespace {

constexpr std::uint8_t GATE_PRESENT = 0x80;
constexpr std::uint8_t GATE_INT32 = 0x0E, GATE_TRAP32 = 0x0F;

template <typename F>
auto locked(const vm86p* vm, F f)
{
    // A record without a lock is worked on directly; the callback has to return a value, which is
    // why the void callers return 0.
    klvlock* lock = vm->vm86lock;
    pl_t pl = plbase;
    if (lock)
        pl = _M_klvlock(lock, plhi);
    auto r = f();
    if (lock)
        _M_klvunlock(lock, pl);
    return r;
}

void swap_unlocked(vm86p* vm)
{
    // Slots fill from the lowest index and are emptied all together by a reset, so the used ones
    // form a prefix and the first unused slot ends the walk.
    for (int i = 0; i < EMG_SLOTS && vm->trap_slots[i].used; ++i) {
        std::uint8_t t[8];
        std::memcpy(t, vm->emu_idt[i], sizeof t);
        std::memcpy(vm->emu_idt[i], vm->saved_dscr[i], sizeof t);
        std::memcpy(vm->saved_dscr[i], t, sizeof t);
    }
    vm->em_swapped ^= EMG_INSTALLED;
}

void set_installed_unlocked(vm86p* vm, bool installed)
{
    if (((vm->em_swapped & EMG_INSTALLED) != 0) != installed)
        swap_unlocked(vm);
}

void reset_unlocked(vm86p* vm)
{
    set_installed_unlocked(vm, false);
    std::memset(vm->trap_slots, 0, sizeof vm->trap_slots);
    std::memset(vm->saved_dscr, 0, sizeof vm->saved_dscr);
    std::memset(vm->emu_idt, 0, sizeof vm->emu_idt);
    vm->em_swapped &= ~EMG_INSTALLED;
}

bool vector_refused(std::uint32_t vector)
{
    if (vector > 255)
        return true;
    // With the host debugger on, debug (1) and breakpoint (3) traps are kept from the emulator.
    if (_M_kerndbg && (vector == 1 || vector == 3))
        return true;
    return vector < 32 && (_M_idt_nosteal >> vector & 1);
}

// The gates serve the emulator's own code: its code selector, and a present
// 32-bit interrupt or trap gate.
bool handler_refused(const vm86p* vm, const trap_dscr_block& b)
{
    std::uint8_t type = b.access & 0x1F;
    if (!(b.access & GATE_PRESENT) || (type != GATE_INT32 && type != GATE_TRAP32) || b.access > 0xFF)
        return true;
    // The XOR compares index and table bit but ignores the RPL, so 0x1C and 0x1F match; a null
    // em_cs refuses every handler.
    return b.selector > 0xFFFF || (vm->em_cs & 0xFFFC) == 0 || ((b.selector ^ vm->em_cs) & 0xFFFC) != 0;
}

int install_unlocked(vm86p* vm, const trap_dscr_block& b)
{
    // The block carries the vector as an IDT byte offset: 0x68 is vector 13.
    const std::uint32_t vector = b.vector8 >> 3;
    if (vector_refused(vector) || handler_refused(vm, b))
        return EINVAL;
    idt_gate g{};
    g.offset_lo = static_cast<std::uint16_t>(b.offset);
    g.selector = static_cast<std::uint16_t>(b.selector);
    g.params = static_cast<std::uint8_t>(b.params & 31);
    g.access = static_cast<std::uint8_t>(b.access);
    g.offset_hi = static_cast<std::uint16_t>(b.offset >> 16);
    // The emulator's side must be in emu_idt before the new gate is stored there; otherwise the
    // gate would land among the displaced ones and leave with the next swap.
    set_installed_unlocked(vm, true);
    int slot = -1;
    for (int i = 0; i < EMG_SLOTS && slot < 0; ++i)
        if (vm->trap_slots[i].used && vm->trap_slots[i].vector == vector)
            slot = i;  // already saved: keeps its first saved gate
    if (slot < 0) {
        for (int i = 0; i < EMG_SLOTS && slot < 0; ++i)
            if (!vm->trap_slots[i].used)
                slot = i;
        if (slot < 0)
            return ENOSPC;
        // A vector without a slot has the monitor's own (all-zero) gate.
        std::memset(vm->saved_dscr[slot], 0, 8);
        vm->trap_slots[slot].vector = static_cast<std::uint16_t>(vector);
        vm->trap_slots[slot].used = 1;
    }
    std::memcpy(vm->emu_idt[slot], &g, sizeof g);
    return 0;
}

} // namespace

int klv_set_trap_dscr(vm86p* vm, const trap_dscr_block& b)
{
    return locked(vm, [&] {
        // Vector 0 with a handler is still an ordinary install, since the reset needs offset and
        // selector to be 0 as well.
        if (b.vector8 == 0 && b.offset == 0 && b.selector == 0) {
            reset_unlocked(vm);
            return 0;
        }
        return install_unlocked(vm, b);
    });
}

void _M_swap_emu_idt_dscrs(vm86p* vm)
{
    locked(vm, [&] {
        swap_unlocked(vm);
        return 0;
    });
}

void klv_emu_gates_installed(vm86p* vm, bool installed)
{
    locked(vm, [&] {
        set_installed_unlocked(vm, installed);
        return 0;
    });
}

bool klv_emu_gate_for(const vm86p* vm, unsigned vector, std::uint16_t& cs, std::uint32_t& eip)
{
    return locked(vm, [&] {
        if (!(vm->em_swapped & EMG_INSTALLED))
            return false;
        for (int i = 0; i < EMG_SLOTS && vm->trap_slots[i].used; ++i) {
            if (vm->trap_slots[i].vector != vector)
                continue;
            idt_gate g;
            std::memcpy(&g, vm->emu_idt[i], sizeof g);
            // A gate that is not present ends the search, as a vector has at most one slot.
            if (!(g.access & GATE_PRESENT))
                return false;
            cs = g.selector;
            eip = std::uint32_t(g.offset_hi) << 16 | g.offset_lo;
            return true;
        }
        return false;
    });
}
