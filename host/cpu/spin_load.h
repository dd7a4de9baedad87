// Who may run and spin among the VMs of this process. A VM on the qemu back
// end waits with two spinners (the trap thread for the stub's report, the
// stub for klvd's answer), and a round trip is fast only while both are on a
// processor. While there are no more busy VMs than pairs of processors every
// VM runs and both its waiters spin. Beyond that a descheduled spinner makes
// its peer spin out a whole scheduler slice, so the busy VMs run in turns:
// as many at once as there are pairs of processors, each for TURN_US, and
// the others wait with their stubs asleep. Busy: the VM ran its guest in one
// of the last three short periods, or waits for its turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace host::cpu {

class spin_load {
public:
    using clock = std::chrono::steady_clock;

    static spin_load& shared();
    // A table of its own (tests); the shared one allows one running pair a
    // pair of processors.
    explicit spin_load(int pairs);

    // A VM of this process: its entry, or -1 when the table is full (it then
    // always runs and spins, as with few VMs).
    int join();
    void leave(int id);

    enum class turn { run, kicked, timed_out };
    // The VM is about to run its guest: wait for its turn when the busy VMs
    // outnumber the pairs of processors. `park` is called once before the
    // wait (the stub goes to sleep). Ends early with `kicked` once `kicked`
    // is set and poke() is called, with `timed_out` at the deadline.
    turn wait_turn(int id, clock::time_point deadline, const std::atomic<bool>& kicked,
                   const std::function<void()>& park);
    // The same at a given time (tests): `now` in microseconds of the clock.
    turn wait_turn_at(int id, std::int64_t now_us, clock::time_point deadline, const std::atomic<bool>& kicked,
                      const std::function<void()>& park);
    // Wakes the VM's wait for its turn to look at its kick flag.
    void poke(int id);

    // Whether the VMs now run in turns.
    bool crowded() const { return crowded_.load(std::memory_order_relaxed); }
    // Whether the VM holds a turn, and how many turns went to VMs that
    // waited for one (tests).
    bool has_turn(int id) const;
    long handovers() const { return handovers_.load(); }

    static constexpr int MAX_VMS = 1024;
    static constexpr std::int64_t PERIOD_US = 4000;
    static constexpr std::int64_t TURN_US = 8000;

private:
    struct entry {
        std::atomic<bool> used{false};
        std::atomic<std::int64_t> last_run{0};  // the period of its last run
        std::atomic<bool> has_turn{false};
        std::atomic<std::int64_t> turn_end{0};  // microseconds
        bool waiting = false;                   // in queue_ (under mu_)
        std::condition_variable cv;
    };

    void count_locked(std::int64_t period);
    void end_turns_locked();
    void give_turns_locked(std::int64_t now_us);
    void take_stale_turns_locked(std::int64_t now_us);
    void unqueue_locked(int id);
    void grant_locked(int id, std::int64_t now_us);

    entry vms_[MAX_VMS];
    std::atomic<std::int64_t> period_{-1};
    std::atomic<bool> crowded_{false};
    std::atomic<int> top_{0};
    std::atomic<long> handovers_{0};  // one past the highest entry ever used
    std::mutex mu_;
    std::deque<int> queue_;  // VMs waiting for a turn, first come first
    int holders_ = 0;        // VMs holding a turn
    int pairs_;
};

} // namespace host::cpu
