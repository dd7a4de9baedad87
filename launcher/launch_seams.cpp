// Seams of the session launch: see launch_seams.h.
#include "launcher/launch_seams.h"

#include "bridge/disk.h"

#include "bridge/bridge.h"
#include "bridge/trace.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
launch_inputs inputs;

} // namespace

launch_inputs& launch_in() { return inputs; }

int seam_vminitdev(int task_id, const char*, const char*, std::uintptr_t)
{
    DOS_TRACE("seam: vminitdev(%d)\n", task_id);
    return 0;
}

void seam_init_boot_dev(const char* value)
{
    DOS_TRACE("init_boot_dev(%s)\n", value);
    init_boot_dev(value);
}
int seam_init_mouse(char, int task_id, const char*, std::string* phys_name, int)
{
    DOS_TRACE("seam: init_mouse(%d)\n", task_id);
    phys_name->clear();
    return 0;
}

