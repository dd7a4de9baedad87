/*
 * Keeps a callout table per VM and runs its entries, timed ones from the timer hook and event ones
 * by kind mask. The table is created by the first klv_vm_timeout; cancelling or running entries
 * never creates it. Changes to the table happen under the VM lock, while due entries are moved to
 * a local list and called after unlocking.
 */
#include "driver/core/klv_timeouts.h"

#include "driver/core/klv_mem.h"
#include "driver/core/vm86p.h"
#include "driver/dev/vtimer.h"

#include <atomic>
#include <new>
#include <vector>

namespace {

// Shared by the tables of all VMs, so it is atomic: a VM's lock covers only its own table.
std::atomic<std::uint32_t> id_counter{0};

std::atomic<std::uint32_t>& irbits_atomic(vm86p* vm)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof vm->irbits);
    return *reinterpret_cast<std::atomic<std::uint32_t>*>(&vm->irbits);
}

void destroy_table(vm86p* vm, void* mem)
{
    static_cast<v86::CalloutTable*>(mem)->~CalloutTable();
    // A table that lost the race in table_of was never published, so its destruction must leave
    // the pointer alone.
    if (vm->timeouts == mem)
        vm->timeouts = nullptr;
}

// The VM's table, made on first use (the arena's carve takes the VM lock:
// not held here).
v86::CalloutTable* table_of(vm86p* vm)
{
    if (!vm->timeouts) {
        void* mem = _vxdi_getmem(vm, sizeof(v86::CalloutTable), destroy_table);
        if (!mem)
            return nullptr;
        auto* t = new (mem) v86::CalloutTable();
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        if (!vm->timeouts)
            vm->timeouts = t;  // else another caller's table won; this one is freed with the arena
        _M_klvunlock(vm->vm86lock, pl);
    }
    return static_cast<v86::CalloutTable*>(vm->timeouts);
}

// _M_timer_event: the timed entries due by now, run outside the lock.
void timer_event(vm86p* vm)
{
    std::vector<v86::TakenCallout> due;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (auto* t = static_cast<v86::CalloutTable*>(vm->timeouts))
        due = t->take_expired(static_cast<std::uint32_t>(lbolt()), irbits_atomic(vm), vm->v_last_lbolt);
    else
        _M_atomic_andui(&vm->irbits, ~IR_CALLOUT);
    _M_klvunlock(vm->vm86lock, pl);
    // The lock is released first because a callback may set or cancel a timeout, which takes it
    // again.
    for (auto& c : due)
        if (c.function)
            c.function(c.argument);
}

} // namespace

std::uint32_t klv_vm_timeout(vm86p* vm, v86::CalloutFn fn, std::uint32_t arg, std::int32_t ms, std::uint32_t flags)
{
    v86::CalloutTable* t = table_of(vm);
    if (!t)
        return 0;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    std::uint32_t id = t->timeout(std::move(fn), arg, ms, flags, static_cast<int>(_M_HZ), static_cast<std::uint32_t>(lbolt()),
                        irbits_atomic(vm), vm->v_last_lbolt, id_counter);
    vm->callout_count = t->count();
    _M_klvunlock(vm->vm86lock, pl);
    return id;
}

// An entry already moved to a runner's local list is out of reach here and still runs.
void klv_vm_untimeout(vm86p* vm, std::uint32_t id)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (auto* t = static_cast<v86::CalloutTable*>(vm->timeouts)) {
        t->cancel(id);
        vm->callout_count = t->count();
    }
    _M_klvunlock(vm->vm86lock, pl);
}

void klv_vm_run_events(vm86p* vm, std::uint32_t mask)
{
    std::vector<v86::TakenCallout> taken;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    if (auto* t = static_cast<v86::CalloutTable*>(vm->timeouts)) {
        taken = t->take_events(mask, irbits_atomic(vm));
        vm->callout_count = t->count();
    } else {
        // With no table nothing can be queued, yet the request bits must go or klv_before_resume
        // keeps finding work. A mask of CO_EVENT1 alone clears IR_PEV1 and leaves IR_PEV2 set.
        _M_atomic_andui(&vm->irbits, ~(((mask & v86::CO_EVENT1) ? IR_PEV1 : 0u) | ((mask & v86::CO_EVENT2) ? IR_PEV2 : 0u)));
    }
    _M_klvunlock(vm->vm86lock, pl);
    for (auto& c : taken)
        if (c.function)
            c.function(c.argument);
}

void klv_timeouts_install() { _M_timer_event = timer_event; }
