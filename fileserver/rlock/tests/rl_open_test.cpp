// Opens and share modes: the deny table between sessions and within one,
// the delete check, header life, the purge of dead sessions and the debug log.
#include "rl_fixture.h"

#include <csignal>
#include <fstream>
#include <sstream>

using namespace rltest;

namespace {

// Both session ids belong to running processes. Opens under a dead id would be purged when they
// refuse someone, and the expected refusals would not come.
class Opens : public RlockTest {
protected:
    std::uint32_t self = std::uint32_t(getpid());
    std::uint32_t other = std::uint32_t(getppid());  // another live session
    void SetUp() override
    {
        RlockTest::SetUp();
        ASSERT_EQ(rlockAttach(), 0);
    }
};

// The indexes that occur: access 1..3 with deny 0..4.
struct mode {
    int access, share;  // DOS access 0..2 and sharing mode 0..4
};
// The access is in the low two bits and the deny value above them: read with deny write is 0 + 2 *
// 4 = 8, and compatibility read-write is 2 + 4 * 4 = 18. The first number of a pair is the open
// already held, the second the new one.
int index_of(const mode& m)
{
    static const int deny_of_share[5] = {4, 3, 2, 1, 0};
    return m.access | (deny_of_share[m.share] << 2);
}
// Fifteen modes, so the tests that pair them go through 225 cells.
std::vector<mode> all_modes()
{
    std::vector<mode> v;
    for (int share = 0; share <= 4; ++share)
        for (int access = 0; access <= 2; ++access)
            v.push_back({access, share});
    return v;
}

TEST_F(Opens, NamedCasesOfTheDenyTable)
{
    const std::string f = make_file("f");
    // Two pids have the same bits 8-15 when they differ in the last byte alone: 0x100 and 0x1FF
    // both give 1, 0x200 gives 2.
    struct {
        mode first, second;
        bool same_session;
        std::uint32_t pid1, pid2;
        bool allowed;
    } cases[] = {
        {{0, 2}, {0, 4}, false, 1, 1, true},        // read/deny write, then read/deny none (8, 0)
        {{0, 2}, {1, 4}, false, 1, 1, false},       // ... write/deny none (8, 1)
        {{2, 0}, {2, 0}, true, 0x100, 0x1FF, true},  // compatibility read-write twice, same pid bits (18, 18)
        {{2, 0}, {2, 0}, true, 0x100, 0x200, false}, // other pid bits 8-15
        {{2, 0}, {2, 0}, false, 0x100, 0x100, false},  // two sessions
        {{0, 0}, {1, 0}, true, 0x300, 0x3AA, true},    // (16, 17) same session and bits
        {{0, 0}, {1, 0}, false, 0x300, 0x300, false},  // (16, 17) across sessions
        {{0, 0}, {0, 0}, false, 1, 2, true},           // (16, 16) is 0: any session
        {{0, 4}, {1, 4}, false, 1, 2, true},           // deny none reader and writer
        {{0, 1}, {0, 4}, true, 1, 1, false},           // deny read and write refuses everyone
        {{1, 3}, {1, 3}, false, 1, 1, true},           // write/deny read twice (5, 5)
        {{1, 3}, {0, 3}, false, 1, 1, false},          // (5, 4)
    };
    for (const auto& c : cases) {
        test_open a(f, c.first.access, c.first.share, self, c.pid1);
        ASSERT_TRUE(a.ok());
        test_open b(f, c.second.access, c.second.share, c.same_session ? self : other, c.pid2);
        EXPECT_EQ(b.ok(), c.allowed) << index_of(c.first) << "," << index_of(c.second);
        if (!b.ok()) {
            EXPECT_EQ(b.err, RLERR_INUSE);
        }
        b.close_it();
        a.close_it();
        // Checked after each case, so that damage is reported next to the pair that caused it.
        EXPECT_EQ(check_tables(), "");
    }
}

// Every cell of the table, applied between two sessions, within one session
// with equal pid bits 8-15, and within one with other bits.
TEST_F(Opens, EveryCellOfTheDenyTable)
{
    const std::string f = make_file("f");
    int refused_cells = 0;
    for (const mode& e : all_modes()) {
        for (const mode& n : all_modes()) {
            // The expected results come from the table itself, so this test shows how a cell is
            // applied, not that its value is right; the named cases and the sharing rules cover
            // the values.
            const int cell = rl::RlDenyTable[index_of(e)][index_of(n)];
            refused_cells += cell == 1;
            // The first open has pid 0x101. A 0 allows all three runs and a 1 refuses them; any
            // other value allows just the second, with the same session and equal bits 8-15. The
            // first run has equal bits too, but another session.
            struct {
                std::uint32_t session, pid;
                bool allowed;
            } runs[] = {
                {other, 0x100, cell == 0},
                {self, 0x1FE, cell != 1},
                {self, 0x200, cell == 0},
            };
            for (const auto& r : runs) {
                test_open a(f, e.access, e.share, self, 0x101);
                ASSERT_TRUE(a.ok());
                test_open b(f, n.access, n.share, r.session, r.pid);
                EXPECT_EQ(b.ok(), r.allowed) << "row " << index_of(e) << " column " << index_of(n);
                b.close_it();
                a.close_it();
            }
        }
    }
    // Fails for a table without a single refusal, which would otherwise agree with itself in the
    // loops above.
    EXPECT_GT(refused_cells, 0);
    EXPECT_EQ(check_tables(), "");
}

// Properties of the table that follow from the sharing modes themselves.
TEST_F(Opens, DenyTableFollowsTheSharingRules)
{
    // Rows are the open already held and columns the new one. The two deny write rules are tested
    // on the row side alone.
    for (const mode& e : all_modes()) {
        for (const mode& n : all_modes()) {
            const int cell = rl::RlDenyTable[index_of(e)][index_of(n)];
            if (e.share == 1 || n.share == 1) {  // deny read and write
                EXPECT_EQ(cell, 1) << index_of(e) << "," << index_of(n);
            }
            if (e.share == 4 && n.share == 4) {  // deny none both
                EXPECT_EQ(cell, 0);
            }
            if (e.share == 2 && n.share == 4 && n.access == 0) {  // a reader next to deny write
                EXPECT_EQ(cell, 0);
            }
            if (e.share == 2 && n.access != 0) {  // deny write refuses every writer
                EXPECT_EQ(cell, 1);
            }
        }
    }
}

TEST_F(Opens, AcrossRealProcesses)
{
    const std::string f = make_file("x");
    test_open a(f, 0, 2, self, 1);  // read/deny write
    ASSERT_TRUE(a.ok());
    // Gives 0 when the open is granted and the library's error otherwise; 10 means that the child
    // could not attach.
    auto try_open = [&](int access, int share) {
        return run_child([&] {
            fresh_library(low);
            if (rlockAttach() != 0)
                return 10;
            test_open b(f, access, share, std::uint32_t(getpid()), 1);
            return b.ok() ? 0 : b.err;
        });
    };
    EXPECT_EQ(try_open(0, 4), 0);
    EXPECT_EQ(try_open(1, 4), RLERR_INUSE);
    EXPECT_EQ(try_open(2, 0), RLERR_INUSE);
    a.close_it();
    // The same request that was refused above, so the close of a is what made the difference.
    EXPECT_EQ(try_open(1, 4), 0);
}

TEST_F(Opens, DeleteCheckIgnoresOnlyTheCallersOwnCompatibilityOpens)
{
    const std::string f = make_file("d");
    test_open compat(f, 2, 0, self, 7);
    ASSERT_TRUE(compat.ok());
    // Would be refused by its share mode, but the flag makes the check pass over compatibility
    // opens with the same session and pid. The three opens after it each change one of these
    // conditions and are refused.
    test_open check(f, 0, 1, self, 7, false, 1);  // deny read and write, flag bit 0
    EXPECT_TRUE(check.ok());
    check.close_it();
    test_open plain(f, 0, 1, self, 7);
    EXPECT_FALSE(plain.ok());
    // Pids 7 and 8 agree in bits 8-15, so the check compares more of the pid than the deny table's
    // rule does.
    test_open other_pid(f, 0, 1, self, 8, false, 1);
    EXPECT_FALSE(other_pid.ok());
    test_open other_session(f, 0, 1, other, 7, false, 1);
    EXPECT_FALSE(other_session.ok());
    compat.close_it();
}

TEST_F(Opens, ModesAndAccessOfTheOpenByte)
{
    const std::string f = make_file("m");
    const int fd = open(f.c_str(), O_RDWR);
    // The sharing mode is in the upper four bits and the access in the lower: 0x50 and 0x60 have
    // no valid sharing mode, 0x03 and 0x0F no valid access.
    for (int mode_byte : {0x50, 0x60, 0x03, 0x0F}) {
        rlockErr = 0;
        EXPECT_EQ(addOpen(fd, nullptr, self, 1, nullptr, mode_byte, 0, f.c_str(), false), RL_FAIL) << mode_byte;
        EXPECT_EQ(rlockErr, RLERR_PARAM);
    }
    EXPECT_EQ(addOpen(fd, nullptr, self, 1, nullptr, 0x40, 0, nullptr, false), RL_FAIL);
    EXPECT_EQ(addOpen(-1, nullptr, self, 1, nullptr, 0x40, 0, f.c_str(), false), RL_FAIL);
    // Mode 7: compatibility with the access given in access_io.
    int acc = 1;
    // The upper four bits are 7, so the access comes from acc: 1 is write, stored in the open as
    // 2, one more than the DOS value. The deny value of 4 is that of compatibility mode.
    const int h = addOpen(fd, nullptr, self, 1, &acc, 0x70, 0, f.c_str(), false);
    ASSERT_NE(h, RL_FAIL);
    EXPECT_EQ(acc, 1);
    // The record functions look in the tables that current points to, so it is set before they are
    // used.
    rl::current = &rl::_rlockShmShar;
    EXPECT_EQ(rl::ofp(std::uint32_t(h) & 0xFFFF)[rl::OF_ACC], 2);
    EXPECT_EQ(rl::ofp(std::uint32_t(h) & 0xFFFF)[rl::OF_DENY], 4);
    EXPECT_EQ(rmvOpen(h, false), 0);
    EXPECT_EQ(rmvOpen(h, false), RL_FAIL);  // already removed
    close(fd);
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Opens, LastCloseFreesTheHeaderAndTablesRunOut)
{
    // The tables from SetUp have their sizes already, so they are removed and the counts set
    // before the next attach makes new ones.
    fresh_library(low);
    remove_ipc(low);
    set_cfg(RL_CFG_OPEN_COUNT, 3);
    set_cfg(RL_CFG_HDR_COUNT, 2);
    set_cfg(RL_CFG_HASH_COUNT, 1);
    ASSERT_EQ(rlockAttach(), 0);
    const std::string f1 = make_file("1"), f2 = make_file("2"), f3 = make_file("3");
    test_open a(f1, 0, 4, self, 1), b(f2, 0, 4, self, 1);
    ASSERT_TRUE(a.ok() && b.ok());
    // One open record is still free here, but both headers are in use and f3 needs one of its own.
    test_open c(f3, 0, 4, self, 1);
    EXPECT_EQ(c.err, RLERR_NO_HDRS);
    // Shares the header of f1 and takes the third and last open record, so the next open fails for
    // want of a record instead.
    test_open d(f1, 0, 4, self, 1);
    ASSERT_TRUE(d.ok());
    test_open e(f1, 0, 4, self, 1);
    EXPECT_EQ(e.err, RLERR_NO_OPENS);
    EXPECT_EQ(check_tables(), "");
    a.close_it();
    // After the close of a the header still served d, so it is this second close that frees it for
    // f3.
    d.close_it();  // f1's header is free again
    test_open g(f3, 0, 4, self, 1);
    ASSERT_TRUE(g.ok());
    // One bucket: f3's new header follows f2's at the end of the chain.
    EXPECT_EQ(rl::ld32(rl::current->hash), std::uint32_t(rl::get(rl::ofp(b.handle & 0xFFFF), rl::OF_FHDR)));
    EXPECT_EQ(check_tables(), "");
    g.close_it();
    b.close_it();
    EXPECT_EQ(rl::ld32(rl::current->hash), rl::NONE);
}

TEST_F(Opens, PurgeRemovesASessionsOpensLocksAndHeaders)
{
    const std::string f1 = make_file("1"), f2 = make_file("2");
    test_open a(f1, 2, 4, other, 1), b(f1, 0, 4, other, 2), c(f2, 2, 1, other, 1);
    test_open mine(f1, 0, 4, self, 1);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && mine.ok());
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    ASSERT_EQ(addLock(mine.handle, 1, 20, 10, false), 0);
    // The result counts the opens removed: a, b and c, across two files.
    EXPECT_EQ(_rlCleanupShm(other), 3);
    EXPECT_EQ(check_tables(), "");
    // Asks for the deny mode c held on f2, which would be refused if any of c were left.
    test_open again(f2, 2, 1, self, 1);
    EXPECT_TRUE(again.ok());
    again.close_it();
    // The lock of the live session on the same file must have survived the purge next to it.
    EXPECT_EQ(rmvLock(mine.handle, 1, 20, 10, false), 0);
    mine.close_it();
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Opens, KilledServerStopsRefusingAndItsHostLocksGo)
{
    const std::string f = make_file("k"), g = make_file("l");
    event_pipe ready;
    const pid_t p = spawn([&] {
        fresh_library(low);
        if (rlockAttach() != 0)
            return 1;
        test_open a(f, 2, 2, std::uint32_t(getpid()), 1, true);  // deny write: whole-file host lock
        test_open b(g, 2, 4, std::uint32_t(getpid()), 1, true);
        if (!a.ok() || !b.ok())
            return 2;
        if (addLock(b.handle, 1, 0, 100, true) != 0)
            return 3;
        ready.signal();
        // Holds the opens and locks until the kill, so the child gets no chance to close anything.
        pause();
        return 0;
    });
    ASSERT_EQ(ready.wait_from(p), 'x');
    EXPECT_EQ(probe_lock(f, 0, 0), SEES_WRITE);
    EXPECT_EQ(probe_lock(g, 50, 1), SEES_WRITE);
    EXPECT_EQ(probe_lock(g, 100, 1), SEES_NONE);
    test_open refused(f, 0, 1, self, 1);
    EXPECT_FALSE(refused.ok());
    kill(p, SIGKILL);
    // A death by signal is reported as 128 plus its number, 137 for SIGKILL.
    EXPECT_EQ(wait_status(p), 128 + SIGKILL);
    // Probed before the next open, so the host locks must go with the killed server and not
    // through a purge of its table entries.
    EXPECT_EQ(probe_lock(f, 0, 0), SEES_NONE);
    EXPECT_EQ(probe_lock(g, 0, 0), SEES_NONE);
    // The same request as before the kill: the entries of the dead session must no longer refuse
    // it.
    test_open now(f, 0, 1, self, 1);
    EXPECT_TRUE(now.ok()) << now.err;
    now.close_it();
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Opens, AttachPurgesSessionsThatAreGone)
{
    const std::string f = make_file("g");
    const pid_t gone = spawn([] { return 0; });
    wait_status(gone);
    test_open a(f, 2, 1, std::uint32_t(gone), 1);
    ASSERT_TRUE(a.ok());
    // The tables are not removed this time, so the second attach finds the dead session's open
    // still in them.
    fresh_library(low);
    ASSERT_EQ(rlockAttach(), 0);
    EXPECT_EQ(check_tables(), "");
    std::uint32_t used = 0;
    // A free open record has no header, so this counts the records in use.
    for (std::uint32_t i = 0; i < rl::current->O; ++i)
        used += rl::get(rl::ofp(i), rl::OF_FHDR) != rl::NONE;
    EXPECT_EQ(used, 0u);
    // The purge has already removed the open from the tables, and just the descriptor is left to
    // close.
    close(a.fd);
}

TEST_F(Opens, DebugLogIsPrivateAndNeverFollowsLinks)
{
    const std::string log = dir + "/rl.log";
    rlSetDbgLogFile(log.c_str(), 0);
    // Logged with a limit of 0, which does not stop the writing; each call adds one line that
    // starts with the process id.
    rlDbgLog("first %d\n", 1);
    rlDbgLog("second\n");
    struct stat st{};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // Readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(ss.str(), "Pid " + pid + ": first 1\nPid " + pid + ": second\n");
    // A link planted at the log's name is not written through.
    const std::string target = make_file("target", 0), link = dir + "/link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    rlSetDbgLogFile(link.c_str(), 0);
    rlDbgLog("x\n");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The size limit stops the appending.
    rlSetDbgLogFile(log.c_str(), 10);
    // The log is already longer than 10 bytes, so this line is dropped and the size stays what it
    // was.
    rlDbgLog("third\n");
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(std::size_t(st.st_size), ss.str().size());
    // Turns the log off again for the tests that follow.
    rlSetDbgLogFile(nullptr, 0);
}

} // namespace
