// The session's teardown and exit hooks, the child list and the composite
// startup files.
#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/trace.h"

#include "host/spawn.h"
#include "kelvo/klvcall.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool teardown_done = false;
std::vector<pid_t> child_list;
std::string composite_autoexec;
std::string composite_config_sys;

void stop_process(pid_t pid, bool cont)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (cont)
        kill(pid, SIGCONT);
}

void wait_for(pid_t pid)
{
    if (pid > 0) {
        int st;
        host::wait_child(pid, &st);
    }
}

} // namespace

void set_composite_names(const char* autoexec, const char* config_sys)
{
    composite_autoexec = autoexec ? autoexec : "";
    composite_config_sys = config_sys ? config_sys : "";
}

void kelvo_cleanup()
{
    if (!composite_autoexec.empty())
        unlink(composite_autoexec.c_str());
    if (!composite_config_sys.empty())
        unlink(composite_config_sys.c_str());
    composite_autoexec.clear();
    composite_config_sys.clear();
}

void add_child(pid_t pid) { child_list.push_back(pid); }
int child_count() { return static_cast<int>(child_list.size()); }

void bridge_about_to_exit(const char* reason)
{
    if (teardown_done) {
        DOS_TRACE("qr");
        return;
    }
    teardown_done = true;
    DOS_TRACE("about_to_exit(%s)\n", reason ? reason : "");
    alarm(0);
    set_signal(SIGALRM, SIG_HANDLER_DEFAULT);
    // later: the file server closes its entries once the server loop ran;
    // until then only the composite files are ours to remove.
    kelvo_cleanup();
    if (bridge_session.tty_exit_hook)
        bridge_session.tty_exit_hook();
    if (bridge_session.end_scr)
        bridge_session.end_scr();
    pid_t screen = screen_prog_pid, kbd = kbd_prog_pid, vm = vm_child_pid, audio = audio_prog_pid;
    screen_prog_pid = kbd_prog_pid = vm_child_pid = audio_prog_pid = 0;
    set_signal(SIGTERM, sig_handler_ignore());
    set_signal(SIGCHLD, SIG_HANDLER_DEFAULT);
    for (pid_t child : child_list)
        stop_process(child, true);
    stop_process(screen, true);
    stop_process(kbd, true);
    stop_process(vm, false);
    stop_process(audio, true);
    for (pid_t p : {screen, kbd, vm, audio})
        wait_for(p);
    if (bridge_session.cleanup_memimg)
        bridge_session.cleanup_memimg();
    // later: delete_tmp_config.
    if (bridge_session.restore_tty)
        bridge_session.restore_tty();
}

void touch_exit_note(const char* dosconfig)
{
    static const char key[] = "EXIT_NOTE:";
    const char* p = dosconfig ? std::strstr(dosconfig, key) : nullptr;
    if (!p)
        return;
    p += sizeof key - 1;
    std::string name(p, std::strcspn(p, ":"));
    if (name.size() > 98)
        name.resize(98);
    if (name.empty())
        return;
    // A user-chosen path: never through a symbolic link, private mode.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

void bridge_tovin_done()
{
    DOS_TRACE("tovin_done\n");
    // later: the screen semaphore and, once the server loop ran, the file
    // server's last closes and the record-lock purge.
    touch_exit_note(std::getenv("DOSCONFIG"));
    // later: the release of the Windows-session lock.
}

void xprn_exit()
{
    // later: the X display node is closed here as well.
    int fd = klv_device_fd();
    if (fd >= 0)
        close(fd);
}

void end_session(int number)
{
    bridge_about_to_exit("end_session");
    bridge_tovin_done();
    std::exit(number);
}
