// The real dos in the harness with a fixture home, configuration and
// installation tree: the log shows the drive-table traces, the DOS
// environment block and the command tail for a table of configurations.
// The session node must be open before the preparation runs: each run has a
// klvd of its own, inside the harness's namespace.
#include "dos_install.h"
#include "e2e_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns a scratch home and installation tree for one run; the destructor removes the whole root,
// the log included, so results must be read before it goes.
struct install_fixture {
    std::string root, home, var;
    install_fixture()
    {
        char tmpl[] = "/tmp/kelvo-prep-e2e-XXXXXX";
        root = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700; 0755 lets processes under another user id
        // enter it.
        chmod(root.c_str(), 0755);
        home = root + "/home";
        var = root + "/var";
        std::system(("mkdir -p '" + home + "/.kelvo' '" + var + "/dosroot/dos'").c_str());
    }
    ~install_fixture() { std::system(("rm -rf '" + root + "'").c_str()); }
    void config(const std::string& name, const std::string& extra)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // dos starts. Drive j is the installation tree, which is why the expected COMSPEC and PATH
        // name j:.
        std::ofstream(home + "/.kelvo/" + name + ".cfd") << "session=dos\nversion=520-1\nmemory=4\n"
                                                          << "drive=c,unix," << home << ",map_standard\n"
                                                          << "drive=j,sdos," << var << "/dosroot\n"
                                                          << extra;
    }
};

TEST(PrepareE2E, LogShowsEnvironmentTailAndDrives)
{
    // The number in a tail is its length, blanks included: "/e:512 /p " has 10 characters and
    // "/e:512 /c  dir" has 14.
    struct {
        const char* name;
        std::vector<std::string> words;
        std::string extra;
        std::vector<std::string> env_lines;
        std::string tail;
    } cases[] = {
        {"prompt", {"-x"}, "", {"  'COMSPEC=j:\\DOS\\COMMAND.COM'\n", "  'PATH=j:\\dos;j:\\kelvo'\n",
                                "  'DOS_SHARE_DRIVE=j'\n"}, "argss 10=/e:512 /p \n"},
        {"command without composite autoexec", {"-x", "-p", "dir"}, "", {"  'PATH=j:\\dos;j:\\kelvo'\n"},
         "argss 14=/e:512 /c  dir\n"},
        {"floppy boot", {"-x", "+f"}, "", {"  'COMSPEC=A:\\COMMAND.COM'\n", "  'PATH=A:'\n"}, "argss 10=/e:512 /p \n"},
    };
    for (const auto& c : cases) {
        install_fixture fx;
        fx.config("dos", c.extra);
        std::string log = fx.root + "/dos.log";
        std::string cmd = "cd '" + fx.home + "' && HOME='" + fx.home + "' KELVO_ROOT_HOME='" + fx.home +
                          "' VARKELVO='" + fx.var + "' DOS_LOG='" + log + "' /usr/bin/dos";
        // Words are wrapped in single quotes for the shell, so a case must not contain a single
        // quote itself.
        for (const auto& w : c.words)
            cmd += " '" + w + "'";
        std::vector<std::string> opts;
        e2e::add_install(opts);
        // The double dash separates the harness's own options from the command it runs.
        opts.insert(opts.end(), {"--", "sh", "-c", e2e::with_private_klvd("LC_ALL=C.UTF-8 " + cmd)});
        e2e::result r = e2e::run(opts);
        // Must come before the log is examined: a run that was refused would otherwise count as a
        // failure of the checks below.
        E2E_SKIP_IF_REFUSED(r);
        std::string text = e2e::slurp(log);
        EXPECT_NE(text.find("drive c location is: " + fx.home + "\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find("Environment (len "), std::string::npos) << c.name;
        // The expected lines carry both quotes and the newline, so a longer PATH cannot match by
        // its beginning; their order in the log is not checked.
        for (const auto& l : c.env_lines)
            EXPECT_NE(text.find(l), std::string::npos) << c.name << ": " << l;
        EXPECT_NE(text.find(c.tail), std::string::npos) << c.name;
    }
}

} // namespace
