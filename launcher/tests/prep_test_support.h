// Support for the session-preparation tests: the program globals with a
// fatal-message catcher, argument vectors, fixture trees and the log.
#pragma once

#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/drives.h"
#include "launcher/options.h"
#include "launcher/prepare.h"

#include "kelvo/config.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// The id of a fatal message goes to this descriptor (tests set it).
extern int fatal_id_fd;

namespace prep_test {

// An argument vector that lives as long as the object.
struct argv_words {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit argv_words(std::vector<std::string> w) : words(std::move(w))
    {
        for (auto& s : words)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    void install()
    {
        dos_argc = static_cast<int>(words.size());
        dos_argv = ptrs.data();
    }
};

// What a body run in a child ended with: the fatal message id ("" when
// none), and the text the body returned.
struct child_end {
    std::string fatal;
    std::string out;
    int status = -1;
};

inline child_end run_in_child(const std::function<std::string()>& body)
{
    int idp[2], outp[2];
    child_end r;
    if (pipe(idp) != 0 || pipe(outp) != 0)
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(idp[0]);
        close(outp[0]);
        fatal_id_fd = idp[1];
        std::freopen("/dev/null", "w", stderr);
        std::string out = body();
        if (write(outp[1], out.data(), out.size()) < 0)
            _exit(3);
        _exit(0);
    }
    close(idp[1]);
    close(outp[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(idp[0], buf, sizeof buf)) > 0)
        r.fatal.append(buf, static_cast<std::size_t>(n));
    while ((n = read(outp[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<std::size_t>(n));
    close(idp[0]);
    close(outp[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The log as a memory stream; text() gives what was written.
struct captured_log {
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* saved = nullptr;
    std::uint32_t saved_mask = 0;
    captured_log()
    {
        saved = logFile;
        saved_mask = dbgEnable;
        logFile = open_memstream(&buf, &len);
        dbgEnable = 0xffffffffu;
    }
    std::string text()
    {
        std::fflush(logFile);
        return std::string(buf, len);
    }
    ~captured_log()
    {
        std::fclose(logFile);
        std::free(buf);
        logFile = saved;
        dbgEnable = saved_mask;
    }
};

inline char* cdup(const std::string& s) { return strdup(s.c_str()); }

// A configuration record of the library's defaults with its 26 drives,
// freed with it; save() writes it as a configuration file.
struct fixture_config {
    session_config* rec;
    session_config& cfg;
    drive_record* drives;
    // The sessions of these tests are VGA sessions.
    fixture_config() : rec(KelvoConfigNew(nullptr)), cfg(*rec), drives(rec->drives) { rec->displaytype = 4; }
    fixture_config(const fixture_config&) = delete;
    fixture_config& operator=(const fixture_config&) = delete;
    void unix_drive(char letter, const std::string& location, std::uint32_t flags = 0x30)
    {
        drive_record& d = drives[letter - 'a'];
        std::free(d.location);
        d.kind = DRIVE_UNIX;
        d.flags = flags;
        d.location = cdup(location);
    }
    void other_drive(char letter, std::uint32_t kind, const std::string& location)
    {
        drive_record& d = drives[letter - 'a'];
        std::free(d.location);
        d.kind = kind;
        d.location = cdup(location);
    }
    // The record as the configuration file <dir>/<name>.cfd or .cfw (by its
    // session type), in the library's own text form; dir is made.
    void save(const std::string& dir, const std::string& name) const
    {
        std::system(("mkdir -p '" + dir + "'").c_str());
        std::string path = dir + "/" + name + (cfg.session == SESSION_DOS ? ".cfd" : ".cfw");
        FILE* out = std::fopen(path.c_str(), "w");
        if (!out || OutputAll(out, rec) != 0)
            std::abort();
        std::fclose(out);
    }
    ~fixture_config() { KelvoConfigFree(rec); }
};

// A scratch tree removed with the object.
struct tree {
    std::string root;
    tree()
    {
        char tmpl[] = "/tmp/kelvo-prep-XXXXXX";
        char* p = mkdtemp(tmpl);
        root = p ? p : "";
        if (p)
            chmod(p, 0755);
    }
    ~tree()
    {
        if (!root.empty())
            std::system(("rm -rf '" + root + "'").c_str());
    }
    std::string dir(const std::string& rel, mode_t mode = 0755) const
    {
        std::string p = root + "/" + rel;
        std::system(("mkdir -p '" + p + "'").c_str());
        chmod(p.c_str(), mode);
        return p;
    }
    std::string file(const std::string& rel, const std::string& content) const
    {
        std::string p = root + "/" + rel;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// Everything the preparation keeps, back to the program's start.
inline void reset_all()
{
    reset_options();
    drives_reset_for_tests();
    drive_table_reset_for_tests();
    kelvo::settings_reset_for_tests();
    session_cfg = nullptr;
#ifdef KELVO_DEFAULT_TOKENS
    // The device tokens that a new configuration names, as installed.
    static kelvo::fixed_paths tokens;
    tokens = kelvo::paths();
    tokens.admin_dir = KELVO_DEFAULT_TOKENS;
    kelvo::kelvo_paths_override(&tokens);
#endif
    varkelvo_dir = nullptr;
    statickelvo_dir = nullptr;
    dosconfig = nullptr;
}

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace prep_test
