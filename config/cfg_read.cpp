// Finding, reading, testing, listing and deleting configuration files.
#include "cfg_format.h"
#include "cfg_internal.h"
#include "kelvo/config.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns a configuration name into a path, opens the .cfd or .cfw file there and parses it line by
// line into a session_config. KelvoConfigRead picks the file under a shared directory lock and
// hands the stream to InputFile, which reads the session/version prelude, compares versions and
// then reads the remaining lines. An old file can send control to KelvoConfig_Upgrade, after which
// the read is tried once more. The first use of the caller's directory also creates it and checks
// for files that need upgrading. Failures to find or open a file go to cfg_errno, parse and
// version results to config_errno.
static const char cfg_source[] = "cfg_read";

int config_errno = 0;

namespace {

constexpr const char* config_subdir = ".kelvo";

// The caller's configuration directory, built at the first use.
char* my_config_dir = nullptr;

// Null, relative and unreachable paths all fail, so an unset environment variable can be passed
// straight in.
bool usable_dir(const char* path)
{
    return path && path[0] == '/' && access(path, R_OK | X_OK) == 0;
}

// Give an existing directory (not a symbolic link) to the real user and group.
void chown_dir_to_user(const char* path)
{
    // Ownership is changed through the descriptor, so it applies to the directory that was opened
    // even if the path is replaced meanwhile.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (fchown(fd, getuid(), getgid()) != 0)
        CFG_ERROR("fchown %s failed, errno = %d\n", path, errno);
    close(fd);
}

int access_retry(const char* path, int mode)
{
    int rc;
    do
        rc = access(path, mode);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Open a configuration file for reading: regular files only, so that a
// FIFO or device in its place cannot stall or feed the reader.
FILE* open_config_stream(const char* path)
{
    int fd = cfg_open_regular(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "r");
    // On success the stream owns fd and fclose closes it; only a failed fdopen leaves it to be
    // closed here.
    if (!f)
        close(fd);
    return f;
}

// One line without its newline. A line longer than a reader takes is read
// to its end and flagged. False at the end of the file.
bool read_line(FILE* in, std::string& line, bool& too_long)
{
    line.clear();
    too_long = false;
    int c;
    bool any = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        // At most cfg_line_max - 1 characters are kept; the rest is still consumed, so the next
        // call starts on a new line.
        if (line.size() < static_cast<std::size_t>(cfg_line_max - 1))
            line += static_cast<char>(c);
        else
            too_long = true;
    }
    // A last line without a newline still counts as a line; the call after it returns false.
    return any;
}

// Apply one line; an over-long line is one bad line.
int apply_line(session_config* cfg, FILE* in, bool* eof, int* id)
{
    std::string line;
    bool too_long = false;
    if (!read_line(in, line, too_long)) {
        *eof = true;
        return 0;
    }
    *eof = false;
    // In the prelude this result refuses the whole file; in the body InputFile records it and goes
    // on.
    if (too_long) {
        *id = CFG_ID_END;
        CFG_ERROR("Line too long\n");
        return CFG_PARSE_OPTION;
    }
    return ParseLine(cfg, line.c_str(), id);
}

// Read the session/version prelude; 0, or config_errno's value for a file
// that is refused.
int read_prelude(session_config* cfg, FILE* in, bool* seen_version)
{
    bool seen_session = false;
    *seen_version = false;
    // Ends once both keywords were seen, in either order, or at the first other keyword. That
    // other line is already applied to cfg, so the body loop can go on from the next one. End of
    // file inside the loop refuses the file, even after a session line.
    for (;;) {
        bool eof = false;
        int id = CFG_ID_END;
        int rc = apply_line(cfg, in, &eof, &id);
        if (eof)
            return CFG_BAD_NAME;
        if (rc)
            return rc;
        if (id == CFG_ID_COMMENT || id == CFG_ID_BLANK)
            continue;
        if (id == 0) {
            seen_session = true;
            if (*seen_version)
                break;
        } else if (id == 1) {
            *seen_version = true;
            if (seen_session)
                break;
        } else {
            break;
        }
    }
    return seen_session ? 0 : CFG_BAD_NAME;
}

// With update, a personal Unix drive's directory is made when it is missing.
void make_personal_dir(const session_config* cfg)
{
    // The letter is range-checked before it becomes an index: 'c' gives drives[2].
    char p = cfg->personaldrive;
    if (p < 'a' || p > 'z')
        return;
    const drive_record& d = cfg->drives[p - 'a'];
    if (d.kind != DRIVE_UNIX)
        return;
    char* dir = nullptr;
    // Only the last path component is made; with a missing parent mkdir fails and the read carries
    // on regardless.
    if (cfg_resolve_path(d.location, &dir) == 0 && dir && *dir && access(dir, R_OK | X_OK) != 0)
        mkdir(dir, 0755);
    std::free(dir);
}

bool bad_name(const char* name)
{
    // The null test must come first, since strlen and cfg_name_escapes both dereference the name.
    return !name || std::strlen(name) > static_cast<std::size_t>(cfg_max_name) || cfg_name_escapes(name);
}

} // namespace

// The result is borrowed, never to be freed, and may lie in getpwnam's static storage, so copy it
// before another password lookup. Outside cfg_named_user_mode any user but the template one is
// ignored and HOME is used.
const char* cfg_user_home(const char* user)
{
    if (user && std::strcmp(user, cfg_template_user) == 0) {
        const char* v = getVARKELVO();
        return v && *v ? v : "/";
    }
    if (!cfg_named_user_mode || !user)
        return get_env_HOME();
    struct passwd* pw = getpwnam(user);
    if (!pw || !pw->pw_dir) {
        CFG_ERROR("No user returned from getpwuid.\n");
        cfg_errno = CFG_SYSERR;
        printmsg("PASSWD_INFO", MSG_FATAL, stderr, "%s", "getpwuid");
        return "/";
    }
    // A one-character home is the root directory; KELVO_ROOT_HOME replaces it only when it is
    // absolute and accessible.
    if (std::strlen(pw->pw_dir) == 1) {
        const char* root_home = getKelvoEnv("KELVO_ROOT_HOME");
        if (usable_dir(root_home))
            return root_home;
    }
    return pw->pw_dir;
}

// The string stays owned by my_config_dir. Failure gives "" rather than null, so callers test the
// first character; nothing is cached then, and a later call tries again.
const char* KelvoGet_My_ConfigDir()
{
    if (my_config_dir)
        return my_config_dir;
    const char* home = get_env_HOME();
    // A home of "/" gives "/.kelvo", not "//.kelvo".
    char* dir = cfg_concat(home, std::strcmp(home, "/") == 0 ? "" : "/", config_subdir);
    if (!dir) {
        CFG_ERROR("%s malloc failed %d\n", "KelvoGet_My_ConfigDir:", errno);
        return "";
    }
    if (mkdir(dir, 0755) == 0 || errno == EEXIST)
        chown_dir_to_user(dir);
    // Kept before the upgrade check, which looks for files in it.
    my_config_dir = dir;
    // Each probe comes back into this function through the filename builders and is answered from
    // my_config_dir; without the cached value the recursion would not end. Any nonzero result
    // counts, so a file that exists but cannot be opened also starts the upgrade. For root only
    // "dos" matters.
    if (KelvoConfigExists(nullptr, "dos") != 0 || (getuid() != 0 && KelvoConfigExists(nullptr, "win") != 0))
        KelvoConfig_Upgrade();
    cfg_log_verbose("%s ret %s\n", "KelvoGet_My_ConfigDir:", my_config_dir);
    return my_config_dir;
}

char* KelvoMake_My_ConfigFilename(const char* name, const char* ext)
{
    const char* dir = KelvoGet_My_ConfigDir();
    if (!*dir || !name)
        return nullptr;
    return cfg_concat(dir, "/", name, ext);
}

// The result is a heap block the caller frees, which is why the cached directory is duplicated for
// a null user. For a named user the path is only built; no directory is created.
char* KelvoMake_U_ConfigDirname(const char* user)
{
    if (!user) {
        const char* dir = KelvoGet_My_ConfigDir();
        return *dir ? cfg_strdup(dir) : nullptr;
    }
    const char* home = cfg_user_home(user);
    return cfg_concat(home, std::strcmp(home, "/") == 0 ? "" : "/", config_subdir);
}

char* KelvoMake_U_ConfigFilename(const char* user, const char* name, const char* ext)
{
    if (!user)
        return KelvoMake_My_ConfigFilename(name, ext);
    char* dir = KelvoMake_U_ConfigDirname(user);
    if (!dir || !name) {
        std::free(dir);
        return nullptr;
    }
    char* path = cfg_concat(dir, "/", name, ext);
    std::free(dir);
    return path;
}

// Takes over the stream and closes it on every path. The caller owns the returned record, which
// may come with a nonzero config_errno; name is used only for rewriting.
session_config* InputFile(FILE* stream, const char* name, int update)
{
    session_config* cfg = KelvoConfigNew(nullptr);
    if (!cfg) {
        std::fclose(stream);
        return nullptr;
    }
    bool seen_version = false;
    if (int rc = read_prelude(cfg, stream, &seen_version)) {
        std::fclose(stream);
        KelvoConfigFree(cfg);
        config_errno = rc;
        return nullptr;
    }
    // A file without a version line counts as -1, older than any real version.
    int version = seen_version ? cfg->version : -1;
    cfg_log_verbose("InputFile: updateConfig %d version %d\n", update, version);

    bool rewrite = false, out_of_date = false;
    // Against 520001, a file of 519002 is upgraded with update and otherwise read and flagged; one
    // of 521000 is rewritten with update and otherwise flagged.
    if (version < cfg_current_version) {
        if (update) {
            std::fclose(stream);
            KelvoConfigFree(cfg);
            KelvoConfig_Upgrade();
            // Tells KelvoConfigRead to open the file again. It is set after the upgrade, so
            // nothing the upgrade stores in config_errno can hide it.
            config_errno = cfg_code_upgraded;
            return nullptr;
        }
        out_of_date = true;
    } else if (version > cfg_current_version) {
        (update ? rewrite : out_of_date) = true;
    }

    config_errno = 0;
    cfg_reading_body = 1;
    for (;;) {
        bool eof = false;
        int id = CFG_ID_END;
        int rc = apply_line(cfg, stream, &eof, &id);
        if (eof)
            break;
        // A bad line does not stop the read; the code of the last bad one remains.
        if (rc)
            config_errno = rc;
    }
    cfg_reading_body = 0;
    std::fclose(stream);

    if (rewrite) {
        config_errno = 0;
        KelvoConfigWrite(name, cfg, 1);
    }
    // This replaces the code of any bad line found in the body.
    if (out_of_date)
        config_errno = CFG_BAD_VERSION;
    // Done after the rewrite, so the forced standard mode stays in memory and is not written to
    // the file.
    if (cfg_enh_allowed() == 0)
        cfg->windowsmode = 1;
    if (update)
        make_personal_dir(cfg);
    return cfg;
}

session_config* KelvoConfigRead(const char* user, const char* name)
{
    if (bad_name(name)) {
        cfg_errno = CFG_BAD_NAME;
        return nullptr;
    }
    // Only the caller's own files, outside named-user mode, may be upgraded or rewritten.
    int update = !user && !cfg_named_user_mode;
    for (;;) {
        char* path = KelvoMake_U_ConfigFilename(user, name, ".cfd");
        if (!path)
            return nullptr;
        FILE* in = nullptr;
        {
            cfg_dir_lock lock(path, false);
            in = open_config_stream(path);
            // Only a missing .cfd leads to .cfw; one that is unreadable or not a regular file is
            // an error.
            if (!in && errno == ENOENT) {
                std::free(path);
                if (!(path = KelvoMake_U_ConfigFilename(user, name, ".cfw")))
                    return nullptr;
                in = open_config_stream(path);
            }
        }
        if (!in) {
            CFG_ERROR("Open %s failed, errno = %d\n", path, errno);
            std::free(path);
            cfg_errno = CFG_SYSERR;
            return nullptr;
        }
        std::free(path);
        session_config* cfg = InputFile(in, name, update);
        if (cfg || config_errno != cfg_code_upgraded || !update)
            return cfg;
        // The second pass cannot upgrade again, so the loop ends there; a file still old is
        // returned with CFG_BAD_VERSION.
        update = 0;
    }
}

// 0 means a file was found and opens, 1 that neither extension exists, 2 that one exists but
// cannot be opened. A refused name or a path that cannot be built also gives 0, with cfg_errno
// set; success does not clear cfg_errno.
int KelvoConfigExists(const char* user, const char* name)
{
    if (bad_name(name)) {
        cfg_errno = CFG_BAD_NAME;
        return 0;
    }
    char* path = KelvoMake_U_ConfigFilename(user, name, ".cfd");
    // Held to the end: the file found must still be there when it is opened.
    cfg_dir_lock lock(path, false);
    if (path && access_retry(path, F_OK) != 0) {
        std::free(path);
        // Both extensions live in the same directory, so the lock already held covers this file
        // too.
        path = KelvoMake_U_ConfigFilename(user, name, ".cfw");
        if (path && access_retry(path, F_OK) != 0) {
            std::free(path);
            return 1;
        }
    }
    if (!path) {
        cfg_errno = CFG_MEMORY;
        return 0;
    }
    int result = 2;
    // access judges by the real user id and open by the effective one; both must succeed.
    if (access_retry(path, R_OK) == 0) {
        if (FILE* f = open_config_stream(path)) {
            std::fclose(f);
            result = 0;
        }
    }
    std::free(path);
    return result;
}

#ifndef KELVO_CONFIG_DOS

namespace {

// More than four characters are required, so a bare ".cfd" is not listed.
bool listed_entry(const char* entry)
{
    std::size_t n = std::strlen(entry);
    return n > 4 && (std::strcmp(entry + n - 4, ".cfd") == 0 || std::strcmp(entry + n - 4, ".cfw") == 0) &&
           std::strncmp(entry, ".tmp", 4) != 0;
}

} // namespace

// On success the caller owns the list and its strings; on failure the outputs are untouched. A
// name with both a .cfd and a .cfw file appears twice.
int KelvoConfigList(char*** names, int* count)
{
    const char* dir = KelvoGet_My_ConfigDir();
    if (!*dir) {
        CFG_ERROR("Failed to get config directory\nOut of memory?\n");
        return CFG_BAD_DIR;
    }
    DIR* d = opendir(dir);
    if (!d) {
        CFG_ERROR("opendir of %s failed, errno = %d\n", dir, errno);
        return CFG_BAD_DIR;
    }
    int total = 0;
    while (struct dirent* e = readdir(d))
        if (listed_entry(e->d_name))
            ++total;
    // At least one slot is requested, so a null result always means out of memory, not an empty
    // directory.
    auto* list = static_cast<char**>(std::calloc(total > 0 ? total : 1, sizeof(char*)));
    if (!list) {
        closedir(d);
        CFG_ERROR("Out of memory\n");
        return CFG_MEMORY;
    }
    rewinddir(d);
    int taken = 0;
    // The directory may change between the two passes: total bounds the writes, and taken is the
    // count reported.
    while (taken < total) {
        struct dirent* e = readdir(d);
        if (!e)
            break;
        if (!listed_entry(e->d_name))
            continue;
        // listed_entry guarantees a dot; taking the last one turns "a.b.cfd" into "a.b".
        const char* dot = std::strrchr(e->d_name, '.');
        char* copy = strndup(e->d_name, static_cast<std::size_t>(dot - e->d_name));
        if (!copy) {
            closedir(d);
            KelvoFreeList(list, taken);
            CFG_ERROR("Out of memory\n");
            return CFG_MEMORY;
        }
        cfg_log_verbose("KelvoConfigList:%s\n", copy);
        list[taken++] = copy;
    }
    closedir(d);
    *names = list;
    *count = taken;
    return 0;
}

#endif

namespace {

// The file the reader would take: .cfd first, then .cfw; nullptr when
// neither exists.
char* existing_config_file(const char* name, const char** ext)
{
    // Takes no lock itself; KelvoConfigDelete holds the exclusive one around it.
    for (const char* e : {".cfd", ".cfw"}) {
        char* path = KelvoMake_My_ConfigFilename(name, e);
        if (path && access_retry(path, F_OK) == 0) {
            *ext = e;
            return path;
        }
        std::free(path);
    }
    return nullptr;
}

} // namespace

int KelvoConfigDelete(const char* name)
{
    if (!name)
        return CFG_PARSE_INTERNAL_ERROR;
    if (std::strcmp(name, "dos") == 0 || std::strcmp(name, "win") == 0) {
        CFG_ERROR("Not allowed to delete %s\n", name);
        return CFG_NOT_DEL;
    }
    if (bad_name(name))
        return CFG_BAD_NAME;
    // Cleared so that a null record can be told apart below: nonzero means the file could not be
    // opened, zero that it was refused while parsing, and such a file is still deleted.
    cfg_errno = 0;
    session_config* cfg = KelvoConfigRead(nullptr, name);
    if (!cfg && cfg_errno != 0) {
        CFG_ERROR("Could not read %s, error = %d\n", name, cfg_errno);
        return cfg_errno;
    }
    if (!cfg)
        CFG_ERROR("Could not read %s, error = %d\n", name, config_errno);
    // The file of the record's type; when that is not there (a file that
    // does not parse, or whose extension does not match its session type)
    // the file the reader took goes instead.
    const char* ext = nullptr;
    char* path = nullptr;
    char* any = KelvoMake_My_ConfigFilename(name, ".cfd");
    // Must come after KelvoConfigRead, which takes a shared lock through its own descriptor. flock
    // sets separate opens against each other even in one process, so holding this lock across the
    // read would hang.
    cfg_dir_lock lock(any, true);
    std::free(any);
    if (cfg) {
        ext = cfg->session == SESSION_DOS ? ".cfd" : ".cfw";
        path = KelvoMake_My_ConfigFilename(name, ext);
        if (path && access_retry(path, F_OK) != 0 && errno == ENOENT) {
            std::free(path);
            path = existing_config_file(name, &ext);
        }
    } else {
        path = existing_config_file(name, &ext);
    }
    if (cfg)
        KelvoConfigFree(cfg);
    if (!path) {
        CFG_ERROR("Could not get filename\n");
        return CFG_SYSERR;
    }
    if (unlink(path) != 0) {
        CFG_ERROR("unlink failed, errno = %d\n", errno);
        std::free(path);
        return CFG_SYSERR;
    }
    std::free(path);
    // ext is set whenever path is, so the entry reported is the file just unlinked, such as
    // "foo.cfd".
    if (std::strncmp(name, ".tmp", 4) != 0)
        _kcAddDtObj((std::string(name) + ext).c_str(), "remove");
    return 0;
}

// Returns 0 with a heap string the caller frees, 1 for an unset variable, 2 when memory runs out,
// 3 for missing arguments.
int cfg_resolve_path(const char* location, char** out)
{
    if (!out)
        return 3;
    *out = nullptr;
    if (!location || !*location)
        return 3;
    std::string result;
    if (location[0] == '/') {
        result = location;
    } else {
        // With HOME as "/u", "HOME/docs/" splits into "HOME" and "/docs/" and ends as "/u/docs";
        // plain "HOME" becomes "/u/" and then "/u".
        const char* slash = std::strchr(location, '/');
        std::string first = slash ? std::string(location, static_cast<std::size_t>(slash - location)) : location;
        const char* rest = slash ? slash : "/";
        const char* base = nullptr;
        if (first == "home" || first == "HOME")
            base = get_env_HOME();
        else
            base = getKelvoEnv(first.c_str());
        if (!base)
            return 1;
        result = std::string(base) + rest;
    }
    if (result.size() > 1 && result.back() == '/')
        result.pop_back();
    *out = cfg_strdup(result.c_str());
    return *out ? 0 : 2;
}
