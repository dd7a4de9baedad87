// Driving test servers through dxs_probe: the probe's reply lines parsed,
// record-lock keys of this test process (removed afterwards), guest memory
// shared with a server, and a probe session answered a line at a time, so
// that a test can interleave requests to two servers on one root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace dxsprobe {

struct probe_reply {
    int seq = -1, req = -1, res = -1, xmit = -1, t_cnt = -1, b_cnt = -1, fdsc = -1, mode = -1, attr = -1;
    unsigned f_size = 0, offset = 0, date = 0, time = 0, inode = 0;
    std::size_t len = 0;
    std::string string;  // the text's first string
    std::string hex;     // the text in hex, as the probe prints it

    // The text's bytes.
    std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i + 2 < hex.size() + 1; i += 3)
            out.push_back(std::uint8_t(std::strtoul(hex.substr(i + 1, 2).c_str(), nullptr, 16)));
        return out;
    }
};

// One "reply" line of the probe; false for any other line.
inline bool parse_reply_line(const std::string& line, probe_reply& r)
{
    if (line.rfind("reply ", 0) != 0)
        return false;
    r = probe_reply{};
    // Names in parentheses may hold parentheses themselves ("(unknown)").
    auto field = [&](const char* key, const char* format, auto* out) {
        const auto at = line.find(std::string(" ") + key + "=");
        return at != std::string::npos && std::sscanf(line.c_str() + at + 1 + std::strlen(key) + 1, format, out) == 1;
    };
    if (!field("seq", "%d", &r.seq) || !field("req", "%d", &r.req) || !field("res", "%d", &r.res) ||
        !field("xmit", "%d", &r.xmit))
        return false;
    field("t_cnt", "%d", &r.t_cnt);
    field("b_cnt", "%d", &r.b_cnt);
    field("fdsc", "%d", &r.fdsc);
    field("f_size", "%x", &r.f_size);
    field("offset", "%x", &r.offset);
    field("len", "%zu", &r.len);
    field("mode", "%i", &r.mode);
    field("attr", "%x", &r.attr);
    field("date", "%x", &r.date);
    field("time", "%x", &r.time);
    field("inode", "%x", &r.inode);
    return true;
}

// The replies in a whole probe output.
inline std::vector<probe_reply> parse_output(const std::string& out)
{
    std::vector<probe_reply> replies;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t eol = out.find('\n', at);
        if (eol == std::string::npos)
            eol = out.size();
        const std::string line = out.substr(at, eol - at);
        at = eol + 1;
        probe_reply r;
        if (parse_reply_line(line, r))
            replies.push_back(r);
        else if (line.rfind("text:", 0) == 0 && !replies.empty())
            replies.back().hex = line.substr(5);
        else if (line.rfind("string: ", 0) == 0 && !replies.empty())
            replies.back().string = line.substr(8);
    }
    return replies;
}

// The record-lock tables (and IPC emulation keys) of this test process: a
// salt that gives servers keys of their own, outside the ranges the library's
// tests use, and the removal of the segment and lock set at the end.
class salted_keys {
public:
    salted_keys() : salted_keys(0) {}
    // `variant` gives a second, separate set in one test.
    explicit salted_keys(unsigned variant)
    {
        low_ = 0xF000u | ((unsigned(getpid()) * 7u + variant * 131u) % 0x0FFFu);
        if (low_ == 0xF372u)  // what a salt without low bits gives
            ++low_;
        remove();
    }
    ~salted_keys() { remove(); }
    salted_keys(const salted_keys&) = delete;
    salted_keys& operator=(const salted_keys&) = delete;

    // The server's --salt: its keys' low bits are 0x7372 plus the salt.
    std::string salt() const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%#x", (low_ - 0x7372u) & 0xFFFFu);
        return text;
    }
    void remove() const
    {
        if (const int id = shmget(key_t(0x73720000u | low_), 0, 0); id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        if (const int id = semget(key_t(0x6C730000u | low_), 0, 0); id >= 0)
            semctl(id, 0, IPC_RMID);
    }

private:
    unsigned low_;
};

// Guest memory in a file that a server maps with --guest-file.
class guest_memory {
public:
    static constexpr std::size_t size = 0x110000;
    // The probe's f_size for the data buffer at 1000:0000.
    static constexpr std::uint32_t data_address = 0x10000000;
    static constexpr std::size_t data_linear = 0x10000;

    explicit guest_memory(std::string path) : path_(std::move(path))
    {
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0 && ftruncate(fd, off_t(size)) == 0) {
            void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                base_ = static_cast<std::uint8_t*>(p);
        }
        if (fd >= 0) {
            fchmod(fd, 0666);
            close(fd);
        }
    }
    ~guest_memory()
    {
        if (base_)
            munmap(base_, size);
        unlink(path_.c_str());
    }
    guest_memory(const guest_memory&) = delete;
    guest_memory& operator=(const guest_memory&) = delete;

    bool ok() const { return base_ != nullptr; }
    const std::string& path() const { return path_; }
    void put(const std::string& bytes, std::size_t at = data_linear) const
    {
        std::memcpy(base_ + at, bytes.data(), bytes.size());
    }
    std::string get(std::size_t n, std::size_t at = data_linear) const
    {
        return std::string(reinterpret_cast<const char*>(base_ + at), n);
    }
    void fill(std::size_t n, char c, std::size_t at = data_linear) const { std::memset(base_ + at, c, n); }

private:
    std::string path_;
    std::uint8_t* base_ = nullptr;
};

// How a probe and its server are started.
struct session_options {
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    uid_t uid = uid_t(-1);         // run as this user and group (root only)
    gid_t gid = gid_t(-1);
    long fsize_limit = -1;         // RLIMIT_FSIZE, with SIGXFSZ ignored
};

// A probe with its test server, answered a request at a time.
class probe_session {
public:
    probe_session(const std::vector<std::string>& server_args, const session_options& o = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args{KELVO_DXS_PROBE, KELVO_DXS_SERVER};
        args.insert(args.end(), server_args.begin(), server_args.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"CTBPATH=" KELVO_CTB_DIR};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DOS_LOG=", 8) != 0 && std::strncmp(*e, "CTBPATH=", 8) != 0)
                env.emplace_back(*e);
        env.insert(env.end(), o.env.begin(), o.env.end());
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (o.fsize_limit >= 0) {
                signal(SIGXFSZ, SIG_IGN);
                rlimit r{rlim_t(o.fsize_limit), rlim_t(o.fsize_limit)};
                if (setrlimit(RLIMIT_FSIZE, &r) != 0)
                    _exit(126);
            }
            if (o.uid != uid_t(-1) &&
                (setgroups(0, nullptr) != 0 || setresgid(o.gid, o.gid, o.gid) != 0 || setresuid(o.uid, o.uid, o.uid) != 0))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~probe_session() { finish(); }
    probe_session(const probe_session&) = delete;
    probe_session& operator=(const probe_session&) = delete;

    bool ok() const { return pid_ > 0 && from_; }
    // The test server's process id, from the probe's first line; -1 if none.
    pid_t server_pid()
    {
        std::string line;
        while (server_pid_ < 0 && read_line(line))
            std::sscanf(line.c_str(), "server pid %d", &server_pid_);
        return server_pid_;
    }
    // Everything the probe printed so far.
    const std::string& output() const { return output_; }

    // Sends one script line and returns its reply (res -1 when none came).
    probe_reply ask(const std::string& line)
    {
        probe_reply r;
        const std::string l = line + "\n";
        if (to_ < 0 || write(to_, l.data(), l.size()) != ssize_t(l.size()))
            return r;
        std::string text;
        while (read_line(text)) {
            if (parse_reply_line(text, r))
                break;
            std::sscanf(text.c_str(), "server pid %d", &server_pid_);
        }
        if (r.res < 0)
            return r;
        if (r.len > 64) {
            if (read_line(text) && text.rfind("text:", 0) == 0)
                r.hex = text.substr(5);
            if (read_line(text) && text.rfind("string: ", 0) == 0)
                r.string = text.substr(8);
        }
        return r;
    }
    // Ends the session: the server sees the socket close and ends. The
    // probe's exit status, or -1.
    int finish()
    {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (from_) {
            std::string line;
            while (read_line(line)) {
            }
            std::fclose(from_);
            from_ = nullptr;
        }
        if (pid_ > 0) {
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }

private:
    bool read_line(std::string& line)
    {
        line.clear();
        if (!from_)
            return false;
        char* buf = nullptr;
        std::size_t cap = 0;
        const ssize_t n = getline(&buf, &cap, from_);
        if (n > 0) {
            line.assign(buf, std::size_t(n));
            output_ += line;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
        }
        std::free(buf);
        return n > 0;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    int status_ = -1;
    pid_t server_pid_ = -1;
    std::string output_;
};

// Runs the probe with the script in file `script` and a test server with
// `server_args` (the log from `env`'s DOS_LOG only); the probe's output.
inline std::string run_probe(const std::string& script, const std::string& server_args, const std::string& env = "")
{
    const std::string cmd = "env -u DOS_LOG CTBPATH=" KELVO_CTB_DIR " " + env + " " KELVO_DXS_PROBE " " KELVO_DXS_SERVER
                            " " + server_args + " < " + script + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    return out;
}

// A text for the probe's script: its backslashes escaped.
inline std::string esc(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace dxsprobe
