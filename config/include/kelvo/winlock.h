// The Windows-session lock: one Windows session at a time per drive C.
#pragma once

struct session_config;

// Results of KelvoLockWinSession.
enum : int {
    WIN_LOCK_TAKEN = 1,          // taken, already held, nothing to lock, or (test) obtainable
    WIN_LOCK_HELD = 0,           // another process holds it
    WIN_LOCKERR_DISALLOW = -1,   // access denied, or drive C is not an absolute directory
    WIN_LOCKERR_OWNMODE = -2,    // lock file not a regular 0600 file of the real user and group
    WIN_LOCKERR_CREATE = -3,     // lock file cannot be created
    WIN_LOCKERR_FAIL = -4,       // locking failed for another reason than the lock being held
    WIN_LOCKERR_NOMEM = -5,      // out of memory for the path
    WIN_LOCKERR_BAD = -6,        // unexpected status error
};

// Name of the lock file inside drive C's directory.
inline constexpr const char* win_lock_file_name = ".kelvo_win95_lock";

int KelvoLockWinSession(const session_config* cfg, int test);
void KelvoUnlockWinSession(const session_config* cfg);
// After a fork whose parent goes away: the lock (an open-file lock, which
// the child holds with its descriptor) now names the calling process in its
// PID line. Nothing when no lock is held.
void KelvoWinLockNewHolder();
