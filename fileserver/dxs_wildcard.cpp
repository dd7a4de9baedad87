// Wildcard matching by DOS rules: 8.3 names matched base and extension apart,
// long names matched whole, names outside ASCII as 16-bit code points.
#include "fileserver/dxs_names.h"

#include "fileserver/dxs_context.h"
#include "fileserver/dxs_log.h"
#include "fileserver/dxs_nls.h"

#include <cstring>

namespace {

constexpr int max_points = 1025;

// The characters that the long-name form of a host name turns into "_".
bool lfn_replaced(unsigned c)
{
    return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '<' || c == '>' ||
           c == '|' || c == '"';
}

// An empty string counts as true, which lets a pattern end right at the character before it.
template <class C> bool only_of(const C* s, C a, C b)
{
    for (; *s; ++s)
        if (*s != a && *s != b)
            return false;
    return true;
}

// Folds just a to z. That is enough because amatch sends names with 8-bit characters through code
// points instead.
template <class C> struct byte_case {
    bool must;
    bool eq(C a, C b) const
    {
        if (a == b)
            return true;
        if (must)
            return false;
        auto up = [](C c) { return c >= 'a' && c <= 'z' ? C(c - 0x20) : c; };
        return up(a) == up(b);
    }
};

struct point_case {
    bool must;
    bool eq(ucs2 a, ucs2 b) const { return a == b || (!must && ctb_nocase_cmp(a, b)); }
};

// One name against one pattern; the same walk for bytes and code points.
template <class C, class Case> bool walk(const C* n, const C* p, bool lfn, const Case& cs)
{
    bool end_examined = false;
    while (*p) {
        if (!*n) {
            // Past the name's end one pattern character is still examined.
            if (end_examined)
                return false;
            end_examined = true;
        }
        const C pc = *p;
        // A star at the end matches whatever is left, even nothing. Otherwise the rest of the
        // pattern is tried at each remaining position: for "a*b" against "aXbb" it fails at "Xbb"
        // and "bb" and fits at the last "b". With the name used up there is no position left to
        // try, so the match fails.
        if (pc == '*') {
            while (*p == '*')
                ++p;
            if (!*p)
                return true;
            if (!*n)
                return false;
            for (const C* s = n; *s; ++s)
                if (walk(s, p, lfn, cs))
                    return true;
            return false;
        }
        if (pc == '?') {
            if (!*n)
                return only_of(p + 1, C('*'), C('?'));
            ++n, ++p;
            continue;
        }
        if (pc == '.' || pc == ' ') {
            if (*n == pc) {
                ++n, ++p;
                continue;
            }
            // A long-name pattern may end in dots or spaces that the name lacks: "abc." matches
            // "abc".
            if (lfn && only_of(p + 1, C('.'), C(' '))) {
                if (*n)
                    ++n;
                while (*p)
                    ++p;
                continue;
            }
            return false;
        }
        // In long-name mode "_" also stands for a character that the long form replaces, so "a_b"
        // matches "a:b".
        if (pc == '_') {
            if (*n == '_' || (lfn && *n && lfn_replaced(*n))) {
                ++n, ++p;
                continue;
            }
            return false;
        }
        if (!*n || !cs.eq(*n, pc))
            return false;
        ++n, ++p;
    }
    return !*n || (lfn && only_of(n, C('.'), C(' ')));
}

// Case is ignored for WIN4 clients, for long names, and for 8.3 names when FCVT_NOCASE is given
// too. FCVT_8_3 alone keeps it significant.
bool case_must_match(std::uint32_t cvtMode)
{
    if (bridge_ver_flags & WIN4)
        return false;
    return !((cvtMode & (FCVT_8_3 | FCVT_NOCASE)) == (FCVT_8_3 | FCVT_NOCASE) || (cvtMode & FCVT_LFN));
}

} // namespace

int has_wildcard(const char* path, int length)
{
    if (!path || length <= 0)
        return 0;
    const int n = int(strnlen(path, std::size_t(length)));
    int start = 0;
    for (int i = 0; i < n; ++i)
        if (path[i] == '/')
            start = i + 1;
    for (int i = start; i < n; ++i)
        if (path[i] == '?' || path[i] == '*')
            return 1;
    return 0;
}

// Splits at the last dot, so "a.b.c" gives "a.b" and "c"; without a dot the extension is empty.
// Both outputs need NAME_COMPONENT_MAX bytes.
void split_name_ext(const char* name, char* base, char* ext, std::uint32_t cvtMode)
{
    const char* dot = std::strrchr(name, '.');
    std::size_t bl = dot ? std::size_t(dot - name) : std::strlen(name);
    std::size_t el = dot ? std::strlen(dot + 1) : 0;
    if ((cvtMode & FCVT_8_3) && !(bridge_ver_flags & WIN4)) {
        bl = bl < 8 ? bl : 8;
        el = el < 3 ? el : 3;
    }
    bl = bl < NAME_COMPONENT_MAX - 1 ? bl : NAME_COMPONENT_MAX - 1;
    el = el < NAME_COMPONENT_MAX - 1 ? el : NAME_COMPONENT_MAX - 1;
    std::memcpy(base, name, bl);
    base[bl] = 0;
    if (dot)
        std::memcpy(ext, dot + 1, el);
    ext[el] = 0;
}

int amatchCTB(const ucs2* name, const ucs2* pattern, std::uint32_t cvtMode, int case_must)
{
    return walk(name, pattern, (cvtMode & FCVT_LFN) != 0, point_case{case_must != 0}) ? 1 : 0;
}

int amatch(const char* name, const char* pattern, std::uint32_t cvtMode)
{
    const bool must = case_must_match(cvtMode);
    if (select_nls_tables(4) != 0)
        return 0;
    // As code points, "?" takes a whole character and not one byte of it. Both strings must be
    // converted alike, and a failed conversion counts as no match.
    if (ctb_input_table_is_multibyte || has_8bit(name, pattern)) {
        ucs2 n16[max_points], p16[max_points];
        if (names_to_cp(4, name, n16, max_points) < 0 || names_to_cp(4, pattern, p16, max_points) < 0)
            return 0;
        return amatchCTB(n16, p16, cvtMode, must);
    }
    const auto* n = reinterpret_cast<const unsigned char*>(name);
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    return walk(n, p, (cvtMode & FCVT_LFN) != 0, byte_case<unsigned char>{must}) ? 1 : 0;
}

int match_name(const char* name, const char* pattern, std::uint32_t cvtMode)
{
    int r;
    // These patterns are decided before the walk, which would demand a real dot: "*.*" has to
    // match "readme" as well, and "*." means names without any dot.
    if (cvtMode & FCVT_LFN) {
        if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0)
            r = 1;
        else if (std::strcmp(pattern, "*.") == 0)
            r = std::strchr(name, '.') ? 0 : 1;
        else
            r = amatch(name, pattern, cvtMode);
    } else if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        // Splitting "." or ".." at its dot would leave no useful base, so these two entries match
        // just the patterns that ask for everything.
        r = std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "????????.???") == 0;
    } else {
        char nb[NAME_COMPONENT_MAX], ne[NAME_COMPONENT_MAX], pb[NAME_COMPONENT_MAX], pe[NAME_COMPONENT_MAX];
        split_name_ext(name, nb, ne, cvtMode);
        split_name_ext(pattern, pb, pe, cvtMode);
        // Each half must match by itself. "*.*" therefore matches "README", whose empty extension
        // fits "*", while a plain "*" has an empty extension pattern and refuses "a.txt".
        r = amatch(nb, pb, cvtMode) && amatch(ne, pe, cvtMode);
    }
    DXS_LOG(DXS_LOG_NAMES, "%s: filename %s, pattern %s, cvtMode %#x\n", r ? "match" : "no match",
            name, pattern, unsigned(cvtMode));
    return r;
}
