// The server's bounds-checked view of the guest's memory image.
//
// Every guest number (a real-mode address, a physical address, a length) is
// checked against the image before it is used; nothing outside the image is
// ever read or written. Writes are recorded as ranges, which the packet
// transport sends with its next message so that code the guest had already
// run is translated again.
#pragma once

#include "host/kernel/dlnk.h"

#include <cstddef>
#include <cstdint>

class guest_view {
public:
    void attach(std::uint8_t* base, std::uint64_t size);
    std::uint8_t* base() const { return base_; }
    std::uint64_t size() const { return size_; }

    // A real-mode address (segment in the upper 16 bits): its physical
    // address, taken modulo 1 MB.
    static std::uint32_t rm_to_phys(std::uint32_t segoff)
    {
        return ((segoff >> 16) * 16u + (segoff & 0xFFFFu)) & 0xFFFFFu;
    }
    // The host address of [phys, phys + len), or nullptr outside the image.
    std::uint8_t* at(std::uint64_t phys, std::uint64_t len) const;
    bool read(std::uint64_t phys, void* dst, std::size_t len) const;
    bool write(std::uint64_t phys, const void* src, std::size_t len);
    // Record a write made through at().
    void note_written(std::uint64_t phys, std::uint64_t len);

    // The ranges written since the last take, merged; more than the limit
    // become one range that covers them all.
    int take_written(dlnk_range* out, int max);
    int written_count() const { return nranges_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
    dlnk_range ranges_[DLNK_MAX_RANGES];
    int nranges_ = 0;
};

// The server's view (attached by the launcher once the image is mapped).
extern guest_view guest_mem;
