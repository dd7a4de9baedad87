// The installation the end-to-end tests run: the build's own `cmake --install`
// staged into KELVO_STAGE (compile definition, see kelvo_use_stage), its usr
// as /usr and its etc/default as /etc/default in the harness's namespace, so
// what is tested is what is installed. Fixtures and stand-ins go in on top.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// Puts the staged installation in front of `opts`: the harness copies trees
// in order, so a test's own --etc-default and --usr trees and --usr-file
// files land over it.
inline void add_install(std::vector<std::string>& opts)
{
    opts.insert(opts.begin(), {"--usr", std::string(KELVO_STAGE) + "/usr", "--etc-default",
                               std::string(KELVO_STAGE) + "/etc/default"});
}

// `cmd` run after the installed files `rel` (relative to /usr, e.g.
// "lib/kelvo/ctb/pc437.ctb") are removed inside the namespace; the command
// is exec'd, so exit reports still see it.
inline std::vector<std::string> without_installed(const std::vector<std::string>& rel,
                                                  const std::vector<std::string>& cmd)
{
    if (rel.empty())
        return cmd;
    std::string script = "rm";
    for (const auto& r : rel)
        script += " '/usr/" + r + "'";
    std::vector<std::string> out = {"sh", "-c", script + " && exec \"$@\"", "sh"};
    out.insert(out.end(), cmd.begin(), cmd.end());
    return out;
}

// A shell command line that runs `cmd` with the installed klvd of its own: a
// private /run inside the harness's namespace, so klvd serves on its usual
// socket without touching the host's; klvd's ready line starts the command.
// With `klvd_log` klvd runs verbose, its standard error to that file.
inline std::string with_private_klvd(const std::string& cmd, const std::string& klvd_log = "")
{
    const std::string klvd = klvd_log.empty() ? "/usr/sbin/klvd --ready-fd 3 3>$W/ready 2>/dev/null"
                                              : "/usr/sbin/klvd --verbose --ready-fd 3 3>$W/ready 2>'" + klvd_log + "'";
    return "W=$KELVO_E2E_WORK; mount -t tmpfs tmpfs /run && mkdir -p /run/klvd && mkfifo $W/ready || exit 77; "
           "{ " + klvd + " & }; read x < $W/ready; " +
           cmd + "; st=$?; kill $!; wait; exit $st";
}

} // namespace e2e
