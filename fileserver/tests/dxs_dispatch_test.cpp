// The dispatcher: transmission aliases and acknowledgements, routing of
// single and multi-frame requests, the virtual AUTOEXEC.BAT, the FAST_LSEEK
// pre-seek, the checks of a frame's counts, the error filter and GET_EXT_ERROR.
#include "dxs_fixture.h"

#include "fileserver/fileserver.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace {

// What the recording handlers saw.
struct seen_call {
    // One entry per handler call, in order, so tests can check which handlers ran and in what
    // sequence. The names are copied into strings and stay valid after the request's buffers are
    // gone.
    int slot;
    std::uint8_t req;
    std::uint16_t mode;
    std::uint32_t offset;
    std::uint32_t count;
    int kind;
    std::string name, name2;
};
std::vector<seen_call> calls;
std::uint8_t next_result = 0;
std::uint32_t uexec_value = 0;

// The slot is a template argument, so every slot gets a function of its own and the log can tell
// where a call was routed, which the arguments alone do not show.
template <int Slot>
dxs_frame* record(dxs_call& c)
{
    calls.push_back({Slot, c.req.req, c.req.mode, c.req.offset, c.count, c.kind, c.name, c.name2});
    c.reply.res = next_result;
    if (Slot == DXS_H_UEXEC)
        c.value = uexec_value;
    return &c.reply;
}

// A read handler that fills what the dispatcher allowed, through the
// transport when it names a buffer.
dxs_frame* filling_read(dxs_call& c)
{
    // Uses all of c.count, not some smaller amount. A count larger than the guest buffer thus
    // shows up as a short vds_write.
    calls.push_back({DXS_H_READ, c.req.req, c.req.mode, c.req.offset, c.count, c.kind, "", ""});
    std::vector<std::uint8_t> data(c.count, 0xAB);
    if (c.data2.present())
        EXPECT_EQ(c.ctx.services->vds_write(c.data2, 0, data), long(c.count));
    else
        std::memcpy(c.reply_text.data(), data.data(), c.count);
    c.reply.b_cnt = std::uint16_t(c.count);
    return &c.reply;
}

class DxsDispatch : public DxsTest {
protected:
    void SetUp() override
    {
        DxsTest::SetUp();
        // These variables are shared by all tests here, so leftovers from an earlier test would
        // spoil the call counts and results of the next.
        calls.clear();
        next_result = 0;
        uexec_value = 0;
    }
    template <int Slot>
    void install()
    {
        dxs_set_handler(dxs_handler_slot(Slot), record<Slot>);
    }
};

} // namespace

TEST_F(DxsDispatch, InvalidRequestsAnswerInvalidFunction)
{
    install<DXS_H_OPEN>();
    install<DXS_H_READ>();
    install<DXS_H_SEQ_WRITE>();
    // The refusal is the same for each pair, but not its transmission code: a read request sent as
    // XMIT_ACK is answered with XMIT_NEW, the others with XMIT_ACK.
    const struct {
        std::uint8_t xmit, req, reply_xmit;
    } cases[] = {
        {XMIT_NEW, 0, XMIT_ACK},        {XMIT_NEW, RS232_ALIVE, XMIT_ACK},
        {XMIT_NEW, 82, XMIT_ACK},       {XMIT_NEW, 101, XMIT_ACK},
        {XMIT_RFNM, NEW_OPEN, XMIT_ACK}, {XMIT_RFNM, GET_EXT_ERROR, XMIT_ACK},
        {XMIT_ACK, WRITE_SEQ, XMIT_ACK}, {XMIT_ACK, READ_RAN, XMIT_NEW},
        {XMIT_ACK, READ_SEQ, XMIT_NEW}, {XMIT_NEW_MTF, NEW_OPEN, XMIT_ACK},
        {XMIT_EXT, READ_SEQ, XMIT_ACK}, {7, NEW_OPEN, XMIT_ACK},
    };
    for (const auto& c : cases) {
        dxs_request rq(c.req, c.xmit, 9);
        // Any recognisable value will do. It shows that the reply keeps the request's descriptor
        // even when the request is refused.
        rq.h().fdsc = 0x55;
        const dxs_frame& r = send(rq);
        EXPECT_EQ(r.res, INVALID_FUNCTION) << int(c.xmit) << "/" << int(c.req);
        EXPECT_EQ(r.xmitCode, c.reply_xmit) << int(c.xmit) << "/" << int(c.req);
        EXPECT_EQ(r.select, DXS_BRIDGE);
        EXPECT_EQ(r.req, c.req);
        EXPECT_EQ(r.seq, 9);
        EXPECT_EQ(r.fdsc, 0x55);
    }
    // Open, read and write handlers were installed above, so an empty list proves that the refusal
    // came before routing and not from a missing handler.
    EXPECT_TRUE(calls.empty()) << "a handler ran for an invalid request";
}

TEST_F(DxsDispatch, RequestWithoutInstalledHandlerIsUnsupportedNotSuccess)
{
    for (std::uint8_t req : {EXIT, DXS_CREATE, NEW_OPEN, CHDIR, FIND_FIRST, L_SEEK, LOCK, UEXEC,
                             MAPNAME, EXT_OPEN_CREATE, GET_INIT_DATA, REQ_SPOOL}) {
        dxs_request rq(req);
        rq.str("\\X");
        EXPECT_EQ(send(rq).res, INVALID_FUNCTION) << req_name(req);
    }
}

TEST_F(DxsDispatch, NewAliasOneIsDispatchedLikeFortyOne)
{
    install<DXS_H_CHDIR>();
    dxs_request a(CHDIR, XMIT_NEW);
    a.str("\\DIR");
    dxs_request b(CHDIR, 1);
    b.str("\\DIR");
    // A result other than zero makes the comparison stronger: the handler's result must pass
    // through in both cases, not just a default success.
    next_result = PATH_NOT_FOUND;
    std::vector<std::uint8_t> ra(send(a).res, 1);
    // A copy, because the next send replaces last_reply. Comparing the whole replies also covers
    // the header fields that are not checked one by one.
    auto first = svc.last_reply;
    send(b);
    EXPECT_EQ(svc.last_reply, first);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "\\DIR");
}

TEST_F(DxsDispatch, GetExtErrorReportsTheLastError)
{
    install<DXS_H_OPEN>();
    const struct {
        std::uint8_t result;
        std::uint8_t text[3];
    } cases[] = {
        {FILE_NOT_FOUND, {8, 3, 2}},
        {FILE_EXISTS, {2, 2, 2}},
        {SHARE_VIOLATION, {10, 2, 2}},
        {NO_SESSION, {13, 4, 1}},  // no row: a defined answer
    };
    for (const auto& c : cases) {
        next_result = c.result;
        dxs_request open(NEW_OPEN);
        open.str("\\A.TXT");
        EXPECT_EQ(send(open).res, c.result);
        // From here on a handler would report success, so the code in the next reply can come only
        // from the remembered error.
        next_result = 0;
        dxs_request ask(GET_EXT_ERROR);
        const dxs_frame& r = send(ask);
        EXPECT_EQ(r.res, c.result);
        EXPECT_EQ(r.xmitCode, XMIT_ACK);
        ASSERT_EQ(r.t_cnt, 3);
        EXPECT_EQ(reply_text(), std::vector<std::uint8_t>(c.text, c.text + 3)) << int(c.result);
        // The reply records the same last error again; a success keeps it.
        dxs_request lock_mode(LOCK_MODE);
        EXPECT_EQ(send(lock_mode).res, SUCCESS);
        EXPECT_EQ(last_error, c.result);
    }
    // An unhandled request is itself an error: INVALID_FUNCTION.
    dxs_request unhandled(PROBE);
    send(unhandled);
    dxs_request ask(GET_EXT_ERROR);
    EXPECT_EQ(send(ask).res, INVALID_FUNCTION);
    // The refused PROBE has replaced the error left by the loop, so these three bytes belong to
    // INVALID_FUNCTION.
    EXPECT_EQ(reply_text(), (std::vector<std::uint8_t>{7, 4, 255}));
}

TEST_F(DxsDispatch, VirtualAutoexecTakesItsNameAndDescriptor)
{
    install<DXS_H_OPEN>();
    install<DXS_H_READ>();
    install<DXS_H_CLOSE>();
    install<DXS_H_SFIRST>();
    install<DXS_H_RAN_READ>();
    svc.autoexec_text = "@ECHO OFF\r\nPATH C:\\\r\n";
    // A use count of 1 makes the virtual file active. The close further down brings it to 0, after
    // which the same name and descriptor mean nothing special.
    svc.autoexec_uses = 1;

    dxs_request search(FIND_FIRST);
    search.str("\\AUTOEXEC.BAT");
    EXPECT_EQ(send(search).res, SUCCESS);
    EXPECT_EQ(reply_string(), "AUTOEXEC.BAT");
    EXPECT_EQ(reply().attr, 0x21);

    dxs_request open(OLD_OPEN);
    open.str("\\AUTOEXEC.BAT");
    const dxs_frame& o = send(open);
    EXPECT_EQ(o.res, SUCCESS);
    EXPECT_EQ(o.fdsc, svc.autoexec_fdsc);
    EXPECT_EQ(o.f_size, svc.autoexec_text.size());
    EXPECT_EQ(o.inode, 0x2A0);

    dxs_request read(READ_RAN);
    read.h().fdsc = std::uint16_t(svc.autoexec_fdsc);
    read.h().b_cnt = 5;
    // Offset 1 skips the "@", so five bytes of "@ECHO OFF" from there are "ECHO ". The random read
    // is served whole from the text, without the seek and read handlers that a host file would
    // need.
    read.h().offset = 1;
    const dxs_frame& r = send(read);
    EXPECT_EQ(r.b_cnt, 5);
    EXPECT_EQ(reply_string().substr(0, 5), "ECHO ");

    dxs_request close(NEW_CLOSE);
    close.h().fdsc = std::uint16_t(svc.autoexec_fdsc);
    EXPECT_EQ(send(close).res, SUCCESS);
    EXPECT_EQ(svc.autoexec_uses, 0);
    // Closing forgets the descriptor as well as the use. Without that, a later host file with the
    // same number would be taken for the virtual one.
    EXPECT_EQ(ctx.autoexec_fdsc, -1);
    EXPECT_TRUE(calls.empty()) << "the host handlers saw a virtual-file request";

    // Not active any more: the same requests go to the host handlers.
    send(open);
    send(search);
    send(read);
    EXPECT_EQ(calls.size(), 4u);  // open, search, seek and read
}

TEST_F(DxsDispatch, OtherNamesAndDescriptorsGoToTheHostHandlers)
{
    install<DXS_H_OPEN>();
    install<DXS_H_LSEEK>();
    // The virtual file is active here, so the two requests reach the host handlers only because
    // the name differs in case and because no open has yet given the descriptor to this context.
    svc.autoexec_uses = 1;
    dxs_request open(NEW_OPEN);
    open.str("\\autoexec.bat");  // the match is exact
    send(open);
    dxs_request seek(L_SEEK);
    seek.h().fdsc = std::uint16_t(svc.autoexec_fdsc);  // never handed out
    send(seek);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, DXS_H_OPEN);
    EXPECT_EQ(calls[1].slot, DXS_H_LSEEK);
}

TEST_F(DxsDispatch, FastLseekSeeksBeforeSequentialTransfers)
{
    install<DXS_H_LSEEK>();
    dxs_set_handler(DXS_H_READ, filling_read);
    install<DXS_H_SEQ_WRITE>();
    // Offset 0 is a real position and does cause a seek; only 0xFFFFFFFF means that none is
    // wanted. The last row sets a different version flag to show that FAST_LSEEK alone turns the
    // seek on.
    const struct {
        std::uint16_t flags;
        std::uint8_t req;
        std::uint32_t offset;
        bool seeks;
    } cases[] = {
        {FAST_LSEEK, READ_SEQ, 0x1000, true},  {FAST_LSEEK, WRITE_SEQ, 0, true},
        {FAST_LSEEK, READ_SEQ, 0xFFFFFFFF, false}, {0, READ_SEQ, 0x1000, false},
        {WIN4, WRITE_SEQ, 0x1000, false},
    };
    for (const auto& c : cases) {
        calls.clear();
        bridge_ver_flags = c.flags;
        next_result = FILDES_INVALID;  // a failing seek does not stop the transfer
        dxs_request rq(c.req);
        rq.h().offset = c.offset;
        // Deliberately not 0: the seek is expected with mode 0, an absolute position, so the
        // dispatcher must set that itself and not pass on the mode of the transfer.
        rq.h().mode = 3;
        rq.h().b_cnt = 4;
        // For these requests f_size holds the guest buffer as segment and offset: 0x10000000 is
        // 1000:0000, linear address 0x10000.
        rq.h().f_size = 0x10000000;  // 1000:0000
        send(rq);
        ASSERT_EQ(calls.size(), c.seeks ? 2u : 1u) << int(c.req) << " " << c.offset;
        if (c.seeks) {
            EXPECT_EQ(calls[0].slot, DXS_H_LSEEK);
            EXPECT_EQ(calls[0].req, L_SEEK);
            EXPECT_EQ(calls[0].mode, 0);
            EXPECT_EQ(calls[0].offset, c.offset);
        }
        EXPECT_EQ(calls.back().slot, c.req == READ_SEQ ? DXS_H_READ : DXS_H_SEQ_WRITE);
        EXPECT_EQ(calls.back().count, 4u);
    }
}

TEST_F(DxsDispatch, RandomTransfersStopWhenTheirSeekFails)
{
    install<DXS_H_RAN_READ>();
    install<DXS_H_READ>();
    install<DXS_H_RAN_WRITE>();
    install<DXS_H_SEQ_WRITE>();
    for (std::uint8_t req : {READ_RAN, WRITE_RAN}) {
        calls.clear();
        // Applies to every recording handler, but only the seek should run, hence one call. Here
        // the seek's error becomes the reply, unlike the optional seek before a sequential
        // transfer, whose failure is ignored.
        next_result = FILDES_INVALID;
        dxs_request rq(req);
        rq.h().b_cnt = 16;
        rq.h().f_size = 0x10000000;
        EXPECT_EQ(send(rq).res, FILDES_INVALID);
        EXPECT_EQ(calls.size(), 1u) << "transfer after a failed seek";
        calls.clear();
        next_result = 0;
        send(rq);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].count, 16u);
        if (req == WRITE_RAN) {
            EXPECT_EQ(calls[1].kind, DXS_RANDOM);
        }
    }
}

TEST_F(DxsDispatch, MultiFrameRequestsRouteByFrame)
{
    install<DXS_H_SEQ_WRITE>();
    install<DXS_H_RAN_WRITE>();
    install<DXS_H_MID_WRITE>();
    install<DXS_H_END_WRITE>();
    install<DXS_H_MSGSND_NEW>();
    install<DXS_H_MSGSND_EXT>();
    install<DXS_H_MSGSND_END>();
    install<DXS_H_IPC>();
    const struct {
        std::uint8_t xmit, req;
        std::uint16_t mode;
        // The handlers expected in order. The first frame of a random write seeks and then writes;
        // its later frames go straight to the middle and end handlers, since the position is
        // already set. An empty list means a refusal, as for a receive sent as a multi-frame
        // request or the unknown mode 61.
        std::vector<int> slots;
    } cases[] = {
        {XMIT_NEW_MTF, WRITE_SEQ, 0, {DXS_H_SEQ_WRITE}},
        {2, WRITE_RAN, 0, {DXS_H_RAN_WRITE, DXS_H_SEQ_WRITE}},
        {XMIT_EXT_MTF, WRITE_SEQ, 0, {DXS_H_MID_WRITE}},
        {3, WRITE_RAN, 0, {DXS_H_MID_WRITE}},
        {XMIT_EXT, WRITE_SEQ, 0, {DXS_H_END_WRITE}},
        {4, WRITE_RAN, 0, {DXS_H_END_WRITE}},
        {XMIT_NEW_MTF, IPC, X_MSGSND, {DXS_H_MSGSND_NEW}},
        {XMIT_EXT_MTF, IPC, X_MSGSND, {DXS_H_MSGSND_EXT}},
        {XMIT_EXT, IPC, X_MSGSND, {DXS_H_MSGSND_END}},
        {XMIT_NEW, IPC, X_SEMOP, {DXS_H_IPC}},
        {XMIT_NEW_MTF, IPC, X_MSGRCV, {}},
        {XMIT_NEW, IPC, 61, {}},
    };
    for (const auto& c : cases) {
        calls.clear();
        dxs_request rq(c.req, c.xmit);
        rq.h().mode = c.mode;
        // Differs from the 12 bytes of text on purpose. The write handlers must be given 12, the
        // amount this frame really carries, and not the 100 announced here.
        rq.h().b_cnt = 100;
        rq.text("twelve bytes", 12);  // write frames move t_cnt bytes of their data
        rq.h().f_size = 0x10000000;
        const dxs_frame& r = send(rq);
        std::vector<int> slots;
        for (const auto& s : calls)
            slots.push_back(s.slot);
        EXPECT_EQ(slots, c.slots) << int(c.xmit) << "/" << int(c.req) << "/" << c.mode;
        EXPECT_EQ(r.res, c.slots.empty() ? INVALID_FUNCTION : SUCCESS);
        if (c.req == WRITE_SEQ || c.req == WRITE_RAN) {
            EXPECT_EQ(calls.back().count, 12u);
            EXPECT_EQ(calls.back().kind, c.req == WRITE_SEQ ? DXS_SEQUENTIAL : DXS_RANDOM);
        }
    }
}

TEST_F(DxsDispatch, UexecFrameKindsAndResult)
{
    install<DXS_H_UEXEC>();
    const struct {
        std::uint8_t xmit;
        int kind;
    } cases[] = {{XMIT_NEW, UEXEC_SINGLE}, {XMIT_NEW_MTF, UEXEC_FIRST},
                 {XMIT_EXT_MTF, UEXEC_MIDDLE}, {XMIT_EXT, UEXEC_LAST}};
    for (const auto& c : cases) {
        calls.clear();
        // The handler's value comes back in f_size. A value of zero means that no session was
        // started, and the dispatcher then answers NO_SESSION even though the handler left res at
        // success.
        uexec_value = 0x1234;
        dxs_request rq(UEXEC, c.xmit);
        rq.str("COMMAND");
        const dxs_frame& ok = send(rq);
        EXPECT_EQ(ok.res, SUCCESS);
        EXPECT_EQ(ok.f_size, 0x1234u);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, c.kind);
        uexec_value = 0;
        EXPECT_EQ(send(rq).res, NO_SESSION);
    }
}

TEST_F(DxsDispatch, CountsAreCheckedAgainstFrameAndMemory)
{
    install<DXS_H_CHDIR>();
    dxs_set_handler(DXS_H_READ, filling_read);
    install<DXS_H_SEQ_WRITE>();

    dxs_request shorter(CHDIR);
    shorter.str("\\DIR");
    shorter.h().t_cnt = 200;  // claims more text than the frame has
    EXPECT_EQ(send(shorter).res, DATA_INVALID);

    std::vector<std::uint8_t> big(1500, 'A');
    dxs_request too_big(CHDIR);
    too_big.text(big.data(), big.size());  // more than the request buffer holds
    EXPECT_EQ(send(too_big).res, DATA_INVALID);

    // Only 30 of the 64 header bytes. Bytes 25 and 26 are the sequence number and the request
    // code, so the refusal can still repeat the sequence number.
    std::vector<std::uint8_t> stub(30, 0);
    stub[26] = CHDIR;
    stub[25] = 3;
    dxs_dispatch(stub, ctx);  // not even a header
    EXPECT_EQ(reply().res, DATA_INVALID);
    EXPECT_EQ(reply().seq, 3);

    // A write whose data would run past the end of guest memory (1FFF:FFF0).
    dxs_request write(WRITE_SEQ);
    write.h().b_cnt = 0x100;
    // Segment 1FFF starts at 0x1FFF0; adding 0xFFF0 gives 0x2FFE0, and 0x100 bytes from there
    // reach 0x300E0.
    write.h().f_size = 0x1FFFFFF0;
    EXPECT_EQ(send(write).res, DATA_INVALID);

    // A read into a real-mode buffer that ends with its segment: refused.
    dxs_request read(READ_SEQ);
    read.h().b_cnt = 0x20;
    // Offset 0xFFF0 plus 0x20 bytes is 0x10010, which is 0x10 past the 64 KB that an offset can
    // reach within one segment.
    read.h().f_size = 0x1000FFF0;
    EXPECT_EQ(send(read).res, DATA_INVALID);
    // One that fits lands in guest memory.
    read.h().f_size = 0x1000FF00;
    EXPECT_EQ(send(read).res, SUCCESS);
    // 1000:FF00 is linear 0x1FF00, so 0x20 bytes fill 0x1FF00 through 0x1FF1F. The byte after them
    // must stay zero, which shows that nothing was written beyond the count.
    EXPECT_EQ(svc.guest[0x1FF00], 0xAB);
    EXPECT_EQ(svc.guest[0x1FF1F], 0xAB);
    EXPECT_EQ(svc.guest[0x1FF20], 0);

    // The one call is the read that fitted. Each refused request must stop before its handler,
    // which could otherwise act on a count its buffer cannot hold.
    ASSERT_EQ(calls.size(), 1u) << "a handler ran for a request with bad counts";
}

TEST_F(DxsDispatch, ReplyTextNeverExceedsItsBuffer)
{
    dxs_set_handler(DXS_H_GETWD, [](dxs_call& c) -> dxs_frame* {
        // One byte more than the buffer holds, the smallest excess. The dispatcher must drop the
        // text altogether and not shorten it: the reply is the bare header with t_cnt 0.
        c.reply.t_cnt = std::uint16_t(c.reply_text.size() + 1);
        return &c.reply;
    });
    dxs_request rq(GETWD);
    const dxs_frame& r = send(rq);
    EXPECT_EQ(r.res, INTERNAL_ERRORS);
    EXPECT_EQ(r.t_cnt, 0);
    EXPECT_EQ(svc.last_reply.size(), DXS_HEADER_SIZE);
}

TEST_F(DxsDispatch, HandlerThatSentItsReplySendsNothingMore)
{
    dxs_set_handler(DXS_H_SNEXT, [](dxs_call&) -> dxs_frame* { return nullptr; });
    dxs_request rq(NEXT_FIND);
    const int before = svc.replies;
    // Calls the dispatcher directly, as there is no new reply to look at; the count of replies
    // must simply stay the same.
    dxs_dispatch(rq.bytes, ctx);
    EXPECT_EQ(svc.replies, before);
}

TEST_F(DxsDispatch, ExitRecordsTheExitCode)
{
    install<DXS_H_EXIT>();
    dxs_request rq(EXIT);
    // The exit code arrives in the mode field and has to reach the transport, which keeps it in
    // exit_code.
    rq.h().mode = 3;
    EXPECT_EQ(send(rq).res, SUCCESS);
    EXPECT_EQ(svc.exit_code, 3);
}

TEST_F(DxsDispatch, DispatcherTraceUnderItsMask)
{
    install<DXS_H_OPEN>();
    start_log(0x400000);
    dxs_request rq(NEW_OPEN);
    rq.str("\\A.TXT");
    rq.h().mode = 0x42;
    send(rq);
    dxs_request bad(PROBE);
    send(bad);
    EXPECT_NE(log_text().find("new_open: \\A.TXT mode 0x42 pid 0 attr 0 lfn mode 0\n"), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find("invalid function: 26\n"), std::string::npos);
    // Starts again with a mask that lacks the dispatcher's bit. The same request then has to leave
    // no trace line.
    start_log(0x2);
    send(rq);
    EXPECT_EQ(log_text().find("new_open:"), std::string::npos);
}

// set_dos_error and its filter.
class DxsErrorFilter : public DxsTest {};

TEST_F(DxsErrorFilter, HostErrorsMapPerRequest)
{
    // The process id keeps test programs running side by side out of each other's directory.
    const std::string dir = ::testing::TempDir() + "/dxs_err_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string in_dir = dir + "/missing.txt";
    // Neither file exists, but only the first has an existing parent directory. ENOENT alone
    // cannot tell the two apart, so the filter has to look at the path: a missing file in a
    // present directory is FILE_NOT_FOUND, a missing directory is PATH_NOT_FOUND.
    const std::string in_missing = dir + "/nodir/missing.txt";
    const struct {
        int err;
        std::uint8_t req;
        const char* path;
        // ERR_FILTER lets more exact codes through. EMFILE on a read is ACCESS_DENIED without it
        // and TOO_MANY_FILES with it; ENOSPC on a write goes from ACCESS_DENIED to RESP_DISK_FULL
        // in the same way.
        std::uint16_t flags;
        std::uint8_t expect;
    } cases[] = {
        {EMFILE, OLD_OPEN, nullptr, 0, TOO_MANY_FILES},
        {EMFILE, READ_SEQ, nullptr, 0, ACCESS_DENIED},
        {EMFILE, READ_SEQ, nullptr, ERR_FILTER, TOO_MANY_FILES},
        {EMFILE, GETWD, nullptr, 0, INVALID_FUNCTION},
        {EACCES, DXS_DELETE, nullptr, 0, ACCESS_DENIED},
        {ENOENT, NEW_OPEN, in_dir.c_str(), 0, FILE_NOT_FOUND},
        {ENOENT, NEW_OPEN, in_missing.c_str(), 0, PATH_NOT_FOUND},
        {ENOENT, CHDIR, in_dir.c_str(), 0, PATH_NOT_FOUND},
        {ENOENT, CHMOD, "no-slash-here", 0, FILE_NOT_FOUND},  // "." exists
        {ENOTDIR, DXS_DELETE, dir.c_str(), 0, ACCESS_DENIED},
        {ENOTDIR, DXS_DELETE, in_missing.c_str(), 0, PATH_NOT_FOUND},
        {EEXIST, MKDIR, nullptr, 0, ACCESS_DENIED},
        {EEXIST, DXS_CREATE, nullptr, 0, FILE_EXISTS},
        {EAGAIN, LOCK, nullptr, 0, LOCK_VIOLATION},
        {ENOSPC, WRITE_SEQ, nullptr, 0, ACCESS_DENIED},
        {ENOSPC, WRITE_SEQ, nullptr, ERR_FILTER, RESP_DISK_FULL},
        {EBADF, NEW_CLOSE, nullptr, 0, FILDES_INVALID},
        {EIO, L_SEEK, nullptr, 0, INVALID_FUNCTION},
        {EIO, LOCK, nullptr, 0, LOCK_VIOLATION},
    };
    for (const auto& c : cases) {
        bridge_ver_flags = c.flags;
        dxs_frame reply{};
        // Set right before the call, so that nothing else can change it first. It must also be
        // unchanged afterwards, although checking the path may involve system calls that set errno
        // themselves.
        errno = c.err;
        set_dos_error(reply, c.req, c.path);
        EXPECT_EQ(reply.res, c.expect) << "errno " << c.err << " req " << int(c.req)
                                       << (c.path ? c.path : "");
        EXPECT_EQ(errno, c.err);
    }
    std::filesystem::remove_all(dir);
}

namespace {

// A transport that has init data and spooling.
class bridge_with_init : public dxs_buffer_services {
public:
    bridge_with_init() : dxs_buffer_services(0x1000) {}
    bool get_init(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text) override
    {
        init_mode = request.mode;
        // Needs room for at least one byte of text. The count of 1 set next must then give a reply
        // one byte longer than the header.
        text[0] = 'I';
        reply.t_cnt = 1;
        reply.res = SUCCESS;
        return true;
    }
    bool spool_print(const char* name, dxs_frame& reply) override
    {
        spooled = name;
        reply.res = SUCCESS;
        return true;
    }
    // Starts at -1, which no request can carry in its unsigned mode field, so a call that never
    // came cannot be mistaken for mode 0.
    int init_mode = -1;
    std::string spooled;
};

} // namespace

TEST_F(DxsDispatch, InitDataAndSpoolingGoToTheTransport)
{
    bridge_with_init bridge;
    // The context now points at a local object, and requests are dispatched directly because their
    // replies are kept by this bridge and not by the fixture's svc.
    ctx.services = &bridge;
    dxs_request init(GET_INIT_DATA);
    init.h().mode = 2;
    dxs_dispatch(init.bytes, ctx);
    EXPECT_EQ(bridge.init_mode, 2);
    ASSERT_EQ(bridge.last_reply.size(), DXS_HEADER_SIZE + 1);
    EXPECT_EQ(bridge.last_reply[DXS_TEXT_OFFSET], 'I');

    dxs_request spool(REQ_SPOOL);
    spool.str("/var/spool/x.prn");
    dxs_dispatch(spool.bytes, ctx);
    EXPECT_EQ(bridge.spooled, "/var/spool/x.prn");
    EXPECT_EQ(bridge.last_reply[offsetof(dxs_frame, res)], SUCCESS);
    // The context belongs to the fixture and outlives bridge, so the pointer has to go back to svc
    // before bridge is destroyed.
    ctx.services = &svc;
}

TEST_F(DxsDispatch, SetSdebugSwitchesTheLockLibraryTrace)
{
    // With this bit on, the request hands the current log to the lock library as its debug stream.
    start_log(0x1000);
    dxs_request rq(SET_SDEBUG);
    EXPECT_EQ(send(rq).res, SUCCESS);
    EXPECT_EQ(rlGetDebugStream(), static_cast<void*>(log));
    EXPECT_NE(log_text().find("Enabling package logging\n"), std::string::npos);
    // The same request works in both directions: it follows the mask at the time it is served, so
    // with the mask cleared it takes the stream away again.
    dbgEnable = 0;
    send(rq);
    EXPECT_EQ(rlGetDebugStream(), nullptr);
}
