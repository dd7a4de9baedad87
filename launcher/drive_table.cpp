// The host drive table and the current drive.
#include "launcher/drive_table.h"

#include "launcher/dos.h"
#include "launcher/drives.h"
#include "launcher/prep_trace.h"

#include "bridge/tvcache.h"

#include "fileserver/dxs_drive.h"
#include "fileserver/dxs_names.h"
#include "kelvo/settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Keeps a table of the Unix directories that stand for DOS drives, indexed by drive number with 1
// for a:, and moves the process between them. An entry owns heap copies of its root, saved
// directory and label. add_to_drive_table fills entries, set_initial_drive picks the starting one,
// and drivenum_set then saves the directory of the drive being left and enters that of the new
// one. working_dir holds the tracked directory as text, while cwd_valid tells whether the process
// is known to be in it. table_drives hands the same state to the file server.
host_drive host_drive_table[27];

namespace {

bool table_used = false;
int current_drive = 0;
int initial_drive = 0;
// False means the process may be somewhere other than working_dir, so drivenum_set must chdir even
// when the text already matches.
bool cwd_valid = false;
// Null until the first valid entry is added; an unset HOME is then stored as "" so that it is
// looked up once.
const char* home_dir = nullptr;
int home_len = 0;

bool in_table(int drive) { return drive >= 0 && drive <= 26 && host_drive_table[drive].root; }

// Resets the pointers after freeing them, so the slot has a null root, which in_table takes as
// absent, and can be freed again without harm.
void free_entry(host_drive& e)
{
    std::free(e.root);
    std::free(e.cwd);
    std::free(e.label);
    e = host_drive{};
}

int root_depth(const char* root)
{
    if (std::strcmp(root, "/") == 0)
        return 0;
    int depth = 1;
    for (const char* p = root + 1; *p; ++p)
        if (*p == '/')
            ++depth;
    return depth;
}

char* default_label(const char* root)
{
    std::size_t rl = std::strlen(root);
    // With HOME "/home/u" (7) and root "/home/u/dos" (11), the allocation is 11 - 7 + 2 = 6 bytes
    // for "~/dos" and its terminator. The minimum of 2 keeps an empty HOME or "/" from shortening
    // anything.
    if (home_len >= 2 && static_cast<std::size_t>(home_len) <= rl && std::strncmp(root, home_dir, home_len) == 0) {
        char* label = static_cast<char*>(std::malloc(rl - home_len + 2));
        if (label) {
            label[0] = '~';
            std::strcpy(label + 1, root + home_len);
        }
        return label;
    }
    return strdup(root);
}

// The tracked working directory after a chdir to `path` from it, built
// lexically; false when it would not fit.
bool tracked_after(const char* path, char* out)
{
    char buf[DRIVE_CWD_MAX + 1];
    std::size_t len = 0;
    if (path[0] != '/') {
        len = std::strlen(working_dir);
        if (len > DRIVE_CWD_MAX)
            return false;
        std::memcpy(buf, working_dir, len + 1);
        // The root is held as length 0 because a component brings its own leading slash; keeping
        // the "/" would give "//a".
        if (len == 1 && buf[0] == '/')
            len = 0;
    }
    buf[len] = '\0';
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* end = p;
        while (*end && *end != '/')
            ++end;
        std::size_t cl = static_cast<std::size_t>(end - p);
        if (cl == 0)
            break;
        if (cl == 1 && p[0] == '.') {
            // nothing
        } else if (cl == 2 && p[0] == '.' && p[1] == '.') {
            // From "/a/b", ".." cuts at the last slash and leaves "/a". At the root no slash is
            // found and the path stays there.
            char* slash = std::strrchr(buf, '/');
            len = slash ? static_cast<std::size_t>(slash - buf) : 0;
            buf[len] = '\0';
        } else {
            if (len + 1 + cl > DRIVE_CWD_MAX)
                return false;
            buf[len++] = '/';
            std::memcpy(buf + len, p, cl);
            len += cl;
            buf[len] = '\0';
        }
        p = end;
    }
    if (len == 0)
        std::strcpy(buf, "/");
    std::strcpy(out, buf);
    return true;
}

} // namespace

void clear_drive_table()
{
    for (host_drive& e : host_drive_table)
        free_entry(e);
}

void drive_table_reset_for_tests()
{
    clear_drive_table();
    table_used = false;
    current_drive = initial_drive = 0;
    cwd_valid = false;
    home_dir = nullptr;
    home_len = 0;
}

void add_to_drive_table(int drive, const char* root, const char* cwd)
{
    if (!table_used) {
        clear_drive_table();
        table_used = true;
    }
    PTRACE(PT_DRIVES, "add_to_drive_table %d %s %s\n", drive, root ? root : "(null)", cwd ? cwd : "(null)");
    if (drive > 26 || drive < 0 || !root || !cwd || root[0] != '/' || cwd[0] != '/')
        return;
    if (std::strlen(cwd) > DRIVE_CWD_MAX)
        return;
    // Both copies are made before the old entry is freed, so running out of memory leaves that
    // entry as it was. The cwd buffer gets full size whatever its first text, because
    // set_drive_cwd and drivenum_set overwrite it in place.
    char* new_root = strdup(root);
    char* new_cwd = static_cast<char*>(std::malloc(DRIVE_CWD_MAX + 1));
    if (!new_root || !new_cwd) {
        PTRACE(PT_ANY, "add_to_drive_table malloc %d fail\n", DRIVE_CWD_MAX + 1);
        std::free(new_root);
        std::free(new_cwd);
        return;
    }
    host_drive& e = host_drive_table[drive];
    free_entry(e);
    e.root = new_root;
    e.root_len = static_cast<int>(std::strlen(new_root));
    e.cwd = new_cwd;
    std::strcpy(e.cwd, cwd);
    e.depth = root_depth(new_root);
    if (!home_dir) {
        home_dir = get_env_HOME();
        if (!home_dir)
            home_dir = "";
        home_len = static_cast<int>(std::strlen(home_dir));
        PTRACE(PT_DRIVES, "HOME env %d %s\n", home_len, home_dir);
    }
    e.label = default_label(new_root);
    // The drive stays usable without a label: label_len 0 makes get_drive_label fall back to the
    // letter.
    if (!e.label) {
        PTRACE(PT_ANY, "add_to_drive_table malloc %d failed\n", e.root_len + 2);
        e.label_len = 0;
        return;
    }
    e.label_len = static_cast<int>(std::strlen(e.label));
    PTRACE(PT_DRIVES, "default label %d %s\n", e.label_len, e.label);
}

void remove_from_drive_table(int drive)
{
    if (drive < 1 || drive > 26)
        return;
    PTRACE(PT_DRIVES, "remove_from_drive_table %d\n", drive);
    free_entry(host_drive_table[drive]);
}

// Returns the stored copy, or null when the drive is absent or the path too long. It changes the
// saved text and does not chdir.
char* set_drive_cwd(int drive, const char* path)
{
    if (!in_table(drive) || !host_drive_table[drive].cwd || std::strlen(path) > DRIVE_CWD_MAX)
        return nullptr;
    std::strcpy(host_drive_table[drive].cwd, path);
    return host_drive_table[drive].cwd;
}

const char* get_drive_root(int drive) { return in_table(drive) ? host_drive_table[drive].root : ""; }
int get_drive_root_len(int drive) { return in_table(drive) ? host_drive_table[drive].root_len : 0; }
int get_drive_depth(int drive) { return in_table(drive) ? host_drive_table[drive].depth : 0; }
const char* get_drive_cwd(int drive) { return in_table(drive) ? host_drive_table[drive].cwd : ""; }
int get_current_drive() { return current_drive; }
const char* get_current_drive_root() { return in_table(current_drive) ? host_drive_table[current_drive].root : "/"; }
int get_current_drive_depth() { return get_drive_depth(current_drive); }
int get_initial_drive() { return initial_drive; }

// Needs a filled table, since the drive's saved directory is read from it. An absent drive or a
// failed chdir leaves working_dir alone, though the drive number is set all the same.
const char* set_initial_drive(int drive)
{
    if (drive == 0 || drive > 26)
        drive = 3;
    PTRACE(PT_DRIVES, "set_initial_drive %d\n", drive);
    current_drive = initial_drive = drive;
    const char* cwd = get_drive_cwd(drive);
    if (*cwd && chdir(cwd) == 0)
        std::strcpy(working_dir, cwd);
    return working_dir;
}

void invalidate_cwd() { cwd_valid = false; }

// Returns 0, or -1 with errno set. working_dir is written after chdir succeeds, so on failure it
// keeps its old text, and the cleared cwd_valid makes return_to_tracked enter that directory
// again.
int change_cwd(const char* path)
{
    char next[DRIVE_CWD_MAX + 1];
    // The directory is entered by the path the tracked text names, so that
    // ".." after a symbolic link leads where the tracked text says.
    if (!tracked_after(path, next)) {
        cwd_valid = false;
        errno = ENAMETOOLONG;
        return -1;
    }
    int r = chdir(next);
    if (r != 0) {
        cwd_valid = false;
        return r;
    }
    cwd_valid = true;
    std::strcpy(working_dir, next);
    PTRACE(PT_TRACE, "New cwd=%s\n", working_dir);
    return 0;
}

namespace {

int return_to_tracked()
{
    if (cwd_valid)
        return 0;
    if (chdir(working_dir) != 0) {
        PTRACE(PT_DRIVENUM, "drivenum_set: chdir failed\n");
        return 1;
    }
    cwd_valid = true;
    return 0;
}

} // namespace

// Returns 0 once the process is in the drive's directory, and 1 for drive 0, a drive not in the
// table or a failed chdir. Choosing the current drive again just repairs a doubtful working
// directory.
int drivenum_set(int drive)
{
    if (drive == 0) {
        PTRACE(PT_DRIVENUM, "drivenum_set: ignoring drivenum 0\n");
        return 1;
    }
    if (drive == current_drive)
        return return_to_tracked();
    PTRACE(PT_DRIVENUM, "drivenum_set  change from drive %d to %d\n", current_drive, drive);
    // A drive not in the table changes nothing: the current drive keeps its
    // own lock, case and name-mapping modes.
    const char* cwd = get_drive_cwd(drive);
    if (*cwd == '\0') {
        PTRACE(PT_DRIVENUM, "drivenum_set: invalid drive number %d\n", drive);
        return 1;
    }
    invalidate_namecache();
    set_drive_lock_mode(drive);
    if (in_table(current_drive) && host_drive_table[current_drive].cwd) {
        PTRACE(PT_DRIVENUM, "drivenum_set: saving current wd: %s\n", working_dir);
        // Must come before change_cwd, which overwrites working_dir with the new drive's
        // directory.
        std::strcpy(host_drive_table[current_drive].cwd, working_dir);
    }
    current_drive = drive;
    tvcache_set_drive(drive);
    if (std::strcmp(working_dir, cwd) != 0) {
        if (change_cwd(cwd) == -1) {
            PTRACE(PT_DRIVENUM, "drivenum_set: chdir FAILED %s\n", cwd);
            return 1;
        }
        return 0;
    }
    if (cwd_valid) {
        PTRACE(PT_DRIVENUM, "drivenum_set: no chdir\n");
        return 0;
    }
    return return_to_tracked();
}

// Fills buf with the label, cut to size - 1 characters, or with the drive letter when there is no
// label: drive 3 gives '@' + 3 = 'C'. The letter case returns null although buf is filled, so
// drive_label relies on the buffer and ignores the result.
char* get_drive_label(char* buf, int size)
{
    if (size <= 0)
        return nullptr;
    if (!in_table(current_drive) || host_drive_table[current_drive].label_len == 0) {
        if (size >= 2) {
            buf[0] = static_cast<char>('@' + current_drive);
            buf[1] = '\0';
        } else {
            buf[0] = '\0';
        }
        return nullptr;
    }
    std::strncpy(buf, host_drive_table[current_drive].label, static_cast<std::size_t>(size - 1));
    buf[size - 1] = '\0';
    return buf;
}

namespace {

// The drive table as the file server sees it.
class table_drives final : public dxs_drive_services {
public:
    const char* cur_dir() override { return working_dir; }
    const char* current_drive_root() override { return get_current_drive_root(); }
    int current_drive_depth() override { return get_current_drive_depth(); }
    void drive_label(char* buffer, int size) override { get_drive_label(buffer, size); }
    int change_cwd(const char* path) override { return ::change_cwd(path); }
    void invalidate_cwd() override { ::invalidate_cwd(); }
};

table_drives file_server_drives;

} // namespace

void register_file_server_drives() { dxs_set_drive_services(&file_server_drives); }
