// The DOS file server's and record-lock library's entry points that the
// launcher calls before the server loop starts.
//
// The file server and the lock library themselves are later work; what is
// here keeps the parameters the launcher hands over. "later:" marks the
// places the full services fill in.
#pragma once

#include <cstdint>

// Descriptor limits set by set_file_limits before vf_init.
extern int maxUDesc;
extern int vfCacheSize;

// Allocates the virtual descriptor table of vfCacheSize entries; 0 or -1.
int vf_init();
int vf_table_size();

// The file server's five print-file slots.
constexpr int PRINT_SLOTS = 5;
extern const char* print_slot_name[PRINT_SLOTS];
extern int print_slot_fd[PRINT_SLOTS];

// Record-lock library parameters {u32 code, u32 value}.
struct rl_cfg {
    std::uint32_t code;
    std::uint32_t value;
};
static_assert(sizeof(rl_cfg) == 8);

enum : std::uint32_t {
    RL_CFG_AUTOCREATE_LOCKDIR = 1,
    RL_CFG_LMC_FCNTL = 2,
    RL_CFG_LMC_USE_LOCKDIR = 3,
    RL_CFG_SEGMENT_ADDRESS = 200,
    RL_CFG_DEBUG_STREAM = 201,
};

extern int rlockErr;

// Stores one parameter; 0, or -1 with rlockErr 2 for an unknown code. The
// debug stream (201) is given through rlSetDebugStream (a pointer does not
// fit the 32-bit value).
int rlSetCfg(const rl_cfg* cfg);
void rlSetDebugStream(void* stream);
std::uint32_t rlGetCfg(std::uint32_t code);
void* rlGetDebugStream();

// Attaches the host-wide lock tables; 0 or non-zero with rlockErr set.
int rlockAttach();
const char* rlockErrStr(int err);
// Sets up the process-private lock tables; 0 or non-zero.
int rlockPrivateInit(int hash_size);
int rlockPrivateHashSize();
