// The packet trace in the program log.
#include "fileserver/dxs_trace.h"

#include "dxs_fixture.h"

#include <sstream>

namespace {

// Checks the text that the packet trace writes to the program log. A test starts a log with a bit
// mask, hands a request frame to the tracer with a direction, and compares the resulting lines.
// Bit 0x2 switches on the line per frame that the other output hangs from, 0x4 adds the frame's
// text, and 0x20000 adds the header fields. The last test goes through the dispatcher instead of
// calling the tracer itself.
class DxsTrace : public DxsTest {
protected:
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    void trace(dxs_request& rq, int direction) { log_packet(rq.bytes, direction); }
};

} // namespace

TEST_F(DxsTrace, MaskTwoGivesOneLinePerFrame)
{
    start_log(0x2);
    dxs_request rq(NEW_OPEN, XMIT_NEW, 5);
    rq.str("\\SOME\\PATH.TXT");
    trace(rq, DXS_RECEIVED);
    // The same frame is traced again with a new result. The figures in brackets are the request
    // code and the result code, so 18/0 becomes 18/2.
    rq.h().res = FILE_NOT_FOUND;
    trace(rq, DXS_TRANSMIT);
    EXPECT_EQ(lines(), (std::vector<std::string>{"SEQ 5 RECEIVED: NEW_OPEN/SUCCESS (18/0)",
                                                 "SEQ 5 TRANSMIT: NEW_OPEN/FILE_NOT_FOUND (18/2)"}));
}

TEST_F(DxsTrace, NothingWithoutTheFrameBit)
{
    // The bits for text and header are set here, but without 0x2 they produce nothing.
    start_log(0x4 | 0x20000 | 0x400000);
    dxs_request rq(NEW_OPEN);
    trace(rq, DXS_RECEIVED);
    EXPECT_EQ(log_text(), "");
}

TEST_F(DxsTrace, TextDumpLinesLineUp)
{
    start_log(0x6);
    dxs_request rq(NEW_OPEN, XMIT_NEW, 1);
    const char path[21] = "\\DIR\\SUB\\FILE.TXT\x01\x81";  // 19 characters and its zero: 20 bytes
    // The count includes the zero byte. A dump line holds 16 bytes, so the 20 split into 16 and 4,
    // and the short line is padded to keep the character column in place. Bytes 01, 81 and 00
    // print as dots.
    rq.text(path, 20);
    trace(rq, DXS_RECEIVED);
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1], "--> text: 5c 44 49 52 5c 53 55 42 5c 46 49 4c 45 2e 54 58   \\DIR\\SUB\\FILE.TX");
    EXPECT_EQ(l[2], "--> text: 54 01 81 00                                       T...");
    EXPECT_EQ(l[1].find("\\DIR"), l[2].find("T..."));
}

TEST_F(DxsTrace, DataOfReadsAndWritesOnlyWithItsBit)
{
    // File data is what a write receives and what a read transmits, and it needs 0x40000. The
    // opposite directions carry no file data and are dumped under 0x6 alone. Search replies and
    // map server data need 0x80000, and the EST_BRIDGE text stays hidden even with both bits set.
    // A hidden text still leaves a line with its count.
    const struct {
        std::uint32_t mask;
        std::uint8_t req;
        int direction;
        bool dump;
    } cases[] = {
        {0x6, WRITE_SEQ, DXS_RECEIVED, false},  {0x40006, WRITE_SEQ, DXS_RECEIVED, true},
        {0x6, WRITE_RAN, DXS_TRANSMIT, true},   {0x6, READ_SEQ, DXS_RECEIVED, true},
        {0x6, READ_RAN, DXS_TRANSMIT, false},   {0x40006, READ_RAN, DXS_TRANSMIT, true},
        {0x6, FIND_FIRST, DXS_TRANSMIT, false}, {0x80006, FIND_FIRST, DXS_TRANSMIT, true},
        {0x6, DOS_NLS_INFO, DXS_RECEIVED, true}, {0x6, EST_SHELL, DXS_RECEIVED, false},
        {0x80006, REQ_MAPSVR_DATA, DXS_RECEIVED, true}, {0xC0006, EST_BRIDGE, DXS_RECEIVED, false},
    };
    for (const auto& c : cases) {
        start_log(c.mask);
        dxs_request rq(c.req);
        rq.text("DATA", 4);
        trace(rq, c.direction);
        const auto l = lines();
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[1], c.dump ? "--> text: 44 41 54 41                                       DATA"
                               : "--> text count: 4")
            << std::hex << c.mask << " " << std::dec << int(c.req) << " " << c.direction;
    }
}

TEST_F(DxsTrace, HeaderFields)
{
    start_log(0x20002);
    dxs_request rq(CHDIR, XMIT_NEW, 2);
    rq.h().select = DXS_SHELL;
    rq.h().reset = 1;
    rq.h().mode = 0x10;
    // The size prints as an unsigned decimal, 0x14000000 being 335544320, while the offset is
    // printed signed, so 0xFFFFFFFF shows as -1.
    rq.h().f_size = 0x14000000;
    rq.h().offset = 0xFFFFFFFF;
    rq.h().attr = 0x20;
    rq.h().drvNum = 3;
    trace(rq, DXS_RECEIVED);
    const auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[1], "--> pre: select SHELL (2), reset YES");
    EXPECT_EQ(l[2], "--> hdr: versNum 0, seq 2, req 10, res 0, xmitCode NEW (41), drvNum 3");
    EXPECT_EQ(l[3], "--> hdr: mode 0x10 (16), t_cnt 0, b_cnt 0, inode 0, date 0, time 0");
    EXPECT_EQ(l[4], "--> hdr: pid 0, fdsc 0, f_size 335544320, offset -1, pattern 0, attr 0x20");
}

TEST_F(DxsTrace, DumpStaysInsideTheFrame)
{
    start_log(0x6);
    dxs_request rq(NEW_OPEN);
    rq.text("AB", 2);
    // The dump must stop at the two bytes present instead of reading past the buffer.
    rq.h().t_cnt = 900;  // claims more than the frame holds
    trace(rq, DXS_RECEIVED);
    const auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1], "--> text: 41 42                                             AB");
}

TEST_F(DxsTrace, DispatchedRequestAndReplyAppearWithTheMask)
{
    start_log(0x2);
    dxs_request rq(GET_EXT_ERROR, XMIT_NEW, 4);
    dxs_dispatch(rq.bytes, ctx);  // the test transport traces the reply
    EXPECT_EQ(lines(), (std::vector<std::string>{"SEQ 4 TRANSMIT: GET_EXT_ERROR/SUCCESS (42/0)"}));
}
