// klvd's CPU back end behind the driver's seam: at start the choice of back
// end (the KVM V86 self-test, then qemu), and for each VM a back end of that
// kind that runs the guest in the VM process's start call.
#pragma once

#include <string>

namespace klvd {

struct cpu_options {
    bool null_cpu = false;                  // --cpu null: the start call runs no guest code
    std::string qemu = "qemu-system-i386";  // --qemu PROGRAM
};

// Chooses the back end, logs which one and why, and installs it in the driver.
void cpu_install(const cpu_options& opt);
// klvd ends while VMs run: end their back ends' processes.
void cpu_kill_all();

} // namespace klvd
