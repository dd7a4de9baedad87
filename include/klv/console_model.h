// The model console klvd serves where the host has no VT of its own: nodes
// /dev/klvsys/vt1 ... vt6 that answer the console requests with the host's
// own codes and records (KDGKBTYPE, KDGKBMODE, KDSKBMODE, KDSETMODE,
// KDSETLED, VT_GETMODE, VT_SETMODE, VT_GETSTATE, VT_RELDISP), plus the
// requests below.
#pragma once

#include <cstdint>

inline constexpr int CONSOLE_MODEL_VTS = 6;
inline constexpr const char* CONSOLE_MODEL_PREFIX = "/dev/klvsys/vt";
// The console channel node: each open is a channel of the VT shown then;
// I_STR 0xAF0A-0xAF0C and 0xAF1E go to the console pass-through. The VT
// nodes answer 0xAF0A-0xAF0C (12 bytes out) and 0xAF1E (8 bytes in) too.
inline constexpr const char* KLVCONS_CHANNEL_NODE = "/dev/klvsys/kdcons";

// The VT number of the node (its minor): u32 out.
inline constexpr unsigned long KLVCONS_VTNUM = 0x4B4C7601;

// Tests only (klvd --test-minors): switch the console to another VT as the
// user would, and read a VT's state.
struct __attribute__((packed)) klvcons_switch {
    std::uint32_t to;       // in: the VT to make active
    std::uint32_t result;   // out: 1 switched, 0 refused by the VT's owner
};
inline constexpr unsigned long KLVCONS_SWITCH = 0x4B4C7602;

struct __attribute__((packed)) klvcons_state {
    std::uint32_t vt;        // in
    std::uint32_t active;    // out: the active VT
    std::uint32_t leds;      // out: the VT's LED bits as set, 0xFF when they follow the keyboard
    std::uint32_t graphics;  // out: KDSETMODE's last value
    std::uint32_t kbmode;    // out: the keyboard mode
    std::uint32_t vtmode;    // out: 0 automatic, 1 process-controlled
};
static_assert(sizeof(klvcons_state) == 24);
inline constexpr unsigned long KLVCONS_STATE = 0x4B4C7603;
