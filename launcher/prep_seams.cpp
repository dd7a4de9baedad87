// Stand-ins for later work called by the session preparation: see prep_seams.h.
#include "launcher/prep_seams.h"

#include "bridge/disk.h"
#include "kelvo/config.h"
#include "launcher/prepare.h"

int seam_dosfs_bxp_driveflags(int drive) { return dosfs_bxp_driveflags(drive); }
