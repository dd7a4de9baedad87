// Sends scripted DXS requests to a test server and prints the replies.
//
//   dxs_probe SERVER [SERVER ARGS...] < script
//
// The server is started with "--fd N" added, N being its end of a
// SOCK_SEQPACKET socket pair. Each script line is one request of key=value
// words: req, xmit (default 41), seq (default: line count), mode, b_cnt,
// t_cnt (overrides the text's count), fdsc, f_size, offset, attr, pid, drv,
// inode, date, time, text="C string" (its terminating zero included) and
// hex=bytes. Blank lines and lines starting with "#" are skipped.
//
// The first line names the server's process ("server pid N"). Each reply is
// printed as it comes, so that a program may drive the probe a line at a
// time: one "reply" line, then, when the reply has text, a "text:"
// line of its bytes and a "string:" line of its first string.
#include "fileserver/dxs_frame.h"
#include "fileserver/dxs_script.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool build(const std::string& line, int number, std::vector<std::uint8_t>& bytes)
{
    bytes.assign(DXS_HEADER_SIZE, 0);
    dxs_frame h{};
    h.xmitCode = XMIT_NEW;
    h.seq = std::uint8_t(number);
    h.select = DXS_SHELL;
    std::string text;
    long t_cnt = -1;
    for (const std::string& w : dxs_script_words(line)) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "dxs_probe: line %d: bad word %s\n", number, w.c_str());
            return false;
        }
        const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        if (!dxs_script_frame_word(h, k, v, &text, &t_cnt)) {
            std::fprintf(stderr, "dxs_probe: line %d: unknown key %s\n", number, k.c_str());
            return false;
        }
    }
    h.t_cnt = std::uint16_t(t_cnt >= 0 ? t_cnt : long(text.size()));
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: dxs_probe SERVER [ARGS...] < script\n");
        return 2;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        std::perror("dxs_probe: socketpair");
        return 1;
    }
    // The server's end at a descriptor of its own, inherited across exec.
    const int server_fd = fcntl(sv[1], F_DUPFD, 10);
    close(sv[1]);
    const std::string fd_text = std::to_string(server_fd);
    std::vector<char*> args(argv + 1, argv + argc);
    args.push_back(const_cast<char*>("--fd"));
    args.push_back(const_cast<char*>(fd_text.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (int rc = posix_spawn(&pid, argv[1], nullptr, nullptr, args.data(), environ); rc != 0) {
        std::fprintf(stderr, "dxs_probe: %s: %s\n", argv[1], std::strerror(rc));
        return 1;
    }
    close(server_fd);
    std::printf("server pid %d\n", int(pid));
    std::fflush(stdout);

    int number = 0, status = 0;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> reply(70000);
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        ++number;
        if (!build(line, number, frame)) {
            status = 2;
            break;
        }
        if (send(sv[0], frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
            std::perror("dxs_probe: send");
            status = 1;
            break;
        }
        const ssize_t n = recv(sv[0], reply.data(), reply.size(), 0);
        if (n <= 0) {
            std::printf("server closed\n");
            status = 1;
            break;
        }
        dxs_script_print_reply(stdout, reply.data(), std::size_t(n));
        std::fflush(stdout);
    }
    close(sv[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    std::printf("server exit %d\n", WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
    return status;
}
