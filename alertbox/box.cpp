/*
 * Turns parsed options into a Motif message box and ends the process when that box is finished.
 * create_message_box first stores the exit status in a file-level variable, which the OK,
 * window-close and time-out callbacks all pass to std::exit. It then builds the shell unmapped,
 * fills and measures the box, centres the shell and maps it. For a modal box a timer keeps raising
 * the window and re-arms itself on each run. Nothing fires until the caller enters the Xt event
 * loop.
 */
#include "box.h"

#include "text.h"

#include <Xm/DialogS.h>
#include <Xm/MessageB.h>
#include <Xm/MwmUtil.h>
#include <Xm/Protocols.h>
#include <cstdlib>
#include <cstring>

namespace {

// The message label's fonts: helvetica 14 point, with a 16 pixel
// character-cell font for what helvetica lacks.
const char* const message_fontlist =
    "-*-helvetica-medium-r-normal--*-140-*-*-*-*-*,-*-*-medium-r-normal--16-*-*-*-c-*:";

constexpr unsigned long raise_interval_ms = 1000;

int exit_value = 0;

void exit_callback(Widget, XtPointer, XtPointer) { std::exit(exit_value); }

void timeout_callback(XtPointer, XtIntervalId*) { std::exit(exit_value); }

// System-modal: keep the box on top and in possession of the focus.
void raise_callback(XtPointer client, XtIntervalId*)
{
    Widget shell = static_cast<Widget>(client);
    Display* dpy = XtDisplay(shell);
    Window win = XtWindow(shell);
    XRaiseWindow(dpy, win);
    // The focus can only go to a viewable window; asking for it while the
    // box is unmapped (iconified) would end the program with an X error.
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, win, &attrs) && attrs.map_state == IsViewable)
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    // An Xt time-out fires once, so the callback registers itself again; without this the box
    // would be raised a single time.
    XtAppAddTimeOut(XtWidgetToApplicationContext(shell), raise_interval_ms, raise_callback, client);
}

unsigned char dialog_type(message_type t)
{
    switch (t) {
    case message_type::warning: return XmDIALOG_WARNING;
    case message_type::error: return XmDIALOG_ERROR;
    case message_type::information: break;
    }
    return XmDIALOG_INFORMATION;
}

} // namespace

XmString buildStr(const char* text, bool wrapLines, FILE* debug)
{
    XmString result = nullptr;
    for (const text_segment& seg : message_segments(text, wrapLines, debug)) {
        XmString line = XmStringCreateLocalized(const_cast<char*>(seg.text.c_str()));
        // XmStringConcatAndFree consumes both of its arguments, so neither the old result nor the
        // line is freed here.
        result = result ? XmStringConcatAndFree(result, line) : line;
        if (seg.separator)
            result = XmStringConcatAndFree(result, XmStringSeparatorCreate());
    }
    // A text without segments still gives a real compound string, so the caller can free the
    // result without a null check.
    return result ? result : XmStringCreateLocalized(const_cast<char*>(""));
}

XmFontList string_to_fontlist(Widget w, const char* name)
{
    XrmValue from, to;
    XmFontList list = nullptr;
    from.addr = const_cast<char*>(name);
    // The size counts the terminating NUL, which is part of an Xt string value.
    from.size = static_cast<unsigned>(std::strlen(name) + 1);
    to.addr = reinterpret_cast<XPointer>(&list);
    to.size = sizeof list;
    if (!XtConvertAndStore(w, XmRString, &from, XmRFontList, &to))
        return nullptr;
    return list;
}

Widget create_message_box(Widget parent, const alertbox_options& opts, const char* title)
{
    exit_value = opts.exitVal;
    XmString message = buildStr(opts.msgStr.c_str(), opts.wrapLines, opts.debug ? stdout : nullptr);

    Arg args[8];
    int n = 0;
    XtSetArg(args[n], XmNtitle, title); n++;
    XtSetArg(args[n], XmNiconName, title); n++;
    XtSetArg(args[n], XmNmwmDecorations, MWM_DECOR_BORDER | MWM_DECOR_TITLE); n++;
    // Managing the box would otherwise show the shell at once, before its size is known and its
    // position set.
    XtSetArg(args[n], XmNmappedWhenManaged, False); n++;
    Widget shell = XmCreateDialogShell(parent, const_cast<char*>("msgBoxShell"), args, n);

    n = 0;
    XtSetArg(args[n], XmNdialogType, dialog_type(opts.msgtype)); n++;
    XtSetArg(args[n], XmNmessageString, message); n++;
    XtSetArg(args[n], XmNdialogStyle, opts.modal ? XmDIALOG_SYSTEM_MODAL : XmDIALOG_MODELESS); n++;
    Widget box = XmCreateMessageBox(shell, const_cast<char*>("msgBox"), args, n);
    // The message box keeps its own copy of the compound string, so this one is released here.
    XmStringFree(message);

    XtAddCallback(box, XmNokCallback, exit_callback, nullptr);
    Atom protocols = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_PROTOCOLS"), False);
    Atom delete_window = XmInternAtom(XtDisplay(shell), const_cast<char*>("WM_DELETE_WINDOW"), False);
    // Closing from the window manager takes the same path as OK and gives the same exit status.
    XmAddProtocolCallback(shell, protocols, delete_window, exit_callback, nullptr);

    if (XmFontList fonts = string_to_fontlist(box, message_fontlist))
        XtVaSetValues(XmMessageBoxGetChild(box, XmDIALOG_MESSAGE_LABEL), XmNfontList, fonts, nullptr);
    XtUnmanageChild(XmMessageBoxGetChild(box, XmDIALOG_HELP_BUTTON));
    XtUnmanageChild(XmMessageBoxGetChild(box, XmDIALOG_CANCEL_BUTTON));

    XtManageChild(box);
    // The size is known only after the box is managed. A 300 pixel wide box on a 1024 pixel screen
    // gets x = (1024 - 300) / 2 = 362.
    Dimension width = 0, height = 0;
    XtVaGetValues(box, XmNwidth, &width, XmNheight, &height, nullptr);
    Screen* screen = XtScreen(shell);
    XtVaSetValues(shell, XmNx, static_cast<Position>((WidthOfScreen(screen) - width) / 2),
                  XmNy, static_cast<Position>((HeightOfScreen(screen) - height) / 2), nullptr);
    XtMapWidget(shell);
    XSync(XtDisplay(shell), False);

    XtAppContext app = XtWidgetToApplicationContext(shell);
    // The shell has its window by now, which raise_callback relies on. The first raise comes one
    // interval after mapping.
    if (opts.modal)
        XtAppAddTimeOut(app, raise_interval_ms, raise_callback, shell);
    // Seconds become milliseconds, so 5 arms a 5000 ms timer; zero and negative values arm none.
    if (opts.timeoutVal >= 1)
        XtAppAddTimeOut(app, static_cast<unsigned long>(opts.timeoutVal) * 1000UL, timeout_callback, nullptr);
    return box;
}
