// The virtual descriptor cache over real files and the real lock tables:
// swapping under a low descriptor limit, FCB entries, sharing before
// truncation, renames and deletes, and DOS times.
#include "fileserver/vfile.h"

#include "fileserver/fileserver.h"
#include "fileserver/rlock/tests/rl_fixture.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>

using namespace rltest;

namespace {

// A file that cannot be opened also gives an empty string, so a comparison with "" does not prove
// that the file exists.
std::string slurp(const std::string& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Cache : public RlockTest {
protected:
    std::vector<std::string> lines;
    // The log service is a plain function pointer, so its lambda can capture nothing and reaches
    // the running fixture through this pointer.
    static Cache* self;
    void SetUp() override
    {
        RlockTest::SetUp();
        ASSERT_EQ(rlockAttach(), 0);
        self = this;
        vf_svc.log = [](const char* l) { self->lines.push_back(l); };
        vfCacheSize = 16;
        // Zero makes vf_init derive the limit from RLIMIT_NOFILE. Without this reset a 5 set by
        // another test would stay in force, because vf_init lowers a positive value but never
        // raises it.
        maxUDesc = 0;
        VFFCB = 5;
        ASSERT_EQ(vf_init(), 0);
        EXPECT_EQ(desc_used, 3);  // the presets
    }
    void TearDown() override
    {
        // Entries are closed while the lock tables still exist, since close_file removes its
        // registration there. The log service is then replaced because the old one would reach a
        // fixture about to be destroyed.
        close_all();
        vf_svc.log = [](const char*) {};
        RlockTest::TearDown();
    }
    std::string file_with(const std::string& name, const std::string& text)
    {
        const std::string p = make_file(name, 0);
        // The temporary stream is flushed and closed at the end of this statement, so the text is
        // in the file before any open_file call.
        std::ofstream(p) << text;
        return p;
    }
    // Reads one byte at the kernel's file position, which swap_in has restored if the entry was
    // out. The kept offset is moved along with it, to the same value that swap_out would store.
    char read_at(int v)
    {
        const int fd = swap_in(v, 0);
        EXPECT_GE(fd, 0);
        char c = 0;
        EXPECT_EQ(read(fd, &c, 1), 1);
        vfile_table[v].offset++;
        return c;
    }
};
Cache* Cache::self = nullptr;

TEST_F(Cache, PresetsAreTheTerminal)
{
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(vfile_table[d].flags & 0x8244, 0x8244) << d;
        EXPECT_STREQ(vfile_table[d].path, "/dev/tty");
        EXPECT_EQ(vfile_table[d].pid, 0xFFFF);
        // The refusals differ: close_file answers -2 for a preset and swap_out answers -1. Either
        // way descriptors 0 to 2 stay open.
        EXPECT_EQ(close_file(d, 0), -2);
        EXPECT_EQ(swap_out(d), -1);
    }
}

TEST_F(Cache, TableSizeAndFcbCountFromTheSettings)
{
    // vf_init frees the old table without closing its descriptors, so a second call has to come
    // after close_all.
    close_all();
    vfCacheSize = 70000;  // the DOS side's descriptor numbers have 16 bits
    setenv("VFFCB", "2", 1);
    ASSERT_EQ(vf_init(), 0);
    unsetenv("VFFCB");
    EXPECT_EQ(vf_table_size(), 65535);
    EXPECT_EQ(VFFCB, 2);
    setenv("VFFCB", "0", 1);  // zero keeps the count
    ASSERT_EQ(vf_init(), 0);
    unsetenv("VFFCB");
    EXPECT_EQ(VFFCB, 2);
}

TEST_F(Cache, SwappingKeepsOffsetsAndLockedEntriesStay)
{
    // With three presets and two files the limit is reached, so opening or swapping in a third
    // file must push another one out.
    maxUDesc = 5;  // the three presets and two files
    const std::string a = file_with("a", "abcdef"), b = file_with("b", "ghijkl"), c = file_with("c", "mnopqr");
    const int va = open_file(a.c_str(), 2, 4, 1, 0, 0);
    const int vb = open_file(b.c_str(), 2, 4, 1, 0, 0);
    ASSERT_GE(va, 0);
    ASSERT_GE(vb, 0);
    EXPECT_EQ(read_at(va), 'a');
    EXPECT_EQ(read_at(va), 'b');
    EXPECT_EQ(read_at(vb), 'g');
    ASSERT_EQ(coLockrec(vb, 1, 0, 2), 0);  // b holds a lock: never swapped out
    // The clock behind last_use counts whole seconds, so opens in one test usually tie. The order
    // is set by hand, and b is made even older than a to show that its lock alone keeps it in.
    vfile_table[va].last_use = 1;          // a is the least recently used
    vfile_table[vb].last_use = 0;
    const int vc = open_file(c.c_str(), 2, 4, 1, 0, 0);
    ASSERT_GE(vc, 0);
    EXPECT_TRUE(vfile_table[va].flags & VF_SWAPPED);
    EXPECT_FALSE(vfile_table[vb].flags & VF_SWAPPED);
    EXPECT_EQ(desc_used, 5);
    EXPECT_EQ(read_at(vc), 'm');
    // Two bytes were read from a before it left, so it returns at offset 2 and yields 'c'. b is
    // locked and the presets are exempt, which leaves c as the only entry that can go.
    EXPECT_EQ(read_at(va), 'c');  // swapped in where it was, c swapped out
    EXPECT_TRUE(vfile_table[vc].flags & VF_SWAPPED);
    EXPECT_EQ(read_at(vc), 'n');
    EXPECT_EQ(coUnlockrec(vb, 1, 0, 2), 0);
    EXPECT_EQ(vfile_table[vb].locks, 0u);
    // Nothing can be swapped: every other entry holds a lock.
    ASSERT_EQ(coLockrec(vb, 1, 0, 2), 0);
    ASSERT_EQ(coLockrec(vc, 1, 0, 2), 0);
    // By now a is swapped out, while b and c are open and locked. Making room fails before the
    // host open is tried, hence -4 and not -5.
    EXPECT_EQ(open_file(a.c_str(), 0, 4, 1, 0, 0), -4);
    EXPECT_EQ(close_file(vb, 0), vb);
    EXPECT_EQ(close_file(vc, 0), vc);
    // a is already swapped out, so closing it frees no host descriptor: desc_used falls from 5 to
    // 3 through b and c alone.
    EXPECT_EQ(close_file(va, vfile_table[va].inode + 0x10000), va);  // only the low 16 bits count
    EXPECT_EQ(desc_used, 3);
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Cache, UnderARealDescriptorLimit)
{
    // A child process takes the lowered limit, so the test runner keeps its own. Each failing step
    // returns a different number, which then shows up as the status.
    const int st = run_child([&] {
        fresh_library(low);
        if (rlockAttach() != 0)
            return 1;
        // The soft limit of 24 less the 6 that vf_init leaves free gives 18, so the requested 1000
        // must come down to that.
        rlimit rl{24, 24};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 2;
        vfCacheSize = 64;
        maxUDesc = 1000;
        if (vf_init() != 0 || maxUDesc != 18)
            return 3;
        std::vector<int> v;
        // The presets leave 15 of the 18 descriptors for files, so after 40 opens 25 entries are
        // swapped out. The second loop then has to bring each back at position 2.
        for (int i = 0; i < 40; ++i) {
            const std::string p = dir + "/many" + std::to_string(i);
            const int d = open_file(p.c_str(), 2 | VF_O_CREAT, 4, 1, 0, 0);
            if (d < 0)
                return 10;
            if (write(swap_in(d, 0), "xy", 2) != 2)
                return 11;
            vfile_table[d].offset = 2;
            v.push_back(d);
        }
        for (int d : v) {
            const int fd = swap_in(d, 0);
            if (fd < 0 || lseek(fd, 0, SEEK_CUR) != 2)
                return 12;
        }
        if (desc_used > maxUDesc)
            return 13;
        close_all();
        return desc_used == 3 ? 0 : 14;
    });
    EXPECT_EQ(st, 0);
}

TEST_F(Cache, FcbEntriesAreKeptAndReused)
{
    const std::string f = file_with("fcb", "x");
    std::vector<int> v;
    for (int i = 0; i < 6; ++i) {
        const std::string p = make_file("f" + std::to_string(i));
        v.push_back(open_file(p.c_str(), 0, 0, 1, VF_REQ_FCB, 0));
        ASSERT_GE(v.back(), 0);
    }
    // VFFCB is 5 and the count is compared before it is raised, so the entries that find 0 to 4
    // are kept and the sixth, which finds 5, is only ephemeral.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(vfile_table[v[i]].flags & (VF_EPHEM | VF_FCB_KEPT), VF_EPHEM | VF_FCB_KEPT) << i;
    EXPECT_EQ(vfile_table[v[5]].flags & (VF_EPHEM | VF_FCB_KEPT), VF_EPHEM);
    const std::string p0 = dir + "/f0";
    EXPECT_EQ(open_file(p0.c_str(), 0, 0, 1, VF_REQ_FCB, 0), v[0]);      // same path, pid, inode
    EXPECT_NE(open_file(p0.c_str(), 0, 0, 2, VF_REQ_FCB, 0), v[0]);      // another pid
    EXPECT_EQ(vfile_table[v[0]].flags & VF_ACCESS, 2);                    // writable: read-write
    // The table full: the least recently used ephemeral entry makes room.
    std::vector<int> more;
    // Ten of the 16 slots are taken: three presets, six entries for pid 1 and one for pid 2. Six
    // more opens fit, two others displace the entries that are ephemeral but not kept, and the
    // next gets -4.
    for (int i = 0; vf_table_size() > 0 && i < 16; ++i) {
        const std::string p = make_file("g" + std::to_string(i));
        const int d = open_file(p.c_str(), 0, 4, 3, 0, 0);
        if (d < 0) {
            EXPECT_EQ(d, -4);
            break;
        }
        more.push_back(d);
    }
    EXPECT_FALSE(more.empty());
    // The slot may already belong to another file, so the check is that it no longer holds f5 for
    // pid 1, not that it is free.
    EXPECT_FALSE(vfile_table[v[5]].flags & VF_USED && vfile_table[v[5]].fcb && vfile_table[v[5]].pid == 1 &&
                 std::string(vfile_table[v[5]].path) == dir + "/f5");
}

TEST_F(Cache, LockEventsMoveOnlyFcbEntries)
{
    const std::string f = make_file("l"), g = make_file("m");
    const int fcb = open_file(f.c_str(), 2, 0, 1, VF_REQ_FCB, 0);
    const int plain = open_file(g.c_str(), 2, 4, 1, 0, 0);
    ASSERT_GE(fcb, 0);
    ASSERT_GE(plain, 0);
    // FCB opens lock no ranges (sharing mode 0 is not 7, so they may).
    ASSERT_EQ(coLockrec(fcb, 1, 0, 1), 0);
    // coLockrec does not touch this flag itself. The lock tables call vf_lock_state through the
    // hook set in vf_init, so this also proves that the hook is connected.
    EXPECT_FALSE(vfile_table[fcb].flags & VF_EPHEM);
    ASSERT_EQ(coUnlockrec(fcb, 1, 0, 1), 0);
    EXPECT_TRUE(vfile_table[fcb].flags & VF_EPHEM);
    ASSERT_EQ(coLockrec(plain, 1, 0, 1), 0);
    ASSERT_EQ(coUnlockrec(plain, 1, 0, 1), 0);
    EXPECT_FALSE(vfile_table[plain].flags & VF_EPHEM);
    EXPECT_EQ(lock_file(plain, 1, 2, 0, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // The table has 16 entries, so 99 is out of range and is refused before the lock tables are
    // asked.
    EXPECT_EQ(lock_file(99, 1, 0, 0, 1), -1);
}

TEST_F(Cache, TruncatingOpenRefusedByAnotherProcessLeavesTheFileWhole)
{
    const std::string f = file_with("keep", "precious");
    event_pipe ready, done;
    const pid_t p = spawn([&] {
        fresh_library(low);
        if (rlockAttach() != 0)
            return 1;
        test_open o(f, 0, 2, std::uint32_t(getpid()), 1);  // read, deny write
        if (!o.ok())
            return 2;
        ready.signal();
        done.wait();
        o.close_it();
        return 0;
    });
    // The parent waits until the child's deny-write open is registered. Without this its own open
    // could come first and succeed.
    ASSERT_EQ(ready.wait_from(p), 'x');
    // The host open itself goes through, because open_file leaves O_TRUNC out of it. The refusal
    // comes from add_file, so ftruncate is never reached and the text survives.
    EXPECT_EQ(open_file(f.c_str(), 1 | VF_O_TRUNC, 4, 1, 0, 0), -32);
    EXPECT_EQ(errno, RLERR_INUSE);
    EXPECT_EQ(slurp(f), "precious");
    // The refused open must give its host descriptor back, leaving the presets alone in the count.
    EXPECT_EQ(desc_used, 3);
    EXPECT_EQ(create_file(f.c_str(), 0, 1, false, 0, 0), -32);
    EXPECT_EQ(slurp(f), "precious");
    done.signal();
    EXPECT_EQ(wait_status(p), 0);
    const int v = open_file(f.c_str(), 1 | VF_O_TRUNC, 4, 1, 0, 0);
    ASSERT_GE(v, 0);
    EXPECT_EQ(slurp(f), "");
}

TEST_F(Cache, TruncationKeepsTheProcesssHostLocks)
{
    const std::string f = file_with("t", "0123456789");
    // add_file copies this answer into the entry, so it has to be set before the opens. The
    // service table is global, which is why the last line puts 0 back.
    vf_svc.drive_unixlocks = [] { return 1; };
    const int a = open_file(f.c_str(), 2, 4, 1, 0, 0);
    ASSERT_GE(a, 0);
    ASSERT_EQ(coLockrec(a, 1, 0, 4), 0);
    const int b = open_file(f.c_str(), 2 | VF_O_TRUNC, 4, 2, 0, 0);
    ASSERT_GE(b, 0);
    // Opening, truncating and later closing b must not release the range that a locked in the same
    // file. Only closing a may do that.
    EXPECT_EQ(probe_lock(f, 0, 1), SEES_WRITE);
    EXPECT_EQ(close_file(b, 0), b);
    EXPECT_EQ(probe_lock(f, 0, 1), SEES_WRITE);
    EXPECT_EQ(close_file(a, 0), a);
    EXPECT_EQ(probe_lock(f, 0, 0), SEES_NONE);
    vf_svc.drive_unixlocks = [] { return 0; };
}

TEST_F(Cache, RenamesAndDeletesOfCachedPaths)
{
    const std::string f = file_with("old", "z");
    const int v = open_file((dir + "/./old").c_str(), 0, 4, 1, 0, 0);
    ASSERT_GE(v, 0);
    EXPECT_EQ(std::string(vfile_table[v].path), f);
    // While an entry is open its path is not used. Swapping it out first makes the next swap_in
    // depend on the name that changename stored.
    ASSERT_EQ(swap_out(v), 0);
    ASSERT_EQ(rename(f.c_str(), (dir + "/new").c_str()), 0);
    changename((dir + "//old").c_str(), (dir + "/new").c_str());
    EXPECT_EQ(std::string(vfile_table[v].path), dir + "/new");
    EXPECT_GE(swap_in(v, 0), 0);
    ASSERT_EQ(swap_out(v), 0);
    del_fname((dir + "/new").c_str());
    // del_fname overwrites the leading slash, so the reopen fails. The entry itself stays in use
    // until close_file frees it.
    EXPECT_EQ(static_cast<unsigned char>(vfile_table[v].path[0]), 0xFF);
    EXPECT_LT(swap_in(v, 0), 0);
    EXPECT_EQ(close_file(v, 0), v);
}

TEST_F(Cache, ReadOnlyByNowIsSwappedInWithItsModeRestored)
{
    const int st = run_child([&] {
        const std::string sub = dir + "/user";
        chmod(dir.c_str(), 0755);
        mkdir(sub.c_str(), 0755);
        const std::string f = sub + "/ro";
        close(open(f.c_str(), O_RDWR | O_CREAT, 0644));
        // Root passes permission checks whatever the mode, so the case only works as an ordinary
        // user. 77 tells the parent to skip where the switch is not possible.
        if (chown(sub.c_str(), 65534, 65534) != 0 || chown(f.c_str(), 65534, 65534) != 0)
            return 77;
        fresh_library(low);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 77;
        rlockPrivateInit(0);
        rlSetDriveMode(1);
        vfCacheSize = 8;
        vf_init();
        const int v = open_file(f.c_str(), 2, 4, 1, 0, 0);
        if (v < 0 || swap_out(v) != 0)
            return 1;
        // The first read-write reopen now fails. swap_in must add owner write, reopen, and put
        // back 0444, which is the mode checked below.
        chmod(f.c_str(), 0444);
        if (swap_in(v, 0) < 0)
            return 2;
        struct stat s{};
        stat(f.c_str(), &s);
        close_all();
        return (s.st_mode & 0777) == 0444 ? 0 : 3;
    });
    if (st == 77)
        GTEST_SKIP() << "needs to switch to another user";
    EXPECT_EQ(st, 0);
}

TEST_F(Cache, NoRegistrationEntriesAndSessionEnd)
{
    const std::string pipe_file = dir + "/pipe";
    const int v = create_file(pipe_file.c_str(), 0, 1, true, 0, 0);
    ASSERT_GE(v, 0);
    EXPECT_EQ(vfile_table[v].flags & (VF_NOREG | VF_NOLOCK), VF_NOREG | VF_NOLOCK);
    EXPECT_EQ(vfile_table[v].lockh, -1);
    // With no descriptor the entry starts swapped out and adds nothing to desc_used. As it is
    // unregistered, delete_file accepts it.
    const int auto_bat = add_file(-1, (dir + "/AUTOEXEC.BAT").c_str(), 0, -1, nullptr, 1, VF_ADD_NOREG);
    ASSERT_GE(auto_bat, 0);
    EXPECT_EQ(delete_file(auto_bat), auto_bat);
    EXPECT_FALSE(vfile_table[auto_bat].flags & VF_USED);
    const int tmp = create_file((dir + "/tmp").c_str(), 0, 1, false, 0, VF_KIND_TEMP);
    ASSERT_GE(tmp, 0);
    // The pipe file goes because it is unregistered and the other because it was created as
    // temporary. Both names must be gone from the directory, not just from the table.
    vf_exit_close();
    EXPECT_NE(access(pipe_file.c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/tmp").c_str(), F_OK), 0);
    EXPECT_EQ(desc_used, 3);
}

TEST(DosTime, ConversionUnderAFixedZoneWithDaylightSaving)
{
    const char* old = std::getenv("TZ");
    // A copy is needed because setenv may overwrite or release the text that getenv returned.
    const std::string saved = old ? old : "";
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    struct {
        // A date holds the years since 1980 from bit 9, the month from bit 5 and the day below. A
        // time holds the hour from bit 11, the minute from bit 5 and half the seconds, so 10
        // stands for 20 seconds.
        std::uint16_t date, time;
        const char* local;
    } cases[] = {
        {0x0021, 0, "1980-01-01 00:00:00"},
        {std::uint16_t((44 << 9) | (7 << 5) | 4), std::uint16_t((12 << 11) | (30 << 5) | 10), "2024-07-04 12:30:20"},
        {std::uint16_t((44 << 9) | (2 << 5) | 29), std::uint16_t(23 << 11), "2024-02-29 23:00:00"},
        {std::uint16_t((20 << 9) | (12 << 5) | 31), std::uint16_t((23 << 11) | (59 << 5) | 29), "2000-12-31 23:59:58"},
    };
    for (const auto& c : cases) {
        const std::time_t t = DosToUnixTime(c.date, c.time);
        struct tm lt{};
        localtime_r(&t, &lt);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
        EXPECT_STREQ(buf, c.local);
    }
    // From 1970 to 1980 there are ten years of 365 days and two leap days, 3652 in all. Local
    // midnight in this zone is five hours later in UTC.
    EXPECT_EQ(DosToUnixTime(0x0021, 0), std::time_t(3652) * 86400 + 5 * 3600);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Cache, TimeDateGetsAndSetsTheModificationTime)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    const std::string f = file_with("td", "x");
    const int v = open_file(f.c_str(), 0, 4, 1, 0, 0);
    time_date_reply r{};
    const std::uint16_t date = std::uint16_t((30 << 9) | (6 << 5) | 15), time = std::uint16_t((8 << 11) | (4 << 5) | 3);
    // The time comes before the date here, the reverse of DosToUnixTime. The values stand for
    // 2010-06-15 08:04:06, an even second, so nothing is lost on the way back.
    dxs_time_date(v, 1, time, date, &r);
    EXPECT_EQ(r.result, 0);
    dxs_time_date(v, 0, 0, 0, &r);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.date, date);
    EXPECT_EQ(r.time, time);
    dxs_time_date(99, 0, 0, 0, &r);
    EXPECT_EQ(r.result, 1);
    unsetenv("TZ");
    tzset();
}

} // namespace
