// CONSOLE_READ: the DOS character-input functions over a DOS handle the
// file server holds for a host terminal or file.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <span>

dxs_frame* dxs_console_read(dxs_call& call);

// Function 10's line input from host descriptor fd: bytes up to a line feed
// or the end of input, carriage returns dropped, at most min(max_chars,
// text size) - 1 of them stored and the rest of the line read and dropped;
// the stored text ends with a carriage return. reply.b_cnt is the count
// stored and reply.t_cnt that plus one; `position` (may be null) advances by
// every byte read. 0, or 1 on a read error (errno set, nothing answered).
int read_console_line(int fd, unsigned* position, unsigned max_chars, dxs_frame& reply,
                      std::span<std::uint8_t> text);

void dxs_install_console_handlers();
