// The server's signal dispositions and the foreground test.
#include "launcher/dos.h"

#include "bridge/bridge.h"
#include "kelvo/signals.h"

#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

// Gives every signal in the table, bar a short list, either the catcher or the ignore disposition,
// then sets the fault catcher for SIGSEGV and SIGBUS. The loop passes those two over, so that
// their own handler is not mixed with the general one. A separate test tells whether this process
// group is in front on stdout's terminal.
bool named(const char* name, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

void install_fault_catcher(int sig)
{
    struct sigaction act {};
    // Starting from the current action keeps its mask and other flags.
    sigaction(sig, nullptr, &act);
    act.sa_sigaction = fault_catcher;
    act.sa_flags |= SA_SIGINFO;
    sigaction(sig, &act, nullptr);
}

} // namespace

void setup_signals()
{
    server_pid = getpid();
    set_signal(kelvo::host_signal("SIGTSTP"), sig_catcher);
    std::size_t count = 0;
    const kelvo::signal_name* table = kelvo::signal_table(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = table[i].name;
        if (named(name, {"SIGQUIT", "SIGKILL", "SIGBUS", "SIGSEGV", "SIGPROF", "SIGSTOP"}))
            continue;
        if (named(name, {"SIGWINCH", "SIGTTOU"}))
            set_signal(table[i].host(), sig_handler_ignore());
        else
            set_signal(table[i].host(), sig_catcher);
    }
    install_fault_catcher(kelvo::host_signal("SIGSEGV"));
    install_fault_catcher(kelvo::host_signal("SIGBUS"));
}

int is_foreground()
{
    // If SIGINT was already ignored, the answer is 0 and it stays ignored; otherwise the old
    // handler goes back.
    sig_handler old = set_signal(SIGINT, sig_handler_ignore());
    if (old == sig_handler_ignore())
        return 0;
    set_signal(SIGINT, old);
    return tcgetpgrp(1) == getpgrp() ? 1 : 0;
}
