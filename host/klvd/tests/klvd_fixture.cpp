/*
 * Runs a private klvd for a test and builds the guest session and VM process that are driven
 * through it. Starting creates a temporary directory, executes the daemon, blocks on a pipe until
 * it reports ready and then points the kelvo paths at the instance's own table; stopping undoes
 * this. A session is opened first, and the task number it yields is what the VM process is later
 * started with. The session helpers report success as an empty string and failure as text naming
 * the step.
 */
#include "klvd_fixture.h"

#include "kelvo/klvcall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

bool klvd_instance::start(const std::vector<std::string>& args, std::string* why)
{
    if (geteuid() != 0) {
        *why = "klvd needs root";
        return false;
    }
    char tmpl[] = "/tmp/klvd-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir = tmpl;
    chmod(dir.c_str(), 0755);   // other users' test processes connect too
    socket = fixed_socket.empty() ? dir + "/run/klvd.sock" : fixed_socket;
    log = dir + "/console";
    table = kelvo::builtin_paths();
    // The table borrows the characters of the member string, so socket must stay unchanged while
    // the override is in place.
    table.klvd_socket = socket.c_str();
    int ready[2];
    // Close-on-exec keeps the original pipe ends out of klvd, which receives the write end as
    // descriptor 3, the number named by --ready-fd.
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> argv_s = {KLVD_PATH, "--socket", socket, "--ready-fd", "3"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s.insert(argv_s.end(), extra_args.begin(), extra_args.end());
    pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(out, 2);
        dup2(ready[1], 3);
        std::vector<char*> av;
        for (auto& s : argv_s)
            av.push_back(s.data());
        av.push_back(nullptr);
        execv(av[0], av.data());
        // If execv fails, this exit closes the child's write end, and the parent sees a failed
        // start instead of waiting forever.
        _exit(127);
    }
    // The parent has to drop its own write end, or the read below would never see end of file when
    // klvd exits before reporting ready.
    close(ready[1]);
    char buf[8] = {};
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    // Zero means klvd closed the pipe without writing. The console text is collected before
    // stop(), which deletes the directory holding the log.
    if (n <= 0) {
        *why = "klvd did not start: " + console();
        stop();
        return false;
    }
    kelvo::kelvo_paths_override(&table);
    return true;
}

// May be called repeatedly: the reset pid and the emptied dir turn a second call, such as the
// destructor's after an explicit stop, into a no-op.
void klvd_instance::stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        kelvo::kelvo_paths_override(nullptr);
    }
    if (!dir.empty()) {
        std::string cmd = "rm -rf '" + dir + "'";
        int rc = std::system(cmd.c_str());
        (void)rc;
        dir.clear();
    }
}

std::string klvd_instance::console() const
{
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int klvd_instance::count(const std::string& hay, const std::string& needle)
{
    int n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" is found in
    // "aaa" at 0 and at 1, giving 2.
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

bool klvd_instance::wait_console(const std::string& text, int times) const
{
    // 2000 rounds with a 5 ms pause give about 10 seconds, plus the time to reread the whole log
    // in each round.
    for (int i = 0; i < 2000; ++i) {
        if (count(console(), text) >= times)
            return true;
        poll(nullptr, 0, 5);
    }
    return false;
}

int run_child(int (*body)(void*), void* arg)
{
    pid_t p = fork();
    // _exit keeps the child from running the parent's exit handlers and static destructors. Only
    // the low 8 bits of the body's result survive, so 256 would arrive as 0.
    if (p == 0)
        _exit(body(arg));
    int st;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string open_guest_session(std::uint32_t size, const char* guest, std::uint32_t load,
                               std::size_t min_guest, guest_image* out, std::uint32_t ems)
{
    // With size 0x110000 and ems 0x10000, the window starts at 0x120000 and total is 0x124000.
    // Without EMS the window vanishes too and total equals size.
    const std::uint32_t ems_window = ems ? 0x4000 : 0;
    const std::uint32_t total = size + ems + ems_window;
    if (open_klv_device() < 0)
        return "no session node";
    out->task = vm86_query();
    if (makevmsvr(0, out->task, 0) != 0)
        return std::string("makevmsvr: ") + std::strerror(errno);
    out->image = memfd_create("memimg", MFD_CLOEXEC);
    if (out->image < 0 || ftruncate(out->image, total) != 0)
        return std::string("memory image: ") + std::strerror(errno);
    std::ifstream in(guest, std::ios::binary);
    std::vector<char> prog{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened yields an empty vector, so it is also reported here as long as
    // min_guest is above zero.
    if (prog.size() < min_guest)
        return std::string("guest program too short: ") + guest;
    if (pwrite(out->image, prog.data(), prog.size(), load) != static_cast<ssize_t>(prog.size()))
        return std::string("guest program: ") + std::strerror(errno);
    std::uint32_t layout[17] = {};
    layout[0] = static_cast<std::uint32_t>(out->image);
    layout[1] = static_cast<std::uint32_t>(klv_device_fd());
    layout[2] = 0x100000;
    layout[4] = ems;
    layout[5] = size;
    layout[6] = ems_window;
    layout[7] = size + ems;
    layout[16] = total;
    if (map_memimg(layout) != 0)
        return std::string("map_memimg: ") + std::strerror(errno);
    // The mapping must be shared: a private one would keep the test's writes from the guest's
    // image. On success the caller owns both it and the descriptor.
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, out->image, 0);
    if (p == MAP_FAILED)
        return std::string("mmap: ") + std::strerror(errno);
    out->mem = static_cast<std::uint8_t*>(p);
    return "";
}

bool klvd_have_qemu()
{
    // Only these three directories are tried; PATH is not consulted.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

std::string start_vm_child(int task, std::uint32_t boot, std::uint32_t ip, const std::function<void()>& child_setup,
                           const std::function<void()>& before, pid_t* pid,
                           const std::function<void()>& child_made)
{
    // ready carries the child's verdict on call 5 to the parent, and go carries the permission to
    // start back. Each side closes the ends it does not use, so the death of one shows as end of
    // file to the other.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    *pid = fork();
    if (*pid == 0) {
        close(ready[0]);
        close(go[1]);
        if (child_setup)
            child_setup();
        char ok = makevmproc(task) == 0 ? 'y' : 'n';
        if (ok == 'y' && child_made)
            child_made();
        (void)!write(ready[1], &ok, 1);
        char c;
        // A closed go pipe counts as a refusal, so the child does not linger if the parent gives
        // up.
        if (ok != 'y' || read(go[0], &c, 1) != 1)
            _exit(10);
        int r = start_vm(boot, ip, SYNC_VM_INIT, 0);
        _exit(r == -1 && errno == ESRCH ? 0 : 20);
    }
    close(ready[1]);
    close(go[0]);
    char ok = 0;
    bool made = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    if (!made) {
        close(go[1]);
        return "call 5 failed in the VM process";
    }
    if (before)
        before();
    bool sent = write(go[1], "g", 1) == 1;
    close(go[1]);
    if (!sent)
        return "the VM process went away";
    if (waitsync(task, SYNC_VM_INIT) <= 0)
        return std::string("waitsync: ") + std::strerror(errno);
    if (dossvr_ready() != 0)
        return std::string("dossvr_ready: ") + std::strerror(errno);
    return "";
}
