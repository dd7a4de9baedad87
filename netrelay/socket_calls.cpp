// The commands of the argument block: its parameters turned into host
// values and buffers (checked against the image and against each other),
// the host call, and the result, error and buffers written back.
#include "relay.h"

#include "bridge/bxp_packet.h"
#include "kelvo/log.h"
#include "kelvo/program.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

// Indexed by command number, so the order must follow the enum: WS_BIND is 2 and entry 2 is
// "BIND". A missing entry would leave a null pointer at the end, which the request trace would
// print as a string.
const char* const SockFuncNames[WS_NCOMMANDS] = {
    "EXIT", "SOCKET", "BIND", "RECVFROM", "SENDTO", "CONNECT", "LISTEN", "ACCEPT", "RECV",
    "CLOSESOCKET", "SEND", "SELECT", "SHUTDOWN", "GETSOCKOPT", "SETSOCKOPT", "GETPEERNAME",
    "GETSOCKNAME", "GETHOSTNAME", "GETHOSTBYADDR", "GETHOSTBYNAME", "GETPROTOBYNAME",
    "GETPROTOBYNUMBER", "GETSERVBYNAME", "GETSERVBYPORT", "IOCTLSOCKET", "SETEVENT",
};

namespace {

// The guest's ioctl selectors of IOCTLSOCKET.
constexpr std::uint32_t WS_FIONBIO = 1, WS_FIONREAD = 2, WS_SIOCATMARK = 3;

// The guest's socket option names and levels, as the original host numbers
// them, and what they are here.
constexpr std::uint32_t WS_SOL_SOCKET = 0xFFFF, WS_SO_TYPE = 0x1008, WS_SO_ERROR = 0x1007,
                        WS_SO_LINGER = 0x80;
// An integer option passes its bytes to the host as they are; a linger option is converted field
// by field between ws_linger and the host's struct.
enum class opt_form { integer, linger };
struct option_row {
    std::uint32_t level, name;
    int host_level, host_name;
    opt_form form;
};
// Only the pairs listed here reach the host; others end in WSAENOPROTOOPT. The level is part of
// the key because names repeat: 0x0001 is SO_DEBUG at the socket level and TCP_NODELAY at the TCP
// level.
const option_row option_table[] = {
    {WS_SOL_SOCKET, 0x0001, SOL_SOCKET, SO_DEBUG, opt_form::integer},
    {WS_SOL_SOCKET, 0x0002, SOL_SOCKET, SO_ACCEPTCONN, opt_form::integer},
    {WS_SOL_SOCKET, 0x0004, SOL_SOCKET, SO_REUSEADDR, opt_form::integer},
    {WS_SOL_SOCKET, 0x0008, SOL_SOCKET, SO_KEEPALIVE, opt_form::integer},
    {WS_SOL_SOCKET, 0x0010, SOL_SOCKET, SO_DONTROUTE, opt_form::integer},
    {WS_SOL_SOCKET, 0x0020, SOL_SOCKET, SO_BROADCAST, opt_form::integer},
    {WS_SOL_SOCKET, WS_SO_LINGER, SOL_SOCKET, SO_LINGER, opt_form::linger},
    {WS_SOL_SOCKET, 0x0100, SOL_SOCKET, SO_OOBINLINE, opt_form::integer},
    {WS_SOL_SOCKET, 0x1001, SOL_SOCKET, SO_SNDBUF, opt_form::integer},
    {WS_SOL_SOCKET, 0x1002, SOL_SOCKET, SO_RCVBUF, opt_form::integer},
    {WS_SOL_SOCKET, 0x1003, SOL_SOCKET, SO_SNDLOWAT, opt_form::integer},
    {WS_SOL_SOCKET, 0x1004, SOL_SOCKET, SO_RCVLOWAT, opt_form::integer},
    {WS_SOL_SOCKET, WS_SO_ERROR, SOL_SOCKET, SO_ERROR, opt_form::integer},
    {WS_SOL_SOCKET, WS_SO_TYPE, SOL_SOCKET, SO_TYPE, opt_form::integer},
    {IPPROTO_TCP, 0x0001, IPPROTO_TCP, TCP_NODELAY, opt_form::integer},
};
// The guest's linger record: two 32-bit fields.
struct [[gnu::packed]] ws_linger {
    std::int32_t l_onoff;
    std::int32_t l_linger;
};

const option_row* find_option(std::uint32_t level, std::uint32_t name)
{
    for (const option_row& o : option_table)
        if (o.level == level && o.name == name)
            return &o;
    return nullptr;
}

// SELECT's sets and time-out in the original host's layout.
constexpr std::uint32_t WS_FD_SETSIZE = 4096;
// Fixed 32-bit fields, since the host's own timeval may be wider; cmd_select copies the guest's
// eight bytes into this.
struct [[gnu::packed]] ws_timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

// A converted parameter: a value, or a buffer in guest memory (used in
// place) or gathered from several regions into `gathered`.
struct param {
    // Stays false for parameters beyond the block's count, and the accessors of `call` then refuse
    // them.
    bool present = false;
    bool is_value = false;
    // Not an error by itself: the call fails only if the command asks for this parameter through
    // buffer().
    bool bad = false;           // its EDDS or a region lies outside the image, or has no region
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t edds = 0;     // guest address of its EDDS
    std::uint16_t regions = 0;
    std::uint32_t phys = 0;     // one region: its guest address
    // Points into guest memory or into `gathered`. Copying a param with gathered data would leave
    // this pointing into the original's vector.
    std::uint8_t* ptr = nullptr;
    std::uint32_t len = 0;
    // Being empty is what marks a buffer as used in place, both in the trace and in CopyoutParams.
    std::vector<std::uint8_t> gathered;
    // Set by hand for buffers used in place, because writes through ptr bypass GuestMemory's own
    // write.
    bool written = false;       // the call wrote into it
};

// The command's failure kinds besides a host errno.
struct call_error {
    // At most one of the two is nonzero, as the fail functions set them as a pair; both zero means
    // success.
    int host = 0;   // a host errno, translated at the end
    int wsa = 0;    // a Windows Sockets code set directly
};

// All the state of one request. The accessors below check a parameter and, when it does not fit,
// record the error themselves, so a command simply returns when one gives false.
struct call {
    relay_state& r;
    // A private copy of the block: values checked once cannot change if the guest rewrites its
    // memory during the call.
    ParamStruct blk;
    param p[8];
    param res;                   // the result buffer (result type other than 1)
    std::int32_t result = 0;
    // While false, store_result leaves the guest's result alone; the database commands depend on
    // that.
    bool result_set = false;
    call_error err;

    host::GuestMemory& mem() { return *r.mem; }

    void fail_host(int e)
    {
        result = -1;
        result_set = true;
        err = {e, 0};
    }
    void fail_wsa(int code)
    {
        result = -1;
        result_set = true;
        err = {0, code};
    }
    void ok(std::int32_t v)
    {
        result = v;
        result_set = true;
    }
    // result -1 with errno unless the call succeeded.
    void host_result(long rc)
    {
        // Reads errno, so nothing that may change it can stand between the host call and this one.
        if (rc < 0)
            fail_host(errno);
        else
            ok(static_cast<std::int32_t>(std::min<long>(rc, INT_MAX)));
    }

    // Refuses a buffer where a value is expected, so an EDDS address is never taken for a number.
    bool value(int i, std::uint32_t& v)
    {
        if (!p[i].present || !p[i].is_value) {
            fail_wsa(WSAEFAULT);
            return false;
        }
        v = p[i].value;
        return true;
    }
    // A buffer parameter; with `optional` a value of 0 stands for no buffer.
    bool buffer(int i, param*& b, bool optional = false)
    {
        // Cleared first, so that with `optional` a true return and a null b together mean "no
        // buffer given".
        b = nullptr;
        if (optional && p[i].present && p[i].is_value && p[i].value == 0)
            return true;
        if (!p[i].present || p[i].is_value || p[i].bad) {
            fail_wsa(WSAEFAULT);
            return false;
        }
        b = &p[i];
        return true;
    }
    // Marks the buffer before the host call is made, so it is recorded as written even when that
    // call then fails.
    bool out_buffer(int i, param*& b, bool optional = false)
    {
        if (!buffer(i, b, optional))
            return false;
        if (b)
            b->written = true;
        return true;
    }
    // A registered socket.
    bool sock(int i, int& fd)
    {
        std::uint32_t v;
        if (!value(i, v))
            return false;
        // The range test has to come first, because bitset::test throws beyond its size. The
        // registration test keeps the guest to its own sockets and away from the relay's other
        // descriptors, such as the stream.
        if (v >= WS_MAX_SOCKETS || !r.registered.test(v)) {
            fail_wsa(WSAENOTSOCK);
            return false;
        }
        fd = static_cast<int>(v);
        return true;
    }
    // A length that must fit its buffer.
    bool length_within(std::uint32_t len, const param* b)
    {
        // A missing buffer counts as length 0, so only a length of 0 passes with it.
        if (len > (b ? b->len : 0)) {
            fail_wsa(WSAEFAULT);
            return false;
        }
        return true;
    }
    // A 32-bit length held in a buffer (address and option lengths), checked
    // against the buffer it describes.
    bool length_in(param* lenbuf, const param* of, socklen_t& out)
    {
        std::uint32_t v;
        // The null test matters to ACCEPT and RECVFROM, where the length buffer is optional by
        // itself but required once an address buffer is given.
        if (!lenbuf || lenbuf->len < 4) {
            fail_wsa(WSAEFAULT);
            return false;
        }
        std::memcpy(&v, lenbuf->ptr, 4);
        // Stops the host from writing past the buffer: a stated length of 32 for a 16-byte buffer
        // is refused.
        if (!length_within(v, of))
            return false;
        out = v;
        return true;
    }
    // Needs a buffer that has already passed length_in, which made sure of the four bytes written
    // here.
    void length_out(param* lenbuf, socklen_t v)
    {
        std::uint32_t w = v;
        std::memcpy(lenbuf->ptr, &w, 4);
    }
    // A zero-terminated string within its buffer.
    bool string(int i, const char*& s, bool optional = false)
    {
        param* b;
        if (!buffer(i, b, optional))
            return false;
        if (!b) {
            s = nullptr;
            return true;
        }
        // The search ends at the buffer's length, so host functions that read up to the zero stay
        // inside it. An empty buffer holds no zero and fails.
        if (!std::memchr(b->ptr, 0, b->len)) {
            fail_wsa(WSAEFAULT);
            return false;
        }
        s = reinterpret_cast<const char*>(b->ptr);
        return true;
    }
};

// ---- parameters --------------------------------------------------------------------------

// Copies between a gathered buffer and its regions in order, to guest
// memory when `from_host`, never past the buffer's size.
void CopyPhysReg(host::GuestMemory& mem, const param& b, bool from_host)
{
    std::uint32_t pos = 0;
    // Stops at the end of the regions or of the buffer, whichever comes first. With a size of 10
    // and two regions of 8, it copies 8 bytes and then 2.
    for (std::uint16_t i = 0; i < b.regions && pos < b.len; ++i) {
        edds_region reg;
        // Region i is found at edds_size(i), the size of a list holding the i entries before it.
        if (!mem.read(b.edds + static_cast<std::uint32_t>(edds_size(i)), &reg, sizeof reg))
            return;
        std::uint32_t n = std::min(reg.edp_size, b.len - pos);
        if (from_host)
            mem.write(reg.edp_paddr, b.ptr + pos, n);
        else
            mem.read(reg.edp_paddr, b.ptr + pos, n);
        pos += n;
    }
}

// The buffer an EDDS describes: one region in place, several gathered into
// a zero-filled buffer of the list's size.
void GetWinPtr(host::GuestMemory& mem, std::uint32_t edds_addr, param& b)
{
    // Problems are noted in b.bad rather than returned, so ConvertParams can go on and the command
    // decides whether the buffer matters.
    b.edds = edds_addr;
    edds_header h;
    if (!mem.read(edds_addr, &h, sizeof h)) {
        b.bad = true;
        return;
    }
    b.regions = h.ed_num_used;
    if (h.ed_num_used == 0) {
        WS_LOG(WS_TRACE, "GetWinPtr: bogus edds struct\n");
        b.bad = true;
        return;
    }
    // The whole list is checked here, which is why the reads of its entries below do not look at
    // their results.
    if (!mem.contains(edds_addr, edds_size(h.ed_num_used))) {
        b.bad = true;
        return;
    }
    if (h.ed_num_used == 1) {
        edds_region reg;
        mem.read(edds_addr + sizeof h, &reg, sizeof reg);
        if (!mem.contains(reg.edp_paddr, reg.edp_size)) {
            b.bad = true;
            return;
        }
        const std::uint8_t* at = mem.span(reg.edp_paddr, reg.edp_size);
        // The constness is cast away because host calls write straight into guest memory here.
        // GuestMemory does not see those writes, so CopyoutParams reports them.
        b.ptr = const_cast<std::uint8_t*>(at ? at : mem.base() + reg.edp_paddr);
        b.phys = reg.edp_paddr;
        b.len = reg.edp_size;
        WS_LOG(WS_TRACE, "GetWinPtr: numUsed = 1, physReg[0].addr = %x, ret = %x\n", reg.edp_paddr, reg.edp_paddr);
        return;
    }
    // The size is the guest's own number and decides an allocation, so it is held to the size of
    // the image.
    if (h.ed_region_size > mem.size()) {
        b.bad = true;
        return;
    }
    // Every region must lie in the image before anything is gathered.
    for (std::uint16_t i = 0; i < h.ed_num_used; ++i) {
        edds_region reg;
        mem.read(edds_addr + static_cast<std::uint32_t>(edds_size(i)), &reg, sizeof reg);
        if (!mem.contains(reg.edp_paddr, reg.edp_size)) {
            b.bad = true;
            return;
        }
    }
    // At least one byte even for a size of 0: a non-empty vector is also how CopyoutParams
    // recognises a gathered buffer.
    b.gathered.assign(std::max<std::uint32_t>(h.ed_region_size, 1), 0);   // never a null pointer
    b.len = h.ed_region_size;
    b.ptr = b.gathered.data();
    // Gathers the guest's data for every type, input or output. If the regions add up to less than
    // the size, the rest stays zero.
    CopyPhysReg(mem, b, false);
}

void ConvertParams(call& c)
{
    // A count above 8 is cut to 8, the number of slots in the block. Slots past the count keep
    // their defaults and are treated as absent.
    std::uint32_t count = std::min<std::uint32_t>(c.blk.count, 8);
    for (std::uint32_t i = 0; i < 8; ++i) {
        param& b = c.p[i];
        if (i >= count) {
            WS_LOG(WS_TRACE, "Param %d not used\n", static_cast<int>(i));
            continue;
        }
        b.present = true;
        b.type = c.blk.p[i].type;
        b.value = c.blk.p[i].value;
        // Type 1 carries the value itself; with any other type the field is the guest address of
        // an EDDS.
        if (b.type == PARM_VAL) {
            b.is_value = true;
            WS_LOG(WS_TRACE, "Param %d PARM_VAL: 0x%x\n", static_cast<int>(i), b.value);
        } else {
            GetWinPtr(c.mem(), b.value, b);
            WS_LOG(WS_TRACE, "Param %d WinPtr: 0x%x\n", static_cast<int>(i), b.gathered.empty() ? b.phys : 0u);
        }
    }
    // Here the result field is an input: it holds the address of the EDDS that describes where the
    // result goes.
    if (c.blk.result_type != PARM_VAL) {
        c.res.present = true;
        c.res.type = c.blk.result_type;
        GetWinPtr(c.mem(), c.blk.result, c.res);
    }
}

// Buffers written by the call: gathered ones of type 2 go back to their
// regions, ones used in place are recorded as written.
void CopyoutParams(call& c)
{
    // Runs after the command and after store_result, so the buffers already hold their final
    // contents.
    auto copy_out = [&](param& b) {
        if (!b.present || b.is_value || b.bad)
            return;
        if (!b.gathered.empty()) {
            // Gathered buffers of other types were input only, and their copy is simply dropped.
            if (b.type == PARM_WRITTEN_BACK)
                CopyPhysReg(c.mem(), b, true);
        } else if (b.written && b.len) {
            // Recorded so that SendResponse can announce the range to the device ahead of the
            // acknowledgement.
            c.mem().note_written(b.phys, b.len);
        }
    };
    for (param& b : c.p)
        copy_out(b);
    copy_out(c.res);
}

// ---- helpers of the commands ---------------------------------------------------------------

template <typename F>
long repeated(F f)
{
    // Makes the call again while a signal interrupts it and returns the last result with its errno
    // untouched. Only for calls that can be repeated after EINTR; close is not one of them.
    long rc;
    do {
        rc = f();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Passes null through, which accept and recvfrom take to mean that no address is wanted.
sockaddr* as_addr(param* b) { return b ? reinterpret_cast<sockaddr*>(b->ptr) : nullptr; }

void trace_dump(const char* what, const void* data, long len)
{
    // A length of 0 or less prints nothing, not even the heading.
    if (!logFile || !(dbgEnable & WS_DUMP) || len <= 0)
        return;
    std::fprintf(logFile, "%s:\n", what);
    DumpBuffer(data, static_cast<std::size_t>(len), 1, 0);
}

void cmd_socket(call& c)
{
    std::uint32_t af, type, proto;
    if (!c.value(0, af) || !c.value(1, type) || !c.value(2, proto))
        return;
    // Type 1 is a stream socket; every other type becomes a datagram socket.
    int fd = socket(static_cast<int>(af), type == 1 ? SOCK_STREAM : SOCK_DGRAM, static_cast<int>(proto));
    if (fd < 0) {
        // Whatever errno socket() gave, the guest is told EINVAL.
        c.fail_host(EINVAL);
        return;
    }
    if (int e = RegisterSocket(c.r, fd)) {
        // At or above the limit RegisterSocket has already closed the descriptor. Closing it again
        // could hit an unrelated one that has since been given the same number.
        if (fd < WS_MAX_SOCKETS)
            close(fd);
        c.fail_host(e);
        return;
    }
    c.ok(fd);
}

void cmd_accept(call& c)
{
    int s;
    param *addr, *lenbuf;
    if (!c.sock(0, s) || !c.out_buffer(1, addr, true) || !c.out_buffer(2, lenbuf, true))
        return;
    socklen_t len = 0;
    // The length is read only when there is an address buffer; a length buffer alone is ignored.
    if (addr && !c.length_in(lenbuf, addr, len))
        return;
    // Registered sockets are non-blocking, so with no connection waiting this returns at once with
    // an error instead of holding up the event loop.
    int fd = static_cast<int>(repeated([&] { return accept(s, as_addr(addr), addr ? &len : nullptr); }));
    if (fd < 0) {
        c.fail_host(errno);
        return;
    }
    if (int e = RegisterSocket(c.r, fd)) {
        if (fd < WS_MAX_SOCKETS)
            close(fd);
        c.fail_host(e);
        return;
    }
    // The host reports the full address length even if it had to cut the address: 28 bytes for a
    // 16-byte buffer is given back as 16.
    if (addr)
        c.length_out(lenbuf, std::min<socklen_t>(len, addr->len));
    c.ok(fd);
}

// BIND and CONNECT take the same three parameters, and the length must fit the address buffer
// before the host reads it.
void cmd_bind_connect(call& c, bool connecting)
{
    int s;
    param* addr;
    std::uint32_t len;
    if (!c.sock(0, s) || !c.buffer(1, addr) || !c.value(2, len) || !c.length_within(len, addr))
        return;
    if (!connecting) {
        c.host_result(repeated([&] { return bind(s, as_addr(addr), len); }));
        return;
    }
    // Cleared so that the trace below shows errno 0 after a successful connect.
    errno = 0;
    long rc = repeated([&] { return connect(s, as_addr(addr), len); });
    WS_LOG(WS_TRACE, "connect() returned %ld, errno %d\n", rc, errno);
    if (rc < 0)
        c.fail_host(errno == EINPROGRESS ? EAGAIN : errno);
    else
        c.ok(0);
}

// RECV and RECVFROM share this. For RECV the address pointers stay null, and the address steps
// below are skipped.
void cmd_recv(call& c, bool from)
{
    int s;
    param *buf, *addr = nullptr, *lenbuf = nullptr;
    std::uint32_t len, flags;
    if (!c.sock(0, s) || !c.out_buffer(1, buf) || !c.value(2, len) || !c.value(3, flags) ||
        !c.length_within(len, buf))
        return;
    if (from && (!c.out_buffer(4, addr, true) || !c.out_buffer(5, lenbuf, true)))
        return;
    socklen_t alen = 0;
    if (addr && !c.length_in(lenbuf, addr, alen))
        return;
    long rc = repeated([&] {
        return from ? recvfrom(s, buf->ptr, len, static_cast<int>(flags), as_addr(addr), addr ? &alen : nullptr)
                    : recv(s, buf->ptr, len, static_cast<int>(flags));
    });
    // The length goes back only on success. On failure nothing runs between the host call and
    // host_result, so errno is still the one to report.
    if (rc >= 0) {
        trace_dump(from ? "RECVFROM data" : "RECV data", buf->ptr, rc);
        if (addr)
            c.length_out(lenbuf, std::min<socklen_t>(alen, addr->len));
    }
    c.host_result(rc);
}

void cmd_send(call& c, bool to)
{
    int s;
    param *buf, *addr = nullptr;
    std::uint32_t len, flags, alen = 0;
    if (!c.sock(0, s) || !c.buffer(1, buf) || !c.value(2, len) || !c.value(3, flags) || !c.length_within(len, buf))
        return;
    // The address length is checked against its own buffer, just as the data length is against the
    // data.
    if (to && (!c.buffer(4, addr) || !c.value(5, alen) || !c.length_within(alen, addr)))
        return;
    trace_dump(to ? "SENDTO data" : "SEND data", buf->ptr, len);
    // Sending on a broken connection then gives EPIPE as an ordinary error instead of raising
    // SIGPIPE in the relay.
    int f = static_cast<int>(flags) | MSG_NOSIGNAL;
    c.host_result(repeated([&] {
        return to ? sendto(s, buf->ptr, len, f, as_addr(addr), alen) : send(s, buf->ptr, len, f);
    }));
}

// SELECT: the guest's sets, of 32-bit words, for registered sockets only,
// waited on with the stream watched so that a VM's end stops the wait.
void cmd_select(call& c)
{
    std::uint32_t nfds;
    param* sets[3];
    param* tv;
    if (!c.value(0, nfds) || !c.out_buffer(1, sets[0], true) || !c.out_buffer(2, sets[1], true) ||
        !c.out_buffer(3, sets[2], true) || !c.buffer(4, tv, true))
        return;
    // Checked before the rounding below, which therefore cannot overflow.
    if (nfds > WS_FD_SETSIZE) {
        c.fail_host(EINVAL);
        return;
    }
    // Whole 32-bit words: nfds of 33 needs two words, so 8 bytes. Each set given must be at least
    // that long.
    std::uint32_t bytes = (nfds + 31) / 32 * 4;
    for (param* s : sets)
        if (s && !c.length_within(bytes, s))
            return;
    // Stays -1, an endless wait, when the guest gives no time-out.
    int timeout_ms = -1;
    timespec deadline{};
    if (tv) {
        ws_timeval t;
        if (tv->len < sizeof t) {
            c.fail_wsa(WSAEFAULT);
            return;
        }
        std::memcpy(&t, tv->ptr, sizeof t);
        if (t.tv_sec < 0 || t.tv_usec < 0) {
            c.fail_host(EINVAL);
            return;
        }
        // Microseconds are rounded up, so that a wait of 1 becomes 1 ms and not a plain poll. 1 s
        // and 500000 us give 1500 ms.
        long long ms = static_cast<long long>(t.tv_sec) * 1000 + (t.tv_usec + 999) / 1000;
        timeout_ms = static_cast<int>(std::min<long long>(ms, INT_MAX));
        // A fixed end point lets a wait that is cut short by a signal go on with the time left
        // rather than start afresh. The monotonic clock is not moved by changes to the time of
        // day.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        // Carries into the seconds: 0.7 s plus 0.5 s is first 1200000000 ns, then 1 s and
        // 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    static constexpr short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    // Indexed like `wanted`: the first array is what poll is asked for, this one what counts as
    // ready. A hang-up or error makes a socket readable, so the guest's next read shows it.
    static constexpr short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};
    pollfd fds[WS_MAX_SOCKETS + 1];
    int nf = 0;
    // Maps a descriptor to its slot in fds. One that is in several sets gets a single slot with
    // the events combined, which keeps fds within its size.
    int index_of[WS_MAX_SOCKETS];
    std::fill(std::begin(index_of), std::end(index_of), -1);
    for (int k = 0; k < 3; ++k) {
        if (!sets[k])
            continue;
        if (logFile && (dbgEnable & WS_DUMP)) {
            std::fprintf(logFile, "SELECT set %d before:\n", k);
            DumpBuffer(sets[k]->ptr, bytes, 4, 0);
        }
        for (std::uint32_t fd = 0; fd < nfds; ++fd) {
            // Bit fd % 8 of byte fd / 8: descriptor 10 is bit 2 of byte 1.
            if (!(sets[k]->ptr[fd / 8] & (1u << (fd % 8))))
                continue;
            // One unregistered descriptor fails the whole call, before any of the sets has been
            // changed.
            if (fd >= WS_MAX_SOCKETS || !c.r.registered.test(fd)) {
                c.fail_wsa(WSAENOTSOCK);
                return;
            }
            if (index_of[fd] < 0) {
                index_of[fd] = nf;
                fds[nf++] = pollfd{static_cast<int>(fd), 0, 0};
            }
            fds[index_of[fd]].events |= wanted[k];
        }
    }
    int stream_at = -1;
    // The stream is added last and has no entry in index_of, so it can end the wait but never
    // shows up in a set. The count can then be 0 before the time-out is over.
    if (c.r.dlnk_fd >= 0) {
        stream_at = nf;
        fds[nf++] = pollfd{c.r.dlnk_fd, POLLIN, 0};
    }
    for (;;) {
        int wait_ms = timeout_ms;
        if (timeout_ms >= 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
            // Held at 0 because a negative time would make poll wait without end.
            wait_ms = static_cast<int>(std::max(0LL, left));
        }
        int rc = poll(fds, static_cast<nfds_t>(nf), wait_ms);
        if (rc >= 0)
            break;
        if (errno != EINTR) {
            c.fail_host(errno);
            return;
        }
        relay_safe_point();
    }
    (void)stream_at;   // a readable stream only ends the wait: the loop reads it next
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k])
            continue;
        // The sets were inputs up to here; from now on they hold only the ready sockets.
        std::memset(sets[k]->ptr, 0, bytes);
        // nfds may be as high as 4096 while index_of has 128 entries. No higher bit can have been
        // set, since such a descriptor was refused above.
        for (int fd = 0; fd < static_cast<int>(std::min<std::uint32_t>(nfds, WS_MAX_SOCKETS)); ++fd) {
            int at = index_of[fd];
            // The check of the events asked for is needed because poll reports hang-ups and errors
            // unasked: a socket in the write set alone must not turn up in the read set.
            if (at < 0 || !(fds[at].events & wanted[k]) || !(fds[at].revents & ready[k]))
                continue;
            sets[k]->ptr[fd / 8] = static_cast<std::uint8_t>(sets[k]->ptr[fd / 8] | (1u << (fd % 8)));
            // A socket ready in two sets counts twice, as with select itself.
            ++count;
        }
        if (logFile && (dbgEnable & WS_DUMP)) {
            std::fprintf(logFile, "SELECT set %d after:\n", k);
            DumpBuffer(sets[k]->ptr, bytes, 4, 0);
        }
    }
    c.ok(count);
}

void cmd_sockopt(call& c, bool set)
{
    int s;
    std::uint32_t level, name;
    param* val;
    if (!c.sock(0, s) || !c.value(1, level) || !c.value(2, name))
        return;
    if (set ? !c.buffer(3, val) : !c.out_buffer(3, val))
        return;
    // Translates level and name; the host numbers from the row are used in all the host calls
    // below.
    const option_row* o = find_option(level, name);
    if (!o) {
        c.fail_wsa(WSAENOPROTOOPT);
        return;
    }
    if (set) {
        std::uint32_t len;
        if (!c.value(4, len) || !c.length_within(len, val))
            return;
        if (o->form == opt_form::linger) {
            ws_linger g;
            // Both fields must be present, as the guest's whole record is copied out next.
            if (len < sizeof g) {
                c.fail_host(EINVAL);
                return;
            }
            std::memcpy(&g, val->ptr, sizeof g);
            linger h{g.l_onoff, g.l_linger};
            c.host_result(repeated([&] { return setsockopt(s, o->host_level, o->host_name, &h, sizeof h); }));
            return;
        }
        c.host_result(repeated([&] { return setsockopt(s, o->host_level, o->host_name, val->ptr, len); }));
        return;
    }
    param* lenbuf;
    socklen_t len;
    // The guest's length is checked against the value buffer, so the host cannot write beyond it.
    if (!c.out_buffer(4, lenbuf) || !c.length_in(lenbuf, val, len))
        return;
    if (o->form == opt_form::linger) {
        linger h{};
        socklen_t hl = sizeof h;
        if (len < sizeof(ws_linger)) {
            c.fail_host(EINVAL);
            return;
        }
        if (getsockopt(s, o->host_level, o->host_name, &h, &hl) < 0) {
            c.fail_host(errno);
            return;
        }
        ws_linger g{h.l_onoff, h.l_linger};
        // Only the guest's eight-byte form goes back, and the length is set to match.
        std::memcpy(val->ptr, &g, sizeof g);
        c.length_out(lenbuf, sizeof g);
        c.ok(0);
        return;
    }
    if (getsockopt(s, o->host_level, o->host_name, val->ptr, &len) < 0) {
        c.fail_host(errno);
        return;
    }
    if (len >= 4 && (name == WS_SO_TYPE || name == WS_SO_ERROR) && level == WS_SOL_SOCKET) {
        std::int32_t v;
        std::memcpy(&v, val->ptr, 4);
        // These two values are host numbers and need translating: SOCK_STREAM becomes 1, other
        // types become 2, and a pending error goes through errnoXlate. The remaining integer
        // options go back as the host gave them.
        v = name == WS_SO_TYPE ? (v == SOCK_STREAM ? 1 : 2) : errnoXlate(v);
        std::memcpy(val->ptr, &v, 4);
    }
    c.length_out(lenbuf, len);
    c.ok(0);
}

void cmd_sockname(call& c, bool peer)
{
    int s;
    param *addr, *lenbuf;
    socklen_t len;
    // The length buffer is both input and output: the room available going in, the address length
    // coming out.
    if (!c.sock(0, s) || !c.out_buffer(1, addr) || !c.out_buffer(2, lenbuf) || !c.length_in(lenbuf, addr, len))
        return;
    long rc = repeated([&] { return peer ? getpeername(s, as_addr(addr), &len) : getsockname(s, as_addr(addr), &len); });
    if (rc == 0)
        c.length_out(lenbuf, std::min<socklen_t>(len, addr->len));
    c.host_result(rc);
}

void cmd_ioctl(call& c)
{
    int s;
    std::uint32_t selector;
    param* arg;
    if (!c.sock(0, s) || !c.value(1, selector) || !c.out_buffer(2, arg))
        return;
    if (arg->len < 4) {
        c.fail_wsa(WSAEFAULT);
        return;
    }
    switch (selector) {
    case WS_FIONBIO: {
        std::uint32_t v;
        std::memcpy(&v, arg->ptr, 4);
        // The host socket stays non-blocking whatever the guest asks. The request only changes the
        // armed events: 0 arms all three, any other value disarms them.
        SetEvent(c.r, s, v == 0 ? WS_EV_READ | WS_EV_WRITE | WS_EV_EXCEPT : 0);
        c.ok(0);
        return;
    }
    case WS_FIONREAD:
    case WS_SIOCATMARK: {
        // The host fills an int of its own, and the guest's buffer changes only when the call
        // succeeds.
        int v = 0;
        long rc = repeated([&] { return ioctl(s, selector == WS_FIONREAD ? FIONREAD : SIOCATMARK, &v); });
        if (rc == 0) {
            std::uint32_t w = static_cast<std::uint32_t>(v);
            std::memcpy(arg->ptr, &w, 4);
        }
        c.host_result(rc);
        return;
    }
    default:
        c.fail_host(EINVAL);
    }
}

// ---- the host database ------------------------------------------------------------------

void db_result(call& c, std::uint32_t seg, std::uint32_t off, std::uint32_t size, int (*pack)(const void*, call&,
               std::uint8_t*, std::uint16_t, std::uint16_t, std::uint32_t), const void* entry)
{
    param* out = c.res.present ? &c.res : nullptr;
    // The record must fit the result buffer and must not run past the end of its 64K segment: at
    // offset 0xFFF0 there is room for 16 bytes.
    if (!out || out->bad || size > out->len || size > 0x10000u - (off & 0xFFFF)) {
        c.fail_wsa(WSAEFAULT);
        return;
    }
    out->written = true;
    // A null entry means that the lookup found nothing and is reported as EINVAL.
    int e = entry ? pack(entry, c, out->ptr, static_cast<std::uint16_t>(seg), static_cast<std::uint16_t>(off), size)
                  : EINVAL;
    if (e) {
        c.err = {e, 0};
        // The error also shows in the buffer, as -1 in its first 16 bits, provided the size has
        // room for them.
        if (size >= 2) {
            std::int16_t m = -1;
            std::memcpy(out->ptr, &m, 2);
        }
    }
    // The record itself is the answer: nothing else goes into the buffer.
    c.result_set = false;
}

// This and the next two give the typed copy functions the single signature that db_result calls;
// the call argument is not used.
int pack_host(const void* e, call&, std::uint8_t* b, std::uint16_t s, std::uint16_t o, std::uint32_t n)
{
    return wsCopyHostentStruct(static_cast<const hostent*>(e), b, s, o, n);
}
int pack_proto(const void* e, call&, std::uint8_t* b, std::uint16_t s, std::uint16_t o, std::uint32_t n)
{
    return wsCopyProtoentStruct(static_cast<const protoent*>(e), b, s, o, n);
}
int pack_serv(const void* e, call&, std::uint8_t* b, std::uint16_t s, std::uint16_t o, std::uint32_t n)
{
    return wsCopyServentStruct(static_cast<const servent*>(e), b, s, o, n);
}

// Each command ends its parameters with segment, offset and size, but their positions shift with
// the number of search keys before them.
void cmd_database(call& c, std::uint32_t code)
{
    std::uint32_t seg, off, size;
    switch (code) {
    case WS_GETHOSTBYADDR: {
        param* addr;
        std::uint32_t len, type;
        if (!c.buffer(0, addr) || !c.value(1, len) || !c.value(2, type) || !c.length_within(len, addr) ||
            !c.value(3, seg) || !c.value(4, off) || !c.value(5, size))
            return;
        // The lookups return storage owned by the library, which a later lookup may overwrite, so
        // db_result packs the entry straight away.
        db_result(c, seg, off, size, pack_host, gethostbyaddr(addr->ptr, len, static_cast<int>(type)));
        return;
    }
    case WS_GETHOSTBYNAME:
    case WS_GETPROTOBYNAME: {
        const char* name;
        if (!c.string(0, name) || !c.value(1, seg) || !c.value(2, off) || !c.value(3, size))
            return;
        if (code == WS_GETHOSTBYNAME)
            db_result(c, seg, off, size, pack_host, gethostbyname(name));
        else
            db_result(c, seg, off, size, pack_proto, getprotobyname(name));
        return;
    }
    case WS_GETPROTOBYNUMBER: {
        std::uint32_t number;
        if (!c.value(0, number) || !c.value(1, seg) || !c.value(2, off) || !c.value(3, size))
            return;
        db_result(c, seg, off, size, pack_proto, getprotobynumber(static_cast<int>(number)));
        return;
    }
    case WS_GETSERVBYNAME:
    case WS_GETSERVBYPORT: {
        const char* proto;
        const char* name = nullptr;
        std::uint32_t port = 0;
        // The protocol is optional: 0 becomes a null pointer, which lets the host match a service
        // under any protocol.
        if ((code == WS_GETSERVBYNAME ? !c.string(0, name) : !c.value(0, port)) || !c.string(1, proto, true) ||
            !c.value(2, seg) || !c.value(3, off) || !c.value(4, size))
            return;
        if (code == WS_GETSERVBYNAME)
            db_result(c, seg, off, size, pack_serv, getservbyname(name, proto));
        else
            db_result(c, seg, off, size, pack_serv, getservbyport(static_cast<int>(port), proto));
        return;
    }
    }
}

// Every path either records a result or an error in c or, for a database command, fills the result
// buffer. DoSocketCall writes it all back afterwards.
void carry_out(call& c)
{
    std::uint32_t code = c.blk.command;
    int s;
    std::uint32_t v;
    switch (code) {
    case WS_SOCKET: cmd_socket(c); return;
    case WS_BIND: cmd_bind_connect(c, false); return;
    case WS_CONNECT: cmd_bind_connect(c, true); return;
    case WS_RECVFROM: cmd_recv(c, true); return;
    case WS_RECV: cmd_recv(c, false); return;
    case WS_SENDTO: cmd_send(c, true); return;
    case WS_SEND: cmd_send(c, false); return;
    case WS_LISTEN:
        if (c.sock(0, s) && c.value(1, v))
            c.host_result(repeated([&] { return listen(s, static_cast<int>(std::min<std::uint32_t>(v, INT_MAX))); }));
        return;
    case WS_ACCEPT: cmd_accept(c); return;
    case WS_CLOSESOCKET:
        if (!c.sock(0, s))
            return;
        // Linux releases the descriptor even when close is interrupted: never repeated.
        c.host_result(close(s));
        // Dropped even if close reported an error, since the number may soon belong to another
        // descriptor. Clearing the interests as well keeps ProcessEvents from polling it.
        c.r.registered.reset(static_cast<std::size_t>(s));
        SetEvent(c.r, s, 0);
        return;
    case WS_SELECT: cmd_select(c); return;
    case WS_SHUTDOWN:
        if (c.sock(0, s) && c.value(1, v))
            c.host_result(repeated([&] { return shutdown(s, static_cast<int>(v)); }));
        return;
    case WS_GETSOCKOPT: cmd_sockopt(c, false); return;
    case WS_SETSOCKOPT: cmd_sockopt(c, true); return;
    case WS_GETPEERNAME: cmd_sockname(c, true); return;
    case WS_GETSOCKNAME: cmd_sockname(c, false); return;
    case WS_GETHOSTNAME: {
        param* name;
        if (c.out_buffer(0, name) && c.value(1, v) && c.length_within(v, name))
            c.host_result(repeated([&] { return gethostname(reinterpret_cast<char*>(name->ptr), v); }));
        return;
    }
    case WS_GETHOSTBYADDR:
    case WS_GETHOSTBYNAME:
    case WS_GETPROTOBYNAME:
    case WS_GETPROTOBYNUMBER:
    case WS_GETSERVBYNAME:
    case WS_GETSERVBYPORT: cmd_database(c, code); return;
    case WS_IOCTLSOCKET: cmd_ioctl(c); return;
    case WS_SETEVENT:
        if (!c.sock(0, s) || !c.value(1, v))
            return;
        WS_LOG(WS_TRACE, "SetEvent sock=%x, event=%x\n", static_cast<unsigned>(s), v);
        SetEvent(c.r, s, static_cast<int>(v));
        c.ok(0);
        return;
    default:   // EXIT and unknown commands
        c.fail_host(EINVAL);
    }
}

void store_result(call& c)
{
    if (!c.result_set)
        return;
    // The guest gets 16 bits, so a result of -1 is stored as FF FF. With PARM_VAL only the first
    // two bytes of the result field change.
    std::int16_t v = static_cast<std::int16_t>(c.result);
    if (c.blk.result_type == PARM_VAL) {
        c.mem().write(c.r.block + offsetof(ParamStruct, result), &v, 2);
        return;
    }
    if (c.res.bad || c.res.len < 2) {
        // An error the call already has is kept; a missing result buffer is reported only when the
        // call had otherwise succeeded.
        if (!c.err.host && !c.err.wsa)
            c.err = {0, WSAEFAULT};
        return;
    }
    std::memcpy(c.res.ptr, &v, 2);
    c.res.written = true;
}

} // namespace

// The caller still owns the descriptor if a later step fails, but not if the limit is exceeded,
// because it is closed here in that case.
int RegisterSocket(relay_state& r, int descriptor)
{
    WS_LOG(WS_TRACE, "RegisterSocket: %x\n", static_cast<unsigned>(descriptor));
    if (descriptor == -1)
        return EINVAL;
    if (descriptor >= WS_MAX_SOCKETS) {
        WS_LOG(WS_TRACE, "Exceeded maximum socket number\n");
        close(descriptor);
        return EMFILE;
    }
    // Non-blocking mode keeps a single socket from holding up the loop that serves all the others.
    int one = 1;
    if (repeated([&] { return ioctl(descriptor, FIONBIO, &one); }) < 0) {
        WS_LOG(WS_TRACE, "RegisterSocket: FIONBIO failed\n");
        return errno;
    }
    // Makes this process the one that receives the socket's signals, such as SIGURG for urgent
    // data.
    if (repeated([&] { return fcntl(descriptor, F_SETOWN, getpid()); }) < 0) {
        WS_LOG(WS_TRACE, "RegisterSocket: SETOWN failed\n");
        return errno;
    }
    // Reached only after both settings took effect, so each registered socket is non-blocking.
    // max_socknum only ever grows; it bounds the scan in ProcessEvents.
    r.registered.set(static_cast<std::size_t>(descriptor));
    r.max_socknum = std::max(r.max_socknum, descriptor);
    return 0;
}

// The mask replaces all three interests and does not add to them: mask 1 leaves only read armed,
// and 0 disarms the socket.
void SetEvent(relay_state& r, int descriptor, int mask)
{
    // The bitsets throw for a position beyond their size, so other descriptors are ignored.
    if (descriptor < 0 || descriptor >= WS_MAX_SOCKETS)
        return;
    auto d = static_cast<std::size_t>(descriptor);
    r.ReadSockets.set(d, (mask & WS_EV_READ) != 0);
    r.WriteSockets.set(d, (mask & WS_EV_WRITE) != 0);
    r.ExceptSockets.set(d, (mask & WS_EV_EXCEPT) != 0);
}

void close_registered(relay_state& r)
{
    for (int fd = 0; fd < WS_MAX_SOCKETS; ++fd)
        if (r.registered.test(static_cast<std::size_t>(fd))) {
            close(fd);
            r.registered.reset(static_cast<std::size_t>(fd));
            SetEvent(r, fd, 0);
        }
}

call_outcome DoSocketCall(relay_state& r)
{
    call c{r, {}, {}, {}, 0, false, {}};
    // If the block cannot be read there is nowhere to put an error either, so the request cannot
    // be answered in the usual way.
    if (!r.mem->read(r.block, &c.blk, sizeof c.blk))
        return call_outcome::fatal;
    if (logFile && (dbgEnable & WS_DUMP)) {
        std::fprintf(logFile, "param structure---- \n");
        DumpBuffer(&c.blk, sizeof c.blk, 4, 0);
    }
    if (c.blk.count == 0) {
        WS_LOG(WS_TRACE, "bogus params struct\n");
        log_flush();
        return call_outcome::fatal;
    }
    ConvertParams(c);
    std::uint32_t zero = 0;
    // Clears any error left from an earlier call; the final code replaces it at the end.
    r.mem->write(r.block + offsetof(ParamStruct, error), &zero, 4);
    if (logFile && (dbgEnable & WS_TRACE)) {
        std::fprintf(logFile, "SocCall: command %d\n", static_cast<int>(c.blk.command));
        for (int i = 0; i < 6; ++i)
            std::fprintf(logFile, "  p%d = 0x%x\n", i, c.p[i].is_value ? c.p[i].value : c.p[i].phys);
    }
    // The order matters: store_result may put the result into a gathered buffer, and only
    // CopyoutParams then carries that back to guest memory.
    carry_out(c);
    store_result(c);
    CopyoutParams(c);
    int wsa = c.err.wsa;
    if (c.err.host) {
        WS_LOG(WS_TRACE, "sys call failed, errno=%d\n", c.err.host);
        // Host errors are translated once, here, so the commands can record a plain errno. Codes
        // set through fail_wsa are passed on unchanged.
        wsa = errnoXlate(c.err.host);
    } else if (wsa) {
        WS_LOG(WS_TRACE, "sys call failed, errno=%d\n", wsa);
    } else {
        WS_LOG(WS_TRACE, "sys call succeeded, ret = %d\n", static_cast<int>(c.result));
    }
    std::uint32_t e = static_cast<std::uint32_t>(wsa);
    r.mem->write(r.block + offsetof(ParamStruct, error), &e, 4);
    if (logFile)
        log_flush();
    // Failed socket calls are served too: the guest finds the failure in the block's error field,
    // and the relay keeps running.
    return call_outcome::served;
}
