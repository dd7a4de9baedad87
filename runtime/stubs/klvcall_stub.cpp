// Temporary stand-in until the driver-call wrappers land: no driver.
#include "kelvo/klvcall.h"

#include <cerrno>

int open_klv_device() { return -ENODEV; }
int klv_device_fd() { return -1; }
int get_enh_allowed()
{
    errno = ENODEV;
    return -1;
}
