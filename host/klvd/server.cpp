/*
 * Serves the driver's device nodes over a Unix seqpacket socket, where each message is one request
 * that brings its own reply channel as a descriptor. A pool of poller threads shares one epoll
 * set: a thread accepts a connection, or reads a message, checks the sender's kernel-supplied
 * credentials, calls the device's entry point and sends the answer. The first open on a connection
 * ties it to a device, and the device is closed once the peer has hung up and the last request is
 * done. server_listen must succeed before server_run, which sleeps until server_stop; server_close
 * then removes the socket.
 */
#include "host/klvd/server.h"

#include "host/devnode/klvd_proto.h"
#include "host/kernel/cdev.h"
#include "host/kernel/ksvc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifndef SO_PASSPIDFD
// Both constants are Linux ABI values, for building with system headers that lack them.
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace klvd {
namespace {

enum : std::uint64_t { tag_listen = 1, tag_conn = 2, tag_watch = 3, tag_stop = 4 };
// The kind sits in the top 8 bits and the value in the low 56: tag(tag_conn, 5) is
// 0x0200000000000005. poller_loop takes it apart the same way.
std::uint64_t tag(std::uint64_t kind, std::uint64_t v) { return kind << 56 | v; }

// The mutex guards the state, not the device calls, which run without it. dev, minor and flag have
// meaning only once opened is set.
struct conn {
    int fd;
    std::mutex m;
    // Reserves the connection while the device's open runs unlocked; a second open meanwhile gets
    // EBUSY.
    bool opening = false;
    bool opened = false;
    const cdevsw* dev = nullptr;
    int minor = -1;
    int flag = 0;
    // Requests being served, plus one for the close itself. The device and the descriptor stay
    // open while it is above 0.
    int inflight = 0;
    bool hup = false;
};

server_options options;
int listen_fd = -1;
int ep = -1;
int stop_fd = -1;
int done_fd = -1;   // wakes server_run: a request may keep any poller thread asleep
bool bound = false;

std::mutex conns_mtx;
std::map<int, std::shared_ptr<conn>> conns;

std::mutex watch_mtx;
std::map<std::uint64_t, std::pair<int, std::uint64_t>> watches;   // key -> (pidfd, procid)
// Keys are counted up and not reused like descriptor numbers, so a late event for a finished watch
// finds no entry.
std::uint64_t next_watch = 1;

// ---- poller threads -------------------------------------------------------------
// Every thread of the loop waits on the epoll set; the one that takes a
// request serves it itself, after making sure another thread is left
// waiting. Connections and watches are armed one-shot, so each event goes to
// one thread; a connection is re-armed once its message has been read.

std::atomic<int> idle_pollers{0};
std::atomic<int> pollers{0};
std::atomic<bool> stopping{false};

void poller_loop();

// Called before serving something that may sleep.
bool keep_one_waiting()
{
    if (idle_pollers.load() > 0)
        return true;
    // Adding first and undoing on refusal keeps the limit exact when threads race: with a limit of
    // 8 and 7 running, one caller reads 7 and starts the eighth, the next reads 8 and backs out.
    if (pollers.fetch_add(1) >= options.max_threads) {
        pollers.fetch_sub(1);
        return false;
    }
    std::thread(poller_loop).detach();
    return true;
}

void rearm(int fd, std::uint64_t data)
{
    // A one-shot entry stays silent after its event until it is modified again. If data is already
    // waiting, the re-arm reports it at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = data;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

// ---- exit watches ----------------------------------------------------------------

void add_watch(int pidfd, std::uint64_t procid)
{
    // The watch owns a duplicate, so the caller's pidfd can be closed independently. If
    // duplication fails, the exit is not watched.
    int fd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::uint64_t key;
    {
        // The entry is stored before the descriptor joins the epoll set, because a process that
        // has already ended fires immediately and watch_fired must find it.
        std::lock_guard<std::mutex> g(watch_mtx);
        key = next_watch++;
        watches[key] = {fd, procid};
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = tag(tag_watch, key);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void watch_fired(std::uint64_t key)
{
    std::pair<int, std::uint64_t> w;
    {
        std::lock_guard<std::mutex> g(watch_mtx);
        auto it = watches.find(key);
        if (it == watches.end())
            return;
        w = it->second;
        watches.erase(it);
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, w.first, nullptr);
    close(w.first);
    // The exit handling below may sleep. The result is ignored because the exit has to be handled
    // even at the thread limit.
    keep_one_waiting();
    ksvc_process_exited(w.second);
}

// ---- requests ----------------------------------------------------------------------

void last_close(const std::shared_ptr<conn>& c)
{
    // Runs without the lock: the hang-up has stopped new messages and no request is left to use
    // the connection.
    if (c->opened && c->dev->d_close)
        c->dev->d_close(c->minor, c->flag);
    c->opened = false;
    close(c->fd);
}

void request_done(const std::shared_ptr<conn>& c)
{
    bool closing;
    {
        std::lock_guard<std::mutex> g(c->m);
        // Decided under the lock so exactly one thread closes. With three requests running at the
        // hang-up the count goes 2, 1, 0, and the third closes.
        closing = --c->inflight == 0 && c->hup;
    }
    if (closing)
        last_close(c);
}

void send_reply(kreq& r, std::uint32_t seq, int error, std::int64_t rval, int fd)
{
    reply rep{magic, seq, error, 0, rval};
    iovec iov{&rep, sizeof rep};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    // A descriptor travels as ancillary data and the receiver gets its own copy, so the caller
    // still has to close this one.
    if (fd >= 0) {
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    }
    // Never wait on the caller's channel: a reply it does not take ends its
    // request, not the thread (one slow or hostile reader must not stall
    // klvd). A genuine reply channel is empty and takes the reply at once.
    while (sendmsg(r.reply_fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// Requests in progress per user: past the cap (or past the connection's)
// a request is answered EAGAIN at once.
std::mutex users_mtx;
std::map<uid_t, int> user_inflight;

bool take_user_slot(uid_t uid)
{
    std::lock_guard<std::mutex> g(users_mtx);
    // A user seen for the first time starts at 0. A refused request is not counted and must not be
    // given back.
    int& n = user_inflight[uid];
    if (n >= options.max_user_requests)
        return false;
    ++n;
    return true;
}

void give_user_slot(uid_t uid)
{
    std::lock_guard<std::mutex> g(users_mtx);
    auto it = user_inflight.find(uid);
    // Dropping the entry at 0 keeps the map from growing with every uid that has ever connected.
    if (it != user_inflight.end() && --it->second <= 0)
        user_inflight.erase(it);
}

int do_open(const std::shared_ptr<conn>& c, const request& q, const std::string& name, kreq& r)
{
    const cdevsw* dev = nullptr;
    int minor = -1;
    if (q.op == op_open_minor) {
        dev = cdev_raw();
        minor = static_cast<int>(q.minor);
        // No raw device table, or a number that turns negative as an int, is refused before the
        // connection is touched.
        if (!dev || minor < 0)
            return EPERM;
    } else if (!cdev_lookup(name.c_str(), &dev, &minor)) {
        return ENOENT;
    }
    {
        std::lock_guard<std::mutex> g(c->m);
        if (c->opened || c->opening)
            return EBUSY;
        c->opening = true;
    }
    const cdev_stream_ops* so = cdev_stream_ops_of(dev);
    // A clone open may replace the minor, and the new one is what gets stored below. A device with
    // neither function opens successfully.
    int err = so && so->d_clone ? so->d_clone(&minor, q.flags, &r.cred)
              : dev->d_open ? dev->d_open(minor, q.flags, &r.cred) : 0;
    std::lock_guard<std::mutex> g(c->m);
    // Cleared on failure too, so the client can try the open again on the same connection.
    c->opening = false;
    if (err == 0) {
        c->opened = true;
        c->dev = dev;
        c->minor = minor;
        c->flag = q.flags;
        if (so && so->d_attach) {
            int fd = fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
            if (fd >= 0)
                so->d_attach(minor, fd);
        }
    }
    return err;
}

// Runs one request to its end on the calling thread. receive has already counted it in inflight
// and taken the user's slot; this call drops the count, the caller gives the slot back.
void serve(const std::shared_ptr<conn>& c, request q, std::string name, std::unique_ptr<kreq> r)
{
    // Driver code finds the current request through this setting, so it is cleared below before
    // the request is freed.
    ksvc_set_current(r.get());
    std::int64_t rval = 0;
    int fd_out = -1;
    int err = 0;
    bool opened;
    {
        // Requests on one connection may run in parallel. One that arrives before the open has
        // finished sees false here and gets EBADF.
        std::lock_guard<std::mutex> g(c->m);
        opened = c->opened;
    }
    const cdevsw* d = c->dev;
    // The notice goes to the device before the read or getmsg itself, so that call already sees
    // its effect.
    if (opened && (q.op == op_read || q.op == op_getmsg) && (q.flags & rq_drained))
        if (const cdev_stream_ops* so = cdev_stream_ops_of(d); so && so->d_drained)
            so->d_drained(c->minor);
    switch (q.op) {
    case op_open:
    case op_open_minor:
        err = do_open(c, q, name, *r);
        break;
    case op_ioctl:
        // Three outcomes: EBADF before an open, the device's own result, or ENOTTY when it has no
        // ioctl function. The cases below follow the same pattern with ENODEV.
        err = !opened ? EBADF : d->d_ioctl ? d->d_ioctl(c->minor, q.cmd, q.arg, q.flags, &r->cred, &rval) : ENOTTY;
        break;
    case op_read:
        err = !opened ? EBADF : d->d_read ? d->d_read(c->minor, q.arg, q.len, &rval) : ENODEV;
        break;
    case op_write:
        err = !opened ? EBADF : d->d_write ? d->d_write(c->minor, q.arg, q.len, &rval) : ENODEV;
        break;
    case op_mmap:
        err = !opened ? EBADF : d->d_mmap ? d->d_mmap(c->minor, q.off, q.flags, &fd_out, &rval) : ENODEV;
        break;
    case op_getmsg:
    case op_putmsg: {
        const cdev_stream_ops* so = opened ? cdev_stream_ops_of(d) : nullptr;
        if (!opened)
            err = EBADF;
        else if (!so)
            err = ENOSTR;
        else if (q.op == op_getmsg)
            err = so->d_getmsg(c->minor, q.arg, q.off, q.len, &rval);
        else
            err = so->d_putmsg(c->minor, q.arg, q.off, q.flags, &rval);
        break;
    }
    default:
        err = EINVAL;
    }
    // A descriptor from mmap is passed on only with a successful result; the local copy is closed
    // either way.
    send_reply(*r, q.seq, err, rval, err == 0 ? fd_out : -1);
    if (fd_out >= 0)
        close(fd_out);
    ksvc_set_current(nullptr);
    for (int i = 0; i < r->nfds; ++i)
        if (r->fds[i] >= 0)
            close(r->fds[i]);
    // Read a cancel that arrived before closing: an unread message would
    // reset the channel under the answer.
    klvd::cancel drop;
    while (recv(r->reply_fd, &drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
    close(r->reply_fd);
    ksvc_cred_release(&r->cred);
    r.reset();
    // Comes last because it may close the device and the connection.
    request_done(c);
}

void close_fds(const int* fds, int n)
{
    for (int i = 0; i < n; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
}

// Reads one message; false when the connection is gone.
bool receive(const std::shared_ptr<conn>& c)
{
    // The read takes at most the request and max_name bytes of name. Anything longer is cut, which
    // sets MSG_TRUNC and gets the message refused below.
    alignas(8) char buf[sizeof(request) + max_name + 1];
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                               CMSG_SPACE(sizeof(int) * (max_fds + 1)) + 64];
    iovec iov{buf, sizeof buf - 1};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(c->fd, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            return false;
        // Nothing was there to read, but the event has used up the one-shot arming; without this
        // the connection would never be heard again.
        rearm(c->fd, tag(tag_conn, static_cast<std::uint64_t>(c->fd)));
        return true;
    }
    if (n == 0)
        return false;

    ucred uc{};
    bool have_cred = false;
    int pidfd = -1;
    // The first descriptor is the reply channel, the rest belong to the request.
    int fds[max_fds + 1];
    int nfds = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET)
            continue;
        if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&uc, CMSG_DATA(cm), sizeof uc);
            have_cred = true;
        } else if (cm->cmsg_type == SCM_PIDFD && cm->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&pidfd, CMSG_DATA(cm), sizeof(int));
        } else if (cm->cmsg_type == SCM_RIGHTS) {
            // The payload length gives the count: on a 64-bit system three descriptors make
            // cmsg_len 28, and (28 - 16) / 4 is 3.
            int k = static_cast<int>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int i = 0; i < k; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                // Received descriptors are already open in this process, so those that do not fit
                // must be closed or they would leak.
                if (nfds < max_fds + 1)
                    fds[nfds++] = fd;
                else
                    close(fd);
            }
        }
    }
    request q;
    // Without credentials the sender is unknown, and without a descriptor there is nowhere to
    // answer. A message cut short is not used in part.
    bool ok = have_cred && nfds >= 1 && !(mh.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) &&
              n >= static_cast<ssize_t>(sizeof q);
    if (ok) {
        std::memcpy(&q, buf, sizeof q);
        ok = q.magic == magic && q.version == version;
    }
    // A malformed message is dropped without a reply, and the connection stays usable.
    if (!ok) {
        close_fds(fds, nfds);
        if (pidfd >= 0)
            close(pidfd);
        rearm(c->fd, tag(tag_conn, static_cast<std::uint64_t>(c->fd)));
        return true;
    }
    auto r = std::make_unique<kreq>();
    r->reply_fd = fds[0];
    for (int i = 1; i < nfds; ++i)
        r->fds[r->nfds++] = fds[i];
    if (ksvc_cred_for(uc.pid, uc.uid, uc.gid, pidfd, &r->cred) != 0) {
        send_reply(*r, q.seq, ESRCH, 0, -1);
        close_fds(fds, nfds);
        rearm(c->fd, tag(tag_conn, static_cast<std::uint64_t>(c->fd)));
        return true;
    }
    // The name is whatever follows the fixed part, its length taken from the bytes received; it is
    // empty when nothing follows.
    std::string name(buf + sizeof q, static_cast<std::size_t>(n) - sizeof q);
    bool conn_full;
    {
        std::lock_guard<std::mutex> g(c->m);
        conn_full = c->inflight >= options.max_conn_requests;
        // Counted before the re-arm below, since from then on another thread may see the hang-up
        // and would otherwise close the connection under this request. A refused request is
        // counted too and leaves through request_done.
        ++c->inflight;
    }
    rearm(c->fd, tag(tag_conn, static_cast<std::uint64_t>(c->fd)));
    const uid_t uid = uc.uid;
    // When the connection is already full no user slot is taken, so none has to be returned.
    const bool user_slot = !conn_full && take_user_slot(uid);
    if (!user_slot || !keep_one_waiting()) {
        if (user_slot)
            give_user_slot(uid);
        send_reply(*r, q.seq, EAGAIN, 0, -1);
        close_fds(r->fds, r->nfds);
        close(r->reply_fd);
        ksvc_cred_release(&r->cred);
        request_done(c);
        return true;
    }
    serve(c, q, std::move(name), std::move(r));
    give_user_slot(uid);
    return true;
}

void hang_up(int fd)
{
    std::shared_ptr<conn> c;
    {
        std::lock_guard<std::mutex> g(conns_mtx);
        auto it = conns.find(fd);
        if (it == conns.end())
            return;
        c = it->second;
        // Removing the entry makes the hang-up happen once; a second caller finds nothing and
        // returns.
        conns.erase(it);
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    {
        std::lock_guard<std::mutex> g(c->m);
        c->hup = true;
        if (c->inflight != 0)
            return;   // the last request to finish closes
        // Brings the count from 0 to 1, so request_done takes it back to 0 and closes by the same
        // path as a finishing request.
        ++c->inflight;   // the close itself
    }
    keep_one_waiting();
    request_done(c);
}

void accept_one()
{
    // Several pollers can wake for one client. The socket does not block, so those that come too
    // late get an error and go back to waiting.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    int one = 1;
    // Makes the kernel attach the sender's credentials to each message; receive refuses messages
    // without them. The pidfd is optional there and stays -1 when absent.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &one, sizeof one);
    auto c = std::make_shared<conn>();
    c->fd = fd;
    {
        std::lock_guard<std::mutex> g(conns_mtx);
        // Entered before the epoll set knows the descriptor, as an event may be handled by another
        // thread at once and looks the connection up here.
        conns[fd] = c;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = tag(tag_conn, static_cast<std::uint64_t>(fd));
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void conn_event(int fd, std::uint32_t events)
{
    std::shared_ptr<conn> c;
    {
        std::lock_guard<std::mutex> g(conns_mtx);
        auto it = conns.find(fd);
        if (it == conns.end())
            return;
        c = it->second;
    }
    // Queued messages come before a hang-up: a read of 0 means none is left.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR))
        if (!receive(c))
            hang_up(fd);
}

// Returns 0 or an errno value. Only the last path component is created. lstat does not follow a
// symbolic link, so a link is refused as not being a directory.
int check_dir(const std::string& dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0)
            return errno;
        if (lstat(dir.c_str(), &st) != 0)
            return errno;
    }
    // The mask 022 picks group and other write: mode 0755 gives 0 and passes, 0775 gives 020 and
    // is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022))
        return EPERM;
    return 0;
}

} // namespace

int server_listen(const server_options& opt)
{
    options = opt;
    const std::string& path = opt.socket_path;
    sockaddr_un sa{};
    // The path must be absolute and leave room for its terminating zero, which is copied along
    // below.
    if (path.empty() || path.size() >= sizeof sa.sun_path || path[0] != '/')
        return ENAMETOOLONG;
    // A socket directly under the root gives an empty string, and the directory check is skipped.
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty()) {
        int err = check_dir(dir);
        if (err) {
            cmn_err(CE_WARN, "klvd: socket directory %s is unsafe or cannot be made: %s", dir.c_str(),
                    std::strerror(err));
            return err;
        }
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            cmn_err(CE_WARN, "klvd: %s exists and is not a socket", path.c_str());
            return EEXIST;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // A successful connect means a server is still listening. Otherwise the socket is a
        // leftover and is removed, since bind fails on an existing path.
        bool live = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(probe);
        if (live) {
            cmn_err(CE_WARN, "klvd: another klvd serves %s", path.c_str());
            return EADDRINUSE;
        }
        unlink(path.c_str());
    }
    listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0)
        return errno;
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    setsockopt(listen_fd, SOL_SOCKET, SO_PASSPIDFD, &one, sizeof one);
    // Socket mode 0777 without 0111 becomes 0666; connecting needs write permission.
    mode_t old = umask(0111);   // every user may connect; the driver checks each request
    int rc = bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || listen(listen_fd, 128) != 0) {
        int err = errno;
        cmn_err(CE_WARN, "klvd: cannot listen on %s: %s", path.c_str(), std::strerror(err));
        close(listen_fd);
        listen_fd = -1;
        return err;
    }
    bound = true;
    ep = epoll_create1(EPOLL_CLOEXEC);
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Left blocking, unlike stop_fd, because server_run sleeps in a read on it.
    done_fd = eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    // The listening socket and stop_fd are not one-shot. stop_fd is never read, so it stays ready
    // and wakes the pollers one after another until they have left.
    ev.events = EPOLLIN;
    ev.data.u64 = tag(tag_listen, 0);
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.u64 = tag(tag_stop, 0);
    epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd, &ev);
    // Set after the epoll set exists, because add_watch adds to it.
    ksvc_set_exit_watcher(add_watch);
    return 0;
}

namespace {
void poller_loop()
{
    for (;;) {
        epoll_event ev;
        // A thread counts as idle only around the wait; keep_one_waiting relies on this number.
        idle_pollers.fetch_add(1);
        int n = epoll_wait(ep, &ev, 1, -1);
        idle_pollers.fetch_sub(1);
        if (stopping.load())
            break;
        if (n <= 0)
            continue;
        std::uint64_t kind = ev.data.u64 >> 56;
        std::uint64_t v = ev.data.u64 & ((1ull << 56) - 1);
        switch (kind) {
        case tag_listen: accept_one(); break;
        case tag_conn: conn_event(static_cast<int>(v), ev.events); break;
        case tag_watch: watch_fired(v); break;
        case tag_stop: stopping.store(true); break;
        }
        if (stopping.load())
            break;
    }
    pollers.fetch_sub(1);
}
} // namespace

// The pollers serve on threads of their own: a request that runs for long
// (a VM's start call) must not keep the main thread from ending klvd, so the
// stop is awaited here.
void server_run()
{
    // The starter counts the new thread, which takes itself off when it leaves the loop.
    pollers.fetch_add(1);
    std::thread(poller_loop).detach();
    std::uint64_t v;
    // A stop signal can interrupt the read; its handler has written to done_fd by then, so the
    // repeated read returns.
    while (read(done_fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

// Called from a signal handler, so it is limited to write, which is async-signal-safe.
void server_stop()
{
    std::uint64_t one = 1;
    if (stop_fd >= 0) {
        ssize_t n = write(stop_fd, &one, sizeof one);
        (void)n;
    }
    if (done_fd >= 0) {
        ssize_t n = write(done_fd, &one, sizeof one);
        (void)n;
    }
}

void server_close()
{
    // Removes the path only if this process bound it, so a failed start leaves another server's
    // socket alone. The epoll set stays open because detached pollers may still be using it.
    if (bound)
        unlink(options.socket_path.c_str());
    bound = false;
    if (listen_fd >= 0)
        close(listen_fd);
    listen_fd = -1;
}

} // namespace klvd
