// The V86 self-test of KVM, and the choice of back end that follows from it.
#pragma once

#include <memory>
#include <string>

#include "host/cpu/backend.h"

namespace host::cpu {

struct KvmSelfTest {
    bool passed = false;
    std::string reason;  // what failed, or "" when it passed
};

// Runs a few V86 instructions under KVM (PUSHF and INT 21h at IOPL 0 must
// raise #GP, 0F 00 00 must raise #UD, IN at IOPL 3 must obey the I/O
// bitmap). `device` is normally /dev/kvm.
KvmSelfTest kvm_v86_selftest(const char* device = "/dev/kvm");

struct BackendChoice {
    std::string name;      // "qemu", or "" when no back end is available
    std::string reason;    // why (the self-test result, what is missing)
    std::string log_line;  // the line klvd logs at start
};

// KVM when it passes the self-test and this build has a KVM back end, else
// qemu when `qemu_program` is installed, else none.
BackendChoice choose_backend(const std::string& qemu_program = "qemu-system-i386",
                             const char* kvm_device = "/dev/kvm");

// The chosen back end; with no name, one whose start() fails with the reason.
std::unique_ptr<Backend> make_chosen_backend(const BackendChoice& choice);

} // namespace host::cpu
