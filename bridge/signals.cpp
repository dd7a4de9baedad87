// The server's signals: the recording handler, the dispatcher that runs each
// signal's action at a safe point, the child reaping, the memory-fault
// handler and the screen semaphore.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/alarm.h"
#include "bridge/trace.h"
#include "bridge/uexec.h"

#include "fileserver/rlock/rlock.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/signals.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

pid_t server_pid = 0;
int crt_semaphore = -1;
bool spare_screen_program = false;

namespace {

// Bit n stands for signal n. A signal that arrives again before it is served sets the same bit, so
// its action runs once.
std::atomic<std::uint64_t> pending{0};
// sig_catcher changes the mask inside a signal handler. An atomic built on a lock could deadlock
// there against the code it interrupted.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
int unexpected_count = 0;

// On Linux the caller must define the union that semctl takes as its fourth argument.
union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

// A null name matches nothing, so a signal without a system name falls through to the unexpected
// case in signal_action.
bool is(const char* name, const char* want) { return name && std::strcmp(name, want) == 0; }

} // namespace

// The number is the signal's place in the table, counted from 1: a host signal found at index 4
// gives 5. One the table does not list keeps its host number.
int system_signal_number(int sig)
{
    std::size_t count = 0;
    const kelvo::signal_name* table = kelvo::signal_table(&count);
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].host() == sig)
            return static_cast<int>(i) + 1;
    return sig;
}

namespace {

int system_number(int sig) { return system_signal_number(sig); }

// The signals whose action may wait until the file lock table is released. They are matched by
// name because host numbers differ between systems.
bool deferrable(const char* name)
{
    for (const char* n : {"SIGHUP", "SIGINT", "SIGPIPE", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGCHLD"})
        if (is(name, n))
            return true;
    return false;
}

// SIGTERM stays pending in a stopped process, so SIGCONT follows to let it act on it. The test
// matters: kill with pid 0 would signal the server's own process group.
void term_and_cont(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
}

void show_internal(const char* what)
{
    // The message's format takes five strings, so the unused ones are passed empty.
    printmsg("INTERNAL_ERR", 0, stderr, "%s%s%s%s%s", what, "", "", "", "");
}

} // namespace

void set_unexpected_signal_count(int count) { unexpected_count = count; }

namespace {

void unexpected_signal(int sig)
{
    if (end_count > 1)
        std::exit(14);
    // Each further unexpected signal takes a harder way out: a fatal message, then the exit steps,
    // then killing the children directly. The count goes up before the work, so a signal arriving
    // while one stage is still running gets the next stage.
    switch (++unexpected_count) {
    case 1:
        DOS_TRACE("Caught signal %d\n", sig);
        printmsg("EXIT_SIGNAL", MSG_FATAL, stderr, "%d", system_number(sig));
        break;
    case 2:
        DOS_TRACE("Re-Caught signal %d\n", sig);
        bridge_about_to_exit("MS");
        std::exit(14);
    case 3:
        if (vm_child_pid > 0)
            kill(vm_child_pid, SIGTERM);
        if (!spare_screen_program)
            term_and_cont(screen_prog_pid);
        term_and_cont(kbd_prog_pid);
        term_and_cont(audio_prog_pid);
        // Cleared so that code run by exit does not signal these pids again.
        vm_child_pid = screen_prog_pid = kbd_prog_pid = audio_prog_pid = 0;
        std::exit(14);
    default:
        std::exit(14);
    }
}

// Does nothing while a screen program runs or when the session has no such operation. Of the
// failures only EBADF, a console descriptor that is no longer valid, ends the session.
void console_switch(int (*op)(), const char* ebadf_trace)
{
    if (screen_prog_pid > 0 || !op)
        return;
    if (op() < 0 && errno == EBADF) {
        DOS_TRACE("%s", ebadf_trace);
        end_session(1);
    }
}

} // namespace

// Runs as the signal handler, so it only records the signal; serve_signals does the work later,
// outside the handler.
void sig_catcher(int sig)
{
    // A child that inherited the handler: never the server's work.
    if (server_pid != 0 && getpid() != server_pid)
        _exit(1);
    // The mask has 64 bits, and a shift by 64 or more would be undefined.
    if (sig > 0 && sig < 64)
        pending.fetch_or(std::uint64_t{1} << sig);
}

std::uint64_t peek_pending_signals() { return pending.load(); }

void serve_signals()
{
    // Taking and clearing the mask in one step loses nothing: a signal that arrives after it stays
    // for the next call.
    std::uint64_t got = pending.exchange(0);
    if (!got)
        return;
    std::size_t count = 0;
    const kelvo::signal_name* table = kelvo::signal_table(&count);
    auto serve = [](int sig) {
        const char* name = kelvo::signal_system_name(sig);
        // These are ignored before their action runs, or before it is put off, so a repeat cannot
        // start the same ending twice.
        for (const char* n : {"SIGHUP", "SIGINT", "SIGPIPE", "SIGTERM", "SIGSYS"})
            if (is(name, n))
                set_signal(sig, sig_handler_ignore());
        // While the lock table is held, the lock code keeps the callback and signal_action does
        // not run here, since it could end the session in the middle of a table change.
        if (deferrable(name) && rlSetCallbackIfLocked(signal_action, sig))
            return;
        signal_action(sig);
    };
    // The system's order first, then what it does not name.
    for (std::size_t i = 0; i < count; ++i) {
        int sig = table[i].host();
        if (sig > 0 && sig < 64 && (got & (std::uint64_t{1} << sig))) {
            // The bit is cleared so that neither the second loop nor another table entry with the
            // same host number serves the signal again.
            got &= ~(std::uint64_t{1} << sig);
            serve(sig);
        }
    }
    for (int sig = 1; sig < 64; ++sig)
        if (got & (std::uint64_t{1} << sig))
            serve(sig);
}

void signal_action(int sig)
{
    DOS_TRACE("sig_catcher(%d), pid %d, srv_pid %d\n", sig, static_cast<int>(getpid()), static_cast<int>(server_pid));
    const char* name = kelvo::signal_system_name(sig);
    const bool both_terminal_programs = screen_prog_pid > 0 && kbd_prog_pid > 0;
    if (is(name, "SIGHUP") || is(name, "SIGINT")) {
        set_signal(sig, sig_handler_ignore());
        saved_signal = sig;
        end_session(20);
    } else if (is(name, "SIGILL")) {
        end_session(1);
    } else if (is(name, "SIGTRAP")) {
        ch_display_mode();
    } else if (is(name, "SIGIOT")) {
        if (bridge_session.xwin_in_use) {
            // Makes the last stage of unexpected_signal leave the screen program running.
            spare_screen_program = true;
            DOS_TRACE("donotkillxwinscreen\n");
        } else {
            DOS_TRACE("(ignored)\n");
        }
    } else if (is(name, "SIGEMT")) {
        if (bridge_session.xwin_in_use) {
            if (bridge_session.xwinscreen_scrn_sw_done)
                bridge_session.xwinscreen_scrn_sw_done();
        } else if (both_terminal_programs) {
            kill(screen_prog_pid, sig);
            kill(kbd_prog_pid, sig);
        } else {
            end_session(1);
        }
    } else if (is(name, "SIGFPE")) {
        if (both_terminal_programs)
            kill(screen_prog_pid, sig);
        else
            end_session(1);
    } else if (is(name, "SIGSYS")) {
        set_signal(sig, sig_handler_ignore());
        // end_count tells how far an ending has gone: above 1 the server exits at once, at 1 it
        // reports and exits, and at 0 the fatal message starts the ending.
        if (end_count > 1)
            std::exit(12);
        printmsg("INTERNAL_ERR", 0, stderr, "%s%s%s%s%s", "(2) System call", "bad arg", "", "", "");
        if (end_count > 0) {
            show_internal("(3) Stopping");
            std::exit(10);
        }
        printmsg("EXIT_SIGNAL", MSG_FATAL, stderr, "%d", system_number(sig));
    } else if (is(name, "SIGPIPE")) {
        set_signal(sig, sig_handler_ignore());
        end_session(0);
    } else if (is(name, "SIGALRM")) {
        DOS_TRACE("SIGALRM\n");
        alarm_deliver();
    } else if (is(name, "SIGTERM")) {
        set_signal(sig, sig_handler_ignore());
        DOS_TRACE("Caught kill signal %d\n", system_number(sig));
        end_session(1);
    } else if (is(name, "SIGUSR1")) {
        console_switch(bridge_session.vt_save, "vt_save EBADF\n");
    } else if (is(name, "SIGUSR2")) {
        console_switch(bridge_session.vt_restore, "vt_restore EBADF\n");
    } else if (is(name, "SIGCHLD")) {
        reap_children();
    } else if (is(name, "SIGPWR")) {
        log_toggle_onoff();
    } else if (is(name, "SIGTSTP")) {
        if (bridge_session.xwin_in_use && xwinscreen_ready && screen_prog_pid > 0)
            kill(screen_prog_pid, SIGTRAP);
        // SIGSTOP cannot be caught, so this is what really stops the server, after the screen
        // program has been told. Execution goes on from here once it is continued.
        kill(getpid(), SIGSTOP);
    } else if (is(name, "SIGCONT")) {
        if (kbd_prog_pid > 0)
            kill(kbd_prog_pid, SIGCONT);
        if (audio_prog_pid > 0)
            kill(audio_prog_pid, SIGCONT);
        kill_children(0);
    } else if (is(name, "SIGTTOU")) {
        DOS_TRACE("Ignoring SIGTTOU %d\n", system_number(sig));
    } else {
        unexpected_signal(sig);
    }
}

void reap_children()
{
    DOS_TRACE("calling u_wait\n");
    int status = 0;
    pid_t pid;
    // One SIGCHLD can stand for several ended children, so this collects until none is waiting.
    // Zero means children remain but none has ended; an error other than EINTR, such as having no
    // children, ends the loop too.
    while ((pid = waitpid(-1, &status, WNOHANG)) != 0) {
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        child_reaped(pid, status);
    }
}

// Sorts an ended child by its role: losing the VM, screen or keyboard process ends the session,
// while others are only taken off the lists.
void child_reaped(pid_t pid, int status)
{
    last_reaped_child_pid = pid;
    if (pid == vm_child_pid) {
        DOS_TRACE("Necessary child %d died. Exiting.\n", static_cast<int>(pid));
        // Cleared before end_session, because a reaped pid may be reused and must not be
        // signalled.
        vm_child_pid = 0;
        // A negative result means the sync bits could not be used, and the death is then reported.
        int sync = readsync(bridge_vm_id);
        // Sync bit 4: a failure that passes without a message.
        if (sync >= 0 && (sync & SYNC_QUIET_FAIL))
            DOS_TRACE("silent fail (sync=%x)\n", static_cast<unsigned>(sync));
        else
            printmsg("VM_DIED", 0, stderr);
        last_dead_child_pid = pid;
        end_session(1);
        return;
    }
    if (pid == screen_prog_pid || pid == kbd_prog_pid) {
        DOS_TRACE("Necessary child %d died. Exiting.\n", static_cast<int>(pid));
        if (pid == screen_prog_pid)
            screen_prog_pid = 0;
        else
            kbd_prog_pid = 0;
        end_session(1);
        return;
    }
    uexec_child_ended(pid, status);
    // The audio program's end is not recorded as the last dead child, and the session goes on
    // without it.
    if (pid == audio_prog_pid)
        audio_prog_pid = 0;
    else
        last_dead_child_pid = pid;
    remove_child(pid);
    if (logFile)
        DOS_TRACE("%d died (removed from list)\n", static_cast<int>(pid));
}

void childExit(pid_t pid, int status) { child_reaped(pid, status); }

// Waits for one child and passes its end only to the uexec records. The caller must do the rest,
// as fork_and_wait does through childExit.
pid_t u_wait(int* status)
{
    int st = 0;
    const pid_t pid = wait_any(&st);
    if (pid < 0) {
        DOS_TRACE("u_wait: wait() failed, errno %d\n", errno);
        return -1;
    }
    DOS_TRACE("uwait: Process %d just died (stat %d)\n", static_cast<int>(pid), st);
    uexec_child_ended(pid, st);
    if (status)
        *status = st;
    return pid;
}

// Returns the raw wait status, not an exit code: a child that returns 3 gives 0x300 on Linux. The
// result is -1 when the fork or the wait fails.
int fork_and_wait(const std::function<int()>& in_child, pid_t* pid_out)
{
    struct sigaction dfl {}, saved {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // With the default action the child stays waitable; were SIGCHLD ignored, its status would be
    // lost. The former action comes back at the end.
    sigaction(SIGCHLD, &dfl, &saved);
    pid_t pid = fork();
    // _exit keeps the child from running the server's exit handlers and from flushing its copied
    // output buffers.
    if (pid == 0)
        _exit(in_child());
    if (pid_out)
        *pid_out = pid;
    int result = -1;
    if (pid > 0) {
        for (;;) {
            int status = 0;
            pid_t done = u_wait(&status);
            if (done == pid) {
                result = status;
                break;
            }
            // The UWAIT alarm ends only UWAIT's own waits.
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                break;
            // Another child may end during this wait. Its status has now been collected and will
            // not be reported again, so it gets its full handling here.
            childExit(done, status);
        }
    }
    // errno is kept across the restoring call, so a caller given -1 sees the error of the fork or
    // wait.
    int err = errno;
    sigaction(SIGCHLD, &saved, nullptr);
    errno = err;
    return result;
}

// Acts at once instead of recording the signal, because returning from a real fault only repeats
// the faulting access.
void fault_catcher(int sig, siginfo_t* info, void*)
{
    static bool reattached = false;
    if (end_count > 1)
        _exit(15);
    int code = info ? info->si_code : 0;
    int err = info ? info->si_errno : 0;
    // A signal another process sent (si_code 0 or below) has no fault
    // address: that field holds the sender's pid.
    auto addr = static_cast<unsigned>(
        reinterpret_cast<std::uintptr_t>(info && info->si_code > 0 ? info->si_addr : nullptr));
    DOS_TRACE("Caught sig=%d, errno=%d, code=%d addr=%x\n", system_number(sig), err, code, addr);
    if (closing_opens) {
        DOS_TRACE("Error when closing.\n");
        // The reattachment is tried once per process; without the flag, an access that still
        // faults would loop here forever.
        if (!reattached) {
            reattached = true;
            DOS_TRACE("Try reattach\n");
            if (rlockAttach() == 0)
                return;   // the faulting access is made again
        }
        show_internal("(4) File locking table cleanup");
        std::exit(10);
    }
    show_internal("(1) Memory reference");
    const char* sname = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "ERROR:SIGBUS" : "";
    const char* cname = "";
    // The code is named per signal because the same si_code number means different things for
    // SIGSEGV and SIGBUS.
    if (sig == SIGSEGV)
        cname = code == SEGV_MAPERR ? "SEGV_MAPERR" : code == SEGV_ACCERR ? "SEGV_ACCERR" : "";
    else if (sig == SIGBUS)
        cname = code == BUS_ADRALN ? "BUS_ADRALN" : code == BUS_ADRERR ? "BUS_ADRERR" : code == BUS_OBJERR ? "BUS_OBJERR" : "";
    std::fprintf(stderr, "        %s (%d) %s (code %d) addr=%x errno=%d\n", sname, system_number(sig), cname, code,
                 addr, err);
    if (end_count > 0) {
        show_internal("(3) Stopping");
        std::exit(10);
    }
    end_session(1);
}

void create_crt_sem()
{
    // The pid with the top bit set: pid 0x4D2 gives key 0x800004D2. server_pid must therefore be
    // set before this is called.
    auto key = static_cast<key_t>(static_cast<std::uint32_t>(server_pid) + 0x80000000u);
    // Its partner, the terminal screen program, runs as the same user.
    int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) {
        // The key is this process's pid: a set under it was left by an
        // earlier server of that pid that never got to its cleanup (killed).
        // One of this user's own is removed and made anew; another user's
        // is left alone.
        int old = semget(key, 0, 0);
        semid_ds ds{};
        semun_arg arg{};
        arg.buf = &ds;
        // Both the owner and the creator must be this user before the set is removed.
        if (old >= 0 && semctl(old, 0, IPC_STAT, arg) == 0 && ds.sem_perm.uid == geteuid() &&
            ds.sem_perm.cuid == geteuid() && semctl(old, 0, IPC_RMID) == 0) {
            DOS_TRACE("Removed a stale CRT semaphore, ID=%d.\n", old);
            id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
        } else {
            // The calls above may have changed errno; the trace below should show why the creation
            // failed.
            errno = EEXIST;
        }
    }
    if (id < 0) {
        DOS_TRACE("Create sem. errno = %d.\n", errno);
        printmsg("ERR_SEMAPHORE", MSG_FATAL, stderr);
    }
    crt_semaphore = id;
    DOS_TRACE("CRT semaphore created, id = %ld.\n", static_cast<long>(id));
}

void ch_display_mode()
{
    if (crt_semaphore < 0) {
        DOS_TRACE("ch_display_mode: no semaphore.\n");
        return;
    }
    unsigned short values[2] = {0, 0};
    semun_arg arg{};
    arg.array = values;
    if (semctl(crt_semaphore, 0, GETALL, arg) < 0) {
        DOS_TRACE("Get CRT sem. failed.\n");
        // With both values zero the character set is left as it is, but the programs below are
        // still signalled.
        values[0] = values[1] = 0;
    } else {
        DOS_TRACE("Got semaphore from CRT. [0]=%d [1]=%d\n", values[0], values[1]);
    }
    // The first value is used only when the second is 1; it then chooses between 1 and 0 for the
    // character set.
    if (values[1] == 1 && bridge_session.set_pc_charset)
        bridge_session.set_pc_charset(values[0] == 1 ? 1 : 0);
    if (kbd_prog_pid > 0) {
        DOS_TRACE("sending SIGTRAP to <%d>, to change code page.\n", static_cast<int>(kbd_prog_pid));
        kill(kbd_prog_pid, SIGTRAP);
    }
    if (screen_prog_pid > 0) {
        DOS_TRACE("Wakeup CRT, pid=%d.\n", static_cast<int>(screen_prog_pid));
        kill(screen_prog_pid, kelvo::sig_emt());
    }
}

void fixup_leds()
{
    DOS_TRACE("fixup_leds\n");
    if (!bridge_session.xwin_in_use) {
        if (bridge_session.vt_setled)
            bridge_session.vt_setled();
    } else if (screen_prog_pid > 0) {
        // Under X the screen program owns the display, so it is sent SIGPIPE as a request instead
        // of the server setting the lights.
        kill(screen_prog_pid, SIGPIPE);
    }
}
