// Stand-ins for later work called by the session preparation: see prep_seams.h.
#include "launcher/prep_seams.h"

#include "bridge/disk.h"
#include "bridge/trace.h"
#include "kelvo/config.h"
#include "launcher/prepare.h"
#include "launcher/screen.h"

#include <cstring>

prep_seam_state prep_seams;

void seam_do_devstr(const char* attach, char* kbuf, std::size_t, char* sbuf, std::size_t, char* mbuf, std::size_t)
{
    DOS_TRACE("seam: do_devstr(%s)\n", attach);
    kbuf[0] = sbuf[0] = mbuf[0] = '\0';
    ++prep_seams.devstr_calls;
    // The configured display type gives the screen type; automatic is
    // completed by select_screen.
    static const char by_display[] = {'n', 'm', 'h', 'c', 'v'};
    if (session_cfg && session_cfg->displaytype < sizeof by_display)
        screen_type = by_display[session_cfg->displaytype];
}


void seam_tvcache_set_drive(int drive) { prep_seams.tvcache_drive = drive; }
int seam_dosfs_bxp_driveflags(int drive) { return dosfs_bxp_driveflags(drive); }
