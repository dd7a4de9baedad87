// Stand-ins for later work called by the session preparation: see prep_seams.h.
#include "launcher/prep_seams.h"

#include "kelvo/config.h"
#include "launcher/prepare.h"

int seam_dosfs_bxp_driveflags(int drive)
{
    // Until the disk server keeps its own table: the drive's configured
    // read-only mark.
    if (drive < 0 || drive >= cfg_drive_count || !session_cfg || !session_cfg->drives)
        return 0;
    return (session_cfg->drives[drive].flags & DRIVE_READONLY) ? 1 : 0;
}
