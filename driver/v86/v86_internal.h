// Helpers shared by the monitor's files.
#pragma once

#include "driver/v86/v86_monitor.h"

namespace v86 {

void set_sp(trap_frame& f, int delta);
bool push_int_frame(trap_frame& f, LinearMemory& mem, uint16_t flags, uint16_t cs, uint16_t ip);
bool read_vector(const LinearMemory& mem, int vector, uint16_t& cs, uint16_t& ip);

// IP arithmetic is 16-bit in V86 mode.
inline void advance_ip(trap_frame& f, uint32_t n) { f.tf_eip = (f.tf_eip + n) & 0xFFFF; }

inline uint32_t code_address(const trap_frame& f, uint32_t offset = 0) {
    return (f.tf_cs & 0xFFFF) * 16 + ((f.tf_eip + offset) & 0xFFFF);
}

} // namespace v86
