/*
 * Connects the display device's entry points to the character-device layer: registration hands
 * over a node prefix, a switch table and a parser that turns the rest of a node's name into the
 * minor passed to the entry points.
 */
#include "host/klvd/vdsp_node.h"

#include "driver/core/klv_module.h"
#include "driver/dev/vdsp.h"
#include "host/kernel/cdev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int vdsp_open(int minor, int, const cred_t*) { return _M_openVirtDisp(minor); }
int vdsp_close(int minor, int) { return _M_closeVirtDisp(minor); }

int vdsp_ioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int, const cred_t*, std::int64_t* rval)
{
    *rval = 0;
    return _M_ioctlVirtDisp(cmd, arg, minor, rval);
}

int vdsp_read(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done)
{
    // n goes in as the length asked for, and whatever the driver leaves in it is reported as done,
    // on failure too.
    std::uint64_t n = len;
    int err = _M_readVirtDisp(minor, addr, &n);
    *done = static_cast<std::int64_t>(n);
    return err;
}

// "0" or decimal without a leading zero, below the session count.
int index_of(const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    // Refusing "07" leaves "7" as the only name of minor 7, and six digits at most cannot overflow
    // atoi.
    if (n == 0 || n > 6 || (suffix[0] == '0' && n > 1))
        return -1;
    for (const char* p = suffix; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    int i = std::atoi(suffix);
    return i < _M_max_num_sessions ? i : -1;
}

const cdevsw vdsp_cdevsw = {"vdsp", vdsp_open, vdsp_close, vdsp_ioctl, vdsp_read, nullptr, nullptr};

} // namespace

void vdsp_register_nodes() { cdev_add_prefix(VDSP_NODE_PREFIX, &vdsp_cdevsw, index_of); }
