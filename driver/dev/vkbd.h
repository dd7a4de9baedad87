// The virtual 8042 keyboard controller of a VM (ports 0x60-0x64, IRQ 1) with
// its keyboard, and the keyboard devices /dev/vkbd/vkbdN that bind it to
// what supplies the scan codes: a helper writing them, the STREAMS feed or a
// real keyboard function, with the special-key filter in front of the last two.
#pragma once

#include "klv/devices.h"
#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "driver/dev/vpic.h"
#include "driver/dev/vtimer.h"

#include <cstddef>
#include <cstdint>

// kbd_flags
inline constexpr std::uint32_t KBF_RAISED = 0x2;
inline constexpr std::uint32_t KBF_NOWAIT = 0x4;
inline constexpr std::uint32_t KBF_USED = 0x8;
inline constexpr std::uint32_t KBF_CMDBYTE = 0x10;
inline constexpr std::uint32_t KBF_DATABYTE = 0x20;
inline constexpr std::uint32_t KBF_OUTPORT = 0x40;
inline constexpr std::uint32_t KBF_LATCHED = 0x80;
inline constexpr std::uint32_t KBF_WRITER = 0x100;
inline constexpr std::uint32_t KBF_FILTER = 0x200;
inline constexpr std::uint32_t KBF_LEDBYTE = 0x400;
inline constexpr std::uint32_t KBF_REPLY = 0x1000;
inline constexpr std::uint32_t KBF_SELFTEST = 0x2000;
inline constexpr std::uint32_t KBF_INSERVICE = 0x4000;
inline constexpr std::uint32_t KBF_ID1 = 0x2000000;
inline constexpr std::uint32_t KBF_ID2 = 0x4000000;
inline constexpr std::uint32_t KBF_EXITING = 0x8000000;

// Real-keyboard function codes.
inline constexpr int KPPI_ATTACH = 0;
inline constexpr int KPPI_EXIT = 1;
inline constexpr int KPPI_MAY_ATTACH = 9;
inline constexpr int KPPI_REATTACH = 10;
inline constexpr int KPPI_IOC1C = 11;
inline constexpr int KPPI_IOC1D = 12;
inline constexpr int KPPI_LEDS = 32;
inline constexpr int KPPI_PORTB = 33;
inline constexpr int KPPI_TONE = KBD_REAL_TONE; // 34

// The keyboard configuration block of a DINIT or 0xAF20 (its address is the
// block's word at offset 8).
using kbd_config = kbd_config_block;
static_assert(sizeof(kbd_config) == 32);
static_assert(offsetof(kbd_config, kbd_type) == 2);
static_assert(offsetof(kbd_config, sep_cfg) == 8);
static_assert(offsetof(kbd_config, sep_mask1) == 12);
static_assert(offsetof(kbd_config, sep_mask2) == 16);
static_assert(offsetof(kbd_config, sep_key1) == 20);
static_assert(offsetof(kbd_config, sep_key2) == 21);

// The 0xAF22 record: task id in, the guest's code page out.
struct __attribute__((packed)) kbd_codepage_req {
    std::uint32_t task_id;
    std::uint16_t code_page;
    std::uint16_t pad;
};
static_assert(sizeof(kbd_codepage_req) == 8);

inline constexpr std::uint32_t KBD_NOWAIT_IOC = 0xAF04;
inline constexpr std::uint32_t KBD_IOC1C = 0xAF1C;
inline constexpr std::uint32_t KBD_IOC1D = 0xAF1D;
inline constexpr std::uint32_t KBD_HOTKEY_IOC = 0xAF1E;
inline constexpr std::uint32_t KBD_CODEPAGE_IOC = 0xAF22;
inline constexpr std::uint32_t KBD_TONE_IOC = 0xAF27;

inline constexpr int VKBD_QUEUE_SIZE = 64;

using kbd_ppi_fn = ppi_fn;

struct vkbd_record {
    std::uint8_t kbd_data;
    std::uint8_t kbd_status;
    std::uint8_t kbd_cmd;
    std::uint8_t kbd_inport;
    std::uint8_t kbd_reply;
    std::uint8_t kbd_portb;
    std::uint8_t kbd_leds;
    std::uint32_t kbd_flags; // changed with atomic OR and AND
    std::uint32_t kbd_bound;
    std::uint32_t kbd_index;
    vpistr* kbd_irq;
    vpistr* kbd_vpi;
    // The scan codes waiting for the guest: a ring of VKBD_QUEUE_SIZE + 1
    // bytes (one slot stays free).
    std::uint8_t q_put, q_get;
    std::uint8_t q_buf[VKBD_QUEUE_SIZE + 1];
    std::uint32_t kbd_e0;
    // the special-key filter
    std::uint32_t sep_cfg;
    std::uint32_t sep_mods;
    std::uint32_t sep_state;
    std::uint32_t sep_mask1;
    std::uint32_t sep_mask2;
    std::uint8_t sep_seen;
    std::uint8_t sep_e0;
    std::uint8_t sep_key1;
    std::uint8_t sep_key2;
    void* hot_owner;
    std::uint32_t hot_mods;
    std::uint8_t hot_key;
    std::uint8_t kbd_type;
    vm_hooks* vm;
    std::uint32_t hot_on;
    // The real keyboard function (null: the virtual one) and its data, the
    // configuration block handed to it, and counter 2 of the timer.
    kbd_ppi_fn ppi_func;
    std::uint32_t ppi_data;
    kbd_config config;
    speaker_port speaker; // speaker.tone is kbd_tone
};

// Device entry flags.
inline constexpr std::uint32_t KDEV_FEED = 0x2;
inline constexpr std::uint32_t KDEV_BACKED_UP = 0x4;
inline constexpr std::uint32_t KDEV_OPEN = 0x20000;
inline constexpr std::uint32_t KDEV_BOUND = 0x40000;

struct vkbd_dev {
    std::uint32_t flags;
    void* feed;          // the read queue of the attached STREAMS feed
    vkbd_record* record;
    std::uint32_t spare;
};

extern int _M_vkbd_queuesize;
extern std::uint32_t _M_vkbd_dbg_mask;
extern std::uint32_t _M_vkbd_dbg_okcount;
extern std::uint32_t _M_vkbd_dbg_lastchars;
extern std::uint32_t _M_vkbd_dbg_dropcount;
extern std::uint32_t _M_vkbd_dbg_putelmfail;
extern int _M_vkbd_dbg_qfree_low;
// Sessions: the size of the device table.
extern int _M_vkbd_devices;

// ---- the controller ----
vkbd_record* _M_getvkbd(vm_hooks* vm);
int _M_virkbd(vpi_request* req, vm_regs* frame);
int _M_vkbdintr(vkbd_record* k, std::uint8_t code);
void _M_vkbd_reply(vkbd_record* k, std::uint8_t byte, bool interrupt);
int _M_eoi_kbd(v8259* ctl, void* record, int reason, std::uint32_t value);
void _M_set_kb_sys_flag(vpistr* kbd_vpi);
void _M_vkbdexfunc(vm_hooks* vm, void* record);
void _M_handlecmd(vkbd_record* k);
void _M_patch_keyboard(vm_hooks* vm);
int _M_bytes_free(vkbd_record* k);
int vkbd_queued(const vkbd_record* k);
// Room in the queue for the next byte a producer holds: the bytes free,
// less one while an 0xE0 waits for the byte it prefixes.
int vkbd_room(vkbd_record* k);
// _M_vkbdintr for a caller that holds the keyboard lock.
int vkbd_queue_locked(vkbd_record* k, std::uint8_t code);

// The STREAMS feed's refill when the controller's queue runs empty (set by
// the feed; entered with the keyboard lock dropped).
extern void (*_M_skbdsrv_hook)(int index);

// ---- the devices ----
void _M_vkbdinit();
void _M_vkbd_fini();
int _M_openVirtKbd(int index);
int _M_closeVirtKbd(int index);
int _M_ioctlVirtKbd(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                    std::uint64_t arg, int index, std::int64_t* rval);
// Writes the caller's bytes as scan codes: 0 or an errno, with *done the
// bytes taken either way.
int _M_writeVirtKbd(int index, user_memory& mem, std::uint64_t addr, std::uint64_t len, std::uint64_t* done);
void _M_vkbd_vpiexit(vm_hooks* vm);
int _M_vkbd_physintr(vkbd_record* k, int reason, std::uint8_t code);
// The filter: 1 swallowed, 0 the caller queues the byte.
int _M_vkbd_sep(vkbd_record* k, std::uint8_t code, bool hot_allowed);
void _M_vkbd_break_shifts(vkbd_record* k, std::uint32_t mods);
int _M_virtual_kb_ppi(vkbd_record* k, int code);

// The device entry's record with the VM held (vm->release() when done), or
// null; the feed uses it.
vkbd_record* vkbd_hold_record(int index);
// Atomic changes of a device entry's flags and its feed queue: the entry's
// flags before the change, or 0 for a bad index.
std::uint32_t vkbd_dev_flags(int index, std::uint32_t set, std::uint32_t clear);
void* vkbd_dev_feed(int index);
void vkbd_dev_set_feed(int index, void* feed);
// What a VM's exit sends up the attached feed (set by the feed).
extern void (*_M_vkbd_hangup_hook)(void* feed);
