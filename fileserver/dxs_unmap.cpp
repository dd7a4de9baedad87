// DOS names to host names: the walk component by component, the lookup of
// one component in its host directory, and the one-entry cache of the last
// path.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool cache_enabled = true;
bool cache_stale = true;
// The key is the last walked path below the drive root as it was asked for, the value its host
// spelling. Both are compared component by component, and neither holds the root.
char cache_key[NAME_PATH_MAX];
char cache_value[NAME_PATH_MAX];
bool full_path = false;

bool lfn_replaced(unsigned char c)
{
    return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
           c == '|' || c == '"';
}

// False means the joined text did not fit and dst holds a cut string, which callers must not use.
bool join(char* dst, std::size_t size, const char* a, const char* sep, const char* b)
{
    const int n = std::snprintf(dst, size, "%s%s%s", a, sep, b);
    return n >= 0 && std::size_t(n) < size;
}

// The first character of a name as a lower-case code point, or -1.
long first_point(const char* name)
{
    char one[8];
    std::size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (c < 0x80)  // a character of its own in every host code set
        return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    // A character is at most 3 bytes in the host code sets served here.
    ucs2 cp[8];
    // Tries prefixes of one, two and three bytes until one converts to exactly one code point, so
    // a multibyte first character is compared whole.
    for (; n <= 3 && name[n - 1]; ++n) {
        std::memcpy(one, name, n);
        one[n] = 0;
        if (names_to_cp(4, one, cp, 8) == 1)
            return ctb_tolower(cp[0]);
    }
    return -1;
}

// A host name whose short form begins with "_" in place of its first
// character: a leading dot, or a character that covering replaces.
bool covers_to_underscore(const char* name)
{
    const unsigned char c = static_cast<unsigned char>(name[0]);
    return c == '.' || (c < 128 && dos_char_class[c] >= 1 && dos_char_class[c] <= 3);
}

// A cheap filter ahead of the costly name mapping in find_unixname. It has to let through names
// whose DOS form starts with another character than the host name does, hence the cases for "_"
// and for characters that the long form replaces.
bool first_char_passes(const char* entry, const char* component)
{
    if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0 || component[0] == '*' ||
        lfn_replaced(static_cast<unsigned char>(entry[0])))
        return true;
    if (component[0] == '_' && covers_to_underscore(entry))
        return true;
    const long a = first_point(entry), b = first_point(component);
    return a >= 0 && a == b;
}

// Candidates come either from the automount keys or from an open directory; dir stays null in the
// automount case.
struct candidate_source {
    automount_keylist keys;
    automount_key* next_key = nullptr;
    DIR* dir = nullptr;
    bool automount = false;
};

// Resolves "." and ".." of an absolute path lexically; ".." never goes
// above its first `floor` bytes (the drive root).
void lexical_walk(char* text, std::size_t floor)
{
    char below[NAME_PATH_MAX];
    // Just the part after the floor is normalized, so a leading ".." there cannot eat into the
    // drive root.
    std::snprintf(below, sizeof below, "%s", normalize_path(text + floor, nullptr));
    if (floor == 0)
        std::strcpy(text, below);
    else if (std::strcmp(below, "/") != 0)
        std::strcpy(text + floor, below);
    else
        text[floor] = 0;
}

} // namespace

void disable_namecache()
{
    DXS_LOG(DXS_LOG_TRACE, "Name caching is disabled.\n");
    cache_enabled = false;
}

// Cached components are reused without a look at the host directory, so a changed name there can
// go unnoticed until this call. The next walk then ignores the cache and, when it succeeds, fills
// it again.
void invalidate_namecache() { cache_stale = true; }
bool namecache_enabled() { return cache_enabled; }

// Cuts the caller's string in place by overwriting the delimiter after the token. Runs of
// delimiters are skipped, so no empty token is returned; at the end the result is nullptr.
char* next_token(char** cursor, const char* delimiters)
{
    char* p = *cursor + std::strspn(*cursor, delimiters);
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* end = p + std::strcspn(p, delimiters);
    if (*end)
        *end++ = 0;
    *cursor = end;
    return p;
}

// Looks for the host name of one DOS component in three steps, cheapest first: the link kept under
// .mappedfiles, a file of exactly that name, then a scan of all candidates. `out` receives the
// name for FMAP_FOUND and is empty otherwise; `max` is its size including the terminator.
int find_unixname(std::uint32_t cvtMode, const char* dir, const char* component, int has_unique,
                  int max, char* out)
{
    out[0] = 0;
    char path[2 * NAME_PATH_MAX];
    if (map_style == 3 && has_unique) {
        char upper[NAME_PATH_MAX], text[NAME_COMPONENT_MAX];
        if (select_nls_tables(4) == 0) {
            ctb_set_options(CTB_MODE_NO_MULTI | CTB_MODE_UPPER | CTB_MODE_STRICT, 0, dxs_country());
            if (ctb_translate_string(reinterpret_cast<unsigned char*>(upper), int(sizeof upper),
                                     reinterpret_cast<const unsigned char*>(component)) == 0 &&
                join(path, sizeof path, dir, "/.mappedfiles/", upper)) {
                const ssize_t n = readlink(path, text, sizeof text);
                // readlink does not terminate the text, and a result that fills the buffer may be
                // cut, so a length without room for the terminator is refused.
                if (n > 0 && n < NAME_COMPONENT_MAX && n < max) {
                    text[n] = 0;
                    if (link_text_is_name(text)) {
                        std::strcpy(out, text);
                        return FMAP_FOUND;
                    }
                }
            }
        }
    }
    // An exact name settles the search without a scan. With FCVT_NO_DUPS this shortcut is skipped,
    // since a second matching name would go unseen.
    struct stat st;
    if (!(cvtMode & FCVT_NO_DUPS) && join(path, sizeof path, dir, "/", component) &&
        stat(path, &st) == 0 && std::strlen(component) < std::size_t(max)) {
        std::strcpy(out, component);
        return FMAP_FOUND;
    }
    // In a long name "_" may stand for a character that DOS cannot show, so such components get a
    // further comparison in the long-name mode.
    const bool underscore = (bridge_ver_flags & WIN4) && (cvtMode & FCVT_LFN) && std::strchr(component, '_');

    candidate_source src;
    if (automount_list(dir, &src.keys, 0) > 0) {
        src.automount = true;
        src.next_key = src.keys.keys;
    } else {
        src.dir = opendir(dir);
        if (!src.dir) {
            DXS_LOG(DXS_LOG_NAMES, "No match found\n");
            return FMAP_NOT_FOUND;
        }
    }
    int matches = 0;
    char entry[NAME_COMPONENT_MAX];
    for (;;) {
        std::uint32_t number;
        if (src.automount) {
            if (!src.next_key)
                break;
            const automount_key* k = src.next_key;
            src.next_key = k->next;
            if (k->key_len >= NAME_COMPONENT_MAX)
                continue;
            std::strcpy(entry, k->key);
            // A key has no inode to derive the number from, so a hash of its name takes that
            // place.
            number = name_hash(entry);
        } else {
            const dirent* e = readdir(src.dir);
            if (!e)
                break;
            // Compares the first 12 characters, so every entry that begins with .mappedfiles is
            // kept out of the candidates, as are names too long for the entry buffer.
            if (std::strncmp(e->d_name, ".mappedfiles", 12) == 0 || std::strlen(e->d_name) >= sizeof entry)
                continue;
            std::strcpy(entry, e->d_name);
            if (!first_char_passes(entry, component))
                continue;
            number = unique_number(entry, e->d_ino);
        }
        bool match = false;
        if (((bridge_ver_flags & WIN4) || has_unique) && match_name(entry, component, 0))
            match = true;
        else if (underscore && match_name(entry, component, cvtMode))
            match = true;
        else {
            // The 8.3 comparison ignores case. Without a unique part the entry is compared as it
            // is, and outside WIN4 match_name cuts both sides to 8 and 3 characters: LONGFILE.TEX
            // finds longfilename.text.
            char mapped[NAME_COMPONENT_MAX];
            std::strcpy(mapped, entry);
            if (has_unique)
                mapdirent(FCVT_8_3, dir, mapped, number);
            match = match_name(mapped, component, FCVT_8_3 | FCVT_NOCASE);
        }
        if (!match)
            continue;
        if (matches == 0) {
            // A name that does not fit the caller's buffer is passed over and does not count as a
            // match, so a later, shorter one can still be found.
            if (std::strlen(entry) >= std::size_t(max))
                continue;
            std::strcpy(out, entry);
        }
        // Without FCVT_NO_DUPS the first match in directory order wins. With it the scan goes on
        // until a second match proves the name ambiguous or the candidates run out.
        if (++matches == 2 || !(cvtMode & FCVT_NO_DUPS))
            break;
    }
    if (src.dir)
        closedir(src.dir);
    free_automount_list(&src.keys);
    if (matches == 0) {
        DXS_LOG(DXS_LOG_NAMES, "No match found\n");
        out[0] = 0;
        return FMAP_NOT_FOUND;
    }
    if (matches > 1) {
        DXS_LOG(DXS_LOG_NAMES, "Duplicate name found\n");
        out[0] = 0;
        return FMAP_DUPLICATE;
    }
    return FMAP_FOUND;
}

// Turns a DOS path into a host path in place: makes it absolute, resolves the dots, then replaces
// each component by its host name. Returns 1 on success; on 0 `path` is unchanged. The buffer must
// hold NAME_PATH_MAX bytes, because the result can be longer than the input.
int unmapfilename(std::uint32_t cvtMode, const char* curdir, char* path)
{
    const char* root = dxs_drive().current_drive_root();
    const bool root_is_slash = std::strcmp(root, "/") == 0;
    char text[NAME_PATH_MAX];
    if (path[0] == '/') {
        // The root "/" is left out here, as putting it in front would give a doubled slash.
        if (full_path && !root_is_slash) {
            if (!join(text, sizeof text, root, "", path))
                return 0;
            DXS_LOG(DXS_LOG_NAMES, "Use full path name %s\n", text);
        } else if (!join(text, sizeof text, path, "", "")) {
            return 0;
        }
    } else if (!join(text, sizeof text, curdir && *curdir ? curdir : "", "/", path)) {
        return 0;
    }
    // A DOS path never leaves its drive: ".." stops at the drive root.
    std::size_t floor = 0;
    const std::size_t rl = std::strlen(root);
    // The character after the prefix must end a component. With the root /srv/c, the path
    // /srv/cd/x would otherwise pass as lying on the drive.
    if (!root_is_slash && std::strncmp(text, root, rl) == 0 && (text[rl] == '/' || text[rl] == 0))
        floor = rl;
    lexical_walk(text, floor);

    std::uint32_t unique_value = 0;
    // With map_case_flag set, no WIN4 client and no unique part anywhere, the text already is the
    // host name and no directory needs to be read.
    if (map_case_flag && !(bridge_ver_flags & WIN4) && !parse_unique(text, &unique_value)) {
        std::strcpy(path, text);
        return 1;
    }
    if (std::strcmp(text, "/") == 0) {
        std::strcpy(path, text);
        return 1;
    }

    // The walk below the root: the result starts with the root.
    char below[NAME_PATH_MAX];
    std::strcpy(below, text + floor);
    char result[NAME_PATH_MAX];
    // The drive root is a host path already and is copied without any lookup.
    std::memcpy(result, text, floor);
    result[floor] = 0;
    std::size_t len = floor;

    // The new path is walked in step with the cached one. With /DOCS/A.TXT cached as /docs/a.txt,
    // a request for /DOCS/B.TXT takes docs from the cache and looks up just B.TXT.
    bool in_step = cache_enabled && !cache_stale && cache_key[0];
    char key_copy[NAME_PATH_MAX], value_copy[NAME_PATH_MAX];
    std::strcpy(key_copy, cache_key);
    std::strcpy(value_copy, cache_value);
    char* key_cursor = key_copy;
    char* value_cursor = value_copy;
    bool fell_out = !in_step;

    char walk[NAME_PATH_MAX];
    std::strcpy(walk, below);
    char* cursor = walk;
    while (char* comp = next_component(&cursor)) {
        const char* piece = nullptr;
        char name[NAME_COMPONENT_MAX];
        if (in_step) {
            char* k = next_component(&key_cursor);
            char* v = next_component(&value_cursor);
            if (k && v && std::strcmp(k, comp) == 0)
                piece = v;
            else
                in_step = false, fell_out = true;
        }
        if (!piece) {
            std::uint32_t value = 0;
            const int has_unique = parse_unique(comp, &value);
            const bool counts_unique = has_unique || (bridge_ver_flags & WIN4);
            if (map_case_flag && !counts_unique) {
                piece = comp;
            } else {
                // An empty result means the walk is still at the host root, which has to be named
                // "/" for the lookup.
                const char* here = len ? result : "/";
                const int r = find_unixname(cvtMode, here, comp, has_unique, NAME_COMPONENT_MAX, name);
                if (r == FMAP_FOUND) {
                    piece = name;
                } else if (r == FMAP_NOT_FOUND) {
                    // A missing name fails the walk just when the caller needs an existing file.
                    // Otherwise it is kept as typed, which lets a path to a new file through.
                    if (cvtMode & FCVT_NEED_FOUND)
                        return 0;
                    piece = comp;
                } else if (r == FMAP_DUPLICATE) {
                    if (cvtMode & FCVT_NO_DUPS)
                        return 0;
                    piece = comp;
                } else {
                    DXS_LOG(DXS_LOG_NAMES, "Internal error, unknown FMAP (%d)\n", r);
                    return 0;
                }
            }
        }
        const std::size_t pl = std::strlen(piece);
        // The 2 leaves room for the slash and the terminator.
        if (len + pl + 2 > sizeof result)
            return 0;
        result[len++] = '/';
        std::memcpy(result + len, piece, pl);
        len += pl;
        result[len] = 0;
    }
    if (len == 0)
        std::strcpy(result, "/");
    // A path answered wholly from the cache is not stored again. A request for /DOCS therefore
    // leaves the longer /DOCS/A.TXT entry in place.
    if (cache_enabled && fell_out) {
        std::strcpy(cache_key, below);
        std::strcpy(cache_value, result + floor);
        cache_stale = false;
    }
    DXS_LOG(DXS_LOG_NAMES, "Unmapped name: %s\n", result);
    std::strcpy(path, result);
    return 1;
}

// The flag is a global that holds for this one call. It makes an absolute path count from the
// drive root, which unmapfilename then puts in front.
int unmapfilename_full(std::uint32_t cvtMode, const char* curdir, char* path)
{
    full_path = true;
    const int r = unmapfilename(cvtMode, curdir, path);
    full_path = false;
    return r;
}

// Also undoes disable_namecache, which otherwise lasts for the life of the process.
void names_reset_unmap_for_tests()
{
    cache_enabled = true;
    cache_stale = true;
    cache_key[0] = cache_value[0] = 0;
    full_path = false;
}
