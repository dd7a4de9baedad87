// Fuzz target: do_devstr over an arbitrary token file and attach string.
// The input is the token file, a NUL byte, then the attach string; the
// token is named by the configuration (as COM1) and may be named in the
// attach string as "t". Each input runs in a child, since a refusal ends
// the process with status 10; a child killed by a signal is a crash here.
#include "launcher/devstr.h"
#include "launcher/options.h"
#include "launcher/prepare.h"

#include "kelvo/config.h"
#include "kelvo/paths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string admin_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/kelvo-devstr-fuzz-XXXXXX";
        std::string d = mkdtemp(tmpl);
        std::ofstream(d + "/tokens") << "$COM1\nt:t.cm1:Fuzzed\n$CUSTOM\nc:c.cst:Card\n";
        std::ofstream(d + "/c.cst") << "attachtype=direct\nioports=300-31f\nirq=5\n";
        static kelvo::fixed_paths table = kelvo::builtin_paths();
        static std::string dir_copy = d, marker = d + "/vtoc_reboot";
        table.admin_dir = dir_copy.c_str();
        table.vtoc_reboot = marker.c_str();
        kelvo::kelvo_paths_override(&table);
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string dir = admin_dir();
    std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t nul = in.find('\0');
    std::string token = in.substr(0, nul);
    std::string attach = nul == std::string::npos ? "" : in.substr(nul + 1);
    attach = attach.substr(0, std::strlen(attach.c_str()));
    if (attach.size() > 1003)
        attach.resize(1003);
    std::ofstream(dir + "/t.cm1", std::ios::trunc) << token;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        session_config* c = KelvoConfigNew(nullptr);
        for (char** l : {&c->lpt1, &c->lpt2, &c->lpt3, &c->mouse}) {
            std::free(*l);
            *l = nullptr;
        }
        c->com1 = strdup("t");
        session_cfg = c;
        ignore_bad_tokens = !attach.empty() && attach[0] == '+' ? 0 : 1;
        std::vector<char> buf(attach.begin(), attach.end());
        buf.push_back('\0');
        do_devstr(buf.data(), kbuf, sizeof kbuf, sbuf, sizeof sbuf, mbuf, sizeof mbuf);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFSIGNALED(st))
        std::abort();
    return 0;
}
