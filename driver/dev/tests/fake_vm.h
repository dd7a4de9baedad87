// A VM for the device tests: guest memory in a vector, an arena with a
// budget, a VM lock that refuses to be taken twice, and a virtual clock whose
// callouts run only when the test advances it.
#pragma once

#include "driver/core/vm_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Implements vm_hooks in memory: driver code calls the overrides, which either return a public
// member the test has set or count and record the call for the test to check later. Guest
// addresses index mem directly, and an access past its end fails or throws. Time is the counter
// now: timeout files a callout, and advance fires it on the thread that called advance. port_out
// and port_in further down build a one-transfer request and pass it to the handler found in the
// VM's range table.
class fake_vm final : public vm_hooks {
public:
    // Set by the fuzz targets: a broken lock discipline aborts instead of
    // failing a test.
    static inline bool abort_on_violation = false;
    // ADD_FAILURE marks the running test as failed but does not leave the function, so callers go
    // on and still update their counters after a violation.
    static void violation(const char* what) {
        if (abort_on_violation)
            std::abort();
        ADD_FAILURE() << what;
    }

    explicit fake_vm(std::size_t memsize = 0x110000) : mem(memsize, 0) {}
    // Runs the exit functions in the order getmem registered them. The destructor body runs before
    // the members are destroyed, so the arena blocks are still there for the exit functions to
    // use.
    ~fake_vm() override {
        for (auto& [mem_, fn] : exits)
            fn(this, mem_);
    }

    // state the tests set and read
    std::atomic<std::uint32_t> bits{0};
    std::uint32_t vflags = 0;
    int state = VMS_RUNNING;
    bool on_proc = true;
    std::uint32_t modeflags = 0;
    bool paging = false;
    bool fpu = false;
    bool thread = true;
    int wakeups = 0;
    int posts = 0;
    int timer_events = 0;
    int lock_depth = 0;
    // getmem charges exactly the size asked for, with no rounding or overhead, so a test can leave
    // just enough for one allocation and make the next one fail.
    std::size_t arena_left = 64 * 1024; // bytes the arena still gives
    std::vector<std::uint8_t> mem;
    std::vector<std::pair<std::uint32_t, bool>> win_faults; // address, write
    std::vector<int> traps;
    std::vector<std::pair<int, std::string>> messages;
    std::uint32_t now = 1000;
    bool timeout_fails = false;
    vm_devfields fields;

    struct callout {
        vm_timeout_fn fn;
        std::uint32_t due;
    };
    std::map<std::uint32_t, callout> callouts;
    std::uint32_t next_id = 1;

    // Runs the virtual clock forward tick by tick, firing due callouts.
    void advance(std::uint32_t ticks) {
        // Goes one tick at a time so that a callout which rearms itself for one tick runs once per
        // tick: advance(3) fires it three times, not once.
        for (std::uint32_t i = 0; i < ticks; ++i) {
            ++now;
            fire_due();
        }
    }
    // Fires in id order among the callouts that are due, not in order of due time. The loop ends
    // once nothing is due, so a callout must not keep rearming itself with zero ticks.
    void fire_due() {
        for (bool again = true; again;) {
            again = false;
            for (auto it = callouts.begin(); it != callouts.end(); ++it) {
                // The signed difference keeps the comparison right when the tick counter wraps:
                // with now at 2 and due at 0xFFFFFFFE the result is 4, so the callout is due.
                if (static_cast<std::int32_t>(now - it->second.due) >= 0) {
                    // The function is copied out and the entry erased before the call, because the
                    // callout may add or remove entries itself. That is also why the scan starts
                    // over afterwards instead of using the old iterator.
                    vm_timeout_fn fn = it->second.fn;
                    callouts.erase(it);
                    fn(this);
                    again = true;
                    break;
                }
            }
        }
    }

    std::uint8_t peek8(std::uint32_t a) const { return mem.at(a); }
    std::uint32_t peek32(std::uint32_t a) const {
        std::uint32_t v;
        // Indexing the last byte of the word makes at() check the whole word; the pointer then
        // steps back to its start. With 0x110000 bytes of memory, address 0x10FFFE asks for index
        // 0x110001 and throws. memcpy allows odd addresses.
        std::memcpy(&v, &mem.at(a + 3) - 3, 4);
        return v;
    }
    void poke32(std::uint32_t a, std::uint32_t v) { std::memcpy(&mem.at(a + 3) - 3, &v, 4); }
    void poke(std::uint32_t a, std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes)
            mem.at(a++) = b;
    }

    // vm_hooks
    std::uint32_t irbits() const override { return bits.load(); }
    void irbits_or(std::uint32_t b) override { bits.fetch_or(b); }
    void irbits_and(std::uint32_t m) override { bits.fetch_and(m); }
    std::uint32_t v_flags() const override { return vflags; }
    int v_state() const override { return state; }
    void set_v_state(int s) override { state = s; }
    bool v_on_proc() const override { return on_proc; }
    std::uint32_t v_modeflags() const override { return modeflags; }
    bool guest_paging() const override { return paging; }
    bool uses_fpu() const override { return fpu; }
    void wakeup() override { ++wakeups; }
    bool has_thread() const override { return thread; }
    void post_event() override { ++posts; }
    // Reports a nested lock instead of blocking on it. The depth still goes up, so a nested pair
    // is reported twice: here at depth 1 and in unlock at depth 2.
    void lock() override {
        if (lock_depth != 0)
            violation("VM lock taken while held");
        ++lock_depth;
    }
    void unlock() override {
        if (lock_depth != 1)
            violation("VM lock released while not held");
        --lock_depth;
    }
    // Hands out zeroed blocks that live until the VM is destroyed. A refused request leaves the
    // budget as it was and registers no exit function.
    void* getmem(std::size_t size, vm_exit_fn_t exit_fn) override {
        if (size > arena_left)
            return nullptr;
        arena_left -= size;
        blocks.push_back(std::make_unique<std::uint8_t[]>(size));
        void* p = blocks.back().get();
        std::memset(p, 0, size);
        if (exit_fn != nullptr)
            exits.emplace_back(p, exit_fn);
        return p;
    }
    // Ids start at 1, which leaves 0 to mean failure. A callout set at tick 1000 for 1 tick is due
    // at 1001, the first step of the next advance.
    std::uint32_t timeout(vm_timeout_fn fn, std::uint32_t ticks) override {
        if (timeout_fails)
            return 0;
        std::uint32_t id = next_id++;
        callouts[id] = callout{fn, now + ticks};
        return id;
    }
    // Erasing by key makes it harmless to cancel an id that has already fired or does not exist.
    void untimeout(std::uint32_t id) override { callouts.erase(id); }
    std::uint32_t lbolt() const override { return now; }
    void timer_event() override {
        if (lock_depth != 0)
            violation("per-VM timers run with the VM lock held");
        ++timer_events;
    }
    bool guest_read(std::uint32_t a, void* dst, std::size_t len) override {
        // The sum is taken in 64 bits so that it cannot wrap: address 0xFFFFFFFF with length 1
        // gives 0x100000000 and is refused. On refusal the destination is left untouched.
        if (std::uint64_t(a) + len > mem.size())
            return false;
        std::memcpy(dst, mem.data() + a, len);
        return true;
    }
    bool guest_write(std::uint32_t a, const void* src, std::size_t len) override {
        if (std::uint64_t(a) + len > mem.size())
            return false;
        std::memcpy(mem.data() + a, src, len);
        return true;
    }
    bool image_read(std::uint32_t a, void* dst, std::size_t len) override { return guest_read(a, dst, len); }
    bool image_write(std::uint32_t a, const void* src, std::size_t len) override { return guest_write(a, src, len); }
    void win_page_fault(std::uint32_t a, bool write, bool) override { win_faults.emplace_back(a, write); }
    void deliver_trap(int t) override { traps.push_back(t); }
    void cmn_err(int level, const char* text) override { messages.emplace_back(level, text); }
    vm_devfields& dev() override { return fields; }

    // the keyboard's side
    std::vector<std::pair<void*, std::string>> signals; // (process, name); null: the server
    bool enhanced = false;
    std::uint8_t switches = 0;
    int resets = 0;
    int leds_notices = 0;
    int sound_notices = 0;
    std::vector<bool> a20;
    int kbd_wakeups = 0;
    bool enhanced_mode() const override { return enhanced; }
    std::uint8_t switch_byte() const override { return switches; }
    void reset_key() override { ++resets; }
    void leds_changed() override { ++leds_notices; }
    void sound_changed() override { ++sound_notices; }
    void kbd_wakeup() override { ++kbd_wakeups; }
    int gate_a20(bool on) override {
        a20.push_back(on);
        return 0;
    }
    // What happens while a mouse waiter sleeps (the sleep gives up the VM
    // lock); unset: the sleep is interrupted at once.
    std::function<void()> while_mouse_sleeps;
    bool mouse_sleep() override {
        if (!while_mouse_sleeps)
            return true;
        // The depth is lowered by hand so that the callback can call code that takes the lock.
        // Entered at depth 1, it is 0 during the callback and 1 again afterwards.
        --lock_depth;
        while_mouse_sleeps();
        ++lock_depth;
        return false;
    }
    int signal_process(void* process, const char* name) override {
        signals.emplace_back(process, name);
        return 0;
    }

    // Expanded memory: the image's EMS size and the frame remaps asked for.
    std::uint32_t ems_bytes = 0;
    bool ems_map_fails = false;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> ems_maps; // (frame, page)
    std::uint32_t ems_size() const override { return ems_bytes; }
    bool map_ems_frame(std::uint32_t frame, std::uint16_t page) override {
        if (ems_map_fails)
            return false;
        ems_maps.emplace_back(frame, page);
        return true;
    }

private:
    // Each block is its own heap array, so addresses already handed out stay valid when this
    // vector grows.
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::vector<std::pair<void*, vm_exit_fn_t>> exits;
};

#include "driver/dev/io_monitor.h"

// A byte (or word) to or from a port through the VM's range table, as the
// monitor dispatches it.
inline void port_out(fake_vm& vm, std::uint32_t port, std::uint32_t value, std::uint32_t size = 1) {
    // The request carries the host address of the local value, so it is good only until this
    // function returns.
    vpi_request r{VPI_OUT, reinterpret_cast<std::uintptr_t>(&value), port, size, 1, 0, nullptr, &vm};
    r.device = _M_lookup_vpi(&vm, port);
    // A port outside the table and an entry without a handler both go to _M_vmnodev, which also
    // has to answer 1 here. Handlers get a null register frame on this path.
    vpi_handler h = (r.device != nullptr && r.device->handler != nullptr) ? r.device->handler : _M_vmnodev;
    EXPECT_EQ(h(&r, nullptr), 1) << "port " << std::hex << port;
}
inline std::uint32_t port_in(fake_vm& vm, std::uint32_t port, std::uint32_t size = 1) {
    // Starts at zero so that a one-byte read returns the byte with the upper 24 bits clear.
    std::uint32_t value = 0;
    vpi_request r{VPI_IN, reinterpret_cast<std::uintptr_t>(&value), port, size, 1, 0, nullptr, &vm};
    r.device = _M_lookup_vpi(&vm, port);
    vpi_handler h = (r.device != nullptr && r.device->handler != nullptr) ? r.device->handler : _M_vmnodev;
    EXPECT_EQ(h(&r, nullptr), 1) << "port " << std::hex << port;
    return value;
}
