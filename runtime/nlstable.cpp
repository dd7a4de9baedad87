// The program's host, DOS and Windows code-set tables.
#include "kelvo/nlstable.h"

#include "kelvo/log.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The table names, code page numbers, table directories and host code-set
// source are the NLS settings' globals (kelvo/nls.h).
ctb_table* unix_table = nullptr;
ctb_table* dos_table = nullptr;
ctb_table* win_table = nullptr;
ucs2 tovin_translate_buf[256];

namespace {

constexpr std::size_t max_setting = 79;
constexpr std::uint32_t trace_codepage = 0x1000;
constexpr char fallback_host_table[] = "8859";

// Owns the text that ctbpath_default points to. A new value can move the characters, so the
// pointer must be taken again after each assignment.
std::string ctbpath_value;

// The arguments are not evaluated while dbgEnable is zero, so they must have no side effects the
// program needs.
#define NLS_LOG(...)                                                                               \
    do {                                                                                           \
        if (dbgEnable)                                                                             \
            log_printf(__VA_ARGS__);                                                               \
    } while (0)

void set_name(char (&dst)[1024], const char* src) { std::snprintf(dst, sizeof dst, "%s", src); }

// Table loads and error messages both get their directories here, and it works before
// setup_nls_tables() has run.
const char* table_dirs() { return ctbpath_default ? ctbpath_default : dflt_ctb_path(); }

// "pc" followed by a decimal number: the number, or -1.
long pc_number(const char* name)
{
    if (std::strncmp(name, "pc", 2) != 0)
        return -1;
    const char* digits = name + 2;
    // A bare "pc" is refused, and the limit of six digits keeps strtol from overflowing.
    if (!*digits || std::strlen(digits) > 6)
        return -1;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9')
            return -1;
    return std::strtol(digits, nullptr, 10);
}

// A code page setting's number when the value is "pc" and a number in lo..hi; else -1.
long codepage_setting(const char* key, long lo, long hi)
{
    const char* v = getKelvoEnv(key);
    if (!v || std::strlen(v) > max_setting)
        return -1;
    long n = pc_number(v);
    // -1 can stand for failure because both callers pass a lower bound above zero.
    return n >= lo && n <= hi ? n : -1;
}

void print_table_error(const char* id, unsigned flags, const char* name)
{
    // printmsg() puts the program name in front, so in the message text the name is %2, the
    // directories %3, the name again %4 and the error number %5. ctb_errno is read before
    // printmsg() starts, so nothing in there can change the reported value.
    printmsg(id, flags, stderr, "%s%s%s%d", name, table_dirs(), name, ctb_errno);
}

ctb_table* load(const char* name) { return ctb_get_table(name, table_dirs()); }

bool is_utf8_spelling(const char* name)
{
    std::string lower;
    // Only ASCII letters are folded, by hand, so the result does not depend on the locale that
    // setup_nls() has put in force.
    for (const char* p = name; *p; ++p)
        lower += char(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
    return lower == "utf8" || lower == "utf-8";
}

} // namespace

const char* dflt_ctb_path() { return kelvo::paths().ctb_dir; }

void setup_nls_tables()
{
    // Name and number change together or not at all. "pc1250" gives table "pc1250" and Win_Codeset
    // 1250; "1250" or "pc1300" is ignored and the default stays.
    if (const char* v = getKelvoEnv("WIN_CODESET"); v && codepage_setting("WIN_CODESET", 800, 1299) >= 0) {
        set_name(win_table_name, v);
        Win_Codeset = int(pc_number(v));
    }
    if (const char* v = getKelvoEnv("CODEPAGE"); v && codepage_setting("CODEPAGE", 1, 999) >= 0) {
        set_name(dos_table_name, v);
        Codepage = int(pc_number(v));
    }
    // CTBPATH is read from the process environment alone. Unlike the two settings above, an entry
    // in the settings file has no effect.
    const char* env = std::getenv("CTBPATH");
    ctbpath_value = env ? env : dflt_ctb_path();
    ctbpath_default = ctbpath_value.c_str();
}

void nls_set_codeset(const char* source, int user_set)
{
    // A null source becomes an empty code set, for which nlstable_host_name() falls back to
    // unix_table_name unless user_set is given.
    std::snprintf(nls_codeset, sizeof nls_codeset, "%s", source ? source : "");
    user_set_unix_codeset = user_set ? 1 : 0;
}

// Derives the host table's name from nls_codeset. "de_DE.ISO8859-1" from the locale gives
// "ISO8859-1", while the same text set by the user is kept whole. The result sits in a static
// buffer that the next call overwrites, so callers copy it.
const char* nlstable_host_name()
{
    static char name[1024];
    const char* dot = std::strrchr(nls_codeset, '.');
    if (user_set_unix_codeset)
        std::snprintf(name, sizeof name, "%s", nls_codeset);
    else if (dot)
        std::snprintf(name, sizeof name, "%s", dot + 1);
    else
        std::snprintf(name, sizeof name, "%s", unix_table_name);
    // The accepted spellings, such as "utf8" or "Utf-8", end up as one table name.
    if (is_utf8_spelling(name))
        std::snprintf(name, sizeof name, "UTF-8");
    return name;
}

// Needs the names that setup_nls() leaves behind. A missing host table gets a second chance with
// "8859"; a missing DOS or Windows table ends the program.
void nlstable_init()
{
    set_name(unix_table_name, nlstable_host_name());
    unix_table = load(unix_table_name);
    if (!unix_table) {
        // When "8859" itself was the name that failed, a second load is pointless and the fatal
        // message follows directly.
        if (std::strcmp(unix_table_name, fallback_host_table) != 0) {
            print_table_error("CODESET_NS", 0, unix_table_name);
            set_name(unix_table_name, fallback_host_table);
            unix_table = load(unix_table_name);
        }
        // printmsg() does not return from MSG_FATAL, so the notice below is reached only with the
        // fallback table loaded.
        if (!unix_table)
            print_table_error("CODESET_NS", MSG_FATAL, unix_table_name);
        printmsg("CODESET_USE", 0, stderr, "%s", unix_table_name);
    }
    dos_table = load(dos_table_name);
    if (!dos_table)
        print_table_error("CODEPAGE_NS", MSG_FATAL, dos_table_name);
    win_table = load(win_table_name);
    if (!win_table)
        print_table_error("CODEPAGE_NS", MSG_FATAL, win_table_name);
    NLS_LOG("nlstable_init: DOS %s %s %d\n", unix_table_name, dos_table_name, Codepage);
    NLS_LOG("nlstable_init: WIN %s %s %d\n", unix_table_name, win_table_name, Win_Codeset);
    ctb_set_translate_buffer(tovin_translate_buf, 256);
}

// Returns -1 with nothing changed when the name is refused. Once the name is accepted the globals
// are set before the load, and a table that cannot be loaded ends the program.
int set_win_codeset(const char* name)
{
    NLS_LOG("set_win_codeset: set win codeset to %s\n", name);
    if (std::strncmp(name, "pc", 2) != 0) {
        NLS_LOG("set_win_codeset: %s must be of form pcnnnn\n", name);
        return -1;
    }
    long n = pc_number(name);
    // The -1 that pc_number() returns for something like "pc12x" is below 800, so this test
    // catches malformed numbers as well.
    if (n < 800 || n > 1299) {
        NLS_LOG("set_win_codeset: %s must be between pc800 - pc1299\n", name);
        return -1;
    }
    set_name(win_table_name, name);
    Win_Codeset = int(n);
    // The previous table stays loaded: a selection may still use it.
    ctb_table* t = load(win_table_name);
    if (!t)
        print_table_error("CODEPAGE_NS", MSG_FATAL, win_table_name);
    win_table = t;
    NLS_LOG("set_win_codeset: WIN %s <-> %s %d\n", unix_table_name, win_table_name, Win_Codeset);
    return 0;
}

// Works like set_win_codeset() with the range 0 to 999. "pc000" passes here, although the CODEPAGE
// setting starts at 1.
int set_dos_codepage(const char* name)
{
    NLS_LOG("set_dos_codepage: set dos codepage to %s\n", name);
    if (std::strncmp(name, "pc", 2) != 0) {
        NLS_LOG("set_dos_codepage: %s must be of form pcnnn\n", name);
        return -1;
    }
    long n = pc_number(name);
    if (n < 0 || n > 999) {
        NLS_LOG("set_dos_codepage: %s must be between pc000 - pc999\n", name);
        return -1;
    }
    set_name(dos_table_name, name);
    Codepage = int(n);
    // The previous table stays loaded: a selection may still use it.
    ctb_table* t = load(dos_table_name);
    if (!t)
        print_table_error("CODEPAGE_NS", MSG_FATAL, dos_table_name);
    dos_table = t;
    NLS_LOG("set_dos_codepage: DOS %s <-> %s %d\n", unix_table_name, dos_table_name, Codepage);
    return 0;
}

// The forgiving way to change the DOS page: a number out of range, the current page or a table
// that fails to load leaves everything as it was. Unlike set_dos_codepage(), it releases the table
// it replaces, so no one may go on using the old pointer.
void setnew_dos_codepage(int codepage)
{
    NLS_LOG("setnew_dos_codepage: %d\n", Codepage);
    if (codepage == Codepage || codepage <= 0 || codepage >= 1000)
        return;
    char name[16];
    // Pads to three digits, so 37 asks for "pc037". The range check above keeps the number within
    // three digits.
    std::snprintf(name, sizeof name, "pc%03d", codepage);
    // Loading comes before the release below, so a failure still leaves a usable table in
    // dos_table.
    ctb_table* t = load(name);
    if (!t) {
        if (dbgEnable & trace_codepage)
            log_printf("setnew_dos_codepage: ctb_get_table fail %s %d\n", name, ctb_errno);
        return;
    }
    if (dos_table)
        ctb_release_table(dos_table);
    dos_table = t;
    set_name(dos_table_name, name);
    Codepage = codepage;
}

int setnew_dos_in_codepage(int codepage)
{
    // The request may fail quietly, so callers must look at the returned number to learn which
    // page is in force.
    setnew_dos_codepage(codepage);
    // Done even when the page did not change, because the other direction's call may have set the
    // pair the opposite way round.
    ctb_set_tables(unix_table, dos_table);
    return Codepage;
}

int setnew_dos_out_codepage(int codepage)
{
    setnew_dos_codepage(codepage);
    ctb_set_tables(dos_table, unix_table);
    return Codepage;
}

int current_codepage() { return Codepage; }

// Acts only while the page is 932 and returns 437 after switching, else 0. A second call therefore
// returns 0, since Codepage is 437 by then.
int japanese_non_vga()
{
    static const char fn[] = "japanese_non_vga";
    if (Codepage != 932)
        return 0;
    ctb_table* t = load("pc437");
    if (!t) {
        NLS_LOG("%s: ctb_get_table fail %s %d\n", fn, "pc437", ctb_errno);
        return 0;
    }
    NLS_LOG("%s:change CODEPAGE to 437\n", fn);
    if (dos_table)
        ctb_release_table(dos_table);
    dos_table = t;
    set_name(dos_table_name, "pc437");
    Codepage = 437;
    // The host side follows to "8859" if it can. If that table fails to load, the old host table
    // stays and the DOS switch still counts, so 437 is returned.
    if (std::strcmp(unix_table_name, fallback_host_table) != 0) {
        ctb_table* host = load(fallback_host_table);
        if (host) {
            NLS_LOG("%s:change codeset to 8859\n", fn);
            if (unix_table)
                ctb_release_table(unix_table);
            unix_table = host;
            set_name(unix_table_name, fallback_host_table);
        } else {
            NLS_LOG("%s: ctb_get_table fail %s %d\n", fn, fallback_host_table, ctb_errno);
        }
    }
    return 437;
}
