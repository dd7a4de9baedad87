// Open, create and open-create, the data path (reads, writes in one frame
// or several, seeks) and close, over the virtual descriptor cache.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstdint>

dxs_frame* dxs_open(dxs_call& call);
dxs_frame* dxs_create(dxs_call& call);
dxs_frame* dxs_opencreate(dxs_call& call);
dxs_frame* dxs_close(dxs_call& call);
dxs_frame* dxs_lseek(dxs_call& call);
dxs_frame* dxs_ran_read(dxs_call& call);
dxs_frame* dxs_read(dxs_call& call);
dxs_frame* dxs_ran_write(dxs_call& call);
dxs_frame* dxs_seq_write(dxs_call& call);
dxs_frame* dxs_mid_write(dxs_call& call);
dxs_frame* dxs_end_write(dxs_call& call);

// 2 or 3: the DOS result for a file that is missing at host path `path`.
int not_found_error(const char* path);
// The new position, or -1 with errno; no host call when the target is the
// saved position.
long vf_seek(int fd, int fdsc, long offset, int whence);

// Installs the handlers in the dispatcher's slots.
void dxs_install_fileio_handlers();
