// File-server and record-lock parameters handed over by the launcher.
#include "fileserver/fileserver.h"

#include <cstdlib>

int maxUDesc = 0;
int vfCacheSize = 0;
int rlockErr = 0;
const char* print_slot_name[PRINT_SLOTS] = {};
int print_slot_fd[PRINT_SLOTS] = {-1, -1, -1, -1, -1};

namespace {

int* vf_table = nullptr;
int vf_size = 0;
std::uint32_t cfg_autocreate = 1, cfg_fcntl = 1, cfg_use_lockdir = 1, cfg_segment = 0;
void* debug_stream = nullptr;
int private_hash_size = 0;

constexpr int RL_ERR_BAD_PARAM = 2;
constexpr int RL_ERR_NO_TABLES = 100;

} // namespace

int vf_init()
{
    if (vfCacheSize <= 0)
        return -1;
    int* t = static_cast<int*>(std::calloc(static_cast<std::size_t>(vfCacheSize), sizeof(int)));
    if (!t)
        return -1;
    for (int i = 0; i < vfCacheSize; ++i)
        t[i] = -1;
    std::free(vf_table);
    vf_table = t;
    vf_size = vfCacheSize;
    return 0;
}

int vf_table_size() { return vf_size; }

int rlSetCfg(const rl_cfg* cfg)
{
    switch (cfg->code) {
    case RL_CFG_AUTOCREATE_LOCKDIR: cfg_autocreate = cfg->value; return 0;
    case RL_CFG_LMC_FCNTL: cfg_fcntl = cfg->value; return 0;
    case RL_CFG_LMC_USE_LOCKDIR: cfg_use_lockdir = cfg->value; return 0;
    case RL_CFG_SEGMENT_ADDRESS: cfg_segment = cfg->value; return 0;
    case RL_CFG_DEBUG_STREAM: debug_stream = nullptr; return 0;
    }
    rlockErr = RL_ERR_BAD_PARAM;
    return -1;
}

void rlSetDebugStream(void* stream) { debug_stream = stream; }
void* rlGetDebugStream() { return debug_stream; }

std::uint32_t rlGetCfg(std::uint32_t code)
{
    switch (code) {
    case RL_CFG_AUTOCREATE_LOCKDIR: return cfg_autocreate;
    case RL_CFG_LMC_FCNTL: return cfg_fcntl;
    case RL_CFG_LMC_USE_LOCKDIR: return cfg_use_lockdir;
    case RL_CFG_SEGMENT_ADDRESS: return cfg_segment;
    }
    return 0;
}

// later: the host-wide lock tables. Until they exist the attach fails, so a
// session cannot run with record locking silently missing.
int rlockAttach()
{
    rlockErr = RL_ERR_NO_TABLES;
    return -1;
}

const char* rlockErrStr(int err)
{
    switch (err) {
    case 0: return "no error";
    case RL_ERR_BAD_PARAM: return "invalid lock parameter";
    case RL_ERR_NO_TABLES: return "shared lock tables not available in this build";
    }
    return "unknown lock error";
}

int rlockPrivateInit(int hash_size)
{
    if (hash_size <= 0)
        return -1;
    private_hash_size = hash_size;
    return 0;
}

int rlockPrivateHashSize() { return private_hash_size; }
