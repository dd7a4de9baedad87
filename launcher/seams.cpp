// Seams to later work: see seams.h.
#include "launcher/seams.h"

#include "launcher/drives.h"

#include "bridge/trace.h"
#include "kelvo/printmsg.h"

#include <cerrno>

int rlocks_shared = 1;

char* seam_get_boot_info_path()
{
    // Known once the drives are set up.
    return get_personal_drive_num() ? get_boot_info_path() : nullptr;
}

const char* seam_get_sdos_dos_dir() { return get_sdos_drive_letter() ? get_sdos_dos_dir() : nullptr; }

int seam_isastream(int) { return 0; }

// dosexec: launcher/launch.cpp.
