/*
 * Gives the server access to guest memory by physical address and collects the written ranges for
 * the packet transport. Reads and writes share the range check in at(). A successful write of at
 * least one byte is noted in mem_, and take_written() moves the notes through pending_ to its
 * caller.
 */
#include "bridge/guest_view.h"

#include <cstring>
#include <limits>

guest_view guest_mem;

void guest_view::attach(std::uint8_t* base, std::uint64_t size)
{
    // An image is never 4 GB or larger: such a size attaches nothing.
    bool fits = base && size <= std::numeric_limits<std::uint32_t>::max();
    mem_.reset(fits ? base : nullptr, fits ? static_cast<std::uint32_t>(size) : 0);
    pending_.clear();
}

std::uint8_t* guest_view::at(std::uint64_t phys, std::uint64_t len) const
{
    // Subtracting after the first test avoids an overflow in phys + len. With a size of 0x1000,
    // phys 0xFFF with len 2 fails, as one byte remains; phys 0x1000 with len 0 passes.
    if (phys > mem_.size() || len > mem_.size() - phys)
        return nullptr;
    const std::uint8_t* p = mem_.span(static_cast<std::uint32_t>(phys), static_cast<std::size_t>(len));
    return const_cast<std::uint8_t*>(p);
}

bool guest_view::read(std::uint64_t phys, void* dst, std::size_t len) const
{
    const std::uint8_t* p = at(phys, len);
    if (p && len)
        std::memcpy(dst, p, len);
    return p != nullptr;
}

bool guest_view::write(std::uint64_t phys, const void* src, std::size_t len)
{
    std::uint8_t* p = at(phys, len);
    if (!p)
        return false;
    if (len) {
        std::memmove(p, src, len);  // the source may be guest memory too
        note_written(phys, len);
    }
    return true;
}

void guest_view::note_written(std::uint64_t phys, std::uint64_t len)
{
    if (len && at(phys, len))
        mem_.note_written(static_cast<std::uint32_t>(phys), static_cast<std::size_t>(len));
}

bool guest_view::any_written()
{
    for (const host::GuestRange& r : mem_.take_written())
        pending_.push_back(r);
    return !pending_.empty();
}

int guest_view::take_written(dlnk_range* out, int max)
{
    any_written();
    // With max below 1 the ranges stay pending for a later take.
    if (pending_.empty() || max < 1)
        return 0;
    host::GuestMemory::merge_ranges(pending_, static_cast<std::size_t>(max));
    int n = 0;
    for (const host::GuestRange& r : pending_)
        out[n++] = {r.addr, r.len};
    pending_.clear();
    return n;
}
