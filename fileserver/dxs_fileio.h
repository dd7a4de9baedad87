// Open, create and open-create, the data path (reads, writes in one frame
// or several, seeks) and close, over the virtual descriptor cache.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

dxs_frame* dxs_open(dxs_call& call);
dxs_frame* dxs_create(dxs_call& call);
dxs_frame* dxs_opencreate(dxs_call& call);
dxs_frame* dxs_close(dxs_call& call);
dxs_frame* dxs_lseek(dxs_call& call);
// TIME_DATE: the file's modification time as DOS time and date (t_cnt 0), or set it.
dxs_frame* dxs_time_date_request(dxs_call& call);
dxs_frame* dxs_ran_read(dxs_call& call);
dxs_frame* dxs_read(dxs_call& call);
dxs_frame* dxs_ran_write(dxs_call& call);
dxs_frame* dxs_seq_write(dxs_call& call);
dxs_frame* dxs_mid_write(dxs_call& call);
dxs_frame* dxs_end_write(dxs_call& call);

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

// The print slot that holds virtual descriptor `vdesc` (-1: a free slot),
// tried from the last slot down; -1 when there is none.
int print_slot_of(int vdesc);
// Starts the print job of slot `slot`: with a non-empty `text` and `mode` not
// 0 nothing is printed (0); otherwise the command (the text, else PRINTPROG,
// else the print filter) with %1 and %2 made the DOS code page's and the host
// code set's names goes to the services' print_job. 0 when started or
// skipped, 1 when no child could be made.
int spool_print_job(dxs_services& services, int slot, int mode, std::string_view text);
// The print job of slot `slot`, then the file removed and the slot freed (a
// print file's close and the session's end); spool_print_job's result.
int finish_print_slot(dxs_services& services, int slot, int mode, std::string_view text);

// Installs the handlers in the dispatcher's slots.
void dxs_install_fileio_handlers();
