// Calls of the session preparation into work of later steps: Windows ME in
// the image, the DOS file server's per-drive modes. Each stand-in keeps the
// neutral result; the real call replaces it when its module lands.
#pragma once

#include <cstddef>

// Windows ME in the DOS image (later: isWindowME).
int seam_isWindowME();

void seam_tvcache_set_drive(int drive);
int seam_dosfs_bxp_driveflags(int drive);

// What the stand-ins were last given (tests read it).
struct prep_seam_state {
    int tvcache_drive = 0;
};
extern prep_seam_state prep_seams;
