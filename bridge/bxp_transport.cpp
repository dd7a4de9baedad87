// The packet stream of the server and the DXS frames it carries between
// guest memory and the file server.
#include "bridge/bxp.h"
#include "bridge/alarm.h"
#include "bridge/bxp_log.h"
#include "bridge/bridge.h"
#include "bridge/guest_view.h"
#include "bridge/vds.h"

#include "fileserver/dxs_trace.h"

#include "host/devnode/devnode.h"
#include "host/devnode/dlnk_stream.h"
#include "host/klvd/dlnk.h"
#include "kelvo/klvcall.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/signals.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

// Receives request packets from the dlnk stream, unpacks the DXS frames they describe, and sends
// the replies back. After bxp_init has bound the stream, rcv_packet records the arrived length in
// bxp.rcv_len, readPacket or input_packet yields the frame, copy_packet_back writes the answer to
// guest memory and send_packet returns the packet. These steps share bxp: the addresses and EDDS
// positions found on the way in are used on the way out, so one request must be finished before
// the next is unpacked.
bxp_state bxp;
// Called when the wait for a packet or the send of a reply was interrupted and bxp.retry is set,
// just before the next try.
void (*bxp_retry_hook)() = nullptr;
void (*bxp_written_observer)(const dlnk_range*, int) = nullptr;
int bridge_vm_id = -1;

namespace {

constexpr std::uint16_t server_io_base = 0x600;
constexpr std::uint8_t server_irq = 11;

// Ends the server on a stream error. ESRCH means the VM is gone, so its exit status is collected
// first and handed to child_reaped. VM_DIED is printed only if no status was collected or
// child_reaped returns; other errors are reported by number.
[[noreturn]] void stream_failure(int err)
{
    if (err == ESRCH && vm_child_pid > 0) {
        // The VM has gone: its death ends the session by the reaping rule.
        int status = 0;
        // A copy, so that the loop and the comparison keep one pid whatever serve_signals does to
        // vm_child_pid.
        pid_t vm = vm_child_pid;
        pid_t r;
        while ((r = waitpid(vm, &status, 0)) < 0 && errno == EINTR)
            serve_signals();
        if (r == vm)
            child_reaped(vm, status);
    }
    if (err == ESRCH)
        printmsg("VM_DIED", MSG_FATAL, stderr);
    printmsg("SWITCHDOS_FAIL", MSG_FATAL, stderr, "%d", err);
    std::abort();   // printmsg does not return from a fatal message
}

const dxs_frame_head* head_of(const std::uint8_t* frame) { return reinterpret_cast<const dxs_frame_head*>(frame); }
dxs_frame_head* head_of(std::uint8_t* frame) { return reinterpret_cast<dxs_frame_head*>(frame); }

// Copied out because a byte buffer promises no alignment. The value is the sender's claim, and
// after a short receive it may be left from an earlier packet, so usable_length caps it with what
// arrived.
std::uint16_t packet_length(const std::uint8_t* packet)
{
    std::uint16_t len;
    std::memcpy(&len, packet + offsetof(bxp_packet, length), sizeof len);
    return len;
}

// Bytes of the current packet that can be trusted: what arrived, and no
// more than its length field says.
std::size_t usable_length(const std::uint8_t* packet)
{
    return std::min<std::size_t>(packet_length(packet), static_cast<std::size_t>(bxp.rcv_len));
}

edds_region region_of(const std::uint8_t* packet, const edds_ref& list, int i)
{
    edds_region r;
    std::memcpy(&r, packet + list.off + sizeof(edds_header) + 8u * static_cast<unsigned>(i), sizeof r);
    return r;
}

void trace_edds(const std::uint8_t* packet, const edds_ref& list, const char* what)
{
    if (!logFile || !(dbgEnable & BXP_TRACE_FLOW) || !list.present)
        return;
    edds_header h;
    std::memcpy(&h, packet + list.off, sizeof h);
    // The top bit is a flag and the low 31 bits are the size: 0x80001000 prints as 0x1000
    // Disabled.
    std::fprintf(logFile, "%s: EDDS size=0x%x%s regions=%d\n", what, h.ed_region_size & 0x7FFFFFFFu,
                 (h.ed_region_size & 0x80000000u) ? " Disabled" : "", h.ed_num_used);
    for (int i = 0; i < h.ed_num_used; ++i) {
        edds_region r = region_of(packet, list, i);
        std::fprintf(logFile, "  region %d: paddr=0x%x size=0x%x\n", i, r.edp_paddr, r.edp_size);
    }
    std::fflush(logFile);
}

} // namespace

// ---- binding ---------------------------------------------------------------------------

void bxp_init(int vm_id)
{
    bridge_vm_id = vm_id;
    dlnk_bind_step failed;
    int fd = dlnk_open_bound(static_cast<std::uint32_t>(vm_id), server_io_base, server_irq, true, &failed);
    if (fd < 0 && failed == dlnk_bind_step::open) {
        int err = errno;
        BXP_LOG(BXP_TRACE_FAIL, "bxp_init: can't open dlnk,errno %d\n", err);
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s%s%d%s", "bxp_init open", "/dev/dlnk", "Open failed, errno=",
                 err, "");
    }
    if (fd < 0) {
        int err = errno;
        BXP_LOG(BXP_TRACE_FAIL, "bxp_init: can't ioctl dlnk,errno %d\n", err);
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s%d%s%s", "bxp_init dlnk DLNK_INIT ioctl",
                 "Ioctl failed, errno=", err, "", "");
    }
    if (set_vm86_vpi(0, server_io_base) < 0) {
        int err = errno;
        BXP_LOG(BXP_TRACE_FAIL, "bxp_init: can't set vpiptr, errno %d\n", err);
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s%d%s%s", "bxp_init init_vpi_ptr()",
                 "Kelvo SET_VM96_VPI failed, errno=", err, "", "");
    }
    bxp.dlnk_fd = fd;
}

// ---- receiving and sending ---------------------------------------------------------------

namespace {

// The signals whose work the server defers to its loop.
sigset_t deferred_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPWR})
        sigaddset(&set, sig);
    sigaddset(&set, kelvo::sig_emt());
    return set;
}

// getmsg with the deferred signals blocked up to the wait itself: work a
// handler recorded before the wait (a SIGTERM during start-up) is served
// first, and a signal arriving later interrupts the wait, never slips in
// between the check and the wait.
int wait_for_packet(strbuf* ctl, strbuf* data, int* flags)
{
    static const sigset_t deferred = deferred_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &deferred, &old);
    // Only with bxp.retry set, since without it rcv_packet takes EINTR as a fatal stream error.
    if (bxp.retry && peek_pending_signals()) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // Set after the mask is restored: unblocking can run a handler at once, and that may
        // change errno.
        errno = EINTR;
        return -1;
    }
    // Gives the wait the caller's own mask, so the signals blocked here can still interrupt it. It
    // is withdrawn afterwards because it points to a local.
    dev_set_wait_sigmask(&old);
    int rc = dev_getmsg(bxp.dlnk_fd, ctl, data, flags);
    int err = errno;
    dev_set_wait_sigmask(nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return rc;
}

} // namespace

// Returns the byte count of the next data packet, 0 for an empty one. There is no error result:
// with bxp.retry set, interruptions are served and the wait repeated, control messages are handled
// and skipped, and other failures end in stream_failure. A packet over max_len comes back cut to
// that length.
int rcv_packet(std::uint8_t* buffer, int max_len)
{
    for (;;) {
        std::uint32_t ctlword = 0;
        strbuf ctl{static_cast<int>(sizeof ctlword), 0, reinterpret_cast<char*>(&ctlword)};
        strbuf data{max_len, 0, reinterpret_cast<char*>(buffer)};
        int flags = 0;
        int rc = wait_for_packet(&ctl, &data, &flags);
        if (rc < 0) {
            int err = errno;
            if (bxp.retry && err == EINTR) {
                // Serve what the signal left behind before waiting again: as long as
                // peek_pending_signals reports work, wait_for_packet returns EINTR without
                // waiting.
                snooze_deliver_pending();
                if (bxp_retry_hook)
                    bxp_retry_hook();
                continue;
            }
            BXP_LOG(BXP_TRACE_FAIL, "bxp getmsg ret %x\n", static_cast<unsigned>(rc));
            stream_failure(err);
        }
        if (rc & (DLNK_MORECTL | DLNK_MOREDATA))
            BXP_LOG(BXP_TRACE_FLOW, "bxp getmsg flags %s%s\n", (rc & DLNK_MORECTL) ? "MORECTL " : "",
                    (rc & DLNK_MOREDATA) ? "MOREDATA" : "");
        bool more = rc & DLNK_MOREDATA;
        while (more) {
            // The rest of an oversized message stays queued: drop it, so the
            // next receive starts at a record boundary.
            std::uint8_t rest[256];
            // Drained 256 bytes at a time: 600 left over take three reads of 256, 256 and 88.
            strbuf d2{static_cast<int>(sizeof rest), 0, reinterpret_cast<char*>(rest)};
            int f2 = 0;
            int r2 = dev_getmsg(bxp.dlnk_fd, nullptr, &d2, &f2);
            // The drain must go on after an interruption, or the tail would be read as the next
            // packet.
            if (r2 < 0 && errno == EINTR && bxp.retry)
                continue;
            if (r2 < 0)
                stream_failure(errno);
            more = r2 & DLNK_MOREDATA;
            BXP_LOG(BXP_TRACE_FAIL, "bxp packet longer than %d bytes: rest dropped\n", max_len);
        }
        // A message with a control part is no request: its data is ignored and bxp.rcv_len stays
        // as it was.
        if (ctl.len > 0) {
            if ((ctlword & 0xFF) == DLNK_CTL_LEDS)
                fixup_leds();
            else
                BXP_LOG(BXP_TRACE_FAIL, "unknown packet type %x\n", ctlword);
            continue;
        }
        bxp.rcv_len = data.len > 0 ? data.len : 0;
        return bxp.rcv_len;
    }
}

// Decides how much of the packet goes back. A served request from a driver other than DRV_RM is
// cut to header and inline data, which drops the EDDS lists behind them, and its length field is
// rewritten: with inline_len 12, to BXP_HDR_SIZE + 12. Other packets return as they came: with 60
// bytes arrived, a length field of 100 gives 60 and one of 40 gives 40.
std::size_t reply_length(std::uint8_t* packet)
{
    auto* h = reinterpret_cast<bxp_packet*>(packet);
    std::size_t arrived = static_cast<std::size_t>(std::max(bxp.rcv_len, 0));
    // The size test comes first, so that no header field is used before a whole header has arrived
    // and the subtraction cannot wrap.
    if (!bxp.refusing && arrived >= BXP_HDR_SIZE && h->driver_id != DRV_RM &&
        h->inline_len <= arrived - BXP_HDR_SIZE) {
        h->length = static_cast<std::uint16_t>(BXP_HDR_SIZE + h->inline_len);
        return h->length;
    }
    if (arrived < offsetof(bxp_packet, length) + sizeof(std::uint16_t))
        return arrived;   // not even a length field
    // As it came: the length the guest sent, never more than arrived. Bytes
    // past the packet are an earlier packet's and stay here.
    return std::min<std::size_t>(packet_length(packet), arrived);
}

void send_packet(std::uint8_t* packet)
{
    std::size_t len = reply_length(packet);
    // Ranges of guest memory written while serving go with the reply.
    alignas(4) std::uint8_t cbuf[sizeof(dlnk_written_hdr) + DLNK_MAX_RANGES * sizeof(dlnk_range)];
    dlnk_range ranges[DLNK_MAX_RANGES];
    // Collected once, outside the loop, so that a send repeated after an interruption carries the
    // same ranges.
    int n = guest_mem.take_written(ranges, DLNK_MAX_RANGES);
    if (bxp_written_observer)
        bxp_written_observer(ranges, n);
    dlnk_written_hdr wh{static_cast<std::uint8_t>(DLNK_CTL_WRITTEN), 0, static_cast<std::uint16_t>(n)};
    std::memcpy(cbuf, &wh, sizeof wh);
    std::memcpy(cbuf + sizeof wh, ranges, sizeof(dlnk_range) * static_cast<std::size_t>(n));
    strbuf ctl{0, static_cast<int>(sizeof wh + sizeof(dlnk_range) * static_cast<std::size_t>(n)),
               reinterpret_cast<char*>(cbuf)};
    strbuf data{0, static_cast<int>(len), reinterpret_cast<char*>(packet)};
    for (;;) {
        int rc = dev_putmsg(bxp.dlnk_fd, n > 0 ? &ctl : nullptr, &data, 0);
        if (rc >= 0)
            return;
        int err = errno;
        if (bxp.retry && err == EINTR) {
            snooze_deliver_pending();
            if (bxp_retry_hook)
                bxp_retry_hook();
            continue;
        }
        BXP_LOG(BXP_TRACE_FAIL, "bxp putmsg ret %x\n", static_cast<unsigned>(rc));
        stream_failure(err);
    }
}

// ---- EDDS lists --------------------------------------------------------------------------

bool edds_locate(const std::uint8_t* packet, std::size_t packet_len, std::size_t off, edds_ref* out)
{
    *out = edds_ref{};
    // The offset is tested first because the subtraction is unsigned: with a length of 64 and an
    // offset of 70 it would wrap to a huge value and let the header be read past the packet.
    if (off > packet_len || packet_len - off < sizeof(edds_header))
        return false;
    edds_header h;
    std::memcpy(&h, packet + off, sizeof h);
    // The count comes from the packet, so the whole list must fit as well; trace_edds and
    // region_of rely on this.
    if (edds_size(h.ed_num_used) > packet_len - off)
        return false;
    out->present = true;
    out->off = off;
    out->used = h.ed_num_used;
    return true;
}

// The length handed to vds_edds is the end of this list, not of the packet, which bounds the
// parsing to the part edds_locate accepted.
bool edds_list(const std::uint8_t* packet, const edds_ref& ref, vds_list* out)
{
    if (!ref.present) {
        *out = vds_list{};
        return false;
    }
    return vds_edds(packet, ref.off + edds_size(ref.used), ref.off, out);
}

bool edds_extent(const std::uint8_t* packet, const edds_ref& list, std::uint64_t* bytes)
{
    vds_list l;
    *bytes = 0;
    if (!edds_list(packet, list, &l))
        return false;
    *bytes = l.bytes();
    return true;
}

// All or nothing: a list longer than cap copies no byte and leaves *got at 0, which input_packet
// relies on when it clears the text buffer.
bool edds_gather(const std::uint8_t* packet, const edds_ref& list, std::uint8_t* dst, std::size_t cap,
                 std::size_t* got)
{
    vds_list l;
    *got = 0;
    if (!edds_list(packet, list, &l) || l.bytes() > cap)
        return false;
    *got = vds_copy_buffer(dst, l, VDS_FROM_GUEST, -1);
    return true;
}

// A list longer than len is accepted and only len bytes are copied; a shorter one is refused
// before anything is written.
bool edds_scatter(const std::uint8_t* packet, const edds_ref& list, const std::uint8_t* src, std::size_t len)
{
    vds_list l;
    if (!edds_list(packet, list, &l) || l.bytes() < len)
        return false;
    vds_copy_buffer(const_cast<std::uint8_t*>(src), l, VDS_TO_GUEST, static_cast<long>(len));
    return true;
}

// ---- DXS frames ----------------------------------------------------------------------------

bool readPacket(std::uint8_t** frame, const std::uint8_t* body)
{
    // The frame is used in place: *frame points into guest memory, whereas input_packet builds a
    // copy in bxp.frame.
    rm_dxs_body b;
    std::memcpy(&b, body, sizeof b);
    std::uint32_t t = guest_view::rm_to_phys(b.pac_t_adr);
    std::uint32_t f = guest_view::rm_to_phys(b.pac_f_adr);
    // Checked in two steps: the header must be reachable before t_cnt can be read, and only then
    // is the extent of header plus text known.
    std::uint8_t* tp = guest_mem.at(t, DXS_HDR_SIZE);
    std::uint8_t* fp = guest_mem.at(f, DXS_HDR_SIZE);
    std::uint16_t t_cnt = tp ? head_of(tp)->t_cnt : 0;
    if (!tp || !fp || t_cnt > DXS_TEXT_MAX || !guest_mem.at(t, DXS_HDR_SIZE + t_cnt)) {
        BXP_LOG(BXP_TRACE_FAIL, "readPacket: frame 0x%x or reply 0x%x (text %u) outside guest memory\n", t, f,
                t_cnt);
        return false;
    }
    bxp.pac_t_phys = t;
    bxp.pac_f_phys = f;
    bxp.pac_t_adr = tp;
    bxp.pac_f_adr = fp;
    BXP_LOG(BXP_TRACE_FLOW, "readPacket: pac_t_adr=0x%x pac_f_adr=0x%x\n", t, f);
    *frame = tp;
    return true;
}

// Assembles a frame in bxp.frame from the lists behind the inline data. They come in a fixed
// order: request header, request text if t_cnt is not 0, reply header, then reply text if the
// packet has bytes left. off steps over each by its edds_size, so a list skipped or taken out of
// turn would shift those after it. A refusal is logged and leaves *frame unset.
bool input_packet(std::uint8_t** frame, const std::uint8_t* packet)
{
    const auto* h = reinterpret_cast<const bxp_packet*>(packet);
    std::size_t plen = usable_length(packet);
    // Cleared before the checks, so that after a refusal copy_packet_back cannot write through the
    // previous request's lists.
    bxp.req_hdr = bxp.req_text = bxp.rep_hdr = bxp.rep_text = edds_ref{};
    // The gathered bytes start at BXP_HDR_SIZE and may not fill the header; whatever they leave
    // out must read as 0.
    std::memset(bxp.frame, 0, DXS_HDR_SIZE);
    auto refuse = [&](const char* why) {
        BXP_LOG(BXP_TRACE_FAIL, "input_packet: %s\n", why);
        return false;
    };
    if (plen < BXP_HDR_SIZE || h->inline_len > plen - BXP_HDR_SIZE)
        return refuse("inline data past the packet");
    std::size_t off = BXP_HDR_SIZE + h->inline_len;
    std::size_t got;
    if (!edds_locate(packet, plen, off, &bxp.req_hdr))
        return refuse("request-header list past the packet");
    if (!edds_gather(packet, bxp.req_hdr, bxp.frame + BXP_HDR_SIZE, DXS_HDR_SIZE - BXP_HDR_SIZE, &got))
        return refuse("request-header list outside guest memory or longer than the header");
    trace_edds(packet, bxp.req_hdr, "request header");
    off += edds_size(bxp.req_hdr.used);
    dxs_frame_head* fh = head_of(bxp.frame);
    if (fh->t_cnt != 0) {
        if (!edds_locate(packet, plen, off, &bxp.req_text))
            return refuse("request-text list past the packet");
        trace_edds(packet, bxp.req_text, "request text");
        // Read and write data is not copied. The list is only checked here, and packet_text_addr
        // later gives out its place in the packet.
        if (dxs_is_read_write(fh->req)) {
            std::uint64_t bytes;
            if (!edds_extent(packet, bxp.req_text, &bytes))
                return refuse("data list outside guest memory");
        } else {
            if (fh->t_cnt > DXS_TEXT_MAX)
                return refuse("request text longer than 1024 bytes");
            // The result is tested only after the clearing, so old text is wiped on a refusal too:
            // got is then 0 and all DXS_TEXT_MAX bytes are cleared.
            bool gathered = edds_gather(packet, bxp.req_text, bxp.frame + DXS_HDR_SIZE, DXS_TEXT_MAX, &got);
            // The text buffer holds the previous request's text past what
            // this one gathered.
            std::memset(bxp.frame + DXS_HDR_SIZE + got, 0, DXS_TEXT_MAX - got);
            if (!gathered)
                return refuse("request-text list outside guest memory or longer than 1024 bytes");
            // The list may bring more than t_cnt but not less: with a count of 100, 128 gathered
            // bytes pass and 96 are refused.
            if (got < fh->t_cnt)
                return refuse("request-text list shorter than the text count");
        }
        off += edds_size(bxp.req_text.used);
    }
    if (!edds_locate(packet, plen, off, &bxp.rep_hdr))
        return refuse("reply-header list past the packet");
    std::uint64_t bytes;
    if (!edds_extent(packet, bxp.rep_hdr, &bytes))
        return refuse("reply-header list outside guest memory");
    trace_edds(packet, bxp.rep_hdr, "reply header");
    off += edds_size(bxp.rep_hdr.used);
    // Compared with the claimed length, not plen: a packet that announces a reply-text list but
    // arrived cut short is refused instead of passing as one without the list.
    if (off < packet_length(packet)) {
        if (!edds_locate(packet, plen, off, &bxp.rep_text) || !edds_extent(packet, bxp.rep_text, &bytes))
            return refuse("reply-text list past the packet or outside guest memory");
        trace_edds(packet, bxp.rep_text, "reply text");
    }
    *frame = bxp.frame;
    return true;
}

// DRV_RM replies go in one piece to the address readPacket stored. Others go through the lists
// input_packet located, text first and header last, because a text that does not fit changes res
// and t_cnt in the header.
int copy_packet_back(std::uint8_t* frame)
{
    dxs_frame_head* fh = head_of(frame);
    // In 32 bits: a text count near 65,535 must not wrap to a short length.
    std::uint32_t len = std::uint32_t{fh->t_cnt} + DXS_HDR_SIZE;
    if (len > DXS_FRAME_MAX) {
        fh->res = 20;
        fh->t_cnt = 0;
        len = DXS_HDR_SIZE;
    }
    log_packet({frame, len}, DXS_TRANSMIT);
    if (bxp.cur_driver_id == DRV_RM) {
        if (!guest_mem.write(bxp.pac_f_phys, frame, len))
            BXP_LOG(BXP_TRACE_FAIL, "copy_packet_back: reply at 0x%x (0x%x) outside guest memory\n", bxp.pac_f_phys,
                    len);
        else
            BXP_LOG(BXP_TRACE_FLOW, "copy pkt to bridge from 0x%lx to 0x%x (0x%x)\n",
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(frame)), bxp.pac_f_phys, len);
        return static_cast<int>(len);
    }
    const std::uint8_t* packet = bxp.packet;
    if (dxs_is_read_write(fh->req)) {
        fh->t_cnt = fh->b_cnt;
    } else if (fh->t_cnt != 0 && bxp.rep_text.present) {
        // A text the guest's list cannot hold is not sent: the reply says
        // so (as for a text longer than a frame's) instead of claiming it.
        if (!edds_scatter(packet, bxp.rep_text, frame + DXS_HDR_SIZE, fh->t_cnt)) {
            BXP_LOG(BXP_TRACE_FAIL, "copy_packet_back: reply-text list holds less than 0x%x bytes\n", fh->t_cnt);
            fh->res = 20;
            fh->t_cnt = 0;
        }
    }
    std::uint64_t bytes = 0;
    if (bxp.rep_hdr.present && edds_extent(packet, bxp.rep_hdr, &bytes)) {
        // The guest's list may be longer than a frame; the cap keeps the copy from reading past
        // the frame's end.
        std::size_t n = std::min<std::size_t>(bytes, DXS_FRAME_MAX - BXP_HDR_SIZE);
        edds_scatter(packet, bxp.rep_hdr, frame + BXP_HDR_SIZE, n);
    } else {
        BXP_LOG(BXP_TRACE_FAIL, "copy_packet_back: no usable reply-header list\n");
    }
    return static_cast<int>(len);
}

// What the pointer leads to depends on the request. Ordinary requests give the text behind the
// header. A read or write gives the EDDS list inside the packet, not the data, except under
// DRV_RM, where it is the data in guest memory. Null means that no list was present or that
// guest_mem gave no address for the b_cnt bytes.
const std::uint8_t* packet_text_addr(const std::uint8_t* frame)
{
    const dxs_frame_head* fh = head_of(frame);
    if (!dxs_is_read_write(fh->req))
        return frame + DXS_HDR_SIZE;
    if (bxp.cur_driver_id != DRV_RM)
        return bxp.req_text.present ? bxp.packet + bxp.req_text.off : nullptr;
    return guest_mem.at(guest_view::rm_to_phys(fh->f_size), fh->b_cnt);
}

// Gives the reply list where packet_text_addr gives the request list, and null for requests that
// are no read or write. Under DRV_RM both return the same buffer.
const std::uint8_t* packet_text2_addr(const std::uint8_t* frame)
{
    const dxs_frame_head* fh = head_of(frame);
    if (!dxs_is_read_write(fh->req))
        return nullptr;
    if (bxp.cur_driver_id != DRV_RM)
        return bxp.rep_text.present ? bxp.packet + bxp.rep_text.off : nullptr;
    return guest_mem.at(guest_view::rm_to_phys(fh->f_size), fh->b_cnt);
}
