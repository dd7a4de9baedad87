// The session launch: the driver's server and VM process, the memory image
// and its images, the fork, and the server's side until the VM is ready.
#include "launcher/screen.h"
#include "launcher/launch.h"

#include "launcher/devstr.h"

#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "bridge/init_data.h"
#include "bridge/trace.h"
#include "bridge/tty_save.h"
#include "fileserver/dxs_names.h"
#include "kelvo/config.h"
#include "kelvo/klvcall.h"
#include "kelvo/log.h"
#include "kelvo/nlstable.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/drives.h"
#include "launcher/images.h"
#include "launcher/launch_seams.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher/seams.h"
#include "launcher/startup_files.h"
#include "launcher/terminal.h"
#include "launcher/vt_switch.h"
#include "launcher/vminitdev.h"
#include "launcher/helpers.h"
#include "kelvo/signals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Starts a session and splits it into two processes. dosexec makes this process the VM's server,
// builds guest memory, loads the images and forks. The child becomes the VM process in
// dosexec_child and ends in start_vm; the parent goes through connect_bridge and start_parent,
// which attaches screen, keyboard and mouse. The two meet at SYNC_VM_INIT, which the parent waits
// for. The image tables, boot registers and paths reach the child by inheritance, so they must be
// complete before the fork. fill_launch_inputs has to fill launch_in() ahead of all this.
int vm_task_id = -1;
char screen_override = 'n';
char kbd_override = 'n';
// Segment in the high half, offset in the low half, as start_vm is given them.
std::uint32_t boot_ss_sp = 0, boot_cs_ip = 0;
std::uint16_t imgtype = 0;
memimg_layout session_layout{};
char dos_image_path[1024];

namespace {

std::string em_path, xwin_path, crt_path, keyrelay_path;
// Null unless dosexec found DOS_BOOTVDISK set for a VGA session with a DOS image.
const char* bootvdisk = nullptr;
pid_t forked_vm_pid = 0;
// The mouse descriptor the session's screen was started with (-1 none).
int session_mouse_fd = -1;

bool setting_is(const char* key, const char* value)
{
    const char* v = getKelvoEnv(key);
    return v && std::strcmp(v, value) == 0;
}

// Final only after dosexec has settled opt_l, since a boot disk turns it into "-".
bool no_dos_image() { return launch_in().opt_l == "-"; }

// The drive services of the session preparation, as the server loop calls them.
int bridge_get_drives(int driver_class, int n, std::uint8_t* buffer)
{
    return get_BXP_drives(static_cast<std::uint16_t>(driver_class), n, buffer);
}
void bridge_drivenum_set(int drive) { drivenum_set(drive); }
void bridge_cleanup_memimg() { cleanup_memimg(&session_layout); }

// The console's VT and the X display program, as the signal dispatch calls them.
// They report an errno value (100: no console VT); the dispatch reads errno.
int vt_result(int r)
{
    if (r == 0 || r == 100)
        return 0;
    errno = r;
    return -1;
}
int bridge_vt_save() { return vt_result(vt_save(SIGUSR1)); }
int bridge_vt_restore() { return vt_result(vt_restore(vm_task_id, session_mouse_fd)); }

// What the server loop takes from the launch: the session's mode, the
// memory image (the guest view over its DOS part, the descriptor for the
// socket relay, its cleanup at teardown) and the drive services.
void connect_bridge()
{
    bridge_session.foreground = foreground;
    bridge_session.no_display = launch_in().no_display;
    bridge_session.memimg_fd = static_cast<int>(session_layout.image_fd);
    bridge_session.memimg_size = session_layout.memimg_size;
    bridge_session.cleanup_memimg = bridge_cleanup_memimg;
    bridge_session.tty_exit_hook = tty_exit_hook;
    bridge_session.restore_tty = restore_tty;
    bridge_session.end_scr = end_scr;
    bridge_session.vt_save = bridge_vt_save;
    bridge_session.vt_restore = bridge_vt_restore;
    bridge_session.vt_setled = vt_setled;
    bridge_session.set_pc_charset = set_pc_charset;
    bridge_session.xwinscreen_scrn_sw_done = xwinscreen_scrn_sw_done;
    bridge_session.xwinscreen_close_dsp_vpi = xwinscreen_close_dsp_vpi;
    bridge_session.win_flag = use_win;
    bridge_session.xwin_in_use = xwinscreen_running != 0;
    bridge_session.config_deleted = std::strncmp(config_word ? config_word : "", ".tmp", 4) == 0;
    const memimg_view& g = guest_memory();
    guest_mem.attach(g.base(), g.size());
    connect_server_services(launch_in().sbuf.c_str());
    bxp_retry_hook = serve_signals;
}

} // namespace

void connect_server_services(const char* attach_list)
{
    bridge_drives.get_BXP_drives = bridge_get_drives;
    bridge_drives.drivenum_set = bridge_drivenum_set;
    dosfs_set_attach_list(attach_list);
    dosfs_hooks.hd0disk_img = get_hd0disk_img;
    dosfs_hooks.unix_letters = get_unix_drive_letters;
    dosfs_hooks.vpart_letters = get_vpart_drive_letters;
    dosfs_hooks.cdrom_letters = get_cdrom_drive_letters;

    // Reset first, so that a repeated call keeps nothing from the one before, such as ae_batfile,
    // which is set only under a condition.
    init_data_inputs& in = init_inputs;
    in = init_data_inputs{};
    in.personal_drive = get_personal_drive_num();
    const char sdos = get_sdos_drive_letter();
    // Letters of either case become numbers from 1: 'C' and 'c' both give 3. 0 means no shared
    // drive.
    in.shared_drive = sdos ? (sdos | 0x20) - 'a' + 1 : 0;
    in.initial_drive = get_initial_drive();
    in.boot_drive = init_boot_drive;
    for (int i = 0; i < 3; ++i)
        in.inside_drives[i] = get_nth_dxsdrive_num(i + 1);
    in.spcl_msg_state = no_command_mode;
    in.composite_autoexec = option('p')->state != '-';
    if (*get_composite_bat_path())
        in.ae_batfile = get_ae_batfile();
    in.devload_path = get_devload_path();
    int len = 0;
    const char* line = get_init_config_line(&len);
    // The line, the environment and the command tail come with explicit lengths, so zero bytes
    // inside them are kept.
    in.config_line.assign(line, static_cast<std::size_t>(len));
    in.environment.assign(dos_env, static_cast<std::size_t>(dos_env_len));
    in.shell = comspec ? comspec : "";
    in.command_tail.assign(reinterpret_cast<const char*>(cmd_tail), static_cast<std::size_t>(cmd_tail_size));
    if (session_cfg) {
        const char* lpt[3] = {session_cfg->lpt1, session_cfg->lpt2, session_cfg->lpt3};
        for (int i = 0; i < 3; ++i)
            in.printer_tokens[i] = lpt[i] ? lpt[i] : "";
    }
    in.static_dir = statickelvo_dir ? statickelvo_dir : "";
    in.drive_cwd = get_drive_cwd;
    in.drive_root = get_drive_root;
    in.current_drive = get_current_drive;
}

namespace {

void read_overrides()
{
    // With both screen settings on, the later test wins and leaves 'x'.
    if (setting_is("KELVO_FORCE_CRT", "on"))
        screen_override = 'c';
    if (setting_is("KELVO_FORCE_XWINSCREEN", "on"))
        screen_override = 'x';
    if (setting_is("KELVO_FORCE_KEYRELAY", "on"))
        kbd_override = 't';
}

// An X session started in the foreground leaves the shell: the parent
// exits 0 and the child goes on as the session's server.
void auto_background(char xmode)
{
    // dosexec calls this before becomedos, so it is the surviving child that becomes the VM's
    // server.
    if (!xmode || launch_in().no_display || foreground != 1)
        return;
    // An unset variable means yes; only a value other than on or yes keeps the session in the
    // foreground.
    const char* v = getKelvoEnv("KELVO_AUTOBACKGROUND");
    if (v && std::strcmp(v, "on") != 0 && std::strcmp(v, "yes") != 0)
        return;
    // Flushed so that text still in the buffers is not written by both processes after the fork.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid > 0)
        _exit(0);
    become_background_server();
}

// 0 means that the image type is not checked, as for screen 't'.
std::uint16_t required_imgtype(char screen)
{
    switch (screen) {
    case 'm':
    case 'h': return IMGTYPE_MONO;
    case 'c': return IMGTYPE_CGA;
    case 'v': return IMGTYPE_VGA;
    default: return 0;
    }
}

void init_guest_flags()
{
    const memimg_view& g = guest_memory();
    g.put<std::uint16_t>(VMF_FLAGS, 0);
    if (bootvdisk) {
        DOS_TRACE("init_boot_dev(%s)\n", bootvdisk);
        init_boot_dev(bootvdisk);
    }
    g.put<std::uint8_t>(VMF_SHARED_DRIVE, static_cast<std::uint8_t>(launch_in().shared_drive));
}

void ignore_all_but_term_and_segv()
{
    // SIGKILL and SIGSTOP lie in this range, but those calls just fail. SIGTERM gets its default
    // action back because PR_SET_PDEATHSIG uses it to end the VM process when the server dies;
    // ignored, it would leave the VM running.
    for (int sig = 1; sig <= 34; ++sig)
        signal(sig, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
}

// The terminal check runs with the first 60 bytes of guest memory zeroed;
// they are put back afterwards.
void check_terminal()
{
    const memimg_view& g = guest_memory();
    std::uint8_t saved[60] = {};
    g.read(0, saved, sizeof saved);
    g.fill(0, 0, sizeof saved);
    save_tty();
    DOS_TRACE("Calling check_TERM_val\n");
    std::string value;
    int r = check_TERM_val(&value);
    // Put back before the messages below, so that guest memory is whole again whatever the check
    // found.
    g.write(0, saved, sizeof saved);
    if (r == 1)
        printmsg("ENV_NOTSET", MSG_FATAL, stderr, "%s", "TERM");
    if (r != 0)
        printmsg("TERM_ERR", MSG_FATAL, stderr, "%s", value.c_str());
}

} // namespace

int get_fphw()
{
    // Every processor this host runs on has floating-point hardware.
    return 2;
}

void check_background(char xmode)
{
    // Only a terminal session needs the foreground. With X, without a display, or with neither
    // stdin nor stdout on a terminal, nothing is refused.
    if (launch_in().no_display || foreground != 0 || xmode)
        return;
    if (isatty(0) || isatty(1))
        printmsg(launch_in().no_command_mode ? "NO_BG_DOS" : "NO_BG_CMD", MSG_FATAL, stderr);
}

int becomedos()
{
    int r = makevmsvr(launch_in().no_display, vm_task_id, get_fphw());
    // Only -1 is a failure. Other negative values are base addresses of 2 GB and above, seen as
    // int.
    if (r == -1) {
        if (errno == EPERM)
            printmsg("IMPROPER_INSTL", MSG_FATAL, stderr);
        printmsg("VMSVR_FAIL", MSG_FATAL, stderr, "%d", errno);
    }
    DOS_TRACE("becomedos: v_addr=makevmsvr=0x%x=%d\n", r, r);
    return r;
}

// image_path must hold 1024 bytes. It receives the path of the DOS image, or empty text without
// one, which load_images takes as no image.
void setupvm(char* image_path)
{
    const launch_inputs& in = launch_in();
    std::string std_dir = get_image_std_dir();
    DOS_TRACE("default_img_dir='%s'\n", std_dir.c_str());
    const char* kind = nullptr;
    switch (in.screen_type) {
    case 'm':
    case 'h':
    case 't': kind = "mono"; break;
    case 'c': kind = "cga"; break;
    case 'v': kind = "vga"; break;
    default: printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s%x", "setupvm", "screen", in.screen_type);
    }
    // The video memory, 0xA000 to 0xBFFF, leaves the free table first; the ROMs follow once their
    // sizes are known.
    umb_alloc(0xA0000, 0xBFFFF);

    std::string path;
    // Option l may name an image or a directory: /img with a CGA screen becomes /img/cga/cga.img.
    // Empty text, "=" and "-" take the standard path, which is cleared again for "-".
    if (in.opt_l != "=" && !in.opt_l.empty() && in.opt_l != "-") {
        path = normalize_path(in.opt_l.c_str(), working_dir);
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        struct stat st;
        int r;
        while ((r = stat(path.c_str(), &st)) != 0 && errno == EINTR) {
        }
        if (r != 0)
            printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", path.c_str());
        if (S_ISDIR(st.st_mode))
            path += std::string("/") + kind + "/" + kind + ".img";
    } else {
        path = std_dir + "/" + kind + "/" + kind + ".img";
        DOS_TRACE("select image_file='%s'\n", path.c_str());
    }
    if (path.size() >= 1024)
        printmsg("NOT_R_ERR", MSG_FATAL, stderr, "%s", path.c_str());
    // Taken before the path is cleared, since a VGA session loads vga.rom from here even without a
    // DOS image.
    std::string rom_dir = path.substr(0, path.rfind('/'));
    if (no_dos_image())
        path.clear();
    std::snprintf(image_path, 1024, "%s", path.c_str());

    std::string video_rom = in.screen_type == 'v' ? rom_dir + "/vga.rom" : std::string();
    std::string bios = get_bios_rom_path();
    // 1 MB stands for no BIOS, as load_images leaves the value alone then.
    std::uint32_t bios_start = 0x100000;
    load_images(image_path, bios.c_str(), &bios_start, video_rom.c_str(), 0xC0000);

    // The whole BIOS ROM, up to 1 MB, is no upper memory.
    if (bios_start < 0x100000)
        umb_alloc(bios_start, 0xFFFFF);
    if (!video_rom.empty()) {
        // Byte 2 of an option ROM is its length in 512-byte blocks. The end address below falls in
        // the last paragraph: 64 blocks give 0xC7FF0, so 0xC000 to 0xC7FF are reserved.
        std::uint8_t blocks = 0;
        guest_memory().get<std::uint8_t>(0xC0002, &blocks);
        if (blocks)
            umb_alloc(0xC0000, 0xBFFF0 + 512u * blocks);
    }
}

void check_image_type(const char* path, std::uint16_t type)
{
    if (no_dos_image())
        return;
    char screen = launch_in().screen_type;
    DOS_TRACE("screen='%c',imgtype=%x\n", screen, type);
    std::uint16_t want = required_imgtype(screen);
    if (want && want != type)
        printmsg("BAD_IMG", MSG_FATAL, stderr, "%s%d", path, type);
}

// One and a half times the DOS memory, counted in 4 KB pages: 640 KB are 160 pages, 240 with the
// extra half, so 960 KB.
long age_needed_kb(std::uint32_t dos_mem_kb)
{
    long p = dos_mem_kb / 4;
    return (p + p / 2) * 4;
}

void set_age_params()
{
    // This host's stand-in for the ageing parameters is the resident-size
    // limit; it is only ever raised.
    struct rlimit rl;
    if (getrlimit(RLIMIT_RSS, &rl) != 0) {
        DOS_TRACE("Can't get AGE params, errno %d\n", errno);
        return;
    }
    long maxrss = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur / 1024);
    DOS_TRACE("AGE: maxrss = %ldK, et_age_interval = %ld, init_agequantum = %ld\n", maxrss, 0L, 0L);
    DOS_TRACE("AGE: min_agequantum = %ld, max_agequantum = %ld\n", 0L, 0L);
    long needed = age_needed_kb(launch_in().dos_mem_kb);
    if (maxrss < 0 || needed < maxrss) {
        DOS_TRACE("Needed rss %ldK less than maxrss. Nothing to do.\n", needed);
        return;
    }
    DOS_TRACE("Setting maxrss to %ldK\n", needed);
    rlim_t want = static_cast<rlim_t>(needed) * 1024;
    // The soft limit may not exceed the hard one, so both go up. Raising the hard limit takes
    // privilege; a refusal is only traced and the start goes on.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
        rl.rlim_max = want;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_RSS, &rl) != 0) {
        DOS_TRACE("Can't set AGE params, errno %d\n", errno);
        return;
    }
    getrlimit(RLIMIT_RSS, &rl);
    DOS_TRACE("New maxrss is now %ldK\n", static_cast<long>(rl.rlim_cur / 1024));
}

// Runs in the forked child and does not return. The devices, the emulator and the upper-memory
// chain are set up before start_vm, because the server goes on as soon as the VM reports ready.
void dosexec_child()
{
    DOS_TRACE("dosexec: running as child --\n");
    // There is no boot header to take the registers from: the stack starts at 0000:FFFE and
    // execution at F000:FFF0, the processor's reset address 0xFFFF0.
    if (no_dos_image()) {
        boot_ss_sp = 0xFFFE;
        boot_cs_ip = 0xF000FFF0;
    }
    // The server's teardown is the server's: a fatal message here must not
    // remove the session's startup files.
    set_composite_names(nullptr, nullptr);
    sigset_t cld;
    sigemptyset(&cld);
    sigaddset(&cld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &cld, nullptr);
    // Read early, so that the check after prctl can tell a server that died in between: the signal
    // covers only a death after that call.
    pid_t server = getppid();
    if (makevmproc(vm_task_id) == -1)
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%d", "makevmproc", errno);
    // A VM whose server is gone has no one to serve it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != server)
        _exit(1);
    if (launch_in().swap_ab_flop) {
        std::uint8_t b = 0;
        guest_memory().get<std::uint8_t>(VMF_FLOPPY_SWAP, &b);
        b ^= 1;
        guest_memory().put<std::uint8_t>(VMF_FLOPPY_SWAP, b);
        DOS_TRACE("Real floppy swap is now %s\n", (b & 1) ? "on" : "off");
    }
    if (vminitdev(vm_task_id, launch_in().kbuf.c_str(), launch_in().sbuf.c_str(), vm_mem_base) != 0) {
        // No further message here; start_parent looks for an ended VM process when waitsync fails
        // and leaves quietly.
        DOS_TRACE("vminitdev failed\n");
        _exit(1);
    }
    com_handover_send();
    // fill_param_block reads these settings during em_load_image, so they have to be set first.
    em_opts.dos_mem_kb = launch_in().dos_mem_kb;
    em_opts.windowspaging = launch_in().windowspaging != 0;
    em_load_image(em_path.c_str());
    umb_build_chain();
    set_age_params();
    DOS_TRACE("About to start_vm\n");
    if (logFile && logFile != stderr)
        std::fclose(logFile);
    logFile = nullptr;
    ignore_all_but_term_and_segv();
    start_vm(boot_ss_sp, boot_cs_ip, SYNC_VM_INIT, 16);
    // Reached only when start_vm comes back, which means that the VM did not start.
    printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%d", "start_vm", errno);
    _exit(10);
}

// Without SYNC_INIT_FAILED the VM is up and the caller goes on. SYNC_QUIET_FAIL in addition ends
// the server with status 1 and no message; a failure without it gets one.
void check_vm_sync(int word)
{
    if (!(word & SYNC_INIT_FAILED))
        return;
    if (word & SYNC_QUIET_FAIL) {
        tovin_done();
        std::exit(1);
    }
    printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s", "vminit");
}

namespace {

// Has the VM process ended (reaped here or by the SIGCHLD handler)?
bool vm_process_ended()
{
    if (forked_vm_pid <= 0)
        return false;
    // The SIGCHLD handler may have reaped the process first. waitpid would then fail with ECHILD,
    // which counts as ended too.
    if (last_dead_child_pid == forked_vm_pid)
        return true;
    int st = 0;
    pid_t r = waitpid(forked_vm_pid, &st, WNOHANG);
    return r == forked_vm_pid || (r < 0 && errno == ECHILD);
}

} // namespace

// The virtual mouse: its descriptor, or -1 with no mouse or a failure.
static int server_init_mouse(char xmode, const char* mbuf, std::string* phys)
{
    std::string virt;
    int fd = init_mouse(xmode, vm_task_id, mbuf, &virt, phys);
    return fd > 0 ? fd : -1;
}

// Runs in the server after the fork. It waits for the VM and then takes one of three ways: no
// display, an X display, or the terminal, where screen and keyboard are attached directly or
// served by helper programs.
void start_parent(char xmode, sig_handler old_int, sig_handler old_quit)
{
    DOS_TRACE("\n---start_parent---\n");
    vm_child_pid = forked_vm_pid;
    release_privs(1);
    int word;
    while ((word = waitsync(vm_task_id, SYNC_VM_INIT)) < 0) {
        if (errno == EINTR)
            continue;
        // Saved at once, because waitpid in vm_process_ended may change errno.
        int err = errno;
        if (vm_process_ended()) {
            // The VM process ended before it was ready and has said why:
            // one message for one failure.
            DOS_TRACE("waitsync: the VM process ended, errno %d\n", err);
            tovin_done();
            std::exit(1);
        }
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%d", "waitsync", err);
    }
    check_vm_sync(word);
    // The child sends before it starts the VM, so the hand-over has been sent by the time the sync
    // arrives.
    com_handover_receive();
    DOS_TRACE("dosexec: running as parent --\n");
    bxp_init(vm_task_id);
    set_vm_pid(vm_task_id);
    // The node search appends the number.
    const char* vdsp_tmpl = "/dev/vdsp/vdsp";
    const char* vkbd_tmpl = "/dev/vkbd/vkbd";
    screen_prog_pid = kbd_prog_pid = 0;
    const launch_inputs& in = launch_in();
    if (in.no_display) {
        init_vdsp(vm_task_id, vdsp_tmpl, in.screen_type);
        if (kbd_override == 't')
            keyrelay_start(vm_task_id, vkbd_tmpl, &kbd_prog_pid, keyrelay_path.c_str(), foreground, 0, 'a');
        else
            b_kb_init(vm_task_id, vkbd_tmpl);
        // dosexec set both signals to be ignored ahead of the fork; without a display the earlier
        // handlers come back here.
        set_signal(SIGINT, old_int);
        set_signal(SIGQUIT, old_quit);
        return;
    }
    if (in.session_type != 1)
        start_soundrelay(vm_task_id);
    DOS_TRACE("crtoverride=%c keyrelayovrride=%c xwinscreenovr=%s\n", screen_override, kbd_override,
              xmode ? "true" : "false");
    int action = mouse_fail_action(in.mbuf.c_str());
    std::string phys;
    if (xmode) {
        // The mouse comes first because xwinscreen_start is given its descriptor; the server
        // closes its own copy afterwards. With option i given, a failure is not reported here.
        int mouse = server_init_mouse(xmode, in.mbuf.c_str(), &phys);
        if (mouse < 0 && (action == 0 || action == 1) && !in.opt_i) {
            DOS_TRACE("init_mouse failed\n");
            mouse_attach_error(phys.c_str(), action);
        }
        xwinscreen_start(vm_task_id, &screen_prog_pid, xwin_path.c_str(), in.screen_type, mouse, phys.c_str(),
                         vdsp_tmpl, vkbd_tmpl);
        if (mouse > 0)
            close(mouse);
        return;
    }
    check_terminal();
    tmode = ascii_or_scancode();
    sc_attached = screen_override == 'c' ? 0
                                             : sc_attach(vm_child_pid, vdsp_tmpl, foreground, in.screen_type,
                                                         server_pid, vm_task_id);
    // Mode 'c' is kept only with an attached screen. Falling back to 'a' also stops the keyboard
    // from being attached below, so the key relay is started instead.
    if (!sc_attached && tmode == 'c') {
        tmode = 'a';
        DOS_TRACE("tmode reset to 'a'\n");
    }
    int kb_attached = kbd_override == 't' || tmode != 'c'
                          ? 0
                          : attach_kb(vm_child_pid, vkbd_tmpl, foreground, server_pid, vm_task_id);
    DOS_TRACE("sc_attached=%x kb_attached=%x\n", sc_attached, kb_attached);
    int scroll_by_region = 0;
    // The terminal's capabilities are checked only when the screen is not attached and crt_start
    // has to serve it.
    if (!sc_attached && check_term_caps(&scroll_by_region) != 0)
        printmsg("TERM_CAP", MSG_FATAL, stderr);
    if (init_tty() != 0)
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", tty_descriptor() == 0 ? "stdin" : "stdout");
    if (!sc_attached)
        crt_start(vm_task_id, vdsp_tmpl, &screen_prog_pid, crt_path.c_str(), in.screen_type);
    if (!kb_attached)
        keyrelay_start(vm_task_id, vkbd_tmpl, &kbd_prog_pid, keyrelay_path.c_str(), foreground, screen_prog_pid, tmode);
    int mouse = server_init_mouse(xmode, in.mbuf.c_str(), &phys);
    if (mouse < 0 && (action == 0 || action == 1)) {
        DOS_TRACE("init_mouse failed\n");
        mouse_attach_error(phys.c_str(), action);
    }
    if (sc_attached) {
        memimg_start_hook();
        // Kept for bridge_vt_restore, which passes the descriptor on when the VT is restored.
        session_mouse_fd = mouse;
        start_scr(vm_task_id, mouse);
    } else {
        tty_acquire_hook(vm_task_id, mouse);
    }
}

// Returns 0, 1 or 2 for the flag a, w or g, the first of them winning when several are set, and -1
// for none. start_parent reports a missing mouse only for 0 and 1.
int mouse_fail_action(const char* mbuf)
{
    if (!mbuf)
        return -1;
    // The first item's flag set.
    std::string list = mbuf;
    char *item1, *item2, *next;
    split_dev_item(list.data(), &item1, &item2, &next);
    // Commas on both sides make a flag match only as a whole: "x,a" becomes ",x,a," and contains
    // ",a,", while "wa" matches nothing.
    std::string flags = ",";
    flags += split_dev_flags(item1);
    if (item2 != item1) {
        flags += ',';
        flags += split_dev_flags(item2);
    }
    flags += ',';
    static const char* const marks[] = {",a,", ",w,", ",g,"};
    for (int i = 0; i < 3; ++i)
        if (flags.find(marks[i]) != std::string::npos)
            return i;
    return -1;
}

void mouse_attach_error(const char* device, int action)
{
    std::string dev = device ? device : "";
    std::string name = dev;
    // The name is the text after TOKEN1= up to a comma or semicolon, or the whole string without
    // that mark: "mouse,TOKEN1=abc;x" gives name "abc" and cut "mouse".
    std::size_t tok = dev.find("TOKEN1=");
    if (tok != std::string::npos) {
        name = dev.substr(tok + 7);
        name = name.substr(0, name.find_first_of(",;"));
    }
    std::string cut = dev.substr(0, dev.find(','));
    // Action 0 is fatal. Action 1 only warns and returns, so the session goes on without a mouse.
    if (action == 0)
        printmsg("IA_FAIL", MSG_FATAL, stderr, "%s%s", name.c_str(), cut.c_str());
    else if (action == 1)
        printmsg("IA_FAIL_W", 0, stderr, "%s%s", name.c_str(), cut.c_str());
}

// The order matters: options and memory sizes are settled before create_memimg, guest memory
// exists before the images are loaded, and the images are in place before the fork.
void dosexec()
{
    launch_inputs& in = launch_in();
    vm_task_id = vm86_query();
    if (vm_task_id < 0)
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%d", "vm86_query", errno);
    read_overrides();
    char xmode = in.xwinscreen_running;
    auto_background(xmode);
    if (xmode)
        set_signal(SIGHUP, sig_handler_ignore());
    init_swapfile_name();
    check_background(xmode);
    // Through unsigned first: an address such as 0x80000000 is negative as int and would otherwise
    // be sign-extended to 64 bits.
    vm_mem_base = static_cast<std::uintptr_t>(static_cast<unsigned>(becomedos()));
    const char *em = nullptr, *xwin = nullptr, *crt = nullptr, *keyrelay = nullptr;
    get_proc_paths(&em, &xwin, &crt, &keyrelay);
    em_path = em;
    xwin_path = xwin;
    crt_path = crt;
    keyrelay_path = keyrelay;
    if (in.no_display && in.screen_type != 'v') {
        if (int cp = japanese_non_vga())
            setnew_dos_codepage(cp);
    }
    if (in.screen_type == 'v' && in.opt_l != "-") {
        bootvdisk = getKelvoEnv("DOS_BOOTVDISK");
        // A boot disk replaces the DOS image: opt_l becomes "-" and the DOS memory is raised to at
        // least 2048 KB. This has to come before image_opts and memimg_params are filled from
        // these values.
        if (bootvdisk) {
            in.opt_l.assign(1, '-');
            if (in.dos_mem_kb < 2048)
                in.dos_mem_kb = 2048;
        }
    }
    image_opts.no_dos_image = no_dos_image();
    image_opts.spcl_msg = getKelvoEnv("KELVO_SPCL_MSG");

    memimg_params mp{in.dos_mem_kb, in.ems_mb, memimg_video_save(in.screen_type),
                     memimg_winbuf_kb(in.dos_mem_kb, xmode != 0)};
    char* dir = get_memimg_dir();
    create_memimg(&session_layout, mp, dir);
    std::free(dir);
    setupvm(dos_image_path);
    map_images(&session_layout);
    // The header is read from guest memory, so this comes after setupvm. Without a DOS image,
    // dosexec_child sets the boot registers itself.
    if (!no_dos_image()) {
        get_image_boot_info(dos_image_path, &boot_ss_sp, &boot_cs_ip, &imgtype);
        check_image_type(dos_image_path, imgtype);
    }
    load_hma_image(dos_image_path);
    umb_load_images(dos_image_path);
    mem_load_images(dos_image_path);
    init_guest_flags();

    server_pid = get_pid_cached();
    // Set before the fork, so the child inherits the ignored state; the old handlers are handed to
    // start_parent.
    sig_handler old_int = set_signal(SIGINT, sig_handler_ignore());
    sig_handler old_quit = set_signal(SIGQUIT, sig_handler_ignore());
    DOS_TRACE("SIGINT=%lx SIGQUIT=%lx\n", reinterpret_cast<unsigned long>(old_int),
              reinterpret_cast<unsigned long>(old_quit));
    DOS_TRACE("dosexec(%d) about to fork\n", static_cast<int>(getpid()));
    if (!com_handover_open())
        DOS_TRACE("no COM hand-over pair, errno %d\n", errno);
    std::fflush(nullptr);
    pid_t pid = fork();
    // dosexec_child ends the process itself, so only the parent gets past this line.
    if (pid == 0)
        dosexec_child();
    com_handover_parent_side();
    if (pid < 0)
        printmsg("FORK_FAIL", MSG_FATAL, stderr, "%d", errno);
    forked_vm_pid = pid;
    if (last_dead_child_pid == pid) {
        if (dbgEnable)
            DOS_TRACE("Do silent fail\n");
        end_session(1);
    }
    connect_bridge();
    start_parent(xmode, old_int, old_quit);
    // From here the driver calls' retries are safe points as well; a VM
    // that ends before it is ready is start_parent's to report.
    klv_set_retry_hook(serve_signals);
    serve_signals();   // one that came during the start-up
    DOS_TRACE("dosexec: returning to main\n");
}

void fill_launch_inputs()
{
    launch_inputs& in = launch_in();
    in.dos_mem_kb = static_cast<std::uint32_t>(get_dosmemsize_k());
    in.no_display = no_display;
    in.no_command_mode = no_command_mode;
    in.kbuf = kbuf;
    in.sbuf = sbuf;
    in.mbuf = mbuf;
    in.shared_drive = get_sdos_drive_letter();
    in.screen_type = screen_type;
    in.swap_ab_flop = swap_ab_flop;
    in.xwinscreen_running = xwinscreen_running;
    char i = option('i')->state;
    // 1 when option i was given with either sign, 0 when it was not.
    in.opt_i = i == '+' || i == '-' ? 1 : 0;
    // Without a session configuration these three fields keep the values they had. An ems value
    // below zero is taken as 0.
    if (session_cfg) {
        in.session_type = static_cast<int>(session_cfg->session);
        in.windowspaging = session_cfg->windowspaging;
        in.ems_mb = session_cfg->ems > 0 ? static_cast<std::uint32_t>(session_cfg->ems) : 0;
    }
    // Option l: '-' boots without a DOS image, a value names the image,
    // otherwise the standard one.
    const dos_option* l = option('l');
    if (l->state == '-')
        in.opt_l = "-";
    else if (l->state == '+' && l->value[0])
        in.opt_l = l->value;
    else
        in.opt_l.clear();
}
