// The program's dialogs built from its library in this process: the toolkit
// on the test's private X server with the program's labels (no catalogue)
// and fonts, and the widget lookups and clicks the tests drive them with.
// Include gtest first.
#pragma once

#include "x11_fixture.h"

#include "capture_output.h"
#include "commands.h"
#include "fonts_help.h"
#include "formutil.h"
#include "labels.h"
#include "sessconf.h"

#include "kelvo/msgtext.h"

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <Xm/Xm.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace sessconf_test {

inline const char* no_catalogue(const char*, int* err)
{
    *err = -5;
    return nullptr;
}

// A message as its dialog shows it: a compound string keeps no line ends.
inline std::string one_line(std::string s)
{
    std::erase(s, '\n');
    return s;
}

// The text of a compound-string resource of `w`.
inline std::string xmstring_value(Widget w, const char* resource)
{
    XmString s = nullptr;
    XtVaGetValues(w, resource, &s, nullptr);
    char* t = xmstring_to_text(s);
    std::string out = t ? t : "";
    std::free(t);
    XmStringFree(s);
    return out;
}

class motif_test : public x11_fixture {
protected:
    using rectangle = kelvo::x11::rectangle;

    // The labels, the toolkit on the server's display and the application
    // shell `toplevel` as the program makes them. The caller sets `pump`.
    void start_toolkit()
    {
        XSetErrorHandler(tolerate_gone_windows);
        set_catalogue_lookup(no_catalogue);
        output_of(2, [] {
            set_common_labels();
            set_main_labels();
            set_admin_labels();
        });
        XtToolkitInitialize();
        app_context = XtCreateApplicationContext();
        int argc = 1;
        char name[] = "sessconf";
        char* argv[] = {name, nullptr};
        xt_dpy = XtOpenDisplay(app_context, display_name().c_str(), "sessconf", "kelvo", nullptr, 0, &argc, argv);
        ASSERT_NE(xt_dpy, nullptr);
        toplevel = XtAppCreateShell("sessconf", "kelvo", applicationShellWidgetClass, xt_dpy, nullptr, 0);
        setFonts(toplevel);
        busy_token_init();
    }
    void stop_toolkit()
    {
        pump = nullptr;
        pump_fd = -1;
        set_catalogue_lookup(nullptr);
    }

    // The widget's window (a gadget's is its parent's) and its rectangle on the root.
    rectangle where(Widget w)
    {
        Window win = XtIsWidget(w) ? XtWindow(w) : XtWindow(XtParent(w));
        Position x = 0, y = 0;
        Dimension width = 0, height = 0;
        XtVaGetValues(w, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
        const int gx = XtIsWidget(w) ? 0 : x, gy = XtIsWidget(w) ? 0 : y;
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(dpy, win, root, gx, gy, &rx, &ry, &child);
        return {rx, ry, width, height};
    }
    // Click the widget at (dx, dy) inside it, its middle by default.
    void click_widget(Widget w, int dx = -1, int dy = -1)
    {
        const rectangle r = where(w);
        click(r.x + (dx < 0 ? r.width / 2 : dx), r.y + (dy < 0 ? r.height / 2 : dy));
    }
    bool shown(Widget w) { return w && XtIsManaged(w) && XtIsRealized(w) && viewable(XtWindow(w)); }
    bool wait_shown(Widget w) { return wait_until([&] { return shown(w); }); }
    Widget named(const char* path) { return XtNameToWidget(toplevel, path); }
    // The message dialog's text.
    std::string message_text(Widget box) { return xmstring_value(box, XmNmessageString); }
    // The message dialog below toplevel once it shows, or nullptr.
    Widget shown_message()
    {
        Widget msg = nullptr;
        wait_until([&] {
            msg = named("*message");
            return msg && shown(msg);
        });
        return msg && shown(msg) ? msg : nullptr;
    }
    // The dialog in a viewable toolkit shell whose class `match` takes (the
    // shell's parent may be any shell), or nullptr.
    Widget dialog_in_shell(const std::function<bool(const std::string&)>& match)
    {
        auto w = find_viewable_if([&](Window x) { return match(wm_class_name(x)); });
        Widget shell = w ? XtWindowToWidget(xt_dpy, *w) : nullptr;
        WidgetList kids = nullptr;
        Cardinal n = 0;
        if (shell)
            XtVaGetValues(shell, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
        return n ? kids[0] : nullptr;
    }
    Widget wait_dialog_in_shell(const std::function<bool(const std::string&)>& match)
    {
        Widget d = nullptr;
        wait_until([&] { return (d = dialog_in_shell(match)) != nullptr; });
        return d;
    }

    Display* xt_dpy = nullptr;
};

} // namespace sessconf_test
