// alertbox: shows one message in an X message box and exits with the -x
// value when the box is closed or its time-out expires.
#include "box.h"
#include "options.h"
#include "titles.h"

#include "kelvo/program.h"

#include <X11/Shell.h>
#include <X11/Xresource.h>
#include <cstdio>
#include <cstdlib>

const char* progName = "alertbox";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

void about_to_exit(const char*) {}
void tovin_done() {}

namespace {

// The toolkit's own command-line options. When the display cannot be opened
// the toolkit leaves them on the command line, so they are taken off here
// as a successful start would have done.
void strip_toolkit_options(int* argc, char** argv)
{
    static XrmOptionDescRec toolkit_options[] = {
        {const_cast<char*>("+rv"), const_cast<char*>("*reverseVideo"), XrmoptionNoArg, const_cast<char*>("off")},
        {const_cast<char*>("+synchronous"), const_cast<char*>("*synchronous"), XrmoptionNoArg, const_cast<char*>("off")},
        {const_cast<char*>("-background"), const_cast<char*>("*background"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-bd"), const_cast<char*>("*borderColor"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-bg"), const_cast<char*>("*background"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-bordercolor"), const_cast<char*>("*borderColor"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-borderwidth"), const_cast<char*>(".borderWidth"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-bw"), const_cast<char*>(".borderWidth"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-display"), const_cast<char*>(".display"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-fg"), const_cast<char*>("*foreground"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-fn"), const_cast<char*>("*font"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-font"), const_cast<char*>("*font"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-foreground"), const_cast<char*>("*foreground"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-geometry"), const_cast<char*>(".geometry"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-iconic"), const_cast<char*>(".iconic"), XrmoptionNoArg, const_cast<char*>("on")},
        {const_cast<char*>("-name"), const_cast<char*>(".name"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-reverse"), const_cast<char*>("*reverseVideo"), XrmoptionNoArg, const_cast<char*>("on")},
        {const_cast<char*>("-rv"), const_cast<char*>("*reverseVideo"), XrmoptionNoArg, const_cast<char*>("on")},
        {const_cast<char*>("-selectionTimeout"), const_cast<char*>(".selectionTimeout"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-synchronous"), const_cast<char*>("*synchronous"), XrmoptionNoArg, const_cast<char*>("on")},
        {const_cast<char*>("-title"), const_cast<char*>(".title"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-xnllanguage"), const_cast<char*>(".xnlLanguage"), XrmoptionSepArg, nullptr},
        {const_cast<char*>("-xrm"), nullptr, XrmoptionResArg, nullptr},
        {const_cast<char*>("-xtsessionID"), const_cast<char*>(".sessionID"), XrmoptionSepArg, nullptr},
    };
    XrmInitialize();
    XrmDatabase db = nullptr;
    XrmParseCommand(&db, toolkit_options, XtNumber(toolkit_options), "alertbox", argc, argv);
    if (db)
        XrmDestroyDatabase(db);
}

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
    if (!dpy)
        strip_toolkit_options(&argc, argv);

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
