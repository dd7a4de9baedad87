// Starting other programs: fork and exec with a close-on-exec error pipe, so
// the parent learns of a failed exec without the child touching its stdio.
#pragma once

#include <sys/types.h>

#include <functional>

namespace host {

struct spawn_result {
    pid_t pid = -1;      // the child, -1 when it could not be started
    int exec_errno = 0;  // errno of a failed exec (the child has then been reaped)
    bool forked = false; // a child was made (false: pipe or fork failed, exec_errno says why)
    pid_t failed_pid = -1; // the child whose exec failed (already reaped)
};

// Run `path` with `argv` (nullptr-terminated). `in_child` runs in the child
// before exec (descriptor moves, privilege drop); a non-zero result from it
// is reported as that errno value. `envp` nullptr keeps the environment.
spawn_result spawn_program(const char* path, char* const argv[], char* const envp[] = nullptr,
                           const std::function<int()>& in_child = {});

// Run a program without privileges: the child drops every privilege for good
// (host::priv_drop_all) and verifies the drop before it executes; a failed
// drop is reported as that errno and nothing is executed.
spawn_result spawn_unprivileged(const char* path, char* const argv[], char* const envp[] = nullptr);

// As spawn_program, for a child that must not outlive this process however it
// ends (SIGKILL included): the child is forked from one thread that lasts as
// long as the process (a parent-death signal follows the thread that forked)
// and gets `death_signal` when that thread, and so the process, is gone.
spawn_result spawn_bound(const char* path, char* const argv[], char* const envp[],
                         const std::function<int()>& in_child, int death_signal);

// As spawn_program, for programs a user names (print commands, programs the
// guest starts): every descriptor from 3 up is closed in the child after
// `in_child` ran, so nothing of this process reaches the program, and a
// `file` without "/" is looked up along the PATH of `envp` (its own
// environment, not this process's; /bin:/usr/bin when it has none).
spawn_result spawn_isolated(const char* file, char* const argv[], char* const envp[],
                            const std::function<int()>& in_child = {});

// waitpid repeated while it fails with EINTR.
pid_t wait_child(pid_t pid, int* status, int options = 0);

} // namespace host
