// Byte-range locks and the I/O check, and their host mirror: whole-file and
// range locks, the split at 0x80000000 with high lock files, read-only file
// systems, and the holder that keeps one open's lock when another closes.
#include "rl_fixture.h"

#include <sys/mount.h>
#include <sched.h>

#include <cstring>

using namespace rltest;

namespace {

// Opens made with self belong to this test process, which is a live session, so their locks count
// as held.
class Locks : public RlockTest {
protected:
    std::uint32_t self = std::uint32_t(getpid());
    void SetUp() override
    {
        RlockTest::SetUp();
        ASSERT_EQ(rlockAttach(), 0);
    }
    // The lock list of the file of an open as (first, last) pairs.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> locks_of(int handle)
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
        rl::keep_mode km;
        // The upper half of a handle tells which tables it belongs to and the lower half is the
        // index of the open: 0xFFFE0003 is open 3 of the shared tables.
        rl::current = (std::uint32_t(handle) >> 16) == 0xFFFE ? &rl::_rlockShmShar : &rl::_rlockShmPriv;
        // The locks hang off the file's header, not off the open, so two opens of one file give
        // the same list here.
        const std::uint32_t fh = rl::get(rl::ofp(std::uint32_t(handle) & 0xFFFF), rl::OF_FHDR);
        for (std::uint32_t l = rl::get(rl::fhp(fh), rl::FH_LOCKS); l != rl::NONE; l = rl::get(rl::rlp(l), rl::RL_NEXT))
            v.emplace_back(rl::get(rl::rlp(l), rl::RL_LL), rl::get(rl::rlp(l), rl::RL_LH));
        return v;
    }
};

using range_list = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(Locks, SortedWithoutOverlapWhoeverOwnsThem)
{
    const std::string f = make_file("r");
    test_open a(f, 2, 4, self, 1), b(f, 2, 4, self, 2);
    ASSERT_TRUE(a.ok() && b.ok());
    // Added out of order on purpose: 20-29 comes before 0-9, and the list must still come out
    // sorted.
    ASSERT_EQ(addLock(a.handle, 1, 20, 10, false), 0);
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    EXPECT_EQ(addLock(b.handle, 2, 10, 10, false), 0);  // lands between
    EXPECT_EQ(locks_of(a.handle), (range_list{{0, 9}, {10, 19}, {20, 29}}));
    // A nonzero who sends the request through b, zero through a. The offset and length 5, 10 mean
    // bytes 5-14, which touch both 0-9 and 10-19.
    struct {
        int who;
        std::uint32_t pid, offset, length;
        int err;
    } refused[] = {
        {1, 2, 5, 10, RLERR_INUSE},   // overlaps two
        {0, 1, 0, 10, RLERR_INUSE},   // the same process again
        {0, 1, 29, 1, RLERR_INUSE},   // last byte
        {0, 1, 0, 40, RLERR_INUSE},   // covers all
        {0, 1, 100, 0, RLERR_PARAM},  // zero length
    };
    for (const auto& c : refused) {
        // Cleared so that an error left by the case before cannot pass for this one's.
        rlockErr = 0;
        EXPECT_EQ(addLock(c.who ? b.handle : a.handle, c.pid, c.offset, c.length, false), RL_FAIL) << c.offset;
        EXPECT_EQ(rlockErr, c.err);
    }
    // A refused request must not leave a part of itself in the list.
    EXPECT_EQ(locks_of(a.handle), (range_list{{0, 9}, {10, 19}, {20, 29}}));
    EXPECT_EQ(check_tables(), "");
}

// A server that is gone (killed before it closed its files) leaves locks
// that refuse nobody: the first refusal purges its session and the request
// goes on.
TEST_F(Locks, LocksOfASessionThatIsGoneRefuseNobody)
{
    const std::string f = make_file("d");
    for (const bool by_lock : {false, true}) {
        SCOPED_TRACE(by_lock ? "a lock meets it" : "a transfer meets it");
        // A child that has exited and been waited for gives the id of a process that no longer
        // exists. The open below is entered under that id, although this process makes it.
        const pid_t gone = spawn([] { return 0; });
        wait_status(gone);
        test_open dead(f, 2, 4, std::uint32_t(gone), 1);
        ASSERT_TRUE(dead.ok());
        ASSERT_EQ(addLock(dead.handle, 1, 0, 10, false), 0);
        test_open mine(f, 2, 4, self, 1);
        ASSERT_TRUE(mine.ok());
        if (by_lock) {
            // Bytes 5-14 overlap the dead session's 0-9, so this succeeds only if that lock is
            // purged within the call.
            EXPECT_EQ(addLock(mine.handle, 1, 5, 10, false), 0);
        } else {
            EXPECT_EQ(ioStart(mine.handle, 1, 0, 5), 0);
        }
        ioEnd();
        // The lock request leaves its own range behind; the transfer check adds none, so after the
        // purge the list is empty.
        const range_list left = by_lock ? range_list{{5, 14}} : range_list{};
        EXPECT_EQ(locks_of(mine.handle), left) << "the dead lock is gone";
        if (by_lock) {
            EXPECT_EQ(rmvLock(mine.handle, 1, 5, 10, false), 0);
        }
        mine.close_it();
        dead.handle = RL_FAIL;  // purged with its session
        dead.close_it();
        EXPECT_EQ(check_tables(), "");
    }
    // A live owner's lock still refuses.
    test_open a(f, 2, 4, self, 1), b(f, 2, 4, self, 2);
    // The two opens share a session but have different pids, which is enough to make them
    // different owners.
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    EXPECT_EQ(ioStart(b.handle, 2, 0, 5), RL_FAIL);
    EXPECT_EQ(addLock(b.handle, 2, 0, 5, false), RL_FAIL);
    EXPECT_EQ(rmvLock(a.handle, 1, 0, 10, false), 0);
}

TEST_F(Locks, UnlockNeedsTheExactRangeAndOwner)
{
    const std::string f = make_file("u");
    test_open a(f, 2, 4, self, 1), b(f, 2, 4, self, 1);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    // Bytes 0-4 lie inside the lock 0-9, but a lock is not shortened or split: the range must
    // match as it was added.
    EXPECT_EQ(rmvLock(a.handle, 1, 0, 5, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_NOUNLOCK);
    EXPECT_EQ(rmvLock(a.handle, 2, 0, 10, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_NOUNLOCK);
    // A zero length is refused as a bad parameter, not reported as a lock that was not found.
    EXPECT_EQ(rmvLock(a.handle, 1, 0, 0, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_PARAM);
    EXPECT_EQ(locks_of(a.handle), (range_list{{0, 9}}));
    EXPECT_EQ(rmvLock(b.handle, 1, 0, 10, false), 0);  // through another open of the same pid
    EXPECT_TRUE(locks_of(a.handle).empty());
}

// An unlock is accepted through another open of the same pid, but rmvPidLocks is narrower: it
// takes the locks of one pid that were added through the given open.
TEST_F(Locks, ProcessLocksGoAtCloseOfTheirOpen)
{
    const std::string f = make_file("p");
    test_open a(f, 2, 4, self, 1), b(f, 2, 4, self, 1);
    ASSERT_TRUE(a.ok() && b.ok());
    // Even steps go through a, at 0, 20 and 40; odd steps go through b, at 10 and 30.
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(addLock(i % 2 ? b.handle : a.handle, 1, i * 10, 5, false), 0);
    ASSERT_EQ(addLock(a.handle, 2, 100, 5, false), 0);
    // Removes 0, 20 and 40. Those at 10 and 30 came through b, and the one at 100 belongs to pid
    // 2, so these three stay.
    EXPECT_EQ(rmvPidLocks(a.handle, 1, false), 0);
    EXPECT_EQ(locks_of(a.handle), (range_list{{10, 14}, {30, 34}, {100, 104}}));
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Locks, IoCheckAgainstOtherOwners)
{
    const std::string f = make_file("i");
    test_open a(f, 2, 4, self, 1), compat(f, 2, 0, self, 0x200);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    // The lock covers 0-9: byte 9 is refused to pid 2 and byte 10 is not, while pid 1 may use its
    // own range. In the last case 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, and the check must
    // not take that for a range near offset 0.
    struct {
        std::uint32_t pid, offset, count;
        int result;
    } cases[] = {
        {2, 0, 10, RL_FAIL}, {2, 9, 1, RL_FAIL}, {1, 0, 10, 0}, {2, 10, 5, 0},
        {2, 5, 0, 0},  // no bytes: no range
        {2, 0xFFFFFFF0, 0x20, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ioStart(a.handle, c.pid, c.offset, c.count), c.result) << c.pid << " " << c.offset;
        ioEnd();
    }
    // Still the code of the second case, the last one refused: the transfers allowed after it
    // leave rlockErr alone.
    EXPECT_EQ(rlockErr, RLERR_INUSE);
    // A compatibility-mode open is never checked (it failed to open above:
    // the deny-none open allows it only within the session).
    if (compat.ok()) {
        EXPECT_EQ(ioStart(compat.handle, 9, 0, 10), 0);
        ioEnd();
    }
}

TEST_F(Locks, FullIoLockHoldsTheFileSemaphoreUntilIoEnd)
{
    setenv("RLOCK_FULL_IO_LOCK", "1", 1);
    // The setting is taken up after this reset, so each change of the environment variable in this
    // test is followed by one.
    rl::reset_io_for_tests();
    const std::string f = make_file("i");
    test_open a(f, 2, 4, self, 1);
    ASSERT_EQ(ioStart(a.handle, 1, 0, 10), 0);
    // One unit of the 255 is taken while the transfer runs. Asking semget for 0 semaphores without
    // a create flag finds the existing set and never makes a new one.
    EXPECT_EQ(semctl(semget(sem_key(low), 0, 0), 2, GETVAL), 254);
    ioEnd();
    EXPECT_EQ(semctl(semget(sem_key(low), 0, 0), 2, GETVAL), 255);
    unsetenv("RLOCK_FULL_IO_LOCK");
    rl::reset_io_for_tests();
    ASSERT_EQ(ioStart(a.handle, 1, 0, 10), 0);
    // Without the variable the count is back at 255 before ioEnd: the check no longer keeps the
    // semaphore during the transfer.
    EXPECT_EQ(semctl(semget(sem_key(low), 0, 0), 2, GETVAL), 255);
    ioEnd();
}

TEST_F(Locks, RangesPastTheEndOfTheOffsetSpaceAreClipped)
{
    const std::string f = make_file("w");
    test_open a(f, 2, 4, self, 1);
    // 0xFFFFFFF0 + 0x20 would end past 32 bits, so the last byte becomes 0xFFFFFFFF and the lock
    // covers 16 bytes, not 32.
    ASSERT_EQ(addLock(a.handle, 1, 0xFFFFFFF0, 0x20, false), 0);
    EXPECT_EQ(locks_of(a.handle), (range_list{{0xFFFFFFF0, 0xFFFFFFFF}}));
    EXPECT_EQ(addLock(a.handle, 1, 0, 0x10, false), 0);  // no wrap onto offset 0
    // The unlock passes the same length of 0x20 and matches because it is clipped in the same way
    // as the lock.
    EXPECT_EQ(rmvLock(a.handle, 1, 0xFFFFFFF0, 0x20, false), 0);
}

TEST_F(Locks, LockEventsReachTheCache)
{
    // Static, because the hook below captures nothing and could not reach an ordinary local; it is
    // emptied first since it outlives one run of the test.
    static std::vector<std::pair<int, int>> events;
    events.clear();
    rlSetLockStateHook([](int h, int e) { events.emplace_back(h, e); });
    const std::string f = make_file("e");
    test_open a(f, 2, 4, self, 1);
    ASSERT_EQ(addLock(a.handle, 1, 0, 1, false), 0);
    ASSERT_EQ(addLock(a.handle, 1, 5, 1, false), 0);
    ASSERT_EQ(rmvLock(a.handle, 1, 0, 1, false), 0);
    ASSERT_EQ(rmvLock(a.handle, 1, 5, 1, false), 0);
    a.close_it();
    // Taken out before the checks, so that later tests do not add to this list.
    rlSetLockStateHook(nullptr);
    // The handle may have been reset by the close, so its value is then taken from the first
    // event.
    const int h = a.handle == RL_FAIL ? int(events.front().first) : a.handle;
    // Order and number count here: a missing, repeated or swapped event fails the comparison.
    EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{h, 1}, {h, 3}, {h, 3}, {h, 4}, {h, 2}}));
}

// ---- host locks ----

class HostLocks : public Locks {};

TEST_F(HostLocks, WholeFileLocksOfRestrictingOpens)
{
    const std::string f = make_file("h");
    // An open with read access alone takes a read lock, since fcntl grants a write lock only on a
    // descriptor open for writing; one that may write takes a write lock. Deny none, and write
    // with deny read, take no whole-file lock.
    struct {
        int access, share;
        short seen;
    } cases[] = {
        {0, 2, SEES_READ}, {2, 2, SEES_WRITE}, {0, 0, SEES_READ}, {1, 0, SEES_WRITE}, {1, 3, SEES_NONE},
        {0, 4, SEES_NONE}, {2, 1, SEES_WRITE},
    };
    for (const auto& c : cases) {
        test_open a(f, c.access, c.share, self, 1, true);
        ASSERT_TRUE(a.ok());
        // A start and length of 0 cover the whole file, as fcntl reads a length of 0 as up to the
        // end, however far the file grows.
        EXPECT_EQ(probe_lock(f, 0, 0, F_WRLCK), c.seen) << c.access << " " << c.share;
        a.close_it(true);
        EXPECT_EQ(probe_lock(f, 0, 0, F_WRLCK), SEES_NONE);
    }
}

TEST_F(HostLocks, HostLockRefusesWhatTheTableAllows)
{
    const std::string f = make_file("h");
    // Opened here but locked in the child: fcntl locks belong to the process that sets them, so
    // bytes 40-49 are foreign to this one.
    const int fd = open(f.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 40;
    fl.l_len = 10;
    event_pipe ready, done;
    const pid_t p = spawn([&] {
        if (fcntl(fd, F_SETLK, &fl) != 0)
            return 1;
        ready.signal();
        done.wait();
        return 0;
    });
    // The child must hold its lock before the opens below are tried, and it keeps it until done is
    // signalled.
    ASSERT_EQ(ready.wait_from(p), 'x');
    test_open a(f, 2, 2, self, 1, true);  // deny write: a whole-file lock, refused
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(a.err, RLERR_INUSE);
    test_open b(f, 2, 4, self, 1, true);
    ASSERT_TRUE(b.ok());
    // The tables hold no lock on bytes 45-46, so the refusal comes from the host, and its error
    // code differs from the one for a conflict in the tables.
    EXPECT_EQ(addLock(b.handle, 1, 45, 2, true), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_LOCKED);
    EXPECT_EQ(addLock(b.handle, 1, 0, 10, true), 0);
    // A lock that the host refused must also be gone from the tables.
    EXPECT_EQ(check_tables(), "");
    done.signal();
    EXPECT_EQ(wait_status(p), 0);
    close(fd);
    b.close_it(true);
}

// Closing one of two opens, or any other descriptor of the file, keeps
// the other open's host locks; a release lowers to what remains.
TEST_F(HostLocks, OtherDescriptorsAndOpensNeverDropALock)
{
    // With plain fcntl, closing any descriptor of a file drops the locks the process holds on it.
    // The steps below close descriptors in three ways and probe after each for what must remain.
    const std::string f = make_file("two");
    test_open ro(f, 0, 2, self, 1, true);  // read, deny write: whole-file read lock
    test_open rw(f, 0, 4, self, 2, true);  // read, deny none
    ASSERT_TRUE(ro.ok() && rw.ok());
    ASSERT_EQ(addLock(rw.handle, 2, 10, 10, true), 0);
    EXPECT_EQ(probe_lock(f, 12, 1, F_RDLCK), SEES_NONE);
    // The range was locked through an open for reading, so it too is a read lock: other readers
    // pass and writers are stopped.
    EXPECT_EQ(probe_lock(f, 12, 1, F_WRLCK), SEES_READ);
    close(open(f.c_str(), O_RDONLY));  // a truncation's or a delete check's open and close
    ::close(rw.fd);                    // a swapped-out entry
    // Keeps close_it from closing the same number again, which by then could belong to another
    // file.
    rw.fd = -1;
    rlForgetFd(rw.handle);
    EXPECT_EQ(probe_lock(f, 0, 0, F_WRLCK), SEES_READ);
    // The handle outlives its descriptor: the unlock works although rw has none any more.
    EXPECT_EQ(rmvLock(rw.handle, 2, 10, 10, true), 0);
    EXPECT_EQ(probe_lock(f, 12, 1, F_WRLCK), SEES_READ);  // the whole-file lock stays
    rw.close_it(true);
    EXPECT_EQ(probe_lock(f, 0, 0, F_WRLCK), SEES_READ);
    ro.close_it(true);
    EXPECT_EQ(probe_lock(f, 0, 0, F_WRLCK), SEES_NONE);
}

class HighLocks : public Locks {
protected:
    std::string f, hld, hlf;
    test_open a;
    void SetUp() override
    {
        Locks::SetUp();
        // Set before the open and the locks, as the tests that follow expect the directory to be
        // made on demand.
        set_cfg(RL_CFG_AUTOCREATE_LOCKDIR, 1);
        f = make_file("high", 0);
        struct stat st{};
        stat(f.c_str(), &st);
        char hex[24];
        // The high lock file is named after the inode number in plain lower-case hex: inode 255
        // gives "ff". Sixteen digits and the final zero fit the buffer.
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(st.st_ino));
        hld = dir + "/.lock_dos_high";
        hlf = hld + "/" + hex;
        a = test_open(f, 2, 4, self, 1, true);
        ASSERT_TRUE(a.ok());
    }
    void TearDown() override
    {
        a.close_it(true);
        Locks::TearDown();
    }
};

TEST_F(HighLocks, SplitAtTwoGigabytes)
{
    // Covers 0x7FFFFFF8 to 0x80000007: eight bytes on each side of the split. The lower eight are
    // locked in the file itself, the upper eight in the high lock file at their offset less
    // 0x80000000, which is 0-7.
    ASSERT_EQ(addLock(a.handle, 1, 0x7FFFFFF8, 0x10, true), 0);
    EXPECT_EQ(probe_lock(f, 0x7FFFFFF8, 8), SEES_WRITE);
    EXPECT_EQ(probe_lock(f, 0x80000000, 1), SEES_NONE);
    ASSERT_EQ(access(hlf.c_str(), F_OK), 0);
    EXPECT_EQ(probe_lock(hlf, 0, 8), SEES_WRITE);
    EXPECT_EQ(probe_lock(hlf, 8, 1), SEES_NONE);
    struct stat st{};
    ASSERT_EQ(stat(hld.c_str(), &st), 0);
    // Others may create and reach files in the directory but not list it, and the sticky bit keeps
    // them from removing files they do not own.
    EXPECT_EQ(st.st_mode & 07777, 01733u);
    ASSERT_EQ(stat((hld + "/lock_sync").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 49);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(hlf.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);  // "high"

    // Clipped at the end of the offset space, all in the high lock file.
    ASSERT_EQ(addLock(a.handle, 1, 0xFFFFFFF0, 0x20, true), 0);
    // 0xFFFFFFF0 less 0x80000000 is 0x7FFFFFF0, and the clipped length of 0x10 ends at 0x7FFFFFFF.
    EXPECT_EQ(probe_lock(hlf, 0x7FFFFFF0, 0x10), SEES_WRITE);
    EXPECT_EQ(probe_lock(hlf, 0x7FFFFFEF, 1), SEES_NONE);

    ASSERT_EQ(rmvLock(a.handle, 1, 0x7FFFFFF8, 0x10, true), 0);
    EXPECT_EQ(access(hlf.c_str(), F_OK), 0);  // another high lock remains
    ASSERT_EQ(rmvLock(a.handle, 1, 0xFFFFFFF0, 0x20, true), 0);
    // The high lock file goes with its last lock, while lock_sync stays in the directory.
    EXPECT_NE(access(hlf.c_str(), F_OK), 0);
    EXPECT_EQ(access((hld + "/lock_sync").c_str(), F_OK), 0);
    EXPECT_EQ(probe_lock(f, 0, 0), SEES_NONE);
}

TEST_F(HighLocks, TwoGigabytesFromZeroAreTwoLowLocks)
{
    // Ends at 0x7FFFFFFF, the last byte below the split, but the length itself does not fit a
    // signed 32-bit number. Both ends are probed, and no high lock file may appear.
    ASSERT_EQ(addLock(a.handle, 1, 0, 0x80000000, true), 0);
    EXPECT_EQ(probe_lock(f, 0, 1), SEES_WRITE);
    EXPECT_EQ(probe_lock(f, 0x7FFFFFFF, 1), SEES_WRITE);
    EXPECT_EQ(probe_lock(f, 0x80000000, 0), SEES_NONE);
    EXPECT_NE(access(hlf.c_str(), F_OK), 0);
    ASSERT_EQ(rmvLock(a.handle, 1, 0, 0x80000000, true), 0);
    EXPECT_EQ(probe_lock(f, 0, 0), SEES_NONE);
}

TEST_F(HighLocks, AnotherServersHighLockKeepsTheFile)
{
    event_pipe ready, done;
    // The child attaches as a session of its own and sets the configuration again for itself.
    const pid_t p = spawn([&] {
        fresh_library(low);
        rl_cfg c{RL_CFG_AUTOCREATE_LOCKDIR, 1};
        rlSetCfg(&c);
        if (rlockAttach() != 0)
            return 1;
        test_open b(f, 2, 4, std::uint32_t(getpid()), 1, true);
        if (!b.ok() || addLock(b.handle, 1, 0x90000000, 4, true) != 0)
            return 2;
        ready.signal();
        done.wait();
        if (rmvLock(b.handle, 1, 0x90000000, 4, true) != 0)
            return 3;
        b.close_it(true);
        return 0;
    });
    ASSERT_EQ(ready.wait_from(p), 'x');
    ASSERT_EQ(addLock(a.handle, 1, 0xA0000000, 4, true), 0);
    // Bytes 0x90000002-5 meet the child's 0x90000000-3.
    EXPECT_EQ(addLock(a.handle, 1, 0x90000002, 4, true), RL_FAIL);
    // This session has no high lock left after this, yet the file must stay, since removing it
    // would part the other server from the lock it holds there.
    ASSERT_EQ(rmvLock(a.handle, 1, 0xA0000000, 4, true), 0);
    EXPECT_EQ(access(hlf.c_str(), F_OK), 0);  // the other server's lock keeps it
    EXPECT_EQ(probe_lock(hlf, 0x10000000, 4), SEES_WRITE);
    done.signal();
    EXPECT_EQ(wait_status(p), 0);
    EXPECT_NE(access(hlf.c_str(), F_OK), 0);
}

TEST_F(HighLocks, AnotherUserLocksInTheSameDirectory)
{
    ASSERT_EQ(addLock(a.handle, 1, 0x90000000, 4, true), 0);  // makes the directory
    // The other user must be able to pass through the directory and open the file for writing.
    chmod(dir.c_str(), 0755);
    chmod(f.c_str(), 0666);
    const int st = run_child([&] {
        fresh_library(low);
        rl_cfg c{RL_CFG_AUTOCREATE_LOCKDIR, 1};
        rlSetCfg(&c);
        if (rlockAttach() != 0)
            return 1;
        // The group changes first, because after setuid the process may no longer change it.
        // Status 77 tells the parent to skip the test.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 77;
        test_open b(f, 2, 4, std::uint32_t(getpid()), 1, true);
        if (!b.ok())
            return 2;
        if (addLock(b.handle, 1, 0x90000010, 4, true) != 0)
            return 100 + rlockErr;
        if (probe_lock(hlf, 0x10000000, 4) != SEES_WRITE)  // our own lock, seen by another process
            return 3;
        if (rmvLock(b.handle, 1, 0x90000010, 4, true) != 0)
            return 4;
        b.close_it(true);
        return 0;
    });
    if (st == 77)
        GTEST_SKIP() << "needs to switch to another user";
    EXPECT_EQ(st, 0);
    EXPECT_EQ(access(hlf.c_str(), F_OK), 0);  // ours remains
    ASSERT_EQ(rmvLock(a.handle, 1, 0x90000000, 4, true), 0);
}

TEST_F(HighLocks, NoDirectoryWhenCreationIsOff)
{
    // Takes effect on an open that already exists. The lock is still granted, but without a
    // directory it has no high lock file behind it.
    set_cfg(RL_CFG_AUTOCREATE_LOCKDIR, 0);
    ASSERT_EQ(addLock(a.handle, 1, 0x90000000, 4, true), 0);
    EXPECT_NE(access(hld.c_str(), F_OK), 0);
    ASSERT_EQ(rmvLock(a.handle, 1, 0x90000000, 4, true), 0);
}

TEST_F(HighLocks, PlantedLinksAreRefused)
{
    ASSERT_EQ(mkdir(hld.c_str(), 01733), 0);
    const std::string victim = make_file("victim", 0);
    ASSERT_EQ(symlink(victim.c_str(), hlf.c_str()), 0);
    // The link stands where the high lock file belongs. Following it would write the file's four
    // bytes into the victim and lock it, so its size and locks are checked below.
    EXPECT_EQ(addLock(a.handle, 1, 0x90000000, 4, true), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_SYSTEM);
    struct stat st{};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(probe_lock(victim, 0, 0), SEES_NONE);
    EXPECT_EQ(check_tables(), "");
}

// A read-only mount: locks succeed without host locks or high lock files.
TEST_F(Locks, ReadOnlyFileSystem)
{
    const std::string mnt = dir + "/ro";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const int st = run_child([&] {
        // The child gets mounts of its own, and making them private keeps the tmpfs from spreading
        // to the rest of the system. They vanish when the child exits.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        if (mount("rltest", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return 77;
        const std::string f = mnt + "/file";
        // The file has to be made while the mount is still writable.
        close(open(f.c_str(), O_RDWR | O_CREAT, 0666));
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        fresh_library(low);
        rl_cfg c{RL_CFG_AUTOCREATE_LOCKDIR, 1};
        rlSetCfg(&c);
        if (rlockAttach() != 0)
            return 1;
        test_open r(f, 0, 2, std::uint32_t(getpid()), 1, true);  // deny write: whole-file read lock
        if (!r.ok())
            return 2;
        test_open n(f, 0, 4, std::uint32_t(getpid()), 1, true);
        if (!n.ok())
            return 3;
        // One lock below the split and one above it, as they take different paths on a writable
        // file system.
        if (addLock(n.handle, 1, 0x10, 4, true) != 0 || addLock(n.handle, 1, 0x90000000, 4, true) != 0)
            return 4;
        if (access((mnt + "/.lock_dos_high").c_str(), F_OK) == 0)
            return 5;
        if (rmvLock(n.handle, 1, 0x90000000, 4, true) != 0)
            return 6;
        return 0;
    });
    if (st == 77)
        GTEST_SKIP() << "a read-only mount needs a mount namespace, refused here";
    EXPECT_EQ(st, 0);
}

} // namespace
