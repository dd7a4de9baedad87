/*
 * Opens files for writing with the real user's rights in a process that may hold more.
 * open_user_file passes open_as_real_user as the callback to with_real_user_identity, which lowers
 * the capabilities, switches the filesystem ids and puts both back. The open first tries to create
 * the file; only on EEXIST does it look at what is there, once before opening and once after.
 * Failures are reported as -1 with errno, so errno is carried past the cleanup calls.
 */
#include "userfile.h"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo {
namespace {

int refuse(int fd, int err)
{
    if (fd >= 0)
        close(fd);
    errno = err;
    return -1;
}

// Not a regular file of the real user (checked before and after the open).
int unusable(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode) || st.st_uid != getuid())
        return EPERM;
    return 0;
}

int open_as_real_user(const char* path, user_open how)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                            (how == user_open::append ? O_APPEND : 0), 0600);
    if (fd >= 0) {
        // The umask can take bits away from the mode given to open; this sets exactly 0600.
        fchmod(fd, 0600);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    if (int err = unusable(st))
        return refuse(-1, err);
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since lstat.
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0)
        return refuse(fd, errno);
    if (int err = unusable(st))
        return refuse(fd, err);
    int fl = fcntl(fd, F_GETFL);
    fl &= ~O_NONBLOCK;
    fl |= O_APPEND;
    if (fcntl(fd, F_SETFL, fl) != 0)
        return refuse(fd, errno);
    // Emptied only after fstat has accepted the opened file, so a refused file keeps its contents.
    if (how == user_open::truncate && ftruncate(fd, 0) != 0)
        return refuse(fd, errno);
    if (fchmod(fd, 0600) != 0)
        return refuse(fd, errno);
    return fd;
}

} // namespace

bool with_real_user_identity(const std::function<void()>& fn)
{
    cap_t saved = cap_get_proc();
    if (!saved)
        return false;
    cap_t lowered = cap_dup(saved);
    bool ok = lowered && cap_clear_flag(lowered, CAP_EFFECTIVE) == 0 && cap_set_proc(lowered) == 0;
    if (lowered)
        cap_free(lowered);
    if (!ok) {
        cap_free(saved);
        errno = EPERM;
        return false;
    }
    // Both calls return the previous id, which the restore below passes back.
    int old_fsgid = setfsgid(getgid());
    int old_fsuid = setfsuid(getuid());
    fn();
    int err = errno;
    setfsuid(uid_t(old_fsuid));
    setfsgid(gid_t(old_fsgid));
    cap_set_proc(saved);
    cap_free(saved);
    errno = err;
    return true;
}

int open_user_file(const char* path, user_open how)
{
    int fd = -1;
    int err = 0;
    if (!with_real_user_identity([&] {
            fd = open_as_real_user(path, how);
            err = errno;
        }))
        return -1;  // the effective privileges could not be lowered
    if (fd < 0)
        errno = err;
    return fd;
}

} // namespace kelvo
