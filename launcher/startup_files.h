// The composite autoexec.bat and config.sys of a session, and the DOS shell.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <string>

constexpr int CAPTURED_PATH_SIZE = 256;
constexpr int SHELL_PATH_MAX = 77;

void dosauto(const char* cmdline, const char* p_value, unsigned session_type, int ae_global, int ae_local,
             const char* ae_private, char* path_out, int path_limit, const char* cwd, const char* shell,
             const char* short_name);
void cpf(FILE* in, char* captured_path);
void cpf_optauto(const char* name, const char* cwd, char* captured_path);
void cpf_path(const char* normalised, std::string& raw, char* captured_path);
int cpf_smartdrv(const char* pos, const char* normalised, std::string& raw);
void keyb_command();
int find_dir_entry(const char* dir, std::string* entry, int (*pred)(const struct dirent*));
int is_autoexec_bat(const struct dirent* e);
int is_config_sys(const struct dirent* e);
int same_file(const char* a, const char* b);
void get_configss();
void build_config_sys();
const char* get_dos_shell(char* args, int args_room, int* env_size);
int capture_shell_line(const char* line);
int get_partsys_count(const char* line);

// The normalised form of an autoexec line (the keyword tests work on it).
std::string normalise_autoexec_line(const char* raw);

// Results for the init data and the session's end.
const char* get_composite_bat_path();   // empty when no composite autoexec.bat
const char* get_composite_sys_path();   // empty when no composite config.sys
const char* get_configs_list();
// The init data's config line and its length in bytes.
const char* get_init_config_line(int* len);
const char* get_captured_shell_line();

// Creates a composite file: a stale file of that name is removed first, the
// new one made with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, and only in a
// directory of the user's own that group and others cannot write. A stream
// for writing, or null with errno.
FILE* create_composite_file(const char* path);

// Tests: state back to its start.
void startup_files_reset_for_tests();
