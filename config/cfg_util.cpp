// Log lines, the enhanced-mode query and small string helpers.
#include "cfg_internal.h"

#include "kelvo/klvcall.h"
#include "kelvo/program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Writes log messages, joins strings and locks directories for the configuration code. Messages
// appear only with a log file set and debugging on, and each is flushed at once so that it
// survives a crash. The lock object takes a flock in its constructor and drops it by closing the
// descriptor in its destructor.
bool log_on() { return logFile != nullptr && dbgEnable != 0; }

int (*enh_query)() = get_enh_allowed;

} // namespace

void cfg_log_error(const char* source, int line, const char* format, ...)
{
    if (!log_on())
        return;
    std::fprintf(logFile, "Error in %s at %d:\n", source, line);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
    std::fflush(logFile);
}

void cfg_log_verbose(const char* format, ...)
{
    if (!log_on())
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
    std::fflush(logFile);
}

int cfg_enh_allowed() { return enh_query(); }

// Null restores the default, so enh_query can be called without a test.
void cfg_set_enh_query(int (*query)()) { enh_query = query ? query : get_enh_allowed; }

bool cfg_name_escapes(const char* name)
{
    // ".." is refused anywhere, so "a..b" fails too; name must not be null.
    return std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr;
}

char* cfg_strdup(const char* s)
{
    return s ? strdup(s) : nullptr;
}

char* cfg_concat(const char* a, const char* b, const char* c, const char* d)
{
    const char* parts[] = {a, b, c, d};
    // Starts at 1 for the terminator: "/u", "/" and ".kelvo" need 10 bytes. Null parts are
    // skipped.
    std::size_t len = 1;
    for (const char* p : parts)
        if (p)
            len += std::strlen(p);
    char* out = static_cast<char*>(std::malloc(len));
    if (!out)
        return nullptr;
    char* at = out;
    for (const char* p : parts)
        if (p) {
            std::size_t n = std::strlen(p);
            std::memcpy(at, p, n);
            at += n;
        }
    *at = '\0';
    return out;
}

cfg_dir_lock::cfg_dir_lock(const char* file_path, bool exclusive)
{
    if (!file_path)
        return;
    std::string dir(file_path);
    std::size_t slash = dir.rfind('/');
    // "/a/b.cfd" locks "/a", "/b.cfd" locks "/" and "b.cfd" locks ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    int rc;
    do
        rc = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    // Failure is silent: the caller goes on without a lock.
    if (rc != 0) {
        close(fd_);
        fd_ = -1;
    }
}

cfg_dir_lock::~cfg_dir_lock()
{
    if (fd_ >= 0)
        close(fd_);
}
