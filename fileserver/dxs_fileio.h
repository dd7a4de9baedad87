// Open, create and open-create, the data path (reads, writes in one frame
// or several, seeks) and close, over the virtual descriptor cache.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstddef>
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
// TIME_DATE: the get/set word in t_cnt (0 gets), the time and date of a set.
dxs_frame* dxs_time_date(dxs_call& call);

// 2 or 3: the DOS result for a file that is missing at host path `path`.
int not_found_error(const char* path);
// The new position, or -1 with errno; no host call when the target is the
// saved position. A position past 0xFFFFFFFF fails with EOVERFLOW and
// leaves the saved position and the host offset where they were.
long vf_seek(int fd, int fdsc, long offset, int whence);

// The write cache (DXS_WRITEBUF_SIZE bytes, decided on first use):
// cacheWrite takes the frame's data (count, or -1 with errno); cacheFlush
// gives 1 when the cache is empty afterwards; cache_flush_desc runs before
// the descriptor cache swaps out or closes host descriptor fd.
long cacheWrite(dxs_call& call, int vdesc, int fd);
int cacheFlush();
void cache_flush_desc(int fd);
bool cache_holds_data(int fd);
std::uint32_t cache_fill();
void dxs_fileio_reset_for_tests();

// The scratch directory of `setting` (DXS_TMP, DXS_SPOOL; nullptr: /tmp)
// followed by "/" and `name` (nullptr: the directory alone) into out, which
// holds `size` bytes; nullptr when the path does not fit.
char* mk_tmp(const char* setting, const char* name, char* out, std::size_t size);
// The host path of the pipe file of a "/%pipe" name: "%pipe" and the
// server's process id in DXS_TMP; false when the name has no ".".
bool pipe_file_path(const char* path, char* out, std::size_t size);

// Installs the handlers in the dispatcher's slots.
void dxs_install_fileio_handlers();
