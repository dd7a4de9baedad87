// dos end to end: the real binary, installed as /usr/bin/dos in the
// harness's namespace (the staged installation), as root and as a user with
// capabilities.
#include "dos_install.h"
#include "e2e_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the installed dos with its special first words, and without any, and checks the exit
// status, the output, the settings file and the state the process ended in. with_dos assembles the
// harness call: the installation, the test's own options, then the command after "--". etc_fixture
// supplies a settings file that the harness lays over /etc/default, and DosReport owns the path of
// an exit report from which descriptors, user ids and capability sets are read. No klvd is started
// here, so an ordinary run gets no further than the missing session driver and ends with status
// 10.
const std::string installed_dos = "/usr/bin/dos";

// A fixture /etc/default with a settings file holding stale KELVO_SYS* lines.
struct etc_fixture {
    std::string dir;
    etc_fixture(const std::string& settings)
    {
        char tmpl[] = "/tmp/kelvo-e2e-etc-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/kelvo") << settings;
        chmod((dir + "/kelvo").c_str(), 0644);
    }
    // The tree goes with the object, so the fixture has to stay in scope until the harness run is
    // over.
    ~etc_fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

std::vector<std::string> with_dos(std::vector<std::string> harness_opts, const std::vector<std::string>& cmd)
{
    // The installation goes in front of the test's options, so this has to work on them before
    // "--" and the command are added.
    e2e::add_install(harness_opts);
    harness_opts.push_back("--");
    harness_opts.insert(harness_opts.end(), cmd.begin(), cmd.end());
    return harness_opts;
}

// The host's /etc/default as a listing of names, sizes and times.
std::string host_etc_default()
{
    e2e::result r;
    // The full times reveal a rewrite that left the contents alone, and 2>&1 makes a missing
    // settings file part of the snapshot, so one that appears during the run shows up as a
    // difference.
    FILE* p = popen("ls -la --time-style=full-iso /etc/default; cat /etc/default/kelvo 2>&1", "r");
    char buf[512];
    std::string s;
    while (std::fgets(buf, sizeof buf, p))
        s += buf;
    pclose(p);
    return s;
}

int count(const std::string& hay, const std::string& needle)
{
    int n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

TEST(DosE2E, VersionWordLeavesOneSetOfUnameLines)
{
    etc_fixture etc("KELVO_SYSNAME=\"stale\"\nDOS_LOG=+dos.log\nKELVO_SYSREL=\"stale\"\n");
    std::string before = host_etc_default();
    // The second word runs on the file the first one has already rewritten, so lines that were
    // added instead of replaced would show up twice. The directory listing at the end of the
    // output would give away a leftover file.
    e2e::result r = e2e::run(with_dos({"--etc-default", etc.dir},
                                      {"sh", "-c", "dos=" + installed_dos + "; $dos +v && $dos +vx && "
                                                   "echo --- && cat /etc/default/kelvo && ls -A /etc/default"}));
    E2E_SKIP_IF_REFUSED(r);
    ASSERT_EQ(r.status, 0) << r.err;
    auto sep = r.out.find("---\n");
    ASSERT_NE(sep, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, sep), "version=unix\nversion=unix\n");
    // The separator "---\n" is four characters long; what follows is the settings file and then
    // the listing.
    std::string file = r.out.substr(sep + 4);
    // A key counts only at the start of a line: either after a newline or, through the rfind term
    // that adds 0 or 1, at the very start of the file.
    for (const char* key : {"KELVO_NODENAME=", "KELVO_SYSNAME=", "KELVO_SYSREL=", "KELVO_SYSVER=",
                            "KELVO_SYSMACHINE="})
        EXPECT_EQ(count(file, std::string("\n") + key) + (file.rfind(key, 0) == 0), 1) << key << "\n" << file;
    EXPECT_EQ(count(file, "stale"), 0) << file;
    EXPECT_EQ(count(file, "DOS_LOG=+dos.log\n"), 1) << file;
    EXPECT_NE(file.find("KELVO_SYSNAME=\"Linux\"\n"), std::string::npos) << file;
    // The last quote closes the last KELVO_ value; skipping it and its newline leaves the listing
    // alone, which must be just "kelvo". This needs a quoted line at the end of the file.
    EXPECT_EQ(file.substr(file.rfind('"') + 2), "kelvo\n") << "no temporary file is left: " << file;
    EXPECT_EQ(host_etc_default(), before) << "the host's /etc/default is untouched";
    EXPECT_EQ(e2e::slurp(etc.dir + "/kelvo"), "KELVO_SYSNAME=\"stale\"\nDOS_LOG=+dos.log\nKELVO_SYSREL=\"stale\"\n")
        << "the fixture itself is copied, not changed";
}

TEST(DosE2E, VersionWordAsAUserLeavesTheFileAlone)
{
    etc_fixture etc("KELVO_SYSNAME=\"stale\"\n");
    // dac_override would let this user write a file that belongs to root, so the unchanged stale
    // line shows that dos does not make use of it here.
    e2e::result r = e2e::run(with_dos(
        {"--etc-default", etc.dir},
        {"sh", "-c", "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                     "--ambient-caps=+dac_override " + installed_dos + " +v; echo rc=$?; cat /etc/default/kelvo; "
                     "ls -A /etc/default"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.out, "version=unix\nrc=0\nKELVO_SYSNAME=\"stale\"\nkelvo\n")
        << "the device-open privilege is not used to write the settings file\n" << r.err;
}

TEST(DosE2E, VersionWithAnotherWordIsAnOrdinaryRun)
{
    // With a second word after it, +v no longer prints the version: standard output stays empty
    // and the run goes on to the driver.
    e2e::result r = e2e::run(with_dos({}, {installed_dos, "+v", "other"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << "no driver: fatal KELVO_NL\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("The session driver is not available"), std::string::npos) << r.err;
}

TEST(DosE2E, LockTestWithoutTheDriverExits200)
{
    for (const char* user : {"root", "capable user"}) {
        std::vector<std::string> cmd = {installed_dos, "++VLW", "+k", "win31"};
        // The prefix turns the same command into one run by uid 65534; setpriv execs dos, so the
        // status is still that of dos.
        if (std::string(user) != "root")
            cmd.insert(cmd.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--inh-caps=+dac_read_search,+dac_override,+sys_admin",
                                     "--ambient-caps=+dac_read_search,+dac_override,+sys_admin"});
        e2e::result r = e2e::run(with_dos({}, cmd));
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, 200) << user << ": " << r.err;
        // The lock test answers through its status alone, so both streams have to be empty.
        EXPECT_EQ(r.out + r.err, "") << user;
    }
}

TEST(DosE2E, LockTestThenEdmRunsTheEdmWord)
{
    etc_fixture etc("A=1\n");
    // Starting from 0600 makes the change visible: the 644 printed after the run is the mode that
    // dos left behind.
    chmod((etc.dir + "/kelvo").c_str(), 0600);
    e2e::result r = e2e::run(with_dos({"--etc-default", etc.dir},
                                      {"sh", "-c", installed_dos + " ++VLW +EDM; echo rc=$?; stat -c %a "
                                                   "/etc/default/kelvo"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.out, "rc=0\n644\n") << r.err;
}

TEST(DosE2E, CodesetWordPrintsTheLocalesCodeSet)
{
    // "C" is a generic locale: the host table is the default one.
    e2e::result r = e2e::run(with_dos({}, {"env", "LC_ALL=C", installed_dos, "+Codeset"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "HOST_CODESET=8859\n");
    // Unlike +v, the word +Codeset is still obeyed when another word follows it.
    r = e2e::run(with_dos({}, {"env", "LC_ALL=C.UTF-8", installed_dos, "+Codeset", "x"}));
    EXPECT_EQ(r.out, "HOST_CODESET=UTF-8\n");
}

class DosReport : public testing::Test {
protected:
    // The process id in the name keeps test programs that run at the same time from sharing a
    // report.
    std::string report = "/tmp/kelvo-e2e-report-" + std::to_string(getpid());
    void TearDown() override { unlink(report.c_str()); }
};

TEST_F(DosReport, ClosedStderrIsReopenedBeforeTheFatalMessage)
{
    // Both descriptors are closed before the exec, so dos starts without them. Left closed, they
    // would be handed to the next files it opened, and messages for descriptor 2 would land in one
    // of those.
    e2e::result r = e2e::run(with_dos({"--exit-report", report},
                                      {"sh", "-c", "exec 2>&- 0<&-; exec " + installed_dos}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 10) << r.err;
    std::string rep = e2e::slurp(report);
    EXPECT_EQ(e2e::report_field(rep, "fd0"), "/dev/null") << rep;
    EXPECT_EQ(e2e::report_field(rep, "fd2"), "/dev/null") << rep;
    EXPECT_EQ(r.out, "") << "the message went to the reopened descriptor 2, not to stdout";
}

// Capability numbers: 1 dac_override, 2 dac_read_search, 21 sys_admin.
const std::string device_open_and_session = "0000000000200006";
// Bit n stands for capability n: 1 << 21 is 0x200000, and the set above adds 1 << 1 and 1 << 2,
// which make the final 6.
const std::string session_only = "0000000000200000";
const std::string none = "0000000000000000";

TEST_F(DosReport, UserWithAmbientCapabilitiesKeepsOnlyTheLaunchersSet)
{
    // chown and kill are passed in as extras that dos must drop. The device-open pair has to stay
    // permitted but not effective, so it is there to be raised and is not in force otherwise.
    e2e::result r = e2e::run(with_dos(
        {"--exit-report", report},
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "--inh-caps=+dac_read_search,+dac_override,+sys_admin,+chown,+kill",
         "--ambient-caps=+dac_read_search,+dac_override,+sys_admin,+chown,+kill", installed_dos, "+v"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "version=unix\n");
    std::string rep = e2e::slurp(report);
    EXPECT_EQ(e2e::report_field(rep, "Uid"), "65534\t65534\t65534\t65534") << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapPrm"), device_open_and_session) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapEff"), session_only) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapInh"), none) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapAmb"), none) << rep;
}

// The harness copies the staged tree without its extended attributes: the
// capabilities the install gives dos are set again on the copy.
TEST_F(DosReport, FileCapabilitiesAtInstallGiveTheSameSets)
{
    // No ambient capabilities are passed this time, so the sets in the report come from the file.
    // setcap has to run before setpriv gives up root, and the exec keeps dos as the reported
    // process.
    e2e::result r = e2e::run(with_dos(
        {"--exit-report", report},
        {"sh", "-c", std::string("setcap ") + KELVO_DOS_FILE_CAPS + " " + installed_dos +
                         " || exit 77; exec setpriv --reuid=65534 --regid=65534 --clear-groups " + installed_dos +
                         " +v"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rep = e2e::slurp(report);
    EXPECT_EQ(e2e::report_field(rep, "CapPrm"), device_open_and_session) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapEff"), session_only) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapAmb"), none) << rep;
}

TEST_F(DosReport, RootKeepsOnlyTheLaunchersSet)
{
    // The lock word ends the run early with 200, which is enough to see what root has kept.
    e2e::result r = e2e::run(with_dos({"--exit-report", report}, {installed_dos, "++VLW"}));
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 200) << r.err;
    std::string rep = e2e::slurp(report);
    EXPECT_EQ(e2e::report_field(rep, "CapPrm"), device_open_and_session) << rep;
    EXPECT_EQ(e2e::report_field(rep, "CapEff"), session_only) << rep;
}

} // namespace
