// Console pass-through: a VM owning the real keyboard, mouse and display of a
// console channel. The host's console driver asks through hook 9 for the
// ppistruct of its channel; the virtual devices attach with it and then call
// the per-device command functions here. Real input reaches the VM through
// callbacks the console driver is handed in M_PROTO messages, directly while
// the VM's PPI queue is empty and through the queue otherwise. The display
// commands (save, load, port writes) are in kdvga.cpp.
#pragma once

#include "driver/dev/io_monitor.h"
#include "host/kernel/streams.h"

#include <atomic>
#include <cstdint>

struct vm86p;
class real_screen_memory;

// ---- the console driver's side ----

// Hook 9's argument: the console's I_STR message on its queue. `answered`
// is set when the driver replied (qreply on `queue`).
struct kdppi_hook_args {
    queue_t* queue;
    mblk_t* message;
    iocblk* ioc;
    std::uint32_t channel;
    int answered;
};
void _M_kdppi_ioctl(void* args);

inline constexpr std::uint32_t KDPPI_GETPPIFUNC = 0xAF0A, KDPPI_GETKBPPIFUNC = 0xAF0B, KDPPI_GETPPIFUNC2 = 0xAF0C,
                               KDPPI_HOTKEY = 0xAF1E;

// A console channel of the host's console driver: its handle is the
// ppistruct's data word. Messages to the console go putnext on `queue`.
// 0 when the table is full.
std::uint32_t kd_channel_register(queue_t* queue);
void kd_channel_unregister(std::uint32_t channel);

// The two message blocks the console driver receives (M_PROTO, then M_DATA).
struct __attribute__((packed)) kd_msg_head {
    std::uint32_t kind;      // 2
    std::uint32_t unused4;
    std::uint32_t tag;       // 0x00434852
    char name[4];            // "683M" attach or change, "M683" release
    std::uint32_t unused16[2];
};
static_assert(sizeof(kd_msg_head) == 24);
struct __attribute__((packed)) kd_msg_callbacks {
    std::uint32_t kbd_callback;  // 0: keyboard input stays with the console
    std::uint32_t mouse_callback;
    std::uint32_t record;
};
static_assert(sizeof(kd_msg_callbacks) == 12);
inline constexpr std::uint32_t KD_MSG_TAG = 0x00434852;
// The callbacks by handle (never function addresses).
inline constexpr std::uint32_t KD_CB_KBD = 1, KD_CB_MOUSE = 2;

// What the console driver does with a message's callbacks: calls one with the
// record of the same message. A scan code for the keyboard callback, the
// packet {kind, buttons, dx, dy} as a little-endian word for the mouse's.
// false for an unknown callback or a record no longer attached.
bool kd_console_callback(std::uint32_t callback, std::uint32_t value, std::uint32_t record);
// The console driver's flag 1: the VM holds the screen.
void kd_console_hold_screen(std::uint32_t record, bool held);
// The record's flags (MCON_*), 0 for a record no longer attached.
std::uint16_t kd_console_record_flags(std::uint32_t record);

// ---- the channel record ----

inline constexpr std::uint16_t MCON_SCREEN = 0x1, MCON_MONITOR = 0x4, MCON_MOUSE = 0x8, MCON_KBD = 0x10;

struct ch_mcon {
    vm86p* vm;
    std::uint32_t channel;
    queue_t* queue;
    vpistr* display;
    vpistr* keyboard;
    vpistr* mouse;
    std::uint32_t mouse_callback, kbd_callback;
    std::uint32_t disp_type;
    std::uint16_t flags; // atomic access
    std::uint16_t crtc_base;
    real_screen_memory* screen;
    std::uint32_t guest_addr, pages, offset;
    std::uint32_t cons_index, cons_arg;
    ch_mcon* next;
    const std::uint8_t* fonts[5];
    std::uint8_t mouse_buttons;
    std::int32_t mouse_dx, mouse_dy;
    std::uint32_t handle; // the record word of the messages
    std::uint8_t in_chain;
    std::uint32_t busy; // callbacks running on it
    void* vga;          // the display's saved state (kdvga.cpp)
};

inline std::uint16_t mcon_flags(const ch_mcon* r)
{
    return std::atomic_ref<std::uint16_t>(const_cast<ch_mcon*>(r)->flags).load();
}

// ---- the physical-device functions ----

// `ppi_func` of the console (registered as a ppi handle): 9 may attach, 0 or
// 10 attach, other commands go to the attached device's command function.
int _M_kd_ppi(std::uint32_t channel, int command, vpistr* vpi, const void* arg);
std::uint32_t kd_ppi_handle();
int _M_kd_kbd_ppi(ch_mcon* r, int command, vpistr* vpi, std::uint32_t value);
int _M_kd_mse_ppi(ch_mcon* r, int command);
int _M_kd_ppi_exit(ch_mcon* r);
// Sends the message of `bits` (1 keyboard on, 2 off, 4 mouse on, 8 off, 10
// release): 1, or 0 when memory is short or the channel has no queue.
int _M_klvputmsg(ch_mcon* r, int bits);
// The record a vpistr is attached to, or null.
ch_mcon* kd_record_of(vpistr* vpi);

// ---- input ----

extern int _M_force_ppiintq;
extern std::atomic<std::uint32_t> _M_kbd_vpi_toss, _M_kbd_alloc_toss, _M_mse_vpi_toss, _M_mse_alloc_toss;
// The PPI queue's bound: past it input is dropped and counted as an
// allocation toss.
inline constexpr int KD_PPIQ_CAP = 256;
void _M_mpkd_ppi_kbdint(std::uint8_t scan, ch_mcon* r);
void _M_mpkd_ppi_mseint(const std::uint8_t packet[4], ch_mcon* r);
// The return-to-guest path's queue run (irbits 0x200), and the VM exit's.
void _M_run_ppi_queue(vm86p* vm);
void _M_ppiintq_free(vm86p* vm);
int kd_ppiq_length(vm86p* vm);
// The VM's exit: every record of the VM is released (the callbacks withdrawn)
// before its records go.
void _M_kd_vm_exit(vm86p* vm);

// ---- screen ----

// The machine's screen memory (klvd's VGA model); null: none.
extern real_screen_memory* _M_real_screen;
// Maps the real screen over guest pages in the VM's own thread (set by the
// CPU host when it can; null: the pages stay the image's and the screen is
// kept up to date from them at detach).
extern bool (*klv_screen_map)(vm86p* vm, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t pages);
extern void (*klv_screen_unmap)(vm86p* vm, std::uint32_t guest, std::uint32_t pages);
int _M_attachscr(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages);
int _M_detachscr(ch_mcon* r);
void _M_map_screen(vm86p* vm);
void _M_unmap_screen(vm86p* vm);
// 0, or 3 when a copy failed.
int _M_scr_save(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages);
int _M_scr_restore(ch_mcon* r, std::uint32_t guest, std::uint32_t offset, std::uint32_t pages);
bool _M_scr_copy(vm86p* vm, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t pages, bool to_guest);
// `len` bytes between guest memory and the record's screen (its adapter's
// plane logic applies): false when either side refuses.
bool kd_screen_copy(ch_mcon* r, std::uint32_t guest, std::uint32_t screen_off, std::uint32_t len, bool to_guest);

// The host's display fonts (tools/fontgen, generated at build time): 8x8,
// 8x14, 8x14 fix-ups, 8x16, 8x16 fix-ups; null without them.
extern const std::uint8_t* const kelvo_host_fonts[5];

// ---- speaker and other adapters ----

void _M_speaker_ctl(ch_mcon* r, int on);
void _M_speaker_freq(ch_mcon* r, std::uint32_t divisor);
void _M_asgnspkr(ch_mcon* r, int on);
using cons_info_fn = std::intptr_t (*)(int what, std::uint32_t argument);
int _M_mdhi_cons_info(int kind, cons_info_fn fn);
std::intptr_t _M_console_getinfo(int what, int index, std::uint32_t argument);
void kd_console_info_reset(); // tests and unload

// ---- the display (kdvga.cpp) ----
int _M_kd_vga_ppi(ch_mcon* r, int command, vpistr* vpi, std::uint32_t port, std::uint32_t value);
// The display's save areas: 0 without a VM or memory.
int _M_vga_init(ch_mcon* r, vpistr* vpi);
void kd_vga_free(ch_mcon* r);
// The driver's start: the console's ppi handle and the display registry.
void _M_kdcons_init();
