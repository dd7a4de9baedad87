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

std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            if (i + 2 < s.size() + 1) {
                out += char(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c; break;
        }
    }
    return out;
}

// Splits a line into words; a value in double quotes may hold blanks.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && quoted && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
            continue;
        }
        if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(cur), cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

bool build(const std::string& line, int number, std::vector<std::uint8_t>& bytes)
{
    bytes.assign(DXS_HEADER_SIZE, 0);
    dxs_frame h{};
    h.xmitCode = XMIT_NEW;
    h.seq = std::uint8_t(number);
    h.select = DXS_SHELL;
    std::string text;
    long t_cnt = -1;
    for (const std::string& w : words(line)) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "dxs_probe: line %d: bad word %s\n", number, w.c_str());
            return false;
        }
        const std::string k = w.substr(0, eq), v = w.substr(eq + 1);
        const unsigned long n = std::strtoul(v.c_str(), nullptr, 0);
        if (k == "req") h.req = std::uint8_t(n);
        else if (k == "xmit") h.xmitCode = std::uint8_t(n);
        else if (k == "seq") h.seq = std::uint8_t(n);
        else if (k == "mode") h.mode = std::uint16_t(n);
        else if (k == "b_cnt") h.b_cnt = std::uint16_t(n);
        else if (k == "t_cnt") t_cnt = long(n);
        else if (k == "fdsc") h.fdsc = std::uint16_t(n);
        else if (k == "f_size") h.f_size = std::uint32_t(n);
        else if (k == "offset") h.offset = std::uint32_t(n);
        else if (k == "attr") h.attr = std::uint8_t(n);
        else if (k == "pid") h.pid = std::uint16_t(n);
        else if (k == "drv") h.drvNum = std::uint8_t(n);
        else if (k == "inode") h.inode = std::uint16_t(n);
        else if (k == "date") h.date = std::uint16_t(n);
        else if (k == "time") h.time = std::uint16_t(n);
        else if (k == "text") text = unescape(v) + std::string(1, '\0');
        else if (k == "hex") {
            for (std::size_t i = 0; i + 1 < v.size(); i += 2)
                text += char(std::strtol(v.substr(i, 2).c_str(), nullptr, 16));
        } else {
            std::fprintf(stderr, "dxs_probe: line %d: unknown key %s\n", number, k.c_str());
            return false;
        }
    }
    h.t_cnt = std::uint16_t(t_cnt >= 0 ? t_cnt : long(text.size()));
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return true;
}

void print_reply(const std::uint8_t* p, std::size_t n)
{
    dxs_frame h{};
    std::memcpy(&h, p, n < sizeof h ? n : sizeof h);
    std::printf("reply seq=%u req=%u(%s) res=%u(%s) xmit=%u select=%u t_cnt=%u b_cnt=%u fdsc=%u "
                "f_size=%#x offset=%#x len=%zu mode=%u attr=%#x date=%#x time=%#x inode=%#x\n",
                h.seq, h.req, req_name(h.req), h.res, err_name(h.res), h.xmitCode, h.select,
                h.t_cnt, h.b_cnt, h.fdsc, h.f_size, h.offset, n, h.mode, h.attr, h.date, h.time, h.inode);
    if (n <= DXS_TEXT_OFFSET)
        return;
    std::printf("text:");
    for (std::size_t i = DXS_TEXT_OFFSET; i < n; ++i)
        std::printf(" %02x", p[i]);
    std::printf("\nstring: ");
    for (std::size_t i = DXS_TEXT_OFFSET; i < n && p[i]; ++i)
        std::putchar(std::isprint(p[i]) ? p[i] : '.');
    std::printf("\n");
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
        print_reply(reply.data(), std::size_t(n));
        std::fflush(stdout);
    }
    close(sv[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    std::printf("server exit %d\n", WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
    return status;
}
