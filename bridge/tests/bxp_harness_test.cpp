// The session server against a real klvd: a program-level guest writes RM
// and BXP packets into the memory image, hands them to the packet device as
// the guest's port I/O would, and reads the replies back from guest memory.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/guest_view.h"
#include "fileserver/dxs_dispatch.h"
#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "bridge/tests/guest_session.h"
#include "host/klvd/tests/klvd_fixture.h"
#include "kelvo/klvcall.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A handler for the real dispatcher, in the one slot the server leaves
// empty (TIME_DATE), that exercises the transport by the request's fdsc: 0
// echoes its text behind "OK:" and its drive into the reply header, 1
// answers 1,024 bytes of text, 2 claims 1,025; a read moves 7 bytes.
dxs_frame* echo_text(dxs_call& c)
{
    c.reply.res = SUCCESS;
    // The prefix is written without its ending zero, since t_cnt alone gives the length: "HELLO"
    // comes back as 3 + 5 = 8 bytes. The prefix also proves that the handler ran and that the
    // request text was not just copied back.
    std::memcpy(c.reply_text.data(), "OK:", 3);
    std::memcpy(c.reply_text.data() + 3, c.text.data(), c.text.size());
    c.reply.t_cnt = static_cast<std::uint16_t>(c.text.size() + 3);
    c.reply.drvNum = c.req.drvNum;
    return &c.reply;
}


// Fills the reply text to the exact limit. Together with over_full_text it pins the boundary from
// both sides: 1,024 passes and 1,025 does not.
dxs_frame* full_text(dxs_call& c)
{
    c.reply.res = SUCCESS;
    std::memset(c.reply_text.data(), 'z', 1024);
    c.reply.t_cnt = 1024;
    return &c.reply;
}

// Only the count is too large; no text is written. The transport has to judge t_cnt itself before
// it copies anything to the guest.
dxs_frame* over_full_text(dxs_call& c)
{
    c.reply.res = SUCCESS;
    c.reply.t_cnt = 1025;
    return &c.reply;
}

// A read reports its size in b_cnt and leaves t_cnt 0. The guest finds the 7 in the t_cnt field of
// the reply header, so the transport moves it there.
dxs_frame* read_seven(dxs_call& c)
{
    c.reply.res = SUCCESS;
    c.reply.b_cnt = 7;
    c.reply.t_cnt = 0;
    return &c.reply;
}

// Any fdsc other than 1 and 2 ends in the echo, so requests that do not care about the field get
// the plain answer.
dxs_frame* by_fdsc(dxs_call& c)
{
    return c.req.fdsc == 1 ? full_text(c) : c.req.fdsc == 2 ? over_full_text(c) : echo_text(c);
}

void install_test_handlers()
{
    dxs_set_handler(DXS_H_TIME_DATE, by_fdsc);
    dxs_set_handler(DXS_H_READ, read_seven);
}

} // namespace

namespace {

using namespace harness;

// The server is a separate process, so its variables are out of the test's reach. Guest memory is
// visible to both sides, which is why the hooks leave their notes there.
constexpr std::uint32_t DRIVE_NOTE = 0x3F000;   // where the drive hook notes its drive

// Returns the number of drives whatever count is, and fills no more than count entries. A caller
// can thus ask with 0 first and again with enough room. In each 1,026-byte entry the drive is byte
// 0, the flags byte 1 and the text starts at byte 2.
int test_drives(int cls, int count, std::uint8_t* buf)
{
    if (cls != DRV_KLVFSD)
        return 0;
    bxp_drive_entry e[2] = {};
    e[0].drive = 2;
    std::strcpy(e[0].text, "/");
    e[1].drive = 3;
    e[1].flags = 0x10;
    std::strcpy(e[1].text, "/srv");
    for (int i = 0; i < count && i < 2; ++i)
        std::memcpy(buf + i * sizeof e[0], &e[i], sizeof e[0]);
    return 2;
}

// The write goes through guest_mem, so it is recorded as a written range and travels with the
// reply. WrittenRangesTravelWithTheReply counts it.
void test_drivenum_set(int drive)
{
    auto d = static_cast<std::uint8_t>(drive);
    guest_mem.write(DRIVE_NOTE, &d, 1);
}

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = usr1_seen + 1; }

constexpr std::uint32_t RETRY_NOTE = 0x3F010;   // counts retries of interrupted calls

// Runs in the server when an interrupted call is about to be issued again. The test process
// watches the byte change in the shared guest memory.
void note_retry()
{
    std::uint8_t n = 0;
    guest_mem.read(RETRY_NOTE, &n, 1);
    ++n;
    guest_mem.write(RETRY_NOTE, &n, 1);
}

// Runs inside the server process, before it serves packets. BRIDGE_TEST_LOG must already be in the
// environment, because a null result of getenv cannot be turned into a string.
void server_setup()
{
    after_dxs_handlers_hook = install_test_handlers;
    bxp_retry_hook = note_retry;
    struct sigaction sa {};
    sa.sa_handler = on_usr1;   // no SA_RESTART: each signal interrupts the wait
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    bridge_drives.get_BXP_drives = test_drives;
    bridge_drives.drivenum_set = test_drivenum_set;
    logFile = std::fopen((std::string(getenv("BRIDGE_TEST_LOG"))).c_str(), "w");
    // The tests search the log for refusals, unknown events and the LED notice, so these trace
    // bits are part of what they check.
    dbgEnable = BXP_TRACE_FAIL | BXP_TRACE_FLOW;
}

// Each test gets its own driver host, guest and server, so guest memory and the server's buffers
// start afresh. Requests go out through send() or rm_echo(), and the results are read directly
// from the guest image.
class BridgeHarness : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "klvd needs root";
        char tmpl[] = "/tmp/bridge-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        log_dir = tmpl;
        log_path = log_dir + "/dos.log";
        // Must come before start: the server inherits the environment and opens its log from this
        // variable.
        setenv("BRIDGE_TEST_LOG", log_path.c_str(), 1);
        s.server_setup = server_setup;
        std::string why;
        ASSERT_TRUE(s.start(BRIDGE_TEST_NLSPATH, &why)) << why;
        EXPECT_EQ(s.cloexec, 'c') << "the packet stream is close-on-exec";
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no VM. Tests that
        // end the server on purpose are left out of the idle check as well.
        if (s.vm_pid > 0 && s.server_alive()) {
            EXPECT_TRUE(s.guest_idles()) << "the guest idled for the whole test";
        }
        s.stop();
        if (!log_dir.empty()) {
            unlink(log_path.c_str());
            rmdir(log_dir.c_str());
        }
    }

    long send(const packet& p, std::uint32_t addr = PKT) { return s.send(p, addr); }
    template <typename T>
    T read_at(std::uint32_t addr) const
    {
        // Copied byte by byte because a guest address need not be aligned for T.
        T v;
        std::memcpy(&v, s.mem + addr, sizeof v);
        return v;
    }
    std::uint32_t event() const { return read_at<std::uint32_t>(PKT + 4); }
    int server_end() { return s.server_end(); }
    bool server_alive() const { return s.server_alive(); }

    // An RM DXS request: frame at 0x9000, reply to 0x9800.
    long rm_echo(const char* text, std::uint32_t frame_adr = 0x09000000, std::uint32_t reply_adr = 0x09800000)
    {
        auto n = static_cast<std::uint16_t>(std::strlen(text));
        dxs_frame_head h = request(TIME_DATE, n);
        // The addresses are segment:offset, with the segment in the upper half: 0x09000000 is
        // 0x0900:0, or 0x900 * 16 = 0x9000. The frame is stored at 0x9000 in any case, so another
        // frame_adr must resolve to that same place.
        std::memcpy(mem + 0x9000, &h, sizeof h);
        std::memcpy(mem + 0x9000 + 64, text, n);
        // Clears the 64-byte reply header and the 64 bytes of text after it, so an answer left by
        // an earlier request cannot satisfy a check.
        std::memset(mem + 0x9800, 0, 128);
        return send(packet(DRV_RM, 0).at<std::int16_t>(20, SWT_DXS).at(28, frame_adr).at(32, reply_adr).done());
    }

    // Has to stay the first of these members: the references below bind to its fields, and members
    // are initialised in the order of their declaration.
    guest_session s;
    std::uint8_t*& mem = s.mem;
    int& task = s.task;
    int& image = s.image;
    int& harness = s.harness_fd;
    klvd_instance& k = s.k;
    std::string log_dir, log_path;
    std::string& err_path = s.err_path;
};

// The frame address adds up to 0xFFFF0 + 0x9010 = 0x109000. Dropping the carry above 1 MB leaves
// 0x9000, the place where rm_echo stores the frame.
TEST_F(BridgeHarness, RmRequestsAreServedInPlaceAndAnsweredAtTheReplyAddress)
{
    // 0xFFFF:0x9010 wraps past 1 MB to 0x9000.
    ASSERT_EQ(rm_echo("HELLO", 0xFFFF9010), DLNK_ST_DONE);
    auto* r = reinterpret_cast<const dxs_frame_head*>(mem + 0x9800);
    EXPECT_EQ(r->select, 1);
    EXPECT_EQ(r->t_cnt, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 8), "OK:HELLO");
    EXPECT_EQ(mem[DRIVE_NOTE], 3) << "the frame's drive was made current";
    EXPECT_EQ(read_at<std::int16_t>(PKT + 20), SWT_DXS) << "the RM packet itself goes back as it came";
    // 20 bytes of header and 16 of body: the reply address at byte 32 is the last field and ends
    // at 36.
    EXPECT_EQ(read_at<std::uint16_t>(PKT + 2), 36);
}

TEST_F(BridgeHarness, BxpDriveQueryReturnsTheCountAndThenTheEntries)
{
    packet ask = packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 0).done();
    ASSERT_EQ(send(ask), DLNK_ST_DONE);
    EXPECT_EQ(read_at<std::int16_t>(PKT + 20), 2) << "a count of 0 asks for the number";
    EXPECT_EQ(read_at<std::uint16_t>(PKT + 2), 22) << "a BXP reply is 20 + inline bytes long";

    // The pattern makes an untouched buffer recognisable. Zeros would not do, since an entry is
    // mostly zeros itself.
    std::memset(mem + 0xA000, 0xEE, 2 * 1026 + 4);
    packet small = packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 1).edds({{0xA000, 1026}}).done();
    ASSERT_EQ(send(small), DLNK_ST_DONE);
    EXPECT_EQ(read_at<std::int16_t>(PKT + 20), 2);
    EXPECT_EQ(mem[0xA000], 0xEE) << "too small a count: nothing copied";

    // The two regions hold 4,000 bytes, less than the four entries the guest offers to take
    // (4,104) but enough for the two that exist (2,052). The packet is served, so the room is
    // measured against the actual drives.
    packet full = packet(DRV_KLVFSD, EV_QUERY_DRVS)
                      .inline_data(2)
                      .at<std::int16_t>(20, 4)
                      .edds({{0xA000, 1000}, {0xB000, 3000}})
                      .done();
    ASSERT_EQ(send(full), DLNK_ST_DONE);
    EXPECT_EQ(read_at<std::int16_t>(PKT + 20), 2);
    EXPECT_EQ(event(), EV_QUERY_DRVS) << "no flag";
    // The entries run through both regions: 1,000 bytes at 0xA000, then 0xB000.
    EXPECT_EQ(mem[0xA000], 2);
    EXPECT_EQ(mem[0xA000 + 2], '/');
    // The first region takes 1,000 of the 1,026 bytes of entry one, so its last 26 bytes open the
    // second region and entry two follows them.
    EXPECT_EQ(mem[0xB000 + 26], 3) << "the second entry starts 1,026 bytes in";
    EXPECT_EQ(mem[0xB000 + 27], 0x10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0xB000 + 28)), "/srv");

    packet printers = packet(DRV_KLVFSD, EV_QUERY_PRINTERS).inline_data(2).at<std::int16_t>(20, 3).done();
    ASSERT_EQ(send(printers), DLNK_ST_DONE);
    EXPECT_EQ(read_at<std::int16_t>(PKT + 20), 0) << "no printers in this session";
}

// A BXP DXS request with its four lists.
packet bxp_request(std::uint16_t t_cnt, bool with_text_list, std::uint32_t rep_text_size = 1024)
{
    // The lists are told apart by their position: request header, request text if there is any,
    // reply header, reply text. Headers travel without their first 20 bytes, which leaves 64 - 20
    // = 44. Both reply lists are split into two regions, so every copy has to cross a boundary.
    packet p = packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4);
    p.edds({{0xC000, 44}});
    if (with_text_list)
        p.edds({{0xC100, t_cnt}});
    p.edds({{0xC200, 20}, {0xC300, 24}});
    p.edds({{0xD000, rep_text_size / 2}, {0xE000, rep_text_size - rep_text_size / 2}});
    return p.done();
}

TEST_F(BridgeHarness, BxpRequestsTravelThroughTheirFourLists)
{
    dxs_frame_head h = request(TIME_DATE, 4, 5);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    std::memcpy(mem + 0xC100, "PATH", 4);
    ASSERT_EQ(send(bxp_request(4, true)), DLNK_ST_DONE);
    // 20 bytes of packet header plus the 4 inline bytes: the answer itself lies in the lists and
    // not in the packet.
    EXPECT_EQ(read_at<std::uint16_t>(PKT + 2), 24);
    // Reply header bytes 20..63 through two regions: 20 bytes, then 24.
    EXPECT_EQ(mem[0xC200], 1) << "select";
    EXPECT_EQ(mem[0xC200 + 7], 0) << "res";
    EXPECT_EQ(read_at<std::uint16_t>(0xC200 + 12), 7) << "t_cnt";
    // The first region carries header bytes 20 to 39, so byte 17 of the second one is header byte
    // 57.
    EXPECT_EQ(mem[0xC300 + 17], 5) << "drvNum, in the second region";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0xD000), 7), "OK:PATH");
    EXPECT_EQ(mem[DRIVE_NOTE], 5);

    // t_cnt 0: no request-text list; the second list is the reply header.
    h = request(TIME_DATE, 0, 4);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    ASSERT_EQ(send(bxp_request(0, false)), DLNK_ST_DONE);
    EXPECT_EQ(read_at<std::uint16_t>(0xC200 + 12), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0xD000), 3), "OK:");

    // GET_SITE_ATTR marks the guest's file-system driver running; DISCONNECT clears it.
    h = request(DXS_GET_SITE_ATTR, 0);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    ASSERT_EQ(send(bxp_request(0, false)), DLNK_ST_DONE);
    // Only bit 0x40 is compared, because the other bits of this byte are not the subject. The
    // disconnect below shows something only because the bit is known to be set here.
    EXPECT_EQ(mem[0x4EA] & 0x40, 0x40);
    h = request(DXS_DISCONNECT, 0);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    ASSERT_EQ(send(bxp_request(0, false)), DLNK_ST_DONE);
    EXPECT_EQ(mem[0x4EA] & 0x40, 0);
}

TEST_F(BridgeHarness, ReplyLengthLimitsAndReadReplies)
{
    struct {
        const char* what;
        std::uint8_t req;
        std::uint16_t fdsc;
        std::uint8_t res;
        std::uint16_t t_cnt;
        char text0;
    } cases[] = {
        {"1,024 bytes of text come back whole", TIME_DATE, 1, 0, 1024, 'z'},
        {"1,025 bytes: result 20 and only the header", TIME_DATE, 2, 20, 0, 0},
        {"a read: b_cnt in t_cnt and no text", 6, 0, 0, 7, 0},
    };
    for (const auto& c : cases) {
        // Covers both text regions, 0xD000 and 0xE000, so the cases that expect no text really
        // read 0 and not the letters of the first case.
        std::memset(mem + 0xD000, 0, 0x2000);
        dxs_frame_head h = request(c.req, dxs_is_read_write(c.req) ? 16 : 0);
        h.fdsc = c.fdsc;
        std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
        ASSERT_EQ(send(bxp_request(h.t_cnt, h.t_cnt != 0)), DLNK_ST_DONE) << c.what;
        EXPECT_EQ(mem[0xC200 + 7], c.res) << c.what;
        EXPECT_EQ(read_at<std::uint16_t>(0xC200 + 12), c.t_cnt) << c.what;
        EXPECT_EQ(static_cast<char>(mem[0xD000]), c.text0) << c.what;
        if (c.text0) {
            // The text is split 512 + 512, so this is byte 1,024, the last one allowed.
            EXPECT_EQ(mem[0xE000 + 511], 'z') << "the end of the text, in the second region";
        }
    }
}

TEST_F(BridgeHarness, MalformedPacketsAreRefusedAndTheSessionGoesOn)
{
    dxs_frame_head h = request(TIME_DATE, 4);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    std::memcpy(mem + 0xC100, "PATH", 4);
    // This header asks for 1,100 bytes and its list really provides them, so the size limit is the
    // only thing left to refuse.
    dxs_frame_head big = request(TIME_DATE, 1100);
    std::memcpy(mem + 0xC400, reinterpret_cast<std::uint8_t*>(&big) + 20, 44);

    // Each packet breaks one rule. In the first the header list starts 8 bytes before the end of
    // the image and so runs 36 past it. The reply header at 0xFFFFFFF0 tests the sum: 0xFFFFFFF0 +
    // 44 wraps to 0x1C in 32 bits and would look like a valid low address.
    struct {
        const char* what;
        packet p;
    } bxp_cases[] = {
        {"header list past the image",
         packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4).edds({{image_size - 8, 44}}).edds({{0xC200, 44}}).done()},
        {"header list longer than the header",
         packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4).edds({{0xC000, 60}}).edds({{0xC200, 44}}).done()},
        {"an EDDS whose regions run past the packet",
         packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4).edds({{0xC000, 44}}, 200).done()},
        {"text over 1,024 bytes",
         packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4).edds({{0xC400, 44}}).edds({{0xC100, 1100}}).edds({{0xC200, 44}}).done()},
        {"reply header past the image",
         packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4).edds({{0xC000, 44}}).edds({{0xC100, 4}}).edds({{0xFFFFFFF0u, 44}}).done()},
        {"inline data past the packet", packet(DRV_KLVFSD, EV_STD_PACKET).at<std::uint32_t>(16, 2000).done()},
        {"drive list into too small a region",
         packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 2).edds({{0xA000, 100}}).done()},
        {"a negative count", packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, -3).done()},
    };
    for (auto& c : bxp_cases) {
        // Filled again for every case, so a reply header written by any one of them shows up in
        // its own check.
        std::memset(mem + 0xC200, 0x11, 64);
        ASSERT_EQ(send(c.p), DLNK_ST_DONE) << c.what;
        EXPECT_EQ(event() & EV_REFUSED, EV_REFUSED) << c.what;
        EXPECT_EQ(mem[0xC200], 0x11) << c.what << ": no reply written";
    }
    // The last byte of the 100-byte region. One entry needs 1,026 bytes, and a partial copy up to
    // the end of the region would count as a failure too.
    EXPECT_EQ(mem[0xA000 + 99], 0) << "nothing written into the short region";

    // RM frames outside the image come back unchanged.
    for (std::uint32_t adr : {0xF0000000u, 0x3FFF0000u}) {
        packet p = packet(DRV_RM, 0).at<std::int16_t>(20, SWT_DXS).at(28, adr).at(32, 0x09800000u).done();
        ASSERT_EQ(send(p), DLNK_ST_DONE);
        // The addresses resolve to 0xF0000 and 0x3FFF0. An RM packet has no refusal flag to carry,
        // so the sign of a refusal is that all its bytes come back as they were sent.
        EXPECT_EQ(std::memcmp(mem + PKT, p.b.data(), p.b.size()), 0) << std::hex << adr;
    }
    // Unknown events and driver ids only are traced.
    packet odd = packet(DRV_KLVFSD, 0x40).done();
    ASSERT_EQ(send(odd), DLNK_ST_DONE);
    // The event comes back without EV_REFUSED: an unknown event is a packet that is answered, not
    // a malformed one.
    EXPECT_EQ(event(), 0x40u);
    packet odd_id = packet(9, EV_STD_PACKET).done();
    ASSERT_EQ(send(odd_id), DLNK_ST_DONE);
    EXPECT_EQ(event(), EV_STD_PACKET);

    // A plain request after all the bad ones shows that none of them left the server or the stream
    // in a state that blocks the next packet.
    ASSERT_EQ(rm_echo("STILL"), DLNK_ST_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 8), "OK:STILL");
    EXPECT_TRUE(server_alive());
    std::string log = text_of(log_path);
    EXPECT_NE(log.find("packet refused"), std::string::npos) << "refusals are traced";
    EXPECT_NE(log.find("Unknown event 40"), std::string::npos);
    EXPECT_NE(log.find("Unknown driver ID 9"), std::string::npos);
}

// The server's receive buffer still holds the previous packet past the end
// of a short one: each of these comes after a valid packet, and nothing of
// that packet is served again or written back to the guest.
TEST_F(BridgeHarness, NothingOfAnEarlierPacketIsServedOrSentBack)
{
    // The range is half open: "to" itself is not read. Callers fill the packet area with 0x5A
    // before they send, so any other value past the packet's end was written by the reply.
    auto untouched = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t a = from; a < to; ++a)
            if (mem[a] != 0x5A)
                return false;
        return true;
    };

    // An RM DXS packet of 22 bytes has no frame addresses of its own.
    ASSERT_EQ(rm_echo("STALE"), DLNK_ST_DONE);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 8), "OK:STALE");
    // The first request has left its answer here. It is cleared so that a second serving of the
    // same frame would be seen.
    std::memset(mem + 0x9800, 0, 128);
    std::memset(mem + PKT, 0x5A, 1024);
    // 20 bytes of header and the 2-byte type. The frame addresses would be at bytes 28 and 32,
    // where the receive buffer still holds those of the "STALE" request.
    packet short_rm = packet(DRV_RM, 0).at<std::int16_t>(20, SWT_DXS).done();
    ASSERT_EQ(short_rm.b.size(), 22u);
    ASSERT_EQ(send(short_rm), DLNK_ST_DONE);
    EXPECT_EQ(mem[0x9800 + 20], 0) << "the earlier request was not served again (no reply frame)";
    EXPECT_EQ(mem[0x9800 + 64], 0);
    EXPECT_EQ(std::memcmp(mem + PKT, short_rm.b.data(), short_rm.b.size()), 0) << "the RM packet comes back unchanged";
    EXPECT_TRUE(untouched(PKT + 22, PKT + 1024)) << "nothing written past the packet";

    // A refused BXP packet of 40 bytes whose inline length says 900, after a
    // packet of 200 bytes.
    dxs_frame_head h = request(TIME_DATE, 4);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    std::memcpy(mem + 0xC100, "PATH", 4);
    packet big = bxp_request(4, true);
    big.b.resize(200, 0x33);
    big.done();
    ASSERT_EQ(send(big), DLNK_ST_DONE);
    std::memset(mem + PKT, 0x5A, 1024);
    // The field at byte 36 only brings the packet to 40 bytes. A reply of 20 + 900 = 920 bytes
    // would carry 880 bytes that never belonged to this packet.
    packet liar = packet(DRV_KLVFSD, EV_STD_PACKET).at<std::uint32_t>(16, 900).at<std::uint32_t>(36, 0).done();
    ASSERT_EQ(liar.b.size(), 40u);
    ASSERT_EQ(send(liar), DLNK_ST_DONE);
    EXPECT_EQ(event() & EV_REFUSED, EV_REFUSED);
    EXPECT_EQ(read_at<std::uint16_t>(PKT + 2), 40) << "its own length, not 20 + 900";
    EXPECT_EQ(read_at<std::uint32_t>(PKT + 16), 900u);
    EXPECT_TRUE(untouched(PKT + 40, PKT + 1024)) << "no earlier bytes written past the packet";

    // A text count of 5 over a request-text list of one byte, after a
    // request whose text was "STALE".
    std::memcpy(mem + 0xC100, "STALE", 5);
    h = request(TIME_DATE, 5);
    std::memcpy(mem + 0xC000, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
    ASSERT_EQ(send(bxp_request(5, true)), DLNK_ST_DONE);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(mem + 0xD000), 8), "OK:STALE");
    std::memset(mem + 0xC200, 0x11, 64);
    std::memset(mem + 0xD000, 0, 16);
    // The header at 0xC000 still announces five bytes of text, while the list below offers one. If
    // the server went by the header, the remaining four would come from what the previous request
    // left in its buffer.
    mem[0xC100] = 'S';
    packet short_text = packet(DRV_KLVFSD, EV_STD_PACKET)
                            .inline_data(4)
                            .edds({{0xC000, 44}})
                            .edds({{0xC100, 1}})
                            .edds({{0xC200, 20}, {0xC300, 24}})
                            .edds({{0xD000, 512}, {0xE000, 512}})
                            .done();
    ASSERT_EQ(send(short_text), DLNK_ST_DONE);
    EXPECT_EQ(event() & EV_REFUSED, EV_REFUSED) << "a text count past its list is refused";
    EXPECT_EQ(mem[0xC200], 0x11) << "no reply header written";
    EXPECT_EQ(mem[0xD000], 0) << "the earlier text was not answered";

    ASSERT_EQ(rm_echo("AFTER"), DLNK_ST_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 8), "OK:AFTER");
    EXPECT_TRUE(server_alive());
}

TEST_F(BridgeHarness, AnLedNoticeGetsNoReplyAndTheNextPacketIsServed)
{
    ASSERT_EQ(guest(harness, task, 0, DLNK_T_LEDS), 0);
    // The notice before it is not answered. A stray reply would be taken for the answer to this
    // request, so the right text shows that requests and replies are still in step.
    ASSERT_EQ(rm_echo("LED"), DLNK_ST_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 6), "OK:LED");
    EXPECT_NE(text_of(log_path).find("fixup_leds"), std::string::npos);
}

TEST_F(BridgeHarness, WrittenRangesTravelWithTheReply)
{
    long before = guest(harness, task, 0, DLNK_T_STATS);
    ASSERT_EQ(send(packet(DRV_KLVFSD, EV_QUERY_DRVS).inline_data(2).at<std::int16_t>(20, 0).done()), DLNK_ST_DONE);
    long after_query = guest(harness, task, 0, DLNK_T_STATS);
    // The count asked with is 0, so no entries are copied, and a drive query does not go through
    // test_drivenum_set either.
    EXPECT_EQ(after_query - before, 1) << "only the packet's own buffer";
    ASSERT_EQ(rm_echo("X"), DLNK_ST_DONE);
    // The packet buffer, the reply frame and the drive note the server wrote.
    EXPECT_EQ(guest(harness, task, 0, DLNK_T_STATS) - after_query, 3);
}

TEST_F(BridgeHarness, TheSocketRelayIsStartedWithItsNineArguments)
{
    std::string fifo = k.dir + "/relay.fifo";
    std::string script = k.dir + "/relay.sh";
    // A FIFO lets the test wait for the relay without polling: opening it for reading blocks until
    // the script opens it for writing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // The inner block closes the file, so the script is complete and no longer open for
        // writing when the server runs it. The stream hides the fixture's s only within these
        // braces.
        std::ofstream s(script);
        s << "#!/bin/sh\necho \"$#:$*\" > " << fifo << "\n";
    }
    chmod(script.c_str(), 0755);
    // The packet names the program by the address 0x07000000, which is 0x0700:0 and so this place
    // at 0x7000.
    std::strcpy(reinterpret_cast<char*>(mem + 0x7000), script.c_str());
    packet p = packet(DRV_RM, 0)
                   .at<std::int16_t>(20, SWT_DLNK)
                   .at<std::int8_t>(22, 5)
                   .at<std::uint8_t>(23, 9)
                   .at<std::int16_t>(24, 0x6A0)
                   .at<std::int16_t>(26, 77)
                   .at<std::uint32_t>(28, 0x07000000)
                   .at<std::uint32_t>(36, 0x1234)
                   .at<std::uint32_t>(40, 99)
                   .done();
    ASSERT_EQ(send(p), DLNK_ST_DONE);
    // Byte 23 went out as 9 and comes back as the result, so a 0 here has been written by the
    // server.
    EXPECT_EQ(mem[PKT + 23], 0) << "started";
    std::ifstream in(fifo);
    std::string line;
    std::getline(in, line);
    // The script prints the number of arguments and then the arguments. The numbers arrive in
    // decimal: 0x6A0 is 1696 and 0x1234 is 4660.
    EXPECT_EQ(line, "9:" + std::to_string(task) + " 5 1696 77 " + std::to_string(image) + " 0 " +
                        std::to_string(image_size) + " 4660 99");

    std::strcpy(reinterpret_cast<char*>(mem + 0x7000), "/nonexistent/relay");
    // send puts the packet into guest memory again, so byte 23 is back at 9 and the 1 below is a
    // new answer.
    ASSERT_EQ(send(p), DLNK_ST_DONE);
    EXPECT_EQ(mem[PKT + 23], 1) << "not executable";
}

TEST_F(BridgeHarness, ADeadVmEndsTheServerWithVmDied)
{
    // An answered request proves that the server was running before the VM is killed; otherwise a
    // failed start could look like the expected end.
    ASSERT_EQ(rm_echo("UP"), DLNK_ST_DONE);
    s.kill_vm();
    EXPECT_EQ(server_end(), 10);
    EXPECT_NE(text_of(err_path).find("The DOS session has ended."), std::string::npos) << text_of(err_path);
}

TEST_F(BridgeHarness, ALostDriverHostIsAnErrorNotASigpipe)
{
    ASSERT_EQ(rm_echo("UP"), DLNK_ST_DONE);
    close(harness);
    // harness refers to s.harness_fd, so this keeps the closed descriptor number out of the
    // session's clean-up.
    harness = -1;
    k.stop();
    // With the default disposition a SIGPIPE would kill the process, and it would have no exit
    // status of its own. Status 10 therefore shows that the lost stream came back as an error.
    EXPECT_EQ(server_end(), 10) << "the server runs with SIGPIPE at its default";
}

TEST_F(BridgeHarness, SignalsDuringTheWaitDoNotEndTheSession)
{
    // The server waits in its receive: each signal interrupts it, and the
    // receive is issued again after the deferred signal work.
    for (int i = 0; i < 1000000 && mem[RETRY_NOTE] == 0; ++i) {
        // A signal counts only if it arrives while the server is blocked in its receive, which the
        // test cannot see. It therefore keeps sending until the retry note changes, and the loop
        // limit ends the test if that never happens.
        kill(s.server_pid, SIGUSR1);
        sched_yield();
    }
    EXPECT_NE(mem[RETRY_NOTE], 0) << "an interrupted receive was retried";
    ASSERT_EQ(rm_echo("AGAIN"), DLNK_ST_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem + 0x9800 + 64), 8), "OK:AGAIN");
    EXPECT_TRUE(server_alive());
}

// The server's own child stands in for its VM process, so its death goes
// by the reaping rule; the sync word read is the real VM's. The child's pid
// goes to <log>.vm before the server binds its stream.
void server_setup_with_vm_child()
{
    // Comes first because it sets bxp_retry_hook to note_retry, which the assignment below
    // replaces. Here an interrupted receive must lead to serve_signals, or the recorded death of
    // the child would never be acted on.
    server_setup();
    // As the launch installs them: the dispatcher at the loop's safe points.
    bxp_retry_hook = serve_signals;
    server_pid = getpid();
    // Installed before the fork, so a death of the child cannot slip through before the handler is
    // in place.
    set_signal(SIGCHLD, sig_catcher);
    pid_t child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    // Marks this child as one the session cannot live without: the trace then reports "Necessary
    // child ... died" and the server exits.
    vm_child_pid = child;
    // The temporary stream is closed at the end of this statement, so the pid is readable in the
    // file by the time the test looks for it.
    std::ofstream(std::string(getenv("BRIDGE_TEST_LOG")) + ".vm") << child << "\n";
    struct sigaction act {};
    act.sa_sigaction = fault_catcher;
    // With SA_SIGINFO the handler receives the signal's details, from which the code and the
    // address in the error line are taken.
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaction(SIGSEGV, &act, nullptr);
}

// A SIGSEGV sent to the server: INTERNAL_ERR "(1) Memory reference", the
// signal's line on standard error, and the session ends with status 1.
TEST(BridgeServerEnd, ASigsegvSentToTheServerShowsAMemoryReferenceErrorAndEndsWithOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "klvd needs root";
    char tmpl[] = "/tmp/bridge-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string log = std::string(tmpl) + "/dos.log";
    setenv("BRIDGE_TEST_LOG", log.c_str(), 1);
    guest_session s;
    s.server_setup = server_setup_with_vm_child;
    std::string why;
    ASSERT_TRUE(s.start(BRIDGE_TEST_NLSPATH, &why)) << why;
    ASSERT_EQ(kill(s.server_pid, SIGSEGV), 0);
    EXPECT_EQ(s.server_end(), 1) << text_of(s.err_path);
    const std::string err = text_of(s.err_path);
    EXPECT_NE(err.find("(1) Memory reference"), std::string::npos) << err;
    // Code 0 is SI_USER, the mark of a signal sent with kill(). A real memory fault would carry a
    // positive code.
    EXPECT_NE(err.find("        SIGSEGV (11)  (code 0) addr=0 errno=0\n"), std::string::npos) << err;
    s.stop();
    for (const std::string& f : {log + ".vm", log})
        unlink(f.c_str());
    rmdir(tmpl);
}

TEST(BridgeServerEnd, AKilledVmEndsTheSessionWithVmDiedOrSilentlyWithSyncBit4)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "klvd needs root";
    // Both passes end with status 1 and trace the dead child. They differ in the message to the
    // user, which must appear without the sync bit and be missing with it.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "sync bit 4 set" : "no sync bit 4");
        char tmpl[] = "/tmp/bridge-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string log = std::string(tmpl) + "/dos.log";
        setenv("BRIDGE_TEST_LOG", log.c_str(), 1);
        guest_session s;
        s.server_setup = server_setup_with_vm_child;
        std::string why;
        ASSERT_TRUE(s.start(BRIDGE_TEST_NLSPATH, &why)) << why;
        if (quiet) {
            // Set before the kill, because the server consults the sync word when it handles the
            // death.
            ASSERT_EQ(setsync(s.task, SYNC_QUIET_FAIL), 0);
        }
        pid_t vm = 0;
        std::ifstream(log + ".vm") >> vm;
        // Guards the kill below: if the file could not be read, vm would be 0, and kill(0,
        // SIGKILL) hits the whole process group, the test included.
        ASSERT_GT(vm, 0);
        ASSERT_EQ(kill(vm, SIGKILL), 0);
        EXPECT_EQ(s.server_end(), 1) << text_of(s.err_path);
        const std::string err = text_of(s.err_path);
        EXPECT_EQ(err.find("The DOS session has ended.") != std::string::npos, !quiet) << err;
        const std::string trace = text_of(log);
        EXPECT_NE(trace.find("Necessary child " + std::to_string(vm) + " died. Exiting.\n"), std::string::npos)
            << trace;
        EXPECT_EQ(trace.find("silent fail (sync=") != std::string::npos, quiet) << trace;
        s.stop();
        unlink((log + ".vm").c_str());
        unlink(log.c_str());
        rmdir(tmpl);
    }
}

// Binding failures are fatal: status 10 with the failure traced.
TEST(BridgeInit, AStreamThatCannotBeBoundEndsTheServer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "klvd needs root";
    char tmpl[] = "/tmp/bridge-init-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string log = std::string(tmpl) + "/dos.log";
    // bxp_init ends the process when it fails, so each attempt runs in a child. If it returns
    // after all, the child ends with 0 and the expected 10 is missed. The log is opened with "w",
    // so each attempt is judged by its own trace alone.
    auto bind_in_child = [&](int vm) {
        return in_child([&] {
            logFile = std::fopen(log.c_str(), "w");
            dbgEnable = BXP_TRACE_FAIL;
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            bxp_init(vm);
            return 0;
        });
    };
    {
        klvd_instance k;
        std::string why;
        ASSERT_TRUE(k.start({}, &why)) << why;
        ASSERT_GE(open_klv_device(), 0);
        int task = vm86_query();
        // The driver host is running, so the device opens and the binding itself fails: no VM has
        // this number, and errno 3 is ESRCH.
        EXPECT_EQ(bind_in_child(task + 5), 10) << "no such VM";
        EXPECT_NE(text_of(log).find("bxp_init: can't ioctl dlnk,errno 3"), std::string::npos) << text_of(log);
        close_klv_device();
    }
    // The block above has ended and taken its driver host along, so this time the open already
    // fails, with a different trace line.
    EXPECT_EQ(bind_in_child(0), 10) << "no driver host";
    EXPECT_NE(text_of(log).find("bxp_init: can't open dlnk,errno"), std::string::npos) << text_of(log);
    unlink(log.c_str());
    rmdir(tmpl);
}

// A send on a stream whose driver host has gone: an error and status 10,
// never SIGPIPE.
TEST(BridgeInit, ASendToAGoneDriverHostIsNoSigpipe)
{
    klvd_instance k;
    std::string why;
    if (!k.start({}, &why))
        GTEST_SKIP() << why;
    // The two pipes fix the order: the child opens the device, then the parent stops the driver
    // host, then the child sends. Without them the open could fail first, or the send could still
    // succeed.
    int opened[2], go[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        // Set explicitly, since an inherited "ignore" would hide the very signal this test is
        // about.
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        bxp.dlnk_fd = dev_open("/dev/dlnk", O_RDWR);
        (void)!write(opened[1], "o", 1);
        char c;
        (void)!read(go[0], &c, 1);
        alignas(8) std::uint8_t pkt[20] = {};
        // The packet is a bare header whose length field says 20, the same as rcv_len, so the
        // packet is consistent and only the stream is at fault.
        pkt[2] = 20;
        bxp.rcv_len = 20;
        send_packet(pkt);
        // Reached only if send_packet returns. Its status 0 would then fail the comparison with
        // 10.
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(opened[0], &c, 1), 1);
    k.stop();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int st;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 10);
}

} // namespace
