// CONSOLE_READ.
#include "fileserver/dxs_console.h"

#include "fileserver/dxs_vfile_seam.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Answers CONSOLE_READ by turning DOS character-input functions into one-byte reads on a host
// descriptor. dxs_console_read swaps the virtual descriptor in, optionally flushes terminal input,
// then picks by mode: read_char for single characters, the same under a temporary O_NONBLOCK, or
// read_console_line for a whole line. Both readers advance the shared position counter, which goes
// back in reply.offset. The system-call wrappers here retry on EINTR, so a signal never shows up
// as an input error.
ssize_t read_byte(int fd, std::uint8_t* byte)
{
    ssize_t n;
    while ((n = read(fd, byte, 1)) < 0 && errno == EINTR) {
    }
    return n;
}

int get_flags(int fd)
{
    int r;
    while ((r = fcntl(fd, F_GETFL)) < 0 && errno == EINTR) {
    }
    return r;
}

int set_flags(int fd, int flags)
{
    int r;
    while ((r = fcntl(fd, F_SETFL, flags)) < 0 && errno == EINTR) {
    }
    return r;
}

// One byte into the reply text: false after a failed read (result set).
bool read_char(dxs_call& call, int fd, unsigned* position)
{
    dxs_frame& reply = call.reply;
    std::uint8_t byte = 0;
    ssize_t n = read_byte(fd, &byte);
    // A non-blocking descriptor with nothing waiting counts as zero bytes, so the reply succeeds
    // with b_cnt and t_cnt 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        n = 0;
    if (n < 0) {
        set_dos_error(reply, call.req.req, nullptr);
        return false;
    }
    if (n > 0 && !call.reply_text.empty())
        call.reply_text[0] = byte;
    reply.b_cnt = std::uint16_t(n);
    if (position)
        *position += unsigned(n);
    reply.t_cnt = std::uint16_t(n);
    return true;
}

} // namespace

int read_console_line(int fd, unsigned* position, unsigned max_chars, dxs_frame& reply,
                      std::span<std::uint8_t> text)
{
    // One place is kept for the carriage return: max_chars 5 with a 100-byte text gives room 4.
    // With max_chars 0 room stays 0 instead of wrapping.
    std::size_t room = max_chars < text.size() ? max_chars : text.size();
    room = room ? room - 1 : 0;
    std::size_t stored = 0;
    for (;;) {
        std::uint8_t byte;
        const ssize_t n = read_byte(fd, &byte);
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        if (position)
            ++*position;
        if (byte == '\n')
            break;
        if (byte == '\r')
            continue;
        if (stored < room)
            text[stored++] = byte;
    }
    // False only for an empty text span, as stored stops at least one short of any other size.
    if (stored < text.size())
        text[stored] = '\r';
    reply.b_cnt = std::uint16_t(stored);
    reply.t_cnt = std::uint16_t(stored < text.size() ? stored + 1 : stored);
    return 0;
}

dxs_frame* dxs_console_read(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int vdesc = call.req.fdsc;
    const dxs_vfile_ops& ops = dxs_vfile();
    const int fd = ops.swap_in(vdesc, call.req.inode);
    if (fd == -2) {
        reply.res = FILDES_INVALID;
        return &reply;
    }
    if (fd < 0) {
        reply.res = INVALID_FUNCTION;
        return &reply;
    }
    unsigned* position = ops.position ? ops.position(vdesc) : nullptr;
    reply.res = SUCCESS;
    reply.t_cnt = 0;
    const int flags = get_flags(fd);
    if (flags < 0) {
        set_dos_error(reply, call.req.req, nullptr);
        return &reply;
    }
    const bool tty = isatty(fd);
    if (call.req.attr && tty)
        while (tcflush(fd, TCIFLUSH) != 0 && errno == EINTR) {
        }
    switch (call.req.mode) {
    case 1:
    case 7:
    case 8:
        if (!read_char(call, fd, position))
            return &reply;
        if (call.req.mode == 1 && tty)
            reply.attr = 1;
        break;
    case 6:
    case 11: {
        // The flags belong to the open file description, which other descriptors may share, so
        // O_NONBLOCK is set only if absent and taken off again below.
        if (!(flags & O_NONBLOCK) && set_flags(fd, flags | O_NONBLOCK) != 0) {
            set_dos_error(reply, call.req.req, nullptr);
            return &reply;
        }
        bool ok = true;
        if (call.req.mode == 6)
            ok = read_char(call, fd, position);
        else
            reply.b_cnt = 255;
        // Restoring the flags may change errno, so the value left by the read is kept for the
        // failure path.
        const int err = errno;
        if (!(flags & O_NONBLOCK))
            set_flags(fd, flags);
        if (!ok) {
            errno = err;
            return &reply;
        }
        break;
    }
    case 10:
        // For this function the request's b_cnt is the line limit, carriage return included.
        if (read_console_line(fd, position, call.req.b_cnt, reply, call.reply_text) != 0) {
            set_dos_error(reply, call.req.req, nullptr);
            return &reply;
        }
        if (tty)
            reply.attr = 1;
        break;
    default: break;
    }
    reply.offset = position ? *position : 0;
    return &reply;
}

void dxs_install_console_handlers() { dxs_set_handler(DXS_H_CONSOLE_READ, dxs_console_read); }
