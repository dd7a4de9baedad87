// Layout shared with the ring-0 stub (stub/layout.inc; a test compares the two).
#pragma once

#include <cstddef>
#include <cstdint>

#include "klv/trap_frame.h"

namespace host::cpu::stub {

inline constexpr uint32_t STUB_LIN = 0xFF800000;
inline constexpr uint32_t ROM_LIN = 0xFFC00000;
inline constexpr uint32_t ALIAS_LIN = 0xB1000000;
inline constexpr uint32_t BAR_PHYS = 0x80000000;
inline constexpr uint32_t AREA_BAR_PHYS = 0xC0000000;
// Device memory (a shared file of the host's that guest pages may name).
inline constexpr uint32_t DEV_BAR_PHYS = 0xD0000000;
inline constexpr uint32_t DEV_MAX = 256u << 20;

inline constexpr uint32_t MBX_PHYS = 0x00000;
inline constexpr uint32_t GDT_PHYS = 0x01000;
inline constexpr uint32_t IDT_PHYS = 0x02000;
inline constexpr uint32_t TSS_PHYS = 0x03000;
inline constexpr uint32_t IOMAP_OFF = 104;
inline constexpr uint32_t TSS_LIMIT = IOMAP_OFF + 8192;
inline constexpr uint32_t LDT_PHYS = 0x10000;
inline constexpr uint32_t LDT_LIMIT = 0xFFFF;
inline constexpr uint32_t STACK_TOP_PHYS = 0x30000;
inline constexpr uint32_t PD_PHYS = 0x40000;
inline constexpr uint32_t PT_PHYS = 0x100000;
inline constexpr uint32_t PT_COUNT = 708;  // guest linear 0 .. ALIAS_LIN
// The emulator's area: at most 256 MB; below ALIAS_LIN its pages sit in the
// guest's tables wherever the guest maps nothing, above it in 65 tables of
// its own (an unaligned start spans one more).
inline constexpr uint32_t AREA_PT_PHYS = 0x400000;
inline constexpr uint32_t AREA_PT_COUNT = 65;
inline constexpr uint32_t AREA_MAX = 256u << 20;
inline constexpr uint32_t RAM_SIZE = 8 << 20;

inline constexpr uint16_t KCODE = 0x08;
inline constexpr uint16_t KDATA = 0x10;
inline constexpr uint16_t TSS_SEL = 0x18;
inline constexpr uint16_t LDT_SEL = 0x20;

inline constexpr uint32_t MAGIC = 0x53564C4B;
inline constexpr uint32_t VERSION = 1;

enum Exit : uint32_t { EXIT_READY = 0, EXIT_TRAP = 1, EXIT_KICK = 2, EXIT_TIMER = 3, EXIT_FATAL = 4, EXIT_RESUME_FAULT = 5 };
enum Command : uint32_t { CMD_FLUSH_TLB = 1, CMD_INVALIDATE = 2, CMD_TIMER = 4 };

inline constexpr uint32_t MB_INV_MAX = 64;
inline constexpr uint32_t IRQ_BASE = 0x20;
inline constexpr uint32_t VEC_TIMER = IRQ_BASE + 0;
inline constexpr uint32_t VEC_SERIAL = IRQ_BASE + 4;
inline constexpr uint32_t PIT_HZ = 1193182;

// The mailbox at the start of the stub's RAM. Words the other side changes
// while this one waits are read and written with atomic builtins.
struct __attribute__((packed, aligned(4))) Mailbox {
    uint32_t magic;
    uint32_t version;
    uint32_t trap_seq;     // the stub counts each report
    uint32_t resume_seq;   // the host sets it to trap_seq to resume
    uint32_t exit_kind;
    uint32_t guest_waiting;
    uint32_t host_waiting;
    uint32_t kick;
    uint32_t commands;
    uint32_t timer_divisor;
    uint32_t inv_count;
    uint32_t image_size;
    uint32_t window_size;
    uint32_t spin_limit;
    uint32_t bar_next[2];  // where the further shared-memory devices go, in bus order (0 ends)
    uint32_t guest_halt;   // nonzero: the stub sleeps at once instead of spinning for its resume
    uint8_t pad0[124 - 68];
    uint32_t fault_addr;   // CR2 at the trap reported

    trap_frame frame;
    uint8_t pad1[256 - 128 - sizeof(trap_frame)];
    struct __attribute__((packed, aligned(4))) Range {
        uint32_t addr;
        uint32_t len;
    } inv[MB_INV_MAX];
};

static_assert(offsetof(Mailbox, magic) == 0);
static_assert(offsetof(Mailbox, trap_seq) == 8);
static_assert(offsetof(Mailbox, resume_seq) == 12);
static_assert(offsetof(Mailbox, exit_kind) == 16);
static_assert(offsetof(Mailbox, guest_waiting) == 20);
static_assert(offsetof(Mailbox, host_waiting) == 24);
static_assert(offsetof(Mailbox, kick) == 28);
static_assert(offsetof(Mailbox, commands) == 32);
static_assert(offsetof(Mailbox, timer_divisor) == 36);
static_assert(offsetof(Mailbox, inv_count) == 40);
static_assert(offsetof(Mailbox, image_size) == 44);
static_assert(offsetof(Mailbox, window_size) == 48);
static_assert(offsetof(Mailbox, spin_limit) == 52);
static_assert(offsetof(Mailbox, bar_next) == 56);
static_assert(offsetof(Mailbox, guest_halt) == 64);
static_assert(offsetof(Mailbox, fault_addr) == 124);
static_assert(offsetof(Mailbox, frame) == 128);
static_assert(offsetof(Mailbox, inv) == 256);
static_assert(sizeof(Mailbox) == 256 + 8 * MB_INV_MAX);

} // namespace host::cpu::stub
