// Synchronisation variables, interruptible sleeps and the lock-order checker.
#include "host/kernel/ksvc.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Puts threads to sleep on synchronisation variables and sleep locks, then wakes, cancels or
// orphans them, and checks that the lock-order checker objects to wrong nesting. A locked_flag is
// the condition slept on: waiters test it under its lock and set() broadcasts once it is true. A
// fake_request stands for a client, and a thread must make it current before sleeping
// interruptibly, because a byte sent on its client end, or the closing of that end, is what
// interrupts the sleep. The checker's mode is global, so each lock-order test sets the one it
// needs.
struct locked_flag {
    lkinfo_t info{"test lock", 0, 0};
    lock_t* lk = lock_alloc(100, plstr, &info, KM_SLEEP);
    sv_t* sv = sv_alloc(KM_SLEEP);
    bool flag = false;
    ~locked_flag()
    {
        sv_dealloc(sv);
        lock_dealloc(lk);
    }
    // Wait for the flag; 1 woken with it set, 0 interrupted.
    int wait(bool sig)
    {
        // Keeps the level from before the first acquisition; the relocking in the loop ignores its
        // result, so the final unlock restores the caller's level.
        pl_t pl = lock_nodbg(lk, plhi);
        while (!flag) {
            if (sig) {
                // A non-zero result means interrupted. The wait returns without the lock either
                // way, so this path has nothing to unlock, while the other must lock again before
                // testing the flag.
                if (sv_wait_sig(sv, lk))
                    return 0;
            } else {
                sv_wait(sv, lk);
            }
            lock_nodbg(lk, plhi);
        }
        unlock_nodbg(lk, pl);
        return 1;
    }
    void set()
    {
        pl_t pl = lock_nodbg(lk, plhi);
        // Changed under the lock, so a waiter either sees it before sleeping or is already asleep
        // when the broadcast comes.
        flag = true;
        unlock_nodbg(lk, pl);
        sv_broadcast(sv);
    }
};

// A request of this process with its own reply channel.
struct fake_request {
    kreq r;
    int client = -1;
    fake_request()
    {
        int sp[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp);
        r.reply_fd = sp[1];
        client = sp[0];
        ksvc_cred_for(getpid(), getuid(), getgid(), -1, &r.cred);
    }
    ~fake_request()
    {
        ksvc_cred_release(&r.cred);
        close(r.reply_fd);
        // A test that closes the client end itself sets it to -1, which prevents a second close
        // here.
        if (client >= 0)
            close(client);
    }
};

TEST(SyncVariable, BroadcastWakesEveryWaiter)
{
    locked_flag f;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] { woken += f.wait(false); });
    // May run before some threads have begun to wait; those find the flag set and return 1 without
    // sleeping.
    f.set();
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(ksvc_locks_held(), 0);
}

TEST(SyncVariable, CancelOfTheRequestInterruptsOnlyItsSleep)
{
    locked_flag f;
    fake_request a, b;
    std::atomic<int> ra{-1}, rb{-1};
    std::thread ta([&] {
        ksvc_set_current(&a.r);
        ra = f.wait(true);
        ksvc_set_current(nullptr);
    });
    std::thread tb([&] {
        ksvc_set_current(&b.r);
        rb = f.wait(true);
        ksvc_set_current(nullptr);
    });
    char c = 'c';
    ASSERT_EQ(send(a.client, &c, 1, 0), 1);   // the client's cancel
    ta.join();
    EXPECT_EQ(ra.load(), 0);
    EXPECT_EQ(rb.load(), -1) << "the other request still sleeps";
    f.set();
    tb.join();
    EXPECT_EQ(rb.load(), 1);
}

TEST(SyncVariable, DeathOfTheCallerInterruptsTheSleep)
{
    locked_flag f;
    fake_request a;
    std::thread t([&] {
        ksvc_set_current(&a.r);
        EXPECT_EQ(f.wait(true), 0);
        EXPECT_TRUE(request_interrupted()) << "an interruption stays for the rest of the request";
        ksvc_set_current(nullptr);
    });
    close(a.client);
    a.client = -1;
    t.join();
}

TEST(SleepLock, InterruptibleAcquisitionGivesUpOnCancel)
{
    lkinfo_t info{"sleep", 0, 0};
    sleep_t* s = sleep_alloc(50, &info, KM_SLEEP);
    // Held by this thread throughout the attempt, so the other can only come back through the
    // cancel.
    sleep_lock(s);
    fake_request a;
    std::atomic<int> got{-1};
    std::thread t([&] {
        ksvc_set_current(&a.r);
        got = sleep_lock_sig(s) ? 1 : 0;
        ksvc_set_current(nullptr);
    });
    char c = 'c';
    send(a.client, &c, 1, 0);
    t.join();
    EXPECT_EQ(got.load(), 0);
    // An ordinary acquisition must still succeed after the abandoned one.
    std::thread t2([&] {
        sleep_lock(s);
        sleep_unlock(s);
    });
    sleep_unlock(s);
    t2.join();
    sleep_dealloc(s);
}

// The info records are static because lock_alloc receives a pointer to them. They are reused in
// turn, the ninth call taking the first again, so at most eight locks may be in use at once.
lock_t* make_lock(int hier, const char* name)
{
    static lkinfo_t infos[8];
    static int n = 0;
    lkinfo_t* i = &infos[n++ % 8];
    *i = {name, 0, 0};
    return lock_alloc(static_cast<std::uint8_t>(hier), plstr, i, KM_SLEEP);
}

TEST(LockOrder, IncreasingOrderAndUnwindingAreAccepted)
{
    ksvc_set_lockcheck(lockcheck::abort);
    lock_t* lo = make_lock(10, "lo");
    lock_t* hi = make_lock(200, "hi");
    pl_t a = lock_nodbg(lo, plstr);
    pl_t b = lock_nodbg(hi, plhi);
    // The levels unwind in reverse order although the locks do not: b, the level before hi was
    // taken, goes with the first release, and a with the last.
    unlock_nodbg(lo, b);   // released out of order
    unlock_nodbg(hi, a);
    EXPECT_EQ(ksvc_locks_held(), 0);
    a = lock_nodbg(lo, plstr);   // and again after unwinding
    unlock_nodbg(lo, a);
    lock_dealloc(lo);
    lock_dealloc(hi);
}

TEST(LockOrderDeathTest, TakingALowerLockAborts)
{
    ksvc_set_lockcheck(lockcheck::abort);
    lock_t* lo = make_lock(10, "lo");
    lock_t* hi = make_lock(200, "hi");
    // The statement runs in a child process, so the locks it takes are not held here afterwards.
    EXPECT_DEATH(
        {
            lock_nodbg(hi, plstr);
            lock_nodbg(lo, plstr);
        },
        "lock order: taking lo \\(10\\) while holding hi \\(200\\)");
    // Equal hierarchies are refused too: 200 under 200 is not an increase.
    EXPECT_DEATH(
        {
            lock_t* same = make_lock(200, "peer");
            lock_nodbg(hi, plstr);
            lock_nodbg(same, plstr);
        },
        "lock order");
    lock_dealloc(lo);
    lock_dealloc(hi);
}

TEST(LockOrderDeathTest, SleepingWithASpinLockHeldAborts)
{
    ksvc_set_lockcheck(lockcheck::abort);
    lock_t* outer = make_lock(20, "outer");
    lock_t* inner = make_lock(40, "inner");
    sv_t* sv = sv_alloc(KM_SLEEP);
    // Two locks are needed, since sv_wait gives up only the one passed to it; outer is still held
    // when the thread would sleep.
    EXPECT_DEATH(
        {
            lock_nodbg(outer, plstr);
            lock_nodbg(inner, plstr);
            sv_wait(sv, inner);
        },
        "sleeping while holding spin lock");
    sv_dealloc(sv);
    lock_dealloc(outer);
    lock_dealloc(inner);
}

TEST(LockOrder, WarnModeCountsViolations)
{
    ksvc_set_lockcheck(lockcheck::warn);
    FILE* quiet = fopen("/dev/null", "w");
    ksvc_set_console(quiet, false);
    lock_t* lo = make_lock(10, "lo");
    lock_t* hi = make_lock(200, "hi");
    std::uint64_t before = ksvc_lock_violations();
    pl_t a = lock_nodbg(hi, plstr);
    pl_t b = lock_nodbg(lo, plstr);
    unlock_nodbg(lo, b);
    unlock_nodbg(hi, a);
    EXPECT_EQ(ksvc_lock_violations(), before + 1);
    // The console must let go of the stream before it is closed.
    ksvc_set_console(nullptr, false);
    fclose(quiet);
    ksvc_set_lockcheck(lockcheck::abort);
    lock_dealloc(lo);
    lock_dealloc(hi);
}

} // namespace
