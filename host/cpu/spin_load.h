// Whether klvd's trap threads may spin while they wait for their stubs. A VM
// on the qemu back end waits with two spinners (the trap thread for the
// stub's report, the stub for klvd's answer). While there are no more busy
// VMs than pairs of processors both spin; beyond that a descheduled spinner
// makes its peer spin out a whole scheduler slice, so the trap threads block
// at once (woken by the stub's byte on the serial line) and only the stubs
// spin: one spinner a VM. Busy: the VM ran its guest in one of the last
// three short periods.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace host::cpu {

class spin_load {
public:
    static spin_load& shared();
    // A table of its own (tests); the shared one allows one spinning pair a
    // pair of processors.
    explicit spin_load(int pairs);

    // A VM of this process: its entry, or -1 when the table is full (its
    // trap thread then always spins, as with few VMs).
    int join();
    void leave(int id);
    // The VM is about to run its guest: may its trap thread spin?
    bool host_may_spin(int id);
    // The same in a given period (the clock's period number).
    bool host_may_spin_at(int id, std::int64_t period);

    static constexpr int MAX_VMS = 1024;
    static constexpr std::int64_t PERIOD_US = 4000;

private:
    void count(std::int64_t period);

    struct entry {
        std::atomic<bool> used{false};
        std::atomic<std::int64_t> last_run{0};  // the period of its last run
    };
    entry vms_[MAX_VMS];
    std::atomic<std::int64_t> period_{-1};
    std::atomic<bool> crowded_{false};
    std::mutex mu_;
    int pairs_;
};

} // namespace host::cpu
