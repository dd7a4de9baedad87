// Guest-chosen code bytes, registers and stack through every monitor path:
// nothing may touch memory outside the guest's (the sanitizers watch).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/v86/v86_emulator.h"
#include "driver/v86/v86_monitor.h"
#include "host/guest_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(trap_frame) + 4)
        return 0;
    // A small guest so that the guest's numbers often point past its end.
    static std::vector<uint8_t> ram(0x11000);
    host::GuestMemory view(ram.data(), uint32_t(ram.size()));
    v86::FlatLinearMemory mem(view);
    trap_frame f;
    std::memcpy(&f, data, sizeof f);
    f.tf_eflags |= v86::EFL_VM;
    v86::V86State s;
    uint32_t extra;
    std::memcpy(&extra, data + sizeof f, 4);
    s.v_flags = extra & 0x267200;
    s.irbits = extra;
    s.v_wincr0 = extra >> 31;
    s.virtual_cpu_type = (extra & 0x100) ? 2 : 3;
    s.em_trap_word = uint16_t(extra >> 8);
    // The rest is guest memory at the frame's CS:IP and SS:SP.
    const uint8_t* rest = data + sizeof f + 4;
    size_t n = size - sizeof f - 4;
    uint32_t code = (f.tf_cs & 0xFFFF) * 16 + (f.tf_eip & 0xFFFF);
    for (size_t i = 0; i < n && i < 16; ++i)
        if (code + i < ram.size())
            ram[code + i] = rest[i];
    uint32_t stack = (f.tf_ss & 0xFFFF) * 16 + (f.tf_esp & 0xFFFF);
    for (size_t i = 16; i < n && i < 72; ++i)
        if (stack + i - 16 < ram.size())
            ram[stack + i - 16] = rest[i];

    trap_frame g = f;
    v86::V86State t = s;
    v86::gp_fast_path(g, t, mem);
    g = f;
    t = s;
    v86::vmonitor(g, t, mem);
    g = f;
    t = s;
    v86::ud_trap(g, t, mem);
    g = f;
    t = s;
    v86::deliver_int(g, t, mem, int(extra & 0x1FF) - 0x80);
    g = f;
    t = s;
    v86::EmulatorEntry e{true, 0x0F, 0x1000, 0x17, extra};
    v86::emvm86flt(g, t, mem, e, int(extra & 0xFF), 0, 0);
    g = f;
    v86::em_return(g, t, mem);
    // Protected-mode delivery, on the emulator's stack or on the frame's own.
    g = f;
    if (extra & 0x400)
        g.tf_eflags &= ~v86::EFL_VM;
    v86::PmTarget pt{true, 0x0F, 0x1010, uint16_t(f.tf_cs), 0x17, extra};
    v86::pmdeliverint(g, s, mem, pt, int(extra & 0xFF) - 0x10, extra, 0);
    return 0;
}
