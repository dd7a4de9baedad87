// The virtual display adapters of a VM (MDA, Hercules, CGA, VGA): the host
// side of an adapter, what the adapters need of the display device, and the
// entry points of each kind (vmono.cpp, vcga.cpp, vvga.cpp).
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "klv/display.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// One adapter: its record (the screen programs' format) and what stays in
// the driver. Carved from the VM arena.
struct vdsp_adapter {
    std::uint32_t kind = 0;        // VPI_KIND_MDA, _HERCULES, _CGA, _VGA
    vm_hooks* vm = nullptr;
    vpistr* dev = nullptr;
    int index = -1;                // display device index
    void* record = nullptr;        // vmono_record, vcga_record or vvga_record
    std::uint32_t record_size = 0;
    std::uint32_t base = 0;        // screen address
    std::uint32_t font_save = 0;   // image offset of the 8 KB font save area, 0 none
    ppistruct ppi{};               // the real display function, when attached
    std::atomic<bool> shut{false}; // the exit has run
};

// What the adapters call in the display device (set by it; unset: nothing).
struct vdsp_link {
    // Reports an access to the real display function: code 18 write (port,
    // byte), 19 read (port), 20 cursor moved, 1 exit.
    void (*report)(vdsp_adapter* a, int code, std::uint32_t port, std::uint32_t value);
    // A graphics mode suspends the VM: display tracking on and not 0xAF25.
    bool (*graphics_suspends)(vm_hooks* vm);
    void (*suspend)(vm_hooks* vm);
    // The adapter's exit: the display of the VM shuts down.
    void (*shutdown)(vm_hooks* vm, int index);
};
extern vdsp_link _M_vdsp_link;

// The words of the record's head by index; the VM's thread, the timers and
// the reader change them at once.
enum : int { VDSP_W_CHANGED = 0, VDSP_W_COOKIE = 1, VDSP_W_COUNT = 2, VDSP_W_INDEX = 3 };
static_assert(offsetof(vdsp_record_head, cookie) == 4 * VDSP_W_COOKIE);
static_assert(offsetof(vdsp_record_head, notify_count) == 4 * VDSP_W_COUNT);
static_assert(offsetof(vdsp_record_head, dev_index) == 4 * VDSP_W_INDEX);
inline std::atomic_ref<std::uint32_t> vdsp_word(const vdsp_adapter* a, int word)
{
    return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(a->record)[word]);
}
inline std::atomic_ref<std::uint32_t> vdsp_changed(const vdsp_adapter* a) { return vdsp_word(a, VDSP_W_CHANGED); }
inline void vdsp_set_changed(vdsp_adapter* a, std::uint32_t bits) { vdsp_changed(a).fetch_or(bits); }

// Allocation and presets; null when the arena is exhausted. The adapter's
// vpistr (type word, handler) comes with it.
vdsp_adapter* _M_getvmono(vm_hooks* vm, bool hercules);
vdsp_adapter* _M_getvcga(vm_hooks* vm);
vdsp_adapter* _M_getvvga(vm_hooks* vm);

// An adapter of `kind` with a zeroed record, its vpistr carrying the type
// word and the handler.
vdsp_adapter* vdsp_new_adapter(vm_hooks* vm, std::uint32_t kind, std::uint32_t record_size, vpi_handler handler,
                               std::uint32_t base);

// Port handlers (vpistr::state is the adapter).
int _M_virmono(vpi_request* req, vm_regs* frame);
int _M_vircga(vpi_request* req, vm_regs* frame);
int _M_virvga(vpi_request* req, vm_regs* frame);

// Cursor hooks: CRTC 14/15 := position, change bit 16, report 20. The
// adapter's CRTC index port, or 0 without an adapter.
int _M_virmonocur(vdsp_adapter* a, int position);
int _M_vircgacur(vdsp_adapter* a, int position);
int _M_virvgacur(vdsp_adapter* a, int position);

// The guest-memory moves of the VGA memory map changes: 8 KB of font between
// the guest's 0xA0000 and the font save area (direction 1: into the save
// area; other: back), and 32 KB of text from 0xB8000 to 0xA0000 in 1 KB
// pieces. 0, or 1 when a copy fails.
int _M_font_move(vdsp_adapter* a, int direction);
int _M_scrcopy_text(vdsp_adapter* a);
// The font save area of the VM's memory image (its offset); 0 without a VM.
int _M_font_save_init(vdsp_adapter* a, std::uint32_t image_offset);

// EGA colour c (0-63, rgbRGB) as a 6-bit DAC triple: 0x2A for each primary
// bit, 0x15 for each secondary one.
inline void ega_dac_colour(int c, std::uint8_t out[3])
{
    out[0] = static_cast<std::uint8_t>(42 * ((c >> 2) & 1) + 21 * ((c >> 5) & 1));
    out[1] = static_cast<std::uint8_t>(42 * ((c >> 1) & 1) + 21 * ((c >> 4) & 1));
    out[2] = static_cast<std::uint8_t>(42 * (c & 1) + 21 * ((c >> 3) & 1));
}

// Pages of the adapter's screen the change bits cover (MDA 1, Hercules 8 or
// 16 with page 1, CGA 4, VGA 16), and the live change bits a read clears.
int vdsp_pages(const vdsp_adapter* a);
std::uint32_t vdsp_clear_mask(const vdsp_adapter* a);

// Shared by the port handlers: the request's adapter, or null when the
// request is answered already (the exit; without a record a read gives 0).
vdsp_adapter* vdsp_request_adapter(vpi_request* req);
// The cursor hooks' common part: CRTC 14/15 of `crtc` := position, change
// bit 16, report 20; answers `port`.
int vdsp_cursor_moved(vdsp_adapter* a, std::uint8_t* crtc, int position, int port);
// Shared by the port handlers: the exit (report 1, then the display's
// shutdown, once for all of the adapter's ranges).
void vdsp_adapter_exit(vdsp_adapter* a);
inline void vdsp_report(vdsp_adapter* a, int code, std::uint32_t port, std::uint32_t value)
{
    if (_M_vdsp_link.report != nullptr)
        _M_vdsp_link.report(a, code, port, value);
}
