// Back ends without a CPU: the fake one that logic tests feed with trap
// frames in their exact layout, and the one that stands for "none available".
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <vector>

#include "host/cpu/backend.h"

namespace host::cpu {

class FakeBackend final : public Backend {
public:
    explicit FakeBackend(uint32_t memory_size = 0x110000);

    const char* name() const override { return "fake"; }
    bool start(const Config&) override { return started_ = true; }
    const std::string& error() const override { return error_; }
    GuestMemory& memory() override { return view_; }
    void invalidate_code(uint32_t addr, uint32_t len) override { invalidated_.push_back({addr, len}); }
    const trap_frame& frame() const override { return frame_; }
    bool set_frame(const trap_frame& frame) override;
    using Backend::run;
    RunExit run(Clock::time_point deadline) override;
    void kick() override { kicks_++; }
    bool set_io_trap(uint16_t port, bool trap) override;
    bool set_gate_dpl(uint8_t vector, unsigned dpl) override;
    bool set_ldt_entry(uint16_t index, uint64_t descriptor) override;
    bool set_pte(uint32_t linear, uint32_t pte) override;
    void flush_tlb() override { tlb_flushes_++; }
    bool set_timer_rate(uint32_t hz) override {
        timer_hz_ = hz;
        return true;
    }
    bool attach_area(int fd, uint32_t linear, uint32_t length) override;

    // Queue a trap as the entries store it: `bytes` is a frame of 68 bytes
    // (protected mode) or 84 bytes (V86). False for any other length or a
    // length that does not match the frame's VM bit.
    bool feed_trap(const void* bytes, std::size_t len);
    void feed_trap(const trap_frame& frame) { feed_trap(&frame, trap_frame_size(frame)); }
    void feed_exit(RunExit exit) { exits_.push_back({exit, {}}); }

    // What the code under test did.
    const std::vector<trap_frame>& resumed() const { return resumed_; }
    const std::vector<GuestRange>& invalidated() const { return invalidated_; }
    int kicks() const { return kicks_; }
    int tlb_flushes() const { return tlb_flushes_; }
    uint32_t timer_hz() const { return timer_hz_; }
    bool io_trapped(uint16_t port) const { return io_bitmap_[port >> 3] & (1u << (port & 7)); }
    unsigned gate_dpl(uint8_t vector) const { return gate_dpl_[vector]; }
    const std::map<uint16_t, uint64_t>& ldt() const { return ldt_; }
    const std::map<uint32_t, uint32_t>& ptes() const { return ptes_; }
    std::vector<uint8_t>& ram() { return ram_; }
    struct Area {
        int fd = -1;
        uint32_t linear = 0, length = 0;
    };
    const Area& area() const { return area_; }

private:
    struct Exit {
        RunExit kind;
        trap_frame frame;
    };
    std::string error_;
    std::vector<uint8_t> ram_;
    GuestMemory view_;
    bool started_ = false;
    trap_frame frame_{};
    std::deque<Exit> exits_;
    std::vector<trap_frame> resumed_;
    std::vector<GuestRange> invalidated_;
    int kicks_ = 0;
    int tlb_flushes_ = 0;
    uint32_t timer_hz_ = 0;
    std::vector<uint8_t> io_bitmap_ = std::vector<uint8_t>(8192, 0xFF);
    unsigned gate_dpl_[256] = {};
    std::map<uint16_t, uint64_t> ldt_;
    std::map<uint32_t, uint32_t> ptes_;
    Area area_;
};

// Stands for "no back end": start() fails with the reason given.
class UnavailableBackend final : public Backend {
public:
    explicit UnavailableBackend(std::string reason) : error_(std::move(reason)) {}
    const char* name() const override { return "none"; }
    bool start(const Config&) override { return false; }
    const std::string& error() const override { return error_; }
    GuestMemory& memory() override { return view_; }
    void invalidate_code(uint32_t, uint32_t) override {}
    const trap_frame& frame() const override { return frame_; }
    bool set_frame(const trap_frame&) override { return false; }
    using Backend::run;
    RunExit run(Clock::time_point) override { return RunExit::stopped; }
    void kick() override {}
    bool set_io_trap(uint16_t, bool) override { return false; }
    bool set_gate_dpl(uint8_t, unsigned) override { return false; }
    bool set_ldt_entry(uint16_t, uint64_t) override { return false; }
    bool set_pte(uint32_t, uint32_t) override { return false; }
    void flush_tlb() override {}
    bool set_timer_rate(uint32_t) override { return false; }
    bool attach_area(int, uint32_t, uint32_t) override { return false; }

private:
    std::string error_;
    GuestMemory view_;
    trap_frame frame_{};
};

} // namespace host::cpu
