// The register frame the exception entries build for the monitor, lowest
// address first. All words are 32 bits. A trap from protected mode ends after
// SS (68 bytes); a trap from V86 mode adds the guest's ES, DS, FS and GS
// (84 bytes), which the processor saves there and clears in the segment
// registers. ES and DS at offsets 40 and 44 are the protected-mode selectors.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed, aligned(4))) trap_frame {
    uint32_t tf_err;     // error code, 0 for vectors without one
    uint32_t tf_trapno;  // vector
    uint32_t tf_edi;
    uint32_t tf_esi;
    uint32_t tf_ebp;
    uint32_t tf_kesp;    // kernel ESP at the time of the save
    uint32_t tf_ebx;
    uint32_t tf_edx;
    uint32_t tf_ecx;
    uint32_t tf_eax;
    uint32_t tf_es;
    uint32_t tf_ds;
    uint32_t tf_eip;
    uint32_t tf_cs;
    uint32_t tf_eflags;
    uint32_t tf_esp;
    uint32_t tf_ss;
    // V86 form only
    uint32_t tf_v86_es;
    uint32_t tf_v86_ds;
    uint32_t tf_v86_fs;
    uint32_t tf_v86_gs;
};

inline constexpr std::size_t TRAP_FRAME_PM_SIZE = 68;
inline constexpr std::size_t TRAP_FRAME_V86_SIZE = 84;
inline constexpr uint32_t TF_EFLAGS_VM = 0x20000;

static_assert(sizeof(trap_frame) == TRAP_FRAME_V86_SIZE);
static_assert(alignof(trap_frame) == 4);  // packed, yet its words may be bound to references
static_assert(offsetof(trap_frame, tf_err) == 0);
static_assert(offsetof(trap_frame, tf_trapno) == 4);
static_assert(offsetof(trap_frame, tf_edi) == 8);
static_assert(offsetof(trap_frame, tf_kesp) == 20);
static_assert(offsetof(trap_frame, tf_eax) == 36);
static_assert(offsetof(trap_frame, tf_es) == 40);
static_assert(offsetof(trap_frame, tf_ds) == 44);
static_assert(offsetof(trap_frame, tf_eip) == 48);
static_assert(offsetof(trap_frame, tf_cs) == 52);
static_assert(offsetof(trap_frame, tf_eflags) == 56);
static_assert(offsetof(trap_frame, tf_esp) == 60);
static_assert(offsetof(trap_frame, tf_ss) == 64);
static_assert(offsetof(trap_frame, tf_v86_es) == TRAP_FRAME_PM_SIZE);
static_assert(offsetof(trap_frame, tf_v86_gs) == 80);

// The frame is in V86 form when the saved EFLAGS has the VM bit.
inline bool trap_frame_is_v86(const trap_frame& f) { return (f.tf_eflags & TF_EFLAGS_VM) != 0; }

inline std::size_t trap_frame_size(const trap_frame& f) {
    return trap_frame_is_v86(f) ? TRAP_FRAME_V86_SIZE : TRAP_FRAME_PM_SIZE;
}
