// The record-lock tables as a format, and the library's internal state.
#pragma once

#include "fileserver/rlock/lockset.h"
#include "fileserver/rlock/rlock.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rl {

constexpr std::uint32_t NONE = 0xFFFFFFFFu;
constexpr std::uint32_t SHARED_HANDLE = 0xFFFE0000u;

// Explicit little-endian words: the segment is a format shared by every
// server on the host.
inline std::uint32_t ld32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void st32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
inline std::uint16_t ld16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline void st16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// Header.
constexpr std::size_t HDR_SIZE = 32;
constexpr std::size_t H_FORMAT = 0, H_EXTRA = 2, H_O = 4, H_F = 8, H_B = 12, H_L = 16, H_FREE_OF = 20,
                      H_FREE_FH = 24, H_FREE_RL = 28;
static_assert(H_FREE_RL + 4 == HDR_SIZE);
// OpenFile.
constexpr std::size_t OF_SIZE = 24;
constexpr std::size_t OF_NEXT = 0, OF_FHDR = 4, OF_SESSION = 8, OF_PID = 12, OF_FD = 16, OF_ACC = 20, OF_DENY = 21;
static_assert(OF_DENY + 1 + 2 == OF_SIZE);
// FileHdr.
constexpr std::size_t FH_SIZE = 20;
constexpr std::size_t FH_OPENS = 0, FH_LOCKS = 4, FH_NEXT = 8, FH_DEV = 12, FH_INO = 16;
static_assert(FH_INO + 4 == FH_SIZE);
// RecLock.
constexpr std::size_t RL_SIZE = 24;
constexpr std::size_t RL_NEXT = 0, RL_OWNER = 4, RL_LL = 8, RL_LH = 12, RL_SESSION = 16, RL_PID = 20;
static_assert(RL_PID + 4 == RL_SIZE);

constexpr std::uint32_t DEFAULT_O = 384, DEFAULT_F = 256, DEFAULT_B = 61, DEFAULT_L = 512;

// Layout of a segment with these counts; 64-bit so that no count wraps.
struct layout {
    std::uint64_t of, fh, hash, rl, end;
};
constexpr layout segment_layout(std::uint64_t O, std::uint64_t F, std::uint64_t B, std::uint64_t L)
{
    layout l{};
    l.of = HDR_SIZE;
    l.fh = l.of + OF_SIZE * O;
    l.hash = l.fh + FH_SIZE * F;
    l.rl = l.hash + 4 * B;
    l.end = l.rl + RL_SIZE * L;
    return l;
}
static_assert(segment_layout(DEFAULT_O, DEFAULT_F, DEFAULT_B, DEFAULT_L).fh == 9248);
static_assert(segment_layout(DEFAULT_O, DEFAULT_F, DEFAULT_B, DEFAULT_L).hash == 14368);
static_assert(segment_layout(DEFAULT_O, DEFAULT_F, DEFAULT_B, DEFAULT_L).rl == 14612);
static_assert(segment_layout(DEFAULT_O, DEFAULT_F, DEFAULT_B, DEFAULT_L).end == 26900);

// The control record of one kind of tables.
struct tables {
    int priv = 0;
    std::uint8_t* of = nullptr;
    std::uint8_t* fh = nullptr;
    std::uint8_t* hash = nullptr;
    std::uint8_t* rl = nullptr;
    std::uint8_t* free_of = nullptr;
    std::uint8_t* free_fh = nullptr;
    std::uint8_t* free_rl = nullptr;
    std::uint8_t* hdr = nullptr;
    std::uint64_t size = 0;
    std::uint32_t O = 0, F = 0, B = 0, L = 0;
    std::uint32_t extra = 0;
};

extern tables _rlockShmShar;
extern tables _rlockShmPriv;
extern tables* current;
extern int per_file_sems;
extern LockSet* lock_set;

// A record read through an index that lies outside its table: the access
// goes to a scratch record and the operation reports RLERR_CORRUPT.
extern bool corrupt;

extern const std::uint8_t RlDenyTable[20][20];

// Records of the current tables by index (checked).
std::uint8_t* ofp(std::uint32_t i);
std::uint8_t* fhp(std::uint32_t i);
std::uint8_t* rlp(std::uint32_t i);
std::uint8_t* bucketp(std::uint32_t b);

inline std::uint32_t get(const std::uint8_t* rec, std::size_t off) { return ld32(rec + off); }
inline void put(std::uint8_t* rec, std::size_t off, std::uint32_t v) { st32(rec + off, v); }

// Record allocation: shared tables from their free lists, private tables
// grow as needed. NONE when nothing is free.
std::uint32_t alloc_of();
std::uint32_t alloc_fh();
std::uint32_t alloc_rl();
void free_of(std::uint32_t i);
void free_fh(std::uint32_t i);
void free_rl(std::uint32_t i);

std::uint32_t bucket_of(std::uint32_t dev, std::uint32_t ino, std::uint32_t count);
int file_sem(std::uint32_t fhdr);

// The tables of a handle made current for the life of the guard; ok false
// for a bogus handle (rlockErr 2).
struct handle_mode {
    tables* saved;
    bool ok;
    std::uint32_t index;
    explicit handle_mode(int handle);
    ~handle_mode() { current = saved; }
    handle_mode(const handle_mode&) = delete;
    handle_mode& operator=(const handle_mode&) = delete;
};
struct keep_mode {
    tables* saved = current;
    ~keep_mode() { current = saved; }
};

int make_handle(std::uint32_t index);

// Semaphores (private tables: no-ops).
int _rlGetLockSet(key_t key);
bool _rlSetLocks(int a, int b);
bool _rlLocksHeld();
void _rlClearLocks();
key_t shm_key();
key_t sem_key();

// Trace stream.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool dbg_log_on();
void notify(int handle, int event);

// Host locks (rl_host.cpp).
constexpr int HL_READ = 0, HL_WRITE = 1, HL_UNLOCK = 50;
int _rlHostLock(std::uint32_t open, std::uint32_t start, std::uint32_t length, int kind);
int _rlSetHLFTable(std::uint32_t index, const char* path, std::uint64_t ino);
int rlCheckHLFTable(std::uint32_t index, const char* path);
bool _rlIsReadOnlyFS(int fd);
// The per-process holder of a file's host locks: registered by each open on
// a drive with Unix locking, released by its removal.
int holder_attach(int fd, const struct stat& st);
void holder_detach(std::uint32_t open);
// Forget every holder and high lock file entry (tests; a child after fork).
void host_reset();

// Purge of dead sessions.
bool session_alive(std::uint32_t session);
int purge_session_locked(std::uint32_t session);

// Tests only.
void reset_for_tests();
void reset_io_for_tests();
// Maps a buffer as the shared tables, without a lock set (fuzzing).
bool map_buffer_for_tests(std::uint8_t* buf, std::uint64_t size);

} // namespace rl
