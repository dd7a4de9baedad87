/*
 * Takes the write lock on the token index without waiting and makes sure the locked file is still
 * the one the path names. An update may replace the index between the open and the lock, so the
 * device and inode numbers are compared only once the lock is held, and a mismatch starts a new
 * round. On success the caller owns the descriptor and holds the lock through it.
 */
#include "token_lock.h"
#include "token_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::adm {

namespace {

constexpr const char* src = "adm_lock";
constexpr int attempts = 16;

} // namespace

bool is_current_file(int fd, const char* path)
{
    struct stat open_st {}, path_st {};
    if (fstat(fd, &open_st) != 0 || stat(path, &path_st) != 0)
        return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

int lock_index(int* fd_out)
{
    std::string path = index_path();
    for (int i = 0; i < attempts; ++i) {
        int fd = cfg_open_regular(path.c_str(), O_RDWR | O_NOFOLLOW);
        if (fd < 0) {
            ADM_LOG(src, "Can't open %s, errno = %d\n", path.c_str(), errno);
            return ADM_SYSERR;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            // Saved because close() may change errno before it is logged and tested.
            int err = errno;
            close(fd);
            ADM_LOG(src, "Can't lock %s, errno = %d\n", path.c_str(), err);
            if (err == EAGAIN || err == EACCES) {
                adm_errno = ADM_LOCK;
                return ADM_LOCK;
            }
            return ADM_SYSERR;
        }
        if (is_current_file(fd, path.c_str())) {
            *fd_out = fd;
            return 0;
        }
        // The file we locked was replaced by an update that ended after we
        // opened it; its contents are stale.
        close(fd);
    }
    ADM_LOG(src, "Can't lock %s, it keeps being replaced\n", path.c_str());
    adm_errno = ADM_LOCK;
    return ADM_LOCK;
}

} // namespace kelvo::adm
