// National-language settings: host code set, catalogue language and path,
// DOS code page, Windows code set, country.
#pragma once

#include <cstdint>

constexpr int nls_name_max = 79;     // longest setting value taken
constexpr int table_name_max = 1023;

extern char unix_table_name[table_name_max + 1];  // host code-set table, "8859"
extern char dos_table_name[table_name_max + 1];   // DOS code-page table, "pc437"
extern char win_table_name[table_name_max + 1];   // Windows code-set table, "pc1252"
extern int Codepage;                              // 437
extern int Win_Codeset;                           // 1252
extern const char* ctbpath_default;               // CTBPATH, else the default table directory
extern const char* nls_path;                      // catalogue template; null until setup_nls
extern const char* const nls_file;                // "kelvomsg"
extern char nls_lang[nls_name_max + 1];           // catalogue language; empty until setup_nls
extern const char* const dflt_nls_lang;           // "En"
extern char nls_codeset[nls_name_max + 1];        // LOCALE_CODESET or the locale name
extern int user_set_unix_codeset;
extern int is_generic_locale;
extern std::uint16_t country;

// Read the settings and the locale. May run again; each run starts from the
// current values. The code-set tables that these names select are loaded
// afterwards by nlstable_init() of the code-set module.
void setup_nls();

// 1 when nls_path / ctbpath_default is the built-in default.
int is_nls_default();
int is_ctb_default();

// Tests only: the initial values again.
void nls_reset();
