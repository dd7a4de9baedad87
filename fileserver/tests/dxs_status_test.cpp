// FILE_SIZE, SET_STATUS, CHMOD with .dxsset, FS_STATUS, DEVICE_INFO_C,
// CHDIR and GETWD, LOCK and EXIT through the dispatcher on real files.
#include "dxs_search_fixture.h"

#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/fileserver.h"

#include <pty.h>
#include <sys/statvfs.h>

#include <fstream>

namespace {

// Sends status, attribute, drive size, directory, device, lock and exit requests through the
// dispatcher and checks both the reply frame and what happened to real files on the host. Requests
// that carry a name go through one helper that fills the header and returns the reply; descriptor
// requests build their frame by hand and reach host files through a fake table of file operations.
// The tests share process-wide state: that table, the environment, the bridge version flags and
// the fake's static arrays. What one test leaves set there can change the next, so teardown or the
// test itself puts it back.
class Status : public SearchTest {
protected:
    // The operations table and the environment outlive the fixture object, so both are cleared
    // before the base class takes its own state down. A table left installed would make the test
    // that expects no descriptor cache fail.
    void TearDown() override
    {
        dxs_set_vfile_ops(nullptr);
        ::unsetenv("DXS_CHMOD_W_BITS");
        SearchTest::TearDown();
    }
    // The header fields default to zero, so a test names just the ones its request reads. Finish
    // with the returned reply before sending again, as the tests here do.
    const dxs_frame& named(std::uint8_t req, const std::string& name, std::uint16_t mode = 0, std::uint8_t attr = 0,
                           std::uint16_t b_cnt = 0, std::uint32_t f_size = 0)
    {
        dxs_request rq(req);
        rq.str(name);
        rq.h().mode = mode;
        rq.h().attr = attr;
        rq.h().b_cnt = b_cnt;
        rq.h().f_size = f_size;
        return send(rq);
    }
    // The mask keeps the set-id and sticky bits along with the permissions. A failed stat gives 0,
    // which fails a comparison with any nonzero mode.
    mode_t mode_of(const std::string& rel) const
    {
        struct stat st;
        return ::stat(p(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_P(Status, FileSizeInRecords)
{
    std::ofstream(p("k.dat")) << std::string(1000, 'k');
    touch("empty.dat");
    // A partial record counts as a whole one: 1000 bytes in records of 128 are 7.8 records and
    // answer 8, and a record of 65535 still answers 1. An empty file has 0 records, and a record
    // size of 0 is refused instead of being divided by.
    struct row {
        const char* name;
        std::uint16_t record;
        std::uint8_t res;
        std::uint32_t records;
    } rows[] = {
        {"\\K.DAT", 128, SUCCESS, 8}, {"\\K.DAT", 1000, SUCCESS, 1}, {"\\K.DAT", 1, SUCCESS, 1000},
        {"\\K.DAT", 65535, SUCCESS, 1}, {"\\EMPTY.DAT", 128, SUCCESS, 0}, {"\\K.DAT", 0, INVALID_FUNCTION, 0},
        {"\\NONE.DAT", 128, FILE_NOT_FOUND, 0},
    };
    for (const row& r : rows) {
        // The record size goes out in b_cnt and the count comes back in offset.
        const dxs_frame& f = named(FILE_SIZE, r.name, 0, 0, r.record);
        EXPECT_EQ(f.res, r.res) << r.name << " " << r.record;
        if (r.res == SUCCESS) {
            EXPECT_EQ(f.offset, r.records) << r.name << " " << r.record;
            EXPECT_EQ(f.xmitCode, XMIT_NEW);
        }
    }
}

TEST_P(Status, SetStatusSetsTheHostMode)
{
    touch("f.txt", 0644);
    EXPECT_EQ(named(SET_STATUS, "\\F.TXT", 0600).res, SUCCESS);
    EXPECT_EQ(mode_of("f.txt"), 0600u);
    EXPECT_EQ(reply().xmitCode, XMIT_NEW);
    EXPECT_NE(named(SET_STATUS, "\\NONE.TXT", 0600).res, SUCCESS);
    // Set-id and sticky bits are never added, only kept.
    EXPECT_EQ(named(SET_STATUS, "\\F.TXT", 06755).res, SUCCESS);
    // The request asked for 06755 on a file that had neither set-id bit, so just the permission
    // part 0755 arrives.
    EXPECT_EQ(mode_of("f.txt"), 0755u);
    ASSERT_EQ(::chmod(p("f.txt").c_str(), 02755), 0);
    // The file now has set-group-id but no sticky bit. Asking for 03700 requests both, so the
    // first stays and the second is dropped, which leaves 02700.
    EXPECT_EQ(named(SET_STATUS, "\\F.TXT", 03700).res, SUCCESS);
    EXPECT_EQ(mode_of("f.txt") & 07777, 02700u);
}

TEST_P(Status, ChmodGetsAndSetsAttributes)
{
    touch("ro.txt", 0444);
    touch("rw.txt", 0666);
    mkdir("dir");
    ::chmod(p("dir").c_str(), 0555);
    // A mode of 0 reads the attributes and a mode of 1 sets them from attr.
    const dxs_frame& g = named(CHMOD, "\\RO.TXT", 0);
    ASSERT_EQ(g.res, SUCCESS);
    EXPECT_EQ(g.attr & 0x01, 0x01) << "a file without write bits is read-only";
    EXPECT_EQ(g.xmitCode, XMIT_NEW);
    EXPECT_EQ(named(CHMOD, "\\RW.TXT", 0).attr & 0x01, 0);
    EXPECT_EQ(named(CHMOD, "\\DIR", 0).attr & 0x10, 0x10);

    EXPECT_EQ(named(CHMOD, "\\RW.TXT", 1, 0x01).res, SUCCESS);
    EXPECT_EQ(mode_of("rw.txt"), 0444u) << "read-only removes every write bit";
    EXPECT_EQ(named(CHMOD, "\\DIR", 1, 0x01).res, SUCCESS);
    EXPECT_EQ(mode_of("dir"), 0555u) << "a directory keeps its mode";
    // These two bits, alone or together, cannot be set through CHMOD. The mode check after the
    // loop shows that a refused request leaves the file untouched.
    for (std::uint8_t bad : {std::uint8_t(0x10), std::uint8_t(0x08), std::uint8_t(0x18)})
        EXPECT_EQ(named(CHMOD, "\\RO.TXT", 1, bad).res, ACCESS_DENIED) << int(bad);
    EXPECT_EQ(mode_of("ro.txt"), 0444u);
    // A missing last component and a missing directory before it give different errors.
    EXPECT_EQ(named(CHMOD, "\\NONE.TXT", 0).res, FILE_NOT_FOUND);
    EXPECT_EQ(named(CHMOD, "\\NODIR\\NONE.TXT", 0).res, PATH_NOT_FOUND);

    // The write bits that count are those of the session's user.
    if (geteuid() == 0) {
        touch("theirs.txt", 0644);
        touch("shared.txt", 0646);
        ASSERT_EQ(::chown(p("theirs.txt").c_str(), 4242, 4242), 0);
        ASSERT_EQ(::chown(p("shared.txt").c_str(), 4242, 4242), 0);
        ::chmod(p("shared.txt").c_str(), 0646);
        // The file belongs to user and group 4242, so the session falls under the permissions for
        // others. 0644 gives them no write bit and reads as read-only, while 0646 does and reads
        // as writable.
        EXPECT_EQ(named(CHMOD, "\\THEIRS.TXT", 0).attr & 0x01, 0x01) << "another user's file";
        EXPECT_EQ(named(CHMOD, "\\SHARED.TXT", 0).attr & 0x01, 0);
        // Clearing read-only adds the owner's write bit, which 0644 already has, so the mode stays
        // the same.
        EXPECT_EQ(named(CHMOD, "\\THEIRS.TXT", 1, 0).res, SUCCESS);
        EXPECT_EQ(mode_of("theirs.txt"), 0644u) << "owner write added, the owner kept";
        struct stat st;
        ASSERT_EQ(::stat(p("theirs.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
    }

    // Hidden and system are kept for the file's identity.
    EXPECT_EQ(named(CHMOD, "\\RO.TXT", 1, 0x06).res, SUCCESS);
    EXPECT_EQ(named(CHMOD, "\\RO.TXT", 0).attr & 0x06, 0x06);
    // A listing with attribute 0 leaves out hidden and system files, so RO.TXT is missing although
    // the pattern matches it.
    EXPECT_EQ(list_classic("\\R*.TXT", 0), std::vector<std::string>{"RW.TXT"});
    // A set replaces the earlier attributes instead of adding to them: 0x01 without 0x06 clears
    // hidden and system again.
    EXPECT_EQ(named(CHMOD, "\\RO.TXT", 1, 0x01).res, SUCCESS);
    EXPECT_EQ(named(CHMOD, "\\RO.TXT", 0).attr & 0x06, 0);
}

TEST_P(Status, ChmodWriteBitsFromDxssetAndTheEnvironment)
{
    // Each want is 0444 plus the owner's write bit 0200 plus the configured bits, cut down to
    // write bits: 2 gives 0646, 0x10 is octal 020 and gives 0664, and 0777 gives 0666. The number
    // may be octal, decimal or hexadecimal. The first setting in the file wins, a comment line is
    // skipped, and an equals sign is not accepted as the separator. Once the file exists the
    // environment is ignored, even if the file holds no setting. The last row shows that the
    // setting may follow other text on its line.
    struct row {
        const char* dxsset;  // nullptr: no file
        const char* env;     // nullptr: unset
        mode_t want;
    } rows[] = {
        {nullptr, nullptr, 0644},
        {"chmod_w_bits 022\n", nullptr, 0666},
        {"chmod_w_bits \t 022\n", "0", 0666},
        {"chmod_w_bits=022\n", nullptr, 0644},
        {"chmod_w_bits 2\n", nullptr, 0646},
        {"chmod_w_bits 0x10\n", nullptr, 0664},
        {"chmod_w_bits 0777\n", nullptr, 0666},
        {"# chmod_w_bits 022\nchmod_w_bits 020\nchmod_w_bits 002\n", nullptr, 0664},
        {"nothing here\n", "022", 0644},
        {nullptr, "022", 0666},
        {nullptr, "0x2", 0646},
        {"chmod_w_bits 022", nullptr, 0666},
        // A line is at most 79 characters: the word beyond them is not read,
        // and the rest of the line does not count as a line of its own.
        {"#23456789012345678901234567890123456789012345678901234567890123456789012345678 chmod_w_bits 022\n",
         nullptr, 0644},
        {"x2345678901234567890123456789012345678901234567890123456789012345678901234567 chmod_w_bits 022\n",
         nullptr, 0644},
        {"x23456789012345678901234567890123456789012345678901234567890 chmod_w_bits 022\n", nullptr, 0666},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.dxsset ? r.dxsset : "(none)");
        // Each round starts from a file without write bits and without a .dxsset, so the resulting
        // mode depends on this row alone.
        touch("f.txt", 0444);
        ::chmod(p("f.txt").c_str(), 0444);
        ::unlink(p(".dxsset").c_str());
        if (r.dxsset)
            std::ofstream(p(".dxsset")) << r.dxsset;
        if (r.env)
            ::setenv("DXS_CHMOD_W_BITS", r.env, 1);
        else
            ::unsetenv("DXS_CHMOD_W_BITS");
        // Attribute 0 clears read-only, which is the step that consults the configured write bits.
        EXPECT_EQ(named(CHMOD, "\\F.TXT", 1, 0).res, SUCCESS);
        EXPECT_EQ(mode_of("f.txt"), r.want);
    }
    // .dxsset is in the file's own directory.
    mkdir("sub");
    // The drive root's .dxsset and the variable are both removed before the request, so the group
    // write bit in 0664 can come from this file alone.
    std::ofstream(p("sub/.dxsset")) << "chmod_w_bits 020\n";
    touch("sub/g.txt", 0444);
    ::unlink(p(".dxsset").c_str());
    ::unsetenv("DXS_CHMOD_W_BITS");
    EXPECT_EQ(named(CHMOD, "\\SUB\\G.TXT", 1, 0).res, SUCCESS);
    EXPECT_EQ(mode_of("sub/g.txt"), 0664u);
}

TEST_P(Status, DxssetThatIsNoRegularFileCountsAsAbsent)
{
    ::setenv("DXS_CHMOD_W_BITS", "002", 1);
    touch("f.txt", 0444);
    // A FIFO with no writer would block an ordinary open for ever.
    ASSERT_EQ(mkfifo(p(".dxsset").c_str(), 0644), 0);
    // 0444 with 0200 and the variable's 002 gives 0646. If the FIFO counted as a present file
    // without a setting, the variable would be ignored and the result would be 0644.
    EXPECT_EQ(named(CHMOD, "\\F.TXT", 1, 0).res, SUCCESS);
    EXPECT_EQ(mode_of("f.txt"), 0646u) << "the environment decides";
    ::unlink(p(".dxsset").c_str());
    // A directory needs its own case because, unlike the FIFO, it opens for reading without
    // blocking and fails later, at the read.
    ASSERT_EQ(::mkdir(p(".dxsset").c_str(), 0755), 0);
    ::chmod(p("f.txt").c_str(), 0444);
    EXPECT_EQ(named(CHMOD, "\\F.TXT", 1, 0).res, SUCCESS);
    EXPECT_EQ(mode_of("f.txt"), 0646u);
    // Starting from 1 shows that the value is set to 0 even when the function returns false.
    unsigned long v = 1;
    EXPECT_FALSE(read_dxsset(root.c_str(), &v));
    EXPECT_EQ(v, 0u);
}

// Checks the arithmetic apart from any real file system, including sizes that no test machine
// would have.
TEST(FsStatusFigures, UnitsHalvingAndCaps)
{
    // The unit counts are in 4096 bytes, rounded down and capped at 0xFFFF: 100000 free blocks of
    // 1024 are 25000 units, and 8 blocks of 65535 are 127. A block size of 0 counts as 512. A
    // block size that does not fit 16 bits is halved until it does, and the block counts double
    // each time: 131072 becomes 32768, so 20 blocks become 80. Block counts stop at 0xFFFFFFFF,
    // and the last rows would overflow 64 bits if they were multiplied without care.
    struct row {
        std::uint64_t block, free, total;
        fs_figures want;
    } rows[] = {
        {1024, 100000, 400000, {25000, 0xFFFF, 400000, 100000, 1024}},
        {4096, 1000, 2000, {1000, 2000, 2000, 1000, 4096}},
        {0, 80, 160, {10, 20, 160, 80, 512}},
        {512, 8, 16, {1, 2, 16, 8, 512}},
        {131072, 10, 20, {320, 640, 80, 40, 32768}},
        {131072, 1, 2, {32, 64, 8, 4, 32768}},
        {1u << 20, 3, 5, {768, 1280, 160, 96, 32768}},
        {65535, 8, 8, {127, 127, 8, 8, 65535}},
        {4096, 3000000000ull, 5000000000ull, {0xFFFF, 0xFFFF, 0xFFFFFFFF, 3000000000u, 4096}},
        {1u << 20, 1ull << 40, 1ull << 62, {0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 32768}},
        {1ull << 40, ~0ull, ~0ull, {0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 32768}},
    };
    for (const row& r : rows) {
        const fs_figures f = fstatus_figures(r.block, r.free, r.total);
        SCOPED_TRACE(std::to_string(r.block) + " " + std::to_string(r.free) + " " + std::to_string(r.total));
        EXPECT_EQ(f.free_units, r.want.free_units);
        EXPECT_EQ(f.total_units, r.want.total_units);
        EXPECT_EQ(f.total_blocks, r.want.total_blocks);
        EXPECT_EQ(f.free_blocks, r.want.free_blocks);
        EXPECT_EQ(f.block_size, r.want.block_size);
    }
}

TEST_P(Status, FsStatusOfTheDriveAndOfAPath)
{
    struct statvfs v;
    ASSERT_EQ(statvfs(root.c_str(), &v), 0);
    // Root is told about all free blocks, while any other user is told about those the file system
    // leaves to ordinary users.
    for (std::uint32_t uid : {0u, 4242u}) {
        SCOPED_TRACE(uid);
        ctx.server_uid = uid;
        dxs_request rq(FS_STATUS);
        const dxs_frame& r = send(rq);
        ASSERT_EQ(r.res, SUCCESS);
        EXPECT_EQ(r.xmitCode, XMIT_NEW);
        ASSERT_EQ(r.t_cnt, 10);
        // Measured again right after the reply, so that the free space compared is as close in
        // time as possible.
        struct statvfs now;
        ASSERT_EQ(statvfs(root.c_str(), &now), 0);
        const fs_figures f = fstatus_figures(now.f_frsize, uid == 0 ? now.f_bfree : now.f_bavail, now.f_blocks);
        std::uint32_t total, free;
        std::uint16_t block;
        // The text is ten packed bytes: total blocks, free blocks, then the block size in two. The
        // unit counts travel in the header instead, total in mode and free in b_cnt. Copying
        // avoids reading through a misaligned pointer.
        std::memcpy(&total, text(), 4);
        std::memcpy(&free, text() + 4, 4);
        std::memcpy(&block, text() + 8, 2);
        EXPECT_EQ(total, f.total_blocks);
        EXPECT_EQ(block, f.block_size);
        EXPECT_EQ(r.mode, f.total_units);
        // Free space may move while the test runs; a few blocks at most.
        EXPECT_NEAR(double(free), double(f.free_blocks), 64.0);
        EXPECT_NEAR(double(r.b_cnt), double(f.free_units), 64.0);
    }
    // With WIN4 a path names the file system; a missing one falls back to
    // the drive root, an empty text (zero first byte) is no text.
    bridge_ver_flags = WIN4;
    mkdir("sub");
    for (const char* path : {"\\SUB", "\\NOTHERE", ""}) {
        dxs_request rq(FS_STATUS);
        rq.str(path);
        EXPECT_EQ(send(rq).res, SUCCESS) << path;
        std::uint32_t total;
        std::memcpy(&total, text(), 4);
        // Just the total is compared, so the free count passed in can be 0. All three paths lead
        // to the same total because the new directory lies on the root's file system.
        EXPECT_EQ(total, fstatus_figures(v.f_frsize, 0, v.f_blocks).total_blocks) << path;
    }
}

TEST_P(Status, CurrentDirectory)
{
    const dxs_frame& w = named(GETWD, "");
    ASSERT_EQ(w.res, SUCCESS);
    EXPECT_EQ(w.t_cnt, 1) << "the root: an empty text";
    EXPECT_EQ(text()[0], 0);
    EXPECT_EQ(w.xmitCode, XMIT_NEW);

    mkdir("Some Dir");
    mkdir("sub");
    touch("sub/file.txt");
    {
        std::ofstream(p("sub/file.txt")) << "123";
    }
    const dxs_frame& c = named(CHDIR, "\\SUB");
    ASSERT_EQ(c.res, SUCCESS);
    // The drive keeps the host path, while the reply carries the DOS form without its leading
    // backslash. The count of 4 is SUB and its zero byte.
    EXPECT_EQ(drive.cwd, p("sub"));
    EXPECT_EQ(c.t_cnt, 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(text()), "SUB");
    EXPECT_EQ(c.f_size, 0u);
    // A relative name now resolves in the new current directory.
    const dxs_frame& s = named(FILE_SIZE, "FILE.TXT", 0, 0, 1);
    EXPECT_EQ(s.res, SUCCESS);
    EXPECT_EQ(s.offset, 3u);
    // If the request fails, the null pointer makes the comparison fail instead of letting text
    // left from an earlier reply pass.
    EXPECT_STREQ(reinterpret_cast<const char*>(named(GETWD, "").res == SUCCESS ? text() : nullptr), "SUB");

    // Long names: the host path's DOS form and the flag word.
    bridge_ver_flags = WIN4;
    // Bit 28 of f_size asks for the long name form, and it is set again in the flag word that
    // comes back.
    const dxs_frame& l = named(CHDIR, "\\Some Dir", 0, 0, 0, 1u << 28);
    ASSERT_EQ(l.res, SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(text()), "Some Dir");
    EXPECT_EQ(l.f_size, 0x34000000u);
    mkdir("Some Dir/v1.2");
    const dxs_frame& d = named(CHDIR, "\\Some Dir\\v1.2", 0, 0, 0, 1u << 28);
    ASSERT_EQ(d.res, SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(text()), "Some Dir\\v1.2");
    // The word differs from the previous one by 0x08000000, the bit that reports the dot.
    EXPECT_EQ(d.f_size, 0x3C000000u) << "a dot in the path";
    // The text has 13 characters and a zero byte. That equals the 14 characters of the requested
    // path, because its leading backslash is not sent back.
    EXPECT_EQ(d.t_cnt, std::string("\\Some Dir\\v1.2").size());
    // GETWD with a mode answers the host path unmapped.
    EXPECT_EQ(named(GETWD, "", 1).res, SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(text()), "Some Dir\\v1.2");
    bridge_ver_flags = 0;
    EXPECT_EQ(named(GETWD, "", 0).res, SUCCESS);
    // With the flags cleared and mode 0 the name is mapped. The test asks just that it differ from
    // the long name and does not fix the short one.
    EXPECT_STRNE(reinterpret_cast<const char*>(text()), "Some Dir\\v1.2") << "8.3 form";

}

// Descriptors of the test: vdesc N is host descriptor fds[N].
struct fake_files {
    static inline int fds[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    static inline bool written[8] = {};
    static inline int lock_error = 0;
    static inline std::vector<int> closed_pids;
    static inline std::vector<long> lock_args;
    // The two failures mean different things to the dispatcher: -2 is an unknown descriptor and
    // answers FILDES_INVALID, -1 is a file that could not be reopened and answers
    // INVALID_FUNCTION. Number 7 is reserved for the second case.
    static int swap_in(int v, unsigned)
    {
        if (v == 7)
            return -1;
        return v >= 0 && v < 8 && fds[v] >= 0 ? fds[v] : -2;
    }
    static bool was_written(int v) { return v >= 0 && v < 8 && written[v]; }
    // Records the arguments before deciding the outcome, so a refused lock can be checked as well.
    // The assignment keeps the latest call alone.
    static int lock_file(int v, int pid, int mode, long offset, long length)
    {
        lock_args = {v, pid, mode, offset, length};
        if (lock_error) {
            rlockErr = lock_error;
            return -1;
        }
        return 0;
    }
    static void close_pid_files(int pid) { closed_pids.push_back(pid); }
    static constexpr dxs_vfile_ops ops{swap_in, was_written, lock_file, close_pid_files, nullptr, nullptr};
};

// No table is installed here, so the descriptor number does not matter and both requests must fail
// cleanly.
TEST_P(Status, DescriptorRequestsWithoutTheCacheAnswerFildesInvalid)
{
    for (std::uint8_t req : {DEVICE_INFO_C, LOCK}) {
        dxs_request rq(req);
        rq.h().fdsc = 5;
        EXPECT_EQ(send(rq).res, FILDES_INVALID) << int(req);
    }
}

TEST_P(Status, DeviceInfoOfFilesAndTerminals)
{
    const int file = ::open(p("f.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(file, 0);
    // A pseudoterminal gives the request a real terminal to recognise, even when the tests run
    // without one.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fake_files::fds[3] = file;
    fake_files::fds[4] = slave;
    fake_files::written[3] = false;
    dxs_set_vfile_ops(&fake_files::ops);
    // The lambda returns a copy of the reply frame, so its fields stay valid after the next
    // request.
    auto info = [&](int v) {
        dxs_request rq(DEVICE_INFO_C);
        rq.h().fdsc = std::uint16_t(v);
        return send(rq);
    };
    EXPECT_EQ(info(3).mode, 0x40) << "never written";
    EXPECT_EQ(reply().xmitCode, XMIT_NEW);
    fake_files::written[3] = true;
    EXPECT_EQ(info(3).mode, 0) << "written";
    EXPECT_EQ(info(4).mode, 0xE0) << "a terminal on another descriptor";
    EXPECT_EQ(info(5).res, FILDES_INVALID);
    EXPECT_EQ(info(7).res, INVALID_FUNCTION) << "the reopen failed";
    // The array is static, so closed descriptors left in it would be handed out to a later test
    // under numbers the system may have reused.
    fake_files::fds[3] = fake_files::fds[4] = -1;
    ::close(file);
    ::close(master);
    ::close(slave);
}

TEST_P(Status, LockResultsFromTheRecordLockLibrary)
{
    const int file = ::open(p("f.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(file, 0);
    fake_files::fds[2] = file;
    dxs_set_vfile_ops(&fake_files::ops);
    // Errors 3 and 33 mean that the range is locked by someone else. The other five mean that the
    // lock could not be recorded, and they share one result.
    struct row {
        int error;  // 0: the lock is granted
        std::uint8_t res;
    } rows[] = {{0, SUCCESS},       {1, SHARING_BUFFER_EXCEEDED},  {17, SHARING_BUFFER_EXCEEDED},
                {24, SHARING_BUFFER_EXCEEDED}, {25, SHARING_BUFFER_EXCEEDED}, {26, SHARING_BUFFER_EXCEEDED},
                {3, LOCK_VIOLATION}, {33, LOCK_VIOLATION}};
    for (const row& r : rows) {
        fake_files::lock_error = r.error;
        dxs_request rq(LOCK);
        rq.h().fdsc = 2;
        rq.h().mode = 1;
        rq.h().pid = 0x33;
        rq.h().offset = 100;
        rq.h().f_size = 20;
        EXPECT_EQ(send(rq).res, r.res) << r.error;
        // The five header fields must arrive unchanged and in this order: descriptor, process,
        // mode, offset and length, the last taken from f_size.
        EXPECT_EQ(fake_files::lock_args, (std::vector<long>{2, 0x33, 1, 100, 20}));
    }
    fake_files::lock_error = 0;
    fake_files::fds[2] = -1;
    ::close(file);
}

TEST_P(Status, ExitEndsTheSearchesAndFilesOfThatProcess)
{
    touch("a.txt");
    touch("b.txt");
    touch("c.txt");
    dxs_set_vfile_ops(&fake_files::ops);
    // The list is static and still holds the processes of an earlier run of this test.
    fake_files::closed_pids.clear();
    ASSERT_EQ(first(SEARCH, "\\*.TXT", 0, 0, 0, 0x21).res, SUCCESS);
    ASSERT_EQ(first(SEARCH, "\\*.TXT", 0, 0, 0, 0x22).res, SUCCESS);
    // Two processes each hold an open search. Ending 0x21 must close its files and its search and
    // leave the one of 0x22, so one context stays live. The mode of the request becomes the exit
    // code.
    dxs_request rq(EXIT);
    rq.h().pid = 0x21;
    rq.h().mode = 4;
    EXPECT_EQ(send(rq).res, SUCCESS);
    EXPECT_EQ(fake_files::closed_pids, std::vector<int>{0x21});
    EXPECT_EQ(dir_live_contexts(), 1);
    EXPECT_EQ(svc.exit_code, 4);
}

// Runs each parameterised test above once per host code set; without it none of them would run.
// The arithmetic test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(HostCodeSets, Status, NAMES_PARAMS);

} // namespace
