// The alarm multiplexer: four users share the server's one alarm clock. Each
// slot has a handler and a due time; the clock is kept set for the soonest.
//
// The SIGALRM handler only records that the alarm went off; due slots fire
// at the server's safe points (snooze_deliver_pending: the loop's wait, every
// retry of an interrupted call, wait_any), never inside the handler.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Slot users.
enum : int { SNOOZE_FLOPPY = 0, SNOOZE_UWAIT = 1, SNOOZE_CDROM = 2, SNOOZE_SLOTS = 4 };
// Trace bit of the multiplexer.
inline constexpr std::uint32_t SNOOZE_TRACE = 0x20000000;

using snooze_handler = void (*)(int);

// code <= 0: arms slot -code with `handler`, `interval` seconds and the done
// flag (interval 0 disarms it). code >= 1: a delivered signal, the due slots
// fire (their done flags become 1, their handlers get `code`). Either way the
// alarm clock is set again for the soonest due slot + 1 second, or
// cancelled when no slot is armed.
void klv_snooze(int code, int interval, snooze_handler handler, volatile std::int32_t* done);
// An alarm with no slot armed: traced only.
void spurious_alarm(int sig);
// Arms the UWAIT slot with sig_catcher: 30 seconds for a long wait, else 1.
void uwait_alarm(int long_wait);
// Waits for any child, repeating while interrupted unless the UWAIT slot has
// fired meanwhile. The child's pid, or -1.
pid_t wait_any(int* status);
// The safe point: fires the due slots when an alarm was recorded. True when
// one was.
bool snooze_deliver_pending();

// Set to 1 when the UWAIT slot fires, 0 when it is armed.
extern volatile std::int32_t uwait_done;

// Tests: disarm every slot and cancel the clock.
void snooze_reset_for_tests();
