/*
 * Hands out turns to run guests once the busy VMs outnumber pairs_. A VM takes an entry with
 * join(), calls wait_turn() before each guest run and gives the entry back with leave(). The first
 * call in a new period recounts the busy VMs; an uncrowded table or an unexpired turn is then
 * answered without the lock, and other callers queue and sleep on their entry's condition
 * variable. No thread of its own drives this: turns change hands inside the callers' calls.
 * Methods ending in _locked need mu_ held, which guards queue_, holders_ and the waiting flags.
 */
#include "host/cpu/spin_load.h"

#include <sched.h>

#include <algorithm>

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

std::int64_t to_us(spin_load::clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

spin_load& spin_load::shared()
{
    // Rounds up, so 5 processors give 3 pairs and 1 gives 1. The table is never deleted, so
    // threads still running at exit can use it.
    static spin_load* t = new spin_load((processors() + 1) / 2);
    return *t;
}

spin_load::spin_load(int pairs) : pairs_(pairs > 0 ? pairs : 1) {}

int spin_load::join()
{
    for (int i = 0; i < MAX_VMS; ++i) {
        bool expected = false;
        // The exchange claims the entry without mu_, so two concurrent joins cannot get the same
        // one.
        if (vms_[i].used.compare_exchange_strong(expected, true)) {
            vms_[i].last_run.store(period_.load() < 0 ? 0 : period_.load());
            // Raises top_ to i + 1 but never lowers it: a failed exchange reloads top, and the
            // loop ends if another join has already gone higher.
            int top = top_.load();
            while (top < i + 1 && !top_.compare_exchange_weak(top, i + 1)) {
            }
            return i;
        }
    }
    return -1;
}

void spin_load::leave(int id)
{
    if (id < 0 || id >= MAX_VMS)
        return;
    std::lock_guard<std::mutex> g(mu_);
    entry& e = vms_[id];
    if (e.has_turn.exchange(false)) {
        --holders_;
        give_turns_locked(to_us(clock::now()));
    }
    // A queued id left behind would later be granted a turn nobody uses. The entry is released
    // last so that join() cannot reuse it before this cleanup.
    unqueue_locked(id);
    e.used.store(false);
}

bool spin_load::has_turn(int id) const { return id >= 0 && id < MAX_VMS && vms_[id].has_turn.load(); }

void spin_load::poke(int id)
{
    if (id < 0 || id >= MAX_VMS)
        return;
    // The waiter tests its kick flag and goes to sleep under mu_, so a flag set before this call
    // is either seen by that test or followed by a wakeup.
    std::lock_guard<std::mutex> g(mu_);
    vms_[id].cv.notify_one();
}

spin_load::turn spin_load::wait_turn(int id, clock::time_point deadline, const std::atomic<bool>& kicked,
                                     const std::function<void()>& park)
{
    return wait_turn_at(id, to_us(clock::now()), deadline, kicked, park);
}

spin_load::turn spin_load::wait_turn_at(int id, std::int64_t now_us, clock::time_point deadline,
                                        const std::atomic<bool>& kicked, const std::function<void()>& park)
{
    if (id < 0 || id >= MAX_VMS)
        return turn::run;
    entry& e = vms_[id];
    const std::int64_t p = now_us / PERIOD_US;
    if (e.last_run.load(std::memory_order_relaxed) != p)
        e.last_run.store(p, std::memory_order_relaxed);
    if (period_.load(std::memory_order_acquire) != p) {
        std::lock_guard<std::mutex> g(mu_);
        count_locked(p);
    }
    if (!crowded_.load(std::memory_order_relaxed))
        return turn::run;
    if (e.has_turn.load(std::memory_order_relaxed) && now_us < e.turn_end.load(std::memory_order_relaxed))
        return turn::run;

    std::unique_lock<std::mutex> g(mu_);
    if (!crowded_.load())
        return turn::run;
    // A turn still held here has run out. With nobody queued it is renewed from now; otherwise it
    // is given up and the VM queues behind the others.
    if (e.has_turn.load()) {
        if (queue_.empty()) {
            e.turn_end.store(now_us + TURN_US);
            return turn::run;
        }
        e.has_turn.store(false);
        --holders_;
    } else if (queue_.empty() && holders_ < pairs_) {
        grant_locked(id, now_us);
        return turn::run;
    }
    queue_.push_back(id);
    e.waiting = true;
    give_turns_locked(now_us);
    if (e.has_turn.load())
        return turn::run;
    // Runs with mu_ held, so the callback must not call anything here that locks it.
    park();
    for (;;) {
        if (e.has_turn.load())
            return turn::run;
        const auto now = clock::now();
        now_us = to_us(now);
        // A kick wins over the deadline. The VM leaves the queue first, so that no turn goes to
        // one that has stopped waiting.
        if (kicked.load() || now >= deadline || !crowded_.load()) {
            unqueue_locked(id);
            if (kicked.load())
                return turn::kicked;
            return now >= deadline ? turn::timed_out : turn::run;
        }
        // The turns pass on only when a holder comes back for its next run:
        // a VM that went quiet with its turn loses it a turn after its end,
        // one given a turn that it was too slow to take too (it queues again).
        if (!e.waiting) {
            queue_.push_back(id);
            e.waiting = true;
        }
        count_locked(now_us / PERIOD_US);
        take_stale_turns_locked(now_us);
        give_turns_locked(now_us);
        if (e.has_turn.load())
            return turn::run;
        // Sleeps at most one turn, because a turn going stale notifies nobody.
        const auto until = std::min(deadline, now + std::chrono::microseconds(TURN_US));
        e.cv.wait_until(g, until);
    }
}

// Once a period: how many VMs are busy. Leaving the crowd ends every turn
// and lets every waiter run.
void spin_load::count_locked(std::int64_t period)
{
    if (period_.load() == period)
        return;
    int busy = 0;
    const int top = top_.load();
    for (int i = 0; i < top; ++i) {
        const entry& e = vms_[i];
        // In period 100 a last run in 97 or later counts. Waiters count by their flag, since
        // last_run is not updated while they sleep.
        if (e.used.load() && (e.waiting || e.last_run.load() >= period - 3))
            ++busy;
    }
    const bool crowded = busy > pairs_;
    if (!crowded && crowded_.load())
        end_turns_locked();
    crowded_.store(crowded);
    period_.store(period, std::memory_order_release);
}

void spin_load::end_turns_locked()
{
    // The queue is left alone here: woken waiters find crowded_ false and remove themselves.
    const int top = top_.load();
    for (int i = 0; i < top; ++i)
        vms_[i].has_turn.store(false);
    holders_ = 0;
    for (int id : queue_)
        vms_[id].cv.notify_one();
}

void spin_load::grant_locked(int id, std::int64_t now_us)
{
    entry& e = vms_[id];
    e.turn_end.store(now_us + TURN_US);
    e.has_turn.store(true);
    ++holders_;
}

void spin_load::give_turns_locked(std::int64_t now_us)
{
    while (holders_ < pairs_ && !queue_.empty()) {
        const int id = queue_.front();
        queue_.pop_front();
        vms_[id].waiting = false;
        grant_locked(id, now_us);
        handovers_.fetch_add(1);
        vms_[id].cv.notify_one();
    }
}

void spin_load::take_stale_turns_locked(std::int64_t now_us)
{
    const int top = top_.load();
    for (int i = 0; i < top; ++i) {
        entry& e = vms_[i];
        // A turn ending at 8000 us is taken back only after 16000, which leaves its holder one
        // more turn length to return and renew it.
        if (e.has_turn.load() && e.turn_end.load() + TURN_US < now_us) {
            e.has_turn.store(false);
            --holders_;
        }
    }
}

void spin_load::unqueue_locked(int id)
{
    entry& e = vms_[id];
    if (!e.waiting)
        return;
    queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    e.waiting = false;
}

} // namespace host::cpu
