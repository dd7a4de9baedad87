// Stand-in for the host's least-privilege calls.
//
// The system's privileges become Linux capabilities: the maximum set is the
// permitted set, the working set the effective set. A privilege is raised
// only around the call that needs it.
#pragma once

#include <sys/types.h>

namespace host {

enum class priv : int {
    dac_read_search,   // system privilege 3: device opens
    dac_override,      // system privilege 7: device opens
    session_node,      // system privilege 14: the one the driver checks
};

// The capability that stands for a system privilege.
int priv_capability(priv p);

// Raise or lower one privilege in the effective set; 0 or -1 with errno.
int priv_raise(priv p);
int priv_lower(priv p);

// Lower every effective capability, keeping the permitted set.
int priv_lower_all();

// True when the privilege is in this process's permitted set.
bool priv_permitted(priv p);

// Restrict the process to a fixed set: the permitted set becomes its
// current permitted set limited to `maximum`, the effective set the permitted
// set limited to `working`; inheritable and ambient sets are cleared. A
// privilege the process does not hold stays absent. 0 or -1 with errno.
int priv_restrict(const priv* maximum, int n_maximum, const priv* working, int n_working);

// Would the program in the file `exe_fd` (any descriptor of it, O_PATH too)
// hold the privilege when this process executes it? Its file capabilities
// grant it; otherwise only root's ids could, and not once the process has
// made root's ids grant nothing (the restriction above does).
bool priv_granted_at_exec(int exe_fd, priv p);

// Drop for good: clear the permitted, effective, inheritable and ambient sets
// and set real, effective and saved ids to the real ones. The drop is read
// back and verified; 0 on success, -1 with errno when anything remains.
int priv_drop_all();

// Does process `pid` hold the capability in its effective set right now?
// Read from /proc/<pid>/status (or through a pidfd's /proc entry).
bool priv_process_has(pid_t pid, int capability);

} // namespace host
