// Character devices served by `klvd` and the node names that reach them.
#pragma once

#include "host/kernel/ddi.h"

#include <cstddef>
#include <cstdint>

// Entry points of a driver, in the manner of a character-device switch.
// Each returns 0 or a host errno. The caller's credentials are those of the
// request (current_cred()).
struct cdevsw {
    const char* d_name;
    int (*d_open)(int minor, int flag, const cred_t* cr);
    int (*d_close)(int minor, int flag);   // last close of one open
    int (*d_ioctl)(int minor, std::uint32_t cmd, std::uint64_t arg, int mode, const cred_t* cr,
                   std::int64_t* rval);
    int (*d_read)(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done);
    int (*d_write)(int minor, std::uint64_t addr, std::uint64_t len, std::int64_t* done);
    // A descriptor to map and the offset in it; the descriptor is the caller's to close.
    int (*d_mmap)(int minor, std::uint64_t off, int prot, int* fd, std::int64_t* fdoff);
};

// Stream entry points of a device (getmsg and putmsg, and a clone open that
// gives every open a minor of its own). The strbuf and flag addresses are
// the caller's, read and written with copyin/copyout. 0 or a host errno.
struct cdev_stream_ops {
    int (*d_clone)(int* minor, int flag, const cred_t* cr);
    int (*d_getmsg)(int minor, std::uint64_t ctl, std::uint64_t data, std::uint64_t flags, std::int64_t* rval);
    int (*d_putmsg)(int minor, std::uint64_t ctl, std::uint64_t data, int flags, std::int64_t* rval);
    // The open's connection (a descriptor the device owns and closes at the
    // last close): a device writes one byte on it to make the caller's
    // descriptor readable for select and poll.
    void (*d_attach)(int minor, int conn_fd);
    // The caller has read back every readiness byte (before a read or getmsg).
    void (*d_drained)(int minor);
};
void cdev_set_stream_ops(const cdevsw* dev, const cdev_stream_ops* ops);
// The stream entry points of a device, or nullptr when it is no stream.
const cdev_stream_ops* cdev_stream_ops_of(const cdevsw* dev);

// A node with a fixed name.
void cdev_add_node(const char* name, const cdevsw* dev, int minor);
// Nodes named `prefix` followed by a suffix; minor_of gives the minor for a
// suffix, or -1 when there is no such node.
void cdev_add_prefix(const char* prefix, const cdevsw* dev, int (*minor_of)(const char* suffix));
// The device and minor of a node name; false when there is no such node.
bool cdev_lookup(const char* name, const cdevsw** dev, int* minor);
// Tests only: the device whose minors may be opened by number.
void cdev_set_raw(const cdevsw* dev);
const cdevsw* cdev_raw();
void cdev_clear();
