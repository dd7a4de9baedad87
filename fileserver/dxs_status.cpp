// Status, attributes, the current directory, byte-range locks and the end
// of a DOS process.
#include "fileserver/dxs_status.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_search.h"
#include "fileserver/dxs_services.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/fileserver.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The line buffer is two bytes larger than this, so a line of 79 characters still fits whole with
// its newline and terminator.
constexpr std::size_t dxsset_line = 79;

// Leaves the other reply fields alone, so a handler fills in its results before or after this
// without losing them.
dxs_frame* done(dxs_frame& reply)
{
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    return &reply;
}

// Sets only the result code; xmitCode and any fields already filled in stay as they are. Returning
// the reply lets a handler fail in one statement.
dxs_frame* fail(dxs_frame& reply, std::uint8_t res)
{
    reply.res = res;
    return &reply;
}

std::uint32_t cvt_of(std::uint32_t flag_word) { return std::uint32_t(lfn_cvt_mode(flag_word, bridge_ver_flags & WIN4)); }

// C integer notation, as strtoul reads it; 0 when there is no number.
unsigned long c_integer(const char* p)
{
    // Base 0 takes 0x as hexadecimal and a leading 0 as octal, so "022" gives 18, the group and
    // other write bits, while "22" gives twenty-two.
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    return end == p ? 0 : v;
}

// The value of a chmod_w_bits line: the characters right after the word,
// leading white space allowed.
unsigned long w_bits_value(const char* after)
{
    while (*after == ' ' || *after == '\t')
        ++after;
    // strtoul would also accept a sign and turn "-1" into a huge value, so only a digit may start
    // the number here.
    if (*after < '0' || *after > '9')
        return 0;
    return c_integer(after);
}

// Shared by GETWD, which passes conversion mode 0 and the request's mode, and CHDIR, which passes
// its own conversion mode and mode 0. Only when both are 0 does the conversion mode become 1.
dxs_frame* answer_getwd(dxs_call& call, std::uint32_t cvtMode, std::uint32_t mode)
{
    dxs_frame& reply = call.reply;
    if (cvtMode == 0 && mode == 0)
        cvtMode = 1;
    char dos[NAME_PATH_MAX];
    if (cvt_fname_to_dos(cvtMode, dxs_drive().current_drive_root(), dxs_drive().cur_dir(), dos, 0) != 0)
        return fail(reply, PATH_NOT_FOUND);
    const std::size_t len = std::strlen(dos);
    // The first character of the DOS path is not sent. A result of four characters thus goes out
    // as three plus the NUL, so t_cnt equals len; an empty result goes out as the NUL alone, with
    // t_cnt 1.
    const char* text = len ? dos + 1 : dos;
    const std::size_t n = std::strlen(text) + 1;
    if (n > call.reply_text.size())
        return fail(reply, INTERNAL_ERRORS);
    std::memcpy(call.reply_text.data(), text, n);
    reply.t_cnt = std::uint16_t(len ? len : 1);
    reply.f_size = 0;
    if (cvtMode & FCVT_LFN)
        reply.f_size = std::strchr(dos, '.') ? 0x3C000000 : 0x34000000;
    return done(reply);
}

} // namespace

// Works on 512-byte steps: with a block of 1,024 and a count of 1,000, k is 2 and the result is 2
// × 1,000 / 8 = 250 units of 4,096 bytes. A block size of 0 is taken as 512.
fs_figures fstatus_figures(std::uint64_t block, std::uint64_t free, std::uint64_t total)
{
    if (block == 0)
        block = 512;
    auto units = [&](std::uint64_t count) -> std::uint16_t {
        const std::uint64_t k = block / 512;
        // k × count ÷ 8 without overflow: count ≤ 2^64 / k is checked first.
        if (k && count > ~std::uint64_t(0) / k)
            return 0xFFFF;
        const std::uint64_t v = k * count / 8;
        return v > 0xFFFF ? 0xFFFF : std::uint16_t(v);
    };
    fs_figures f{};
    // The lambda reads block by reference, so both unit counts are taken here, before the loop
    // below changes block along with free and total.
    f.free_units = units(free);
    f.total_units = units(total);
    auto twice = [](std::uint64_t v) { return v > ~std::uint64_t(0) / 2 ? ~std::uint64_t(0) : v * 2; };
    // The block size must fit 16 bits. 131,072 is halved twice, to 32,768, and the counts grow
    // fourfold, which keeps the total size the same unless a count saturates.
    while (block > 65535) {
        block /= 2;
        free = twice(free);
        total = twice(total);
    }
    f.free_blocks = free > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(free);
    f.total_blocks = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(total);
    f.block_size = std::uint16_t(block);
    return f;
}

// The result tells "no usable file" (false) from "file read, perhaps without a setting" (true with
// 0). dxs_chmod falls back to the environment only for the former.
bool read_dxsset(const char* dir, unsigned long* value)
{
    *value = 0;
    char path[NAME_PATH_MAX];
    // The root directory is replaced by an empty string, which gives "/.dxsset" and not
    // "//.dxsset". A path that would be cut off is refused.
    if (std::snprintf(path, sizeof path, "%s/.dxsset", std::strcmp(dir, "/") ? dir : "") >= int(sizeof path))
        return false;
    // Non-blocking, so that a FIFO or a device there never holds the server.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Checking the open descriptor and not the path makes sure that the file tested is the one
    // read below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes both; only on failure
    // must fd be closed by hand.
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return false;
    }
    char line[dxsset_line + 2];
    while (std::fgets(line, sizeof line, f)) {
        std::size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') {
            line[--n] = 0;
        } else if (n == sizeof line - 1) {
            // A line longer than the limit: its first characters count, the
            // rest of it is dropped rather than read as a line of its own.
            line[dxsset_line] = 0;
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '#')
            continue;
        // The word may stand anywhere in the line, and the first line holding it ends the search
        // even if its value is 0. A comment line is skipped only when # is its first character.
        if (const char* word = std::strstr(line, "chmod_w_bits")) {
            *value = w_bits_value(word + std::strlen("chmod_w_bits"));
            break;
        }
    }
    std::fclose(f);
    return true;
}

// Answers the number of records of b_cnt bytes, with a partial last record counted as one: 1,000
// bytes in records of 128 give (1,000 + 127) / 128 = 8. A record size of 0 is refused before it
// can become the divisor.
dxs_frame* dxs_file_size(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const std::uint32_t record = call.req.b_cnt;
    char host[NAME_PATH_MAX];
    if (record == 0 || cvt_fname_to_unix(1, call.name, host) != 0)
        return fail(reply, INVALID_FUNCTION);
    struct stat st;
    if (stat(host, &st) != 0) {
        set_dos_error(reply, call.req.req, host);
        return &reply;
    }
    reply.offset = dos_u32_of((std::uint64_t(st.st_size) + record - 1) / record);
    return done(reply);
}

dxs_frame* dxs_set_status(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvt_of(call.req.f_size), call.name, host) != 0)
        return fail(reply, PATH_NOT_FOUND);
    // The client sets permission bits. The set-user-id, set-group-id and
    // sticky bits a file already has may stay, but a request never adds
    // them: a DOS program must not make set-id programs on the host.
    struct stat st;
    if (stat(host, &st) != 0) {
        set_dos_error(reply, call.req.req, host);
        return &reply;
    }
    // A request for 04755 on a file with mode 0755 gives 0755; on a file that already has 04755 it
    // stays 04755. A request without the special bits removes them.
    const mode_t mode = (mode_t(call.req.mode) & 0777) | (mode_t(call.req.mode) & st.st_mode & 07000);
    if (chmod(host, mode) != 0) {
        set_dos_error(reply, call.req.req, host);
        return &reply;
    }
    return done(reply);
}

// A request mode of 0 reads the DOS attributes into reply.attr; any other value sets them from
// req.attr. Success is filled in first, so the later paths only have to overwrite it on failure.
dxs_frame* dxs_chmod(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.xmitCode = XMIT_NEW;
    reply.res = SUCCESS;
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvt_of(call.req.f_size), call.name, host) != 0)
        return fail(reply, ACCESS_DENIED);
    // The hook may rewrite host in place, so it has to run before stat looks at the path.
    if (call.ctx.services)
        call.ctx.services->fromfunny(host, 0, "chmod");
    struct stat st;
    if (stat(host, &st) != 0) {
        set_dos_error(reply, CHMOD, host);
        return &reply;
    }
    if (call.req.mode == 0) {
        DXS_LOG(DXS_LOG_ATTR, "Getting attributes...\n");
        reply.attr = get_dos_attr(st, host);
        return &reply;
    }
    DXS_LOG(DXS_LOG_ATTR, "Changing attributes...\n");
    const std::uint8_t attr = call.req.attr;
    // The directory (0x10) and volume label (0x08) attributes cannot be given to an existing file
    // by a change of mode.
    if (attr & (0x10 | 0x08))
        return fail(reply, ACCESS_DENIED);
    mode_t mode = st.st_mode & 07777;
    if (!(attr & 0x01)) {
        unsigned long bits = 0;
        char dir[NAME_PATH_MAX], name[NAME_COMPONENT_MAX];
        // A .dxsset in the file's own directory takes precedence: if it exists but sets nothing,
        // bits stays 0 and the environment variable is not consulted.
        if (!split_path(host, dir, name) || !read_dxsset(dir, &bits)) {
            const char* env = std::getenv("DXS_CHMOD_W_BITS");
            bits = env ? c_integer(env) : 0;
        }
        // Owner write is added in any case, group and other write only as configured: bits 020
        // turn mode 0444 into 0664. The mask keeps a configured value from adding other
        // permissions.
        mode |= 0200 | (mode_t(bits) & 022);
    } else if (!S_ISDIR(st.st_mode)) {
        // Directories do not get here and keep their write bits, since without them no entry could
        // be created or removed inside.
        mode &= ~mode_t(0222);
    }
    // Owner read is kept on. The hidden and system attributes (0x06) have no host mode bits, so
    // they are stored by device and inode, and only after chmod has succeeded; a return of 0 from
    // save_spec_attr means failure.
    if (chmod(host, mode | 0400) != 0 || save_spec_attr(st.st_dev, st.st_ino, attr & 0x06) == 0) {
        set_dos_error(reply, CHMOD, host);
        return &reply;
    }
    return &reply;
}

dxs_frame* dxs_fstatus(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const bool has_text = !call.text.empty() && call.text[0] != 0;
    DXS_LOG(0x1, "dxs_fstatus: tcnt %d, USE_WIN4 %d, flags 0x%lx\n", int(call.req.t_cnt),
            (bridge_ver_flags & WIN4) ? 1 : 0, static_cast<unsigned long>(bridge_ver_flags));
    if (has_text)
        DXS_LOG(0x1, "dxs_fstatus: path %s\n", call.name);
    char path[NAME_PATH_MAX];
    // The current directory is the default. A path in the request replaces it only when the WIN4
    // flag is set; otherwise the text is just logged.
    std::snprintf(path, sizeof path, "%s", dxs_drive().cur_dir());
    if ((bridge_ver_flags & WIN4) && has_text && cvt_fname_to_unix(cvt_of(call.req.f_size), call.name, path) != 0)
        return fail(reply, ACCESS_DENIED);
    if (!path[0])
        std::strcpy(path, "/");
    DXS_LOG(0x1, "Get filestem status for %s\n", path);
    struct statvfs vfs;
    int rc = statvfs(path, &vfs);
    // When the path does not exist, for instance because the current directory was removed, the
    // drive's root answers instead. Other errors are reported as they are.
    if (rc != 0 && errno == ENOENT) {
        DXS_LOG(0x1, "dxs_fstatus: %s not present\n", path);
        std::snprintf(path, sizeof path, "%s", dxs_drive().current_drive_root());
        DXS_LOG(0x1, "dxs_fstatus: using %s instead\n", path);
        rc = statvfs(path, &vfs);
    }
    if (rc != 0) {
        set_dos_error(reply, call.req.req, path);
        return &reply;
    }
    // f_bavail leaves out the blocks reserved for the superuser, so f_bfree is right only for a
    // server running with uid 0.
    const std::uint64_t free = call.ctx.server_uid == 0 ? vfs.f_bfree : vfs.f_bavail;
    const fs_figures f = fstatus_figures(vfs.f_frsize, free, vfs.f_blocks);
    reply.b_cnt = f.free_units;
    reply.mode = f.total_units;
    DXS_LOG(0x1, "dxs_fstatus: final blockSize=%d freeblk=%d totlblk=%d\n", int(f.block_size), int(f.free_blocks),
            int(f.total_blocks));
    if (call.reply_text.size() < 10)
        return fail(reply, INTERNAL_ERRORS);
    std::uint8_t* t = call.reply_text.data();
    // The text is packed in ten bytes: total blocks at 0, free blocks at 4 and block size at 8, in
    // host byte order. Copying field by field keeps struct padding and member order out of the
    // reply.
    std::memcpy(t, &f.total_blocks, 4);
    std::memcpy(t + 4, &f.free_blocks, 4);
    std::memcpy(t + 8, &f.block_size, 2);
    reply.t_cnt = 10;
    return done(reply);
}

dxs_frame* dxs_device_info(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int vdesc = call.req.fdsc;
    // The virtual descriptor has to be turned into a host one before fstat can be used. A return
    // of -2 gets its own DOS error; other negative values share one.
    const int fd = dxs_vfile().swap_in(vdesc, call.req.inode);
    if (fd == -2)
        return fail(reply, FILDES_INVALID);
    if (fd < 0)
        return fail(reply, INVALID_FUNCTION);
    struct stat st;
    std::uint16_t word;
    // Only a terminal gets one of the 0xE_ words, picked by host descriptor number. Everything
    // else, including other character devices and a failed fstat, gets 0x40 until it has been
    // written to and 0 afterwards.
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isatty(fd))
        word = fd == 0 ? 0xE1 : (fd == 1 || fd == 2) ? 0xE2 : 0xE0;
    else
        word = dxs_vfile().was_written(vdesc) ? 0 : 0x40;
    reply.mode = word;
    return done(reply);
}

// Replies like GETWD, with the new directory as text. The change must come first, because
// answer_getwd reads the drive's current directory.
dxs_frame* dxs_chdir(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const std::uint32_t cvtMode = cvt_of(call.req.f_size);
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvtMode, call.name, host) != 0)
        return fail(reply, PATH_NOT_FOUND);
    if (dxs_drive().change_cwd(host) != 0) {
        set_dos_error(reply, call.req.req, host);
        return &reply;
    }
    return answer_getwd(call, cvtMode, 0);
}

dxs_frame* dxs_getwd(dxs_call& call) { return answer_getwd(call, 0, call.req.mode); }

dxs_frame* dxs_lock(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int vdesc = call.req.fdsc;
    const int fd = dxs_vfile().swap_in(vdesc, call.req.inode);
    if (fd == -2)
        return fail(reply, FILDES_INVALID);
    if (fd < 0)
        return fail(reply, INVALID_FUNCTION);
    if (dxs_vfile().lock_file(vdesc, call.req.pid, call.req.mode, long(call.req.offset), long(call.req.f_size)) != 0) {
        // rlockErr belongs to the lock call that just failed, so it is read before any other
        // record-lock call could change it. The listed codes are reported as an exceeded sharing
        // buffer, the rest as a lock conflict.
        switch (rlockErr) {
        case 1:
        case 17:
        case 24:
        case 25:
        case 26: return fail(reply, SHARING_BUFFER_EXCEEDED);
        default: return fail(reply, LOCK_VIOLATION);
        }
    }
    return done(reply);
}

// Releases what is held under the request's pid. Neither call's outcome is examined, so the reply
// is success in every case.
dxs_frame* dxs_exit(dxs_call& call)
{
    deldir_pid(call.req.pid);
    dxs_vfile().close_pid_files(call.req.pid);
    return done(call.reply);
}

// Must run before requests are dispatched, as the test server does during its setup.
void dxs_install_status_handlers()
{
    dxs_set_handler(DXS_H_FILE_SIZE, dxs_file_size);
    dxs_set_handler(DXS_H_SET_STATUS, dxs_set_status);
    dxs_set_handler(DXS_H_CHMOD, dxs_chmod);
    dxs_set_handler(DXS_H_FSTATUS, dxs_fstatus);
    dxs_set_handler(DXS_H_DEVICE_INFO, dxs_device_info);
    dxs_set_handler(DXS_H_CHDIR, dxs_chdir);
    dxs_set_handler(DXS_H_GETWD, dxs_getwd);
    dxs_set_handler(DXS_H_LOCK, dxs_lock);
    dxs_set_handler(DXS_H_EXIT, dxs_exit);
}
