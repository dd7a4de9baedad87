// Lock sets: a group of System V semaphores taken together in shared or
// exclusive mode, with the system's undo so that a dying process gives its
// holds back.
#pragma once

#include <sys/sem.h>
#include <sys/types.h>

#include <cstdint>

constexpr int LSET_FREE = 255;     // value of a semaphore nobody holds
constexpr int LSET_MAX_OPS = 8;    // semaphores in one take

// Flags of lsetset.
constexpr int LSET_NOWAIT = 1;
constexpr int LSET_RETRY_EINTR = 2;
constexpr int LSET_NOUNDO = 4;

// Flags of lsetnew: 0x8000 a private set, else permission bits.
constexpr int LSET_PRIVATE = 0x8000;
constexpr int LSET_OWNER_ALTER = 0x1, LSET_GROUP_ALTER = 0x2, LSET_OTHER_ALTER = 0x4;
constexpr int LSET_OWNER_READ = 0x10, LSET_GROUP_READ = 0x20, LSET_OTHER_READ = 0x40;

// In-progress bits of a handle.
constexpr std::uint32_t LSET_TAKING = 1, LSET_RELEASING = 2;

struct LockSet {
    int id;
    int count;
    int held;
    std::uint32_t in_progress;
    sembuf ops[LSET_MAX_OPS];
};

// The layer's error: 1 a system call failed, 2 bad argument, 10 take while
// holding or release while holding nothing, 15 too many semaphores, no
// memory or creation failed, 18 the set exists, 19 permission denied.
extern int lsetErrno;

LockSet* lsetnew(key_t key, int flags, int min, int max);
LockSet* lsetuse(key_t key);
void lsetunuse(LockSet* ls);
int lsetrmv(key_t key);
int lsetcount(const LockSet* ls);
// Numbers: positive shared, negative exclusive, strictly ascending by
// magnitude, ended by 0.
int lsetset(LockSet* ls, int flags, ...);
int lsetsetv(LockSet* ls, int flags, const int* nums, int n);
int lsetclr(LockSet* ls);
bool lsetheld(LockSet* ls);
