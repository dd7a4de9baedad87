/*
 * Starts the program: it prepares logging, labels and the toolkit, reads the command line, puts up
 * the first window this asks for and then runs the main loop. The toolkit has to be initialised
 * before the remaining words are read, since it takes its own options out of argv. The install
 * question is answered later from the loop, through the two answer functions and install_request.
 * program_path, taken from argv, also serves the usage text and restart_program.
 */
#include "sessconf.h"

#include "commands.h"
#include "config_list.h"
#include "fonts_help.h"
#include "labels.h"
#include "messages.h"

#include "kelvo/log.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"

#include <Xm/Xm.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char* program_path = "sessconf";
int is_root = 0;
XtAppContext app_context = nullptr;
Widget toplevel = nullptr;
int startup_fatal = 0;
int install_request = 0;

void exit_program(int status)
{
    help_close();
    std::exit(status);
}

// Replaces the running process, so it returns only when the exec fails. A null name starts the
// program without a word, which leads to the list.
void restart_program(const char* config_name)
{
    if (dbgEnable)
        log_printf("restart_program %s\n", config_name ? config_name : "");
    if (config_name)
        execlp(program_path, program_path, config_name, static_cast<char*>(nullptr));
    else
        execlp(program_path, program_path, static_cast<char*>(nullptr));
}

void answer_install_yes()
{
    if (install_request == 1)
        create_loadWinCDdialog(toplevel);
    else if (install_request == 2)
        startWindowsInstall(toplevel);
}

void answer_install_no() { exit_program(0); }

namespace {

// What the command line asks for.
enum class first_window { list, config, install_question, load_cd, windows_install, usage };

struct command_line {
    first_window what = first_window::list;
    std::string word;      // the configuration name or the "-a" value
};

command_line read_command_line(int argc, char** argv)
{
    command_line c;
    if (argc <= 1)
        return c;
    opterr = 0;
    optind = 1;
    // Called once, so only the first option counts: "-w name" opens the installation and ignores
    // the name. The plus stops at the first word that is no option, and the colon makes a missing
    // "-a" value end in usage.
    const int opt = getopt(argc, argv, "+:dwa:");
    switch (opt) {
    case -1:
        c.what = first_window::config;
        // A lone "--" moves optind to argc, past the last word, so argv[1] is taken instead.
        c.word = argv[optind < argc ? optind : 1];
        break;
    case 'a':
        c.what = first_window::install_question;
        c.word = optarg ? optarg : "";
        break;
    case 'd': c.what = first_window::load_cd; break;
    case 'w': c.what = first_window::windows_install; break;
    default: c.what = first_window::usage; break;
    }
    return c;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: %s [-a dos|win | -d | -w | configuration]\n", program_path);
    exit_program(1);
}

} // namespace

int sessconf_main(int argc, char** argv)
{
    program_path = argv[0];
    progName = argv[0];
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        printmsg("DISPLAY_NS", MSG_FATAL, stderr, "%s", program_path);
    use_X = 1;
    is_root = getuid() == 0;
    log_setup("SESSCONF_LOG", "sessconf.log", 0x1000, &logFile, &dbgEnable, nullptr, program_path);
    // Has to come before the toolkit is initialised, which is when the locale is set.
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    get_window_limits();
    set_common_labels();
    set_main_labels();
    set_admin_labels();
    // The toolkit takes "-d" for its own "-display" (options may be
    // abbreviated): the program's "-d" as first word is read before it.
    const bool load_cd_word = argc > 1 && std::strcmp(argv[1], "-d") == 0;
    if (load_cd_word) {
        // Also moves the null that ends argv. "-d -w" becomes "-w" with argc down from 3 to 2, and
        // load_cd_word later overrules what is read from the rest.
        for (int i = 1; i < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    toplevel = XtAppInitialize(&app_context, "kelvo", nullptr, 0, &argc, argv, nullptr, nullptr, 0);
    setFonts(toplevel);
    busy_token_init();
    help_open("sessconf", toplevel, help_table, 29);

    command_line c = read_command_line(argc, argv);
    if (load_cd_word)
        c.what = first_window::load_cd;
    switch (c.what) {
    case first_window::list:
        if (!create_config_list(toplevel))
            startup_fatal = 1;
        break;
    case first_window::config: {
        const std::string text = std::string(label(lb::GUI_PERSONAL_OPTION_STR)) + c.word;
        if (!create_maindialog(toplevel, text.c_str()))
            startup_fatal = 1;
        break;
    }
    case first_window::install_question: {
        const char* text;
        if (c.word == "dos") {
            // Remembered before the question is put, since answer_install_yes runs later and reads
            // it. 1 leads to the CD dialog and 2 to the Windows installation.
            install_request = 1;
            text = label(lb::GUI_WIN9X_NOT_LOADED);
        } else if (c.word == "win") {
            install_request = 2;
            text = label(lb::GUI_WIN9X_NOT_INSTALLED);
        } else {
            exit_program(1);
        }
        ask_question(toplevel, text, answer_install_yes, answer_install_no);
        break;
    }
    case first_window::load_cd: create_loadWinCDdialog(toplevel); break;
    case first_window::windows_install: startWindowsInstall(toplevel); break;
    case first_window::usage: usage();
    }
    XtAppMainLoop(app_context);
    return 0;
}
