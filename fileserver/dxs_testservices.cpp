// The dispatcher's transport side over a bounds-checked guest buffer.
#include "fileserver/dxs_testservices.h"
#include "fileserver/dxs_autoexec.h"

#include "fileserver/dxs_trace.h"

#include <cstring>

namespace {

// Must not be 0, because dxs_data_ref::present() takes 0 as "no data".
constexpr std::uint32_t rm_data_kind = 1;
constexpr std::uint64_t real_mode_segment_span = 0x10000;

// Relies on the four read and write requests having consecutive codes from READ_SEQ to WRITE_RAN.
bool is_data_request(std::uint8_t req) { return req >= READ_SEQ && req <= WRITE_RAN; }

} // namespace

// The view points into the storage of guest, so that buffer must not be reallocated afterwards.
dxs_buffer_services::dxs_buffer_services(std::size_t guest_size)
    : guest(guest_size), view(guest.data(), guest.size())
{
}

// Memory is borrowed, not copied: the caller keeps it valid as long as this object is used.
dxs_buffer_services::dxs_buffer_services(std::span<std::uint8_t> memory) : view(memory.data(), memory.size()) {}

std::uint32_t dxs_buffer_services::copy_packet_back(dxs_frame* reply)
{
    std::uint32_t length = std::uint32_t(reply->t_cnt) + DXS_HEADER_SIZE;
    // The first test sees only the low 16 bits, where a t_cnt of 0xFFFF plus the header would wrap
    // to a small number; the second catches that case. The reply is then cut down in place to a
    // bare header.
    if (std::uint16_t(length) > DXS_MAX_REPLY || length > 0xFFFF) {
        reply->res = INTERNAL_ERRORS;
        reply->t_cnt = 0;
        length = DXS_HEADER_SIZE;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply);
    log_packet({bytes, length}, DXS_TRANSMIT);
    last_reply.assign(bytes, bytes + length);
    ++replies;
    // The sink gets the stored copy, and the reply is recorded and counted even when no sink is
    // set.
    if (sink)
        sink(last_reply);
    return length;
}

// The f_size field carries segment:offset here: 0x12340010 lies at 0x12340 + 0x10 = 0x12350 and
// has 0xFFF0 bytes left in its segment. An address beyond the view still gives a present
// reference, but of size 0.
dxs_data_ref dxs_buffer_services::packet_text_addr(const dxs_frame& request)
{
    if (!is_data_request(request.req))
        return {};
    dxs_data_ref ref;
    ref.kind = rm_data_kind;
    ref.where = dxs_guest_view::real_mode_linear(request.f_size);
    // A real-mode buffer ends where its segment does, and never beyond memory.
    const std::uint64_t room = ref.where < view.size() ? view.size() - ref.where : 0;
    const std::uint64_t seg_room = real_mode_segment_span - (request.f_size & 0xFFFF);
    ref.size = std::uint32_t(room < seg_room ? room : seg_room);
    return ref;
}

// The same guest buffer serves both references.
dxs_data_ref dxs_buffer_services::packet_text2_addr(const dxs_frame& request)
{
    return packet_text_addr(request);
}

long dxs_buffer_services::vds_read(const dxs_data_ref& from, std::uint32_t offset,
                                   std::span<std::uint8_t> to)
{
    // Subtracting after the offset check avoids a sum that could overflow.
    if (!from.present() || offset > from.size || to.size() > from.size - offset)
        return -1;
    auto src = view.span(from.where + offset, to.size());
    // A refused range comes back as an empty span, which differs in size from any non-empty
    // request; a request for 0 bytes passes and moves nothing.
    if (src.size() != to.size())
        return -1;
    if (!to.empty())
        std::memcpy(to.data(), src.data(), to.size());
    return long(to.size());
}

// Mirrors vds_read with the same limits; nothing is copied unless the whole range fits.
long dxs_buffer_services::vds_write(const dxs_data_ref& to, std::uint32_t offset,
                                    std::span<const std::uint8_t> from)
{
    if (!to.present() || offset > to.size || from.size() > to.size - offset)
        return -1;
    auto dst = view.span(to.where + offset, from.size());
    if (dst.size() != from.size())
        return -1;
    if (!from.empty())
        std::memcpy(dst.data(), from.data(), from.size());
    return long(from.size());
}

bool dxs_buffer_services::get_init(const dxs_frame&, dxs_frame&, std::span<std::uint8_t>)
{
    return false;
}

void dxs_buffer_services::fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> reply_text)
{
    dxs_autoexec_entry(reply, reply_text);
}

int dxs_buffer_services::fake_open(dxs_frame& reply)
{
    dxs_autoexec_opened(reply, autoexec_fdsc, autoexec_text.size());
    return autoexec_fdsc;
}

// No position is kept: the offset is only echoed, and fake_read is given its offset with each
// call.
void dxs_buffer_services::fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply)
{
    reply.fdsc = std::uint16_t(fdsc);
    reply.offset = offset;
}

void dxs_buffer_services::fake_read(int fdsc, std::uint32_t count, std::uint32_t offset,
                                    dxs_frame& reply, std::span<std::uint8_t> reply_text)
{
    dxs_autoexec_read(autoexec_text, fdsc, count, offset, reply, reply_text);
}

void dxs_buffer_services::fake_close(int fdsc, dxs_frame& reply) { reply.fdsc = std::uint16_t(fdsc); }

void dxs_buffer_services::autoexec_release()
{
    // Stops at 0, so a surplus release has no effect.
    if (autoexec_uses > 0)
        --autoexec_uses;
}

bool dxs_buffer_services::spool_print(const char*, dxs_frame&) { return false; }
