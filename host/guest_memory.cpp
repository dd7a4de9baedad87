/*
 * Gives bounds-checked access to a guest memory image and keeps a list of the ranges written to
 * it. Reads and writes obtain their pointer from span or writable_span, which both ask contains
 * first, and the writable path also records the range. Recorded ranges gather under a lock and are
 * condensed when the list grows too long, until take_written hands them over and leaves the list
 * empty. MappedImage owns a shared mapping and points its view at it, so pointers obtained from
 * the view end with unmap.
 */
#include "host/guest_memory.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

uint32_t GuestMemory::real_mode_address(uint16_t segment, uint16_t offset, bool a20) {
    // FFFF:FFFF gives 0xFFFF0 + 0xFFFF = 0x10FFEF; with A20 off the mask keeps 20 bits and leaves
    // 0xFFEF.
    uint32_t lin = uint32_t(segment) * 16 + offset;
    return a20 ? lin : lin & 0xFFFFF;
}

uint32_t GuestMemory::real_mode_address(uint32_t seg_off, bool a20) {
    return real_mode_address(uint16_t(seg_off >> 16), uint16_t(seg_off), a20);
}

void GuestMemory::reset(uint8_t* base, uint32_t size) {
    std::lock_guard<std::mutex> hold(written_lock_);
    base_ = base;
    size_ = size;
    written_.clear();
}

bool GuestMemory::contains(uint32_t addr, std::size_t len) const {
    // The sum is taken in 64 bits: in 32 bits, 0xFFFFFFFF + 2 would wrap to 1 and pass. A zero
    // length is accepted even at addr == size_.
    return base_ != nullptr && uint64_t(addr) + len <= size_;
}

const uint8_t* GuestMemory::span(uint32_t addr, std::size_t len) const {
    return contains(addr, len) ? base_ + addr : nullptr;
}

uint8_t* GuestMemory::writable_span(uint32_t addr, std::size_t len) {
    if (!contains(addr, len))
        return nullptr;
    // The range is recorded before the caller stores anything. Stores made after a later
    // take_written need a note_written of their own.
    note_written(addr, len);
    return base_ + addr;
}

bool GuestMemory::read(uint32_t addr, void* dst, std::size_t len) const {
    const uint8_t* p = span(addr, len);
    if (!p)
        return false;
    std::memcpy(dst, p, len);
    return true;
}

bool GuestMemory::write(uint32_t addr, const void* src, std::size_t len) {
    uint8_t* p = writable_span(addr, len);
    if (!p)
        return false;
    std::memcpy(p, src, len);
    return true;
}

uint8_t* GuestMemory::edds_region(uint32_t phys, uint32_t size) {
    return writable_span(phys, size);
}

namespace {

constexpr size_t WRITTEN_MAX = 256;

// The end is 64 bits wide because a range may end at exactly 4 GB, which does not fit in 32.
uint64_t range_end(const GuestRange& r) { return uint64_t(r.addr) + r.len; }

// Sort and join ranges that touch or overlap.
void join_ranges(std::vector<GuestRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.addr < b.addr; });
    std::vector<GuestRange> merged;
    // After sorting, each range need only be compared with the last merged one: {0,4}, {4,4},
    // {10,2} become {0,8}, {10,2}. The max keeps a range lying inside its predecessor from
    // shortening it.
    for (const auto& r : ranges) {
        if (!merged.empty() && r.addr <= range_end(merged.back()))
            merged.back().len = uint32_t(std::max(range_end(merged.back()), range_end(r)) - merged.back().addr);
        else
            merged.push_back(r);
    }
    ranges.swap(merged);
}

// Keep the list short: join neighbours pairwise (covering the gap between
// them) until it has at most half the limit. Covering more than was
// written only costs translating that code again.
void bound_ranges(std::vector<GuestRange>& ranges, size_t max) {
    join_ranges(ranges);
    // Each pass halves the count, rounding up: with max 128, 257 separate ranges become 129, then
    // 65. One range cannot shrink further, so max must be at least 1 or the loop would not end.
    while (ranges.size() > max) {
        std::vector<GuestRange> joined;
        for (size_t i = 0; i < ranges.size(); i += 2) {
            GuestRange r = ranges[i];
            if (i + 1 < ranges.size())
                r.len = uint32_t(range_end(ranges[i + 1]) - r.addr);
            joined.push_back(r);
        }
        ranges.swap(joined);
    }
}

} // namespace

void GuestMemory::note_written(uint32_t addr, std::size_t len) {
    GuestRange r{addr, uint32_t(len)};
    if (len == uint32_t(len))
        note_written(&r, 1);
}

void GuestMemory::note_written(const GuestRange* ranges, std::size_t n) {
    std::lock_guard<std::mutex> hold(written_lock_);
    for (std::size_t i = 0; i < n; ++i) {
        const GuestRange& r = ranges[i];
        if (r.len == 0 || !contains(r.addr, r.len))
            continue;
        // Most writers touch one place repeatedly: extend the last range cheaply.
        if (!written_.empty()) {
            GuestRange& last = written_.back();
            // With last {100,10}, a range {110,5} extends it to {100,15}. A range that starts
            // before the last one is appended, and join_ranges sorts it out later.
            if (r.addr >= last.addr && r.addr <= range_end(last)) {
                last.len = uint32_t(std::max(range_end(last), range_end(r)) - last.addr);
                continue;
            }
        }
        written_.push_back(r);
        if (written_.size() > WRITTEN_MAX)
            bound_ranges(written_, WRITTEN_MAX / 2);
    }
}

void GuestMemory::merge_ranges(std::vector<GuestRange>& ranges, std::size_t max) {
    bound_ranges(ranges, std::max<std::size_t>(max, 1));
}

std::vector<GuestRange> GuestMemory::take_written() {
    std::vector<GuestRange> all;
    {
        // Only the swap happens under the lock, so writers do not wait for the sorting.
        std::lock_guard<std::mutex> hold(written_lock_);
        all.swap(written_);
    }
    join_ranges(all);
    return all;
}

MappedImage::~MappedImage() { unmap(); }

void MappedImage::unmap() {
    if (addr_)
        munmap(addr_, len_);
    // Clearing the fields makes a second unmap harmless, and the emptied view refuses later
    // accesses instead of reaching unmapped memory.
    addr_ = nullptr;
    len_ = 0;
    at_alias_ = false;
    view_.reset(nullptr, 0);
}

static bool sanitizer_build() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool MappedImage::map(int fd, uint32_t size, std::string& error) {
    unmap();
    struct stat st {};
    if (size == 0) {
        error = "the memory image is empty";
        return false;
    }
    if (fstat(fd, &st) != 0) {
        error = std::string("memory image: ") + std::strerror(errno);
        return false;
    }
    // Touching a mapped page beyond the end of the file raises SIGBUS, so a short file is refused
    // before mapping.
    if (uint64_t(st.st_size) < size) {
        error = "the memory image file is shorter than its size";
        return false;
    }
    void* p = MAP_FAILED;
    if (!sanitizer_build()) {
        p = mmap(reinterpret_cast<void*>(alias_address), size, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (p != MAP_FAILED && p != reinterpret_cast<void*>(alias_address)) {
            munmap(p, size);  // an old kernel that ignores the flag
            p = MAP_FAILED;
        }
    }
    // This is decided before the fallback below, which stores a mapping at some other address in
    // the same p.
    at_alias_ = p != MAP_FAILED;
    if (p == MAP_FAILED)
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map the memory image: ") + std::strerror(errno);
        at_alias_ = false;
        return false;
    }
    addr_ = p;
    len_ = size;
    view_.reset(static_cast<uint8_t*>(p), size);
    return true;
}

} // namespace host
