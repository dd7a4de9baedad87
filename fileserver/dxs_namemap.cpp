// Host names to DOS names: the legality test, covering, the long-name form,
// unique suffixes of styles 1 and 2 and the ".mappedfiles" links of style 3.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Turns host file names into names that a DOS client can use. A name that fails the legality test
// is covered, cut to 8.3 and made distinct, either by a suffix computed from its inode number or
// hash or by a numbered name recorded as a symbolic link. The globals here steer that choice, so
// changing them changes the short name a file gets. Whole paths are converted one component at a
// time beside the unconverted host path, which the lookups on disk need. When claiming a link
// fails, mapname_errno holds the reason.
int map_style = 2;
// Length of the style 2 suffix with its apostrophe: 5 means the mark and at most four digits.
int unique_len = 5;
// When nonzero, a host name with a capital letter counts as illegal and gets a mapped name.
int map_case_flag = 1;
int mapname_errno = 0;

// 0 legal, 1 illegal in any name, 2 illegal in 8.3 names, 3 blank, 4 dot.
const std::uint8_t dos_char_class[128] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x10
    3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 0, 4, 1,  //  !"#$%&'()*+,-./
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 2, 1, 1,  // 0123456789:;<=>?
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // @A-O
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 0, 0,  // P-Z[\]^_
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // `a-o
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1,  // p-z{|}~ DEL
};

namespace {

constexpr char mapped_dir[] = ".mappedfiles";
// The letters come first, so A is digit 0 and the character 0 is digit 26. parse_unique computes
// the same values by hand and must change together with this string.
constexpr char base36[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Multipliers for name_hash, used in turn by character position. Other values would give existing
// files other short names in style 2.
constexpr std::uint32_t hash_mult[5] = {17, 43, 13, 29, 19};
constexpr int max_points = NAME_PATH_MAX;

// Copies only when the text and its terminating zero fit; otherwise dst stays untouched.
bool copy_to(char* dst, std::size_t size, const char* src)
{
    const std::size_t n = std::strlen(src);
    if (n >= size)
        return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

// Unlike copy_to, a failed join leaves cut text in dst, so callers must test the result before
// using it.
bool join(char* dst, std::size_t size, const char* a, const char* sep, const char* b)
{
    const int n = std::snprintf(dst, size, "%s%s%s", a, sep, b);
    return n >= 0 && std::size_t(n) < size;
}

// Characters from 128 up have class 0 here; whether the client can show them is found out by
// converting them.
int cp_class(ucs2 c) { return c < 128 ? dos_char_class[c] : 0; }
bool is_upper(ucs2 c) { return c < 128 ? c >= 'A' && c <= 'Z' : ctb_isupper(c) != 0; }
ucs2 to_upper(ucs2 c) { return c < 128 ? (c >= 'a' && c <= 'z' ? ucs2(c - 0x20) : c) : ctb_toupper(c); }

// The longest prefix of host text of at most `max` bytes that ends on a
// whole character of the host code set.
std::size_t whole_chars(const char* text, std::size_t len, std::size_t max)
{
    // Pure 7-bit text can be cut at any byte. Otherwise the cut moves back one byte at a time
    // until the prefix converts, which means that no character is split. A result of 0 means that
    // not even the first character fits.
    std::size_t n = len < max ? len : max;
    if (n == len || !has_8bit(text, nullptr))
        return n;
    char part[NAME_PATH_MAX];
    ucs2 cps[NAME_PATH_MAX];
    for (; n > 0; --n) {
        std::memcpy(part, text, n);
        part[n] = 0;
        if (names_to_cp(4, part, cps, NAME_PATH_MAX) >= 0)
            break;
    }
    return n;
}

// Characters that the client code page cannot show become "_": a short
// name must be one that the client can name.
void client_characters_only(char* name)
{
    // The name is rewritten only when a character was replaced and the result converts back to the
    // host code set; otherwise it stays as it was. The buffer behind name must hold NAME_PATH_MAX
    // bytes.
    ucs2 cps[max_points];
    const int n = names_to_cp(3, name, cps, max_points);
    if (n < 0)
        return;
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        char one[8];
        if (cps[i] >= 128 && names_from_cp(3, &cps[i], 1, one, sizeof one) < 0)
            cps[i] = '_', changed = true;
    }
    char out[NAME_PATH_MAX];
    if (changed && names_from_cp(4, cps, n, out, sizeof out) >= 0)
        std::strcpy(name, out);
}

// The bytes that host text needs in the client code page, or -1.
int client_bytes(const char* text, std::size_t len)
{
    char part[NAME_PATH_MAX];
    ucs2 cps[NAME_PATH_MAX];
    char dos[NAME_PATH_MAX];
    std::memcpy(part, text, len);
    part[len] = 0;
    const int n = names_to_cp(3, part, cps, NAME_PATH_MAX);
    return n < 0 ? -1 : names_from_cp(3, cps, n, dos, sizeof dos);
}

// The longest prefix of whole characters of host text that takes at most
// `room` bytes both in the host and in the client code page.
std::size_t fit_both(const char* text, std::size_t room)
{
    // A character may take a different number of bytes in each code set, so the host limit is
    // applied first and the client size is then measured, dropping one whole character per round.
    // 7-bit text skips the loop.
    std::size_t n = whole_chars(text, std::strlen(text), room);
    while (n > 0 && has_8bit(text, nullptr)) {
        const int b = client_bytes(text, n);
        if (b >= 0 && std::size_t(b) <= room)
            break;
        n = whole_chars(text, n, n - 1);
    }
    return n;
}

// Style 1 and 2 short name of a host name with its unique number source.
int unique_short_name(const char* name, unsigned long inode, char* out)
{
    char suffix[16];
    // The suffix is computed from the untouched host name, before covering, so that names which
    // look alike once covered still get different sources for it.
    const int sl = make_unique(name, inode, 8, suffix);
    char copy[NAME_PATH_MAX];
    if (!copy_to(copy, sizeof copy, name))
        return -1;
    // Covering without compacting leaves at most one dot, so the strrchr below splits base and
    // extension without ambiguity.
    cover_illegal(copy, 0);
    client_characters_only(copy);
    char ext[NAME_PATH_MAX] = "";
    if (char* dot = std::strrchr(copy, '.')) {
        // A dot that ends the name makes no extension.
        if (dot[1]) {
            const std::size_t el = fit_both(dot + 1, 3);
            ext[0] = '.';
            std::memcpy(ext + 1, dot + 1, el);
            ext[el + 1] = 0;
        }
        *dot = 0;
    }
    // The base gets what the suffix leaves of 8 bytes. With a five-character suffix, "Long
    // Name.text" is covered to LONG_NAME.TEXT and ends as LON, the suffix and .TEX.
    const std::size_t bl = fit_both(copy, std::size_t(8 - sl));
    copy[bl] = 0;
    if (!join(out, NAME_COMPONENT_MAX, copy, suffix, ext))
        return -1;
    return 0;
}

bool readlink_name(const char* path, char* text)
{
    // readlink writes no terminating zero and cuts silently, so a completely filled buffer is
    // refused as possibly incomplete.
    const ssize_t n = readlink(path, text, NAME_COMPONENT_MAX);
    if (n <= 0 || n >= NAME_COMPONENT_MAX)
        return false;
    text[n] = 0;
    return link_text_is_name(text);
}

// Claims the short name `candidate` in mapdir: 1 claimed, 0 taken (try the
// next), -1 give up (mapname_errno set).
int claim(const char* mapdir, const char* candidate, const char* name)
{
    // mapdir must end in a slash. The candidate is checked one level up, among the real files, and
    // is then claimed as a link inside mapdir whose text is the host name.
    char real[NAME_PATH_MAX + 8], link[NAME_PATH_MAX + 8];
    if (!join(real, sizeof real, mapdir, "../", candidate) || !join(link, sizeof link, mapdir, "", candidate)) {
        mapname_errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    // lstat rather than stat, so that a dangling symbolic link with this name also counts as
    // taken.
    if (lstat(real, &st) == 0)
        return 0;
    if (errno != ENOENT) {
        mapname_errno = errno;
        return -1;
    }
    // symlink creates the entry or fails in one step, so of two processes trying the same
    // candidate only one gets it; the other sees EEXIST and goes on to the next number.
    if (symlink(name, link) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    mapname_errno = errno;
    return -1;
}

// Returns 1 with an open directory that the caller must close, or 0 without touching
// mapname_errno. A null dir means the current directory of the process. mapdir is filled with a
// trailing slash, as claim needs it.
int open_mapdir(const char* dir, char* mapdir, std::size_t size, int create, DIR** out)
{
    if (!join(mapdir, size, dir ? dir : "", dir ? "/" : "", ".mappedfiles/"))
        return 0;
    DIR* d = opendir(mapdir);
    if (!d && errno == ENOENT && create) {
        // Another process may make it at the same moment: its directory is
        // as good as ours.
        struct stat st;
        if (stat(dir ? dir : ".", &st) == 0 && mkdir(mapdir, st.st_mode & 07777) == 0) {
            d = opendir(mapdir);
            if (d) {
                // mkdir applies the process umask, so the mode of the parent directory is set
                // again here in full.
                chmod(mapdir, st.st_mode & 07777);
                // Ownership follows the directory where the process may give it.
                if (chown(mapdir, st.st_uid, st.st_gid) != 0)
                    DXS_LOG(DXS_LOG_NAMES, "mapping subdirectory %s keeps its owner: %d\n", mapdir, errno);
                DXS_LOG(DXS_LOG_TRACE, "Created mapping subdirectory: %s\n", mapdir);
            }
        } else if (errno == EEXIST) {
            d = opendir(mapdir);
        }
    }
    if (!d) {
        DXS_LOG(DXS_LOG_TRACE, "Can't open mapping subdirectory: %s\n", mapdir);
        return 0;
    }
    *out = d;
    return 1;
}

// Claims BASE~N.EXT for N = 1, 2, ... until one is free; `candidate` builds
// the name from the tail ~N and the room left for the base. No room left
// (the tail alone takes more than 8 characters) gives up with 22.
template <class F> int claim_first_free(const char* mapdir, const char* name, char* out, F candidate)
{
    for (unsigned long n = 1;; ++n) {
        char tail[24], name_buf[NAME_COMPONENT_MAX];
        // The tail eats into the base: ~1 leaves room for 6 characters, ~10 for 5, and ~1000000
        // for none. One more digit makes room -1 and ends the search.
        const int room = 8 - std::snprintf(tail, sizeof tail, "~%lu", n);
        // A builder that returns false ends the search in the same way, since a higher number
        // would not cure a failed conversion.
        if (room < 0 || !candidate(tail, room, name_buf)) {
            mapname_errno = EINVAL;
            return -1;
        }
        const int r = claim(mapdir, name_buf, name);
        if (r < 0)
            return -1;
        if (r > 0) {
            std::strcpy(out, name_buf);
            return 0;
        }
    }
}

} // namespace

void set_map_style_inode() { map_style = 1; }
void set_map_style_hash() { map_style = 2; }
void set_map_style_95() { map_style = 3; }

// Values outside 2 to 7 are ignored, and the length in force is returned. The lower limit keeps
// one digit after the mark, the upper one keeps a character for the base.
int set_unique_len(int n)
{
    if (n >= 2 && n <= 7)
        unique_len = n;
    return unique_len;
}

// Accepts link text only if it can be a single directory entry: not empty, without a slash, and
// neither "." nor "..". Links of other kinds in the mapping directory are thus passed over.
bool link_text_is_name(const char* text)
{
    return text[0] && !std::strchr(text, '/') && std::strcmp(text, ".") != 0 && std::strcmp(text, "..") != 0;
}

// Either argument may be null and is then skipped.
int has_8bit(const char* a, const char* b)
{
    for (const char* s : {a, b})
        if (s)
            for (; *s; ++s)
                if (static_cast<unsigned char>(*s) >= 0x80)
                    return 1;
    return 0;
}

std::uint32_t name_hash(const char* name)
{
    std::uint32_t h = 0;
    for (int i = 0; name[i]; ++i) {
        // The cast to signed char makes the hash independent of whether plain char is signed.
        // Bytes from 0x80 up count as negative and wrap in the unsigned sum.
        const std::int32_t c = static_cast<signed char>(name[i]);
        // Rotates left by 9 bits and adds the weighted character. For "ab", the first step gives
        // 97 * 17 = 1649 and the second 1649 * 512 + 98 * 43 = 848502.
        h = ((h << 9) | (h >> 23)) + std::uint32_t(c) * hash_mult[i % 5];
    }
    return h;
}

std::uint32_t unique_number(const char* name, unsigned long inode)
{
    switch (map_style) {
    // Style 1 keeps only the low 32 bits of a longer inode number.
    case 1: return std::uint32_t(inode);
    case 2:
    case 3: return name_hash(name);
    }
    DXS_LOG(DXS_LOG_NAMES, "Unknown mapping %d, using default number\n", map_style);
    return 0;
}

// Writes an apostrophe and base-36 digits and returns their count; out needs room for 9 bytes.
// Style 1 may use all 8 characters, the others unique_len, and room limits both. With room below 1
// the suffix is empty.
int make_unique(const char* name, unsigned long inode, int room, char* out)
{
    int max = map_style == 1 ? 8 : unique_len;
    if (room < max)
        max = room;
    if (max < 1) {
        DXS_LOG(DXS_LOG_NAMES, "No space for unique string, no translation\n");
        out[0] = 0;
        return 0;
    }
    std::uint32_t v = unique_number(name, inode);
    int n = 0;
    out[n++] = '\'';
    // The lowest digit comes first, and higher digits that do not fit are dropped. 37 gives 'BB
    // and 36 gives 'AB; the loop runs at least once, so 0 gives 'A.
    do {
        out[n++] = base36[v % 36];
        v /= 36;
    } while (v && n < max);
    out[n] = 0;
    return n;
}

// Returns 1 if the name has a mark followed by at least one digit up to a dot, a slash or the end.
// The mark is a tilde in style 3 and an apostrophe otherwise, and only the first one is looked at.
// value may be null when just the test is wanted.
int parse_unique(const char* name, std::uint32_t* value)
{
    const char* m = std::strchr(name, map_style == 3 ? '~' : '\'');
    if (!m)
        return 0;
    std::uint32_t v = 0;
    const char* p = m + 1;
    for (; *p && *p != '.' && *p != '/'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a';
        else if (c >= '0' && c <= '9')
            d = 26 + (c - '0');
        else
            return 0;
        // The first digit weighs most and letters count in either case: BA gives 1 * 36 + 0 = 36.
        // In style 3, ~1 gives 27.
        v = v * 36 + std::uint32_t(d);
    }
    if (p == m + 1)
        return 0;
    if (value)
        *value = v;
    return 1;
}

// Returns 0 with the upper-case form in out if the host name already fits 8.3, else 1. The entries
// "." and ".." pass unchanged.
int scan_illegal(const char* name, char* out)
{
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        std::strcpy(out, name);
        return 0;
    }
    const std::size_t len = std::strlen(name);
    // An empty name and one that starts or ends with a dot have no base or no extension to show in
    // 8.3 form.
    if (len == 0 || name[0] == '.' || name[len - 1] == '.' || len >= NAME_COMPONENT_MAX)
        return 1;
    ucs2 cps[NAME_COMPONENT_MAX];
    const int n = names_to_cp(3, name, cps, NAME_COMPONENT_MAX);
    if (n < 0)
        return 1;
    int dot = -1;
    for (int i = 0; i < n; ++i) {
        const ucs2 c = cps[i];
        const int cls = cp_class(c);
        if (cls == 1 || cls == 2 || cls == 3)
            return 1;
        // The legal form is written in capitals, so Readme.txt and readme.txt would both become
        // README.TXT. With the flag set, only the lower-case name may have it.
        if (map_case_flag && is_upper(c))
            return 1;
        if (cls == 4) {
            if (dot >= 0)
                return 1;
            dot = i;
        }
    }
    const int base_n = dot >= 0 ? dot : n;
    const int ext_n = dot >= 0 ? n - dot - 1 : 0;
    if (base_n > 8 || ext_n > 3)
        return 1;
    for (int i = 0; i < n; ++i)
        cps[i] = to_upper(cps[i]);
    char dos[16];
    // The limits hold for bytes as well as characters: 9 and 4 are 8 and 3 bytes with the
    // terminating zero, so eight double-byte characters are refused although they passed the count
    // above.
    if (names_from_cp(3, cps, base_n, dos, 9) < 0)
        return 1;
    if (ext_n && names_from_cp(3, cps + dot + 1, ext_n, dos, 4) < 0)
        return 1;
    if (names_from_cp(4, cps, n, out, NAME_COMPONENT_MAX) < 0)
        return 1;
    return 0;
}

// Adds one promise to scan_illegal: out is an empty string whenever the name is illegal.
int illegal_dosname(const char* name, char* out)
{
    const int r = scan_illegal(name, out);
    if (r)
        out[0] = 0;
    return r;
}

// Works in place on a zero-terminated string and returns whether anything changed. With compact,
// blanks and surplus dots are dropped; without it, they become "_". "My file.v1.txt" gives
// MYFILEV1.TXT with compact and MY_FILE_V1.TXT without.
int cover_illegalCTB(ucs2* s, int compact)
{
    int changed = 0;
    const int n = ctb_strlen(s);
    if (n && s[0] == '.')
        s[0] = '_', changed = 1;
    for (int i = 0; i < n; ++i) {
        const ucs2 u = to_upper(s[i]);
        if (u != s[i])
            s[i] = u, changed = 1;
        const int cls = cp_class(s[i]);
        if (cls == 1 || cls == 2 || (cls == 3 && !compact))
            s[i] = '_', changed = 1;
    }
    int last = -1;
    for (int i = 0; i < n; ++i)
        if (s[i] == '.')
            last = i;
    // A final dot would leave an empty extension. It is covered, and the dot before it takes over
    // as the separator: "a.b." becomes A.B_. The test for last >= 0 matters for an empty string,
    // where last and n - 1 are both -1.
    if (compact && last == n - 1 && last >= 0) {
        s[last] = '_';
        changed = 1;
        last = -1;
        for (int i = 0; i < n; ++i)
            if (s[i] == '.')
                last = i;
    }
    int w = 0;
    for (int i = 0; i < n; ++i) {
        ucs2 c = s[i];
        if (c == '.' && i != last) {
            changed = 1;
            if (compact)
                continue;
            c = '_';
        }
        if (compact && c == ' ') {
            changed = 1;
            continue;
        }
        // w never runs ahead of i, so the string can be shortened within its own buffer.
        s[w++] = c;
    }
    s[w] = 0;
    return changed;
}

// name must be a buffer of NAME_PATH_MAX bytes, because a capital may take more bytes than its
// small letter and the result is copied back over it. If the covered text does not convert back,
// the name stays unchanged and 0 is returned.
int cover_illegal(char* name, int compact)
{
    ucs2 cps[max_points];
    const int n = names_to_cp(4, name, cps, max_points);
    if (n < 0) {
        // Bytes that are no characters of the host code set: covered one by
        // one, each such byte as "_", so that the short name stays legal.
        std::size_t len = std::strlen(name);
        if (len >= std::size_t(max_points))
            return 0;
        // The loop includes the terminating zero, which ends the string for cover_illegalCTB.
        for (std::size_t i = 0; i <= len; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            cps[i] = c >= 0x80 ? ucs2('_') : ucs2(c);
        }
        cover_illegalCTB(cps, compact);
        std::size_t i = 0;
        for (; cps[i]; ++i)
            name[i] = char(cps[i]);
        name[i] = 0;
        return 1;
    }
    // A letter whose capital the host code set lacks cannot be covered: "_".
    int changed = 0;
    for (int i = 0; i < n; ++i) {
        char one[8];
        const ucs2 up = to_upper(cps[i]);
        if (cps[i] >= 128 && up != cps[i] && names_from_cp(4, &up, 1, one, sizeof one) < 0)
            cps[i] = '_', changed = 1;
    }
    changed |= cover_illegalCTB(cps, compact);
    char out[NAME_PATH_MAX];
    if (names_from_cp(4, cps, ctb_strlen(cps), out, sizeof out) < 0)
        return 0;
    std::strcpy(name, out);
    return changed;
}

// Long names keep their case, blanks and characters of class 2; only class 1 is replaced, and
// braces too unless the style is 3. "a:b c" becomes "a_b c". The slash is in class 1, so paths
// must come in one component at a time.
void fixForLFN(const char* name, char* out)
{
    auto replaced = [](unsigned c) {
        return (c < 128 && dos_char_class[c] == 1) || (map_style != 3 && (c == '{' || c == '}'));
    };
    // In a multibyte code set, a byte inside a character can look like an illegal ASCII character,
    // so whole characters are tested there. Text that does not convert gives an empty result.
    if (select_nls_tables(4) == 0 && ctb_input_table_is_multibyte && has_8bit(name, nullptr)) {
        ucs2 cps[max_points + 1];
        out[0] = 0;
        const int n = names_to_cp(4, name, cps, max_points + 1);
        if (n < 0)
            return;
        for (int i = 0; i < n; ++i)
            if (replaced(cps[i]))
                cps[i] = '_';
        if (names_from_cp(4, cps, n, out, NAME_PATH_MAX) < 0)
            out[0] = 0;
        return;
    }
    std::size_t i = 0;
    for (; name[i] && i < NAME_PATH_MAX - 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        out[i] = replaced(c) ? '_' : char(c);
    }
    out[i] = 0;
}

// Reads the number from the directory entry itself, so a symbolic link gives its own number and
// not that of its target. Returns -1 if the directory cannot be read or has no such entry.
long dir_inode_of(const char* dir, const char* name)
{
    DIR* d = opendir(dir && *dir ? dir : ".");
    if (!d)
        return -1;
    long ino = -1;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, name) == 0) {
            ino = long(e->d_ino);
            break;
        }
    closedir(d);
    return ino;
}

// Returns 1 with the short name in out, else 0. The entry must exist in dir, even in the styles
// that use the hash, and names that begin with the mapping directory's name are not mapped.
int map_unique_name(const char* dir, const char* name, char* out)
{
    if (std::strncmp(name, mapped_dir, sizeof mapped_dir - 1) == 0)
        return 0;
    const long ino = dir_inode_of(dir, name);
    if (ino < 0)
        return 0;
    return unique_short_name(name, (unsigned long)ino, out) == 0 ? 1 : 0;
}

// Claims a numbered short name for a host name; mapit95 calls it after finding no link for that
// name. Returns 0 with the name in out, or -1 with mapname_errno set.
int create_mapname(const char* mapdir, const char* name, char* out)
{
    if (select_nls_tables(3) == 0 && (ctb_input_table_is_multibyte || ctb_output_table_is_multibyte) &&
        has_8bit(name, nullptr))
        return create_mapnameCTB(mapdir, name, out);
    char copy[NAME_PATH_MAX];
    if (!copy_to(copy, sizeof copy, name)) {
        mapname_errno = EINVAL;
        return -1;
    }
    // Compacting leaves more of the name in the few characters available: "Long Name.text" is
    // covered to LONGNAME.TEXT and tried as LONGNA~1.TEX, and from the tenth try on as
    // LONGN~10.TEX.
    cover_illegal(copy, 1);
    char ext[8] = "";
    std::size_t base_len = std::strlen(copy);
    if (char* dot = std::strrchr(copy, '.')) {
        base_len = std::size_t(dot - copy);
        std::snprintf(ext, sizeof ext, "%.4s", dot);
    }
    if (base_len > 6)
        base_len = 6;
    return claim_first_free(mapdir, name, out, [&](const char* tail, int room, char* candidate) {
        const std::size_t bl = base_len < std::size_t(room) ? base_len : std::size_t(room);
        std::snprintf(candidate, NAME_COMPONENT_MAX, "%.*s%s%s", int(bl), copy, tail, ext);
        return true;
    });
}

// The multibyte form of create_mapname: it cuts between characters, never inside one, and measures
// the base in client bytes rather than host bytes.
int create_mapnameCTB(const char* mapdir, const char* name, char* out)
{
    ucs2 cps[NAME_COMPONENT_MAX];
    if (names_to_cp(4, name, cps, NAME_COMPONENT_MAX) < 0) {
        DXS_LOG(DXS_LOG_TRACE, "create_mapnameCTB: failed to convert compUNIX to CTB str: ctb_errno %d\n",
                ctb_errno);
        mapname_errno = EINVAL;
        return -1;
    }
    cover_illegalCTB(cps, 1);
    int n = ctb_strlen(cps);
    char ext[32] = "";
    if (const ucs2* dot = ctb_strrchr(cps, '.')) {
        const int at = int(dot - cps);
        int el = n - at;
        // Four characters at most: the dot and three of the extension.
        if (el > 4)
            el = 4;
        if (names_from_cp(4, cps + at, el, ext, sizeof ext) < 0) {
            mapname_errno = EINVAL;
            return -1;
        }
        n = at;
    }
    return claim_first_free(mapdir, name, out, [&](const char* tail, int room, char* candidate) {
        // As much of the base as fits in `room` bytes of the client code page,
        // whole characters only; a character the code page lacks becomes "_".
        char dos[16];
        int dl = 0;
        for (int used = 0; used < n; ++used) {
            char one[8];
            ucs2 c = cps[used];
            int w = names_from_cp(3, &c, 1, one, sizeof one);
            if (w < 0) {
                c = '_';
                w = names_from_cp(3, &c, 1, one, sizeof one);
            }
            // Stops at the first character that does not fit instead of skipping it, so the base
            // stays a true prefix of the name.
            if (w < 0 || dl + w > room)
                break;
            std::memcpy(dos + dl, one, std::size_t(w));
            dl += w;
        }
        dos[dl] = 0;
        char host[64];
        // The base was measured in client bytes and is translated to the host code set here, since
        // the link is created under a host name. The tables are selected for each candidate
        // because the loop above converts with another set.
        if (select_nls_tables(2) != 0)
            return false;
        ctb_set_options(CTB_MODE_NO_MULTI | CTB_MODE_STRICT, 0, dxs_country());
        if (ctb_translate_string(reinterpret_cast<unsigned char*>(host), int(sizeof host) - 32,
                                 reinterpret_cast<const unsigned char*>(dos)) < 0)
            return false;
        return join(candidate, NAME_COMPONENT_MAX, host, tail, ext);
    });
}

// Looks for a link whose text is the host name and reuses its entry name, so a file keeps its
// short name from one request to the next. Only if there is none and create is set is a new one
// claimed. Returns 1 with the name in out, else 0.
int mapit95(const char* dir, const char* name, char* out, int create)
{
    char mapdir[NAME_PATH_MAX + 16];
    DIR* d = nullptr;
    if (!open_mapdir(dir, mapdir, sizeof mapdir, create, &d))
        return 0;
    const std::size_t ml = std::strlen(mapdir);
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        char path[NAME_PATH_MAX + 16 + 256], text[NAME_COMPONENT_MAX];
        if (ml + std::strlen(e->d_name) >= sizeof path)
            continue;
        std::memcpy(path, mapdir, ml);
        std::strcpy(path + ml, e->d_name);
        if (readlink_name(path, text) && std::strcmp(text, name) == 0) {
            if (copy_to(out, NAME_COMPONENT_MAX, e->d_name)) {
                found = 1;
                break;
            }
        }
    }
    closedir(d);
    if (found)
        return 1;
    if (!create)
        return 0;
    return create_mapname(mapdir, name, out) == 0 ? 1 : 0;
}

// Replaces a directory entry's name by its DOS form, trying the legal form first, then a style 3
// link, then a computed suffix. In style 3, listing a directory can thus create links. A name that
// cannot be converted or whose result is too long stays as it is, and the return value is 0 either
// way.
int mapdirent(std::uint32_t cvtMode, const char* dir, char* name, unsigned long inode)
{
    char out[NAME_PATH_MAX];
    if (cvtMode & FCVT_LFN) {
        fixForLFN(name, out);
    } else if (illegal_dosname(name, out) == 0) {
        // the legal form
    } else if (!(map_style == 3 && mapit95(dir, name, out, 1))) {
        if (unique_short_name(name, inode, out) != 0)
            return 0;
    }
    if (std::strlen(out) < NAME_COMPONENT_MAX)
        std::strcpy(name, out);
    return 0;
}

// Cuts the caller's buffer into components by writing zeros over the slashes, so it needs a
// writable copy. Runs of slashes count as one: "//a/b" gives a, then b, then null.
char* next_component(char** cursor)
{
    char* p = *cursor;
    while (*p == '/')
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* start = p;
    while (*p && *p != '/')
        ++p;
    if (*p)
        *p++ = 0;
    *cursor = p;
    return start;
}

namespace {

// Walks the path with two strings: running collects the host names for lookups, result the
// converted ones. path is overwritten only on success, may grow, and so needs NAME_PATH_MAX bytes.
// Returns 0, 1 for a null path, or -1 with path unchanged.
int map_path(std::uint32_t cvtMode, const char* dir, char* path, bool skip_root)
{
    if (!path)
        return 1;
    char input[NAME_PATH_MAX];
    if (!copy_to(input, sizeof input, path))
        return -1;
    char result[NAME_PATH_MAX] = "", running[2 * NAME_PATH_MAX];
    std::size_t rl = 0;
    const bool absolute = input[0] == '/';
    if (absolute) {
        std::strcpy(result, "/");
        rl = 1;
        std::strcpy(running, "/");
    } else {
        // Without dir, the lookups for a relative path start at the root, while the result stays
        // relative.
        if (!join(running, sizeof running, dir ? dir : "", dir ? "/" : "/", ""))
            return -1;
    }
    int skip = 0;
    // The leading components that belong to the drive's root are walked but left out of the
    // result. With a depth of 2, "/home/user/a.txt" becomes "/A.TXT" in an 8.3 mode.
    if (skip_root && (absolute || !dir))
        skip = dxs_drive().current_drive_depth();
    char* cursor = input;
    while (char* comp = next_component(&cursor)) {
        const std::size_t runlen = std::strlen(running);
        const std::size_t cl = std::strlen(comp);
        if (runlen + cl + 2 > sizeof running)
            return -1;
        if (skip > 0) {
            --skip;
            std::memcpy(running + runlen, comp, cl);
            std::strcpy(running + runlen + cl, "/");
            continue;
        }
        char conv[NAME_PATH_MAX];
        if (cl >= NAME_COMPONENT_MAX)
            return -1;
        if (cvtMode & FCVT_LFN) {
            fixForLFN(comp, conv);
        } else if (cvtMode == 0) {
            std::strcpy(conv, comp);
        } else if (illegal_dosname(comp, conv) != 0) {
            // running does not yet contain this component, so it names the directory in which the
            // component is looked up. In style 3, a failed link falls back to the computed suffix.
            if (!(map_style == 3 && mapit95(running, comp, conv, 1)) && !map_unique_name(running, comp, conv))
                return -1;
        }
        const std::size_t vl = std::strlen(conv);
        if (rl + vl + 2 > sizeof result)
            return -1;
        std::memcpy(result + rl, conv, vl);
        rl += vl;
        result[rl++] = '/';
        result[rl] = 0;
        std::memcpy(running + runlen, comp, cl);
        std::strcpy(running + runlen + cl, "/");
    }
    // Removes the slash added after the last component; a result of just "/" is kept.
    if (rl > 1 && result[rl - 1] == '/')
        result[--rl] = 0;
    std::strcpy(path, result);
    return 0;
}

} // namespace

int mapfilename(std::uint32_t cvtMode, const char* dir, char* path) { return map_path(cvtMode, dir, path, false); }
int mapfilename_skip(std::uint32_t cvtMode, const char* dir, char* path) { return map_path(cvtMode, dir, path, true); }

// Splits at the last slash that is not the final character: "/b" gives "/" and "b", and a bare
// name gets the drive's current directory. Returns name_out, or null if a part does not fit its
// buffer.
const char* split_path(const char* path, char* dir_out, char* name_out)
{
    const std::size_t len = std::strlen(path);
    const char* slash = nullptr;
    for (std::size_t i = 0; i + 1 < len; ++i)
        if (path[i] == '/')
            slash = path + i;
    if (slash && slash != path) {
        const std::size_t dl = std::size_t(slash - path);
        if (dl >= NAME_PATH_MAX || !copy_to(name_out, NAME_COMPONENT_MAX, slash + 1))
            return nullptr;
        std::memcpy(dir_out, path, dl);
        dir_out[dl] = 0;
    } else if (slash) {
        if (!copy_to(name_out, NAME_COMPONENT_MAX, path + 1))
            return nullptr;
        std::strcpy(dir_out, "/");
    } else {
        if (!copy_to(name_out, NAME_COMPONENT_MAX, path) ||
            !copy_to(dir_out, NAME_PATH_MAX, dxs_drive().cur_dir()))
            return nullptr;
    }
    return name_out;
}

// Makes sure that a name which is illegal in DOS has its link. A legal name needs none and
// succeeds at once. mapname_errno is cleared first so that a value left by an earlier call is not
// taken for this one's.
int ensure_mapname(const char* path)
{
    mapname_errno = 0;
    char dir[NAME_PATH_MAX], name[NAME_COMPONENT_MAX], legal[NAME_COMPONENT_MAX], out[NAME_COMPONENT_MAX];
    if (!split_path(path, dir, name)) {
        mapname_errno = ENAMETOOLONG;
        return -1;
    }
    if (illegal_dosname(name, legal) == 0)
        return 0;
    return mapit95(dir, name, out, 1) ? 0 : -1;
}

// Removes the link that holds a short name, not the file itself. Legal names have no link and
// return 0.
int remove_mapname(const char* path)
{
    char dir[NAME_PATH_MAX], name[NAME_COMPONENT_MAX], legal[NAME_COMPONENT_MAX], out[NAME_COMPONENT_MAX];
    if (!split_path(path, dir, name))
        return -1;
    if (illegal_dosname(name, legal) == 0)
        return 0;
    char mapdir[NAME_PATH_MAX + 16];
    struct stat st;
    if (!join(mapdir, sizeof mapdir, dir, "/", ".mappedfiles/") || stat(mapdir, &st) != 0)
        return -1;
    // create is 0 here, or removing a name without a link would first make one.
    if (!mapit95(dir, name, out, 0))
        return -1;
    char link[NAME_PATH_MAX + 16 + NAME_COMPONENT_MAX];
    if (!join(link, sizeof link, mapdir, "", out))
        return -1;
    return unlink(link);
}
