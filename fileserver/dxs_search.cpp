// Directory searches: FIND_FIRST and FIND_NEXT over host directories.
#include "fileserver/dxs_search.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"
#include "fileserver/dxs_services.h"

#include "kelvo/printmsg.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// One directory entry on its way to a reply: getdir_entry fills it and format_response turns it
// into text. The inode is the directory's own number or, where automount keys exist, a hash of the
// name, so it may differ from what stat reports. The position in after lies just past the entry,
// where the search resumes once it is sent. An entry can be parked in malloc memory as c->pending
// and is released with free, so the struct must stay plain data.
struct dir_entry {
    char host[NAME_COMPONENT_MAX];        // the host name
    char form[NAME_COMPONENT_MAX];        // the name in the search's form
    char short_form[NAME_COMPONENT_MAX];  // its 8.3 form (long-name searches)
    struct stat st;
    unsigned long inode;
    dir_position after;
};

namespace {

dir_search_context static_contexts[DIR_CHUNK];
// The first chunk is static and add_dir allocates the others when it needs them. An id is the
// chunk index times DIR_CHUNK plus the slot. Chunks are not moved while in use, so a context
// pointer stays good as long as its search lives.
dir_search_context* chunks[DIR_CHUNKS] = {static_contexts};
// Counts searches with an open directory: add_dir raises it after the open succeeded, del_dir
// lowers it.
int live = 0;
// The search used last. Its directory stream still stands where the last call left it, so
// swapin_dir can return it without a seek.
dir_search_context* current = nullptr;
int current_id = -1;
// Each flag lets its message out once; deldir_pid clears them, so a later shortage is reported
// again.
bool shown_fulltable = false, shown_nomem = false, shown_openlimit = false;
bool quiet_free = false;
void* (*zero_alloc)(std::size_t, std::size_t) = std::calloc;
DIR* (*open_dir)(const char*) = opendir;
int (*close_dir)(DIR*) = closedir;

// ---- small helpers -----------------------------------------------------------------

bool wants_group_names(const dxs_context& ctx)
{
    // Version 5.0 gets no group names; 5.1 and 6.0 do.
    return ctx.client_version[0] > 5 || (ctx.client_version[0] == 5 && ctx.client_version[1] >= 1);
}

bool is_drive_root(const char* path)
{
    // Trailing slashes are taken off the root but not off path, so path must come without them, as
    // add_dir stores it. A root of /data/ matches /data, and a root of / stays /.
    const char* root = dxs_drive().current_drive_root();
    std::size_t rl = std::strlen(root);
    while (rl > 1 && root[rl - 1] == '/')
        --rl;
    return std::strlen(path) == rl && std::strncmp(path, root, rl) == 0;
}

// Host names folded to lower case in the host code set (the client's case
// is kept with FCVT_KEEP_CASE).

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
// Copies in the machine's own byte order; memcpy lets p have any alignment.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Remembers the last uid looked up, so a run of entries with one owner costs a single account
// lookup. A uid with no account, or with an empty name, is given as its number: 1000 becomes the
// text 1000. The result is copied to buf, so a later lookup does not change it.
const char* owner_name(uid_t uid, char* buf, std::size_t size)
{
    static uid_t cached_uid = uid_t(-1);
    static char cached[256];
    if (uid != cached_uid) {
        struct passwd pw, *hit = nullptr;
        char scratch[2048];
        if (getpwuid_r(uid, &pw, scratch, sizeof scratch, &hit) == 0 && hit && hit->pw_name[0])
            std::snprintf(cached, sizeof cached, "%s", hit->pw_name);
        else
            std::snprintf(cached, sizeof cached, "%lu", static_cast<unsigned long>(uid));
        cached_uid = uid;
    }
    std::snprintf(buf, size, "%s", cached);
    return buf;
}

// Works like owner_name, with a one-entry cache of its own for groups and the decimal gid when no
// name is found.
const char* group_name(gid_t gid, char* buf, std::size_t size)
{
    static gid_t cached_gid = gid_t(-1);
    static char cached[256];
    if (gid != cached_gid) {
        struct group gr, *hit = nullptr;
        char scratch[4096];
        if (getgrgid_r(gid, &gr, scratch, sizeof scratch, &hit) == 0 && hit && hit->gr_name[0])
            std::snprintf(cached, sizeof cached, "%s", hit->gr_name);
        else
            std::snprintf(cached, sizeof cached, "%lu", static_cast<unsigned long>(gid));
        cached_gid = gid;
    }
    std::snprintf(buf, size, "%s", cached);
    return buf;
}

// An err of 0 means the message takes no error number.
void notice(bool& shown, const char* id, int err)
{
    if (shown)
        return;
    shown = true;
    if (err)
        printmsg(id, MSG_X_ONLY, stderr, "%d", err);
    else
        printmsg(id, MSG_X_ONLY, stderr);
}

// ---- one directory entry ---------------------------------------------------------

// The 8.3 form of a host name (long-name searches).
bool short_form_of(const dir_search_context* c, const char* dir, dir_entry& e)
{
    // mapdirent rewrites the name in its buffer, so it works on a copy and e.host stays intact.
    // Mode 1 is the one searches without long names use. A device entry keeps its name unmapped.
    std::snprintf(e.short_form, sizeof e.short_form, "%s", e.host);
    if (c->device)
        return true;
    return mapdirent(1, dir, e.short_form, e.inode) == 0;
}

// The reply text of an entry; its length, or -1 when it does not fit `room`
// or a name does not convert to the client's code page.
int format_response(const dxs_context& ctx, const dir_search_context* c, const char* dir, dir_entry& e,
                    std::uint8_t* out, std::size_t room)
{
    // The reply text is a row of zero-terminated strings, and used counts their bytes including
    // the zeros. Both helpers check the room before they copy, so a failure never writes past it.
    std::size_t used = 0;
    auto add_dos = [&](const char* host_text) {
        char dos[NAME_PATH_MAX];
        if (cvt_to_dos(host_text, dos) != 0)
            return false;
        const std::size_t n = std::strlen(dos) + 1;
        if (used + n > room)
            return false;
        std::memcpy(out + used, dos, n);
        used += n;
        return true;
    };
    auto add_raw = [&](const char* text) {
        const std::size_t n = std::strlen(text) + 1;
        if (used + n > room)
            return false;
        std::memcpy(out + used, text, n);
        used += n;
        return true;
    };
    const bool lfn = c->cvtMode & FCVT_LFN;
    if (c->device)
        return add_dos(ctx.services ? ctx.services->device_dos_name() : "") ? int(used) : -1;
    // A plain listing sends the name in the search's form; with FCVT_LFN the short form goes in
    // front of it. For readme.txt without FCVT_LFN the length is 11.
    if (c->findMode == 0) {
        if (lfn && !(short_form_of(c, dir, e) && add_dos(e.short_form)))
            return -1;
        return add_dos(e.form) ? int(used) : -1;
    }
    // A host listing sends the host name, the owner, the short form if FCVT_LFN is set, the mapped
    // name and, from client version 5.1, the group. Owner and group go out without code page
    // conversion. The order is fixed by position alone, since nothing in the text labels the
    // strings.
    if (c->findMode == 1) {
        char name[256];
        if (!add_dos(e.host) || !add_raw(owner_name(e.st.st_uid, name, sizeof name)))
            return -1;
        if (lfn && !(short_form_of(c, dir, e) && add_dos(e.short_form)))
            return -1;
        char mapped[NAME_COMPONENT_MAX];
        // A copy is mapped because the callers still need e.host for the attribute afterwards.
        std::snprintf(mapped, sizeof mapped, "%s", e.host);
        if (mapdirent(c->cvtMode, dir, mapped, e.inode) != 0 || !add_dos(mapped))
            return -1;
        if (wants_group_names(ctx) && !add_raw(group_name(e.st.st_gid, name, sizeof name)))
            return -1;
        return int(used);
    }
    // Any other mode sends the header alone. Zero counts as success; callers skip an entry only on
    // a negative result.
    return 0;
}

void set_entry_header(dxs_frame& f, const dir_entry& e, std::uint8_t attr)
{
    std::tm tm{};
    const std::time_t t = e.st.st_mtime;
    // The date and time sent are in the server's local time zone.
    localtime_r(&t, &tm);
    f.mode = std::uint16_t(e.st.st_mode);
    f.date = dos_date_of(tm);
    f.time = dos_time_of(tm);
    f.f_size = dos_u32_of(std::uint64_t(e.st.st_size));
    f.attr = attr;
}

void position_now(dir_search_context* c, dir_position& p)
{
    // Does not set in_keys: getdir_entry has to switch that before it records a position.
    p.tell = telldir(c->dir);
    p.key_index = c->automount.index;
    p.key_cursor = c->automount.cursor;
}

enum class entry_result { found, exhausted };

// The next entry of the search that qualifies.
entry_result getdir_entry(dir_search_context* c, dir_entry& e)
{
    // A parked entry has passed every filter and the stream already stands behind it, so it is
    // handed out as it is. Its memory is released here.
    if (c->pending) {
        e = *c->pending;
        std::free(c->pending);
        c->pending = nullptr;
        return entry_result::found;
    }
    const bool root = is_drive_root(c->path);
    const bool keys = c->flags & DIR_HAS_AUTOMOUNT;
    // A search runs in two phases, the names from readdir and then, if the directory has any, the
    // automount keys. The in_keys flag belongs to the stream position, so a seek also restores the
    // phase.
    for (;;) {
        bool from_key = false;
        if (!c->stream.in_keys) {
            errno = 0;
            const dirent* d = readdir(c->dir);
            if (d) {
                const char* n = d->d_name;
                if (n[0] == '.') {
                    const bool dots = !std::strcmp(n, ".") || !std::strcmp(n, "..");
                    // Dot and dot-dot are left out at the drive root. Other names with a leading
                    // dot need bit 0x02 in the search attribute, and .mappedfiles is left out
                    // whatever the attribute.
                    if ((dots && root) || (!dots && !(c->attr & 0x02)) || !std::strcmp(n, ".mappedfiles"))
                        continue;
                }
                if (std::strlen(n) >= sizeof e.host)
                    continue;
                std::strcpy(e.host, n);
                e.inode = d->d_ino;
                // Names are marked before any filter sees them, so the key list also learns of
                // those the search rejects. With the hash in place of the directory's inode, a
                // name has the same number whether it comes from the directory or from a key.
                if (keys) {
                    automount_mark(n, &c->automount);
                    e.inode = name_hash(n);
                }
            } else if (keys) {
                c->stream.in_keys = true;
            } else {
                position_now(c, c->stream);
                return entry_result::exhausted;
            }
        }
        // Tested anew and not as an else, so that the pass which met the end of the directory goes
        // straight on to the first key.
        if (c->stream.in_keys) {
            if (automount_next(e.host, int(sizeof e.host), &c->automount) <= 0)
                return entry_result::exhausted;
            from_key = true;
            e.inode = name_hash(e.host);
        }
        // Recorded before the filters, so that rejected entries are passed over for good and the
        // position in e.after carries the right phase.
        position_now(c, c->stream);
        e.after = c->stream;

        // Only a plain search of a real directory matches against mapped names; host listings and
        // devices match the host name itself.
        if (c->findMode == 0 && !c->device) {
            std::strcpy(e.form, e.host);
            if (mapdirent(c->cvtMode, c->path, e.form, e.inode) != 0)
                continue;
        } else {
            std::strcpy(e.form, e.host);
        }
        const char* pat = dir_pattern(c);
        // A long-name search gets a second try against the 8.3 form, mapped and matched with mode
        // 1, so a client may ask by either name.
        if (!match_name(e.form, pat, c->cvtMode)) {
            if (!(c->cvtMode & FCVT_LFN))
                continue;
            char alt[NAME_COMPONENT_MAX];
            std::strcpy(alt, e.host);
            if (!c->device && mapdirent(1, c->path, alt, e.inode) != 0)
                continue;
            if (!match_name(alt, pat, 1))
                continue;
        }
        if (from_key) {
            // Keys are reported as directories and nothing but keys can follow, so a search that
            // does not want directories ends here instead of walking through the rest.
            if (!(c->attr & 0x10))
                return entry_result::exhausted;
            // The key is not looked up in the file system; its status is made up here. The mode
            // 0x41FF is 040777 octal, a directory with all permission bits set, owned by the
            // server's own user and dated now.
            e.st = {};
            e.st.st_mode = 0x41FF;
            e.st.st_nlink = 1;
            e.st.st_ino = e.inode;
            e.st.st_size = 1;
            e.st.st_mtime = e.st.st_atime = e.st.st_ctime = std::time(nullptr);
            e.st.st_uid = getuid();
            e.st.st_gid = getgid();
        } else {
            char full[NAME_PATH_MAX];
            // For the path / the prefix is empty, which gives /name and not //name. An entry whose
            // path is too long or whose stat fails, such as a link to nothing, is passed over.
            if (std::snprintf(full, sizeof full, "%s/%s", std::strcmp(c->path, "/") ? c->path : "", e.host) >=
                    int(sizeof full) ||
                stat(full, &e.st) != 0)
                continue;
            const std::uint8_t spec = get_spec_attr(e.st.st_dev, e.st.st_ino);
            // Each of the two bits must also be set in the search attribute: an entry with 0x06
            // shows up only if the search has both 0x02 and 0x04.
            if (((spec & 0x02) && !(c->attr & 0x02)) || ((spec & 0x04) && !(c->attr & 0x04)))
                continue;
            // The numbers differ for hashed names and can differ at mount points. The names were
            // mapped with e.inode, so the status takes that number too.
            if (e.st.st_ino != e.inode) {
                DXS_LOG(DXS_LOG_SEARCH, "getdir_entry: inode mismatch re-assign: st_ino:%ld = d_ino:%ld\n",
                        long(e.st.st_ino), long(e.inode));
                e.st.st_ino = e.inode;
            }
        }
        // Directories are reported only to searches with bit 0x10.
        if (S_ISDIR(e.st.st_mode) && !(c->attr & 0x10))
            continue;
        return entry_result::found;
    }
}

// One classic reply frame from the next entry; false when the search is
// exhausted (the frame then answers NO_MORE_FILES).
bool fil_ra_buffer(const dxs_context& ctx, dxs_frame& f, dir_search_context* c, std::size_t room)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(&f);
    // The first 24 bytes are left as they are apart from the fields assigned below. The rest is
    // cleared, since the read-ahead buffer still holds the previous entry.
    std::memset(bytes + 24, 0, DXS_HEADER_SIZE - 24);
    f.select = DXS_BRIDGE;
    f.fdsc = std::uint16_t(c->id);
    dir_entry e;
    for (;;) {
        if (getdir_entry(c, e) == entry_result::exhausted) {
            f.res = NO_MORE_FILES;
            f.xmitCode = XMIT_NEW;
            return false;
        }
        const int n = format_response(ctx, c, c->path, e, bytes + DXS_TEXT_OFFSET, room);
        // An entry that does not fit or convert is passed over, so one bad name does not end the
        // listing.
        if (n < 0)
            continue;
        // The position moves only with an entry that was formatted. For a read-ahead frame it is
        // therefore already past an entry the client has not seen, which is why c->sent is kept
        // apart.
        c->position = e.after;
        c->has_position = true;
        f.xmitCode = XMIT_ACK;
        f.res = SUCCESS;
        f.t_cnt = std::uint16_t(n);
        f.offset = dir_token(c, e.after);
        set_entry_header(f, e, get_dos_attr(e.st, e.host));
        return true;
    }
}

std::size_t reply_room(const dxs_call& call)
{
    return call.reply_text.size() < FAST_FIND_ROOM ? call.reply_text.size() : FAST_FIND_ROOM;
}

// Sends the reply now and prepares the next one in the read-ahead buffer.
dxs_frame* statahead_search(dxs_call& call, dir_search_context* c)
{
    // A null result from this function means there is nothing left for the caller to send. Here
    // nothing has been sent yet, so the NO_MORE_FILES frame is returned.
    if (!fil_ra_buffer(call.ctx, call.reply, c, reply_room(call))) {
        del_dir(c);
        return &call.reply;
    }
    // Sent first, so the client does not wait while the following entry is read.
    dxs_send_reply(call.ctx, &call.reply, call.req.req, call.req.seq);
    // Must be saved before the next fil_ra_buffer moves the position on.
    c->sent = c->position;
    std::uint8_t* ra = getbufaddr(c);
    if (!ra) {
        // The entry is already out, so the failure can no longer be reported in this reply. With
        // the context gone, the client's next request is answered with NO_MORE_FILES.
        del_dir(c);
        return nullptr;
    }
    c->ra_ready = true;
    // With no further entry the context is dropped at once, and the next request then finds none
    // and gets NO_MORE_FILES.
    if (!fil_ra_buffer(call.ctx, *reinterpret_cast<dxs_frame*>(ra), c, FAST_FIND_ROOM))
        del_dir(c);
    return nullptr;
}

dxs_frame* no_more(dxs_call& call, dir_search_context* c)
{
    call.reply.res = NO_MORE_FILES;
    call.reply.xmitCode = XMIT_NEW;
    call.reply.select = DXS_BRIDGE;
    // The id is taken while the search still exists; the caller must not use c after this.
    call.reply.fdsc = std::uint16_t(c->id);
    call.reply.t_cnt = 0;
    del_dir(c);
    return &call.reply;
}

dxs_frame* fast_find_fill(dxs_call& call, dir_search_context* c)
{
    std::uint8_t* text = call.reply_text.data();
    const std::size_t room = reply_room(call);
    std::size_t used = 0;
    int entries = 0;
    dir_entry e;
    std::uint8_t scratch[FAST_FIND_ROOM];
    // Packs as many records as fit, up to FAST_FIND_ENTRIES. The end of the directory is reported
    // only by a call that found no entry at all; after a partly filled reply the client has to ask
    // once more.
    while (entries < FAST_FIND_ENTRIES) {
        // Kept so that an entry which turns out not to fit can be taken back.
        const dir_position before = c->position;
        const bool had_position = c->has_position;
        if (getdir_entry(c, e) == entry_result::exhausted) {
            if (entries == 0)
                return no_more(call, c);
            break;
        }
        // 17 bytes are held back for the fixed part of the record, which stands before the text.
        const int n = format_response(call.ctx, c, c->path, e, scratch, FAST_FIND_ROOM - 17);
        if (n < 0) {
            c->position = e.after;
            c->has_position = true;
            continue;
        }
        // Records are rounded up to a multiple of four: 11 bytes of text give 17 + 11 = 28, which
        // stays 28, and 12 bytes give 29, which becomes 32.
        const std::size_t len = (17 + std::size_t(n) + 3) & ~std::size_t(3);
        if (used + len > room) {
            // The next request, at the last entry sent, starts with it; a
            // seek elsewhere reads it again from the directory.
            c->pending = static_cast<dir_entry*>(std::malloc(sizeof(dir_entry)));
            if (c->pending)
                *c->pending = e;
            else
                dir_seek(c, before);
            c->has_position = had_position;
            // The stream stands behind the parked entry while the position stays before it.
            // dir_goto relies on this to see that the client simply goes on.
            c->position = before;
            break;
        }
        c->position = e.after;
        c->has_position = true;
        std::uint8_t* p = text + used;
        // Clears the padding too, so no old buffer contents go out with it.
        std::memset(p, 0, len);
        std::tm tm{};
        const std::time_t t = e.st.st_mtime;
        localtime_r(&t, &tm);
        put16(p, std::uint16_t(len));
        put16(p + 2, std::uint16_t(e.st.st_mode));
        // The token names the place after this entry; the client returns it in offset to go on
        // from here.
        put32(p + 4, dir_token(c, e.after));
        put16(p + 8, dos_time_of(tm));
        put16(p + 10, dos_date_of(tm));
        put32(p + 12, dos_u32_of(std::uint64_t(e.st.st_size)));
        p[16] = get_dos_attr(e.st, e.host);
        std::memcpy(p + 17, scratch, std::size_t(n));
        used += len;
        ++entries;
    }
    call.reply.res = SUCCESS;
    call.reply.xmitCode = XMIT_ACK;
    call.reply.select = DXS_BRIDGE;
    call.reply.fdsc = std::uint16_t(c->id);
    call.reply.t_cnt = std::uint16_t(used);
    return &call.reply;
}

// A single packed entry of a reply that keeps no context.
void single_packed(dxs_call& call, std::size_t text_len, std::size_t extra, std::uint16_t mode,
                   std::uint16_t time, std::uint16_t date, std::uint32_t size, std::uint8_t attr,
                   const std::uint8_t* text)
{
    std::uint8_t* p = call.reply_text.data();
    // The record is 17 fixed bytes, the text and three zero bytes: a text of 11 gives a length of
    // 31, with the text at bytes 17 to 27. Callers pass 20 as extra, and it must not be below 17.
    const std::size_t len = text_len + extra;
    std::memmove(p + 17, text, text_len);
    std::memset(p + 17 + text_len, 0, len - 17 - text_len);
    put16(p, std::uint16_t(len));
    put16(p + 2, mode);
    // Token 0 is one dir_token_position rejects, since there is no search to continue.
    put32(p + 4, 0);
    put16(p + 8, time);
    put16(p + 10, date);
    put32(p + 12, size);
    p[16] = attr;
    call.reply.t_cnt = std::uint16_t(len);
}

bool fast_find_wanted(const dxs_call& call) { return (bridge_ver_flags & FAST_FIND) && call.req.req == FIND_FIRST; }

// A name without wildcards: one stat and no context.
dxs_frame* fast_path(dxs_call& call, dir_search_context& c, const char* dir)
{
    // c is a temporary that carries the modes and the pattern and never enters the table. Nothing
    // stays open after the reply, however it ends.
    dxs_frame& reply = call.reply;
    char full[NAME_PATH_MAX];
    char pat[NAME_PATH_MAX];
    std::snprintf(pat, sizeof pat, "%s", dir_pattern(&c));
    // The drive root has no "." or ".." entry; unmapped (host listings) they
    // would name what lies above the drive.
    if ((!std::strcmp(pat, ".") || !std::strcmp(pat, "..")) && is_drive_root(dir)) {
        reply.res = NO_MORE_FILES;
        return &reply;
    }
    // Host listings take the name exactly as sent; the others fold it first, as
    // convert_search_path did for the directory. The drive / is joined as an empty prefix.
    if ((c.findMode != 1 && !fold_lower(c.cvtMode, pat)) ||
        std::snprintf(full, sizeof full, "%s/%s", std::strcmp(dir, "/") ? dir : "", pat) >= int(sizeof full)) {
        reply.res = PATH_NOT_FOUND;
        return &reply;
    }
    if (c.findMode != 1) {
        // This may rewrite the whole path, so the name and its directory are cut out of full below
        // and not taken from pat and dir.
        if (!unmapfilename(c.cvtMode, dxs_drive().cur_dir(), full)) {
            reply.res = PATH_NOT_FOUND;
            return &reply;
        }
    }
    dir_entry e;
    const char* slash = std::strrchr(full, '/');
    const char* last = slash ? slash + 1 : full;
    if (std::strlen(last) >= sizeof e.host) {
        reply.res = NO_MORE_FILES;
        return &reply;
    }
    std::strcpy(e.host, last);
    if (stat(full, &e.st) != 0) {
        if (errno == EACCES) {
            reply.res = ACCESS_DENIED;
            return &reply;
        }
        reply.res = NO_MORE_FILES;
        // Tells a missing file from a missing directory: if the parent cannot be reached either,
        // the answer is PATH_NOT_FOUND. A name directly under / skips the test, as the root is
        // there.
        if (slash && slash != full) {
            const std::string parent(full, std::size_t(slash - full));
            struct stat ps;
            if (stat(parent.c_str(), &ps) != 0)
                reply.res = PATH_NOT_FOUND;
        }
        return &reply;
    }
    if (S_ISDIR(e.st.st_mode) && !(c.attr & 0x10)) {
        reply.res = NO_MORE_FILES;
        return &reply;
    }
    // Mapping needs the directory the entry really lies in, which unmapping may have changed.
    char host_dir[NAME_PATH_MAX];
    if (slash && slash != full)
        std::snprintf(host_dir, sizeof host_dir, "%.*s", int(slash - full), full);
    else
        std::snprintf(host_dir, sizeof host_dir, "/");
    e.inode = e.st.st_ino;
    std::strcpy(e.form, e.host);
    if (c.findMode == 0 && !c.device && mapdirent(c.cvtMode, host_dir, e.form, e.inode) != 0) {
        reply.res = NO_MORE_FILES;
        return &reply;
    }
    const bool packed = fast_find_wanted(call);
    std::uint8_t text[FAST_FIND_ROOM];
    // 20 bytes are set aside for what single_packed adds around the text, 17 before it and 3
    // after.
    const std::size_t room = reply_room(call) - (packed ? 20 : 0);
    const int n = format_response(call.ctx, &c, host_dir, e, text, room);
    if (n < 0) {
        reply.res = NO_MORE_FILES;
        return &reply;
    }
    const std::uint8_t attr = get_dos_attr(e.st, e.host);
    reply.res = SUCCESS;
    reply.b_cnt = 0;
    // Tells the client that no search is kept, so there is nothing to continue.
    reply.fdsc = DIR_NO_CONTEXT;
    if (packed) {
        std::tm tm{};
        const std::time_t t = e.st.st_mtime;
        localtime_r(&t, &tm);
        single_packed(call, std::size_t(n), 20, std::uint16_t(e.st.st_mode), dos_time_of(tm), dos_date_of(tm),
                      dos_u32_of(std::uint64_t(e.st.st_size)), attr, text);
        reply.attr = attr;
        reply.offset = 0;
        return &reply;
    }
    std::memcpy(call.reply_text.data(), text, std::size_t(n));
    reply.t_cnt = std::uint16_t(n);
    set_entry_header(reply, e, attr);
    // 0xFFFF is a value dir_token leaves out. When dxs_snext finds no search and gets this offset
    // back, it returns it along with the NO_MORE_FILES answer.
    reply.offset = call.req.req == SEARCH ? 0xFFFF : 0;
    return &reply;
}

dxs_frame* sfirst_volume(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    char label[101];
    dxs_drive().drive_label(label, sizeof label);
    label[sizeof label - 1] = 0;
    char dos[NAME_PATH_MAX];
    // A label that does not convert is sent as an empty string of one byte, and the request still
    // succeeds.
    if (cvt_to_dos(label, dos) != 0)
        dos[0] = 0;
    const std::size_t n = std::strlen(dos) + 1;
    // Overwrites the error a failed directory scan may have left in the reply.
    reply.res = SUCCESS;
    reply.xmitCode = XMIT_NEW;
    reply.attr = 8;
    reply.fdsc = DIR_NO_CONTEXT;
    if (fast_find_wanted(call)) {
        single_packed(call, n, 20, 0, 0, 0, 0, 8, reinterpret_cast<const std::uint8_t*>(dos));
        return &reply;
    }
    std::memcpy(call.reply_text.data(), dos, n);
    reply.t_cnt = std::uint16_t(n);
    return &reply;
}

// The request's text in host form, split into directory and pattern.
struct search_path {
    // The directory and the pattern are separate because the directory is unmapped to a host path,
    // while the pattern is compared with names and may hold wildcards.
    char dir[NAME_PATH_MAX];
    char pattern[NAME_PATH_MAX];
    bool device = false;
};

bool convert_search_path(dxs_call& call, std::uint32_t cvtMode, std::uint32_t findMode, bool volume,
                         search_path& sp)
{
    char host[NAME_PATH_MAX];
    if (cvt_fname_to_unix(0, call.name, host) != 0)
        return false;
    if (call.ctx.services && call.ctx.services->fromfunny(host, 0, "search"))
        sp.device = true;
    if (volume) {
        // LABEL_DIR is put in as the directory just above the last component: a/b becomes a,
        // LABEL_DIR, b, and a bare b becomes LABEL_DIR, b. The result is built in a second buffer
        // because source and target would overlap.
        char* slash = std::strrchr(host, '/');
        char moved[NAME_PATH_MAX];
        const int w = slash ? std::snprintf(moved, sizeof moved, "%.*s/%s/%s", int(slash - host), host, LABEL_DIR, slash + 1)
                            : std::snprintf(moved, sizeof moved, "%s/%s", LABEL_DIR, host);
        if (w >= int(sizeof moved))
            return false;
        std::strcpy(host, moved);
    }
    char* slash = std::strrchr(host, '/');
    const char* cur = dxs_drive().cur_dir();
    bool in_curdir = false;
    if (!slash) {
        std::snprintf(sp.dir, sizeof sp.dir, "%s", cur);
        std::snprintf(sp.pattern, sizeof sp.pattern, "%s", host);
        in_curdir = true;
    } else {
        std::snprintf(sp.pattern, sizeof sp.pattern, "%s", slash + 1);
        if (slash == host)
            std::strcpy(sp.dir, "/");
        else
            std::snprintf(sp.dir, sizeof sp.dir, "%.*s", int(slash - host), host);
    }
    // The current directory is already a host path and must not be folded or unmapped again;
    // device names skip this too. Lower case applies to plain searches alone.
    if (!sp.device && !in_curdir) {
        if (findMode == 0 && !fold_lower(cvtMode, sp.dir))
            return false;
        if (!unmapfilename_full(cvtMode, cur, sp.dir))
            return false;
    }
    return true;
}

void set_pattern(dir_search_context* c, const char* pattern)
{
    // The old long pattern is freed before the new one is read, so pattern must not point into
    // this context.
    std::free(c->long_pattern);
    c->long_pattern = nullptr;
    c->pattern[0] = 0;
    if (std::strlen(pattern) < sizeof c->pattern) {
        std::strcpy(c->pattern, pattern);
    } else {
        c->long_pattern = strdup(pattern);
        // The inline field keeps the beginning of a long pattern, so it is not empty. dir_pattern
        // prefers the full copy.
        std::memcpy(c->pattern, pattern, sizeof c->pattern - 1);
        c->pattern[sizeof c->pattern - 1] = 0;
    }
}

void reset_context(dir_search_context* c)
{
    // Frees the parked entry, the long pattern and the tokens, but not the path, the open
    // directory, the read-ahead buffer or the automount list. The caller has to release those
    // first, because the assignment below wipes their pointers. The id survives, as it belongs to
    // the slot.
    std::free(c->pending);
    std::free(c->long_pattern);
    std::free(c->tokens);
    const std::uint32_t id = c->id;
    *c = dir_search_context{};
    c->id = id;
    c->cvtMode = 1;
}

dxs_frame* sfirst_with(dxs_call& call, std::uint32_t cvtMode, bool volume)
{
    dxs_frame& reply = call.reply;
    const std::uint32_t findMode = call.req.mode;
    const std::uint32_t attr = call.req.attr;
    search_path sp;
    if (!convert_search_path(call, cvtMode, findMode, volume, sp)) {
        reply.res = PATH_NOT_FOUND;
        return &reply;
    }
    if (sp.device || has_wildcard(sp.pattern, int(std::strlen(sp.pattern))) == 0) {
        if (!sp.device) {
            // path points into sp on the stack, so this context must not reach del_dir or
            // reset_context. The long pattern is the one thing it owns, and it is freed by hand
            // below.
            dir_search_context pseudo{};
            pseudo.path = sp.dir;
            pseudo.findMode = findMode;
            pseudo.cvtMode = cvtMode;
            pseudo.attr = attr;
            set_pattern(&pseudo, sp.pattern);
            dxs_frame* out = fast_path(call, pseudo, sp.dir);
            std::free(pseudo.long_pattern);
            // FIND_FIRST clients are told FILE_NOT_FOUND where SEARCH clients get NO_MORE_FILES.
            if (call.req.req == FIND_FIRST && reply.res == NO_MORE_FILES)
                reply.res = FILE_NOT_FOUND;
            return out;
        }
    }
    struct stat st;
    // From here on a volume request that fails is answered with the drive label in place of the
    // error.
    if (stat(sp.dir, &st) != 0) {
        reply.res = errno == ENOENT ? PATH_NOT_FOUND : ACCESS_DENIED;
        return volume ? sfirst_volume(call) : &reply;
    }
    if (access(sp.dir, R_OK | X_OK) != 0 || !S_ISDIR(st.st_mode)) {
        reply.res = ACCESS_DENIED;
        return volume ? sfirst_volume(call) : &reply;
    }
    const int id = add_dir(sp.dir, sp.pattern, findMode, cvtMode, attr, call.req.pid);
    if (id < 0) {
        reply.res = PATH_NOT_FOUND;
        return volume ? sfirst_volume(call) : &reply;
    }
    dir_search_context* c = swapin_dir(id);
    if (!c) {
        reply.res = INVALID_FUNCTION;
        return volume ? sfirst_volume(call) : &reply;
    }
    // add_dir knows nothing of devices, so the flag has to be set before the first fill, which
    // reads it when it maps and formats names.
    c->device = sp.device;
    dxs_frame* out = (call.req.req == FIND_FIRST && (bridge_ver_flags & FAST_FIND)) ? fast_find_fill(call, c)
                                                                                   : statahead_search(call, c);
    // out is null when statahead_search has sent its reply. With NO_MORE_FILES the fill has
    // already deleted the search, so c must not be used here.
    if (out && out->res == NO_MORE_FILES && call.req.req == FIND_FIRST) {
        if (volume)
            return sfirst_volume(call);
        out->res = FILE_NOT_FOUND;
    }
    return out;
}

} // namespace

bool fold_lower(std::uint32_t cvtMode, char* text)
{
    // Direction 4 reads and writes the host code set. On failure text is left untouched.
    if (select_nls_tables(4) != 0)
        return false;
    const std::uint16_t options = (cvtMode & FCVT_KEEP_CASE) ? CTB_MODE_NO_MULTI : CTB_MODE_NO_MULTI | CTB_MODE_LOWER;
    ctb_set_options(options, 0, dxs_country());
    char out[NAME_PATH_MAX];
    ctb_errno = 0;
    if (ctb_translate_string(reinterpret_cast<unsigned char*>(out), sizeof out,
                             reinterpret_cast<const unsigned char*>(text)) < 0 || ctb_errno)
        return false;
    // The result is copied back over the input, so text must be a buffer of NAME_PATH_MAX bytes.
    std::strcpy(text, out);
    return true;
}

const char* dir_pattern(const dir_search_context* c) { return c->long_pattern ? c->long_pattern : c->pattern; }

// ---- the context table -------------------------------------------------------------

dir_search_context* dir_context(int id)
{
    if (id < 0 || id >= DIR_MAX_CONTEXTS)
        return nullptr;
    dir_search_context* chunk = chunks[id / DIR_CHUNK];
    if (!chunk)
        return nullptr;
    dir_search_context* c = &chunk[id % DIR_CHUNK];
    // A null path marks a free slot, so an old id gives null until add_dir uses the slot again.
    return c->path ? c : nullptr;
}

int add_dir(const char* path, const char* pattern, std::uint32_t findMode, std::uint32_t cvtMode,
            std::uint32_t attr, std::uint32_t pid)
{
    DXS_LOG(DXS_LOG_SEARCH, "add_dir(path=%s pat=%s findMode=%d cvtMode=%#x att=%#x pid=%#x)\n", path, pattern,
            int(findMode), cvtMode, attr, pid);
    dir_search_context* c = nullptr;
    int id = -1;
    // The lowest free slot wins, and a new chunk is allocated only when all the chunks before it
    // are full. Ids are therefore reused soon after del_dir.
    for (int k = 0; k < DIR_CHUNKS && !c; ++k) {
        if (!chunks[k]) {
            const std::size_t bytes = sizeof(dir_search_context) * DIR_CHUNK;
            chunks[k] = static_cast<dir_search_context*>(zero_alloc(DIR_CHUNK, sizeof(dir_search_context)));
            if (!chunks[k]) {
                // Saved at once, since logging may change errno.
                const int err = errno;
                DXS_LOG(DXS_LOG_SEARCH, "add_dir: ERROR unable to create more TABLE ENTRIES!(malloc of %d failed, errno=%d)\n",
                        int(bytes), err);
                notice(shown_nomem, msgid("ADDDIR_NOMEM"), err);
                return -1;
            }
            for (int i = 0; i < DIR_CHUNK; ++i) {
                chunks[k][i].id = std::uint32_t(k * DIR_CHUNK + i);
                chunks[k][i].cvtMode = 1;
            }
        }
        for (int i = 0; i < DIR_CHUNK; ++i) {
            dir_search_context* x = &chunks[k][i];
            if (!x->path && !x->pattern[0] && !x->long_pattern) {
                c = x;
                id = k * DIR_CHUNK + i;
                break;
            }
        }
    }
    if (!c) {
        DXS_LOG(DXS_LOG_SEARCH, "add_dir: NO MORE OPEN FILE/DIRECTORY TABLE ENTRIES!\n");
        notice(shown_fulltable, msgid("ADDDIR_FULLTABLE"), 0);
        return -1;
    }
    reset_context(c);
    // Numbers are given out above only for allocated chunks, so a slot of the static chunk gets
    // its id here.
    c->id = std::uint32_t(id);
    std::size_t len = std::strlen(path);
    // is_drive_root compares without trailing slashes: /data// is stored as /data, while / keeps
    // its one character.
    while (len > 1 && path[len - 1] == '/')
        --len;
    c->path = strndup(path, len);
    if (!c->path) {
        const int err = errno;
        DXS_LOG(DXS_LOG_SEARCH, "add_dir: ERROR unable to get memory for path field(malloc of %d failed, errno=%d)\n",
                int(len + 1), err);
        notice(shown_nomem, msgid("ADDDIR_NOMEM"), err);
        reset_context(c);
        return -1;
    }
    set_pattern(c, pattern);
    c->findMode = findMode;
    c->cvtMode = cvtMode;
    c->attr = attr;
    c->pid = pid;
    c->dir = open_dir(c->path);
    if (!c->dir) {
        const int err = errno;
        // Running out of descriptors is worth a notice to the operator; a directory that just
        // cannot be opened is only logged.
        if (err == ENFILE || err == EMFILE) {
            DXS_LOG(DXS_LOG_SEARCH, "add_dir: ENFILE/EMFILE error %d\n", err);
            notice(shown_openlimit, msgid("ADDDIR_OPENLIMIT"), err);
        } else {
            DXS_LOG(DXS_LOG_SEARCH, "Could not open %s (errno=%d) ret NULL\n", c->path, err);
        }
        // reset_context clears the path pointer without freeing it, so this has to come first. The
        // live count has not been raised yet and needs no correction.
        std::free(c->path);
        reset_context(c);
        return -1;
    }
    ++live;
    // A new search becomes the current one, so the swapin_dir that follows returns it without a
    // seek.
    current = c;
    current_id = id;
    if (automount_list(c->path, &c->automount, 1) > 0) {
        c->flags |= DIR_HAS_AUTOMOUNT;
        DXS_LOG(DXS_LOG_SEARCH, "NFS Automount stat in '%s'\n", c->path);
    } else {
        free_automount_list(&c->automount);
        c->flags &= ~DIR_HAS_AUTOMOUNT;
    }
    return id;
}

dir_search_context* swapin_dir(int id)
{
    // No seek here: it would throw away a parked entry that the client is about to ask for.
    if (current && current_id == id && current->path)
        return current;
    dir_search_context* c = dir_context(id);
    if (!c) {
        DXS_LOG(DXS_LOG_SEARCH, "swapin_dir: id %d not found ret NULL\n", id);
        return nullptr;
    }
    current = c;
    current_id = id;
    // Coming back from another search, the stream is set to the recorded position. A parked entry
    // is lost by this but lies after that position, so it is read again.
    if (c->has_position)
        dir_seek(c, c->position);
    return c;
}

void del_dir(dir_search_context* c)
{
    // Null and free slots are accepted, which lets dxs_search_reset_for_tests run over whole
    // chunks.
    if (!c || !c->path)
        return;
    if (!quiet_free)
        DXS_LOG(DXS_LOG_SEARCH, "del_dir(id=%u path=%s)\n", c->id, c->path);
    if (c->dir)
        close_dir(c->dir);
    std::free(c->path);
    std::free(c->ra_buffer);
    if (c->flags & DIR_HAS_AUTOMOUNT)
        free_automount_list(&c->automount);
    // Must be forgotten, or swapin_dir would go on looking at a deleted search.
    if (current == c) {
        current = nullptr;
        current_id = -1;
    }
    // Comes after the frees above, because it wipes the pointers they need, and it marks the slot
    // free by clearing the path.
    reset_context(c);
    --live;
}

std::uint8_t* getbufaddr(dir_search_context* c)
{
    // Allocated on first use and kept until del_dir, so searches that use only packed replies
    // never need it. Null means no memory, and each caller has to handle that.
    if (!c->ra_buffer) {
        c->ra_buffer = static_cast<std::uint8_t*>(zero_alloc(1, DIR_RA_SIZE));
        if (!c->ra_buffer) {
            const int err = errno;
            DXS_LOG(DXS_LOG_SEARCH, "getbufaddr: can't allocate %d bytes for RA buffer\n", int(DIR_RA_SIZE));
            notice(shown_nomem, msgid("ADDDIR_NOMEM"), err);
        }
    }
    return c->ra_buffer;
}

dir_position dir_tell(const dir_search_context* c) { return c->position; }

static bool same_position(const dir_position& a, const dir_position& b)
{
    return a.tell == b.tell && a.in_keys == b.in_keys && a.key_index == b.key_index && a.key_cursor == b.key_cursor;
}

void dir_goto(dir_search_context* c, const dir_position& p)
{
    // With a parked entry the stream has run ahead, so the wanted place is compared with the
    // position before that entry; without one it is compared with the stream itself. On a match
    // the seek is saved and the parked entry survives.
    if (c->pending ? same_position(p, c->position) : same_position(p, c->stream)) {
        c->position = p;
        return;
    }
    dir_seek(c, p);
}

void dir_seek(dir_search_context* c, const dir_position& p)
{
    // A parked entry belongs to the old place and would otherwise come out first at the new one.
    std::free(c->pending);
    c->pending = nullptr;
    // Brings back the phase as well as the directory offset, so getdir_entry goes on among the
    // keys if p was taken there.
    c->stream = p;
    seekdir(c->dir, p.tell);
    c->automount.index = p.key_index;
    c->automount.cursor = p.key_cursor;
    c->position = p;
}

bool dir_set_name(dir_search_context* c, const char* pattern)
{
    set_pattern(c, pattern);
    return !std::strlen(pattern) || c->pattern[0];
}

void dir_set_attr(dir_search_context* c, std::uint32_t attr) { c->attr = attr; }

bool dir_same_search(const dir_search_context* c, const char* pattern, std::uint32_t attr)
{
    // An empty pattern means the client did not name a new one, so it agrees with whatever the
    // search has; the attribute must always be equal.
    return (!pattern[0] || !std::strcmp(pattern, dir_pattern(c))) && attr == c->attr;
}

std::uint32_t dir_token(dir_search_context* c, const dir_position& p)
{
    if (c->token_count > 0) {
        // An entry read again after a seek back to just before it gets its old token instead of a
        // second slot.
        if (same_position(c->tokens[c->token_count - 1], p))
            return c->token_count + (c->token_count >= 65535 ? 1 : 0);
    }
    if (c->token_count == c->token_room) {
        // Room doubles from 64 to 128, 256 and so on. The old array stays in place if realloc
        // fails, so tokens handed out earlier still work.
        const std::uint32_t room = c->token_room ? c->token_room * 2 : 64;
        auto* grown = static_cast<dir_position*>(std::realloc(c->tokens, room * sizeof(dir_position)));
        if (!grown)
            return 0;  // answers NO_MORE_FILES when asked for
        c->tokens = grown;
        c->token_room = room;
    }
    c->tokens[c->token_count++] = p;
    // Tokens count from 1 and leave out 65535: the first position is 1, the 65534th is 65534 and
    // the 65535th is 65536.
    return c->token_count + (c->token_count >= 65535 ? 1 : 0);
}

bool dir_token_position(const dir_search_context* c, std::uint32_t token, dir_position* out)
{
    if (token == 0 || token == 65535)
        return false;
    // Undoes the numbering of dir_token: token 3 is index 2, and token 65536 is index 65534.
    const std::uint32_t index = token - 1 - (token > 65535 ? 1 : 0);
    if (index >= c->token_count)
        return false;
    *out = c->tokens[index];
    return true;
}

int dir_live_contexts() { return live; }

void deldir_pid(std::uint32_t pid)
{
    DXS_LOG(DXS_LOG_SEARCH, "deldir_pid(%d)\n", int(pid));
    // Silences the log line of each single search, since the one above covers them all.
    quiet_free = true;
    for (int k = 0; k < DIR_CHUNKS; ++k) {
        if (!chunks[k])
            continue;
        for (int i = 0; i < DIR_CHUNK; ++i)
            if (chunks[k][i].path && chunks[k][i].pid == pid)
                del_dir(&chunks[k][i]);
    }
    quiet_free = false;
    shown_fulltable = shown_nomem = shown_openlimit = false;
}

// ---- the handlers ------------------------------------------------------------------

dxs_frame* dxs_sfirst(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.b_cnt = 17;
    std::uint32_t cvtMode = 1;
    // Long names need a FIND_FIRST from a client that negotiated WIN4 and set a flag in f_size.
    // Otherwise mode 1 stays in force, even when those bits of f_size are set.
    if (call.req.req == FIND_FIRST && (bridge_ver_flags & WIN4) && (call.req.f_size & LFN_FLAG_MASK))
        cvtMode = std::uint32_t(lfn_cvt_mode(call.req.f_size, true));
    // The attribute must be exactly 8 to ask for the volume label; 8 together with other bits is
    // an ordinary search.
    return sfirst_with(call, cvtMode, call.req.attr == 8);
}

dxs_frame* dxs_snext(dxs_call& call)
{
    dxs_frame& reply = call.reply;
    reply.b_cnt = 17;
    const int id = call.req.fdsc;
    // Searches that fast_path answered, or that ended during read-ahead, have no context and end
    // here with NO_MORE_FILES.
    dir_search_context* c = swapin_dir(id);
    if (!c) {
        reply.res = NO_MORE_FILES;
        if (call.req.offset == 65535) {
            reply.offset = 65535;
            reply.fdsc = std::uint16_t(id);
        }
        return &reply;
    }
    if (call.req.req == NEXT_SEARCH) {
        search_path sp;
        const char* pattern = "";
        // Without text the pattern stays empty, which keeps the one the search already has.
        if (call.req.t_cnt) {
            if (!convert_search_path(call, c->cvtMode, c->findMode, false, sp)) {
                reply.res = PATH_NOT_FOUND;
                return &reply;
            }
            pattern = sp.pattern;
        }
        // The prepared entry can be used only if it was picked by the same pattern and attribute.
        // Otherwise the search takes the new ones and reads on from the last entry the client
        // received.
        if (!(c->ra_ready && dir_same_search(c, pattern, call.req.attr))) {
            if (pattern[0])
                dir_set_name(c, pattern);
            // The prepared entry was never sent: the new search starts
            // before it, not after it.
            if (c->ra_ready)
                dir_seek(c, c->sent);
            else if (c->has_position)
                dir_seek(c, c->position);
            dir_set_attr(c, call.req.attr);
            c->ra_ready = false;
            return statahead_search(call, c);
        }
    } else if (bridge_ver_flags & FAST_FIND) {
        dir_position p;
        // The client names the place by the token of the last record it took, which need not be
        // the last one sent. Tokens stay valid for the life of the search, so it can also go back.
        if (!dir_token_position(c, call.req.offset, &p)) {
            reply.res = NO_MORE_FILES;
            return &reply;
        }
        dir_goto(c, p);
        c->has_position = true;
        c->ra_ready = false;
        return fast_find_fill(call, c);
    } else if (!c->ra_ready) {
        // Nothing is prepared, so reading starts again at the recorded position, and
        // statahead_search sets up the read-ahead for the calls after this one.
        if (c->has_position)
            dir_seek(c, c->position);
        return statahead_search(call, c);
    }

    std::uint8_t* ra = getbufaddr(c);
    if (!ra) {
        reply.res = PATH_NOT_FOUND;
        return &reply;
    }
    const auto* prepared = reinterpret_cast<const dxs_frame*>(ra);
    const std::size_t n = prepared->t_cnt;
    auto* out = reinterpret_cast<std::uint8_t*>(&reply);
    // The first 20 bytes stay those of the current reply; everything from there on, with the text,
    // comes from the prepared frame.
    std::memcpy(out + 20, ra + 20, DXS_HEADER_SIZE - 20);
    std::memcpy(out + DXS_TEXT_OFFSET, ra + DXS_TEXT_OFFSET, n);
    // Read before del_dir, which frees the buffer that prepared points into.
    const bool done = prepared->res == NO_MORE_FILES;
    dxs_send_reply(call.ctx, &reply, call.req.req, call.req.seq);
    if (done) {
        del_dir(c);
        return nullptr;
    }
    // The prepared entry is out now, so its position becomes the last one sent before the buffer
    // is filled with the next. If there is no next, the buffer holds NO_MORE_FILES, and the
    // following call sends that and deletes the search.
    c->sent = c->position;
    fil_ra_buffer(call.ctx, *reinterpret_cast<dxs_frame*>(ra), c, FAST_FIND_ROOM);
    return nullptr;
}

void dxs_install_search_handlers()
{
    dxs_set_handler(DXS_H_SFIRST, dxs_sfirst);
    dxs_set_handler(DXS_H_SNEXT, dxs_snext);
}

void dxs_search_alloc_for_tests(void* (*alloc)(std::size_t, std::size_t)) { zero_alloc = alloc ? alloc : std::calloc; }

void dxs_search_dir_ops_for_tests(DIR* (*open)(const char*), int (*close)(DIR*))
{
    // A null argument brings back the real function. Open searches are closed with whatever is set
    // at that time, so change the pair while none is open.
    open_dir = open ? open : opendir;
    close_dir = close ? close : closedir;
}

void dxs_search_reset_for_tests()
{
    quiet_free = true;
    for (int k = 0; k < DIR_CHUNKS; ++k) {
        if (!chunks[k])
            continue;
        for (int i = 0; i < DIR_CHUNK; ++i)
            del_dir(&chunks[k][i]);
        // The first chunk is static and must not be freed; it is reset slot by slot below.
        if (k > 0) {
            std::free(chunks[k]);
            chunks[k] = nullptr;
        }
    }
    quiet_free = false;
    for (int i = 0; i < DIR_CHUNK; ++i) {
        reset_context(&static_contexts[i]);
        static_contexts[i].id = std::uint32_t(i);
    }
    live = 0;
    current = nullptr;
    current_id = -1;
    shown_fulltable = shown_nomem = shown_openlimit = false;
}
