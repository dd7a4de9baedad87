// The configuration library's calls as the launcher makes them; the defaults
// stand in until the library is linked (no configuration can be read).
#include "launcher/session_config_view.h"

#include "kelvo/log.h"

// Routes the launcher's configuration calls through a replaceable table of functions. The cfgview_
// wrappers look in calls_in_use on each call, so a table given to set_config_calls takes effect at
// once. The default entries find nothing and report failure.
session_config* session_cfg = nullptr;

namespace {

// Set by no_read and returned by both default error queries, so it is 0 until a read has been
// tried.
int last_config_errno = 0;

session_config* no_read(const char* owner, const char* name)
{
    log_printf("config: no configuration library to read %s:%s\n", owner ? owner : "", name ? name : "");
    last_config_errno = 21;
    return nullptr;
}
int no_exists(const char*, const char*) { return 0; }
int no_remove(const char*) { return 21; }
const char* no_error_text(int) { return "The configuration library is not available"; }
int no_config_errno() { return last_config_errno; }
int no_cfg_errno() { return last_config_errno; }
void no_named_user_mode(int) {}

session_config_calls calls_in_use = {no_read,         no_exists,    no_remove,         no_error_text,
                                     no_config_errno, no_cfg_errno, no_named_user_mode};

} // namespace

session_config_calls& config_calls() { return calls_in_use; }
// The table is copied, so the caller's may go away afterwards. Every entry must be filled, because
// the wrappers call them without a null test.
void set_config_calls(const session_config_calls& calls) { calls_in_use = calls; }

session_config* cfgview_read(const char* owner, const char* name) { return calls_in_use.read(owner, name); }
int cfgview_exists(const char* owner, const char* name) { return calls_in_use.exists(owner, name); }
int cfgview_delete(const char* name) { return calls_in_use.remove(name); }
const char* cfgview_error_text(int code) { return calls_in_use.error_text(code); }
int cfgview_config_errno() { return calls_in_use.config_errno(); }
int cfgview_cfg_errno() { return calls_in_use.cfg_errno(); }
void cfgview_set_named_user_mode(int on) { calls_in_use.set_named_user_mode(on); }
