/*
 * Starts programs with fork and execve and tells the caller whether the exec took place. The child
 * holds the write end of a close-on-exec pipe: a failure before or at the exec sends its errno
 * through it, while a successful exec closes it and the parent reads end of file. Most entry
 * points fork on the calling thread; the bound one hands its job to a single long-lived thread and
 * waits for the answer. A pid handed back is the caller's to reap.
 */
#include "spawn.h"
#include "privs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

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

namespace {

// The value of PATH in `envp`, or nullptr.
const char* path_of(char* const envp[])
{
    // The equals sign is part of the match, so PATHS=x is passed over; the first match wins, and a
    // null envp gives nullptr.
    for (char* const* e = envp; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) == 0)
            return *e + 5;
    return nullptr;
}

// execve of `file` along `search` (a colon list; an empty entry is the
// current directory); the errno of the most telling failure.
int exec_along(const char* file, char* const argv[], char* const envp[], const char* search)
{
    int err = ENOENT;
    std::string dir;
    // The closing null ends an entry just as a colon does, so /nonexistent:/bin with sh tries
    // /nonexistent/sh, then /bin/sh.
    for (const char* p = search;; ++p) {
        if (*p != ':' && *p != '\0') {
            dir += *p;
            continue;
        }
        std::string full = (dir.empty() ? std::string(".") : dir) + "/" + file;
        // Returns only on failure. EACCES sticks once seen: a file that may not be run in one
        // directory, then ENOENT in the next, still reports EACCES.
        execve(full.c_str(), argv, envp);
        if (errno == EACCES)
            err = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR && err != EACCES)
            err = errno;
        dir.clear();
        if (*p == '\0')
            break;
    }
    return err;
}

spawn_result spawn_impl(const char* path, char* const argv[], char* const envp[],
                        const std::function<int()>& in_child, bool isolated)
{
    spawn_result res;
    int pfd[2];
    // The flag is set at creation, so a program another thread starts meanwhile cannot inherit the
    // write end and hold back the end of file.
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
        if (err == 0 && isolated) {
            // The error pipe stays; it closes itself at the exec.
            const int keep = pfd[1];
            // With the pipe at 5 this closes 3 and 4, and the next call 6 upward; at 3 nothing
            // lies below it. A pipe end below 3 makes the next call start at 3, which spares
            // stdio.
            if (keep > 3)
                close_range(3, unsigned(keep - 1), 0);
            if (close_range(unsigned(keep < 3 ? 3 : keep + 1), ~0u, 0) != 0)
                err = errno;
        }
        if (err == 0) {
            char* const* env = envp ? envp : environ;
            if (isolated && !std::strchr(path, '/')) {
                const char* search = path_of(env);
                err = exec_along(path, argv, env, search ? search : "/bin:/usr/bin");
            } else {
                execve(path, argv, env);
                err = errno;
            }
        }
        ssize_t w;
        do
            w = write(pfd[1], &err, sizeof err);
        while (w < 0 && errno == EINTR);
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    // The parent's own write end has to go first, or the read below would never see end of file.
    close(pfd[1]);
    int child_err = 0;
    ssize_t n;
    do
        n = read(pfd[0], &child_err, sizeof child_err);
    while (n < 0 && errno == EINTR);
    close(pfd[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        int st;
        // Reaped here, so the caller has no zombie to collect and pid stays -1.
        wait_child(pid, &st);
        res.exec_errno = child_err;
        res.failed_pid = pid;
        return res;
    }
    res.pid = pid;
    return res;
}

} // namespace

spawn_result spawn_program(const char* path, char* const argv[], char* const envp[],
                           const std::function<int()>& in_child)
{
    return spawn_impl(path, argv, envp, in_child, false);
}

spawn_result spawn_isolated(const char* file, char* const argv[], char* const envp[],
                            const std::function<int()>& in_child)
{
    return spawn_impl(file, argv, envp, in_child, true);
}

spawn_result spawn_unprivileged(const char* path, char* const argv[], char* const envp[])
{
    // A failed drop with errno 0 becomes EPERM, because 0 would let the exec go ahead.
    return spawn_program(path, argv, envp, [] { return priv_drop_all() == 0 ? 0 : (errno ? errno : EPERM); });
}

namespace {

// The thread every bound child is forked from: started on first use, never ended.
class bound_spawner {
public:
    spawn_result run(const std::function<spawn_result()>& job)
    {
        std::unique_lock<std::mutex> g(mu_);
        if (!started_) {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        }
        done_.wait(g, [this] { return job_ == nullptr; });
        spawn_result out;
        job_ = &job;
        result_ = &out;
        ready_.notify_all();
        // Compares with this call's own address: another caller may fill the slot before this one
        // wakes, so waiting for nullptr could miss the end.
        done_.wait(g, [this, &out] { return result_ != &out; });
        return out;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            ready_.wait(g, [this] { return job_ != nullptr && result_ != nullptr; });
            const std::function<spawn_result()>* job = job_;
            spawn_result* out = result_;
            // Unlocked because the job blocks until its exec; job_ stays set, so other callers
            // queue in run().
            g.unlock();
            spawn_result r = (*job)();
            g.lock();
            *out = r;
            job_ = nullptr;
            result_ = nullptr;
            done_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable ready_, done_;
    const std::function<spawn_result()>* job_ = nullptr;
    spawn_result* result_ = nullptr;
    bool started_ = false;
};

bound_spawner& spawner()
{
    static bound_spawner* s = new bound_spawner;  // lives as long as the process
    return *s;
}

} // namespace

spawn_result spawn_bound(const char* path, char* const argv[], char* const envp[],
                         const std::function<int()>& in_child, int death_signal)
{
    const pid_t parent = getpid();
    // Capturing by reference is enough, since run() does not return before the job is done.
    std::function<spawn_result()> job = [&] {
        return spawn_program(path, argv, envp, [&]() -> int {
            if (prctl(PR_SET_PDEATHSIG, death_signal) != 0)
                return errno;
            if (getppid() != parent)  // the parent was gone before the signal was set
                raise(death_signal);
            return in_child ? in_child() : 0;
        });
    };
    return spawner().run(job);
}

} // namespace host
