// Open, create, open-create, read, write, seek and close.
#include "fileserver/dxs_fileio.h"

#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_nameops.h"
#include "fileserver/dxs_services.h"
#include "fileserver/fileserver.h"
#include "fileserver/rlock/rlock.h"
#include "fileserver/vfile.h"

#include "kelvo/nls.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "kelvo/txd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Bytes written so far by the current multi-frame write.
std::uint32_t mtf_total = 0;

// Sets the result and nothing else, so fields filled earlier stay in the reply. Handlers use it
// for SUCCESS as well as for errors.
dxs_frame* fail(dxs_frame& reply, std::uint8_t res)
{
    reply.res = res;
    return &reply;
}

// Reads errno, so no call that may change it can stand between the failed host call and this one.
// The path helps to tell a missing file from a missing directory; calls that worked on a
// descriptor pass nullptr.
dxs_frame* host_error(dxs_call& call, const char* path)
{
    set_dos_error(call.reply, call.req.req, path);
    return &call.reply;
}

std::uint32_t session() { return vf_svc.session_id(); }

// The write cache of multi-frame writes: middle and last frames gather here
// and reach the file in as few writes as its size allows.
struct write_cache {
    bool decided = false;
    std::vector<std::uint8_t> buffer;  // empty: no caching
    // fd and vdesc are the host and virtual descriptor of the one file whose bytes are gathered;
    // both are -1 when the cache has no owner.
    int fd = -1;
    int vdesc = -1;
    // Bytes at the start of the buffer that the client was told are written but that the file does
    // not have yet.
    std::uint32_t fill = 0;
    // A failed flush: its errno (0: disk full), kept for the descriptor's
    // next frame or its close.
    int failed_vdesc = -1;
    int failed_errno = 0;
};
write_cache wcache;

void decide_cache_size()
{
    if (wcache.decided)
        return;
    // Set before the setting is read, so that a missing setting, a small one or a failed
    // allocation is final. The buffer then stays empty, and cacheWrite sends each frame straight
    // to the file.
    wcache.decided = true;
    const char* v = std::getenv("DXS_WRITEBUF_SIZE");
    if (!v) {
        log_printf("cacheWrite: No caching requested\n");
        return;
    }
    const long n = std::strtol(v, nullptr, 10);
    // Text that is no number parses as 0 and is turned away here as well.
    if (n < 1024) {
        log_printf("cacheWrite: Ignoring small (%d) cache size setting\n", int(n));
        return;
    }
    log_printf("cacheWrite: Allocating %d byte cache\n", int(n));
    try {
        wcache.buffer.resize(std::size_t(n));
    } catch (const std::bad_alloc&) {
        log_printf("cacheWrite: Can't allocate buffer, no caching\n");
        wcache.buffer.clear();
    }
}

// The failure is filed under the virtual descriptor, which is what the client's next request
// names. There is one place for it, so a later failure replaces an earlier one.
void remember_flush_failure(int err)
{
    wcache.failed_vdesc = wcache.vdesc;
    wcache.failed_errno = err;
}

// The kept error of a failed flush of `vdesc`, answered once: true when
// there was one.
bool take_flush_failure(int vdesc, dxs_call& call)
{
    // -1 in failed_vdesc means that no failure is kept; without the second test a negative
    // descriptor would match it.
    if (wcache.failed_vdesc != vdesc || vdesc < 0)
        return false;
    wcache.failed_vdesc = -1;
    if (wcache.failed_errno == 0) {
        call.reply.res = RESP_DISK_FULL;
    } else {
        errno = wcache.failed_errno;
        set_dos_error(call.reply, call.req.req, nullptr);
    }
    return true;
}

} // namespace

// Writes the gathered bytes with one successful host call; returns 1 when nothing is left, else 0
// with errno. A short write counts as a failure with errno 0, which stands for a full disk. With
// 4096 bytes gathered and 1000 accepted, the other 3096 move to the front of the buffer, fill
// becomes 3096, and the caller decides what happens to them.
int cacheFlush()
{
    if (wcache.fd < 0 || wcache.buffer.empty() || wcache.fill == 0) {
        wcache.fill = 0;
        return 1;
    }
    ssize_t n;
    do
        n = ::write(wcache.fd, wcache.buffer.data(), wcache.fill);
    while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    log_printf("cacheFlush: Flushed %d (of %d) bytes to %d, errno %d\n", int(n), int(wcache.fill), wcache.fd, err);
    if (n > 0) {
        std::memmove(wcache.buffer.data(), wcache.buffer.data() + n, wcache.fill - std::size_t(n));
        wcache.fill -= std::uint32_t(n);
    }
    if (wcache.fill == 0)
        return 1;
    remember_flush_failure(err);
    // Set again because the log call may have changed it; later_write tells a full disk from a
    // host error by this value.
    errno = err;
    return 0;
}

// Ends the caching for fd: what the flush could not write is dropped. The failure is not returned
// but kept in wcache, so a caller that must report it calls take_flush_failure afterwards. A
// descriptor that does not own the cache is left alone.
void cache_flush_desc(int fd)
{
    if (fd < 0 || fd != wcache.fd)
        return;
    if (!cacheFlush())
        remember_flush_failure(errno);
    // The owner is forgotten after the flush, which needs fd for the write and vdesc to file a
    // failure.
    wcache.fd = -1;
    wcache.vdesc = -1;
    wcache.fill = 0;
}

bool cache_holds_data(int fd) { return fd >= 0 && fd == wcache.fd && wcache.fill > 0; }

// Takes one frame's data and returns the number of bytes accepted, or -1 with errno. Accepted
// bytes may still lie in the buffer, so a caller that needs them in the file must flush as well.
long cacheWrite(dxs_call& call, int vdesc, int fd)
{
    decide_cache_size();
    dxs_services* svc = call.ctx.services;
    if (!svc) {
        errno = EFAULT;
        return -1;
    }
    const std::uint32_t count = call.count;
    // A frame that the buffer cannot hold goes straight to the file. Bytes gathered for the same
    // descriptor belong before it and are therefore written first.
    if (wcache.buffer.empty() || count > wcache.buffer.size()) {
        if (fd == wcache.fd && !cacheFlush())
            return -1;
        long n;
        do
            n = svc->vds_io(1, fd, call.data, count, false);
        while (n < 0 && errno == EINTR);
        return n;
    }
    // One file owns the cache at a time. The old owner's bytes go out before fd and vdesc change,
    // as otherwise they would end up in the new file.
    if (fd != wcache.fd) {
        if (!cacheFlush()) {
            log_printf("cacheWrite: Can't flush old desc\n");
            return -1;
        }
        wcache.fd = fd;
        wcache.vdesc = vdesc;
        wcache.fill = 0;
    }
    // With an 8192-byte buffer holding 6000 bytes, 2192 are free: a 4096-byte frame forces a flush
    // and is then copied to the start of the buffer.
    if (wcache.buffer.size() - wcache.fill < count && !cacheFlush())
        return -1;
    std::span<std::uint8_t> room{wcache.buffer.data() + wcache.fill, count};
    // fill has not grown yet, so a copy that fails or falls short leaves the gathered bytes as
    // they were.
    if (svc->vds_read(call.data, 0, room) != long(count)) {
        errno = EFAULT;
        return -1;
    }
    log_printf("cacheWrite:  Copied %d bytes to cache offset %d\n", int(count), int(wcache.fill));
    wcache.fill += count;
    if (wcache.fill == wcache.buffer.size() && !cacheFlush())
        return -1;
    return long(count);
}

std::uint32_t cache_fill() { return wcache.fill; }


namespace {

// In name requests f_size carries a name mode, not a size. The WIN4 flag also goes into the
// conversion, so the same request can give another mode once the client has negotiated
// differently.
std::uint32_t cvt_of(const dxs_call& call)
{
    return std::uint32_t(lfn_cvt_mode(call.req.f_size, bridge_ver_flags & WIN4));
}

// The DOS name to a host path: the tunnelling cache first, then the plain
// conversion. false when neither gives a path.
bool host_path(const dxs_call& call, std::uint32_t cvtMode, const char* who, char* path, std::uint32_t* tunnel_mode,
               std::uint32_t* uid, std::uint32_t* gid)
{
    *tunnel_mode = 0;
    // Fills path, owner and mode from the tunnelling cache on a hit. open_reply applies owner and
    // mode when tunnel_mode is not 0, which is why it is cleared before the lookup and again after
    // a miss.
    const int tunnelled = get_tunneling_name(cvtMode, call.name, path, uid, gid, tunnel_mode);
    DXS_LOG(0x2000000, "%s: do_tunneling = %d\n", who, tunnelled);
    if (tunnelled)
        return true;
    *tunnel_mode = 0;
    return cvt_fname_to_unix(cvtMode, call.name, path) == 0;
}

// A "/%pipe" name: everything from its first "." becomes "." and the
// server's process id; false when the name has no ".".
bool is_pipe_name(const char* path) { return std::strncmp(path, "/%pipe", 6) == 0; }

// DOS file positions have 32 bits: a transfer stops at offset 0xFFFFFFFF,
// so that the position after it is where the host offset is and never wraps
// round to the start of the file. The bytes of `count` that fit from `pos`.
std::uint32_t within_dos_range(std::uint32_t pos, std::uint32_t count)
{
    // At position 0xFFFFFFF0 there is room for 15 bytes, so a count of 32 becomes 15; at
    // 0xFFFFFFFF it becomes 0.
    const std::uint32_t room = 0xFFFFFFFFu - pos;
    return count < room ? count : room;
}

// The access a held lock range test needs; the entry's own locks pass.
bool lock_check(const vfile_entry& e, std::uint32_t start, std::uint32_t count, bool& started)
{
    started = false;
    if (e.flags & VF_NOLOCK)
        return true;
    if (ioStart(e.lockh, e.pid, start, count) != 0)
        return false;
    // Tells the caller's io_guard that ioEnd is owed. It stays false for an entry with VF_NOLOCK
    // and after a refused range, where no ioStart has to be closed.
    started = true;
    return true;
}

// Calls ioEnd on whichever way the handler leaves once lock_check has set `on`. The guard must
// live until the transfer is over, so it is declared in the same scope as the transfer.
struct io_guard {
    bool on = false;
    ~io_guard()
    {
        if (on)
            ioEnd();
    }
};

// A pipe file lies in a directory that others may write: it is used only
// when it is a regular file of the server's user, and made exclusively,
// without following a link, when absent.
bool pipe_file_usable(const char* path, bool create)
{
    struct stat st;
    // lstat looks at the name itself: a symbolic link is not a regular file and is refused,
    // whatever it points to.
    if (lstat(path, &st) == 0)
        return S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (!create || errno != ENOENT)
        return false;
    // O_EXCL makes this fail when the name has appeared since the lstat, instead of using a file
    // that was not checked.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The open reply for an opened virtual descriptor.
dxs_frame* open_reply(dxs_call& call, int v, const char* path, const char* who, std::uint32_t tunnel_mode,
                      std::uint32_t uid, std::uint32_t gid)
{
    dxs_frame& reply = call.reply;
    const int fd = swap_in(v, 0);
    // swap_in returns -2 for one kind of failure, answered as an invalid descriptor; its other
    // negative results become ACCESS_DENIED.
    if (fd < 0)
        return fail(reply, fd == -2 ? FILDES_INVALID : ACCESS_DENIED);
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return host_error(call, nullptr);
    // The owner is changed before the mode because a change of owner can clear mode bits. st is
    // updated after each call that succeeded, so the attributes computed below describe the file
    // as it now is.
    if (tunnel_mode) {
        DXS_LOG(0x2000000, "%s: tunneling filename=%s, mode=0%o, owner=%d, group=%d\n", who, path,
                unsigned(tunnel_mode), int(uid), int(gid));
        if (fchown(fd, uid, gid) == 0)
            st.st_uid = uid, st.st_gid = gid;
        if (fchmod(fd, mode_t(tunnel_mode & 07777)) == 0)
            st.st_mode = (st.st_mode & ~mode_t(07777)) | mode_t(tunnel_mode & 07777);
    }
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    reply.fdsc = std::uint16_t(v);
    // Cut to the low 16 bits: inode 0x12345 is sent as 0x2345. dxs_lseek and random_seek pass the
    // inode field of their requests on to swap_in.
    reply.inode = std::uint16_t(st.st_ino);
    reply.f_size = dos_u32_of(std::uint64_t(st.st_size));
    reply.attr = get_dos_attr(st, path);
    if (call.ctx.services)
        call.ctx.services->cache_ctrl(path, st, reply);
    const std::time_t t = std::time_t(vf_open_time(v));
    std::tm tm{};
    localtime_r(&t, &tm);
    reply.date = dos_date_of(tm);
    reply.time = dos_time_of(tm);
    reply.mode = (st.st_mode & 0170000) == S_IFREG ? 1 : 0;
    return &reply;
}


// Temporary files that DXS_CREATE mode 3 had to put in the scratch directory
// because the client's directory was not writable, newest first.
struct tmp_alias {
    tmp_alias* next;
    // Inode and device of the directory the client asked for, not of the scratch directory. Both
    // are cut to 32 bits, so a comparison must cut its side in the same way.
    std::uint32_t dir_ino;
    std::uint32_t dir_dev;
    char name[NAME_COMPONENT_MAX];
};
tmp_alias* alias_head = nullptr;

// The directory status and last component of a DOS name; false when the
// name cannot stand for an alias.
bool alias_key(std::uint32_t cvtMode, const char* dos_name, struct stat& dir_st, std::string& last)
{
    // A client may use either slash; the cut is made at whichever comes last.
    const char* cut = std::strrchr(dos_name, '\\');
    if (const char* fwd = std::strrchr(dos_name, '/'); fwd && (!cut || fwd > cut))
        cut = fwd;
    last = cut ? cut + 1 : dos_name;
    // make_temp_file gives names that begin with "0", so another name cannot be an alias and needs
    // no host lookup.
    if (last.empty() || last[0] != '0')
        return false;
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvtMode, dos_name, host) != 0)
        return false;
    const char* slash = std::strrchr(host, '/');
    if (!slash)
        return false;
    const std::string dir = slash == host ? std::string("/") : std::string(host, std::size_t(slash - host));
    return stat(dir.c_str(), &dir_st) == 0;
}

char scratch_buffer[NAME_PATH_MAX];

// Searches from the newest record, or from the one behind `after` when a search goes on. A record
// matches when the client's directory is the same and the name is equal without regard to case;
// with `pattern` the name may also match as a wildcard.
tmp_alias* find_alias(std::uint32_t cvtMode, const char* dos_name, tmp_alias* after, bool pattern)
{
    struct stat dir_st{};
    std::string last;
    if (!alias_key(cvtMode, dos_name, dir_st, last))
        return nullptr;
    char scratch[NAME_PATH_MAX];
    if (!mk_tmp("DXS_TMP", nullptr, scratch, sizeof scratch))
        return nullptr;
    for (tmp_alias* a = after ? after->next : alias_head; a; a = a->next) {
        if (a->dir_ino != std::uint32_t(dir_st.st_ino) || a->dir_dev != std::uint32_t(dir_st.st_dev))
            continue;
        // The record's host name in the DOS form the client was given.
        char dos[NAME_PATH_MAX];
        std::snprintf(dos, sizeof dos, "%s", a->name);
        // The mapping works on the buffer in place, hence the copy of the record's name. The
        // directory given is the scratch one because the file lies there.
        mapfilename(cvtMode ? cvtMode : 1, scratch, dos);
        if (strcasecmp(dos, last.c_str()) == 0 || (pattern && match_name(dos, last.c_str(), cvtMode | FCVT_NOCASE)))
            return a;
    }
    return nullptr;
}

void remove_alias(tmp_alias* gone)
{
    // p points at the link that leads to a record, so the head and a later record are taken out by
    // the same assignment. The file itself is not touched. The record is deleted, so a caller
    // walking the list must fetch the next one first.
    for (tmp_alias** p = &alias_head; *p; p = &(*p)->next) {
        if (*p == gone) {
            *p = gone->next;
            delete gone;
            return;
        }
    }
}


// Lets the name operations walk and change the alias list without knowing tmp_alias; records pass
// as void pointers. The order of the entries must follow the members of dxs_alias_ops. The scratch
// directory comes back in scratch_buffer, which the next call overwrites.
const dxs_alias_ops alias_ops = {
    [](std::uint32_t cvtMode, const char* dos_name, void* after) -> void* {
        return find_alias(cvtMode, dos_name, static_cast<tmp_alias*>(after), true);
    },
    [](void* a) -> const char* { return static_cast<tmp_alias*>(a)->name; },
    [](void* a) -> void* { return static_cast<tmp_alias*>(a)->next; },
    [](void* a) { remove_alias(static_cast<tmp_alias*>(a)); },
    []() -> const char* { return mk_tmp("DXS_TMP", nullptr, scratch_buffer, sizeof scratch_buffer); },
    [](const char* name, char* out) { return pipe_file_path(name, out, NAME_PATH_MAX); },
};

// A new file from the template "00XXXXXX" at the end of `path`, made
// exclusively with mode 0600; while a template has no free name left, its
// second character goes up by one. false with errno when none was made.
bool make_temp_file(char* path)
{
    // The last eight characters are overwritten with the template, so a shorter path has no place
    // for it.
    const std::size_t len = std::strlen(path);
    if (len < 8)
        return false;
    char* t = path + len - 8;
    for (char second = '0'; second <= '9'; ++second) {
        // Written anew in each round, since mkstemp may have changed the letters in a failed one.
        // The rounds try "00", "01" and so on up to "09".
        std::memcpy(t, "00XXXXXX", 8);
        t[1] = second;
        const int fd = mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // Another error, such as a directory that cannot be written, would come back with each
        // template, so it ends the search with its errno.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Makes the file, opens it, converts its name for the client and then records an alias if it lies
// in the scratch directory. When the opening or the conversion fails, the file is removed again.
dxs_frame* create_temp(dxs_call& call, std::uint32_t cvtMode, char* path)
{
    dxs_frame& reply = call.reply;
    std::string dir = *path ? path : "/";
    if (dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    char file[NAME_PATH_MAX];
    bool scratch = false;
    struct stat dir_st{};
    // A directory without write permission or on a read-only file system sends the file to the
    // scratch directory. Other errors, such as a missing directory, go on to make_temp_file and
    // are reported from there.
    if (access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS)) {
        // This status becomes the key of the alias: the client will ask for the file in this
        // directory.
        if (stat(dir.c_str(), &dir_st) != 0)
            return host_error(call, dir.c_str());
        scratch = true;
        if (!mk_tmp("DXS_TMP", "00XXXXXX", file, sizeof file))
            return fail(reply, ACCESS_DENIED);
    } else {
        // Nine bytes are the eight of the template and the closing zero.
        if (dir.size() + 9 > sizeof file)
            return fail(reply, ACCESS_DENIED);
        std::snprintf(file, sizeof file, "%s00XXXXXX", dir.c_str());
    }
    if (!make_temp_file(file))
        return host_error(call, file);
    const int v = create_file(file, 2, call.req.pid, false, call.req.attr, VF_KIND_TEMP);
    // create_file and open_file return a DOS result with its sign turned: -5 is answered as 5.
    if (v < 0) {
        ::unlink(file);
        return fail(reply, std::uint8_t(-v));
    }
    const char* base = std::strrchr(file, '/') + 1;
    // The name as the client will see it (in the scratch directory, where
    // the file is).
    std::string dos_dir = scratch ? std::string(file, std::size_t(base - 1 - file))
                                  : dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
    char dos[NAME_PATH_MAX];
    // The client learns the name from the reply alone, so a name that does not fit with its zero
    // makes the whole request fail.
    if (cvt_fname_to_dos(cvtMode, dos_dir.c_str(), base, dos, 0) != 0 || std::strlen(dos) + 1 > call.reply_text.size()) {
        close_file(v, 0);
        ::unlink(file);
        return fail(reply, ACCESS_DENIED);
    }
    if (scratch) {
        auto* a = new (std::nothrow) tmp_alias{alias_head, std::uint32_t(dir_st.st_ino), std::uint32_t(dir_st.st_dev), {}};
        if (a) {
            std::snprintf(a->name, sizeof a->name, "%s", base);
            alias_head = a;
        }
    }
    // Tunnel mode 0 leaves the owner and the mode 0600 from mkstemp as they are.
    dxs_frame* out = open_reply(call, v, file, "dxs_create", 0, 0, 0);
    if (reply.res == SUCCESS) {
        const std::size_t n = std::strlen(dos) + 1;
        std::memcpy(call.reply_text.data(), dos, n);
        reply.t_cnt = std::uint16_t(n);
    }
    return out;
}

// DXS_CREATE mode 1: a new print file in the spool directory, made
// exclusively with mode 0600, in a free print slot.
dxs_frame* create_print(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.t_cnt = 0;
    // -1 asks for a free slot. This comes before the file is made, so that a full table leaves no
    // file behind.
    const int slot = print_slot_of(-1);
    if (slot < 0) {
        log_printf("Print file table full!\n\n");
        return fail(reply, TOO_MANY_FILES);
    }
    char file[NAME_PATH_MAX];
    if (!mk_tmp("DXS_SPOOL", "dxsXXXXXX", file, sizeof file))
        return fail(reply, ACCESS_DENIED);
    const int fd = mkstemp(file);
    if (fd < 0)
        return host_error(call, file);
    ::close(fd);
    // The slot owns this copy, and finish_print_slot releases it with free.
    char* name = strdup(file);
    if (!name) {
        log_printf("strdup failed!\n\n");
        ::unlink(file);
        return fail(reply, TOO_MANY_FILES);
    }
    log_printf("Opened print file.  printx = %d, name = %s\n\n", slot, name);
    const int v = create_file(file, 2, call.req.pid, true, call.req.attr, 0);
    if (v < 0) {
        ::unlink(file);
        std::free(name);
        return fail(reply, std::uint8_t(-v));
    }
    // Filled after the opening has succeeded: either field being set marks the slot as taken.
    print_slot_name[slot] = name;
    print_slot_fd[slot] = v;
    return open_reply(call, v, file, "dxs_create", 0, 0, 0);
}

// Swap in and validate for a transfer: the entry, or nullptr with the reply's
// result set.
vfile_entry* transfer_entry(dxs_call& call, int& fd, std::uint16_t need)
{
    fd = swap_in(call.req.fdsc, 0);
    if (fd < 0) {
        call.reply.res = fd == -2 ? FILDES_INVALID : ACCESS_DENIED;
        return nullptr;
    }
    // swap_in has found a host descriptor; validFid now checks the virtual one together with the
    // session's id and gives the entry with position and flags.
    vfile_entry* e = validFid(call.req.fdsc, session());
    if (!e) {
        call.reply.res = FILDES_INVALID;
        return nullptr;
    }
    // A valid descriptor opened without the needed access answers ACCESS_DENIED, not an invalid
    // descriptor.
    if (!(e->flags & need)) {
        call.reply.res = ACCESS_DENIED;
        return nullptr;
    }
    return e;
}

// Writes the frame's data to fd; bytes written or -1.
long write_data(dxs_call& call, int fd, const vfile_entry& e)
{
    if (!call.ctx.services) {
        // There is no host call to set errno here, and wrote_all makes the DOS result from it.
        errno = EFAULT;
        return -1;
    }
    long n;
    do
        n = call.ctx.services->vds_io(1, fd, call.data, call.count, (e.flags & VF_PRESET) != 0);
    while (n < 0 && errno == EINTR);
    return n;
}

// The common part of the three write frames after the data went out.
bool wrote_all(dxs_call& call, long n, const char* who)
{
    if (n < 0) {
        log_printf("%s: write failed; errno = %d\n", who, errno);
        set_dos_error(call.reply, call.req.req, nullptr);
        return false;
    }
    // A short write answers as a full disk, with the bytes that did reach the file in b_cnt.
    if (std::uint32_t(n) < call.count) {
        log_printf("%s: disk full, wrote %d bytes\n", who, int(n));
        call.reply.res = RESP_DISK_FULL;
        call.reply.b_cnt = std::uint16_t(n);
        return false;
    }
    return true;
}

// A write of zero bytes makes the file end at the current position. With size 100 and position 40
// the file is cut to 40; with size 40 and position 100 one zero byte written at 99 makes it 100
// long. When both are equal, the reply just reports size and position.
dxs_frame* zero_write(dxs_call& call, int fd)
{
    dxs_frame& reply = call.reply;
    const int v = call.req.fdsc;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        log_printf("dxs_ran_write: fstat failed\n");
        return host_error(call, nullptr);
    }
    vfile_entry* e = validFid(v, session());
    if (!e) {
        log_printf("dxs_seq_write: validFid 2 failed; errno = %d\n", errno);
        return fail(reply, FILDES_INVALID);
    }
    if (!(e->flags & VF_WRITABLE)) {
        log_printf("dxs_seq_write: not FF_WRITEable 2; errno = %d\n", errno);
        return fail(reply, ACCESS_DENIED);
    }
    const std::uint64_t size = std::uint64_t(st.st_size), pos = e->offset;
    if (size != pos) {
        // The range the change affects: from the lower to the higher end.
        const std::uint64_t lo = size < pos ? size : pos, hi = size < pos ? pos : size;
        // For sizes and positions 40 and 100 the range tested starts at 40 and is 60 long,
        // whichever way the file changes.
        io_guard g;
        if (!lock_check(*e, std::uint32_t(lo), std::uint32_t(hi - lo), g.on)) {
            log_printf("dxs_seq_write: ioStart 2 failed ; rlockErr = %d\n", rlockErr);
            return fail(reply, LOCK_VIOLATION);
        }
        if (size > pos) {
            if (!vf_truncate(e->offset, v)) {
                log_printf("dxs_seq_write: truncate failed; errno = %d\n", errno);
                return fail(reply, ACCESS_DENIED);
            }
        } else {
            // The host fills the gap before this byte with zeros. pwrite leaves the host offset
            // where it is. pos is at least 1 here, because it is greater than the size.
            const off_t at = off_t(pos) - 1;
            ssize_t n;
            const char zero = 0;
            do
                n = pwrite(fd, &zero, 1, at);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                log_printf("dxs_seq_write: write failed 2; errno %d\n", errno);
                return host_error(call, nullptr);
            }
            if (n == 0) {
                log_printf("dxs_seq_write: disk full 2\n");
                return fail(reply, RESP_DISK_FULL);
            }
        }
        file_written(v);
        // Descriptor and entry are fetched again rather than kept across the change, and the size
        // is read anew for the reply.
        fd = swap_in(v, 0);
        if (fd < 0)
            return fail(reply, fd == -2 ? FILDES_INVALID : ACCESS_DENIED);
        if (fstat(fd, &st) != 0)
            return host_error(call, nullptr);
        e = validFid(v, session());
        if (!e)
            return fail(reply, FILDES_INVALID);
        // The host descriptor stays where the saved position says.
        lseek(fd, off_t(e->offset), SEEK_SET);
    }
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_ACK;
    reply.fdsc = std::uint16_t(v);
    reply.f_size = dos_u32_of(std::uint64_t(st.st_size));
    reply.offset = e->offset;
    return &reply;
}

} // namespace

// Chooses between DOS result 2, file not found, and 3, path not found. For "/a/b" the answer is 3
// when "/a" is missing, else 2. A name without a slash or directly under "/" gives 2, a null or
// empty one 3.
int not_found_error(const char* path)
{
    log_printf("not_found_error called for %s\n", path ? path : "(null)");
    int r = 3;
    if (path && *path) {
        const char* slash = std::strrchr(path, '/');
        if (!slash) {
            r = 2;
        } else {
            std::string dir(path, std::size_t(slash - path));
            struct stat st;
            r = !dir.empty() && stat(dir.c_str(), &st) != 0 ? 3 : 2;
        }
    }
    log_printf("not_found_error returning %d\n", r);
    return r;
}

// Joins the directory named by a setting and a file name in `out`. "/tmp" is used when the setting
// is null, unset or empty, or when its directory cannot be found. A null name gives the directory
// alone; nullptr means that the result does not fit.
char* mk_tmp(const char* setting, const char* name, char* out, std::size_t size)
{
    std::string dir = "/tmp";
    if (setting) {
        const char* v = getKelvoEnv(setting);
        if (v && *v)
            dir = v;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        dir = "/tmp";
    // Without this, "/var/spool/" and "x" would be joined with two slashes.
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (name) {
        if (*name != '/')
            dir += '/';
        dir += name;
    }
    if (dir.size() + 1 > size)
        return nullptr;
    std::memcpy(out, dir.c_str(), dir.size() + 1);
    return out;
}

bool pipe_file_path(const char* path, char* out, std::size_t size)
{
    // With process id 123, "/%pipeab.c" becomes "%pipeab.123" in the DXS_TMP directory. What
    // follows the first "." is dropped, so names that differ just there share one file.
    const char* dot = std::strchr(path, '.');
    if (!dot)
        return false;
    // The name from after the leading "/", up to its first ".", and the id.
    const std::string name = std::string(path + 1, std::size_t(dot - path - 1)) + "." + std::to_string(getpid());
    // A slash would place the file in a directory below the intended one.
    if (name.find('/') != std::string::npos)
        return false;
    return mk_tmp("DXS_TMP", name.c_str(), out, size) != nullptr;
}

int print_slot_of(int vdesc)
{
    // A negative vdesc looks for a free slot, one with neither descriptor nor name; another value
    // looks for the slot that holds it. The search runs from the last slot down, and -1 means none
    // was found.
    for (int s = PRINT_SLOTS - 1; s >= 0; --s)
        if (vdesc < 0 ? print_slot_fd[s] < 0 && !print_slot_name[s] : print_slot_fd[s] == vdesc)
            return s;
    return -1;
}

int spool_print_job(dxs_services& services, int slot, int mode, std::string_view text)
{
    // Text together with a non-zero mode asks for removal without printing. 0 counts as success,
    // and finish_print_slot then deletes the file.
    if (!text.empty() && mode != 0) {
        log_printf("Not really printing, just removing the job.\n");
        return 0;
    }
    // The text ends at its first zero or after 1023 characters, whichever comes first. Without a
    // zero, find returns the largest value and the limit decides.
    text = text.substr(0, std::min(text.find('\0'), std::size_t(1023)));
    std::string command;
    // The request's own command comes first, then PRINTPROG, then the configured print filter.
    if (!text.empty())
        command = text;
    else if (const char* prog = std::getenv("PRINTPROG"))
        command = prog;
    else
        command = std::string(kelvo::paths().print_filter) + " %1 -o %2";
    std::vector<char> line(command.size() + 2 * (table_name_max + 1) + 1);
    const char* formatted =
        txd_format_string(line.data(), line.size(), command.c_str(), "%s%s", dos_table_name, unix_table_name);
    const char* path = print_slot_name[slot];
    if (!path || !formatted)
        return 1;
    return services.print_job(path, formatted) == 0 ? 0 : 1;
}

int finish_print_slot(dxs_services& services, int slot, int mode, std::string_view text)
{
    // What the cache holds belongs to the printout.
    if (print_slot_fd[slot] >= 0)
        cache_flush_desc(swap_in(print_slot_fd[slot], 0));
    const int r = print_slot_name[slot] ? spool_print_job(services, slot, mode, text) : 1;
    // The file is removed and its name released whether or not the job was accepted, so a failed
    // printout cannot be tried again from this slot.
    if (print_slot_name[slot]) {
        ::unlink(print_slot_name[slot]);
        std::free(const_cast<char*>(print_slot_name[slot]));
    }
    // Both fields are reset, because a free slot is recognized by the two together.
    print_slot_name[slot] = nullptr;
    print_slot_fd[slot] = -1;
    return r;
}

// Moves the host offset and returns the new position, or -1 with errno. The saved position in the
// entry is not changed; the caller stores the result there. An origin at the end, or a descriptor
// without an entry, leaves the arithmetic to the host.
long vf_seek(int fd, int fdsc, long offset, int whence)
{
    constexpr long last_dos_offset = 0xFFFFFFFFL;
    vfile_entry* e = validFid(fdsc, session());
    if (whence == 2 || !e) {
        const long pos = long(lseek(fd, off_t(offset), whence == 2 ? SEEK_END : whence == 1 ? SEEK_CUR : SEEK_SET));
        if (pos > last_dos_offset) {
            // The end of a host file larger than a DOS position holds: the
            // host offset goes back to the saved position, which stays.
            if (e)
                lseek(fd, off_t(e->offset), SEEK_SET);
            errno = EOVERFLOW;
            return -1;
        }
        return pos;
    }
    const long target = whence == 1 ? long(e->offset) + offset : offset;
    // No host call is needed when the target is the saved position. This relies on the host offset
    // being there already, so callers flush cached bytes before they seek.
    if (target == long(e->offset))
        return target;
    if (target < 0) {
        // dxs_lseek recognizes a target before the start of the file by this errno and handles it
        // apart from the others.
        errno = EINVAL;
        return -1;
    }
    if (target > last_dos_offset) {
        errno = EOVERFLOW;
        return -1;
    }
    return long(lseek(fd, off_t(target), SEEK_SET));
}

dxs_frame* dxs_open(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    // OLD_OPEN has no name mode in its frame, so its conversion mode is 0.
    const std::uint32_t cvtMode = call.req.req == NEW_OPEN ? cvt_of(call) : 0;
    // Access is in the low four bits and sharing in the three from bit 4: mode 0x42 gives access 2
    // and sharing 4.
    const int access = call.req.mode & 15, sharing = (call.req.mode >> 4) & 7;
    char path[NAME_PATH_MAX];
    std::uint32_t tmode = 0, uid = 0, gid = 0;
    if (!host_path(call, cvtMode, "dxs_open", path, &tmode, &uid, &gid))
        return fail(reply, FILE_NOT_FOUND);
    // A temporary file that had to go to the scratch directory is opened there under its own name,
    // although the client names the directory it asked for.
    if (tmp_alias* a = find_alias(cvtMode, call.name, nullptr, false); a && !mk_tmp("DXS_TMP", a->name, path, sizeof path))
        return fail(reply, FILE_NOT_FOUND);
    if (access == 0 && call.ctx.services)
        call.ctx.services->fromfunny(path, 0, "open");
    if (!is_pipe_name(path)) {
        const char* last = std::strrchr(path, '/');
        last = last ? last + 1 : path;
        if (has_wildcard(last, int(std::strlen(last)))) {
            log_printf("dxs_open: ERR wildcard file %s\n", path);
            return fail(reply, FILE_NOT_FOUND);
        }
        struct stat st;
        if (stat(path, &st) != 0)
            return host_error(call, path);
        // A directory can be opened when the request's attribute has bit 0x10 set.
        if (S_ISDIR(st.st_mode) && !(call.req.attr & 0x10))
            return fail(reply, ACCESS_DENIED);
    } else {
        char pipe[NAME_PATH_MAX];
        // An open does not create the pipe file: a missing one is refused here.
        if (!pipe_file_path(path, pipe, sizeof pipe) || !pipe_file_usable(pipe, false))
            return fail(reply, ACCESS_DENIED);
        std::memcpy(path, pipe, std::strlen(pipe) + 1);
    }
    const int v = open_file(path, access, sharing, call.req.pid, call.req.req, 0);
    if (v < 0)
        return fail(reply, std::uint8_t(-v));
    return open_reply(call, v, path, "dxs_open", tmode, uid, gid);
}

dxs_frame* dxs_create(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const std::uint32_t cvtMode = cvt_of(call);
    // Mode 1 makes a print file and 3 a temporary one. Mode 2 demands that the name is new, while
    // the remaining modes may meet an existing file.
    const int mode = call.req.mode;
    char path[NAME_PATH_MAX];
    std::uint32_t tmode = 0, uid = 0, gid = 0;
    if (!host_path(call, cvtMode, "dxs_create", path, &tmode, &uid, &gid))
        return fail(reply, ACCESS_DENIED);
    if (std::strpbrk(path, "?*"))
        return fail(reply, FILE_NOT_FOUND);
    if ((call.req.attr & 0x10) || (mode == 3 && call.req.attr == 8))
        return fail(reply, ACCESS_DENIED);
    if (mode == 3)
        return create_temp(call, cvtMode, path);
    if (mode == 1)
        return create_print(call);
    reply.t_cnt = 0;
    const bool pipe = is_pipe_name(path);
    if (!pipe) {
        if (tmp_alias* a = find_alias(cvtMode, call.name, nullptr, false); a && !mk_tmp("DXS_TMP", a->name, path, NAME_PATH_MAX))
            return fail(reply, ACCESS_DENIED);
    }
    struct stat st;
    // lstat finds a symbolic link even when its target is missing, so such a name counts as taken
    // too.
    if (mode == 2 && lstat(path, &st) == 0)
        return fail(reply, FILE_EXISTS);
    if (pipe) {
        char file[NAME_PATH_MAX];
        if (!pipe_file_path(path, file, sizeof file))
            return fail(reply, ACCESS_DENIED);
        // The test above looked at the name as the client gave it; the file that holds the pipe
        // has another path and needs its own test.
        if (mode == 2 && lstat(file, &st) == 0)
            return fail(reply, FILE_EXISTS);
        if (!pipe_file_usable(file, true))
            return fail(reply, ACCESS_DENIED);
        std::memcpy(path, file, std::strlen(file) + 1);
    }
    // Modes above 3 name the kind of file (4: an FCB client's).
    const int v = create_file(path, 2, call.req.pid, pipe, call.req.attr, mode > 3 ? mode : 0);
    if (v < 0)
        return fail(reply, std::uint8_t(-v));
    return open_reply(call, v, path, "dxs_create", tmode, uid, gid);
}

dxs_frame* dxs_opencreate(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    int access = call.req.mode & 15;
    // Access value 3 is treated as 0 from here on, also in the test for fromfunny below.
    if (access == 3)
        access = 0;
    const int sharing = (call.req.mode & 0x70) >> 4;
    const std::uint32_t cvtMode = cvt_of(call);
    log_printf("openmode=0x%x sharemode=0x%x, lfnMode=0x%x, cvtMode=0x%x\n", unsigned(access), unsigned(sharing),
               unsigned(call.req.f_size), unsigned(cvtMode));
    char path[NAME_PATH_MAX];
    std::uint32_t tmode = 0, uid = 0, gid = 0;
    if (!host_path(call, cvtMode, "dxs_opencreate", path, &tmode, &uid, &gid))
        return fail(reply, FILE_NOT_FOUND);
    if (access == 0 && call.ctx.services)
        call.ctx.services->fromfunny(path, 0, "open");
    struct stat st;
    const bool exists = stat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return fail(reply, ACCESS_DENIED);
    int flags = 0;
    std::uint16_t taken = 0;
    // b_cnt says what to do: 1 opens and 2 truncates an existing file, 16 creates a missing one,
    // 17 opens or creates, 18 truncates or creates. `taken` reports what happened: 1 opened, 2
    // created, 3 truncated. Code 18 on an existing file therefore answers 3.
    switch (call.req.b_cnt) {
    case 1:
        if (!exists)
            return fail(reply, std::uint8_t(not_found_error(path)));
        taken = 1;
        break;
    case 2:
        if (!exists)
            return fail(reply, std::uint8_t(not_found_error(path)));
        taken = 3, flags = VF_O_TRUNC;
        break;
    case 16:
        if (exists)
            return fail(reply, FILE_EXISTS);
        taken = 2, flags = VF_O_CREAT;
        break;
    case 17: taken = exists ? 1 : 2, flags = VF_O_CREAT; break;
    case 18: taken = exists ? 3 : 2, flags = VF_O_CREAT | VF_O_TRUNC; break;
    default: return fail(reply, INVALID_FUNCTION);
    }
    const int v = open_file(path, access | flags, sharing, call.req.pid, call.req.req, call.req.attr);
    if (v < 0) {
        // Result 5 from the opening is refined: when the directory is missing, the client is told
        // that the path was not found.
        if (v == -5 && not_found_error(path) == 3)
            return fail(reply, PATH_NOT_FOUND);
        return fail(reply, std::uint8_t(-v));
    }
    dxs_frame* out = open_reply(call, v, path, "dxs_opencreate", tmode, uid, gid);
    // On failure b_cnt is left alone, since no action can be reported.
    if (reply.res == SUCCESS)
        reply.b_cnt = taken;
    return out;
}

dxs_frame* dxs_close(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int v = call.req.fdsc;
    if (!validFid(v, session()))
        return fail(reply, FILDES_INVALID);
    bool print_failed = false;
    // The printout is handed over while the descriptor is still open, because its cached bytes
    // have to be flushed through it.
    if (const int slot = print_slot_of(v); slot >= 0) {
        log_printf("Spooling the print file. (printx = %d)\n", slot);
        const std::string_view command(reinterpret_cast<const char*>(call.text.data()), call.text.size());
        if (!call.ctx.services || finish_print_slot(*call.ctx.services, slot, call.req.mode, command) != 0) {
            log_printf("\nError spooling print file.\n");
            // Remembered instead of answered at once, so that the descriptor is still closed
            // below.
            print_failed = true;
        }
    }
    // An FCB client reports the size the file should have.
    if (call.req.req == OLD_CLOSE && vf_was_written(v)) {
        const int fd = swap_in(v, 0);
        if (fd < 0)
            return fail(reply, FILDES_INVALID);
        // Cached bytes must be in the file before its size is read, or the comparison below would
        // see too small a file.
        cache_flush_desc(fd);
        struct stat st{};
        if (fstat(fd, &st) != 0)
            return host_error(call, nullptr);
        // The size is read as signed, and a negative one is refused. With 300 wanted, a file of
        // 500 bytes is truncated; one of 100 gets a single zero byte at 299.
        const std::int64_t want = std::int32_t(call.req.f_size);
        if (std::int64_t(st.st_size) > want) {
            if (want < 0 || !vf_truncate(std::uint32_t(want), v))
                return fail(reply, FILDES_INVALID);
        } else if (std::int64_t(st.st_size) < want) {
            vfile_entry* e = validFid(v, session());
            if (lseek(fd, off_t(want - 1), SEEK_SET) < 0)
                return host_error(call, nullptr);
            e->offset = std::uint32_t(want - 1);
            const char zero = 0;
            ssize_t n;
            do
                n = ::write(fd, &zero, 1);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return host_error(call, nullptr);
            e->offset += std::uint32_t(n);
        }
    }
    reply.xmitCode = XMIT_NEW;
    // These close types leave the descriptor open. Type 1 removes the locks of the request's
    // process, type 2 does nothing, and another non-zero type is refused.
    if (call.req.req == NEW_CLOSE && (bridge_ver_flags & WIN4) && call.req.mode != 0) {
        switch (call.req.mode) {
        case 1: {
            log_printf("PROC CLOSE\n");
            if (v >= vf_table_size()) {
                log_printf("Bad descriptor (max %d)\n", vf_table_size());
                return fail(reply, FILDES_INVALID);
            }
            vfile_entry* e = validFid(v, session());
            // An entry without a lock handle has no locks to remove and answers as an invalid
            // descriptor.
            if (!e || e->lockh == -1 || rmvPidLocks(e->lockh, call.req.pid, e->unixlocks != 0) != 0)
                return fail(reply, FILDES_INVALID);
            return fail(reply, SUCCESS);
        }
        case 2: log_printf("FLUSH ONLY (no effect)\n"); return fail(reply, SUCCESS);
        default: log_printf("Unsupported close type %d\n", call.req.mode); return fail(reply, FILDES_INVALID);
        }
    }
    const int fd = swap_in(v, 0);
    // The cache must let go of fd before close_file ends its use. A flush that fails here does not
    // stop the close.
    cache_flush_desc(fd);
    if (close_file(v, call.req.req == OLD_CLOSE ? call.req.inode : 0) == -2 || print_failed)
        return fail(reply, FILDES_INVALID);
    reply.res = SUCCESS;
    // Last, because it replaces SUCCESS: the file is closed, but the client still learns that its
    // last bytes were not written.
    take_flush_failure(v, call);
    return &reply;
}

dxs_frame* dxs_lseek(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int v = call.req.fdsc;
    const int fd = swap_in(v, call.req.inode);
    if (fd < 0)
        return fail(reply, fd == -2 ? FILDES_INVALID : INVALID_FUNCTION);
    // Cached bytes go out before the host offset moves.
    cache_flush_desc(fd);
    vfile_entry* e = validFid(v, session());
    if (!e)
        return fail(reply, FILDES_INVALID);
    const int whence = call.req.mode;
    // Unlike random_seek, which counts from the start for these origins, a plain seek refuses
    // them.
    if (whence > 2)
        return fail(reply, INVALID_FUNCTION);
    // A DOS offset is signed for origins 1 and 2.
    const long off = whence == 0 ? long(call.req.offset) : long(std::int32_t(call.req.offset));
    long pos = vf_seek(fd, v, off, whence);
    if (pos < 0) {
        // EINVAL means a target before the start: from position 10 an offset of -20 would give
        // -10. The position then goes one byte past the end, to 101 in a file of 100 bytes.
        if (errno != EINVAL)
            return host_error(call, nullptr);
        pos = long(lseek(fd, 1, SEEK_END));
        if (pos < 0)
            return host_error(call, nullptr);
    }
    e->offset = std::uint32_t(pos);
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    reply.offset = e->offset;
    return &reply;
}

namespace {

// The seek before READ_RAN and WRITE_RAN: origins above 2 count from the start.
bool random_seek(dxs_call& call, const char* who)
{
    const int v = call.req.fdsc;
    const int fd = swap_in(v, call.req.inode);
    if (fd < 0) {
        if (who)
            log_printf("%s: swap_in failed ; errno = %d\n", who, errno);
        call.reply.res = FILDES_INVALID;
        return false;
    }
    vfile_entry* e = validFid(v, session());
    if (!e) {
        call.reply.res = FILDES_INVALID;
        return false;
    }
    // The cached bytes belong at the old position, so they are written before the host offset
    // moves.
    cache_flush_desc(fd);
    const int whence = call.req.mode > 2 ? 0 : call.req.mode;
    const long off = whence == 0 ? long(call.req.offset) : long(std::int32_t(call.req.offset));
    const long pos = vf_seek(fd, v, off, whence);
    if (pos < 0) {
        if (who)
            log_printf("%s: lseek failed\n", who);
        set_dos_error(call.reply, call.req.req, nullptr);
        return false;
    }
    // The transfer that follows starts from this saved position; the seek hands it over in no
    // other way.
    e->offset = std::uint32_t(pos);
    call.reply.res = SUCCESS;
    return true;
}

} // namespace

dxs_frame* dxs_ran_read(dxs_call& call)
{
    // The returned bool can be dropped, since the outcome is already in reply.res.
    random_seek(call, nullptr);
    return &call.reply;
}

dxs_frame* dxs_ran_write(dxs_call& call)
{
    random_seek(call, "dxs_ran_write");
    return &call.reply;
}

dxs_frame* dxs_read(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.t_cnt = 0;
    int fd;
    vfile_entry* e = transfer_entry(call, fd, VF_READABLE);
    if (!e)
        return &reply;
    // Bytes still in the write cache would otherwise be missing from what this descriptor reads.
    cache_flush_desc(fd);
    const std::uint32_t pos = e->offset;
    // Past the last DOS offset a read finds the end of the file.
    call.count = within_dos_range(pos, call.count);
    io_guard g;
    if (!lock_check(*e, pos, call.count, g.on))
        return fail(reply, LOCK_VIOLATION);
    long n;
    // Without data2 the bytes go into the reply's text area, and t_cnt must then give their length
    // as well.
    const bool to_text = !call.data2.present();
    do {
        if (to_text)
            n = long(::read(fd, call.reply_text.data(), call.count));
        else if (call.ctx.services)
            n = call.ctx.services->vds_io(0, fd, call.data2, call.count, (e->flags & VF_PRESET) != 0);
        else
            n = (errno = EFAULT, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return host_error(call, nullptr);
    // Moves by what was read, not by what was asked for, so that it agrees with the host offset
    // after a short read. At the end of the file n is 0 and the position stays.
    e->offset = pos + std::uint32_t(n);
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    reply.fdsc = call.req.fdsc;
    reply.offset = e->offset;
    reply.b_cnt = std::uint16_t(n);
    if (to_text)
        reply.t_cnt = std::uint16_t(n);
    return &reply;
}

dxs_frame* dxs_seq_write(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int v = call.req.fdsc;
    int fd = swap_in(v, 0);
    if (fd < 0) {
        log_printf("dxs_seq_write: swap_in 1 failed; errno = %d\n", errno);
        return fail(reply, fd == -2 ? FILDES_INVALID : ACCESS_DENIED);
    }
    // An earlier flush may have failed after its frames were answered. The client hears of it now,
    // and this frame's data is not written.
    if (take_flush_failure(v, call))
        return &reply;
    // This frame is written directly, past the cache, so older cached bytes must go out first. The
    // second check catches a failure of this very flush.
    cache_flush_desc(fd);
    if (take_flush_failure(v, call))
        return &reply;
    // Zero bytes is a request to set the file's size, not an empty write.
    if (call.count == 0)
        return zero_write(call, fd);
    vfile_entry* e = validFid(v, session());
    if (!e) {
        log_printf("dxs_seq_write: validFid 1 failed; errno = %d\n", errno);
        return fail(reply, FILDES_INVALID);
    }
    if (!(e->flags & VF_WRITABLE)) {
        log_printf("dxs_seq_write: not FF_WRITEable; errno = %d\n", errno);
        return fail(reply, ACCESS_DENIED);
    }
    const std::uint32_t pos = e->offset;
    // Bytes beyond the last DOS offset are not written: they answer as a
    // short write.
    const std::uint32_t wanted = call.count;
    call.count = within_dos_range(pos, wanted);
    io_guard g;
    if (!lock_check(*e, pos, call.count, g.on)) {
        log_printf("dxs_seq_write: ioStart 1 failed ; rlockErr = %d\n", rlockErr);
        return fail(reply, LOCK_VIOLATION);
    }
    const long n = write_data(call, fd, *e);
    // Restored before wrote_all compares: at 0xFFFFFFF0 a 32-byte write sends 15 bytes, and 15
    // against 32 is answered as a short write.
    call.count = wanted;
    // Starts the total of a multi-frame write with this first frame; later_write adds the
    // following ones.
    mtf_total = n < 0 ? 0 : std::uint32_t(n);
    if (n > 0) {
        // The position follows the bytes that reached the file, so that it
        // stays with the host offset after a short write.
        e->offset = pos + std::uint32_t(n);
        file_written(v);
    }
    if (!wrote_all(call, n, "dxs_seq_write"))
        return &reply;
    std::uint32_t size = 0;
    // The size costs a host call and is fetched for random writes; for sequential ones it counts
    // as 0.
    if (call.kind == DXS_RANDOM) {
        struct stat st{};
        if (fstat(fd, &st) != 0) {
            log_printf("dxs_seq_write: fstat failed; errno = %d\n", errno);
            return host_error(call, nullptr);
        }
        size = dos_u32_of(std::uint64_t(st.st_size));
    }
    const std::uint8_t kind = xmit_kind(call.req.xmitCode);
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_ACK;
    reply.fdsc = std::uint16_t(v);
    reply.offset = e->offset;
    reply.f_size = size;
    if (kind == XMIT_NEW)
        reply.b_cnt = std::uint16_t(n);
    else
        reply.f_size = size + wcache.fill;
    return &reply;
}

namespace {

// Handles the frames after the first one. The data goes through the cache and the position moves
// on as soon as bytes are accepted. The last frame flushes the cache, so its reply tells whether
// the gathered bytes reached the file.
dxs_frame* later_write(dxs_call& call, bool last)
{
    dxs_frame& reply = call.reply;
    const char* who = last ? "dxs_end_write" : "dxs_mid_write";
    const int v = call.req.fdsc;
    int fd;
    vfile_entry* e = transfer_entry(call, fd, VF_WRITABLE);
    if (!e) {
        log_printf("%s: validFid failed; errno = %d\n", who, errno);
        return &reply;
    }
    // A kept failure means that bytes before this frame are missing, so it is answered before more
    // data is accepted.
    if (take_flush_failure(v, call))
        return &reply;
    const std::uint32_t pos = e->offset;
    const std::uint32_t wanted = call.count;
    call.count = within_dos_range(pos, wanted);
    io_guard g;
    if (!lock_check(*e, pos, call.count, g.on)) {
        log_printf("%s: ioStart failed ; rlockErr = %d\n", who, rlockErr);
        return fail(reply, LOCK_VIOLATION);
    }
    // Set in advance, so that an error reply still tells how many bytes the earlier frames
    // delivered.
    reply.b_cnt = std::uint16_t(mtf_total);
    long n = cacheWrite(call, v, fd);
    call.count = wanted;
    log_printf("%s:  Wrote %d bytes\n", who, int(n));
    if (n > 0) {
        e->offset = pos + std::uint32_t(n);
        file_written(v);
    }
    if (n >= 0 && last && !cacheFlush()) {
        // What the flush could not write never reached the file: the
        // position goes back by it and the bytes are not written later.
        const int err = errno;
        // With 4000 bytes from earlier frames, 1000 in this one and 1500 left in the cache, 3500
        // reached the file. The position goes back by 1500 and b_cnt answers 3500.
        const long lost = long(wcache.fill);
        e->offset -= wcache.fill;
        wcache.fill = 0;
        // This reply reports the failure itself; a kept copy would make the next request on the
        // descriptor report it again.
        wcache.failed_vdesc = -1;
        const long reached = long(mtf_total) + n - lost;
        reply.b_cnt = std::uint16_t(reached > 0 ? reached : 0);
        mtf_total = 0;
        if (err) {
            log_printf("%s: write failed; errno = %d\n", who, err);
            errno = err;
            return host_error(call, nullptr);
        }
        log_printf("%s: disk full\n", who);
        return fail(reply, RESP_DISK_FULL);
    }
    if (n < 0) {
        log_printf("%s: write failed; errno = %d\n", who, errno);
        return host_error(call, nullptr);
    }
    if (std::uint32_t(n) < call.count) {
        log_printf("%s: disk full\n", who);
        reply.b_cnt = std::uint16_t(mtf_total + std::uint32_t(n));
        return fail(reply, RESP_DISK_FULL);
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        log_printf("%s: fstat failed\n", who);
        return host_error(call, nullptr);
    }
    reply.res = SUCCESS;
    reply.fdsc = std::uint16_t(v);
    reply.offset = e->offset;
    if (last) {
        reply.xmitCode = XMIT_EXT;
        reply.b_cnt = std::uint16_t(mtf_total + call.count);
        reply.f_size = dos_u32_of(std::uint64_t(st.st_size));
        mtf_total = 0;
    } else {
        reply.xmitCode = XMIT_ACK;
        // Grows after a frame has fully succeeded. For frames of 4000, 4000 and 1000 bytes the
        // middle one answers 8000 and the last 9000, after which the total is 0 for the next
        // write.
        mtf_total += call.count;
        reply.b_cnt = std::uint16_t(mtf_total);
        // The host's size does not include bytes still in the cache, so they are added.
        reply.f_size = dos_u32_of(std::uint64_t(st.st_size) + wcache.fill);
    }
    return &reply;
}

} // namespace

dxs_frame* dxs_mid_write(dxs_call& call) { return later_write(call, false); }
dxs_frame* dxs_end_write(dxs_call& call) { return later_write(call, true); }

dxs_frame* dxs_time_date_request(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    const int v = call.req.fdsc;
    // Text in the request means that time and date are to be set; without it they are read and, on
    // success, returned.
    const bool set = call.req.t_cnt != 0;
    time_date_reply r{};
    dxs_time_date(v, set ? 1 : 0, call.req.time, call.req.date, &r);
    reply.res = r.result;
    reply.t_cnt = 0;
    if (r.result == 0 && !set) {
        reply.time = r.time;
        reply.date = r.date;
    }
    return &reply;
}

void dxs_install_fileio_handlers()
{
    dxs_set_handler(DXS_H_TIME_DATE, dxs_time_date_request);
    // The two hooks let the descriptor code flush the write cache or ask whether it still holds
    // bytes of a host descriptor.
    vf_svc.flush_write_cache = cache_flush_desc;
    vf_svc.holds_unwritten = cache_holds_data;
    dxs_set_alias_ops(&alias_ops);
    dxs_set_handler(DXS_H_OPEN, dxs_open);
    dxs_set_handler(DXS_H_CREATE, dxs_create);
    dxs_set_handler(DXS_H_OPENCREATE, dxs_opencreate);
    dxs_set_handler(DXS_H_CLOSE, dxs_close);
    dxs_set_handler(DXS_H_LSEEK, dxs_lseek);
    dxs_set_handler(DXS_H_RAN_READ, dxs_ran_read);
    dxs_set_handler(DXS_H_READ, dxs_read);
    dxs_set_handler(DXS_H_RAN_WRITE, dxs_ran_write);
    dxs_set_handler(DXS_H_SEQ_WRITE, dxs_seq_write);
    dxs_set_handler(DXS_H_MID_WRITE, dxs_mid_write);
    dxs_set_handler(DXS_H_END_WRITE, dxs_end_write);
}

void dxs_fileio_reset_for_tests()
{
    for (int s = 0; s < PRINT_SLOTS; ++s) {
        std::free(const_cast<char*>(print_slot_name[s]));
        print_slot_name[s] = nullptr;
        print_slot_fd[s] = -1;
    }
    // Unwritten bytes are dropped, and DXS_WRITEBUF_SIZE is read again at the next cached write.
    wcache = write_cache{};
    mtf_total = 0;
    // Each turn deletes the head and moves alias_head on, so the loop ends with an empty list.
    while (alias_head)
        remove_alias(alias_head);
}
