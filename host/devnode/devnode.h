// The device-node layer: the system's node names reach the driver host
// `klvd`, every other path is opened normally.
//
// An open node is one connection to `klvd`, and the descriptor the caller
// holds is that socket: it is inherited across fork, closed on exec when
// asked, and the node's last close is the last close of the socket. Each
// call carries the caller's own credentials and reply channel, so a node
// shared after fork answers each process separately. A signal that arrives
// while a call waits interrupts it (also under SA_RESTART handlers): the
// driver is told, and the call fails with EINTR unless it had completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <csignal>

struct strbuf {
    int maxlen;
    int len;
    char* buf;
};

int dev_open(const char* path, int flags, mode_t mode = 0);
// The driver's value (0 or more) or -1 with errno.
int dev_ioctl(int fd, unsigned long cmd, void* arg);
int dev_ioctl(int fd, unsigned long cmd, unsigned long arg);
// As dev_ioctl, handing the descriptors `fds` to the driver with the call.
int dev_ioctl_fds(int fd, unsigned long cmd, void* arg, const int* fds, int nfds);
// An ioctl the driver answers for a host device of the caller's (not a
// node): the descriptor goes to klvd with the call. ENOTTY when klvd has
// nothing to say for that kind of device.
int dev_host_ioctl(int fd, unsigned long cmd, void* arg);
ssize_t dev_read(int fd, void* buf, std::size_t len);
ssize_t dev_write(int fd, const void* buf, std::size_t len);
int dev_getmsg(int fd, strbuf* ctl, strbuf* data, int* flags);
int dev_putmsg(int fd, const strbuf* ctl, const strbuf* data, int flags);
void* dev_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off);
int dev_close(int fd);

// The signal mask a call holds while it waits for the driver's answer
// (nullptr: the thread's own). A caller that blocks its deferred signals
// around a wait passes its old mask here, so a signal that arrived before the
// wait still interrupts it (ppoll unblocks atomically).
void dev_set_wait_sigmask(const sigset_t* mask);

// Is `path` a node served by klvd?
bool dev_is_node_name(const char* path);
// Is the descriptor an open node of klvd?
bool dev_is_node(int fd);

namespace devnode {
// Tests only: open minor `minor` of the driver by number (klvd must have
// been started to allow it).
int open_minor(int minor, int flags);
} // namespace devnode
