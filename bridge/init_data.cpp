// The init data of the guest's redirector, the virtual AUTOEXEC.BAT and the
// file server's host-path hooks.
#include "bridge/init_data.h"

#include "bridge/bridge.h"
#include "bridge/bxp.h"
#include "bridge/disk.h"

#include "fileserver/dxs_autoexec.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"
#include "fileserver/vfile.h"
#include "kelvo/nls.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

init_data_inputs init_inputs;

namespace {

constexpr std::uint32_t LOG_INIT = 0x2000;
constexpr std::uint32_t LOG_FUNNY = 0x8;
constexpr std::uint8_t RES_NO_ROOM = 20;
constexpr std::size_t HEADER = 50;
constexpr std::size_t PRINT_CMD_MAX = 80;

int uses = 0;
std::string virtual_text;
char print_cmd[PRINT_CMD_MAX + 1];
char funny_name[8] = "";

// Stores the low 16 bits of v, low byte first on every host: 0x1234 becomes 34 12. b must already
// hold index at + 1.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Turns a drive number counted from 1 into one counted from 0: 3 gives 2. Zero or less gives 0xFF,
// no drive.
std::uint8_t drive_byte(int drive) { return drive > 0 ? static_cast<std::uint8_t>(drive - 1) : 0xFF; }

// The DOS form, relative to its root, of a drive's saved current directory
// (empty when it has none). The drive is current while it is converted.
std::string drive_dir(int drive)
{
    if (drive <= 0 || !init_inputs.drive_cwd)
        return {};
    const char* cwd = init_inputs.drive_cwd(drive);
    if (!cwd || !*cwd)
        return {};
    char text[NAME_PATH_MAX];
    // Works on a copy because mapfilename_skip converts the path in place; a path too long for the
    // buffer is cut.
    std::snprintf(text, sizeof text, "%s", cwd);
    // The drive changed here is not put back by this function; get_init restores it after its
    // three calls.
    if (bridge_drives.drivenum_set)
        bridge_drives.drivenum_set(drive);
    const char* root = init_inputs.drive_root ? init_inputs.drive_root(drive) : "/";
    mapfilename_skip(1, root ? root : "/", text);
    return text;
}

// The header offsets in the order of the strings they give.
constexpr std::size_t string_offset_at[12] = {2, 6, 10, 12, 14, 16, 18, 20, 38, 44, 46, 48};

} // namespace

void get_init(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text)
{
    if (request.mode != 0) {
        other_init_data(request, reply, text);
        return;
    }
    DXS_LOG(LOG_INIT, "\nget_init: pck=%x\n", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&request)));
    remove_boot_dev();
    const init_data_inputs& in = init_inputs;
    reply.xmitCode = XMIT_NEW;
    reply.res = SUCCESS;
    dxs_stamp_now(reply, 2);
    reply.mode = bridge_session.no_display ? 0xFFFF : 0;
    DXS_LOG(LOG_INIT, "mode=%d\n", reply.mode);
    // Without a composite autoexec, the count and the text keep the values they had.
    if (in.composite_autoexec) {
        uses = 2;
        virtual_text = in.ae_batfile;
    }
    DXS_LOG(LOG_INIT, "ae_batfile=%s fakefile=%s\n", in.ae_batfile.c_str(), virtual_text.c_str());

    // The block is built here first, so that `text` stays untouched when the result turns out too
    // large. Bytes 4, 5, 8, 9 and 27 are not set below and go out as zero.
    std::vector<std::uint8_t> b(HEADER, 0);
    b[22] = drive_byte(in.personal_drive);
    b[23] = drive_byte(in.shared_drive);
    b[24] = 4;
    b[25] = static_cast<std::uint8_t>(in.spcl_msg_state);
    b[26] = bridge_session.no_display ? 1 : 0;
    b[28] = drive_byte(in.initial_drive);
    // The order differs from that of the directory strings: entries 1 and 2 come first and entry 0
    // goes to byte 31, while dirs keeps 0, 1, 2.
    b[29] = drive_byte(in.inside_drives[1]);
    b[30] = drive_byte(in.inside_drives[2]);
    b[31] = drive_byte(in.inside_drives[0]);
    std::uint16_t lpt[3];
    get_lpt_timeouts(lpt);
    for (int i = 0; i < 3; ++i)
        put16(b, 32 + 2 * static_cast<std::size_t>(i), lpt[i]);
    put16(b, 40, country);
    put16(b, 42, static_cast<std::uint32_t>(Codepage));

    // drive_dir switches the server's drive, so the current one is remembered before the loop and
    // restored after it. Zero means it is not known, and nothing is restored.
    const int was_current = in.current_drive ? in.current_drive() : 0;
    std::string dirs[3];
    for (int i = 0; i < 3; ++i)
        dirs[i] = drive_dir(in.inside_drives[i]);
    if (was_current > 0 && bridge_drives.drivenum_set)
        bridge_drives.drivenum_set(was_current);

    const std::string& cfg = in.config_line;
    // The first byte is a count; the cast keeps one above 127 from turning negative where char is
    // signed.
    const unsigned cfg_count = cfg.empty() ? 0 : static_cast<std::uint8_t>(cfg[0]);
    // The device loader's path is sent only when the config line counts at least two bytes of
    // text.
    const std::string devload = cfg_count >= 2 ? in.devload_path : std::string();
    const unsigned tail_count = in.command_tail.empty() ? 0 : static_cast<std::uint8_t>(in.command_tail[0]);
    std::string printers[3];
    // printer_cmd returns the same buffer each time, so each result is copied into its own string
    // before the next call.
    for (int i = 0; i < 3; ++i)
        printers[i] = printer_cmd(in.printer_tokens[i].c_str());
    std::string host = short_hostname();
    if (host.size() > 15)
        host.resize(15);

    // Each string as stored: most have two zeros after their text.
    const std::string two(2, '\0'), one(1, '\0');
    // Keeps the count byte, `count` bytes of text and the byte after them, then adds a zero. Short
    // input is padded with zeros and long input is cut, so the size follows from the count: a
    // count of 3 gives 6 bytes.
    auto counted = [&](const std::string& s, unsigned count) {
        std::string out = s.substr(0, std::min<std::size_t>(s.size(), count + 2));
        out.resize(count + 2, '\0');
        return out + one;
    };
    // The explicit length 3 in the empty forms is needed because the literal starts with a zero
    // byte, which would otherwise end it. It gives a count of 0, the CR and the closing zero.
    const std::string strings[12] = {
        dirs[0] + two,
        dirs[1] + two,
        dirs[2] + two,
        devload + two,
        cfg.empty() ? std::string("\0\r\0", 3) : counted(cfg, cfg_count),
        in.environment + one,
        in.shell + two,
        in.command_tail.empty() ? std::string("\0\r\0", 3) : counted(in.command_tail, tail_count),
        host + two,
        printers[0] + one,
        printers[1] + one,
        printers[2] + one,
    };
    std::size_t total = HEADER;
    // Offsets count from the start of the block: the first string is at 50, and if it is only its
    // two zeros the second is at 52. The loop stops once an offset no longer fits 16 bits; the
    // test below then refuses the block.
    for (int i = 0; i < 12; ++i) {
        if (total > 0xFFFF)
            break;
        put16(b, string_offset_at[i], static_cast<std::uint32_t>(total));
        total += strings[i].size();
    }
    if (total > text.size() || total > 0xFFFF) {
        DXS_LOG(LOG_INIT, "get_init: %zu bytes do not fit the reply's %zu\n", total, text.size());
        reply.res = RES_NO_ROOM;
        reply.b_cnt = reply.t_cnt = 0;
        return;
    }
    // The loop has run to its end here, so total equals the size b has once the strings are
    // appended.
    put16(b, 0, static_cast<std::uint32_t>(total));
    for (const std::string& s : strings)
        b.insert(b.end(), s.begin(), s.end());
    std::memcpy(text.data(), b.data(), b.size());
    reply.b_cnt = reply.t_cnt = static_cast<std::uint16_t>(total);
}

void other_init_data(const dxs_frame& request, dxs_frame& reply, std::span<std::uint8_t> text)
{
    DXS_LOG(LOG_INIT, "other_init_data %d\n", request.mode);
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    std::size_t n = 0;
    switch (request.mode) {
    case 1: {
        const std::size_t max = std::min<std::size_t>(request.b_cnt, text.size());
        DXS_LOG(LOG_INIT, "max drives = %d\n", static_cast<int>(max));
        char letters[26];
        int got = dosfs_hooks.unix_letters ? dosfs_hooks.unix_letters(letters, 26) : 0;
        // The request's b_cnt is the most letters the guest takes, limited further by the reply's
        // room. Setting bit 0x20 makes a letter lower case: 'C' (0x43) becomes 'c' (0x63).
        for (int i = 0; i < got && n < max; ++i)
            text[n++] = static_cast<std::uint8_t>(letters[i] | 0x20);
        DXS_LOG(LOG_INIT, "drives = %d\n", static_cast<int>(n));
        break;
    }
    case 2:
        // Drive 3 is answered with 'c'. A number outside 1 to 26 gives an empty reply that still
        // reports success.
        if (init_inputs.boot_drive >= 1 && init_inputs.boot_drive <= 26 && !text.empty())
            text[n++] = static_cast<std::uint8_t>('a' + init_inputs.boot_drive - 1);
        break;
    default: DXS_LOG(LOG_INIT, "unknown init_data request\n"); break;
    }
    reply.b_cnt = reply.t_cnt = static_cast<std::uint16_t>(n);
}

const char* printer_cmd(const char* token)
{
    print_cmd[0] = '\0';
    if (!token || !*token)
        return print_cmd;
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, token);
    if (!info)
        return print_cmd;
    if (info->attach_type == ADM_ATTACH_SPOOLER && info->printer_command) {
        // The record is released before the message, since a fatal message ends the session. A
        // command of exactly 80 characters still fits, with its zero, in the 81 bytes of
        // print_cmd.
        if (std::strlen(info->printer_command) > PRINT_CMD_MAX) {
            KelvoAdminFreeDevInfo(info);
            printmsg("BAD_PRINTER_CMD", MSG_FATAL, stderr, "%s", token);
            return print_cmd;
        }
        std::strcpy(print_cmd, info->printer_command);
    }
    KelvoAdminFreeDevInfo(info);
    return print_cmd;
}

int autoexec_uses() { return uses; }
const std::string& autoexec_text() { return virtual_text; }

void fake_autoexec_name(dxs_frame& reply, std::span<std::uint8_t> text)
{
    DXS_LOG(LOG_INIT, "fake_autoexec_name\n");
    reply.res = SUCCESS;
    dxs_autoexec_entry(reply, text);
}

int fake_open(dxs_frame& reply)
{
    // Only a table entry is made, and no host file is opened here. Its number goes to the guest as
    // the descriptor, and fake_close gives the entry back.
    int fd = add_file(-1, "fake", 0, 0, nullptr, 0, VF_ADD_NOREG);
    DXS_LOG(LOG_INIT, "fake_open(%p) ret %d\n", static_cast<void*>(&reply), fd);
    reply.res = SUCCESS;
    dxs_autoexec_opened(reply, fd, virtual_text.size());
    return fd;
}

// Keeps no position: the offset is echoed to the guest, and fake_read is given its own offset with
// each call.
void fake_lseek(int fdsc, std::uint32_t offset, dxs_frame& reply)
{
    DXS_LOG(LOG_INIT, "fake_lseek(%d, %u)\n", fdsc, offset);
    reply.xmitCode = XMIT_NEW;
    reply.res = SUCCESS;
    reply.fdsc = static_cast<std::uint16_t>(fdsc);
    reply.offset = offset;
}

void fake_read(int fdsc, std::uint32_t count, std::uint32_t offset, dxs_frame& reply, std::span<std::uint8_t> text)
{
    DXS_LOG(LOG_INIT, "fake_read(%d, %u, %u)\n", fdsc, count, offset);
    reply.res = SUCCESS;
    dxs_autoexec_read(virtual_text, fdsc, count, offset, reply, text);
}

void fake_close(int fdsc, dxs_frame& reply)
{
    DXS_LOG(LOG_INIT, "fake_close(%d)\n", fdsc);
    // A negative descriptor has no entry to delete, but the guest is still told the close
    // succeeded.
    if (fdsc >= 0)
        delete_file(fdsc);
    reply.xmitCode = XMIT_NEW;
    reply.res = SUCCESS;
    reply.fdsc = static_cast<std::uint16_t>(fdsc);
}

void autoexec_release()
{
    // Stops at zero, so more releases than get_init allowed for change nothing.
    if (uses > 0)
        --uses;
}

int fromfunny(char* path, int n, const char* operation)
{
    DXS_LOG(LOG_FUNNY, "fromfunny(%s,%d,%s)\n", path, n, operation ? operation : "");
    // Only the last path component is compared, so "/c/work/CON" is taken as the console, while
    // "CONFIG" and the mixed-case "Con" are not.
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    if (std::strcmp(last, "CON") == 0 || std::strcmp(last, "con") == 0) {
        DXS_LOG(LOG_FUNNY, " mapped '%s' ", path);
        // The callers' host paths are NAME_PATH_MAX buffers.
        std::strcpy(path, "/dev/tty");
        // Kept for unmap_funny and funny_dos_name. Later calls that replace nothing leave it as it
        // is, so it is meaningful only after a return of 1.
        std::strcpy(funny_name, "CON");
        DXS_LOG(LOG_FUNNY, " to '%s'\n", path);
        return 1;
    }
    static constexpr char ini_tail[] = "wininst0.400/system.ini";
    // The tail's size leaves out its closing zero, and the path must be longer than the tail, so
    // the pointer compared below stays inside the path.
    const std::size_t len = std::strlen(path), tail = sizeof ini_tail - 1;
    if (len > tail && std::strcmp(path + len - tail, ini_tail) == 0 && bridge_session.xwin_in_use &&
        operation && std::strcmp(operation, "open") == 0)
        hack_win95_install(path);
    // The setup hook leaves `path` as it was, so the caller goes on to open the ini file itself.
    return 0;
}

char* unmap_funny(char* name)
{
    // The caller's buffer must hold the name and its zero, 4 bytes for "CON". The result is empty
    // until a path has been replaced.
    std::strcpy(name, funny_name);
    DXS_LOG(LOG_FUNNY, " unmapped '%s' to '%s'\n", name, funny_name);
    return name;
}

const char* funny_dos_name() { return funny_name; }

namespace {

// Copies `from` to the open descriptor `to` in blocks of 4,096 bytes; false
// (traced) on a failure.
bool copy_blocks(const char* from_name, int from, const char* to_name, int to)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        // A signal that interrupts the read before data arrives is no failure; the read is made
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log_printf("hack_win95_install read failed on %s, errno %d\n", from_name, errno);
            return false;
        }
        if (n == 0)
            return true;
        ssize_t w;
        do
            w = write(to, buf, static_cast<std::size_t>(n));
        while (w < 0 && errno == EINTR);
        if (w < 0) {
            log_printf("hack_win95_install write failed on %s, errno %d\n", to_name, errno);
            return false;
        }
        // The rest of a short write is not retried: the copy fails, and what was written stays in
        // the target.
        if (w != n) {
            log_printf("hack_win95_install short write failed on %s, expected %d, got %d\n", to_name,
                       static_cast<int>(n), static_cast<int>(w));
            return false;
        }
    }
}

bool append_file(const char* from, const char* to, int to_flags, mode_t mode)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        log_printf("hack_win95_install couldn't open %s for reading, errno %d\n", from, errno);
        return false;
    }
    // to_flags decides whether the target is extended or replaced; `mode` counts only when the
    // flags include O_CREAT.
    int out = open(to, to_flags | O_CLOEXEC, mode);
    if (out < 0) {
        if (to_flags & O_CREAT)
            log_printf("hack_win95_install couldn't create %s, errno %d\n", to, errno);
        else
            log_printf("hack_win95_install couldn't open %s, errno %d\n", to, errno);
        close(in);
        return false;
    }
    bool ok = copy_blocks(from, in, to, out);
    close(in);
    close(out);
    return ok;
}

} // namespace

void hack_win95_install(const char* ini)
{
    const char* v = getKelvoEnv("KELVO_REDIRECT_VGADRV");
    if (!v || std::strcmp(v, "on") != 0)
        return;
    log_printf("hack_win95_install(%s)\n", ini);
    const std::string& stat = init_inputs.static_dir;
    if (stat.size() > 1006) {
        log_printf("hack_win95_install statickelvo_path too long %d\n", static_cast<int>(stat.size()));
        return;
    }
    const std::size_t ini_len = std::strlen(ini);
    if (ini_len >= 1024) {
        log_printf("hack_win95_install ini_filename too long %d\n", static_cast<int>(ini_len));
        return;
    }
    // Without O_CREAT the ini file must already exist. If it cannot be extended, the driver is not
    // copied either, so the ini does not go without its entry unnoticed in the trace.
    if (!append_file((stat + "/windrv/f/vw.ver").c_str(), ini, O_WRONLY | O_APPEND, 0))
        return;
    std::string drv = ini;
    const std::size_t slash = drv.rfind('/');
    // The difference includes the slash, so at least six characters must follow it; "/system.ini"
    // gives 11 and passes.
    if (slash == std::string::npos || drv.size() - slash < 7) {
        log_printf("hack_win95_install bad ini path? %s\n", ini);
        return;
    }
    // The driver goes beside the ini file: "/w/system.ini" gives "/w/vga.drv". A file already
    // there is replaced.
    drv = drv.substr(0, slash + 1) + "vga.drv";
    append_file((stat + "/windrv/f/vw.drv").c_str(), drv.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

// init_inputs is left alone; a test that changed it must restore it itself.
void init_data_reset_for_tests()
{
    uses = 0;
    virtual_text.clear();
    print_cmd[0] = '\0';
    funny_name[0] = '\0';
}
