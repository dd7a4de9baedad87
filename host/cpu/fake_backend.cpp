/*
 * Replays queued exits in place of a CPU and records what the caller asked for, so that a test can
 * look at both sides. feed_trap() appends to a queue; after start(), each run() saves the current
 * frame, takes the oldest exit and, when that is a trap, makes its frame the current one. With
 * nothing queued, run() reports a timeout.
 */
#include "host/cpu/fake_backend.h"

#include <cstring>

namespace host::cpu {

FakeBackend::FakeBackend(uint32_t memory_size) : ram_(memory_size) {
    view_.reset(ram_.data(), memory_size);
}

bool FakeBackend::set_frame(const trap_frame& frame) {
    if (!trap_frame_is_v86(frame) && (frame.tf_cs & 3) == 0) {
        error_ = "a trap frame may not return to ring 0";
        return false;
    }
    frame_ = frame;
    return true;
}

bool FakeBackend::feed_trap(const void* bytes, std::size_t len) {
    if (len != TRAP_FRAME_PM_SIZE && len != TRAP_FRAME_V86_SIZE)
        return false;
    Exit e{RunExit::trap, {}};
    // A 68-byte frame leaves the V86 tail of e zeroed, because e was value-initialised.
    std::memcpy(&e.frame, bytes, len);
    if ((len == TRAP_FRAME_V86_SIZE) != trap_frame_is_v86(e.frame))
        return false;
    exits_.push_back(e);
    return true;
}

RunExit FakeBackend::run(Clock::time_point) {
    if (!started_)
        return RunExit::stopped;
    // Recorded before the queue is looked at, so a run that times out counts as a resume too.
    resumed_.push_back(frame_);
    if (exits_.empty())
        return RunExit::timeout;
    Exit e = exits_.front();
    exits_.pop_front();
    if (e.kind == RunExit::trap)
        frame_ = e.frame;
    return e.kind;
}

bool FakeBackend::set_io_trap(uint16_t port, bool trap) {
    if (trap)
        io_bitmap_[port >> 3] |= uint8_t(1u << (port & 7));
    else
        io_bitmap_[port >> 3] &= uint8_t(~(1u << (port & 7)));
    return true;
}

bool FakeBackend::set_gate_dpl(uint8_t vector, unsigned dpl) {
    if (dpl > 3)
        return false;
    gate_dpl_[vector] = dpl;
    return true;
}

bool FakeBackend::set_ldt_entry(uint16_t index, uint64_t descriptor) {
    if (index >= 8192)
        return false;
    ldt_[index] = descriptor;
    return true;
}

bool FakeBackend::set_pte(uint32_t linear, uint32_t pte) {
    ptes_[linear & ~0xFFFu] = pte;
    return true;
}

bool FakeBackend::attach_area(int fd, uint32_t linear, uint32_t length) {
    if (started_) {
        error_ = "the emulator's area is attached before the back end starts";
        return false;
    }
    // The sum is taken in 64 bits, so an area may end exactly at 4 GB: 0xFFFFF000 + 0x1000 passes,
    // one more byte does not.
    if (fd < 0 || length == 0 || linear % 4096 != 0 || uint64_t(linear) + length > 0x100000000ull) {
        error_ = "bad emulator area";
        return false;
    }
    area_ = {fd, linear, length};
    return true;
}

} // namespace host::cpu
