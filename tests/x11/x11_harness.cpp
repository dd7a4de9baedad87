/*
 * Starts X servers and child programs for tests, sends them input and reads back windows, pixels
 * and widget trees. Both kinds of process go through spawn, which reports a failed exec to the
 * caller. The fixture's SetUp joins one shared server over two connections: dpy carries requests
 * and events, record_dpy_ only the notice that other clients sent requests. Waiting is done in
 * wait_until, which drains both connections and sleeps in poll until something changes; on_event
 * sees events only while it runs. The shared server is stopped after the last test.
 */
#include "x11_harness.h"
#include "host/pidfd.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvo::x11 {

namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left for poll, held at 0 once the deadline has passed, since a negative timeout
// would make poll wait forever.
int remaining_ms(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Build argv/envp arrays that stay valid until exec.
struct exec_args {
    // Owns the text that argv and envp point into. Moving the struct keeps those pointers good; a
    // copy's pointers would still lead to the source's strings.
    std::vector<std::string> strings;
    std::vector<char*> argv, envp;
};

// The child inherits this process's environment except for the names in env: a value replaces or
// adds the variable, nullopt removes it.
exec_args make_exec_args(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env)
{
    exec_args a;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (!env.count(key))
            envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v)
            envs.push_back(k + "=" + *v);
    a.strings = argv;
    a.strings.insert(a.strings.end(), envs.begin(), envs.end());
    // Pointers are taken only once strings has its final size, because growth moves the elements
    // and would leave them dangling.
    for (std::size_t i = 0; i < argv.size(); ++i)
        a.argv.push_back(a.strings[i].data());
    a.argv.push_back(nullptr);
    for (std::size_t i = argv.size(); i < a.strings.size(); ++i)
        a.envp.push_back(a.strings[i].data());
    a.envp.push_back(nullptr);
    return a;
}

// fork and exec with a close-on-exec pipe that carries a failed exec's errno.
// `in_child` runs in the child before exec (descriptor set-up).
pid_t spawn(exec_args& a, const std::function<void()>& in_child, int* exec_errno)
{
    // Both ends close on exec, so a successful exec shows up in the parent as end of file and a
    // failed one as an errno value.
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
        *exec_errno = errno;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *exec_errno = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        return -1;
    }
    if (pid == 0) {
        close(errpipe[0]);
        in_child();
        execve(a.argv[0], a.argv.data(), a.envp.data());
        const int e = errno;
        ssize_t ignored = write(errpipe[1], &e, sizeof e);
        (void)ignored;
        // _exit skips exit handlers and stdio flushing, which would otherwise repeat the parent's
        // pending output and clean-up in the child.
        _exit(127);
    }
    // The parent's copy of the write end has to go before the read, or end of file would never
    // arrive.
    close(errpipe[1]);
    int e = 0;
    ssize_t n;
    do
        n = read(errpipe[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    // A full int means that exec failed. The child is already leaving, so it is reaped here and
    // the caller gets no pid to look after.
    if (n == sizeof e) {
        waitpid(pid, nullptr, 0);
        *exec_errno = e;
        return -1;
    }
    *exec_errno = 0;
    return pid;
}


// Set only after the shared server came up, so the final clean-up has nothing to do when no test
// needed one or it could not start.
x_server* the_server = nullptr;

class server_environment : public testing::Environment {
public:
    void TearDown() override
    {
        if (the_server)
            the_server->stop();
    }
};

// Registered during static initialisation, so the test binary's main needs no code for it. The
// test library owns and deletes the object.
testing::Environment* const registered [[maybe_unused]] =
    testing::AddGlobalTestEnvironment(new server_environment);

} // namespace

// Creates missing parent directories too, and accepts a directory that is already there.
std::string artifact_dir()
{
    std::filesystem::create_directories(KELVO_X11_ARTIFACTS);
    return KELVO_X11_ARTIFACTS;
}

// Returns the first executable match in PATH order, or an empty string. An empty PATH entry means
// the current directory: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// Returns true once the server has named its display. Otherwise it returns false with the cause in
// *reason and no process left behind.
bool x_server::start(std::string* reason)
{
    const std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
        *reason = "Xvfb is not installed";
        return false;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *reason = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Xvfb writes the display number it chose to this descriptor once it
    // accepts connections, so nothing has to guess a free display or wait.
    const int child_fd = 3;
    exec_args a = make_exec_args({xvfb, "-displayfd", std::to_string(child_fd), "-screen", "0",
                                  std::to_string(width_) + "x" + std::to_string(height_) + "x24", "-nolisten", "tcp", "-noreset"},
                                 {});
    // Taken before the fork, so the child can tell whether its parent has changed.
    const pid_t parent = getpid();
    int err = 0;
    pid_ = spawn(a, [&] {
        // The server ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then no signal would ever come. A
        // different parent pid reveals that case.
        if (getppid() != parent)
            _exit(1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        if (!std::getenv("KELVO_X11_VERBOSE"))
            dup2(devnull, 2);
        dup2(ready[1], child_fd); // dup2 clears close-on-exec
        // A process group of its own keeps a terminal interrupt aimed at the tests from hitting
        // the server directly.
        setpgid(0, 0);
    }, &err);
    // With this end closed, a server that dies early gives end of file below instead of a wait for
    // the full time.
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        *reason = "Xvfb cannot be started: " + std::string(std::strerror(err));
        return false;
    }
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    // One deadline covers the whole number, however many reads it takes.
    const auto deadline = clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (poll(&p, 1, remaining_ms(deadline)) <= 0)
            break;
        char c;
        // Read a byte at a time up to the line end: "99" and a newline give the display name
        // ":99".
        const ssize_t n = read(ready[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        number.push_back(c);
    }
    close(ready[0]);
    // Nothing came in time or the server quit, so end it and reap it before reporting failure.
    if (number.empty()) {
        stop();
        *reason = "Xvfb did not report a display";
        return false;
    }
    display_ = ":" + number;
    return true;
}

// Asks the server to end and waits until it has, so no zombie remains. A second call does nothing,
// because pid_ is then -1.
void x_server::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// The first call starts the server and later calls reuse the outcome. A failure is remembered too,
// so later tests get the same reason at once instead of trying again. The caller does not own the
// pointer.
x_server* shared_server(std::string* reason)
{
    static x_server server;
    static bool tried = false;
    static bool up = false;
    static std::string why;
    if (!tried) {
        tried = true;
        up = server.start(&why);
        if (up)
            the_server = &server;
    }
    if (!up)
        *reason = why;
    return up ? &server : nullptr;
}

// Starts the program with empty input and both outputs captured. argv[0] must be a path, since
// execve does not search PATH. A failed start is recorded as a test failure, and wait_exit then
// returns -1.
test_program::test_program(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    exec_args a = make_exec_args(argv, env);
    int e = 0;
    pid_ = spawn(a, [&] {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
    }, &e);
    // Only the child may hold the write ends, or the pipes would never reach end of file.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(e);
        return;
    }
    // The pidfd turns the child's exit into something poll can wait for alongside the two pipes.
    pidfd_ = host::pidfd_open(pid_);
    if (pidfd_ < 0)
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    // collect() reads until nothing is left, which would hang on a blocking pipe. The flag affects
    // only the read ends, so the child's writes still block as usual.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

test_program::~test_program()
{
    // A child that was not waited for is killed and reaped. After wait_exit has reaped it, its pid
    // may belong to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {pidfd_, out_fd_, err_fd_})
        if (fd >= 0)
            close(fd);
}

// Appends whatever both pipes hold at this moment. It relies on the descriptors being non-blocking
// and skips those that were never opened.
void test_program::collect()
{
    char buf[4096];
    for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}})
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            text->append(buf, static_cast<std::size_t>(n));
}

// Returns the exit status, 128 plus the signal number for a killed program (SIGKILL, 9, gives
// 137), or -1 on timeout or failed start. After a timeout the program runs on and may be waited
// for again; once it has ended, the stored status is returned.
int test_program::wait_exit(int seconds)
{
    if (exited_)
        return status_;
    if (pid_ <= 0 || pidfd_ < 0)
        return -1;
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pollfd p[3] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const int n = poll(p, 3, remaining_ms(deadline));
        // Emptying the pipes while waiting matters: a program that fills one would block in write
        // and never exit.
        collect();
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        // The pidfd becomes readable when the process has ended, so the waitpid below returns
        // without delay.
        if (p[0].revents & POLLIN)
            break;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Picks up what the program wrote between the last drain and its exit.
    collect();
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// Dark means that the three channels sum to less than 192. 0x3f3f3f gives 189 and is dark,
// 0x404040 gives 192 and is not, nor is pure red with 255.
bool image::dark(std::uint32_t p)
{
    const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return r + g + b < 3 * 64;
}

// Returns the path of the file that was kept: the PNG if it could be made, else the PPM, or an
// empty string if the PPM cannot be opened. base carries no extension.
std::string save_image(const image& img, const std::string& base)
{
    const std::string ppm = base + ".ppm";
    FILE* f = std::fopen(ppm.c_str(), "wb");
    if (!f)
        return {};
    std::fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    for (std::uint32_t p : img.pixels) {
        // Pixels are 0xRRGGBB, and each cast keeps the low eight bits, so the bytes come out in
        // the red, green, blue order that PPM wants.
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                      static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
    }
    std::fclose(f);
    const std::string convert = find_program("convert");
    if (convert.empty())
        return ppm;
    const std::string png = base + ".png";
    test_program conv({convert, ppm, png}, {});
    // On failure or after a minute the PPM stays as the result; it is removed only once the PNG
    // exists.
    if (conv.wait_exit(60) != 0)
        return ppm;
    std::filesystem::remove(ppm);
    return png;
}

void x11_test::SetUp()
{
    std::string reason;
    server_ = shared_server(&reason);
    if (!server_)
        GTEST_SKIP() << reason;
    dpy = XOpenDisplay(display_name().c_str());
    ASSERT_NE(dpy, nullptr) << "cannot connect to " << display_name();
    root = DefaultRootWindow(dpy);
    int ev, er, major, minor;
    if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor))
        GTEST_SKIP() << "the X server has no XTEST extension";
    if (!XRecordQueryVersion(dpy, &major, &minor))
        GTEST_SKIP() << "the X server has no RECORD extension";
    // Top-level windows being created, mapped, moved or destroyed now send events to dpy, which
    // wakes wait_until.
    XSelectInput(dpy, root, SubstructureNotifyMask);

    // Every request of a client that connects from now on (the programs
    // under test, a window manager) wakes wait_until; our own two
    // connections are older and stay out of it.
    record_dpy_ = XOpenDisplay(display_name().c_str());
    ASSERT_NE(record_dpy_, nullptr);
    XRecordRange* range = XRecordAllocRange();
    // The range 1 to 127 covers the core protocol's request codes; extension requests are not
    // recorded.
    range->core_requests.first = 1;
    range->core_requests.last = 127;
    XRecordClientSpec clients = XRecordFutureClients;
    record_ctx_ = XRecordCreateContext(dpy, 0, &clients, 1, &range, 1);
    XFree(range);
    ASSERT_NE(record_ctx_, 0u);
    // The server keeps no order between two connections, so the context must exist there before
    // record_dpy_ asks to enable it.
    XSync(dpy, False);
    // The asynchronous form returns at once. Recorded data reaches record_callback later, when
    // drain() processes the replies.
    ASSERT_TRUE(XRecordEnableContextAsync(record_dpy_, record_ctx_, record_callback, reinterpret_cast<XPointer>(this)));
    XFlush(record_dpy_);
}

// Takes at most one picture of the whole screen per test, and only if the test has failed and a
// connection is open.
void x11_test::save_failure_screenshot()
{
    if (!dpy || !HasFailure() || failure_saved_)
        return;
    failure_saved_ = true;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string path =
        save_screenshot({0, 0, server_->width(), server_->height()},
                        std::string(info->test_suite_name()) + "." + info->name() + "-failed");
    std::fprintf(stderr, "screenshot: %s\n", path.c_str());
}

void x11_test::TearDown()
{
    // Must come first, since the picture is fetched over dpy.
    save_failure_screenshot();
    // TearDown also runs after a SetUp that skipped or failed halfway, so each resource is checked
    // before it is released.
    if (record_ctx_) {
        // The context is stopped through dpy because record_dpy_ is taken up by the recording. The
        // sync makes the server finish this before the data connection closes.
        XRecordDisableContext(dpy, record_ctx_);
        XRecordFreeContext(dpy, record_ctx_);
        XSync(dpy, False);
    }
    if (record_dpy_)
        XCloseDisplay(record_dpy_);
    if (dpy)
        XCloseDisplay(dpy);
    dpy = nullptr;
    record_dpy_ = nullptr;
}

// Counts deliveries without looking at their content; wait_until only compares the counter. The
// data belongs to the callback and must be freed here.
void x11_test::record_callback(XPointer closure, XRecordInterceptData* data)
{
    ++reinterpret_cast<x11_test*>(closure)->activity_;
    XRecordFreeData(data);
}

// Made for test_program's env argument: the nullopt entry removes an inherited XAUTHORITY from the
// child.
std::map<std::string, std::optional<std::string>> x11_test::display_env() const
{
    return {{"DISPLAY", display_name()}, {"XAUTHORITY", std::nullopt}};
}

// Returns the number of dpy events handled. Recorded requests are not in that number and show only
// as a change of activity_.
int x11_test::drain()
{
    int n = 0;
    // XPending also sends any requests still buffered, so nothing waits unsent when wait_until
    // goes to sleep.
    for (; XPending(dpy) > 0; ++n) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (on_event)
            on_event(ev);
    }
    // Reading the data connection runs record_callback for each request
    // recorded; replies already read by Xlib count as well.
    XRecordProcessReplies(record_dpy_);
    return n;
}

// Checks done() at least once, even with a limit of 0, and checks again after each wake-up.
// Returns false when time runs out or poll fails.
bool x11_test::wait_until(const std::function<bool()>& done, int seconds)
{
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Noted before pump and done run, so activity counted during them leads to another check
        // rather than to sleep.
        const unsigned long before = activity_;
        if (pump)
            pump();
        if (done())
            return true;
        // Something happened after done() looked, so look again. Sleeping here could miss it,
        // because Xlib has already taken the data off the socket.
        if (drain() > 0 || activity_ != before)
            continue;
        const int ms = remaining_ms(deadline);
        if (ms == 0)
            return false;
        pollfd p[3] = {{ConnectionNumber(dpy), POLLIN, 0}, {ConnectionNumber(record_dpy_), POLLIN, 0},
                       {pump_fd, POLLIN, 0}};
        // pump_fd is watched only if a test has set it. A timeout returns to the top, which gives
        // done() one last look.
        if (poll(p, pump_fd >= 0 ? 3 : 2, ms) < 0 && errno != EINTR)
            return false;
    }
}

// Children come in stacking order, bottom first. The list is empty if the query fails.
std::vector<Window> x11_test::children(Window w)
{
    Window r, p, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, w, &r, &p, &kids, &n)) {
        out.assign(kids, kids + n);
        if (kids)
            XFree(kids);
    }
    return out;
}

// Gives 0 for the root window, which has no parent, and for a failed query.
Window x11_test::parent(Window w)
{
    Window r, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, w, &r, &p, &kids, &n) && kids)
        XFree(kids);
    return p;
}

// True only if the window and all its ancestors are mapped; being covered by another window does
// not matter.
bool x11_test::viewable(Window w)
{
    XWindowAttributes a;
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

std::optional<Window> x11_test::find_viewable(const std::string& name)
{
    return find_viewable_if([&](Window w) { return wm_name(w) == name; });
}

// Climbs until the parent is the root. Under a window manager that reparents, the result is its
// frame, not the program's own window.
Window x11_test::top_level(Window w)
{
    for (Window p; w && (p = parent(w)) && p != root;)
        w = p;
    return w;
}

// Returns the instance half of WM_CLASS, not the class half, and an empty string if the property
// is missing. Both halves are allocated by Xlib and need freeing.
std::string x11_test::wm_class_name(Window w)
{
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(dpy, w, &hint)) {
        out = hint.res_name ? hint.res_name : "";
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return out;
}

std::optional<Window> x11_test::find_viewable_if(const std::function<bool(Window)>& match)
{
    // Depth-first search with a stack. Taking from the back visits the topmost sibling first; the
    // root itself is not offered to match.
    std::vector<Window> todo = children(root);
    while (!todo.empty()) {
        const Window w = todo.back();
        todo.pop_back();
        // Nothing below an unviewable window can be viewable, so its whole subtree is dropped.
        if (!viewable(w))
            continue;
        if (match(w))
            return w;
        for (Window c : children(w))
            todo.push_back(c);
    }
    return std::nullopt;
}

// The title must match exactly. Returns 0 if no such window became viewable in time.
Window x11_test::wait_for_window(const std::string& name, int seconds)
{
    std::optional<Window> found;
    wait_until([&] { return (found = find_viewable(name)).has_value(); }, seconds);
    return found.value_or(0);
}

rectangle x11_test::geometry(Window w)
{
    Window r;
    int x, y;
    unsigned width = 0, height = 0, border = 0, depth;
    XGetGeometry(dpy, w, &r, &x, &y, &width, &height, &border, &depth);
    Window child;
    int rx = 0, ry = 0;
    // XGetGeometry gives a position relative to the parent, so the inner corner is translated to
    // root coordinates. A window at 5,20 in a borderless frame at 100,100 yields 105,120. Width
    // and height leave out the border.
    XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child);
    return {rx, ry, static_cast<int>(width), static_cast<int>(height)};
}

bool x11_test::is_ancestor_or_self(Window ancestor, Window w)
{
    for (; w && w != root; w = parent(w))
        if (w == ancestor)
            return true;
    // The loop stops at the root without comparing it, so this line answers for the root as
    // ancestor.
    return w == ancestor;
}

std::string x11_test::wm_name(Window w)
{
    XTextProperty prop;
    std::string out;
    if (!XGetWMName(dpy, w, &prop))
        return out;
    // The bytes are copied as stored, without converting the property's encoding.
    if (prop.value)
        out.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
    return out;
}

std::optional<motif_wm_hints> x11_test::motif_hints(Window w)
{
    const Atom atom = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, atom, 0, 5, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success || !data)
        return std::nullopt;
    std::optional<motif_wm_hints> out;
    // Xlib hands out 32-bit items as longs, even where a long has 64 bits, hence the pointer type.
    // Three items are required; a missing fourth or fifth reads as 0.
    if (format == 32 && n >= 3) {
        const long* v = reinterpret_cast<const long*>(data);
        out = motif_wm_hints{static_cast<unsigned long>(v[0]), static_cast<unsigned long>(v[1]),
                             static_cast<unsigned long>(v[2]), n > 3 ? v[3] : 0,
                             n > 4 ? static_cast<unsigned long>(v[4]) : 0};
    }
    XFree(data);
    return out;
}

bool x11_test::supports_protocol(Window w, const char* protocol)
{
    Atom* atoms = nullptr;
    int n = 0;
    const Atom wanted = XInternAtom(dpy, protocol, False);
    bool found = false;
    if (XGetWMProtocols(dpy, w, &atoms, &n)) {
        for (int i = 0; i < n; ++i)
            found = found || atoms[i] == wanted;
        XFree(atoms);
    }
    return found;
}

// Asks the window's program to close it, as a window manager would. Nothing is destroyed here, so
// a test has to wait for the effect.
void x11_test::send_delete_window(Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XSync(dpy, False);
}

// The window must be viewable, or the server answers with an error.
void x11_test::set_focus(Window w)
{
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

// The result may also be None or PointerRoot, which are not real windows.
Window x11_test::focus()
{
    Window w = 0;
    int revert;
    XGetInputFocus(dpy, &w, &revert);
    return w;
}

// x and y are root coordinates. The pointer moves first because the button events go to whatever
// lies under it. The sync covers the server's side only; the program's reaction still needs
// wait_until.
void x11_test::click(int x, int y, unsigned button)
{
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
}

// Takes a keysym name such as "Return" and types into the focused window. No modifier is pressed,
// so "A" presses the same plain key as "a".
void x11_test::press_key(const char* keysym_name)
{
    const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym_name));
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
}

image x11_test::grab(const rectangle& r)
{
    image img;
    // Clipped to the screen, since the server refuses an area that leaves the root window. A
    // request at x -10 with width 50 yields 40 columns, and column 0 is then screen column 0. An
    // area wholly outside gives an empty image.
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(server_->width(), r.x + r.width);
    const int y1 = std::min(server_->height(), r.y + r.height);
    if (x1 <= x0 || y1 <= y0)
        return img;
    XImage* xi = XGetImage(dpy, root, x0, y0, static_cast<unsigned>(x1 - x0),
                           static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!xi)
        return img;
    img.width = x1 - x0;
    img.height = y1 - y0;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
    // Scales a channel of any width to 0..255. With mask 0xf800 the shift is 11 and max is 31, so
    // 31 becomes 255 and 16 becomes 131. An empty mask returns early, as it would lead to a
    // division by zero.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        if (!mask)
            return 0u;
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / max);
    };
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const unsigned long p = XGetPixel(xi, x, y);
            // Rows follow one another without padding, as 0xRRGGBB, which is the form dark() and
            // save_image expect.
            img.pixels[static_cast<std::size_t>(y) * img.width + x] =
                channel(p, xi->red_mask) << 16 | channel(p, xi->green_mask) << 8 |
                channel(p, xi->blue_mask);
        }
    XDestroyImage(xi);
    return img;
}

image x11_test::grab_screen() { return grab({0, 0, server_->width(), server_->height()}); }

std::string x11_test::save_screenshot(const rectangle& r, const std::string& name)
{
    return save_image(grab(r), artifact_dir() + "/" + name);
}

} // namespace kelvo::x11

namespace kelvo::x11 {

namespace {

// The editres stream: big-endian numbers, strings with a 16-bit length.
struct editres_reader {
    // Reads from bytes it does not own. Once a read passes the end, ok stays false and numbers
    // come back as 0, so a caller may read several fields and check once.
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;
    unsigned get8()
    {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // The high part is read in a statement of its own because the operands of | have no fixed
    // order of evaluation. Bytes 0x01 0x2c give 300.
    unsigned get16() { const unsigned hi = get8(); return (hi << 8) | get8(); }
    unsigned long get32() { const unsigned long hi = get16(); return (hi << 16) | get16(); }
    std::string string8()
    {
        const unsigned n = get16();
        // The length comes from the stream, so it is compared with the bytes left before anything
        // is copied.
        if (!ok || static_cast<std::size_t>(end - p) < n) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
};

// Accepts 1 to 200 printable ASCII characters. parse_tree uses it to notice that it is reading
// with the wrong id size.
bool plausible_name(const std::string& s)
{
    if (s.empty() || s.size() > 200)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// The widget tree reply; widget ids are 4 or (on 64-bit toolkits) 8 bytes.
std::vector<editres_widget> parse_tree(const std::vector<unsigned char>& data, int id_size)
{
    editres_reader r{data.data(), data.data() + data.size()};
    std::vector<editres_widget> out;
    const unsigned count = r.get16();
    for (unsigned i = 0; i < count && r.ok; ++i) {
        const unsigned ids = r.get16();
        // The ids are skipped in 32-bit words: three ids of 8 bytes make 6 words.
        for (unsigned k = 0; k < ids * static_cast<unsigned>(id_size / 4); ++k)
            r.get32();
        editres_widget w;
        w.name = r.string8();
        w.class_name = r.string8();
        const unsigned long win = r.get32();
        if (!r.ok || !plausible_name(w.name) || !plausible_name(w.class_name))
            return {};
        // Unrealized widgets (1) and gadgets (2) carry markers, not windows.
        w.window = win <= 2 ? 0 : static_cast<Window>(win);
        out.push_back(w);
    }
    // A stream that ends early yields no widgets at all, not a partial list, so the caller can try
    // the other id size.
    return r.ok ? out : std::vector<editres_widget>{};
}

} // namespace

// Asks a running program for its widget tree through a selection. The message to the shell names
// the selection, the program fetches the command from it, then takes it over to offer its answer,
// which is fetched in turn. Returns an empty list on refusal, timeout or an unreadable reply.
std::vector<editres_widget> x11_test::editres_tree(Window shell, int seconds)
{
    const Atom editres = XInternAtom(dpy, "Editres", False);
    const Atom command = XInternAtom(dpy, "EditresCommand", False);
    const Atom protocol = XInternAtom(dpy, "EditresProtocol", False);
    const Atom client_value = XInternAtom(dpy, "EditresClientVal", False);
    const Atom selection = XInternAtom(dpy, "KelvoTestEditres", False);
    const Atom property = XInternAtom(dpy, "KELVO_TEST_EDITRES_REPLY", False);
    // Each call uses the next number, so a late answer to an earlier call is told apart by its
    // first byte.
    static unsigned char ident = 0;
    const unsigned char my_ident = ++ident;
    // Never mapped; it only owns the selection and receives the reply property.
    Window own = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy, own, PropertyChangeMask);
    XSetSelectionOwner(dpy, selection, own, CurrentTime);

    // The command: SendWidgetTree (0), no body.
    const unsigned char request[6] = {my_ident, 0, 0, 0, 0, 0};
    std::vector<unsigned char> reply;
    bool lost = false, answered = false;
    // The test's own handler still sees each event during the exchange.
    const auto saved = on_event;
    on_event = [&](const XEvent& e) {
        if (saved)
            saved(e);
        if (e.type == SelectionRequest && e.xselectionrequest.selection == selection) {
            const XSelectionRequestEvent& q = e.xselectionrequest;
            XEvent n{};
            n.xselection.type = SelectionNotify;
            n.xselection.requestor = q.requestor;
            n.xselection.selection = q.selection;
            n.xselection.target = q.target;
            n.xselection.time = q.time;
            // None tells the requestor it was refused. It stays that way unless the command itself
            // was asked for and has been stored.
            n.xselection.property = None;
            if (q.target == command && q.property != None) {
                XChangeProperty(dpy, q.requestor, q.property, protocol, 8, PropModeReplace, request, 6);
                n.xselection.property = q.property;
            }
            XSendEvent(dpy, q.requestor, False, NoEventMask, &n);
            XFlush(dpy);
        } else if (e.type == SelectionClear && e.xselectionclear.selection == selection && !lost) {
            // The program owns the selection now: its answer is ready.
            lost = true;
            XConvertSelection(dpy, selection, client_value, property, own, CurrentTime);
            XFlush(dpy);
        } else if (e.type == SelectionNotify && e.xselection.requestor == own) {
            // A refused conversion carries no property. It still counts as answered, so the wait
            // ends at once with an empty reply.
            if (e.xselection.property != None) {
                Atom type = 0;
                int format = 0;
                unsigned long n = 0, after = 0;
                unsigned char* data = nullptr;
                // The length is in 32-bit units, so up to 4 MiB are read. True deletes the
                // property once it has been read completely.
                if (XGetWindowProperty(dpy, own, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n,
                                       &after, &data) == Success && data) {
                    reply.assign(data, data + n);
                    XFree(data);
                }
            }
            answered = true;
        }
    };
    XEvent msg{};
    msg.xclient.type = ClientMessage;
    msg.xclient.window = shell;
    msg.xclient.message_type = editres;
    msg.xclient.format = 32;
    msg.xclient.data.l[0] = CurrentTime;
    msg.xclient.data.l[1] = static_cast<long>(selection);
    msg.xclient.data.l[2] = my_ident;
    msg.xclient.data.l[3] = 5;   // the protocol's version
    XSendEvent(dpy, shell, False, NoEventMask, &msg);
    XFlush(dpy);
    wait_until([&] { return answered; }, seconds);
    // The temporary handler refers to locals of this call and must not stay installed after it.
    on_event = saved;
    XDestroyWindow(dpy, own);
    XSync(dpy, False);
    // The reply: ident, result (0 success), 32-bit length, then the tree.
    if (reply.size() < 6 || reply[0] != my_ident || reply[1] != 0)
        return {};
    const std::vector<unsigned char> body(reply.begin() + 6, reply.end());
    // The reply does not say how wide its ids are, so 4 bytes are tried first and 8 if that gives
    // no widgets.
    std::vector<editres_widget> tree = parse_tree(body, 4);
    if (tree.empty())
        tree = parse_tree(body, 8);
    return tree;
}

// Asks for the tree anew on each call and takes the first widget of that name that has a window,
// passing over unrealized ones and gadgets.
std::optional<Window> x11_test::editres_window(Window shell, const std::string& name)
{
    for (const editres_widget& w : editres_tree(shell))
        if (w.name == name && w.window)
            return w.window;
    return std::nullopt;
}

// Clicks the centre: a window at 100,100 of 200 by 150 is hit at 200,175. Another window covering
// that point would get the click instead.
void x11_test::click_window(Window w)
{
    const rectangle r = geometry(w);
    click(r.x + r.width / 2, r.y + r.height / 2);
}

} // namespace kelvo::x11
