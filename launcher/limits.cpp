// Descriptor and stack limits.
#include "launcher/dos.h"

#include "bridge/trace.h"
#include "fileserver/fileserver.h"
#include "kelvo/settings.h"

#include <sys/resource.h>

#include <climits>
#include <cstdlib>

// Raises the soft descriptor limit to KELVO_MAXOPEN, or to default_maxopen when that is unset or
// zero, derives maxUDesc and vfCacheSize from the outcome, and then lowers an overlarge stack
// limit.
void set_file_limits()
{
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    DOS_TRACE("rlimit_nofiles cur=%d max=%d\n", static_cast<int>(rl.rlim_cur), static_cast<int>(rl.rlim_max));
    const char* v = getKelvoEnv("KELVO_MAXOPEN");
    unsigned target = v ? static_cast<unsigned>(std::atoi(v)) : 0;
    if (target == 0)
        target = default_maxopen;
    rlim_t soft = rl.rlim_cur;
    if (rl.rlim_cur < target) {
        DOS_TRACE("set rlimit_nofiles to %d\n", static_cast<int>(target));
        struct rlimit want {target, target};
        if (setrlimit(RLIMIT_NOFILE, &want) == 0)
            soft = target;
        else
            DOS_TRACE("setrlimit failed\n");
    }
    // A failed raise leaves the old soft limit in effect here; an unlimited or huge one is clamped
    // because maxUDesc is an int.
    maxUDesc = soft > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(soft);
    DOS_TRACE("set maxUDesc to %d\n", maxUDesc);
    vfCacheSize = static_cast<int>(target) > maxUDesc ? static_cast<int>(target) : maxUDesc;
    DOS_TRACE("set vfCacheSize to %d\n", vfCacheSize);

    // RLIM_INFINITY compares as larger too, so an unlimited hard limit is also brought down.
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_max > max_stack_limit) {
        struct rlimit stack {max_stack_limit, max_stack_limit};
        setrlimit(RLIMIT_STACK, &stack);
    }
}
