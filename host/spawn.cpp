#include "spawn.h"
#include "privs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace host {

pid_t wait_child(pid_t pid, int* status, int options)
{
    pid_t r;
    do
        r = waitpid(pid, status, options);
    while (r < 0 && errno == EINTR);
    return r;
}

spawn_result spawn_program(const char* path, char* const argv[], char* const envp[],
                           const std::function<int()>& in_child)
{
    spawn_result res;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        res.exec_errno = errno;
        return res;
    }
    pid_t pid = fork();
    if (pid < 0) {
        res.exec_errno = errno;
        close(pfd[0]);
        close(pfd[1]);
        return res;
    }
    res.forked = true;
    if (pid == 0) {
        close(pfd[0]);
        int err = in_child ? in_child() : 0;
        if (err == 0) {
            execve(path, argv, envp ? envp : environ);
            err = errno;
        }
        ssize_t w;
        do
            w = write(pfd[1], &err, sizeof err);
        while (w < 0 && errno == EINTR);
        _exit(127);
    }
    close(pfd[1]);
    int child_err = 0;
    ssize_t n;
    do
        n = read(pfd[0], &child_err, sizeof child_err);
    while (n < 0 && errno == EINTR);
    close(pfd[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int st;
        wait_child(pid, &st);
        res.exec_errno = child_err;
        res.failed_pid = pid;
        return res;
    }
    res.pid = pid;
    return res;
}

spawn_result spawn_unprivileged(const char* path, char* const argv[], char* const envp[])
{
    return spawn_program(path, argv, envp, [] { return priv_drop_all() == 0 ? 0 : (errno ? errno : EPERM); });
}

} // namespace host
