// Stand-ins for later work called by the session preparation: see prep_seams.h.
#include "launcher/prep_seams.h"

prep_seam_state prep_seams;

int seam_isWindowME() { return 0; }

void seam_tvcache_set_drive(int drive) { prep_seams.tvcache_drive = drive; }
int seam_dosfs_bxp_driveflags(int) { return 0; }
