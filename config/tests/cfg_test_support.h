// Helpers of the configuration library's tests: scratch directories, files,
// field-by-field comparison of records, and test bodies run in a child
// process (the library keeps per-process state: the configuration
// directory, the once-only upgrader run, the Windows-session lock).
#pragma once

#include "kelvo/settings.h"

#include "kelvo/config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace cfgtest {

// Gives the configuration tests their files, their record comparison and their child processes.
// ProcessTest ties these together: SetUp builds a directory tree with scripts and two
// configurations, in_child forks, points the environment at that tree and runs the body, and the
// parent turns the exit status into a test result. Changes the body makes in memory end with the
// child, while files it writes stay readable for the parent until TearDown removes the tree.
inline std::string make_scratch_dir()
{
    char templ[] = "/tmp/kelvo-cfgtest.XXXXXX";
    // mkdtemp fills in the X characters in place, so templ must be a writable array. It returns
    // that same local array, which the return below copies into a string.
    char* dir = mkdtemp(templ);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "";
}

inline void remove_tree(const std::string& dir)
{
    // An empty name is what make_scratch_dir returns on failure, so there is nothing to remove.
    if (dir.empty())
        return;
    // FTW_DEPTH visits the contents before their directory, which can be removed only when empty.
    // FTW_PHYS keeps the walk from following symbolic links, so what they point to outside the
    // tree stays.
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Sets the exact mode whatever the umask is, and also on a file that existed before.
    chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path)
{
    // A missing file reads as an empty string, which upgrader_runs and desk_log rely on when no
    // script has run.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link with no target still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Text of a configuration as OutputAll writes it.
inline std::string output_all(session_config* cfg, int* rc = nullptr)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    int r = OutputAll(out, cfg);
    // Closing brings buf and len up to date; they must not be used before this.
    std::fclose(out);
    if (rc)
        *rc = r;
    std::string text(buf, len);
    // The buffer of open_memstream belongs to the caller and comes from malloc.
    std::free(buf);
    return text;
}

// Makes null printable and keeps it distinct from an empty string in comparisons.
inline std::string str(const char* s) { return s ? s : "<null>"; }

inline void expect_same_config(const session_config* a, const session_config* b)
{
// A mismatch does not stop the comparison, so one run reports each differing field, with #f giving
// its name.
#define CFG_SAME(f) EXPECT_EQ(a->f, b->f) << #f
// Compares the text and not the pointers, since two records hold separate copies.
#define CFG_SAME_STR(f) EXPECT_EQ(str(a->f), str(b->f)) << #f
    CFG_SAME(session); CFG_SAME(autoexecglobal); CFG_SAME(autoexeclocal); CFG_SAME_STR(autoexecprivate);
    CFG_SAME(autofreeze); CFG_SAME(autozoom); CFG_SAME_STR(com1); CFG_SAME_STR(com2);
    CFG_SAME(configglobal); CFG_SAME(configlocal); CFG_SAME_STR(configprivate);
    CFG_SAME(customdev_count); CFG_SAME(displaytype); CFG_SAME(dosfont); CFG_SAME(installcolormap);
    CFG_SAME_STR(lpt1); CFG_SAME(lpt1_timeout); CFG_SAME_STR(lpt2); CFG_SAME(lpt2_timeout);
    CFG_SAME_STR(lpt3); CFG_SAME(lpt3_timeout); CFG_SAME(maxcolors); CFG_SAME(memory); CFG_SAME(ems);
    CFG_SAME_STR(mouse); CFG_SAME(personaldrive); CFG_SAME_STR(run); CFG_SAME(scaledosgraphics);
    CFG_SAME_STR(showmenukey); CFG_SAME(startpersonal); CFG_SAME(startzoomed); CFG_SAME_STR(unzoomkey);
    CFG_SAME_STR(windowsdir); CFG_SAME(windowspaging); CFG_SAME(windowsmode); CFG_SAME(xcutandpaste);
    CFG_SAME(version); CFG_SAME(windowresizefwin); CFG_SAME(windowresizewin); CFG_SAME(windowsizeauto);
    CFG_SAME(windowswidth); CFG_SAME(windowsheight);
#undef CFG_SAME
#undef CFG_SAME_STR
    // Stops at the end of the shorter list; a difference in length has already been reported
    // through customdev_count.
    for (int i = 0; i < a->customdev_count && i < b->customdev_count; ++i)
        EXPECT_EQ(str(a->customdev[i]), str(b->customdev[i])) << "customdev " << i;
    for (int i = 0; i < cfg_drive_count; ++i) {
        const drive_record& x = a->drives[i];
        const drive_record& y = b->drives[i];
        EXPECT_EQ(x.kind, y.kind) << "drive " << i;
        EXPECT_EQ(x.flags, y.flags) << "drive " << i;
        EXPECT_EQ(str(x.location), str(y.location)) << "drive " << i;
        EXPECT_EQ(x.letter, y.letter) << "drive " << i;
    }
}

// The field must be null or come from malloc. The old text is freed before the new one is copied,
// so value must not point into it.
inline void set_string(char*& field, const char* value)
{
    std::free(field);
    field = value ? strdup(value) : nullptr;
}

inline void set_drive(session_config* cfg, char letter, std::uint32_t kind, std::uint32_t flags, const char* loc)
{
    // Needs a lower-case letter, as 'c' - 'a' gives index 2; nothing checks the range.
    drive_record& d = cfg->drives[letter - 'a'];
    d.kind = kind;
    d.flags = flags;
    set_string(d.location, loc);
}

// A record with every field away from its default.
inline session_config* full_config()
{
    session_config* c = KelvoConfigNew(nullptr);
    c->session = SESSION_WIN3X;
    c->autoexecglobal = 0; c->autoexeclocal = 0; set_string(c->autoexecprivate, "/home/u/auto.bat");
    c->autofreeze = 1; c->autozoom = 1; set_string(c->com1, "modem"); set_string(c->com2, "serial2");
    c->configglobal = 0; c->configlocal = 0; set_string(c->configprivate, "/home/u/config.sys");
    // Added through the library so that customdev_count follows the list; here it becomes 2.
    cfg_list_add(c, "sound"); cfg_list_add(c, "dongle");
    c->displaytype = 3; c->dosfont = 2; c->installcolormap = 1;
    set_string(c->lpt1, "laser"); c->lpt1_timeout = 30;
    set_string(c->lpt2, "ink"); c->lpt2_timeout = 0;
    set_string(c->lpt3, "doslp"); c->lpt3_timeout = -1;
    c->maxcolors = 0; c->memory = 8; c->ems = 4; set_string(c->mouse, "serialmouse");
    c->personaldrive = 'h'; set_string(c->run, "win /s"); c->scaledosgraphics = 2;
    set_string(c->showmenukey, "ctrl-alt-m"); c->startpersonal = 0; c->startzoomed = 1;
    set_string(c->unzoomkey, "alt F11"); set_string(c->windowsdir, "c:\\windows");
    c->windowspaging = 0; c->windowsmode = 0; c->xcutandpaste = 1; c->version = cfg_current_version;
    c->windowresizefwin = 0; c->windowresizewin = 1; c->windowsizeauto = 0;
    c->windowswidth = 1024; c->windowsheight = 768;
    set_drive(c, 'a', DRIVE_FLOPPY, 0x10, "/dev/fd0");
    set_drive(c, 'c', DRIVE_UNIX, DRIVE_MAP_STANDARD | DRIVE_UNIXLOCK | DRIVE_CASE_MAPPING, "/home/u/dosc/");
    set_drive(c, 'd', DRIVE_TOKEN, 0x10 | DRIVE_READONLY | DRIVE_EXCLUSIVE, "part1");
    set_drive(c, 'e', DRIVE_CDROM, 0x10, "/dev/cdrom");
    set_drive(c, 'h', DRIVE_UNIX, DRIVE_MAP_WIN95, "HOME/");
    set_drive(c, 'z', DRIVE_UNIX, DRIVE_MAP_OLDSTYLE, "/");
    // Drives not set above keep DRIVE_NONE but get flags 0x10, where a new record has 0.
    for (int i = 0; i < cfg_drive_count; ++i)
        if (c->drives[i].kind == DRIVE_NONE)
            c->drives[i].flags = 0x10;
    // The caller owns the record and releases it with KelvoConfigFree.
    return c;
}

// A test whose body runs in a child process with its own HOME, VARKELVO and
// STATICKELVO below a scratch directory; the stand-ins of the installation's
// programs record their runs in HOME.
class ProcessTest : public ::testing::Test {
protected:
    std::string root, home, confdir, varkelvo, statickelvo;

    void SetUp() override
    {
        root = make_scratch_dir();
        // mkdtemp creates the directory with mode 0700; 0755 lets a child that has switched to
        // another user reach the files below.
        chmod(root.c_str(), 0755);
        home = root + "/home";
        confdir = home + "/.kelvo";
        varkelvo = root + "/var";
        statickelvo = root + "/static";
        // Parents come before their subdirectories, because mkdir creates one level only.
        for (const std::string& d : {home, confdir, varkelvo, varkelvo + "/.kelvo", statickelvo, statickelvo + "/bin"})
            mkdir(d.c_str(), 0755);
        // The upgrader stand-in brings every configuration of HOME to 520-1.
        write_file(statickelvo + "/bin/cfgmigrate",
                   "#!/bin/sh\n"
                   "echo \"$#\" >> \"$HOME/cfgmigrate.runs\"\n"
                   "for f in \"$HOME\"/.kelvo/*.cfd \"$HOME\"/.kelvo/*.cfw; do\n"
                   "  [ -f \"$f\" ] || continue\n"
                   "  sed -i -e '/^version=/d' -e '/^session=/a version=520-1' \"$f\"\n"
                   "done\n",
                   0755);
        // Appends its first two arguments as one line per run, which desk_log reads back.
        write_file(statickelvo + "/deskentry.sh", "#!/bin/sh\necho \"$1 $2\" >> \"$HOME/deskentry.log\"\n", 0755);
        write_file(confdir + "/dos.cfd", "session=dos\nversion=520-1\n");
        write_file(confdir + "/win.cfw", "session=win9x\nversion=520-1\n");
    }

    void TearDown() override { remove_tree(root); }

    void in_child(const std::function<void()>& body)
    {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("HOME", home.c_str(), 1);
            setenv("VARKELVO", varkelvo.c_str(), 1);
            setenv("STATICKELVO", statickelvo.c_str(), 1);
            // For root the home directory comes from KELVO_ROOT_HOME, not HOME.
            setenv("KELVO_ROOT_HOME", home.c_str(), 1);
            // The fork copies settings the parent may have read already, so they are reset after
            // the new environment is in place and before the body uses them.
            kelvo::settings_reset_for_tests();
            body();
            std::fflush(stdout);
            // _exit keeps the child from returning into the test runner and from removing the tree
            // in TearDown. It flushes nothing, hence the fflush before it. Failed expectations
            // reach the parent only as status 1.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here too, since WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    int upgrader_runs() const
    {
        // The script adds one line per run, so the newlines give the number of runs; with no file
        // the result is 0.
        std::string runs = read_file(home + "/cfgmigrate.runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    std::string desk_log() const { return read_file(home + "/deskentry.log"); }
};

} // namespace cfgtest
