// The packet trace of DXS frames.
#include "fileserver/dxs_trace.h"

#include "fileserver/dxs_frame.h"
#include "fileserver/dxs_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t dump_width = 16;
constexpr std::size_t hex_column = 50;

// Reads and writes mirror each other here, because the side that carries file data is dumped only
// with DXS_LOG_DATA. A received READ_SEQ is dumped, while its transmitted reply gets just the text
// count unless that bit is set. Requests not named in the switch are dumped in both directions.
bool wants_dump(std::uint8_t req, int direction)
{
    const bool rx = direction == DXS_RECEIVED;
    const bool data = dbgEnable & DXS_LOG_DATA;
    const bool search = dbgEnable & DXS_LOG_SEARCH;
    switch (req) {
    case READ_SEQ:
    case READ_RAN: return rx || data;
    case WRITE_SEQ:
    case WRITE_RAN: return !rx || data;
    case NEXT_FIND:
    case SEND_MAP:
    case FIND_FIRST:
    case DOS_NLS_INFO:
    case REQ_MAP: return rx || search;
    case EST_SHELL:
    case REQ_MAPSVR_DATA: return search;
    case EST_BRIDGE: return false;
    default: return true;
    }
}

void log_header(const dxs_frame& f)
{
    log_printf("--> pre: select %s (%d), reset %s\n", client_kind_name(f.select), f.select,
               f.reset ? "YES" : "NO");
    log_printf("--> hdr: versNum %d, seq %d, req %d, res %d, xmitCode %s (%d), drvNum %d\n",
               f.versNum, f.seq, f.req, f.res, xmit_name(f.xmitCode), f.xmitCode, f.drvNum);
    log_printf("--> hdr: mode %#x (%d), t_cnt %d, b_cnt %d, inode %d, date %d, time %d\n", f.mode,
               f.mode, f.t_cnt, f.b_cnt, f.inode, f.date, f.time);
    // The 32-bit casts make f_size and offset print as signed numbers, so 0xffffffff shows as -1.
    log_printf("--> hdr: pid %d, fdsc %d, f_size %ld, offset %ld, pattern %#lx, attr %#x\n", f.pid,
               f.fdsc, long(std::int32_t(f.f_size)), long(std::int32_t(f.offset)),
               static_cast<unsigned long>(f.pattern), f.attr);
}

} // namespace

void dump_text_line(const std::uint8_t* bytes, std::size_t count)
{
    // The limit keeps the fixed line buffer large enough: 16 bytes take 48 hex columns, padding
    // goes to column 50, then come 16 characters and the terminator.
    if (count > dump_width)
        count = dump_width;
    char line[hex_column + dump_width + 1];
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count; ++i)
        pos += std::size_t(std::snprintf(line + pos, sizeof line - pos, "%02x ", bytes[i]));
    // Padding keeps the character column aligned on a short last line: 5 bytes fill 15 columns and
    // get 35 spaces.
    while (pos < hex_column)
        line[pos++] = ' ';
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        line[pos++] = c < 0x80 && (std::isalnum(c) || std::ispunct(c) || c == ' ') ? char(c) : '.';
    }
    line[pos] = 0;
    log_printf("--> text: %s\n", line);
}

void log_packet(std::span<const std::uint8_t> frame, int direction)
{
    if (!(dbgEnable & DXS_LOG_FRAMES))
        return;
    // Fields that a short frame does not reach stay zero.
    dxs_frame f{};
    if (!frame.empty())
        std::memcpy(&f, frame.data(), frame.size() < sizeof f ? frame.size() : sizeof f);
    log_printf("SEQ %d %s: %s/%s (%d/%d)\n", f.seq, direction == DXS_RECEIVED ? "RECEIVED" : "TRANSMIT",
               req_name(f.req), err_name(f.res), f.req, f.res);
    if (dbgEnable & DXS_LOG_HEADER)
        log_header(f);
    if (dbgEnable & DXS_LOG_TEXT) {
        // t_cnt comes from the frame itself, so it is cut to the bytes the caller passed. With
        // t_cnt 100 and 40 bytes present, three lines of 16, 16 and 8 bytes appear.
        std::size_t n = f.t_cnt;
        const std::size_t have = frame.size() > DXS_TEXT_OFFSET ? frame.size() - DXS_TEXT_OFFSET : 0;
        if (n > have)
            n = have;
        if (f.t_cnt > 0 && wants_dump(f.req, direction)) {
            for (std::size_t i = 0; i < n; i += dump_width)
                dump_text_line(frame.data() + DXS_TEXT_OFFSET + i,
                               n - i < dump_width ? n - i : dump_width);
        } else {
            log_printf("--> text count: %d\n", f.t_cnt);
        }
    }
    log_flush();
}
