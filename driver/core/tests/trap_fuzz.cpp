// Fuzzes klvd's trap dispatch with guest-chosen trap frames, record fields
// and guest memory (the code at CS:IP, the stack, the vector table and any
// other bytes), several traps in a row on one record so that what the record
// keeps from one trap to the next (the retrace status, the virtual flags, a
// queued fault) is exercised too.
#include "driver/core/klv_trap.h"
#include "driver/core/vm86p.h"
#include "host/kernel/ksvc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t IMAGE = 0x110000;

struct input {
    const std::uint8_t* p;
    std::size_t n;
    template <typename T>
    T take()
    {
        T v{};
        std::size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    void copy_to(std::uint8_t* dst, std::size_t len)
    {
        std::size_t k = n < len ? n : len;
        std::memcpy(dst, p, k);
        p += k;
        n -= k;
    }
};

// Guest bytes at a guest-chosen place, clipped to the image.
void put(std::vector<std::uint8_t>& image, std::uint32_t at, input& in, std::size_t len)
{
    at %= IMAGE;
    if (len > IMAGE - at)
        len = IMAGE - at;
    in.copy_to(image.data() + at, len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FILE* quiet = [] {
        FILE* f = std::fopen("/dev/null", "w");
        ksvc_set_console(f, false);
        return f;
    }();
    (void)quiet;
    input in{data, size};
    std::vector<std::uint8_t> image(IMAGE, 0);
    auto vm = std::make_unique<vm86p>();
    vm->image_base = image.data();
    vm->image_size = image.size();
    vm->image_fd = vm->em_area_fd = -1;
    vm->vd_retrace = 0x0F;
    if (_M_klvlock_alloc(&vm->vm86lock, "vm86lock", 144, 0) != 1)
        return 0;

    trap_frame f{};
    const std::uint8_t mode = in.take<std::uint8_t>();
    f.tf_trapno = in.take<std::uint8_t>() % 32;
    f.tf_err = in.take<std::uint16_t>();
    f.tf_eip = in.take<std::uint16_t>();
    f.tf_cs = in.take<std::uint16_t>();
    f.tf_eflags = (in.take<std::uint32_t>() & 0x3F7FD5) | 0x2;
    if (mode & 1)
        f.tf_eflags |= TF_EFLAGS_VM;
    f.tf_esp = in.take<std::uint16_t>();
    f.tf_ss = in.take<std::uint16_t>();
    f.tf_eax = in.take<std::uint32_t>();
    f.tf_ebx = (mode & 2) ? 0xC0DE : in.take<std::uint16_t>();
    f.tf_ecx = in.take<std::uint32_t>();
    f.tf_edx = in.take<std::uint16_t>();
    f.tf_esi = in.take<std::uint16_t>();
    f.tf_edi = in.take<std::uint16_t>();
    f.tf_v86_ds = in.take<std::uint16_t>();
    f.tf_v86_es = in.take<std::uint16_t>();
    vm->v_flags = in.take<std::uint32_t>() & 0x247200;
    vm->irbits = in.take<std::uint32_t>() & ~IR_HELD;  // a held VM waits for a wake-up that never comes here
    if (mode & 4) {  // an emulator with its entries
        vm->em_cs = in.take<std::uint16_t>() | 3;
        vm->em_eip = in.take<std::uint32_t>();
        vm->em_ss = in.take<std::uint16_t>() | 3;
        vm->em_esp = in.take<std::uint32_t>() % IMAGE;
        vm->emi_cs = vm->em_cs;
        vm->emi_eip = in.take<std::uint32_t>();
    }

    // The code at CS:IP, the stack at SS:SP, a vector, then any other bytes.
    put(image, (f.tf_cs & 0xFFFF) * 16 + (f.tf_eip & 0xFFFF), in, 16);
    put(image, (f.tf_ss & 0xFFFF) * 16 + (f.tf_esp & 0xFFFF), in, 16);
    put(image, in.take<std::uint8_t>() * 4u, in, 4);
    while (in.n > 4 && in.n % 7 != 0) {
        std::uint32_t at = in.take<std::uint32_t>();
        put(image, at, in, in.take<std::uint8_t>() % 32);
    }

    char reason[160];
    for (int round = 0; round < 4; ++round) {
        klv_trap_action a = klv_dispatch_trap(vm.get(), f, reason, sizeof reason);
        if (a != klv_trap_action::resume && a != klv_trap_action::idle)
            break;
        if (klv_before_resume(vm.get(), f, reason, sizeof reason) != klv_trap_action::resume)
            break;
        // The next trap comes where the guest resumed (the same frame, a trap
        // number of the input's choosing), with the code it finds there.
        f.tf_trapno = in.n ? in.take<std::uint8_t>() % 32 : 13;
        f.tf_err = 0;
        put(image, (f.tf_cs & 0xFFFF) * 16 + (f.tf_eip & 0xFFFF), in, 4);
    }
    _M_klvlock_free(&vm->vm86lock);
    return 0;
}
