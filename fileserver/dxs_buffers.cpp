// The packet buffers of the request context and their text size.
#include "fileserver/dxs_context.h"
#include "fileserver/dxs_log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

std::uint16_t bridge_ver_flags = 0;
std::uint8_t last_error = 0;

namespace {

constexpr std::uint32_t min_text_limit = 1024;
constexpr std::uint32_t default_text_limit = 65536;

// Splits one block into four equal slots. IN starts at the base, and only the base may be freed. A
// text of 1024 bytes makes 1088 available in each direction. The fields current and text_size are
// left to the callers.
void carve(packet_buffer_set& set, std::uint8_t* base, std::uint32_t text)
{
    const std::uint32_t slot = packet_slot_size(text);
    set.size = 4 * slot;
    set.base = base;
    set.IN = base;
    set.OUT = base + slot;
    set.RA1 = base + 2 * slot;
    set.RA2 = base + 3 * slot;
    set.in_avail = text + 64;
    set.out_avail = text + 64;
}

// Finds the buffer in the new set that plays the same part as the given one. Anything other than
// RA1 or RA2, a null pointer included, becomes OUT.
std::uint8_t* same_role(const packet_buffer_set& from, const packet_buffer_set& to,
                        const std::uint8_t* buffer)
{
    if (buffer == from.RA1)
        return to.RA1;
    if (buffer == from.RA2)
        return to.RA2;
    return to.OUT;
}

} // namespace

// Forgets the pointers without freeing them; the block must have been freed or handed on before.
void clear_buf_desc(packet_buffer_set& set) { std::memset(&set, 0, sizeof set); }

// Gives a value from 1024 to 65536. Base 0 lets strtoll accept hexadecimal, so "0x2000" is 8192;
// text that is no number reads as 0 and is raised to 1024.
std::uint32_t packet_text_limit()
{
    const char* v = std::getenv("DXS_MAX_PACK_TEXT");
    if (!v)
        return default_text_limit;
    // Texts beyond 64 KiB cannot be described by a frame's 16-bit count, and
    // larger sizes would overflow the buffer arithmetic.
    long long n = std::strtoll(v, nullptr, 0);
    if (n < min_text_limit)
        return min_text_limit;
    return n > default_text_limit ? default_text_limit : std::uint32_t(n);
}

// Only prepares the change: the buffers in use stay as they are until update_packet_buffers, so
// pointers into them remain valid. Returns the size granted, such as 65536 for 100000 asked under
// the default limit, or 0 when memory runs out.
std::uint32_t set_packet_text_size(dxs_context& ctx, std::uint32_t asked)
{
    const std::uint32_t limit = packet_text_limit();
    const std::uint32_t text = asked < limit ? asked : limit;
    DXS_LOG(DXS_LOG_TRACE, "Change text size to %u bytes\n", text);

    packet_buffer_set& p = ctx.pending;
    if (!ctx.pending_set)
        clear_buf_desc(p);
    const std::uint32_t need = 4 * packet_slot_size(text);
    // A block already pending is the one to measure against, since it will replace the current
    // one. If the new size fits, only the text size changes.
    const std::uint32_t have = p.base ? p.size : ctx.buffers.size;
    if (need > have) {
        DXS_LOG(DXS_LOG_TRACE, "Allocating packet buffer (%u bytes)\n", need);
        auto* base = static_cast<std::uint8_t*>(std::calloc(need, 1));
        if (!base) {
            DXS_LOG(DXS_LOG_TRACE, "Can't allocate memory\n");
            return 0;
        }
        // An earlier pending block is given up only once the new one exists, so a failed
        // allocation leaves the pending change intact.
        std::free(p.base);
        carve(p, base, text);
        DXS_LOG(DXS_LOG_TRACE, "New buffer %p, IN %p, OUT %p, RA1 %p, RA2 %p\n",
                static_cast<void*>(p.base), static_cast<void*>(p.IN), static_cast<void*>(p.OUT),
                static_cast<void*>(p.RA1), static_cast<void*>(p.RA2));
        DXS_LOG(DXS_LOG_TRACE, "Size IN %u (avail %u) OUT %u (avail %u)\n",
                packet_slot_size(text), p.in_avail, packet_slot_size(text), p.out_avail);
    } else {
        DXS_LOG(DXS_LOG_TRACE, "Not changing (new/old) buffer size (%u bytes)\n", have);
    }
    p.text_size = text;
    ctx.pending_set = true;
    return text;
}

// Puts the prepared change into effect. The contents move along with the buffers, but pointers
// into the old block held elsewhere become invalid here.
void update_packet_buffers(dxs_context& ctx)
{
    if (!ctx.pending_set)
        return;
    DXS_LOG(DXS_LOG_TRACE, "Updating network packet buffers\n");
    packet_buffer_set& cur = ctx.buffers;
    packet_buffer_set& p = ctx.pending;
    if (p.base) {
        std::uint8_t* current = p.OUT;
        if (cur.base) {
            // The new buffers are never smaller than the old ones.
            std::memcpy(p.IN, cur.IN, cur.in_avail);
            std::memcpy(p.OUT, cur.OUT, cur.out_avail);
            std::memcpy(p.RA1, cur.RA1, cur.out_avail);
            std::memcpy(p.RA2, cur.RA2, cur.out_avail);
            // Must be worked out while cur still holds the old pointers, which are replaced below.
            current = same_role(cur, p, cur.current);
            std::free(cur.base);
        }
        cur.size = p.size;
        cur.base = p.base;
        cur.IN = p.IN;
        cur.OUT = p.OUT;
        cur.RA1 = p.RA1;
        cur.RA2 = p.RA2;
        cur.current = current;
        cur.in_avail = p.in_avail;
        cur.out_avail = p.out_avail;
        DXS_LOG(DXS_LOG_TRACE, "Changed packet buffer, now %u bytes at %p\n", cur.size,
                static_cast<void*>(cur.base));
        DXS_LOG(DXS_LOG_TRACE, "...packet sizes: in %u out %u\n", cur.in_avail, cur.out_avail);
    }
    if (p.text_size) {
        DXS_LOG(DXS_LOG_TRACE, "RW text size was %u, now %u\n", cur.text_size, p.text_size);
        cur.text_size = p.text_size;
    }
    // The block now belongs to ctx.buffers. If pending kept its pointer, dxs_context_release would
    // free it twice.
    clear_buf_desc(p);
    ctx.pending_set = false;
}

// For a new or released context, as old pointers are overwritten without being freed. It allocates
// nothing: the first buffers come from set_packet_text_size followed by update_packet_buffers.
void dxs_context_init(dxs_context& ctx, dxs_services* services)
{
    clear_buf_desc(ctx.buffers);
    clear_buf_desc(ctx.pending);
    ctx.pending_set = false;
    ctx.reply_frame = nullptr;
    ctx.reply_length = 0;
    ctx.client_version[0] = ctx.client_version[1] = ctx.client_version[2] = 0;
    ctx.server_uid = std::uint32_t(getuid());
    ctx.services = services;
    ctx.autoexec_fdsc = -1;
}

// Frees a pending block too, in case a size change was prepared but never applied. The services
// object is left alone.
void dxs_context_release(dxs_context& ctx)
{
    std::free(ctx.buffers.base);
    std::free(ctx.pending.base);
    clear_buf_desc(ctx.buffers);
    clear_buf_desc(ctx.pending);
    ctx.pending_set = false;
    ctx.reply_frame = nullptr;
}

void dxs_nls_reset_for_tests();

void dxs_reset_for_tests()
{
    bridge_ver_flags = 0;
    last_error = 0;
    dxs_nls_reset_for_tests();
}
