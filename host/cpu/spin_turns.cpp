/*
 * Decides for each period which VMs may spin, without ever making a caller sleep for its turn.
 * turn() stamps the VM's last run, and the first call in a new period redoes the choice under mu_;
 * later calls in that period just read the VM's may_spin flag. A new entry may spin until a
 * reschedule says otherwise.
 */
#include "host/cpu/spin_turns.h"

#include <sched.h>

#include <chrono>
#include <vector>

namespace host::cpu {

namespace {

int processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

std::int64_t now_period()
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    return us / spin_turns::PERIOD_US;
}

} // namespace

spin_turns& spin_turns::shared()
{
    // Two spinners a VM; an odd processor still serves one more VM.
    static spin_turns* t = new spin_turns((processors() + 1) / 2);
    return *t;
}

spin_turns::spin_turns(int spinners) : spinners_(spinners > 0 ? spinners : 1) {}

int spin_turns::join()
{
    for (int i = 0; i < MAX_VMS; ++i) {
        bool expected = false;
        if (vms_[i].used.compare_exchange_strong(expected, true)) {
            vms_[i].may_spin.store(true);
            vms_[i].last_run.store(period_.load() < 0 ? 0 : period_.load());
            return i;
        }
    }
    return -1;
}

std::chrono::steady_clock::time_point spin_turns::next_period() const
{
    // The start of the next period, the earliest time at which a reschedule can change the answer.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds((now_period() + 1) * PERIOD_US));
}

void spin_turns::leave(int id)
{
    if (id >= 0 && id < MAX_VMS)
        vms_[id].used.store(false);
}

bool spin_turns::turn(int id) { return turn_at(id, now_period()); }

bool spin_turns::turn_at(int id, std::int64_t p)
{
    // An id of -1, which join() returns when the table is full, may always spin.
    if (id < 0 || id >= MAX_VMS)
        return true;
    if (vms_[id].last_run.load(std::memory_order_relaxed) != p)
        vms_[id].last_run.store(p, std::memory_order_relaxed);
    if (period_.load(std::memory_order_acquire) != p)
        reschedule(p);
    return vms_[id].may_spin.load(std::memory_order_relaxed);
}

// Once a period: the VMs that ran in this period or the last are busy; when
// there are more of them than spinners, the next `spinners_` of them in
// rotation may spin and the rest block.
void spin_turns::reschedule(std::int64_t period)
{
    std::lock_guard<std::mutex> g(mu_);
    // Several callers can see the old period at once; those that get the lock later find the work
    // done, so the rotation advances once.
    if (period_.load() == period)
        return;
    std::vector<int> busy;
    for (int i = 0; i < MAX_VMS; ++i)
        if (vms_[i].used.load() && vms_[i].last_run.load() >= period - 1)
            busy.push_back(i);
    const std::size_t n = busy.size();
    if (n <= static_cast<std::size_t>(spinners_)) {
        for (int i : busy)
            vms_[i].may_spin.store(true);
    } else {
        // The busy list may have shrunk since the cursor was set.
        cursor_ %= n;
        for (std::size_t k = 0; k < n; ++k) {
            // Adding n first keeps the unsigned subtraction from wrapping. With 5 busy, 2 spinners
            // and the cursor at 4, positions 4 and 0 may spin, and the cursor moves to 1.
            std::size_t from_start = (k + n - cursor_) % n;
            vms_[busy[k]].may_spin.store(from_start < static_cast<std::size_t>(spinners_));
        }
        cursor_ = static_cast<unsigned>((cursor_ + static_cast<unsigned>(spinners_)) % n);
    }
    // Published last, so a caller that reads the new period also sees the flags chosen for it.
    period_.store(period, std::memory_order_release);
}

} // namespace host::cpu
