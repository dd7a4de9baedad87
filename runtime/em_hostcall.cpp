// The emulator's host calls: the VM process's side, which performs them.
#include "kelvo/klvcall.h"
#include "klv/em_hostcall.h"

#include "host/devnode/devnode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

// Failures come back as minus the errno, so callers need not read errno itself.
std::int32_t em_hostcall_perform(const em_hostcall& hc)
{
    if (int err = em_hostcall_check(hc))
        return -err;
    switch (hc.call) {
    case EM_HC_EXIT:
        // _exit ends the process at once, without running atexit handlers or flushing stdio
        // buffers.
        _exit(static_cast<int>(hc.args[0]));
    case EM_HC_WRITE: {
        int fd = static_cast<int>(hc.args[0]);
        // F_GETFD fails on a descriptor that is not open, which is settled before dev_write is
        // tried.
        if (fcntl(fd, F_GETFD) < 0)
            return -EBADF;
        const void* buf = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(hc.args[1]));
        ssize_t n;
        do
            n = dev_write(fd, buf, hc.args[2]);
        while (n < 0 && errno == EINTR);
        return n < 0 ? -errno : static_cast<std::int32_t>(n);
    }
    case EM_HC_KLVCALL: {
        vm86_call_block b;
        // args[0] is the block's address in this process. The copy ensures that the code checked
        // is the code issued.
        std::memcpy(&b, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(hc.args[0])), sizeof b);
        if (!em_klvcall_permitted(b.code))
            return -EINVAL;
        int r = klv_call(b.code, b.a1, b.a2, b.a3, b.a4);
        return r < 0 ? -errno : r;
    }
    default:
        return -ENOSYS;
    }
}
