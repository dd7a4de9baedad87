/*
 * Finds where the calling process has mapped a given file by taking a reference on that process,
 * scanning its maps file under /proc for a matching shared entry, and confirming at the end that
 * the process is still alive.
 */
#include "host/kernel/ksvc_maps.h"

#include "host/kernel/ddi.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

int caller_shared_mapping(int fd, std::uint64_t* start, std::uint64_t* length)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return EBADF;
    proc_t* p = proc_ref();
    if (!p)
        return ESRCH;
    std::string path = "/proc/" + std::to_string(proc_pid(p)) + "/maps";
    std::FILE* maps = std::fopen(path.c_str(), "re");
    if (!maps) {
        int err = errno;
        proc_unref(p);
        return err;
    }
    int err = ENOENT;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        std::uint64_t lo, hi, off, ino;
        unsigned maj, min;
        char perms[5];
        // Parses the seven fields before the path; a line that does not yield them all is skipped.
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64 " %x:%x %" SCNu64, &lo, &hi, perms, &off, &maj,
                        &min, &ino) != 7)
            continue;
        // Device and inode together identify the file. The fourth permission letter tells shared
        // from private: rw-s passes, rw-p does not.
        if (ino != st.st_ino || maj != major(st.st_dev) || min != minor(st.st_dev) || off != 0 || perms[3] != 's')
            continue;
        *start = lo;
        *length = hi - lo;
        err = 0;
        break;
    }
    std::fclose(maps);
    // The process must still be the one that asked: its pid was not reused.
    if (!err && !proc_alive(p))
        err = ESRCH;
    proc_unref(p);
    return err;
}
