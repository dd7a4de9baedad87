// Installation settings, home directory and privilege release.
#include "kelvo/settings.h"

#include "host/privs.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long min_settings_size = 5;
constexpr long max_settings_size = 8192;
constexpr std::size_t max_key_len = 80;

// Holds one of three states: not read yet, unusable, or the address of the parsed buffer.
kelvo_cache_word defaultenvptr = KELVO_CACHE_UNREAD;
const char* varkelvo_value = nullptr;
const char* statickelvo_value = nullptr;
const char* version_dir = nullptr;
char* version_path = nullptr;
kelvo_cache_word version_cache = KELVO_CACHE_UNREAD;
const char* hdir = nullptr;
char* hdir_copy = nullptr;  // hdir when it is our own copy
int hlen = 0;
bool privileges_released = false;
int (*drop_privileges)() = host::priv_drop_all;

// Parse the file's bytes in place into NUL-terminated entries ended by an
// empty entry. `buf` holds the data followed by a NUL and one spare byte.
void parse_settings(char* buf)
{
    // Reading and writing share the buffer. Each step writes no more than it has read, so the
    // writer cannot overtake the reader; only the final empty entry needs the spare byte.
    const char* r = buf;
    char* w = buf;
    // Blank lines must go, because an empty entry would mark the end of the list and hide what
    // follows.
    while (*r == '\n' || *r == '\r')
        ++r;
    bool in_name = true;
    char quote = 0;
    bool after_quote = false;
    for (;;) {
        char c = *r++;
        if (c == '\0') {
            *w++ = '\0';
            *w = '\0';
            return;
        }
        // A line end closes the entry even inside an open quote. The lines A="x y" z and B=1
        // become the entries "A=x y" and "B=1", with the text after the closing quote dropped.
        if (c == '\n') {
            *w++ = '\0';
            while (*r == '\n' || *r == '\r')
                ++r;
            in_name = true;
            quote = 0;
            after_quote = false;
            continue;
        }
        if (c == '\r' || after_quote)
            continue;
        // Only the first '=' ends the name; later ones belong to the value.
        if (in_name && c == '=') {
            *w++ = c;
            in_name = false;
            if (*r == '"' || *r == '\'')
                quote = *r++;
            continue;
        }
        if (quote && c == quote) {
            after_quote = true;
            continue;
        }
        *w++ = c;
    }
}

const char* lookup_entry(const char* entries, const char* name)
{
    std::size_t len = std::strlen(name);
    // The first of several equal names wins. The '=' check keeps "CODE" from matching
    // "CODEPAGE=437", and an entry without a value gives an empty string, not null.
    for (const char* e = entries; *e; e += std::strlen(e) + 1)
        if (std::strncmp(e, name, len) == 0 && e[len] == '=')
            return e + len + 1;
    return nullptr;
}

char* read_settings_file(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    off_t size = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) ? lseek(fd, 0, SEEK_END) : -1;
    if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return nullptr;
    }
    // Checked before anything is allocated. The warning goes straight to stderr because printmsg()
    // may itself need the settings to open its catalogue.
    if (size < min_settings_size || size > max_settings_size) {
        close(fd);
        std::fprintf(stderr, size < min_settings_size ? "WARNING: %s is invalid (too small, %lld).\n"
                                                      : "WARNING: %s is invalid (too large, %lld).\n",
                     path, static_cast<long long>(size));
        std::fputs("Not using it.\n", stderr);
        return nullptr;
    }
    // Two bytes more than the file: the closing NUL and the spare one that parse_settings() relies
    // on.
    char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 2));
    if (!buf) {
        close(fd);
        return nullptr;
    }
    ssize_t n = read(fd, buf, static_cast<std::size_t>(size));
    close(fd);
    // A short read is treated as failure, so a half-read file never supplies settings.
    if (n != size) {
        std::free(buf);
        return nullptr;
    }
    buf[n] = '\0';
    parse_settings(buf);
    return buf;
}

// Readable and searchable by the process.
bool usable_dir(const char* path)
{
    return path && access(path, R_OK | X_OK) == 0;
}

bool usable_absolute_dir(const char* path)
{
    return path && path[0] == '/' && usable_dir(path);
}

// A configured directory must be usable, while the default is taken unchecked. A bad setting
// returns null and is not remembered, so the next call looks again.
const char* install_dir(const char* key, const char* default_dir, const char** kept)
{
    if (*kept)
        return *kept;
    const char* v = getKelvoEnv(key);
    if (!v)
        return *kept = default_dir;
    if (usable_dir(v))
        return *kept = v;
    return nullptr;
}

// An ordinary user gets a usable absolute HOME other than "/". Root, and anyone left with "/",
// gets KELVO_ROOT_HOME if usable, then HOME if it is exactly "/root", else "/".
const char* choose_home()
{
    const char* home = std::getenv("HOME");
    const char* taken = usable_absolute_dir(home) ? home : "/";
    if (std::strcmp(taken, "/") != 0 && getuid() != 0)
        return taken;
    const char* root_home = getKelvoEnv("KELVO_ROOT_HOME");
    if (usable_absolute_dir(root_home))
        return root_home;
    if (home && std::strcmp(home, "/root") == 0)
        return home;
    return "/";
}

} // namespace

// Reads the file on first use and answers from memory afterwards, remembering failure too. Use one
// cache word per file, since the path is ignored once the word is set. Results point into the
// cached buffer and must not be freed.
const char* getKelvoEnvFile(const char* name, const char* path, kelvo_cache_word* cache)
{
    if (*cache == KELVO_CACHE_UNUSABLE)
        return nullptr;
    if (*cache == KELVO_CACHE_UNREAD) {
        char* buf = read_settings_file(path);
        if (!buf) {
            *cache = KELVO_CACHE_UNUSABLE;
            return nullptr;
        }
        *cache = reinterpret_cast<kelvo_cache_word>(buf);
    }
    return lookup_entry(reinterpret_cast<const char*>(*cache), name);
}

const char* getDefaultKelvoEnv(const char* key)
{
    return getKelvoEnvFile(key, kelvo::paths().settings_file, &defaultenvptr);
}

const char* getKelvoEnv(const char* key)
{
    std::size_t len = std::strlen(key);
    if (len < 1 || len > max_key_len)
        return nullptr;
    // The environment wins over the settings file even when its value is empty.
    if (const char* v = std::getenv(key))
        return v;
    return getDefaultKelvoEnv(key);
}

const char* getVARKELVO()
{
    return install_dir("VARKELVO", kelvo::paths().default_varkelvo, &varkelvo_value);
}

const char* getSTATICKELVO()
{
    return install_dir("STATICKELVO", kelvo::paths().default_statickelvo, &statickelvo_value);
}

const char* getKelvoVersion(const char* name)
{
    if (!version_path) {
        const char* dir = getVARKELVO();
        if (!dir)
            return nullptr;
        // "/Version" takes eight characters and the NUL one.
        std::size_t size = std::strlen(dir) + 9;
        char* p = static_cast<char*>(std::malloc(size));
        if (!p)
            return nullptr;
        std::snprintf(p, size, "%s/Version", dir);
        version_dir = dir;
        version_path = p;
    }
    return getKelvoEnvFile(name, version_path, &version_cache);
}

// The choice is made once, so later changes to HOME are not seen. One trailing slash is cut:
// "/home/x/" becomes "/home/x" with a length of 7, while "/" stays whole.
const char* get_env_HOME()
{
    if (hdir)
        return hdir;
    const char* h = choose_home();
    int len = static_cast<int>(std::strlen(h));
    if (len >= 2 && h[len - 1] == '/') {
        char* copy = strndup(h, static_cast<std::size_t>(len - 1));
        if (copy) {
            h = hdir_copy = copy;
            --len;
        } else {
            h = "/";
            len = 1;
        }
    }
    hlen = len;
    hdir = h;
    return hdir;
}

// Gives 0 until get_env_HOME() has run, so call that first.
int get_env_HOME_len() { return hlen; }

// Mode 1 remembers success and turns later calls into no-ops; other modes drop again each time. On
// failure mode 2 ends at once without a message, the others report first.
int release_privs(int mode)
{
    if (privileges_released)
        return 0;
    if (drop_privileges() != 0) {
        // Never go on, and never execute anything, with privileges left.
        if (mode == 2)
            _exit(127);
        printmsg("PRIV_DROP_FAIL", MSG_FATAL, stderr, "%d", errno);
        _exit(10);
    }
    if (mode == 1)
        privileges_released = true;
    return 0;
}

int release_privs() { return release_privs(1); }

bool privs_released() { return privileges_released; }

// The needle comes first, the reverse of strstr, and an empty needle finds nothing where strstr
// would return the haystack.
const char* str_find(const char* needle, const char* haystack)
{
    if (!needle || !haystack || !*needle || !*haystack)
        return nullptr;
    if (std::strlen(needle) > std::strlen(haystack))
        return nullptr;
    return std::strstr(haystack, needle);
}

char* str_copy_end(char* dst, const char* src)
{
    return stpcpy(dst, src);
}

// Copies at most n characters and then adds the NUL, so dst needs room for n + 1 bytes.
char* str_ncopy_end(char* dst, const char* src, unsigned n)
{
    while (n-- && *src)
        *dst++ = *src++;
    *dst = '\0';
    return dst;
}

char* str_cat_end(char* dst, const char* src)
{
    return stpcpy(str_end(dst), src);
}

// Here n limits the whole result, not the part added: "abc" with "xyz" and n = 5 gives "abcxy". A
// dst already that long is left unchanged.
char* str_ncat_end(char* dst, const char* src, unsigned n)
{
    char* end = str_end(dst);
    std::size_t have = static_cast<std::size_t>(end - dst);
    while (have < n && *src) {
        *end++ = *src++;
        ++have;
    }
    *end = '\0';
    return end;
}

char* str_end(const char* s)
{
    return const_cast<char*>(s) + std::strlen(s);
}

namespace kelvo {

void settings_reset_for_tests()
{
    // Only words above the unusable mark are addresses of buffers; the two marks must not reach
    // free.
    if (defaultenvptr > KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(defaultenvptr));
    if (version_cache > KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(version_cache));
    std::free(version_path);
    std::free(hdir_copy);
    hdir_copy = nullptr;
    defaultenvptr = KELVO_CACHE_UNREAD;
    version_cache = KELVO_CACHE_UNREAD;
    // These may point into the buffers just freed, so they have to be cleared with them.
    varkelvo_value = statickelvo_value = version_dir = nullptr;
    version_path = nullptr;
    hdir = nullptr;
    hlen = 0;
    privileges_released = false;
}

// Replaces the function release_privs() calls; null restores the real one.
void settings_drop_hook_for_tests(int (*drop)())
{
    drop_privileges = drop ? drop : host::priv_drop_all;
}

} // namespace kelvo
