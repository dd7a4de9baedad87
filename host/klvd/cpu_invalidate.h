// Stale translated code. A process other than the vCPU writes guest memory
// (the server's replies, the helpers, klvd's own writes): the back end
// must drop the code it translated from those bytes before the guest runs
// on. Writers queue the ranges here for the VM; the trap loop hands them to
// the VM's back end before every run, and a VM whose guest is running is
// kicked so that they apply at once.
#pragma once

#include "host/guest_memory.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct vm86p;

namespace host::cpu {
class Backend;
}

namespace klvd {

// Ranges kept queued for one VM; past this they are merged, and when
// merging leaves too many, one range covering them all is queued.
inline constexpr std::size_t CPU_INV_MAX = 32;

// Queue guest physical ranges of `vm` (clipped to its memory image). From
// any thread but the VM's trap loop, the VM is kicked.
void cpu_invalidate(vm86p* vm, const host::GuestRange* ranges, std::size_t count);
void cpu_invalidate(vm86p* vm, std::uint32_t addr, std::uint32_t len);

// The trap loop, before each run: the back end invalidates what is queued.
void cpu_apply_invalidations(vm86p* vm, host::cpu::Backend& cpu);

// What is queued for `vm` now (tests).
std::vector<host::GuestRange> cpu_queued_invalidations(vm86p* vm);

// Bound `ranges` (sorted and joined) to CPU_INV_MAX: one covering range
// when joining leaves more.
void cpu_bound_invalidations(std::vector<host::GuestRange>& ranges);

// Routes the packet device's invalidations and klvd's own writes to guest
// memory (klv_vm_write) here.
void cpu_invalidate_install();

} // namespace klvd
