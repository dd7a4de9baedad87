// The guest bridge's services that the launcher calls while it starts up.
//
// The server loop and the packet transport are declared in bridge/bxp.h; the
// disk server and the full teardown are filled in later. Every such place is
// marked "later:".
#pragma once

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

// sigaction with an empty mask (SA_NOCLDSTOP for SIGCLD only); handler 0 is
// the default action, 1 ignore. The previous handler, or -1 on failure.
sig_handler set_signal(int sig, sig_handler handler);

// The server's handler for the signals setup_signals hands to it.
void sig_catcher(int sig);
// Signals caught by sig_catcher and not yet handled, one bit per host signal.
std::uint64_t take_pending_signals();
// What the handler has recorded, left in place.
std::uint64_t peek_pending_signals();

// SIGSEGV and SIGBUS: logs the fault, shows "INTERNAL_ERR", ends the session.
void fault_catcher(int sig, siginfo_t* info, void* context);

// The screen program's semaphore, made when the terminal screen program starts.
void create_crt_sem();

// An empty hook (KELVO_SYS_MAGIC "off").
void sys_magic_on();

// The session's teardown: the first call does the work, later calls return.
void bridge_about_to_exit(const char* reason);
// The exit hook.
void bridge_tovin_done();
// Creates (or just opens and closes) the file that the DOSCONFIG part
// "EXIT_NOTE:" names, so that it exists when the session has ended.
void touch_exit_note(const char* dosconfig);
// Closes the X display node and the session node before a message box.
void xprn_exit();
// Teardown, then exit with `number`.
[[noreturn]] void end_session(int number);

// The session's composite startup files, removed by kelvo_cleanup.
void set_composite_names(const char* autoexec, const char* config_sys);
// Unlinks the composite autoexec and config.sys when named, then forgets them.
void kelvo_cleanup();

// Adds a pid to the child list that the teardown signals.
void add_child(pid_t pid);
// Number of pids in the child list.
int child_count();

// Drives that contain the start directory below their root and keep it.
int max_down_inside();

// Printer time-outs in seconds for the guest's init data.
void set_lpt_timeouts(std::uint16_t lpt1, std::uint16_t lpt2, std::uint16_t lpt3);
void get_lpt_timeouts(std::uint16_t out[3]);

// The file version cache: bridge/tvcache.h.

// The server loop of the running session (bridge/bxp.h). Never returns.
[[noreturn]] void tovin_server();
