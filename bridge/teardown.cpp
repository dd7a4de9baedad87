// The session's end: end_session and its end number, the teardown that every
// road to the end shares, the final cleanup, the exit code, the relays' list
// and the restart.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/trace.h"

#include "fileserver/rlock/rlock.h"
#include "fileserver/vfile.h"
#include "host/privs.h"
#include "host/spawn.h"
#include "kelvo/klvcall.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "kelvo/signals.h"
#include "bridge/guest_view.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

// Ends the session, either by leaving the process or by executing the binary again. end_session
// and session_restart both run bridge_about_to_exit, which stops the helper processes and waits
// for them, and then bridge_tovin_done, which closes guest files and removes the semaphore. A flag
// for each step makes it run at most once, so roads to the end may overlap. end_session then exits
// with a status or dies by a signal it sends itself, while session_restart goes on to execveat.
// The list of child pids kept here is signalled during the first step.
int end_number = 0;
int end_count = 0;
int saved_signal = SIGTERM;
volatile bool closing_opens = false;

namespace {

bool teardown_done = false;
bool cleanup_done = false;
int exit_code = 0;
int last_exit_code = 0;
std::string composite_autoexec;
std::string composite_config_sys;
// Virtual DOS machine flags, byte 0x4EA: bit 3 is set once Windows ran.
constexpr std::uint32_t VM_WIN_FLAGS = 0x4EA;
constexpr std::uint8_t WINDOWS_HAS_RUN = 0x08;

struct child_entry {
    pid_t pid;
    child_entry* next;
};
child_entry* children = nullptr;

// SIGCONT follows so that a stopped process wakes and acts on the pending SIGTERM. The check for a
// positive pid matters: kill with 0 would signal the server's own process group, and with -1 every
// process it may signal.
void term_and_cont(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
}

bool setting_on(const char* key)
{
    const char* v = getKelvoEnv(key);
    return v && std::strcmp(v, "on") == 0;
}

// A failed guest read counts as "not run". A byte of 0x0C has bit 3 set and gives true; 0x04 gives
// false.
bool windows_has_run()
{
    std::uint8_t b = 0;
    return guest_mem.read(VM_WIN_FLAGS, &b, 1) && (b & WINDOWS_HAS_RUN);
}

} // namespace

void set_composite_names(const char* autoexec, const char* config_sys)
{
    composite_autoexec = autoexec ? autoexec : "";
    composite_config_sys = config_sys ? config_sys : "";
}

// The names are cleared after the unlink, so a second call cannot delete a file created later
// under the same name.
void kelvo_cleanup()
{
    if (!composite_autoexec.empty())
        unlink(composite_autoexec.c_str());
    if (!composite_config_sys.empty())
        unlink(composite_config_sys.c_str());
    composite_autoexec.clear();
    composite_config_sys.clear();
}

// ---- the relays' list ------------------------------------------------------------

void add_child(pid_t pid)
{
    // New entries go to the front, so child_at(0) is the latest child. When memory runs out the
    // child is left off the list, and kill_children will not reach it.
    auto* e = new (std::nothrow) child_entry{pid, children};
    if (e)
        children = e;
}

void remove_child(pid_t pid)
{
    // Walking the links instead of the entries lets the head be unlinked like any other entry.
    // Only the first match is removed.
    for (child_entry** p = &children; *p; p = &(*p)->next) {
        if ((*p)->pid == pid) {
            child_entry* gone = *p;
            *p = gone->next;
            delete gone;
            return;
        }
    }
}

// With sig 0 the children are only continued, not signalled otherwise.
void kill_children(int sig)
{
    for (child_entry* e = children; e; e = e->next) {
        if (sig)
            kill(e->pid, sig);
        kill(e->pid, SIGCONT);
    }
}

int child_count()
{
    int n = 0;
    for (child_entry* e = children; e; e = e->next)
        ++n;
    return n;
}

pid_t child_at(int index)
{
    for (child_entry* e = children; e; e = e->next)
        if (index-- == 0)
            return e->pid;
    return 0;
}

void wait_child(const char* name, pid_t pid)
{
    DOS_TRACE("waiting for %s: pid %ld\n", name, static_cast<long>(pid));
    int status;
    pid_t r;
    // A signal that interrupts the wait is served at once, then the wait resumes. Any other error,
    // such as a pid that is no longer a child, ends it with a trace line.
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        DOS_TRACE("waitpid returned %ld, errno %d\n", static_cast<long>(r), errno);
        serve_signals();
    }
    if (r < 0)
        DOS_TRACE("waitpid returned %ld, errno %d\n", static_cast<long>(r), errno);
}

// ---- the exit code -------------------------------------------------------------------

void set_exit_code(int code)
{
    // Codes move through two places: each call publishes the code of the call before. After calls
    // with 3 and then 5, session_exit_code() gives 3.
    exit_code = last_exit_code;
    last_exit_code = code;
}

int session_exit_code() { return exit_code; }

void dossidemsg(int code)
{
    DOS_TRACE("dossidemsg %d\n", code);
    switch (code) {
    case 1: printmsg("NO_INIT_DATA", MSG_FATAL, stderr); break;
    case 9: printmsg("DEVLOAD", MSG_FATAL, stderr); break;
    case 10: printmsg("EXEC_CMDCOM", MSG_FATAL, stderr); break;
    default: end_session(1);
    }
}

// ---- the teardown ----------------------------------------------------------------------

void bridge_about_to_exit(const char* reason)
{
    DOS_TRACE("about_to_exit(%s)\n", reason ? reason : "");
    if (teardown_done) {
        DOS_TRACE("qr\n");
        return;
    }
    // Set before any work, so a hook or signal that leads back here returns at once.
    teardown_done = true;
    alarm_stop();
    if (tovin_running)
        vf_exit_close();
    // The composite startup files are this server's own, whether or not
    // the file server ran.
    kelvo_cleanup();
    if (bridge_session.tty_exit_hook)
        bridge_session.tty_exit_hook();
    if (bridge_session.end_scr)
        bridge_session.end_scr();
    // The globals are zeroed before the first kill or wait, so code that runs meanwhile, such as
    // serve_signals() from wait_child, no longer finds these pids there.
    pid_t screen = screen_prog_pid, kbd = kbd_prog_pid, vm = vm_child_pid, audio = audio_prog_pid;
    screen_prog_pid = kbd_prog_pid = vm_child_pid = audio_prog_pid = 0;
    bxp.retry = false;
    set_signal(SIGTERM, sig_handler_ignore());
    // end_session may have set SIGCHLD to ignored, and then the kernel would reap the children
    // itself and the waits below would fail with ECHILD.
    set_signal(SIGCHLD, SIG_HANDLER_DEFAULT);
    kill_children(SIGTERM);
    DOS_TRACE("killing kb=%d vm=%d sc=%d\n", static_cast<int>(kbd), static_cast<int>(vm), static_cast<int>(screen));
    if (screen > 0) {
        if (spare_screen_program)
            DOS_TRACE("NOT killing xwinscreen\n");
        else
            term_and_cont(screen);
    }
    term_and_cont(kbd);
    if (vm > 0)
        kill(vm, SIGTERM);
    term_and_cont(audio);
    // Waiting starts only after the helpers have been signalled, so they shut down side by side. A
    // spared screen program is waited for too.
    if (screen > 0)
        wait_child("sc_proc", screen);
    if (kbd > 0)
        wait_child("kb_proc", kbd);
    if (vm > 0)
        wait_child("vm_proc", vm);
    if (audio > 0)
        wait_child("au_proc", audio);
    DOS_TRACE("Done killing\n");
    if (bridge_session.cleanup_memimg)
        bridge_session.cleanup_memimg();
    if (bridge_session.delete_tmp_config)
        bridge_session.delete_tmp_config();
    if (bridge_session.restore_tty)
        bridge_session.restore_tty();
}

void touch_exit_note(const char* dosconfig)
{
    static const char key[] = "EXIT_NOTE:";
    const char* p = dosconfig ? std::strstr(dosconfig, key) : nullptr;
    if (!p)
        return;
    p += sizeof key - 1;
    // The name runs to the next colon or the end of the text: "EXIT_NOTE:/tmp/done:x" gives
    // "/tmp/done". Longer names are cut to 98 characters.
    std::string name(p, std::strcspn(p, ":"));
    if (name.size() > 98)
        name.resize(98);
    if (name.empty())
        return;
    // A user-chosen path: never through a symbolic link, private mode.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

void bridge_tovin_done()
{
    DOS_TRACE("tovin_done\n");
    // Both the hangup road and the fatal message's hooks come here.
    if (cleanup_done)
        return;
    cleanup_done = true;
    if (crt_semaphore >= 0) {
        int id = crt_semaphore;
        // The id is dropped before the removal, so later readers of crt_semaphore see none even if
        // semctl fails.
        crt_semaphore = -1;
        DOS_TRACE("Remove CRT semaphore, ID=%d.\n", id);
        if (semctl(id, 0, IPC_RMID) < 0) {
            DOS_TRACE("Remove CRT sem. failed.\n");
            DOS_TRACE("IPC_RMID, errno = %d.\n", errno);
        }
    }
    touch_exit_note(std::getenv("DOSCONFIG"));
    closing_opens = true;
    if (tovin_running) {
        close_all();
        // Runs after close_all, so it counts only the entries that closing left behind, and only
        // when the first end number was not 0.
        if (end_number != 0) {
            int n = _rlCleanupShm(static_cast<std::uint32_t>(getpid()));
            if (n != 0) {
                DOS_TRACE("tovin_done: rlCleanupShm HAD TO CLEAN UP %d files!!!\n", n);
                rlDbgLog("Pid %ld: rlCleanupShm cleaned %d files\n", static_cast<long>(getpid()), n);
            }
        }
    }
    closing_opens = false;
    if (bridge_session.unlock_win_session) {
        void (*unlock)() = bridge_session.unlock_win_session;
        bridge_session.unlock_win_session = nullptr;
        unlock();
    }
}

void xprn_exit()
{
    DOS_TRACE("xprn_exit: doing xwinscreen_close_dsp_vpi() and closeSysCall()\n");
    if (bridge_session.xwinscreen_close_dsp_vpi)
        bridge_session.xwinscreen_close_dsp_vpi();
    close_klv_device();
}

// ---- the end ---------------------------------------------------------------------------

void exit_now(int status)
{
    DOS_TRACE("exit_now\n");
    bridge_tovin_done();
    DOS_TRACE("calling exit(%d)\n", status);
    std::exit(status);
}

void end_session(int number)
{
    // The first caller decides end_number. Calls 2 to 20 return to their caller while the first is
    // still at work; the 21st exits with 11, which breaks an endless loop of stops.
    if (end_count == 0)
        end_number = number;
    DOS_TRACE("\nEnding dos session (exit num=%d)\n", number);
    if (++end_count > 1) {
        DOS_TRACE("qr\n");
        if (end_count >= 21) {
            DOS_TRACE("Too many stops. Exiting\n");
            std::exit(11);
        }
        return;
    }
    int n = number;
    if (bridge_session.win_flag == 2 && tovin_running && n == 0 && !windows_has_run()) {
        printmsg("WIN_NOT_RUN", 0, stderr);
        n = 1;
    }
    std::size_t count = 0;
    const kelvo::signal_name* table = kelvo::signal_table(&count);
    // Signals outside the kept names are ignored from here on, so that they cannot interrupt the
    // teardown.
    for (std::size_t i = 0; i < count; ++i) {
        bool kept = false;
        for (const char* name : {"SIGQUIT", "SIGKILL", "SIGBUS", "SIGSEGV", "SIGSYS", "SIGALRM", "SIGSTOP"})
            kept = kept || std::strcmp(table[i].name, name) == 0;
        if (!kept)
            set_signal(table[i].host(), sig_handler_ignore());
    }
    bridge_about_to_exit("SS");
    if (!tovin_running)
        exit_now(1);
    // End number 20 means dying by saved_signal, so the parent sees a signal death. The cleanup
    // comes first because kill may not return, and the default disposition is needed since the
    // signal may be ignored by now. exit_now(20) is reached only if the process survives.
    if (n == 20) {
        bridge_tovin_done();
        set_signal(saved_signal, SIG_HANDLER_DEFAULT);
        kill(getpid(), saved_signal);
        // A blocked or ignored signal: unblock it so it ends the process now.
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, saved_signal);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        printmsg("EXIT_SIGNAL", 0, stderr, "%d", system_signal_number(saved_signal));
        exit_now(20);
    }
    exit_now(n == 0 ? exit_code : n);
}

// ---- the restart -------------------------------------------------------------------------

void session_restart()
{
    char** argv = saved_argv();
    if (!argv || setting_on("KELVO_DISABLE_RESTART") || saved_exe_fd() < 0) {
        DOS_TRACE("SWT_TRYBOOT: Restart Disabled\n");
        end_session(0);
        return;
    }
    if (bridge_session.config_deleted) {
        // The temporary configuration sessconf handed over is gone: a new
        // start could not find it.
        DOS_TRACE("SWT_TRYBOOT: the temporary configuration is gone, no restart\n");
        end_session(0);
        return;
    }
    if (!host::priv_granted_at_exec(saved_exe_fd(), host::priv::session_node)) {
        // Without file capabilities on the binary a restricted root or a
        // caller's ambient set is not handed on: the new start could not
        // open its session node.
        DOS_TRACE("SWT_TRYBOOT: a new start would lack the session node's privilege, no restart\n");
        end_session(0);
        return;
    }
    DOS_TRACE("SWT_TRYBOOT - trying restart\n");
    for (int i = 0; argv[i]; ++i)
        DOS_TRACE("argv[%d] %s\n", i, argv[i]);
    // Copies numbered 3 or higher keep the standard descriptors through the teardown;
    // close-on-exec keeps the copies themselves out of the new image.
    int saved[3];
    for (int fd = 0; fd < 3; ++fd)
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    bridge_about_to_exit("TryBoot");
    bridge_tovin_done();
    xprn_exit();
    for (int fd = 0; fd < 3; ++fd) {
        if (saved[fd] < 0)
            continue;
        close(fd);
        // F_DUPFD takes the lowest free number from fd upwards, which is the one just closed. The
        // new descriptor lacks close-on-exec and so survives the exec.
        fcntl(saved[fd], F_DUPFD, fd);
        close(saved[fd]);
    }
    if (chdir(bridge_session.start_dir) != 0)
        DOS_TRACE("SWT_TRYBOOT: chdir %s errno %d\n", bridge_session.start_dir, errno);
    // The teardown left SIGTERM ignored, and the new image would inherit that.
    restore_start_signals();
    extern char** environ;
    // The empty path with AT_EMPTY_PATH executes the open descriptor itself. It returns only on
    // failure, and by then the session is torn down, so exiting is all that remains.
    execveat(saved_exe_fd(), "", argv, environ, AT_EMPTY_PATH);
    DOS_TRACE("SWT_TRYBOOT: exec errno %d\n", errno);
    std::exit(2);
}
