// The clock and the callout thread of the kernel services.
//
// Callouts sit on one delta list: each entry keeps the ticks after its
// predecessor, so a clock tick touches only the head. Ids are global and
// never 0. The clock is real (HZ ticks a second) or virtual, advanced only
// by ksvc_clock_advance so tests never sleep.
#include "host/kernel/ksvc.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace {

struct callout {
    toid_t id;
    std::uint64_t delta;
    void (*fn)(void*);
    void* arg;
};

std::mutex mtx;
std::condition_variable cv;          // advance requests, running-callout completion
std::list<callout> calls;
toid_t next_id = 1;
toid_t running_id = 0;
std::thread::id callout_thread;
std::thread worker;
bool running = false;
bool is_virtual = false;
std::uint64_t ticks_requested = 0;   // virtual: ticks still to process
std::atomic<std::uint64_t> ticks{0};

bool id_in_use(toid_t id)
{
    if (id == running_id)
        return true;
    for (const auto& c : calls)
        if (c.id == id)
            return true;
    return false;
}

// One tick: advance lbolt and run what falls due. Called with mtx held.
void tick(std::unique_lock<std::mutex>& lk)
{
    ticks.fetch_add(1);
    if (calls.empty())
        return;
    if (calls.front().delta > 0)
        --calls.front().delta;
    while (!calls.empty() && calls.front().delta == 0) {
        callout c = calls.front();
        calls.pop_front();
        running_id = c.id;
        lk.unlock();
        c.fn(c.arg);
        lk.lock();
        running_id = 0;
        cv.notify_all();
    }
}

void run_real()
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::unique_lock<std::mutex> lk(mtx);
    while (running) {
        next.tv_nsec += 1000000000L / HZ;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        lk.unlock();
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        lk.lock();
        if (running)
            tick(lk);
    }
}

void run_virtual()
{
    std::unique_lock<std::mutex> lk(mtx);
    while (running) {
        cv.wait(lk, [] { return !running || ticks_requested > 0; });
        while (running && ticks_requested > 0) {
            tick(lk);
            --ticks_requested;
        }
        cv.notify_all();
    }
}

} // namespace

std::uint64_t drv_usectohz(std::uint64_t usec)
{
    // Rounded up: a wait is never shorter than asked for.
    return usec / 1000000u * HZ + ((usec % 1000000u) * HZ + 999999u) / 1000000u;
}

std::uint64_t drv_hztousec(std::uint64_t t) { return t / HZ * 1000000u + (t % HZ) * (1000000u / HZ); }

std::uint64_t lbolt() { return ticks.load(); }

toid_t timeout(void (*fn)(void*), void* arg, long nticks)
{
    std::uint64_t t = nticks < 1 ? 1 : static_cast<std::uint64_t>(nticks);
    std::lock_guard<std::mutex> g(mtx);
    toid_t id;
    do {
        id = next_id++;
        if (next_id == 0)
            next_id = 1;
    } while (id == 0 || id_in_use(id));
    auto it = calls.begin();
    while (it != calls.end() && it->delta <= t) {
        t -= it->delta;
        ++it;
    }
    if (it != calls.end())
        it->delta -= t;
    calls.insert(it, callout{id, t, fn, arg});
    return id;
}

long untimeout(toid_t id)
{
    std::unique_lock<std::mutex> lk(mtx);
    std::uint64_t left = 0;
    for (auto it = calls.begin(); it != calls.end(); ++it) {
        left += it->delta;
        if (it->id == id) {
            auto next = std::next(it);
            if (next != calls.end())
                next->delta += it->delta;
            calls.erase(it);
            return static_cast<long>(left);
        }
    }
    if (running_id == id && std::this_thread::get_id() != callout_thread)
        cv.wait(lk, [id] { return running_id != id; });
    return -1;
}

void ksvc_clock_start(bool virtual_clock)
{
    std::lock_guard<std::mutex> g(mtx);
    if (running)
        return;
    running = true;
    is_virtual = virtual_clock;
    ticks_requested = 0;
    worker = std::thread([] {
        {
            std::lock_guard<std::mutex> g2(mtx);
            callout_thread = std::this_thread::get_id();
        }
        if (is_virtual)
            run_virtual();
        else
            run_real();
    });
}

void ksvc_clock_stop()
{
    {
        std::lock_guard<std::mutex> g(mtx);
        if (!running)
            return;
        running = false;
    }
    cv.notify_all();
    worker.join();
    std::lock_guard<std::mutex> g(mtx);
    calls.clear();
}

void ksvc_clock_advance(std::uint64_t n)
{
    std::unique_lock<std::mutex> lk(mtx);
    if (!running || !is_virtual)
        return;
    ticks_requested += n;
    cv.notify_all();
    cv.wait(lk, [] { return !running || ticks_requested == 0; });
}

int ksvc_callouts_pending()
{
    std::lock_guard<std::mutex> g(mtx);
    return static_cast<int>(calls.size());
}
