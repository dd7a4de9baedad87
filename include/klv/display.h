// The display adapters' records as the screen programs read them from
// /dev/vdsp/vdspN, the display device's ioctl codes, and the CMOS block of
// /dev/vcmos. Byte-exact: both sides share this header.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- change bits of a record's first word ----
inline constexpr std::uint32_t VDSP_PAGE_BITS = 0xFFFF;     // 4 KB pages of video memory
inline constexpr std::uint32_t VDSP_REGS_CHANGED = 0x10000;  // registers or cursor
inline constexpr std::uint32_t VDSP_GRAPHICS = 0x20000;      // VGA: the guest chose a graphics mode
inline constexpr std::uint32_t VDSP_VM_WAITS = 0x100000;     // copy only: the VM waits for the server

// The words every adapter record starts with.
struct [[gnu::packed]] vdsp_record_head {
    std::uint32_t changed;      // change bits
    std::uint32_t cookie;       // change-tracking cookie
    std::uint32_t notify_count; // change notifications since tracking restarted
    std::uint32_t dev_index;    // display device index
    std::uint32_t vpistr_word;  // 0: no driver address leaves the driver
    std::uint32_t vm_word;      // 0, as above
};
static_assert(sizeof(vdsp_record_head) == 24);

// MDA and Hercules, 52 bytes.
struct [[gnu::packed]] vmono_record {
    vdsp_record_head head;
    std::uint16_t code_page;    // the copy only
    std::uint8_t unused26[2];
    std::uint8_t mode;          // 0x3B8
    std::uint8_t status;        // 0x3BA
    std::uint8_t config;        // 0x3BF: bit 0 allow graphics, bit 1 page 1
    std::uint8_t unused31;
    std::uint8_t crtc_index;
    std::uint8_t unused33;
    std::uint8_t crtc[18];
};
static_assert(sizeof(vmono_record) == 52);
static_assert(offsetof(vmono_record, code_page) == 24);
static_assert(offsetof(vmono_record, mode) == 28);
static_assert(offsetof(vmono_record, status) == 29);
static_assert(offsetof(vmono_record, config) == 30);
static_assert(offsetof(vmono_record, crtc_index) == 32);
static_assert(offsetof(vmono_record, crtc) == 34);

// CGA, 52 bytes.
struct [[gnu::packed]] vcga_record {
    vdsp_record_head head;
    std::uint16_t code_page;
    std::uint8_t mode;          // 0x3D8
    std::uint8_t status;        // 0x3DA
    std::uint8_t color;         // 0x3D9
    std::uint8_t port_3db;
    std::uint8_t port_3dc;
    std::uint8_t unused31;
    std::uint8_t crtc_index;
    std::uint8_t unused33;
    std::uint8_t crtc[18];
};
static_assert(sizeof(vcga_record) == 52);
static_assert(offsetof(vcga_record, mode) == 26);
static_assert(offsetof(vcga_record, status) == 27);
static_assert(offsetof(vcga_record, color) == 28);
static_assert(offsetof(vcga_record, port_3db) == 29);
static_assert(offsetof(vcga_record, port_3dc) == 30);
static_assert(offsetof(vcga_record, crtc_index) == 32);
static_assert(offsetof(vcga_record, crtc) == 34);

// VGA, 900 bytes.
struct [[gnu::packed]] vvga_record {
    vdsp_record_head head;
    std::uint16_t code_page;
    std::uint8_t unused26[2];
    std::uint8_t in_stat0;      // 0x3C2
    std::uint8_t in_stat1;      // 0x3BA / 0x3DA
    std::uint8_t feature;       // written at 0x3BA / 0x3DA, read at 0x3CA
    std::uint8_t port_3c3;
    std::uint8_t seq_index;
    std::uint8_t seq0;
    std::uint8_t unused34[2];
    std::uint8_t crtc_index;
    std::uint8_t gc_index;
    std::uint8_t gc6_before;    // graphics register 6 before its last write
    std::uint8_t attr_index;
    std::uint8_t attr_flipflop; // 0: the next write to 0x3C0 is an index
    std::uint8_t dac_windex;
    std::uint8_t dac_rindex;
    std::uint8_t dac_state;
    std::uint8_t dac_count;
    std::uint8_t pel_mask;
    std::uint8_t unused46[18];
    std::uint8_t dac[256][3];
    std::uint8_t seq[4];        // registers 1-4
    std::uint8_t misc;
    std::uint8_t crtc[25];
    std::uint8_t attr[20];
    std::uint8_t unused882;
    std::uint8_t gc[9];
    std::uint32_t internal;
    std::uint8_t unused896[4];
};
static_assert(sizeof(vvga_record) == 900);
static_assert(offsetof(vvga_record, in_stat0) == 28);
static_assert(offsetof(vvga_record, seq_index) == 32);
static_assert(offsetof(vvga_record, seq0) == 33);
static_assert(offsetof(vvga_record, crtc_index) == 36);
static_assert(offsetof(vvga_record, attr_flipflop) == 40);
static_assert(offsetof(vvga_record, pel_mask) == 45);
static_assert(offsetof(vvga_record, dac) == 64);
static_assert(offsetof(vvga_record, seq) == 832);
static_assert(offsetof(vvga_record, misc) == 836);
static_assert(offsetof(vvga_record, crtc) == 837);
static_assert(offsetof(vvga_record, attr) == 862);
static_assert(offsetof(vvga_record, gc) == 883);
static_assert(offsetof(vvga_record, internal) == 892);

// ---- display device ioctls (beside DINIT, 0xAF01) ----
inline constexpr std::uint32_t VDSP_WAIT_CHANGE = 0xAF05;
inline constexpr std::uint32_t VDSP_RELEASE_VM = 0xAF06;
inline constexpr std::uint32_t VDSP_TRACK_OFF = 0xAF12;
inline constexpr std::uint32_t VDSP_TRACK_ON = 0xAF13;
inline constexpr std::uint32_t VDSP_GRAPHICS_NOSUSPEND = 0xAF25;
inline constexpr std::uint32_t VDSP_GRAPHICS_SUSPEND = 0xAF26;

// The 20-byte display configuration block a DINIT or 0xAF20 names.
struct [[gnu::packed]] vdsp_config_block {
    std::uint16_t kdtype;
    std::uint16_t disptype;
    std::uint16_t montype;
    std::uint16_t pad6;
    std::uint32_t mcon_id;     // the multi-console identity of a console attachment
    std::uint32_t mcon_data;
    std::uint32_t zero16;
};
static_assert(sizeof(vdsp_config_block) == 20);
static_assert(offsetof(vdsp_config_block, mcon_id) == 8);

// ---- CMOS ----
inline constexpr int CMOS_BYTES = 64;

// The argument of QIOC_GETCMOS and QIOC_SETCMOS, 80 bytes.
struct [[gnu::packed]] cmos_block {
    std::uint8_t unused0[4];
    std::uint32_t task_id;
    std::uint8_t unused8;
    std::uint8_t regs[CMOS_BYTES];
    std::uint8_t unused73[7];
};
static_assert(sizeof(cmos_block) == 80);
static_assert(offsetof(cmos_block, task_id) == 4);
static_assert(offsetof(cmos_block, regs) == 9);
