// Random frames through the dispatcher: no crash, and every reply that goes
// back is well formed (select, request code and sequence repeated, length
// 64 + t_cnt within the reply limit). Handlers installed here check that the
// counts they are handed fit the buffers they are handed.
#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_testservices.h"

#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Set by already_sent and cleared before each dispatch. It is how the main loop tells a handler
// that chose to return no frame from a request that got lost.
bool sent_by_handler = false;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "dxs_dispatch_fuzz: %s\n", what);
        std::abort();
    }
}

// Moves `count` bytes where the dispatcher said they may go.
dxs_frame* transfer(dxs_call& c)
{
    // The vector is exactly c.count bytes, and the buffer calls must report that same number. A
    // smaller result means that the dispatcher allowed more than the guest buffer holds.
    std::vector<std::uint8_t> data(c.count, 0x5A);
    if (c.req.req == READ_SEQ || c.req.req == READ_RAN) {
        if (c.data2.present())
            check(c.ctx.services->vds_write(c.data2, 0, data) == long(c.count), "read beyond its buffer");
        else
            check(c.count <= c.reply_text.size(), "read beyond the reply text");
    } else {
        if (c.count)
            check(c.ctx.services->vds_read(c.data, 0, data) == long(c.count), "write beyond its buffer");
    }
    c.reply.b_cnt = std::uint16_t(c.count);
    return &c.reply;
}

dxs_frame* names(dxs_call& c)
{
    check(std::strlen(c.name) <= c.text.size(), "name beyond the text");
    check(c.text.size() == c.req.t_cnt, "text is not t_cnt bytes");
    // Answer with as much text as the request brought, possibly too much.
    c.reply.t_cnt = std::uint16_t(c.req.b_cnt);
    // The fill is cut to the buffer but t_cnt is not. With b_cnt at 5000 the frame claims 5000
    // bytes of text, and it is up to the dispatcher to send a reply whose length still matches its
    // header.
    std::size_t n = c.req.b_cnt < c.reply_text.size() ? c.req.b_cnt : c.reply_text.size();
    std::memset(c.reply_text.data(), 'n', n);
    return &c.reply;
}

dxs_frame* read_ahead(dxs_call& c)
{
    // Returns a frame other than c.reply, so the dispatcher also has to send from the read-ahead
    // buffer. The prepared header is copied first to keep select, req and seq; t_cnt is then any
    // 16-bit number from the request.
    auto* ra = reinterpret_cast<dxs_frame*>(c.ctx.buffers.RA1);
    std::memcpy(ra, &c.reply, sizeof *ra);
    ra->t_cnt = c.req.mode;
    return ra;
}

dxs_frame* already_sent(dxs_call&)
{
    sent_by_handler = true;
    return nullptr;
}

dxs_frame* seek(dxs_call& c)
{
    // Odd offsets fail and even ones succeed, so random input reaches both the stopped and the
    // continued random transfer.
    c.reply.res = std::uint8_t(c.req.offset & 1 ? FILDES_INVALID : SUCCESS);
    return &c.reply;
}

dxs_frame* uexec(dxs_call& c)
{
    c.value = c.req.pid;
    return &c.reply;
}

struct fixture {
    dxs_buffer_services svc{0x110000};
    dxs_context ctx{};
    fixture()
    {
        // Inputs that turn tracing on still run all the formatting of log lines, but the text goes
        // nowhere.
        logFile = std::fopen("/dev/null", "w");
        ctbpath_default = KELVO_CTB_DIR;
        unix_table = ctb_get_table("8859", KELVO_CTB_DIR);
        dos_table = ctb_get_table("pc437", KELVO_CTB_DIR);
        win_table = ctb_get_table("pc1252", KELVO_CTB_DIR);
        dxs_context_init(ctx, &svc);
        set_packet_text_size(ctx, 1024);
        update_packet_buffers(ctx);
        svc.autoexec_text = "@ECHO OFF\r\n";
        for (auto s : {DXS_H_READ, DXS_H_SEQ_WRITE, DXS_H_MID_WRITE, DXS_H_END_WRITE})
            dxs_set_handler(s, transfer);
        for (auto s : {DXS_H_OPEN, DXS_H_CHDIR, DXS_H_RENAME, DXS_H_GETWD, DXS_H_IPC,
                       DXS_H_MSGSND_NEW, DXS_H_MSGSND_EXT, DXS_H_MSGSND_END})
            dxs_set_handler(s, names);
        dxs_set_handler(DXS_H_SFIRST, read_ahead);
        dxs_set_handler(DXS_H_SNEXT, already_sent);
        for (auto s : {DXS_H_LSEEK, DXS_H_RAN_READ, DXS_H_RAN_WRITE})
            dxs_set_handler(s, seek);
        dxs_set_handler(DXS_H_UEXEC, uexec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first call and kept for the whole run. The context and its buffers therefore
    // carry over from one input to the next, while the switches taken from the first byte are set
    // anew each time.
    static fixture f;
    if (size < 2)
        return 0;
    // The first byte holds the settings for the whole input: four version flags, then tracing, the
    // virtual AUTOEXEC.BAT and the conversion source. The lowest bit of the second byte chooses
    // where the requests are placed.
    bridge_ver_flags = data[0] & 0xF;
    dbgEnable = data[0] & 0x10 ? 0xFFFFFFFF : 0;
    f.svc.autoexec_uses = data[0] & 0x20 ? 1 : 0;
    set_cvt_source(data[0] & 0x40 ? 2 : 1);
    const bool in_place = data[1] & 1;
    std::size_t pos = 2;
    while (pos + 2 <= size) {
        // The length is two bytes, low byte first, reduced to 0 through 1199: C4 09 is 2500 and
        // gives 100. It is then cut to the bytes that remain, so the last frame may be shorter
        // than announced.
        std::size_t len = std::size_t(data[pos] | data[pos + 1] << 8) % 1200;
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        std::vector<std::uint8_t> frame(data + pos, data + pos + len);
        pos += len;

        std::span<std::uint8_t> request = frame;
        // Places the request in the context's own input buffer when it fits. Otherwise it stays in
        // a heap block of exactly its length, where a memory sanitizer can notice a read past the
        // end.
        if (in_place && len && len <= f.ctx.buffers.in_avail) {
            std::memcpy(f.ctx.buffers.IN, frame.data(), len);
            request = {f.ctx.buffers.IN, len};
        }
        // Taken before the dispatch, since an in-place request lies in a buffer that may be reused
        // while it is handled. Bytes that a short frame lacks count as zero.
        dxs_frame rq{};
        if (len)
            std::memcpy(&rq, frame.data(), len < sizeof rq ? len : sizeof rq);
        const int before = f.svc.replies;
        sent_by_handler = false;
        dxs_dispatch(request, f.ctx);
        if (f.svc.replies == before) {
            check(sent_by_handler, "a request went unanswered");
            continue;
        }
        const auto& r = f.svc.last_reply;
        // Must come before the header is copied out, because the copy reads a full header from the
        // reply.
        check(r.size() >= DXS_HEADER_SIZE, "reply shorter than its header");
        dxs_frame h;
        std::memcpy(&h, r.data(), sizeof h);
        check(h.select == DXS_BRIDGE, "reply select is not BRIDGE");
        check(h.req == rq.req && h.seq == rq.seq, "reply does not repeat req and seq");
        check(r.size() == DXS_HEADER_SIZE + h.t_cnt, "reply length is not 64 + t_cnt");
        check(r.size() <= DXS_MAX_REPLY, "reply longer than the limit");
        check(f.ctx.reply_frame && f.ctx.reply_length == r.size(), "context does not record the reply");
    }
    return 0;
}
