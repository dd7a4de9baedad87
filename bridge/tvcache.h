// The file version cache: whether the guest may cache a file it opens on the
// personal or the shared drive, and which version of the file it holds
// (file-system number, inode, a version raised by every delete).
#pragma once

#include "fileserver/dxs_frame.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

inline constexpr int TVCACHE_MAX_FS = 32;
inline constexpr int TVCACHE_CHAINS = 113;
inline constexpr unsigned TVCACHE_WRITE_CACHING = 0x2;

// The control byte (0: no caching), the personal and the shared drive (1 = A:).
extern unsigned tvcache_flags;
extern int tvcache_personal_drive;
extern int tvcache_shared_drive;

// Once before the server starts: the personal drive's host root enters the
// file-system table; KELVO_VCACHE and KELVO_VCACHE_SHARED_DRIVE are read.
// Without a personal drive caching is off for the session.
void init_tvcache(const char* personal_root, int personal_drive);
// At every change of the current DOS drive.
void tvcache_set_drive(int drive);
// The file-system number of a device (1 to 32), 0 when the table is full.
int tvcache_fsid(dev_t device);
// The version of (inode, file system); 0 when it has none.
std::uint16_t tvcache_get_version(const struct stat& status, int fs);
// The open, create and open-or-create replies' cache fields.
void cache_ctrl(const char* name, const struct stat& status, dxs_frame& reply);
// A removed file: its version goes up by one.
void tvcache_delete(const char* name, const struct stat& status);

// Tests: empty tables, the default settings.
void tvcache_reset_for_tests();
