// Harness options that install dos as /usr/bin/dos with its data: the
// message catalogue and the code-set tables, where the default NLSPATH and
// table directory find them. KELVO_DOS, KELVO_CATALOGUE and KELVO_CTB_DIR
// are compile definitions.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

namespace e2e {

// The tables named in `leave_out` (file names, e.g. "pc437.ctb") are not
// installed.
inline void add_dos_install(std::vector<std::string>& opts, const std::vector<std::string>& leave_out = {})
{
    opts.push_back("--usr-file");
    opts.push_back(std::string(KELVO_DOS) + ":bin/dos");
    opts.push_back("--usr-file");
    opts.push_back(std::string(KELVO_CATALOGUE) + ":lib/kelvo/kelvomsg/En.txd");
    DIR* d = opendir(KELVO_CTB_DIR);
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ctb") != 0)
            continue;
        bool skip = false;
        for (const auto& l : leave_out)
            skip = skip || l == name;
        if (skip)
            continue;
        opts.push_back("--usr-file");
        opts.push_back(std::string(KELVO_CTB_DIR) + "/" + name + ":lib/kelvo/ctb/" + name);
    }
    closedir(d);
}

// A shell command line that runs `cmd` with a klvd of its own: a private
// /run inside the harness's namespace, so klvd serves on its usual socket
// without touching the host's; klvd's ready line starts the command. Needs
// klvd installed as /usr/lib/kelvo/test/klvd (add_klvd_install).
inline std::string with_private_klvd(const std::string& cmd)
{
    return "W=$KELVO_E2E_WORK; mount -t tmpfs tmpfs /run && mkdir -p /run/klvd && mkfifo $W/ready || exit 77; "
           "{ /usr/lib/kelvo/test/klvd --ready-fd 3 3>$W/ready 2>/dev/null & }; read x < $W/ready; " +
           cmd + "; st=$?; kill $!; wait; exit $st";
}

inline void add_klvd_install(std::vector<std::string>& opts, const char* klvd)
{
    opts.push_back("--usr-file");
    opts.push_back(std::string(klvd) + ":lib/kelvo/test/klvd");
}

} // namespace e2e
