/*
 * Runs a callback inside a throwaway mount view, in a forked child, so the caller's own mounts
 * stay as they were. The child builds the view first, then runs the body, and sends one string
 * back through a pipe. The parent reads that pipe to its end before it reaps the child. Setup
 * stops at the first failing step and returns its errno text, which the child reports as a skip.
 */
#include "config/tests/private_admin.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

} // namespace

std::string private_admin_dir()
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // On a host with shared mounts, the mounts below would otherwise propagate back out of the new
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private propagation: ") + std::strerror(errno);
    if (!exists("/usr/kelvo")) {
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0700") != 0)
            return std::string("tmpfs on /tmp: ") + std::strerror(errno);
        if (mkdir("/tmp/upper", 0755) != 0 || mkdir("/tmp/work", 0755) != 0)
            return std::string("overlay directories: ") + std::strerror(errno);
        // An overlay needs upperdir and workdir on one file system, so both sit on the tmpfs just
        // mounted.
        if (mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/tmp/upper,workdir=/tmp/work") != 0)
            return std::string("overlay on /usr: ") + std::strerror(errno);
        if (mkdir("/usr/kelvo", 0755) != 0)
            return std::string("mkdir /usr/kelvo: ") + std::strerror(errno);
    }
    if (mount("tmpfs", "/usr/kelvo", "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on /usr/kelvo: ") + std::strerror(errno);
    if (mkdir("/usr/kelvo/admin", 0775) != 0)
        return std::string("mkdir /usr/kelvo/admin: ") + std::strerror(errno);
    return "";
}

std::string run_in_private_admin(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0)
        return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        std::string why = private_admin_dir();
        std::string report = why.empty() ? body() : "SKIP " + why;
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    // While the parent held this end open, the read loop would never see end of file.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (the test child ended with status " + std::to_string(status) + ")";
    return report;
}
