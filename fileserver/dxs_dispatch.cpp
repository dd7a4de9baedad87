// The request dispatcher: routing by transmission and request code.
#include "fileserver/dxs_dispatch.h"

#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/fileserver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Takes one request frame, gives handlers a private copy of its header and access to its text or
// data, and sends back the frame they return. dxs_dispatch checks the sizes and fills a route;
// route_request then sends single frames to route_new and parts of split requests to route_mtf,
// which call the handlers installed by dxs_set_handler. Requests on the virtual AUTOEXEC.BAT go to
// the transport's services instead, tied together by the descriptor kept in the context.
// dxs_send_reply finishes the header, records last_error and hands the frame to the transport.
// Buffers and services must be in place first.
constexpr char autoexec_name[] = "\\AUTOEXEC.BAT";
constexpr std::uint32_t no_offset = 0xFFFFFFFF;

// Indexed by slot and shared by the whole process. An empty slot makes its requests fail as an
// invalid function.
dxs_handler handlers[DXS_H_COUNT] = {};

// Works as a range test, so any request code added between READ_SEQ and WRITE_RAN would be treated
// as carrying data rather than text.
bool is_data_request(std::uint8_t req) { return req >= READ_SEQ && req <= WRITE_RAN; }

// Everything one request needs while it is routed.
struct route {
    dxs_context& ctx;
    dxs_services& svc;
    dxs_frame rq;  // stable copy of the request header
    dxs_call call;
    bool autoexec_fd;  // the request names the virtual AUTOEXEC.BAT's descriptor
};

// The usual answer for anything that cannot be routed, including requests whose handler is not
// installed.
dxs_frame* invalid(route& r)
{
    DXS_LOG(DXS_LOG_DISPATCH, "invalid function: %d\n", r.rq.req);
    r.call.reply.res = INVALID_FUNCTION;
    r.call.reply.xmitCode = XMIT_ACK;
    return &r.call.reply;
}

// Refuses a count before a handler sees it. The result is DATA_INVALID, and both numbers go to the
// log only.
dxs_frame* reject_counts(route& r, const char* what, unsigned long count, unsigned long room)
{
    DXS_LOG(DXS_LOG_DISPATCH, "%s: count %lu exceeds %lu bytes\n", what, count, room);
    r.call.reply.res = DATA_INVALID;
    return &r.call.reply;
}

dxs_frame* run(route& r, dxs_handler_slot slot)
{
    dxs_handler h = handlers[slot];
    if (!h)
        return invalid(r);
    return h(r.call);
}

// The comparison is exact: upper case, root directory and no drive letter. Any other spelling goes
// to the ordinary handlers.
bool is_autoexec_name(const route& r)
{
    return r.svc.autoexec_active() && std::strcmp(r.call.name, autoexec_name) == 0;
}

// The FAST_LSEEK pre-seek of sequential reads and writes: a seek from the
// start as L_SEEK would do it; its outcome does not stop the transfer.
void pre_seek(route& r)
{
    // An offset of 0xFFFFFFFF means that no position was given, so the transfer goes on from the
    // current one.
    if (!(bridge_ver_flags & FAST_LSEEK) || r.rq.offset == no_offset)
        return;
    if (r.autoexec_fd) {
        r.svc.fake_lseek(r.ctx.autoexec_fdsc, r.rq.offset, r.call.reply);
        return;
    }
    dxs_handler h = handlers[DXS_H_LSEEK];
    if (!h)
        return;
    // The seek gets copies of the request and the reply, so neither its changed request code nor
    // its result reaches the transfer that follows.
    dxs_frame seek_rq = r.rq;
    seek_rq.req = L_SEEK;
    seek_rq.mode = 0;
    dxs_frame seek_reply = r.call.reply;
    dxs_call seek{r.ctx, seek_rq, seek_reply, {}, "", "", {}, {}, {}, 0, 0, 0};
    h(seek);
}

// Reads move at most what the destination holds: the transport's buffer,
// or the reply's text area when there is none.
dxs_frame* read_data(route& r)
{
    const std::uint32_t want = r.rq.b_cnt;
    // The two destinations treat an oversized count differently. With a transport buffer of 2,048
    // bytes a read of 4,096 is refused; without one it is shortened to the reply's text area.
    if (r.call.data2.present()) {
        if (want > r.call.data2.size)
            return reject_counts(r, "read", want, r.call.data2.size);
        r.call.count = want;
    } else {
        r.call.count = want < r.call.reply_text.size() ? want : std::uint32_t(r.call.reply_text.size());
    }
    return run(r, DXS_H_READ);
}

dxs_frame* write_data(route& r, dxs_handler_slot slot, std::uint32_t count, int kind)
{
    // A missing data buffer counts as room 0, so a write of zero bytes still reaches its handler
    // while any other count is refused.
    const std::uint32_t room = r.call.data.present() ? r.call.data.size : 0;
    if (count > room)
        return reject_counts(r, "write", count, room);
    r.call.count = count;
    r.call.kind = kind;
    return run(r, slot);
}

dxs_frame* uexec_frame(route& r, int kind)
{
    if (!handlers[DXS_H_UEXEC])
        return invalid(r);
    r.call.kind = kind;
    // The handler answers through call.value. Starting from 0 means that a handler which sets
    // nothing yields NO_SESSION; a nonzero value goes back in f_size with SUCCESS, whatever result
    // the handler stored.
    r.call.value = 0;
    dxs_frame* out = handlers[DXS_H_UEXEC](r.call);
    r.call.reply.f_size = r.call.value;
    r.call.reply.res = r.call.value ? SUCCESS : NO_SESSION;
    return out;
}

bool ipc_sub_valid(std::uint16_t sub) { return sub >= X_MSGGET && sub <= X_SEMCTL; }

dxs_frame* ipc_invalid(route& r)
{
    log_printf("IPC-invalid subfunction %d\n", r.rq.mode);
    return invalid(r);
}

void set_sdebug(route& r)
{
    r.call.reply.res = SUCCESS;
    if (dbgEnable) {
        // The stream behind log_get_fpp is preferred, with logFile used when there is none.
        // Passing null in the other branch turns the package's output off.
        FILE** fpp = log_get_fpp();
        rlSetDebugStream(fpp ? *fpp : logFile);
        log_printf("Enabling package logging\n");
    } else {
        rlSetDebugStream(nullptr);
        log_printf("Disabling package logging\n");
    }
}

// Logs a single-frame request before it is routed, so the line appears even if the handler then
// fails.
void trace_new(const route& r)
{
    if (!(dbgEnable & DXS_LOG_DISPATCH))
        return;
    // Several header fields are reused by request type: f_size is the long-name mode for path
    // requests and an address for reads and writes, and a rename carries the target's long-name
    // mode in offset.
    const dxs_frame& q = r.rq;
    const char* n = r.call.name;
    const unsigned long fsize = q.f_size, off = q.offset;
    switch (q.req) {
    case EXIT: log_printf("Exit on process id %#x mode %d.:\n", q.pid, q.mode); break;
    case DXS_CREATE:
        log_printf("create: %s pid %#x mode %#x attr %#x lfn mode %#lx\n", n, q.pid, q.mode, q.attr,
                   fsize);
        break;
    case DXS_DELETE: log_printf("delete: %s attr %#x, lfn mode %#lx\n", n, q.attr, fsize); break;
    case OLD_OPEN:
    case NEW_OPEN:
        log_printf("%s: %s mode %#x pid %#x attr %#x lfn mode %#lx\n",
                   q.req == OLD_OPEN ? "old_open" : "new_open", n, q.mode, q.pid, q.attr, fsize);
        break;
    case NEW_CLOSE:
    case OLD_CLOSE:
        log_printf("%s: fdsc %d size %lx mode %d pid %d\n",
                   q.req == NEW_CLOSE ? "new_close" : "old_close", q.fdsc, fsize, q.mode, q.pid);
        break;
    case READ_SEQ:
        log_printf("read_new: fdsc %#x cnt %#x off %lx addr %lx\n", q.fdsc, q.b_cnt, off, fsize);
        break;
    case READ_RAN:
        log_printf("ran_read_new:fdsc %#x cnt %#x off %lx addr %lx\n", q.fdsc, q.b_cnt, off, fsize);
        break;
    case WRITE_SEQ:
        log_printf("write: fdsc %#x bcnt %d tcnt %d off %lx addr %lx\n", q.fdsc, q.b_cnt, q.t_cnt,
                   off, fsize);
        break;
    case WRITE_RAN:
        log_printf("ran_write_new:fdsc %#x cnt %#x off %lx addr %lx\n", q.fdsc, q.b_cnt, off, fsize);
        break;
    case CHDIR: log_printf("chdir: %s lfn mode %#lx\n", n, fsize); break;
    case MKDIR: log_printf("mkdir: %s, lfn mode %#lx\n", n, fsize); break;
    case RMDIR: log_printf("rmdir: %s, lfn mode %#lx\n", n, fsize); break;
    case CHMOD:
        log_printf("chmod: mode=%d attr=%#x file=%s lfn mode=%#lx\n", q.mode, q.attr, n, fsize);
        break;
    case RENAME:
    case RENAME_NEW:
        log_printf("rename: %s to %s, mode %d, lfn mode s:%#lx, d:%#lx\n", n, r.call.name2, q.mode,
                   fsize, off);
        break;
    case SEARCH:
    case FIND_FIRST:
        log_printf("search: %s mode %#x lfn mode %#lx attr %#x pid %#x\n", n, q.mode, fsize, q.attr,
                   q.pid);
        break;
    case NEXT_SEARCH:
    case NEXT_FIND:
        log_printf("search/find next: ptrn %s id %#x off %lx mode %#x attr %#x pid %#x\n", n, q.fdsc,
                   off, q.mode, q.attr, q.pid);
        break;
    case TIME_DATE: log_printf("timeDate: fdsc %#x\n", q.fdsc); break;
    case FS_STATUS: log_printf("fs_status:\n"); break;
    case SET_STATUS:
        log_printf("set_status: file %s mode %#o lfn mode %#x\n", n, q.mode, unsigned(q.f_size));
        break;
    case FILE_SIZE: log_printf("file_size: of %s rec size %#x\n", n, q.b_cnt); break;
    case L_SEEK: log_printf("lseek: fdsc %#x off %lx whence %#x\n", q.fdsc, off, q.mode); break;
    case GETWD: log_printf("getwd:\n"); break;
    case DISCONNECT: log_printf("disconnect\n"); break;
    case LOCK_MODE: log_printf("lockMode: %d\n", q.mode); break;
    case GET_INIT_DATA:
        log_printf("get init data: %s mode %#x pid %#x attr %#x\n", n, q.mode, q.pid, q.attr);
        break;
    case DEVICE_INFO_C: log_printf("deviceinfo: fdsc %#x\n", q.fdsc); break;
    case LOCK: log_printf("lock: %#x %d. %lx %lx\n", q.fdsc, q.mode, off, fsize); break;
    case GET_EXT_ERROR: log_printf("get extended error: %#x\n", last_error); break;
    case CONSOLE_READ:
        log_printf("console read:fdsc %#x dosfunc %#x flush %#x maxc %d\n", q.fdsc, q.mode, q.attr,
                   q.b_cnt);
        break;
    case UEXEC:
        log_printf("uexec: cmd %s ** msize %d flag %d asize %d evo %d\n", n, q.t_cnt, q.mode,
                   int(q.f_size), int(q.offset));
        break;
    case UWAIT: log_printf("uwait: "); break;
    case UKILL: log_printf("ukill: "); break;
    case MAPNAME: log_printf("mapname\n"); break;
    case IPC: log_printf("IPC: "); break;
    case GET_SITE_ATTR: log_printf("get version string:\n"); break;
    case REQ_ENV_VALUE: log_printf("get environment value: name '%s'\n", n); break;
    case EXT_OPEN_CREATE:
        log_printf("ext_open_create: %s pid %#x mode %#x attr %#x", n, q.pid, q.mode, q.attr);
        log_printf(" ir_attr %#lx action %#x\n", fsize, q.b_cnt);
        break;
    case REQ_SPOOL: log_printf("print_spool: %s\n", n); break;
    default: break;
    }
}

// Routes a request that fits in one frame. Cases that answer without a handler set the result
// themselves or leave it to the service or helper they call.
dxs_frame* route_new(route& r)
{
    dxs_call& c = r.call;
    dxs_frame& reply = c.reply;
    trace_new(r);
    switch (r.rq.req) {
    case EXIT: {
        // The exit code is recorded after the handler has run, whatever its result.
        dxs_frame* out = run(r, DXS_H_EXIT);
        r.svc.set_exit_code(r.rq.mode);
        return out;
    }
    case DXS_CREATE: return run(r, DXS_H_CREATE);
    case DXS_DELETE: return run(r, DXS_H_DELETE);
    case OLD_OPEN:
    case NEW_OPEN:
        // The descriptor from fake_open is kept in the context, where dxs_dispatch compares later
        // requests with it to set autoexec_fd.
        if (is_autoexec_name(r)) {
            r.ctx.autoexec_fdsc = r.svc.fake_open(reply);
            reply.res = SUCCESS;
            return &reply;
        }
        return run(r, DXS_H_OPEN);
    case NEW_CLOSE:
    case OLD_CLOSE:
        if (r.autoexec_fd) {
            // fake_close needs the descriptor, so it runs before the field goes back to -1. From
            // then on no request matches the virtual file until it is opened again.
            r.svc.fake_close(r.ctx.autoexec_fdsc, reply);
            r.ctx.autoexec_fdsc = -1;
            r.svc.autoexec_release();
            reply.res = SUCCESS;
            return &reply;
        }
        return run(r, DXS_H_CLOSE);
    case READ_SEQ:
        // Done before the test for the virtual file, because pre_seek moves whichever of the two
        // the request names.
        pre_seek(r);
        if (r.autoexec_fd) {
            r.svc.fake_read(r.ctx.autoexec_fdsc, r.rq.b_cnt, r.rq.offset, reply, c.reply_text);
            reply.res = SUCCESS;
            return &reply;
        }
        return read_data(r);
    case READ_RAN:
        if (r.autoexec_fd) {
            r.svc.fake_read(r.ctx.autoexec_fdsc, r.rq.b_cnt, r.rq.offset, reply, c.reply_text);
            reply.res = SUCCESS;
            return &reply;
        }
        // Both handlers are looked up before the first one runs, so a missing read handler cannot
        // leave the file positioned with no read to follow.
        if (!handlers[DXS_H_RAN_READ] || !handlers[DXS_H_READ])
            return invalid(r);
        handlers[DXS_H_RAN_READ](c);
        // A failed positioning step has already put its result in the reply, and reading then
        // would take data from the wrong place.
        if (reply.res != SUCCESS)
            return &reply;
        return read_data(r);
    case WRITE_SEQ:
        pre_seek(r);
        return write_data(r, DXS_H_SEQ_WRITE, r.rq.b_cnt, DXS_SEQUENTIAL);
    case WRITE_RAN:
        // The same two steps as a random read: RAN_WRITE positions, then the sequential write
        // handler moves the data, told by DXS_RANDOM which kind it serves.
        if (!handlers[DXS_H_RAN_WRITE] || !handlers[DXS_H_SEQ_WRITE])
            return invalid(r);
        handlers[DXS_H_RAN_WRITE](c);
        if (reply.res != SUCCESS)
            return &reply;
        return write_data(r, DXS_H_SEQ_WRITE, r.rq.b_cnt, DXS_RANDOM);
    case CHDIR: return run(r, DXS_H_CHDIR);
    case MKDIR: return run(r, DXS_H_MKDIR);
    case RMDIR: return run(r, DXS_H_RMDIR);
    case CHMOD: return run(r, DXS_H_CHMOD);
    case RENAME:
    case RENAME_NEW: return run(r, DXS_H_RENAME);
    case SEARCH:
    case FIND_FIRST:
        if (is_autoexec_name(r)) {
            r.svc.fake_autoexec_name(reply, c.reply_text);
            reply.res = SUCCESS;
            return &reply;
        }
        return run(r, DXS_H_SFIRST);
    case NEXT_SEARCH:
    case NEXT_FIND: return run(r, DXS_H_SNEXT);
    case TIME_DATE: return run(r, DXS_H_TIME_DATE);
    case FS_STATUS: return run(r, DXS_H_FSTATUS);
    case SET_STATUS: return run(r, DXS_H_SET_STATUS);
    case FILE_SIZE: return run(r, DXS_H_FILE_SIZE);
    case L_SEEK:
        if (r.autoexec_fd) {
            r.svc.fake_lseek(r.ctx.autoexec_fdsc, r.rq.offset, reply);
            reply.res = SUCCESS;
            return &reply;
        }
        return run(r, DXS_H_LSEEK);
    case GETWD: return run(r, DXS_H_GETWD);
    case DISCONNECT:
    // Acknowledged without any action.
    case LOCK_MODE: reply.res = SUCCESS; return &reply;
    case GET_INIT_DATA:
        if (!r.svc.get_init(r.rq, reply, c.reply_text))
            return invalid(r);
        return &reply;
    case DEVICE_INFO_C: return run(r, DXS_H_DEVICE_INFO);
    case LOCK:
        // Offset and size go through a signed 32-bit type for the log, so 0xFFFFFFFF prints as -1
        // even where long is 64 bits wide.
        log_printf("LOCK: fdsc: %d  mode: %d  offset: %ld  size: %ld\n", r.rq.fdsc, r.rq.mode,
                   long(std::int32_t(r.rq.offset)), long(std::int32_t(r.rq.f_size)));
        return run(r, DXS_H_LOCK);
    case GET_EXT_ERROR: dxs_get_ext_error(reply, c.reply_text); return &reply;
    case CONSOLE_READ: return run(r, DXS_H_CONSOLE_READ);
    case UEXEC: return uexec_frame(r, UEXEC_SINGLE);
    case UWAIT: return run(r, DXS_H_UWAIT);
    case UKILL: return run(r, DXS_H_UKILL);
    case MAPNAME: return run(r, DXS_H_MAPNAME);
    case SET_SDEBUG: set_sdebug(r); return &reply;
    case IPC:
        // The subfunction travels in the mode field and must lie between X_MSGGET and X_SEMCTL,
        // both included.
        if (!ipc_sub_valid(r.rq.mode))
            return ipc_invalid(r);
        return run(r, DXS_H_IPC);
    case GET_SITE_ATTR: dxs_site_attr(r.ctx, c.text, reply, c.reply_text); return &reply;
    case DOS_NLS_INFO: dxs_nls_info(c.text, r.rq.b_cnt, reply, c.reply_text); return &reply;
    case REQ_ENV_VALUE: dxs_env_value(c.name, reply, c.reply_text); return &reply;
    case EXT_OPEN_CREATE: return run(r, DXS_H_OPENCREATE);
    case REQ_SPOOL:
        if (!r.svc.spool_print(c.name, reply))
            return invalid(r);
        return &reply;
    default: return invalid(r);
    }
}

void trace_mtf(const route& r, const char* what)
{
    const dxs_frame& q = r.rq;
    DXS_LOG(DXS_LOG_DISPATCH, "%s: fdsc %#x bcnt %#x tcnt %#x off %lx\n", what, q.fdsc, q.b_cnt,
            q.t_cnt, static_cast<unsigned long>(q.offset));
}

// First, middle and last frames of multi-frame requests.
dxs_frame* route_mtf(route& r, std::uint8_t kind)
{
    const std::uint8_t req = r.rq.req;
    // Frames of a split request give their count in t_cnt, while single-frame writes in route_new
    // use b_cnt.
    const std::uint32_t count = r.rq.t_cnt;
    if (req == IPC) {
        // Of the IPC subfunctions only X_MSGSND may span several frames. Its first, middle and
        // last frames go to three separate handlers.
        if (r.rq.mode != X_MSGSND)
            return ipc_invalid(r);
        const char* what = kind == XMIT_NEW_MTF ? "ipc_new: " : kind == XMIT_EXT_MTF ? "ipc_ext: " : "ipc_end: ";
        DXS_LOG(DXS_LOG_DISPATCH, "%s", what);
        return run(r, kind == XMIT_NEW_MTF   ? DXS_H_MSGSND_NEW
                      : kind == XMIT_EXT_MTF ? DXS_H_MSGSND_EXT
                                             : DXS_H_MSGSND_END);
    }
    if (req == UEXEC) {
        if (kind == XMIT_NEW_MTF)
            DXS_LOG(DXS_LOG_DISPATCH, "uexec_mtf\n");
        return uexec_frame(r, kind == XMIT_NEW_MTF ? UEXEC_FIRST
                              : kind == XMIT_EXT_MTF ? UEXEC_MIDDLE
                                                     : UEXEC_LAST);
    }
    if (req != WRITE_SEQ && req != WRITE_RAN)
        return invalid(r);
    const int write_kind = req == WRITE_SEQ ? DXS_SEQUENTIAL : DXS_RANDOM;
    // Middle and last frames neither seek nor position; they carry on from where the frame before
    // them stopped.
    if (kind == XMIT_EXT_MTF) {
        trace_mtf(r, "write_mtf");
        return write_data(r, DXS_H_MID_WRITE, count, write_kind);
    }
    if (kind == XMIT_EXT) {
        trace_mtf(r, "write_end");
        return write_data(r, DXS_H_END_WRITE, count, write_kind);
    }
    // Only the first frame gets here. A sequential write may seek first, while a random one has to
    // be positioned by RAN_WRITE below.
    if (req == WRITE_SEQ) {
        trace_mtf(r, "write_st");
        pre_seek(r);
        return write_data(r, DXS_H_SEQ_WRITE, count, DXS_SEQUENTIAL);
    }
    DXS_LOG(DXS_LOG_DISPATCH, "ran_write_new: fdsc %#x cnt %#x off %lx\n", r.rq.fdsc, r.rq.b_cnt,
            static_cast<unsigned long>(r.rq.offset));
    if (!handlers[DXS_H_RAN_WRITE] || !handlers[DXS_H_SEQ_WRITE])
        return invalid(r);
    handlers[DXS_H_RAN_WRITE](r.call);
    if (r.call.reply.res != SUCCESS)
        return &r.call.reply;
    return write_data(r, DXS_H_SEQ_WRITE, count, DXS_RANDOM);
}

dxs_frame* route_request(route& r)
{
    switch (xmit_kind(r.rq.xmitCode)) {
    case XMIT_ACK:
        // A read that arrives as an acknowledgement fails like other unroutable requests, but its
        // reply carries XMIT_NEW instead of the XMIT_ACK that invalid sets.
        if (r.rq.req == READ_SEQ || r.rq.req == READ_RAN) {
            DXS_LOG(DXS_LOG_DISPATCH, "read_mtf(%s)\n", r.rq.req == READ_SEQ ? "seq" : "ran");
            r.call.reply.res = INVALID_FUNCTION;
            r.call.reply.xmitCode = XMIT_NEW;
            return &r.call.reply;
        }
        return invalid(r);
    case XMIT_NEW:
        return route_new(r);
    case XMIT_NEW_MTF:
    case XMIT_EXT_MTF:
    case XMIT_EXT:
        return route_mtf(r, xmit_kind(r.rq.xmitCode));
    default:
        return invalid(r);
    }
}

// The reply's text area: the rest of the buffer that holds it.
std::span<std::uint8_t> text_area(dxs_context& ctx, dxs_frame* frame)
{
    auto* p = reinterpret_cast<std::uint8_t*>(frame);
    const packet_buffer_set& b = ctx.buffers;
    // A frame is recognised by its address alone. For one outside OUT, RA1 and RA2 the span is
    // empty, which makes dxs_send_reply refuse any text count other than 0 unless the request is a
    // read or write.
    if (p == b.OUT || p == b.RA1 || p == b.RA2)
        return {p + DXS_TEXT_OFFSET, b.out_avail - DXS_HEADER_SIZE};
    return {};
}

// Splits the request text into its first and second zero-terminated strings.
void split_names(std::span<const std::uint8_t> text, std::string& first, std::string& second)
{
    const char* p = reinterpret_cast<const char*>(text.data());
    const std::size_t n = text.size();
    // The text need not end in a zero byte, so each search is bounded by what is left. For the
    // four bytes A, 0, B, 0 the first length is 1 and the second string starts at index 2.
    const std::size_t a = strnlen(p, n);
    first.assign(p, a);
    if (a + 1 < n)
        second.assign(p + a + 1, strnlen(p + a + 1, n - a - 1));
    else
        second.clear();
}

} // namespace

void dxs_send_reply(dxs_context& ctx, dxs_frame* out, std::uint8_t req, std::uint8_t seq)
{
    // A reply never claims more text than its buffer holds.
    const std::size_t room = text_area(ctx, out).size();
    // Reads and writes are exempt because their counts describe data in the transport's buffers,
    // not text behind this header. Other replies that claim too much go out as INTERNAL_ERRORS
    // with no text.
    if (out->t_cnt > room && !is_data_request(req)) {
        DXS_LOG(DXS_LOG_DISPATCH, "reply text count %u exceeds %zu bytes\n", out->t_cnt, room);
        out->res = INTERNAL_ERRORS;
        out->t_cnt = 0;
    }
    // Success leaves the earlier value alone, so a later GET_EXT_ERROR can still report the last
    // failure. The test follows the check above so that its INTERNAL_ERRORS is recorded too.
    if (out->res != SUCCESS)
        last_error = out->res;
    // The request code and sequence number are echoed from the request, replacing whatever the
    // handler left. They must be set before copy_packet_back takes the frame.
    out->select = DXS_BRIDGE;
    out->req = req;
    out->seq = seq;
    ctx.reply_length = ctx.services->copy_packet_back(out);
    ctx.reply_frame = out;
    ctx.buffers.current = reinterpret_cast<std::uint8_t*>(out);
}

// Returns the handler that was there, so a caller can put it back later. A null handler empties
// the slot, and a slot out of range changes nothing and returns null.
dxs_handler dxs_set_handler(dxs_handler_slot slot, dxs_handler handler)
{
    if (slot < 0 || slot >= DXS_H_COUNT)
        return nullptr;
    dxs_handler previous = handlers[slot];
    handlers[slot] = handler;
    return previous;
}

void dxs_dispatch(std::span<std::uint8_t> request, dxs_context& ctx)
{
    packet_buffer_set& b = ctx.buffers;
    // Without an OUT buffer or a transport no reply can be built or sent, so the request is only
    // logged.
    if (!ctx.services || !b.IN || !b.OUT) {
        log_printf("dxs_dispatch: no packet buffers or transport\n");
        return;
    }
    dxs_services& svc = *ctx.services;

    // A stable copy of the header: the guest cannot change it under us.
    dxs_frame rq{};
    // A frame shorter than the header is copied as far as it goes and the rest stays zero. It is
    // refused below, but the reply can still echo its request code and sequence number.
    if (!request.empty())
        std::memcpy(&rq, request.data(), request.size() < sizeof rq ? request.size() : sizeof rq);

    auto* reply = reinterpret_cast<dxs_frame*>(b.OUT);
    // Clearing starts at byte 24, and the bytes before it keep what OUT already held. The text
    // area is not cleared either, so a handler's counts must cover only what it wrote.
    std::memset(b.OUT + 24, 0, DXS_HEADER_SIZE - 24);
    reply->fdsc = rq.fdsc;
    // Handlers turn errno into DOS errors, so a value left from an earlier request must not be
    // taken for this one's.
    errno = 0;

    // call.name and call.name2 point into these strings, so they have to live as long as the
    // route.
    std::string first, second;
    route r{ctx, svc, rq,
            dxs_call{ctx, r.rq, *reply, {}, "", "", text_area(ctx, reply), {}, {}, 0, 0, 0},
            false};

    dxs_frame* out = nullptr;
    const std::size_t text_room = b.in_avail - DXS_HEADER_SIZE;
    // The subtraction is guarded because it is unsigned: a 40-byte frame would otherwise appear to
    // hold a huge text. A 100-byte frame has room for 36 bytes of text, so a t_cnt of 40 is
    // refused.
    const std::size_t in_frame = request.size() > DXS_HEADER_SIZE ? request.size() - DXS_HEADER_SIZE : 0;
    if (request.size() < DXS_HEADER_SIZE) {
        out = reject_counts(r, "frame", request.size(), DXS_HEADER_SIZE);
    } else if (is_data_request(rq.req)) {
        // Read and write data lies in the transport's buffers, not in the text.
        r.call.data = svc.packet_text_addr(rq);
        r.call.data2 = svc.packet_text2_addr(rq);
    } else if (rq.t_cnt > in_frame || rq.t_cnt > text_room) {
        out = reject_counts(r, "request text", rq.t_cnt, in_frame < text_room ? in_frame : text_room);
    } else {
        // The request text is taken into IN, where it stays put while handled.
        if (request.data() != b.IN)
            std::memmove(b.IN + DXS_TEXT_OFFSET, request.data() + DXS_TEXT_OFFSET, rq.t_cnt);
        r.call.text = {b.IN + DXS_TEXT_OFFSET, rq.t_cnt};
        split_names(r.call.text, first, second);
        r.call.name = first.c_str();
        r.call.name2 = second.c_str();
    }
    // IN gets the header from the private copy rather than from the request again, so it matches
    // what was checked above.
    if (request.data() != b.IN)
        std::memcpy(b.IN, &rq, sizeof rq);
    if (!out) {
        // The test for 0 or more comes first because -1 stands for no open virtual file; a request
        // with fdsc -1 would otherwise match it.
        r.autoexec_fd = ctx.autoexec_fdsc >= 0 && rq.fdsc == ctx.autoexec_fdsc &&
                        svc.autoexec_active();
        out = route_request(r);
    }
    if (!out)
        return;  // the handler has sent its reply itself
    dxs_send_reply(ctx, out, rq.req, rq.seq);
}

// Moves up to count bytes between a host descriptor and guest memory, with direction 0 from
// descriptor to guest and 1 the other way. It returns the bytes moved, and -1 with nothing moved
// on an error. Text mode is refused with ENOTSUP.
long dxs_services::vds_io(int direction, int fd, const dxs_data_ref& ref, std::uint32_t count, bool text)
{
    if (text) {
        errno = ENOTSUP;
        return -1;
    }
    // The whole range is checked before the first system call, so an oversized count moves nothing
    // at all.
    if (!ref.present() || count > ref.size) {
        errno = EFAULT;
        return -1;
    }
    std::uint8_t bounce[4096];
    long done = 0;
    while (done < long(count)) {
        // Data passes through the local buffer in pieces: a count of 10,000 becomes 4,096, 4,096
        // and 1,808.
        std::size_t n = std::min<std::size_t>(sizeof bounce, count - std::size_t(done));
        ssize_t r;
        if (direction == 0) {
            r = ::read(fd, bounce, n);
            if (r > 0 && vds_write(ref, std::uint32_t(done), {bounce, std::size_t(r)}) != r)
                return done ? done : -1;
        } else if (direction == 1) {
            if (vds_read(ref, std::uint32_t(done), {bounce, n}) != long(n))
                return done ? done : -1;
            r = ::write(fd, bounce, n);
        } else {
            errno = EINVAL;
            return -1;
        }
        // An error after some progress reports the bytes already moved, so callers must compare
        // the result with count and not only test for -1.
        if (r < 0)
            return done ? done : -1;
        done += r;
        // A short transfer ends the loop, as at end of file or on a pipe holding less than asked.
        // This also covers a result of 0, which would otherwise repeat forever.
        if (std::size_t(r) < n)
            break;
    }
    return done;
}
