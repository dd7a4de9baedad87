// Record-lock set-up of the server.
#include "launcher/dos.h"

#include "bridge/trace.h"
#include "fileserver/fileserver.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <cstdlib>
#include <cstring>

namespace {

// Configures and attaches the record-lock library, then switches its debug output. rlock_init
// turns host settings into library configuration codes, attaches, and finally sets up the
// process's private tables; the settings go in before the attach. rlock_log_switch points the
// library's debug stream at the shared log file or at nothing.
constexpr std::uint32_t lock_segment_address = 0x1c000000;
constexpr std::uint32_t log_rlock_bit = 0x40000000;

bool is_off(const char* key)
{
    // Only the exact lower-case word "off" counts, so an unset key or any other value leaves the
    // feature on.
    const char* v = getKelvoEnv(key);
    return v && std::strcmp(v, "off") == 0;
}

void set_cfg(std::uint32_t code, std::uint32_t value)
{
    rl_cfg c{code, value};
    rlSetCfg(&c);
}

} // namespace

void rlock_init()
{
    DOS_TRACE("rlock_init\n");
    set_cfg(RL_CFG_SEGMENT_ADDRESS, lock_segment_address);
    if (is_off("KELVO_AUTOCREATE_LOCKDIR")) {
        DOS_TRACE("%s: offd\n", "KELVO_AUTOCREATE_LOCKDIR");
        set_cfg(RL_CFG_AUTOCREATE_LOCKDIR, 0);
    } else {
        set_cfg(RL_CFG_AUTOCREATE_LOCKDIR, 1);
    }
    std::uint32_t v = is_off("KELVO_LMC_FCNTL") ? 0 : 1;
    set_cfg(RL_CFG_LMC_FCNTL, v);
    DOS_TRACE("%s: %d\n", "KELVO_LMC_FCNTL", static_cast<int>(v));
    v = is_off("KELVO_LMC_USE_LOCKDIR") ? 0 : 1;
    set_cfg(RL_CFG_LMC_USE_LOCKDIR, v);
    DOS_TRACE("%s: %d\n", "KELVO_LMC_USE_LOCKDIR", static_cast<int>(v));
    DOS_TRACE("rlock_init - calling rlockAttach\n");
    if (rlockAttach() != 0)
        printmsg("SHAREINIT", MSG_FATAL, stderr, "%d%s", rlockErr, rlockErrStr(rlockErr));
    // Without this setting rl_hash_size keeps its present value. It has to be replaced before
    // rlockPrivateInit, which takes the size.
    if (const char* h = getKelvoEnv("KELVO_RL_HASHTABLE_SIZE"))
        rl_hash_size = std::atoi(h);
    if (rlockPrivateInit(rl_hash_size) != 0)
        printmsg("MEMORY_ERR", MSG_FATAL, stderr);
}

void rlock_log_switch(int on)
{
    // Asking for logs is not enough: without the mask bit in dbgEnable the stream is set to null.
    if (on && (dbgEnable & log_rlock_bit)) {
        if (logFile)
            std::fputs("rlock logs on\n", logFile);
        rlSetDebugStream(logFile);
    } else {
        if (logFile)
            std::fputs("rlock logs off\n", logFile);
        rlSetDebugStream(nullptr);
    }
}
