// The shared segment as a format, its creation and attachment, parameters,
// the private tables and the lock set.
#include "rl_fixture.h"

#include <csignal>
#include <cstring>

using namespace rltest;

namespace {

// Tests the record-lock library through its own calls and from outside it, by reading the
// semaphores with semctl and by reading or overwriting the segment at fixed byte offsets. The
// first group covers the layout, settings, attaching, private tables and damaged links; the second
// covers taking, waiting for and releasing semaphores, also under signals and after a kill. Child
// processes report through pipes and exit statuses, which lets the parent order the steps. A free
// semaphore reads 255, a shared hold lowers it by one and an exclusive hold brings it to 0.
int sem_value(std::uint32_t low, int n)
{
    const int id = semget(sem_key(low), 0, 0);
    return id < 0 ? -1 : semctl(id, n, GETVAL);
}
// Gives -1 when the set does not exist or cannot be read. The union is declared here because
// semctl leaves its definition to the caller.
int sem_count(std::uint32_t low)
{
    const int id = semget(sem_key(low), 0, 0);
    semid_ds ds{};
    union {
        int val;
        semid_ds* buf;
    } a{};
    a.buf = &ds;
    return id < 0 || semctl(id, 0, IPC_STAT, a) != 0 ? -1 : int(ds.sem_nsems);
}

using Tables = RlockTest;

TEST_F(Tables, DefaultSegmentMatchesTheFormatAndIpcs)
{
    ASSERT_EQ(rlockAttach(), 0) << rlockErrStr(rlockErr);
    const segment_view v = segment_view::read(low);
    // A 32-byte header, 384 opens of 24 bytes (up to 9248), 256 file headers of 20 (up to 14368),
    // 61 buckets of 4 (up to 14612) and 512 locks of 24 make 26900. The offsets below come from
    // these sums.
    ASSERT_EQ(v.size, 26900u);
    EXPECT_EQ(v.u16(0), 1);  // format
    EXPECT_EQ(v.u16(2), 0);  // extra semaphores
    EXPECT_EQ(v.u32(4), 384u);
    EXPECT_EQ(v.u32(8), 256u);
    EXPECT_EQ(v.u32(12), 61u);
    EXPECT_EQ(v.u32(16), 512u);
    // The free lists start at record 0, and each record's next field then leads to the following
    // one.
    EXPECT_EQ(v.u32(20), 0u);
    EXPECT_EQ(v.u32(24), 0u);
    EXPECT_EQ(v.u32(28), 0u);
    // First and last records of each table: free chains and empty marks.
    EXPECT_EQ(v.u32(32 + 0), 1u);                        // OpenFile 0 next
    // In an open that is in use, the same field holds the index of its file header, so all ones
    // can mark a free record.
    EXPECT_EQ(v.u32(32 + 4), 0xFFFFFFFFu);               // OpenFile 0 unused
    EXPECT_EQ(v.u32(32 + 383 * 24), 0xFFFFFFFFu);        // last OpenFile next
    EXPECT_EQ(v.u32(9248 + 0), 0xFFFFFFFFu);             // FileHdr 0 first open
    EXPECT_EQ(v.u32(9248 + 8), 1u);                      // FileHdr 0 next
    EXPECT_EQ(v.u32(9248 + 255 * 20 + 8), 0xFFFFFFFFu);  // last FileHdr next
    for (int b = 0; b < 61; ++b)
        EXPECT_EQ(v.u32(14368 + 4 * b), 0xFFFFFFFFu) << b;
    EXPECT_EQ(v.u32(14612 + 12), 0u);                    // RecLock 0 last byte
    EXPECT_EQ(v.u32(14612 + 511 * 24), 0xFFFFFFFFu);     // last RecLock next
    // Without extra semaphores the set has three; the test with two extra ones finds five.
    ASSERT_EQ(sem_count(low), 3);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(sem_value(low, n), 255) << n;
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Tables, DefaultKeys)
{
    // Drops the settings made so far, so that the built-in keys show.
    rl::reset_for_tests();
    EXPECT_EQ(rlGetCfg(RL_CFG_SHM_KEY), 0x73727372u);
    EXPECT_EQ(rlGetCfg(RL_CFG_SEM_KEY), 0x6C737372u);
    set_cfg(RL_CFG_SHM_KEY, 0x1234);
    // Only the low 16 bits are replaced: 0x73727372 with 0x1234 gives 0x73721234. The semaphore
    // key keeps its value.
    EXPECT_EQ(rlGetCfg(RL_CFG_SHM_KEY), 0x73721234u);
    EXPECT_EQ(rlGetCfg(RL_CFG_SEM_KEY), 0x6C737372u);
    set_cfg(RL_CFG_KEYS, 0x55);
    // RL_CFG_KEYS changes the low half of both keys at once, and 0x55 is stored there as 0x0055.
    EXPECT_EQ(rlGetCfg(RL_CFG_SHM_KEY), 0x73720055u);
    EXPECT_EQ(rlGetCfg(RL_CFG_SEM_KEY), 0x6C730055u);
}

TEST_F(Tables, SecondProcessUsesTheHeadersCountsAndSeesOpens)
{
    // Must come before the attach, since the process that creates the segment fixes its counts.
    set_cfg(RL_CFG_EXTRA_SEMS, 2);
    ASSERT_EQ(rlockAttach(), 0);
    const std::string f = make_file("a");
    test_open a(f, 0, 1 /* deny read and write */, std::uint32_t(getpid()), 1);
    ASSERT_TRUE(a.ok());
    const int st = run_child([&] {
        fresh_library(low);
        // The child asks for 7 in each count, but the segment exists already, so the values in its
        // header must win.
        for (std::uint32_t id : {103u, 104u, 105u, 106u}) {
            rl_cfg c{id, 7};
            rlSetCfg(&c);
        }
        if (rlockAttach() != 0)
            return 10;
        if (rl::_rlockShmShar.O != 384 || rl::_rlockShmShar.F != 256 || rl::_rlockShmShar.B != 61 ||
            rl::_rlockShmShar.L != 512 || rl::_rlockShmShar.extra != 2)
            return 11;
        if (rl::per_file_sems != 3)
            return 12;
        test_open b(f, 0, 4, std::uint32_t(getpid()), 1);
        // Being refused with RLERR_INUSE is the success case, as it shows that the child sees the
        // parent's open. 13 means the open was let through, 14 that it failed for another reason.
        return b.ok() ? 13 : b.err == RLERR_INUSE ? 0 : 14;
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(sem_count(low), 5);
    a.close_it();
}

TEST_F(Tables, ForeignFormatAndShortSegmentAreRefused)
{
    ASSERT_EQ(rlockAttach(), 0);
    poke32(low, 0, 2);  // format 2 (extra count 0)
    // Makes the next attach start anew and read the changed header.
    fresh_library(low);
    EXPECT_EQ(rlockAttach(), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_FORMAT);
    poke32(low, 0, 1);
    // The segment keeps its 26900 bytes, while 513 locks would need 26924.
    poke32(low, 16, 513);  // one RecLock more than the segment holds
    fresh_library(low);
    EXPECT_EQ(rlockAttach(), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_CORRUPT);
    // Counts whose size wraps 32 bits are checked in 64.
    poke32(low, 4, 0x40000000);
    // 0x40000000 opens of 24 bytes come to 0 in 32 bits, and 0x55555556 locks of 24 come to 16. A
    // 32-bit sum would thus be far below 26900 and pass.
    poke32(low, 16, 0x55555556);
    fresh_library(low);
    EXPECT_EQ(rlockAttach(), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_CORRUPT);
}

TEST_F(Tables, ParametersAndErrorTexts)
{
    // Ids 100, 101, 102 and 107 refuse values above 0xFFFF, while 103 takes 0x10000. Ids 0 and 999
    // are refused as unknown.
    struct {
        std::uint32_t id, value;
        int result;
    } cases[] = {
        {100, 0xFFFF, 0}, {100, 0x10000, -1}, {101, 0x10000, -1}, {102, 0x10000, -1}, {107, 0x10000, -1},
        {103, 0x10000, 0}, {2, 5, 0},         {3, 0, 0},          {200, 0, 0},        {999, 0, -1},
        {0, 0, -1},
    };
    for (const auto& c : cases) {
        fresh_library(low);
        rlockErr = 0;
        // A refused setting must leave the key as it was, so the value is kept for comparison.
        const std::uint32_t key_before = rlGetCfg(RL_CFG_SHM_KEY);
        rl_cfg cfg{c.id, c.value};
        EXPECT_EQ(rlSetCfg(&cfg), c.result) << c.id << " " << c.value;
        if (c.result != 0) {
            EXPECT_EQ(rlockErr, RLERR_PARAM);
            EXPECT_EQ(rlGetCfg(RL_CFG_SHM_KEY), key_before);
        }
    }
    EXPECT_STREQ(rlockErrStr(13), "can't unlock table");
    EXPECT_STREQ(rlockErrStr(26), "no space available in record lock table");
    EXPECT_STREQ(rlockErrStr(99), "unknown RLERR error (99)");
    // 4 lies below numbers that have a text but has none itself, so gaps must be handled like
    // numbers past the end.
    EXPECT_STREQ(rlockErrStr(4), "unknown RLERR error (4)");
}

TEST_F(Tables, DriveModeSelectsTablesAndHandlesRestoreIt)
{
    ASSERT_EQ(rlockAttach(), 0);
    ASSERT_EQ(rlockPrivateInit(0), 0);
    EXPECT_EQ(rlockPrivateHashSize(), 61);
    // The call returns the mode that was in force before it, which is why the refused 5 and the
    // following 1 both give 1.
    EXPECT_EQ(rlSetDriveMode(1), 0);
    EXPECT_EQ(rlSetDriveMode(5), 1);  // refused: still private
    EXPECT_EQ(rlSetDriveMode(1), 1);
    const std::string f = make_file("p");
    // The same file is opened with the same deny mode in both sets of tables. Within one set the
    // second open would conflict.
    test_open priv(f, 2, 1, std::uint32_t(getpid()), 1);
    ASSERT_TRUE(priv.ok());
    // The upper half of a handle tells which tables it belongs to: 0 for private, 0xFFFE for
    // shared.
    EXPECT_EQ(std::uint32_t(priv.handle) >> 16, 0u);
    EXPECT_EQ(rlSetDriveMode(0), 1);
    test_open shared(f, 2, 1, std::uint32_t(getpid()), 1);  // the shared tables know nothing of it
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(std::uint32_t(shared.handle) >> 16, 0xFFFEu);
    // An operation on the private open from shared mode works on the private
    // tables and leaves the mode shared.
    EXPECT_EQ(addLock(priv.handle, 1, 0, 10, false), 0);
    // A result of 0 proves that the lock on the private handle put the shared mode back.
    EXPECT_EQ(rlSetDriveMode(0), 0);
    EXPECT_EQ(addLock(shared.handle, 1, 0, 10, false), 0);
    EXPECT_EQ(rmvLock(priv.handle, 1, 0, 10, false), 0);
    EXPECT_EQ(rmvLock(shared.handle, 1, 0, 10, false), 0);
    priv.close_it();
    shared.close_it();
    EXPECT_EQ(rlSetDriveMode(1), 0);
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Tables, PrivateTablesGrowBeyondAnyFixedCount)
{
    ASSERT_EQ(rlockPrivateInit(3), 0);
    rlSetDriveMode(1);
    const std::string f = make_file("g", 0);
    std::vector<test_open> opens;
    for (int i = 0; i < 40; ++i) {
        opens.emplace_back(f, 0, 4, std::uint32_t(getpid()), 1);
        ASSERT_TRUE(opens.back().ok()) << i;
    }
    // The ranges are 0-4, 10-14 and so on up to 1990-1994. The gaps keep them from touching, so
    // each needs a record of its own.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(addLock(opens[0].handle, 1, std::uint32_t(i * 10), 5, false), 0) << i;
    EXPECT_EQ(check_tables(), "");
    std::set<int> low_bits;
    // The low 16 bits carry the index of the open, so no two live handles may share them.
    for (auto& o : opens)
        EXPECT_TRUE(low_bits.insert(o.handle & 0xFFFF).second);
    EXPECT_EQ(rmvPidLocks(opens[0].handle, 1, false), 0);
    for (auto& o : opens)
        o.close_it();
    EXPECT_EQ(check_tables(), "");
}

TEST_F(Tables, BogusHandlesChangeNothing)
{
    ASSERT_EQ(rlockAttach(), 0);
    ASSERT_EQ(rlockPrivateInit(0), 0);
    const std::string f = make_file("b");
    test_open a(f, 2, 4, std::uint32_t(getpid()), 1);
    ASSERT_TRUE(a.ok());
    // 384 is the first index past the shared table, and 200 is inside it but not open. 5 has the
    // upper half of a private handle with no such open, and the upper halves 0x1234 and 0xFFFD
    // belong to neither set of tables.
    for (int h : {int(0xFFFE0000u | 384), int(0xFFFE0000u | 0xFFFF), 0x12345678, int(0xFFFD0001u), 5,
                  int(0xFFFE0000u | 200)}) {
        // Cleared so that a code left by an earlier call cannot satisfy the check.
        rlockErr = 0;
        EXPECT_EQ(addLock(h, 1, 0, 1, false), RL_FAIL) << std::hex << h;
        EXPECT_EQ(rlockErr, RLERR_PARAM);
        EXPECT_EQ(rmvOpen(h, false), RL_FAIL);
        EXPECT_EQ(ioStart(h, 1, 0, 1), RL_FAIL);
    }
    rlockErr = 0;
    // The handle is good here; the zero length alone causes the refusal.
    EXPECT_EQ(addLock(a.handle, 1, 5, 0, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_PARAM);
    EXPECT_EQ(check_tables(), "");
    a.close_it();
}

// Indexes written into the segment by another user are checked: the
// operation fails with 20 and nothing is written outside the segment.
TEST_F(Tables, CorruptLinksGiveTwentyNotACrash)
{
    ASSERT_EQ(rlockAttach(), 0);
    const std::string f = make_file("c");
    test_open a(f, 2, 4, std::uint32_t(getpid()), 1);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(addLock(a.handle, 1, 0, 10, false), 0);
    const segment_view v = segment_view::read(low);
    // The low half of the handle is the record's index, and the field at 4 in that record leads to
    // the file header.
    const std::uint32_t fh = v.u32(32 + 24 * (a.handle & 0xFFFF) + 4);
    const std::size_t fh_off = 9248 + 20 * fh;
    // The header's field at 4 is the index of the first lock. A lock record starts with its next
    // index, so writing the lock's own index there closes the loop.
    const std::uint32_t lock = v.u32(fh_off + 4);
    // A lock list that loops on itself.
    poke32(low, 14612 + 24 * lock, lock);
    rlockErr = 0;
    // 100-109 does not meet the held 0-9, so the search cannot stop at that lock and has to notice
    // that the list never ends.
    EXPECT_EQ(addLock(a.handle, 1, 100, 10, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_CORRUPT);
    EXPECT_EQ(ioStart(a.handle, 2, 200, 1), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_CORRUPT);
    // An index far outside its table.
    poke32(low, fh_off + 4, 0x7FFFFFFF);
    EXPECT_EQ(rmvLock(a.handle, 1, 0, 10, false), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_CORRUPT);
    poke32(low, 20, 0xFFFFFF00);  // free list head of the opens
    // The file already has a header, but a second open needs a free record, and the damaged head
    // is where it is looked for.
    test_open b(f, 0, 4, std::uint32_t(getpid()), 2);
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(b.err, RLERR_CORRUPT);
}

// ---- lock sets ----

class LockSets : public RlockTest {};

TEST_F(LockSets, ArgumentsAndExistingSets)
{
    LockSet* ls = lsetnew(sem_key(low), 0x77, 3, 5);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(lsetcount(ls), 5);
    // The key is taken, so creating it again fails with 18 and does not return the existing set.
    EXPECT_EQ(lsetnew(sem_key(low), 0x77, 1, 5), nullptr);
    EXPECT_EQ(lsetErrno, 18);
    EXPECT_EQ(lsetnew(0, 0x77, 1, 1), nullptr);
    EXPECT_EQ(lsetErrno, 2);
    // Error 2, not 18, shows that the counts are checked before the existing set is found.
    EXPECT_EQ(lsetnew(sem_key(low), 0x77, 3, 2), nullptr);
    EXPECT_EQ(lsetErrno, 2);
    // The numbers end with 0 and must rise, so 2 followed by 1 is refused.
    EXPECT_EQ(lsetset(ls, 0, 2, 1, 0), -1);
    EXPECT_EQ(lsetErrno, 2);
    // Nine numbers are too many for one take. That is reported as 15 although 6 to 9 are also
    // above the set's count, which alone would give 2.
    EXPECT_EQ(lsetset(ls, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0), -1);
    EXPECT_EQ(lsetErrno, 15);
    EXPECT_EQ(lsetset(ls, 0, 6, 0), -1);  // above the count
    EXPECT_EQ(lsetErrno, 2);
    EXPECT_FALSE(lsetheld(ls));
    EXPECT_EQ(lsetclr(ls), -1);
    EXPECT_EQ(lsetErrno, 10);
    // A positive number is a shared take and a negative one exclusive. Numbers start at 1 here but
    // at 0 in semctl, so 1 and -3 show up as 254 in semaphore 0 and 0 in semaphore 2.
    ASSERT_EQ(lsetset(ls, 0, 1, -3, 0), 0);
    EXPECT_TRUE(lsetheld(ls));
    EXPECT_EQ(sem_value(low, 0), 254);
    EXPECT_EQ(sem_value(low, 2), 0);
    // Semaphore 2 is free, so the refusal comes from the hold this handle already has.
    EXPECT_EQ(lsetset(ls, 0, 2, 0), -1);  // a second take while holding
    EXPECT_EQ(lsetErrno, 10);
    EXPECT_EQ(lsetclr(ls), 0);
    EXPECT_FALSE(lsetheld(ls));
    EXPECT_EQ(sem_value(low, 0), 255);
    EXPECT_EQ(sem_value(low, 2), 255);
    // Giving up the handle leaves the set in the system, where lsetuse finds it again until
    // lsetrmv removes it.
    lsetunuse(ls);
    LockSet* again = lsetuse(sem_key(low));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(lsetcount(again), 5);
    lsetunuse(again);
    EXPECT_EQ(lsetrmv(sem_key(low)), 0);
    EXPECT_EQ(lsetuse(sem_key(low)), nullptr);
    EXPECT_EQ(lsetErrno, 1);
}

TEST_F(LockSets, SharedHoldsCoexistAndExclusiveWaits)
{
    LockSet* ls = lsetnew(sem_key(low), 0x77, 3, 3);
    ASSERT_NE(ls, nullptr);
    lsetunuse(ls);
    event_pipe go_a, go_b, got_a, got_b, release, done_c;
    // Makes the body of a child that takes semaphore 3 shared, reports it, and holds on until told
    // to release.
    auto sharer = [&](const event_pipe& got) {
        return [&] {
            LockSet* s = lsetuse(sem_key(low));
            if (!s || lsetset(s, LSET_RETRY_EINTR, 3, 0) != 0)
                return 1;
            got.signal();
            release.wait();
            return lsetclr(s) == 0 ? 0 : 2;
        };
    };
    const pid_t a = spawn(sharer(got_a));
    const pid_t b = spawn(sharer(got_b));
    // Both holds must be in place before the exclusive taker starts, or it could get the semaphore
    // at once.
    got_a.wait();
    got_b.wait();
    EXPECT_EQ(sem_value(low, 2), 253);
    const pid_t c = spawn([&] {
        LockSet* s = lsetuse(sem_key(low));
        if (!s || lsetset(s, LSET_RETRY_EINTR, -3, 0) != 0)
            return 1;
        done_c.signal();
        return lsetclr(s) == 0 ? 0 : 2;
    });
    // The exclusive taker is queued on the semaphore while the two hold it.
    const int id = semget(sem_key(low), 0, 0);
    // Either count shows a queued process, whether it waits for the value to rise or for it to
    // reach zero.
    while (semctl(id, 2, GETNCNT) == 0 && semctl(id, 2, GETZCNT) == 0)
        sched_yield();
    // Still 255 less the two sharers: a waiting exclusive take must not have lowered the value.
    EXPECT_EQ(sem_value(low, 2), 253);
    release.signal();
    release.signal();
    EXPECT_EQ(done_c.wait(), 'x');
    EXPECT_EQ(wait_status(a), 0);
    EXPECT_EQ(wait_status(b), 0);
    EXPECT_EQ(wait_status(c), 0);
    EXPECT_EQ(sem_value(low, 2), 255);
}

// A handler receives only the signal number, so the pipe's descriptor has to be global. write may
// be called from a signal handler.
int handled_fd = -1;
void note_signal(int) { (void)!write(handled_fd, "s", 1); }

// A signal reaching a take that waits for a holder: with the retry flag the
// take goes on waiting (first between its tries, then queued on the set) and
// gets the semaphores at the release; without it the take fails at once with
// EINTR and holds nothing.
TEST_F(LockSets, SignalDuringAContendedTake)
{
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        LockSet* holder = lsetnew(sem_key(low), 0x77, 3, 3);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(lsetset(holder, 0, -3, 0), 0);
        event_pipe started, handled, result;
        const pid_t c = spawn([&] {
            handled_fd = handled.fd[1];
            struct sigaction sa{};
            sa.sa_handler = note_signal;
            sigaction(SIGUSR1, &sa, nullptr);
            LockSet* s = lsetuse(sem_key(low));
            if (!s)
                return 1;
            started.signal();
            const int r = lsetset(s, retry ? LSET_RETRY_EINTR : 0, -2, -3, 0);
            // Saved at once, since lsetclr and the pipe write may change errno.
            const int e = errno;
            if (r == 0) {
                result.signal('t');
                return lsetclr(s) == 0 ? 0 : 2;
            }
            // 'i' stands for a clean interruption: EINTR, lsetErrno 1 and nothing held. Any other
            // failure is sent as 'f'.
            result.signal(e == EINTR && lsetErrno == 1 && !lsetheld(s) ? 'i' : 'f');
            return 0;
        });
        ASSERT_EQ(started.wait_from(c), 'x');
        const int id = semget(sem_key(low), 0, 0);
        // Looks for a result without waiting and without reading the byte, which the later wait
        // still needs.
        auto result_ready = [&] {
            pollfd p{result.fd[0], POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        };
        if (retry) {
            // Signals until the take is queued, and one more while it is.
            while (semctl(id, 2, GETNCNT) == 0 && !result_ready()) {
                // Each signal is answered by the handler before the next is sent, as equal signals
                // pending together would merge into one.
                kill(c, SIGUSR1);
                ASSERT_EQ(handled.wait_from(c), 's');
            }
            kill(c, SIGUSR1);
            ASSERT_EQ(handled.wait_from(c), 's');
            EXPECT_FALSE(result_ready());
            // Semaphore 2 is free and wanted by the child, yet untouched: a take gets all its
            // semaphores together or none.
            EXPECT_EQ(sem_value(low, 1), 255);
            ASSERT_EQ(lsetclr(holder), 0);
            EXPECT_EQ(result.wait(), 't');
        } else {
            // The signal that fails the take may be the last the child sees.
            while (!result_ready()) {
                // A signal that lands before the child has entered the take interrupts nothing, so
                // they are sent until a result appears.
                kill(c, SIGUSR1);
                if (handled.wait_from(c) != 's')
                    break;
            }
            EXPECT_EQ(result.wait(), 'i');
            EXPECT_EQ(sem_value(low, 1), 255);
            EXPECT_EQ(sem_value(low, 2), 0);  // still the holder's
            ASSERT_EQ(lsetclr(holder), 0);
        }
        EXPECT_EQ(wait_status(c), 0);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(sem_value(low, n), 255) << n;
        lsetunuse(holder);
        // The second round creates the set under the same key, which would fail with 18 if it were
        // still there.
        ASSERT_EQ(lsetrmv(sem_key(low)), 0);
    }
}

LockSet* nested_set = nullptr;
// Releases only after a take that succeeded, so a refused one cannot give back the hold of the
// interrupted code. The byte is written either way to let the parent go on.
void take_and_release_in_handler(int)
{
    if (lsetset(nested_set, LSET_RETRY_EINTR, 1, 0) == 0)
        lsetclr(nested_set);
    (void)!write(handled_fd, "s", 1);
}

// A handler that takes and releases semaphore 1 through the same handle
// while a take of semaphore 3 waits: the take still gets semaphore 3 alone,
// and its release gives back only that.
TEST_F(LockSets, TakeAndReleaseInAHandlerDuringAContendedTake)
{
    LockSet* holder = lsetnew(sem_key(low), 0x77, 3, 3);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(lsetset(holder, 0, -3, 0), 0);
    event_pipe started, handled, result;
    const pid_t c = spawn([&] {
        nested_set = lsetuse(sem_key(low));
        if (!nested_set)
            return 1;
        handled_fd = handled.fd[1];
        struct sigaction sa{};
        sa.sa_handler = take_and_release_in_handler;
        sigaction(SIGUSR1, &sa, nullptr);
        started.signal();
        if (lsetset(nested_set, LSET_RETRY_EINTR, -3, 0) != 0)
            return 2;
        const int id = semget(sem_key(low), 0, 0);
        // Checked while semaphore 3 is held: the handler's semaphore 1 must be back at 255 and
        // semaphore 3 at 0.
        result.signal(semctl(id, 0, GETVAL) == 255 && semctl(id, 2, GETVAL) == 0 ? 't' : 'f');
        if (lsetclr(nested_set) != 0)
            return 3;
        // If the release also gave back the handler's semaphore 1, that one would not read 255
        // here.
        return semctl(id, 0, GETVAL) == 255 && semctl(id, 2, GETVAL) == 255 ? 0 : 4;
    });
    ASSERT_EQ(started.wait_from(c), 'x');
    const int id = semget(sem_key(low), 0, 0);
    // Signals while the take polls, until it is queued, and one while it is.
    while (semctl(id, 2, GETNCNT) == 0) {
        // Sent again and again so that the handler also runs while the take is still trying and
        // has not yet queued.
        kill(c, SIGUSR1);
        ASSERT_EQ(handled.wait_from(c), 's');
    }
    kill(c, SIGUSR1);
    ASSERT_EQ(handled.wait_from(c), 's');
    ASSERT_EQ(lsetclr(holder), 0);
    EXPECT_EQ(result.wait_from(c), 't');
    EXPECT_EQ(wait_status(c), 0);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(sem_value(low, n), 255) << n;
    lsetunuse(holder);
}

TEST_F(LockSets, KilledHolderLeavesEverySemaphoreFree)
{
    ASSERT_EQ(rlockAttach(), 0);
    event_pipe held;
    const pid_t p = spawn([&] {
        fresh_library(low);
        if (rlockAttach() != 0 || !rl::_rlSetLocks(0, 0))
            return 1;
        held.signal();
        pause();
        return 0;
    });
    ASSERT_EQ(held.wait_from(p), 'x');
    // Shows that the child really holds the first semaphore exclusively, without which the values
    // after the kill would prove nothing.
    EXPECT_EQ(sem_value(low, 0), 0);
    kill(p, SIGKILL);
    // SIGKILL lets no code of the child run, so the kernel has to undo its semaphore operations at
    // exit. Waiting first makes sure that the exit has happened.
    EXPECT_EQ(wait_status(p), 128 + SIGKILL);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(sem_value(low, n), 255) << n;
}

std::vector<int> deferred_runs;
void deferred_handler(int sig) { deferred_runs.push_back(sig); }
// A true result means the handler was queued for the release. On false nothing was queued, so the
// catcher has to run it itself.
void catcher(int sig)
{
    if (!rlSetCallbackIfLocked(deferred_handler, sig))
        deferred_handler(sig);
}

TEST_F(LockSets, SignalsDeferredWhileHeldRunOnceEachAtRelease)
{
    ASSERT_EQ(rlockAttach(), 0);
    deferred_runs.clear();
    EXPECT_FALSE(rlSetCallbackIfLocked(deferred_handler, 1));  // nothing held
    struct sigaction sa{}, old_usr1{}, old_usr2{};
    sa.sa_handler = catcher;
    sigaction(SIGUSR1, &sa, &old_usr1);
    sigaction(SIGUSR2, &sa, &old_usr2);
    ASSERT_TRUE(rl::_rlSetLocks(-1, 0));
    // raise returns only after the catcher has run, so all three signals arrive while the locks
    // are held.
    raise(SIGUSR1);
    raise(SIGUSR2);
    raise(SIGUSR1);
    EXPECT_TRUE(deferred_runs.empty());
    rl::_rlClearLocks();
    // The second SIGUSR1 joins the first, and the order is that of first arrival.
    EXPECT_EQ(deferred_runs, (std::vector<int>{SIGUSR1, SIGUSR2}));
    raise(SIGUSR2);  // not held: at once
    EXPECT_EQ(deferred_runs.size(), 3u);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    // The private tables hold nothing.
    ASSERT_EQ(rlockPrivateInit(0), 0);
    // Private mode takes no semaphores, so there is no release to defer to and the caller must act
    // at once.
    rlSetDriveMode(1);
    EXPECT_FALSE(rlSetCallbackIfLocked(deferred_handler, 1));
}

TEST_F(LockSets, ExistingSetWithoutSegmentFailsTheAttach)
{
    LockSet* ls = lsetnew(sem_key(low), 0x77, 3, 3);
    ASSERT_NE(ls, nullptr);
    lsetunuse(ls);
    // Semaphores without their segment must not be adopted as a working pair. The loop below
    // checks that the failed attach also left them all free.
    EXPECT_EQ(rlockAttach(), RL_FAIL);
    EXPECT_EQ(rlockErr, RLERR_SYSTEM);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(sem_value(low, n), 255);
}

} // namespace
