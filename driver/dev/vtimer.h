// The virtual 8253 interval timer of a VM (ports 0x40-0x44 and 0xA02) and the
// per-VM clock callout that turns host time into IRQ 0 requests, with
// catch-up of undeliverable time into the BIOS tick count.
#pragma once

#include "driver/dev/io_monitor.h"
#include "driver/core/vm_hooks.h"
#include "driver/dev/vpic.h"

#include <cstdint>

struct v8253_counter {
    std::uint8_t count_lo, count_hi; // reload value
    std::uint8_t cur_lo, cur_hi;     // what latched reads return
    std::uint8_t byte_phase;         // 0 low byte next, 1 high byte
    std::uint8_t ctl_word;
    std::uint32_t latch_flags;       // bit 0 latched value readable, bit 1 low byte next
};

inline constexpr std::uint32_t CLK_RESTART = 0x1; // restart the time base at the next EOI
inline constexpr std::uint32_t CLK_CAUGHT_UP = 0x2; // a catch-up happened since port 0x44 was read

struct v8253 {
    v8253_counter counters[3];
    vpistr* irq_handle;
    std::uint32_t clk_flags;
    std::uint64_t period;    // host ticks per second times the reload value of counter 0
    std::uint32_t reload_hi; // bits 16-23 of the extended reload (port 0xA02)
    std::uint64_t remainder;
    std::uint32_t last_tick;
    std::uint16_t clk_numints;
    std::uint16_t clk_cticks;
};

// What counter 2 drives: the keyboard device's speaker tone. The keyboard's
// DINIT points vm_devfields::kbd_vptr at its vpistr and the vpistr's aux at one
// of these.
struct speaker_port {
    std::uint16_t tone;
    int (*real_kbd)(void* data, int code, void* kbd_state, std::uint32_t value); // null: none
    void* real_data;
    void* kbd_state;
};
inline constexpr int KBD_REAL_TONE = 34;

// Host ticks per second, set by the driver's initialisation.
extern std::uint32_t _M_HZ;
extern std::uint32_t _M_pit_freq;
extern std::uint32_t _M_cntdown_dos;
extern std::uint32_t _M_cntdown_win;
// More undelivered ticks than this at one callout request a catch-up; set by
// the driver's configuration.
extern int _M_tick_catchup_delay;
extern int _M_do_pg_chk8259;
extern std::uint32_t _M_timeout_skip_cnt;

inline constexpr std::uint32_t BIOS_TICKS = 0x46C;
inline constexpr std::uint32_t BIOS_TICKS_MAX = 0x1800AF; // one below midnight
inline constexpr std::uint32_t VM_FLAG_BYTE = 0x4E0;      // bit 1 slow clock, bit 2 forbids it

v8253* _M_getv8253(vm_hooks* vm);
// The clock device's own steps of its DINIT: 0 or an errno.
int _M_vclk_bind(vm_hooks* vm);
int _M_vir8253(vpi_request* req, vm_regs* frame);
void _M_klvvclkintr(vm_hooks* vm);
void _M_vclk_catchup(vm_hooks* vm);
int _M_eoi_clk(v8259* ctl, void* record, int reason, std::uint32_t value);
void _M_preintr_clk(int irq, vm_hooks* vm);
void _M_set_slowclock(vm_hooks* vm);
void _M_reset_slowclock(vm_hooks* vm);
void vm86_clock();

// The VM's timer, or null before the clock DINIT.
v8253* vtimer_of(vm_hooks* vm);
