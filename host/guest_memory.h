// The one way code reaches guest memory: a bounds-checked view of the memory
// image (base, size) that takes real-mode, linear and EDDS region addresses,
// refuses every access that leaves the image, and records the ranges written
// so that whoever runs the guest can drop code translated from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace host {

struct GuestRange {
    uint32_t addr = 0;
    uint32_t len = 0;
    bool operator==(const GuestRange&) const = default;
};

class GuestMemory {
public:
    GuestMemory() = default;
    GuestMemory(uint8_t* base, uint32_t size) : base_(base), size_(size) {}
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    // Point the view at another image (or at none); forgets recorded writes.
    void reset(uint8_t* base, uint32_t size);

    uint8_t* base() const { return base_; }
    uint32_t size() const { return size_; }

    // Linear address of a real-mode segment:offset, wrapping at 1 MB as with
    // A20 off; with A20 on it may reach up to 0x10FFEF.
    static uint32_t real_mode_address(uint16_t segment, uint16_t offset, bool a20 = false);
    // The same from the packed form: segment in the upper 16 bits.
    static uint32_t real_mode_address(uint32_t seg_off, bool a20 = false);

    // True when [addr, addr + len) lies inside the image.
    bool contains(uint32_t addr, std::size_t len) const;

    // Host pointer to [addr, addr + len), or nullptr when any of it is outside.
    // The writable form records the range as written.
    const uint8_t* span(uint32_t addr, std::size_t len) const;
    uint8_t* writable_span(uint32_t addr, std::size_t len);

    bool read(uint32_t addr, void* dst, std::size_t len) const;
    bool write(uint32_t addr, const void* src, std::size_t len);

    bool read_u8(uint32_t addr, uint8_t& v) const { return read(addr, &v, 1); }
    bool read_u16(uint32_t addr, uint16_t& v) const { return read(addr, &v, 2); }
    bool read_u32(uint32_t addr, uint32_t& v) const { return read(addr, &v, 4); }
    bool write_u8(uint32_t addr, uint8_t v) { return write(addr, &v, 1); }
    bool write_u16(uint32_t addr, uint16_t v) { return write(addr, &v, 2); }
    bool write_u32(uint32_t addr, uint32_t v) { return write(addr, &v, 4); }

    // A region of an EDDS list: a guest physical address and a size.
    uint8_t* edds_region(uint32_t phys, uint32_t size);

    // Note a write made through a span obtained earlier.
    void note_written(uint32_t addr, std::size_t len);
    // The same for `n` ranges at once (one transfer into scattered regions).
    void note_written(const GuestRange* ranges, std::size_t n);
    // The ranges written since the last call, sorted and merged.
    std::vector<GuestRange> take_written();
    // Sort and join `ranges` into at most `max` ranges covering them all.
    static void merge_ranges(std::vector<GuestRange>& ranges, std::size_t max);

private:
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
    std::mutex written_lock_;
    std::vector<GuestRange> written_;
};

// The whole memory image mapped shared, at 0xB1000000 when that address is
// free (never in sanitizer builds), elsewhere otherwise.
class MappedImage {
public:
    MappedImage() = default;
    ~MappedImage();
    MappedImage(const MappedImage&) = delete;
    MappedImage& operator=(const MappedImage&) = delete;

    // Maps `size` bytes of `fd`; false with `error` set when that fails.
    bool map(int fd, uint32_t size, std::string& error);
    void unmap();
    GuestMemory& view() { return view_; }
    bool at_alias() const { return at_alias_; }

    static constexpr uintptr_t alias_address = 0xB1000000;

private:
    void* addr_ = nullptr;
    std::size_t len_ = 0;
    bool at_alias_ = false;
    GuestMemory view_;
};

} // namespace host
