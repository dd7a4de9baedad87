// Small helpers shared by the settings tests: a scratch directory and a way
// to run a piece of code in a forked child and collect its answer.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace settings_test {

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char tmpl[] = "/tmp/kelvo-settings-XXXXXX";
        char* p = mkdtemp(tmpl);
        path = p ? p : "";
        if (p)
            chmod(p, 0755);
    }
    ~scratch_dir()
    {
        if (!path.empty())
            std::system(("chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string& name, const std::string& content) const
    {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string dir(const std::string& name, mode_t mode) const
    {
        std::string p = path + "/" + name;
        mkdir(p.c_str(), mode);
        chmod(p.c_str(), mode);
        return p;
    }
};

// What can be read from `fd` until its end.
inline std::string read_to_end(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Runs `body` in a forked child; its string result comes back through a pipe.
// An abnormal end of the child gives "<child failed>".
inline std::string in_child(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe failed>";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out = read_to_end(fds[0]);
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "<child failed>";
    return out;
}

// What a forked child running `body` (then ending with status 0) wrote on
// its descriptor `fd`, and the child's wait status (-1: no pipe).
struct child_output {
    std::string text;
    int status = -1;
};
inline child_output output_of_child(int fd, const std::function<void()>& body)
{
    child_output r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], fd);
        body();
        _exit(0);
    }
    close(fds[1]);
    r.text = read_to_end(fds[0]);
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

} // namespace settings_test
