// The file server's transport services on the bridge: replies and data go
// through the guest view, RM frames in place and BXP frames through their
// lists.
#include "bridge/dxs_link.h"

#include "bridge/bxp.h"
#include "bridge/guest_view.h"
#include "bridge/init_data.h"
#include "bridge/tvcache.h"
#include "bridge/uexec.h"
#include "bridge/vds.h"

#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_console.h"
#include "fileserver/dxs_ipc.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_search.h"
#include "fileserver/dxs_status.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/dxs_mapname.h"
#include "fileserver/dxs_fileio.h"
#include "fileserver/dxs_nameops.h"
#include "fileserver/dxs_trace.h"
#include "fileserver/vfile.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/printmsg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Gives the file server its access to guest data and runs its requests. init_request_state must
// come first: it ties server_context to bridge_services and installs the handlers.
// serve_dxs_request then logs a frame and dispatches it with that context. The packet_text methods
// turn a request into a data reference, which vds_read, vds_write and vds_io check against its
// size before moving bytes. A reference to a BXP list is an offset into the current packet, so it
// holds only while that packet is in place. Many other methods just forward to free functions.
bridge_dxs_services bridge_services;
dxs_context server_context{};
dxs_context* server_dxs_context = &server_context;

namespace {

constexpr std::uint64_t real_mode_segment_span = 0x10000;

bool is_data_request(std::uint8_t req) { return dxs_is_read_write(req); }

// An RM data buffer: the real-mode address in f_size; it ends where its
// segment does and never beyond the image.
dxs_data_ref rm_data(const dxs_frame& request)
{
    dxs_data_ref ref;
    ref.kind = BRIDGE_DATA_GUEST;
    ref.where = guest_view::rm_to_phys(request.f_size);
    const std::uint64_t room = ref.where < guest_mem.size() ? guest_mem.size() - ref.where : 0;
    // The low 16 bits are the offset in the segment, so an offset of 0xFFF0 leaves 0x10 bytes. An
    // address beyond the image gets size 0.
    const std::uint64_t seg_room = real_mode_segment_span - (request.f_size & 0xFFFFu);
    ref.size = static_cast<std::uint32_t>(std::min(room, seg_room));
    return ref;
}

dxs_data_ref bxp_data(const edds_ref& list)
{
    std::uint64_t bytes = 0;
    // A list that is absent or whose extent cannot be worked out gives an empty reference, which
    // the transfer methods refuse.
    if (!list.present || !bxp.packet || !edds_extent(bxp.packet, list, &bytes))
        return {};
    dxs_data_ref ref;
    ref.kind = BRIDGE_DATA_EDDS;
    ref.where = list.off;
    // The reference holds a 32-bit size, so a longer total is capped rather than cut to its low
    // bits.
    ref.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
    return ref;
}

// The checked list of a BXP data reference.
bool data_list(const dxs_data_ref& ref, vds_list* out)
{
    // The list is located again from its offset and the received length on each use, so no pointer
    // into the packet is kept between calls.
    edds_ref list;
    return bxp.packet && edds_locate(bxp.packet, static_cast<std::size_t>(bxp.rcv_len), static_cast<std::size_t>(ref.where), &list) &&
           edds_list(bxp.packet, list, out);
}

bool data_fits(const dxs_data_ref& ref, std::uint32_t offset, std::size_t len)
{
    // Subtracting after the offset test avoids a sum that could wrap. With size 100 and offset 90,
    // a length of 20 fails because only 10 remain. An absent reference fails even for length 0.
    return ref.present() && offset <= ref.size && len <= ref.size - offset;
}

// Bytes of an incomplete UTF-8 sequence that ends `p[0, n)`; 0 when the text
// ends with a whole character.
std::size_t utf8_tail(const std::uint8_t* p, std::size_t n)
{
    // Steps back over continuation bytes to the lead byte and compares the length it announces
    // with the bytes there are. E2 82 gives 2, as E2 announces three bytes; E2 82 AC gives 0.
    // Three steps are enough, since a four-byte character lacks at most one byte by then.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t c = p[n - back];
        if ((c & 0xC0) == 0x80)
            continue;
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > back ? back : 0;
    }
    return 0;
}

// The start of a character that a text read of a descriptor ended in, kept
// for its next read; the file it came from is checked, since a descriptor
// number is reused.
struct split_char {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint8_t bytes[3] = {};
    std::size_t n = 0;
};
// These slots are shared by all descriptors; a slot with n equal to 0 is free.
split_char split_chars[4];

bool same_file(const split_char& c, int fd, const struct stat& st)
{
    return c.n && c.fd == fd && c.dev == st.st_dev && c.ino == st.st_ino;
}

// Moves the kept bytes to the caller, who needs room for three, and frees the slot so that they
// are delivered once.
std::size_t take_split_char(int fd, std::uint8_t* to)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    for (split_char& c : split_chars)
        if (same_file(c, fd, st)) {
            std::size_t n = c.n;
            std::memcpy(to, c.bytes, n);
            c = split_char{};
            return n;
        }
    return 0;
}

void keep_split_char(int fd, const std::uint8_t* bytes, std::size_t n)
{
    struct stat st;
    if (n == 0 || n > 3 || fstat(fd, &st) != 0)
        return;
    // A free slot, else the first: what a closed descriptor left there
    // is no one's any more.
    split_char* slot = &split_chars[0];
    // A slot already holding bytes of this file is reused, unless a free one comes before it.
    for (split_char& c : split_chars)
        if (c.n == 0 || same_file(c, fd, st)) {
            slot = &c;
            break;
        }
    slot->fd = fd;
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
    std::memcpy(slot->bytes, bytes, n);
    slot->n = n;
}

} // namespace

std::uint32_t bridge_dxs_services::copy_packet_back(dxs_frame* reply)
{
    // The :: is needed here and in the forwarding methods below, because the bare name would find
    // the method itself.
    return static_cast<std::uint32_t>(::copy_packet_back(reinterpret_cast<std::uint8_t*>(reply)));
}

dxs_data_ref bridge_dxs_services::packet_text_addr(const dxs_frame& request)
{
    if (!is_data_request(request.req))
        return {};
    // An RM request has one buffer for both directions, so this and packet_text2_addr give the
    // same place. A BXP request has separate lists: the request's here, the reply's in the other
    // method. Requests other than reads and writes get an empty reference.
    return bxp.cur_driver_id == DRV_RM ? rm_data(request) : bxp_data(bxp.req_text);
}

dxs_data_ref bridge_dxs_services::packet_text2_addr(const dxs_frame& request)
{
    if (!is_data_request(request.req))
        return {};
    return bxp.cur_driver_id == DRV_RM ? rm_data(request) : bxp_data(bxp.rep_text);
}

long bridge_dxs_services::vds_read(const dxs_data_ref& from, std::uint32_t offset, std::span<std::uint8_t> to)
{
    // The result is the whole length or -1, never a partial count. Length 0 succeeds without
    // touching guest memory, provided the reference is present and the offset within it.
    if (!data_fits(from, offset, to.size()))
        return -1;
    if (to.empty())
        return 0;
    bool ok = false;
    if (from.kind == BRIDGE_DATA_GUEST)
        ok = guest_mem.read(from.where + offset, to.data(), to.size());
    else if (from.kind == BRIDGE_DATA_EDDS)
    {
        vds_list list;
        ok = data_list(from, &list) &&
             vds_copy_buffer(to.data(), list, VDS_FROM_GUEST, static_cast<long>(to.size()), offset) == to.size();
    }
    return ok ? static_cast<long>(to.size()) : -1;
}

long bridge_dxs_services::vds_write(const dxs_data_ref& to, std::uint32_t offset, std::span<const std::uint8_t> from)
{
    if (!data_fits(to, offset, from.size()))
        return -1;
    if (from.empty())
        return 0;
    bool ok = false;
    if (to.kind == BRIDGE_DATA_GUEST)
        ok = guest_mem.write(to.where + offset, from.data(), from.size());
    else if (to.kind == BRIDGE_DATA_EDDS)
    {
        vds_list list;
        // The cast only satisfies the parameter type shared by both directions; with VDS_TO_GUEST
        // the buffer is the source.
        ok = data_list(to, &list) &&
             vds_copy_buffer(const_cast<std::uint8_t*>(from.data()), list, VDS_TO_GUEST, static_cast<long>(from.size()),
                             offset) == from.size();
    }
    return ok ? static_cast<long>(from.size()) : -1;
}

// The direction is named from the descriptor's side: VDS_FROM_FD reads the file into guest memory,
// VDS_TO_FD writes guest data to the file.
long bridge_dxs_services::vds_io(int direction, int fd, const dxs_data_ref& ref, std::uint32_t count, bool text)
{
    if (!ref.present() || count > ref.size) {
        errno = EFAULT;
        return -1;
    }
    if (direction != VDS_FROM_FD && direction != VDS_TO_FD) {
        errno = EINVAL;
        return -1;
    }
    // An RM buffer is one region of guest memory.
    alignas(8) std::uint8_t one[sizeof(edds_header) + sizeof(edds_region)] = {};
    vds_list list;
    // A one-region list is built so that both kinds of reference share the code below. The region
    // is count bytes long, not the full size of the buffer.
    if (ref.kind == BRIDGE_DATA_GUEST) {
        edds_header h{};
        h.ed_num_avail = h.ed_num_used = 1;
        edds_region r{static_cast<std::uint32_t>(ref.where), count};
        std::memcpy(one, &h, sizeof h);
        std::memcpy(one + sizeof h, &r, sizeof r);
        if (!vds_edds(one, sizeof one, 0, &list))
            return -1;
    } else if (ref.kind != BRIDGE_DATA_EDDS || !data_list(ref, &list)) {
        errno = EFAULT;
        return -1;
    }
    // Only text needs conversion between the guest's and the host's characters; other data goes
    // straight through the list.
    if (!text)
        return ::vds_io(direction, fd, list, count, 0);
    if (direction == VDS_TO_FD) {
        const std::uint8_t* data = nullptr;
        long n = count;
        // n goes in as the guest's length and comes back as the converted length, negative if the
        // conversion failed. The returned buffer is released after the write, as data may point
        // into it.
        std::uint8_t* own = vds_tovin_d2u(&list, &data, &n);
        if (n < 0) {
            errno = EILSEQ;
            return -1;
        }
        ssize_t w = n ? ::write(fd, data, static_cast<std::size_t>(n)) : 0;
        translate_free(own);
        // The guest is told how much of its own text went out.
        return w < 0 ? -1 : (w == n ? static_cast<long>(count) : w);
    }
    std::uint8_t host[DXS_TEXT_MAX * 4];
    // One call handles no more than this, so a large count can give a short read and the caller
    // has to ask again.
    const std::size_t want = std::min<std::size_t>(count, sizeof host - 4);
    std::size_t have = take_split_char(fd, host);
    const bool utf8 = ctb_is_utf8_name(unix_table_name);
    for (;;) {
        // At least one byte is asked for even when the kept bytes already fill the count. With
        // count 1 and the character C3 A9, the first pass gets C3 and the second gets A9, so the
        // call still makes progress.
        ssize_t got = ::read(fd, host + have, want > have ? want - have : 1);
        if (got < 0) {
            // The bytes taken from the slot go back, so a retry after the error does not lose the
            // start of a character.
            keep_split_char(fd, host, have);
            return -1;
        }
        if (got == 0)
            break;   // the end: a character's start left alone goes as it is
        have += static_cast<std::size_t>(got);
        if (!utf8)
            break;
        const std::size_t tail = utf8_tail(host, have);
        // Returning 0 here would look like the end of the file, so the loop reads on until a
        // character is whole or the file ends.
        if (tail == have)
            continue;   // only the start of a character so far: its rest follows
        // Holds back the incomplete end for the next read of this file and converts only what
        // comes before it. With no tail the call does nothing.
        keep_split_char(fd, host + have - tail, tail);
        have -= tail;
        break;
    }
    if (have == 0)
        return 0;
    return vds_tovin_u2d(list, count, host, static_cast<long>(have));
}

void bridge_dxs_services::cache_ctrl(const char* name, const struct stat& status, dxs_frame& reply)
{
    ::cache_ctrl(name, status, reply);
}

void bridge_dxs_services::tvcache_delete(const char* name, const struct stat& status)
{
    ::tvcache_delete(name, status);
}

bool bridge_dxs_services::get_init(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text)
{
    ::get_init(request, reply, text);
    // get_init hands back no result here, so the method always reports success.
    return true;
}
bool bridge_dxs_services::autoexec_active() { return autoexec_uses() != 0; }
void bridge_dxs_services::fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> text)
{
    ::fake_autoexec_name(reply, text);
}
int bridge_dxs_services::fake_open(dxs_frame& reply) { return ::fake_open(reply); }
void bridge_dxs_services::fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply)
{
    ::fake_lseek(fdsc, offset, reply);
}
void bridge_dxs_services::fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply,
                                    std::span<std::uint8_t> text)
{
    ::fake_read(fdsc, count, offset, reply, text);
}
void bridge_dxs_services::fake_close(int fdsc, dxs_frame& reply) { ::fake_close(fdsc, reply); }
void bridge_dxs_services::autoexec_release() { ::autoexec_release(); }

bool bridge_dxs_services::fromfunny(char* path, int flag, const char* caller)
{
    return ::fromfunny(path, flag, caller) != 0;
}
const char* bridge_dxs_services::device_dos_name() { return funny_dos_name(); }

// Optional; it runs last in init_request_state, when the standard handlers are already in place.
void (*after_dxs_handlers_hook)() = nullptr;

void init_request_state()
{
    // Releasing first lets this be called again without leaving the earlier context's resources
    // behind.
    dxs_context_release(server_context);
    dxs_context_init(server_context, &bridge_services);
    // If the buffer cannot be had, the function prints the message and returns before any handler
    // is installed.
    if (!set_packet_text_size(server_context, 1024)) {
        printmsg("INTERNAL_ERR", 0, stderr, "%s", "(5) Unable to allocate packet buffer memory");
        return;
    }
    update_packet_buffers(server_context);
    dxs_install_name_handlers();
    dxs_install_ipc_handlers();
    dxs_install_search_handlers();
    dxs_install_status_handlers();
    dxs_install_nameops_handlers();
    dxs_install_console_handlers();
    dxs_install_fileio_handlers();
    install_uexec_handlers();
    // The callback gets only a slot number, so it reaches the services through the global object
    // and passes zero and an empty value for the rest.
    vf_svc.spool_print_slot = [](int slot) { finish_print_slot(bridge_services, slot, 0, {}); };
    dxs_use_descriptor_cache();
    if (after_dxs_handlers_hook)
        after_dxs_handlers_hook();
}

void serve_dxs_request(std::uint8_t* frame, std::size_t len)
{
    // The span does not copy, so handlers work on the caller's buffer, which must stay valid
    // throughout the call. Logging comes first, so the log shows the request as it arrived.
    std::span<std::uint8_t> request{frame, len};
    log_packet(request, DXS_RECEIVED);
    dxs_dispatch(request, server_context);
}
