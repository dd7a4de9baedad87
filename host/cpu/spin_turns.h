// Spinning pays only while each spinner has a processor of its own. A VM on
// the qemu back end waits with two spinners (klvd's trap thread for the
// stub's report, the stub for klvd's answer); with more busy VMs than pairs
// of processors, a descheduled spinner makes its peer spin out a whole
// scheduler slice, and blocking instead costs two slow wake-ups a trap. So
// busy VMs take turns: in each short period only as many of them as there
// are pairs of processors run, chosen in rotation, spinning as usual; the
// others stay parked (their stubs asleep) until their turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace host::cpu {

class spin_turns {
public:
    static spin_turns& shared();

    // A VM of this process: its entry, or -1 when the table is full (it
    // then always may spin, as before).
    int join();
    void leave(int id);
    // The VM is about to run its guest: is it its turn?
    bool turn(int id);
    // The same for a given period (the clock's period number).
    bool turn_at(int id, std::int64_t period);
    // When the next period begins (the turns may change then).
    std::chrono::steady_clock::time_point next_period() const;

    static constexpr int MAX_VMS = 1024;
    static constexpr std::int64_t PERIOD_US = 4000;

    // A table of its own (tests); the shared one has one spinner a pair of processors.
    explicit spin_turns(int spinners);

private:
    void reschedule(std::int64_t period);

    struct entry {
        std::atomic<bool> used{false};
        std::atomic<bool> may_spin{true};
        std::atomic<std::int64_t> last_run{0};  // the period of its last run
    };
    entry vms_[MAX_VMS];
    std::atomic<std::int64_t> period_{-1};
    std::mutex mu_;
    int spinners_;     // VMs that may spin at once
    unsigned cursor_ = 0;  // where this period's turn starts among the busy VMs
};

} // namespace host::cpu
