// The start-up words: "+Codeset", "++VLW", "+v" and "+EDM".
#include "launcher/dos.h"

#include "bridge/trace.h"
#include "kelvo/nlstable.h"
#include "kelvo/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

startup_word first_startup_word(int argc, char* const argv[])
{
    if (argc < 2)
        return startup_word::none;
    if (std::strcmp(argv[1], "+Codeset") == 0)
        return startup_word::codeset;
    if (std::strcmp(argv[1], "++VLW") == 0)
        return startup_word::lock_test;
    if (argc == 2 && std::strncmp(argv[1], "+v", 2) == 0)
        return startup_word::version;
    return startup_word::none;
}

const char* host_codeset_name()
{
    // The name nlstable_init would load, without loading any table.
    return nlstable_host_name();
}

namespace {

const char* const uname_keys[] = {"KELVO_NODENAME", "KELVO_SYSNAME", "KELVO_SYSREL", "KELVO_SYSVER",
                                  "KELVO_SYSMACHINE"};

bool is_uname_line(const std::string& line)
{
    for (const char* key : uname_keys) {
        std::size_t n = std::strlen(key);
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == '=')
            return true;
    }
    return false;
}

// The file's lines without our five, each with its own line end kept.
bool read_kept_lines(int fd, std::string* kept)
{
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<std::size_t>(n));
    if (n < 0)
        return false;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::size_t end = nl == std::string::npos ? all.size() : nl + 1;
        std::string line = all.substr(pos, end - pos);
        if (!is_uname_line(line)) {
            kept->append(line);
            if (nl == std::string::npos)
                kept->push_back('\n');
        }
        pos = end;
    }
    return true;
}

bool write_all(int fd, const std::string& s)
{
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// The file is rewritten instead of appended to: the settings reader takes
// the first line of a name, so appended values would never be seen, and the
// file would grow past its size limit. The new file replaces the old one by
// rename, so a reader sees either the old or the new file.
int write_host_uname_to(const char* settings_path)
{
    struct utsname u;
    if (uname(&u) != 0)
        return -1;
    std::string kept;
    mode_t mode = 0644;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    int old = open(settings_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (old >= 0) {
        struct stat st;
        bool ok = fstat(old, &st) == 0 && S_ISREG(st.st_mode) && read_kept_lines(old, &kept);
        close(old);
        if (!ok)
            return -1;  // never replace a file we could not read whole
        mode = st.st_mode & 07777;
        owner = st.st_uid;
        group = st.st_gid;
    } else if (errno != ENOENT) {
        return -1;
    }
    const char* values[] = {u.nodename, u.sysname, u.release, u.version, u.machine};
    for (int i = 0; i < 5; ++i)
        kept += std::string(uname_keys[i]) + "=\"" + values[i] + "\"\n";

    std::string tmp = std::string(settings_path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, kept) && fchmod(fd, mode) == 0;
    if (ok && owner != static_cast<uid_t>(-1)) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_uid != owner || st.st_gid != group))
            ok = fchown(fd, owner, group) == 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), settings_path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void write_host_uname()
{
    if (write_host_uname_to(kelvo::paths().settings_file) != 0)
        DOS_TRACE("write_host_uname: %s not rewritten, errno %d\n", kelvo::paths().settings_file, errno);
}

namespace {

void add_mode_bits(const char* path, mode_t bits)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return;
    mode_t mode = st.st_mode & 07777;
    if ((mode & bits) == bits)
        return;
    DOS_TRACE("fix_etc_default_kelvo: old %s perms 0%o\n", path, static_cast<unsigned>(mode));
    if (chmod(path, mode | bits) == 0)
        DOS_TRACE("fix_etc_default_kelvo: new %s perms 0%o\n", path, static_cast<unsigned>(mode | bits));
}

} // namespace

void fix_etc_default_kelvo_at(const char* dir, const char* file)
{
    add_mode_bits(dir, 0555);
    add_mode_bits(file, 0444);
}

void fix_etc_default_kelvo()
{
    std::string file = kelvo::paths().settings_file;
    std::string dir = file.substr(0, file.rfind('/'));
    fix_etc_default_kelvo_at(dir.empty() ? "/" : dir.c_str(), file.c_str());
}
