// The packet trace: DXS frames in the program log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum : int { DXS_RECEIVED = 0, DXS_TRANSMIT = 1 };

// Traces one frame (mask bit 0x2; 0x20000 the header fields, 0x4 the text).
// `frame` holds the header and whatever of the text the caller has; the dump
// never reads beyond it.
void log_packet(std::span<const std::uint8_t> frame, int direction);
// One dump line of at most 16 bytes.
void dump_text_line(const std::uint8_t* bytes, std::size_t count);
