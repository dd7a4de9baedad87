// Places where the launcher calls work that later parts of the system build.
//
// A call-level seam gives the neutral result (nothing set up, an empty list)
// and writes a trace line; the launcher's own stage seams (prerun_checks,
// dosexec) stop the run with their fatal message, so that no session starts
// half built. Each is replaced by the real call when its module lands.
#pragma once

#include <cstdint>
#include <cstdio>

// Record locks of the current drive are the host-wide shared ones.
extern int rlocks_shared;

// Drive paths for main's services once the drives are set up (nullptr
// before): the boot information file and the shared DOS directory.
// A malloc'd path, freed by the caller.
char* seam_get_boot_info_path();
const char* seam_get_sdos_dos_dir();
// STREAMS test (later: the device-node layer).
int seam_isastream(int fd);

// Stage of main: the launch (launcher/launch.cpp).
void dosexec();
