// The VM record as the virtual devices see it: a thin adapter from vm_hooks
// to the record's fields and the driver core's services.
#pragma once

#include "driver/core/vm_hooks.h"
#include "host/kernel/ddi.h"

#include <mutex>
#include <vector>

struct vm86p;

class vm86p_hooks final : public vm_hooks {
public:
    explicit vm86p_hooks(vm86p* vm) : vm_(vm) {}
    ~vm86p_hooks() override;
    vm86p_hooks(const vm86p_hooks&) = delete;
    vm86p_hooks& operator=(const vm86p_hooks&) = delete;

    std::uint32_t irbits() const override;
    void irbits_or(std::uint32_t bits) override;
    void irbits_and(std::uint32_t mask) override;
    std::uint32_t v_flags() const override;
    int v_state() const override;
    void set_v_state(int state) override;
    bool v_on_proc() const override;
    std::uint32_t v_modeflags() const override;
    bool guest_paging() const override;
    bool uses_fpu() const override;
    void wakeup() override;
    bool has_thread() const override;
    void post_event() override;
    void lock() override;
    void unlock() override;
    void* getmem(std::size_t size, vm_exit_fn_t exit_fn) override;
    std::uint32_t timeout(vm_timeout_fn fn, std::uint32_t ticks) override;
    void untimeout(std::uint32_t id) override;
    std::uint32_t lbolt() const override;
    void timer_event() override;
    bool guest_read(std::uint32_t linear, void* dst, std::size_t len) override;
    bool guest_write(std::uint32_t linear, const void* src, std::size_t len) override;
    int gate_a20(bool on) override;
    bool image_read(std::uint32_t off, void* dst, std::size_t len) override;
    bool image_write(std::uint32_t off, const void* src, std::size_t len) override;
    std::uint32_t ems_size() const override;
    bool map_ems_frame(std::uint32_t frame, std::uint16_t page) override;
    void kbd_lock() override;
    void kbd_unlock() override;
    bool kbd_sleep() override;
    void kbd_wakeup() override;
    bool hold() override;
    void release() override;
    bool enhanced_mode() const override;
    void reset_key() override;
    void leds_changed() override;
    void sound_changed() override;
    std::uint16_t code_page() const override;
    int signal_process(void* process, const char* name) override;
    void* hold_caller() override;
    void drop_process(void* process) override;
    std::uint32_t vm_timeout(vm_timeout_fn fn, std::uint32_t ms) override;
    void vm_untimeout(std::uint32_t id) override;
    bool mouse_sleep() override;
    void mouse_wakeup() override;
    void win_page_fault(std::uint32_t linear, bool write, bool user) override;
    void deliver_trap(int trap) override;
    void cmn_err(int level, const char* text) override;
    vm_devfields& dev() override;

    vm86p* record() const { return vm_; }
    // Cancels every callout still pending (the record is going away).
    void cancel_callouts();

private:
    struct callout {
        vm86p_hooks* hooks;
        vm_timeout_fn fn;
        toid_t id;
    };
    static void fire(void* arg);
    // Drops a fired callout from the pending list.
    void fired(callout* c);

    vm86p* vm_;
    pl_t saved_pl_ = plbase; // the level the VM lock was taken at
    pl_t kbd_pl_ = plbase;   // and the keyboard lock
    std::mutex callouts_mtx_;
    std::vector<callout*> pending_;
};

// Host signal numbers for the system's signal names (klvd sets it from the
// runtime's signal table); unset, or -1 for a name: the signal is not sent.
extern int (*klv_host_signal)(const char* name);
// The VM's keyboard LEDs changed and no F86 device took request byte 2
// (klvd hands it to the VM's packet stream); unset: nothing.
extern void (*klv_leds_notice)(vm86p* vm);
// The VM's sound hook for port B and counter 2 changes; unset: nothing.
extern void (*klv_sound_hook)(vm86p* vm);

// Creates the adapter in the record's arena; false when the arena is exhausted.
bool klv_attach_vm_hooks(vm86p* vm);
// Ends the adapter before the record's arena goes.
void klv_detach_vm_hooks(vm86p* vm);
