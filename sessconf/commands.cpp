/*
 * Runs other programs, either waiting for them or in the background with a callback at their end.
 * Waiting calls go through run_and_wait. Background children are registered by watch, collected by
 * the SIGCHLD handler and sent as records through reaper_pipe to the Xt main loop, where deliver
 * runs the callback. A pipe holding one token byte limits execCmdP to one background command at a
 * time. busy_token_init must have succeeded and app_context must be set before such a command can
 * start.
 */
#include "commands.h"

#include "formutil.h"
#include "sessconf.h"

#include "host/spawn.h"
#include "kelvo/log.h"
#include "kelvo/program.h"

#include <X11/Intrinsic.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Holds the exit code, 128 plus the signal number, 200 plus errno after a failed exec, or 255 when
// the end could not be determined. run_program returns its status without storing it here.
int last_exit_status = 0;

namespace {

// One byte in the pipe means no background command of execCmdP is running; an empty pipe means
// busy.
int token_pipe[2] = {-1, -1};
int token_state = -1;

// One reaper for the background commands: the SIGCHLD handler waits only for
// the children registered in `reaped_pids` and hands {pid, status} to the
// main loop through a pipe; synchronous commands wait for their own child,
// which the handler never takes.
struct completion_record {
    pid_t pid;
    int status;   // as last_exit_status
};

constexpr int max_background = 8;
// A slot holds a child's pid, or 0 when free. The handler clears slots, and watch fills them with
// SIGCHLD blocked.
volatile sig_atomic_t reaped_pids[max_background];
// Both ends are non-blocking: the handler cannot hang on a write, and reaper_input can read until
// nothing is left.
int reaper_pipe[2] = {-1, -1};
bool reaper_ready = false;

struct pending_command {
    pid_t pid;
    completion_fn callback;
    void* user_data;
    bool holds_token;   // a background command of execCmdP
};
// Touched only outside the signal handler, which could otherwise interrupt a change to the vector
// halfway.
std::vector<pending_command> pending;

// A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
int status_of(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return (128 + WTERMSIG(wstatus)) & 0xff;
    return 255;
}

// Called from the signal handler too, so it may use only async-signal-safe calls. A record is far
// smaller than PIPE_BUF, so it is written whole and never mixed with another.
void post_completion(completion_record rec)
{
    ssize_t w;
    do
        w = write(reaper_pipe[1], &rec, sizeof rec);
    while (w < 0 && errno == EINTR);
}

void reaper(int)
{
    // waitpid and write may change errno under the code that was interrupted.
    const int saved = errno;
    // Several children ending together may raise only one SIGCHLD, so every slot is tried.
    for (int i = 0; i < max_background; ++i) {
        const pid_t pid = reaped_pids[i];
        if (pid <= 0)
            continue;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            reaped_pids[i] = 0;
            post_completion({pid, status_of(st)});
        }
    }
    errno = saved;
}

void deliver(completion_record r)
{
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->pid != r.pid)
            continue;
        // Copied and erased before the callback, which may start another command and so change the
        // vector under the iterator.
        pending_command done = *it;
        pending.erase(it);
        last_exit_status = r.status;
        if (dbgEnable)
            log_printf("execCmdP: %d returned %d\n", static_cast<int>(r.pid), r.status);
        // Given back before the callback, so that the callback can itself start the next
        // background command.
        if (done.holds_token)
            busy_token_give();
        if (done.callback)
            done.callback(done.user_data);
        return;
    }
}

void reaper_input(XtPointer, int* fd, XtInputId*)
{
    completion_record r;
    for (;;) {
        const ssize_t n = read(*fd, &r, sizeof r);
        if (n == static_cast<ssize_t>(sizeof r)) {
            deliver(r);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

bool reaper_init()
{
    if (reaper_ready)
        return true;
    if (!app_context || pipe2(reaper_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = reaper;
    sigemptyset(&sa.sa_mask);
    // SA_NOCLDSTOP leaves out children that merely stop; SA_RESTART resumes many system calls the
    // handler interrupts.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) {
        close(reaper_pipe[0]);
        close(reaper_pipe[1]);
        return false;
    }
    XtAppAddInput(app_context, reaper_pipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), reaper_input, nullptr);
    reaper_ready = true;
    return true;
}

// Register `pid` with the reaper. A child that ended before it was
// registered is collected here, so no end is missed.
int watch(pid_t pid, completion_fn callback, void* user_data, bool holds_token)
{
    if (pid <= 0 || !reaper_init())
        return -1;
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // With SIGCHLD blocked, a child that ends between the waitpid below and the store into its
    // slot leaves the signal pending, and the handler finds the slot filled once the mask is
    // restored.
    sigprocmask(SIG_BLOCK, &chld, &old);
    int slot = -1;
    for (int i = 0; i < max_background && slot < 0; ++i)
        if (reaped_pids[i] == 0)
            slot = i;
    int result = -1;
    if (slot >= 0) {
        pending.push_back({pid, callback, user_data, holds_token});
        int st = 0;
        // A child that has already ended needs no slot; its record is posted directly.
        if (waitpid(pid, &st, WNOHANG) == pid)
            post_completion({pid, status_of(st)});
        else
            reaped_pids[slot] = pid;
        result = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// In every child before exec: the default SIGCHLD, no blocked signals, and
// only descriptors 0-2 passed on.
int child_setup(bool quiet)
{
    // An ignored SIGCHLD and a blocked mask would both survive the exec.
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (quiet) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0)
            return errno;
        if (dup2(null, 1) < 0 || dup2(null, 2) < 0)
            return errno;
        // If open returned a descriptor from 0 to 2, it is one the program is meant to keep.
        if (null > 2)
            close(null);
    }
    // close_range(3, ~0, CLOSE_RANGE_CLOEXEC): the spawn's own error pipe
    // must stay open until the exec.
    if (syscall(SYS_close_range, 3u, ~0u, 1u << 2) != 0) {
        // Used when the kernel refuses close_range: descriptors 3 to 1023 are marked one by one.
        for (int fd = 3; fd < 1024; ++fd) {
            const int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return 0;
}

// The program as execvp would find it.
std::string on_path(const char* path)
{
    if (std::strchr(path, '/'))
        return path;
    const char* p = std::getenv("PATH");
    std::string dirs = p ? p : "/usr/bin:/bin";
    // An empty PATH entry means the current directory: for ls, /bin::/opt tries /bin/ls, ./ls and
    // /opt/ls. If none is executable, the bare name is returned and left for the exec to fail on.
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + path;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return path;
        start = end + 1;
    }
}

// Start `path` and wait for it; the status as last_exit_status, or -1 when
// no child could be made.
int run_and_wait(const char* path, char* const argv[], bool quiet, int* exec_errno = nullptr)
{
    const std::string prog = on_path(path);
    host::spawn_result r = host::spawn_program(prog.c_str(), argv, nullptr, [quiet] { return child_setup(quiet); });
    if (!r.forked)
        return -1;
    if (r.pid < 0) {
        if (exec_errno)
            *exec_errno = r.exec_errno;
        // The child was made but the exec failed: ENOENT, which is 2, gives 202.
        return (200 + r.exec_errno) & 0xff;
    }
    int st = 0;
    if (host::wait_child(r.pid, &st) != r.pid)
        return 255;
    return status_of(st);
}

// Reduces the outcome to 0 for exit status 0 and -1 for everything else; the detail stays in
// last_exit_status. If no child could be made, a message is shown and that status is reset to 0.
int run_sync(const char* who, const char* fork_text, const char* path, char* const argv[])
{
    const int st = run_and_wait(path, argv, false);
    if (st < 0) {
        show_errno_message(nullptr, fork_text);
        last_exit_status = 0;
        return -1;
    }
    last_exit_status = st;
    if (dbgEnable)
        log_printf("%s: %s returned %d\n", who, path, st);
    return st == 0 ? 0 : -1;
}

} // namespace

int busy_token_init()
{
    if (pipe2(token_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        token_state = -1;
        return -1;
    }
    const char one = 1;
    token_state = static_cast<int>(write(token_pipe[1], &one, 1));
    return token_state;
}

int busy_token_take()
{
    char c;
    ssize_t n;
    do
        n = read(token_pipe[0], &c, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1)
        return 1;
    // An empty non-blocking pipe reports EAGAIN, which means busy and gives 0; other failures give
    // -1.
    return n < 0 && errno == EAGAIN ? 0 : -1;
}

int busy_token_give()
{
    const char one = 1;
    return static_cast<int>(write(token_pipe[1], &one, 1));
}

int execCmd(const char* path, const char* arg0, ...)
{
    std::vector<char*> argv{const_cast<char*>(arg0)};
    va_list ap;
    va_start(ap, arg0);
    // The argument list must end with a null pointer; with a null arg0 no further argument is
    // read.
    for (const char* a; arg0 && (a = va_arg(ap, const char*));)
        argv.push_back(const_cast<char*>(a));
    va_end(ap);
    argv.push_back(nullptr);
    return run_sync("execCmd", "Fork failed", path, argv.data());
}

int run_program(const char* path, char* const argv[], int* exec_errno)
{
    // Cleared first, so a nonzero value afterwards can only come from a failed exec.
    if (exec_errno)
        *exec_errno = 0;
    return run_and_wait(path, argv, false, exec_errno);
}

int execCmdV(const char* path, char* const argv[]) { return run_sync("execCmdV", "Fork failed.", path, argv); }

// When blocking, returns 0 or -1 and never runs the callback. In the background it returns a pid,
// or -1 if nothing was left running, and the callback comes later from the main loop.
pid_t execCmdP(const char* path, char* const argv[], int block, completion_fn callback, void* user_data)
{
    if (dbgEnable) {
        log_printf("execCmdP: params:\n");
        log_printf("   execThis:%s\n", path);
        for (int i = 0; argv && argv[i]; ++i)
            log_printf("   argV[%d]:%s\n", i, argv[i]);
        log_printf("   block:%d\n", block);
    }
    if (block) {
        const int st = run_and_wait(path, argv, true);
        if (st < 0) {
            if (dbgEnable)
                log_printf("fork failed\n");
            return -1;
        }
        last_exit_status = st;
        const int result = st == 0 ? 0 : -1;
        if (dbgEnable)
            log_printf("exit_retval=%d my_retval=%d\n", st, result);
        return result;
    }
    if (token_state < 0 || busy_token_take() != 1) {
        if (dbgEnable)
            log_printf("fail because busy\n");
        return -1;
    }
    // Prepared before the spawn, so a failure here leaves no child behind. From this point each
    // failing return gives the token back.
    if (!reaper_init()) {
        busy_token_give();
        return -1;
    }
    const std::string prog = on_path(path);
    host::spawn_result r = host::spawn_program(prog.c_str(), argv, nullptr, [] { return child_setup(true); });
    if (!r.forked) {
        if (dbgEnable)
            log_printf("fork failed\n");
        busy_token_give();
        return -1;
    }
    if (r.pid < 0) {
        // Not executed: the child is gone already; its completion still
        // comes through the main loop with 200 + errno.
        pending.push_back({r.failed_pid, callback, user_data, true});
        post_completion({r.failed_pid, (200 + r.exec_errno) & 0xff});
        // The caller sees a pid as for a started command, and deliver returns the token.
        return r.failed_pid;
    }
    if (watch(r.pid, callback, user_data, true) != 0) {
        // No room to watch it: wait for it here rather than lose its end.
        int st = 0;
        host::wait_child(r.pid, &st);
        // The callback is not run on this path; the caller learns of it from the -1.
        last_exit_status = status_of(st);
        busy_token_give();
        return -1;
    }
    return r.pid;
}

// Takes no token, so it can run beside an execCmdP command but shares the same eight slots. On -1
// the child is not watched and remains the caller's to wait for.
int watch_child(pid_t pid, completion_fn callback, void* user_data)
{
    return watch(pid, callback, user_data, false);
}

// Counts commands until their end has been delivered, so a child that has ended still counts while
// its record waits in the pipe.
int pending_command_count() { return static_cast<int>(pending.size()); }

// Sets up the pipe and the handler on first use; -1 means that failed.
int completion_fd() { return reaper_init() ? reaper_pipe[0] : -1; }
