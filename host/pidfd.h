#pragma once
// Process descriptors through the system calls themselves. The C library's
// wrappers and their header differ between point releases (some declare them
// without C linkage), so nothing of the system includes that header.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace host {

inline int pidfd_open(pid_t pid, unsigned flags = 0) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfd_send_signal(int pidfd, int sig, siginfo_t* info = nullptr, unsigned flags = 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

inline int pidfd_getfd(int pidfd, int targetfd, unsigned flags = 0) {
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, targetfd, flags));
}

} // namespace host
