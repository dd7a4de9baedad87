// DELETE, RENAME and RENAME_NEW, MKDIR and RMDIR.
#include "fileserver/dxs_nameops.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_names.h"
#include "fileserver/dxs_search.h"
#include "fileserver/dxs_services.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/vfile.h"
#include "host/spawn.h"
#include "host/privs.h"

#include <dirent.h>
#include <linux/close_range.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stays null until dxs_set_alias_ops installs a table. find_alias and scratch_dir test for that,
// so a non-null alias from find_alias implies a non-null table, and the handlers then use
// alias_ops without a test.
const dxs_alias_ops* alias_ops = nullptr;

// The environment is read again at each call, so a changed setting takes effect with the next
// request. Only the exact text "1" counts; "yes" or "01" reads as off.
bool env_is_1(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

std::uint32_t cvt_of(std::uint32_t flag_word) { return std::uint32_t(lfn_cvt_mode(flag_word, bridge_ver_flags & WIN4)); }

// Delete and rmdir take their mode from here rather than from cvt_of: with FCVT_NO_DUPS an
// ambiguous name fails to unmap, instead of one of several host files being picked for removal.
std::uint32_t del_cvt_of(std::uint32_t flag_word)
{
    std::uint32_t m = cvt_of(flag_word);
    if (!env_is_1("DXS_ALLOW_DUP_DEL")) {
        DXS_LOG(DXS_LOG_NAMES, "Protecting against duplicate \"unmapped\" names\n");
        m |= FCVT_NO_DUPS;
    }
    return m;
}

// Compares only the first 12 characters, the length of ".mappedfiles", so a name that merely
// starts with it, such as ".mappedfiles2", counts as well.
bool is_mappedfiles(const char* name) { return std::strncmp(name, ".mappedfiles", 12) == 0; }

// The last component of a DOS or host name.
const char* last_component(const char* name)
{
    // Both separators count, since names arrive in DOS and in host form: "A\\B/c" gives "c". A
    // name that ends in a separator gives the empty string.
    const char* cut = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            cut = p + 1;
    return cut;
}

bool carries_unique(const char* name)
{
    std::uint32_t value;
    return parse_unique(last_component(name), &value) != 0;
}

// Returns false when the result does not fit; out then holds a cut path that must not be used. The
// root is written as an empty prefix, so "/" and "etc" give "/etc" rather than "//etc".
bool join(char* out, std::size_t size, const char* dir, const char* name)
{
    const bool root = std::strcmp(dir, "/") == 0;
    return std::snprintf(out, size, "%s/%s", root ? "" : dir, name) < int(size);
}

// A negative result is a negated DOS error code, which callers store as -r in reply.res. Without
// an installed check the answer is 0, which lets the operation go on.
int deny_all_check(const char* path, int pid, std::uint8_t req)
{
    const dxs_vfile_ops& ops = dxs_vfile();
    return ops.deny_all_check ? ops.deny_all_check(path, pid, req) : 0;
}

// The directory part of a converted name, translated and unmapped against
// the current directory; false when it cannot be.
bool unmap_dir(std::uint32_t cvtMode, const char* host, char* dir, char* last)
{
    const char* slash = std::strrchr(host, '/');
    if (!slash) {
        std::snprintf(dir, NAME_PATH_MAX, "%s", dxs_drive().cur_dir());
        return std::snprintf(last, NAME_COMPONENT_MAX, "%s", host) < NAME_COMPONENT_MAX;
    }
    if (std::snprintf(last, NAME_COMPONENT_MAX, "%s", slash + 1) >= NAME_COMPONENT_MAX)
        return false;
    // The length of the directory part must stay below NAME_PATH_MAX to leave room for the
    // terminating zero; otherwise the copy below would be cut and name another directory.
    if (slash - host >= NAME_PATH_MAX)
        return false;
    // "/" too goes through the unmapping, which puts it at the drive's root.
    if (slash == host)
        std::strcpy(dir, "/");
    else
        std::snprintf(dir, NAME_PATH_MAX, "%.*s", int(slash - host), host);
    return fold_lower(cvtMode, dir) && unmapfilename_full(cvtMode, dxs_drive().cur_dir(), dir);
}

// The DOS form of a directory entry under cvtMode, in a NAME_COMPONENT_MAX
// buffer; false when it has none.
bool dos_form(std::uint32_t cvtMode, const char* dir, const char* entry, char* out)
{
    if (std::strlen(entry) >= NAME_COMPONENT_MAX)
        return false;
    // mapfilename rewrites its argument in place and needs a full NAME_PATH_MAX buffer, so the
    // work is done here. The mapped name can differ in length from the entry, hence the second
    // length test before the copy to out.
    char path[NAME_PATH_MAX];
    std::strcpy(path, entry);
    if (mapfilename(cvtMode, dir, path) != 0 || std::strlen(path) >= NAME_COMPONENT_MAX)
        return false;
    std::strcpy(out, path);
    return true;
}

// ---- aliases -----------------------------------------------------------------
void* find_alias(std::uint32_t cvtMode, const char* dos_name, void* after)
{
    return alias_ops && alias_ops->find ? alias_ops->find(cvtMode, dos_name, after) : nullptr;
}
const char* scratch_dir() { return alias_ops && alias_ops->scratch_dir ? alias_ops->scratch_dir() : nullptr; }

// ---- rename pairs ----------------------------------------------------------------
struct rename_pair {
    // Source and target are single components. dxs_rename joins them to their directories only
    // when it carries the renames out, after the whole list has been checked.
    std::string source;
    std::string target;
    // Non-null when the source lies in the scratch directory instead of the source directory; the
    // record is removed once its file has been renamed.
    void* alias = nullptr;
};

dxs_frame* result(dxs_frame& reply, std::uint8_t res)
{
    reply.res = res;
    return &reply;
}

} // namespace

// Keeps the pointer, not a copy, so the table must live as long as it is installed. The previous
// table is returned so that a caller can put it back; null turns aliases off.
const dxs_alias_ops* dxs_set_alias_ops(const dxs_alias_ops* ops)
{
    const dxs_alias_ops* previous = alias_ops;
    alias_ops = ops;
    return previous;
}

// ---- helpers of the host programs --------------------------------------------------
int null_stdio()
{
    // The three descriptors are closed first so that the open below gets the lowest free number,
    // 0. A descriptor that was not open fails with EBADF, which ends its loop as well.
    for (int fd = 0; fd < 3; ++fd)
        while (close(fd) != 0 && errno == EINTR) {
        }
    int fd;
    while ((fd = open("/dev/null", O_RDONLY)) < 0 && errno == EINTR) {
    }
    if (fd != 0)
        return -1;
    for (int to = 1; to <= 2; ++to) {
        int r;
        while ((r = dup2(0, to)) < 0 && errno == EINTR) {
        }
        if (r != to)
            return -1;
    }
    // Everything from 3 up goes at the exec rather than now, so that the
    // spawn helper's exec-error pipe still reports a failed exec.
    if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int d = 3; d < 1024; ++d)
            fcntl(d, F_SETFD, FD_CLOEXEC);
    return 0;
}

namespace {

// The program's path through PATH, empty when there is none.
std::string find_program(const char* program)
{
    // A name with a slash is taken as a path and is not searched for.
    if (std::strchr(program, '/'))
        return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that the loop also ends cleanly at the last entry: for "/bin", end
    // is 4 and start becomes 5, past the size. An empty entry after a trailing colon is visited
    // and skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty or relative entry would let the working directory choose
        // the program.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

// Finds the program in the parent, then starts it through host::spawn_program with a setup step
// that drops privileges before it rearranges the standard descriptors. The caller's SIGCHLD
// disposition is back in place on return.
int run_and_wait(const char* program, char* const argv[])
{
    struct sigaction previous{};
    struct sigaction dfl{};
    // With SIGCHLD ignored, the kernel would reap the child by itself, and a handler could collect
    // it first; either way wait_child would lose the status. The default disposition prevents both
    // for the length of the run.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &previous);
    const std::string path = find_program(program);
    int status = -1;
    if (!path.empty()) {
        // The setup step answers 0 or an error number. EPERM and EBADF stand in when a step failed
        // with errno at 0, so that a failure cannot pass for success.
        const host::spawn_result r = host::spawn_program(path.c_str(), argv, nullptr, [] {
            if (host::priv_drop_all() != 0)
                return errno ? errno : EPERM;
            return null_stdio() == 0 ? 0 : (errno ? errno : EBADF);
        });
        if (r.pid > 0) {
            int st = 0;
            // The status counts only when the wait returned this very child; otherwise the result
            // stays -1.
            if (host::wait_child(r.pid, &st) == r.pid)
                status = st;
        } else if (r.forked) {
            // This is the wait status of a child that exited with code 255, so WEXITSTATUS gives
            // 255. It tells a run that failed after the fork from one that never started, which
            // stays -1.
            status = 255 << 8;
        }
    }
    sigaction(SIGCHLD, &previous, nullptr);
    return status;
}

// ---- delete ---------------------------------------------------------------------
int delete_common(const char* path, int pid, std::uint8_t req, dxs_frame& reply, dxs_services* services)
{
    DXS_LOG(DXS_LOG_NAMES, "delete_common(%s, %d, %d, %lx)\n", path, pid, int(req),
            static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&reply)));
    struct stat st;
    // lstat does not follow a symbolic link, so a link is judged as itself and fails the
    // regular-file test below; neither it nor its target is removed.
    if (lstat(path, &st) != 0) {
        set_dos_error(reply, req, path);
        return 0;
    }
    // Leaves reply.res as the caller set it. dxs_delete presets FILE_NOT_FOUND, so a single name
    // that turns out to be a directory is reported that way.
    if (!S_ISREG(st.st_mode))
        return 0;
    // unlink asks for write permission on the directory, not on the file. This test adds the DOS
    // rule that a read-only file cannot be deleted.
    if (geteuid() != 0 && access(path, W_OK) != 0) {
        set_dos_error(reply, req, path);
        return 0;
    }
    if (const int r = deny_all_check(path, pid, req); r < 0) {
        reply.res = std::uint8_t(-r);
        return 0;
    }
    if (unlink(path) != 0) {
        set_dos_error(reply, req, path);
        return 0;
    }
    // The records kept for the name and the inode go only after the unlink has succeeded. The
    // attribute record has to go because the file system may give the same inode number to a new
    // file, which would then inherit the old attributes.
    remove_mapname(path);
    del_fname(path);
    remove_spec_attr(st.st_dev, st.st_ino);
    if (services)
        services->tvcache_delete(path, st);
    return 1;
}

// The name is first translated with mode 0, just to see whether its last component has wildcards.
// A pattern is compared with the DOS forms of the directory entries; a plain name is translated
// again under the client's mode and removed directly.
dxs_frame* dxs_delete(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.res = FILE_NOT_FOUND;
    const bool win4 = bridge_ver_flags & WIN4;
    const std::uint32_t flags = call.req.f_size;
    const int pid = call.req.pid;
    std::uint8_t attr = call.req.attr;
    DXS_LOG(DXS_LOG_NAMES, "dxs_delete: V_USE_WIN4 %s\n", win4 ? "Yes" : "No");
    // A long-name client marks a label with bit 0x8 of the flag word. Setting attr to 8 sends it
    // through the same refusal as a request that carries the label attribute itself.
    if (win4 && (flags & 0x8)) {
        DXS_LOG(DXS_LOG_NAMES, "dxs_delete: LFN Label: dos_fname %s, lfnMode = %x\n", call.name, unsigned(flags));
        attr = 8;
    }
    if (attr == 8) {
        DXS_LOG(DXS_LOG_NAMES, "dxs_delete: ACCESS_DENIED on label deletion\n");
        return result(reply, ACCESS_DENIED);
    }
    const std::uint32_t cvtMode = del_cvt_of(flags);
    const bool no_map_del = env_is_1("DXS_NO_MAP_DEL");
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(0, call.name, host) != 0)
        return result(reply, ACCESS_DENIED);
    int removed = 0;
    const char* last = last_component(host);
    if (has_wildcard(last, int(std::strlen(last)))) {
        for (void* a = find_alias(cvtMode, call.name, nullptr); a;) {
            // Fetched before the deletion, because alias_ops->remove may take away the record that
            // a points to.
            void* after = alias_ops->next ? alias_ops->next(a) : nullptr;
            char path[NAME_PATH_MAX];
            const char* dir = scratch_dir();
            if (dir && join(path, sizeof path, dir, alias_ops->host_name(a)) && delete_common(path, pid, call.req.req, reply, call.ctx.services)) {
                ++removed;
                alias_ops->remove(a);
            }
            a = after ? find_alias(cvtMode, call.name, after) : nullptr;
        }
        char dir[NAME_PATH_MAX], pattern[NAME_COMPONENT_MAX];
        // Aliases may already have been removed at this point, so a directory that cannot be found
        // is an error only if nothing was deleted.
        if (!unmap_dir(cvtMode, host, dir, pattern))
            return result(reply, removed ? SUCCESS : PATH_NOT_FOUND);
        DIR* d = opendir(dir);
        if (!d) {
            DXS_LOG(DXS_LOG_NAMES, "dxs_delete:  can't open directory %s\n", dir);
            if (!removed)
                reply.res = PATH_NOT_FOUND;
        } else {
            // Names are collected first: removing entries while the stream
            // is read may skip or repeat others.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                const char* n = e->d_name;
                if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || is_mappedfiles(n))
                    continue;
                // Host names that start with a dot count as hidden files; they take part only when
                // the request's attribute has the DOS hidden bit 0x02.
                if (n[0] == '.' && !(attr & 0x02))
                    continue;
                names.emplace_back(n);
            }
            closedir(d);
            for (const std::string& n : names) {
                char dos[NAME_COMPONENT_MAX];
                if (!dos_form(cvtMode, dir, n.c_str(), dos))
                    continue;
                DXS_LOG(DXS_LOG_NAMES, "dxs_delete: consider %s\n", dos);
                // With DXS_NO_MAP_DEL set, a name shown to the client in its generated short form
                // may not be deleted. Long-name clients meet the same test below, once the 8.3
                // form is tried.
                if ((cvtMode & FCVT_8_3) && no_map_del && carries_unique(dos)) {
                    DXS_LOG(DXS_LOG_NAMES, "No permission to deleted a mapped name\n");
                    continue;
                }
                bool match = match_name(dos, pattern, cvtMode) != 0;
                // A long-name client may still give a pattern that fits only the short name. The
                // entry is therefore mapped again with mode 1, which is FCVT_8_3, and matched
                // under that mode; dos is overwritten with the short form.
                if (!match && !(cvtMode & FCVT_8_3) && dos_form(1, dir, n.c_str(), dos)) {
                    DXS_LOG(DXS_LOG_NAMES, "dxs_delete: (re)consider %s\n", dos);
                    if (no_map_del && carries_unique(dos)) {
                        DXS_LOG(DXS_LOG_NAMES, "No permission to deleted a mapped name\n");
                        continue;
                    }
                    match = match_name(dos, pattern, 1) != 0;
                }
                char path[NAME_PATH_MAX];
                if (match && join(path, sizeof path, dir, n.c_str()) && delete_common(path, pid, call.req.req, reply, call.ctx.services))
                    ++removed;
            }
        }
    } else {
        if (no_map_del && carries_unique(call.name)) {
            DXS_LOG(DXS_LOG_NAMES, "No permission to deleted a mapped name\n");
            return result(reply, ACCESS_DENIED);
        }
        // Replaces the mode 0 translation, which served only the wildcard test, with the one under
        // the client's mode.
        if (cvt_fname_to_unix(cvtMode, call.name, host) != 0)
            return result(reply, ACCESS_DENIED);
        void* a = find_alias(cvtMode, call.name, nullptr);
        const char* sdir = scratch_dir();
        char path[NAME_PATH_MAX];
        std::snprintf(path, sizeof path, "%s", host);
        // The file of an alias lies in the scratch directory under its own host name, so that path
        // takes the place of the translated one.
        if (a && sdir && !join(path, sizeof path, sdir, alias_ops->host_name(a)))
            return result(reply, ACCESS_DENIED);
        // An alias takes precedence over the pipe lookup. path was preset to host, so other names
        // go on with their translated path.
        if (!a && std::strncmp(host, "/%pipe", 6) == 0 && alias_ops && alias_ops->pipe_path)
            alias_ops->pipe_path(host, path);
        // Has to come before the deletion: the tunnelling cache later hands back an owner, group
        // and mode, and these could not be read from the path once the file is gone.
        set_tunneling_name(cvtMode, call.name, path);
        if (delete_common(path, pid, call.req.req, reply, call.ctx.services)) {
            ++removed;
            if (a)
                alias_ops->remove(a);
        }
    }
    // One removed file is enough for SUCCESS. If "*.tmp" matches three files and one is refused,
    // the code that delete_common left for the refused one is overwritten here.
    if (removed) {
        reply.res = SUCCESS;
        reply.xmitCode = XMIT_NEW;
    }
    return &reply;
}

// ---- rename ---------------------------------------------------------------------
void expand_rename_pattern(const char* name, const char* pattern, char* out)
{
    // Base and extension are expanded separately, each split at the first dot. "report.txt" with
    // "*.bak" gives "report.bak": the star copies "report", the dot is put, and "bak" replaces
    // "txt".
    char* o = out;
    // One byte is held back for the terminating zero; put drops whatever would go beyond it.
    char* const end = out + NAME_COMPONENT_MAX - 1;
    auto put = [&](char c) {
        if (o < end)
            *o++ = c;
    };
    const char* n = name;
    const char* p = pattern;
    auto name_base_end = [&] { return *n == 0 || *n == '.'; };
    auto pat_base_end = [&] { return *p == 0 || *p == '.'; };
    while (!name_base_end() && !pat_base_end() && *p != '*') {
        put(*p == '?' ? *n : *p);
        ++n;
        ++p;
    }
    if (*p == '*') {
        // The star takes the rest of the name's base, and whatever follows it in the pattern's
        // base is ignored.
        while (!name_base_end())
            put(*n++);
        while (!pat_base_end())
            ++p;
    } else if (pat_base_end()) {
        // The pattern's base is used up, so the rest of the name's base is dropped.
        while (!name_base_end())
            ++n;
    }
    // The name's base ended before the pattern's.
    if (!pat_base_end()) {
        // Literal characters are still added up to the first wildcard: "a.txt" with "new.*" gives
        // "new.txt". A '?' has no character left to stand for, so it and the rest of the base are
        // skipped.
        while (!pat_base_end() && *p != '?' && *p != '*')
            put(*p++);
        while (!pat_base_end())
            ++p;
    }
    // A pattern without a dot ends here and the name loses its extension: "report.txt" with "new"
    // gives "new".
    if (*p) {
        if (*n == '.')
            ++n;
        if (*p == '.') {
            put('.');
            ++p;
        }
        while (*p) {
            if (*p == '*') {
                // The star copies the rest of the extension, further dots included, and ends the
                // expansion.
                while (*n)
                    put(*n++);
                break;
            }
            if (*p == '?') {
                // Past the end of the name's extension a '?' adds nothing, while literal
                // characters are still put.
                if (*n)
                    put(*n);
            } else {
                put(*p);
            }
            ++p;
            if (*n)
                ++n;
        }
    }
    *o = 0;
}

int rename_or_move(const char* program, const char* source, const char* target)
{
    DXS_LOG(DXS_LOG_NAMES, "Rename %s to %s\n", source, target);
    // The kernel tests for the target and renames in one step, so a target created at the same
    // moment by another session cannot be overwritten.
    if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EINVAL) {
        // A file system without the no-replace rename: a hard link fails on
        // an existing target as the rename would have.
        struct stat st;
        // Directories cannot be hard-linked, so they take the other branch: a test that the target
        // is absent, then a plain rename.
        if (lstat(source, &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (link(source, target) == 0) {
                unlink(source);
                return 0;
            }
        } else if (lstat(target, &st) != 0 && errno == ENOENT && rename(source, target) == 0) {
            return 0;
        }
    }
    // errno comes from the last call that failed, which may be the link or the plain rename above.
    // An existing target or a refused permission is final; other errors, such as EXDEV across file
    // systems, go on to the program.
    if (errno == EEXIST || errno == ENOTEMPTY)
        return 3;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        return 2;
    DXS_LOG(DXS_LOG_NAMES, "Rename failed, use %s\n", program);
    struct stat st;
    if (lstat(source, &st) != 0)
        return 1;
    // Read before the move, because attributes are keyed by device and inode, and a file copied to
    // another file system gets a new pair.
    const std::uint8_t attrs = get_spec_attr(st.st_dev, st.st_ino);
    // -n: a target another session created meanwhile is left alone; the
    // source then stays where it is and the move counts as refused.
    char* argv[] = {const_cast<char*>(program), const_cast<char*>("-n"), const_cast<char*>("--"),
                    const_cast<char*>(source), const_cast<char*>(target), nullptr};
    if (run_and_wait(program, argv) != 0)
        return 1;
    struct stat left;
    if (lstat(source, &left) == 0)
        return 3;
    struct stat moved;
    // Moves the record from the old key to the new one; attributes of 0 need no record.
    if (attrs && stat(target, &moved) == 0) {
        remove_spec_attr(st.st_dev, st.st_ino);
        save_spec_attr(moved.st_dev, moved.st_ino, attrs);
    }
    return 0;
}

// Works in two phases. First the complete list of source and target names is built, from aliases
// and from the directory, and checked; only then are files renamed in list order. Errors found in
// the first phase therefore leave the disk unchanged.
dxs_frame* dxs_rename(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.xmitCode = XMIT_NEW;
    const std::uint8_t req = call.req.req;
    const bool rename_new = req == RENAME_NEW;
    // Mode 1 in the request selects conversion mode 0; any other value selects 1, which is
    // FCVT_8_3.
    const std::uint32_t base = call.req.mode == 1 ? 0 : 1;
    std::uint32_t src_mode = base, dst_mode = base;
    if (rename_new && (bridge_ver_flags & WIN4)) {
        // RENAME_NEW from such a client carries two flag words: f_size describes the source name
        // and offset the target. A word without any LFN_FLAG_MASK bit leaves its side at the base
        // mode.
        if (call.req.f_size & LFN_FLAG_MASK)
            src_mode = cvt_of(call.req.f_size);
        if (call.req.offset & LFN_FLAG_MASK)
            dst_mode = cvt_of(call.req.offset);
    }
    char src[NAME_PATH_MAX], dst[NAME_PATH_MAX];
    if (cvt_fname_to_unix(0, call.name, src) != 0)
        return result(reply, PATH_NOT_FOUND);
    const char* src_last = last_component(src);
    const bool wild = has_wildcard(src_last, int(std::strlen(src_last))) != 0;
    char sdir[NAME_PATH_MAX], sname[NAME_COMPONENT_MAX], tdir[NAME_PATH_MAX], tname[NAME_COMPONENT_MAX];
    bool tunnelled = false;
    std::uint32_t t_uid = 0, t_gid = 0, t_mode = 0;
    if (wild) {
        // Wildcards in the source are accepted only for the plain RENAME with 8.3 names.
        if (base == 0 || rename_new)
            return result(reply, PATH_NOT_FOUND);
        // Neither name can be translated as a whole, since both last components may be patterns.
        // Only the directories are unmapped, and sname and tname keep the patterns for matching
        // and expansion.
        if (cvt_fname_to_unix(0, call.name2, dst) != 0 || !unmap_dir(src_mode, src, sdir, sname) ||
            !unmap_dir(dst_mode, dst, tdir, tname) || !fold_lower(dst_mode, tname))
            return result(reply, PATH_NOT_FOUND);
    } else {
        if (cvt_fname_to_unix(src_mode, call.name, src) != 0)
            return result(reply, FILE_NOT_FOUND);
        // Done while the source path still names the file, and before the lookup for the target
        // that follows.
        set_tunneling_name(src_mode, call.name, src);
        const int do_tunneling = get_tunneling_name(dst_mode, call.name2, dst, &t_uid, &t_gid, &t_mode);
        DXS_LOG(0x2000000, "dxs_rename: do_tunneling = %d\n", do_tunneling);
        tunnelled = do_tunneling != 0;
        // A hit in the tunnelling cache has already filled dst with a host path; only without one
        // is the target name translated.
        if (!tunnelled && cvt_fname_to_unix(dst_mode, call.name2, dst) != 0)
            return result(reply, PATH_NOT_FOUND);
        if (!split_path(src, sdir, sname) || !split_path(dst, tdir, tname))
            return result(reply, PATH_NOT_FOUND);
    }
    std::vector<rename_pair> pairs;
    char expanded[NAME_COMPONENT_MAX];
    for (void* a = find_alias(src_mode, call.name, nullptr); a;) {
        const char* hn = alias_ops->host_name(a);
        char form[NAME_COMPONENT_MAX];
        std::snprintf(form, sizeof form, "%s", hn);
        // For a pattern, the target is built from the alias's DOS form; a plain rename expands
        // from the host name itself.
        if (wild) {
            const char* sd = scratch_dir();
            if (!sd || !dos_form(src_mode, sd, hn, form) || !fold_lower(dst_mode, form))
                return result(reply, PATH_NOT_FOUND);
        }
        expand_rename_pattern(form, tname, expanded);
        pairs.push_back({hn, expanded, a});
        void* after = alias_ops->next ? alias_ops->next(a) : nullptr;
        a = after ? find_alias(src_mode, call.name, after) : nullptr;
    }
    struct stat st;
    if (stat(tdir, &st) != 0 || !S_ISDIR(st.st_mode))
        return result(reply, PATH_NOT_FOUND);
    if (!wild) {
        // A plain RENAME does not take a directory: no pair is added, and without an alias the
        // request ends in FILE_NOT_FOUND. RENAME_NEW accepts directories.
        if (stat(src, &st) == 0 && (!S_ISDIR(st.st_mode) || rename_new)) {
            expand_rename_pattern(sname, tname, expanded);
            pairs.push_back({sname, expanded, nullptr});
        }
    } else {
        DIR* d = opendir(sdir);
        if (!d) {
            // An unreadable source directory is fatal only when no alias matched.
            if (pairs.empty())
                return result(reply, ACCESS_DENIED);
        } else {
            // As in dxs_delete, names are collected before anything changes. Names that start with
            // a dot are not filtered out here, apart from those that is_mappedfiles recognises.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                const char* n = e->d_name;
                if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0 && !is_mappedfiles(n))
                    names.emplace_back(n);
            }
            closedir(d);
            for (const std::string& n : names) {
                char dos[NAME_COMPONENT_MAX];
                if (!dos_form(src_mode, sdir, n.c_str(), dos))
                    continue;
                bool match = match_name(dos, sname, src_mode) != 0;
                // If only the short form matches, dos keeps that form, and the new name is
                // expanded from it rather than from the long one.
                if (!match && !(src_mode & FCVT_8_3) && dos_form(1, sdir, n.c_str(), dos))
                    match = match_name(dos, sname, 1) != 0;
                char path[NAME_PATH_MAX];
                // lstat limits a wildcard rename to regular files; directories and symbolic links
                // that match are passed over.
                if (!match || !join(path, sizeof path, sdir, n.c_str()) || lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                if (!fold_lower(dst_mode, dos))
                    continue;
                expand_rename_pattern(dos, tname, expanded);
                pairs.push_back({n, expanded, nullptr});
            }
        }
    }
    if (pairs.empty())
        return result(reply, FILE_NOT_FOUND);
    // Two sources may expand to one target: "a1.txt" and "a2.txt" with "b.*" both give "b.txt".
    // The whole request is then refused before the first rename.
    for (std::size_t i = 0; i < pairs.size(); ++i)
        for (std::size_t j = i + 1; j < pairs.size(); ++j)
            if (pairs[i].target == pairs[j].target)
                return result(reply, ACCESS_DENIED);
    std::string last_target;
    // From here on files are changed, and a failure ends the request at that pair; pairs handled
    // before it stay renamed.
    for (const rename_pair& pr : pairs) {
        const char* target_path = normalize_path(pr.target.c_str(), tdir);
        if (!target_path)
            return result(reply, PATH_NOT_FOUND);
        // Copied at once, so that nothing depends on whether the next normalize_path call reuses
        // its storage.
        const std::string tpath = target_path;
        const char* from_dir = pr.alias ? scratch_dir() : sdir;
        const char* source_path = from_dir ? normalize_path(pr.source.c_str(), from_dir) : nullptr;
        if (!source_path)
            return result(reply, FILE_NOT_FOUND);
        const std::string spath = source_path;
        // Any existing target, even a dangling symbolic link, refuses the rename. rename_or_move
        // checks again for one that appears after this test.
        if (lstat(tpath.c_str(), &st) == 0)
            return result(reply, ACCESS_DENIED);
        if (lstat(spath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (const int r = deny_all_check(spath.c_str(), call.req.pid, req); r < 0)
                return result(reply, std::uint8_t(-r));
        }
        switch (rename_or_move("mv", spath.c_str(), tpath.c_str())) {
        case 0: break;
        case 2:
        case 3: return result(reply, ACCESS_DENIED);
        default: return result(reply, FILE_NOT_FOUND);
        }
        remove_mapname(spath.c_str());
        changename(spath.c_str(), tpath.c_str());
        // The file has left its scratch name, so the alias record goes, but not before the rename
        // has succeeded.
        if (pr.alias)
            alias_ops->remove(pr.alias);
        last_target = tpath;
    }
    reply.res = SUCCESS;
    // Only a rename without wildcards can set tunnelled. The owner is set before the mode because
    // chown may clear the set-id bits, and 07777 strips the file type from the cached mode.
    if (tunnelled && t_mode) {
        DXS_LOG(0x2000000, "dxs_rename: tunneling filename=%s, mode=0%o, owner=%d, group=%d\n", last_target.c_str(),
                unsigned(t_mode), int(t_uid), int(t_gid));
        // Failures are ignored: the rename itself has been done.
        (void)!chown(last_target.c_str(), t_uid, t_gid);
        (void)!chmod(last_target.c_str(), mode_t(t_mode & 07777));
    }
    return &reply;
}

// ---- directories ----------------------------------------------------------------
dxs_frame* dxs_mkdir(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.xmitCode = XMIT_NEW;
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvt_of(call.req.f_size), call.name, host) != 0)
        return result(reply, PATH_NOT_FOUND);
    if (mkdir(host, 0777) != 0) {
        set_dos_error(reply, call.req.req, host);
        return &reply;
    }
    // In this map style a new directory gets its .mappedfiles directory right away. A failure to
    // create it does not change the reply; rmdir_mapped takes it away again when the parent is
    // removed.
    if (map_style == 3) {
        char mapped[NAME_PATH_MAX];
        if (join(mapped, sizeof mapped, host, ".mappedfiles"))
            mkdir(mapped, 0777);
    }
    return result(reply, SUCCESS);
}

// Serves a directory whose plain rmdir failed as not empty. It succeeds only if .mappedfiles is
// the sole entry and holds nothing but symbolic links; in other cases it fails with errno set and
// dxs_rmdir reports that.
int rmdir_mapped(const char* path)
{
    const int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed by hand.
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    int count = 0;
    bool only_mapped = false;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        ++count;
        // Describes just the last entry read, so it means something only together with a count of
        // 1, as tested below.
        only_mapped = std::strcmp(e->d_name, ".mappedfiles") == 0;
    }
    closedir(d);
    if (count != 1 || !only_mapped) {
        errno = ENOTEMPTY;
        return -1;
    }
    // The .mappedfiles directory holds only symbolic links. Nothing in it
    // is followed: a link or a directory planted in its place is not
    // removed, and anything but links in it makes the directory not empty.
    char mapped[NAME_PATH_MAX];
    if (!join(mapped, sizeof mapped, path, ".mappedfiles")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int mfd = open(mapped, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mfd < 0) {
        errno = ENOTEMPTY;
        return -1;
    }
    DIR* m = fdopendir(mfd);
    if (!m) {
        close(mfd);
        return -1;
    }
    std::vector<std::string> links;
    bool other = false;
    while (dirent* e = readdir(m)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        // The entry is looked up relative to the open directory and without following it, so a
        // link to a directory still counts as a link. An entry that cannot be examined counts as
        // something else and stops the removal.
        if (fstatat(mfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            links.emplace_back(e->d_name);
        else
            other = true;
    }
    // The links are removed only after all entries have been examined, so one foreign entry leaves
    // the directory's contents untouched.
    if (!other)
        for (const std::string& l : links)
            unlinkat(mfd, l.c_str(), 0);
    // Also closes mfd, so it has to come after the unlinkat calls.
    closedir(m);
    if (other) {
        errno = ENOTEMPTY;
        return -1;
    }
    if (rmdir(mapped) != 0)
        return -1;
    return rmdir(path);
}

dxs_frame* dxs_rmdir(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.xmitCode = XMIT_NEW;
    const std::uint32_t cvtMode = del_cvt_of(call.req.f_size);
    if (env_is_1("DXS_NO_MAP_DEL") && carries_unique(call.name)) {
        DXS_LOG(DXS_LOG_NAMES, "Permission to rmdir a mapped name is turned off\n");
        return result(reply, ACCESS_DENIED);
    }
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(cvtMode, call.name, host) != 0)
        return result(reply, ACCESS_DENIED);
    // The host root, and the drive's root that a DOS "\\" names.
    const char* nr = normalize_path(dxs_drive().current_drive_root(), nullptr);
    // Copied before the next normalize_path call, for the same reason as in dxs_rename. Without a
    // usable drive root, "/" is the one to protect.
    const std::string drive_root = nr ? nr : "/";
    const char* target = normalize_path(host, nullptr);
    if (std::strcmp(host, "/") == 0 || (target && drive_root == target))
        return result(reply, ACCESS_DENIED);
    auto attempt = [&] {
        int r = rmdir(host);
        // Both error numbers can mean a directory that is not empty, depending on the file system.
        if (r != 0 && (errno == EEXIST || errno == ENOTEMPTY))
            r = rmdir_mapped(host);
        // EINVAL is turned into EBUSY so that it too gets the second try from another directory.
        if (r != 0 && errno == EINVAL)
            errno = EBUSY;
        return r;
    };
    int r = attempt();
    bool moved = false;
    // The directory may be busy because it is this process's own working directory, so the second
    // try is made from /tmp. Only an absolute path qualifies: after the chdir a relative one would
    // name a different directory.
    if (r != 0 && errno == EBUSY && host[0] == '/') {
        DXS_LOG(DXS_LOG_NAMES, "Busy directory, try again from \"tmp\"\n");
        if (chdir("/tmp") == 0) {
            moved = true;
            r = attempt();
        }
    }
    if (r == 0) {
        // The process now stands in /tmp, so what the drive code remembers of the working
        // directory no longer holds.
        if (moved)
            dxs_drive().invalidate_cwd();
        return result(reply, SUCCESS);
    }
    // Saved because the calls below may change errno; it is put back before the return.
    const int err = errno;
    if (err == ENOENT)
        reply.res = PATH_NOT_FOUND;
    else
        set_dos_error(reply, call.req.req, host);
    if (moved) {
        // Copied first, so that change_cwd does not get a pointer into state it may rewrite. The
        // directory still exists after a failed removal, so the process goes back to where it was.
        char cur[NAME_PATH_MAX];
        std::snprintf(cur, sizeof cur, "%s", dxs_drive().cur_dir());
        dxs_drive().change_cwd(cur);
    }
    errno = err;
    return &reply;
}

void dxs_install_nameops_handlers()
{
    dxs_set_handler(DXS_H_DELETE, dxs_delete);
    dxs_set_handler(DXS_H_RENAME, dxs_rename);
    dxs_set_handler(DXS_H_MKDIR, dxs_mkdir);
    dxs_set_handler(DXS_H_RMDIR, dxs_rmdir);
}
