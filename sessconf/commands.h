// Running other programs: synchronously (execCmd, execCmdV, blocking
// execCmdP) or in the background with completion through the main loop,
// serialised by a one-byte busy token.
#pragma once

#include <sys/types.h>

// Status of the last command: its exit status, 128 + N when signal N ended
// it, 200 + errno when it could not be executed, 0 after a failed fork.
extern int last_exit_status;

int busy_token_init();
int busy_token_take();
int busy_token_give();

int execCmd(const char* path, const char* arg0, ...) __attribute__((sentinel));
int execCmdV(const char* path, char* const argv[]);
// Run `path` and wait, with no dialog and no change to last_exit_status
// (usable in a forked child of the GUI): its status as last_exit_status
// would be, or -1 when no child could be made. `exec_errno`, when given,
// becomes the errno of an exec that failed, else 0.
int run_program(const char* path, char* const argv[], int* exec_errno = nullptr);
using completion_fn = void (*)(void* user_data);
pid_t execCmdP(const char* path, char* const argv[], int block, completion_fn callback, void* user_data);

// Hand a child of this process to the program's one SIGCHLD reaper:
// `callback(user_data)` runs from the main loop once the child has ended,
// with last_exit_status set. Only registered children are reaped, so
// synchronous waits elsewhere keep theirs. 0, or -1 when it cannot be watched.
int watch_child(pid_t pid, completion_fn callback, void* user_data);

// Background commands still running (tests).
int pending_command_count();
// The descriptor the reaper's completions arrive on (readable while one
// waits for the main loop), -1 when the reaper cannot be set up (tests).
int completion_fd();
