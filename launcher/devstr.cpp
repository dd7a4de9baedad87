// Device strings: the items of the attach string and of the configuration
// checked and saved into the three device lists.
#include "launcher/devstr.h"

#include "launcher/options.h"
#include "launcher/screen.h"

#include "bridge/trace.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns the words of an attach string into entries of three text lists: drives, mice and other
// devices. do_devstr resolves the string, passes the lists to do_config, then cuts off one word at
// a time; handle_item separates the flags, sorts each side by its first characters and expands
// tokens, and saveit checks the finished pair and appends it. Most bad input ends the process with
// status 10, so a helper that returns has usually accepted the item or skipped it. The A/B swap
// flag and the reboot marks outlive a call.
int swap_ab_flop = 0;

namespace {

// Kept as three states so that stat runs once, however many partition items follow.
int reboot_marker = -1;      // -1 not yet tested, else whether it exists
bool reboot_shown = false;

bool is_drive_text(const char* s) { return s[0] && s[1] == ':' && !s[2]; }

enum class side_kind { drive, direct, path, token };

// Looks only at the leading characters. A drive must be exactly two characters, so "c:" is a drive
// but "c:x" falls through to token.
side_kind kind_of(const char* s, bool drive_allowed)
{
    if (drive_allowed && is_drive_text(s))
        return side_kind::drive;
    if (s[0] == '.')
        return side_kind::direct;
    if (s[0] == '/')
        return side_kind::path;
    return side_kind::token;
}

// A character or block device node.
bool device_passes(const char* path)
{
    struct stat st;
    // Of the file types stat reports, only character (0x2000) and block (0x6000) devices have this
    // bit; directories (0x4000) and regular files (0x8000) do not.
    return stat(path, &st) == 0 && (st.st_mode & 0x2000) != 0;
}

[[noreturn]] void fatal(const char* id) { printmsg(id, MSG_FATAL, stderr); std::exit(10); }
[[noreturn]] void fatal_s(const char* id, const char* a)
{
    printmsg(id, MSG_FATAL, stderr, "%s", a);
    std::exit(10);
}
[[noreturn]] void fatal_ss(const char* id, const char* a, const char* b)
{
    printmsg(id, MSG_FATAL, stderr, "%s%s", a, b);
    std::exit(10);
}

// The flag set of one item: "," then every flag text followed by a comma.
// A flag text of more than 126 characters, or a set of more than 255, is
// refused whole: a cut set could lose the failure action.
struct item_flags {
    // Starts and ends with a comma at all times, so a search for ",m," finds the whole flag m and
    // not a longer flag containing it. Adding "m" to the initial "," gives ",m,".
    char text[256] = ",";
    bool mouse = false;
    void add(const char* f)
    {
        if (!f || !*f)
            return;
        std::size_t len = std::strlen(text);
        std::size_t n = std::strlen(f);
        // The extra 1 is the closing comma; the comparison with 255 leaves a byte for the
        // terminating zero.
        if (n > 126 || len + n + 1 > sizeof text - 1)
            fatal("AOPT_TOOMANY");
        std::memcpy(text + len, f, n);
        text[len + n] = ',';
        text[len + n + 1] = '\0';
        if (std::strstr(text, ",m,"))
            mouse = true;
    }
};

// Appends text to a list, or marks the list when it does not fit whole.
void list_append(dev_list& list, const std::string& text)
{
    // room counts the terminating zero too. Once a list has overflowed, later items are refused
    // even if they would fit, and do_devstr reports the overflow at the end.
    if (list.overflow || text.size() + 1 > list.room) {
        list.overflow = true;
        return;
    }
    std::memcpy(list.end, text.c_str(), text.size() + 1);
    // Stops on the terminating zero, so the next item overwrites it and the list stays one string.
    list.end += text.size();
    list.room -= text.size();
}

// Returns only when bad tokens are to be ignored; callers must then drop the item and return.
void skip_or_not_found(const char* name)
{
    if (!ignore_bad_tokens)
        fatal_s("TOKEN_NF", name);
}

bool is_root() { return getuid() == 0; }

// Field characters of a direct device item: 0 ports, 1 irqs, 2 mem, 3 dmas.
bool field_allows(int field, char c)
{
    if (std::isdigit(static_cast<unsigned char>(c)) || c == ',')
        return true;
    // Ports and memory are hexadecimal and may be ranges; irqs and dmas are decimal lists, so they
    // get neither letters nor a dash.
    if (field == 0 || field == 2)
        return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
    return false;
}

bool parse_hex(const std::string& s, std::int32_t* out)
{
    // Eight hex digits just fill 32 bits. Values from 80000000 up come out negative, which is why
    // check_memory casts back to unsigned.
    if (s.empty() || s.size() > 8)
        return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    *out = static_cast<std::int32_t>(std::strtoul(s.c_str(), nullptr, 16));
    return true;
}

// Reads comma-separated ranges with inclusive ends: "1f0-1f7,3f6" gives {1f0,1f7} and {3f6,3f6}.
// An empty field is accepted and leaves out as parse_direct filled it; on failure out may be
// partly written.
bool parse_ranges(const std::string& field, adm_range* out, int max)
{
    if (field.empty())
        return true;
    int n = 0;
    std::size_t pos = 0;
    // The test is <= so that a trailing comma yields one more, empty, piece, which parse_hex
    // refuses.
    while (pos <= field.size()) {
        std::size_t comma = field.find(',', pos);
        std::string r = field.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (n >= max)
            return false;
        std::size_t dash = r.find('-');
        if (dash != std::string::npos && r.find('-', dash + 1) != std::string::npos)
            return false;
        std::int32_t lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!parse_hex(r, &lo))
                return false;
            hi = lo;
        } else if (!parse_hex(r.substr(0, dash), &lo) || !parse_hex(r.substr(dash + 1), &hi)) {
            return false;
        }
        out[n++] = adm_range{lo, hi};
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

bool parse_numbers(const std::string& field, std::int32_t* out)
{
    if (field.empty())
        return true;
    int n = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t comma = field.find(',', pos);
        std::string v = field.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // One slot stays free, so the list always ends in an unset entry. Nine decimal digits are
        // at most 999999999, which fits a signed 32-bit number.
        if (n >= DIRECT_LIST - 1 || v.empty() || v.size() > 9)
            return false;
        out[n++] = static_cast<std::int32_t>(std::strtol(v.c_str(), nullptr, 10));
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

void parse_one_direct(const char* side, adm_range* ports, std::int32_t* irqs, adm_range* mem, std::int32_t* dmas,
                      int ranges, const char* name)
{
    // The leading dot lifts field from -1 to 0 before any character is stored; without this check,
    // fields could be indexed with -1.
    if (side[0] != '.')
        fatal_ss("INVALID_DEV", name, side);
    std::string fields[4];
    int field = -1;
    for (const char* p = side; *p; ++p) {
        if (*p == '.') {
            if (++field > 3)
                fatal_ss("INVALID_DEV", name, side);
            continue;
        }
        if (!field_allows(field, *p))
            fatal_ss("INVALID_DEV", name, side);
        fields[field] += *p;
    }
    // Exactly four dots are required, even for empty fields: ".1f0-1f7.14.." means ports 1f0-1f7,
    // irq 14, no memory and no dma.
    if (field != 3)
        fatal_ss("INVALID_DEV", name, side);
    if (!parse_ranges(fields[0], ports, ranges) || !parse_numbers(fields[1], irqs) ||
        !parse_ranges(fields[2], mem, ranges) || !parse_numbers(fields[3], dmas))
        fatal_ss("INVALID_DEV", name, side);
}

constexpr std::int32_t unset = -1;

void check_memory(const adm_range* mem, bool virt, const char* name)
{
    // Ranges are filled from the front, so the first unset start ends the list.
    for (int i = 0; i < DIRECT_RANGES && mem[i].start != unset; ++i) {
        std::uint32_t lo = static_cast<std::uint32_t>(mem[i].start);
        std::uint32_t hi = static_cast<std::uint32_t>(mem[i].end);
        // Both ends must cover whole 4 KB pages, the end being inclusive: c8000-cbfff passes,
        // c8000-cc000 does not.
        bool bad = (lo & 0xfff) != 0 || (hi & 0xfff) != 0xfff || hi < lo;
        // Virtual memory must end below F0000. As the end must finish in fff, effff is the highest
        // one accepted.
        if (virt && (lo >= 0xF0000 || hi > 0xF0000))
            bad = true;
        if (!bad)
            continue;
        // A name beginning with a dot is a range typed directly, so the message carries only the
        // addresses; otherwise it names the token too.
        if (name[0] == '.')
            printmsg("INVALID_MEMMAP", MSG_FATAL, stderr, "%x%x", lo, hi);
        else
            printmsg("INVALID_TMM", MSG_FATAL, stderr, "%s%x%x", name, lo, hi);
        std::exit(10);
    }
}

// Whether the lengths of the set virtual ranges match their set twins.
bool lengths_match(const adm_range* v, const adm_range* p)
{
    for (int i = 0; i < DIRECT_RANGES && v[i].start != unset; ++i)
        if (p[i].start != unset &&
            static_cast<std::int64_t>(v[i].end) - v[i].start != static_cast<std::int64_t>(p[i].end) - p[i].start)
            return false;
    return true;
}

// Does not return. If the side is still the text that was given, the attach item is blamed; if it
// differs, it came from a token, and the token is named with its expansion.
void bad_side(const char* side, const char* name, const char* first, const char* second)
{
    if (std::strcmp(side, name) == 0)
        fatal_ss("AOPT_BAD", first, second);
    fatal_ss("TOKEN_BAD", name, side);
}

bool reboot_marker_present()
{
    if (reboot_marker < 0) {
        struct stat st;
        reboot_marker = stat(kelvo::paths().vtoc_reboot, &st) == 0 ? 1 : 0;
    }
    return reboot_marker == 1;
}

// Handles one item of the attach string.
void handle_item(char* item1, char* item2, dev_list& k, dev_list& s, dev_list& m)
{
    // split_dev_item points both items at the same text when a word has no second side, so this
    // compares pointers, not contents. The flags are then cut off just once.
    const bool alone = item2 == item1;
    // The flags must go before kind_of runs: "a:,x" is not two characters long and would be taken
    // for a token.
    char* f1 = split_dev_flags(item1);
    char* f2 = alone ? nullptr : split_dev_flags(item2);
    item_flags fl;
    fl.add(f1);
    fl.add(f2);
    // The texts as given, without flags, kept for messages and the TOKEN1 entry while item1 and
    // item2 may be replaced by expansions.
    char* first = item1;
    char* second = item2;

    side_kind k1 = kind_of(item1, true);
    // A drive may stand on the second side only behind another drive, as in "a:=b:"; elsewhere
    // such text is treated as a token.
    side_kind k2 = kind_of(item2, k1 == side_kind::drive);
    // Refuses a path on the virtual side, direct items from anyone but root, and the mixes
    // direct=path and drive=direct. The branches below rely on these being gone.
    if (k1 == side_kind::path || ((k1 == side_kind::direct || k2 == side_kind::direct) && !is_root()) ||
        (k1 == side_kind::direct && k2 == side_kind::path) || (k1 == side_kind::drive && k2 == side_kind::direct))
        fatal_ss("AOPT_BAD", first, second);

    char e1[DEV_TEXT_SIZE], e2[DEV_TEXT_SIZE];
    char* x1 = nullptr;
    char* x2 = nullptr;

    if (k1 == side_kind::drive) {
        if (k2 == side_kind::token) {
            // Expansion must yield type f here; the branches below ask for d, v or r in the same
            // way, and another type counts as not found.
            if (expand_admin_token(item2, 'f', e2, &x2) != 'f')
                return skip_or_not_found(item2);
            fl.add(x2);
            item2 = e2;
        }
        return saveit(item1, item2, fl.text, s, first, second);
    }
    if (k1 == side_kind::direct) {
        if (k2 == side_kind::token) {
            if (expand_admin_token(item2, 'd', e2, &x2) != 'd')
                return skip_or_not_found(item2);
            fl.add(x2);
            return saveit(item1, e2, fl.text, fl.mouse ? m : k, first, second);
        }
        return saveit(item1, item2, fl.text, k, first, second);
    }
    if (k2 == side_kind::direct) {
        if (expand_admin_token(item1, 'd', e1, &x1) != 'd')
            return skip_or_not_found(item1);
        fl.add(x1);
        return saveit(e1, item2, fl.text, fl.mouse ? m : k, first, second);
    }
    if (k2 == side_kind::path) {
        if (expand_admin_token(item1, 'v', e1, &x1) != 'v')
            return skip_or_not_found(item1);
        fl.add(x1);
        // A mouse's host path need not be a device node, but the virtual side must be one in
        // either case.
        if (!fl.mouse && !device_passes(item2))
            fatal_s("DEV_NA", item2);
        if (!device_passes(e1))
            fatal_ss("NOT_DEV", e1, item2);
        return saveit(e1, item2, fl.text, fl.mouse ? m : k, first, second);
    }

    // Two tokens, or one standing on both sides.
    if (expand_admin_token(item1, 'd', e1, &x1) == 'd' &&
        (alone || expand_admin_token(item2, 'd', e2, &x2) == 'd')) {
        fl.add(x1);
        if (!alone)
            fl.add(x2);
        return saveit(e1, alone ? e1 : e2, fl.text, k, first, second);
    }
    bool real_failed = false;
    // Works on a copy of the flags, because the virtual token may itself bring the mouse flag,
    // which decides both the device check and the list.
    if (expand_admin_token(item1, 'v', e1, &x1) == 'v' && expand_admin_token(item2, 'r', e2, &x2) == 'r') {
        item_flags with = fl;
        with.add(x1);
        if (with.mouse || device_passes(e2)) {
            if (!device_passes(e1))
                fatal_ss("NOT_DEV", e1, item1);
            return saveit(e1, e2, with.text, with.mouse ? m : k, first, second);
        }
        real_failed = true;
    }
    // Both tokens were found but the host device is not usable, which deserves a different message
    // from a missing pair.
    if (real_failed)
        fatal_ss("NOT_DEV", item2, e2);
    // An unmatched pair is fatal even when bad tokens are ignored; only a single name, or the same
    // name on both sides, may be skipped.
    if (std::strcmp(first, second) != 0)
        fatal_ss("TOKENPAIR_NF", first, second);
    skip_or_not_found(item1);
}

} // namespace

// Only a sign at the start of a word counts, so "a-b" is left alone. A plus becomes a blank and
// keeps its word; a word with a minus goes to blank_word.
void strip_token_signs(char* attach)
{
    char* p = attach;
    while (*p) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        if (*p == '+') {
            *p = ' ';
        } else if (*p == '-') {
            blank_word(p);
        }
        while (*p && *p != ' ')
            ++p;
    }
}

// Cuts the text in place: "c:=/x y" gives item1 "c:", item2 "/x" and next at "y". With no "=", or
// nothing behind it, item2 is item1.
void split_dev_item(char* text, char** item1, char** item2, char** next)
{
    while (*text == ' ')
        ++text;
    *item1 = text;
    char* end = text;
    while (*end && *end != ' ')
        ++end;
    char* after = end;
    if (*after)
        *after++ = '\0';
    // Searched after the word has been cut off, so an "=" in a later word is not found. Only the
    // first one splits; others stay in item2.
    char* eq = std::strchr(text, '=');
    if (eq) {
        *eq = '\0';
        *item2 = eq[1] ? eq + 1 : text;
    } else {
        *item2 = text;
    }
    while (*after == ' ')
        ++after;
    *next = after;
}

// Cuts the side at the first comma that starts the flags and returns the text behind it, or the
// empty end of the string, never null. In ".3f8-3ff.4..1,3,m" the comma between 1 and 3 belongs to
// the DMA list, so the result is "m".
char* split_dev_flags(char* side)
{
    char* p = side;
    while (*p) {
        if (*p == '.') {
            int dots = 0;
            while (*p && dots < 4) {
                if (*p == '.')
                    ++dots;
                ++p;
            }
            // Past the fourth dot the DMA list goes on while a comma is
            // followed by a digit; no flag begins with one.
            if (dots == 4)
                while (std::isdigit(static_cast<unsigned char>(*p)) ||
                       (*p == ',' && std::isdigit(static_cast<unsigned char>(p[1]))))
                    ++p;
            continue;
        }
        // Commas inside braces do not start flags; an unclosed brace takes in the rest of the
        // text.
        if (*p == '{') {
            char* close = std::strchr(p, '}');
            p = close ? close + 1 : p + std::strlen(p);
            continue;
        }
        if (*p == ',') {
            *p = '\0';
            return p + 1;
        }
        ++p;
    }
    return p;
}

void parse_direct(const char* vside, const char* pside, const direct_spec& out, int ranges, const char* first,
                  const char* second)
{
    // Everything is marked unset first, because empty fields write nothing and the checks in
    // saveit stop at the first unset entry. The range arrays need room for ranges entries, the
    // others for DIRECT_LIST.
    for (int i = 0; i < ranges; ++i)
        out.vports[i] = out.vmem[i] = out.pports[i] = out.pmem[i] = adm_range{unset, unset};
    for (int i = 0; i < DIRECT_LIST; ++i)
        out.virqs[i] = out.vdmas[i] = out.pirqs[i] = out.pdmas[i] = unset;
    parse_one_direct(vside, out.vports, out.virqs, out.vmem, out.vdmas, ranges, first);
    parse_one_direct(pside, out.pports, out.pirqs, out.pmem, out.pdmas, ranges, second);
}

// Answers 0 when the drive is to be saved, -1 when nothing is left to save, 1 when item1 is bad
// and 2 when item2 is. On 0, item1 has been rewritten in place from "c:" to "+C".
int parse_svrattach(char* item1, const char* item2, const char*, char* first, const char* second)
{
    if (!is_drive_text(item1))
        return 1;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item1[0])));
    if (letter < 'A' || letter > 'Z') {
        if (std::strcmp(item1, first) == 0)
            fatal_s("DRIVE_LETTER", item1);
        return 1;
    }
    if (item2[0] && item2[1] == ':') {
        if (item2[2])
            return 2;
        char other = static_cast<char>(std::toupper(static_cast<unsigned char>(item2[0])));
        if (letter != 'A' && letter != 'B') {
            if (std::strcmp(item1, first) == 0)
                fatal_s("DRIVE_LETTER", item1);
            return 1;
        }
        if (other != 'A' && other != 'B') {
            if (std::strcmp(item2, second) == 0)
                fatal_s("DRIVE_LETTER", item2);
            return 2;
        }
        // A drive pair only sets the swap flag and adds nothing to a list: "a:=b:" sets 1, "a:=a:"
        // sets 0, and the last such item wins.
        swap_ab_flop = letter != other ? 1 : 0;
        return -1;
    }
    if (item2[0] != '/' && item2[0] != 'H' && !(item2[0] && item2[1] == '/'))
        return 2;
    // While the marker file exists, device items for C and above are dropped, and the message
    // appears once however many there are.
    if (letter >= 'C' && std::strncmp(item2, "/dev/", 5) == 0 && reboot_marker_present()) {
        if (!reboot_shown) {
            reboot_shown = true;
            printmsg("REBOOT_FOR_PARTITIONS", 0, stderr);
        }
        return -1;
    }
    // If first is a separate copy of the same text, it must change too, so that TOKEN1 shows the
    // same "+C". If it is the same buffer, the change to item1 already covers it.
    bool same = first != item1 && std::strcmp(first, item1) == 0;
    item1[0] = '+';
    item1[1] = letter;
    if (same) {
        first[0] = '+';
        first[1] = letter;
    }
    return 0;
}

// Checks an expanded pair by the form of item1, direct, drive or path, then appends it as one
// word. With no flags, "c:=/x" from the attach string is saved as " +C=/x,,,TOKEN1=+C".
void saveit(char* item1, const char* item2, const char* flags, dev_list& list, char* first, const char* second)
{
    if (!*item1)
        fatal_ss("TOKEN_BAD", first, "?");
    if (!*item2)
        fatal_ss("TOKEN_BAD", second, "?");
    if (item1[0] == '.') {
        adm_range vp[DIRECT_RANGES], vm[DIRECT_RANGES], pp[DIRECT_RANGES], pm[DIRECT_RANGES];
        std::int32_t vi[DIRECT_LIST], vd[DIRECT_LIST], pi[DIRECT_LIST], pd[DIRECT_LIST];
        parse_direct(item1, item2, direct_spec{vp, vm, pp, pm, vi, vd, pi, pd}, DIRECT_RANGES, first, second);
        for (int i = 0; i < DIRECT_LIST; ++i)
            if (vi[i] > 15 || pi[i] > 15 || vd[i] > 7 || pd[i] > 7)
                fatal_ss("INVALID_DEV", first, item1);
        check_memory(vm, true, first);
        check_memory(pm, false, second);
        if (!lengths_match(vp, pp) || !lengths_match(vm, pm)) {
            // Who is at fault depends on where the sides came from: two tokens are a pair that
            // doesn't match, two typed sides a bad item, and with one token that token is skipped
            // or reported.
            bool t1 = std::strcmp(item1, first) != 0;
            bool t2 = std::strcmp(item2, second) != 0;
            if (t1 && t2)
                fatal_ss("TOKENPAIR_NF", first, second);
            if (!t1 && !t2)
                fatal_ss("AOPT_BAD", first, second);
            return skip_or_not_found(t1 ? first : second);
        }
    } else if (item1[1] == ':') {
        int r = parse_svrattach(item1, item2, flags, first, second);
        if (r == -1)
            return;
        if (r == 1)
            bad_side(item1, first, first, second);
        if (r == 2)
            bad_side(item2, second, first, second);
    } else if (item1[0] != '/') {
        bad_side(item1, first, first, second);
    } else if (item2[0] != '/') {
        bad_side(item2, second, first, second);
    }

    // The leading blank separates items in the list, and no_dups needs it to recognise where a
    // word begins.
    std::string saved = " ";
    saved += item1;
    saved += '=';
    if (item2[0] == 'H') {
        const char* home = get_env_HOME();
        std::string h = home ? home : "";
        saved += h;
        // H stands for the home directory. If that ends in a slash, the slash behind H is skipped
        // too: with home "/", "H/dos" becomes "/dos". A bare H moves by 1 only, to stay within the
        // string.
        item2 += (!h.empty() && h.back() == '/' && item2[1]) ? 2 : 1;
    }
    saved += item2;
    if (flags && *flags) {
        saved += ',';
        saved += flags;
    }
    saved += ",TOKEN1=";
    saved += first;
    list_append(list, saved);
}

// Blanks later items that have the same text before "=" as an earlier one. They become spaces, so
// nothing moves and the list keeps its length.
void no_dups(char* list)
{
    if (list[0] != ' ')
        return;
    char* p = list;
    while (*p) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        char* end = p;
        while (*end && *end != ' ')
            ++end;
        const char* eq = std::strchr(p, '=');
        if (eq && eq < end) {
            // The blank in front and the "=" behind make the key match only a whole left side, not
            // the tail of a longer name.
            std::string key = " " + std::string(static_cast<const char*>(p), eq + 1);
            // Every later copy goes; the earlier item wins.
            for (char* hit = std::strstr(end, key.c_str()); hit; hit = std::strstr(hit, key.c_str())) {
                // Steps over the blank that separates the items, then wipes the word up to the
                // next one.
                ++hit;
                while (*hit && *hit != ' ')
                    *hit++ = ' ';
            }
        }
        p = end;
    }
}

// Each length is the full buffer size, terminating zero included. The attach string is changed in
// place.
void do_devstr(char* attach, char* kbuf, std::size_t klen, char* sbuf, std::size_t slen, char* mbuf,
               std::size_t mlen)
{
    DOS_TRACE("do_devstr(%s)\n", attach);
    kbuf[0] = sbuf[0] = mbuf[0] = '\0';
    dev_list k{kbuf, klen}, s{sbuf, slen}, m{mbuf, mlen};
    resolve_devstr(attach);
    // Runs before the attach items are handled, so whatever it puts in the lists stands first and
    // no_dups prefers it.
    do_config(k, s, m);
    strip_token_signs(attach);
    // The item loop changes the words in place; the attach string keeps its
    // words for the log.
    std::string work(attach);
    char* next = work.data();
    while (*next == ' ')
        ++next;
    while (*next) {
        char *item1, *item2;
        split_dev_item(next, &item1, &item2, &next);
        handle_item(item1, item2, k, s, m);
    }
    // Tested before duplicates are removed, so lists that are too long are refused even if
    // dropping copies would have made them fit.
    if (k.overflow || s.overflow || m.overflow || std::strlen(kbuf) + 1 > klen || std::strlen(sbuf) + 1 > slen ||
        std::strlen(mbuf) + 1 > mlen)
        fatal("AOPT_TOOMANY");
    no_dups(kbuf);
    no_dups(sbuf);
    DOS_TRACE("kbuf=%s\nsbuf=%s\nmbuf=%s\n", kbuf, sbuf, mbuf);
}

// Restores the state that outlives a call, so the marker file is tested again and its message can
// be shown again.
void devstr_reset_for_tests()
{
    swap_ab_flop = 0;
    reboot_marker = -1;
    reboot_shown = false;
}
