// Installation settings, home directory and privilege release.
#pragma once

#include <cstdint>

// The value of a setting: the environment first, then /etc/default/kelvo.
// nullptr when neither has it. The string belongs to the library.
const char* getKelvoEnv(const char* key);

// The value from /etc/default/kelvo alone (same cache as getKelvoEnv).
const char* getDefaultKelvoEnv(const char* key);

// One word per settings file, owned by the caller: 0 not read yet, 1 unusable
// (never tried again), anything else the address of the parsed buffer, which a
// caller owning the word may free() once it no longer uses the values.
using kelvo_cache_word = std::uintptr_t;
constexpr kelvo_cache_word KELVO_CACHE_UNREAD = 0;
constexpr kelvo_cache_word KELVO_CACHE_UNUSABLE = 1;

// The value of the first entry "name=" of the settings file at `path`; the
// file is read and parsed on the first call for the cache word.
const char* getKelvoEnvFile(const char* name, const char* path, kelvo_cache_word* cache);

// The installation's variable and static directories (VARKELVO, STATICKELVO).
const char* getVARKELVO();
const char* getSTATICKELVO();

// A value from the installation's version file (<VARKELVO>/Version).
const char* getKelvoVersion(const char* name);

// The user's home directory, without a trailing slash.
const char* get_env_HOME();
// Length of what get_env_HOME returned (meaningful after it ran).
int get_env_HOME_len();

// Give up every privilege for good (mode 1); returns 0.
int release_privs();
// Mode 1: for good (the process goes on unprivileged or replaces itself);
// mode 2: in a child about to execute a program, without touching the
// "released" state the parent sees. The drop is verified and fails closed:
// when privileges remain, mode 2 ends the child at once with status 127
// (nothing is executed) and mode 1 ends the process with the fatal message
// "PRIV_DROP_FAIL". It returns 0 only after a verified drop.
int release_privs(int mode);
// True once privileges were released for good in this process.
bool privs_released();

// String helpers.
const char* str_find(const char* needle, const char* haystack);
char* str_copy_end(char* dst, const char* src);
char* str_ncopy_end(char* dst, const char* src, unsigned n);
char* str_cat_end(char* dst, const char* src);
char* str_ncat_end(char* dst, const char* src, unsigned n);
char* str_end(const char* s);

namespace kelvo {
// Tests only: forget every cached setting, directory and home directory.
void settings_reset_for_tests();
// Tests only: the drop release_privs performs (nullptr: the real one).
void settings_drop_hook_for_tests(int (*drop)());
} // namespace kelvo
