// The settings half of the NLS set-up: code page and code set names, the
// catalogue language and path, the country.
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

char unix_table_name[table_name_max + 1] = "8859";
char dos_table_name[table_name_max + 1] = "pc437";
char win_table_name[table_name_max + 1] = "pc1252";
int Codepage = 437;
int Win_Codeset = 1252;
const char* ctbpath_default = nullptr;
const char* nls_path = nullptr;
const char* const nls_file = "kelvomsg";
char nls_lang[nls_name_max + 1] = "";
const char* const dflt_nls_lang = "En";
char nls_codeset[nls_name_max + 1] = "";
// Set through nls_set_codeset(). When 1, nlstable_host_name() takes nls_codeset whole instead of
// the part after its last dot.
int user_set_unix_codeset = 0;
int is_generic_locale = 0;
std::uint16_t country = 0;

namespace {

void nls_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void nls_log(const char* format, ...)
{
    if (!dbgEnable || !logFile)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
}

// A setting of at most 79 characters, else null.
const char* setting(const char* key)
{
    const char* v = getKelvoEnv(key);
    // An over-long value counts as unset. It is not cut, so a truncated name can never select the
    // wrong table.
    return v && std::strlen(v) <= std::size_t(nls_name_max) ? v : nullptr;
}

void copy_name(char* dst, std::size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

bool generic_locale(const char* name)
{
    // Null counts as generic, so a failed LC_MESSAGES query also leads to the fallbacks in
    // locale_source().
    return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "C_C.C") == 0 ||
           std::strncmp(name, "POSIX", 5) == 0;
}

// The host code-set source when LOCALE_CODESET does not name one.
std::string locale_source()
{
    // A C program starts in the "C" locale, so the environment's locale must be adopted before the
    // query below can report it.
    std::setlocale(LC_ALL, "");
    const char* m = std::setlocale(LC_MESSAGES, nullptr);
    if (!m)
        nls_log("setlocale(LC_MESSAGES,0) failed\n");
    if (!generic_locale(m))
        return m;
    is_generic_locale = 1;
    nls_log("Locale not set, using default\n");
    // The first locale the host accepts wins. From "en_US.ISO8859-1" nlstable_host_name() later
    // takes "ISO8859-1"; "en" has no dot, so unix_table_name is used.
    for (const char* fallback : {"en_US.ISO8859-1", "en"}) {
        if (const char* got = std::setlocale(LC_ALL, fallback))
            return got;
        nls_log("setlocale(LC_ALL,%s) failed\n", fallback);
    }
    std::setlocale(LC_ALL, "C");
    return "C";
}

} // namespace

// The order matters: locale_source() may change the process locale, and the LC_MESSAGES query for
// nls_lang must see the result. nlstable_init() then turns the names left here into loaded tables.
void setup_nls()
{
    // WIN_CODESET, CODEPAGE and the table directories belong to the code-set module.
    setup_nls_tables();
    // openmessagefile() takes a null nls_path to mean that this set-up has not run yet.
    nls_path = kelvo::paths().nlspath_default;

    std::string source;
    const char* lc = setting("LOCALE_CODESET");
    bool user_set = lc && *lc;
    if (user_set) {
        nls_log("User set native Locale %s\n", lc);
        source = lc;
    } else {
        source = locale_source();
    }
    nls_set_codeset(source.c_str(), user_set);
    nls_log("Codeset = %s\n", nls_codeset);

    const char* msgs = std::setlocale(LC_MESSAGES, nullptr);
    if (!msgs)
        nls_log("nls_lang setup: setlocale(LC_MESSAGES,0) failed\n");
    copy_name(nls_lang, sizeof nls_lang, msgs ? msgs : dflt_nls_lang);
    nls_log("Lang = %s\n", nls_lang);

    const char* c = setting("COUNTRY");
    int n = c ? std::atoi(c) : 0;
    // atoi gives 0 for text without a leading number, so a missing, "0" or non-numeric COUNTRY all
    // become 1, while "49" gives 49.
    country = std::uint16_t(n == 0 ? 1 : n);
    nls_log("Country=%d\n", int(country));
    // The code-set tables named above are loaded by nlstable_init() of the
    // code-set module, which dos runs once after this.
}

// The text is compared, not the pointer, and the answer is 0 until a path has been set.
int is_nls_default() { return nls_path && std::strcmp(nls_path, kelvo::paths().nlspath_default) == 0; }
int is_ctb_default() { return ctbpath_default && std::strcmp(ctbpath_default, kelvo::paths().ctb_dir) == 0; }

// Repeats the initial values of the globals above, so a changed default must be changed in both
// places. The null nls_path makes the next openmessagefile() that finds no open catalogue run
// setup_nls() again.
void nls_reset()
{
    copy_name(unix_table_name, sizeof unix_table_name, "8859");
    copy_name(dos_table_name, sizeof dos_table_name, "pc437");
    copy_name(win_table_name, sizeof win_table_name, "pc1252");
    Codepage = 437;
    Win_Codeset = 1252;
    ctbpath_default = nullptr;
    nls_path = nullptr;
    nls_lang[0] = '\0';
    nls_codeset[0] = '\0';
    user_set_unix_codeset = 0;
    is_generic_locale = 0;
    country = 0;
}
