// The session's memory image: one file holding all memory of the VM, its
// layout record for the driver, the server's view of it and the low-memory
// flag words.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The layout handed to the driver with call 48 (map_memimg).
struct [[gnu::packed]] memimg_layout {
    std::uint32_t image_fd;                 // descriptor of the open image file
    std::uint32_t driver_fd;                // descriptor of the session node
    std::uint32_t memimg_size;              // DOS memory in bytes, from file offset 0
    std::uint32_t reserved;                 // never written
    std::uint32_t mem_emssize;              // EMS memory in bytes
    std::uint32_t memimg_emsoffset;         // = memimg_size
    std::uint32_t ems_window_size;          // 0x4000 with EMS, else 0
    std::uint32_t ems_window_offset;        // emsoffset + emssize
    std::uint32_t memimg_videosize;         // video memory beyond the first 128 KB
    std::uint32_t memimg_videooffset;       // 0xFFFFFFFF without it
    std::uint32_t memimg_winbufsize;        // X window buffer, in KB
    std::uint32_t memimg_winbufoffset;
    std::uint32_t memimg_font_save_size;    // 0x2000
    std::uint32_t memimg_font_save_offset;
    std::uint32_t memimg_bogus_area_size;   // 0x1000, the spare page
    std::uint32_t memimg_bogus_area_offset;
    std::uint32_t wphysmapsize;             // total size of the file
};
static_assert(sizeof(memimg_layout) == 68);
static_assert(offsetof(memimg_layout, memimg_size) == 8);
static_assert(offsetof(memimg_layout, mem_emssize) == 16);
static_assert(offsetof(memimg_layout, memimg_videosize) == 32);
static_assert(offsetof(memimg_layout, memimg_winbufsize) == 40);
static_assert(offsetof(memimg_layout, memimg_font_save_size) == 48);
static_assert(offsetof(memimg_layout, memimg_bogus_area_offset) == 60);
static_assert(offsetof(memimg_layout, wphysmapsize) == 64);

// Where the whole image is mapped when that address is free.
constexpr std::uintptr_t MEMIMG_FIXED_BASE = 0xB1000000;

// Flag words in the guest's low memory (guest linear addresses).
enum : std::uint32_t {
    VMF_HD0_PRESENT = 0x48F,   // byte, bit 0
    VMF_BOOT_HEADER = 0x4A2,   // u32 far pointer to the DOS image's boot header
    VMF_FLOPPY_SWAP = 0x4D0,   // byte, bit 0: real drives A and B swapped
    VMF_SHARED_DRIVE = 0x4D1,  // byte: letter of the shared DOS drive
    VMF_FLAGS = 0x4E0,         // u16 flag word
    VMF_WIN_FLAGS = 0x4EA,     // byte: bit 3 Windows has run, bit 6 DXS running
};
enum : std::uint16_t {
    VMF_SLOW_CLOCK = 0x0002, VMF_DEVS_INIT = 0x0004, VMF_IDLE_CLI = 0x0008, VMF_BOOT_DEVICE = 0x1000,
    VMF_INT13_FLOPPY = 0x3000, VMF_HD0_EMULATED = 0x4000, VMF_RESCHEDULE = 0x8000,
};
enum : std::uint8_t { VMF_WIN_HAS_RUN = 0x08, DXSFSD_RUNNING = 0x40 };

// A bounds-checked view of guest memory: every access names a guest address
// and a length, and anything reaching outside [0, size) is refused.
class memimg_view {
public:
    memimg_view() = default;
    memimg_view(std::uint8_t* base, std::uint64_t size) : base_(base), size_(size) {}

    std::uint8_t* base() const { return base_; }
    std::uint64_t size() const { return size_; }
    bool contains(std::uint64_t addr, std::uint64_t len) const
    {
        return base_ && addr <= size_ && len <= size_ - addr;
    }
    // The host address of [addr, addr + len), or nullptr when outside.
    std::uint8_t* span(std::uint64_t addr, std::uint64_t len) const
    {
        return contains(addr, len) ? base_ + addr : nullptr;
    }
    bool write(std::uint64_t addr, const void* src, std::uint64_t len) const
    {
        std::uint8_t* p = span(addr, len);
        if (p && len)
            std::memcpy(p, src, len);
        return p != nullptr;
    }
    bool read(std::uint64_t addr, void* dst, std::uint64_t len) const
    {
        const std::uint8_t* p = span(addr, len);
        if (p && len)
            std::memcpy(dst, p, len);
        return p != nullptr;
    }
    bool fill(std::uint64_t addr, int byte, std::uint64_t len) const
    {
        std::uint8_t* p = span(addr, len);
        if (p && len)
            std::memset(p, byte, len);
        return p != nullptr;
    }
    template <typename T>
    bool put(std::uint64_t addr, T v) const { return write(addr, &v, sizeof v); }
    template <typename T>
    bool get(std::uint64_t addr, T* v) const { return read(addr, v, sizeof *v); }

    // Real-mode segment:offset to a linear address (no wrap at 1 MB).
    static std::uint32_t linear(std::uint16_t seg, std::uint16_t off)
    {
        return static_cast<std::uint32_t>(seg) * 16 + off;
    }
    bool write_real(std::uint16_t seg, std::uint16_t off, const void* src, std::uint64_t len) const
    {
        return write(linear(seg, off), src, len);
    }
    bool read_real(std::uint16_t seg, std::uint16_t off, void* dst, std::uint64_t len) const
    {
        return read(linear(seg, off), dst, len);
    }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
};

// The guest memory the launcher loads into: the DOS part of the image
// (guest linear address = offset). Tests install a buffer of their own.
const memimg_view& guest_memory();
void set_guest_memory(const memimg_view& view);

// What the layout is computed from.
struct memimg_params {
    std::uint32_t dos_mem_kb;     // DOS memory size in KB
    std::uint32_t ems_mb;         // EMS size in MB, 0 without EMS
    std::uint32_t video_save;     // the screen type's save length
    std::uint32_t winbuf_kb;      // X window buffer in KB
};
// Fills every field but the two descriptors, in field order.
void memimg_compute_layout(const memimg_params& p, memimg_layout* layout);
// The X window buffer in KB: 0 below 2048 KB of DOS memory or without an X
// display mode, else KELVO_DISPLAY_BUF_SIZE (0 or unset: 128) rounded up to 64.
std::uint32_t memimg_winbuf_kb(std::uint32_t dos_mem_kb, bool x_display);
// The save length of a screen type: 0x40000 for VGA, 0x20000 otherwise.
std::uint32_t memimg_video_save(char screen_type);

// Process state of the image.
extern std::uint32_t wphysmapsize;
extern std::uintptr_t vm_mem_base;   // where the server sees the whole image

// Creates, sizes, maps and (unless KELVO_MEMIMG_UNLINK is "off") unlinks the
// image in `dir`, filling the layout; fatal on every failure. The guest view
// is set to the DOS part of the mapping.
void create_memimg(memimg_layout* layout, const memimg_params& params, const char* dir);
// Driver call 48 with the layout (the image descriptor travels with it),
// then call 36. Failures are traced only.
void map_images(memimg_layout* layout);
// Invalidates the server's view and closes the image descriptor.
void cleanup_memimg(memimg_layout* layout);
// Empty: the place to act before the console screen is taken over.
inline void memimg_start_hook() {}
// The image's path while the launcher knows it (empty once unlinked).
const char* memimg_path();

// Maps `path` privately at `address` (never over an existing mapping) and
// zero pages after it up to `total`; 0, or -2..-5 when not fatal.
int map_file_fixed(const char* path, std::uintptr_t address, std::size_t length, std::size_t total, int fatal);
[[noreturn]] void mmap_fail(int err, const char* path);

// Address-space limit: raised to `want`, never lowered. Returns setrlimit's result.
int raise_vm_limit(unsigned long want);
