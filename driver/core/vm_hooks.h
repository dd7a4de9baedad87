// What the virtual devices need of the VM record and the driver core, and
// nothing more. The VM record implements vm_hooks; the devices keep a
// vm_hooks pointer wherever they refer to "their VM".
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstdint>

// VM request bits (irbits) the devices raise or clear.
inline constexpr std::uint32_t IRB_VINT = 0x1;        // an interrupt can be taken
inline constexpr std::uint32_t IRB_TIMERS = 0x100;    // per-VM timers due
inline constexpr std::uint32_t IRB_CATCHUP = 0x800;   // clock catch-up wanted
inline constexpr std::uint32_t IRB_HELDBACK = 0x2000; // some 8259 line is held back

// v_state values the devices look at.
inline constexpr int VMS_SLEEPING = 40;
inline constexpr int VMS_RUNNING = 50;

// v_flags: the guest's virtual interrupt flag.
inline constexpr std::uint32_t VMV_IF = 0x200;

// v_modeflags bits the devices look at.
inline constexpr std::uint32_t VMF_PROTECTED = 0x1; // the LWP runs protected-mode code
inline constexpr std::uint32_t VMF_WINPAGING = 0x4; // Windows guest paging on

// cmn_err levels (the values of the host's CE_CONT, CE_NOTE, CE_WARN).
inline constexpr int VMLOG_CONT = 0;
inline constexpr int VMLOG_NOTE = 1;
inline constexpr int VMLOG_WARN = 2;

// The registers of a trapped guest instruction that the devices read and
// change: a view of the monitor's trap frame.
struct vm_regs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
    std::uint32_t eip = 0, eflags = 0;
    std::uint32_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
};
inline constexpr std::uint32_t VMR_DF = 0x400;
inline constexpr std::uint32_t VMR_VM = 0x20000;

struct io_range;

// Fields of the VM record that belong to the devices. The record keeps one of
// these; the devices reach it through vm_hooks::dev().
struct vm_devfields {
    void* v8259_vptr = nullptr;      // the 8259 pair's IRQ handle (master vpistr)
    void* v8253_vptr = nullptr;      // the timer's vpistr
    void* kbd_vptr = nullptr;        // the keyboard's vpistr (speaker counter)
    std::uint32_t num_addr = 0;      // 8259 lines held back
    std::uint32_t v_clk_inter = 1;   // host ticks between clock callouts
    std::uint32_t timeout_id = 0;    // the clock callout's id, 0 none
    std::uint32_t v_clock_flags = 0; // bit 0 while the callout runs
    io_range* io_table = nullptr;    // port range table
    io_range* io_last = nullptr;     // its last entry
    io_range* io_hit = nullptr;      // last-hit entry
    int io_count = 0;                // entries
};

class vm_hooks;
using vm_timeout_fn = void (*)(vm_hooks* vm);
using vm_exit_fn_t = void (*)(vm_hooks* vm, void* mem);

class vm_hooks {
public:
    virtual ~vm_hooks() = default;

    // Request bits: atomic, read without the VM lock by the return-to-user check.
    virtual std::uint32_t irbits() const = 0;
    virtual void irbits_or(std::uint32_t bits) = 0;
    virtual void irbits_and(std::uint32_t mask) = 0;

    virtual std::uint32_t v_flags() const = 0;
    virtual int v_state() const = 0;
    virtual void set_v_state(int state) = 0;
    virtual bool v_on_proc() const = 0;
    virtual std::uint32_t v_modeflags() const = 0;
    virtual bool guest_paging() const = 0; // the guest's virtual CR0 bit 31
    virtual bool uses_fpu() const = 0;

    // The VM's wait condition and thread.
    virtual void wakeup() = 0;
    virtual bool has_thread() const = 0;
    virtual void post_event() = 0;

    // The VM lock (not recursive).
    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Zeroed memory from the VM arena; the exit function runs when the VM ends.
    virtual void* getmem(std::size_t size, vm_exit_fn_t exit_fn) = 0;

    // The driver's callout service, in host ticks; id 0 means failure.
    virtual std::uint32_t timeout(vm_timeout_fn fn, std::uint32_t ticks) = 0;
    virtual void untimeout(std::uint32_t id) = 0;
    virtual std::uint32_t lbolt() const = 0; // the host tick count now
    virtual void timer_event() = 0;          // runs the per-VM timers (lock not held)

    // Guest memory by guest linear address, bounds-checked; false is a fault.
    virtual bool guest_read(std::uint32_t linear, void* dst, std::size_t len) = 0;
    virtual bool guest_write(std::uint32_t linear, const void* src, std::size_t len) = 0;

    // The A20 gate (the keyboard controller's output port bit 1): on, the
    // 64 KB above 1 MB are memory; off, they show the first 64 KB. 0 or an errno.
    virtual int gate_a20(bool) { return ENOSYS; }

    // The memory image by offset (the VM's alias of its memory: guest
    // addresses below 0xC0000 and the areas past the guest's memory),
    // bounds-checked; false outside it.
    virtual bool image_read(std::uint32_t, void*, std::size_t) { return false; }
    virtual bool image_write(std::uint32_t, const void*, std::size_t) { return false; }
    // Expanded memory: the image's EMS size in bytes, and showing EMS page
    // `page` (0xFFFF: the EMS window) of the image in the 16 KB frame `frame`
    // of the first megabyte, in the guest's view and the alias. False when a
    // view could not be mapped there. Without an EMS area: none.
    virtual std::uint32_t ems_size() const { return 0; }
    virtual bool map_ems_frame(std::uint32_t frame, std::uint16_t page) { (void)frame; (void)page; return false; }
    // The keyboard's side of the record: its lock (below the VM lock in the
    // order), the writer-wait condition (the sleep releases the keyboard lock
    // and takes it back; true when a signal ended it), a reference that keeps
    // the record while a writer sleeps, and what the keyboard asks of the VM.
    virtual void kbd_lock() {}
    virtual void kbd_unlock() {}
    virtual bool kbd_sleep() { return true; }
    virtual void kbd_wakeup() {}
    virtual bool hold() { return true; }
    virtual void release() {}
    virtual bool enhanced_mode() const { return false; } // the guest runs Windows in enhanced mode
    virtual std::uint8_t switch_byte() const { return 0; } // the configuration switches of port 0x62
    virtual void reset_key() {}                            // the keyboard controller's reset line
    virtual void leds_changed() {}                         // tell the session's server (request byte 2)
    virtual void sound_changed() {}                        // the VM's sound hook, then reschedule
    virtual std::uint16_t code_page() const { return 0; }  // the guest's code page
    // Signals by the system's name: to the VM's server (`process` null) or to
    // a process the device holds (hold_caller: the caller of the request in
    // hand, null when none). 0 or an errno.
    virtual int signal_process(void* process, const char* name) { (void)process; (void)name; return ESRCH; }
    virtual void* hold_caller() { return nullptr; }
    virtual void drop_process(void* process) { (void)process; }

    // A per-VM timeout of `ms` milliseconds that expires only from the VM's
    // clock callout (`fn` runs without the VM lock); its id, 0 when none could
    // be set. Both are called with the VM lock held, which they may drop for
    // a moment. Without per-VM timers: the driver's callout service.
    virtual std::uint32_t vm_timeout(vm_timeout_fn fn, std::uint32_t ms) {
        return timeout(fn, ms / 10 + (ms % 10 != 0));
    }
    virtual void vm_untimeout(std::uint32_t id) { untimeout(id); }
    // The mouse-wait condition, under the VM lock (the sleep releases it and
    // takes it back; true when a signal ended it).
    virtual bool mouse_sleep() { return true; }
    virtual void mouse_wakeup() {}

    // Faults handed on: a page fault to the guest's Windows, a trap to the guest.
    virtual void win_page_fault(std::uint32_t linear, bool write, bool user) = 0;
    virtual void deliver_trap(int trap) = 0;

    // The driver's console messages (cmn_err).
    virtual void cmn_err(int level, const char* text) = 0;

    virtual vm_devfields& dev() = 0;
};

// Holds the VM lock for a scope.
class vm_lock_guard {
public:
    explicit vm_lock_guard(vm_hooks* vm) : vm_(vm) { vm_->lock(); }
    ~vm_lock_guard() { vm_->unlock(); }
    vm_lock_guard(const vm_lock_guard&) = delete;
    vm_lock_guard& operator=(const vm_lock_guard&) = delete;

private:
    vm_hooks* vm_;
};
