// alertbox: shows one message in an X message box and exits with the -x
// value when the box is closed or its time-out expires.
#include "box.h"
#include "options.h"
#include "titles.h"

#include "kelvo/program.h"

#include <X11/Shell.h>
#include <cstdio>
#include <cstdlib>

const char* progName = "alertbox";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

void about_to_exit(const char*) {}
void tovin_done() {}

namespace {

// Without a display the message must not be lost: a fatal message of the
// calling program arrives here, and its status is our -x value.
[[noreturn]] void show_without_display(const alertbox_options& opts)
{
    std::fputs(opts.msgStr.c_str(), stderr);
    if (opts.msgStr.empty() || opts.msgStr.back() != '\n')
        std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(opts.exitVal);
}

} // namespace

int main(int argc, char** argv)
{
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    XtToolkitInitialize();
    XtAppContext app = XtCreateApplicationContext();
    // The display is opened here rather than by the toolkit's own start-up,
    // whose failure would end the program without the message. The toolkit
    // still takes its own options (-display ...) off the command line.
    Display* dpy = XtOpenDisplay(app, nullptr, nullptr, "xmmsg", nullptr, 0, &argc, argv);

    const alertbox_options opts = parse_options(argc, argv, stderr);
    if (opts.debug) {
        print_debug(opts, stdout);
        std::fflush(stdout);
    }
    if (!dpy)
        show_without_display(opts);

    char title[32];
    set_titles(opts, title);
    Widget top = XtVaAppCreateShell(nullptr, "xmmsg", applicationShellWidgetClass, dpy, nullptr);
    create_message_box(top, opts, title);
    XtAppMainLoop(app);
    return opts.exitVal;
}
