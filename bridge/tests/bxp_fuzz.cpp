// Fuzzes the server's packet dispatch with arbitrary packets over a guest
// image whose start the input also fills: every list, address and length
// the guest controls. Requests that end the session or start programs are
// left out.
#include "bridge/bxp.h"
#include "bridge/guest_view.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t image_size = 0x20000;
alignas(4096) std::uint8_t image[image_size];

int fuzz_drives(int, int count, std::uint8_t* buf)
{
    for (int i = 0; i < count && i < 3; ++i)
        buf[i * 1026] = static_cast<std::uint8_t>(i);
    return 3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < BXP_HDR_SIZE)
        return 0;
    static bool once = [] {
        guest_mem.attach(image, image_size);
        bridge_drives.get_BXP_drives = fuzz_drives;
        init_request_state();   // DXS requests reach the real dispatcher
        return true;
    }();
    (void)once;
    alignas(8) static std::uint8_t pkt[BXP_MAX_PACKET];
    std::size_t n = std::min(size, BXP_MAX_PACKET);
    std::memset(pkt, 0, sizeof pkt);
    std::memcpy(pkt, data, n);
    std::memset(image, 0, 0x10000);
    if (size > n)
        std::memcpy(image, data + n, std::min<std::size_t>(size - n, 0x10000));

    bxp_packet h;
    std::memcpy(&h, pkt, sizeof h);
    std::int16_t type;
    std::memcpy(&type, pkt + BXP_HDR_SIZE, sizeof type);
    if (h.driver_id == DRV_RM && type != SWT_DXS)
        return 0;
    if (h.driver_id != DRV_RM && h.event == EV_DLNK_SRV)
        return 0;
    bxp.rcv_len = static_cast<int>(n);
    bxp.packet = pkt;
    bxp.cur_driver_id = h.driver_id;
    if (h.driver_id == DRV_RM)
        handle_rm_packet(pkt);
    else
        handle_bxp_packet(pkt);
    dlnk_range r[DLNK_MAX_RANGES];
    guest_mem.take_written(r, DLNK_MAX_RANGES);
    return 0;
}
