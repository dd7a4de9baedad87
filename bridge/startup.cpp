// Start-up services of the bridge: the saved argument vector, signal
// dispositions, the server's signal catcher and small settings for the guest.
#include "bridge/bridge.h"
#include "bridge/trace.h"

#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "kelvo/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Holds process-wide state that start-up records and that restart and teardown read later: helper
// pids, a copy of the arguments, a descriptor on the running binary and the initial signal state.
// save_argv records the last three and has to run before dispositions are changed, because it
// samples them as they are at its first call. restore_start_signals puts them back ahead of an
// exec. Later changes go through set_signal, whose result can be handed back to it to undo a
// change.
pid_t vm_child_pid = 0;
pid_t screen_prog_pid = 0;
pid_t kbd_prog_pid = 0;
pid_t audio_prog_pid = 0;
volatile pid_t last_dead_child_pid = 0;
volatile pid_t last_reaped_child_pid = 0;

namespace {

char** argv_copy = nullptr;
int argc_copy = 0;
int exe_fd = -1;
// The signal dispositions and mask the process started with, for the image
// a restart executes: ignored dispositions and the mask survive an exec.
sigset_t start_ignored;
sigset_t start_mask;
bool start_signals_saved = false;
std::uint16_t lpt_timeouts[3] = {0, 0, 0};

} // namespace

void save_argv(char** argv, int argc)
{
    // One slot more than argc holds the terminating null that exec and the argv loops rely on:
    // three arguments take four slots.
    char** copy = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
    if (!copy)
        printmsg("MALLOC_FAIL", MSG_FATAL, stderr, "%s%d", "?", errno);
    for (int i = 0; i < argc; ++i) {
        copy[i] = strdup(argv[i]);
        if (!copy[i])
            printmsg("MALLOC_FAIL", MSG_FATAL, stderr, "%s%d", "?", errno);
    }
    copy[argc] = nullptr;
    argv_copy = copy;
    argc_copy = argc;
    // The restart runs this very binary, never a namesake found along PATH.
    if (exe_fd < 0)
        exe_fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
    // Only the first call samples, so a later one cannot record dispositions the server has since
    // installed.
    if (!start_signals_saved) {
        sigemptyset(&start_ignored);
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction now {};
            if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
                sigaddset(&start_ignored, sig);
        }
        sigprocmask(SIG_SETMASK, nullptr, &start_mask);
        start_signals_saved = true;
    }
}

void restore_start_signals()
{
    if (!start_signals_saved)
        return;
    // Handlers become SIG_DFL here, as only "ignored" was recorded. SIGKILL and SIGSTOP are
    // skipped because their dispositions cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction act {};
        act.sa_handler = sigismember(&start_ignored, sig) ? SIG_IGN : SIG_DFL;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
    // The mask comes last, so a pending signal it unblocks meets the restored disposition, not a
    // server handler.
    sigprocmask(SIG_SETMASK, &start_mask, nullptr);
}

char** saved_argv() { return argv_copy; }
int saved_argc() { return argc_copy; }
int saved_exe_fd() { return exe_fd; }

sig_handler set_signal(int sig, sig_handler handler)
{
    struct sigaction act {}, old {};
    if (handler == SIG_HANDLER_DEFAULT)
        act.sa_handler = SIG_DFL;
    else if (handler == sig_handler_ignore())
        act.sa_handler = SIG_IGN;
    else
        act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    // Without SA_RESTART a caught signal makes a blocking call fail with EINTR, which wait_child
    // in the teardown uses to serve signals while it waits.
    act.sa_flags = sig == SIGCHLD ? SA_NOCLDSTOP : 0;
    if (sigaction(sig, &act, &old) != 0)
        return sig_handler_failed();
    if (old.sa_handler == SIG_DFL)
        return SIG_HANDLER_DEFAULT;
    if (old.sa_handler == SIG_IGN)
        return sig_handler_ignore();
    return old.sa_handler;
}

void sys_magic_on() { DOS_TRACE("sys_magic_on\n"); }

int max_down_inside() { return 3; }

void set_lpt_timeouts(std::uint16_t lpt1, std::uint16_t lpt2, std::uint16_t lpt3)
{
    lpt_timeouts[0] = lpt1;
    lpt_timeouts[1] = lpt2;
    lpt_timeouts[2] = lpt3;
}

void get_lpt_timeouts(std::uint16_t out[3])
{
    for (int i = 0; i < 3; ++i)
        out[i] = lpt_timeouts[i];
}
