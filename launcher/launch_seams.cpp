// Seams of the session launch: see launch_seams.h.
#include "launcher/launch_seams.h"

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

void seam_init_boot_dev(const char* value) { DOS_TRACE("seam: init_boot_dev(%s)\n", value); }
void seam_set_vm_pid(int task_id) { DOS_TRACE("seam: set_vm_pid(%d)\n", task_id); }
void seam_start_no_display(int task_id, const char*, const char*) { DOS_TRACE("seam: no display helpers (%d)\n", task_id); }
int seam_init_mouse(char, int task_id, const char*, std::string* phys_name, int)
{
    DOS_TRACE("seam: init_mouse(%d)\n", task_id);
    phys_name->clear();
    return 0;
}

void seam_xwinscreen_start(int task_id, const char*, const char*, int, const char*)
{
    DOS_TRACE("seam: X display helpers (%d)\n", task_id);
}
int seam_sc_attach(int, const char*, int, char, int, int) { return 0; }
int seam_attach_kb(int, const char*, int, int, int) { return 0; }
void seam_crt_start(int task_id, const char*, const char*, char) { DOS_TRACE("seam: crt_start(%d)\n", task_id); }
void seam_keyrelay_start(int task_id, const char*, const char*, int, char tmode)
{
    DOS_TRACE("seam: keyrelay_start(%d, %c)\n", task_id, tmode);
}
void seam_start_scr(int task_id, int) { DOS_TRACE("seam: start_scr(%d)\n", task_id); }
void seam_start_soundrelay(int task_id) { DOS_TRACE("seam: start_soundrelay(%d)\n", task_id); }
