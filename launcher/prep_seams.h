// Calls of the session preparation into work of later steps: Windows ME in
// the image, the DOS file server's per-drive modes. Each stand-in keeps the
// neutral result; the real call replaces it when its module lands.
#pragma once

#include <cstddef>


void seam_tvcache_set_drive(int drive);
// The guest's flag byte of drive 0-25 (0 = A): 1 read-only, else 0.
int seam_dosfs_bxp_driveflags(int drive);

// What the stand-ins were last given (tests read it).
struct prep_seam_state {
    int tvcache_drive = 0;
};
extern prep_seam_state prep_seams;
