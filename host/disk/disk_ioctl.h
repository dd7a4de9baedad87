// The disk ioctls the disk server is written against, on this host's
// floppy and block-device interfaces.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace host {

struct disk_params {
    unsigned heads = 0;
    unsigned cylinders = 0;
    unsigned sectors = 0;   // per track
};

// V_GETPARMS: a floppy's geometry (FDGETPRM), else a disk's (HDIO_GETGEO).
// 0, or -1 with errno.
int disk_getparms(int fd, disk_params* out);
// V_FORMAT: formats `ntracks` tracks from `first_track` (cylinder * heads +
// head) through FDFMTBEG, FDFMTTRK and FDFMTEND. 0, or -1 with errno.
int disk_format(int fd, unsigned first_track, unsigned ntracks, unsigned heads, unsigned interleave);
// V_GETFLOPSTAT: the drive's status byte and whether the disk changed since
// the last poll (FDPOLLDRVSTAT). 0, or -1 with errno.
int disk_getflopstat(int fd, std::uint8_t* status, std::uint8_t* changed);
// open(2) for a disk device: an absent medium (ENOMEDIUM) reads as ENXIO,
// and a write open of a read-only block device is refused with EROFS.
int disk_open(const char* path, int flags);
// The ustat system call (no C library wrapper): 0 when a file system is
// mounted from `dev`, else -1 with errno (EINVAL: not mounted).
int disk_ustat(dev_t dev);

} // namespace host
