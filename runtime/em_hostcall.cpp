// The emulator's host calls: the checks both sides make, and the VM
// process's side, which performs them.
#include "klv/em_hostcall.h"

#include "host/devnode/devnode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

int em_hostcall_check(const em_hostcall& hc)
{
    switch (hc.call) {
    case EM_HC_EXIT:
        return 0;
    case EM_HC_WRITE: {
        if (hc.args[0] > INT_MAX)
            return EBADF;
        std::uint64_t at = hc.args[1], len = hc.args[2];
        if (at < hc.area_linear || at - hc.area_linear > hc.area_length ||
            len > hc.area_length - (at - hc.area_linear))
            return EFAULT;
        return 0;
    }
    default:
        return ENOSYS;
    }
}

std::int32_t em_hostcall_perform(const em_hostcall& hc)
{
    if (int err = em_hostcall_check(hc))
        return -err;
    switch (hc.call) {
    case EM_HC_EXIT:
        _exit(static_cast<int>(hc.args[0]));
    case EM_HC_WRITE: {
        int fd = static_cast<int>(hc.args[0]);
        if (fcntl(fd, F_GETFD) < 0)
            return -EBADF;
        const void* buf = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(hc.args[1]));
        ssize_t n;
        do
            n = dev_write(fd, buf, hc.args[2]);
        while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : static_cast<std::int32_t>(n);
    }
    default:
        return -ENOSYS;
    }
}

// The errors 1 to 34 have the same numbers on both systems.
std::uint32_t em_guest_errno(int host_errno)
{
    if (host_errno >= 1 && host_errno <= 34)
        return static_cast<std::uint32_t>(host_errno);
    switch (host_errno) {
    case ENOSYS: return 89;
    default: return EIO;
    }
}
