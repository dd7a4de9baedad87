// Code-page set-up: the host, DOS and Windows code-set tables of the program.
//
// The settings half of setup_nls (locale, catalogue language and path)
// lives with the message printer; it calls setup_nls_tables() for the code
// page settings and the table directory list, and nls_set_codeset() with the
// host code-set source it settled on. `dos` then calls nlstable_init() once.
#pragma once

#include "kelvo/ctb.h"
#include "kelvo/nls.h"

#include <cstdint>

extern ctb_table* unix_table;
extern ctb_table* dos_table;
extern ctb_table* win_table;
extern ucs2 tovin_translate_buf[256];

// The fixed default table directory (/usr/lib/kelvo/ctb).
const char* dflt_ctb_path();

// setup_nls steps 1 and 2: WIN_CODESET and CODEPAGE ("pc" and a number in
// 800-1299 / 1-999, anything else ignored) through getKelvoEnv, and
// ctbpath_default from the environment's CTBPATH or the default directory.
void setup_nls_tables();

// setup_nls step 4: records the host code-set source (at most 79 characters
// are kept) and whether it came from LOCALE_CODESET.
void nls_set_codeset(const char* source, int user_set);

// The host table name by nlstable_init's first rule, without loading any
// table: the whole nls_codeset when the user set it, else the part after its
// last "." (the current unix_table_name when it has none). utf8 and utf-8 in
// any case give "UTF-8".
const char* nlstable_host_name();

void nlstable_init();
int set_win_codeset(const char* name);
int set_dos_codepage(const char* name);
void setnew_dos_codepage(int codepage);
int setnew_dos_in_codepage(int codepage);
int setnew_dos_out_codepage(int codepage);
int current_codepage();
int japanese_non_vga();
