// The Windows-session lock: an open-file-description lock on the first byte
// of <drive C>/.kelvo_win95_lock. The lock belongs to the open file, so it
// survives a fork whose parent exits and is not dropped when some other
// descriptor of the file is closed. The file itself is never removed: a
// session that locked a removed file would not exclude the next one.
#include "kelvo/winlock.h"

#include "cfg_internal.h"
#include "kelvo/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

static const char cfg_source[] = "cfg_winlock";

namespace {

int lock_fd = -1;
char* lock_path = nullptr;
bool lock_held = false;

constexpr mode_t lock_mode = 0600;
// Attempts when the file at the path changes while it is being locked.
constexpr int lock_attempts = 8;
// open_lock_file: the file appeared or changed meanwhile; try again.
constexpr int lock_retry = 100;

bool is_dos(const session_config* cfg) { return !cfg || cfg->session == SESSION_DOS; }

// Drive C's directory when it is an absolute Unix directory.
const char* drive_c_dir(const session_config* cfg)
{
    if (!cfg->drives)
        return nullptr;
    const drive_record& c = cfg->drives[2];
    if (c.kind != DRIVE_UNIX || !c.location || c.location[0] != '/')
        return nullptr;
    return c.location;
}

bool right_owner_mode(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == lock_mode && st.st_uid == getuid() &&
           st.st_gid == getgid();
}

void log_owner_mode(const struct stat& st)
{
    CFG_ERROR("KelvoLockWinSession: Unexpected own/mode err\n  mode = 0%o (must be 0%o)\n"
              "  uid  = %d (must be %d)\n  gid  = %d (must be %d)\n",
              static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(lock_mode),
              static_cast<int>(st.st_uid), static_cast<int>(getuid()), static_cast<int>(st.st_gid),
              static_cast<int>(getgid()));
}

// An existing regular file of ours gets its owner and mode back.
void repair_owner_mode(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        (void)fchown(fd, getuid(), getgid());
        (void)fchmod(fd, lock_mode);
    }
    close(fd);
}

int lstat_retry(const char* path, struct stat* st)
{
    int rc;
    do
        rc = lstat(path, st);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Open the lock file, creating it when it is missing. A descriptor, or a
// result of KelvoLockWinSession when there is none (1 in test mode for a
// missing file).
int open_lock_file(const char* path, int test, int* fd_out)
{
    *fd_out = -1;
    repair_owner_mode(path);
    struct stat st;
    if (lstat_retry(path, &st) == 0) {
        if (!right_owner_mode(st)) {
            log_owner_mode(st);
            return WIN_LOCKERR_OWNMODE;
        }
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return WIN_LOCKERR_DISALLOW;
        struct stat fst;
        if (fstat(fd, &fst) != 0 || !same_file(st, fst)) {
            close(fd);
            return lock_retry;
        }
        if (!right_owner_mode(fst)) {
            close(fd);
            log_owner_mode(fst);
            return WIN_LOCKERR_OWNMODE;
        }
        *fd_out = fd;
        return WIN_LOCK_TAKEN;
    }
    switch (errno) {
    case ENOENT: {
        if (test)
            return WIN_LOCK_TAKEN;
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, lock_mode);
        if (fd < 0) {
            if (errno == EEXIST)  // made by a racing launcher: take it as it is
                return lock_retry;
            if (errno == EAGAIN)
                return WIN_LOCK_HELD;
            CFG_ERROR("KelvoLockWinSession: cannot create %s, errno = %d\n", path, errno);
            return WIN_LOCKERR_CREATE;
        }
        (void)fchown(fd, getuid(), getgid());
        (void)fchmod(fd, lock_mode);
        *fd_out = fd;
        return WIN_LOCK_TAKEN;
    }
    case EACCES:
    case ENOTDIR:
        CFG_ERROR("KelvoLockWinSession:access denied\n");
        return WIN_LOCKERR_DISALLOW;
    default:
        CFG_ERROR("KelvoLockWinSession: stat %s failed, errno = %d\n", path, errno);
        return WIN_LOCKERR_BAD;
    }
}

int ofd_lock(int fd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

// Is the locked descriptor still the file at the path?
bool still_at_path(int fd, const char* path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat_retry(path, &b) == 0 && same_file(a, b);
}

void write_pid_line(int fd)
{
    char line[32];
    int n = std::snprintf(line, sizeof line, "PID=%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, line, static_cast<std::size_t>(n), 0) != n)
        CFG_ERROR("KelvoLockWinSession: PID line not written, errno = %d\n", errno);
}

} // namespace

int KelvoLockWinSession(const session_config* cfg, int test)
{
    if (is_dos(cfg)) {
        cfg_log_verbose("KelvoLockWinSession: Non-Win session, lock simulated.\n");
        return WIN_LOCK_TAKEN;
    }
    if (lock_fd >= 0)
        return WIN_LOCK_TAKEN;
    const char* dir = drive_c_dir(cfg);
    if (!dir) {
        CFG_ERROR("KelvoLockWinSession: drive C is not an absolute directory\n");
        return WIN_LOCKERR_DISALLOW;
    }
    std::free(lock_path);
    std::string base(dir);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    lock_path = cfg_concat(base.c_str(), base == "/" ? "" : "/", win_lock_file_name);
    if (!lock_path) {
        CFG_ERROR("KelvoLockWinSession: malloc failed to get %d bytes, errno = %d\n",
                  static_cast<int>(base.size() + 20), errno);
        return WIN_LOCKERR_NOMEM;
    }
    cfg_log_verbose("KelvoLockWinSession: Full path lock file %s\n", lock_path);

    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        int fd = -1;
        int rc = open_lock_file(lock_path, test, &fd);
        if (rc == lock_retry)
            continue;
        if (fd < 0)
            return rc;
        if (ofd_lock(fd, F_WRLCK) != 0) {
            int err = errno;
            close(fd);
            if (err == EACCES || err == EAGAIN) {
                cfg_log_verbose("KelvoLockWinSession: file already locked\n");
                return WIN_LOCK_HELD;
            }
            CFG_ERROR("KelvoLockWinSession: lock of %s failed, errno = %d\n", lock_path, err);
            return WIN_LOCKERR_FAIL;
        }
        if (!still_at_path(fd, lock_path)) {
            close(fd);   // replaced while we locked it: lock the file now there
            continue;
        }
        if (test) {
            ofd_lock(fd, F_UNLCK);
            close(fd);
            return WIN_LOCK_TAKEN;
        }
        lock_fd = fd;
        lock_held = true;
        write_pid_line(fd);
        cfg_log_verbose("KelvoLockWinSession: Got Win95 session lock\n");
        return WIN_LOCK_TAKEN;
    }
    CFG_ERROR("KelvoLockWinSession: %s keeps changing\n", lock_path);
    return WIN_LOCKERR_FAIL;
}

void KelvoUnlockWinSession(const session_config*)
{
    // A held lock is always released, whatever record the caller passes:
    // forgetting the descriptor would keep the lock until the process ends.
    int fd = lock_fd;
    lock_fd = -1;
    if (fd < 0)
        return;
    ofd_lock(fd, F_UNLCK);
    close(fd);
    lock_held = false;
}

void KelvoWinLockNewHolder()
{
    if (lock_fd >= 0 && lock_held)
        write_pid_line(lock_fd);
}
