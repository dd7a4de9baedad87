// The replies of the virtual AUTOEXEC.BAT, for whichever transport keeps its
// text and descriptor; and the DOS date and time of now in a reply.
#pragma once

#include "fileserver/dxs_frame.h"

#include <cstdint>
#include <span>
#include <string>

// The reply's date and time: now plus `ahead` seconds; 0x0A21 (1 January
// 1985) and 0 when the clock cannot be read.
void dxs_stamp_now(dxs_frame& reply, int ahead);

// SEARCH or FIND_FIRST of the name: its directory entry.
void dxs_autoexec_entry(dxs_frame& reply, std::span<std::uint8_t> text);
// An open of the name that gave the descriptor `fdsc`.
void dxs_autoexec_opened(dxs_frame& reply, int fdsc, std::size_t size);
// A read of at most `count` bytes from `offset`: nothing at or past the end.
void dxs_autoexec_read(const std::string& file, int fdsc, std::uint32_t count, std::uint32_t offset,
                       dxs_frame& reply, std::span<std::uint8_t> text);
