// Helpers for end-to-end tests: run a command through kelvo_e2e_run and
// collect its status and output. KELVO_E2E_RUN is the path of the harness
// (compile definition).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the harness with `args` (harness options, then the command).
inline result run(const std::vector<std::string>& args)
{
    result r;
    char errname[] = "/tmp/kelvo-e2e-err-XXXXXX";
    int errfd = mkstemp(errname);
    int outp[2];
    if (errfd < 0 || pipe(outp) != 0)
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outp[1], 1);
        dup2(errfd, 2);
        close(outp[0]);
        close(outp[1]);
        close(errfd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KELVO_E2E_RUN));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outp[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(outp[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(outp[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream e(errname);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    close(errfd);
    unlink(errname);
    return r;
}

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A line "Key:\tvalue" of an exit report.
inline std::string report_field(const std::string& report, const std::string& key)
{
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    return "<" + key + " missing>";
}

} // namespace e2e

// Skips the test when the harness reports that it cannot run here.
#define E2E_SKIP_IF_REFUSED(r)                                                  \
    do {                                                                        \
        if ((r).status == 77)                                                   \
            GTEST_SKIP() << "e2e harness cannot run here: " << (r).err;         \
    } while (0)
