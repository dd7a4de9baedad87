// Shared pieces of the configuration library's sources.
#pragma once

#include <cstdarg>

// Diagnostic log: "Error in <source> at <line>:" and the reason, when the
// program's log is on. Each source file defines cfg_source before use.
void cfg_log_error(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A trace line when the program's log is on.
void cfg_log_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define CFG_ERROR(...) cfg_log_error(cfg_source, __LINE__, __VA_ARGS__)

// Is Windows enhanced mode allowed here (driver call 51)? 1, 0, or -1 when
// the driver could not be asked.
int cfg_enh_allowed();
// Tests only: answer the enhanced-mode question without a driver.
void cfg_set_enh_query(int (*query)());

// A configuration name that cannot name a file of the directory: it holds
// a "/" or "..".
bool cfg_name_escapes(const char* name);

// Copy of a C string with malloc; nullptr when memory runs out.
char* cfg_strdup(const char* s);
// malloc'd concatenation of up to four strings (nullptr ones skipped).
char* cfg_concat(const char* a, const char* b, const char* c = nullptr, const char* d = nullptr);

// A lock on the directory that holds `file_path` (flock on a descriptor of
// the directory, so it belongs to this open and needs no file of its own).
// Writers hold it exclusive while they install a file and remove the file of
// the other type; readers hold it shared while they look for either file, so
// they never come between the two. No lock when the directory cannot be
// opened: the look-up then fails on its own.
class cfg_dir_lock {
public:
    cfg_dir_lock(const char* file_path, bool exclusive);
    ~cfg_dir_lock();
    cfg_dir_lock(const cfg_dir_lock&) = delete;
    cfg_dir_lock& operator=(const cfg_dir_lock&) = delete;

private:
    int fd_ = -1;
};
