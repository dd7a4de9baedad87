// Calls of the session preparation into work of later steps: the disk
// server's per-drive flags. The stand-in keeps the neutral result; the real
// call replaces it when its module lands.
#pragma once

#include <cstddef>

// The guest's flag byte of drive 0-25 (0 = A): 1 read-only, else 0.
int seam_dosfs_bxp_driveflags(int drive);

