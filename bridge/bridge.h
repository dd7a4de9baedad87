// The guest bridge's services that the launcher calls while it starts up.
//
// The server loop and the packet transport are declared in bridge/bxp.h; the
// disk server and the full teardown are filled in later. Every such place is
// marked "later:".
#pragma once

#include <functional>

#include <sys/types.h>

#include <csignal>
#include <cstdint>

// Session processes, 0 while not running (the launcher sets them).
extern pid_t vm_child_pid;
extern pid_t screen_prog_pid;
extern pid_t kbd_prog_pid;
extern pid_t audio_prog_pid;

// Records of the SIGCLD branch of sig_catcher.
extern volatile pid_t last_dead_child_pid;    // last reaped child that is not a host program
extern volatile pid_t last_reaped_child_pid;  // last child reaped there

using sig_handler = void (*)(int);
constexpr sig_handler SIG_HANDLER_DEFAULT = nullptr;                              // handler 0
inline sig_handler sig_handler_ignore() { return reinterpret_cast<sig_handler>(1); }  // handler 1
inline sig_handler sig_handler_failed() { return reinterpret_cast<sig_handler>(-1); }

// Keeps a private copy of the argument vector for a later restart.
void save_argv(char** argv, int argc);
// The copy kept by save_argv (nullptr before), ended by a null entry.
char** saved_argv();
int saved_argc();
// The binary this process was started from (O_PATH, taken by save_argv; -1
// when it could not be opened).
int saved_exe_fd();
// Puts back the signal dispositions (ignored or default) and the signal mask
// the process had when save_argv first ran: what a restart hands the new
// image, which would otherwise take the teardown's ignored signals for its
// caller's (a dos whose SIGINT is ignored believes it runs in the background).
void restore_start_signals();

// sigaction with an empty mask (SA_NOCLDSTOP for SIGCLD only); handler 0 is
// the default action, 1 ignore. The previous handler, or -1 on failure.
sig_handler set_signal(int sig, sig_handler handler);

// The server's process id (the launcher records it with the handlers); a
// handler running in any other process ends that process with status 1.
extern pid_t server_pid;

// The server's handler: it only records the signal. serve_signals runs the
// recorded signals' actions at the server's safe points.
void sig_catcher(int sig);
// The dispatcher: every recorded signal's action, in the system's numeric
// order. A deferrable signal whose action would meet the lock tables held
// by this process is handed to the lock library, which runs it on release.
void serve_signals();
// One signal's action now (the lock library's and the alarm multiplexer's
// entry; the host signal number).
void signal_action(int sig);
// The system's number of a host signal (the host number when unnamed).
int system_signal_number(int sig);
// Signals recorded and not yet served, one bit per host signal.
std::uint64_t peek_pending_signals();

// SIGSEGV and SIGBUS (synchronous).
void fault_catcher(int sig, siginfo_t* info, void* context);

// The screen semaphore shared with the terminal screen program (-1: none).
extern int crt_semaphore;
void create_crt_sem();
// SIGTRAP: the terminal's character set as the screen program set it.
void ch_display_mode();
void fixup_leds();

// Reaps every child that has ended (WNOHANG until none is left) and applies
// the reaping rule to each; also the fork waits' entry for a child they
// reaped while waiting for another (childExit).
void reap_children();
void child_reaped(pid_t pid, int status);
void childExit(pid_t pid, int status);

// Waits for any child (again while interrupted, unless the UWAIT alarm has
// fired) and records its end for UWAIT (uexec_child_ended); its pid, -1 when
// none is left or the alarm ended the wait.
pid_t u_wait(int* status);
// Forks a child that runs `in_child` and ends with _exit(its result), and waits
// for it with SIGCHLD at its default action; every other child that ends
// meanwhile is handed to childExit. The child's wait status, or -1 (errno set)
// when no child could be made. `pid` receives the child's id when given.
int fork_and_wait(const std::function<int()>& in_child, pid_t* pid = nullptr);

// The X display program asked not to be stopped at the session's end.
extern bool spare_screen_program;

// The alarm multiplexer's seams: its end at the teardown, and its delivery
// at the dispatcher's SIGALRM.
void alarm_stop();
void alarm_deliver();

// An empty hook (KELVO_SYS_MAGIC "off").
void sys_magic_on();

// ---- the session's end ------------------------------------------------------------
// The end number (0 normal, 1 abnormal, 20 hangup or interrupt) and the
// number of end_session calls so far.
extern int end_number;
extern int end_count;
// The signal that caused an end with number 20 (SIGTERM until then).
extern int saved_signal;
// Set while tovin_done closes the file server's opens.
extern volatile bool closing_opens;
// Sets how many unexpected signals the dispatcher has served (the
// escalation's step), for tests that start at a later step.
void set_unexpected_signal_count(int count);

// The teardown: the first call does the work, later calls return.
void bridge_about_to_exit(const char* reason);
// The final cleanup; runs once.
void bridge_tovin_done();
// Creates (or just opens and closes) the file that the DOSCONFIG part
// "EXIT_NOTE:" names (at most 98 characters), so that it exists when the
// session has ended.
void touch_exit_note(const char* dosconfig);
// Closes the X display node and the session node before a restart.
void xprn_exit();
// Ends the session; returns only when it is already ending.
void end_session(int number);
[[noreturn]] void exit_now(int status);
// After every DXS EXIT: the session ends with the second-to-last code.
void set_exit_code(int code);
int session_exit_code();

// The session's composite startup files, removed by kelvo_cleanup.
void set_composite_names(const char* autoexec, const char* config_sys);
// Unlinks the composite autoexec and config.sys when named, then forgets them.
void kelvo_cleanup();

// The relays' list, newest first.
void add_child(pid_t pid);
void remove_child(pid_t pid);
// `sig` (none when 0) and then SIGCONT to every relay, newest first.
void kill_children(int sig);
int child_count();
pid_t child_at(int index);   // 0 newest
// Waits for one helper, again while interrupted.
void wait_child(const char* name, pid_t pid);

// Drives that contain the start directory below their root and keep it.
int max_down_inside();

// Printer time-outs in seconds for the guest's init data.
void set_lpt_timeouts(std::uint16_t lpt1, std::uint16_t lpt2, std::uint16_t lpt3);
void get_lpt_timeouts(std::uint16_t out[3]);

// The file version cache: bridge/tvcache.h.

// The server loop of the running session (bridge/bxp.h). Never returns.
[[noreturn]] void tovin_server();
