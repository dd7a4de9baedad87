// Whole names between the guest and the host: code set, separators and case,
// the hand-off to mapping and unmapping, the tunnelling cache and the dump
// helpers of the name log.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint16_t opt_plain = CTB_MODE_NO_MULTI;
constexpr std::uint16_t opt_fail = CTB_MODE_NO_MULTI | CTB_MODE_STRICT;
constexpr std::uint16_t opt_lower = CTB_MODE_NO_MULTI | CTB_MODE_LOWER;
// An entry made at time 100 expires at 115: it is still found at 115 and dropped from 116 on.
constexpr std::int64_t tunnel_seconds = 15;

// A node of the doubly linked tunnel list. It owns both strings, and unlink_entry frees them
// together with the node.
struct tunnel_entry {
    tunnel_entry* next;  // newer
    tunnel_entry* prev;  // older
    std::uint32_t mode, uid, gid;
    std::int64_t expires;
    char* dos_name;
    char* host_path;
};

tunnel_entry* oldest = nullptr;
tunnel_entry* newest = nullptr;

std::int64_t system_clock() { return std::int64_t(std::time(nullptr)); }
tunnel_clock_fn tunnel_clock = system_clock;

// An entry without a neighbour on one side is at that end of the list, so the oldest or newest
// pointer is moved instead. The entry is gone afterwards; a caller walking the list must fetch the
// neighbour first.
void unlink_entry(tunnel_entry* e)
{
    (e->prev ? e->prev->next : oldest) = e->next;
    (e->next ? e->next->prev : newest) = e->prev;
    std::free(e->dos_name);
    std::free(e->host_path);
    std::free(e);
}

// Name conversions refuse what the output cannot hold: a default character in
// place of an unmappable one would turn a name into a wildcard or another name.
int translate(int direction, std::uint16_t options, const char* in, char* out)
{
    out[0] = 0;
    if (std::strlen(in) >= std::size_t(NAME_PATH_MAX))
        return CTB_NO_ROOM;
    // A positive failure from the table selection becomes -1, so callers that test for a negative
    // result see it too.
    if (const int rc = select_nls_tables(direction); rc != 0)
        return rc < 0 ? rc : -1;
    // CTB_MODE_STRICT is added whatever the caller passed, so opt_plain and opt_lower also run
    // strict.
    ctb_set_options(std::uint16_t(options | CTB_MODE_STRICT), 0, dxs_country());
    ctb_errno = 0;
    const int rc = ctb_translate_string(reinterpret_cast<unsigned char*>(out), NAME_PATH_MAX,
                                        reinterpret_cast<const unsigned char*>(in));
    // Failure can show in the return value or only in ctb_errno, so both are tested, and out is
    // emptied so that no half-converted name is left.
    if (rc < 0 || ctb_errno) {
        out[0] = 0;
        return rc < 0 ? rc : ctb_errno;
    }
    return 0;
}

void replace(char* s, char from, char to)
{
    for (; *s; ++s)
        if (*s == from)
            *s = to;
}

} // namespace

int names_to_cp(int direction, const char* in, ucs2* out, int capacity)
{
    const std::size_t len = std::strlen(in);
    // The input length plus a terminator must fit before anything is converted: a 12-byte name
    // needs a capacity of 13.
    if (capacity < 1 || len + 1 > std::size_t(capacity) || select_nls_tables(direction) != 0)
        return -1;
    ctb_set_options(opt_fail, 0, dxs_country());
    ctb_errno = 0;
    if (len == 0) {
        out[0] = 0;
        return 0;
    }
    const int n = ctb_convert_in(out, capacity, reinterpret_cast<const unsigned char*>(in), int(len));
    // A result that fills the whole capacity is refused, since the terminator is written at
    // out[n].
    if (n < 0 || ctb_errno || n >= capacity)
        return -1;
    out[n] = 0;
    return n;
}

int names_from_cp(int direction, const ucs2* in, int count, char* out, int size)
{
    if (size < 1 || select_nls_tables(direction) != 0)
        return -1;
    out[0] = 0;
    if (count <= 0)
        return 0;
    ctb_set_options(opt_fail, 0, dxs_country());
    ctb_errno = 0;
    // One byte is held back from the converter for the terminator, so size 13 allows 12 bytes of
    // output.
    const int w = ctb_convert_out(reinterpret_cast<unsigned char*>(out), size - 1, in, count);
    if (w < 0 || ctb_errno || w > size - 1) {
        out[0] = 0;
        return -1;
    }
    out[w] = 0;
    return w;
}

int cvt_to_unix(const char* dos_text, char* out) { return translate(2, opt_plain, dos_text, out); }

int cvt_to_dos(const char* host_text, char* out)
{
    // translate clears ctb_errno only after its early exits, so clearing it here keeps an earlier
    // conversion's error from outliving those exits.
    ctb_errno = 0;
    return translate(3, opt_plain, host_text, out);
}

int cvt_fname_to_unix(std::uint32_t cvtMode, const char* dos_path, char* out)
{
    if (!dos_path || !out) {
        DXS_LOG(DXS_LOG_NAMES, "cvt_fname_to_unix: bad args\n");
        return -1;
    }
    if (dbgEnable & DXS_LOG_NAMES)
        dump_string(dos_path);
    // Lower case is applied only when some mapping is asked for and FCVT_KEEP_CASE is not set; a
    // cvtMode of 0 leaves the case alone.
    const std::uint16_t options = cvtMode && !(cvtMode & FCVT_KEEP_CASE) ? opt_lower : opt_plain;
    if (const int rc = translate(2, options, dos_path, out); rc < 0)
        return rc;
    replace(out, '\\', '/');
    if (cvtMode == 0)
        return 0;
    // Unmapping works on the host form in out, with forward slashes, so it has to follow both
    // steps above.
    if (!unmapfilename_full(cvtMode, dxs_drive().cur_dir(), out)) {
        out[0] = 0;
        return -1;
    }
    if (dbgEnable & DXS_LOG_NAMES)
        dump_string(out);
    return 0;
}

int cvt_fname_to_dos(std::uint32_t cvtMode, const char* dir, const char* host_name, char* out,
                     unsigned long inode)
{
    out[0] = 0;
    if (!host_name || !*host_name)
        return 0;
    // Mapping rewrites the name in place, so it works on a local copy and the caller's string
    // stays as it was.
    char copy[NAME_PATH_MAX];
    if (std::strlen(host_name) >= sizeof copy)
        return CTB_NO_ROOM;
    std::strcpy(copy, host_name);
    if (dbgEnable & DXS_LOG_NAMES)
        dump_string(copy);
    int rc = 0;
    if (cvtMode) {
        // Without an inode, or with FCVT_LFN set, the text is mapped as a path. Otherwise it is
        // one directory entry, whose inode is handed to mapdirent and whose length must stay below
        // NAME_COMPONENT_MAX.
        if (inode == 0 || (cvtMode & FCVT_LFN)) {
            rc = mapfilename_skip(cvtMode, dir, copy);
        } else {
            if (std::strlen(copy) >= NAME_COMPONENT_MAX)
                return CTB_NO_ROOM;
            rc = mapdirent(cvtMode, dir, copy, inode);
        }
    } else if (inode == 0) {
        rc = mapfilename_skip(0, dir, copy);
    }
    if (rc != 0)
        return rc;
    replace(copy, '/', '\\');
    rc = cvt_to_dos(copy, out);
    if (rc == 0 && (dbgEnable & DXS_LOG_NAMES))
        dump_string(out);
    return rc;
}

tunnel_clock_fn set_tunnel_clock(tunnel_clock_fn clock)
{
    const tunnel_clock_fn previous = tunnel_clock;
    tunnel_clock = clock ? clock : system_clock;
    return previous;
}

void set_tunneling_name(std::uint32_t cvtMode, const char* dos_name, const char* host_path)
{
    if (!(cvtMode & FCVT_8_3)) {
        DXS_LOG(DXS_LOG_TUNNEL, "set_tunneling_name: Not doing anything: not FCVT_8_3\n");
        return;
    }
    struct stat st;
    // The mode and owner are taken from the file itself, so this must be called while host_path
    // still exists.
    if (stat(host_path, &st) != 0) {
        DXS_LOG(DXS_LOG_TUNNEL, "set_tunneling_name: stat(%s) failed:  errno=%d\n", host_path, errno);
        return;
    }
    const std::int64_t now = tunnel_clock();
    // Entries are appended with the same lifetime, so with a clock that runs forward the oldest
    // expires first and the loop can stop at the first live one.
    while (oldest && oldest->expires < now)
        unlink_entry(oldest);
    auto* e = static_cast<tunnel_entry*>(std::calloc(1, sizeof(tunnel_entry)));
    if (!e) {
        DXS_LOG(DXS_LOG_TUNNEL, "set_tunnel_name: Can't allocate tunnel structure.\n");
        return;
    }
    e->dos_name = strdup(dos_name);
    e->host_path = strdup(host_path);
    if (!e->dos_name || !e->host_path) {
        DXS_LOG(DXS_LOG_TUNNEL, "set_tunnel_name: Can't allocate tunnel names.\n");
        std::free(e->dos_name);
        std::free(e->host_path);
        std::free(e);
        return;
    }
    e->mode = st.st_mode;
    e->uid = st.st_uid;
    e->gid = st.st_gid;
    e->expires = now + tunnel_seconds;
    e->prev = newest;
    (newest ? newest->next : oldest) = e;
    newest = e;
    DXS_LOG(DXS_LOG_TUNNEL, "set_tunneling_name: %s -> %s until %lld\n", dos_name, host_path,
            (long long)e->expires);
}

int get_tunneling_name(std::uint32_t cvtMode, const char* dos_name, char* host_path_out,
                       std::uint32_t* uid_out, std::uint32_t* gid_out, std::uint32_t* mode_out)
{
    if (!(cvtMode & FCVT_8_3))
        return 0;
    const std::int64_t now = tunnel_clock();
    // Walking from the newest back makes the latest entry win when a DOS name was stored more than
    // once. A hit stays in the list, and expired entries met on the way are removed.
    for (tunnel_entry* e = newest; e;) {
        tunnel_entry* older = e->prev;
        if (e->expires < now) {
            unlink_entry(e);
        } else if (std::strcmp(e->dos_name, dos_name) == 0 &&
                   std::strlen(e->host_path) < std::size_t(NAME_PATH_MAX)) {
            std::strcpy(host_path_out, e->host_path);
            *uid_out = e->uid;
            *gid_out = e->gid;
            *mode_out = e->mode;
            DXS_LOG(DXS_LOG_TUNNEL, "get_tunneling_name: %s -> %s\n", dos_name, e->host_path);
            return 1;
        }
        e = older;
    }
    return 0;
}

void hex_dump(const char* title, int unit, const void* buffer, int count)
{
    if (title)
        log_printf("%s\n", title);
    if (!buffer) {
        log_printf("(NULL)\n");
        return;
    }
    if (count < 1)
        return;
    if (unit != 2 && unit != 4)
        unit = 1;
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    // Columns printed per unit: "xx " is 3, "xxxx " is 5 and "xxxxxxxx" with two blanks is 10.
    // Missing units are padded by this width so the text column lines up.
    const int width = unit == 1 ? 3 : unit == 2 ? 5 : 10;
    for (int line = 0; line < count; line += 16) {
        char text[256];
        int n = std::snprintf(text, sizeof text, "  ");
        for (int i = line; i < line + 16; i += unit) {
            // A trailing partial unit is left blank in hex, though its bytes still appear in the
            // text column: 18 bytes in units of 4 end with two bytes shown only as text.
            if (i + unit > count) {
                n += std::snprintf(text + n, sizeof text - std::size_t(n), "%*s", width, "");
                continue;
            }
            if (unit == 1)
                n += std::snprintf(text + n, sizeof text - std::size_t(n), "%.2x ", b[i]);
            else if (unit == 2)
                n += std::snprintf(text + n, sizeof text - std::size_t(n), "%.4x ", unsigned(b[i] | b[i + 1] << 8));
            else
                n += std::snprintf(text + n, sizeof text - std::size_t(n), "%.8lx  ",
                                   (unsigned long)(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | std::uint32_t(b[i + 3]) << 24));
        }
        n += std::snprintf(text + n, sizeof text - std::size_t(n), "    ");
        for (int i = line; i < line + 16 && i < count; ++i) {
            const std::uint8_t c = b[i];
            text[n++] = c >= 0x80 || c < 0x20 || c == 0x7F ? '.' : char(c);
        }
        text[n] = 0;
        log_printf("%s\n", text);
    }
}

void dump_string(const char* text)
{
    if (!text) {
        hex_dump(nullptr, 1, nullptr, 0);
        return;
    }
    // The terminator is dumped as well: "AB" gives 41 42 00.
    hex_dump(nullptr, 1, text, int(std::strlen(text)) + 1);
}

void dump_ctb_string(const ucs2* text16)
{
    if (!text16) {
        hex_dump(nullptr, 2, nullptr, 0);
        return;
    }
    // hex_dump counts bytes, so three characters and their terminator make 8.
    hex_dump(nullptr, 2, text16, (ctb_strlen(text16) + 1) * 2);
}

void names_reset_tunnels_for_tests()
{
    while (oldest)
        unlink_entry(oldest);
    tunnel_clock = system_clock;
}

void names_reset_unmap_for_tests();
void names_reset_automount_for_tests();
void names_reset_spec_attr_for_tests();

// This also puts the system clock back, so a test that needs its own clock must set it after this
// call.
void names_reset_for_tests()
{
    map_style = 2;
    unique_len = 5;
    map_case_flag = 1;
    mapname_errno = 0;
    names_reset_tunnels_for_tests();
    names_reset_unmap_for_tests();
    names_reset_automount_for_tests();
    names_reset_spec_attr_for_tests();
}
