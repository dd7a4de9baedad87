// The per-VM timeouts of the monitor: a callout table in the VM's arena,
// its timed entries run from the VM's clock callout (_M_timer_event).
#pragma once

#include "driver/v86/v86_callout.h"

#include <cstdint>

struct vm86p;

// A timeout of `ms` milliseconds (rounded to host ticks) or an event entry,
// as `flags` says (v86::CO_TIMED, CO_EVENT1, CO_EVENT2). Its id, or 0 when
// the table is full or cannot be made. `fn` runs without the VM lock.
std::uint32_t klv_vm_timeout(vm86p* vm, v86::CalloutFn fn, std::uint32_t arg, std::int32_t ms, std::uint32_t flags);
void klv_vm_untimeout(vm86p* vm, std::uint32_t id);
// Runs (and removes) the VM's event entries of the kinds in `mask`
// (v86::CO_EVENT1, CO_EVENT2), outside the VM lock. Called without it.
void klv_vm_run_events(vm86p* vm, std::uint32_t mask);

// Installs the timer-event hook the clock callout calls.
void klv_timeouts_install();
