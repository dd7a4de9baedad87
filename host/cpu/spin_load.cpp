#include "host/cpu/spin_load.h"

#include <sched.h>

#include <chrono>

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
    return us / spin_load::PERIOD_US;
}

} // namespace

spin_load& spin_load::shared()
{
    static spin_load* t = new spin_load((processors() + 1) / 2);
    return *t;
}

spin_load::spin_load(int pairs) : pairs_(pairs > 0 ? pairs : 1) {}

int spin_load::join()
{
    for (int i = 0; i < MAX_VMS; ++i) {
        bool expected = false;
        if (vms_[i].used.compare_exchange_strong(expected, true)) {
            vms_[i].last_run.store(period_.load() < 0 ? 0 : period_.load());
            return i;
        }
    }
    return -1;
}

void spin_load::leave(int id)
{
    if (id >= 0 && id < MAX_VMS)
        vms_[id].used.store(false);
}

bool spin_load::host_may_spin(int id) { return host_may_spin_at(id, now_period()); }

bool spin_load::host_may_spin_at(int id, std::int64_t p)
{
    if (id < 0 || id >= MAX_VMS)
        return true;
    if (vms_[id].last_run.load(std::memory_order_relaxed) != p)
        vms_[id].last_run.store(p, std::memory_order_relaxed);
    if (period_.load(std::memory_order_acquire) != p)
        count(p);
    return !crowded_.load(std::memory_order_relaxed);
}

// Once a period: how many VMs are busy.
void spin_load::count(std::int64_t period)
{
    std::lock_guard<std::mutex> g(mu_);
    if (period_.load() == period)
        return;
    int busy = 0;
    for (int i = 0; i < MAX_VMS; ++i)
        if (vms_[i].used.load() && vms_[i].last_run.load() >= period - 3)
            ++busy;
    crowded_.store(busy > pairs_);
    period_.store(period, std::memory_order_release);
}

} // namespace host::cpu
