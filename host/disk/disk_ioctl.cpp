/*
 * Carries out disk requests through Linux floppy and block-device calls. The functions share no
 * state: each works on the descriptor, path or device number it is given and reports failure as -1
 * with errno. Where something must be closed or ended after a failure, errno is set last so the
 * caller sees the cause.
 */
#include "host/disk/disk_ioctl.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace host {

int disk_getparms(int fd, disk_params* out)
{
    // The floppy query goes first; when both fail, errno is that of the hard-disk query and `out`
    // is untouched.
    floppy_struct fs{};
    if (ioctl(fd, FDGETPRM, &fs) == 0) {
        out->heads = fs.head;
        out->cylinders = fs.track;
        out->sectors = fs.sect;
        return 0;
    }
    hd_geometry g{};
    if (ioctl(fd, HDIO_GETGEO, &g) == 0) {
        out->heads = g.heads;
        out->sectors = g.sectors;
        out->cylinders = g.cylinders;
        return 0;
    }
    return -1;
}

int disk_format(int fd, unsigned first_track, unsigned ntracks, unsigned heads, unsigned)
{
    if (heads == 0) {
        errno = EINVAL;
        return -1;
    }
    if (ioctl(fd, FDFMTBEG, nullptr) < 0)
        return -1;
    // Tracks count across the heads: with 2 heads, track 5 is head 1 (5 % 2) of cylinder 2 (5 /
    // 2).
    for (unsigned t = first_track; t < first_track + ntracks; ++t) {
        format_descr d{};
        d.device = 0;
        d.head = t % heads;
        d.track = t / heads;
        if (ioctl(fd, FDFMTTRK, &d) < 0) {
            // The format begun above must still be ended, and that call may overwrite the errno of
            // the failed track.
            int e = errno;
            ioctl(fd, FDFMTEND, nullptr);
            errno = e;
            return -1;
        }
    }
    return ioctl(fd, FDFMTEND, nullptr) < 0 ? -1 : 0;
}

int disk_getflopstat(int fd, std::uint8_t* status, std::uint8_t* changed)
{
    floppy_drive_struct st{};
    if (ioctl(fd, FDPOLLDRVSTAT, &st) < 0)
        return -1;
    // The INT 13h status of the drive: 3 when the disk is write-protected.
    *status = (st.flags & FD_DISK_WRITABLE) ? 0 : 3;
    *changed = (st.flags & FD_DISK_CHANGED) ? 1 : 0;
    return 0;
}

int disk_open(const char* path, int flags)
{
    int fd = ::open(path, flags);
    if (fd < 0 && errno == ENOMEDIUM)
        errno = ENXIO;
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return fd;
    // This host opens a read-only block device for writing and refuses
    // only the writes; the open is refused here, as a read-only medium's.
    struct stat st;
    int ro = 0;
    // Only a block device that reports itself read-only is refused; if fstat or BLKROGET fails,
    // the descriptor is returned as opened.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, BLKROGET, &ro) == 0 && ro) {
        close(fd);
        errno = EROFS;
        return -1;
    }
    return fd;
}

int disk_ustat(dev_t dev)
{
    struct {
        long f_tfree;
        unsigned long f_tinode;
        char f_fname[6];
        char f_fpack[6];
    } buf{};
    return static_cast<int>(syscall(SYS_ustat, static_cast<unsigned>(dev), &buf));
}

} // namespace host
