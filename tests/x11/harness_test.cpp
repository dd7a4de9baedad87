// The X test harness itself: private servers, real input, captured programs.
#include <gtest/gtest.h>

#include "x11_harness.h"

#include <X11/Xutil.h>
#include <csignal>

namespace kelvo::x11 {
namespace {

TEST(x_server_test, each_server_gets_a_display_of_its_own)
{
    if (find_program("Xvfb").empty())
        GTEST_SKIP() << "Xvfb is not installed";
    // Both servers run at the same time, so the names can differ only if each one picked a number
    // of its own.
    x_server a, b;
    std::string why;
    ASSERT_TRUE(a.start(&why)) << why;
    ASSERT_TRUE(b.start(&why)) << why;
    EXPECT_NE(a.display_name(), b.display_name());
    for (x_server* s : {&a, &b}) {
        Display* d = XOpenDisplay(s->display_name().c_str());
        ASSERT_NE(d, nullptr) << s->display_name();
        EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), s->width());
        XCloseDisplay(d);
    }
    // Keep a copy of the pid, because stop() sets the stored one to -1.
    const pid_t pid = a.pid();
    a.stop();
    EXPECT_EQ(a.pid(), -1);
    // Signal 0 only probes. A zombie would still answer it, so a failure shows that stop() also
    // waited for the process.
    EXPECT_NE(kill(pid, 0), 0) << "the server was ended and reaped";
}

TEST(test_program_test, captures_output_and_status)
{
    test_program p({"/bin/sh", "-c", "echo \"$HARNESS_VALUE\"; echo err >&2; exit 4"},
                   {{"HARNESS_VALUE", "set"}});
    EXPECT_EQ(p.wait_exit(), 4);
    EXPECT_EQ(p.out(), "set\n");
    EXPECT_EQ(p.err(), "err\n");
}

class harness_input : public x11_test {};

TEST_F(harness_input, xtest_click_reaches_the_window_under_the_pointer)
{
    // Without a border or a window manager the window's inside starts at root 100,100, so the
    // click at root 150,130 must arrive as 50,30.
    const Window w = XCreateSimpleWindow(dpy, root, 100, 100, 200, 150, 0, 0, 0xffffff);
    XSelectInput(dpy, w, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    ASSERT_TRUE(wait_until([&] { return viewable(w); }));

    int pressed_at_x = -1, pressed_at_y = -1;
    bool released = false;
    // The handler runs inside wait_until, which hands it each event drained from dpy. It refers to
    // the locals above, so they must outlive the waiting.
    on_event = [&](const XEvent& ev) {
        if (ev.type == ButtonPress && ev.xbutton.window == w) {
            pressed_at_x = ev.xbutton.x;
            pressed_at_y = ev.xbutton.y;
            EXPECT_FALSE(ev.xbutton.send_event) << "a real event, not a sent one";
        }
        released = released || (ev.type == ButtonRelease && ev.xbutton.window == w);
    };
    click(150, 130);
    ASSERT_TRUE(wait_until([&] { return released; }));
    EXPECT_EQ(pressed_at_x, 50);
    EXPECT_EQ(pressed_at_y, 30);

    const rectangle g = geometry(w);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.width, 200);
    const image img = grab(g);
    ASSERT_EQ(img.width, 200);
    // The root grab starts at the window's corner, so 10,10 falls on its white background.
    EXPECT_EQ(img.at(10, 10), 0xffffffu);
    set_focus(w);
    EXPECT_EQ(focus(), w);
    XDestroyWindow(dpy, w);
}

} // namespace
} // namespace kelvo::x11
