// The device ioctls as both sides of the device nodes see them: the DINIT
// block and its flags, the real-device part, the DEVINFO record and the
// ioctl codes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t PPI_MAGIC = 0xFEFEEFEF;

struct __attribute__((packed)) ppistruct {
    std::uint32_t ppi_magic; // PPI_MAGIC: a real device follows; 0: none
    std::uint32_t ppi_func;  // the real device's function (a handle the host validates)
    std::uint32_t ppi_data;  // its data (the host channel)
};
static_assert(sizeof(ppistruct) == 12);

struct __attribute__((packed)) dinit_block {
    std::uint32_t task_id;
    std::uint32_t flags;
    std::uint32_t config_addr; // user address of the device's configuration block, 0 none
    std::uint32_t reserved;
    ppistruct ppi;
};
static_assert(sizeof(dinit_block) == 28);
static_assert(offsetof(dinit_block, task_id) == 0);
static_assert(offsetof(dinit_block, flags) == 4);
static_assert(offsetof(dinit_block, config_addr) == 8);
static_assert(offsetof(dinit_block, reserved) == 12);
static_assert(offsetof(dinit_block, ppi) == 16);

// The resource record whose address a /dev/vgic DINIT carries (-1 is none):
// the virtual port range with the physical side's offset, the virtual and
// physical interrupt, the memory range with its offset, the DMA channels.
struct vgic_resource {
    std::int32_t port_lo, port_hi, port_off;
    std::int32_t v_intr, p_intr;
    std::int32_t mem_lo, mem_hi, mem_off;
    std::int32_t vdma, pdma;
    std::int32_t reserved;
};
static_assert(sizeof(vgic_resource) == 44);

struct __attribute__((packed)) devinfo_record {
    char type[10];       // "COMx", "MOUSE", "EMS"
    char info[132];      // empty
    char resources[132]; // e.g. "port=0x3f8-0x3ff;irq=0x04"
};
static_assert(sizeof(devinfo_record) == 274);
static_assert(offsetof(devinfo_record, info) == 10);
static_assert(offsetof(devinfo_record, resources) == 142);

// DINIT flags.
inline constexpr std::uint32_t DINIT_SERIAL_CONNECT = 0x1;
inline constexpr std::uint32_t DINIT_DSP_MDA = 0x1000000;
inline constexpr std::uint32_t DINIT_DSP_HERC = 0x2000000;
inline constexpr std::uint32_t DINIT_DSP_CGA = 0x4000000;
inline constexpr std::uint32_t DINIT_DSP_VGA = 0x10000000;
inline constexpr std::uint32_t DINIT_DSP_TRACK = 0x10000;
inline constexpr std::uint32_t DINIT_DSP_TRACK_NOWAIT = 0x20000;
inline constexpr std::uint32_t DINIT_KBD_HOTKEY = 0x20000;

// Device kinds in the vpistr flags word.
inline constexpr std::uint32_t VPI_KIND_KEYBOARD = 0x10;
inline constexpr std::uint32_t VPI_KIND_MDA = 0x20;
inline constexpr std::uint32_t VPI_KIND_CGA = 0x40;
inline constexpr std::uint32_t VPI_KIND_SERIAL = 0x100;
inline constexpr std::uint32_t VPI_KIND_HERCULES = 0x400;
inline constexpr std::uint32_t VPI_KIND_VGA = 0x800;
inline constexpr std::uint32_t VPI_KIND_BUSMOUSE = 0x10000;
inline constexpr std::uint32_t VPI_ATTACHED = 0x1000;

// ---- device ioctl codes ----

inline constexpr std::uint32_t DIOC_FIRST = 0xAF01;
inline constexpr std::uint32_t DIOC_LAST = 0xAF27;
inline constexpr std::uint32_t DINIT = 0xAF01;
inline constexpr std::uint32_t QIOC_DISCONNECT = 0xAF02;
inline constexpr std::uint32_t QIOC_RECONNECT = 0xAF03;
inline constexpr std::uint32_t QIOC_SETCMOS = 0xAF08;
inline constexpr std::uint32_t QIOC_GETCMOS = 0xAF09;
inline constexpr std::uint32_t QIOC_GETPPIFUNC = 0xAF0A;
inline constexpr std::uint32_t GETKBPPIFUNC = 0xAF0B;
inline constexpr std::uint32_t SCRN_SW_DONE = 0xAF11;
inline constexpr std::uint32_t QIOC_GETLED = 0xAF14;
inline constexpr std::uint32_t QIOC_ACQUIRE = 0xAF15;
inline constexpr std::uint32_t QIOC_RELEASE = 0xAF16;
inline constexpr std::uint32_t DIOC_ATTACH = 0xAF20;
inline constexpr std::uint32_t DEVINFO = 0xAF24;

// The keyboard's configuration block, whose address a keyboard DINIT (or
// 0xAF20) gives in its word at offset 8.
struct __attribute__((packed)) kbd_config_block {
    std::uint16_t kd_type;     // the console's type word (a console attachment)
    std::uint8_t kbd_type;     // the keyboard's type
    std::uint8_t zero3;
    std::uint32_t flags;       // 0x20000: the hot key's owner is the caller
    std::uint32_t sep_cfg;     // kept for the real keyboard function
    std::uint32_t sep_mask1;   // modifiers that must be held with escape key 1
    std::uint32_t sep_mask2;
    std::uint8_t sep_key1;     // scan code of escape key 1
    std::uint8_t sep_key2;
    std::uint16_t pad22;
    std::uint32_t mcon_id;     // the multi-console identity
    std::uint32_t mcon_data;
};
static_assert(sizeof(kbd_config_block) == 32);
static_assert(offsetof(kbd_config_block, kbd_type) == 2);
static_assert(offsetof(kbd_config_block, sep_cfg) == 8);
static_assert(offsetof(kbd_config_block, sep_mask1) == 12);
static_assert(offsetof(kbd_config_block, sep_key1) == 20);
static_assert(offsetof(kbd_config_block, mcon_id) == 24);
