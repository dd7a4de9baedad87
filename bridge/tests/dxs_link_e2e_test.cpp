// The file server behind the session server: a program-level guest sends DXS
// requests as RM and BXP packets through the packet device to the real
// dispatcher, with the real code-set tables, and reads the replies from
// guest memory.
#include "bridge/bxp.h"
#include "bridge/tests/guest_session.h"
#include "fileserver/dxs_frame.h"
#include "host/pidfd.h"

#include "kelvo/nlstable.h"
#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace harness;

// RM addresses go into the packet as segment and offset, so both frames start on a 16-byte
// boundary: (0x9000 >> 4) << 16 is 0x09000000, that is 0900:0000. The 0x800 bytes between them
// leave room for a whole frame.
constexpr std::uint32_t FRAME = 0x9000, REPLY = 0x9800;
constexpr std::uint32_t BXP_HDR = 0xC000, BXP_TEXT = 0xC100, BXP_REP_HDR = 0xC200, BXP_REP_TEXT = 0xD000;

// What the server process does before it binds: the host code set and the
// log, as the test asks through the environment.
void server_setup()
{
    setup_nls_tables();
    // The three environment variables must be set before the session starts; start() does that,
    // and their values are used here without a check for null.
    nls_set_codeset(std::getenv("BRIDGE_TEST_CODESET"), 1);
    nlstable_init();
    // Mode "w" empties the file, so the log holds the lines of this server alone.
    logFile = std::fopen(std::getenv("BRIDGE_TEST_LOG"), "w");
    if (logFile)
        setvbuf(logFile, nullptr, _IOLBF, 0);   // the test reads it while the server runs
    // Read in base 16 without a prefix: "400006" gives 0x400006.
    dbgEnable = static_cast<std::uint32_t>(std::strtoul(std::getenv("BRIDGE_TEST_MASK"), nullptr, 16));
}

// A reply in the same shape for both transports. t_cnt is kept as the server sent it, while text
// is cut at DXS_TEXT_MAX, so the two can differ in length.
struct reply {
    std::uint8_t res = 0xEE, select = 0, xmit = 0, seq = 0;
    std::uint16_t t_cnt = 0;
    std::vector<std::uint8_t> text;
};

// Stops at the shorter of n and the vector, so a short reply shows up as a text difference and not
// as a read past the end. The bytes 7, 4, 255 give "07 04 ff".
std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t n)
{
    std::string s;
    // A space, two digits and the terminating zero.
    char b[4];
    for (std::size_t i = 0; i < n && i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

// The session is started by start() and not by a SetUp, because the code set and trace mask differ
// between tests and the server reads them once, at its start.
class DxsOverTheBridge : public ::testing::Test {
public:
    void start(const char* codeset, const char* mask = "1000")
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "klvd needs root";
        remove_dir();  // a test that starts twice gets a fresh log
        char tmpl[] = "/tmp/bridge-dxs-XXXXXX";
        // mkdtemp writes the final name into tmpl, which is why that is an array and not a pointer
        // to a literal. dir is set after success, so a failure leaves remove_dir() nothing to
        // delete.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The variables are set before s.start() so that server_setup finds them; the last
        // argument, 1, replaces the values of an earlier start in the same test.
        setenv("BRIDGE_TEST_LOG", (dir + "/dos.log").c_str(), 1);
        setenv("BRIDGE_TEST_CODESET", codeset, 1);
        setenv("BRIDGE_TEST_MASK", mask, 1);
        setenv("CTBPATH", KELVO_CTB_DIR, 1);
        s.server_setup = server_setup;
        std::string why;
        ASSERT_TRUE(s.start(BRIDGE_TEST_NLSPATH, &why)) << why;
    }
    void TearDown() override
    {
        // This also runs when start() skipped or failed, hence the test for a VM process. The idle
        // check needs the live session, so it comes before stop().
        if (s.vm_pid > 0 && s.server_alive()) {
            EXPECT_TRUE(s.guest_idles()) << "the guest idled for the whole test";
        }
        s.stop();
        remove_dir();
    }
    void remove_dir()
    {
        if (dir.empty())
            return;
        // rmdir takes an empty directory only, so the log goes first. Clearing dir makes a second
        // call do nothing.
        unlink((dir + "/dos.log").c_str());
        rmdir(dir.c_str());
        dir.clear();
    }

    static dxs_frame_head header(std::uint8_t req, std::uint8_t seq, std::uint16_t t_cnt, std::uint16_t b_cnt)
    {
        dxs_frame_head h = request(req, t_cnt);
        h.seq = seq;
        h.b_cnt = b_cnt;
        return h;
    }
    reply read_reply(const dxs_frame_head& r, const std::uint8_t* text)
    {
        reply out;
        out.res = r.res;
        out.select = r.select;
        out.xmit = r.xmitCode;
        out.seq = r.seq;
        out.t_cnt = r.t_cnt;
        // The limit keeps the copy inside the reply area even if no reply came: an untouched area
        // reads as t_cnt 0xEEEE, or 61166 bytes.
        out.text.assign(text, text + std::min<std::size_t>(r.t_cnt, DXS_TEXT_MAX));
        return out;
    }

    // An RM request: the frame at FRAME used in place, the reply at REPLY.
    reply rm_req(std::uint8_t req, std::uint8_t seq, const std::vector<std::uint8_t>& text = {}, std::uint16_t b_cnt = 0)
    {
        dxs_frame_head h = header(req, seq, static_cast<std::uint16_t>(text.size()), b_cnt);
        std::memcpy(s.mem + FRAME, &h, sizeof h);
        if (!text.empty())
            std::memcpy(s.mem + FRAME + DXS_HDR_SIZE, text.data(), text.size());
        // Filling the reply area first means that a result of an earlier request cannot pass for
        // the answer to this one.
        std::memset(s.mem + REPLY, 0xEE, DXS_FRAME_MAX);
        long st = s.send(packet(DRV_RM, 0)
                             .at<std::int16_t>(20, SWT_DXS)
                             .at(28, (FRAME >> 4) << 16)
                             .at(32, (REPLY >> 4) << 16)
                             .done());
        // EXPECT and not ASSERT, since an ASSERT returns without a value and this function has to
        // return one.
        EXPECT_EQ(st, DLNK_ST_DONE);
        dxs_frame_head r;
        std::memcpy(&r, s.mem + REPLY, sizeof r);
        return read_reply(r, s.mem + REPLY + DXS_HDR_SIZE);
    }

    // A BXP request through its four lists.
    reply bxp_req(std::uint8_t req, std::uint8_t seq, const std::vector<std::uint8_t>& text = {}, std::uint16_t b_cnt = 0)
    {
        dxs_frame_head h = header(req, seq, static_cast<std::uint16_t>(text.size()), b_cnt);
        // The BXP form of a header leaves out its first 20 bytes: the 44 bytes from offset 20 make
        // up the rest of the 64-byte header.
        std::memcpy(s.mem + BXP_HDR, reinterpret_cast<std::uint8_t*>(&h) + 20, 44);
        std::memset(s.mem + BXP_REP_HDR, 0xEE, 44);
        std::memset(s.mem + BXP_REP_TEXT, 0xEE, DXS_TEXT_MAX);
        packet p = packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4);
        p.edds({{BXP_HDR, 44}});
        // The request-text list is added only when there is text. The order of the edds calls
        // matters: request header, request text, reply header, reply text.
        if (!text.empty()) {
            std::memcpy(s.mem + BXP_TEXT, text.data(), text.size());
            p.edds({{BXP_TEXT, static_cast<std::uint32_t>(text.size())}});
        }
        p.edds({{BXP_REP_HDR, 44}});
        p.edds({{BXP_REP_TEXT, DXS_TEXT_MAX}});
        EXPECT_EQ(s.send(p.done()), DLNK_ST_DONE);
        // Zeroed because the reply list brings back bytes 20 to 63 only; the first 20 would
        // otherwise be indeterminate.
        dxs_frame_head r{};
        std::memcpy(reinterpret_cast<std::uint8_t*>(&r) + 20, s.mem + BXP_REP_HDR, 44);
        return read_reply(r, s.mem + BXP_REP_TEXT);
    }

    // An RM request built as a whole frame header; the reply header.
    dxs_frame rm_frame(dxs_frame h, const std::string& text = {})
    {
        // xmitCode and t_cnt are set here, over anything the caller put there; the other fields go
        // out as given. The caller gets the reply header alone, and any reply text stays in guest
        // memory at REPLY + DXS_HDR_SIZE.
        h.xmitCode = 41;
        h.t_cnt = static_cast<std::uint16_t>(text.size());
        std::memcpy(s.mem + FRAME, &h, sizeof h);
        std::memcpy(s.mem + FRAME + DXS_HDR_SIZE, text.data(), text.size());
        std::memset(s.mem + REPLY, 0xEE, DXS_FRAME_MAX);
        EXPECT_EQ(s.send(packet(DRV_RM, 0)
                             .at<std::int16_t>(20, SWT_DXS)
                             .at(28, (FRAME >> 4) << 16)
                             .at(32, (REPLY >> 4) << 16)
                             .done()),
                  DLNK_ST_DONE);
        dxs_frame r;
        std::memcpy(&r, s.mem + REPLY, sizeof r);
        return r;
    }
    // UEXEC of one frame of zero-terminated strings, kept for UWAIT.
    dxs_frame uexec(const std::vector<std::string>& args)
    {
        // The strings lie end to end with their zeros: "sh", "sh", "-c", "exit 3" take 3 + 3 + 3 +
        // 7 = 16 bytes.
        std::string block;
        for (const std::string& a : args)
            block += a + '\0';
        dxs_frame h{};
        h.req = 46;
        // Both fields carry the size of the whole block, which rm_frame also puts in t_cnt:
        // nothing is left for a further frame.
        h.f_size = h.offset = static_cast<std::uint32_t>(block.size());
        h.mode = 1;
        return rm_frame(h, block);
    }
    // A request without text. The meaning of the fields depends on the request: for UKILL below,
    // f_size is the process and fdsc the signal.
    dxs_frame request_of(std::uint8_t req, std::uint32_t f_size = 0, std::uint16_t fdsc = 0, std::uint16_t mode = 0)
    {
        dxs_frame h{};
        h.req = req;
        h.f_size = f_size;
        h.fdsc = fdsc;
        h.mode = mode;
        return rm_frame(h);
    }

    std::string log_text() const { return text_of(dir + "/dos.log"); }

    guest_session s;
    std::string dir;
};

// Keeps the terminating zero, so "WIN4=1.0" becomes 9 bytes.
std::vector<std::uint8_t> cstr(const char* s) { return {s, s + std::strlen(s) + 1}; }

} // namespace

TEST_F(DxsOverTheBridge, UnhandledRequestThenExtendedError)
{
    start("8859");
    // Both transports must give the same answers. Default arguments do not apply through a member
    // pointer, so the empty text and the zero count are spelled out in the calls.
    for (auto send : {&DxsOverTheBridge::rm_req, &DxsOverTheBridge::bxp_req}) {
        reply r = (this->*send)(26, 1, {}, 0);   // PROBE: no handler takes it
        EXPECT_EQ(r.res, 1) << "INVALID_FUNCTION";
        EXPECT_EQ(r.select, 1);
        EXPECT_EQ(r.seq, 1);
        EXPECT_EQ(r.t_cnt, 0);
        // This has to follow the failed request directly: it asks the server for the details of
        // that error, which it kept between two packets.
        r = (this->*send)(42, 2, {}, 0);   // GET_EXT_ERROR
        EXPECT_EQ(r.res, 1);
        ASSERT_EQ(r.t_cnt, 3);
        EXPECT_EQ(hex(r.text, 3), "07 04 ff");
    }
    EXPECT_TRUE(s.server_alive());
}

TEST_F(DxsOverTheBridge, FeaturesAndNlsInfoUnderBothHostCodeSets)
{
    for (const std::string codeset : {"8859", "UTF-8"}) {
        SCOPED_TRACE(codeset);
        // The code set is chosen once per server, so each pass needs a new one. On the first pass
        // nothing runs yet and stop() has nothing to end.
        s.stop();
        start(codeset.c_str());
        const std::string expected = "F=1,DXS=6.2.0,CTBTBL=" + codeset +
                                     ",EMFIRST=1.0,FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192";
        for (auto send : {&DxsOverTheBridge::rm_req, &DxsOverTheBridge::bxp_req}) {
            reply r = (this->*send)(63, 1, cstr("FAST_LSEEK=1.0,WIN4=1.0,MAXRWSIZE=8192"), 0);
            EXPECT_EQ(r.res, 0);
            // The reply may be longer than the expected text, and just the beginning is compared;
            // a shorter one must end the test here, before expected.size() bytes are read from it.
            ASSERT_GE(r.t_cnt, expected.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.text.data()), expected.size()), expected);
        }
        // DOS_NLS_INFO {country 1, code page 850 / 437 / 999}.
        reply r = rm_req(64, 2, {0x01, 0x00, 0x52, 0x03}, 200);
        EXPECT_EQ(r.res, 0);
        ASSERT_EQ(r.t_cnt, 128);
        EXPECT_EQ(hex(r.text, 16), "80 9a 90 b6 8e b7 8f 80 d2 d3 d4 d8 d7 de 8e 8f");
        // Country and code page are 16-bit words with the low byte first: 0xb5, 0x01 is 0x01B5, or
        // 437. The count of 200 is more than the table has, and 128 bytes come back.
        r = rm_req(64, 3, {0x01, 0x00, 0xb5, 0x01}, 200);
        ASSERT_EQ(r.t_cnt, 128);
        EXPECT_EQ(hex(r.text, 38), "80 9a 90 83 8e 85 8f 80 88 89 8a 8b 8c 8d 8e 8f 90 92 92 93 99 95 96 97 98 99 "
                                   "9a 9b 9c 9d 9e 9f a0 a1 a2 a3 a5 a5");
        // The country and half a code page: the request is refused for its length before any table
        // matters.
        r = rm_req(64, 4, {0x01, 0x00, 0xb5}, 200);
        EXPECT_EQ(r.res, 11) << "a text of 3 bytes: FORMAT_INVALID";
        r = rm_req(64, 5, {0x01, 0x00, 0xe7, 0x03}, 10);
        EXPECT_EQ(r.res, 255) << "no table for code page 999";
    }
}

TEST_F(DxsOverTheBridge, TraceLinesAppearWithTheMask)
{
    // The mask includes bit 0x2, which turns on the frame trace; the second half of the test runs
    // with 0x1000, which lacks it.
    start("8859", "400006");
    rm_req(63, 9, cstr("WIN4=1.0"));
    bxp_req(26, 10);
    // Read after both replies are in.
    const std::string log = log_text();
    EXPECT_NE(log.find("SEQ 9 RECEIVED: GET_SITE_ATTR/SUCCESS (63/0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("--> text: 57 49 4e 34 3d 31 2e 30 00"), std::string::npos) << log;
    EXPECT_NE(log.find("get version string:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SEQ 9 TRANSMIT: GET_SITE_ATTR/SUCCESS (63/0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SEQ 10 RECEIVED: PROBE/SUCCESS (26/0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SEQ 10 TRANSMIT: PROBE/INVALID_FUNCTION (26/1)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid function: 26\n"), std::string::npos) << log;

    // The mask is read at server start, so changing it takes a restart. start() also makes a new
    // directory, so the first server's "SEQ 9" lines cannot be found again.
    s.stop();
    start("8859", "1000");
    rm_req(63, 9, cstr("WIN4=1.0"));
    EXPECT_EQ(log_text().find("SEQ 9"), std::string::npos) << "frames traced without bit 0x2";
}

// Programs the guest starts end while the server runs its own SIGCHLD
// handling: UWAIT still answers their status.
TEST_F(DxsOverTheBridge, HostProgramsStartedThroughTheServer)
{
    start("UTF-8");
    // The first string names the program and the rest are its arguments from argv[0] on, hence
    // "sh" twice.
    dxs_frame r = uexec({"sh", "sh", "-c", "exit 3"});
    ASSERT_EQ(r.res, 0);
    // The reply to UEXEC carries the process id in f_size.
    const pid_t pid = static_cast<pid_t>(r.f_size);
    ASSERT_GT(pid, 0);
    // Ended (the server's SIGCHLD reaping may take it first) before UWAIT asks.
    const int pfd = host::pidfd_open(pid);
    // The open can fail if the process has already been reaped, and then there is nothing left to
    // wait for. Otherwise the descriptor turns readable when the process ends, so the poll needs
    // no time limit.
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, -1), 1);
        close(pfd);
    }
    r = request_of(47, 0, 0, 1);   // UWAIT
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.f_size, static_cast<std::uint32_t>(pid));
    // A normal end gives the plain exit code; the killed program below gives 0x109, signal 9 with
    // 0x100 added.
    EXPECT_EQ(r.b_cnt, 3);

    r = uexec({"sleep", "sleep", "1000"});
    ASSERT_EQ(r.res, 0);
    const pid_t sleeper = static_cast<pid_t>(r.f_size);
    EXPECT_EQ(getpgid(sleeper), sleeper) << "a process group of its own";
    // The VM process is alive, so the refusal comes from its not being one of the server's
    // programs. The same request with the sleeper's id succeeds on the next line.
    EXPECT_EQ(request_of(48, static_cast<std::uint32_t>(s.vm_pid), 9).res, 1) << "not a program it started";
    EXPECT_EQ(request_of(48, static_cast<std::uint32_t>(sleeper), 9).res, 0);   // UKILL
    r = request_of(47, 0, 0, 1);
    EXPECT_EQ(r.f_size, static_cast<std::uint32_t>(sleeper));
    EXPECT_EQ(r.b_cnt, 0x109);
    EXPECT_TRUE(s.server_alive());
}
