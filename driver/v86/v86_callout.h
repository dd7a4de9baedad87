// A VM's callout table: timed entries in a delta list of host ticks at the
// front, event entries (run when the VM goes idle or is switched away)
// after them. The caller holds the VM lock around every call and runs the
// callbacks it gets back after releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace v86 {

inline constexpr uint32_t CO_EVENT1 = 1;  // run at a kind-1 event (idle, wait)
inline constexpr uint32_t CO_EVENT2 = 2;  // run at a kind-2 event (switch away)
inline constexpr uint32_t CO_TIMED = 4;

inline constexpr uint32_t IR_EVENTS1 = 0x40;
inline constexpr uint32_t IR_EVENTS2 = 0x80;
inline constexpr uint32_t IR_TIMED = 0x100;

using CalloutFn = std::function<void(uint32_t arg)>;

struct vm_callout {
    CalloutFn function;
    uint32_t argument = 0;
    int32_t delta = 0;  // timed: ticks after the previous timed entry
    uint32_t flags = 0;
    uint32_t id = 0;
};

struct TakenCallout {
    CalloutFn function;
    uint32_t argument;
};

class CalloutTable {
public:
    static constexpr int MAX = 7;

    // _M_timeout: the id, or 0 when the table is full or flags has none of 1, 2, 4.
    uint32_t timeout(CalloutFn fn, uint32_t arg, int32_t ms, uint32_t flags, int hz, uint32_t now,
                     std::atomic<uint32_t>& irbits, uint32_t& v_last_lbolt, std::atomic<uint32_t>& id_counter);
    // _M_timeout_cancel: removes every entry with `id`; returns `id`.
    uint32_t cancel(uint32_t id);
    // _M_proc_event: takes every entry whose flags share a bit with `mask`.
    std::vector<TakenCallout> take_events(uint32_t mask, std::atomic<uint32_t>& irbits);
    // _M_timer_event: takes the timed entries that expired by `now`.
    std::vector<TakenCallout> take_expired(uint32_t now, std::atomic<uint32_t>& irbits, uint32_t& v_last_lbolt);

    int count() const { return count_; }
    const vm_callout& at(int i) const { return entries_[i]; }

    // Ticks of `ms` milliseconds at `hz`, rounded, in signed 32-bit arithmetic.
    static int32_t ms_to_ticks(int32_t ms, int hz);

private:
    void remove_at(int i, bool carry);
    vm_callout entries_[MAX];
    int count_ = 0;
};

} // namespace v86
