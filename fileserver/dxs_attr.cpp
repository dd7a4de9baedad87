// DOS attributes of host files, the remembered hidden and system bits, and
// small helpers shared by the file server and the launcher.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_log.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One remembered file. The attr is never 0, because save_spec_attr removes an entry rather than
// store an empty one.
struct specFileT {
    specFileT* next;
    std::uint32_t dev;
    std::uint32_t ino;
    std::uint8_t attr;
};

// Held in process memory only, newest entry first; the remembered bits end with the process.
specFileT* spec_list = nullptr;

constexpr std::uint8_t ATTR_RDONLY = 0x01, ATTR_HIDDEN = 0x02, ATTR_SYSTEM = 0x04, ATTR_DIR = 0x10,
                       ATTR_ARCHIVE = 0x20;
constexpr int max_groups = 16;

// Matches on the low 32 bits of both numbers, as the entries store no more. On a hit, link
// receives the address of the pointer that leads to the entry, so that it can be unlinked without
// a special case for the head; on a miss it is left alone.
specFileT* find_spec(unsigned long dev, unsigned long ino, specFileT*** link = nullptr)
{
    specFileT** pp = &spec_list;
    for (; *pp; pp = &(*pp)->next)
        if ((*pp)->dev == std::uint32_t(dev) && (*pp)->ino == std::uint32_t(ino)) {
            if (link)
                *link = pp;
            return *pp;
        }
    return nullptr;
}

// A name that ends in a slash gives an empty string, which get_dos_attr does not take for a dot
// name.
const char* last_component(const char* name)
{
    if (!name)
        return "";
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// Whether the session's user may write the file by its mode bits.
bool user_may_write(const struct stat& st)
{
    // The first class that fits decides alone, as in the usual Unix check: the owner of a file
    // with mode 0464 may not write it, although its group may.
    if (st.st_uid == getuid())
        return st.st_mode & S_IWUSR;
    bool in_group = st.st_gid == getgid();
    if (!in_group) {
        gid_t groups[max_groups];
        const int n = getgroups(max_groups, groups);  // -1 (EINVAL) for a larger set
        for (int i = 0; i < n && !in_group; ++i)
            in_group = groups[i] == st.st_gid;
    }
    if (in_group)
        return st.st_mode & S_IWGRP;
    return st.st_mode & S_IWOTH;
}

char hostname_buf[14];
bool hostname_done = false;
int open_max = -1;
char errno_buf[64];
// The result of normalize_path lives here, and the next call overwrites it.
char normalized[NAME_PATH_MAX];

} // namespace

// As no entry holds 0, a result of 0 means that nothing is remembered.
std::uint8_t get_spec_attr(unsigned long dev, unsigned long ino)
{
    if (const specFileT* e = find_spec(dev, ino)) {
        DXS_LOG(DXS_LOG_ATTR, "Found attr for (%lu:%lu): returning %x\n", dev, ino, e->attr);
        return e->attr;
    }
    DXS_LOG(DXS_LOG_ATTR, "No spec attr for (%lu:%lu): returning 0\n", dev, ino);
    return 0;
}

// Keeps only the hidden and system bits: 0x23 is stored as 0x02, while 0x21 leaves nothing and
// removes an existing entry. Returns 0 only when memory runs out.
int save_spec_attr(unsigned long dev, unsigned long ino, std::uint8_t attr)
{
    attr &= ATTR_HIDDEN | ATTR_SYSTEM;
    if (!attr) {
        DXS_LOG(DXS_LOG_ATTR, "Nothing special, (maybe removed old data)\n");
        remove_spec_attr(dev, ino);
        return 1;
    }
    if (specFileT* e = find_spec(dev, ino)) {
        e->attr = attr;
        return 1;
    }
    auto* e = static_cast<specFileT*>(std::malloc(sizeof(specFileT)));
    if (!e) {
        DXS_LOG(DXS_LOG_ATTR, "No memory for specFileT data\n");
        return 0;
    }
    *e = {spec_list, std::uint32_t(dev), std::uint32_t(ino), attr};
    spec_list = e;
    return 1;
}

void remove_spec_attr(unsigned long dev, unsigned long ino)
{
    specFileT** link = nullptr;
    if (specFileT* e = find_spec(dev, ino, &link)) {
        *link = e->next;
        std::free(e);
    }
}

// Joins the remembered bits with those derived from the mode and the name. A writable file
// ".profile" with no entry gets 0x20 + 0x02 = 0x22. A remembered entry suppresses the archive bit,
// so a read-only file stored as hidden gets 0x03. Directories get neither the archive nor the
// read-only bit.
std::uint8_t get_dos_attr(const struct stat& st, const char* name)
{
    const char* base = last_component(name);
    const bool stored = find_spec(st.st_dev, st.st_ino) != nullptr;
    std::uint8_t attr = stored ? get_spec_attr(st.st_dev, st.st_ino) : 0;
    if (S_ISDIR(st.st_mode)) {
        attr |= ATTR_DIR;
        if (base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0)
            attr |= ATTR_HIDDEN;
    } else {
        if (stored)
            DXS_LOG(DXS_LOG_ATTR, "Not setting ARCHIVE bit for %s due to SpecFileAttr %x\n", base, attr);
        else
            attr |= ATTR_ARCHIVE;
        if (base[0] == '.')
            attr |= ATTR_HIDDEN;
        if (!user_may_write(st))
            attr |= ATTR_RDONLY;
    }
    DXS_LOG(DXS_LOG_ATTR, "Got attr %#x for '%s'\n", attr, base);
    return attr;
}

// The name is worked out once and kept. It is cut at the first dot and then to 13 characters, so
// "fileserver-one.lan" becomes "fileserver-on".
const char* short_hostname()
{
    if (hostname_done)
        return hostname_buf;
    struct utsname u;
    char name[256];
    if (uname(&u) == 0) {
        std::snprintf(name, sizeof name, "%s", u.nodename);
        name[std::strcspn(name, ".")] = 0;
        std::size_t n = std::strlen(name);
        n = n < sizeof hostname_buf - 1 ? n : sizeof hostname_buf - 1;
        std::memcpy(hostname_buf, name, n);
        hostname_buf[n] = 0;
    } else {
        std::snprintf(hostname_buf, sizeof hostname_buf, "unix");
    }
    hostname_done = true;
    return hostname_buf;
}

// Works on the text alone and never looks at the disk, so symbolic links are not followed. With
// base "/a/b", the path "../c" becomes "/a/c"; without a base, "x" becomes "/x". The input is
// copied to work before the static result is cleared, so path or base may be an earlier result.
const char* normalize_path(const char* path, const char* base)
{
    char work[2 * NAME_PATH_MAX + 2];
    if (!path)
        path = "";
    if (path[0] == '/' || !base)
        std::snprintf(work, sizeof work, "%s", path);
    else
        std::snprintf(work, sizeof work, "%s/%s", base, path);
    std::size_t len = 0;
    normalized[0] = 0;
    const char* p = work;
    bool last_was_dot = false;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/')
            ++end;
        const std::size_t cl = std::size_t(end - p);
        if (cl == 0)
            break;
        last_was_dot = false;
        if (cl == 1 && p[0] == '.') {
            // A "." at the very end is remembered and put back after the loop: "/a/." stays as it
            // is, while "/a/./b" becomes "/a/b".
            if (!*end)
                last_was_dot = true;
        } else if (cl == 2 && p[0] == '.' && p[1] == '.') {
            // Drops the last component kept so far. At the root there is none, so ".." cannot
            // climb above it.
            char* slash = std::strrchr(normalized, '/');
            len = slash ? std::size_t(slash - normalized) : 0;
            normalized[len] = 0;
        } else if (len + 1 + cl < sizeof normalized) {
            normalized[len++] = '/';
            std::memcpy(normalized + len, p, cl);
            len += cl;
            normalized[len] = 0;
        } else {
            break;  // no room: the path is cut at the last whole component
        }
        p = end;
    }
    if (last_was_dot && len + 2 < sizeof normalized) {
        normalized[len++] = '/';
        normalized[len++] = '.';
        normalized[len] = 0;
    }
    if (len == 0)
        std::strcpy(normalized, "/");
    return normalized;
}

// Asks the system once. No limit, an error or a value too large for int all give 0x7FFFFFFF.
int max_streams()
{
    if (open_max < 0) {
        const long n = sysconf(_SC_OPEN_MAX);
        open_max = n > 0 && n < 0x7FFFFFFF ? int(n) : 0x7FFFFFFF;
    }
    return open_max;
}

// The message is cut to 30 characters so that the whole text fits errno_buf, which the next call
// overwrites.
const char* errno_text(int err)
{
    const char* text = err == 0 ? "(no error)" : err >= 1 && err <= 160 ? std::strerror(err) : "(unknown)";
    std::snprintf(errno_buf, sizeof errno_buf, "[%d/%.30s]", err, text);
    return errno_buf;
}

void names_reset_spec_attr_for_tests()
{
    while (spec_list) {
        specFileT* next = spec_list->next;
        std::free(spec_list);
        spec_list = next;
    }
}
