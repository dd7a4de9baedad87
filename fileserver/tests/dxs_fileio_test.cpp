// Open, create, read, write, seek and close through the dispatcher on real
// files, with the record-lock tables and the descriptor cache.
#include "dxs_search_fixture.h"

#include "fileserver/dxs_fileio.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/fileserver.h"
#include "fileserver/rlock/tests/rl_fixture.h"
#include "fileserver/vfile.h"

#include "bridge/spool.h"
#include "kelvo/nls.h"
#include "kelvo/paths.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A missing file reads as an empty string, the same as an empty one, so tests that care about
// absence ask the file system separately.
std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Letters in steps of 7 through the alphabet: seed 0 gives A, H, O, V, C. Data shifted by a few
// bytes or taken from a block with another seed therefore compares unequal; the sequence repeats
// after 26 bytes.
std::string pattern(std::size_t n, int seed = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('A' + (i * 7 + std::size_t(seed)) % 26);
    return s;
}

// Segment 0x1000 times 16 plus offset 0 is 0x10000: the two constants name the same place, once as
// the client sends it and once as an index into guest memory, and must change together.
constexpr std::uint32_t data_addr = 0x10000000;  // 1000:0000
constexpr std::size_t data_linear = 0x10000;

// Requests go through the dispatcher on files below the test's drive, and transfers pass through
// one guest buffer at data_linear. The helpers fill that buffer, send a frame and return the
// reply, so one test line is one request. The suite runs once for each host code set in
// NAMES_PARAMS.
class FileIo : public SearchTest {
protected:
    // The key of this test's lock tables. They are shared between processes, so a child that is to
    // see the same locks attaches with the same key.
    std::uint32_t low = rltest::test_key_low();

    void SetUp() override
    {
        SearchTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the set-up would go on with a half-made fixture.
        if (HasFatalFailure())
            return;
        // Tables left behind by an interrupted run are removed before attaching, as their locks
        // would show up in this test.
        rltest::remove_ipc(low);
        rltest::fresh_library(low);
        ASSERT_EQ(rlockAttach(), 0);
        // The cache settings are put in place before vf_init starts the descriptor cache, and the
        // handlers go in last, when locks and cache are ready for them.
        vfCacheSize = 32;
        maxUDesc = 0;
        ASSERT_EQ(vf_init(), 0);
        ::unsetenv("DXS_WRITEBUF_SIZE");
        // The reset follows the unsetenv, so a write-cache size from the caller's environment does
        // not reach the test.
        dxs_fileio_reset_for_tests();
        dxs_use_descriptor_cache();
        dxs_install_fileio_handlers();
    }
    void TearDown() override
    {
        // Files are closed while the lock tables and the descriptor operations are still in place;
        // the tables are removed after the library has let go of them, and the base goes last.
        close_all();
        ::unsetenv("DXS_WRITEBUF_SIZE");
        dxs_fileio_reset_for_tests();
        dxs_set_vfile_ops(nullptr);
        rl::reset_for_tests();
        rltest::remove_ipc(low);
        SearchTest::TearDown();
    }

    void put(const std::string& rel, const std::string& body) const
    {
        // This truncates a file that is already there, and the stream is closed by the end of the
        // statement, so the server sees the whole body.
        std::ofstream(p(rel), std::ios::binary) << body;
    }
    // b_cnt and attr mean different things by request: EXT_OPEN_CREATE takes its action from
    // b_cnt, and attr 0x10 asks for a directory. The reply comes back by reference, where data_req
    // copies it, so copy a field that is needed after a later request.
    const dxs_frame& named(std::uint8_t req, const std::string& name, std::uint16_t mode, std::uint16_t b_cnt = 0,
                           std::uint8_t attr = 0)
    {
        dxs_request rq(req);
        rq.str(name);
        rq.h().mode = mode;
        rq.h().b_cnt = b_cnt;
        rq.h().attr = attr;
        rq.h().pid = 1;
        return send(rq);
    }
    // The descriptor of a successful open, or -1.
    int open(const std::string& name, std::uint16_t mode)
    {
        const dxs_frame& r = named(NEW_OPEN, name, mode);
        // The descriptor is a 16-bit field widened to int, so -1 cannot be mistaken for one.
        return r.res == SUCCESS ? r.fdsc : -1;
    }
    int create(const std::string& name)
    {
        // Mode 0 replaces a file of that name if there is one, which lets a test create the same
        // name in a loop.
        const dxs_frame& r = named(DXS_CREATE, name, 0);
        return r.res == SUCCESS ? r.fdsc : -1;
    }
    // Reads, writes and seeks share one frame layout: mode carries the seek origin and f_size the
    // guest address of the data. In a multi-frame write count is the total of the transfer, sent
    // with the first frame, and t_cnt the bytes of this frame.
    dxs_frame data_req(std::uint8_t req, int fdsc, std::uint16_t count, std::uint8_t xmit = XMIT_NEW,
                       std::uint16_t origin = 0, std::uint32_t offset = 0, std::uint16_t t_cnt = 0)
    {
        dxs_request rq(req, xmit);
        rq.h().fdsc = std::uint16_t(fdsc);
        rq.h().b_cnt = count;
        rq.h().t_cnt = t_cnt;
        rq.h().mode = origin;
        rq.h().offset = offset;
        rq.h().f_size = data_addr;
        rq.h().pid = 1;
        return send(rq);
    }
    dxs_frame write(int fdsc, const std::string& data, std::uint8_t req = WRITE_SEQ, std::uint32_t offset = 0)
    {
        // The bytes must be in guest memory before the request goes out. The count field has 16
        // bits, so data may have at most 65535 bytes.
        std::memcpy(svc.guest.data() + data_linear, data.data(), data.size());
        return data_req(req, fdsc, std::uint16_t(data.size()), XMIT_NEW, 0, offset);
    }
    // A read into guest memory: the reply and the bytes that arrived.
    std::pair<dxs_frame, std::string> read(int fdsc, std::uint16_t count, std::uint8_t req = READ_SEQ,
                                           std::uint16_t origin = 0, std::uint32_t offset = 0)
    {
        // The buffer is filled with 0xEE first: bytes that the server reports but did not store
        // then differ from the expected letters, even if an earlier transfer had left the right
        // ones there.
        std::memset(svc.guest.data() + data_linear, 0xEE, count);
        const dxs_frame r = data_req(req, fdsc, count, XMIT_NEW, origin, offset);
        // A refused read yields an empty string whatever its count field says.
        const std::size_t n = r.res == SUCCESS ? r.b_cnt : 0;
        return {r, std::string(reinterpret_cast<const char*>(svc.guest.data() + data_linear), n)};
    }
    dxs_frame seek(int fdsc, std::uint16_t origin, std::int32_t offset)
    {
        // Negative offsets travel as their 32-bit pattern, so -10 is sent as 0xFFFFFFF6. The new
        // position comes back in the reply's offset, and origin 1 with offset 0 asks for the
        // position without moving it.
        return data_req(L_SEEK, fdsc, 0, XMIT_NEW, origin, std::uint32_t(offset));
    }
    std::string reply_name() const
    {
        // The length is bounded at 512, so a reply text without a terminator does not run on
        // through memory.
        return std::string(reinterpret_cast<const char*>(text()), strnlen(reinterpret_cast<const char*>(text()), 512));
    }
    std::uint8_t close(int fdsc)
    {
        dxs_request rq(NEW_CLOSE);
        rq.h().fdsc = std::uint16_t(fdsc);
        return send(rq).res;
    }
};

TEST_P(FileIo, CreateWriteSeekReadAndCloseMoveTheBytes)
{
    const int fd = create("\\NEW.TXT");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(reply().mode, 1);
    const std::string body = pattern(300);
    dxs_frame w = write(fd, body);
    EXPECT_EQ(w.res, SUCCESS);
    EXPECT_EQ(w.b_cnt, 300);
    EXPECT_EQ(w.offset, 300u);
    EXPECT_EQ(close(fd), SUCCESS);
    // The DOS name in capitals has become a lower-case host name.
    EXPECT_EQ(slurp(p("new.txt")), body);
    EXPECT_EQ(close(fd), FILDES_INVALID) << "a closed descriptor is gone";

    const int rd = open("\\NEW.TXT", 0x40);  // read, deny none
    ASSERT_GE(rd, 0);
    EXPECT_EQ(reply().f_size, 300u);
    auto [r1, d1] = read(rd, 100);
    EXPECT_EQ(r1.res, SUCCESS);
    EXPECT_EQ(r1.offset, 100u);
    EXPECT_EQ(d1, body.substr(0, 100));
    // Sequential reads continue from the saved position.
    auto [r2, d2] = read(rd, 100);
    EXPECT_EQ(d2, body.substr(100, 100));
    EXPECT_EQ(seek(rd, 1, 0).offset, 200u);
    // A random read seeks first; origins above 2 count from the start.
    auto [r3, d3] = read(rd, 100, READ_RAN, 7, 250);
    EXPECT_EQ(r3.res, SUCCESS);
    // The read asks for 100 bytes from 250 of a 300-byte file and gets the 50 that are left.
    EXPECT_EQ(d3, body.substr(250));
    auto [r4, d4] = read(rd, 100);
    EXPECT_EQ(r4.res, SUCCESS);
    // The end of the file is no error: the result is SUCCESS with a count of 0.
    EXPECT_EQ(r4.b_cnt, 0) << "end of file";
    EXPECT_EQ(seek(rd, 2, -10).offset, 290u);
    auto [r5, d5] = read(rd, 100);
    EXPECT_EQ(d5, body.substr(290));
    EXPECT_EQ(close(rd), SUCCESS);
}

// TIME_DATE sets the modification time from a DOS date and time, the close
// keeps it, and a get reads it back. A descriptor not open gives 1.
TEST_P(FileIo, TimeDateSetsAndGetsTheModificationTime)
{
    const int fd = create("\\STAMP.TXT");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, pattern(100)).res, SUCCESS);
    auto time_date = [&](int fdsc, bool set, std::uint16_t time, std::uint16_t date) {
        dxs_request rq(TIME_DATE);
        // Setting and getting differ by the text count alone. The empty string still counts 1 for
        // its terminator, while a request without text has count 0 and is a get.
        if (set)
            rq.str(""); // the get/set word is the text count: one byte of text
        rq.h().fdsc = std::uint16_t(fdsc);
        rq.h().time = time;
        rq.h().date = date;
        return send(rq);
    };
    // DOS counts years from 1980 and seconds in twos: 19 is 1999, and 20 is 40 seconds. The time
    // therefore has to be an even second to come back unchanged.
    const std::uint16_t date = (19 << 9) | (12 << 5) | 31, time = (23 << 11) | (58 << 5) | 20; // 1999-12-31 23:58:40
    EXPECT_EQ(time_date(fd, true, time, date).res, SUCCESS);
    EXPECT_EQ(close(fd), SUCCESS);
    struct stat st{};
    ASSERT_EQ(stat(p("stamp.txt").c_str(), &st), 0);
    // struct tm counts years from 1900 and months from 0, so December 1999 is 99 and 11. With
    // tm_isdst at -1 mktime works out daylight saving itself, as the DOS time is local time.
    std::tm want{};
    want.tm_year = 99;
    want.tm_mon = 11;
    want.tm_mday = 31;
    want.tm_hour = 23;
    want.tm_min = 58;
    want.tm_sec = 40;
    want.tm_isdst = -1;
    EXPECT_EQ(st.st_mtime, std::mktime(&want)) << "the close kept the time the guest set";
    EXPECT_EQ(slurp(p("stamp.txt")), pattern(100));

    const int rd = open("\\STAMP.TXT", 0x40);
    ASSERT_GE(rd, 0);
    const dxs_frame got = time_date(rd, false, 0, 0);
    EXPECT_EQ(got.res, SUCCESS);
    EXPECT_EQ(got.date, date);
    EXPECT_EQ(got.time, time);
    EXPECT_EQ(close(rd), SUCCESS);
    EXPECT_EQ(time_date(rd, false, 0, 0).res, 1) << "no longer open";

    // Another program moves the open file away and puts a new one in its
    // place: the set reaches the open file, not the newcomer.
    const int moved = open("\\STAMP.TXT", 0x42);
    ASSERT_GE(moved, 0);
    ASSERT_EQ(::rename(p("stamp.txt").c_str(), p("elsewhere.txt").c_str()), 0);
    put("stamp.txt", "newcomer");
    struct stat before{};
    // The time is taken before the request, since the newcomer must still have it afterwards.
    ASSERT_EQ(stat(p("stamp.txt").c_str(), &before), 0);
    const std::uint16_t date2 = (20 << 9) | (1 << 5) | 2; // 2000-01-02 00:00:00
    EXPECT_EQ(time_date(moved, true, 0, date2).res, SUCCESS);
    struct stat now{};
    ASSERT_EQ(stat(p("stamp.txt").c_str(), &now), 0);
    EXPECT_EQ(now.st_mtime, before.st_mtime) << "the newcomer keeps its time";
    ASSERT_EQ(stat(p("elsewhere.txt").c_str(), &now), 0);
    // mktime has filled in and normalized the fields of the first date, so the structure is
    // cleared before it is used again.
    want = {};
    want.tm_year = 100;
    want.tm_mon = 0;
    want.tm_mday = 2;
    want.tm_isdst = -1;
    EXPECT_EQ(now.st_mtime, std::mktime(&want)) << "the moved open file got the time";
    EXPECT_EQ(close(moved), SUCCESS);
}

// A write of no bytes makes the current position the file size. From 300 bytes, position 100 cuts
// the file, 500 extends it with zero bytes and 300 leaves it as it is.
TEST_P(FileIo, ZeroByteWritesSetTheEndOfTheFile)
{
    struct row {
        std::int32_t position;
        std::size_t size_after;
    } rows[] = {{100, 100}, {500, 500}, {300, 300}};
    for (const row& r : rows) {
        // The file is written afresh for each row, so a cut or an extension does not carry over
        // into the next, and the seed gives each row its own contents.
        const std::string body = pattern(300, r.position);
        put("z.dat", body);
        const int fd = open("\\Z.DAT", 0x42);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(seek(fd, 0, r.position).offset, std::uint32_t(r.position));
        const dxs_frame w = data_req(WRITE_SEQ, fd, 0);
        EXPECT_EQ(w.res, SUCCESS) << r.position;
        EXPECT_EQ(w.xmitCode, XMIT_ACK);
        EXPECT_EQ(w.f_size, r.size_after);
        EXPECT_EQ(w.offset, std::uint32_t(r.position));
        EXPECT_EQ(close(fd), SUCCESS);
        const std::string now = slurp(p("z.dat"));
        ASSERT_EQ(now.size(), r.size_after) << r.position;
        if (r.size_after <= 300) {
            EXPECT_EQ(now, body.substr(0, r.size_after));
        } else {
            EXPECT_EQ(now.substr(0, 300), body);
            // Byte 499 is the last of the 200 added ones.
            EXPECT_EQ(now[499], '\0');
        }
    }
}

// A write of 2500 bytes comes in frames of 1000, 1000 and 500. The first announces the total, the
// MTF codes say that more follows, and XMIT_EXT ends it. SetUp has removed the cache setting, so
// this is the path without a write cache.
TEST_P(FileIo, MultiFrameWriteAnswersTheTotal)
{
    const int fd = create("\\MTF.DAT");
    ASSERT_GE(fd, 0);
    const std::string a = pattern(1000, 1), b = pattern(1000, 2), c = pattern(500, 3);
    std::memcpy(svc.guest.data() + data_linear, a.data(), a.size());
    dxs_frame r = data_req(WRITE_SEQ, fd, 2500, XMIT_NEW_MTF, 0, 0, 1000);
    ASSERT_EQ(r.res, SUCCESS);
    // The frames share one guest buffer. The server must have taken the bytes of a frame by the
    // time it replies, or this copy would overwrite them.
    std::memcpy(svc.guest.data() + data_linear, b.data(), b.size());
    r = data_req(WRITE_SEQ, fd, 0, XMIT_EXT_MTF, 0, 0, 1000);
    ASSERT_EQ(r.res, SUCCESS);
    // The count in the reply is the running total of the transfer, not the size of this frame.
    EXPECT_EQ(r.b_cnt, 2000);
    std::memcpy(svc.guest.data() + data_linear, c.data(), c.size());
    r = data_req(WRITE_SEQ, fd, 0, XMIT_EXT, 0, 0, 500);
    ASSERT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.xmitCode, XMIT_EXT);
    EXPECT_EQ(r.b_cnt, 2500);
    EXPECT_EQ(r.offset, 2500u);
    EXPECT_EQ(r.f_size, 2500u);
    EXPECT_EQ(close(fd), SUCCESS);
    EXPECT_EQ(slurp(p("mtf.dat")), a + b + c);
}

// Frames of a multi-frame write: the first goes straight to the file, the
// others through the write cache when there is one.
struct mtf_run {
    dxs_frame first, middle, last;
};

TEST_P(FileIo, MultiFrameWritesThroughTheCache)
{
    for (const char* size : {"512", "4096"}) {
        ::setenv("DXS_WRITEBUF_SIZE", size, 1);
        // The reset between rounds drops the cache of the previous size, so the new setting takes
        // effect.
        dxs_fileio_reset_for_tests();
        const int fd = create("\\C.DAT");
        ASSERT_GE(fd, 0);
        const std::string a = pattern(1000, 4), b = pattern(1000, 5), c = pattern(500, 6);
        std::memcpy(svc.guest.data() + data_linear, a.data(), a.size());
        ASSERT_EQ(data_req(WRITE_SEQ, fd, 2500, XMIT_NEW_MTF, 0, 0, 1000).res, SUCCESS);
        std::memcpy(svc.guest.data() + data_linear, b.data(), b.size());
        const dxs_frame m = data_req(WRITE_SEQ, fd, 0, XMIT_EXT_MTF, 0, 0, 1000);
        ASSERT_EQ(m.res, SUCCESS);
        EXPECT_EQ(m.f_size, 2000u) << "file size and cache fill together";
        EXPECT_EQ(m.offset, 2000u);
        // A frame of 1000 bytes does not fit into a cache of 512 and leaves nothing in it, while a
        // cache of 4096 keeps the frame, and the file itself is still 1000 bytes long.
        EXPECT_EQ(cache_fill(), std::string(size) == "512" ? 0u : 1000u) << size;
        std::memcpy(svc.guest.data() + data_linear, c.data(), c.size());
        const dxs_frame l = data_req(WRITE_SEQ, fd, 0, XMIT_EXT, 0, 0, 500);
        ASSERT_EQ(l.res, SUCCESS);
        EXPECT_EQ(l.b_cnt, 2500);
        EXPECT_EQ(l.f_size, 2500u);
        EXPECT_EQ(cache_fill(), 0u);
        // The file is read before the close: the last frame's reply already means that the cached
        // bytes are in the file.
        EXPECT_EQ(slurp(p("c.dat")), a + b + c) << size;
        EXPECT_EQ(close(fd), SUCCESS);
    }
}

// The first 1000 bytes are in the file and the next 1000 in the cache when the file size limit
// drops to 1500. The last frame forces the cache out, and 500 of its bytes fit.
TEST_P(FileIo, ACacheFlushThatFillsTheDiskIsReportedAndNotRepeated)
{
    ::setenv("DXS_WRITEBUF_SIZE", "4096", 1);
    const int fd = create("\\F.DAT");
    ASSERT_GE(fd, 0);
    const std::string a = pattern(1000, 7), b = pattern(1000, 8), c = pattern(500, 9);
    std::memcpy(svc.guest.data() + data_linear, a.data(), a.size());
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 2500, XMIT_NEW_MTF, 0, 0, 1000).res, SUCCESS);
    std::memcpy(svc.guest.data() + data_linear, b.data(), b.size());
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 0, XMIT_EXT_MTF, 0, 0, 1000).res, SUCCESS);
    std::memcpy(svc.guest.data() + data_linear, c.data(), c.size());
    struct sigaction ign{}, old{};
    // By default SIGXFSZ ends the process; ignored, the write past the limit returns short or
    // fails with EFBIG, as a full disk would show it.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Lowering the soft limit alone leaves the hard limit as it was, so the old value can be
    // restored without privileges.
    small.rlim_cur = 1500;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const dxs_frame l = data_req(WRITE_SEQ, fd, 0, XMIT_EXT, 0, 0, 500);
    // The limit is lifted before the checks, so it does not catch the test's own output.
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_NE(l.res, SUCCESS);
    // Both answers are right: the one for a short write, and the one that EFBIG maps to if the
    // failing call is what gets reported.
    EXPECT_TRUE(l.res == RESP_DISK_FULL || l.res == dos_error_of(EFBIG, WRITE_SEQ, nullptr)) << int(l.res);
    EXPECT_EQ(seek(fd, 1, 0).offset, 1500u) << "the position counts what reached the file";
    // The limit is gone by now, so a close that tried the cached bytes again would succeed and
    // lengthen the file, which the next check would show.
    EXPECT_EQ(close(fd), SUCCESS);
    EXPECT_EQ(slurp(p("f.dat")), a + b.substr(0, 500)) << "nothing written twice";
}

TEST_P(FileIo, BadDescriptorsAccessAndOrigins)
{
    put("r.txt", pattern(40));
    const int wo = open("\\R.TXT", 0x41);  // write only
    ASSERT_GE(wo, 0);
    EXPECT_EQ(read(wo, 10).first.res, ACCESS_DENIED);
    const int ro = open("\\R.TXT", 0x40);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(write(ro, "xy").res, ACCESS_DENIED);
    EXPECT_EQ(read(999, 10).first.res, FILDES_INVALID);
    EXPECT_EQ(write(999, "xy").res, FILDES_INVALID);
    EXPECT_EQ(seek(999, 0, 0).res, FILDES_INVALID);
    EXPECT_EQ(close(999), FILDES_INVALID);
    // A seek refuses origin 3, where a random read takes an unknown origin as the start.
    EXPECT_EQ(seek(ro, 3, 0).res, INVALID_FUNCTION);
    // Before the start: one byte past the end.
    const dxs_frame s = seek(ro, 1, -100);
    EXPECT_EQ(s.res, SUCCESS);
    // The position was 0, as the refused write did not move it, so 100 back lies before the start.
    // The answer is a success at 40 + 1 = 41 and not an error.
    EXPECT_EQ(s.offset, 41u);
    EXPECT_EQ(slurp(p("r.txt")), pattern(40)) << "refused requests change nothing";
}

TEST_P(FileIo, OpenAndCreateResults)
{
    put("e.txt", "keep");
    mkdir("sub");
    EXPECT_EQ(named(NEW_OPEN, "\\MISSING.TXT", 0).res, FILE_NOT_FOUND);
    // A wildcard is not expanded by an open, although E.TXT would match it.
    EXPECT_EQ(named(NEW_OPEN, "\\E*.TXT", 0).res, FILE_NOT_FOUND);
    EXPECT_EQ(named(NEW_OPEN, "\\SUB", 0).res, ACCESS_DENIED);
    // The same directory is refused without attribute 0x10 and opened with it.
    const dxs_frame& d = named(NEW_OPEN, "\\SUB", 0, 0, 0x10);
    EXPECT_EQ(d.res, SUCCESS);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(named(DXS_CREATE, "\\E.TXT", 2).res, FILE_EXISTS);
    EXPECT_EQ(named(DXS_CREATE, "\\SUB2", 0, 0, 0x10).res, ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(p("sub2")));
    EXPECT_EQ(slurp(p("e.txt")), "keep");

    // The low digit of the action, in hex, rules an existing file, 0 to refuse, 1 to open and 2 to
    // truncate, and 0x10 allows a missing one to be created. So 18 = 0x12 truncates E.TXT and 16 =
    // 0x10 refuses it. In the answer 1 is opened, 2 created and 3 truncated. The truncating row
    // comes last because the rows before it expect "keep".
    struct row {
        const char* name;
        std::uint16_t action;
        std::uint8_t res;
        std::uint16_t taken;
        const char* after;  // the file's contents afterwards; nullptr: absent
    } rows[] = {
        {"\\E.TXT", 16, FILE_EXISTS, 0, "keep"},
        {"\\NODIR\\X.TXT", 1, PATH_NOT_FOUND, 0, nullptr},
        {"\\E.TXT", 0x20, INVALID_FUNCTION, 0, "keep"},
        {"\\ABSENT.TXT", 1, FILE_NOT_FOUND, 0, nullptr},
        {"\\ABSENT.TXT", 2, FILE_NOT_FOUND, 0, nullptr},
        {"\\E.TXT", 1, SUCCESS, 1, "keep"},
        {"\\E.TXT", 17, SUCCESS, 1, "keep"},
        {"\\N1.TXT", 17, SUCCESS, 2, ""},
        {"\\N2.TXT", 16, SUCCESS, 2, ""},
        {"\\E.TXT", 18, SUCCESS, 3, ""},
    };
    for (const row& r : rows) {
        const dxs_frame& out = named(EXT_OPEN_CREATE, r.name, 0x42, r.action);
        EXPECT_EQ(out.res, r.res) << r.name << " " << r.action;
        if (r.res == SUCCESS) {
            EXPECT_EQ(out.b_cnt, r.taken) << r.name << " " << r.action;
            EXPECT_EQ(close(out.fdsc), SUCCESS);
        }
        // The row's name is turned into its host path: the leading backslash is skipped, the
        // others become slashes and the letters lower case.
        std::string host = r.name + 1;
        for (char& ch : host)
            ch = ch == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(ch)));
        if (r.after)
            EXPECT_EQ(slurp(p(host)), r.after) << r.name << " " << r.action;
        else
            EXPECT_FALSE(std::filesystem::exists(p(host))) << r.name;
    }
}

TEST_P(FileIo, LockedRangeRefusesAnotherProcessesRead)
{
    put("l.dat", pattern(100));
    const int a = open("\\L.DAT", 0x42);
    ASSERT_GE(a, 0);
    // The second open is built by hand because named() sends pid 1, and this one has to belong to
    // another DOS process.
    dxs_request rq(NEW_OPEN);
    rq.str("\\L.DAT");
    rq.h().mode = 0x40;
    rq.h().pid = 2;
    const dxs_frame& o = send(rq);
    ASSERT_EQ(o.res, SUCCESS);
    const int b = o.fdsc;
    ASSERT_EQ(lock_file(a, 1, 0, 10, 20), 0);
    // Fifteen bytes from 0 run into the lock that begins at 10. The read frame itself carries pid
    // 1, the same as the first open, so the pid in it does not get the read past the lock.
    EXPECT_EQ(read(b, 15).first.res, LOCK_VIOLATION);
    EXPECT_EQ(seek(b, 0, 50).res, SUCCESS);
    auto [r, d] = read(b, 10);
    EXPECT_EQ(r.res, SUCCESS);
    // The read at 50 lies beyond the locked bytes and goes through on the same descriptor.
    EXPECT_EQ(d, pattern(100).substr(50, 10));
}

TEST_P(FileIo, AShortWriteReportsTheBytesAndKeepsThePosition)
{
    const int fd = create("\\BIG.DAT");
    ASSERT_GE(fd, 0);
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string body = pattern(1500);
    const dxs_frame w = write(fd, body);
    // The second write goes out while the limit still stands: the position is already at 1000, so
    // not one byte fits and it fails outright.
    const dxs_frame again = write(fd, "x");
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(w.res, RESP_DISK_FULL);
    // The client learns from the count how much of the 1500 bytes was stored, although the result
    // is an error.
    EXPECT_EQ(w.b_cnt, 1000);
    EXPECT_NE(again.res, SUCCESS);
    EXPECT_EQ(seek(fd, 1, 0).offset, 1000u) << "the position follows the bytes written";
    // With the limit lifted the next write continues at 1000, so "tail" follows the stored part
    // without a gap or an overlap.
    EXPECT_EQ(write(fd, "tail").res, SUCCESS);
    EXPECT_EQ(close(fd), SUCCESS);
    EXPECT_EQ(slurp(p("big.dat")), body.substr(0, 1000) + "tail");
}

TEST_P(FileIo, AFullDiskIsAnError)
{
    // Writes to /dev/full fail with ENOSPC, which gives a full disk without filling one. The link
    // brings the device into the test's drive.
    ASSERT_EQ(::symlink("/dev/full", p("full").c_str()), 0);
    const dxs_frame& o = named(EXT_OPEN_CREATE, "\\FULL", 0x41, 1);
    ASSERT_EQ(o.res, SUCCESS);
    const int fd = o.fdsc;
    const dxs_frame w = write(fd, "data");
    EXPECT_NE(w.res, SUCCESS);
    EXPECT_TRUE(w.res == RESP_DISK_FULL || w.res == dos_error_of(ENOSPC, WRITE_SEQ, nullptr)) << int(w.res);
}

// DOS positions have 32 bits: no transfer or seek leaves them.
TEST_P(FileIo, TransfersAndSeeksStayWithinDosPositions)
{
    put("edge.dat", "head");
    // The file is sparse and ends 16 bytes past 4 GiB, so its end cannot be given as a 32-bit
    // position.
    std::filesystem::resize_file(p("edge.dat"), 0x100000010ull);
    const int fd = open("\\EDGE.DAT", 0x42);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seek(fd, 0, std::int32_t(0xFFFFFFFEu)).offset, 0xFFFFFFFEu);
    // From 0xFFFFFFFE one byte fits before the last position, 0xFFFFFFFF; the other two are
    // refused, and the result is that of a full disk with a count of 1.
    const dxs_frame w = write(fd, "xyz");
    EXPECT_EQ(w.res, RESP_DISK_FULL);
    EXPECT_EQ(w.b_cnt, 1);
    EXPECT_EQ(seek(fd, 1, 0).offset, 0xFFFFFFFFu);
    auto [r, d] = read(fd, 10);
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.b_cnt, 0) << "nothing past the last offset";
    EXPECT_EQ(seek(fd, 2, 0).res, INVALID_FUNCTION) << "the end lies past a DOS position";
    EXPECT_EQ(seek(fd, 1, 1).res, INVALID_FUNCTION);
    EXPECT_EQ(seek(fd, 1, 0).offset, 0xFFFFFFFFu) << "a refused seek leaves the position";
    EXPECT_EQ(seek(fd, 0, 0).offset, 0u);
    EXPECT_EQ(read(fd, 4).second, "head");
    EXPECT_EQ(close(fd), SUCCESS);
}

TEST_P(FileIo, AFifoOpensWithoutWaiting)
{
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0666), 0);
    // Without a reader, a plain open for writing would block the server, and a non-blocking one
    // fails at once. For reading, a non-blocking open succeeds without a writer, and its reads
    // find the end of the file.
    EXPECT_NE(named(NEW_OPEN, "\\FIFO", 0x41).res, SUCCESS) << "no reader";
    const int fd = open("\\FIFO", 0x40);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, 10).first.b_cnt, 0) << "no writer";
    EXPECT_EQ(close(fd), SUCCESS);
}

// The client reports its own file size with the old close, and the file follows it only if
// something was written: 20 bytes written and 10 reported are cut to 10, 5 are extended to 10, and
// a file of 30 that was just opened keeps its 30.
TEST_P(FileIo, OldCloseBringsTheSizeInLine)
{
    struct row {
        std::size_t written;     // bytes written before the close; 0: only read
        std::uint32_t reported;  // the client's size
        std::size_t after;
    } rows[] = {{20, 10, 10}, {5, 10, 10}, {0, 10, 30}};
    for (const row& r : rows) {
        put("o.dat", r.written ? "" : pattern(30));
        const dxs_frame& o = named(NEW_OPEN, "\\O.DAT", 0x42);
        ASSERT_EQ(o.res, SUCCESS);
        const int fd = o.fdsc;
        // The inode number from the open's reply is copied here, as the client has to send it back
        // with the old close.
        const std::uint16_t inode = o.inode;
        if (r.written) {
            ASSERT_EQ(write(fd, pattern(r.written)).res, SUCCESS);
        }
        dxs_request rq(OLD_CLOSE);
        rq.h().fdsc = std::uint16_t(fd);
        rq.h().f_size = r.reported;
        rq.h().inode = inode;
        EXPECT_EQ(send(rq).res, SUCCESS) << r.written;
        const std::string now = slurp(p("o.dat"));
        ASSERT_EQ(now.size(), r.after) << r.written;
        if (r.written == 20) {
            EXPECT_EQ(now, pattern(20).substr(0, 10));
        }
        if (r.written == 5) {
            EXPECT_EQ(now.substr(0, 5), pattern(5));
            EXPECT_EQ(now[9], '\0');
        }
        EXPECT_EQ(close(fd), FILDES_INVALID) << "closed";
    }
}

TEST_P(FileIo, CloseTypesOfWin4)
{
    put("t.dat", "x");
    const int fd = open("\\T.DAT", 0x42);
    ASSERT_GE(fd, 0);
    // The version flags are global and shared with the other tests, so the old value is kept and
    // put back at the end.
    const std::uint16_t saved = bridge_ver_flags;
    bridge_ver_flags = std::uint16_t(bridge_ver_flags | WIN4);
    dxs_request flush(NEW_CLOSE);
    flush.h().fdsc = std::uint16_t(fd);
    flush.h().mode = 2;
    EXPECT_EQ(send(flush).res, SUCCESS);
    // A close type that is not known leaves the descriptor open, which the seek after it shows.
    flush.h().mode = 7;
    EXPECT_EQ(send(flush).res, FILDES_INVALID);
    EXPECT_EQ(seek(fd, 1, 0).res, SUCCESS) << "still open";
    bridge_ver_flags = std::uint16_t(saved & ~WIN4);
    flush.h().mode = 2;
    // The same frame with mode 2 just flushed under WIN4; without the flag its mode is ignored and
    // the file is closed.
    EXPECT_EQ(send(flush).res, SUCCESS);
    EXPECT_EQ(seek(fd, 1, 0).res, FILDES_INVALID) << "without WIN4 the close closes";
    bridge_ver_flags = saved;
}

TEST_P(FileIo, TemporaryFilesAreNamedAndAnswered)
{
    mkdir("w");
    const dxs_frame& c = named(DXS_CREATE, "\\W", 3);
    ASSERT_EQ(c.res, SUCCESS);
    const std::string dos = reply_name();
    EXPECT_EQ(c.t_cnt, dos.size() + 1);
    EXPECT_EQ(dos.substr(0, 2), "00") << dos;
    EXPECT_EQ(dos.size(), 8u) << dos;
    EXPECT_EQ(close(c.fdsc), SUCCESS);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(p("w"))) {
        ++files;
        EXPECT_EQ(e.path().filename().string().substr(0, 2), "00");
        struct stat st{};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "made exclusively, for the server's user only";
    }
    EXPECT_EQ(files, 1);
    EXPECT_GE(open("\\W\\" + dos, 0x42), 0) << dos;
}

// A directory the server cannot write (read-only for another user, or a
// read-only mount for root): the file goes to DXS_TMP and is reached again
// by the DOS name it was given.
TEST_P(FileIo, TemporaryFileOfAReadOnlyDirectoryLandsInTheScratchDirectory)
{
    mkdir("ro");
    mkdir("scratch");
    ASSERT_EQ(::chmod(p("ro").c_str(), 0555), 0);
    ::setenv("DXS_TMP", p("scratch").c_str(), 1);
    const std::string ro = p("ro");
    // The mount work is done in a child process, so the test's own process keeps its view of the
    // file system. The child's exit status tells which step failed, with the server's result added
    // to 100 for a refused create.
    const int st = rltest::run_child([&]() -> int {
        if (geteuid() == 0) {
            // Root is not held back by the mode bits, so it needs a read-only mount. The tree is
            // made private first, so the mount does not spread outside; the directory is then
            // bound onto itself to become a mount point, and a second call makes that read-only.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return 20;
        }
        // If the directory can be written after all, the rest would prove nothing, so the child
        // stops with a status of its own.
        if (::access(ro.c_str(), W_OK) == 0)
            return 11;
        const dxs_frame& c = named(DXS_CREATE, "\\RO", 3);
        if (c.res != SUCCESS)
            return 100 + c.res;
        const std::string dos = reply_name();
        if (write(c.fdsc, "scratch data").res != SUCCESS || close(c.fdsc) != SUCCESS)
            return 13;
        // The client asks for the file in the directory it named, and the server has to look for
        // it in the scratch directory.
        const int fd = open("\\RO\\" + dos, 0x40);
        if (fd < 0)
            return 14;
        if (read(fd, 100).second != "scratch data")
            return 15;
        return 0;
    });
    ::unsetenv("DXS_TMP");
    if (st == 20)
        GTEST_SKIP() << "no private read-only mount for root here";
    EXPECT_EQ(st, 0);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(p("scratch")))
        files += e.path().filename().string().substr(0, 2) == "00";
    // One file there and none in the read-only directory show where the data went, not just that
    // it could be read back.
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(std::filesystem::is_empty(p("ro")));
}

TEST_P(FileIo, PipeNamesLandInTheScratchDirectory)
{
    const std::string scratch = p("scratch");
    mkdir("scratch");
    ::setenv("DXS_TMP", (scratch + "/").c_str(), 1);
    // Pipe names are host paths that begin with /%pipe: a drive at the root.
    drive.root = drive.cwd = "/";
    drive.depth = 0;
    // The host name ends in the server's process id and not in the client's extension, so .ABC and
    // .XYZ lead to the same file within one server.
    const std::string file = scratch + "/%pipe." + std::to_string(getpid());
    // A pipe name whatever follows its first dot, created 0600 of our own.
    const dxs_frame& c = named(DXS_CREATE, "\\%PIPE.ABC", 0);
    ASSERT_EQ(c.res, SUCCESS);
    const int fd = c.fdsc;
    EXPECT_EQ(write(fd, "through the pipe").res, SUCCESS);
    EXPECT_EQ(close(fd), SUCCESS);
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(file), "through the pipe");
    const int rd = open("\\%PIPE.XYZ", 0x40);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(read(rd, 100).second, "through the pipe");
    EXPECT_EQ(close(rd), SUCCESS);
    // A link planted at the predictable name is refused, and not followed.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    // The link points to a file that does not exist, so a create that followed it would make
    // "victim" and be found out below.
    ASSERT_EQ(::symlink(p("victim").c_str(), file.c_str()), 0);
    EXPECT_EQ(named(DXS_CREATE, "\\%PIPE.ABC", 0).res, ACCESS_DENIED);
    EXPECT_EQ(named(NEW_OPEN, "\\%PIPE.ABC", 0).res, ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(p("victim")));
    ::unsetenv("DXS_TMP");
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, FileIo, NAMES_PARAMS);

// ---- print files -----------------------------------------------------------------
// Print files are made in DXS_SPOOL and printed at their close by the
// server's print job (bridge/spool.cpp) with a command that copies its input
// to a file named after %1 and %2, and then writes to a FIFO that the test
// reads: the job runs detached, so its end is waited on there.
class PrintFiles : public FileIo {
protected:
    std::string spool, fifo;
    // Counts the calls of the print runner, so a test can tell a job that was skipped from one
    // that has not finished yet.
    int runs = 0;
    std::string last_command;
    // The table names and the hook are globals of the server; the fixture keeps their values and
    // puts them back in TearDown.
    char saved_dos[sizeof dos_table_name] = "", saved_unix[sizeof unix_table_name] = "";
    void (*saved_spool_print_slot)(int) = vf_svc.spool_print_slot;

    void SetUp() override
    {
        FileIo::SetUp();
        if (HasFatalFailure())
            return;
        spool = p("spool");
        fifo = p("done.fifo");
        mkdir("spool");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ::setenv("DXS_SPOOL", spool.c_str(), 1);
        std::memcpy(saved_dos, dos_table_name, sizeof saved_dos);
        std::memcpy(saved_unix, unix_table_name, sizeof saved_unix);
        // These two names replace %1 and %2 in the print command, so fixed values make the names
        // of the output files predictable.
        std::strcpy(dos_table_name, "pc437");
        std::strcpy(unix_table_name, "8859");
        // The wrapper counts and records the call and then runs the real print job, so commands
        // are executed and not merely noted.
        svc.print_runner = [this](const char* path, const char* command) {
            ++runs;
            last_command = command;
            return print_job(path, command);
        };
    }
    void TearDown() override
    {
        ::unsetenv("DXS_SPOOL");
        ::unsetenv("PRINTPROG");
        ::unsetenv("PRINTPATH");
        kelvo::kelvo_paths_override(nullptr);
        vf_svc.spool_print_slot = saved_spool_print_slot;
        std::memcpy(dos_table_name, saved_dos, sizeof saved_dos);
        std::memcpy(unix_table_name, saved_unix, sizeof saved_unix);
        FileIo::TearDown();
    }
    // A command that copies its input to out.<%1>.<%2> and then says so.
    std::string copying_command() const { return "cat > " + p("out") + ".%1.%2; echo done > " + fifo; }
    // Blocks until the print command has written to the FIFO.
    std::string wait_for_printout() const
    {
        // The open blocks until the command opens the FIFO for writing, and the loop ends when the
        // command closes it. Each job that writes to the FIFO needs one such call, as the job
        // itself waits for a reader.
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        std::string got;
        char buf[64];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
            got.append(buf, std::size_t(n));
        if (fd >= 0)
            ::close(fd);
        return got;
    }
    int create_print_file()
    {
        // Mode 1 turns the create into a print file, which takes one of the print slots and is
        // written to the spool directory.
        const dxs_frame& r = named(DXS_CREATE, "\\LPT1.PRN", 1);
        return r.res == SUCCESS ? r.fdsc : -1;
    }
    std::uint8_t close_with(int fdsc, std::uint16_t mode, const std::string& text)
    {
        dxs_request rq(NEW_CLOSE);
        rq.h().fdsc = std::uint16_t(fdsc);
        rq.h().mode = mode;
        // An empty text is left out altogether instead of being sent as a lone terminator.
        if (!text.empty())
            rq.str(text);
        return send(rq).res;
    }
};

TEST_P(PrintFiles, CloseRunsThePrintCommandOnTheFileAndRemovesIt)
{
    ::setenv("PRINTPROG", copying_command().c_str(), 1);
    ::setenv("DXS_WRITEBUF_SIZE", "4096", 1);
    dxs_fileio_reset_for_tests();
    const int fd = create_print_file();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(print_slot_name[4]) << "the first print file takes the last slot";
    // The name is copied into a string because the slot's pointer is cleared by the close.
    const std::string file = print_slot_name[4];
    EXPECT_EQ(file.rfind(spool + "/dxs", 0), 0u) << file;
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A multi-frame write whose middle frame the write cache still holds
    // when the client closes: the printout has it all the same.
    const std::string body = pattern(1998) + "\r\n";
    std::memcpy(svc.guest.data() + data_linear, body.data(), 1000);
    // The total says 3000 but just 2000 bytes are sent, so the transfer is still open at the close
    // and the middle frame sits in the cache.
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 3000, XMIT_NEW_MTF, 0, 0, 1000).res, SUCCESS);
    std::memcpy(svc.guest.data() + data_linear, body.data() + 1000, 1000);
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 0, XMIT_EXT_MTF, 0, 0, 1000).res, SUCCESS);
    ASSERT_EQ(cache_fill(), 1000u);
    EXPECT_EQ(close(fd), SUCCESS);
    // This is checked before waiting for the printout: the command may still be copying when the
    // name is gone.
    EXPECT_FALSE(std::filesystem::exists(file)) << "the spool file is gone when the reply comes";
    EXPECT_EQ(print_slot_name[4], nullptr);
    EXPECT_EQ(print_slot_fd[4], -1);
    EXPECT_EQ(wait_for_printout(), "done\n");
    // The file's name shows that both table names were put into the command.
    EXPECT_EQ(slurp(p("out.pc437.8859")), body);
    EXPECT_EQ(runs, 1);

    // A command in the close's text is used in place of PRINTPROG.
    const int fd2 = create_print_file();
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(write(fd2, "by the text").res, SUCCESS);
    EXPECT_EQ(close_with(fd2, 0, "cat > " + p("text") + ".%2; echo text > " + fifo), SUCCESS);
    EXPECT_EQ(wait_for_printout(), "text\n");
    EXPECT_EQ(slurp(p("text.8859")), "by the text");

    // PRINTPATH is the command's PATH; without it the server's is kept.
    const std::string path_command = "echo \"$PATH\" > " + p("path") + "; echo path > " + fifo;
    ::setenv("PRINTPATH", "/nonexistent:/bin:/usr/bin", 1);
    int fd3 = create_print_file();
    ASSERT_GE(fd3, 0);
    EXPECT_EQ(close_with(fd3, 0, path_command), SUCCESS);
    EXPECT_EQ(wait_for_printout(), "path\n");
    EXPECT_EQ(slurp(p("path")), "/nonexistent:/bin:/usr/bin\n");
    ::unsetenv("PRINTPATH");
    fd3 = create_print_file();
    ASSERT_GE(fd3, 0);
    EXPECT_EQ(close_with(fd3, 0, path_command), SUCCESS);
    EXPECT_EQ(wait_for_printout(), "path\n");
    // Without PRINTPATH the command must report the same PATH as this process; an unset one is
    // taken as empty, since a string cannot be made from a null pointer.
    EXPECT_EQ(slurp(p("path")), std::string(std::getenv("PATH") ? std::getenv("PATH") : "") + "\n");
}

TEST_P(PrintFiles, TheDefaultCommandIsThePrintFilter)
{
    // The filter at the fixed path: a stand-in that records its arguments.
    const std::string filter = p("prfilter");
    put("prfilter", "#!/bin/sh\n{ echo \"$*\"; cat; } > " + p("filtered") + "\necho filter > " + fifo + "\n");
    ASSERT_EQ(::chmod(filter.c_str(), 0755), 0);
    // The override is given the table's address, and the table points into filter, so both have to
    // live until the close has run the command. TearDown takes the override away.
    kelvo::fixed_paths table = kelvo::builtin_paths();
    table.print_filter = filter.c_str();
    kelvo::kelvo_paths_override(&table);
    ::unsetenv("PRINTPROG");
    const int fd = create_print_file();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "page").res, SUCCESS);
    EXPECT_EQ(close(fd), SUCCESS);
    EXPECT_EQ(wait_for_printout(), "filter\n");
    EXPECT_EQ(last_command, filter + " pc437 -o 8859");
    // The first line is the arguments as the filter received them, and what follows is the spool
    // file from its standard input.
    EXPECT_EQ(slurp(p("filtered")), "pc437 -o 8859\npage");
}

TEST_P(PrintFiles, SkippedFailedAndTooManyPrintFiles)
{
    ::setenv("PRINTPROG", copying_command().c_str(), 1);
    // Mode 1 with a text: removed without printing.
    int fd = create_print_file();
    ASSERT_GE(fd, 0);
    std::string file = print_slot_name[4];
    EXPECT_EQ(write(fd, "never printed").res, SUCCESS);
    EXPECT_EQ(close_with(fd, 1, "lp -d nowhere"), SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(runs, 0);

    // Slots are taken from the last down; the sixth print file gets 4.
    std::vector<int> open_files;
    // Five creates fill the slots 4 down to 0. The slot of the file skipped above is free again,
    // or the last of them would fail.
    for (int slot = 4; slot >= 0; --slot) {
        const int v = create_print_file();
        ASSERT_GE(v, 0) << slot;
        EXPECT_EQ(print_slot_fd[slot], v);
        open_files.push_back(v);
    }
    EXPECT_EQ(named(DXS_CREATE, "\\LPT1.PRN", 1).res, TOO_MANY_FILES);
    for (int v : open_files)
        EXPECT_EQ(close_with(v, 1, "skip"), SUCCESS);
    // The spool directory is empty after the skips, and the refused sixth create has left no file
    // behind either.
    EXPECT_TRUE(std::filesystem::is_empty(spool));

    // A job that cannot be started: the file still goes, the close answers 6.
    svc.print_runner = [](const char*, const char*) { return 1; };
    fd = create_print_file();
    ASSERT_GE(fd, 0);
    file = print_slot_name[4];
    EXPECT_EQ(close(fd), FILDES_INVALID);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The same code has another cause here: the first close reported the failed job, and this one
    // finds no open descriptor.
    EXPECT_EQ(close(fd), FILDES_INVALID) << "the descriptor is closed all the same";
    EXPECT_EQ(print_slot_fd[4], -1);
}

// The session's end prints what is still open, cached data included.
TEST_P(PrintFiles, TheSessionEndPrintsOpenPrintFiles)
{
    ::setenv("PRINTPROG", copying_command().c_str(), 1);
    ::setenv("DXS_WRITEBUF_SIZE", "4096", 1);
    dxs_fileio_reset_for_tests();
    // The hook is a plain function pointer, so the lambda cannot capture the fixture; it reaches
    // the services through a static pointer. TearDown restores the hook before the fixture goes
    // away.
    static dxs_services* services = nullptr;
    services = &svc;
    vf_svc.spool_print_slot = [](int slot) { finish_print_slot(*services, slot, 0, {}); };
    const int fd = create_print_file();
    ASSERT_GE(fd, 0);
    const std::string file = print_slot_name[4];
    const std::string body = pattern(1500);
    std::memcpy(svc.guest.data() + data_linear, body.data(), 1000);
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 1500, XMIT_NEW_MTF, 0, 0, 1000).res, SUCCESS);
    std::memcpy(svc.guest.data() + data_linear, body.data() + 1000, 500);
    // All 1500 bytes have arrived, but the frame is still marked as having a successor, so its 500
    // bytes stay in the cache until something flushes them.
    ASSERT_EQ(data_req(WRITE_SEQ, fd, 0, XMIT_EXT_MTF, 0, 0, 500).res, SUCCESS);
    // This stands for the end of the session: no close request is sent, and the print slot is
    // finished through the hook.
    vf_exit_close();
    EXPECT_EQ(wait_for_printout(), "done\n");
    EXPECT_EQ(slurp(p("out.pc437.8859")), body);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(print_slot_fd[4], -1);
    EXPECT_EQ(close(fd), FILDES_INVALID);
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, PrintFiles, NAMES_PARAMS);

TEST(MkTmp, SettingsAndSlashes)
{
    char out[NAME_PATH_MAX];
    ::unsetenv("DXS_TMP");
    EXPECT_STREQ(mk_tmp("DXS_TMP", "a", out, sizeof out), "/tmp/a");
    EXPECT_STREQ(mk_tmp(nullptr, nullptr, out, sizeof out), "/tmp");
    // mkdtemp writes the name it chose into this array, so it cannot be a string literal.
    char dir[] = "/tmp/mktmp_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    ::setenv("DXS_TMP", (std::string(dir) + "/").c_str(), 1);
    EXPECT_EQ(std::string(mk_tmp("DXS_TMP", "a", out, sizeof out)), std::string(dir) + "/a");
    // A slash at the end of the setting, at the start of the name or at both still gives a single
    // one between them.
    EXPECT_EQ(std::string(mk_tmp("DXS_TMP", "/a", out, sizeof out)), std::string(dir) + "/a");
    EXPECT_EQ(std::string(mk_tmp("DXS_TMP", nullptr, out, sizeof out)), std::string(dir));
    char small[8];
    // The directory has 17 characters, so with "/a" and the terminator the path needs 20 bytes and
    // does not fit into 8. The result is null and not a shortened path.
    EXPECT_EQ(mk_tmp("DXS_TMP", "a", small, sizeof small), nullptr) << "a path longer than the buffer";
    ::setenv("DXS_TMP", "/nonexistent/dir", 1);
    // A setting that names no existing directory is passed over in favour of /tmp.
    EXPECT_STREQ(mk_tmp("DXS_TMP", "a", out, sizeof out), "/tmp/a");
    ::unsetenv("DXS_TMP");
    ::rmdir(dir);
}

// ---- sharing against another process's open of the same file ------------------
TEST_P(FileIo, ADenyWriteOpenElsewhereRefusesWritesAndTruncation)
{
    put("s.dat", pattern(64));
    const std::string f = p("s.dat");
    rltest::event_pipe ready, done;
    const pid_t child = rltest::spawn([&] {
        // The child inherits the parent's lock library state through the fork. It starts over and
        // attaches with the same key, so that it counts as another process on the same tables.
        rltest::fresh_library(low);
        if (rlockAttach() != 0)
            return 1;
        rltest::test_open held(f, 0, 2, std::uint32_t(getpid()), 1);  // read, deny write
        if (!held.ok())
            return 2;
        ready.signal();
        // The child keeps its open until the parent has finished its checks; returning earlier
        // would end the sharing conflict.
        done.wait();
        return 0;
    });
    // The wait makes sure that the child's open is in the tables before the first request, and a
    // child that failed does not send the expected character.
    ASSERT_EQ(ready.wait_from(child), 'x');
    EXPECT_EQ(named(NEW_OPEN, "\\S.DAT", 0x42).res, 32);
    // Action 18 would truncate the file, so the sharing check has to come before the truncation.
    EXPECT_EQ(named(EXT_OPEN_CREATE, "\\S.DAT", 0x41, 18).res, 32);
    EXPECT_EQ(slurp(f), pattern(64)) << "a refused truncating open leaves the file whole";
    // Deny write leaves readers alone: an open for reading that denies nothing is compatible with
    // the child's.
    const dxs_frame& r = named(NEW_OPEN, "\\S.DAT", 0x40);
    EXPECT_EQ(r.res, SUCCESS);
    done.signal();
    EXPECT_EQ(rltest::wait_status(child), 0);
}

} // namespace
