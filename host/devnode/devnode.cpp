/*
 * Gives programs file-like calls on device nodes that a separate process, klvd, serves over a Unix
 * socket. Opening a routed name connects a socket whose descriptor then stands for the node; later
 * calls recognise it by its peer address and hand any other descriptor to the plain system call,
 * or refuse it. A node call packs its arguments into a request, and transact sends it with a
 * private reply channel and blocks until the answer comes, which the caller turns into a return
 * value or errno. Threads share the sequence counter, while the signal mask for the wait is per
 * thread.
 */
#include "host/devnode/devnode.h"

#include "host/devnode/klv_node_names.h"
#include "host/devnode/klvd_proto.h"
#include "kelvo/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Shared by all threads, hence atomic. A reply must carry the number of its request, or transact
// rejects it with EIO.
std::atomic<std::uint32_t> next_seq{1};

// Only the pointer is kept, so the set must outlive the waits that use it. Null leaves the
// thread's own mask in force during ppoll.
thread_local const sigset_t* wait_sigmask = nullptr;

// The packet pseudo-device, hosted by klvd too.
constexpr const char dlnk_node[] = "/dev/dlnk";

// Node names served by klvd: every name under a directory of this table, the
// single nodes of the driver and the packet pseudo-device.
struct route {
    // A function rather than a string, so the configured path is asked for at lookup and not
    // during static initialisation.
    const char* (*name)();
};
const route directories[] = {
    {[] { return kelvo::paths().klvsys_dir; }},
    {[] { return "/dev/vdsp"; }},  // the display wrapper's nodes
};

bool routed(const char* path)
{
    // A directory matches only with a slash and at least one more character: "/dev/vdsp/x" is
    // routed here, while "/dev/vdsp", "/dev/vdsp/" and "/dev/vdspx" fall through to the tables
    // below.
    for (const route& r : directories) {
        const char* dir = r.name();
        std::size_t n = std::strlen(dir);
        if (std::strncmp(path, dir, n) == 0 && path[n] == '/' && path[n + 1] != '\0')
            return true;
    }
    for (const klv_node_name& node : klv_device_node_names)
        if (std::strcmp(path, node.name) == 0)
            return true;
    for (const char* name : klv_stream_node_names)
        if (std::strcmp(path, name) == 0)
            return true;
    for (const char* name : klv_module_node_names)
        if (std::strcmp(path, name) == 0)
            return true;
    // Unlike the directories above, a prefix needs no slash after it, but the bare prefix alone
    // does not match.
    for (const char* dir : klv_device_node_prefixes)
        if (std::strncmp(path, dir, std::strlen(dir)) == 0 && path[std::strlen(dir)] != '\0')
            return true;
    return std::strcmp(path, dlnk_node) == 0;
}

bool fill_addr(sockaddr_un* sa)
{
    const char* path = kelvo::paths().klvd_socket;
    std::size_t n = std::strlen(path);
    // A path of exactly the array's size is refused too, because the copy below includes the
    // terminating zero.
    if (n >= sizeof sa->sun_path)
        return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, path, n + 1);
    return true;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// Outcome of one request: error is 0 or an errno value. A descriptor other than -1 belongs to
// whoever receives the answer, who must close it.
struct answer {
    int error = 0;
    std::int64_t rval = 0;
    int fd = -1;
};

// Sends one request on the node and waits for its answer on a reply channel
// of this call's own. A signal during the wait sends a cancel; the answer
// that follows is final (a completed call is not undone).
answer transact(int node, klvd::request q, const void* tail, std::size_t tail_len, const int* fds, int nfds)
{
    answer a;
    // The control buffer below has room for max_fds descriptors plus the reply channel, so a
    // larger count must stop here, before anything is opened.
    if (nfds < 0 || nfds > klvd::max_fds)
        return answer{EINVAL};
    int rp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, rp) != 0)
        return answer{errno};

    q.magic = klvd::magic;
    q.version = klvd::version;
    q.seq = next_seq.fetch_add(1);
    iovec iov[2] = {{&q, sizeof q}, {const_cast<void*>(tail), tail_len}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = tail_len ? 2 : 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * (klvd::max_fds + 1))];
    // CMSG_NXTHDR may inspect the length field of the header it steps to, so the buffer must be
    // zero before the headers are filled in.
    std::memset(cbuf, 0, sizeof cbuf);
    mh.msg_control = cbuf;
    // The full size is set first so that CMSG_NXTHDR finds room for the second header; it is cut
    // to the part in use further down.
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_CREDENTIALS;
    cm->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred uc{getpid(), getuid(), getgid()};
    std::memcpy(CMSG_DATA(cm), &uc, sizeof uc);
    cm = CMSG_NXTHDR(&mh, cm);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(nfds + 1));
    // The reply channel always goes first and the caller's descriptors follow: with nfds 2, three
    // are sent and the caller's are the second and third.
    std::memcpy(CMSG_DATA(cm), &rp[1], sizeof(int));
    if (nfds)
        std::memcpy(CMSG_DATA(cm) + sizeof(int), fds, sizeof(int) * static_cast<std::size_t>(nfds));
    mh.msg_controllen = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(nfds + 1));

    ssize_t sent;
    while ((sent = sendmsg(node, &mh, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // Saved at once, since the close that follows may change errno.
    int send_err = errno;
    // Once our copy is closed, only the sent one keeps the far end open. If klvd exits, the wait
    // below therefore wakes with end of file instead of hanging.
    close(rp[1]);
    if (sent < 0) {
        close(rp[0]);
        return answer{send_err == EPIPE || send_err == ECONNRESET ? EIO : send_err};
    }

    bool cancelled = false;
    for (;;) {
        // ppoll swaps the mask in only for the wait, so a signal the thread otherwise keeps
        // blocked can interrupt here without being lost just before the wait.
        pollfd p{rp[0], POLLIN, 0};
        int rc = ppoll(&p, 1, nullptr, wait_sigmask);
        if (rc < 0 && errno == EINTR) {
            if (!cancelled) {
                klvd::cancel c{klvd::magic, q.seq};
                ssize_t n = send(rp[0], &c, sizeof c, MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
                // Set even if the send failed: at most one cancel is tried per request, and later
                // signals just resume the wait.
                cancelled = true;
            }
            continue;
        }
        if (rc < 0) {
            a.error = errno;
            break;
        }
        klvd::reply rep{};
        iovec riov{&rep, sizeof rep};
        msghdr rh{};
        rh.msg_iov = &riov;
        rh.msg_iovlen = 1;
        alignas(cmsghdr) char rbuf[CMSG_SPACE(sizeof(int))];
        rh.msg_control = rbuf;
        rh.msg_controllen = sizeof rbuf;
        ssize_t n = recvmsg(rp[0], &rh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNRESET))
            continue;   // a reset reports an unread cancel once; the answer is still queued
        // The descriptor is picked up before the reply is checked, so that one attached to a bad
        // reply can still be closed.
        for (cmsghdr* c = CMSG_FIRSTHDR(&rh); c; c = CMSG_NXTHDR(&rh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&a.fd, CMSG_DATA(c), sizeof(int));
        // End of file gives n == 0 and so lands here too, as does any receive error not retried
        // above.
        if (n != static_cast<ssize_t>(sizeof rep) || rep.magic != klvd::magic || rep.seq != q.seq) {
            // klvd went away or answered nonsense.
            if (a.fd >= 0)
                close(a.fd);
            a.fd = -1;
            a.error = EIO;
            break;
        }
        a.error = rep.error;
        a.rval = rep.rval;
        break;
    }
    close(rp[0]);
    return a;
}

int node_open(const klvd::request& q, const char* name, int flags)
{
    // This socket becomes the node's descriptor, so close-on-exec has to be applied here, at its
    // creation.
    int s = socket(AF_UNIX, SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (s < 0)
        return -1;
    sockaddr_un sa;
    if (!fill_addr(&sa)) {
        close(s);
        return fail(ENOENT);
    }
    int rc;
    while ((rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) < 0 && errno == EINTR) {
    }
    if (rc != 0) {
        close(s);
        return fail(ENOENT);   // no driver: as if the node were not installed
    }
    // The name travels without its terminating zero; open_minor passes null and sends no tail at
    // all.
    answer a = transact(s, q, name, name ? std::strlen(name) : 0, nullptr, 0);
    if (a.error) {
        // Closing comes before fail, which sets errno last, so close cannot overwrite the reported
        // error.
        close(s);
        return fail(a.error);
    }
    return s;
}

// Reads back the readiness bytes klvd wrote on the node; the request that
// follows says so, and klvd writes a new one if something is still to read.
void drain_readiness(int node)
{
    char b[16];
    // MSG_DONTWAIT ends the loop once the queue is empty. This has to run before the request is
    // sent, because rq_drained claims it has been done.
    while (recv(node, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

// For calls that return int; reads and writes convert the value themselves to keep the wider
// ssize_t.
int result(const answer& a)
{
    if (a.error)
        return fail(a.error);
    return static_cast<int>(a.rval);
}

} // namespace

bool dev_is_node_name(const char* path) { return path && routed(path); }

// Tells a node by the address its socket is connected to, so no table of open nodes is needed and
// a duplicated descriptor is recognised as well.
bool dev_is_node(int fd)
{
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sun_family != AF_UNIX)
        return false;
    const char* path = kelvo::paths().klvd_socket;
    std::size_t n = std::strlen(path);
    // The length must cover the path and its terminator: with the path starting at offset 2 and n
    // = 20, at least 23 bytes are required.
    return len > offsetof(sockaddr_un, sun_path) + n && std::strncmp(sa.sun_path, path, n) == 0 &&
           sa.sun_path[n] == '\0';
}

// Names that are not routed go to plain open; mode matters only there and is not part of a node
// request.
int dev_open(const char* path, int flags, mode_t mode)
{
    if (!dev_is_node_name(path)) {
        int fd;
        while ((fd = open(path, flags, mode)) < 0 && errno == EINTR) {
        }
        return fd;
    }
    if (std::strlen(path) > klvd::max_name)
        return fail(ENAMETOOLONG);
    klvd::request q{};
    q.op = klvd::op_open;
    q.flags = flags & ~O_CLOEXEC;
    return node_open(q, path, flags);
}

int devnode::open_minor(int minor, int flags)
{
    klvd::request q{};
    q.op = klvd::op_open_minor;
    q.minor = static_cast<std::uint32_t>(minor);
    q.flags = flags & ~O_CLOEXEC;
    return node_open(q, nullptr, flags);
}

// The argument is sent as an address, not as contents, and cmd is cut to 32 bits. On a plain
// descriptor the attached fds are ignored.
int dev_ioctl_fds(int fd, unsigned long cmd, void* arg, const int* fds, int nfds)
{
    if (!dev_is_node(fd))
        return ioctl(fd, cmd, arg);
    klvd::request q{};
    q.op = klvd::op_ioctl;
    q.cmd = static_cast<std::uint32_t>(cmd);
    q.arg = reinterpret_cast<std::uintptr_t>(arg);
    return result(transact(fd, q, nullptr, 0, fds, nfds));
}

int dev_ioctl(int fd, unsigned long cmd, void* arg) { return dev_ioctl_fds(fd, cmd, arg, nullptr, 0); }
int dev_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
    return dev_ioctl_fds(fd, cmd, reinterpret_cast<void*>(arg), nullptr, 0);
}

// Runs a command about a plain host descriptor by attaching it to an ioctl on a node opened just
// for this call; a node descriptor is refused.
int dev_host_ioctl(int fd, unsigned long cmd, void* arg)
{
    if (fd < 0 || dev_is_node(fd))
        return fail(EBADF);
    const std::string name = std::string(kelvo::paths().klvsys_dir) + "/" + klv_host_device_node;
    int node = dev_open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (node < 0)
        return -1;
    int r = dev_ioctl_fds(node, cmd, arg, &fd, 1);
    // Keeps the ioctl's errno across the close.
    int e = errno;
    close(node);
    errno = e;
    return r;
}

ssize_t dev_read(int fd, void* buf, std::size_t len)
{
    if (!dev_is_node(fd))
        return read(fd, buf, len);
    drain_readiness(fd);
    klvd::request q{};
    q.op = klvd::op_read;
    q.flags = klvd::rq_drained;
    q.arg = reinterpret_cast<std::uintptr_t>(buf);
    q.len = len;
    answer a = transact(fd, q, nullptr, 0, nullptr, 0);
    if (a.error)
        return fail(a.error);
    return static_cast<ssize_t>(a.rval);
}

ssize_t dev_write(int fd, const void* buf, std::size_t len)
{
    if (!dev_is_node(fd))
        return write(fd, buf, len);
    klvd::request q{};
    q.op = klvd::op_write;
    q.arg = reinterpret_cast<std::uintptr_t>(buf);
    q.len = len;
    answer a = transact(fd, q, nullptr, 0, nullptr, 0);
    if (a.error)
        return fail(a.error);
    return static_cast<ssize_t>(a.rval);
}

int dev_getmsg(int fd, strbuf* ctl, strbuf* data, int* flags)
{
    if (!dev_is_node(fd))
        return fail(ENOSTR);
    drain_readiness(fd);
    klvd::request q{};
    q.op = klvd::op_getmsg;
    q.flags = klvd::rq_drained;
    // All three arguments are pointers, so they take the arg, off and len fields; dev_putmsg has
    // flags by value and uses the flags field.
    q.arg = reinterpret_cast<std::uintptr_t>(ctl);
    q.off = reinterpret_cast<std::uintptr_t>(data);
    q.len = reinterpret_cast<std::uintptr_t>(flags);
    return result(transact(fd, q, nullptr, 0, nullptr, 0));
}

int dev_putmsg(int fd, const strbuf* ctl, const strbuf* data, int flags)
{
    if (!dev_is_node(fd))
        return fail(ENOSTR);
    klvd::request q{};
    q.op = klvd::op_putmsg;
    q.arg = reinterpret_cast<std::uintptr_t>(ctl);
    q.off = reinterpret_cast<std::uintptr_t>(data);
    q.flags = flags;
    return result(transact(fd, q, nullptr, 0, nullptr, 0));
}

// klvd is asked with the length, offset and protection, and answers with a descriptor and the
// offset to use in it. If rval is 0x2000, the mapping starts there, whatever off was.
void* dev_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off)
{
    if (!dev_is_node(fd))
        return mmap(addr, len, prot, flags, fd, off);
    klvd::request q{};
    q.op = klvd::op_mmap;
    q.len = len;
    q.off = static_cast<std::uint64_t>(off);
    q.flags = prot;
    answer a = transact(fd, q, nullptr, 0, nullptr, 0);
    if (a.error || a.fd < 0) {
        if (a.fd >= 0)
            close(a.fd);
        // An answer without an error but also without a descriptor leaves nothing to map, so it is
        // reported as ENXIO.
        errno = a.error ? a.error : ENXIO;
        return MAP_FAILED;
    }
    void* p = mmap(addr, len, prot, flags, a.fd, static_cast<off_t>(a.rval));
    int saved = errno;
    // The mapping holds its own reference to the file, so the descriptor is not needed after mmap.
    close(a.fd);
    errno = saved;
    return p;
}

int dev_close(int fd) { return close(fd); }

void dev_set_wait_sigmask(const sigset_t* mask) { wait_sigmask = mask; }
