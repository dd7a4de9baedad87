// Calls of the session preparation into work of later steps: the device
// strings, the screen selection and the DOS file server's per-drive modes. Each stand-in keeps the neutral result
// and writes a trace line; the real call replaces it when its module lands.
#pragma once

#include <cstddef>

// Device strings (later: do_devstr): the attach string into the three lists.
void seam_do_devstr(const char* attach, char* kbuf, std::size_t klen, char* sbuf, std::size_t slen, char* mbuf,
                    std::size_t mlen);
// Screen selection (later: select_screen).
void seam_select_screen();
// The screen type letter 'c', 'v', or another (later: the launch's choice).
char seam_screen_type();

// DOS file server (later: rlSetDriveMode, set_map_style_inode/_95/_hash,
// invalidate_namecache, tvcache_set_drive, dosfs_bxp_driveflags).
void seam_rlSetDriveMode(int private_locks);
void seam_set_map_style_inode();
void seam_set_map_style_95();
void seam_set_map_style_hash();
void seam_invalidate_namecache();
void seam_tvcache_set_drive(int drive);
// The guest's flag byte of drive 0-25 (0 = A): 1 read-only, else 0.
int seam_dosfs_bxp_driveflags(int drive);

// What the stand-ins were last given (tests read it).
struct prep_seam_state {
    int drive_mode_private = -1;
    char map_style = 0;  // 'i', '9', 'h'
    int namecache_invalidations = 0;
    int tvcache_drive = 0;
    int devstr_calls = 0;
    int select_screen_calls = 0;
};
extern prep_seam_state prep_seams;
