/*
 * Passes checks, reads and writes on to the guest memory object with the linear address unchanged,
 * and returns its answer as is.
 */
#include "driver/v86/v86_monitor.h"
#include "host/guest_memory.h"

namespace v86 {

bool FlatLinearMemory::can_access(uint32_t lin, std::size_t len) const { return mem_.contains(lin, len); }

bool FlatLinearMemory::read(uint32_t lin, void* dst, std::size_t len) const { return mem_.read(lin, dst, len); }

bool FlatLinearMemory::write(uint32_t lin, const void* src, std::size_t len) { return mem_.write(lin, src, len); }

} // namespace v86
