// The smaller handlers: FILE_SIZE, SET_STATUS, CHMOD, FS_STATUS,
// DEVICE_INFO_C, CHDIR, GETWD, LOCK and EXIT.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstdint>

dxs_frame* dxs_file_size(dxs_call& call);
dxs_frame* dxs_set_status(dxs_call& call);
dxs_frame* dxs_chmod(dxs_call& call);
dxs_frame* dxs_fstatus(dxs_call& call);
dxs_frame* dxs_device_info(dxs_call& call);
dxs_frame* dxs_chdir(dxs_call& call);
dxs_frame* dxs_getwd(dxs_call& call);
dxs_frame* dxs_lock(dxs_call& call);
dxs_frame* dxs_exit(dxs_call& call);

// The FS_STATUS answer of a file system with fragment size `block` and
// `free` and `total` fragments, in 64 bits: the 4,096-byte-unit counts
// saturate at 0xFFFF, the block counts at 0xFFFFFFFF, and a block size
// above 65,535 is halved while the counts double.
struct fs_figures {
    std::uint16_t free_units;   // b_cnt
    std::uint16_t total_units;  // mode
    std::uint32_t total_blocks;
    std::uint32_t free_blocks;
    std::uint16_t block_size;
};
fs_figures fstatus_figures(std::uint64_t block, std::uint64_t free, std::uint64_t total);

// The group and other write bits that .dxsset in `dir` gives: true with the
// value when the file exists as a regular file (0 when no line says so).
bool read_dxsset(const char* dir, unsigned long* value);

// Installs the handlers above in the dispatcher's slots.
void dxs_install_status_handlers();
