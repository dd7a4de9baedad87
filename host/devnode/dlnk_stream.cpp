/*
 * Gives the caller either a bound stream or -1 with nothing left open, with open and bind failures
 * told apart through `failed`.
 */
#include "host/devnode/dlnk_stream.h"

#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"

#include <fcntl.h>

#include <cerrno>

int dlnk_open_bound(std::uint32_t vm_id, std::uint16_t io_base, std::uint8_t irq, bool cloexec,
                    dlnk_bind_step* failed)
{
    *failed = dlnk_bind_step::none;
    int fd = dev_open("/dev/dlnk", O_RDWR | (cloexec ? O_CLOEXEC : 0));
    if (fd < 0) {
        *failed = dlnk_bind_step::open;
        return -1;
    }
    dlnk_init_block b{vm_id, io_base, irq, 0};
    dlnk_strioctl sio{DLNK_INIT, -1, sizeof b, 0, reinterpret_cast<std::uintptr_t>(&b)};
    int rc;
    while ((rc = dev_ioctl(fd, DLNK_I_STR, &sio)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
        // dev_close may change errno, so the error of the failed bind is kept across it for the
        // caller.
        int err = errno;
        dev_close(fd);
        errno = err;
        *failed = dlnk_bind_step::bind;
        return -1;
    }
    return fd;
}
