/*
 * Translates signal names to the host's signal numbers and back through one fixed table. Each
 * entry holds a function that yields the number, so an entry may stand for a differently named
 * host signal. Both lookups scan the table in order and take the first match.
 */
#include "kelvo/signals.h"

#include <csignal>
#include <cstring>

namespace kelvo {

int sig_emt() { return SIGRTMIN + 2; }
int sig_pwr() { return SIGPWR; }
int sig_iot() { return SIGABRT; }

namespace {

#define KSIG(n) {#n, [] { return n; }}
const signal_name table[] = {
    KSIG(SIGHUP),  KSIG(SIGINT),  KSIG(SIGQUIT), KSIG(SIGILL),
    KSIG(SIGTRAP), {"SIGIOT", sig_iot},          {"SIGEMT", sig_emt},
    KSIG(SIGFPE),  KSIG(SIGKILL), KSIG(SIGBUS),  KSIG(SIGSEGV),
    KSIG(SIGSYS),  KSIG(SIGPIPE), KSIG(SIGALRM), KSIG(SIGTERM),
    KSIG(SIGUSR1), KSIG(SIGUSR2), KSIG(SIGCHLD), {"SIGPWR", sig_pwr},
    KSIG(SIGWINCH), KSIG(SIGURG), KSIG(SIGPOLL), KSIG(SIGSTOP),
    KSIG(SIGTSTP), KSIG(SIGCONT), KSIG(SIGTTIN), KSIG(SIGTTOU),
    KSIG(SIGVTALRM), KSIG(SIGPROF), KSIG(SIGXCPU), KSIG(SIGXFSZ),
};
#undef KSIG

} // namespace

const signal_name* signal_table(std::size_t* count)
{
    *count = sizeof table / sizeof table[0];
    return table;
}

int host_signal(const char* name)
{
    // The match is exact and case-sensitive: "SIGABRT" gives -1, as the table lists that number
    // only as "SIGIOT".
    for (const auto& s : table)
        if (std::strcmp(s.name, name) == 0)
            return s.host();
    return -1;
}

const char* signal_system_name(int host_sig)
{
    for (const auto& s : table)
        if (s.host() == host_sig)
            return s.name;
    return nullptr;
}

} // namespace kelvo
