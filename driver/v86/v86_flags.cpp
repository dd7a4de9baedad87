// Virtual flags, the guest stack with 16-bit SP arithmetic, and the
// reflection of interrupts into the DOS program.
#include "driver/v86/v86_monitor.h"

namespace v86 {

uint32_t flags_image(const trap_frame& f, uint32_t v_flags) { return (f.tf_eflags & FLAGS_READ_MASK) | v_flags; }

static void apply_flags(trap_frame& f, V86State& s, uint32_t image, uint32_t vflags_bits) {
    f.tf_eflags = (f.tf_eflags & ~FLAGS_WRITE_EFLAGS) | (image & FLAGS_WRITE_EFLAGS);
    if (s.virtual_cpu_type == 2) {
        s.v_flags = (s.v_flags & ~vflags_bits) | (image & VF_IF);
        return;
    }
    if (s.v_flags & VF_VM)  // the guest's own V86 task keeps its IOPL
        vflags_bits &= ~VF_IOPL;
    s.v_flags = (s.v_flags & ~vflags_bits) | (image & vflags_bits);
}

void apply_flags_image16(trap_frame& f, V86State& s, uint16_t image) {
    apply_flags(f, s, image, FLAGS_WRITE_VFLAGS & 0xFFFF);
}

void apply_flags_image32(trap_frame& f, V86State& s, uint32_t image) {
    apply_flags(f, s, image, FLAGS_WRITE_VFLAGS32);
}

uint32_t stack_address(const trap_frame& f, int delta) {
    return (f.tf_ss & 0xFFFF) * 16 + ((f.tf_esp + uint32_t(delta)) & 0xFFFF);
}

void set_sp(trap_frame& f, int delta) {
    f.tf_esp = (f.tf_esp & 0xFFFF0000) | ((f.tf_esp + uint32_t(delta)) & 0xFFFF);
}

// Push flags, CS and IP as INT does (each word at its own wrapped address);
// nothing is written unless all three words can be.
bool push_int_frame(trap_frame& f, LinearMemory& mem, uint16_t flags, uint16_t cs, uint16_t ip) {
    const uint32_t at[3] = {stack_address(f, -2), stack_address(f, -4), stack_address(f, -6)};
    for (uint32_t a : at)
        if (!mem.can_access(a, 2))
            return false;
    mem.write_u16(at[0], flags);
    mem.write_u16(at[1], cs);
    mem.write_u16(at[2], ip);
    set_sp(f, -6);
    return true;
}

bool read_vector(const LinearMemory& mem, int vector, uint16_t& cs, uint16_t& ip) {
    uint32_t entry = 0;
    if (!mem.read_u32(uint32_t(vector) * 4, entry))
        return false;
    ip = uint16_t(entry);
    cs = uint16_t(entry >> 16);
    return true;
}

bool deliver_int(trap_frame& f, V86State& s, LinearMemory& mem, int vector) {
    if (vector < 0 || vector > 255)
        return false;
    uint16_t cs, ip;
    if (!read_vector(mem, vector, cs, ip))
        return false;
    uint16_t image = uint16_t((f.tf_eflags & FLAGS_READ_MASK) | (s.v_flags & VF_IF));
    if (!push_int_frame(f, mem, image, uint16_t(f.tf_cs), uint16_t(f.tf_eip)))
        return false;
    s.v_flags &= ~(VF_IF | VF_NT);
    f.tf_eflags &= ~(EFL_TF | EFL_NT);
    f.tf_cs = cs;
    f.tf_eip = ip;
    return true;
}

} // namespace v86
