// The relay's stream, its responses and the event loop over the stream and
// the registered sockets.
#include "relay.h"

#include "host/devnode/devnode.h"
#include "host/devnode/dlnk_stream.h"
#include "host/klvd/dlnk.h"
#include "kelvo/log.h"
#include "kelvo/program.h"
#include "kelvo/signals.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The handler only adds to these; relay_safe_point takes them back out and traces them. Two
// SIGPIPEs between safe points give two trace entries, while caught_other keeps just the latest
// signal number, with 0 standing for none.
std::atomic<int> caught_pwr{0}, caught_pipe{0}, caught_other{0};

void trace_signal(int sig, int times)
{
    for (int i = 0; i < times; ++i) {
        WS_LOG(WS_TRACE, "\nCaught signal %d\n", sig);
        if (sig == SIGPIPE)
            WS_LOG(WS_TRACE, "SIGPIPE: signal ignored\n");
    }
}

// The written ranges of guest memory as one control-only message, so that
// the guest never runs code translated from what was there before.
bool send_written(relay_state& r)
{
    std::vector<host::GuestRange> ranges = r.mem->take_written();
    // With nothing written there is no message to send, and that counts as success so that the
    // response can still go out.
    if (ranges.empty())
        return true;
    // The loop below copies each range into cbuf without a bound of its own, so the list has to be
    // down to DLNK_MAX_RANGES entries, the number cbuf is sized for, once this returns.
    host::GuestMemory::merge_ranges(ranges, DLNK_MAX_RANGES);
    alignas(4) std::uint8_t cbuf[sizeof(dlnk_written_hdr) + DLNK_MAX_RANGES * sizeof(dlnk_range)];
    dlnk_written_hdr wh{static_cast<std::uint8_t>(DLNK_CTL_WRITTEN), 0, static_cast<std::uint16_t>(ranges.size())};
    std::memcpy(cbuf, &wh, sizeof wh);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        dlnk_range d{ranges[i].addr, ranges[i].len};
        std::memcpy(cbuf + sizeof wh + i * sizeof d, &d, sizeof d);
    }
    // The length covers the header and the ranges in use, not all of cbuf. The leading 0 is
    // maxlen, which has no meaning when a message is put.
    strbuf ctl{0, static_cast<int>(sizeof wh + ranges.size() * sizeof(dlnk_range)), reinterpret_cast<char*>(cbuf)};
    int rc;
    // The null data part makes the message control-only. An interrupted put is repeated with the
    // same buffer, and signals stay counted until the next safe point.
    while ((rc = dev_putmsg(r.dlnk_fd, &ctl, nullptr, 0)) < 0 && errno == EINTR) {
    }
    return rc >= 0;
}

// A response that cannot be sent: the VM is gone (ESRCH) or the stream failed.
relay_end response_failed()
{
    // Goes by errno as the failed SendResponse left it, so a caller must do nothing in between
    // that could change it.
    if (errno == ESRCH) {
        WS_LOG(WS_TRACE, "Shutdown: DOS process exit\n");
        return relay_end::dos_exit;
    }
    WS_LOG(WS_TRACE, "Shutdown: dlnk write error = %d\n", errno);
    return relay_end::read_error;
}

// The byte comes from the guest and may lie beyond the table, so it is compared with WS_NCOMMANDS
// before it is used as an index.
const char* command_name(unsigned byte) { return byte < WS_NCOMMANDS ? SockFuncNames[byte] : ""; }

} // namespace

// Runs in signal context, where stdio may not be used. It therefore records the signal and leaves
// the tracing to relay_safe_point.
void wsock_sighandler(int sig)
{
    // The interrupted code may be about to test errno, as the EINTR loops here do, so the handler
    // puts back the value it found.
    int saved = errno;
    if (sig == kelvo::sig_pwr()) {
        caught_pwr.fetch_add(1, std::memory_order_relaxed);
        log_toggle_request();
    } else if (sig == SIGPIPE) {
        caught_pipe.fetch_add(1, std::memory_order_relaxed);
    } else {
        caught_other.store(sig, std::memory_order_relaxed);
    }
    errno = saved;
}

// Called on the normal path: after poll returns ready or interrupted, when a stream read is
// interrupted, and inside SELECT's wait.
void relay_safe_point()
{
    // Each exchange reads and clears in one step, so a signal that arrives just afterwards stays
    // recorded for the next safe point instead of being lost.
    int pwr = caught_pwr.exchange(0);
    int pipe = caught_pipe.exchange(0);
    int other = caught_other.exchange(0);
    // Traced before the toggle runs, into the log as it was when the signal came.
    trace_signal(kelvo::sig_pwr(), pwr);
    trace_signal(SIGPIPE, pipe);
    if (other) {
        WS_LOG(WS_TRACE, "\nCaught signal %d\n", other);
        WS_LOG(WS_TRACE, "unknown signal %d\n", other);
    }
    log_poll();
    if (logFile && (pwr || pipe || other))
        log_flush();
}

int init_dlnkvpi(int vm_id, int irq, int io_base)
{
    dlnk_bind_step failed;
    int fd = dlnk_open_bound(static_cast<std::uint32_t>(vm_id), static_cast<std::uint16_t>(io_base),
                             static_cast<std::uint8_t>(irq), false, &failed);
    // `failed` is read on this path alone, to name in the trace which of the two steps went wrong.
    if (fd < 0) {
        WS_LOG(WS_TRACE, "init_dlnkvpi: %s failed, errno %d\n", failed == dlnk_bind_step::open ? "open" : "DLNK_INIT",
               errno);
        return -1;
    }
    return fd;
}

bool SendResponse(relay_state& r, std::uint8_t code, std::uint8_t argument, std::uint16_t value)
{
    // The written ranges go first. Once the guest sees the response it may use the memory, so a
    // failure here must keep the response from being sent.
    if (!send_written(r))
        return false;
    // The value travels low byte first: 0x0105 goes out as 05 01.
    std::uint8_t word[4] = {code, argument, static_cast<std::uint8_t>(value & 0xFF),
                            static_cast<std::uint8_t>(value >> 8)};
    ssize_t n;
    while ((n = dev_write(r.dlnk_fd, word, sizeof word)) < 0 && errno == EINTR) {
    }
    // A short write is a failure too, since the guest takes responses as whole four-byte units.
    return n == static_cast<ssize_t>(sizeof word);
}

// Each pass polls and then does one of two things: it serves a single request from the stream, or
// it reports socket events. The return value says why the loop ended.
relay_end ProcessEvents(relay_state& r)
{
    // No interest is armed at the start; socket calls arm them later through SetEvent.
    r.ReadSockets.reset();
    r.WriteSockets.reset();
    r.ExceptSockets.reset();
    r.max_socknum = std::max(r.max_socknum, r.dlnk_fd);
    r.priority = false;
    // One slot for the stream and at most one for each descriptor below WS_MAX_SOCKETS, so the
    // array cannot overflow.
    pollfd fds[WS_MAX_SOCKETS + 1];
    for (;;) {
        // The stream first, then each socket with an armed interest.
        int nf = 0;
        fds[nf++] = pollfd{r.dlnk_fd, POLLIN, 0};
        for (int fd = 0; fd < WS_MAX_SOCKETS && fd <= r.max_socknum; ++fd) {
            auto d = static_cast<std::size_t>(fd);
            short ev = static_cast<short>((r.ReadSockets.test(d) ? POLLIN : 0) | (r.WriteSockets.test(d) ? POLLOUT : 0) |
                                          (r.ExceptSockets.test(d) ? POLLPRI : 0));
            // A socket without an armed interest is left out, because poll reports hang-ups and
            // errors even when not asked and would wake the loop for nothing.
            if (ev)
                fds[nf++] = pollfd{fd, ev, 0};
        }
        WS_LOG(WS_TRACE, "=======================================\nmain loop: doing select, nfds = %d\n",
               r.max_socknum + 1);
        if (logFile && (dbgEnable & WS_DUMP))
            for (int i = 1; i < nf; ++i)
                std::fprintf(logFile, "  socket %d: interests %x\n", fds[i].fd, static_cast<unsigned>(fds[i].events));
        // There is no time-out, which is why a return of 0 further down ends the loop as an error.
        int rc = poll(fds, static_cast<nfds_t>(nf), -1);
        if (rc < 0 && errno == EINTR) {
            relay_safe_point();
            continue;
        }
        if (rc < 0) {
            WS_LOG(WS_TRACE, "Shutdown: select error = %d\n", errno);
            return relay_end::select_error;
        }
        if (rc == 0) {
            WS_LOG(WS_TRACE, "Shutdown: unexpect select return 0\n");
            return relay_end::select_error;
        }
        relay_safe_point();
        // Ready kinds, counted as select counts them.
        int ready = 0;
        for (int i = 1; i < nf; ++i) {
            short re = fds[i].revents;
            short ev = fds[i].events;
            // Kinds are counted, not sockets: one that is both readable and writable, with both
            // armed, adds 2. Hang-up and error count as readable, so that the guest reads and
            // learns of the end.
            ready += ((ev & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) +
                     ((ev & POLLOUT) && (re & (POLLOUT | POLLERR))) + ((ev & POLLPRI) && (re & POLLPRI));
        }
        bool stream_ready = fds[0].revents != 0;
        // Keeps a busy guest from starving its events. If a request is served while events are
        // waiting, priority is set; when the next pass finds both again, the events go first, and
        // the pass after that may serve the stream.
        if (r.priority && stream_ready && ready > 0) {
            r.priority = false;
            stream_ready = false;
            WS_LOG(WS_TRACE, "ProcessEvents: giving Events priority\n");
        } else if (stream_ready) {
            r.priority = false;
        }
        if (stream_ready) {
            std::uint8_t byte;
            ssize_t n;
            while ((n = dev_read(r.dlnk_fd, &byte, 1)) < 0 && errno == EINTR)
                relay_safe_point();
            if (n < 0) {
                WS_LOG(WS_TRACE, "Shutdown: dlnk read error = %d\n", errno);
                return relay_end::read_error;
            }
            if (n == 0) {
                WS_LOG(WS_TRACE, "Shutdown: DOS process exit\n");
                return relay_end::dos_exit;
            }
            // Any other byte is only a doorbell and a name for the trace: DoSocketCall takes the
            // command from the block in guest memory.
            if (byte == 0) {
                WS_LOG(WS_TRACE, "Shutdown: DLL unloaded\n");
                return relay_end::dll_unloaded;
            }
            WS_LOG(WS_TRACE, "ProcessEvents: request %u %s\n", byte, command_name(byte));
            if (DoSocketCall(r) == call_outcome::fatal)
                return relay_end::fatal_block;
            // The acknowledgement follows DoSocketCall, so the result and error are already in the
            // block when the guest sees it.
            if (!SendResponse(r, WSOCK_ACK, 0, 0))
                return response_failed();
            WS_LOG(WS_TRACE, "ProcessEvents: Sent WSOCK_ACK\n\n");
            if (ready > 0)
                r.priority = true;
            continue;
        }
        // Socket events, each reported once: the kinds found are disarmed.
        int left = ready;
        for (int i = 1; i < nf && left > 0; ++i) {
            short re = fds[i].revents;
            short ev = fds[i].events;
            auto d = static_cast<std::size_t>(fds[i].fd);
            int mask = 0;
            // These tests must stay the same as those that counted `ready`, or `left` would not
            // come down to zero.
            if ((ev & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) {
                mask |= WS_EV_READ;
                // Poll would report an unread socket again on the next pass, so the interest is
                // dropped until a later socket call arms it again.
                r.ReadSockets.reset(d);
                --left;
            }
            if ((ev & POLLOUT) && (re & (POLLOUT | POLLERR))) {
                mask |= WS_EV_WRITE;
                r.WriteSockets.reset(d);
                --left;
            }
            if ((ev & POLLPRI) && (re & POLLPRI)) {
                mask |= WS_EV_EXCEPT;
                r.ExceptSockets.reset(d);
                --left;
            }
            if (mask) {
                WS_LOG(WS_TRACE, "ProcessEvents: Event %x on socket %d\n", static_cast<unsigned>(mask), fds[i].fd);
                // The kinds found on one socket share a response: read and write together give
                // mask 3.
                if (!SendResponse(r, WSOCK_EVENT, static_cast<std::uint8_t>(mask), static_cast<std::uint16_t>(fds[i].fd)))
                    return response_failed();
            }
        }
        if (left < 0)
            WS_LOG(WS_TRACE, "ProcessEvents: unexpect nfds inconsistency: went negative\n");
        else if (left > 0)
            WS_LOG(WS_TRACE, "ProcessEvents: unexpect nfds inconsistency: not zero after processing\n");
    }
}

// Unit 1 prints rows of hex and text, unit 2 prints 16-bit items, and other units print 32-bit
// items. A separator of 0 means no dividing lines.
void DumpBuffer(const void* address, std::size_t length, int unit, int separator)
{
    if (!logFile)
        return;
    const auto* p = static_cast<const std::uint8_t*>(address);
    if (unit == 1) {
        for (std::size_t line = 0; line < length; line += 16) {
            // The last row may be short: for 20 bytes the second row has n = 4, and 12 blank
            // columns keep its text aligned.
            std::size_t n = std::min<std::size_t>(16, length - line);
            for (std::size_t i = 0; i < 16; ++i) {
                if (i < n)
                    std::fprintf(logFile, "%02x ", p[line + i]);
                else
                    std::fputs("   ", logFile);
            }
            std::fputs(" ", logFile);
            for (std::size_t i = 0; i < n; ++i)
                std::fputc(std::isprint(p[line + i]) ? p[line + i] : '.', logFile);
            std::fputc('\n', logFile);
            if (separator && (line / 16 + 1) % static_cast<std::size_t>(separator) == 0)
                std::fputs("----\n", logFile);
        }
        return;
    }
    std::size_t size = unit == 2 ? 2 : 4;
    // A tail shorter than one item is not printed: 10 bytes in units of 4 give 2 items.
    std::size_t items = length / size;
    for (std::size_t i = 0; i < items; ++i) {
        // Cleared first because a two-byte item fills only part of it; memcpy also copes with
        // unaligned addresses.
        std::uint32_t v = 0;
        std::memcpy(&v, p + i * size, size);
        std::fprintf(logFile, size == 2 ? "%04x " : "%08x ", v);
        if ((i + 1) % 8 == 0 || i + 1 == items)
            std::fputc('\n', logFile);
        if (separator && (i + 1) % static_cast<std::size_t>(separator) == 0)
            std::fputs("----\n", logFile);
    }
}
