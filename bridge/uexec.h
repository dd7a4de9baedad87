// Host programs the guest starts (UEXEC), waits for (UWAIT) and signals
// (UKILL): a table of 16 kept programs, the multi-frame request in progress
// and the record of a child that ended before its slot was filled in.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <sys/types.h>

constexpr int UEXEC_SLOTS = 16;

dxs_frame* uexec(dxs_call& call);
dxs_frame* uwait(dxs_call& call);
dxs_frame* ukill(dxs_call& call);

// The slot of a kept program, or -1.
int uexec_slot_of(pid_t pid);
// True when the two strings agree up to and including an "=" that both have
// at the same place.
bool env_name_equal(const char* a, const char* b);
// The end of child `pid` with wait status `status`, from every reaping path:
// a kept program's slot is marked ended; any other child is kept in the
// early-reaped record. The pid is no longer one this server may signal.
void uexec_child_ended(pid_t pid, int status);

// Installs uexec, uwait and ukill in the dispatcher's slots.
void install_uexec_handlers();
// Tests only: every slot free, no request in progress, no record.
void uexec_reset_for_tests();
