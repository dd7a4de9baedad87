// Many real servers at once: opens, locks, unlocks and closes of random
// ranges of a few files, with an inspector checking the tables while they run.
#include "rl_fixture.h"

#include <dirent.h>
#include <poll.h>

#include <random>

using namespace rltest;

namespace {

// Sixteen child processes work at random on three shared files while the parent keeps taking the
// lock set and checking the tables. Each worker keeps its own list of opens and locks, so it can
// tell an expected refusal from a real failure, and reports the failing step as its exit status.
// Once all have exited, the parent checks that each record is back on a free list and that no file
// lock is left behind.
class Stress : public RlockTest {};

// Returns 0, or a code naming the step that failed: 10 attach, 11 open, 13 unlock, 14 release
// before a close, and 100 plus rlockErr for a lock.
int worker(std::uint32_t low, const std::vector<std::string>& files, unsigned seed)
{
    fresh_library(low);
    rl_cfg c{RL_CFG_AUTOCREATE_LOCKDIR, 1};
    rlSetCfg(&c);
    if (rlockAttach() != 0)
        return 10;
    std::mt19937 rng(seed);
    struct held {
        int handle;
        std::uint32_t offset, length;
    };
    std::vector<test_open> opens;
    std::vector<held> locks;
    const std::uint32_t me = std::uint32_t(getpid());
    for (int step = 0; step < 400; ++step) {
        // With one or two opens and some locks, 0-1 opens, 2-5 locks, 6-8 unlocks and 9 closes. At
        // three opens 0-1 lock as well, and without locks 6-8 close.
        const unsigned what = rng() % 10;
        if (opens.size() < 3 && what < 2) {
            const std::string& f = files[rng() % files.size()];
            const int share = rng() % 4 == 0 ? 2 : 4;
            test_open o(f, share == 2 ? 0 : 2, share, me, 1 + rng() % 2, true);
            if (o.ok())
                opens.push_back(o);
            else if (o.err != RLERR_INUSE)
                return 11;
        } else if (!opens.empty() && what < 6) {
            const test_open& o = opens[rng() % opens.size()];
            const bool high = rng() % 8 == 0;
            // High ranges start between 0x7FFFFF00 and 0x800000FF, so they fall on both sides of
            // 0x80000000 and some cross it. The length is at least 1 because addLock refuses 0.
            const std::uint32_t offset = (high ? 0x7FFFFF00u : 0u) + rng() % 512;
            const std::uint32_t length = 1 + rng() % 64;
            const std::uint32_t pid = 1;
            if (addLock(o.handle, pid, offset, length, true) == 0)
                locks.push_back({o.handle, offset, length});
            else if (rlockErr != RLERR_INUSE && rlockErr != RLERR_LOCKED && rlockErr != RLERR_NO_LOCKS)
                return 100 + rlockErr;
        } else if (!locks.empty() && what < 9) {
            const std::size_t k = rng() % locks.size();
            if (rmvLock(locks[k].handle, 1, locks[k].offset, locks[k].length, true) != 0)
                return 13;
            locks.erase(locks.begin() + long(k));
        } else if (!opens.empty()) {
            const std::size_t k = rng() % opens.size();
            const int h = opens[k].handle;
            // Locks were only made under pid 1, so the call for pid 2 also checks that removing
            // nothing succeeds.
            if (rmvPidLocks(h, 1, true) != 0 || rmvPidLocks(h, 2, true) != 0)
                return 14;
            // Entries of the closed handle must go, or a later step would unlock a range that is
            // no longer held and return 13.
            std::erase_if(locks, [h](const held& l) { return l.handle == h; });
            opens[k].close_it(true);
            opens.erase(opens.begin() + long(k));
        }
    }
    for (auto& o : opens) {
        rmvPidLocks(o.handle, 1, true);
        rmvPidLocks(o.handle, 2, true);
        o.close_it(true);
    }
    return 0;
}

TEST_F(Stress, SixteenServersKeepTheTablesConsistent)
{
    ASSERT_EQ(rlockAttach(), 0);
    std::vector<std::string> files;
    for (const char* n : {"a", "b", "c"})
        files.push_back(make_file(n, 4096));
    std::vector<pid_t> pids;
    std::vector<int> pidfds;
    for (unsigned i = 0; i < 16; ++i) {
        pids.push_back(spawn([&, i] { return worker(low, files, 1234 + i); }));
        // A pidfd becomes readable when its process exits, so the loop below can watch for the end
        // without reaping the exit status.
        pidfds.push_back(host::pidfd_open(pids.back()));
    }
    int checks = 0;
    std::string problems;
    for (;;) {
        // Holding the lock set keeps the workers from changing the tables during the check.
        // Problems are gathered as text and judged after the loop.
        ASSERT_TRUE(rl::_rlSetLocks(0, 0));
        problems += check_tables();
        rl::_rlClearLocks();
        ++checks;
        std::vector<pollfd> p;
        for (int fd : pidfds)
            p.push_back({fd, POLLIN, 0});
        // The zero timeout makes this a glance, not a wait, so checks go on until all sixteen have
        // exited.
        ASSERT_GE(poll(p.data(), p.size(), 0), 0);
        bool all = true;
        for (const pollfd& x : p)
            all = all && (x.revents & POLLIN);
        if (all)
            break;
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        EXPECT_EQ(wait_status(pids[i]), 0) << "worker " << i;
        close(pidfds[i]);
    }
    EXPECT_EQ(problems, "");
    EXPECT_GT(checks, 0);
    EXPECT_EQ(check_tables(), "");
    const rl::tables& t = rl::_rlockShmShar;
    // Follows a free chain from its head by record index until NONE. A count below the table's
    // size means that a record was not given back.
    auto free_count = [](std::uint8_t* head, std::uint8_t* base, std::size_t size, std::size_t next) {
        std::uint32_t n = 0;
        for (std::uint32_t i = rl::ld32(head); i != rl::NONE; i = rl::ld32(base + std::size_t(i) * size + next))
            ++n;
        return n;
    };
    EXPECT_EQ(free_count(t.free_of, t.of, rl::OF_SIZE, rl::OF_NEXT), t.O);
    EXPECT_EQ(free_count(t.free_fh, t.fh, rl::FH_SIZE, rl::FH_NEXT), t.F);
    EXPECT_EQ(free_count(t.free_rl, t.rl, rl::RL_SIZE, rl::RL_NEXT), t.L);
    // Every high lock file went with its last lock.
    std::vector<std::string> left;
    // A missing directory is fine: nothing is then left in it.
    if (DIR* d = opendir((dir + "/.lock_dos_high").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::string(e->d_name) != "lock_sync")
                left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " high lock files left";
    for (const std::string& f : files)
        EXPECT_EQ(probe_lock(f, 0, 0), SEES_NONE);
}

} // namespace
