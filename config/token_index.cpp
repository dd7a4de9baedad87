// The token index: class sections, token lines and the look-ups over them;
// reading a token file into a validated record.
#include "token_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using kelvo::adm::header_class;
using kelvo::adm::read_line;

namespace {

constexpr const char* src = "adm_read";

// One record shared by the look-ups. KelvoAdminParseToken fills it with pointers into the line it
// was given and the next parse overwrites it, so a caller must copy whatever it needs beyond the
// next look-up.
token_record found_record;
std::string found_line;   // the line found_record points into

FILE* open_index()
{
    std::string path = kelvo::adm::index_path();
    FILE* f = kelvo::adm::open_regular_stream(path.c_str());
    if (!f) {
        ADM_LOG(src, "Can't open %s, errno = %d\n", path.c_str(), errno);
        adm_errno = ADM_SYSERR;
    }
    return f;
}

struct string_list {
    char** items = nullptr;
    int count = 0;

    // The string is duplicated before the array grows, so a failure of either allocation leaves
    // items and count as they were. The result of realloc goes to a temporary because on failure
    // the old array is still allocated and must stay reachable for release().
    bool add(const char* s)
    {
        char* copy = strdup(s);
        if (!copy)
            return false;
        auto* grown = static_cast<char**>(std::realloc(items, (count + 1) * sizeof(char*)));
        if (!grown) {
            std::free(copy);
            return false;
        }
        items = grown;
        items[count++] = copy;
        return true;
    }

    void release()
    {
        for (int i = 0; i < count; ++i)
            std::free(items[i]);
        std::free(items);
        items = nullptr;
        count = 0;
    }
};

// Walks the token lines that a look-up of `cls` covers, from just after the
// header adm_seek_class found: for a class 0-6 up to the next "$" line, for
// class 7 every later section with a known header. `visit`(record, class)
// returns true to stop.
template <typename Visit>
void walk_tokens(FILE* index, int cls, int first_class, Visit visit)
{
    std::string line;
    int current = first_class;
    while (read_line(index, line)) {
        if (line[0] == '$') {
            if (cls != ADM_CLASS_ANY)
                return;
            current = header_class(line.c_str());
            if (current < 0)
                ADM_LOG(src, "Unknown class %s\n", line.c_str());
            continue;
        }
        // Tokens below an unknown header are skipped until a known header follows. This arises
        // only for ADM_CLASS_ANY, since a look-up of one class ends at the next header.
        if (current < 0)
            continue;
        token_record* rec = KelvoAdminParseToken(line.data());
        if (rec && visit(rec, current, line))
            return;
    }
}

} // namespace

// Leaves the stream just after the matching header, which is where walk_tokens has to start. For
// ADM_CLASS_ANY the first header with a known class matches, and *found_class tells the walk which
// class its first tokens belong to. Lines before the match are consumed, so a second search needs
// a rewound or reopened stream.
int adm_seek_class(FILE* index, int cls, int* found_class)
{
    if (!index)
        return ADM_INTERNAL_ERROR;
    std::string line;
    bool in_sections = false;
    while (read_line(index, line)) {
        if (line[0] != '$')
            continue;
        in_sections = true;
        int c = header_class(line.c_str());
        if (cls == ADM_CLASS_ANY) {
            if (c >= 0) {
                if (found_class)
                    *found_class = c;
                return 0;
            }
            ADM_LOG(src, "First class invalid %s\n", line.c_str());
        } else if (c == cls) {
            if (found_class)
                *found_class = c;
            return 0;
        }
    }
    if (in_sections || cls != ADM_CLASS_ANY)
        ADM_LOG(src, "Can't find class %d\n", cls);
    return ADM_CLASS_NOT_FOUND;
}

// Cuts the line in place by writing terminators over colons, so the record is valid only while the
// line's buffer is. A run of colons counts as one separator: "::dsp:dsp.tok::Sound card" gives
// token "dsp", file "dsp.tok" and description "Sound card". The description is the whole
// remainder, so it may itself contain colons. A line with fewer than three non-empty fields gives
// null and leaves the shared record untouched.
token_record* KelvoAdminParseToken(char* line)
{
    if (!line)
        return nullptr;
    char* p = line;
    char* fields[2];
    for (char*& field : fields) {
        while (*p == ':')
            ++p;
        if (!*p)
            return nullptr;
        field = p;
        char* colon = std::strchr(p, ':');
        if (!colon)
            return nullptr;
        *colon = '\0';
        p = colon + 1;
    }
    while (*p == ':')
        ++p;
    if (!*p)
        return nullptr;
    found_record.token = fields[0];
    found_record.file = fields[1];
    found_record.description = p;
    found_record.dev_class = -1;
    return &found_record;
}

// On success the caller owns both arrays and their strings, and names[i] goes with
// descriptions[i]. The outputs are cleared first, so after a later failure they read as null and
// 0; a section without tokens also gives null arrays and count 0, but with return value 0.
int KelvoAdminGetTokens(int cls, char*** names, char*** descriptions, int* count)
{
    if (!names || !descriptions || !count)
        return ADM_INTERNAL_ERROR;
    *names = nullptr;
    *descriptions = nullptr;
    *count = 0;
    FILE* index = open_index();
    if (!index)
        return ADM_SYSERR;
    int first = -1;
    int rc = adm_seek_class(index, cls, &first);
    if (rc != 0) {
        std::fclose(index);
        return rc;
    }
    string_list n, d;
    bool ok = true;
    walk_tokens(index, cls, first, [&](token_record* rec, int, std::string&) {
        // Returning true on failure ends the walk. If only the second add fails, the names list is
        // one longer than the descriptions, which is harmless because both lists are then released
        // by their own counts.
        ok = n.add(rec->token) && d.add(rec->description) && n.count == d.count;
        return !ok;
    });
    std::fclose(index);
    if (!ok) {
        ADM_LOG("adm_mem", "Out of memory\n");
        n.release();
        d.release();
        return ADM_MEMORY;
    }
    *names = n.items;
    *descriptions = d.items;
    *count = n.count;
    return 0;
}

// The first line whose token matches exactly, case included, wins. The result is the shared
// record, not a copy, and must not be freed.
token_record* KelvoAdminFindToken(int cls, const char* token)
{
    if (!token)
        return nullptr;
    FILE* index = open_index();
    if (!index)
        return nullptr;
    int first = -1;
    if (adm_seek_class(index, cls, &first) != 0) {
        std::fclose(index);
        return nullptr;
    }
    bool found = false;
    int found_class = -1;
    walk_tokens(index, cls, first, [&](token_record* rec, int current, std::string& line) {
        if (std::strcmp(rec->token, token) != 0)
            return false;
        found = true;
        found_class = current;
        // Keep the line: the record points into it.
        std::size_t tok = rec->token - line.data();
        std::size_t file = rec->file - line.data();
        std::size_t desc = rec->description - line.data();
        // The line being walked is destroyed when walk_tokens returns, so the pointers are turned
        // into offsets and rebuilt on the copy. Assigning the string copies its full length,
        // including the terminators the parser wrote in the middle.
        found_line = line;
        found_record.token = found_line.data() + tok;
        found_record.file = found_line.data() + file;
        found_record.description = found_line.data() + desc;
        return true;
    });
    std::fclose(index);
    if (!found)
        return nullptr;
    found_record.dev_class = found_class;
    return &found_record;
}

char* KelvoAdminGetTokenDesc(int cls, const char* token)
{
    token_record* rec = KelvoAdminFindToken(cls, token);
    if (!rec) {
        adm_errno = ADM_TOKEN_NOT_FOUND;
        return nullptr;
    }
    char* copy = strdup(rec->description);
    if (!copy)
        adm_errno = ADM_MEMORY;
    return copy;
}

dev_info* KelvoAdminGetTokenInfo(int cls, const char* token)
{
    // Cleared first so that an ADM_SYSERR left from an earlier call is not taken for a failure to
    // open the index in this one.
    adm_errno = 0;
    token_record* rec = KelvoAdminFindToken(cls, token);
    if (!rec) {
        if (adm_errno != ADM_SYSERR)
            adm_errno = ADM_TOKEN_NOT_FOUND;
        return nullptr;
    }
    int found_class = rec->dev_class;
    dev_info* info = KelvoAdminReadTokenFile(kelvo::adm::admin_path(rec->file).c_str());
    if (info)
        info->dev_class = found_class;
    return info;
}

// Returns a new record the caller must release with KelvoAdminFreeDevInfo, or null with adm_errno
// set. The first bad line discards the whole record, so no partly filled one gets out.
dev_info* KelvoAdminReadTokenFile(const char* path)
{
    FILE* f = path ? kelvo::adm::open_regular_stream(path) : nullptr;
    if (!f) {
        ADM_LOG(src, "Open %s failed, errno = %d\n", path ? path : "(null)", errno);
        adm_errno = ADM_SYSERR;
        return nullptr;
    }
    dev_info* info = KelvoAdminNewDevInfo();
    if (!info) {
        std::fclose(f);
        return nullptr;
    }
    std::string line;
    while (read_line(f, line)) {
        int rc = KelvoAdminParseLine(info, line.data());
        if (rc != 0) {
            KelvoAdminFreeDevInfo(info);
            adm_errno = rc;
            std::fclose(f);
            return nullptr;
        }
    }
    std::fclose(f);
    // Ordering waits until the whole file is read, because a virtual list and its physical twin
    // come from separate lines in either order. It runs before validation, so KelvoAdminValidate
    // sees the sorted lists.
    int rc = adm_order_ranges(info);
    if (rc == 0)
        rc = KelvoAdminValidate(info);
    if (rc != 0) {
        KelvoAdminFreeDevInfo(info);
        adm_errno = rc;
        return nullptr;
    }
    return info;
}
