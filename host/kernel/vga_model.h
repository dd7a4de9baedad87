// The machine's display adapter and speaker as models on the port bus: what a
// VM holding the real console reaches, and what the driver's display save and
// load program. Nothing here touches this machine's own hardware.
//
// The VGA: sequencer (reset, clocking mode, map mask, memory mode),
// miscellaneous output, CRTC at 0x3B4/0x3D4 by the miscellaneous output's
// colour bit with its write protect, attribute controller with its
// index/data flip-flop (reset by a read of input status 1), graphics
// controller, DAC with its read and write counters, and four 64 KB planes
// reached through the 0xA0000-0xBFFFF window as the registers decide (memory
// map, map mask, read map, odd/even, chain 4, write modes 0-3, latches).
#pragma once

#include "driver/dev/io_monitor.h"
#include "host/kernel/machine_ports.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// The real screen memory as the driver reaches it: offsets from 0xA0000, each
// byte through the adapter's plane logic. False when the range is past the
// 128 KB window.
class real_screen_memory {
public:
    virtual ~real_screen_memory() = default;
    virtual bool read(std::uint32_t offset, void* dst, std::size_t len) = 0;
    virtual bool write(std::uint32_t offset, const void* src, std::size_t len) = 0;
};

inline constexpr std::uint32_t VGA_WINDOW = 0x20000;
inline constexpr std::uint32_t VGA_PLANE = 0x10000;

// Every register and plane of the adapter, for tests and comparisons.
struct vga_state {
    std::uint8_t seq_index, seq[5];
    std::uint8_t misc;
    std::uint8_t crtc_index, crtc[25];
    std::uint8_t attr_index, attr[21], attr_flipflop;
    std::uint8_t gc_index, gc[9];
    std::uint8_t pel_mask, dac_read, dac_write, dac_count, dac_mode;
    std::uint8_t dac[256][3];
    std::uint8_t feature;
    std::uint8_t planes[4][VGA_PLANE];
};

class vga_model final : public port_model, public real_screen_memory {
public:
    vga_model();
    ~vga_model() override;
    vga_model(const vga_model&) = delete;
    vga_model& operator=(const vga_model&) = delete;
    // The adapter after power-on: 80x25 colour text.
    void reset();
    std::uint32_t in(std::uint32_t port, std::uint32_t size) override;
    void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) override;
    bool read(std::uint32_t offset, void* dst, std::size_t len) override;
    bool write(std::uint32_t offset, const void* src, std::size_t len) override;

    void snapshot(vga_state* out);
    // Changes of the dot clock (miscellaneous output clock bits, clocking
    // mode dot-clock bits) made while the sequencer ran: a real adapter may
    // lose its memory then.
    unsigned clock_changes_running();
    // The display is enabled (attribute index bit 0x20) and the screen on.
    bool display_on();

    // The screen memory a guest holding the screen stores into directly: the
    // 128 KB window as plain bytes in mappable kernel memory (device memory,
    // so a CPU back end can show it). A page is loaded from the planes when it
    // is first mapped; the bytes a guest changed there go through the plane
    // logic when the driver reads, writes or snapshots the screen, and when
    // the page's last mapping goes. nullptr: no such memory.
    std::uint8_t* window() const { return window_; }
    // Pages [offset, offset + pages * 4096) of the window are mapped into a
    // guest (counted); false for a range outside the window or no memory.
    bool map_window(std::uint32_t offset, std::uint32_t pages);
    void unmap_window(std::uint32_t offset, std::uint32_t pages);
    // Pages of the window now mapped somewhere.
    unsigned window_pages_mapped();

private:
    static constexpr std::uint32_t WIN_PAGES = VGA_WINDOW / 4096;
    void load_page(std::uint32_t page);
    void fold_page(std::uint32_t page);
    void fold_range(std::uint32_t offset, std::size_t len);

    std::uint8_t cpu_read(std::uint32_t offset);
    void cpu_write(std::uint32_t offset, std::uint8_t v);
    bool in_reset() const { return (s_.seq[0] & 3) != 3; }
    std::uint32_t crtc_base() const { return (s_.misc & 1) ? 0x3D0 : 0x3B0; }

    std::mutex mtx_;
    vga_state s_{};
    std::uint8_t latch_[4] = {};
    std::uint8_t dac_stage_[3] = {};
    unsigned clock_changes_ = 0;
    bool retrace_ = false;
    std::uint8_t* window_ = nullptr;
    std::uint8_t shadow_[VGA_WINDOW] = {};  // what the planes gave, or the last bytes taken in
    std::uint16_t mapped_[WIN_PAGES] = {};
};

// The speaker: port 0x61 (bits 0-1 gate and data) and counter 2 of the timer
// (0x42 with its control word at 0x43, low byte then high byte).
class speaker_model final : public port_model {
public:
    std::uint32_t in(std::uint32_t port, std::uint32_t size) override;
    void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) override;
    std::uint8_t portb();
    std::uint16_t divisor();
    unsigned control_writes();

private:
    std::mutex mtx_;
    std::uint8_t portb_ = 0;
    std::uint16_t divisor_ = 0;
    std::uint8_t pending_low_ = 0;
    bool high_next_ = false;
    std::uint8_t mode_ = 0;
    unsigned control_writes_ = 0;
};

// The models of this klvd, attached to machine_ports().
vga_model& host_vga();
speaker_model& host_speaker();
