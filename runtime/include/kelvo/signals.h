// The system's signal names and the host signals that stand for them.
//
// Every program, the driver host and the test helpers use this one table, so
// a signal sent by one side is the one the other side waits for. The host
// has no SIGEMT; it is one real-time signal here.
#pragma once

#include <cstddef>

namespace kelvo {

struct signal_name {
    const char* name;   // the system's name, e.g. "SIGEMT"
    int (*host)();      // the host signal number
};

// All signals the system names, in the system's numeric order.
const signal_name* signal_table(std::size_t* count);

// Host signal for a system name; -1 for an unknown name.
int host_signal(const char* name);

// System name for a host signal; nullptr when the system does not name it.
const char* signal_system_name(int host_sig);

// Shorthands for the signals whose host number differs or is not constant.
int sig_emt();   // SIGEMT: SIGRTMIN + 2
int sig_pwr();   // SIGPWR
int sig_iot();   // SIGIOT (SIGABRT on the host)

} // namespace kelvo
