// The server of a running session: start-up, then receive, dispatch and
// answer every packet of the guest.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/bxp_log.h"
#include "bridge/dxs_link.h"
#include "bridge/guest_view.h"

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_nls.h"

#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

// Receives guest packets one at a time into a single buffer, dispatches them by driver id and then
// by switch type or event, and sends the same buffer back as the reply. tovin_server prepares the
// session once and then enters tovin_loop, which does not return; tovin_serve sets the per-packet
// state in bxp before a handler runs, and the handlers rely on it. A handler that finds a bad
// length or address calls refuse and returns, and tovin_serve still sends the packet. DXS requests
// are handed to serve_dxs_request as a frame, while the other services work on the packet in
// place.
bridge_session_info bridge_session;
bridge_drive_hooks bridge_drives;
int xwinscreen_ready = 0;
int tovin_running = 0;
std::int16_t bxp_current_driver = 0;
std::uint32_t dxs_request_count = 0;

namespace {

// Address in guest memory of the byte whose DXSFSD_RUNNING bit set_dxsfsd_running changes.
constexpr std::uint32_t vm_flag_byte_4ea = 0x4EA;
constexpr std::uint8_t DXSFSD_RUNNING = 0x40;
char tty_name[22] = "/dev/null";
// Copy of bridge_ver_flags, meaningful only while saved_ver_flags_valid is true; klvfsd_request
// sets and clears the two together.
std::uint16_t saved_ver_flags = 0;
bool saved_ver_flags_valid = false;

// Copies the value out with memcpy, so the offset needs no alignment. There is no bounds check:
// the caller must know that the bytes at off arrived.
template <typename T>
T field(const std::uint8_t* packet, std::size_t off)
{
    T v;
    std::memcpy(&v, packet + off, sizeof v);
    return v;
}

template <typename T>
void set_field(std::uint8_t* packet, std::size_t off, T v)
{
    std::memcpy(packet + off, &v, sizeof v);
}

// The packed struct has alignment 1, so the cast fits any address; what is written through it
// changes the packet that goes back.
bxp_packet* head(std::uint8_t* packet) { return reinterpret_cast<bxp_packet*>(packet); }

// Marks the packet being served as refused but does not send it; the caller must return so that
// tovin_serve can. The flag in bxp makes send_packet return the packet as it came. An RM packet
// has no event field, so its bytes stay untouched; in a BXP packet the bit is added to the event,
// for example 2 becomes 0x4002.
void refuse(std::uint8_t* packet, const char* why)
{
    ++bxp.refused;
    bxp.refusing = true;
    if (head(packet)->driver_id != DRV_RM)
        head(packet)->event |= EV_REFUSED;
    BXP_LOG(BXP_TRACE_FAIL, "packet refused: %s\n", why);
}

// Flushes the log once per 100 requests and starts again at zero, so between calls the counter
// lies between 0 and 99.
void count_request()
{
    if (++dxs_request_count >= 100) {
        if (logFile)
            log_flush();
        dxs_request_count = 0;
    }
}

void select_drive(int drive)
{
    if (bridge_drives.drivenum_set)
        bridge_drives.drivenum_set(drive);
}

// Descriptors 0, 1 and 2 must all be closed first: open returns the lowest free number, so the
// null device becomes 0 and the two dup calls fill 1 and 2. If open fails for a reason other than
// a signal, all three stay closed.
void redirect_stdio()
{
    close(0);
    close(1);
    close(2);
    int fd;
    while ((fd = open(kelvo::paths().dev_null, O_RDWR)) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        return;
    (void)!dup(0);
    (void)!dup(0);
}

// Reads the byte, changes one bit and writes it back, so the neighbouring bits survive: 0x03
// becomes 0x43 when on and 0x03 again when off. If the read fails, nothing is written.
void set_dxsfsd_running(bool on)
{
    std::uint8_t b = 0;
    if (!guest_mem.read(vm_flag_byte_4ea, &b, 1))
        return;
    b = static_cast<std::uint8_t>(on ? (b | DXSFSD_RUNNING) : (b & ~DXSFSD_RUNNING));
    guest_mem.write(vm_flag_byte_4ea, &b, 1);
}

// Serves a DXS request whose frame input_packet gathers from the packet. The drive, the guest's
// flag byte and bridge_ver_flags are all brought up to date before serve_dxs_request runs.
void klvfsd_request(std::uint8_t* packet)
{
    std::uint8_t* frame = nullptr;
    if (!input_packet(&frame, packet)) {
        refuse(packet, "malformed DXS request");
        return;
    }
    auto* fh = reinterpret_cast<dxs_frame_head*>(frame);
    select_drive(fh->drvNum);
    if (fh->req == DXS_GET_SITE_ATTR) {
        set_dxsfsd_running(true);
        // The flags are saved only when no copy is held, so a repeated request cannot replace the
        // first copy with later values. The disconnect below restores that copy and frees the slot
        // for the next save.
        if (!saved_ver_flags_valid) {
            saved_ver_flags = bridge_ver_flags;
            saved_ver_flags_valid = true;
        } else {
            BXP_LOG(BXP_TRACE_FAIL, "bridge_ver_flags already saved!\n");
        }
    } else if (fh->req == DXS_DISCONNECT) {
        set_dxsfsd_running(false);
        if (saved_ver_flags_valid) {
            bridge_ver_flags = saved_ver_flags;
            saved_ver_flags_valid = false;
        } else {
            BXP_LOG(BXP_TRACE_FAIL, " bridge_ver_flags not saved, not restoring\n");
        }
    }
    // Requests from BXP packets select source 2 and those from RM packets source 1, so this must
    // be set before each request is served.
    set_cvt_source(2);
    // The header, and the text when it travelled in the frame.
    std::size_t text = dxs_is_read_write(fh->req) ? 0 : std::min<std::size_t>(fh->t_cnt, DXS_TEXT_MAX);
    // A request 7 passes 64 bytes whatever its t_cnt; another request with t_cnt 100 passes 164,
    // and one with t_cnt 2000 is held to 1088, the size of the frame.
    serve_dxs_request(frame, DXS_HDR_SIZE + text);
    count_request();
}

// EV_QUERY_DRVS and EV_QUERY_PRINTERS: the count the guest can take is at
// offset 20; the entries go through the EDDS after the inline data.
void list_query(std::uint8_t* packet, std::size_t entry, int (*provider)(int driver_class, int n, std::uint8_t* buf))
{
    bxp_packet* h = head(packet);
    // The count takes two bytes, so less inline data would mean reading something else as the
    // count.
    if (h->inline_len < 2) {
        refuse(packet, "list query without a count");
        return;
    }
    std::int16_t n = field<std::int16_t>(packet, BXP_HDR_SIZE);
    if (n < 0) {
        refuse(packet, "negative list count");
        return;
    }
    std::uint8_t* buf = nullptr;
    std::size_t size = static_cast<std::size_t>(n) * entry;
    if (n > 0) {
        // calloc clears the entries, so bytes the provider leaves unwritten reach the guest as
        // zeros and not as old heap contents.
        buf = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(n), entry));
        if (!buf) {
            h->event |= EV_NOMEM;
            BXP_LOG(BXP_TRACE_FAIL, "malloc %zu failed\n", size);
            return;
        }
    }
    // With a count of zero the provider is still called, with a null buffer, and its result is
    // returned in the count field.
    int r = provider(h->driver_id, n, buf);
    if (r < 0)
        r = 0;
    // Entries are copied only when they all fit the count the guest gave. If the provider reports
    // 5 for a count of 3, no entry is sent, but the 5 still goes back below.
    if (n > 0 && n >= r && r > 0) {
        edds_ref list;
        // The EDDS follows the inline data directly: with inline length 2 it starts at offset 22.
        // Three drives then need regions for 3 * 1026 = 3078 bytes.
        std::size_t off = BXP_HDR_SIZE + h->inline_len;
        if (!edds_locate(packet, static_cast<std::size_t>(bxp.rcv_len), off, &list) ||
            !edds_scatter(packet, list, buf, static_cast<std::size_t>(r) * entry))
            refuse(packet, "list EDDS missing, outside guest memory or too small");
    }
    set_field<std::int16_t>(packet, BXP_HDR_SIZE, static_cast<std::int16_t>(r));
    std::free(buf);
}

int drives_provider(int driver_class, int n, std::uint8_t* buf)
{
    return bridge_drives.get_BXP_drives ? bridge_drives.get_BXP_drives(driver_class, n, buf) : 0;
}

int printers_provider(int, int n, std::uint8_t* buf) { return query_printers(n, buf); }

} // namespace

// ---- dispatch --------------------------------------------------------------------------

void handle_rm_packet(std::uint8_t* packet)
{
    // Past the bytes that arrived the buffer holds an earlier packet.
    std::size_t arrived = std::min<std::size_t>(field<std::uint16_t>(packet, offsetof(bxp_packet, length)),
                                                static_cast<std::size_t>(std::max(bxp.rcv_len, 0)));
    // The switch type ends at offset 22; a shorter packet would be dispatched on bytes left from
    // an earlier one.
    if (arrived < BXP_HDR_SIZE + sizeof(std::int16_t)) {
        refuse(packet, "RM packet without a switch type");
        return;
    }
    std::int16_t type = field<std::int16_t>(packet, BXP_HDR_SIZE);
    BXP_LOG(BXP_TRACE_FLOW, "Got RM packet %d\n", type);
    switch (type) {
    case SWT_DXS: {
        std::uint8_t* frame = nullptr;
        // The body is 16 bytes, so 36 must have arrived before readPacket may use the two
        // addresses in it.
        if (arrived < BXP_HDR_SIZE + sizeof(rm_dxs_body)) {
            refuse(packet, "RM DXS packet shorter than its body");
            return;
        }
        if (!readPacket(&frame, packet + BXP_HDR_SIZE)) {
            refuse(packet, "RM frame outside guest memory");
            return;
        }
        const auto* fh = reinterpret_cast<dxs_frame_head*>(frame);
        select_drive(fh->drvNum);
        set_cvt_source(1);
        serve_dxs_request(frame, DXS_HDR_SIZE + fh->t_cnt);   // readPacket checked the text
        count_request();
        return;
    }
    case SWT_EXIT: {
        if (arrived < BXP_HDR_SIZE + sizeof(rm_exit_body)) {
            refuse(packet, "RM exit packet shorter than its body");
            return;
        }
        std::int16_t err_type = field<std::int16_t>(packet, 22);
        std::int16_t code = field<std::int16_t>(packet, 24);
        BXP_LOG(BXP_TRACE_FAIL, "SWT_EXIT exitcode=%d errtype=%d\n", code, err_type);
        // Exit code 0 ends the session; another code is passed to dossidemsg instead.
        if (code == 0)
            end_session(0);
        else
            dossidemsg(code);
        return;
    }
    case SWT_TRYBOOT:
        session_restart();
        return;
    case SWT_PART:
        dosfs_server_part(packet, guest_mem.base());
        return;
    case SWT_DLNK:
        dlnk_init(packet);
        return;
    case SWT_FLOPPY:
        dosfs_server_vflop(packet, guest_mem.base());
        return;
    case SWT_COMM:
        comm_disconnect_reconnect(reinterpret_cast<comm_switch_record*>(packet + BXP_HDR_SIZE));
        return;
    default:
        BXP_LOG(BXP_TRACE_FAIL, "\nUnknown switch type %x\n", static_cast<unsigned>(type) & 0xFFFFu);
        printmsg("BAD_SWD", MSG_FATAL, stderr);
    }
}

void handle_bxp_packet(std::uint8_t* packet)
{
    bxp_packet* h = head(packet);
    BXP_LOG(BXP_TRACE_FLOW, "Got BXP packet:");
    BXP_LOG(BXP_TRACE_FLOW, " id=%d len=%u event=0x%x inline=%u\n", h->driver_id, h->length, h->event, h->inline_len);
    // The subtraction is unsigned and would wrap below 20 bytes, so this depends on tovin_serve
    // having turned shorter packets away. With 60 bytes received, up to 40 may be inline. The test
    // uses the received length, not the length field, which the guest fills in.
    if (h->inline_len > static_cast<std::uint32_t>(bxp.rcv_len) - BXP_HDR_SIZE) {
        refuse(packet, "inline data past the packet");
        return;
    }
    // The event is compared as a whole value, not as separate bits, so one with a further bit set,
    // such as 0x4002, counts as unknown. An unknown event still gets its packet back.
    switch (h->event) {
    case EV_QUERY_DRVS:
        list_query(packet, sizeof(bxp_drive_entry), drives_provider);
        return;
    case EV_QUERY_PRINTERS:
        list_query(packet, BXP_PRINTER_ENTRY, printers_provider);
        return;
    case EV_STD_PACKET:
        switch (h->driver_id) {
        case DRV_KLVFSD: klvfsd_request(packet); return;
        case DRV_VPART:
        case DRV_CD: dosfs_server_part(packet, guest_mem.base()); return;
        case DRV_FLOP: dosfs_server_vflop(packet, guest_mem.base()); return;
        default:
            BXP_LOG(BXP_TRACE_FAIL, "\nUnknown driver ID %x\n", static_cast<unsigned>(h->driver_id) & 0xFFFFu);
            return;
        }
    case EV_DLNK_SRV:
        dlnk_init(packet);
        return;
    default:
        BXP_LOG(BXP_TRACE_FAIL, "\nUnknown event %x\n", h->event);
    }
}

void tovin_serve(std::uint8_t* packet)
{
    // The transport finds the packet's EDDS lists through this pointer, so it and the cleared
    // refusal flag must be set before a handler runs.
    bxp.packet = packet;
    bxp.refusing = false;
    // The header fields may still be those of an earlier packet here, so refuse, which reads the
    // driver id and may change the event, is not used; the same marks are set by hand.
    if (bxp.rcv_len < static_cast<int>(BXP_HDR_SIZE)) {
        // Too short to say what it is: back as it came.
        ++bxp.refused;
        bxp.refusing = true;
        BXP_LOG(BXP_TRACE_FAIL, "packet of %d bytes refused\n", bxp.rcv_len);
        send_packet(packet);
        return;
    }
    bxp_current_driver = bxp.cur_driver_id = head(packet)->driver_id;
    if (bxp.cur_driver_id == DRV_RM)
        handle_rm_packet(packet);
    else
        handle_bxp_packet(packet);
    send_packet(packet);
}

void tovin_loop()
{
    // The buffer is reused and not cleared between packets, so bytes past bxp.rcv_len belong to
    // earlier ones. Handlers must check the received length before they read a field.
    alignas(8) static std::uint8_t buffer[BXP_MAX_PACKET];
    std::memset(buffer, 0, sizeof buffer);
    for (;;) {
        rcv_packet(buffer, sizeof buffer);
        tovin_serve(buffer);
    }
}

// ---- start-up ------------------------------------------------------------------------------

void wait_xwinscreen()
{
    if (!using_xwinscreen || xwinscreen_ready)
        return;
    while (waitsync(bridge_vm_id, SYNC_XSCREEN) < 0) {
        if (errno == EINTR)
            continue;
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s", "waitsync", "");
    }
    // Remembers the success, so later calls return at once without waiting again.
    xwinscreen_ready = 1;
}

void tovin_server()
{
    BXP_LOG(BXP_TRACE_FAIL, "tovin_server\n");
    if (bridge_session.foreground) {
        // A foreground start counts only if descriptor 0 is a terminal. Otherwise the session is
        // treated as background from here on, which also decides the redirection below.
        bridge_session.foreground = isatty(0);
        if (bridge_session.foreground && !bridge_session.no_display) {
            const char* name = ttyname(0);
            if (name) {
                // Holds 21 characters and the terminator; a longer name is cut. This must come
                // before redirect_stdio, which closes the descriptor the name is taken from.
                std::strncpy(tty_name, name, sizeof tty_name - 1);
                tty_name[sizeof tty_name - 1] = '\0';
            }
        }
    }
    BXP_LOG(BXP_TRACE_FAIL, "ttyfile=%s\n", tty_name);
    init_request_state();
    dosfs_init();
    tovin_running = 1;
    if (!bridge_session.foreground && !bridge_session.no_display)
        redirect_stdio();
    wait_xwinscreen();
    if (dossvr_ready() < 0) {
        if (errno == ESRCH)
            printmsg("VM_DIED", MSG_FATAL, stderr);
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s", "dossvr_ready", "");
    }
    tovin_loop();
}

// ---- the socket relay ---------------------------------------------------------------------

namespace {

// The relay's path from guest memory, zero-terminated within 1,024 bytes.
bool relay_path(const std::uint8_t* packet, std::string* path)
{
    char buf[DXS_TEXT_MAX + 1] = {};
    std::size_t got = 0;
    if (bxp.cur_driver_id == DRV_RM) {
        std::uint32_t phys = guest_view::rm_to_phys(field<std::uint32_t>(packet, 28));
        // Limits the read to what is left of guest memory, so a path near the end can still be
        // read: with 256 bytes left, 256 are read. An address past the end gives zero bytes and
        // fails the length test below.
        std::uint64_t avail = guest_mem.size() > phys ? guest_mem.size() - phys : 0;
        got = static_cast<std::size_t>(std::min<std::uint64_t>(avail, DXS_TEXT_MAX));
        if (!guest_mem.read(phys, buf, got))
            return false;
    } else {
        const bxp_packet* h = reinterpret_cast<const bxp_packet*>(packet);
        edds_ref list;
        std::uint64_t bytes;
        if (!edds_locate(packet, static_cast<std::size_t>(bxp.rcv_len), BXP_HDR_SIZE + h->inline_len, &list) ||
            !edds_extent(packet, list, &bytes) || bytes > DXS_TEXT_MAX ||
            !edds_gather(packet, list, reinterpret_cast<std::uint8_t*>(buf), DXS_TEXT_MAX, &got))
            return false;
    }
    std::size_t n = strnlen(buf, got);
    // Refuses an empty path and one with no terminator among the bytes obtained, which strnlen
    // shows by returning got.
    if (n == 0 || n == got)
        return false;
    path->assign(buf, n);
    return true;
}

} // namespace

// Starts the relay as a child process and stores the outcome in the packet. Only a packet of less
// than 44 bytes is refused; a bad path or a failed fork is answered normally with result 1.
void dlnk_init(std::uint8_t* packet)
{
    if (bxp.rcv_len < static_cast<int>(BXP_HDR_SIZE + sizeof(relay_start_body))) {
        refuse(packet, "relay start too short");
        return;
    }
    relay_start_body b;
    std::memcpy(&b, packet + BXP_HDR_SIZE, sizeof b);
    std::uint8_t result = 1;
    std::string path;
    // access checks with the real user id, not the effective one.
    if (!relay_path(packet, &path) || access(path.c_str(), X_OK) != 0) {
        BXP_LOG(BXP_TRACE_FAIL, "dlnk_init: relay not executable\n");
    } else {
        std::string args[9] = {std::to_string(bridge_vm_id), std::to_string(b.irq), std::to_string(b.io_base),
                               std::to_string(b.arg4), std::to_string(bridge_session.memimg_fd), "0",
                               std::to_string(bridge_session.memimg_size), std::to_string(b.arg_block),
                               std::to_string(b.arg9)};
        // Room for the path, nine arguments and the closing null pointer. The pointers refer into
        // path and args, which must stay in scope until execv.
        char* argv[11];
        argv[0] = path.data();
        for (int i = 0; i < 9; ++i)
            argv[i + 1] = args[i].data();
        argv[10] = nullptr;
        pid_t pid = fork();
        if (pid == 0) {
            // The relay is not started unless privileges were dropped; the child leaves with
            // _exit, so the server's exit handlers and buffered output are not run twice.
            if (release_privs(2) != 0)
                _exit(126);
            // Clears close-on-exec in the child alone, so the relay inherits the memory image
            // under the descriptor number passed as its fifth argument.
            if (bridge_session.memimg_fd >= 0)
                fcntl(bridge_session.memimg_fd, F_SETFD, 0);
            execv(argv[0], argv);
            _exit(127);
        }
        if (pid > 0) {
            add_child(pid);
            // Means that the fork succeeded. The parent does not wait for execv, so a child that
            // ends with 126 or 127 is still reported as 0.
            result = 0;
        } else {
            BXP_LOG(BXP_TRACE_FAIL, "dlnk_init: fork failed, errno %d\n", errno);
        }
    }
    // Written at offset 23 straight into the packet, because b is only a copy.
    packet[BXP_HDR_SIZE + offsetof(relay_start_body, result)] = result;
}
