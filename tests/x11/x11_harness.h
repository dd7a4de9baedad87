// X test harness: a private Xvfb per test process, started with -displayfd
// and stopped by pid; input through the XTEST extension; what a window
// manager would do (the close message, the focus); and what is checked read
// back from the X server (properties, the window tree, the focus, pixels).
//
// Include gtest before this header: the X headers define None and Bool.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvo::x11 {

// Directory in the build tree for screenshots.
std::string artifact_dir();

// A program found on PATH, or an empty string.
std::string find_program(const std::string& name);

// One Xvfb server.
class x_server {
public:
    x_server() = default;
    x_server(int width, int height) : width_(width), height_(height) {}
    x_server(const x_server&) = delete;
    x_server& operator=(const x_server&) = delete;
    ~x_server() { stop(); }

    // Start Xvfb on a display it chooses itself (-displayfd); false with the
    // reason when it is missing or does not come up.
    bool start(std::string* reason);
    // End the server by its pid and reap it.
    void stop();
    const std::string& display_name() const { return display_; }
    pid_t pid() const { return pid_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_ = 1024, height_ = 768;
    pid_t pid_ = -1;
    std::string display_;
};

// The server of this test process, started on first use and stopped when
// the tests end; nullptr, with the reason, when there is none.
x_server* shared_server(std::string* reason);

// A program run by a test, with its standard output and error captured.
class test_program {
public:
    // Run argv[0] (a path) with the environment changed by `env`: a value
    // sets a variable, nullopt removes it. Fails the test when it cannot start.
    test_program(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env);
    test_program(const test_program&) = delete;
    test_program& operator=(const test_program&) = delete;
    ~test_program();     // ends it by pid when it still runs

    pid_t pid() const { return pid_; }
    // Wait for the exit: the exit status, -1 on time-out, 128+N for signal N.
    int wait_exit(int seconds = 20);
    bool exited() const { return exited_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void collect();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string out_, err_;
};

// 24-bit pixels read from the server, 0xRRGGBB.
struct image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    static bool dark(std::uint32_t p);
};

// Save an image as PNG (through ImageMagick's convert; as PPM without it).
// The path written, or an empty string.
std::string save_image(const image& img, const std::string& path_without_extension);

struct rectangle {
    int x = 0, y = 0, width = 0, height = 0;   // in root coordinates
};

// The _MOTIF_WM_HINTS property.
struct motif_wm_hints {
    unsigned long flags, functions, decorations;
    long input_mode;
    unsigned long status;
};

// One widget of a toolkit program, as its shell reports it through the
// editres protocol: its name, class and window (0 for a gadget or an
// unrealized widget), in tree order. An answer also shows that the program
// has handled every event queued for it before the question.
struct editres_widget {
    std::string name;
    std::string class_name;
    Window window = 0;
};

// Fixture: a connection to the test process's Xvfb, with a watch on the
// requests of every client that connects later (the RECORD extension), so
// that waiting for a window or a drawing wakes up on the program's own
// requests instead of sleeping. A failing test leaves a screenshot of the
// screen in the build tree.
class x11_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& display_name() const { return server_->display_name(); }
    x_server& server() { return *server_; }
    // Environment for programs shown on this server.
    std::map<std::string, std::optional<std::string>> display_env() const;

    // Re-check `done` whenever the server reports an event or another
    // client sends requests, for at most `seconds`.
    bool wait_until(const std::function<bool()>& done, int seconds = 20);

    // The window tree.
    std::vector<Window> children(Window w);       // bottom to top
    Window parent(Window w);
    std::optional<Window> find_viewable(const std::string& wm_name);
    std::optional<Window> find_viewable_if(const std::function<bool(Window)>& match);
    Window top_level(Window w);                 // the child of the root holding w
    Window wait_for_window(const std::string& wm_name, int seconds = 20);
    bool viewable(Window w);
    rectangle geometry(Window w);               // the window's outer rectangle on the root
    bool is_ancestor_or_self(Window ancestor, Window w);

    // Properties.
    std::string wm_name(Window w);
    std::string wm_class_name(Window w);        // res_name of WM_CLASS
    std::optional<motif_wm_hints> motif_hints(Window w);
    bool supports_protocol(Window w, const char* protocol);

    // What a window manager would do.
    void send_delete_window(Window w);
    void set_focus(Window w);
    Window focus();

    // Real input through XTEST.
    void click(int x, int y, unsigned button = 1);
    void press_key(const char* keysym_name);

    // The widget tree of the program owning `shell` (a toolkit shell's
    // window), asked through the editres protocol; empty when it does not answer.
    std::vector<editres_widget> editres_tree(Window shell, int seconds = 20);
    // The window of the widget named `name` under `shell`, or nullopt.
    std::optional<Window> editres_window(Window shell, const std::string& name);
    // Click the middle of a window.
    void click_window(Window w);

    // Pixels of a rectangle of the screen.
    image grab(const rectangle& r);
    image grab_screen();
    // Save a screenshot of `r` under the test's artifact directory.
    std::string save_screenshot(const rectangle& r, const std::string& name);
    // When the test has failed: a screenshot of the whole screen (once).
    void save_failure_screenshot();

    Display* dpy = nullptr;
    Window root = 0;
    // Called with every event of `dpy` that wait_until takes off the queue.
    std::function<void(const XEvent&)> on_event;
    // A connection of the test's own toolkit code (dialogs built in the
    // test process): wait_until also wakes on it and runs `pump`.
    int pump_fd = -1;
    std::function<void()> pump;

private:
    int drain();   // events handled
    static void record_callback(XPointer closure, XRecordInterceptData* data);
    x_server* server_ = nullptr;
    Display* record_dpy_ = nullptr;
    XRecordContext record_ctx_ = 0;
    bool failure_saved_ = false;
    unsigned long activity_ = 0;   // requests recorded so far
};

} // namespace kelvo::x11
