// Packets between the guest's drivers and the session server, as they lie
// in guest memory and travel on the packet stream (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t BXP_MAX_PACKET = 1024;
inline constexpr std::size_t BXP_HDR_SIZE = 20;

// Driver ids (offset 0): 0 marks an RM packet.
enum : std::int16_t { DRV_RM = 0, DRV_KLVFSD = 1, DRV_VPART = 2, DRV_FLOP = 3, DRV_CD = 4 };

// BXP events (offset 4).
enum : std::uint32_t {
    EV_QUERY_DRVS = 1,
    EV_STD_PACKET = 2,
    EV_DLNK_SRV = 4,
    EV_QUERY_PRINTERS = 8,
    EV_REFUSED = 0x4000,      // the server refused the packet: a list or address was out of bounds
    EV_NOMEM = 0x8000,        // the server could not allocate a list buffer
};

struct [[gnu::packed]] bxp_packet {
    std::int16_t driver_id;
    std::uint16_t length;         // BXP reply: 20 + inline length
    std::uint32_t event;
    std::uint8_t unused[8];
    std::uint32_t inline_len;     // inline bytes from offset 20
};
static_assert(sizeof(bxp_packet) == BXP_HDR_SIZE);
static_assert(offsetof(bxp_packet, length) == 2);
static_assert(offsetof(bxp_packet, event) == 4);
static_assert(offsetof(bxp_packet, inline_len) == 16);

// RM switch types (signed 16 bits at offset 20).
enum : std::int16_t {
    SWT_DXS = 0, SWT_EXIT = 1, SWT_TRYBOOT = 2, SWT_PART = 4, SWT_DLNK = 6, SWT_FLOPPY = 7, SWT_COMM = 8,
};

// RM type 0: where the request frame lies and where its reply goes.
struct [[gnu::packed]] rm_dxs_body {
    std::int16_t rm_switch_type;
    std::uint8_t r0[6];
    std::uint32_t pac_t_adr;      // real-mode address of the request frame
    std::uint32_t pac_f_adr;      // real-mode address for the reply frame
};
static_assert(offsetof(rm_dxs_body, pac_t_adr) + BXP_HDR_SIZE == 28);
static_assert(offsetof(rm_dxs_body, pac_f_adr) + BXP_HDR_SIZE == 32);

// RM type 1.
struct [[gnu::packed]] rm_exit_body {
    std::int16_t rm_switch_type;
    std::int16_t err_type;        // only traced
    std::int16_t exit_code;
};
static_assert(offsetof(rm_exit_body, err_type) + BXP_HDR_SIZE == 22);
static_assert(offsetof(rm_exit_body, exit_code) + BXP_HDR_SIZE == 24);

// RM type 6 and EV_DLNK_SRV: start the socket relay.
struct [[gnu::packed]] relay_start_body {
    std::int16_t rm_switch_type;  // RM only; inline data of the BXP form otherwise
    std::int8_t irq;
    std::uint8_t result;          // 0, or 1 when the relay could not be started
    std::int16_t io_base;
    std::int16_t arg4;
    std::uint32_t path_adr;       // RM: real-mode address of the relay's path
    std::uint32_t r0;
    std::uint32_t arg_block;      // offset of the relay's argument block
    std::uint32_t arg9;
};
static_assert(offsetof(relay_start_body, irq) + BXP_HDR_SIZE == 22);
static_assert(offsetof(relay_start_body, result) + BXP_HDR_SIZE == 23);
static_assert(offsetof(relay_start_body, io_base) + BXP_HDR_SIZE == 24);
static_assert(offsetof(relay_start_body, arg4) + BXP_HDR_SIZE == 26);
static_assert(offsetof(relay_start_body, path_adr) + BXP_HDR_SIZE == 28);
static_assert(offsetof(relay_start_body, arg_block) + BXP_HDR_SIZE == 36);
static_assert(offsetof(relay_start_body, arg9) + BXP_HDR_SIZE == 40);

// RM type 8 at packet offset 20.
struct [[gnu::packed]] comm_switch_record {
    std::int16_t switch_type;
    std::int16_t operation;       // 0 reconnect, 1 disconnect
    std::int16_t port;            // 1 or 2
    std::int16_t status;
    std::int16_t switch_result;
    std::int16_t status2;
    std::int32_t err;
    char text[1];                 // the device-information text, zero-terminated
};
static_assert(offsetof(comm_switch_record, err) == 12);
static_assert(offsetof(comm_switch_record, text) == 16);
inline constexpr std::size_t COMM_TEXT_MAX = BXP_MAX_PACKET - BXP_HDR_SIZE - 16;

// Extended DMA descriptor structure.
struct [[gnu::packed]] edds_header {
    std::uint32_t ed_region_size;  // bit 31: shown as "Disabled" in the trace
    std::uint32_t offset;
    std::uint16_t ed_segment;
    std::uint16_t reserved;
    std::uint16_t ed_num_avail;
    std::uint16_t ed_num_used;     // regions that follow
};
static_assert(sizeof(edds_header) == 16);
static_assert(offsetof(edds_header, ed_num_used) == 14);

struct [[gnu::packed]] edds_region {
    std::uint32_t edp_paddr;
    std::uint32_t edp_size;
};
static_assert(sizeof(edds_region) == 8);

inline constexpr std::size_t edds_size(std::uint16_t used) { return sizeof(edds_header) + 8u * used; }

// List entries returned to the guest.
struct [[gnu::packed]] bxp_drive_entry {
    std::uint8_t drive;           // 0 = A:
    std::uint8_t flags;
    char text[1024];
};
static_assert(sizeof(bxp_drive_entry) == 1026);
inline constexpr std::size_t BXP_PRINTER_ENTRY = 1024;

// The DXS frame as far as the transport reads it: a 64-byte header and up to
// 1,024 bytes of text.
inline constexpr std::size_t DXS_HDR_SIZE = 64;
inline constexpr std::size_t DXS_TEXT_MAX = 1024;
inline constexpr std::size_t DXS_FRAME_MAX = DXS_HDR_SIZE + DXS_TEXT_MAX;
struct [[gnu::packed]] dxs_frame_head {
    std::uint8_t transport[20];
    std::uint8_t select;
    std::uint8_t reset;
    std::uint16_t r0;
    std::uint8_t xmitCode;
    std::uint8_t seq;
    std::uint8_t req;             // request code
    std::uint8_t res;             // result code
    std::uint16_t fdsc;
    std::uint16_t b_cnt;          // bytes moved by reads and writes
    std::uint16_t t_cnt;          // text bytes after the header
    std::uint8_t r1[10];
    std::uint32_t f_size;         // RM reads and writes: real-mode address of the data
    std::uint8_t r2[9];
    std::uint8_t drvNum;          // DOS drive, 1 = A:
    std::uint8_t r3[6];
};
static_assert(sizeof(dxs_frame_head) == DXS_HDR_SIZE);
static_assert(offsetof(dxs_frame_head, req) == 26);
static_assert(offsetof(dxs_frame_head, res) == 27);
static_assert(offsetof(dxs_frame_head, b_cnt) == 30);
static_assert(offsetof(dxs_frame_head, t_cnt) == 32);
static_assert(offsetof(dxs_frame_head, f_size) == 44);
static_assert(offsetof(dxs_frame_head, drvNum) == 57);

// Request codes the transport itself looks at.
enum : std::uint8_t { DXS_DISCONNECT = 32, DXS_GET_SITE_ATTR = 63 };
inline constexpr bool dxs_is_read_write(std::uint8_t req) { return req >= 6 && req <= 9; }
