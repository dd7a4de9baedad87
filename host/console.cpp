#include "host/console.h"

#include <linux/kd.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace host {

int console_get_kbmode(int fd, kb_mode* mode)
{
    long m = 0;
    if (ioctl(fd, KDGKBMODE, &m) < 0)
        return -1;
    switch (m) {
    case K_RAW: *mode = kb_mode::raw; return 0;
    case K_XLATE: *mode = kb_mode::xlate; return 0;
    case K_MEDIUMRAW: *mode = kb_mode::medium_raw; return 0;
    case K_UNICODE: *mode = kb_mode::unicode; return 0;
    case K_OFF: *mode = kb_mode::off; return 0;
    default: errno = EINVAL; return -1;
    }
}

int console_set_kbmode(int fd, kb_mode mode)
{
    long m = K_XLATE;
    switch (mode) {
    case kb_mode::raw: m = K_RAW; break;
    case kb_mode::xlate: m = K_XLATE; break;
    case kb_mode::medium_raw: m = K_MEDIUMRAW; break;
    case kb_mode::unicode: m = K_UNICODE; break;
    case kb_mode::off: m = K_OFF; break;
    }
    return ioctl(fd, KDSKBMODE, m);
}

char console_disptype(int fd)
{
    char type = 0;
    return ioctl(fd, KDGKBTYPE, &type) == 0 ? 'v' : 't';
}

} // namespace host
