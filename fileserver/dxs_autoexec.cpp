/*
 * Fills reply frames for an AUTOEXEC.BAT whose text is a string held by the caller, not a host
 * file. A search gets a directory entry, an open gets the descriptor and the real size, and a read
 * copies a slice of the string. Nothing is kept between calls.
 */
#include "fileserver/dxs_autoexec.h"

#include <algorithm>
#include <cstring>
#include <ctime>

void dxs_stamp_now(dxs_frame& reply, int ahead)
{
    // Set first, so that both early returns leave a valid date: 5 years after 1980 is 5 * 512,
    // plus month 1 * 32, plus day 1.
    reply.date = 0x0A21;
    reply.time = 0;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (now == static_cast<std::time_t>(-1))
        return;
    now += ahead;
    if (!localtime_r(&now, &tm))
        return;
    reply.date = dos_date_of(tm);
    reply.time = dos_time_of(tm);
}

void dxs_autoexec_entry(dxs_frame& reply, std::span<std::uint8_t> text)
{
    static constexpr char name[] = "AUTOEXEC.BAT";
    reply.xmitCode = XMIT_NEW;
    reply.f_size = 21;
    reply.attr = 0x21;
    reply.b_cnt = 0;
    reply.offset = 0;
    reply.t_cnt = 0;
    // The count includes the closing NUL, 13 bytes in all; a shorter span gets no name.
    if (text.size() >= sizeof name) {
        std::memcpy(text.data(), name, sizeof name);
        reply.t_cnt = sizeof name;
    }
}

void dxs_autoexec_opened(dxs_frame& reply, int fdsc, std::size_t size)
{
    reply.xmitCode = XMIT_NEW;
    reply.fdsc = static_cast<std::uint16_t>(fdsc);
    reply.attr = 0x21;
    reply.f_size = static_cast<std::uint32_t>(size);
    dxs_stamp_now(reply, 0);
    reply.mode = 1;
    reply.inode = 0x2A0;
}

void dxs_autoexec_read(const std::string& file, int fdsc, std::uint32_t count, std::uint32_t offset,
                       dxs_frame& reply, std::span<std::uint8_t> text)
{
    std::size_t n = 0;
    // Tested before the subtraction, which would wrap for an offset past the end.
    if (offset < file.size()) {
        n = std::min<std::size_t>({file.size() - offset, count, text.size()});
        std::memcpy(text.data(), file.data() + offset, n);
    }
    reply.xmitCode = XMIT_NEW;
    reply.b_cnt = reply.t_cnt = static_cast<std::uint16_t>(n);
    reply.offset = static_cast<std::uint32_t>(n);
    reply.fdsc = static_cast<std::uint16_t>(fdsc);
}
