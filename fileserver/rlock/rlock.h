// The record-lock library: DOS opens with their sharing modes and DOS
// byte-range locks, kept either in one System V segment shared by every
// server on the host (guarded by a semaphore lock set) or in tables private
// to this process, and mirrored as host locks on drives with Unix locking.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

// Parameters {u32 id, u32 value}, set before the tables are attached.
struct rl_cfg {
    std::uint32_t code;
    std::uint32_t value;
};
static_assert(sizeof(rl_cfg) == 8);

enum : std::uint32_t {
    RL_CFG_AUTOCREATE_LOCKDIR = 1,
    RL_CFG_LMC_FCNTL = 2,
    RL_CFG_LMC_USE_LOCKDIR = 3,
    RL_CFG_SHM_KEY = 100,
    RL_CFG_SEM_KEY = 101,
    RL_CFG_KEYS = 102,
    RL_CFG_OPEN_COUNT = 103,
    RL_CFG_HDR_COUNT = 104,
    RL_CFG_HASH_COUNT = 105,
    RL_CFG_LOCK_COUNT = 106,
    RL_CFG_EXTRA_SEMS = 107,
    RL_CFG_SEGMENT_ADDRESS = 200,
    RL_CFG_DEBUG_STREAM = 201,
};

constexpr int RL_FAIL = -1;

enum : int {
    RLERR_NOERR = 0,
    RLERR_SYSTEM = 1,
    RLERR_PARAM = 2,
    RLERR_VERSION = 3,
    RLERR_LOCKED = 10,
    RLERR_UNLOCKED = 11,
    RLERR_NOLOCK = 12,
    RLERR_NOUNLOCK = 13,
    RLERR_NOIPCID = 14,
    RLERR_LOCKSET = 15,
    RLERR_FORMAT = 16,
    RLERR_NOSPACE = 17,
    RLERR_INUSE = 18,
    RLERR_UNUSED = 19,
    RLERR_CORRUPT = 20,
    RLERR_ADDRESS = 21,
    RLERR_EXISTS = 22,
    RLERR_PERM = 23,
    RLERR_NO_OPENS = 24,
    RLERR_NO_HDRS = 25,
    RLERR_NO_LOCKS = 26,
};

extern int rlockErr;

int rlSetCfg(const rl_cfg* cfg);
std::uint32_t rlGetCfg(std::uint32_t code);
// The trace stream (parameter 201): a pointer does not fit the 32-bit value.
void rlSetDebugStream(void* stream);
void* rlGetDebugStream();

int rlockAttach();
int rlockPrivateInit(int size);
int rlockPrivateHashSize();
// 0 shared, 1 private; returns 1 when the private tables were current.
int rlSetDriveMode(int mode);
const char* rlockErrStr(int code);

// The open handles of one file: shared 0xFFFE0000 | index, private below
// 0x10000.
int addOpen(int fd, const struct stat* st, std::uint32_t session, std::uint32_t pid, int* access_io, int mode,
            int flags, const char* path, bool unixlocks);
int rmvOpen(int handle, bool unixlocks);
void rlForgetFd(int handle);
int _rlCleanupShm(std::uint32_t session);

int addLock(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t length, bool hostlock);
int rmvLock(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t length, bool hostlock);
int rmvPidLocks(int handle, std::uint32_t pid, bool hostlock);
int ioStart(int handle, std::uint32_t pid, std::uint32_t offset, std::uint32_t count);
void ioEnd();

// A signal handler defers its work while the tables are held: true when the
// call was stored and runs at the release. Several different calls may be
// waiting; each runs once.
bool rlSetCallbackIfLocked(void (*callback)(int), int arg);

// Debug log of inconsistencies (KELVO_RLOCK_LOG, KELVO_RLOCK_MAX_LOG_SIZE).
void rlSetDbgLogFile(const char* path, long max_size);
void rlDbgLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Events for the descriptor cache: 1 open added, 2 open removed, 3 lock
// added, 4 the owner's last lock on an open removed.
using rl_lock_state_hook = void (*)(int handle, int event);
void rlSetLockStateHook(rl_lock_state_hook hook);

// The lock-set error of the last failed take (see lockset.h).
int rlLockSetErrno();
