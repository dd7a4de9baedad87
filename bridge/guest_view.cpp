#include "bridge/guest_view.h"

#include <algorithm>
#include <cstring>

guest_view guest_mem;

void guest_view::attach(std::uint8_t* base, std::uint64_t size)
{
    base_ = base;
    size_ = base ? size : 0;
    nranges_ = 0;
}

std::uint8_t* guest_view::at(std::uint64_t phys, std::uint64_t len) const
{
    if (!base_ || phys > size_ || len > size_ - phys)
        return nullptr;
    return base_ + phys;
}

bool guest_view::read(std::uint64_t phys, void* dst, std::size_t len) const
{
    const std::uint8_t* p = at(phys, len);
    if (!p)
        return false;
    if (len)
        std::memcpy(dst, p, len);
    return true;
}

bool guest_view::write(std::uint64_t phys, const void* src, std::size_t len)
{
    std::uint8_t* p = at(phys, len);
    if (!p)
        return false;
    if (len) {
        std::memmove(p, src, len);
        note_written(phys, len);
    }
    return true;
}

void guest_view::note_written(std::uint64_t phys, std::uint64_t len)
{
    if (len == 0 || !at(phys, len))
        return;
    auto lo = static_cast<std::uint32_t>(phys);
    auto hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(phys + len, 0xFFFFFFFFu));
    // Merge with a range it touches.
    for (int i = 0; i < nranges_; ++i) {
        std::uint32_t rlo = ranges_[i].addr, rhi = ranges_[i].addr + ranges_[i].len;
        if (lo <= rhi && rlo <= hi) {
            rlo = std::min(rlo, lo);
            rhi = std::max(rhi, hi);
            ranges_[i] = {rlo, rhi - rlo};
            return;
        }
    }
    if (nranges_ < DLNK_MAX_RANGES) {
        ranges_[nranges_++] = {lo, hi - lo};
        return;
    }
    // Too many: one range over everything.
    std::uint32_t rlo = lo, rhi = hi;
    for (int i = 0; i < nranges_; ++i) {
        rlo = std::min(rlo, ranges_[i].addr);
        rhi = std::max(rhi, ranges_[i].addr + ranges_[i].len);
    }
    ranges_[0] = {rlo, rhi - rlo};
    nranges_ = 1;
}

int guest_view::take_written(dlnk_range* out, int max)
{
    if (nranges_ > max) {
        std::uint32_t rlo = 0xFFFFFFFFu, rhi = 0;
        for (int i = 0; i < nranges_; ++i) {
            rlo = std::min(rlo, ranges_[i].addr);
            rhi = std::max(rhi, ranges_[i].addr + ranges_[i].len);
        }
        ranges_[0] = {rlo, rhi - rlo};
        nranges_ = 1;
    }
    int n = nranges_;
    std::copy(ranges_, ranges_ + n, out);
    nranges_ = 0;
    return n;
}
