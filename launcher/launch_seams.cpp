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

std::string or_default(const char* dir, const char* dflt) { return dir ? dir : dflt; }
std::string statickelvo() { return or_default(getSTATICKELVO(), kelvo::paths().default_statickelvo); }
std::string varkelvo() { return or_default(getVARKELVO(), kelvo::paths().default_varkelvo); }
} // namespace

launch_inputs& launch_in() { return inputs; }

std::string seam_get_memimg_dir()
{
    const char* v = getKelvoEnv("KELVO_MEMIMG_DIR");
    if (v && *v == '/')
        return v;
    if (v && *v)
        return std::string(get_env_HOME()) + "/" + v;
    return varkelvo() + "/memfs";
}

std::string seam_get_image_std_dir() { return varkelvo() + "/image/std"; }
std::string seam_get_bios_rom_path() { return statickelvo() + "/bios.rom"; }

void seam_get_proc_paths(std::string* em, std::string* xwinscreen, std::string* crt, std::string* keyrelay)
{
    bool dbg = getKelvoEnv("EM_LOG") || getKelvoEnv("KLVWIN_LOG");
    *em = statickelvo() + (dbg ? "/emdbg.rom" : "/em.rom");
    *xwinscreen = statickelvo() + "/xwinscreen";
    *crt = statickelvo() + "/crt";
    *keyrelay = statickelvo() + "/keyrelay";
}

const char* seam_get_swapfile_name() { return ""; }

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
