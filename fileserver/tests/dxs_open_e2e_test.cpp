// Opens, data transfers, sharing and locks through the probe and test
// servers in processes of their own, on a tmpfs and on the build tree's file
// system: file contents checked byte for byte against guest memory, two
// servers on one root meeting in the record-lock tables, EXIT, the current
// directory, scratch files of a read-only directory and full disks.
#include "dxs_found_entries.h"
#include "dxs_probe_fixture.h"

#include "host/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace dxsprobe;

namespace {

// 131 is odd, so each block of 256 bytes holds every byte value once. The i / 256 term shifts each
// block by one: byte 0 is 0 and byte 256 is 1, so data displaced by a whole block is noticed. The
// seed moves the start, to 17 for seed 1.
std::string pattern(std::size_t n, int seed = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + std::size_t(seed) * 17 + i / 256) & 0xFF);
    return s;
}

// A text word for a script line.
std::string text(const std::string& dos) { return "text=\"" + esc(dos) + "\""; }

// Request lines.
std::string open_req(const std::string& dos, int mode, int pid = 1)
{
    // The low digit of the mode is the access: 0 read, 1 write, 2 both. The next digit is the
    // sharing: 1 denies all, 2 denies writing, 4 denies nothing. So 0x42 reads and writes and lets
    // others do the same.
    return "req=18 pid=" + std::to_string(pid) + " mode=" + std::to_string(mode) + " " + text(dos);
}
// Mode 0 creates or truncates, 2 refuses an existing file, and 3 takes a directory and lets the
// server choose the name.
std::string create_req(const std::string& dos, int mode = 0, int pid = 1)
{
    return "req=2 pid=" + std::to_string(pid) + " mode=" + std::to_string(mode) + " " + text(dos);
}
// The action travels in b_cnt. Its low digit says what to do with an existing file, 1 to open it
// and 2 to replace it; adding 16 allows an absent one to be created. So 17 opens or creates, and
// 18 replaces.
std::string open_create_req(const std::string& dos, int mode, int action, int pid = 1)
{
    return "req=80 pid=" + std::to_string(pid) + " mode=" + std::to_string(mode) + " b_cnt=" + std::to_string(action) +
           " " + text(dos);
}
// Requests 6 and 8 read and write at the current position, 7 and 9 at the given offset. The data
// does not travel in the request: f_size carries its guest memory address, and b_cnt its length.
std::string data_req(int req, int fdsc, std::size_t count, unsigned offset = 0, int origin = 0, int pid = 1)
{
    return "req=" + std::to_string(req) + " pid=" + std::to_string(pid) + " fdsc=" + std::to_string(fdsc) +
           " b_cnt=" + std::to_string(count) + " offset=" + std::to_string(offset) +
           " mode=" + std::to_string(origin) + " f_size=" + std::to_string(guest_memory::data_address);
}
// The same request locks with mode 0 and unlocks with mode 1, and f_size carries the length of the
// range.
std::string lock_req(int fdsc, unsigned offset, unsigned length, int unlock = 0, int pid = 1)
{
    return "req=41 pid=" + std::to_string(pid) + " fdsc=" + std::to_string(fdsc) + " mode=" + std::to_string(unlock) +
           " offset=" + std::to_string(offset) + " f_size=" + std::to_string(length);
}
std::string close_req(int fdsc) { return "req=5 fdsc=" + std::to_string(fdsc); }

// The drive root lies one level below the temporary directory, so the guest memory file and a
// scratch directory stay outside what a DOS search can see. Every server a test starts gets the
// same root, salt and guest file, which makes two of them share one drive.
class OpenE2e : public ::testing::TestWithParam<const char*> {
protected:
    fs::path dir, root;
    salted_keys keys;
    std::unique_ptr<guest_memory> mem;

    void SetUp() override
    {
        const std::string base = std::string(GetParam()) == "tmpfs" ? "/dev/shm" : KELVO_BUILD_FS_DIR;
        std::string tmpl = base + "/open_e2e_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data())) << base;
        dir = tmpl;
        root = dir / "root";
        fs::create_directories(root);
        mem = std::make_unique<guest_memory>((dir / "guest").string());
        ASSERT_TRUE(mem->ok());
    }
    void TearDown() override
    {
        // The guest memory is let go first, because its file lies in the directory removed next.
        mem.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::vector<std::string> server(std::vector<std::string> extra = {}) const
    {
        // Extra options follow the common ones, so a test adds only what it wants to differ.
        std::vector<std::string> a{"--root", root.string(), "--salt", keys.salt(), "--guest-file", mem->path()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    void put(const std::string& rel, const std::string& body) const
    {
        // The stream is a temporary, closed at the end of the statement, so the whole body is in
        // the file before a server is asked about it.
        std::ofstream(root / rel, std::ios::binary) << body;
    }
    std::string slurp(const std::string& rel) const
    {
        // A missing file also reads as an empty string; tests that care about the difference ask
        // fs::exists() as well.
        std::ifstream in(root / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A write of `bytes` placed in guest memory first.
    probe_reply write(probe_session& s, int fdsc, const std::string& bytes, int req = 8, unsigned offset = 0)
    {
        // The bytes have to be in place before the request goes out, since the server fetches them
        // from guest memory while handling it.
        mem->put(bytes);
        return s.ask(data_req(req, fdsc, bytes.size(), offset));
    }
    // A read into guest memory: the reply and the bytes that arrived.
    std::pair<probe_reply, std::string> read(probe_session& s, int fdsc, std::size_t count, int req = 6,
                                             unsigned offset = 0)
    {
        // Filling the area first keeps bytes left by an earlier transfer from passing for data
        // that has just been read.
        mem->fill(count, '\xEE');
        const probe_reply r = s.ask(data_req(req, fdsc, count, offset));
        // Only the count the server reports is taken back, so a short read gives a short string. A
        // refused read gives an empty one.
        return {r, r.res == 0 ? mem->get(std::size_t(r.b_cnt)) : std::string()};
    }
};

// Follows one file through sequential, multi-frame and random transfers, and compares it on the
// host and in guest memory. Later offsets depend on the position earlier steps left, so the order
// of the requests matters.
TEST_P(OpenE2e, ContentsTravelByteForByte)
{
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    const probe_reply c = s.ask(create_req("\\DATA.BIN"));
    ASSERT_EQ(c.res, 0) << s.output();
    const int fd = c.fdsc;
    // Every byte value, then a multi-frame write of three frames.
    const std::string first = pattern(4000, 1);
    probe_reply w = write(s, fd, first);
    EXPECT_EQ(w.res, 0) << s.output();
    EXPECT_EQ(w.b_cnt, 4000);
    EXPECT_EQ(w.offset, 4000u);
    const std::string a = pattern(1000, 2), b = pattern(1000, 3), t = pattern(700, 4);
    mem->put(a);
    // The first frame announces the total of 2700 in b_cnt and carries 1000 bytes of it; the next
    // two send 0 there and only their own t_cnt, 1000 and 700. Guest memory is refilled before
    // each frame, so the server must take the bytes frame by frame.
    w = s.ask(data_req(8, fd, 2700) + " xmit=82 t_cnt=1000");
    EXPECT_EQ(w.res, 0) << s.output();
    mem->put(b);
    w = s.ask(data_req(8, fd, 0) + " xmit=123 t_cnt=1000");
    EXPECT_EQ(w.res, 0) << s.output();
    mem->put(t);
    w = s.ask(data_req(8, fd, 0) + " xmit=164 t_cnt=700");
    EXPECT_EQ(w.res, 0) << s.output();
    // The last reply answers for the whole write: 1000 + 1000 + 700 = 2700 bytes, starting at 4000
    // and ending at 6700.
    EXPECT_EQ(w.b_cnt, 2700);
    EXPECT_EQ(w.offset, 6700u);
    const std::string whole = first + a + b + t;
    EXPECT_EQ(slurp("data.bin"), whole) << "the file holds what guest memory held";

    // Back into guest memory: sequential, random and after seeks.
    EXPECT_EQ(s.ask("req=22 fdsc=" + std::to_string(fd) + " mode=0 offset=0").offset, 0u);
    auto [r1, d1] = read(s, fd, 5000);
    EXPECT_EQ(r1.res, 0);
    EXPECT_EQ(d1, whole.substr(0, 5000));
    // Asks for 5000 with 6700 - 5000 = 1700 left; a short read at the end of the file is a
    // success.
    auto [r2, d2] = read(s, fd, 5000);
    EXPECT_EQ(r2.b_cnt, 1700) << "the rest of the file";
    EXPECT_EQ(d2, whole.substr(5000));
    auto [r3, d3] = read(s, fd, 300, 7, 4444);
    EXPECT_EQ(d3, whole.substr(4444, 300));
    EXPECT_EQ(r3.offset, 4744u);
    // Origin 2 counts from the end, and the negative distance is sent as an unsigned 32-bit
    // number: 6700 - 100 = 6600.
    EXPECT_EQ(s.ask("req=22 fdsc=" + std::to_string(fd) + " mode=2 offset=" + std::to_string(unsigned(-100))).offset,
              6600u);
    auto [r4, d4] = read(s, fd, 300);
    EXPECT_EQ(d4, whole.substr(6600));
    // A random write in the middle, then a zero-byte write cuts the file there.
    write(s, fd, "MIDDLE", 9, 100);
    std::string expected = whole;
    expected.replace(100, 6, "MIDDLE");
    EXPECT_EQ(slurp("data.bin"), expected);
    // In DOS a write of zero bytes sets the file's size to the current position, so this seek
    // decides where the file is cut.
    EXPECT_EQ(s.ask("req=22 fdsc=" + std::to_string(fd) + " mode=0 offset=2000").res, 0);
    w = s.ask(data_req(8, fd, 0));
    EXPECT_EQ(w.res, 0);
    EXPECT_EQ(w.f_size, 2000u);
    EXPECT_EQ(s.ask(close_req(fd)).res, 0);
    EXPECT_EQ(slurp("data.bin"), expected.substr(0, 2000));
    // The second close of the same descriptor must fail with 6, the DOS code for an invalid
    // handle.
    EXPECT_EQ(s.ask(close_req(fd)).res, 6) << "closed";
    EXPECT_EQ(s.finish(), 0) << s.output();
}

// The rows run in order against one server and also look at the host file, because a request can
// return the right code and still have created or truncated something. The codes are those of DOS:
// 1 bad function, 2 no file, 3 no path, 5 access denied, 6 bad handle, 80 file exists.
TEST_P(OpenE2e, OpenCreateAndTransferResults)
{
    put("e.txt", "keep");
    put("r.txt", pattern(40));
    fs::create_directory(root / "sub");
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    struct named_row {
        const char* what;
        std::string line;
        int res;
        const char* file;   // host file to check afterwards
        const char* after;  // its contents; nullptr: absent
    } named[] = {
        {"a missing file", open_req("\\MISSING.TXT", 0x40), 2, "missing.txt", nullptr},
        {"a missing directory", open_req("\\NODIR\\X.TXT", 0x40), 3, "nodir", nullptr},
        {"a wildcard", open_req("\\E*.TXT", 0x40), 2, "e.txt", "keep"},
        {"a directory", open_req("\\SUB", 0x40), 5, "e.txt", "keep"},
        {"an exclusive create of an existing file", create_req("\\E.TXT", 2), 80, "e.txt", "keep"},
        {"open-create: open only, existing", open_create_req("\\E.TXT", 0x42, 1), 0, "e.txt", "keep"},
        {"open-create: create only, existing", open_create_req("\\E.TXT", 0x42, 16), 80, "e.txt", "keep"},
        {"open-create: open only, absent", open_create_req("\\A.TXT", 0x42, 1), 2, "a.txt", nullptr},
        {"open-create: a bad action", open_create_req("\\E.TXT", 0x42, 0x20), 1, "e.txt", "keep"},
        {"open-create: create, absent", open_create_req("\\N.TXT", 0x42, 17), 0, "n.txt", ""},
        {"open-create: replace", open_create_req("\\R.TXT", 0x42, 18), 0, "r.txt", ""},
    };
    std::vector<int> opened;
    for (const named_row& r : named) {
        const probe_reply out = s.ask(r.line);
        EXPECT_EQ(out.res, r.res) << r.what << "\n" << s.output();
        if (out.res == 0)
            opened.push_back(out.fdsc);
        // An expected empty file and an expected absent one need different checks, as slurp()
        // returns an empty string for both.
        if (r.after)
            EXPECT_EQ(slurp(r.file), r.after) << r.what;
        else
            EXPECT_FALSE(fs::exists(root / r.file)) << r.what;
    }
    // Without an attribute the same open was refused with 5 above; attr=16 is the DOS directory
    // bit.
    const probe_reply dir = s.ask(open_req("\\SUB", 0x40) + " attr=16");
    EXPECT_EQ(dir.res, 0) << "a directory with the directory attribute";
    EXPECT_EQ(dir.mode, 0);

    put("w.txt", pattern(40));
    // Both opens use sharing digit 4, so the second is not refused and each descriptor keeps its
    // own access right.
    const probe_reply wo = s.ask(open_req("\\W.TXT", 0x41));
    const probe_reply ro = s.ask(open_req("\\W.TXT", 0x40));
    ASSERT_EQ(wo.res, 0);
    ASSERT_EQ(ro.res, 0);
    // A descriptor number far above the few opened here, so that it belongs to no open file.
    const int none = 200;
    struct transfer_row {
        const char* what;
        std::string line;
        int res;
    } transfers[] = {
        {"a read of a write-only open", data_req(6, wo.fdsc, 10), 5},
        {"a write of a read-only open", data_req(8, ro.fdsc, 2), 5},
        {"a read of no open", data_req(6, none, 10), 6},
        {"a write of no open", data_req(8, none, 2), 6},
        {"a seek of no open", "req=22 fdsc=" + std::to_string(none), 6},
        {"a close of no open", close_req(none), 6},
        {"a seek from origin 3", "req=22 mode=3 fdsc=" + std::to_string(ro.fdsc), 1},
    };
    for (const transfer_row& r : transfers)
        EXPECT_EQ(s.ask(r.line).res, r.res) << r.what << "\n" << s.output();
    // The position is still 0, so moving back by 100 would fall before the start. The request
    // succeeds nevertheless and answers 41, one more than the file's 40 bytes.
    const probe_reply before = s.ask("req=22 mode=1 offset=" + std::to_string(unsigned(-100)) +
                                     " fdsc=" + std::to_string(ro.fdsc));
    EXPECT_EQ(before.res, 0);
    EXPECT_EQ(before.offset, 41u) << "before the start: one byte past the end";
    EXPECT_EQ(slurp("w.txt"), pattern(40)) << "refused requests change nothing";
    for (int fd : opened)
        EXPECT_EQ(s.ask(close_req(fd)).res, 0);
}

// The two files named x.txt hold different texts, so the contents read show which directory a
// relative name was resolved in.
TEST_P(OpenE2e, ChdirThenRelativeNames)
{
    fs::create_directory(root / "sub");
    put("sub/x.txt", "in the subdirectory");
    put("x.txt", "at the root");
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.ask("req=10 " + text("\\SUB")).res, 0) << s.output();
    const probe_reply o = s.ask(open_req("X.TXT", 0x40));
    ASSERT_EQ(o.res, 0) << s.output();
    // The 19 characters of "in the subdirectory"; the file at the root is shorter.
    EXPECT_EQ(o.f_size, 19u);
    EXPECT_EQ(read(s, o.fdsc, 100).second, "in the subdirectory");
    const probe_reply c = s.ask(create_req("NEW.TXT"));
    ASSERT_EQ(c.res, 0) << s.output();
    write(s, c.fdsc, "relative");
    EXPECT_EQ(s.ask(close_req(c.fdsc)).res, 0);
    EXPECT_EQ(slurp("sub/new.txt"), "relative");
    // The created file must be in the subdirectory and must not also appear at the root.
    EXPECT_FALSE(fs::exists(root / "new.txt"));
    const probe_reply up = s.ask(open_req("..\\X.TXT", 0x40));
    ASSERT_EQ(up.res, 0) << s.output();
    EXPECT_EQ(read(s, up.fdsc, 100).second, "at the root");
}

// The DOS date and time of a local time.
std::pair<unsigned, unsigned> dos_stamp(const std::tm& t)
{
    // DOS counts years from 1980 and tm_year from 1900, hence the 80; seconds are stored in steps
    // of two. For 2001-02-03 04:05:06 the date is 21 * 512 + 2 * 32 + 3 = 10819, and the time is 4
    // * 2048 + 5 * 32 + 3 = 8355.
    return {unsigned(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday),
            unsigned((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2))};
}

TEST_P(OpenE2e, TimeAndDateOfAnOpenFile)
{
    put("t.dat", "stamp");
    std::tm then{};
    // The seconds are even here and in the later time, so the two-second steps of a DOS time lose
    // nothing and the host time can be compared exactly. With tm_isdst at -1 mktime works out
    // daylight saving itself.
    then.tm_year = 101, then.tm_mon = 1, then.tm_mday = 3, then.tm_hour = 4, then.tm_min = 5, then.tm_sec = 6;
    then.tm_isdst = -1;
    const std::time_t t = std::mktime(&then);
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root / "t.dat").c_str(), times, 0), 0);
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    const probe_reply o = s.ask(open_req("\\T.DAT", 0x42));
    ASSERT_EQ(o.res, 0) << s.output();
    const std::string fd = " fdsc=" + std::to_string(o.fdsc);
    const probe_reply get = s.ask("req=17" + fd);
    EXPECT_EQ(get.res, 0) << s.output();
    EXPECT_EQ(std::make_pair(get.date, get.time), dos_stamp(then)) << s.output();

    // Set: 2010-06-15 12:34:56, in local time, through the get/set word.
    std::tm later{};
    later.tm_year = 110, later.tm_mon = 5, later.tm_mday = 15, later.tm_hour = 12, later.tm_min = 34,
    later.tm_sec = 56, later.tm_isdst = -1;
    const std::time_t want = std::mktime(&later);
    const auto [date, time] = dos_stamp(later);
    const probe_reply set =
        s.ask("req=17" + fd + " hex=00 date=" + std::to_string(date) + " time=" + std::to_string(time));
    EXPECT_EQ(set.res, 0) << s.output();
    struct stat st{};
    ASSERT_EQ(stat((root / "t.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, want);
    // Setting the DOS stamp changes only the modification time, so the access time must still be
    // the one given by utimensat.
    EXPECT_EQ(st.st_atime, t) << "the access time stays";
    const probe_reply again = s.ask("req=17" + fd);
    EXPECT_EQ(std::make_pair(again.date, again.time), std::make_pair(date, time));
    // This request answers 1 for an unknown descriptor, where transfers, seeks and closes answer
    // 6.
    EXPECT_EQ(s.ask("req=17 fdsc=" + std::to_string(o.fdsc + 40)).res, 1) << "a descriptor not in use";
    EXPECT_EQ(slurp("t.dat"), "stamp");
}

TEST_P(OpenE2e, DeviceInformationOfFilesAndTerminals)
{
    put("d.dat", "x");
    int master = -1, slave = -1;
    char name[128];
    // The link lets a DOS name reach the terminal. Both ends stay open to the end of the test, so
    // the device behind the name exists for as long as the server uses it.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    fs::create_symlink(name, root / "tty");
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    const probe_reply o = s.ask(open_req("\\D.DAT", 0x42));
    ASSERT_EQ(o.res, 0) << s.output();
    const std::string info = "req=40 fdsc=" + std::to_string(o.fdsc);
    // Bit 0x40 means that the file has not been written through this open; the one-byte write that
    // follows clears it.
    EXPECT_EQ(s.ask(info).mode, 0x40) << "not written yet";
    EXPECT_EQ(write(s, o.fdsc, "y").res, 0);
    EXPECT_EQ(s.ask(info).mode, 0) << "written";
    const probe_reply t = s.ask(open_req("\\TTY", 0x42));
    ASSERT_EQ(t.res, 0) << s.output();
    const probe_reply ti = s.ask("req=40 fdsc=" + std::to_string(t.fdsc));
    EXPECT_EQ(ti.res, 0);
    // A character device reports a different word from a plain file, with bit 0x80 set to mark it
    // as a device.
    EXPECT_EQ(ti.mode, 0xE0) << "a character device: " << s.output();
    EXPECT_EQ(s.ask("req=40 fdsc=" + std::to_string(o.fdsc + 40)).res, 6);
    close(master);
    close(slave);
}

// A directory the server's user cannot write: a temporary file made there
// lands in DXS_TMP and is reached again by the DOS name it was given.
TEST_P(OpenE2e, TemporaryFileOfAReadOnlyDirectoryLandsInTheScratchDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as a second user";
    const uid_t nobody = 65534;
    fs::create_directory(root / "ro");
    fs::create_directory(dir / "scratch");
    put("ro/keep", "k");
    // mkdtemp creates the directory with mode 0700, and the second user could not pass through it
    // to reach the root.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    // The root and the scratch directory go to the second user, while "ro" keeps its first owner;
    // that is what makes it unwritable for the server.
    ASSERT_EQ(chown(root.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((dir / "scratch").c_str(), nobody, nobody), 0);
    session_options opt;
    opt.uid = nobody;
    opt.gid = nobody;
    opt.env.push_back("DXS_TMP=" + (dir / "scratch").string());
    probe_session s(server(), opt);
    ASSERT_TRUE(s.ok());
    // Mode 3 names a directory, and the server answers with the file name it chose. Its count
    // includes the terminating zero.
    const probe_reply c = s.ask(create_req("\\RO", 3));
    ASSERT_EQ(c.res, 0) << s.output();
    const std::string dos = c.string;
    EXPECT_EQ(c.t_cnt, int(dos.size() + 1));
    const std::string body = pattern(3000, 9);
    EXPECT_EQ(write(s, c.fdsc, body).res, 0) << s.output();
    EXPECT_EQ(s.ask(close_req(c.fdsc)).res, 0);
    std::vector<fs::path> scratch;
    for (const auto& e : fs::directory_iterator(dir / "scratch"))
        scratch.push_back(e.path());
    // Exactly one file is expected, owned by the server's user and closed to everybody else with
    // mode 0600.
    ASSERT_EQ(scratch.size(), 1u);
    struct stat st{};
    ASSERT_EQ(lstat(scratch[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root / "ro"), fs::directory_iterator()),
              std::vector<fs::path>{root / "ro" / "keep"})
        << "nothing lands in the read-only directory";
    // The name is opened below \RO although the file lies in the scratch directory, so the server
    // has to remember where it put the file.
    const probe_reply again = s.ask(open_req("\\RO\\" + dos, 0x40));
    ASSERT_EQ(again.res, 0) << dos << "\n" << s.output();
    EXPECT_EQ(again.f_size, 3000u);
    EXPECT_EQ(read(s, again.fdsc, 3000).second, body);
}

// The hex word of a DOS path: its bytes and the terminating zero.
std::string hex_path(const std::string& bytes)
{
    std::string out = "hex=";
    char b[3];
    // The loop variable is unsigned, since a plain char such as 0x82 could be widened to a
    // negative number and print as ffffff82. The path "\A" becomes hex=5c4100.
    for (unsigned char c : bytes + std::string(1, '\0')) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The names a search gives, in every mapping style and under both host code
// sets, lead back to the file.
TEST_P(OpenE2e, SearchedNamesOpenTheFileInEveryStyleAndCodeSet)
{
    // The accented letter has three spellings here: C3 A9 in UTF-8, E9 in Latin-1 and 82 in code
    // page 437. The DOS side expects the last one whichever host code set is in use.
    struct row {
        const char* codeset;
        const char* host;  // "Long Name cafe acute.txt" in the host code set
    } rows[] = {{"UTF-8", "Long Name caf\xC3\xA9.txt"}, {"8859", "Long Name caf\xE9.txt"}};
    const std::string dos_long = "Long Name caf\x82.txt";  // code page 437
    for (const row& r : rows) {
        for (const char* style : {"1", "2", "3"}) {
            SCOPED_TRACE(std::string(r.codeset) + " style " + style);
            std::error_code ec;
            // The root is made afresh for each combination, so a short name or link left by one
            // style cannot help the next.
            fs::remove_all(root, ec);
            fs::create_directories(root);
            put(r.host, "the long-named file");
            probe_session s(server({"--codeset", r.codeset, "--style", style}));
            ASSERT_TRUE(s.ok());
            const probe_reply found = s.ask("req=15 " + text("\\*.TXT"));
            ASSERT_EQ(found.res, 0) << s.output();
            const auto b = found.bytes();
            const std::string short_name(reinterpret_cast<const char*>(b.data()));
            // Eight characters, a dot and three more make the longest 8.3 name, 12 in all.
            EXPECT_LE(short_name.size(), 12u) << short_name;
            EXPECT_EQ(short_name.find(' '), std::string::npos) << short_name;
            // The name goes out as hexadecimal bytes, since a short name may itself contain bytes
            // outside ASCII. Mode 64 is 0x40, a read that denies nothing.
            const probe_reply o = s.ask("req=18 mode=64 " + hex_path("\\" + short_name));
            ASSERT_EQ(o.res, 0) << short_name << "\n" << s.output();
            EXPECT_EQ(read(s, o.fdsc, 100).second, "the long-named file");

            // The long-name client: FAST_FIND gives both names, and the long
            // one opens the file too.
            ASSERT_EQ(s.ask("req=63 " + text("FAST_FIND=1.0,WIN4=1.0")).res, 0);
            const probe_reply fast = s.ask("req=62 f_size=0x10000000 " + text("\\*.*"));
            ASSERT_EQ(fast.res, 0) << s.output();
            const auto fb = fast.bytes();
            const auto entries = packed_entries(fb.data(), fb.size());
            // One file gives one entry, with the short name first and the long name second. Style
            // 3 keeps its links in .mappedfiles under the root, and that directory must not show
            // up as an entry.
            ASSERT_EQ(entries.size(), 1u) << s.output();
            ASSERT_EQ(entries[0].names.size(), 2u);
            EXPECT_EQ(entries[0].names[0], short_name);
            EXPECT_EQ(entries[0].names[1], dos_long);
            const probe_reply l = s.ask("req=18 mode=64 f_size=0x10000000 " + hex_path("\\" + dos_long));
            ASSERT_EQ(l.res, 0) << s.output();
            EXPECT_EQ(read(s, l.fdsc, 100).second, "the long-named file");
        }
    }
}

// A file the long-name client creates gets its short name at once, and the
// attributes it is created with stay with it.
TEST_P(OpenE2e, CreatedFilesJoinTheNameLayer)
{
    // Style 3 records short names as links on disk, so the result of the create can be checked
    // from the host.
    probe_session s(server({"--style", "3"}));
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s.ask("req=63 " + text("WIN4=1.0")).res, 0);
    const probe_reply c = s.ask(create_req("\\A Long New Name.txt") + " f_size=0x10000000");
    ASSERT_EQ(c.res, 0) << s.output();
    EXPECT_EQ(s.ask(close_req(c.fdsc)).res, 0);
    EXPECT_TRUE(fs::exists(root / "A Long New Name.txt"));
    // The spaces are dropped, the first six letters are put in upper case, and ~1 makes up the
    // eight: "A Long New Name" gives ALONGN~1. No search has run before this check, so the create
    // itself must have made the link.
    EXPECT_TRUE(fs::is_symlink(root / ".mappedfiles" / "ALONGN~1.TXT")) << "the short name is made with the file";
    const probe_reply o = s.ask(open_req("\\ALONGN~1.TXT", 0x40));
    EXPECT_EQ(o.res, 0) << s.output();

    const probe_reply h = s.ask(create_req("\\HIDDEN.TXT") + " attr=2");
    ASSERT_EQ(h.res, 0) << s.output();
    EXPECT_EQ(s.ask(close_req(h.fdsc)).res, 0);
    // Masked with 0x02, the hidden bit, because other attribute bits may be set as well.
    EXPECT_EQ(s.ask("req=13 mode=0 " + text("\\HIDDEN.TXT")).attr & 0x02, 0x02) << "created hidden";
}

// A FIFO in a drive directory never holds the server at its open.
TEST_P(OpenE2e, AFifoOpensWithoutWaitingForItsPeer)
{
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0666), 0);
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    // A FIFO opened for writing without a reader would normally block until one appears. The
    // server has to answer instead, here with a refusal.
    const probe_reply w = s.ask(open_req("\\FIFO", 0x41));
    EXPECT_NE(w.res, 0) << "no reader: refused at once";
    const probe_reply r = s.ask(open_req("\\FIFO", 0x40));
    ASSERT_EQ(r.res, 0) << s.output();
    // With no writer at the other end the read finds the end of the data and returns 0 bytes as a
    // success.
    EXPECT_EQ(read(s, r.fdsc, 10).first.b_cnt, 0) << "no writer: the end of the data";
    // Opening for writing with O_NONBLOCK succeeds only if a reader exists, so this also confirms
    // that the server still holds its end.
    const int writer = open((root / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "through", 7), 7);
    // The seven bytes stay in the pipe after the writer has gone, since the reading end is still
    // open.
    close(writer);
    EXPECT_EQ(read(s, r.fdsc, 10).second, "through") << "reads wait for data as on any descriptor";
    EXPECT_EQ(s.ask(close_req(r.fdsc)).res, 0);
    EXPECT_NE(s.ask(create_req("\\FIFO")).res, -1) << "a create answers at once too";
    // A further request shows that the server still answers after the FIFO has been opened in each
    // way.
    EXPECT_EQ(s.ask("req=25").res, 0) << s.output();
}

// ---- two servers on one root -------------------------------------------------
TEST_P(OpenE2e, ALockInOneServerRefusesTheOther)
{
    // Runs the same sequence with and without host locks. Between servers the outcome must be
    // identical; only the host's own view at the end differs. Both sessions end with each pass.
    for (const char* host_locks : {"0", "1"}) {
        SCOPED_TRACE(std::string("host locks ") + host_locks);
        put("l.dat", pattern(100));
        probe_session a(server({"--unix-locks", host_locks})), b(server({"--unix-locks", host_locks}));
        ASSERT_TRUE(a.ok() && b.ok());
        const probe_reply oa = a.ask(open_req("\\L.DAT", 0x42));
        const probe_reply ob = b.ask(open_req("\\L.DAT", 0x42));
        ASSERT_EQ(oa.res, 0) << a.output();
        ASSERT_EQ(ob.res, 0) << b.output();
        // Locks bytes 10 to 29. The rows below probe its edges: a lock of 25 to 34 overlaps, one
        // of 30 to 39 only touches it, and a write of 28 to 31 overlaps in its first two bytes.
        EXPECT_EQ(a.ask(lock_req(oa.fdsc, 10, 20)).res, 0) << a.output();
        struct row {
            const char* what;
            std::string line;
            int res;
        } rows[] = {
            {"a lock over the range", lock_req(ob.fdsc, 25, 10), 33},
            {"a lock beside it", lock_req(ob.fdsc, 30, 10), 0},
            {"a read over the range", data_req(7, ob.fdsc, 5, 12), 33},
            {"a read before it", data_req(7, ob.fdsc, 10, 0), 0},
            {"a write over the range", data_req(9, ob.fdsc, 4, 28), 33},
            {"a write after it", data_req(9, ob.fdsc, 4, 60), 0},
            {"a lock of a descriptor not open here", lock_req(ob.fdsc + 50, 0, 1), 6},
        };
        for (const row& r : rows) {
            // Guest memory is shared by all rows and the successful read overwrites it, so the
            // bytes to write are put back before each request.
            mem->put("WXYZ");
            EXPECT_EQ(b.ask(r.line).res, r.res) << r.what << "\n" << b.output();
        }
        std::string expected = pattern(100);
        expected.replace(60, 4, "WXYZ");
        EXPECT_EQ(slurp("l.dat"), expected) << "the refused write wrote nothing";
        // Unlocked by its owner, the range is free for the other server.
        EXPECT_EQ(a.ask(lock_req(oa.fdsc, 10, 20, 1)).res, 0);
        EXPECT_EQ(b.ask(lock_req(ob.fdsc, 15, 5)).res, 0) << b.output();
        // The second server now holds 15 to 19, and a read of 16 to 20 runs into it although this
        // server had locked the same bytes earlier.
        EXPECT_EQ(a.ask(data_req(7, oa.fdsc, 5, 16)).res, 33) << "and now the first is refused";
        // Drives with Unix locking show the lock to every host program.
        const int fd = open((root / "l.dat").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Zeroed first, because F_OFD_GETLK requires l_pid to be 0. The call sets no lock: it
        // leaves F_UNLCK in l_type when a write lock of the range would be granted, and otherwise
        // describes a lock that stands in its way.
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 15;
        probe.l_len = 5;
        ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0);
        close(fd);
        EXPECT_EQ(probe.l_type != F_UNLCK, std::string(host_locks) == "1");
    }
}

TEST_P(OpenE2e, AFullLockTableGives36)
{
    put("m.dat", pattern(100));
    // The option sets the lock table to a size so small that a few requests fill it.
    probe_session s(server({"--rlock", "106=4"}));
    ASSERT_TRUE(s.ok());
    const probe_reply o = s.ask(open_req("\\M.DAT", 0x42));
    ASSERT_EQ(o.res, 0) << s.output();
    int granted = 0, res = 0;
    // Each lock covers 5 bytes and starts 10 after the last, so a refusal cannot come from an
    // overlap. The bound of 20 ends the loop if the table never fills.
    while (granted < 20 && (res = s.ask(lock_req(o.fdsc, unsigned(granted) * 10, 5)).res) == 0)
        ++granted;
    EXPECT_EQ(res, 36) << s.output();
    EXPECT_GE(granted, 1);
    EXPECT_LE(granted, 4) << "no more locks than the table holds";
    // Freeing one makes room again.
    EXPECT_EQ(s.ask(lock_req(o.fdsc, 0, 5, 1)).res, 0);
    // Offset 500 lies beyond every range tried, the last of which could end at 194, so success
    // depends only on the freed place.
    EXPECT_EQ(s.ask(lock_req(o.fdsc, 500, 5)).res, 0) << s.output();
}

// Two DOS processes in one server, and a process with the same number in another, show what EXIT
// may touch. The checks before it prove that each open and lock really holds; without them the
// successes afterwards would mean nothing.
TEST_P(OpenE2e, ExitClosesTheFilesAndSearchesOfThatProcess)
{
    put("x.dat", pattern(50));
    put("y.dat", pattern(50, 1));
    fs::create_directory(root / "d");
    for (const char* n : {"d/a", "d/b", "d/c"})
        put(n, "");
    probe_session a(server()), b(server());
    ASSERT_TRUE(a.ok() && b.ok());
    const probe_reply x = a.ask(open_req("\\X.DAT", 0x22, 7));  // read and write, deny write
    ASSERT_EQ(x.res, 0) << a.output();
    ASSERT_EQ(a.ask(lock_req(x.fdsc, 0, 10, 0, 7)).res, 0);
    const probe_reply y = a.ask(open_req("\\Y.DAT", 0x12, 8));  // another DOS process, deny all
    ASSERT_EQ(y.res, 0) << a.output();
    const probe_reply search = a.ask("req=15 pid=7 " + text("\\D\\*.*"));
    ASSERT_EQ(search.res, 0) << a.output();
    // A read that denies nothing is compatible with the deny-write open, so the second server gets
    // a descriptor with which to meet the lock.
    const probe_reply reader = b.ask(open_req("\\X.DAT", 0x40));
    ASSERT_EQ(reader.res, 0) << b.output();
    EXPECT_EQ(b.ask(open_req("\\X.DAT", 0x41)).res, 32);
    EXPECT_EQ(b.ask(data_req(7, reader.fdsc, 5, 0)).res, 33);
    EXPECT_EQ(b.ask(open_req("\\Y.DAT", 0x40)).res, 32);
    put("z.dat", "z");
    // Denies all under pid 7, the number about to exit in the first server. If ownership went by
    // that number alone, the exit would drop this open too.
    ASSERT_EQ(b.ask(open_req("\\Z.DAT", 0x12, 7)).res, 0) << "the same DOS process id in the other server";

    // Ends DOS process 7 in the first server. Its open, lock and search must all go, and the
    // server itself has to keep running for process 8.
    EXPECT_EQ(a.ask("req=1 pid=7 mode=0").res, 0);
    EXPECT_EQ(a.ask(open_req("\\Z.DAT", 0x40)).res, 32) << "EXIT in one server leaves the other's files";
    const probe_reply writer = b.ask(open_req("\\X.DAT", 0x41));
    EXPECT_EQ(writer.res, 0) << "the deny-write open is gone: " << b.output();
    auto [r, bytes] = read(b, reader.fdsc, 5, 7, 0);
    EXPECT_EQ(r.res, 0) << "the lock is gone";
    EXPECT_EQ(bytes, pattern(50).substr(0, 5));
    EXPECT_EQ(b.ask(lock_req(reader.fdsc, 0, 10)).res, 0);
    // Code 18 is the DOS answer for no more files, given here because the search no longer exists.
    EXPECT_EQ(a.ask("req=16 fdsc=" + std::to_string(search.fdsc)).res, 18) << "the search is freed";
    EXPECT_EQ(a.ask("req=22 fdsc=" + std::to_string(x.fdsc) + " mode=1 offset=0").res, 6) << "the descriptor is gone";
    EXPECT_EQ(b.ask(open_req("\\Y.DAT", 0x40)).res, 32) << "another DOS process keeps its files";
    EXPECT_EQ(a.ask("req=22 fdsc=" + std::to_string(y.fdsc) + " mode=1 offset=0").res, 0);
}

TEST_P(OpenE2e, ADenyWriteOpenInOneServerAgainstTheOther)
{
    put("s.dat", pattern(64));
    probe_session a(server()), b(server());
    ASSERT_TRUE(a.ok() && b.ok());
    // The descriptor is never closed, so the deny-write open stands for all the rows below. Code
    // 32 is the DOS sharing violation.
    ASSERT_EQ(a.ask(open_req("\\S.DAT", 0x20)).res, 0) << a.output();  // read, deny write
    struct row {
        const char* what;
        std::string line;
        int res;
    } rows[] = {
        {"a write open", open_req("\\S.DAT", 0x41), 32},
        {"a read and write open", open_req("\\S.DAT", 0x42), 32},
        {"a truncating open-create", open_create_req("\\S.DAT", 0x41, 18), 32},
        {"a truncating create", create_req("\\S.DAT"), 32},
        {"a read open", open_req("\\S.DAT", 0x40), 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(b.ask(r.line).res, r.res) << r.what << "\n" << b.output();
        // Checked after every row, because a create that truncated the file before looking at the
        // sharing would return 32 and still have destroyed the contents.
        EXPECT_EQ(slurp("s.dat"), pattern(64)) << r.what << ": the file stays whole";
    }
}

// DOS positions have 32 bits: transfers stop at the last offset instead of
// wrapping the position round to the start of the file.
TEST_P(OpenE2e, TransfersStopAtTheLastDosOffset)
{
    put("edge.dat", "start of the file");
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    const probe_reply o = s.ask(open_req("\\EDGE.DAT", 0x42));
    ASSERT_EQ(o.res, 0) << s.output();
    const std::string seek = "req=22 fdsc=" + std::to_string(o.fdsc);
    // Three bytes fit from here, at FC, FD and FE, and they leave the position at 0xFFFFFFFF, the
    // largest a DOS offset can hold. The file is sparse, so its size of nearly 4 GiB takes little
    // room.
    EXPECT_EQ(s.ask(seek + " mode=0 offset=0xFFFFFFFC").offset, 0xFFFFFFFCu);
    const probe_reply w = write(s, o.fdsc, "0123456789");
    EXPECT_EQ(w.res, 112) << s.output();
    EXPECT_EQ(w.b_cnt, 3) << "the bytes up to the last offset";
    EXPECT_EQ(s.ask(seek + " mode=1 offset=0").offset, 0xFFFFFFFFu) << "the position stays in range";
    EXPECT_EQ(fs::file_size(root / "edge.dat"), 0xFFFFFFFFu);
    // At the limit itself not even one byte can be written, and the answer is again 112, the DOS
    // code for a full disk.
    const probe_reply at_end = write(s, o.fdsc, "x", 9, 0xFFFFFFFFu);
    EXPECT_EQ(at_end.res, 112);
    EXPECT_EQ(at_end.b_cnt, 0);
    // From F0 to the last byte at FE there are 15 bytes. The first 12 lie in the hole before the
    // earlier write, so "012" starts at index 12.
    auto [r, bytes] = read(s, o.fdsc, 100, 7, 0xFFFFFFF0u);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.b_cnt, 15);
    EXPECT_EQ(r.offset, 0xFFFFFFFFu);
    EXPECT_EQ(bytes.substr(12), "012");
    // A multi-frame write from just below the limit.
    EXPECT_EQ(s.ask(seek + " mode=0 offset=0xFFFFFFF8").res, 0);
    mem->put("abcd");
    // The write announces 12 bytes where only 7 fit. The first frame of 4 goes in whole, and the
    // second can place 3 of its 8, which gives the final count of 7 and the tail "abcdefg".
    EXPECT_EQ(s.ask(data_req(8, o.fdsc, 12) + " xmit=82 t_cnt=4").res, 0) << s.output();
    mem->put("efghijkl");
    const probe_reply last = s.ask(data_req(8, o.fdsc, 0) + " xmit=164 t_cnt=8");
    EXPECT_EQ(last.res, 112) << s.output();
    EXPECT_EQ(last.b_cnt, 7);
    EXPECT_EQ(s.ask(seek + " mode=1 offset=0").offset, 0xFFFFFFFFu);
    // The start of the file is untouched and still reachable.
    EXPECT_EQ(read(s, o.fdsc, 17, 7, 0).second, "start of the file");
    EXPECT_EQ(s.ask(close_req(o.fdsc)).res, 0);
    std::ifstream in(root / "edge.dat", std::ios::binary);
    // The offset is unsigned before it is widened to a stream offset; a negative 32-bit value
    // would seek elsewhere.
    in.seekg(std::streamoff(0xFFFFFFF8u));
    std::string tail(7, '\0');
    in.read(tail.data(), 7);
    EXPECT_EQ(tail, "abcdefg");
}

TEST_P(OpenE2e, AFileLargerThanADosSize)
{
    put("huge.dat", "head");
    // The size 0x140000000 cut to 32 bits would be 0x40000000, which is 1 GiB. An ordinary-looking
    // wrong size is what the checks below guard against.
    fs::resize_file(root / "huge.dat", 0x140000000ull);  // 5 GiB, sparse
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    const probe_reply o = s.ask(open_req("\\HUGE.DAT", 0x42));
    ASSERT_EQ(o.res, 0) << s.output();
    // Its size stands at the largest a DOS size holds, never cut to 1 GiB.
    EXPECT_EQ(o.f_size, 0xFFFFFFFFu);
    EXPECT_EQ(s.ask("req=15 " + text("\\HUGE.DAT")).f_size, 0xFFFFFFFFu);
    // The answer is a number of records. With records of one byte it does not fit and stands at
    // the maximum; with 4096 it is 0x140000000 / 0x1000 = 0x140000, and that fits.
    EXPECT_EQ(s.ask("req=21 b_cnt=1 " + text("\\HUGE.DAT")).offset, 0xFFFFFFFFu);
    EXPECT_EQ(s.ask("req=21 b_cnt=4096 " + text("\\HUGE.DAT")).offset, 0x140000u) << "records of 4,096 bytes";
    ASSERT_EQ(s.ask("req=63 " + text("FAST_FIND=1.0")).res, 0);
    const auto fb = s.ask("req=62 " + text("\\HUGE.*")).bytes();
    const auto fast = packed_entries(fb.data(), fb.size());
    ASSERT_EQ(fast.size(), 1u) << s.output();
    EXPECT_EQ(fast[0].size, 0xFFFFFFFFu);
    const std::string seek = "req=22 fdsc=" + std::to_string(o.fdsc);
    EXPECT_EQ(s.ask(seek + " mode=0 offset=2").offset, 2u);
    // The seek is refused, and the position stays at 2. The writes further down depend on this
    // rule.
    EXPECT_EQ(s.ask(seek + " mode=2 offset=0").res, 1) << "the end lies beyond a DOS position";
    EXPECT_EQ(s.ask(seek + " mode=0 offset=0xFFFFFFF0").res, 0);
    // 0xFFFFFFF0 + 0x20 exceeds 32 bits. Wrapped round it would become 0x10, so the request is
    // refused and the next one finds the position unchanged.
    EXPECT_EQ(s.ask(seek + " mode=1 offset=0x20").res, 1);
    EXPECT_EQ(s.ask(seek + " mode=1 offset=0").offset, 0xFFFFFFF0u);
    EXPECT_EQ(s.ask(seek + " mode=0 offset=2").offset, 2u);
    EXPECT_EQ(s.ask(seek + " mode=2 offset=0").res, 1);
    // The refused seek to the end must not have moved the host descriptor: the two bytes belong at
    // offset 2 and turn "head" into "heAD".
    EXPECT_EQ(write(s, o.fdsc, "AD").res, 0) << "written where the position says";
    EXPECT_EQ(read(s, o.fdsc, 4, 7, 0).second, "heAD");
    EXPECT_NE(s.ask(data_req(7, o.fdsc, 4, 0, 2)).res, 0) << "a random read from the end";
    EXPECT_EQ(s.ask(seek + " mode=1 offset=0").offset, 4u);
    // The position was 4, just after the four bytes of text, and what follows in the sparse file
    // reads as zeros.
    EXPECT_EQ(read(s, o.fdsc, 2).second, std::string(2, '\0')) << "the host offset stayed with the position";
}

// A server killed outright leaves its opens in the shared tables; the next
// open they refuse purges them.
TEST_P(OpenE2e, AKilledServersOpensStopRefusingTheOther)
{
    // The first server holds a deny-all open on one file and a lock on another, because opens and
    // locks have to be cleaned up separately after its death.
    put("k.dat", pattern(30));
    probe_session a(server()), b(server());
    ASSERT_TRUE(a.ok() && b.ok());
    put("l.dat", pattern(30, 1));
    const probe_reply held = a.ask(open_req("\\K.DAT", 0x12));  // read, deny all
    ASSERT_EQ(held.res, 0) << a.output();
    EXPECT_EQ(b.ask(open_req("\\K.DAT", 0x40)).res, 32);
    const probe_reply locked = a.ask(open_req("\\L.DAT", 0x42));
    ASSERT_EQ(locked.res, 0);
    ASSERT_EQ(a.ask(lock_req(locked.fdsc, 0, 10)).res, 0);
    const probe_reply reader = b.ask(open_req("\\L.DAT", 0x40));
    ASSERT_EQ(reader.res, 0);
    EXPECT_EQ(b.ask(data_req(7, reader.fdsc, 5, 0)).res, 33);
    const pid_t victim = a.server_pid();
    ASSERT_GT(victim, 0) << a.output();
    // Taken while the process still lives, so it goes on meaning that process even if the number
    // is used again.
    const int pidfd = host::pidfd_open(victim);
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    struct pollfd gone{pidfd, POLLIN, 0};
    // The descriptor becomes readable when the process ends. Without the wait the second server
    // might ask while the killed one still counts as alive and be refused rightly.
    ASSERT_EQ(poll(&gone, 1, -1), 1);
    close(pidfd);
    // This read was refused with 33 before the kill. Now the server has to notice that the owner
    // of the lock is dead and grant it.
    EXPECT_EQ(read(b, reader.fdsc, 5, 7, 0).second, pattern(30, 1).substr(0, 5)) << "its locks are gone";
    // The open asks for writing as well, which a surviving deny-all entry would refuse with 32.
    const probe_reply o = b.ask(open_req("\\K.DAT", 0x42));
    EXPECT_EQ(o.res, 0) << "and its deny-all open: " << b.output();
    EXPECT_EQ(read(b, o.fdsc, 30).second, pattern(30));
}

// ---- full disks ----------------------------------------------------------------
TEST_P(OpenE2e, ADriveFileOnAFullDevice)
{
    // Writes to /dev/full fail with the error for no space left, which stands in for a full disk
    // without filling one.
    fs::create_symlink("/dev/full", root / "full");
    probe_session s(server());
    ASSERT_TRUE(s.ok());
    // Action 1 opens the existing name and creates nothing, so the link keeps leading to the
    // device.
    const probe_reply o = s.ask(open_create_req("\\FULL", 0x41, 1));
    ASSERT_EQ(o.res, 0) << s.output();
    // The write request's own results stand in for 112 unless the client
    // takes every error as it is.
    EXPECT_EQ(write(s, o.fdsc, "data").res, 5) << s.output();
    // Negotiated in the running session: the descriptor opened before it stays valid, and the same
    // failure is now reported as 112 instead of 5.
    ASSERT_EQ(s.ask("req=63 " + text("ERR_FILTER=1.0")).res, 0);
    EXPECT_EQ(write(s, o.fdsc, "data").res, 112) << s.output();
}

TEST_P(OpenE2e, AShortWriteUnderTheFileSizeLimit)
{
    session_options opt;
    // The limit makes the host write stop after 1000 of the 1500 bytes, a partial success that has
    // to be reported both as an error and as a count.
    opt.fsize_limit = 1000;
    probe_session s(server(), opt);
    ASSERT_TRUE(s.ok());
    const probe_reply c = s.ask(create_req("\\BIG.DAT"));
    ASSERT_EQ(c.res, 0) << s.output();
    const std::string body = pattern(1500, 5);
    const probe_reply w = write(s, c.fdsc, body);
    EXPECT_EQ(w.res, 112) << s.output();
    EXPECT_EQ(w.b_cnt, 1000) << "the bytes that reached the file";
    EXPECT_EQ(s.ask("req=22 fdsc=" + std::to_string(c.fdsc) + " mode=1 offset=0").offset, 1000u)
        << "the position follows them";
    // Four bytes from 996 end exactly at 1000, so this write fits within the limit and shows that
    // the descriptor still works after the failure.
    EXPECT_EQ(s.ask("req=22 fdsc=" + std::to_string(c.fdsc) + " mode=0 offset=996").res, 0);
    EXPECT_EQ(write(s, c.fdsc, "tail").res, 0);
    EXPECT_EQ(s.ask(close_req(c.fdsc)).res, 0);
    EXPECT_EQ(slurp("big.dat"), body.substr(0, 996) + "tail");
}

// "tmpfs" puts the directories under /dev/shm; the other value selects the build tree's file
// system, since timestamps, sparse files and locks are handled by the file system itself.
INSTANTIATE_TEST_SUITE_P(FileSystems, OpenE2e, ::testing::Values("tmpfs", "build"));

} // namespace
