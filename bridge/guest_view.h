// The server's bounds-checked view of the guest's memory image.
//
// Every guest number (a real-mode address, a physical address, a length) is
// checked against the image before it is used; nothing outside the image is
// ever read or written. Writes are recorded as ranges, which the packet
// transport sends with its next message so that code the guest had already
// run is translated again.
#pragma once

#include "host/guest_memory.h"
#include "host/klvd/dlnk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class guest_view {
public:
    void attach(std::uint8_t* base, std::uint64_t size);
    std::uint8_t* base() const { return mem_.base(); }
    std::uint64_t size() const { return mem_.size(); }

    // A real-mode address (segment in the upper 16 bits): its physical
    // address, taken modulo 1 MB.
    static std::uint32_t rm_to_phys(std::uint32_t segoff) { return host::GuestMemory::real_mode_address(segoff); }
    // The host address of [phys, phys + len), or nullptr outside the image.
    std::uint8_t* at(std::uint64_t phys, std::uint64_t len) const;
    bool read(std::uint64_t phys, void* dst, std::size_t len) const;
    bool write(std::uint64_t phys, const void* src, std::size_t len);
    // Record a write made through at().
    void note_written(std::uint64_t phys, std::uint64_t len);
    // The same for several ranges (ranges outside the image are left out).
    void note_written(const host::GuestRange* ranges, std::size_t n) { mem_.note_written(ranges, n); }

    // The ranges written since the last take, merged into at most `max`
    // ranges that cover them all.
    int take_written(dlnk_range* out, int max);
    bool any_written();

private:
    host::GuestMemory mem_;
    std::vector<host::GuestRange> pending_;  // taken from mem_ but not yet handed out
};

// The server's view (attached by the launcher once the image is mapped).
extern guest_view guest_mem;
