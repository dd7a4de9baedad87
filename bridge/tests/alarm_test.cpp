// The alarm multiplexer with real SIGALRM: the test waits for the signal
// itself (sigsuspend), then runs the safe point as the server does.
#include "bridge/alarm.h"
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace {

std::vector<int> fired;
void floppy_fired(int) { fired.push_back(SNOOZE_FLOPPY); }
void cdrom_fired(int) { fired.push_back(SNOOZE_CDROM); }

double clock_left()
{
    itimerval v{};
    getitimer(ITIMER_REAL, &v);
    return static_cast<double>(v.it_value.tv_sec) + static_cast<double>(v.it_value.tv_usec) / 1e6;
}

class Alarm : public ::testing::Test {
protected:
    void SetUp() override
    {
        snooze_reset_for_tests();
        fired.clear();
        // SIGALRM arrives only inside sigsuspend.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        sigprocmask(SIG_BLOCK, &block, &old_mask);
    }
    void TearDown() override
    {
        snooze_reset_for_tests();
        set_signal(SIGALRM, SIG_HANDLER_DEFAULT);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    // Waits for the next SIGALRM, then runs the safe point.
    void next_alarm()
    {
        sigset_t wait_mask = old_mask;
        sigdelset(&wait_mask, SIGALRM);
        sigsuspend(&wait_mask);
        EXPECT_TRUE(snooze_deliver_pending());
    }
    sigset_t old_mask{};
};

TEST_F(Alarm, SlotsFireInTheOrderTheyAreDueOnOneClock)
{
    volatile std::int32_t floppy_done = 7, cdrom_done = 7;
    klv_snooze(-SNOOZE_FLOPPY, 3, floppy_fired, &floppy_done);
    EXPECT_EQ(floppy_done, 0);
    EXPECT_GT(clock_left(), 3.0);
    EXPECT_LE(clock_left(), 4.0) << "soonest + 1";
    klv_snooze(-SNOOZE_CDROM, 1, cdrom_fired, &cdrom_done);
    EXPECT_GT(clock_left(), 1.0);
    EXPECT_LE(clock_left(), 2.0) << "the sooner slot sets the clock";

    while (fired.empty())
        next_alarm();
    EXPECT_EQ(fired, std::vector<int>{SNOOZE_CDROM});
    EXPECT_EQ(cdrom_done, 1);
    EXPECT_EQ(floppy_done, 0);
    EXPECT_GT(clock_left(), 0.0) << "set again for the floppy slot";
    EXPECT_LE(clock_left(), 2.0);

    while (fired.size() < 2)
        next_alarm();
    EXPECT_EQ(fired, (std::vector<int>{SNOOZE_CDROM, SNOOZE_FLOPPY}));
    EXPECT_EQ(floppy_done, 1);
    EXPECT_EQ(clock_left(), 0.0) << "no slot left armed";
}

TEST_F(Alarm, DisarmingTheOnlySlotCancelsTheClock)
{
    volatile std::int32_t done = 7;
    klv_snooze(-SNOOZE_FLOPPY, 5, floppy_fired, &done);
    EXPECT_GT(clock_left(), 0.0);
    klv_snooze(-SNOOZE_FLOPPY, 0, floppy_fired, &done);
    EXPECT_EQ(clock_left(), 0.0);
    // A stray alarm now is spurious: it is recorded and fires nothing.
    raise(SIGALRM);
    next_alarm();
    EXPECT_TRUE(fired.empty());
    EXPECT_FALSE(snooze_deliver_pending()) << "recorded once";
}

TEST_F(Alarm, AnExpiredUwaitSlotEndsTheWait)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;)
            pause();
    }
    // The wait must see SIGALRM: it runs with the signal unblocked.
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    uwait_alarm(0);
    EXPECT_EQ(uwait_done, 0);
    EXPECT_LE(clock_left(), 2.0);
    int status = 0;
    EXPECT_EQ(wait_any(&status), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(uwait_done, 1);
    EXPECT_EQ(kill(child, 0), 0) << "the child lives on";
    EXPECT_TRUE(peek_pending_signals() & (std::uint64_t{1} << SIGALRM)) << "sig_catcher recorded the alarm";
    serve_signals();   // the recorded alarm, served
    kill(child, SIGKILL);
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

} // namespace
