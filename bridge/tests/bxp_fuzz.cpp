// Fuzzes the server's packet dispatch with arbitrary packets over a guest
// image whose start the input also fills: every list, address and length
// the guest controls. Requests that end the session or start programs are
// left out. The receive buffer is kept from one input to the next, as the
// server loop keeps it, so bytes of an earlier packet lie past a short one;
// every reply is checked: a BXP reply is 20 + its inline length and no
// longer than what arrived, an RM packet and a refused one go back as they
// came, and guest memory is written only inside the packet's own lists,
// its reply frame and the driver's flag byte.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "fileserver/dxs_dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t image_size = 0x20000;
alignas(4096) std::uint8_t image[image_size];

int fuzz_drives(int, int count, std::uint8_t* buf)
{
    for (int i = 0; i < count && i < 3; ++i)
        buf[i * 1026] = static_cast<std::uint8_t>(i);
    return 3;
}

struct span {
    std::uint64_t start, end;
};

void add_list(std::vector<span>& out, const std::uint8_t* packet, const edds_ref& list)
{
    if (!list.present)
        return;
    for (int i = 0; i < list.used; ++i) {
        edds_region r;
        std::memcpy(&r, packet + list.off + sizeof(edds_header) + 8u * static_cast<unsigned>(i), sizeof r);
        out.push_back({r.edp_paddr, std::uint64_t{r.edp_paddr} + r.edp_size});
    }
}

void check(bool ok)
{
    if (!ok)
        std::abort();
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
        // ... but never start, wait for or signal host programs, nor make,
        // wait on or remove the host's message queues and semaphores.
        dxs_set_handler(DXS_H_UEXEC, nullptr);
        dxs_set_handler(DXS_H_UWAIT, nullptr);
        dxs_set_handler(DXS_H_UKILL, nullptr);
        for (auto s : {DXS_H_IPC, DXS_H_MSGSND_NEW, DXS_H_MSGSND_EXT, DXS_H_MSGSND_END})
            dxs_set_handler(s, nullptr);
        return true;
    }();
    (void)once;
    // Kept between inputs: what lies past this packet is the last one's.
    alignas(8) static std::uint8_t pkt[BXP_MAX_PACKET];
    std::size_t n = std::min(size, BXP_MAX_PACKET);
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
    std::vector<std::uint8_t> arrived(pkt, pkt + n);
    dosfs_req disk_request;  // as the disk server reads it, past the input too
    std::memcpy(&disk_request, pkt + DOSFS_REQ_OFF, sizeof disk_request);
    dlnk_range r[DLNK_MAX_RANGES];
    guest_mem.take_written(r, DLNK_MAX_RANGES);
    bxp.rcv_len = static_cast<int>(n);
    bxp.packet = pkt;
    bxp.refusing = false;
    bxp.rep_hdr = bxp.rep_text = bxp.req_hdr = bxp.req_text = edds_ref{};
    bxp.pac_f_phys = 0;
    bxp.cur_driver_id = h.driver_id;
    if (h.driver_id == DRV_RM)
        handle_rm_packet(pkt);
    else
        handle_bxp_packet(pkt);

    // The reply.
    std::size_t len = reply_length(pkt);
    check(len <= n);
    if (h.driver_id == DRV_RM) {
        check(std::memcmp(pkt, arrived.data(), len) == 0);
    } else if (bxp.refusing) {
        check(std::memcmp(pkt + 2, arrived.data() + 2, 2) == 0);
        check(len == std::min<std::size_t>(h.length, n));
    } else {
        std::uint32_t inline_len;
        std::memcpy(&inline_len, pkt + 16, sizeof inline_len);
        check(len == BXP_HDR_SIZE + inline_len);
    }

    // Nothing of the last packet is served: an RM frame is found only
    // through a body that arrived whole.
    if (h.driver_id == DRV_RM && bxp.pac_t_adr)
        check(std::min<std::size_t>(h.length, n) >= BXP_HDR_SIZE + sizeof(rm_dxs_body));

    // Guest memory written only where the packet let it be written.
    std::vector<span> allowed{{0x4EA, 0x4EB}};
    if (h.driver_id == DRV_RM) {
        if (bxp.pac_t_adr) {   // the frame was found: its reply frame may be written
            allowed.push_back({bxp.pac_f_phys, std::uint64_t{bxp.pac_f_phys} + DXS_FRAME_MAX});
            dxs_frame_head fh;
            std::memcpy(&fh, bxp.pac_t_adr, sizeof fh);
            std::uint32_t at = guest_view::rm_to_phys(fh.f_size);
            allowed.push_back({at, std::uint64_t{at} + 0x10000});
        }
    } else {
        for (const edds_ref* l : {&bxp.req_hdr, &bxp.req_text, &bxp.rep_hdr, &bxp.rep_text})
            add_list(allowed, pkt, *l);
        // The disk server's SET_MEDIA copies its media table entry to the
        // guest's ES:DI, wherever that is.
        const bool disk = h.driver_id == DRV_VPART || h.driver_id == DRV_CD || h.driver_id == DRV_FLOP;
        if (disk && h.event == EV_STD_PACKET) {
            const dosfs_req& q = disk_request;
            const std::uint32_t at = std::uint32_t{q.es} * 16 + q.di;
            if (h.driver_id == DRV_FLOP ? q.ah == 0x18 : q.function == SET_MEDIA)
                allowed.push_back({at, std::uint64_t{at} + MEDIA_ENTRY_SIZE});
        }
        edds_ref query;
        if ((h.event == EV_QUERY_DRVS || h.event == EV_QUERY_PRINTERS) && h.inline_len <= n - BXP_HDR_SIZE &&
            edds_locate(pkt, n, BXP_HDR_SIZE + h.inline_len, &query))
            add_list(allowed, pkt, query);
    }
    // Writes to neighbouring regions come back joined: compare with the
    // union of the regions.
    std::sort(allowed.begin(), allowed.end(), [](const span& a, const span& b) { return a.start < b.start; });
    std::vector<span> joined;
    for (const span& a : allowed) {
        if (!joined.empty() && a.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, a.end);
        else
            joined.push_back(a);
    }
    int written = guest_mem.take_written(r, DLNK_MAX_RANGES);
    for (int i = 0; i < written; ++i) {
        bool inside = false;
        for (const span& a : joined)
            inside = inside || (r[i].addr >= a.start && std::uint64_t{r[i].addr} + r[i].len <= a.end);
        if (!inside && written < DLNK_MAX_RANGES)
            std::fprintf(stderr, "guest write at 0x%x (0x%x bytes) outside the packet's lists\n", r[i].addr, r[i].len);
        check(inside || written == DLNK_MAX_RANGES);
    }
    bxp.pac_t_adr = nullptr;
    return 0;
}
