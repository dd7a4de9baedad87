// The file server's request context and its packet buffers.
#pragma once

#include "fileserver/dxs_frame.h"

#include <cstdint>

class dxs_services;

// Four frame buffers in one allocation: IN (requests), OUT (replies) and the
// two read-ahead buffers RA1 and RA2, each one slot of the 64-byte header
// plus the text, rounded up to a multiple of 4.
struct packet_buffer_set {
    std::uint32_t size;
    std::uint8_t* base;  // owned
    std::uint8_t* IN;
    std::uint8_t* OUT;
    std::uint8_t* RA1;
    std::uint8_t* RA2;
    std::uint8_t* current;  // current set only: the buffer of the last reply
    std::uint32_t in_avail;
    std::uint32_t out_avail;
    std::uint32_t text_size;
};

struct dxs_context {
    packet_buffer_set buffers;
    packet_buffer_set pending;
    bool pending_set;
    dxs_frame* reply_frame;      // the frame sent back for the last request
    std::uint32_t reply_length;  // its length as the copy-back reported
    std::int16_t client_version[3];
    std::uint32_t server_uid;
    dxs_services* services;   // the transport's side; must be set before dispatching
    int autoexec_fdsc;        // virtual descriptor of the virtual AUTOEXEC.BAT, -1 none
};

// Features the client negotiated with GET_SITE_ATTR.
enum : std::uint16_t {
    FAST_LSEEK = 0x1,
    ERR_FILTER = 0x2,
    FAST_FIND = 0x4,
    WIN4 = 0x8,
};
extern std::uint16_t bridge_ver_flags;
// Result of the most recent reply whose result was not 0.
extern std::uint8_t last_error;

// Slot size of a text size: header plus text, rounded up to a multiple of 4.
constexpr std::uint32_t packet_slot_size(std::uint32_t text) { return (text + 67) & ~3u; }

// The text limit: DXS_MAX_PACK_TEXT (any C integer notation) raised to 1,024,
// 65,536 when unset.
std::uint32_t packet_text_limit();
// Prepares a pending buffer set for min(asked, limit) text bytes; the size,
// or 0 when the buffers cannot be allocated.
std::uint32_t set_packet_text_size(dxs_context& context, std::uint32_t asked);
// Makes a pending set current.
void update_packet_buffers(dxs_context& context);
void clear_buf_desc(packet_buffer_set& set);

// A context in its initial state (buffers cleared, uid of the process,
// services set); init_request_state of the bridge then sizes the buffers.
void dxs_context_init(dxs_context& context, dxs_services* services);
// Frees the buffers of a context.
void dxs_context_release(dxs_context& context);

// Tests only: the process-wide flags and the selection state back to start.
void dxs_reset_for_tests();
