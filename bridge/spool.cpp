// Printers of the session: the administrator's spooler tokens, listed for the
// guest and used to print the spool files the guest leaves in the shared
// drive's spool directory.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/dxs_link.h"
#include "bridge/spool.h"
#include "bridge/trace.h"

#include "host/spawn.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int ENTRY_SIZE = 1024;

// A token this session may print on: a spooler open to every user with a
// print command. The record is released when it is not usable.
dev_info* usable_printer(const char* token)
{
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, token);
    if (info && info->attach_type == ADM_ATTACH_SPOOLER && info->user_access == 0 && info->printer_command)
        return info;
    if (info)
        KelvoAdminFreeDevInfo(info);
    return nullptr;
}

// The guest names a file inside the spool directory, nothing else.
bool plain_name(const char* name)
{
    return name[0] != '\0' && name[0] != '.' && !std::strchr(name, '/');
}

// The shell on a print command: unprivileged, `file` as its standard input,
// nothing else of the server's descriptors; with `quiet` its output goes to
// /dev/null. `envp` nullptr keeps the environment.
host::spawn_result print_shell(int file, const char* command, char* const envp[], bool quiet)
{
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    return host::spawn_isolated(kelvo::paths().shell, argv, envp, [file, quiet]() -> int {
        if (release_privs(2) != 0)
            return EPERM;
        if (file != STDIN_FILENO && dup2(file, STDIN_FILENO) < 0)
            return errno;
        if (quiet) {
            int null;
            while ((null = open(kelvo::paths().dev_null, O_RDWR)) < 0 && errno == EINTR) {
            }
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0)
                return errno;
        }
        return 0;
    });
}

// The print job's environment: the server's, PATH taken from PRINTPATH (at
// most 249 characters) or, when there is none, made ":/usr/bin:/bin".
std::vector<std::string> print_environment()
{
    std::vector<std::string> env;
    bool has_path = false;
    const char* print_path = std::getenv("PRINTPATH");
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            if (print_path)
                continue;
            has_path = true;
        }
        env.emplace_back(*e);
    }
    if (print_path)
        env.push_back("PATH=" + std::string(print_path).substr(0, 249));
    else if (!has_path)
        env.emplace_back("PATH=:/usr/bin:/bin");
    return env;
}

// The spool child: the shell runs the administrator's command with the spool
// file as its standard input; then the file is kept as .sav or removed, both
// relative to the directory it was opened in.
int print_child(int dir, int file, const char* name, const char* command)
{
    if (release_privs(2) != 0)
        return 127;
    std::string text = std::string("( ") + command + " )";
    host::spawn_result run = print_shell(file, text.c_str(), nullptr, false);
    if (run.pid > 0) {
        int status = 0;
        host::wait_child(run.pid, &status);
    }
    close(file);
    if (std::getenv("KELVO_PRESERVE_SPOOL_FILES"))
        renameat(dir, name, dir, (std::string(name) + ".sav").c_str());
    else
        unlinkat(dir, name, 0);
    return 0;
}

} // namespace

std::string spool_directory() { return std::string(getVARKELVO() ? getVARKELVO() : "") + "/dosroot/tmp"; }

int query_printers(int max, std::uint8_t* buffer)
{
    char** names = nullptr;
    char** descriptions = nullptr;
    int n = 0;
    int rc = KelvoAdminGetTokens(ADM_CLASS_PRINTER, &names, &descriptions, &n);
    if (rc != 0) {
        std::fprintf(stderr, "%s\n", KelvoAdminErrorText(rc));
        return 0;
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
        dev_info* info = usable_printer(names[i]);
        if (!info)
            continue;
        if (ENTRY_SIZE - 2 - static_cast<long>(std::strlen(names[i])) < 5) {
            DOS_TRACE("WARNING: token info too long\n");
        } else if (++count <= max && buffer) {
            std::snprintf(reinterpret_cast<char*>(buffer) + static_cast<std::size_t>(count - 1) * ENTRY_SIZE,
                          ENTRY_SIZE, "%s:%s", names[i], descriptions[i]);
        }
        KelvoAdminFreeDevInfo(info);
    }
    for (int i = 0; i < n; ++i) {
        std::free(names[i]);
        std::free(descriptions[i]);
    }
    std::free(names);
    std::free(descriptions);
    return count;
}

void spool_print(const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (!colon) {
        DOS_TRACE("WARNING: Invalid spool intext format\n");
        return;
    }
    std::string name(text, static_cast<std::size_t>(colon - text));
    dev_info* info = usable_printer(colon + 1);
    if (!info)
        return;
    std::string dir_path = spool_directory();
    std::string full = dir_path + "/" + name;
    DOS_TRACE("spool_fullpath[%d]: %s\n", static_cast<int>(full.size()), full.c_str());
    if (!plain_name(name.c_str())) {
        DOS_TRACE("Refused spool file name (%s)\n", name.c_str());
        KelvoAdminFreeDevInfo(info);
        return;
    }
    int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int file = dir < 0 ? -1 : openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        DOS_TRACE("Cannot stat spool file (%s)\n", full.c_str());
    } else if (st.st_size == 0) {
        DOS_TRACE("0-length spool file (%s)\n", full.c_str());
        unlinkat(dir, name.c_str(), 0);
    } else {
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
        pid_t child = -1;
        int status = fork_and_wait(
            [&] { return print_child(dir, file, name.c_str(), info->printer_command); }, &child);
        if (status >= 0)
            DOS_TRACE("childpid(%d) completed spooling\n", static_cast<int>(child));
    }
    if (file >= 0)
        close(file);
    if (dir >= 0)
        close(dir);
    KelvoAdminFreeDevInfo(info);
}

int print_job(const char* path, const char* command)
{
    std::vector<std::string> env = print_environment();
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int status = fork_and_wait([&] {
        int file;
        while ((file = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0 && errno == EINTR) {
        }
        if (file < 0)
            return 1;
        // The command runs on in the grandchild, which this exit leaves to
        // the system: the server never waits for a printout.
        print_shell(file, command, envp.data(), true);
        return 0;
    });
    return status < 0 ? 1 : 0;
}

int bridge_dxs_services::print_job(const char* path, const char* command) { return ::print_job(path, command); }

bool bridge_dxs_services::spool_print(const char* text, dxs_frame&)
{
    ::spool_print(text);
    return true;
}
