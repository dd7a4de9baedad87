// The command line of dos: invocation name, options, attach string, the
// configuration named by option k, the DOS memory size and the DOS command
// line.
#pragma once

#include <cstdio>

constexpr int DOS_OPTION_COUNT = 28;
constexpr int OPTION_VALUE_MAX = 984;
constexpr int ATTACH_MAX = 1000;
constexpr int DOS_CMDLINE_MAX = 125;

struct dos_option {
    char letter;
    char state;         // '#' illegal, '@' ignored, '=' not given, '+'/'-' given
    const char* value;  // never null
    int number;
};
extern dos_option dos_options[DOS_OPTION_COUNT];

extern int use_win;                 // 0 DOS, 1 +w, 2 starts Windows
extern char attach_string[1004];
extern const char* config_name;     // null until option k
extern const char* config_owner;    // null for the caller
extern const char* config_word;     // whole value of option k (or "dos"/"win")
extern int config_user_named;
extern int ignore_bad_tokens;
extern char dos_cmdline[DOS_CMDLINE_MAX + 1];

// Call types of dosx_ppcl.
constexpr int CALL_IND = 1;
constexpr int CALL_NOARG = 2;
constexpr int CALL_ARG = 3;
const char* call_type_word(int call_type);

// The option table, attach string, configuration name and use_win back to
// their start state (the program starts in it; tests reset between cases).
void reset_options();

// The entry of a letter (never null for a letter of the table).
dos_option* option(char letter);
int find_option(char letter, dos_option* table);

int dosx_ppcl(const char** short_name);
int scan_cargs(int argc, char** argv, dos_option* table, int override);
int a_validate(const char* word, dos_option* table, int override);
int store_option(int index, char sign, const char* value, int number, dos_option* table, int override);
int parse_k_option(const char* value);
void set_attach_token(const char* token, char* attach, int override);
char* find_attach_token(const char* name, char* attach);
char* cut_first_word(char* p);
// A DOS command word in the DOS code page: translated from the host code set
// when the host and DOS tables differ (a static buffer), else the word.
const char* cmd_word_to_dos(const char* word);
void dosx_pcl(int call_type, const char* short_name, const char* default_dir, const char* first_arg, char* out,
              int argc, char** argv);

void set_dos_memsize(const char* m_value, int configured_mb);
int get_dosmemsize_k();
void set_dosmemsize_k(int kb);

void slash_to_backslash(char* text);
void dash_to_slash(char* text);
const char* find_last_slash(const char* path);
int copy_string_nonul(char* dst, const char* src);
int copy_to_dos_slashes(char* dst, const char* src, int flag);
int is_text_file(FILE* stream);

// The options given with a sign, one trace line each.
void trace_given_options();
