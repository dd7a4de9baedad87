// dos end to end with device strings: fixture device tokens (and the reboot
// marker) in the installation's token directory, a private klvd, and the
// refusals that end the run before any device is attached.
#include "dos_install.h"
#include "e2e_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs dos with device words against a small set of device tokens and checks which words end the
// run and with what message. devstr_fixture builds a throwaway tree with a home, a configuration
// and the token files; its run() maps the tokens into /usr and starts dos beside a private klvd.
// The tree holds no DOS, so a refused device and an accepted one both end with status 10. The
// tests therefore tell the two apart by the message text: "DOS is not installed" means the device
// step was passed.
const char* const token_index =
    "$PRINTER\n"
    "doslp:doslp.prt:Spooler\n"
    "$COM1\n"
    "com1a:com1a.cm1:Serial A\n"
    "rootcom:rootcom.cm1:Root serial\n"
    "$MOUSE\n"
    "mouse:mouse.mse:Mouse\n";

// A home with a DOS configuration, fixture tokens for /usr/kelvo/admin and
// no DOS installation: a run that gets past the device strings ends with
// "DOS is not installed".
struct devstr_fixture {
    std::string root, home, var, admin;
    devstr_fixture()
    {
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/kelvo-devstr-e2e-XXXXXX";
        root = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700; this opens it to the runs as an ordinary
        // user.
        chmod(root.c_str(), 0755);
        home = root + "/home";
        var = root + "/var";
        admin = root + "/admin";
        std::system(("mkdir -p '" + home + "/.kelvo' '" + var + "/dosroot/dos' '" + admin + "'").c_str());
        chmod(home.c_str(), 0777);
        put("tokens", token_index);
        put("doslp.prt", "attachtype=spooler\nprintercommand=lp\n");
        put("com1a.cm1", "attachtype=direct\nioports=3f8-3ff\nirq=4\n");
        // The root-only token: an ordinary user is refused it, while a run as root attaches it.
        put("rootcom.cm1", "attachtype=direct\nioports=3f8-3ff\nirq=4\nuseraccess=root\nfailureaction=warn\n");
        put("mouse.mse", "attachtype=vpippi\nvpidevice=/dev/null\nppidevice=/dev/null\nfailureaction=ignore\n");
        config("");
    }
    ~devstr_fixture() { std::system(("rm -rf '" + root + "'").c_str()); }
    void put(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so the file is written and closed before chmod sets its mode.
        std::ofstream(admin + "/" + name) << text;
        chmod((admin + "/" + name).c_str(), 0644);
    }
    void config(const std::string& extra) const
    {
        // Opening the file again truncates it, so a test's call replaces the configuration that
        // the constructor wrote.
        std::string path = home + "/.kelvo/dos.cfd";
        std::ofstream(path) << "session=dos\nversion=520-1\nmemory=4\n"
                            << "drive=c,unix," << home << ",map_standard\n"
                            << "drive=j,sdos," << var << "/dosroot\n"
                            << extra;
        chmod(path.c_str(), 0666);
    }
    // dos with the words, as root or as an ordinary user with the
    // capabilities dos is installed with; `marker` puts the reboot marker
    // in place.
    e2e::result run(const std::vector<std::string>& words, bool root_user, bool marker = false) const
    {
        std::vector<std::string> opts;
        e2e::add_install(opts);
        for (const char* f : {"tokens", "doslp.prt", "com1a.cm1", "rootcom.cm1", "mouse.mse"})
            opts.insert(opts.end(), {"--usr-file", admin + "/" + f + ":kelvo/admin/" + f});
        if (marker)
            opts.insert(opts.end(), {"--usr-file", admin + "/tokens:kelvo/vtoc_reboot"});
        std::string cmd = "cd '" + home + "' && HOME='" + home + "' KELVO_ROOT_HOME='" + home + "' VARKELVO='" + var +
                          "' LC_ALL=C.UTF-8 ";
        // A capability can be ambient only while it is also inheritable, so both lists name the
        // same three. The ambient set is what carries them through the exec to a user who is not
        // root.
        if (!root_user)
            cmd += "setpriv --reuid=65534 --regid=65534 --clear-groups "
                   "--inh-caps=+dac_read_search,+dac_override,+sys_admin "
                   "--ambient-caps=+dac_read_search,+dac_override,+sys_admin ";
        cmd += "/usr/bin/dos";
        // The words go to sh in single quotes, so a word must not contain one itself.
        for (const auto& w : words)
            cmd += " '" + w + "'";
        opts.insert(opts.end(), {"--", "sh", "-c", e2e::with_private_klvd(cmd)});
        return e2e::run(opts);
    }
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one character on, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(DosDevstrE2E, RefusalsEndTheRunWithStatusTen)
{
    struct {
        const char* name;
        std::vector<std::string> words;
        std::string config;
        bool root;          // run as root, else as an ordinary user
        const char* text;   // in the message
    } cases[] = {
        {"unknown token", {"+anosuch", "+b", "dir"}, "", true, "The device token nosuch does not exist"},
        {"unknown token, ordinary user", {"+anosuch", "+b", "dir"}, "", false,
         "The device token nosuch does not exist"},
        {"interrupt 16", {"+a.3f8.16..", "+b", "dir"}, "", true, "The device specification .3f8.16.. of"},
        {"direct specification of an ordinary user", {"+a.3f8.4..", "+b", "dir"}, "", false,
         "The device item .3f8.4..=.3f8.4.. cannot be used"},
        {"drive letters other than A and B", {"+ac:=d:", "+b", "dir"}, "", true,
         "The drive letter of c: is not valid"},
        {"configured COM1 missing in its class", {"+b", "dir"}, "com1=nosuch\n", true,
         "The device token nosuch does not exist in the class COM1"},
        {"root-only token of an ordinary user", {"+arootcom", "+b", "dir"}, "", false,
         "The device token rootcom does not exist"},
    };
    for (const auto& c : cases) {
        // Each case gets a new tree, so a configuration line such as com1=nosuch cannot reach the
        // next one.
        devstr_fixture fx;
        fx.config(c.config);
        e2e::result r = fx.run(c.words, c.root);
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 10) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("DOS is not installed"), std::string::npos) << c.name << ": stops at the devices\n"
                                                                         << r.err;
    }
}

TEST(DosDevstrE2E, RootOnlyTokenWarnsAnOrdinaryUser)
{
    devstr_fixture fx;
    // This same run also yields the "does not exist" message checked in the cases above; here the
    // point is the extra warning, which quotes the description from the token index.
    e2e::result r = fx.run({"+arootcom", "+b", "dir"}, false);
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_NE(r.err.find("Only the superuser may use the device token rootcom (Root serial)"), std::string::npos)
        << r.err;
    // As root the token attaches and the run goes on.
    r = fx.run({"+arootcom", "+b", "dir"}, true);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("DOS is not installed"), std::string::npos) << r.err;
}

TEST(DosDevstrE2E, PartitionItemsWithTheRebootMarker)
{
    devstr_fixture fx;
    // Two partitions are asked for, yet the reboot message must come once, and the run still gets
    // as far as the DOS check.
    e2e::result r = fx.run({"+ad:=/dev/loop0", "+ae:=/dev/loop1", "+b", "dir"}, true, true);
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(count(r.err, "cannot be attached until the system has been rebooted"), 1u) << r.err;
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("DOS is not installed"), std::string::npos) << "the run goes on\n" << r.err;
}

TEST(DosDevstrE2E, OverfilledAssignmentListIsTooMany)
{
    devstr_fixture fx;
    std::vector<std::string> words;
    // The words run from +a.310 to +a.318, each with 11 characters in front of 80 f's. Nine of
    // them make 819 characters and are refused.
    for (int i = 0; i < 9; ++i)
        words.push_back("+a.3" + std::to_string(10 + i) + ".4..," + std::string(80, 'f'));
    words.insert(words.end(), {"+b", "dir"});
    e2e::result r = fx.run(words, true);
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("Too many devices are attached"), std::string::npos) << r.err;
    // One item fewer fits.
    words.erase(words.begin());
    r = fx.run(words, true);
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_NE(r.err.find("DOS is not installed"), std::string::npos) << r.err;
}

} // namespace
