// The 26 drive lines: drive=<letter>,<kind>[,<location>[,<options>...]]
#include "cfg_format.h"
#include "cfg_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char cfg_source[] = "cfg_drive";

namespace {

// Split at "," with blanks and tabs trimmed from each token.
std::vector<std::string> split_tokens(const char* value)
{
    // The result holds at least one token, even for an empty value, so the parser may look at
    // tokens[0] without a test. "c,unix," gives three tokens, the last one empty.
    std::vector<std::string> tokens;
    std::string all(value);
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = all.find(',', start);
        std::string tok = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        tokens.emplace_back(cfg_trim(tok.data()));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return tokens;
}

std::string lowered(std::string s)
{
    cfg_lower(s.data());
    return s;
}

// Values are collected here and reach the configuration only once the whole line has been
// accepted. The defaults are what a "none" line ends up with.
struct parsed_drive {
    std::uint32_t kind = DRIVE_NONE;
    std::uint32_t flags = DRIVE_MAP_OLDSTYLE;
    std::string location;
    bool has_location = false;
    bool personal = false;
};

// Options of a Unix line; 7 for an unknown one (the rest are still read).
int unix_options(const std::vector<std::string>& tokens, std::size_t from, parsed_drive& d)
{
    int rc = 0;
    // Empty tokens are skipped, so a doubled or trailing comma does no harm. Mapping options
    // replace one another through the mask and the last one wins, while the other flags add up.
    for (std::size_t i = from; i < tokens.size(); ++i) {
        std::string opt = lowered(tokens[i]);
        if (opt.empty())
            continue;
        if (opt == "unixlock")
            d.flags |= DRIVE_UNIXLOCK;
        else if (opt == "case_mapping")
            d.flags |= DRIVE_CASE_MAPPING;
        else if (opt == "map_standard")
            d.flags = (d.flags & ~DRIVE_MAP_MASK) | DRIVE_MAP_STANDARD;
        else if (opt == "map_win95")
            d.flags = (d.flags & ~DRIVE_MAP_MASK) | DRIVE_MAP_WIN95;
        else if (opt == "map_oldstyle")
            d.flags = (d.flags & ~DRIVE_MAP_MASK) | DRIVE_MAP_OLDSTYLE;
        else {
            CFG_ERROR("Bad drive option %s\n", opt.c_str());
            // The loop goes on so that each bad option gets its message, but the code returned
            // still rejects the whole line.
            rc = CFG_PARSE_DRIVE_OPTION;
        }
    }
    return rc;
}

int token_options(const std::vector<std::string>& tokens, std::size_t from, parsed_drive& d)
{
    int rc = 0;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        std::string opt = lowered(tokens[i]);
        if (opt.empty())
            continue;
        if (opt == "readonly")
            d.flags |= DRIVE_READONLY;
        else if (opt == "exclusive")
            d.flags |= DRIVE_EXCLUSIVE;
        else {
            CFG_ERROR("Bad drive option %s\n", opt.c_str());
            rc = CFG_PARSE_DRIVE_OPTION;
        }
    }
    return rc;
}

// The required directory or device token after the kind word.
bool take_location(const std::vector<std::string>& tokens, parsed_drive& d)
{
    if (tokens.size() < 3 || tokens[2].empty()) {
        CFG_ERROR("Bad drive name\n");
        return false;
    }
    d.location = tokens[2];
    d.has_location = true;
    return true;
}

int parse_kind(const std::vector<std::string>& tokens, char letter, parsed_drive& d)
{
    // The kind is compared as written, unlike the options, which are lowered first. A word that
    // matches none of the kinds below is taken as a drive token.
    const std::string& kind = tokens[1];
    if (kind == "unix") {
        d.kind = DRIVE_UNIX;
        if (!take_location(tokens, d))
            return CFG_PARSE_DRIVE_LETTER;
        return unix_options(tokens, 3, d);
    }
    if (kind == "sdos" || kind == "home" || kind == "cd" || kind == "floppy") {
        if (!take_location(tokens, d))
            return CFG_PARSE_DRIVE_LETTER;
        // "sdos" and "home" are stored as Unix drives, so drive_text later writes them as "unix".
        // Tokens after the location are not looked at for these four kinds.
        d.kind = kind == "cd" ? DRIVE_CDROM : kind == "floppy" ? DRIVE_FLOPPY : DRIVE_UNIX;
        if (kind == "home") {
            if (d.location == "home/")
                d.location = "HOME/";
            d.personal = true;
        }
        // The caller has already lowered the letter, so two comparisons are enough.
        if (kind == "floppy" && letter != 'a' && letter != 'b') {
            CFG_ERROR("Bad drive letter\n");
            return CFG_PARSE_DRIVE_LETTER;
        }
        return 0;
    }
    if (kind == "root") {
        d.kind = DRIVE_UNIX;
        d.location = "/";
        d.has_location = true;
        return 0;
    }
    // The kind stays DRIVE_NONE without a location, and the caller then clears the location the
    // drive had before.
    if (kind == "none")
        return 0;
    d.kind = DRIVE_TOKEN;
    d.location = kind;
    d.has_location = true;
    // The token itself is the location, so the options start one place earlier than on a Unix
    // line.
    return token_options(tokens, 2, d);
}

} // namespace

// Needs cfg->drives to be allocated. A null value is handled like an empty one and fails as a bad
// letter.
int cfg_drive_parse(session_config* cfg, char* value)
{
    std::vector<std::string> tokens = split_tokens(value ? value : "");
    if (tokens[0].size() != 1) {
        CFG_ERROR("Bad drive letter\n");
        return CFG_PARSE_DRIVE_LETTER;
    }
    char letter = tokens[0][0];
    if (letter >= 'A' && letter <= 'Z')
        letter = static_cast<char>(letter - 'A' + 'a');
    if (letter < 'a' || letter > 'z') {
        CFG_ERROR("Bad drive letter\n");
        return CFG_PARSE_DRIVE_LETTER;
    }
    if (tokens.size() < 2 || tokens[1].empty()) {
        CFG_ERROR("Bad drive name\n");
        return CFG_PARSE_DRIVE_LETTER;
    }
    parsed_drive d;
    if (int rc = parse_kind(tokens, letter, d))
        return rc;
    char* location = nullptr;
    // The copy is made before the record is touched, so a bad line or a lack of memory leaves the
    // old drive as it was.
    if (d.has_location && !(location = cfg_strdup(d.location.c_str()))) {
        CFG_ERROR("Out of memory\n");
        return CFG_MEMORY;
    }
    // The letter picks the record, so "c" goes to index 2, and a second line for the same letter
    // replaces the first. The record owns its location, which is why the old one is freed here.
    drive_record& entry = cfg->drives[letter - 'a'];
    std::free(entry.location);
    entry.kind = d.kind;
    entry.flags = d.flags;
    entry.location = location;
    entry.letter = letter;
    // Only a "home" line sets this; the other kinds leave an earlier choice in place.
    if (d.personal)
        cfg->personaldrive = letter;
    return 0;
}

namespace {

// The text after "drive=<letter>,"; false for an entry that cannot be
// written so that it reads back the same.
bool drive_text(const drive_record& e, std::string& text)
{
    // A comma would split the location on reading and blanks at its edges would be trimmed away,
    // so neither would read back the same. An empty location would be refused by the parser.
    auto location_ok = [&e] {
        return e.location && *e.location && !std::strchr(e.location, ',') && !cfg_blank_edged(e.location);
    };
    switch (e.kind) {
    case DRIVE_NONE:
        text = "none";
        return true;
    case DRIVE_UNIX: {
        if (!location_ok())
            return false;
        text = std::string("unix,") + e.location;
        // A location of /data with the old-style mapping is written as unix,/data/,map_oldstyle.
        // The mapping is named even when it is the default.
        if (text.back() != '/')
            text += '/';
        std::uint32_t map = e.flags & DRIVE_MAP_MASK;
        text += map == DRIVE_MAP_OLDSTYLE ? ",map_oldstyle" : map == DRIVE_MAP_WIN95 ? ",map_win95" : ",map_standard";
        if (e.flags & DRIVE_CASE_MAPPING)
            text += ",case_mapping";
        if (e.flags & DRIVE_UNIXLOCK)
            text += ",unixlock";
        return true;
    }
    case DRIVE_TOKEN:
        if (!location_ok())
            return false;
        text = e.location;
        if (e.flags & DRIVE_EXCLUSIVE)
            text += ",exclusive";
        if (e.flags & DRIVE_READONLY)
            text += ",readonly";
        return true;
    case DRIVE_CDROM:
    case DRIVE_FLOPPY:
        if (!location_ok())
            return false;
        // No options follow, as the parser reads none for these two kinds.
        text = std::string(e.kind == DRIVE_CDROM ? "cd," : "floppy,") + e.location;
        return true;
    default:
        return false;
    }
}

} // namespace

int cfg_drive_write(FILE* out, session_config* cfg, const char* keyword)
{
    if (!cfg->drives)
        return 1;
    for (int i = 0; i < cfg_drive_count; ++i) {
        const drive_record& e = cfg->drives[i];
        std::string text;
        // The letter comes from the record and not from the index, so unused drives must carry one
        // too; they are written as "none" lines. The first record that fails ends the writing.
        if (e.letter < 'a' || e.letter > 'z' || !drive_text(e, text)) {
            std::fprintf(out, "%s=", keyword);
            CFG_ERROR("Drive %d cannot be written\n", i);
            return 1;
        }
        if (cfg_put_line(out, keyword, (std::string(1, e.letter) + "," + text).c_str()))
            return 1;
    }
    return 0;
}
