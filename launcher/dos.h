// dos: main, the start-up words and the process-wide services of the
// launcher's main module.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Process-wide state of main.
extern int dos_argc;
extern char** dos_argv;
extern char** dos_envp;
extern int lock_test_mode;            // 2 after "++VLW"
extern const char* varkelvo_dir;
extern int varkelvo_len;
extern const char* statickelvo_dir;
extern int statickelvo_len;
extern const char* dosconfig;         // DOSCONFIG from the environment, or nullptr
extern const char* rlLogFile;         // KELVO_RLOCK_LOG
extern long rlMaxLogSize;             // KELVO_RLOCK_MAX_LOG_SIZE
extern int rl_hash_size;              // 61 unless KELVO_RL_HASHTABLE_SIZE
extern char working_dir[1024];
extern char start_dir[1024];
extern int foreground;
extern pid_t server_pid;

// The whole start-up; returns only the exit status of a way out that does
// not exit by itself (none at present: every way out exits).
int dos_main(int argc, char** argv, char** envp);
// The file server's settings of main: KELVO_MAP_HASH_LEN, KELVO_NAMECACHE,
// KELVO_SYS_MAGIC.
void read_file_server_settings();
// After the launch, in the server: the record locks, the print slots, the
// version cache and the descriptor table, in that order ...
void server_start_steps();
// ... then the server loop, which does not return.
[[noreturn]] void start_server();

// VARKELVO or STATICKELVO for main: the setting when the process can read
// and search it, else the fallback.
const char* resolve_install_dir(const char* key, const char* fallback);

// Descriptors 0, 1 and 2: each one that is closed is reopened on /dev/null.
void reopen_std_descriptors();

// Start-up words.
enum class startup_word { none, codeset, lock_test, version };
// The word that decides the run before the log is set up.
startup_word first_startup_word(int argc, char* const argv[]);
void write_host_uname();
// The same for a given settings file (tests use their own).
int write_host_uname_to(const char* settings_path);
void fix_etc_default_kelvo();
void fix_etc_default_kelvo_at(const char* dir, const char* file);
// The host's code set name, after the locale is set up.
const char* host_codeset_name();

// The pid cache: the session's id in the host-wide tables.
pid_t get_pid_cached();
// A process that becomes the session's server (the auto-background child)
// takes its own pid into the cache, server_pid and the foreground flag.
void become_background_server();

void* memoryAlloc(unsigned size);
void* morememoryAlloc(void* old, unsigned size);
void noSpaceNotify(int table);
[[noreturn]] void cleanup_exit(int status);
const char* get_dos_version();
// The same for a given DOS directory; tests use their own.
const char* get_dos_version_in(const char* dos_dir);
void forget_dos_version();
void init_print_slots();

void set_file_limits();
constexpr unsigned default_maxopen = 126;
constexpr unsigned long max_stack_limit = 0x1000000;

void setup_signals();
int is_foreground();

void rlock_init();
void rlock_log_switch(int on);

void read_boot_info_nls();
// The same for a given boot information file.
void read_boot_info_nls_from(const char* path);

int stream_or_ioctl(int fd, int cmd, int in_flag, void* buf, int len);
int stream_ioctl(int fd, int cmd, int in_flag, void* buf, int len);

// What the Windows-session lock's result means for the run.
struct win_lock_outcome {
    int exit_status;       // -1: go on; otherwise cleanup_exit with it
    const char* message;   // fatal message id, or nullptr
    bool with_path;        // the message takes the lock file's path
};
win_lock_outcome win_lock_result(int result, int test_mode);
// Start-up step of a Windows configuration (session_cfg): the Windows-session
// lock taken, or in lock-test mode tested, and its result acted on.
void take_win_session_lock();
