// Drive letters, installation paths and the drive-table set-up.
#include "launcher/screen.h"
#include "launcher/drives.h"

#include "bridge/disk.h"

#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/options.h"
#include "launcher/prep_trace.h"
#include "launcher/prepare.h"
#include "launcher/seams.h"

#include "bridge/bridge.h"
#include "fileserver/dxs_names.h"
#include "fileserver/rlock/rlock.h"
#include "host/privs.h"
#include "kelvo/config.h"
#include "kelvo/paths.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Turns the session's configured drive records into drive letters, roots and start directories,
// and builds the paths of files the session needs. setup_drive_table settles the letters, prepares
// the private temporary directory, fills the host drive table and picks the initial drive, ending
// the process when the configuration cannot be used. Its findings stay in st, which later queries
// read. Many path getters build their string on first use and keep it, so those that depend on st
// must wait until setup is done. Drive numbers run from 1 for a:, while indexes into the records
// run from 0.
int init_third_drive = 0;
int init_boot_drive = 0;
int drive_private_locks = 0;
int drive_unix_locks = 0;
int drive_case_mapping = 0;

namespace {

constexpr int NFS_MAGIC = 0x6969;

// What setup learns about the drives. A letter or number of 0 and an index of -1 mean "not found".
// A number is its index plus one, so c: has index 2 and number 3.
struct drive_letter_state {
    char sdos_letter = 0;
    int sdos_num = 0;
    std::string sdos_root;
    char max_letter[5] = {0, 0, 0, 0, 0};  // by kind 1..4
    char pers_letter = 0;
    int pers_num = 0;
    int pers_index = -1;
    // Borrowed from the personal drive's record and not owned here, so it is valid as long as that
    // record's location is not replaced.
    const char* pers_root = nullptr;
    int pers_root_len = 0;
    char root_letter = 0;
    int root_num = 0;
    int root_index = -1;
    bool letters_done = false;
    bool cdrive_private = false;
    std::string private_tmp;
    bool private_tmp_ok = false;
    // Record indexes of the drives that start below their own root. A slot dropped during setup
    // becomes -1 and is not closed up, so readers must skip negative slots and not stop at
    // inside_count.
    int inside[26];
    int inside_count = 0;
    // -1 until get_image_partsys has worked it out.
    int image_partsys = -1;
};
drive_letter_state st;

// DOS-side paths; the first character is the drive letter.
char quit_path[] = "s:\\kelvo\\quit";
char devload_path[] = "s:\\kelvo\\lib\\devload.exe";
char klvtsr_path[] = "s:\\kelvo\\lib\\klvtsr.exe";
char keyb_path[] = "s:\\dos\\keyb";
char sdos_comspec[] = "s:\\DOS\\COMMAND.COM";
char keyboard_sys_path[] = "s:\\dos\\keyboard.sys";
char pers_comspec[] = "p:\\COMMAND.COM";

// For these strings empty means "not built yet". cache_windows_dir needs have_windows_dir beside
// it, because there an empty string is a real answer.
std::string cache_default_dos_path, cache_image_std, cache_bios_rom, cache_sdos_dos, cache_sdos_command,
    cache_windows_dir, cache_hd0, cache_batfile_name, cache_sysfile_name, cache_batfile_path,
    cache_sysfile_path, cache_ae_batfile, cache_cnfg_line, cache_em, cache_xws, cache_crt, cache_kbd;
bool have_windows_dir = false;
char autoexec_buf[1024];
char config_sys_buf[1024];

// A configured installation directory that cannot be used gives way to the
// built-in one.
const char* or_builtin(const char* dir, const char* builtin) { return dir ? dir : builtin; }
// The first non-null source wins: varkelvo_dir, then getVARKELVO(), then the built-in path.
// statickelvo follows the same order.
const char* varkelvo()
{
    return varkelvo_dir ? varkelvo_dir : or_builtin(getVARKELVO(), kelvo::paths().default_varkelvo);
}
const char* statickelvo()
{
    return statickelvo_dir ? statickelvo_dir : or_builtin(getSTATICKELVO(), kelvo::paths().default_statickelvo);
}


// Null without a session configuration. The query functions check for that, but the setup
// functions index the records directly, so session_cfg must be in place before setup_drive_table.
drive_record* drives() { return session_cfg ? session_cfg->drives : nullptr; }

// Returns a malloc'd copy that the caller must free; it ends the process when memory runs out, so
// callers need no null check.
char* dup_or_die(const std::string& s)
{
    char* c = static_cast<char*>(std::malloc(s.size() + 1));
    if (!c) {
        printmsg("MALLOC_FAIL", MSG_FATAL, stderr, "%d%d", static_cast<int>(s.size() + 1), errno);
        std::exit(10);
    }
    std::memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// A location "NAME/rest" with NAME a setting (home or HOME: the home
// directory) becomes the setting's value followed by "/rest".
void expand_setting_location(drive_record& d, char letter)
{
    const char* loc = d.location;
    const char* slash = std::strchr(loc, '/');
    if (!slash) {
        PTRACE(PT_TRACE, "No trailing slash!\n");
        printmsg("DRVDIR_CONFIG_ERR", MSG_FATAL, stderr, "%c%s", letter, loc);
        std::exit(10);
    }
    std::string name(loc, static_cast<std::size_t>(slash - loc));
    const char* value = name == "home" || name == "HOME" ? get_env_HOME() : getKelvoEnv(name.c_str());
    if (!value) {
        PTRACE(PT_TRACE, "Unusable env variable\n");
        printmsg("DRVDIR_NOGOOD", MSG_FATAL, stderr, "%c%s", letter, loc);
        std::exit(10);
    }
    // With a home directory of "/home/u", "HOME/dos" becomes "/home/u/dos". slash points into the
    // old location, so the new string must be complete before that location is freed.
    char* expanded = dup_or_die(std::string(value) + slash);
    std::free(d.location);
    d.location = expanded;
    PTRACE(PT_TRACE, "converted to %s\n", d.location);
}

// Leaves the location absolute, with single slashes and no trailing one, because path_is_inside
// and the plain string comparisons of roots depend on that form. It is called in ascending index
// order, so the last letter stored in max_letter is the highest.
void prepare_unix_drive(drive_record& d, int index)
{
    char letter = static_cast<char>('a' + index);
    st.max_letter[DRIVE_UNIX] = letter;
    if (!d.location || !*d.location) {
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%s%d", "cfglib", "bad drive_location", index);
        std::exit(10);
    }
    PTRACE(PT_TRACE, "udrive %s\n", d.location);
    if (d.location[0] != '/')
        expand_setting_location(d, letter);
    collapse_slashes(d.location);
    std::size_t len = std::strlen(d.location);
    // "/a/b/" becomes "/a/b"; the length test keeps "/" itself from turning into an empty string.
    if (len > 1 && d.location[len - 1] == '/')
        d.location[len - 1] = '\0';
    if (access(d.location, R_OK | X_OK) != 0) {
        PTRACE(PT_TRACE, "Unaccessable %s\n", d.location);
        printmsg("DRVDIR_NOGOOD", MSG_FATAL, stderr, "%c%s", letter, d.location);
        std::exit(10);
    }
    PTRACE(PT_TRACE, "drive %c location is: %s\n", letter, d.location);
    // When several drives share this root the last one wins, except that j: is kept once found.
    // With matches at e:, j: and m:, the result is j:.
    if (st.sdos_root == d.location && st.sdos_letter != 'j') {
        st.sdos_letter = letter;
        st.sdos_num = index + 1;
    }
    // The same rule with d: as the preferred letter: "/" on d: and f: gives d:, on c: and f: gives
    // f:.
    if (std::strcmp(d.location, "/") == 0 && st.root_letter != 'd') {
        st.root_letter = letter;
        st.root_num = index + 1;
        st.root_index = index;
    }
}

// A DOS session uses its configured letter and other sessions use c:. This has to follow
// prepare_unix_drive, which may free and replace the location that pers_root is about to point to.
void set_personal_drive()
{
    drive_record* dr = drives();
    char letter = session_cfg->session == SESSION_DOS ? session_cfg->personaldrive : 'c';
    if (letter < 'a' || letter > 'z' || dr[letter - 'a'].kind != DRIVE_UNIX) {
        PTRACE(PT_TRACE, "Unusable personaldrive setting\n");
        printmsg("DRVDIR_PERS_NG", MSG_FATAL, stderr, "%c", letter);
        std::exit(10);
    }
    st.pers_letter = letter;
    st.pers_index = letter - 'a';
    st.pers_num = st.pers_index + 1;
    st.pers_root = dr[st.pers_index].location;
    st.pers_root_len = static_cast<int>(std::strlen(st.pers_root));
    pers_comspec[0] = letter;
}

// The paths are writable arrays so that the letter can be patched in place. Pointers handed out by
// the getters therefore show the new letter too.
void set_sdos_letters()
{
    for (char* p : {quit_path, devload_path, klvtsr_path, keyb_path, sdos_comspec, keyboard_sys_path})
        p[0] = st.sdos_letter;
}

// Group or world write permission disqualifies the directory: mode 0755 passes, 0775 does not.
// Callers fill s with lstat, so a symbolic link is not accepted as a directory.
bool user_owned_private_dir(const struct stat& s)
{
    return S_ISDIR(s.st_mode) && s.st_uid == getuid() && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool test_files_allowed()
{
    // Overrides of the installation's programs only for a process that
    // holds no privilege it could lend them.
    using host::priv;
    return getuid() == geteuid() && getgid() == getegid() && !host::priv_permitted(priv::dac_override) &&
           !host::priv_permitted(priv::dac_read_search) && !host::priv_permitted(priv::session_node);
}

// An absolute value is used as it is, and a relative one is placed under the home directory:
// "swap" with home "/home/u" gives "/home/u/swap". An unset or empty setting gives the fallback.
std::string dir_from_setting(const char* key, const std::string& fallback)
{
    const char* v = getKelvoEnv(key);
    if (v && v[0] == '/')
        return v;
    if (v && *v) {
        const char* home = get_env_HOME();
        return std::string(home ? home : "") + "/" + v;
    }
    return fallback;
}

// Keeps the last eight digits, because a DOS file name has room for eight characters before its
// extension: 123456789 becomes "23456789".
std::string pid_digits()
{
    std::string d = std::to_string(get_pid_cached());
    return d.size() > 8 ? d.substr(d.size() - 8) : d;
}

} // namespace

void drives_reset_for_tests()
{
    // Destroying and rebuilding the object in place brings back its member initializers without
    // listing the fields here.
    st.~drive_letter_state();
    new (&st) drive_letter_state();
    for (std::string* s : {&cache_default_dos_path, &cache_image_std, &cache_bios_rom, &cache_sdos_dos,
                           &cache_sdos_command, &cache_windows_dir, &cache_hd0, &cache_batfile_name,
                           &cache_sysfile_name, &cache_batfile_path, &cache_sysfile_path, &cache_ae_batfile,
                           &cache_cnfg_line, &cache_em, &cache_xws, &cache_crt, &cache_kbd})
        s->clear();
    have_windows_dir = false;
    drive_private_locks = drive_unix_locks = drive_case_mapping = 0;
    init_third_drive = init_boot_drive = 0;
    rlocks_shared = 1;
}

// Works in place, which is possible because the write position cannot pass the read position.
// "//a///b/" becomes "/a/b/": one trailing slash survives, and prepare_unix_drive removes it.
void collapse_slashes(char* path)
{
    char* w = path;
    for (const char* r = path; *r; ++r)
        if (!(*r == '/' && w > path && w[-1] == '/'))
            *w++ = *r;
    *w = '\0';
}

// Compares whole components. For dir "/a/b" (4), "/a/b/c" has '/' at position 4 and is inside,
// "/a/b" ends there and is inside, and "/a/bc" has 'c' there and is not. dir must have no trailing
// slash; "/" is handled apart for that reason.
int path_is_inside(const char* dir, int dir_len, const char* path, int path_len)
{
    if (std::strcmp(dir, "/") == 0)
        return 1;
    if (dir_len > path_len)
        return 0;
    if (std::strncmp(dir, path, static_cast<std::size_t>(dir_len)) != 0)
        return 0;
    return path[dir_len] == '/' || path[dir_len] == '\0';
}

void setup_drive_letters()
{
    // Needed before the loop, since prepare_unix_drive finds the shared DOS drive by comparing
    // locations with this path.
    st.sdos_root = std::string(varkelvo()) + "/dosroot";
    st.sdos_letter = 0;
    st.sdos_num = 0;
    st.root_letter = 0;
    st.root_num = 0;
    drive_record* dr = drives();
    for (int i = 0; i < 26; ++i) {
        switch (dr[i].kind) {
        case DRIVE_UNIX:
            prepare_unix_drive(dr[i], i);
            break;
        case DRIVE_TOKEN:
        case DRIVE_CDROM:
        case DRIVE_FLOPPY:
            st.max_letter[dr[i].kind] = static_cast<char>('a' + i);
            break;
        default:
            break;
        }
    }
    // A letter that was not found is a null character, so the trace shows '0' in its place.
    auto shown = [](char c) { return c ? c : '0'; };
    PTRACE(PT_ANY, "max_floppy_drive_letter=%c\n", shown(st.max_letter[DRIVE_FLOPPY]));
    PTRACE(PT_ANY, "max_dos_drive_letter=%c\n", shown(st.max_letter[DRIVE_TOKEN]));
    PTRACE(PT_ANY, "max_cd_drive_letter=%c\n", shown(st.max_letter[DRIVE_CDROM]));
    PTRACE(PT_ANY, "max_unix_drive_letter=%c\n", shown(st.max_letter[DRIVE_UNIX]));
    set_personal_drive();
    // No Unix drive is located at sdos_root, so the DOS-side paths would have no letter to start
    // with.
    if (!st.sdos_letter) {
        PTRACE(PT_TRACE, "No shared dos drive specified\n");
        printmsg("DRVDIR_SDOS_NG", MSG_FATAL, stderr, "%s", st.sdos_root.c_str());
        std::exit(10);
    }
    set_sdos_letters();
    st.letters_done = true;
}

// Needs pers_root from setup_drive_letters. If "tmp" below it cannot be used, the personal root
// itself takes its place, and private_tmp_ok records which of the two was chosen so that the
// DOS-side names can match.
void setup_private_tmp_dir()
{
    st.private_tmp = std::string(st.pers_root) + "/tmp";
    const char* path = st.private_tmp.c_str();
    struct stat s;
    bool usable;
    if (lstat(path, &s) != 0) {
        // A failed mkdir is just logged; the second lstat decides whether a suitable directory
        // exists. The chown gives the directory to the real user and group, which matters when the
        // effective ids differ from them.
        if (mkdir(path, 0700) != 0)
            log_printf("mkdir of %s failed, errno = %d\n", path, errno);
        if (chown(path, getuid(), getgid()) != 0) {
            // an unchanged owner shows in the test below
        }
        usable = lstat(path, &s) == 0 && user_owned_private_dir(s);
    } else {
        usable = user_owned_private_dir(s) && access(path, R_OK | W_OK | X_OK) == 0;
    }
    st.private_tmp_ok = usable;
    if (!usable)
        st.private_tmp = st.pers_root;
}

const char* get_private_tmp_dir() { return st.private_tmp.c_str(); }
int private_tmp_usable() { return st.private_tmp_ok ? 1 : 0; }

// Requires session_cfg and working_dir to be set. Suppose the start directory is "/home/u/src",
// with c: at "/home/u", d: at "/" and e: at "/opt". Then c: and d: get the start directory as
// their saved one and are listed in inside as 2 and 3, e: starts at "/opt", and first_inside is 3
// for c:.
void setup_drive_table()
{
    // Compared with record indexes below. With the default of 11 the limit is 12, so m: (index 12)
    // can be listed and n: cannot.
    int max_image_drive = get_image_partsys() + 1;
    setup_drive_letters();
    setup_private_tmp_dir();
    int cwd_len = static_cast<int>(std::strlen(working_dir));
    PTRACE(PT_TRACE, "cwdlen  =%02d my_cwd         =%s\n", cwd_len, working_dir);
    PTRACE(PT_TRACE, "rootlen    =%02d systemroot  =%s\n", 1, "/");
    PTRACE(PT_TRACE, "persdrv_len=%02d persdrv_root=%s\n", st.pers_root_len, st.pers_root);
    PTRACE(PT_TRACE, "sdosdrv_len=%02d sdosdrv_root=%s\n", static_cast<int>(st.sdos_root.size()),
           st.sdos_root.c_str());
    PTRACE(PT_TRACE, "private_tmp_dir=%s\n", st.private_tmp.c_str());
    PTRACE(PT_TRACE, "max_image_drive=%d\n", max_image_drive);

    char start[1024];
    std::strcpy(start, working_dir);
    drive_record* dr = drives();
    int first_inside = 0;
    bool inside_pers = false;
    st.inside_count = 0;
    for (int i = 0; i < 26; ++i)
        st.inside[i] = -1;
    for (int i = 0; i < 26; ++i) {
        if (dr[i].kind != DRIVE_UNIX)
            continue;
        int num = i + 1;
        char letter = static_cast<char>('a' + i);
        const char* loc = dr[i].location;
        int loc_len = static_cast<int>(std::strlen(loc));
        if (!path_is_inside(loc, loc_len, start, cwd_len)) {
            PTRACE(PT_TRACE, "Drive %d (%c) not inside cwd\n", num, letter);
            add_to_drive_table(num, loc, loc);
            continue;
        }
        PTRACE(PT_TRACE, "Drive %d (%c) inside cwd\n", num, letter);
        // A drive at "/" contains every start directory, so it is passed over here and serves as
        // the last choice below.
        if (!first_inside && std::strcmp(loc, "/") != 0)
            first_inside = num;
        add_to_drive_table(num, loc, start);
        if (i == st.pers_index) {
            inside_pers = true;
            PTRACE(PT_TRACE, "inside_pers\n");
        }
        // The start directory is already known to be inside, so equal lengths mean it is the
        // drive's root. Such a drive is not below its root and takes no slot.
        if (loc_len != cwd_len) {
            if (i <= max_image_drive) {
                st.inside[st.inside_count] = i;
                PTRACE(PT_TRACE, "down_inside_index[%d]=%d\n", st.inside_count, i);
                ++st.inside_count;
            } else {
                // Past the limit the drive is not listed, and its saved directory goes back to its
                // own root.
                set_drive_cwd(num, loc);
                PTRACE(PT_TRACE, "down_inside drive %d > max_image_drive %d\n", i, max_image_drive);
            }
        }
    }

    int initial;
    char r = option('r')->state;
    // A '+' state, or '=' with startpersonal set, forces the personal drive. Otherwise the order
    // is the personal drive if it contains the start directory, then the first other drive that
    // does, then the drive at "/". With none of these the process ends.
    if (r == '+' || (r == '=' && session_cfg->startpersonal)) {
        PTRACE(PT_TRACE, "+r initial personal drive\n");
        initial = st.pers_num;
    } else {
        PTRACE(PT_TRACE, inside_pers ? "In personal directory!\n" : "Not under personal directory\n");
        if (inside_pers)
            initial = st.pers_num;
        else if (first_inside)
            initial = first_inside;
        else if (st.root_num)
            initial = st.root_num;
        else {
            printmsg("CWD_DRIVE_NA", MSG_FATAL, stderr, "%s", start);
            std::exit(10);
        }
    }

    int room = max_down_inside();
    if (st.inside_count > room) {
        PTRACE(PT_TRACE, "Too many down inside\n");
        // Drops entries from the highest slot down and sends each dropped drive back to its root.
        // The personal, root and initial drives are exempt, so the count can stay above room. With
        // room 2, slots {2, 3, 4}, personal index 2 and root index 3, slot 2 is emptied unless e:
        // is the initial drive.
        for (int slot = 25; slot >= 0 && st.inside_count > room; --slot) {
            int i = st.inside[slot];
            if (i < 0 || i == st.pers_index || i == st.root_index || i + 1 == initial)
                continue;
            set_drive_cwd(i + 1, dr[i].location);
            st.inside[slot] = -1;
            --st.inside_count;
        }
    }
    // Has to come after the table is filled and trimmed, because it enters the directory saved
    // there.
    set_initial_drive(initial);
    init_third_drive = 5;
    init_boot_drive = 9;
    const char* g = getKelvoEnv("KELVO_CDRIVE_G_LOCKS");
    // Exactly "off" selects private locks; an unset or different value means shared.
    // set_drive_lock_mode applies this to the personal drive alone.
    st.cdrive_private = g && std::strcmp(g, "off") == 0;
    PTRACE(PT_DRIVES, st.cdrive_private ? "cdrive_g_locks=PRIVATE\n" : "cdrive_g_locks=SHARED\n");
}

const char* get_batfile_name()
{
    if (cache_batfile_name.empty())
        cache_batfile_name = pid_digits() + ".bat";
    return cache_batfile_name.c_str();
}

const char* get_sysfile_name()
{
    if (cache_sysfile_name.empty())
        cache_sysfile_name = pid_digits() + ".sys";
    return cache_sysfile_name.c_str();
}

// The Unix path of the file that get_ae_batfile names from the DOS side. Both are kept after the
// first call, so neither may be asked for before setup_private_tmp_dir has settled the directory.
const char* get_batfile_path()
{
    if (cache_batfile_path.empty())
        cache_batfile_path = st.private_tmp + "/" + get_batfile_name();
    return cache_batfile_path.c_str();
}

const char* get_sysfile_path()
{
    if (cache_sysfile_path.empty())
        cache_sysfile_path = st.private_tmp + "/" + get_sysfile_name();
    return cache_sysfile_path.c_str();
}

// For process 4321 and personal drive c: the line is "@c:\tmp\4321.bat", followed by CR, LF and
// 0x1a, the DOS end-of-file character. "\tmp" is left out when the private directory fell back to
// the personal root, in step with get_batfile_path.
const char* get_ae_batfile()
{
    if (cache_ae_batfile.empty()) {
        char buf[64];
        if (st.private_tmp_ok)
            std::snprintf(buf, sizeof buf, "@%c:\\tmp\\%s\r\n\x1a", st.pers_letter, get_batfile_name());
        else
            std::snprintf(buf, sizeof buf, "@%c:\\%s\r\n\x1a", st.pers_letter, get_batfile_name());
        cache_ae_batfile = buf;
    }
    return cache_ae_batfile.c_str();
}

// Built like the get_ae_batfile line, but for the .sys file and ended by a lone CR.
const char* get_cnfg_line()
{
    if (cache_cnfg_line.empty()) {
        char buf[64];
        if (st.private_tmp_ok)
            std::snprintf(buf, sizeof buf, "x,%c:\\tmp\\%s\r", st.pers_letter, get_sysfile_name());
        else
            std::snprintf(buf, sizeof buf, "x,%c:\\%s\r", st.pers_letter, get_sysfile_name());
        cache_cnfg_line = buf;
    }
    return cache_cnfg_line.c_str();
}

// Creates an empty file and returns its malloc'd name, which the caller must free; the name is
// empty if creation fails. room counts the terminator: "/home/u/tmp/swpXXXXXX" has 21 characters
// and needs 22.
char* get_swapfile_name(int room)
{
    std::string path = dir_from_setting("KELVO_WINDOWS_SWAPDIR", st.private_tmp) + "/swpXXXXXX";
    if (static_cast<int>(path.size()) + 1 > room) {
        printmsg("SWPPATH_BIG", MSG_FATAL, stderr, "%d%d%s", room, static_cast<int>(path.size() + 1), path.c_str());
        std::exit(10);
    }
    char* name = dup_or_die(path);
    // The name is made and taken in one step, so no other process can put
    // its own file (or a link) there between choosing and using it.
    int fd = mkstemp(name);
    if (fd < 0) {
        name[0] = '\0';
        log_printf("mktemp failed, no Windows swapfile\n");
        return name;
    }
    // Just the descriptor is given up; the file stays on disk and holds the name.
    close(fd);
    PTRACE(PT_TRACE, "Windows swapfile = %s\n", name);
    return name;
}

// Returns a malloc'd path that the caller must free. A directory that statvfs cannot examine ends
// the process, and so does one on NFS unless the setting is "yes" or "on".
char* get_memimg_dir()
{
    std::string dir = dir_from_setting("KELVO_MEMIMG_DIR", std::string(varkelvo()) + "/memfs");
    struct statvfs sv;
    if (statvfs(dir.c_str(), &sv) != 0) {
        printmsg("MEMIMG_CREATE_FAIL", MSG_FATAL, stderr, "%s%s%d", dir.c_str(), "statfs failed", 1);
        std::exit(10);
    }
    const char* check = getKelvoEnv("KELVO_DISABLE_FILESYSTEM_MMAP_CHECK");
    bool skip = check && (std::strcmp(check, "yes") == 0 || std::strcmp(check, "on") == 0);
    struct statfs sf;
    if (!skip && statfs(dir.c_str(), &sf) == 0 && sf.f_type == NFS_MAGIC) {
        printmsg("MEMIMG_CREATE_BADFS", MSG_FATAL, stderr, "%s", statickelvo());
        std::exit(10);
    }
    return dup_or_die(dir);
}

// text starts with a file name ended by a colon. path keeps its default unless the name has at
// least three characters, the process is unprivileged, the file is not missing and the name fits
// in room with its terminator.
void get_test_file(char* path, std::size_t room, const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (!colon || colon - text < 3)
        return;
    std::string override(text, static_cast<std::size_t>(colon - text));
    if (!test_files_allowed()) {
        PTRACE(PT_TRACE, "Test file %s ignored: privileged process\n", override.c_str());
        return;
    }
    struct stat s;
    if (stat(override.c_str(), &s) != 0 && errno == ENOENT)
        return;
    if (override.size() + 1 > room)
        return;
    std::strcpy(path, override.c_str());
    PTRACE(PT_TRACE, "Using test file %s\n", path);
    std::printf("Using test file %s\n", path);
}

// All four paths are built together on the first call, so an empty cache_em stands for the whole
// set. Later changes to dosconfig or the log settings have no effect.
void get_proc_paths(const char** em, const char** xwinscreen, const char** crt, const char** kbd)
{
    if (cache_em.empty()) {
        std::string s = statickelvo();
        bool dbg = getKelvoEnv("EM_LOG") || getKelvoEnv("KLVWIN_LOG");
        char bufs[4][1024];
        std::snprintf(bufs[0], sizeof bufs[0], "%s%s", s.c_str(), dbg ? "/emdbg.rom" : "/em.rom");
        std::snprintf(bufs[1], sizeof bufs[1], "%s/xwinscreen", s.c_str());
        std::snprintf(bufs[2], sizeof bufs[2], "%s/crt", s.c_str());
        std::snprintf(bufs[3], sizeof bufs[3], "%s/keyrelay", s.c_str());
        if (dosconfig) {
            // Keys count only after "TEST_FILES:", and their order must match bufs.
            // "TEST_FILES:CRT_PROC:/tmp/crt2:" finds keys[2] and replaces bufs[2] with
            // "/tmp/crt2".
            if (const char* t = std::strstr(dosconfig, "TEST_FILES:")) {
                const char* keys[] = {"EM_IMAGE:", "XWINSCREEN_PROC:", "CRT_PROC:", "KBD_PROC:"};
                for (int i = 0; i < 4; ++i)
                    if (const char* k = std::strstr(t, keys[i]))
                        get_test_file(bufs[i], sizeof bufs[i], k + std::strlen(keys[i]));
            }
        }
        cache_em = bufs[0];
        cache_xws = bufs[1];
        cache_crt = bufs[2];
        cache_kbd = bufs[3];
    }
    *em = cache_em.c_str();
    *xwinscreen = cache_xws.c_str();
    *crt = cache_crt.c_str();
    *kbd = cache_kbd.c_str();
}

const char* get_quit_path() { return quit_path; }
const char* get_devload_path() { return devload_path; }
const char* get_klvtsr_path() { return klvtsr_path; }
const char* get_keyb_path() { return keyb_path; }
const char* get_keyboard_sys_path() { return keyboard_sys_path; }

// Looks at the disk on each call, so a command.com that appears in the personal root later is
// noticed. The shared one is used otherwise.
const char* get_default_comspec()
{
    std::string p = std::string(st.pers_root ? st.pers_root : "") + "/command.com";
    struct stat s;
    int r = stat(p.c_str(), &s);
    PTRACE(PT_TRACE, "stat %s ret %d\n", p.c_str(), r);
    return r == 0 ? pers_comspec : sdos_comspec;
}

const char* get_default_dos_path()
{
    if (cache_default_dos_path.empty())
        cache_default_dos_path = std::string(1, st.sdos_letter) + ":\\dos;" + st.sdos_letter + ":\\kelvo";
    return cache_default_dos_path.c_str();
}

const char* get_image_std_dir()
{
    if (cache_image_std.empty())
        cache_image_std = std::string(varkelvo()) + "/image/std";
    return cache_image_std.c_str();
}

const char* get_bios_rom_path()
{
    if (cache_bios_rom.empty())
        cache_bios_rom = std::string(statickelvo()) + "/bios.rom";
    return cache_bios_rom.c_str();
}

const char* get_sdos_dos_dir()
{
    if (cache_sdos_dos.empty())
        cache_sdos_dos = (st.sdos_root.empty() ? std::string(varkelvo()) + "/dosroot" : st.sdos_root) + "/dos";
    return cache_sdos_dos.c_str();
}

const char* get_sdos_command_com()
{
    if (cache_sdos_command.empty())
        cache_sdos_command = std::string(get_sdos_dos_dir()) + "/command.com";
    return cache_sdos_command.c_str();
}

// Empty for a DOS session, without a configuration or when windowsdir is empty. A null windowsdir
// means "windows", taken below the personal root.
const char* get_windows_dir()
{
    if (!have_windows_dir) {
        const char* wd = session_cfg && session_cfg->windowsdir ? session_cfg->windowsdir : "windows";
        if (!session_cfg || session_cfg->session == SESSION_DOS || !*wd)
            cache_windows_dir.clear();
        else
            cache_windows_dir = std::string(st.pers_root ? st.pers_root : "") + "/" + wd;
        have_windows_dir = true;
    }
    return cache_windows_dir.c_str();
}

// Success alone is cached: while the image is missing the result is null, and each call checks
// again.
const char* get_hd0disk_img()
{
    if (!cache_hd0.empty())
        return cache_hd0.c_str();
    const char* home = get_env_HOME();
    if (!home) {
        PTRACE(PT_TRACE, "get_hd0disk_img: NULL HOME!\n");
        return nullptr;
    }
    std::string p = std::string(home) + "/.kelvo-DO_NOT_DELETE/hd0disk.img";
    if (access(p.c_str(), F_OK) != 0)
        return nullptr;
    cache_hd0 = p;
    return cache_hd0.c_str();
}

// The caller must free the result.
char* get_boot_info_path() { return dup_or_die(std::string(st.pers_root ? st.pers_root : "") + "/.boot/info.txt"); }

namespace {
// Falls back to the varkelvo directory until setup has found the shared DOS drive.
const char* sdos_location()
{
    drive_record* dr = drives();
    if (dr && st.sdos_num && dr[st.sdos_num - 1].location && *dr[st.sdos_num - 1].location)
        return dr[st.sdos_num - 1].location;
    return varkelvo();
}
} // namespace

const char* get_autoexec_path()
{
    // Rebuilt on each call into one static buffer, so an earlier result changes with it; a path
    // over 1023 characters is cut.
    std::snprintf(autoexec_buf, sizeof autoexec_buf, "%s/autoexec.bat", sdos_location());
    return autoexec_buf;
}

const char* get_config_sys_path()
{
    std::snprintf(config_sys_buf, sizeof config_sys_buf, "%s/config.sys", sdos_location());
    return config_sys_buf;
}

char get_sdos_drive_letter() { return st.sdos_letter; }
char get_personal_drive_letter() { return st.pers_letter; }
int get_personal_drive_num() { return st.pers_num; }
const char* get_personal_root() { return st.pers_root ? st.pers_root : ""; }

char get_cd_drive_letter()
{
    char c = 0;
    get_drive_letters(&c, 1, DRIVE_CDROM);
    return c;
}

// Writes at most n letters in alphabetical order, without a terminator, and returns how many it
// wrote.
int get_drive_letters(char* buf, int n, std::uint32_t kind)
{
    drive_record* dr = drives();
    int count = 0;
    for (int i = 0; dr && i < 26 && count < n; ++i)
        if (dr[i].kind == kind)
            buf[count++] = static_cast<char>('a' + i);
    return count;
}

int get_unix_drive_letters(char* buf, int n) { return get_drive_letters(buf, n, DRIVE_UNIX); }
int get_vpart_drive_letters(char* buf, int n) { return get_drive_letters(buf, n, DRIVE_TOKEN); }
int get_cdrom_drive_letters(char* buf, int n) { return get_drive_letters(buf, n, DRIVE_CDROM); }

// Counts the letters from c: up to the highest Unix or token drive: 'e' - 'b' = 3 for c:, d: and
// e:.
int get_drive_letter_span()
{
    char hi = st.max_letter[DRIVE_UNIX] > st.max_letter[DRIVE_TOKEN] ? st.max_letter[DRIVE_UNIX]
                                                                      : st.max_letter[DRIVE_TOKEN];
    return hi - 'b';
}

// Fills at most n records but returns the number of matching drives, so the result can exceed n.
// The drive field holds the index from 0, not the drive number.
int get_BXP_drives(std::uint16_t driver_id, int n, void* buffer)
{
    auto* rec = static_cast<bxp_drive_record*>(buffer);
    drive_record* dr = drives();
    std::uint32_t kind;
    switch (driver_id) {
    case BXP_IMAGE:
        kind = DRIVE_TOKEN;
        break;
    case BXP_CDROM:
        kind = DRIVE_CDROM;
        break;
    case BXP_UNIX:
        kind = DRIVE_UNIX;
        break;
    case BXP_FLOPPY: {
        const char* f = std::getenv("KELVO_KLVBLK_FLOPPY");
        if (f && std::strcmp(f, "off") == 0) {
            PTRACE(PT_TRACE, "get_BXP_drives:0 flop KLVCLK_FLOPPY=off\n");
            return 0;
        }
        PTRACE(PT_TRACE, "get_BXP_drives:Hardwire 1 flop\n");
        // The floppy answer does not depend on the configured records; it is 1 even when n leaves
        // no room for the record.
        if (n >= 1)
            rec[0].drive = 0;
        return 1;
    }
    default:
        PTRACE(PT_TRACE, "WARNING, get_BXP_drives: Unknown driverId %d\n", driver_id);
        return 0;
    }
    int count = 0;
    for (int i = 0; dr && i < 26; ++i) {
        if (dr[i].kind != kind)
            continue;
        if (count < n) {
            bxp_drive_record& r = rec[count];
            r.drive = static_cast<std::uint8_t>(i);
            if (kind == DRIVE_UNIX) {
                r.flags = 0;
                std::strcpy(r.path, "/");
                PTRACE(PT_TRACE, "drvnum=%d path=%s\n", i, r.path);
            } else {
                r.flags = static_cast<std::uint8_t>(dosfs_bxp_driveflags(i));
                std::strcpy(r.path, "NotUsed");
                if (kind == DRIVE_TOKEN)
                    PTRACE(PT_TRACE, "vpart drvnum=%d\n", i);
            }
        }
        ++count;
    }
    return count;
}

// n counts from 1, and emptied slots are skipped: with slots {2, -1, 5} and a count of 2, n = 2
// gives drive 6. Returns 0 when there is no such drive.
int get_nth_dxsdrive_num(int n)
{
    if (st.inside_count < n) {
        PTRACE(PT_DRIVES, "get_nth_dxsdrive_num: %d < %d\n", st.inside_count, n);
        return 0;
    }
    int seen = 0;
    for (int slot = 0; slot < 26; ++slot) {
        if (st.inside[slot] < 0)
            continue;
        if (++seen == n) {
            PTRACE(PT_DRIVES, "Nth drive %d is %d\n", n, st.inside[slot] + 1);
            return st.inside[slot] + 1;
        }
    }
    PTRACE(PT_DRIVES, "No %d Nth drive\n", n);
    return 0;
}

// Called by drivenum_set while current_drive is still the old one, so it works from its argument.
// Private locks turn Unix locks off whatever the drive's flag says.
void set_drive_lock_mode(int drive)
{
    drive_record* dr = drives();
    if (!dr || drive < 1 || drive > 26)
        return;
    const drive_record& d = dr[drive - 1];
    drive_private_locks = drive == st.pers_num && st.cdrive_private ? 1 : 0;
    if (!drive_private_locks) {
        PTRACE(PT_DRIVES, "rlock -> shm\n");
        drive_unix_locks = (d.flags & DRIVE_UNIXLOCK) ? 1 : 0;
    } else {
        PTRACE(PT_DRIVES, "rlock -> prv\n");
        drive_unix_locks = 0;
    }
    // rlocks_shared and the lock library's mode must change together with drive_private_locks, or
    // the lock code would follow the previous drive's mode.
    rlocks_shared = drive_private_locks ? 0 : 1;
    rlSetDriveMode(drive_private_locks);
    drive_case_mapping = (d.flags & DRIVE_CASE_MAPPING) ? 1 : 0;
    map_case_flag = drive_case_mapping;
    switch (d.flags & DRIVE_MAP_MASK) {
    case DRIVE_MAP_OLDSTYLE:
        set_map_style_inode();
        break;
    case DRIVE_MAP_WIN95:
        set_map_style_95();
        break;
    default:
        set_map_style_hash();
        break;
    }
}

// The answer is fixed on the first call, so screen_type must be set by then. A setting of "8"
// gives 8, while an unset, non-numeric, zero or negative one gives 11.
int get_image_partsys()
{
    if (st.image_partsys < 0) {
        char t = screen_type;
        const char* key = t == 'c' ? "KELVO_CGA_IMAGE_DRIVES" : t == 'v' ? "KELVO_VGA_IMAGE_DRIVES" : "KELVO_MDA_IMAGE_DRIVES";
        const char* v = getKelvoEnv(key);
        int n = v ? std::atoi(v) : 0;
        st.image_partsys = n > 0 ? n : 11;
        PTRACE(PT_TRACE, "image_partsys=%d\n", st.image_partsys);
    }
    return st.image_partsys;
}
