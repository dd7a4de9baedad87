// The CPU back end: runs one VM's guest code in genuine V86 (or protected)
// mode and hands every trap to its caller as a trap frame.
//
// One thread runs the vCPU (start, frame, set_frame, run and the setters);
// kick() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "klv/trap_frame.h"
#include "host/guest_memory.h"

namespace host::cpu {

class spin_load;
using Clock = std::chrono::steady_clock;

enum class RunExit {
    trap,     // the guest raised an exception or interrupt: frame() holds it
    kick,     // kick() was called
    timeout,  // the deadline passed, or a tick of the timer set by set_timer_rate
    stopped,  // the back end can run no more (error() says why)
    // Resuming frame() faulted: its trap number and error are the fault's,
    // resume_fault_at() says what raised it.
    resume_fault,
};

// What faulted while the back end resumed a frame.
enum class ResumeAt : uint32_t { none = 0, es = 1, ds = 2, iret = 3 };

struct Config {
    int image_fd = -1;        // the memory image file, shared with every session process
    uint32_t image_size = 0;  // its real size; the file is extended sparsely to a power of two
    std::string qemu = "qemu-system-i386";  // program name (PATH) or path
    uint32_t guest_spin = 20000;            // stub wait-loop rounds before it sleeps
    std::chrono::microseconds host_spin{50};  // how long run() spins before it sleeps
    std::chrono::milliseconds start_timeout{10000};
    int vcpu_cpu = -1;  // host CPU the vCPU thread is bound to (-1: none)
    bool kick_by_serial = true;  // false: forced exits use only the NMI fallback (tests)
    std::vector<std::string> qemu_extra_args;  // appended to the command line (diagnostics)
    // Device memory: a shared file whose pages set_pte may name with
    // PTE_DEVICE (memory a driver maps into the guest from other than the
    // image). Its size is a power of two; -1: none.
    int device_fd = -1;
    uint32_t device_size = 0;
    // The table of busy VMs that take turns (spin_load.h); null: the process's own.
    spin_load* turns = nullptr;
};

// A set_pte entry with this bit names a page of the device memory file
// (an offset in it) instead of the memory image.
inline constexpr uint32_t PTE_DEVICE = 0x200;

class Backend {
public:
    virtual ~Backend() = default;

    virtual const char* name() const = 0;
    // Start the VM's vCPU; false with error() set when it cannot.
    virtual bool start(const Config& config) = 0;
    virtual const std::string& error() const = 0;

    // The guest memory (the image's real size). Ranges written through it are
    // invalidated before the guest next runs.
    virtual GuestMemory& memory() = 0;
    // Drop translated code of guest physical [addr, addr + len) before the guest next runs.
    virtual void invalidate_code(uint32_t addr, uint32_t len) = 0;

    virtual const trap_frame& frame() const = 0;
    // The linear address of the page fault frame() reports (CR2), 0 when
    // the back end cannot tell.
    virtual uint32_t fault_address() const { return 0; }
    virtual ResumeAt resume_fault_at() const { return ResumeAt::none; }
    // Replace the frame the guest resumes with. Refuses (false) a frame that
    // would return to ring 0.
    virtual bool set_frame(const trap_frame& frame) = 0;

    virtual RunExit run(Clock::time_point deadline) = 0;
    RunExit run() { return run(Clock::time_point::max()); }
    virtual void kick() = 0;

    // Make a port trap (true) or not. Ports of the back end's own machine are
    // never passed through, so clearing a bit is refused.
    virtual bool set_io_trap(uint16_t port, bool trap) = 0;
    // Privilege level of the gate of `vector` (who may reach it with INT n).
    virtual bool set_gate_dpl(uint8_t vector, unsigned dpl) = 0;
    // LDT entry `index` (0-8191); system descriptors are refused.
    virtual bool set_ldt_entry(uint16_t index, uint64_t descriptor) = 0;
    // Page-table entry of guest linear `linear`: `pte` holds the guest physical
    // page (an image offset, or with PTE_DEVICE an offset in the device
    // memory file) and the flags present, writable, user, accessed, dirty;
    // 0 unmaps. Takes effect after flush_tlb().
    virtual bool set_pte(uint32_t linear, uint32_t pte) = 0;
    virtual void flush_tlb() = 0;
    // Guest clock ticks per second that end run() with timeout; 0 turns them off.
    virtual bool set_timer_rate(uint32_t hz) = 0;
    // The emulator's area: the shared memory file `fd` appears at guest linear
    // [linear, linear + length) as user pages (file offset 0 at `linear`), the
    // same addresses as in the VM process. Only before start(); the area must
    // lie above the guest's linear map and clear of the back end's own ranges.
    virtual bool attach_area(int fd, uint32_t linear, uint32_t length) = 0;
};

// A back end by name ("qemu" or "kvm").
std::unique_ptr<Backend> make_backend(const std::string& name);

} // namespace host::cpu
