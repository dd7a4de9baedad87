// Shared set-up for tests that run real guest code on the qemu back end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/cpu/qemu_backend.h"

namespace host::cpu::test {

// Entries of tests/guest/v86_traps.asm, in the order of its table.
enum Entry {
    E_CLI, E_STI, E_PUSHF, E_POPF, E_INT21, E_IRET, E_HLT, E_UD,
    E_IN_DX, E_OUT_IMM, E_OUTSB, E_IN_IMM, E_STORE, E_LOAD_AX, E_SPIN, E_CLI_STI,
    E_INT_N, E_IN_WORD, E_PATCH, E_COUNT
};

inline constexpr uint16_t CODE_SEG = 0x1000;
inline constexpr uint16_t DATA_SEG = 0x2000;
inline constexpr uint16_t STACK_SEG = 0x3000;

// Where qemu-system-i386 is, or empty.
std::string qemu_program();

// A memory-image file (memfd) of `size` bytes with the V86 test program at
// CODE_SEG:0, and a started qemu back end on it.
class GuestVm {
public:
    ~GuestVm();
    bool start(uint32_t image_size, std::string& why, const Config& base = Config{});
    QemuBackend& cpu() { return *cpu_; }
    int image_fd() const { return image_fd_; }
    uint16_t entry(Entry e) const;
    // A V86 frame at entry `e`: IF and VM set, IOPL 0, DS = ES = DATA_SEG.
    trap_frame frame_at(Entry e, uint32_t iopl = 0) const;

private:
    int image_fd_ = -1;
    std::unique_ptr<QemuBackend> cpu_;
    std::vector<uint8_t> program_;
};

std::vector<uint8_t> read_guest_program(const std::string& name);

} // namespace host::cpu::test
