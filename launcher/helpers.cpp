/*
 * Binds display and keyboard device nodes to a VM and hands them to helper programs or to the
 * console. The common path is to find a free numbered node, tie it to the VM id with a DINIT
 * request, then either pass the descriptor by number to a spawned program or keep it open in this
 * process. Programs that draw or play sound also get the memory image descriptor from
 * session_layout, so that layout has to be filled in before they are started. A failed node or
 * DINIT is reported as fatal, except in the two console attachments, which return 0 and leave the
 * decision to their caller. The sound program is optional, and its failure leaves the session
 * running.
 */
#include "launcher/helpers.h"

#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/trace.h"
#include "host/devnode/devnode.h"
#include "host/spawn.h"
#include "kelvo/config.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "klv/devices.h"
#include "klv/display.h"
#include "launcher/launch.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher/terminal.h"
#include "launcher/vt_switch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Set while the X display program is being started and used afterwards by the two xwinscreen_
// calls at the end, which act on the server's own copy of the node.
int xwin_dsp_fd = -1;
int console_dsp_fd = -1;
int console_kbd_fd = -1;

namespace {

constexpr int max_nodes = 1024;

std::string dec(long v) { return std::to_string(v); }

std::string hex(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// Returns the ioctl result with errno still set from it, so callers must read errno before any
// other call. Without a ppi the zeroed block goes out with an all-zero ppi part.
int dinit(int fd, int vm_id, std::uint32_t flags, std::uint32_t config_addr = 0, const ppistruct* ppi = nullptr)
{
    dinit_block b{};
    b.task_id = static_cast<std::uint32_t>(vm_id);
    b.flags = flags;
    b.config_addr = config_addr;
    if (ppi)
        b.ppi = *ppi;
    int r;
    // A signal can interrupt the request before it completes, so EINTR means ask again and is not
    // a failure of the node.
    do
        r = dev_ioctl(fd, DINIT, &b);
    while (r < 0 && errno == EINTR);
    return r;
}

// A node the session must have: the descriptor, or the fatal DEV_NA.
int must_open(char* name, std::size_t cap, const char* tmpl, int mode)
{
    // After a failed search the name holds the template with a question mark, so a template "node"
    // is reported as "node?" and not as the last number tried.
    int fd = node_search(name, cap, tmpl, mode);
    if (fd < 0)
        printmsg("DEV_NA", MSG_FATAL, stderr, "%s", name);
    return fd;
}

// Starts `path` with `args` (argument 0 is the path). The child gives up
// every privilege and keeps the descriptors in `inherit` across the exec.
// A program that cannot be executed is known at once: EXEC_FAILED, and the
// session cannot go on without its screen or keyboard program (status 1).
pid_t start_program(const std::string& path, const std::vector<std::string>& args, std::initializer_list<int> inherit,
                    const char* forked_trace)
{
    // The pointers refer to the strings in args, so args must stay alive and unchanged until the
    // spawn call is over.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<int> keep(inherit);
    host::spawn_result r = host::spawn_program(path.c_str(), argv.data(), nullptr, [&keep] {
        // Nodes are opened close-on-exec, so the flag has to be cleared for each descriptor whose
        // number is in the arguments, or the program would find that number closed. Clearing it in
        // the child leaves the server's own flags alone, and later programs do not inherit the
        // node. Negative entries are skipped, which lets callers list an absent mouse.
        for (int fd : keep)
            if (fd >= 0 && fcntl(fd, F_SETFD, 0) < 0)
                return errno;
        return release_privs(2);
    });
    if (!r.forked) {
        DOS_TRACE("Fork failed, errno=%d\n", r.exec_errno);
        printmsg("FORK_EXEC_FAIL", MSG_FATAL, stderr, "%d%s", r.exec_errno, path.c_str());
    }
    // Here the fork worked but the program never ran, which is why this case is told apart from
    // the fork failure above.
    if (r.pid < 0) {
        DOS_TRACE("Exec %s failed, errno=%d\n", path.c_str(), r.exec_errno);
        printmsg("EXEC_FAILED", 0, stderr, "%s%d", path.c_str(), r.exec_errno);
        end_session(1);
        return r.pid;   // the session was already ending
    }
    DOS_TRACE(forked_trace, static_cast<int>(r.pid));
    // A child can die and be reaped before its pid is returned here, when nobody could yet
    // recognise it as a needed one. Comparing with the last reaped pid catches that early death.
    if (r.pid == last_reaped_child_pid) {
        DOS_TRACE("Necessary child %d died. Exiting.\n", static_cast<int>(r.pid));
        printmsg("PROC_EXIT", MSG_FATAL, stderr, "%s", path.c_str());
    }
    return r.pid;
}

int image_fd() { return static_cast<int>(session_layout.image_fd); }

// The console's real-device part for the display (QIOC_GETPPIFUNC) or the
// keyboard (GETKBPPIFUNC), asked on the terminal: false when it has none.
bool console_ppi(unsigned long cmd, int foreground, ppistruct* ppi, const char* what)
{
    if (logFile)
        std::memset(ppi, 0, sizeof *ppi);
    // The terminal is reached through standard input for a foreground session and through standard
    // output otherwise. Success of the ioctl is not enough: the answer counts only if it carries
    // the expected magic.
    int r = dev_ioctl(foreground ? 0 : 1, cmd, ppi);
    if (r < 0 || ppi->ppi_magic != PPI_MAGIC) {
        DOS_TRACE("%s err=%d ret=%d\n", what, errno, r);
        DOS_TRACE("ppistruct magic=%x func=%x data=%x\n", ppi->ppi_magic, ppi->ppi_func, ppi->ppi_data);
        return false;
    }
    return true;
}

// The configuration blocks a console attachment hands the driver: a DINIT
// names them by a 32-bit address, so they lie below 4 GB. Null when no such
// memory is to be had.
struct console_blocks {
    vdsp_config_block screen;
    kbd_config_block kbd;
};
console_blocks* low_blocks()
{
    // The mapping is made on the first call and never released, so addresses given to the driver
    // stay valid for the life of the process. A failed attempt is remembered too, and later calls
    // return null without trying again. Display and keyboard share the one mapping but use
    // separate parts of it.
    static console_blocks* blocks = [] {
        void* p = mmap(nullptr, sizeof(console_blocks), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                       -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<console_blocks*>(p);
    }();
    return blocks;
}

// The cast drops the upper half of the pointer, so it is correct only for memory from low_blocks.
// An ordinary stack or heap address would be cut short.
std::uint32_t low_address(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

} // namespace

// With template "node", if node0 gives EACCES and node1 opens, the result is node1's descriptor
// and the name "node1". Any other error, such as a missing node, ends the search, so numbering is
// expected to have no gaps. Descriptor 0 is not accepted as a result.
int node_search(char* name, std::size_t cap, const char* tmpl, int mode)
{
    for (int n = 0; n < max_nodes; ++n) {
        std::snprintf(name, cap, "%s%d", tmpl, n);
        int fd = dev_open(name, mode | O_CLOEXEC);
        if (fd > 0)
            return fd;
        if (fd == 0)
            dev_close(fd);
        if (fd < 0 && errno != EACCES)
            break;
    }
    std::snprintf(name, cap, "%s?", tmpl);
    return -1;
}

// Unknown letters fall back to mono, so both outputs are set for every input.
void disptype_flags(char type, std::uint32_t* flag, const char** name)
{
    switch (type) {
    case 'h': *flag = DINIT_DSP_HERC; *name = "herc"; break;
    case 'c': *flag = DINIT_DSP_CGA; *name = "cga"; break;
    case 'v': *flag = DINIT_DSP_VGA; *name = "vga"; break;
    default: *flag = DINIT_DSP_MDA; *name = "mono"; break;
    }
}

// Offsets count from 0xA0000, the start of PC video memory. Type 'c' gives 0x18000, hence 0xB8000
// with 16 KB; 'h' and mono both start at 0xB0000 but span 64 KB and 4 KB; 'v' covers 128 KB from
// 0xA0000. Only 'v' has a save length, 256 KB.
void disptype_geometry(char type, std::uint32_t* offset, std::uint32_t* length, std::uint32_t* save_length)
{
    *save_length = 0;
    switch (type) {
    case 'h': *offset = 0x10000; *length = 0x10000; break;
    case 'c': *offset = 0x18000; *length = 0x4000; break;
    case 'v': *offset = 0; *length = 0x20000; *save_length = 0x40000; break;
    default: *offset = 0x10000; *length = 0x1000; break;
    }
}

void crt_start(int vm_id, const char* vdsp_tmpl, pid_t* screen_pid, const char* crt_path, char screen_type)
{
    DOS_TRACE("crt_start(%x %s * %s %c)\n", vm_id, vdsp_tmpl, crt_path, screen_type);
    std::uint32_t flag, off, len, save;
    const char* type_name;
    disptype_flags(screen_type, &flag, &type_name);
    disptype_geometry(screen_type, &off, &len, &save);
    char name[256];
    int fd = must_open(name, sizeof name, vdsp_tmpl, O_RDONLY);
    if (dinit(fd, vm_id, flag + DINIT_DSP_TRACK) < 0) {
        DOS_TRACE("DINIT failed err=%d\n", errno);
        dev_close(fd);
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", name);
    }
    // No system call has failed at this point, so EBADF is supplied by hand for the message. The
    // address shown is the guest one, for example b8000 with length 4000 for type 'c'.
    if (image_fd() < 0 || session_layout.memimg_size == 0)
        printmsg("SHM_FAILED", MSG_FATAL, stderr, "%d%x%x", EBADF, off + 0xA0000, len);
    create_crt_sem();
    // Descriptors travel as decimal text. The numbers stay meaningful because a child inherits its
    // parent's descriptor numbers across fork and exec.
    std::vector<std::string> args = {crt_path, dec(image_fd()), dec(fd), type_name};
    DOS_TRACE("(%s %s %s %s)\n", args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str());
    *screen_pid = start_program(crt_path, args, {image_fd(), fd}, "Forked crt, pid = %d\n");
    // The child has its own copy by now, so closing this one does not take the node away from it.
    dev_close(fd);
}

// The screen program's pid is passed by value and put into the arguments, so that program has to
// be started first for the relay to learn its pid.
void keyrelay_start(int vm_id, const char* vkbd_tmpl, pid_t* kbd_pid, const char* keyrelay_path, int foreground,
                    pid_t screen_pid, char mode)
{
    DOS_TRACE("keyrelay_start(%x %s * %s %x %x %c)\n", vm_id, vkbd_tmpl, keyrelay_path, foreground,
              static_cast<unsigned>(screen_pid), mode);
    char name[256];
    int fd = must_open(name, sizeof name, vkbd_tmpl, O_RDWR);
    if (dinit(fd, vm_id, 0) < 0) {
        DOS_TRACE("keyrelay_start:%s DINIT failed err=%d\n", name, errno);
        dev_close(fd);
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", name);
    }
    std::vector<std::string> args = {keyrelay_path, dec(vm_id), dec(fd), dec(screen_pid), std::string(1, mode)};
    DOS_TRACE("(%s %s %s %s %s)\n", args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
              args[4].c_str());
    *kbd_pid = start_program(keyrelay_path, args, {fd}, "Forked keyrelay, pid = %d\n");
}

void xwinscreen_start(int vm_id, pid_t* screen_pid, const char* xwin_path, char screen_type, int mouse_fd,
                      const char* phys_mouse, const char* vdsp_tmpl, const char* vkbd_tmpl)
{
    char dsp_name[256], kbd_name[256];
    int dsp = must_open(dsp_name, sizeof dsp_name, vdsp_tmpl, O_RDONLY);
    xwin_dsp_fd = dsp;
    DOS_TRACE("Opened %s %d\n", dsp_name, dsp);
    std::uint32_t flag, off, len, save;
    const char* type_name;
    disptype_flags(screen_type, &flag, &type_name);
    disptype_geometry(screen_type, &off, &len, &save);
    DOS_TRACE("scrnOff=%x, scrnLen=%x saveLen=%x\n", off, len, save);
    if (dinit(dsp, vm_id, flag + DINIT_DSP_TRACK + DINIT_DSP_TRACK_NOWAIT) < 0) {
        // errno is saved first because tracing and closing may overwrite it before the message is
        // built.
        int e = errno;
        DOS_TRACE("DINIT failed %s err=%d\n", dsp_name, e);
        dev_close(dsp);
        // The global was set right after the open, so it must be cleared along with the close, or
        // later calls would act on a stale descriptor number.
        xwin_dsp_fd = -1;
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s%d", dsp_name, e);
    }
    int kbd = must_open(kbd_name, sizeof kbd_name, vkbd_tmpl, O_WRONLY);
    DOS_TRACE("Opened %s %d\n", kbd_name, kbd);
    if (dinit(kbd, vm_id, 0) < 0) {
        int e = errno;
        DOS_TRACE("DINIT failed %s err=%d\n", kbd_name, e);
        dev_close(kbd);
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s%d", kbd_name, e);
    }
    const memimg_layout& m = session_layout;
    char z = option('z')->state;
    // The option wins over the configuration: '+' forces zoomed and '-' forces unzoomed. Any other
    // state takes the configured value, or unzoomed when no configuration is loaded.
    bool zoomed = z == '+' ? true : z == '-' ? false : session_cfg && session_cfg->startzoomed;
    bool video = m.memimg_videosize != 0;
    // The arguments are positional, so absent values are filled with "", "0" or "-1" and never
    // left out, which would shift all that follow. Descriptors, sizes passed through dec and pids
    // are decimal, while offsets and addresses are hex without a prefix. An offset of 0x200000,
    // for instance, appears as "200000" and, with the base added, as "b1200000".
    std::vector<std::string> args = {
        xwin_path,
        dec(vm_id),
        dec(dsp),
        dec(kbd),
        type_name,
        dec(mouse_fd > 0 ? mouse_fd : 0),
        dec(image_fd()),
        dec(static_cast<long>(m.memimg_size)),
        phys_mouse ? phys_mouse : "",
        use_win == 2 ? "win" : "dos",
        config_name ? config_name : "",
        hex(m.memimg_winbufoffset),
        hex(m.memimg_winbufoffset + 0xB1000000u),
        dec(static_cast<long>(m.memimg_winbufsize)),
        zoomed ? "startzoomed" : "dontstartzoomed",
        dec(image_fd()),
        "a0000",
        video ? dec(image_fd()) : "-1",
        video ? hex(m.memimg_videooffset + 0xB1000000u) : "0",
        video ? hex(m.memimg_videosize) : "0",
        video ? hex(m.memimg_videooffset) : "0",
        dec(getpid()),
    };
    for (std::size_t i = 0; i < args.size(); ++i)
        DOS_TRACE("xwinscreen arg %d=%s\n", static_cast<int>(i), args[i].c_str());
    *screen_pid = start_program(xwin_path, args, {dsp, kbd, image_fd(), mouse_fd}, "Forking xwinscreen, pid = %d\n");
    set_using_xwinscreen(1);
    // Only the keyboard copy is closed. The display node stays open here because the screen-switch
    // acknowledgement is sent on it.
    dev_close(kbd);
}

// Returns 1 when attached and 0 otherwise, closing the node on each failure after it was opened.
// The order matters: vtsc_init receives the screen record before DINIT gives the driver its
// address, and the global is set only once DINIT has succeeded.
int sc_attach(pid_t vm_pid, const char* vdsp_tmpl, int foreground, char screen_type, pid_t server_pid, int vm_id)
{
    DOS_TRACE("sc_attach(%x %s %x %c)\n", static_cast<unsigned>(vm_pid), vdsp_tmpl, foreground, screen_type);
    char name[256];
    int fd = node_search(name, sizeof name, vdsp_tmpl, O_RDONLY);
    if (fd < 0) {
        DOS_TRACE("can't open any %s\n", vdsp_tmpl);
        return 0;
    }
    ppistruct ppi{};
    console_blocks* blocks = low_blocks();
    if (!blocks || !console_ppi(QIOC_GETPPIFUNC, foreground, &ppi, "sc_attach GETPPIFUNC")) {
        dev_close(fd);
        return 0;
    }
    vdsp_config_block& screen_record = blocks->screen;
    // The VT and its display type are the terminal's.
    if (vtsc_init(foreground ? 0 : 1, &screen_record, server_pid, vm_pid) != 1) {
        DOS_TRACE("vtsc_init failed\n");
        dev_close(fd);
        return 0;
    }
    std::uint32_t flag;
    const char* type_name;
    disptype_flags(screen_type, &flag, &type_name);
    int r = dinit(fd, vm_id, flag, low_address(&screen_record), &ppi);
    if (r < 0) {
        DOS_TRACE("DINIT failed errno=%d\n", errno);
        dev_close(fd);
        return 0;
    }
    DOS_TRACE("Initialized %s DINIT ret %d\n", name, r);
    console_dsp_fd = fd;
    return 1;
}

// The terminal is asked before a node is searched for, so a terminal without a real keyboard part
// fails with nothing to close.
int attach_kb(pid_t vm_pid, const char* vkbd_tmpl, int foreground, pid_t server_pid, int vm_id)
{
    DOS_TRACE("attach_kb(%x %s %x)\n", static_cast<unsigned>(vm_pid), vkbd_tmpl, foreground);
    ppistruct ppi{};
    console_blocks* blocks = low_blocks();
    if (!blocks || !console_ppi(GETKBPPIFUNC, foreground, &ppi, "attach_kb GETKBPPIFUNC"))
        return 0;
    char name[256];
    int fd = node_search(name, sizeof name, vkbd_tmpl, O_RDONLY);
    if (fd < 0) {
        DOS_TRACE("can't open any %s\n", vkbd_tmpl);
        return 0;
    }
    kbd_config_block& kbd_record = blocks->kbd;
    // The record lives in the lasting low mapping, so values from an earlier attachment are wiped
    // before the new ones go in.
    kbd_record = {};
    scancode_escapes esc{};
    get_scancode_escapes(&esc);
    kbd_record.sep_key1 = esc.sep_key1;
    kbd_record.sep_mask1 = esc.sep_mask1;
    kbd_record.sep_key2 = esc.sep_key2;
    kbd_record.sep_mask2 = esc.sep_mask2;
    kbvt_init(foreground ? 0 : 1, &kbd_record, server_pid, vm_pid);
    if (dinit(fd, vm_id, 0, low_address(&kbd_record), &ppi) < 0) {
        DOS_TRACE("attach_kb DINIT failed errno = %d\n", errno);
        dev_close(fd);
        return 0;
    }
    console_kbd_fd = fd;
    return 1;
}

// A null or empty template means there is no display to bind and is not an error. On success the
// node stays open in this process, marked close-on-exec so that spawned programs do not inherit
// it.
void init_vdsp(int vm_id, const char* vdsp_tmpl, char screen_type)
{
    if (!vdsp_tmpl || !*vdsp_tmpl)
        return;
    char name[256];
    int fd = must_open(name, sizeof name, vdsp_tmpl, O_RDONLY);
    std::uint32_t flag;
    const char* type_name;
    disptype_flags(screen_type, &flag, &type_name);
    if (dinit(fd, vm_id, flag) < 0) {
        DOS_TRACE("DINIT failed errno=%d\n", errno);
        dev_close(fd);
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", name);
    }
    DOS_TRACE("Initialized %s\n", name);
}

void b_kb_init(int vm_id, const char* vkbd_tmpl)
{
    char name[256];
    int fd = must_open(name, sizeof name, vkbd_tmpl, O_RDONLY);
    if (dinit(fd, vm_id, 0) < 0) {
        int e = errno;
        DOS_TRACE("b_kb_init:%s DINIT fail %d %d\n", name, -1, e);
        dev_close(fd);
        printmsg("INIT_FAIL", MSG_FATAL, stderr, "%s", name);
    }
}

// Needs the node opened by xwinscreen_start. Once that is closed the descriptor is -1 and the
// request fails with a negative result.
int xwinscreen_scrn_sw_done()
{
    int r = dev_ioctl(xwin_dsp_fd, SCRN_SW_DONE, 0ul);
    if (r < 0)
        DOS_TRACE("SCRN_SW_DONE fail %d %d\n", r, errno);
    return r;
}

// Resetting the global makes a second call return -1 at once, so it cannot close an unrelated file
// that has since been given the same number.
int xwinscreen_close_dsp_vpi()
{
    if (xwin_dsp_fd == -1)
        return -1;
    int r = dev_close(xwin_dsp_fd);
    xwin_dsp_fd = -1;
    return r;
}

// The relay is started with the bridge's VM id: one record of it.
void set_vm_pid(int vm_id) { bridge_vm_id = vm_id; }

void start_soundrelay(int vm_id)
{
    std::string path = std::string(getSTATICKELVO()) + "/soundrelay";
    // Numbers go out as hex with a prefix here, unlike for the other programs: image descriptor 10
    // becomes "0xa". Argument 0 is the bare name, while the exec uses the full path.
    std::vector<std::string> args = {"soundrelay", "0x" + hex(static_cast<std::uint32_t>(vm_id)),
                                     "0x" + hex(static_cast<std::uint32_t>(image_fd())),
                                     "0x" + hex(session_layout.memimg_size)};
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int keep = image_fd();
    // The audio server holds the memory image and nothing else of ours; its
    // standard descriptors are /dev/null.
    host::spawn_result r = host::spawn_program(path.c_str(), argv.data(), nullptr, [keep] {
        int null = open("/dev/null", O_RDWR);
        if (null < 0)
            return errno;
        // dup2 leaves the close-on-exec flag off on its target, so descriptors 0 to 2 survive the
        // exec. The image is skipped in case it sits on one of these numbers, where it would be
        // overwritten.
        for (int fd = 0; fd < 3; ++fd)
            if (fd != keep && dup2(null, fd) < 0)
                return errno;
        // The null descriptor may itself be 0, 1 or 2 if one of those was closed beforehand, and
        // then it must stay open.
        if (null > 2 && null != keep)
            close(null);
        long max = sysconf(_SC_OPEN_MAX);
        // Descriptors are marked and not closed, so they remain usable until the exec takes place.
        // Numbers that are not open make fcntl fail harmlessly, and 64 is the bound when the
        // system reports no limit.
        for (long fd = (max > 0 ? max : 64) - 1; fd >= 3; --fd)
            if (fd != keep)
                fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        // The image is the one descriptor above 2 meant to survive, so its flag is cleared
        // explicitly in case it was opened close-on-exec.
        if (keep >= 0 && fcntl(keep, F_SETFD, 0) < 0)
            return errno;
        return release_privs(2);
    });
    if (!r.forked) {
        DOS_TRACE("Fork failed, errno=%d\n", r.exec_errno);
        printmsg("FORK_EXEC_FAIL", 0, stderr, "%d%s", r.exec_errno, "soundrelay");
        return;
    }
    if (r.pid < 0) {
        DOS_TRACE("failed to exec %s errno: %d\n", path.c_str(), r.exec_errno);
        return;
    }
    // Recorded only when the program really runs, so a failed start leaves the earlier value
    // untouched.
    audio_prog_pid = r.pid;
    DOS_TRACE("Forking audio server, pid = %d\n", static_cast<int>(r.pid));
}
