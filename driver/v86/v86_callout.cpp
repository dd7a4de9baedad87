/*
 * Keeps one small array in two runs: timed entries first, each holding its ticks after the one
 * before, then the untimed ones. timeout() inserts and sets request bits in irbits; take_events()
 * and take_expired() remove entries and clear the bits, while cancel() leaves the bits alone.
 * Timed entries count from v_last_lbolt, which take_expired() moves forward on each call.
 * Callbacks are handed back to the caller, not run here.
 */
#include "driver/v86/v86_callout.h"

#include <utility>

namespace v86 {

namespace {

bool timed(const vm_callout& c) { return (c.flags & CO_TIMED) != 0; }

// Zero is timeout()'s failure result, so the wrapped counter skips it: after 0xFFFFFFFF the sum is
// 0 and the loop draws 1.
uint32_t next_id(std::atomic<uint32_t>& counter) {
    uint32_t id;
    do
        id = counter.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

} // namespace

int32_t CalloutTable::ms_to_ticks(int32_t ms, int hz) {
    // wraps as 32-bit signed arithmetic does, without relying on overflow
    uint32_t product = uint32_t(hz) * uint32_t(ms) + 500u;
    // At 100 Hz, 55 ms gives 5500 + 500 = 6000, so 6 ticks; 4 ms gives 900, so 0.
    return int32_t(product) / 1000;
}

uint32_t CalloutTable::timeout(CalloutFn fn, uint32_t arg, int32_t ms, uint32_t flags, int hz, uint32_t now,
                               std::atomic<uint32_t>& irbits, uint32_t& v_last_lbolt,
                               std::atomic<uint32_t>& id_counter) {
    if (count_ >= MAX || !(flags & (CO_EVENT1 | CO_EVENT2 | CO_TIMED)))
        return 0;
    vm_callout c{std::move(fn), arg, 0, flags, next_id(id_counter)};
    int at = count_;
    if (timed(c)) {
        int32_t ticks = ms_to_ticks(ms, hz);
        at = 0;
        // Equal times pass the older entry, which keeps insertion order. Adding 5 to deltas 3, 4
        // leaves 2 after the first, and the 4 is cut to 2, so that entry still falls due at 7.
        while (at < count_ && timed(entries_[at]) && ticks >= entries_[at].delta) {
            ticks -= entries_[at].delta;
            ++at;
        }
        if (at < count_ && timed(entries_[at]))
            entries_[at].delta -= ticks;
        c.delta = ticks;
    }
    for (int i = count_; i > at; --i)
        entries_[i] = std::move(entries_[i - 1]);
    entries_[at] = std::move(c);
    ++count_;
    if (flags & CO_EVENT1)
        irbits.fetch_or(IR_EVENTS1);
    if (flags & CO_EVENT2)
        irbits.fetch_or(IR_EVENTS2);
    // The base moves only when no timed request is pending, because waiting deltas count from the
    // old base.
    if ((flags & CO_TIMED) && !(irbits.load() & IR_TIMED)) {
        v_last_lbolt = now;
        irbits.fetch_or(IR_TIMED);
    }
    return entries_[at].id;
}

// Remove entry i; unless its delta was used up (it expired), a timed
// successor takes it over.
void CalloutTable::remove_at(int i, bool carry) {
    int32_t delta = carry && timed(entries_[i]) ? entries_[i].delta : 0;
    for (int j = i; j + 1 < count_; ++j)
        entries_[j] = std::move(entries_[j + 1]);
    --count_;
    // Resetting the vacated slot drops the callback and whatever it captured.
    entries_[count_] = vm_callout{};
    if (i < count_ && timed(entries_[i]))
        entries_[i].delta += delta;
}

uint32_t CalloutTable::cancel(uint32_t id) {
    for (int i = 0; i < count_;) {
        // Removal shifts the next entry into slot i, so the index advances only when nothing was
        // removed.
        if (entries_[i].id == id)
            remove_at(i, true);
        else
            ++i;
    }
    return id;
}

std::vector<TakenCallout> CalloutTable::take_events(uint32_t mask, std::atomic<uint32_t>& irbits) {
    std::vector<TakenCallout> taken;
    for (int i = 0; i < count_;) {
        if (entries_[i].flags & mask) {
            taken.push_back({entries_[i].function, entries_[i].argument});
            remove_at(i, true);
        } else {
            ++i;
        }
    }
    if (mask & CO_EVENT1)
        irbits.fetch_and(~IR_EVENTS1);
    if (mask & CO_EVENT2)
        irbits.fetch_and(~IR_EVENTS2);
    return taken;
}

std::vector<TakenCallout> CalloutTable::take_expired(uint32_t now, std::atomic<uint32_t>& irbits,
                                                     uint32_t& v_last_lbolt) {
    std::vector<TakenCallout> taken;
    // Unsigned subtraction survives a wrap of the tick counter: now 5 and base 0xFFFFFFFB give 10.
    int32_t elapsed = int32_t(now - v_last_lbolt);
    v_last_lbolt = now;
    // With deltas 2, 3, 4 and 6 ticks elapsed, two entries are taken and the leftover 1 cuts the
    // third to 3. Nothing is carried on removal, since the spent delta already came off elapsed.
    while (count_ > 0 && timed(entries_[0]) && entries_[0].delta <= elapsed) {
        elapsed -= entries_[0].delta;
        taken.push_back({entries_[0].function, entries_[0].argument});
        remove_at(0, false);
    }
    if (count_ > 0 && timed(entries_[0])) {
        entries_[0].delta -= elapsed;
        irbits.fetch_or(IR_TIMED);
    } else {
        irbits.fetch_and(~IR_TIMED);  // no timed entry left
    }
    return taken;
}

} // namespace v86
