// Keyword lines of a configuration file: parsing one line into the record
// and writing the record back, keyword by keyword.
#include "cfg_format.h"
#include "cfg_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Converts between keyword=value text and the fields of session_config through one table that ties
// a name and an id to a handler. ParseLine splits a line, finds its row and calls the handler in
// read mode; OutputOne and OutputAll call the same handlers in write mode, with a null value. Most
// handlers turn their id into a field pointer with helpers such as bool_field, so the ids in those
// switches and in the table must agree. The string handlers build the new value before they free
// the old one, so a refused line leaves the field as it was.
static const char cfg_source[] = "cfg_format";

// Nonzero turns off the immediate enhanced-mode check in cfg_kw_windowsmode. It starts at 0, so a
// line parsed on its own gets the check.
int cfg_reading_body = 0;


// An empty value is a success that yields nullptr, so callers that need text must test the pointer
// as well as the return code. Otherwise *out is a malloc'd copy that the caller must free.
int cfg_parse_string(char* value, char** out)
{
    char* v = cfg_trim(value);
    if (!v || !*v) {
        *out = nullptr;
        return 0;
    }
    *out = cfg_strdup(v);
    if (!*out) {
        CFG_ERROR("Out of memory\n");
        return CFG_MEMORY;
    }
    return 0;
}

// Stores into *out only after every check has passed, so a caller may hand in a live field of the
// record and keep its old value on error.
int cfg_parse_int(char* value, std::int32_t* out)
{
    char* v = cfg_trim(value);
    if (!v || !*v) {
        CFG_ERROR("No number found\n");
        return CFG_PARSE_NO_NUMBER;
    }
    // A digit must follow the optional sign directly, so "-" or "+x" is refused before strtol
    // runs.
    const char* digits = (*v == '-' || *v == '+') ? v + 1 : v;
    if (*digits < '0' || *digits > '9') {
        CFG_ERROR("Bad numeric value\n");
        return CFG_PARSE_NUMBER;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    // The end test refuses trailing text such as "12k". The explicit range is needed where long
    // has 64 bits: 2147483648 converts without ERANGE but does not fit the field.
    if (*end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
        CFG_ERROR("Bad numeric value\n");
        return CFG_PARSE_NUMBER;
    }
    *out = static_cast<std::int32_t>(n);
    return 0;
}

bool cfg_blank_edged(const char* text)
{
    std::size_t n = text ? std::strlen(text) : 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The length test comes first because text[n - 1] would lie before the string when n is 0.
    // Null and empty text therefore count as not blank-edged.
    return n > 0 && (blank(text[0]) || blank(text[n - 1]));
}

int cfg_put_line(FILE* out, const char* keyword, const char* text)
{
    // Counts the keyword, "=", the text and the newline. With keyword "run" a text of 1019
    // characters gives 3 + 1 + 1019 + 1 = 1024 and is still accepted; one more is refused.
    std::size_t len = std::strlen(keyword) + 1 + std::strlen(text) + 1;
    if (std::strchr(text, '\n') || len > static_cast<std::size_t>(cfg_line_max) || cfg_blank_edged(text)) {
        std::fprintf(out, "%s=", keyword);
        CFG_ERROR("Value of %s cannot be written\n", keyword);
        return 1;
    }
    std::fprintf(out, "%s=%s\n", keyword, text);
    return 0;
}

namespace {

// A value as its table's word; -1 for a word not in the table.
struct word_value {
    const char* word;
    std::uint32_t value;
};

// Compares exactly, case included, so word_handler lowers the value first. Several words may map
// to one value.
template <std::size_t N>
int match_word(const word_value (&table)[N], const char* word)
{
    for (const auto& w : table)
        if (std::strcmp(w.word, word) == 0)
            return static_cast<int>(w.value);
    return -1;
}

// The written word of a value; nullptr when the value is outside the table.
template <std::size_t N>
const char* word_of(const word_value (&table)[N], std::uint32_t value)
{
    for (const auto& w : table)
        if (w.value == value)
            return w.word;
    return nullptr;
}

// The first row of each value is its written form.
constexpr word_value session_words[] = {
    {"dos", 1}, {"win3x", 2}, {"win9x", 3}, {"windows", 2}, {"win95", 3}};
// "mono" and "hercules" are accepted spellings that are not written back: "mono" reads as 1, and
// word_of stops at the earlier row "mda". A new alias must therefore go after the row of its
// written form.
constexpr word_value display_words[] = {
    {"auto", 0}, {"mda", 1}, {"herc", 2}, {"cga", 3}, {"vga", 4}, {"mono", 1}, {"hercules", 2}};
constexpr word_value font_words[] = {{"auto", 0}, {"small", 1}, {"medium", 2}};
constexpr word_value color_words[] = {{"low", 0}, {"medium", 1}, {"high", 2}};
// These are matched as words, not numbers, so "1" is accepted and "01" is not.
constexpr word_value scale_words[] = {{"auto", 0}, {"1", 1}, {"2", 2}};
constexpr word_value winmode_words[] = {{"enhanced", 0}, {"standard", 1}};

// Maps a keyword id to the address of its flag in the record. A new boolean keyword needs a case
// here as well as a table row, or cfg_kw_bool returns 1 for it.
std::int32_t* bool_field(session_config* c, int id)
{
    switch (id) {
    case 3: return &c->autoexecglobal;
    case 4: return &c->autoexeclocal;
    case 29: return &c->autofreeze;
    case 6: return &c->autozoom;
    case 9: return &c->configglobal;
    case 10: return &c->configlocal;
    case 16: return &c->installcolormap;
    case 27: return &c->startpersonal;
    case 28: return &c->startzoomed;
    case 39: return &c->windowresizefwin;
    case 40: return &c->windowresizewin;
    case 31: return &c->windowsizeauto;
    case 35: return &c->windowspaging;
    case 36: return &c->xcutandpaste;
    default: return nullptr;
    }
}

// Fields returned here hold malloc'd strings owned by the record, so a handler frees the old one
// when it stores a new one. The two special keys share this map with the plain strings.
char** string_field(session_config* c, int id)
{
    switch (id) {
    case 5: return &c->autoexecprivate;
    case 7: return &c->com1;
    case 8: return &c->com2;
    case 11: return &c->configprivate;
    case 23: return &c->mouse;
    case 24: return &c->run;
    case 38: return &c->windowsdir;
    case 37: return &c->showmenukey;
    case 30: return &c->unzoomkey;
    default: return nullptr;
    }
}

std::int32_t* int_field(session_config* c, int id)
{
    switch (id) {
    case 22: return &c->ems;
    case 21: return &c->memory;
    case 33: return &c->windowsheight;
    case 32: return &c->windowswidth;
    default: return nullptr;
    }
}

// Both pointers aim into the record, or both are null for an id that is no printer port, which is
// why cfg_kw_lpt tests just the spooler.
struct lpt_fields {
    char** spooler;
    std::int32_t* timeout;
};

lpt_fields lpt_field(session_config* c, int id)
{
    switch (id) {
    case 17: return {&c->lpt1, &c->lpt1_timeout};
    case 18: return {&c->lpt2, &c->lpt2_timeout};
    case 19: return {&c->lpt3, &c->lpt3_timeout};
    default: return {nullptr, nullptr};
    }
}

// The field found here is paired with a word table by the calling handler, so the id and the table
// passed to word_handler must belong together.
std::uint32_t* word_field(session_config* c, int id)
{
    switch (id) {
    case 0: return &c->session;
    case 13: return &c->displaytype;
    case 14: return &c->dosfont;
    case 20: return &c->maxcolors;
    case 26: return &c->scaledosgraphics;
    case 34: return &c->windowsmode;
    default: return nullptr;
    }
}

// Read or write a field whose value is one word of a table.
template <std::size_t N>
int word_handler(int mode, session_config* cfg, const char* keyword, int id, char* value, FILE* out,
                 const word_value (&table)[N], int error, const char* reason)
{
    std::uint32_t* field = word_field(cfg, id);
    if (!field)
        return 1;
    if (mode == CFG_WRITE) {
        const char* word = word_of(table, *field);
        // A stored number without a row cannot be written. Session 0 is such a case, since
        // session_words starts at 1 while the other tables start at 0.
        if (!word) {
            // Leaves the same unfinished "keyword=" that cfg_put_line leaves on failure, with no
            // newline, so the output looks alike whichever check refused the value.
            std::fprintf(out, "%s=", keyword);
            CFG_ERROR("%s", reason);
            return 1;
        }
        return cfg_put_line(out, keyword, word);
    }
    char* v = cfg_trim(value);
    cfg_lower(v);
    int n = match_word(table, v);
    // The field is assigned after this test, so an unknown word leaves the earlier setting in
    // place.
    if (n < 0) {
        CFG_ERROR("%s", reason);
        return error;
    }
    *field = static_cast<std::uint32_t>(n);
    return 0;
}

// Fills the handler slot of the end row. The loops over the table stop at cfg_keyword_count,
// before that row.
int cfg_kw_end(int, session_config*, const char*, int, char*, FILE*) { return 1; }

int cfg_kw_session(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return word_handler(mode, cfg, kw, id, value, out, session_words, CFG_PARSE_BAD_SESSION,
                        "Bad session type\n");
}

int cfg_kw_displaytype(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return word_handler(mode, cfg, kw, id, value, out, display_words, CFG_PARSE_DISPLAY,
                        "Bad display value\n");
}

int cfg_kw_dosfont(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return word_handler(mode, cfg, kw, id, value, out, font_words, CFG_PARSE_FONT, "Bad font value\n");
}

int cfg_kw_maxcolors(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return word_handler(mode, cfg, kw, id, value, out, color_words, CFG_BAD_MAX_COLORS,
                        "Bad maxColors value\n");
}

int cfg_kw_scale(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return word_handler(mode, cfg, kw, id, value, out, scale_words, CFG_PARSE_SCALE_VALUE,
                        "Bad scale value\n");
}

int cfg_kw_windowsmode(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    // This extra check runs before word_handler stores anything, so a refused "enhanced" does not
    // change the record. An answer of -1, when the driver could not be asked, lets the line
    // through; only a definite 0 refuses it.
    if (mode == CFG_READ) {
        char* v = cfg_trim(value);
        cfg_lower(v);
        // Outside a file's body an enhanced-mode line is checked at once; inside
        // it the reader forces standard mode afterwards.
        if (std::strcmp(v, "enhanced") == 0 && !cfg_reading_body && cfg_enh_allowed() == 0) {
            CFG_ERROR("Enhanced mode not allowed\n");
            return CFG_NO_ENH_MODE;
        }
    }
    return word_handler(mode, cfg, kw, id, value, out, winmode_words, CFG_PARSE_WINMODE_VALUE,
                        "Bad winmode value\n");
}

// Writing ignores cfg->version and puts out a fixed text. Reading combines the two parts as major
// * 1000 + minor, so "520-1" becomes 520 * 1000 + 1 = 520001.
int cfg_kw_version(int mode, session_config* cfg, const char* kw, int, char* value, FILE* out)
{
    if (mode == CFG_WRITE)
        return cfg_put_line(out, kw, "520-1");
    char* v = cfg_trim(value);
    // Length up to the first dash, or of the whole value if there is none. It is 0 for an empty
    // value and for "-1", and both are refused.
    std::size_t major_len = std::strcspn(v, "-");
    if (major_len == 0) {
        CFG_ERROR("Bad version value\n");
        return CFG_PARSE_BAD_VERSION;
    }
    std::string major(v, major_len);
    // Skips a run of dashes, so "520--1" reads like "520-1". With no minor part the "0" below is
    // used, and "520" gives 520000.
    const char* minor = v + major_len + std::strspn(v + major_len, "-");
    if (!*minor)
        minor = "0";
    // atoi of each part, kept inside 32 bits.
    long long a = std::strtol(major.c_str(), nullptr, 10);
    long long b = std::strtol(minor, nullptr, 10);
    long long version = a * 1000 + b;
    if (a > INT32_MAX || a < INT32_MIN || version > INT32_MAX || version < INT32_MIN)
        version = version < 0 ? INT32_MIN : INT32_MAX;
    cfg->version = static_cast<std::int32_t>(version);
    return 0;
}

// A nonzero field is written as "true" and comes back as 1. Reading takes the two words in either
// case but no numbers, so "1" is an error.
int cfg_kw_bool(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    std::int32_t* field = bool_field(cfg, id);
    if (!field)
        return 1;
    if (mode == CFG_WRITE)
        return cfg_put_line(out, kw, *field ? "true" : "false");
    char* v = cfg_trim(value);
    cfg_lower(v);
    if (std::strcmp(v, "true") == 0)
        *field = 1;
    else if (std::strcmp(v, "false") == 0)
        *field = 0;
    else {
        CFG_ERROR("Unrecognized boolean value\n");
        return CFG_PARSE_BOOLEAN;
    }
    return 0;
}

// A null string is written as an empty value, which cfg_parse_string turns back into nullptr.
int write_string(FILE* out, const char* kw, const char* s) { return cfg_put_line(out, kw, s ? s : ""); }

int cfg_kw_string(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    char** field = string_field(cfg, id);
    if (!field)
        return 1;
    if (mode == CFG_WRITE)
        return write_string(out, kw, *field);
    char* s = nullptr;
    if (int rc = cfg_parse_string(value, &s))
        return rc;
    // The old string is released once the new one exists. An empty value is valid here and sets
    // the field to nullptr.
    std::free(*field);
    *field = s;
    return 0;
}

// The two special keys: like a string, but a key must be named.
int key_handler(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out,
                int empty_error)
{
    // Works like cfg_kw_string except for the empty value; empty_error lets the two keys report
    // different codes for it.
    char** field = string_field(cfg, id);
    if (!field)
        return 1;
    if (mode == CFG_WRITE)
        return write_string(out, kw, *field);
    char* s = nullptr;
    if (int rc = cfg_parse_string(value, &s))
        return rc;
    // Nothing has been allocated when s is null, so returning here leaks nothing and the old key
    // stays.
    if (!s) {
        CFG_ERROR("No key given\n");
        return empty_error;
    }
    std::free(*field);
    *field = s;
    return 0;
}

int cfg_kw_unzoomkey(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return key_handler(mode, cfg, kw, id, value, out, CFG_UNZOOM_KEY);
}

int cfg_kw_showmenukey(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    return key_handler(mode, cfg, kw, id, value, out, CFG_PARSE_SHOWMENU_KEY);
}

int cfg_kw_int(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    std::int32_t* field = int_field(cfg, id);
    if (!field)
        return 1;
    if (mode == CFG_WRITE)
        return cfg_put_line(out, kw, std::to_string(*field).c_str());
    // Parsing straight into the field is fine because cfg_parse_int does not touch it on failure.
    return cfg_parse_int(value, field);
}

// One keyword line holds one list entry, so reading appends to the list and writing puts out a
// line per entry, in list order.
int cfg_kw_customdev(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    if (id != 12)
        return 1;
    if (mode == CFG_WRITE) {
        // An empty list still gives one "customdev=" line. Reading that line adds nothing, so the
        // list stays empty.
        if (cfg->customdev_count <= 0 || !cfg->customdev)
            return cfg_put_line(out, kw, "");
        for (int i = 0; i < cfg->customdev_count; ++i) {
            // An empty entry would be read back as no entry at all.
            if (!cfg->customdev[i] || !*cfg->customdev[i]) {
                std::fprintf(out, "%s=", kw);
                CFG_ERROR("Empty %s entry cannot be written\n", kw);
                return 1;
            }
            // Stops at the first entry that fails; lines of earlier entries are already in the
            // output by then.
            if (int rc = write_string(out, kw, cfg->customdev[i]))
                return rc;
        }
        return 0;
    }
    char* s = nullptr;
    if (int rc = cfg_parse_string(value, &s))
        return rc;
    if (!s)
        return 0;
    // cfg_list_add stores its own copy, so s is freed whether or not the add worked. It returns 1
    // for success and 0 for failure, the reverse of the handlers' codes.
    int added = cfg_list_add(cfg, s);
    std::free(s);
    return added ? 0 : CFG_MEMORY;
}

// The value has the form spooler,timeout: "doslp,15" sets the spooler to "doslp" and the timeout
// to 15.
int cfg_kw_lpt(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    lpt_fields f = lpt_field(cfg, id);
    if (!f.spooler)
        return 1;
    if (mode == CFG_WRITE) {
        // The spooler ends at the first ",", and it must not be empty.
        const char* spooler = *f.spooler;
        // A blank at the spooler's edge has to be caught here. In the joined text a trailing blank
        // sits before the comma, where cfg_put_line's own edge check would miss it.
        if (!spooler || !*spooler || std::strchr(spooler, ',') || cfg_blank_edged(spooler)) {
            std::fprintf(out, "%s=", kw);
            CFG_ERROR("Bad lpt value\n");
            return 1;
        }
        std::string text = std::string(spooler) + "," + std::to_string(*f.timeout);
        return cfg_put_line(out, kw, text.c_str());
    }
    // Gives cfg_parse_int a writable empty string when there is no comma, so a missing timeout
    // fails as "No number found".
    char empty[1] = "";
    // Cuts at the first comma, so "doslp,15,3" leaves "15,3" as the timeout, which cfg_parse_int
    // refuses.
    char* comma = std::strchr(value, ',');
    char* rest = empty;
    if (comma) {
        *comma = '\0';
        rest = comma + 1;
    }
    char* spooler = cfg_trim(value);
    if (!*spooler) {
        CFG_ERROR("Bad lpt value\n");
        return CFG_PARSE_BAD_LPT;
    }
    // The timeout goes into a local and the spooler into a copy before the record is touched, so
    // the two fields change together or not at all.
    std::int32_t timeout = 0;
    if (int rc = cfg_parse_int(rest, &timeout))
        return rc;
    char* copy = cfg_strdup(spooler);
    if (!copy) {
        CFG_ERROR("Out of memory\n");
        return CFG_MEMORY;
    }
    std::free(*f.spooler);
    *f.spooler = copy;
    *f.timeout = timeout;
    return 0;
}

int cfg_kw_personaldrive(int mode, session_config* cfg, const char* kw, int, char* value, FILE* out)
{
    if (mode == CFG_WRITE) {
        // The record must hold a lower-case letter. An unset drive of '\0' is refused here too.
        if (cfg->personaldrive < 'a' || cfg->personaldrive > 'z') {
            std::fprintf(out, "%s=", kw);
            CFG_ERROR("Bad personal drive\n");
            return 1;
        }
        char letter[2] = {cfg->personaldrive, '\0'};
        return cfg_put_line(out, kw, letter);
    }
    char* v = cfg_trim(value);
    cfg_lower(v);
    // Looks at the first character alone, so "D:" is stored as 'd'. An empty value starts with
    // '\0' and is refused.
    if (*v < 'a' || *v > 'z') {
        CFG_ERROR("Bad personal drive\n");
        return CFG_PARSE_BAD_PERS_DRV;
    }
    cfg->personaldrive = *v;
    return 0;
}

// Passes the work to the drive functions, which take the whole record because a drive line is not
// tied to one plain field.
int cfg_kw_drive(int mode, session_config* cfg, const char* kw, int id, char* value, FILE* out)
{
    if (id != 15)
        return 1;
    return mode == CFG_WRITE ? cfg_drive_write(out, cfg, kw) : cfg_drive_parse(cfg, value);
}

} // namespace

// Names must be lower case, because ParseLine lowers the keyword before comparing. Ids do not
// follow row order, so a row can move, which changes the written order, without touching the field
// switches.
const cfg_keyword cfg_keyword_table[] = {
    {"session", 0, cfg_kw_session},
    {"version", 1, cfg_kw_version},
    {"autoexecglobal", 3, cfg_kw_bool},
    {"autoexeclocal", 4, cfg_kw_bool},
    {"autoexecprivate", 5, cfg_kw_string},
    {"autofreeze", 29, cfg_kw_bool},
    {"autozoom", 6, cfg_kw_bool},
    {"com1", 7, cfg_kw_string},
    {"com2", 8, cfg_kw_string},
    {"configglobal", 9, cfg_kw_bool},
    {"configlocal", 10, cfg_kw_bool},
    {"configprivate", 11, cfg_kw_string},
    {"customdev", 12, cfg_kw_customdev},
    {"displaytype", 13, cfg_kw_displaytype},
    {"dosfont", 14, cfg_kw_dosfont},
    {"drive", 15, cfg_kw_drive},
    {"ems", 22, cfg_kw_int},
    {"installcolormap", 16, cfg_kw_bool},
    {"lpt1", 17, cfg_kw_lpt},
    {"lpt2", 18, cfg_kw_lpt},
    {"lpt3", 19, cfg_kw_lpt},
    {"maxcolors", 20, cfg_kw_maxcolors},
    {"memory", 21, cfg_kw_int},
    {"mouse", 23, cfg_kw_string},
    {"personaldrive", 25, cfg_kw_personaldrive},
    {"run", 24, cfg_kw_string},
    {"scaledosgraphics", 26, cfg_kw_scale},
    {"showmenukey", 37, cfg_kw_showmenukey},
    {"startpersonal", 27, cfg_kw_bool},
    {"startzoomed", 28, cfg_kw_bool},
    {"unzoomkey", 30, cfg_kw_unzoomkey},
    {"windowresizefwin", 39, cfg_kw_bool},
    {"windowresizewin", 40, cfg_kw_bool},
    {"windowsdir", 38, cfg_kw_string},
    {"windowsheight", 33, cfg_kw_int},
    {"windowsizeauto", 31, cfg_kw_bool},
    {"windowsmode", 34, cfg_kw_windowsmode},
    {"windowspaging", 35, cfg_kw_bool},
    {"windowswidth", 32, cfg_kw_int},
    {"xcutandpaste", 36, cfg_kw_bool},
    {"", CFG_ID_END, cfg_kw_end},
};
// The subtraction leaves out the end row, giving 40 keyword rows.
const int cfg_keyword_count = static_cast<int>(sizeof cfg_keyword_table / sizeof cfg_keyword_table[0]) - 1;

namespace {

// Files written in table order match at the first comparison, repeated
// keywords (customdev, drive) at the second.
int last_row = -1;

// last_row is just a hint about where to look first. Names in the table are unique, so the
// shortcuts find the same row as the full scan.
int find_keyword(const char* keyword)
{
    auto matches = [keyword](int row) { return std::strcmp(cfg_keyword_table[row].name, keyword) == 0; };
    if (last_row >= 0) {
        // The wrap lets a second file start with a direct hit: after the last row, 39, the next is
        // (39 + 1) % 40 = 0, "session".
        int next = (last_row + 1) % cfg_keyword_count;
        if (matches(next))
            return last_row = next;
        if (matches(last_row))
            return last_row;
    }
    for (int row = 0; row < cfg_keyword_count; ++row)
        if (matches(row))
            return last_row = row;
    return -1;
}

} // namespace

int ParseLine(session_config* cfg, const char* line, int* out_id)
{
    // A line that starts with "=" counts as blank, so it is skipped without an error. These tests
    // look at the first character, before any trimming.
    if (line[0] == '\0' || line[0] == '=') {
        *out_id = CFG_ID_BLANK;
        return 0;
    }
    if (line[0] == '#') {
        *out_id = CFG_ID_COMMENT;
        return 0;
    }
    std::string copy(line);
    char* text = copy.data();
    // Splits at the first "=", so "run=a=b" has the value "a=b". Without an "=" the whole line is
    // the keyword and the value is empty.
    char* eq = std::strchr(text, '=');
    char* value = const_cast<char*>("");
    if (eq) {
        *eq = '\0';
        value = eq + 1;
    }
    char* keyword = cfg_trim(text);
    cfg_lower(keyword);
    int row = *keyword ? find_keyword(keyword) : -1;
    if (row < 0) {
        *out_id = CFG_ID_END;
        CFG_ERROR("Unrecognized variable %s\n", keyword);
        return CFG_PARSE_VARIABLE;
    }
    // The id is set before the handler runs, so the caller knows which keyword failed when the
    // value is bad.
    const cfg_keyword& kw = cfg_keyword_table[row];
    *out_id = kw.id;
    // Handlers trim, lower and cut the value in place. The copy gives them a writable buffer even
    // when value points at the literal "".
    std::string value_copy(value);
    return kw.handler(CFG_READ, cfg, kw.name, kw.id, value_copy.data(), nullptr);
}

// The keyword must match a table name exactly, since it is neither trimmed nor lowered. An unknown
// one returns CFG_PARSE_VARIABLE with nothing written or logged.
int OutputOne(FILE* out, session_config* cfg, const char* keyword)
{
    for (int row = 0; row < cfg_keyword_count; ++row) {
        const cfg_keyword& kw = cfg_keyword_table[row];
        if (std::strcmp(kw.name, keyword) == 0)
            return kw.handler(CFG_WRITE, cfg, kw.name, kw.id, nullptr, out);
    }
    return CFG_PARSE_VARIABLE;
}

int OutputAll(FILE* out, session_config* cfg)
{
    for (int row = 0; row < cfg_keyword_count; ++row) {
        const cfg_keyword& kw = cfg_keyword_table[row];
        // Ends at the first handler that fails. Lines written before it stay in the output,
        // possibly followed by an unfinished "keyword=", so a nonzero result means the output is
        // incomplete.
        if (int rc = kw.handler(CFG_WRITE, cfg, kw.name, kw.id, nullptr, out))
            return rc;
    }
    return 0;
}
