// Outside programs of the installation: the configuration upgrader and the
// desktop-icon script.
#include "cfg_internal.h"
#include "host/spawn.h"
#include "kelvo/config.h"
#include "kelvo/settings.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <string>

static const char cfg_source[] = "cfg_programs";

namespace {

bool upgrade_done = false;

// Privileges go before the outside program runs, when the program asked so.
int drop_privs_in_child()
{
    if (cfg_drop_privs && release_privs() != 0)
        return EPERM;
    return 0;
}

// Run a program and wait for it, with the default SIGCHLD disposition for
// the duration (so that no handler of the program reaps it first); its wait
// status, or -1 when it could not be started or waited for (errno set).
int run_and_wait(const std::string& path, char* const argv[], pid_t* pid_out)
{
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);
    host::spawn_result r = host::spawn_program(path.c_str(), argv, nullptr, drop_privs_in_child);
    *pid_out = r.pid;
    int status = -1;
    int err = r.exec_errno;
    if (r.pid >= 0 && host::wait_child(r.pid, &status) < 0) {
        err = errno;
        status = -1;
    }
    sigaction(SIGCHLD, &old, nullptr);
    errno = err;
    return status;
}

} // namespace

void KelvoConfig_Upgrade()
{
    if (upgrade_done)
        return;
    upgrade_done = true;
    const char* statickelvo = getSTATICKELVO();
    if (!statickelvo || !*statickelvo)
        return;
    std::string path = std::string(statickelvo) + "/bin/cfgmigrate";

    char arg0[] = "cfgmigrate";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    int status = run_and_wait(path, argv, &pid);
    int err = errno;
    cfg_log_verbose("KelvoConfig_Upgrade: pid = %d, status = %d, stat_loc = %d, errno = %d\n", pid,
                    status < 0 ? -1 : WEXITSTATUS(status), status, status < 0 ? err : 0);
}

void _kcAddDtObj(const char* file, const char* verb)
{
    const char* statickelvo = getKelvoEnv("STATICKELVO");
    if (!statickelvo) {
        CFG_ERROR("_kcAddDtObj: can't get STATICKELVO\n");
        return;
    }
    std::string path = std::string(statickelvo) + "/deskentry.sh";
    std::string v = verb, f = file;
    char* argv[] = {path.data(), v.data(), f.data(), nullptr};
    pid_t pid = -1;
    int status = run_and_wait(path, argv, &pid);
    if (status != 0) {
        std::string command = path + " " + v + " " + f;
        CFG_ERROR("system(%s) failed, errno=%d\n", command.c_str(), status < 0 ? errno : status);
    }
}
