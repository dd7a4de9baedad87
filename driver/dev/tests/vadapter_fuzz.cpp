// Feeds the four display adapters and the CMOS arbitrary byte, word and
// double-word accesses at every port they claim and around them, with the
// clock moving, in a guest memory just large enough for the screen and a
// font save area at its end.
#include "driver/dev/tests/fake_vm.h"
#include "driver/dev/vadapter.h"
#include "driver/dev/vcmos.h"

#include <cstddef>
#include <cstdint>

namespace {

// Reads the fuzz input one byte at a time. An exhausted input reads as 0, so an access begun on
// the last bytes still completes, and the main loop stops once n reaches 0.
struct input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

void claim(fake_vm& vm, vdsp_adapter* a, std::uint32_t lo, std::uint32_t hi)
{
    io_range r{lo, hi, a->dev};
    if (_vxdi_add_vpi(&vm, &r) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fake_vm::abort_on_violation = true;
    // The link is global and outlives a run, so each run starts from a cleared one and clears it
    // again at the end.
    _M_vdsp_link = vdsp_link{};
    _M_vdsp_link.graphics_suspends = [](vm_hooks*) { return true; };
    _M_vdsp_link.suspend = [](vm_hooks*) {};
    input in{data, size};
    // The image ends exactly where the font save area does: 0xC0000 plus the 0x2000 bytes of the
    // font is 0xC2000.
    fake_vm vm(0xC2000);
    if (_M_add_default(&vm) != 1 || _M_get_cmos_df(&vm) != 1)
        std::abort();
    vdsp_adapter* a = nullptr;
    switch (in.byte() % 4) {
    case 0:
        a = _M_getvmono(&vm, false);
        break;
    case 1:
        a = _M_getvmono(&vm, true);
        break;
    case 2:
        a = _M_getvcga(&vm);
        break;
    default:
        a = _M_getvvga(&vm);
        break;
    }
    if (a == nullptr)
        std::abort();
    claim(vm, a, 0x3B0, 0x3BF);
    claim(vm, a, 0x3C0, 0x3CF);
    claim(vm, a, 0x3D0, 0x3DF);
    _M_font_save_init(a, 0xC0000);
    while (in.n > 0) {
        // One byte picks the whole step: bit 0 the direction, bits 1-2 the width, bits 3-5 the
        // cursor hook when all set, bit 6 the CMOS ports, bit 7 a clock advance. 0xF9 is a byte
        // write to the CMOS, then an advance, then a cursor move.
        std::uint8_t op = in.byte();
        // The display side spans 0x3B0 to 0x3EF, so 0x3E0 and up fall outside the claimed ranges.
        std::uint32_t port = (op & 0x40) ? 0x70u + (in.byte() & 1) : 0x3B0u + (in.byte() & 0x3F);
        std::uint32_t width = 1u << ((op >> 1) & 3);
        if (width > 4)
            width = 4;
        if (op & 1)
            port_out(vm, port, in.byte() | std::uint32_t(in.byte()) << 8 | std::uint32_t(in.byte()) << 16, width);
        else
            port_in(vm, port, width);
        if (op & 0x80)
            vm.advance(in.byte());
        if ((op & 0x38) == 0x38) {
            switch (a->kind) {
            case VPI_KIND_CGA:
                _M_vircgacur(a, in.byte() << 8 | in.byte());
                break;
            case VPI_KIND_VGA:
                _M_virvgacur(a, in.byte() << 8 | in.byte());
                break;
            default:
                _M_virmonocur(a, in.byte() << 8 | in.byte());
                break;
            }
        }
    }
    _M_vdsp_link = vdsp_link{};
    return 0;
}
