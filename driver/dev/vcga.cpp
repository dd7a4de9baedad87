// The colour adapter: CRTC, mode control, colour select and status at
// 0x3D4-0x3DC, byte accesses only.
#include "driver/dev/vadapter.h"

#include <cstring>

namespace {

// Keeps the colour adapter's registers in a vcga_record and answers the guest's port accesses from
// it. A write stores the byte, reports it to the display device and then raises the register
// change bit; a read is reported but changes nothing except the status toggle. The cursor hook
// updates the same CRTC array without a port access.
constexpr std::uint8_t CGA_CRTC[18] = {0x71, 0x50, 0x5A, 0x0A, 0x1F, 0x06, 0x19, 0x1C, 0x02,
                                       0x07, 0x06, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

vcga_record* rec_of(vdsp_adapter* a) { return static_cast<vcga_record*>(a->record); }

} // namespace

vdsp_adapter* _M_getvcga(vm_hooks* vm)
{
    vdsp_adapter* a = vdsp_new_adapter(vm, VPI_KIND_CGA, sizeof(vcga_record), _M_vircga, 0xB8000);
    if (a == nullptr)
        return nullptr;
    vcga_record* r = rec_of(a);
    r->mode = 0x29;
    r->color = 0x30;
    std::memcpy(r->crtc, CGA_CRTC, sizeof r->crtc);
    return a;
}

int _M_vircga(vpi_request* req, vm_regs*)
{
    vdsp_adapter* a = vdsp_request_adapter(req);
    if (a == nullptr)
        return 1;
    vcga_record* r = rec_of(a);
    if (req->type == VPI_OUT) {
        std::uint32_t w = 0;
        if (!vpi_load(req, 0, &w))
            return 1;
        auto v = static_cast<std::uint8_t>(w);
        switch (req->port) {
        case 0x3D4:
            // An index of 18 or more is ignored and the earlier selection stays.
            if (v < 18)
                r->crtc_index = v;
            break;
        case 0x3D5:
            // The array has 18 entries; whatever crtc_index holds, the access stays inside it,
            // falling back to register 0.
            r->crtc[r->crtc_index < 18 ? r->crtc_index : 0] = v;
            break;
        case 0x3D8:
            r->mode = v;
            break;
        case 0x3D9:
            r->color = v;
            break;
        case 0x3DA:
            r->status = v;
            break;
        case 0x3DB:
            r->port_3db = v;
            break;
        case 0x3DC:
            r->port_3dc = v;
            break;
        default:
            // An unlisted port changes no register, so it is neither reported nor marked as a
            // change.
            return 1;
        }
        vdsp_report(a, 18, req->port, v);
        vdsp_set_changed(a, VDSP_REGS_CHANGED);
        return 1;
    }
    std::uint8_t v = 0xFF;
    bool answered = true;
    switch (req->port) {
    case 0x3D4:
        v = r->crtc_index;
        break;
    case 0x3D5:
        v = r->crtc[r->crtc_index < 18 ? r->crtc_index : 0];
        break;
    case 0x3DA:
        // Display enable and vertical retrace come and go.
        r->status ^= 0x09;
        // From status 0, successive reads give 0x09, 0x00, 0x09, so a guest polling for either
        // level gets out of its loop.
        v = r->status;
        break;
    default:
        answered = false;
    }
    // Only the low byte is real: a wider read of 0x29 gives 0xFF29, and an unlisted port gives all
    // ones.
    vpi_store(req, 0, req->size >= 2 ? 0xFF00u | v : v);
    if (answered)
        vdsp_report(a, 19, req->port, 0);
    return 1;
}

int _M_vircgacur(vdsp_adapter* a, int position)
{
    return a != nullptr ? vdsp_cursor_moved(a, rec_of(a)->crtc, position, 0x3D4) : 0;
}
