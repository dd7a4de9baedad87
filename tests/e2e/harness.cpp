// kelvo_e2e_run: runs a command in a private mount namespace with the
// installation's fixed paths replaced by fixtures, so nothing of the host
// changes.
//
//   kelvo_e2e_run [--etc-default DIR]... [--usr DIR]... [--usr-file SRC:REL]...
//                 [--exit-report FILE] [--] command [args...]
//
// Inside, /etc/default is a copy of the DIRs of --etc-default (empty without
// one) and /usr is an overlay of the host's /usr with an upper directory in a
// tmpfs, into which the trees of --usr and then the files of --usr-file (REL
// relative to /usr) are copied first. Trees are copied in the order given, a
// later one's files over an earlier one's: a staged installation first, then
// a test's fixtures. Nothing is mounted under /dev. $KELVO_E2E_WORK names a
// scratch directory in the same tmpfs, writable by everyone.
//
// --exit-report traces the command's first process (the one the command
// execs into) and, when it exits, writes its ids, capability sets and the
// targets of descriptors 0-2 to FILE.
//
// Exit status: the command's, 128 + signal when it was killed, 77 when the
// namespace or the mounts are refused here (a reason goes to stderr).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int skip_status = 77;

struct options {
    std::vector<std::string> etc_default;
    std::vector<std::string> usr_trees;
    std::vector<std::pair<std::string, std::string>> usr_files;
    std::string exit_report;
    std::vector<char*> command;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: kelvo_e2e_run [--etc-default DIR]... [--usr DIR]... [--usr-file SRC:REL]... "
                         "[--exit-report FILE] [--] command [args...]\n");
    std::exit(2);
}

options parse(int argc, char** argv)
{
    options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--etc-default")
            o.etc_default.push_back(value());
        else if (a == "--usr")
            o.usr_trees.push_back(value());
        else if (a == "--usr-file") {
            std::string v = value();
            auto colon = v.find(':');
            if (colon == std::string::npos)
                usage();
            o.usr_files.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (a == "--exit-report")
            o.exit_report = value();
        else if (a == "--") {
            ++i;
            break;
        } else if (a.rfind("--", 0) == 0)
            usage();
        else
            break;
    }
    for (; i < argc; ++i)
        o.command.push_back(argv[i]);
    if (o.command.empty())
        usage();
    o.command.push_back(nullptr);
    return o;
}

[[noreturn]] void skip(const char* what)
{
    std::fprintf(stderr, "kelvo_e2e_run: skip: %s: %s\n", what, std::strerror(errno));
    std::exit(skip_status);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "kelvo_e2e_run: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

void copy_tree(const std::string& from, const fs::path& to)
{
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                           fs::copy_options::overwrite_existing, ec);
    if (ec) {
        errno = ec.value();
        fail("copy " + from);
    }
}

void set_up_mounts(const options& o, const fs::path& work)
{
    if (unshare(CLONE_NEWNS) != 0)
        skip("unshare(CLONE_NEWNS)");
    // System V objects the command makes under their production keys (the
    // record-lock tables) stay in a namespace of their own and go with it.
    if (unshare(CLONE_NEWIPC) != 0)
        skip("unshare(CLONE_NEWIPC)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        skip("private propagation");
    if (mount("kelvo-e2e", work.c_str(), "tmpfs", 0, "mode=0755") != 0)
        skip("tmpfs");
    for (const char* d : {"etc-default", "usr-upper", "usr-work", "scratch"})
        fs::create_directory(work / d);
    chmod((work / "scratch").c_str(), 01777);
    chmod((work / "etc-default").c_str(), 0755);
    for (const auto& dir : o.etc_default)
        copy_tree(dir, work / "etc-default");
    for (const auto& dir : o.usr_trees)
        copy_tree(dir, work / "usr-upper");
    for (const auto& [src, rel] : o.usr_files) {
        fs::path dest = work / "usr-upper" / rel;
        fs::create_directories(dest.parent_path());
        std::error_code ec;
        fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            errno = ec.value();
            fail("copy " + src);
        }
    }
    std::string ovl = "lowerdir=/usr,upperdir=" + (work / "usr-upper").string() +
                      ",workdir=" + (work / "usr-work").string();
    if (mount("kelvo-e2e-usr", "/usr", "overlay", 0, ovl.c_str()) != 0)
        skip("overlay on /usr");
    if (mount((work / "etc-default").c_str(), "/etc/default", nullptr, MS_BIND, nullptr) != 0)
        skip("bind mount over /etc/default");
    setenv("KELVO_E2E_WORK", (work / "scratch").c_str(), 1);
}

void write_report(pid_t pid, const std::string& path)
{
    std::ofstream out(path);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        for (const char* key : {"Uid:", "Gid:", "CapInh:", "CapPrm:", "CapEff:", "CapAmb:"})
            if (line.rfind(key, 0) == 0)
                out << line << "\n";
    for (int fd = 0; fd <= 2; ++fd) {
        char target[512] = {};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out << "fd" << fd << ":\t" << (n > 0 ? target : "closed") << "\n";
    }
}

int status_of(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 125;
}

int run_traced(const options& o)
{
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // LeakSanitizer cannot run under ptrace; a sanitizer build of the
        // traced program still checks everything else.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0").c_str(), 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execvp(o.command[0], o.command.data());
        std::fprintf(stderr, "kelvo_e2e_run: exec %s: %s\n", o.command[0], std::strerror(errno));
        _exit(127);
    }
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
        fail("trace start");
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (;;) {
        if (waitpid(pid, &st, 0) != pid) {
            if (errno == EINTR)
                continue;
            fail("waitpid");
        }
        if (!WIFSTOPPED(st))
            return status_of(st);
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        if (event == PTRACE_EVENT_EXIT)
            write_report(pid, o.exit_report);
        long deliver = (sig == SIGTRAP || event != 0) ? 0 : sig;
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(deliver));
    }
}

int run_plain(const options& o)
{
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        execvp(o.command[0], o.command.data());
        std::fprintf(stderr, "kelvo_e2e_run: exec %s: %s\n", o.command[0], std::strerror(errno));
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) != pid)
        if (errno != EINTR)
            fail("waitpid");
    return status_of(st);
}

} // namespace

int main(int argc, char** argv)
{
    options o = parse(argc, argv);
    if (geteuid() != 0) {
        errno = EPERM;
        skip("the harness needs root");
    }
    char tmpl[] = "/tmp/kelvo-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        fail("mkdtemp");
    fs::path work = tmpl;
    std::fflush(nullptr);
    pid_t inner = fork();
    if (inner < 0)
        fail("fork");
    if (inner == 0) {
        set_up_mounts(o, work);
        std::exit(o.exit_report.empty() ? run_plain(o) : run_traced(o));
    }
    int st;
    while (waitpid(inner, &st, 0) != inner)
        if (errno != EINTR)
            fail("waitpid");
    rmdir(work.c_str());
    return status_of(st);
}
