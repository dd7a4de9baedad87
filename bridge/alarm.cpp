/*
 * Multiplexes several timed callbacks onto the process's one real-time timer. klv_snooze either
 * arms a slot or fires those that are due, then in both cases scans the slots and sets the timer
 * for the nearest one. The signal handler just raises alarm_seen; an expired timer has no further
 * effect until snooze_deliver_pending, called directly or through wait_any or alarm_deliver,
 * consumes that flag and has klv_snooze run the slot handlers.
 */
#include "bridge/alarm.h"

#include "bridge/bridge.h"
#include "bridge/bxp.h"

#include "kelvo/program.h"

#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

// Starts at 1, so without an armed UWAIT slot wait_any gives up at its first interruption.
volatile std::int32_t uwait_done = 1;

namespace {

struct slot {
    snooze_handler handler = nullptr;
    std::int64_t due = 0;        // monotonic seconds
    int interval = 0;            // 0: not armed
    volatile std::int32_t* done = nullptr;
};

slot slots[SNOOZE_SLOTS];
volatile std::sig_atomic_t alarm_seen = 0;

// Start value of the search for the soonest slot; a slot with this many seconds or more left does
// not set the clock.
constexpr std::int64_t never = 65536;

// Monotonic: a change of the wall clock neither fires a slot nor holds one back.
std::int64_t now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec);
}

bool tracing() { return logFile && (dbgEnable & SNOOZE_TRACE); }

// Keeps errno, which stdio may change, so that tracing does not disturb callers.
#define SNOOZE_LOG(...)                           \
    do {                                          \
        if (tracing()) {                          \
            int saved_errno = errno;              \
            std::fprintf(logFile, __VA_ARGS__);   \
            std::fflush(logFile);                 \
            errno = saved_errno;                  \
        }                                         \
    } while (0)

// The only SIGALRM handler while slots are in use: it records.
void alarm_caught(int) { alarm_seen = 1; }

// One shot, as it_interval stays zero; 0 seconds cancels the timer.
void set_clock(std::int64_t seconds)
{
    itimerval v{};
    v.it_value.tv_sec = static_cast<time_t>(seconds);
    setitimer(ITIMER_REAL, &v, nullptr);
}

} // namespace

void klv_snooze(int code, int interval, snooze_handler handler, volatile std::int32_t* done)
{
    SNOOZE_LOG("+++ klv_snooze (%d, %d, 0x%08lx, 0x%08lx)\n", code, interval,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handler)),
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(done)));
    std::int64_t now = now_s();
    if (code >= 1) {
        for (int i = 0; i < SNOOZE_SLOTS; ++i) {
            slot& s = slots[i];
            SNOOZE_LOG("snooze <deliver> slot=%d interval=%2d epoch=%9lld now=%9lld\n", i, s.interval,
                       static_cast<long long>(s.due), static_cast<long long>(now));
            if (s.interval == 0 || s.due > now)
                continue;
            // Disarmed before its handler runs, so the handler may arm the same slot again without
            // that being undone here.
            s.interval = 0;
            if (s.done)
                *s.done = 1;
            if (s.handler)
                s.handler(code);
        }
    } else if (-code < SNOOZE_SLOTS) {
        // Code 0 is slot 0 and -1 is slot 1; a code of -4 or below arms nothing but still resets
        // the clock.
        slot& s = slots[-code];
        s.handler = handler;
        s.due = now + (interval > 0 ? interval : 0);
        s.interval = interval > 0 ? interval : 0;
        s.done = done;
        if (done)
            *done = 0;
    }
    std::int64_t soonest = never;
    for (int i = 0; i < SNOOZE_SLOTS; ++i) {
        const slot& s = slots[i];
        if (s.interval == 0)
            continue;
        std::int64_t left = s.due - now < 0 ? 0 : s.due - now;
        if (left < soonest)
            soonest = left;
        SNOOZE_LOG("snooze <soonest> slot=%d interval=%2d epoch=%9lld now=%9lld soonest=%lld\n", i, s.interval,
                   static_cast<long long>(s.due), static_cast<long long>(now), static_cast<long long>(soonest));
    }
    set_signal(SIGALRM, alarm_caught);
    if (soonest < never) {
        SNOOZE_LOG("*** snooze alarm(%lld)\n", static_cast<long long>(soonest + 1));
        // The extra second matters for an overdue slot: its time left is 0, and set_clock(0) would
        // cancel the alarm instead of raising it.
        set_clock(soonest + 1);
    } else {
        set_clock(0);
    }
}

void spurious_alarm(int sig) { SNOOZE_LOG("*** Spurious alarm signal (%d)\n", sig); }

bool snooze_deliver_pending()
{
    if (!alarm_seen)
        return false;
    // Cleared before delivery, so an alarm arriving meanwhile is kept for the next call.
    alarm_seen = 0;
    bool armed = false;
    for (const slot& s : slots)
        armed |= s.interval != 0;
    if (armed)
        klv_snooze(SIGALRM, 0, nullptr, nullptr);
    else
        spurious_alarm(SIGALRM);
    return true;
}

void uwait_alarm(int long_wait) { klv_snooze(-SNOOZE_UWAIT, long_wait ? 30 : 1, sig_catcher, &uwait_done); }

pid_t wait_any(int* status)
{
    for (;;) {
        pid_t pid = waitpid(-1, status, 0);
        if (pid >= 0 || errno != EINTR)
            return pid;
        // Delivery comes before the test of uwait_done, because it is what sets that flag when the
        // UWAIT slot is due.
        snooze_deliver_pending();
        if (bxp_retry_hook)
            bxp_retry_hook();
        if (uwait_done)
            return -1;
    }
}

void snooze_reset_for_tests()
{
    for (slot& s : slots)
        s = slot{};
    alarm_seen = 0;
    set_clock(0);
    uwait_done = 1;
}

// A SIGALRM that reached the server's own handler: the slots that are due
// fire, as at any safe point.
void alarm_deliver()
{
    // The signal went to another handler, so the flag is raised here; otherwise the next call
    // would return at once.
    alarm_seen = 1;
    snooze_deliver_pending();
}

// The session's end: every slot disarmed, the clock cancelled, SIGALRM back
// to its default.
void alarm_stop()
{
    for (slot& s : slots)
        s.interval = 0;
    // The clock is cancelled before the default action returns, since a late SIGALRM would then
    // end the process.
    set_clock(0);
    set_signal(SIGALRM, SIG_HANDLER_DEFAULT);
}
