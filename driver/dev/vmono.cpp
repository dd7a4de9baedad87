// The monochrome adapter and the Hercules card: CRTC, mode control, status
// and the Hercules configuration switch at 0x3B4-0x3BF.
#include "driver/dev/vadapter.h"

#include <cstring>

namespace {

// Emulates the register ports of the two monochrome cards on one record per adapter. Guest port
// requests enter through _M_virmono, which splits them into byte accesses for write_byte and
// read_byte. An accepted write changes the record, is reported and marks the registers changed,
// while a read does neither of the last two. _M_getvmono must have made the adapter first, since
// it gives the record its starting mode and CRTC values.
constexpr std::uint8_t MONO_CRTC[18] = {0x61, 0x50, 0x52, 0x0F, 0x19, 0x06, 0x19, 0x19, 0x02,
                                        0x0D, 0x0B, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

vmono_record* rec_of(vdsp_adapter* a) { return static_cast<vmono_record*>(a->record); }

void write_byte(vdsp_adapter* a, std::uint32_t port, std::uint8_t v)
{
    vmono_record* r = rec_of(a);
    const bool herc = a->kind == VPI_KIND_HERCULES;
    switch (port) {
    case 0x3B4:
        // An index of 18 or more leaves the old one selected, so the index read back stays inside
        // the table.
        if (v < 18)
            r->crtc_index = v;
        break;
    case 0x3B5:
        r->crtc[r->crtc_index < 18 ? r->crtc_index : 0] = v;
        break;
    case 0x3B8:
        // The configuration gates mode bits as they are written: bit 0 admits 0x42 and bit 1
        // admits 0x80. With config 0, a write of 0x8A is stored and reported as 0x08. A later
        // configuration change does not touch the stored mode.
        if (!(r->config & 0x1))
            v &= static_cast<std::uint8_t>(~0x42u);
        if (!(r->config & 0x2))
            v &= 0x7F;
        r->mode = v;
        break;
    case 0x3BA:
        r->status = v;
        break;
    case 0x3BF:
        if (!herc)
            return;
        r->config = v;
        break;
    default:
        return;
    }
    vdsp_report(a, 18, port, v);
    vdsp_set_changed(a, VDSP_REGS_CHANGED);
}

// false: the port does not answer.
bool read_byte(vdsp_adapter* a, std::uint32_t port, std::uint8_t* v)
{
    vmono_record* r = rec_of(a);
    switch (port) {
    case 0x3B4:
        *v = r->crtc_index;
        return true;
    case 0x3B5:
        *v = r->crtc[r->crtc_index < 18 ? r->crtc_index : 0];
        return true;
    case 0x3B8:
        *v = r->mode;
        return true;
    case 0x3BA:
        // Each read flips the bits, so a guest polling for a change sees one: from 0, a Hercules
        // reads 0x81, then 0x00.
        r->status ^= a->kind == VPI_KIND_HERCULES ? 0x81 : 0x01;
        *v = r->status;
        return true;
    case 0x3BF:
        if (a->kind != VPI_KIND_HERCULES)
            return false;
        *v = r->config;
        return true;
    default:
        return false;
    }
}

} // namespace

vdsp_adapter* _M_getvmono(vm_hooks* vm, bool hercules)
{
    vdsp_adapter* a = vdsp_new_adapter(vm, hercules ? VPI_KIND_HERCULES : VPI_KIND_MDA, sizeof(vmono_record),
                                       _M_virmono, 0xB0000);
    if (a == nullptr)
        return nullptr;
    vmono_record* r = rec_of(a);
    r->mode = 0x29;
    std::memcpy(r->crtc, MONO_CRTC, sizeof r->crtc);
    return a;
}

int _M_virmono(vpi_request* req, vm_regs*)
{
    vdsp_adapter* a = vdsp_request_adapter(req);
    if (a == nullptr)
        return 1;
    std::uint32_t v = 0;
    if (req->type == VPI_OUT) {
        if (!vpi_load(req, 0, &v))
            return 1;
        // The index must go first: word 0x070E selects register 14, then stores 7 in it.
        write_byte(a, req->port, static_cast<std::uint8_t>(v));
        // A word to the index port carries the register's byte too.
        if (req->size >= 2 && req->port == 0x3B4)
            write_byte(a, 0x3B5, static_cast<std::uint8_t>(v >> 8));
        return 1;
    }
    // Stays 0xFF when read_byte refuses the port, so the guest reads all ones.
    std::uint8_t b = 0xFF;
    read_byte(a, req->port, &b);
    vpi_store(req, 0, req->size >= 2 ? 0xFF00u | b : b);
    return 1;
}

int _M_virmonocur(vdsp_adapter* a, int position)
{
    return a != nullptr ? vdsp_cursor_moved(a, rec_of(a)->crtc, position, 0x3B4) : 0;
}
