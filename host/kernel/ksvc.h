// Control of the kernel services for `klvd` itself and for tests.
#pragma once

#include "host/kernel/ddi.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// The request a worker thread of `klvd` serves.
struct kreq {
    cred_t cred{};
    int reply_fd = -1;         // the caller's reply channel; readable or hung up = interrupted
    int fds[4] = {-1, -1, -1, -1};
    int nfds = 0;
    std::atomic<bool> interrupted{false};
};

// Make `r` the request of this thread (nullptr: none).
void ksvc_set_current(kreq* r);
kreq* ksvc_current();

// Fill a request's credentials for process `pid` (tests and start-up).
// Opens a pidfd; 0 or errno.
int ksvc_cred_for(pid_t pid, uid_t uid, gid_t gid, int pidfd, cred_t* out);
void ksvc_cred_release(cred_t* cr);

// Lock-order checker: what a violation does.
enum class lockcheck { abort, warn };
void ksvc_set_lockcheck(lockcheck mode);
std::uint64_t ksvc_lock_violations();
int ksvc_locks_held();            // by this thread

// Fault injection for allocation tests: the n-th allocation from now on
// (kmem, locks, synchronisation variables) fails; 0 turns it off.
void ksvc_fail_alloc_after(int n);
// Live counts, for leak checks in tests.
long ksvc_live_locks();
long ksvc_live_svs();

// Clock: start the callout thread with a real or a virtual clock.
void ksvc_clock_start(bool virtual_clock);
void ksvc_clock_stop();
// Virtual clock only: advance by `ticks`, running every callout that falls
// due, in order, on the callout thread; returns when they have run.
void ksvc_clock_advance(std::uint64_t ticks);
// Callouts still pending.
int ksvc_callouts_pending();

// Console messages: where they go (stderr by default) and the verbosity
// (CE_CONT lines only when verbose).
void ksvc_set_console(FILE* f, bool verbose);

// Exit watch: the server loop calls this when a watched process has exited.
// Runs hook 2 for a marked process and drops its binding.
void ksvc_process_exited(std::uint64_t procid);
// The watcher the server loop provides: add a pidfd to watch (dup'ed by the
// callee) for process `procid`.
using ksvc_watch_fn = void (*)(int pidfd, std::uint64_t procid);
void ksvc_set_exit_watcher(ksvc_watch_fn fn);

// Process identity of a pidfd (its pidfs inode); 0 on failure.
std::uint64_t ksvc_pidfd_id(int pidfd);

// What vki_post_event does for a VM (the CPU back end's kick); nullptr: nothing.
using ksvc_post_event_fn = void (*)(void* vm);
void ksvc_set_post_event(ksvc_post_event_fn fn);
