/*
 * Shows the topics of a help volume as plain text in a popup window. HelpOpen checks the volume's
 * directory and allocates the handle the other calls work on. HelpDisplay reads a topic, strips
 * its markup with help_plain_text and fills the window, which it creates for the first topic and
 * reuses afterwards. The busy callback is turned on before the window is touched, and off either
 * at once when the window is already viewable or later from the event handler. HelpClose frees the
 * handle, which must not be used after that.
 */
#include "helpview.h"

#include "kelvo/paths.h"

#include <X11/Shell.h>
#include <Xm/Text.h>
#include <Xm/Xm.h>

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

struct help_volume {
    Widget toplevel;
    std::string dir;
    HelpBusyProc busy;
    HelpErrorProc error;
    // Both widgets stay null until the first topic is displayed.
    Widget shell = nullptr;
    Widget text = nullptr;
    // Set while a busy(1) still awaits its busy(0), so that a later MapNotify, as when an icon is
    // reopened, does not call busy again.
    bool waiting_for_map = false;
};

std::string help_plain_text(const std::string& html)
{
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&nbsp;", " "}};
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        if (html[i] == '<') {
            // A '<' without a closing '>' drops the rest of the page.
            const std::size_t end = html.find('>', i);
            if (end == std::string::npos)
                break;
            // Block tags end a line.
            std::string tag = html.substr(i + 1, end - i - 1);
            for (char& c : tag)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            static const char* const breaks[] = {"br", "/p", "/h1", "/h2", "/h3", "/li", "/div", "/title", "/tr"};
            // The three tests accept "br", "br clear=all" and "br/", but not a longer name that
            // merely begins with "br".
            for (const char* b : breaks)
                if (tag == b || tag.rfind(std::string(b) + " ", 0) == 0 || tag == std::string(b) + "/") {
                    // Adjacent end tags such as </li></div> give one line break, and the text does
                    // not open with one.
                    if (!out.empty() && out.back() != '\n')
                        out += '\n';
                    break;
                }
            i = end + 1;
            continue;
        }
        if (html[i] == '&') {
            bool done = false;
            for (auto [name, value] : entities)
                if (html.compare(i, std::strlen(name), name) == 0) {
                    out += value;
                    // Skipping the whole entity keeps its replacement from being scanned again:
                    // "&amp;lt;" comes out as "&lt;".
                    i += std::strlen(name);
                    done = true;
                    break;
                }
            if (done)
                continue;
        }
        out += html[i++];
    }
    return out;
}

namespace {

void mapped(Widget, XtPointer client, XEvent* ev, Boolean*)
{
    auto* h = static_cast<help_volume*>(client);
    if (ev->type == MapNotify && h->waiting_for_map) {
        h->waiting_for_map = false;
        if (h->busy)
            h->busy(0);
    }
}

} // namespace

int HelpOpen(HelpHandle* handle, Widget toplevel, const char* volume, HelpBusyProc busy, HelpErrorProc error)
{
    *handle = nullptr;
    if (!volume || !*volume || std::strchr(volume, '/'))
        return -1;
    std::string dir = std::string(kelvo::paths().help_dir) + "/" + volume;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    *handle = new help_volume{toplevel, dir, busy, error};
    return 0;
}

int HelpDisplay(HelpHandle h, int, int, const char* topic_file)
{
    if (!h || !topic_file || std::strchr(topic_file, '/')) {
        if (h && h->error)
            h->error("Help topic not found.");
        return 1;
    }
    std::ifstream f(h->dir + "/" + topic_file);
    if (!f) {
        if (h->error) {
            const std::string text = std::string("Help topic ") + topic_file + " not found.";
            h->error(text.c_str());
        }
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = help_plain_text(ss.str());
    std::string title = topic_file;
    // "intro.html" is titled "intro"; a file named just ".html" keeps its full name.
    if (title.size() > 5 && title.compare(title.size() - 5, 5, ".html") == 0)
        title.resize(title.size() - 5);

    // Busy goes on only after the topic has been read, so the error returns above owe no busy(0).
    if (h->busy)
        h->busy(1);
    if (!h->shell) {
        h->shell = XtVaCreatePopupShell("helpview", topLevelShellWidgetClass, h->toplevel, XmNwidth, 400,
                                        XmNheight, 300, nullptr);
        XtAddEventHandler(h->shell, StructureNotifyMask, False, mapped, h);
        Arg args[4];
        Cardinal n = 0;
        XtSetArg(args[n], XmNeditable, False); n++;
        XtSetArg(args[n], XmNeditMode, XmMULTI_LINE_EDIT); n++;
        XtSetArg(args[n], XmNwordWrap, True); n++;
        h->text = XmCreateScrolledText(h->shell, const_cast<char*>("helptext"), args, n);
        XtManageChild(h->text);
    }
    XtVaSetValues(h->shell, XmNtitle, title.c_str(), XmNiconName, title.c_str(), nullptr);
    XmTextSetString(h->text, const_cast<char*>(text.c_str()));
    XWindowAttributes a;
    // The shell has no window until it is realized, so that test must come before the attributes
    // are queried.
    const bool shown = XtIsRealized(h->shell) && XGetWindowAttributes(XtDisplay(h->shell), XtWindow(h->shell), &a)
                       && a.map_state == IsViewable;
    if (shown) {
        XRaiseWindow(XtDisplay(h->shell), XtWindow(h->shell));
        if (h->busy)
            h->busy(0);
    } else {
        // The flag must be set before the MapNotify is handled, or busy would stay on.
        h->waiting_for_map = true;
        XtPopup(h->shell, XtGrabNone);
    }
    return 0;
}

int HelpClose(HelpHandle h)
{
    if (!h)
        return -1;
    // The text widget is a descendant of the shell and is destroyed with it.
    if (h->shell)
        XtDestroyWidget(h->shell);
    delete h;
    return 0;
}
