// dos: the order of start-up.
#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/drives.h"
#include "launcher/launch.h"
#include "launcher/prepare.h"
#include "launcher/screen.h"
#include "launcher/seams.h"

#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/trace.h"
#include "bridge/tvcache.h"
#include "fileserver/dxs_names.h"
#include "fileserver/fileserver.h"
#include "host/privs.h"
#include "kelvo/config.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/winlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int dos_argc = 0;
char** dos_argv = nullptr;
char** dos_envp = nullptr;
int lock_test_mode = 0;
const char* varkelvo_dir = nullptr;
int varkelvo_len = 0;
const char* statickelvo_dir = nullptr;
int statickelvo_len = 0;
const char* dosconfig = nullptr;
const char* rlLogFile = nullptr;
long rlMaxLogSize = 52428800;
int rl_hash_size = 61;
// Both directories start as the root, the same fallback read_working_dir uses when the current
// directory cannot be read.
char working_dir[1024] = "/";
char start_dir[1024] = "/";
int foreground = 0;


namespace {

constexpr std::uint32_t default_log_mask = 0xffff;

// The maximum set keeps the device-open privileges and the session-node
// privilege; only the session-node privilege is in the working set.
void restrict_privileges()
{
    const host::priv maximum[] = {host::priv::dac_override, host::priv::dac_read_search,
                                  host::priv::session_node};
    const host::priv working[] = {host::priv::session_node};
    // The counts are written by hand and have to follow the two arrays above.
    host::priv_restrict(maximum, 3, working, 1);
}

bool first_word_is(const char* word)
{
    // Looks at the adjusted argument list, so after a lock-test word has been dropped it sees the
    // word that followed it.
    return dos_argc > 1 && std::strcmp(dos_argv[1], word) == 0;
}

void trace_arguments()
{
    DOS_TRACE("argc=%d\n", dos_argc);
    DOS_TRACE("argv=%lx *argv=%lx\n", reinterpret_cast<unsigned long>(dos_argv),
              reinterpret_cast<unsigned long>(dos_argv[0]));
    for (int i = 0; i < dos_argc; ++i)
        DOS_TRACE("argv[%d]=%s\n", i, dos_argv[i]);
}

void read_rlock_log_settings()
{
    rlLogFile = getKelvoEnv("KELVO_RLOCK_LOG");
    // The preset limit stays when the setting is absent. atol turns text that is no number into 0,
    // which then replaces the preset.
    if (const char* size = getKelvoEnv("KELVO_RLOCK_MAX_LOG_SIZE"))
        rlMaxLogSize = std::atol(size);
    rlSetDbgLogFile(rlLogFile, rlMaxLogSize);
    DOS_TRACE("rlLogFile %s, rlMaxLogSize %ld\n", rlLogFile ? rlLogFile : "NULL", rlMaxLogSize);
}

} // namespace

void read_file_server_settings()
{
    if (const char* h = getKelvoEnv("KELVO_MAP_HASH_LEN"))
        DOS_TRACE("Using hashlen=%d\n", set_unique_len(std::atoi(h)));
    const char* nc = getKelvoEnv("KELVO_NAMECACHE");
    // Only the exact word "off" switches the cache off, and below only "on" switches the other
    // setting on; any other value leaves the default.
    if (nc && std::strcmp(nc, "off") == 0)
        disable_namecache();
    const char* magic = getKelvoEnv("KELVO_SYS_MAGIC");
    if (magic && std::strcmp(magic, "on") == 0)
        sys_magic_on();
}

namespace {

void open_session_node()
{
    // A failure comes back as a negated errno, hence the sign change in the trace. A lock test
    // ends with status 200 and no message, so whoever runs it can read the result from the status.
    int fd = open_klv_device();
    if (fd >= 0)
        return;
    DOS_TRACE("open_klv_device: errno %d\n", -fd);
    if (lock_test_mode)
        cleanup_exit(200);
    printmsg("KELVO_NL", MSG_FATAL, stderr);
}

void read_working_dir()
{
    // getcwd fails when the directory is gone or its path does not fit in 1024 bytes; the root
    // then stands in. The copy into start_dir takes the whole array, so the two must keep the same
    // size.
    if (!getcwd(working_dir, sizeof working_dir))
        std::strcpy(working_dir, "/");
    std::memcpy(start_dir, working_dir, sizeof start_dir);
}

} // namespace

static std::string win_lock_path(const session_config* cfg)
{
    // Drives are indexed by letter from A as 0, so 2 is C:. If its location does not resolve, the
    // path stays empty and the message is printed with an empty path.
    const drive_record& c = cfg->drives[2];
    char* dir = nullptr;
    std::string path;
    if (cfg_resolve_path(c.location, &dir) == 0 && dir)
        path = std::string(dir) + "/" + win_lock_file_name;
    std::free(dir);
    return path;
}

void take_win_session_lock()
{
    // session_cfg is read without a null test, so the configuration has to be loaded before this
    // step.
    if (session_cfg->session == SESSION_DOS)
        return;
    int r = KelvoLockWinSession(session_cfg, lock_test_mode);
    if (logFile)
        std::fprintf(logFile, "KelvoLockWinSession ret %d\n", r);
    // The release hook is set only when this run really took the lock, so neither a test nor a
    // refused lock can lead to releasing a lock held by another session.
    if (r == WIN_LOCK_TAKEN && !lock_test_mode)
        bridge_session.unlock_win_session = [] { KelvoUnlockWinSession(session_cfg); };
    win_lock_outcome o = win_lock_result(r, lock_test_mode);
    // An exit status takes precedence over a message; the messages below are reached only with a
    // negative status.
    if (o.exit_status >= 0)
        cleanup_exit(o.exit_status);
    if (o.message && o.with_path)
        printmsg(o.message, MSG_FATAL, stderr, "%s", win_lock_path(session_cfg).c_str());
    else if (o.message)
        printmsg(o.message, MSG_FATAL, stderr);
}

const char* resolve_install_dir(const char* key, const char* fallback)
{
    const char* v = getKelvoEnv(key);
    // access checks with the real user id, so the elevated rights of a set-uid start do not make a
    // directory pass that the user could not read and search.
    if (!v || access(v, R_OK | X_OK) != 0)
        return fallback;
    return v;
}

void reopen_std_descriptors()
{
    struct stat st;
    // open returns the lowest free number, so going upwards puts each replacement exactly on the
    // closed descriptor. This has to happen before other files are opened, or one of them could
    // land on 0, 1 or 2 and receive the program's output.
    for (int fd = 0; fd <= 2; ++fd)
        if (fstat(fd, &st) != 0 && errno == EBADF)
            open(kelvo::paths().dev_null, O_RDWR);
}

int dos_main(int argc, char** argv, char** envp)
{
    restrict_privileges();
    reopen_std_descriptors();
    dos_argc = argc;
    dos_argv = argv;
    dos_envp = envp;
    // Taken before the lock-test word shifts the arguments; afterwards dos_argv[0] is that word
    // and no longer the program name.
    progName = argc > 0 && argv[0] ? argv[0] : "dos";

    switch (first_startup_word(dos_argc, dos_argv)) {
    case startup_word::codeset:
        setup_nls();
        std::printf("HOST_CODESET=%s\n", host_codeset_name());
        std::exit(0);
    case startup_word::lock_test:
        lock_test_mode = 2;
        // Dropping the word lets the later tests for "+EDM" and "+x", and the saved arguments, see
        // the rest as if it had come first.
        --dos_argc;
        ++dos_argv;
        break;
    case startup_word::version:
        write_host_uname();
        std::printf("version=unix\n");
        std::exit(0);
    case startup_word::none:
        break;
    }

    log_setup("DOS_LOG", "dos.log", default_log_mask, &logFile, &dbgEnable, rlock_log_switch, progName);
    // SIGPWR switches the log: its handler records the request, the switch
    // runs at the next safe point (log_poll, and every log_printf/printmsg).
    log_install_toggle_signal();
    trace_arguments();
    if (first_word_is("+EDM")) {
        fix_etc_default_kelvo();
        std::exit(0);
    }
    read_rlock_log_settings();
    varkelvo_dir = resolve_install_dir("VARKELVO", kelvo::paths().default_varkelvo);
    varkelvo_len = static_cast<int>(std::strlen(varkelvo_dir));
    statickelvo_dir = resolve_install_dir("STATICKELVO", kelvo::paths().default_statickelvo);
    statickelvo_len = static_cast<int>(std::strlen(statickelvo_dir));
    cfg_drop_privs = 1;
    if (first_word_is("+x"))
        use_X = 1;
    save_argv(dos_argv, dos_argc);
    // Execution profiling (KELVO_DO_PROFIL) is a development aid this host
    // build leaves out.
    dosconfig = std::getenv("DOSCONFIG");
    read_file_server_settings();
    register_file_server_drives();
    setup_nls();
    nlstable_init();
    init_xprnmsg(xprn_exit);

    open_session_node();
    set_file_limits();
    open_message_file();
    read_working_dir();
    foreground = is_foreground();
    DOS_TRACE("foreground = %x \n", foreground);
    setup_signals();
    // The bridge gets a pointer to the static array, not a copy, so the text stays valid for the
    // whole run.
    bridge_session.start_dir = start_dir;
    bridge_session.delete_tmp_config = delete_tmp_config;
    // The log keeps SIGPWR: the server's handler would only record it.
    log_install_toggle_signal();
    vm_child_pid = screen_prog_pid = kbd_prog_pid = 0;

    // Safe points: a log switch asked for during the stages before runs here.
    log_poll();
    prepare_session();
    read_boot_info_nls();
    prerun_checks();
    // Comes after prepare_session because it works on session_cfg, and before dosexec so that a
    // refused lock ends the run before anything is launched.
    take_win_session_lock();
    log_poll();
    fill_launch_inputs();
    // Returns only in the process that becomes the server.
    dosexec();
    start_server();
}

void server_start_steps()
{
    rlock_init();
    init_print_slots();
    init_tvcache(get_drive_root(get_personal_drive_num()), get_personal_drive_num());
    // The file server's callbacks are filled in before vf_init, so they are already in place when
    // it starts. They are lambdas without captures and read the current value at each call.
    vf_svc.drive_unixlocks = [] { return drive_unix_locks; };
    vf_svc.session_id = [] { return std::uint32_t(get_pid_cached()); };
    vf_svc.no_space_notice = noSpaceNotify;
    // Any nonzero result is reported as lack of memory.
    if (vf_init() != 0)
        printmsg("MEMORY_ERR", MSG_FATAL, stderr);
}

void start_server()
{
    server_start_steps();
    tovin_server();
}
