// Where the driver starts and stops a VM's CPU.
//
// The start call hands the VM to the back end on the VM process's own
// request; the back end runs the guest until the VM ends or the VM process
// is interrupted. Any thread may stop the VM. After the VM exit the back end
// drops what it keeps for the VM.
#pragma once

#include <cstdint>

struct vm86p;

struct klv_start_regs {
    std::uint16_t ss, sp, cs, ip;
    std::uint32_t eflags;
    // The caller's exchange record for the emulator's host calls
    // (klv/em_hostcall.h), or 0 when it takes none.
    std::uint64_t exchange = 0;
};

// run() gives the VM process an emulator host call to perform: the request
// is in its exchange record, and it issues the start call again.
inline constexpr int KLV_RUN_EM_HOSTCALL = -1;

class klv_cpu_backend {
public:
    virtual ~klv_cpu_backend() = default;
    virtual const char* name() const = 0;
    // Called from the start call with no lock held. 0 when the VM has ended,
    // EINTR when the caller was interrupted (the call is issued again and the
    // VM goes on), KLV_RUN_EM_HOSTCALL, or another errno when the VM cannot run.
    virtual int run(vm86p* vm, const klv_start_regs& regs) = 0;
    // Make run() return and keep the VM from running again.
    virtual void stop(vm86p* vm) = 0;
    // The VM has exited; release the back end's state of it.
    virtual void vm_ended(vm86p* vm) = 0;
};

klv_cpu_backend& klv_backend();
void klv_set_backend(klv_cpu_backend* backend);   // nullptr: the null back end
