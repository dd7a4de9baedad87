// Calls of the session preparation into work of later steps: the device
// strings, the DOS file server's per-drive modes. Each stand-in keeps the neutral result
// and writes a trace line; the real call replaces it when its module lands.
#pragma once

#include <cstddef>

// Device strings (later: do_devstr): the attach string into the three lists.
void seam_do_devstr(const char* attach, char* kbuf, std::size_t klen, char* sbuf, std::size_t slen, char* mbuf,
                    std::size_t mlen);

// The guest's flag byte of drive 0-25 (0 = A): 1 read-only, else 0.
int seam_dosfs_bxp_driveflags(int drive);

// What the stand-ins were last given (tests read it).
struct prep_seam_state {
    int devstr_calls = 0;
};
extern prep_seam_state prep_seams;
