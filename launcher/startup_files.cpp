// The composite autoexec.bat and config.sys, filtered from the files the
// configuration selects, and the choice of the DOS shell.
#include "launcher/startup_files.h"

#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/drives.h"
#include "launcher/options.h"
#include "launcher/prep_trace.h"
#include "launcher/prepare.h"

#include "kelvo/config.h"
#include "kelvo/nls.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Builds a session's autoexec.bat and config.sys from the chosen source files and picks the DOS
// shell. One shared state, cs, carries results between the steps: dosauto writes the batch file
// through cpf, which filters each source line and remembers what it saw. For config.sys,
// get_configss must run first, since build_config_sys reads the list it leaves. That step also
// takes shell lines out of the sources, so get_dos_shell has to follow it to see them.
struct composite_state {
    std::string bat_path;
    bool bat_path_set = false;
    // Null until batch_stream opens it, and again once dosauto has finished the file.
    FILE* bat = nullptr;
    // Stays true after the stream is closed, so dosauto can tell a finished file from one that
    // never opened and clear the path only for the latter.
    bool bat_ever_open = false;
    // Set when a copied line names MSCDEX, which stops mscdex_line from adding a second one.
    bool mscdex_seen = false;
    bool klvtsr_written = false;
    // Paths with a comma before each and one after the last, such as ",/a/config.sys,b.sys,";
    // empty means that no config.sys is built.
    std::string configs;
    std::string sys_path;
    std::string config_line;
    std::string shell_line;
    // Kept apart from the text because an empty shell line is still a captured one:
    // get_captured_shell_line then returns "" and not null.
    bool have_shell_line = false;
};
composite_state cs;

bool begins_with(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

const char* skip_blanks(const char* s)
{
    while (*s == ' ' || *s == '\t')
        ++s;
    return s;
}

bool directory_is_private(const std::string& dir)
{
    struct stat s;
    // lstat does not follow a link, so a symbolic link to a directory fails the S_ISDIR test and
    // is refused.
    return lstat(dir.c_str(), &s) == 0 && S_ISDIR(s.st_mode) && s.st_uid == getuid() &&
           (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The batch stream, opened at the first line written.
FILE* batch_stream()
{
    if (cs.bat)
        return cs.bat;
    cs.bat = create_composite_file(cs.bat_path.c_str());
    if (!cs.bat) {
        PTRACE(PT_TRACE, "cannot open ae.bat for write! errno=%d\n", errno);
        return nullptr;
    }
    cs.bat_ever_open = true;
    return cs.bat;
}

void write_batch(const std::string& text)
{
    FILE* f = batch_stream();
    if (!f) {
        log_printf("open %s fail", cs.bat_path.c_str());
        return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
}

void finish_file(FILE* f)
{
    std::fflush(f);
    int fd = fileno(f);
    if (fchmod(fd, 0600) != 0 || fchown(fd, getuid(), getgid()) != 0) {
        // already private: created 0600 by the user
    }
    std::fclose(f);
}

bool names_batch(const char* short_name)
{
    return short_name && (std::strstr(short_name, ".bat") || std::strstr(short_name, ".BAT"));
}

// Adds the line only when no copied file had one, so it has to run after the last cpf call.
// SESSION_WIN9X sessions and those without a CD drive letter get none.
void mscdex_line(unsigned session_type)
{
    if (cs.mscdex_seen || session_type == SESSION_WIN9X || !get_cd_drive_letter())
        return;
    PTRACE(PT_TRACE, "Adding MSCDEX line for composite autoexec:\n");
    const char line[] = "MSCDEX /D:KELVOCD1 /L:%CD_DRIVE% /M:8\r\n";
    PTRACE(PT_TRACE, "%s", line);
    write_batch(line);
}

void copy_global_autoexec(char* captured)
{
    const char* g = getKelvoEnv("KELVO_GLOBAL_AUTOEXECBAT");
    const char* name = g && *g ? g : get_autoexec_path();
    PTRACE(PT_TRACE, "Parsing %s\n", name);
    FILE* f = std::fopen(name, "r");
    if (!f) {
        PTRACE(PT_TRACE, "Cannot open %s\n", name);
        return;
    }
    cpf(f, captured);
    std::fclose(f);
}

void copy_local_autoexec(int ae_global, char* captured)
{
    const char* root = get_drive_root(get_personal_drive_num());
    std::string entry;
    // The directory is searched because the name may be spelt in any mix of cases, which a plain
    // open would not match.
    if (!find_dir_entry(root, &entry, is_autoexec_bat)) {
        PTRACE(PT_TRACE, "dosauto: could not find local autoexec.bat file\n");
        return;
    }
    std::string local = std::string(root) + "/" + entry;
    if (ae_global) {
        const char* g = getKelvoEnv("KELVO_GLOBAL_AUTOEXECBAT");
        // When the global file was asked for too and this is the same file on disk, a second copy
        // would run its commands twice.
        if (same_file(g && *g ? g : get_autoexec_path(), local.c_str())) {
            PTRACE(PT_TRACE, "local autoexec.bat is global\n");
            return;
        }
    }
    FILE* f = std::fopen(local.c_str(), "r");
    if (!f)
        return;
    cpf(f, captured);
    std::fclose(f);
}

void copy_add_bat(char* captured)
{
    if (!dosconfig)
        return;
    const char* p = std::strstr(dosconfig, ":ADD_BAT=");
    if (!p)
        return;
    // The file name runs to the next colon or the end of the string: ":ADD_BAT=/x/add.bat:REST"
    // gives "/x/add.bat".
    p += std::strlen(":ADD_BAT=");
    const char* end = std::strchr(p, ':');
    std::string name(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
    FILE* f = std::fopen(name.c_str(), "r");
    if (!f) {
        PTRACE(PT_TRACE, "Cannot open '%s'\n", name.c_str());
        return;
    }
    cpf(f, captured);
    std::fclose(f);
}

bool is_keyword_line(const std::string& n) { return !begins_with(n.c_str(), "REM"); }

void lower_in_place(char* s)
{
    for (; *s; ++s)
        *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// One line of a file, its newline included, however long it is; false at
// the end of the file.
bool read_whole_line(FILE* in, std::string& line)
{
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    // A blank line still holds its newline, so an empty result means the end; a last line without
    // a newline is returned too.
    return !line.empty();
}

// A config.sys line as written: its text with CR LF.
std::string dos_line(const char* raw)
{
    std::size_t n = std::strcspn(raw, "\r\n");
    return std::string(raw, n) + "\r\n";
}

} // namespace

void startup_files_reset_for_tests()
{
    if (cs.bat)
        std::fclose(cs.bat);
    cs = composite_state{};
}

FILE* create_composite_file(const char* path)
{
    std::string dir(path);
    std::size_t slash = dir.rfind('/');
    // "a.bat" gives ".", "/a.bat" gives "/" and "/t/a.bat" gives "/t".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (!directory_is_private(dir)) {
        errno = EPERM;
        return nullptr;
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return nullptr;
    // O_EXCL makes the open fail if something appears under the name after the unlink, instead of
    // writing into it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

// Returns the text in upper case with leading blanks and '@' removed, runs of blanks cut to one
// and none around '='. For example " @path =  c:\dos " becomes "PATH=C:\DOS". At most 256
// characters after the lead are looked at.
std::string normalise_autoexec_line(const char* raw)
{
    const char* p = raw;
    while (*p == ' ' || *p == '\t' || *p == '@')
        ++p;
    std::string out;
    for (int taken = 0; *p && *p != '\r' && *p != '\n' && taken < 256; ++p, ++taken) {
        char c = *p == '\t' ? ' ' : *p;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == ' ' && !out.empty() && (out.back() == ' ' || out.back() == '='))
            continue;
        if (c == '=' && !out.empty() && out.back() == ' ')
            out.pop_back();
        out += c;
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Rewrites one PATH line and captures the first one's value. With nothing captured, "PATH C:\DOS"
// gives "@PATH=C:\DOS;" and captures "c:\dos;"; a later "PATH=D:\BIN" then gives
// "@PATH=%PATH%D:\BIN;", adding to the path instead of replacing it. The normalised line must be
// longer than five characters, as cpf checks.
void cpf_path(const char* normalised, std::string& raw, char* captured)
{
    std::string value = normalised + 5;
    raw = "@PATH=";
    if (captured[0] == '\0') {
        std::string low = value;
        for (char& c : low)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (low.empty() || low.back() != ';')
            low += ';';
        if (low.size() < CAPTURED_PATH_SIZE)
            std::strcpy(captured, low.c_str());
    } else if (value.find("%PATH%") == std::string::npos) {
        raw += "%PATH%";
    }
    raw += value;
    // The closing semicolon lets the next line's value follow %PATH% directly.
    if (value.empty() || value.back() != ';')
        raw += ';';
}

// Returns 0 to drop the line, when the DOS memory size is under 2048 K, and 1 to keep it. raw
// changes only for a bare command, which gets KELVO_SMARTDRV_PARAM if that is set and at most 70
// characters long.
int cpf_smartdrv(const char* pos, const char* normalised, std::string& raw)
{
    if (get_dosmemsize_k() < 2048)
        return 0;
    const char* p = pos + std::strlen("SMARTDRV");
    if (begins_with(p, ".COM") || begins_with(p, ".EXE"))
        p += 4;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (*p)
        return 1;
    const char* param = getKelvoEnv("KELVO_SMARTDRV_PARAM");
    if (param && *param && std::strlen(param) <= 70) {
        raw = std::string(normalised) + " " + param;
        return 1;
    }
    PTRACE(PT_TRACE, "KELVO_SMARTDRV_PARAM not set\n");
    return 1;
}

// Copies a batch file into the composite line by line. Tests run on the normalised form, but the
// original text is written unless the PATH or SMARTDRV case replaces it. The first matching case
// wins, and REM lines skip them all. The caller still has to close the stream.
void cpf(FILE* in, char* captured)
{
    PTRACE(PT_TRACE, "cpf to %d from %d\n", cs.bat ? fileno(cs.bat) : -1, fileno(in));
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
        PTRACE(PT_TRACE, "next line from cpf file is: \n\t%s", line);
        if (line[0] == 0x1a) {
            PTRACE(PT_TRACE, "cpf done.z\n");
            return;
        }
        std::string n = normalise_autoexec_line(line);
        PTRACE(PT_TRACE, "pbuf='%s'\n", n.c_str());
        std::string raw = line;
        bool write = true;
        if (is_keyword_line(n)) {
            std::size_t pos;
            // Index 4 is valid even for a bare "PATH", where it reads the closing NUL. The size
            // test leaves "PATH=" with no value to be copied as it is.
            if (begins_with(n.c_str(), "PATH") && (n[4] == '=' || n[4] == ' ') && n.size() > 5) {
                cpf_path(n.c_str(), raw, captured);
            } else if ((pos = n.find("SMARTDRV")) != std::string::npos) {
                if (!cpf_smartdrv(n.c_str() + pos, n.c_str(), raw)) {
                    PTRACE(PT_TRACE, "Ignore smartdrv line\n");
                    write = false;
                }
            } else if (n.find("MSCDEX") != std::string::npos) {
                PTRACE(PT_TRACE, "Have MSCDEX command\n");
                cs.mscdex_seen = true;
            } else if (n.find("KLVTSR") != std::string::npos) {
                PTRACE(PT_TRACE, "Have KLVTSR command\n");
                // dosauto writes its own KLVTSR line and sets the flag before it copies a file, so
                // user lines of this kind are then dropped.
                if (cs.klvtsr_written) {
                    PTRACE(PT_TRACE, "Ignore user provided KLVTSR line\n");
                    write = false;
                } else {
                    cs.klvtsr_written = true;
                }
            } else if (n.find("NAVDX.EXE") != std::string::npos) {
                PTRACE(PT_TRACE, "==> *** Ignoring NAVDX line ***\n");
                write = false;
            }
        }
        if (!write)
            continue;
        // The old line end is cut off so that CR LF can be added exactly once. A Ctrl-Z, the DOS
        // end-of-file mark, ends the copy here too, but the text before it is still written.
        std::size_t cut = std::strcspn(raw.c_str(), "\r\n\x1a");
        bool ends_file = cut < raw.size() && raw[cut] == 0x1a;
        PTRACE(PT_TRACE, "cpf line=%s", line);
        write_batch(raw.substr(0, cut) + "\r\n");
        if (ends_file)
            break;
    }
    PTRACE(PT_TRACE, "cpf done\n");
}

void cpf_optauto(const char* name, const char* cwd, char* captured)
{
    std::string path;
    if (name[0] == '/') {
        PTRACE(PT_TRACE, "Full path was specified on optauto...\n");
        path = name;
    } else {
        PTRACE(PT_TRACE, "Prepending unix cwkd to user spec ae.bat\n");
        path = std::string(cwd) + "/" + name;
        if (path.size() > 1023) {
            PTRACE(PT_TRACE, "Cannot open '%s'\n", name);
            return;
        }
    }
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        PTRACE(PT_TRACE, "Cannot open '%s'\n", path.c_str());
    } else {
        cpf(f, captured);
        std::fclose(f);
    }
    PTRACE(PT_TRACE, "path1 string after optauto cpf='%s'\n", captured);
}

// Turns KEYB into a keyboard command in the batch file. When the DOS version does not begin with
// 'D', KEYB=gr,850 gives the arguments "gr,850,", then the path from get_keyboard_sys_path() and "
// /e"; when it does, they are "gr+,850". An unset, overlong or malformed KEYB, the "ax" keyboard
// type and "MS-DOS 8" write nothing.
void keyb_command()
{
    const char* k = getKelvoEnv("KEYB");
    if (!k || !*k || std::strlen(k) > 70)
        return;
    const char* kt = getKelvoEnv("DOS_KEYBOARDTYPE");
    if (kt && (std::strcmp(kt, "ax") == 0 || std::strcmp(kt, "AX") == 0))
        return;
    const char* ver = get_dos_version();
    if (!ver)
        ver = "";
    PTRACE(PT_TRACE, "keyb_command: KEYB=%s dosver=%s\n", k, ver);
    if (std::strcmp(ver, "MS-DOS 8") == 0) {
        PTRACE(PT_TRACE, "keyb_command: MS-DOS 8: no keyb command\n");
        return;
    }
    if (!std::isalpha(static_cast<unsigned char>(k[0])) || !std::isalpha(static_cast<unsigned char>(k[1]))) {
        PTRACE(PT_TRACE, "reject: bad keyboard code\n");
        return;
    }
    bool second = ver[0] == 'D';
    std::string args(k, 2);
    const char* p = k + 2;
    if (*p == '+' || *p == '-') {
        if (second)
            args += *p;
        ++p;
    } else if (second) {
        args += '+';
    }
    args += ',';
    // A code page needs three digits. The loop returns at the first character that is not one, a
    // NUL included, so it cannot read past the end.
    if (p[0] == ',' && p[1] && p[1] != ',') {
        for (int i = 1; i <= 3; ++i)
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) {
                PTRACE(PT_TRACE, "reject: bad code page number\n");
                return;
            }
        args.append(p + 1, 3);
        p += 4;
    } else {
        char cp[16];
        std::snprintf(cp, sizeof cp, "%03d", Codepage);
        args += cp;
        // With ",," the code page was left out and Codepage stands in. One comma is skipped so
        // that the other introduces the file name: "gr,,my.sys" with 437 gives "gr,437,my.sys".
        if (begins_with(p, ",,"))
            ++p;
    }
    if (!second) {
        if (*p == ',') {
            const char* e = p;
            while (*e && *e != ' ' && *e != '\r' && *e != '\n')
                ++e;
            std::string file(p, static_cast<std::size_t>(e - p));
            for (char& c : file)
                if (c == '/')
                    c = '\\';
            args += file;
            p = e;
        } else {
            args += ',';
            args += get_keyboard_sys_path();
        }
    }
    p = skip_blanks(p);
    if (begins_with(p, "/e") || begins_with(p, "/E"))
        p += 2;
    if (!second) {
        args += " /e";
    } else if (begins_with(p, "/id:") || begins_with(p, "/ID:")) {
        p += 4;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
    }
    p = skip_blanks(p);
    if (*p) {
        args += ' ';
        args += p;
    }
    if (args.size() > 79)
        args.resize(79);
    PTRACE(PT_TRACE, "keyb_command: %s\n", args.c_str());
    write_batch(std::string("@") + get_keyb_path() + " " + args + "\r\n");
}

// Stores the first match in directory order and returns 1. Without a match, or if the directory
// cannot be opened, it returns 0 and leaves entry alone.
int find_dir_entry(const char* dir, std::string* entry, int (*pred)(const struct dirent*))
{
    DIR* d = opendir(dir);
    if (!d)
        return 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        if (pred(e)) {
            *entry = e->d_name;
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

int is_autoexec_bat(const struct dirent* e) { return strcasecmp(e->d_name, "autoexec.bat") == 0; }
int is_config_sys(const struct dirent* e) { return strcasecmp(e->d_name, "config.sys") == 0; }

// Device and inode together identify a file, so links and different spellings of a path compare
// equal. If either stat fails, the answer is 0.
int same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the batch file in the order DOS is to run it. A p_value file takes the place of the
// global, local and private ones. path_out is set only if a captured PATH fits in path_limit with
// its NUL, so the caller has to initialise it.
void dosauto(const char* cmdline, const char* p_value, unsigned session_type, int ae_global, int ae_local,
             const char* ae_private, char* path_out, int path_limit, const char* cwd, const char* shell,
             const char* short_name)
{
    (void)shell;
    PTRACE(PT_TRACE, "dosauto cmdline=\n%s\n autobat='%s',cwkd=%s)\n", cmdline, p_value ? p_value : "", cwd);
    char captured[CAPTURED_PATH_SIZE] = "";
    cs.bat_path = get_batfile_path();
    cs.bat_path_set = true;
    PTRACE(PT_TRACE, "Creating file %s\n", cs.bat_path.c_str());
    batch_stream();

    PTRACE(PT_TRACE, "Adding KLVTSR line for composite autoexec:\n");
    PTRACE(PT_TRACE, "\t@%s\r\n", get_klvtsr_path());
    write_batch(std::string("@") + get_klvtsr_path() + "\r\n");
    cs.klvtsr_written = true;

    if (p_value && *p_value) {
        cpf_optauto(p_value, cwd, captured);
    } else {
        if (ae_global)
            copy_global_autoexec(captured);
        if (ae_local)
            copy_local_autoexec(ae_global, captured);
        if (ae_private && *ae_private)
            cpf_optauto(ae_private, cwd, captured);
    }
    keyb_command();
    copy_add_bat(captured);
    if (captured[0] && static_cast<int>(std::strlen(captured)) < path_limit)
        std::strcpy(path_out, captured);
    PTRACE(PT_TRACE, "first_path is='%s'\n", captured);
    mscdex_line(session_type);
    if (use_win == 2)
        write_batch(std::string("@echo ") + get_nls_string("WIN_START", "Starting Windows") + "\r\n");
    if (cmdline && *cmdline) {
        PTRACE(PT_TRACE, "put command line in bat: %s\n", cmdline);
        // Without call, DOS would not return from another batch file, and the quit command after
        // it would not run.
        write_batch(std::string(names_batch(short_name) ? "@call " : "@") + cmdline + "\r\n");
        write_batch("\r\n");
        write_batch(std::string("@") + get_quit_path() + "\r\n");
    }
    if (cs.bat) {
        finish_file(cs.bat);
        cs.bat = nullptr;
    }
    if (!cs.bat_ever_open)
        cs.bat_path.clear();
}

// Option e set to '-' gives no list, and '+' with a value replaces the selected files. If only a
// local file is wanted and none exists, the list is ",", which still makes build_config_sys create
// a file.
void get_configss()
{
    const session_config* c = session_cfg;
    dos_option* e = option('e');
    cs.configs.clear();
    if (e->state == '-' || !c || (!c->configglobal && !c->configlocal && !(c->configprivate && *c->configprivate))) {
        PTRACE(PT_TRACE, "configs %s\n", cs.configs.c_str());
        return;
    }
    if (e->state == '+' && *e->value) {
        cs.configs = std::string(",") + e->value + ",";
    } else {
        if (c->configglobal)
            cs.configs += std::string(",") + get_config_sys_path();
        std::string entry;
        const char* root = get_drive_root(get_personal_drive_num());
        if (c->configlocal && find_dir_entry(root, &entry, is_config_sys))
            cs.configs += std::string(",") + root + "/" + entry;
        if (c->configprivate && *c->configprivate)
            cs.configs += std::string(",") + c->configprivate;
        cs.configs += ",";
    }
    PTRACE(PT_TRACE, "configs %s\n", cs.configs.c_str());
}

// Reads the number behind "part.sys " on a device or devicehigh line: "device=j:\part.sys 5" gives
// 5, and other lines give 0. The tests are in lower case, so the caller passes a lowered line.
int get_partsys_count(const char* line)
{
    const char* p = skip_blanks(line);
    if (!begins_with(p, "device"))
        return 0;
    const char* q = std::strstr(p, "part.sys ");
    if (!q)
        return 0;
    PTRACE(PT_TRACE, "-%s\n", line);
    q += std::strlen("part.sys ");
    while (*q && !std::isdigit(static_cast<unsigned char>(*q)))
        ++q;
    // More drives than letters mean nothing; saturate instead of overflowing.
    constexpr int most = 1000;
    int n = 0;
    while (std::isdigit(static_cast<unsigned char>(*q))) {
        n = n * 10 + (*q++ - '0');
        if (n > most)
            n = most;
    }
    return n;
}

// A return of 1 tells build_config_sys to leave the line out of the composite. A later shell line
// overwrites an earlier one, and the kept text is lower case because the caller passes its lowered
// copy.
int capture_shell_line(const char* line)
{
    const char* p = skip_blanks(line);
    if (!begins_with(p, "shell"))
        return 0;
    p += 5;
    while (*p == ' ' || *p == '=' || *p == '\t')
        ++p;
    std::size_t n = std::strcspn(p, "\r\n");
    cs.shell_line.assign(p, n);
    cs.have_shell_line = true;
    PTRACE(PT_TRACE, "Found shell = %s\n", cs.shell_line.c_str());
    return 1;
}

// Joins the files listed in cs.configs into one config.sys, then tops up the part.sys drives.
// Source files that cannot be opened are skipped.
void build_config_sys()
{
    cs.config_line = get_cnfg_line();
    cs.config_line[0] = static_cast<char>(cs.config_line.size() - 2);
    cs.sys_path = get_sysfile_path();
    if (cs.configs.empty()) {
        // The length is given because the text starts with a NUL, which would otherwise make an
        // empty string.
        cs.config_line = std::string("\0\r\0", 3);
        cs.sys_path.clear();
        return;
    }
    PTRACE(PT_TRACE, "Creating file %s\n", cs.sys_path.c_str());
    FILE* out = create_composite_file(cs.sys_path.c_str());
    if (!out) {
        PTRACE(PT_TRACE, "Failed to open: %s\n", cs.sys_path.c_str());
        cs.config_line = std::string("\0\r\0", 3);
        cs.sys_path.clear();
        return;
    }
    int counted = 0;
    std::size_t start = 1;
    while (start < cs.configs.size()) {
        std::size_t end = cs.configs.find(',', start);
        if (end == std::string::npos)
            break;
        std::string item = cs.configs.substr(start, end - start);
        start = end + 1;
        if (item.empty())
            continue;
        PTRACE(PT_TRACE, "File:%s\n", item.c_str());
        std::string path = item;
        if (item[0] != '/') {
            if (std::strlen(start_dir) + 1 + item.size() >= 1024) {
                PTRACE(PT_TRACE, "too long\n");
                continue;
            }
            path = std::string(start_dir) + "/" + item;
            PTRACE(PT_TRACE, "FILE:%s\n", path.c_str());
        }
        FILE* in = std::fopen(path.c_str(), "r");
        if (!in) {
            PTRACE(PT_TRACE, "Open failed\n");
            continue;
        }
        std::string whole;
        while (read_whole_line(in, whole)) {
            const char* line = whole.c_str();
            if (line[0] == 0x1a)
                break;
            std::string lowered = whole;
            char* low = lowered.data();
            lower_in_place(low);
            if (capture_shell_line(low))
                continue;
            std::string text = dos_line(line);
            std::fwrite(text.data(), 1, text.size(), out);
            counted = std::min(counted + get_partsys_count(low), 1000);
            PTRACE(PT_TRACE, "configsys_partsys=%d\n", counted);
        }
        std::fclose(in);
    }
    // Drives not yet covered by part.sys lines are added, at most nine to a line: a span of 26
    // with 5 counted and 0 in the image leaves 21, written as 9, 9 and 3. Zero or less adds
    // nothing.
    int missing = get_drive_letter_span() - counted - get_image_partsys();
    PTRACE(PT_TRACE, "add_partsys=%d\n", missing);
    while (missing > 0) {
        int n = missing > 9 ? 9 : missing;
        char buf[64];
        std::snprintf(buf, sizeof buf, "devicehigh=j:\\kelvo\\lib\\part.sys %d\r\n", n);
        std::fputs(buf, out);
        PTRACE(PT_TRACE, "add: part.sys %d\n", n);
        missing -= n;
    }
    finish_file(out);
}

// Returns the shell's path and puts its remaining switches in args. A captured shell line beats
// DOS_SHELL= in dosconfig, and get_default_comspec() serves when the chosen text is empty; option
// f set to '+' overrides them all. From "c:\command.com /e:1024 /p /k x" come the path
// "c:\command.com", env_size 1024 and args "/k x". Without such an /e: switch env_size is left
// alone. The result is a static buffer that the next call overwrites.
const char* get_dos_shell(char* args, int args_room, int* env_size)
{
    static char shell[SHELL_PATH_MAX + 1];
    args[0] = '\0';
    if (option('f')->state == '+') {
        std::strcpy(shell, "A:\\COMMAND.COM");
        return shell;
    }
    std::string line;
    if (dosconfig) {
        if (const char* p = std::strstr(dosconfig, "DOS_SHELL=")) {
            p += std::strlen("DOS_SHELL=");
            const char* e = std::strchr(p, '=');
            line.assign(p, e ? static_cast<std::size_t>(e - p) : std::strlen(p));
        }
    }
    if (cs.have_shell_line)
        line = cs.shell_line;
    if (line.empty())
        line = get_default_comspec();
    std::size_t cut = line.find_first_of(" \t/");
    std::string path = line.substr(0, cut);
    if (path.size() > SHELL_PATH_MAX)
        path.resize(SHELL_PATH_MAX);
    std::strcpy(shell, path.c_str());
    std::string passed;
    if (cut != std::string::npos) {
        std::size_t sw = line.find('/', cut);
        while (sw != std::string::npos) {
            std::size_t next = line.find('/', sw + 1);
            std::string text = line.substr(sw + 1, next == std::string::npos ? std::string::npos : next - sw - 1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.pop_back();
            char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text.empty() ? 0 : text[0])));
            // Only a lone letter counts, so a longer switch that starts with p or c is passed on.
            if ((first == 'p' || first == 'c') && (text.size() == 1 || text[1] == ' ' || text[1] == '\t')) {
                // dropped: the launcher sets /p or /c itself
            } else if (first == 'e' && text.size() > 2 && text[1] == ':' && std::isdigit(static_cast<unsigned char>(text[2]))) {
                *env_size = std::atoi(text.c_str() + 2);
            } else if (!text.empty()) {
                // passed on with its own '/'
                if (!passed.empty())
                    passed += ' ';
                passed += "/" + text;
            }
            sw = next;
        }
    }
    if (static_cast<int>(passed.size()) >= args_room)
        passed.resize(static_cast<std::size_t>(args_room - 1));
    std::strcpy(args, passed.c_str());
    return shell;
}

const char* get_composite_bat_path() { return cs.bat_path.c_str(); }
const char* get_composite_sys_path() { return cs.sys_path.c_str(); }
const char* get_configs_list() { return cs.configs.c_str(); }
// The bytes may include NULs, so the length is needed. The pointer goes into cs.config_line and
// holds until build_config_sys or the test reset changes it.
const char* get_init_config_line(int* len)
{
    *len = static_cast<int>(cs.config_line.size());
    return cs.config_line.data();
}
const char* get_captured_shell_line() { return cs.have_shell_line ? cs.shell_line.c_str() : nullptr; }
