// X mode: a message shown by the alertbox program.
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "printmsg_internal.h"
#include "host/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Run on the fatal path only, after tovin_done and before the exec; null means there is nothing to
// run.
void (*x_prnmsg_callback)() = nullptr;

// The box starts with no signal blocked, whatever the caller had blocked.
void unblock_all_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void log_line(const char* format, const char* arg)
{
    if (dbgEnable && logFile) {
        std::fprintf(logFile, format, arg);
        std::fflush(logFile);
    }
}

// The box child starts with no signal blocked and without privileges.
host::spawn_result start_box(const char* path, char* const argv[])
{
    return host::spawn_program(path, argv, nullptr, [] {
        unblock_all_signals();
        return release_privs() == 0 ? 0 : EPERM;
    });
}

void wait_for(pid_t pid)
{
    int status;
    // Only an interrupted wait is repeated; another error, such as ECHILD, ends the loop as well.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A child of the program that ended while SIGCHLD was at its default left no
// signal behind: raise one, so the program's own handler reaps it.
void notice_other_children(const struct sigaction& restored)
{
    // With SA_SIGINFO the handler is in sa_sigaction, so the flag alone counts as having one.
    bool handler = (restored.sa_flags & SA_SIGINFO) ||
                   (restored.sa_handler != SIG_DFL && restored.sa_handler != SIG_IGN);
    if (!handler)
        return;
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    // WNOWAIT leaves the ended child to be reaped by the handler. With WNOHANG the call also
    // returns 0 when no child has ended, so the zeroed si_pid tells the two cases apart.
    if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0)
        raise(SIGCHLD);
}

} // namespace

namespace kelvo {

// Type 1 with the wrap bit clear, timeout 30 and exitval 2 gives path, -e, -N, -O, 30, -x, 2,
// text; a timeout of 0 or less leaves out -O. The text stays last, which the trace in x_prnmsg
// relies on.
std::vector<std::string> box_arguments(const char* path, const char* text, int exitval, int type, int timeout)
{
    std::vector<std::string> a;
    a.emplace_back(path);
    int kind = type & ~MSG_TYPE_WRAP;
    a.emplace_back(kind == 0 ? "-w" : kind == 1 ? "-e" : "-m");
    if (!(type & MSG_TYPE_WRAP))
        a.emplace_back("-N");
    if (timeout > 0) {
        a.emplace_back("-O");
        a.push_back(std::to_string(timeout));
    }
    a.emplace_back("-x");
    a.push_back(std::to_string(exitval));
    if (using_xwinscreen)
        a.emplace_back("-s");
    a.emplace_back(text);
    return a;
}

void xprnmsg_reset() { x_prnmsg_callback = nullptr; }

} // namespace kelvo

void set_using_xwinscreen(int flag)
{
    using_xwinscreen = flag;
    kelvo::printer_trace("using_xwinscreen = %d\n", flag);
}

void init_xprnmsg(void (*callback)()) { x_prnmsg_callback = callback; }

// A fatal message replaces the process by the box, or exits with exitval if that fails. Any other
// message runs the box as a child and waits for it.
void x_prnmsg(const char* text, int exitval, int fatal, int type, int timeout)
{
    kelvo::printer_trace("x_prnmsg(,exitval=%d fatal=%d msgtype=0x%x timeout=%d)\n", exitval, fatal, type, timeout);
    const char* path = kelvo::paths().alertbox;
    std::vector<std::string> args = kelvo::box_arguments(path, text, exitval, type, timeout);
    std::vector<char*> argv;
    kelvo::printer_trace("x_prnmsg:\n");
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 < args.size())
            kelvo::printer_trace(" arg %d: %s\n", int(i), args[i].c_str());
        // argv points into the strings of args, so args must stay unchanged until the box has been
        // started.
        argv.push_back(args[i].data());
    }
    argv.push_back(nullptr);

    // The program's child handler must not reap the box.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);

    if (fatal) {
        // If the privileges cannot be dropped, the box is not executed and the program goes
        // straight to the exit below.
        bool dropped = release_privs() == 0;
        sigaction(SIGCHLD, &old, nullptr);
        tovin_done();
        if (x_prnmsg_callback)
            x_prnmsg_callback();
        // A successful exec would discard whatever is still in the stdio buffers.
        std::fflush(nullptr);
        if (dropped) {
            sigset_t kept;
            // The signal mask survives an exec, so it is cleared first; execv returns only on
            // failure, and then the caller's mask is put back for the exit.
            sigprocmask(SIG_SETMASK, nullptr, &kept);
            unblock_all_signals();
            execv(path, argv.data());
            sigprocmask(SIG_SETMASK, &kept, nullptr);
        }
        log_line("x_prnmsg: exec %s failed\n", path);
        std::exit(exitval);
    }

    host::spawn_result b = start_box(path, argv.data());
    if (!b.forked) {
        log_line("%s", "Fork failed\n");
    } else if (b.exec_errno) {
        log_line("x_prnmsg: exec %s failed\n", path);
    } else {
        kelvo::printer_trace("x_prnmsg: parent waiting for %d\n", int(b.pid));
        wait_for(b.pid);
    }
    // The program's action must be back before notice_other_children raises SIGCHLD, or the signal
    // would meet the default action.
    sigaction(SIGCHLD, &old, nullptr);
    notice_other_children(old);
}
