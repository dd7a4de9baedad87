/*
 * Chooses the session's display type and checks that DOS, and Windows when asked for, is
 * installed. select_screen first derives an X mode letter from the options and environment, then
 * combines it with the console's type in screen_type. prerun_checks looks for installations in
 * progress before it looks for installed files. When something is missing, sessconf may take over
 * the process; if it does not, control comes back and a fatal message is printed.
 */
#include "launcher/screen.h"

#include "bridge/trace.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "launcher/drives.h"
#include "launcher/launch.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher/vt_switch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

char screen_type = 'n';
char xwinscreen_running = 0;

void select_screen()
{
    xwinscreen_running = xkelvo_mode();
    DOS_TRACE("xwinscreen_running=%d\n", xwinscreen_running);
    set_screen_type(xwinscreen_running);
}

char xkelvo_mode()
{
    if (option('x')->state == '-')
        return 0;
    if (const char* x = std::getenv("XKELVO")) {
        DOS_TRACE("xkelvo=%s\n", x);
        // strchr also finds the terminating NUL, so an empty XKELVO needs the second test to fall
        // back to 'v'. "color" gives 'c', "1" gives 'v'.
        return std::strchr("chmv", x[0]) && x[0] ? x[0] : 'v';
    }
    return use_X || screen_override == 'x' ? 'v' : 0;
}

void set_screen_type(char xmode)
{
    // A type already chosen is kept; only 'n' lets the automatic choice run.
    if (screen_type != 'n') {
        DOS_TRACE("screen='%c'\n", screen_type);
        return;
    }
    if (no_display) {
        screen_type = 'm';
        DOS_TRACE("default behaved screen='m'\n");
        return;
    }
    screen_type = console_disptype();
    DOS_TRACE("real screen='%c'\n", screen_type);
    // The X letter replaces only 't'; on a real console the detected type stands even when an X
    // mode was found.
    if (screen_type == 't' && xmode) {
        screen_type = xmode;
        DOS_TRACE("screen='%c'\n", screen_type);
    }
}

void prerun_checks()
{
    check_install_markers();
    // Option l with '-' skips this check as well as the marker checks.
    if (option('l')->state != '-')
        check_dos_installed();
    if (use_win == 2)
        check_win_installed();
}

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// sessconf takes this process's place (same pid) once every privilege is
// given up for good; when it cannot be executed the caller goes on.
void exec_sessconf(const char* kind)
{
    // This session ends here: a temporary configuration it kept goes now.
    delete_tmp_config();
    // Must come after the temporary configuration is deleted, since the privileges cannot be taken
    // back.
    release_privs(1);
    const char* path = kelvo::paths().sessconf;
    execl(path, "sessconf", "-a", kind, static_cast<char*>(nullptr));
    DOS_TRACE("exec %s failed errno=%d\n", path, errno);
}

// A file of the CD installation's set: digits, then ms7cd.set, ms70cd.set or
// ms71cd.set.
bool is_cd_set(const char* name)
{
    if (!std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    // The leading digits may be of any number: "12ms70cd.set" is accepted, "ms70cd.set" is not.
    while (std::isdigit(static_cast<unsigned char>(*name)))
        ++name;
    return !std::strcmp(name, "ms7cd.set") || !std::strcmp(name, "ms70cd.set") || !std::strcmp(name, "ms71cd.set");
}

} // namespace

// Any value of KELVO_FORCEOKTORUN, even an empty one, skips the markers. A second marker file only
// selects which message is shown.
void check_install_markers()
{
    // The markers are looked for whatever the length of the directory's name.
    if (option('l')->state == '-' || std::getenv("KELVO_FORCEOKTORUN"))
        return;
    std::string var = getVARKELVO();
    if (exists(var + "/doing_dosinst"))
        printmsg(exists(var + "/auto_dosinst") ? "DOS_INST_AUTO" : "DOS_INST_WAIT", MSG_FATAL, stderr);
    if (exists(var + "/doing_imagebuild"))
        printmsg(exists(var + "/auto_imagebuild") ? "DOS_IMAGEBUILD_AUTO" : "DOS_IMAGEBUILD_WAIT", MSG_FATAL, stderr);
}

void check_dos_installed()
{
    struct stat st;
    const char* command_com = get_sdos_command_com();
    if (command_com && stat(command_com, &st) == 0)
        return;
    run_first_user_dosinst();
    printmsg("NO_DOS", MSG_FATAL, stderr);
}

void run_first_user_dosinst()
{
    if (!use_X)
        return;
    // Root goes straight to sessconf. Other users get there only when the setting is "on" and the
    // dosi directory holds no CD set; a directory that cannot be opened counts as holding none.
    // Each early return leads back to the NO_DOS message.
    if (getuid() != 0) {
        const char* first = getKelvoEnv("KELVO_FIRST_USER_DOSINST");
        if (!first || std::strcmp(first, "on") != 0)
            return;
        std::string dosi = std::string(getVARKELVO()) + "/dosi";
        if (DIR* d = opendir(dosi.c_str())) {
            bool known = false;
            while (dirent* e = readdir(d)) {
                std::size_t n = std::strlen(e->d_name);
                if (n > 4 && !std::strcmp(e->d_name + n - 4, ".set") && is_cd_set(e->d_name)) {
                    known = true;
                    break;
                }
            }
            closedir(d);
            if (known)
                return;
        }
    }
    exec_sessconf("dos");
}

void check_win_installed()
{
    if (getuid() == 0)
        printmsg("NO_ROOT_WIN", MSG_FATAL, stderr);
    const char* dir = get_windows_dir();
    std::string layout = std::string(dir ? dir : "") + "/inf/layout.inf";
    struct stat st;
    bool installed = false;
    // An empty directory must not reach stat, or the path would be /inf/layout.inf at the host's
    // root. The file must also be a regular one.
    if (dir && *dir && stat(layout.c_str(), &st) == 0) {
        DOS_TRACE("stat %s mode=%o\n", layout.c_str(), static_cast<unsigned>(st.st_mode));
        installed = S_ISREG(st.st_mode);
    } else {
        DOS_TRACE("stat %s errno=%d\n", layout.c_str(), errno);
    }
    if (installed)
        return;
    run_sessconf_win();
    printmsg("NO_WIN", MSG_FATAL, stderr);
}

void run_sessconf_win()
{
    if (use_X)
        exec_sessconf("win");
}
