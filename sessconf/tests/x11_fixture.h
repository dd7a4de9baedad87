// What every X test of the configuration program shares, whether it builds
// the dialogs in this process or runs the program: the error handler, typing
// through XTEST and waiting for a toolkit shell, and the stand-ins' records.
// Include gtest first.
#pragma once

#include "x11_harness.h"

#include <X11/extensions/Xfixes.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sessconf_test {

// Dialogs that are answered are destroyed, and a program may replace its
// windows: asking about a window that is gone is no fault.
inline int tolerate_gone_windows(Display*, XErrorEvent* e)
{
    if (e->error_code == BadWindow || e->error_code == BadDrawable)
        return 0;
    char text[128];
    XGetErrorText(e->display, e->error_code, text, sizeof text);
    ADD_FAILURE() << "X error " << text << " (request " << int(e->request_code) << ")";
    return 0;
}

// The lines a stand-in recorded for `program` in the record file, each split
// at its tabs, the program's name left out.
inline std::vector<std::vector<std::string>> standin_records(const std::string& record_file,
                                                             const std::string& program)
{
    std::vector<std::vector<std::string>> out;
    std::ifstream f(record_file);
    for (std::string line; std::getline(f, line);) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, '\t');)
            fields.push_back(field);
        if (!fields.empty() && fields[0] == program)
            out.emplace_back(fields.begin() + 1, fields.end());
    }
    return out;
}

// The cursor the server shows, as XFIXES reports it.
struct cursor_shape {
    unsigned long serial;
    unsigned short width, height, xhot, yhot;
};

class x11_fixture : public kelvo::x11::x11_test {
protected:
    using test_program = kelvo::x11::test_program;

    // Each character as its key.
    void type(const std::string& text)
    {
        for (char c : text) {
            const std::string ks = c == '/' ? "slash" : c == '.' ? "period" : c == '-' ? "minus"
                                 : c == ' ' ? "space" : std::string(1, c);
            press_key(ks.c_str());
        }
    }
    // The first viewable window `match` takes, waiting for it at most
    // `seconds`, or only until `p` (when given) has ended.
    std::optional<Window> wait_for(const std::function<bool(Window)>& match, test_program* p = nullptr,
                                   int seconds = 20)
    {
        std::optional<Window> w;
        wait_until([&] {
            w = find_viewable_if(match);
            return w.has_value() || (p && p->wait_exit(0) >= 0);
        }, seconds);
        return w;
    }
    std::optional<Window> wait_for(const std::function<bool(Window)>& match, test_program& p)
    {
        return wait_for(match, &p);
    }
    // A toolkit shell, by its class name.
    std::optional<Window> wait_for_class(const std::string& cls, test_program* p = nullptr, int seconds = 20)
    {
        return wait_for([&](Window x) { return wm_class_name(x) == cls; }, p, seconds);
    }
    std::optional<Window> wait_for_class(const std::string& cls, test_program& p)
    {
        return wait_for_class(cls, &p);
    }
    bool has_xfixes()
    {
        int ev = 0, er = 0;
        return XFixesQueryExtension(dpy, &ev, &er);
    }
    // Nothing when the server cannot tell.
    std::optional<cursor_shape> cursor_now()
    {
        XFixesCursorImage* c = XFixesGetCursorImage(dpy);
        if (!c)
            return std::nullopt;
        const cursor_shape out{c->cursor_serial, c->width, c->height, c->xhot, c->yhot};
        XFree(c);
        return out;
    }
    // Wait until the cursor is the one of `serial` again.
    bool wait_cursor(unsigned long serial)
    {
        return wait_until([&] {
            const std::optional<cursor_shape> now = cursor_now();
            return now && now->serial == serial;
        });
    }
    // As a window manager: the map requests of other clients wait for us;
    // the last one's window is put in `requested`.
    void redirect_maps(std::optional<Window>& requested)
    {
        on_event = [&requested](const XEvent& e) {
            if (e.type == MapRequest)
                requested = e.xmaprequest.window;
        };
        XSelectInput(dpy, root, SubstructureNotifyMask | SubstructureRedirectMask);
        XSync(dpy, False);
    }
    void end_map_redirect()
    {
        XSelectInput(dpy, root, SubstructureNotifyMask);
        on_event = nullptr;
    }
    // Give `shell` the focus and wait until the program has taken it in:
    // an editres answer comes after every event queued before it.
    void focus_and_settle(Window shell)
    {
        set_focus(shell);
        editres_tree(shell);
    }
};

} // namespace sessconf_test
