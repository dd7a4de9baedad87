// The installation itself: `cmake --install` of this build into a staging
// directory gives the whole layout (path, kind, mode), keeps an existing
// settings file, gives dos its file capabilities only as root; a real install
// (no DESTDIR, inside the harness's namespace) fails when it cannot set them,
// and the installed klvd unit passes systemd-analyze verify.
#include "e2e_support.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string build_dir = KELVO_BUILD_DIR;

// A status of -1 means that the shell could not be started at all.
struct command_result {
    int status = -1;
    std::string out;  // standard output and error
};

// The appended 2>&1 binds to the last simple command only, so cmd should be a single command, not
// a list. Output is read to its end before pclose, so a command that prints more than a pipe holds
// does not block. Death by a signal gives 128 + its number, as in the harness.
command_result shell(const std::string& cmd)
{
    command_result r;
    std::fflush(nullptr);
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The install command line; `prefix` runs it as another user.
std::string install_command(const std::string& destdir, const std::string& prefix = "")
{
    // DESTDIR is set through env after the prefix, so a prefix such as setpriv executes env, which
    // in turn executes cmake with the variable set.
    return prefix + "env DESTDIR='" + destdir + "' " KELVO_CMAKE " --install '" + build_dir + "' --prefix /usr";
}

// Gives each test a staging directory of its own and removes it afterwards. All the tests still
// share the one build directory, into which cmake writes its manifest on each install.
class InstallTest : public testing::Test {
protected:
    std::string dest;
    void SetUp() override
    {
        std::string manifest = build_dir + "/install_manifest.txt";
        // An existing manifest must itself be writable. Without one the file has to be created,
        // which needs write permission on the directory instead.
        if (access(fs::exists(manifest) ? manifest.c_str() : build_dir.c_str(), W_OK) != 0)
            GTEST_SKIP() << "cmake --install writes its manifest into " << build_dir << ", which this user cannot";
        char tmpl[] = "/tmp/kelvo-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dest = tmpl;
        // mkdtemp makes the directory with mode 0700, which would keep other users from reaching
        // the staged files.
        chmod(dest.c_str(), 0755);
    }
    void TearDown() override
    {
        // dest stays empty when SetUp skips or mkdtemp fails, and TearDown runs even then.
        if (!dest.empty())
            fs::remove_all(dest);
    }
};

enum class kind { dir, file, link };

struct entry {
    kind k;
    mode_t mode;         // permission bits (links: none)
    std::string target;  // links: the link's text
};

// Every path the installation has, relative to DESTDIR.
std::map<std::string, entry> expected_layout()
{
    const entry dir{kind::dir, 0755, ""};
    const entry program{kind::file, 0755, ""};
    const entry data{kind::file, 0644, ""};
    std::map<std::string, entry> t = {
        {"etc", dir},
        {"etc/default", dir},
        {"etc/default/kelvo", data},
        {"usr", dir},
        {"usr/bin", dir},
        {"usr/bin/dos", program},
        {"usr/bin/win", {kind::link, 0, "dos"}},
        {"usr/bin/Win", {kind::link, 0, "dos"}},
        {"usr/sbin", dir},
        {"usr/sbin/klvd", program},
        {"usr/kelvo", dir},
        {"usr/kelvo/admin", dir},
        {"usr/kelvo/admin/tokens", data},
        {"usr/kelvo/admin/doslp.prt", data},
        {"usr/kelvo/admin/mouse.mse", data},
        {"usr/kelvo/admin/ems.ems", data},
        {"usr/lib", dir},
        {"usr/lib/kelvo", dir},
        {"usr/lib/kelvo/publicbin", dir},
        {"usr/lib/kelvo/publicbin/dos", {kind::link, 0, "../../../bin/dos"}},
        {"usr/lib/kelvo/publicbin/win", {kind::link, 0, "../../../bin/dos"}},
        {"usr/lib/kelvo/kelvomsg", dir},
        {"usr/lib/kelvo/kelvomsg/En.txd", data},
        {"usr/lib/kelvo/ctb", dir},
        {"usr/lib/systemd", dir},
        {"usr/lib/systemd/system", dir},
        {"usr/lib/systemd/system/klvd.service", data},
    };
    // Each name becomes one data file, so "pc437" adds usr/lib/kelvo/ctb/pc437.ctb. A table added
    // to or dropped from the installation must be changed here too, since the layout test reports
    // both extra and missing paths.
    for (const char* table : {"8859", "ISO-8859-1", "ISO8859-1", "iso88591", "88591", "pc437", "pc850", "pc852",
                              "pc860", "pc863", "pc865", "pc866", "pc932", "pc1250", "pc1251", "pc1252"})
        t["usr/lib/kelvo/ctb/" + std::string(table) + ".ctb"] = data;
    // Programs built only where their libraries are, or by later work.
    if (KELVO_HAVE_ALERTBOX)
        t["usr/lib/kelvo/alertbox"] = program;
    // The KELVO_HAVE_ macros are used as ordinary expressions, so each must be defined with a
    // value, 0 or 1, and not merely left undefined.
    if (KELVO_HAVE_NETRELAY)
        t["usr/lib/kelvo/netrelay"] = program;
    if (KELVO_HAVE_SESSCONF)
        t["usr/bin/sessconf"] = program;
    return t;
}

const char* kind_name(kind k) { return k == kind::dir ? "directory" : k == kind::file ? "file" : "link"; }

// The file capabilities of `path`: permitted and inheritable sets (64 bits)
// and the effective flag; false when it has none.
struct file_caps {
    std::uint64_t permitted = 0, inheritable = 0;
    bool effective = false;
};

// The buffer has room for the revision 3 attribute, which adds a root id, while the size test
// accepts the shorter revision 2 as well. The cast keeps the comparison signed: getxattr returns
// -1 when there is no attribute, and as an unsigned number that would pass as a large size. On
// false, caps is left as it was.
bool read_file_caps(const std::string& path, file_caps* caps)
{
    vfs_ns_cap_data raw{};
    ssize_t n = getxattr(path.c_str(), "security.capability", &raw, sizeof raw);
    if (n < static_cast<ssize_t>(XATTR_CAPS_SZ_2))
        return false;
    // The attribute stores each set as two 32-bit halves. Capability 21 is bit 21 of data[0], and
    // capability 39 would be bit 7 of data[1].
    caps->permitted = raw.data[0].permitted | (std::uint64_t{raw.data[1].permitted} << 32);
    caps->inheritable = raw.data[0].inheritable | (std::uint64_t{raw.data[1].inheritable} << 32);
    // File capabilities have one effective flag for the whole set, not a bit per capability.
    caps->effective = raw.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    return true;
}

// Bits 1, 2 and 21, which makes 0x200006. The test compares the whole set, so a capability added
// to dos must be added here as well.
constexpr std::uint64_t dos_caps =
    (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_SYS_ADMIN);

// Checks the tree against the table in both directions: a path that is not in the table fails at
// once, a matched one is erased from it, and whatever remains at the end was not installed.
TEST_F(InstallTest, StagedInstallIsTheWholeLayout)
{
    command_result r = shell(install_command(dest));
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, entry> want = expected_layout();
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        std::string rel = e.path().lexically_relative(dest).string();
        auto it = want.find(rel);
        if (it == want.end()) {
            ADD_FAILURE() << "not in the layout: /" << rel;
            continue;
        }
        // lstat looks at a link itself. With stat, win would show up as the regular file dos.
        struct stat st;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0) << rel;
        const entry& w = it->second;
        // Anything that is neither a directory nor a link counts as a file here, so the next check
        // has to rule out sockets, devices and the like.
        kind got = S_ISDIR(st.st_mode) ? kind::dir : S_ISLNK(st.st_mode) ? kind::link : kind::file;
        EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) << rel;
        EXPECT_EQ(kind_name(got), std::string(kind_name(w.k))) << "/" << rel;
        if (w.k == kind::link) {
            EXPECT_EQ(fs::read_symlink(e.path()).string(), w.target) << "/" << rel;
            // The link texts are relative, so they resolve within the staging tree: from
            // usr/lib/kelvo/publicbin, ../../../bin/dos climbs to usr and ends at usr/bin/dos. An
            // absolute target would lead out to the host's /usr.
            EXPECT_TRUE(fs::equivalent(e.path(), dest + "/usr/bin/dos")) << "/" << rel << " reaches the installed dos";
        } else {
            // Exactly these bits: no setuid, setgid or sticky bit anywhere.
            EXPECT_EQ(st.st_mode & 07777, w.mode) << std::oct << "/" << rel << " mode " << (st.st_mode & 07777);
        }
        // Without root the staged files belong to the user who runs the test, so the owner is
        // compared only for root.
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 0u) << "/" << rel;
        }
        want.erase(it);
    }
    for (const auto& [rel, e] : want)
        ADD_FAILURE() << "missing: /" << rel << " (" << kind_name(e.k) << ")";

    EXPECT_EQ(e2e::slurp(dest + "/etc/default/kelvo"), e2e::slurp(KELVO_SETTINGS_TEMPLATE));
    // The newlines on both sides demand the complete line, so a staging path in front of the
    // program or an argument after it fails the test.
    std::string unit = e2e::slurp(dest + "/usr/lib/systemd/system/klvd.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/sbin/klvd\n"), std::string::npos) << unit;
}

TEST_F(InstallTest, TheAdministratorsSettingsFileIsKept)
{
    ASSERT_EQ(shell(install_command(dest)).status, 0);
    std::string settings = dest + "/etc/default/kelvo";
    // Both the content and the mode now differ from what the first install wrote (mode 0644), so a
    // second install that replaced or re-moded the file would show.
    std::ofstream(settings) << "CODEPAGE=pc850\n";
    chmod(settings.c_str(), 0600);
    command_result r = shell(install_command(dest));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::slurp(settings), "CODEPAGE=pc850\n");
    struct stat st;
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(r.out.find("Kept: " + settings), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_symlink(dest + "/usr/bin/win")) << "a second install replaces the links";
}

TEST_F(InstallTest, AnotherPrefixWarnsThatTheProgramsLookUnderUsr)
{
    // Written out by hand because install_command always uses the prefix /usr.
    command_result r =
        shell("env DESTDIR='" + dest + "' " KELVO_CMAKE " --install '" + build_dir + "' --prefix /opt/kelvo");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Installing under /opt/kelvo: the programs look for their files under /usr"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(dest + "/opt/kelvo/bin/dos"));
    EXPECT_EQ(shell(install_command(dest)).out.find("Installing under"), std::string::npos) << "no warning for /usr";
}

TEST_F(InstallTest, FileCapabilitiesOfDosOnlyAsRoot)
{
    // As root both cases run, the second through setpriv. Its ambient dac_override survives the
    // exec into cmake, which as uid 65534 might otherwise be unable to write the manifest in the
    // build directory. Otherwise only the second case runs, without the prefix.
    struct {
        const char* name;
        std::string prefix;
        bool root;
    } cases[] = {
        {"root", "", true},
        // A user who may write the staging tree, but is not root.
        {"user", "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                 "--ambient-caps=+dac_override ",
         false},
    };
    for (const auto& c : cases) {
        if (c.root && geteuid() != 0)
            continue;  // not root: the user's case is this run itself
        // Each case starts from an empty tree, so a dos that the root case gave capabilities
        // cannot be taken for the user's. Mode 0777 lets uid 65534 create files in it.
        fs::remove_all(dest);
        fs::create_directory(dest);
        chmod(dest.c_str(), 0777);
        command_result r = shell(install_command(dest, geteuid() == 0 ? c.prefix : ""));
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
        std::string dos = dest + "/usr/bin/dos";
        struct stat st;
        ASSERT_EQ(stat(dos.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 06000, 0u) << c.name << ": dos is never setuid";
        file_caps caps;
        bool has = read_file_caps(dos, &caps);
        if (c.root) {
            ASSERT_TRUE(has) << c.name << ": no security.capability on " << dos << "\n" << r.out;
            EXPECT_EQ(caps.permitted, dos_caps) << std::hex << caps.permitted;
            EXPECT_EQ(caps.inheritable, 0u) << std::hex << caps.inheritable;
            EXPECT_FALSE(caps.effective) << "dos raises each capability itself";
            EXPECT_NE(r.out.find(std::string("File capabilities of ") + dos + ": " + KELVO_DOS_FILE_CAPS),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_FALSE(has) << c.name;
            EXPECT_NE(r.out.find("Not root: the file capabilities of " + dos + " are not set"), std::string::npos)
                << c.name << "\n" << r.out;
        }
    }
    // Placed after the loop, so the user's case has been checked before the test is marked as
    // skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "the root install's capabilities need root; the user's case passed";
}

// A real install (no DESTDIR) inside the harness's namespace: /usr is an
// overlay and /etc/default a copy there, so the host is not touched.
TEST(RealInstall, SetsTheCapabilitiesOrFails)
{
    const std::string install = KELVO_CMAKE " --install '" + build_dir + "' --prefix /usr";
    struct {
        const char* name;
        // Deletes setcap in the overlay only. If another one is still found on the PATH, the chain
        // stops with status 1, the same as the expected failure; the missing message in the output
        // then tells the two apart.
        std::string before;
        int status;
        std::string output;
    } cases[] = {
        {"setcap present", "", 0, std::string("File capabilities of /usr/bin/dos: ") + KELVO_DOS_FILE_CAPS},
        {"setcap missing", "rm -f /usr/sbin/setcap /usr/bin/setcap && ! command -v setcap && ", 1,
         "Cannot set the file capabilities of /usr/bin/dos: setcap is missing"},
    };
    for (const auto& c : cases) {
        // The install's status is saved in st before cat and win can overwrite $?, and exit $st
        // returns it whatever win does. A win that fails as uid 65534 therefore shows only in the
        // output, which the version check below looks at.
        e2e::result r = e2e::run({"--", "sh", "-c",
                                  c.before + "PATH=/usr/bin:/usr/sbin:/bin:/sbin " + install +
                                      " >$KELVO_E2E_WORK/out 2>&1; st=$?; cat $KELVO_E2E_WORK/out; "
                                      "[ $st = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups "
                                      "/usr/lib/kelvo/publicbin/win +v; exit $st"});
        E2E_SKIP_IF_REFUSED(r);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.name << "\n" << r.out;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("\nversion=unix\n"), std::string::npos)
                << c.name << ": the installed win runs as a user\n" << r.out << r.err;
        }
    }
}

TEST(RealInstall, TheKlvdUnitPassesSystemdAnalyzeVerify)
{
    // Asked on the host, which is enough: the namespace's /usr is an overlay of the host's, so a
    // tool installed there is present inside too.
    if (shell("command -v systemd-analyze").status != 0)
        GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
    // Verify needs the unit's program at its path: the staged /usr is the
    // namespace's /usr.
    e2e::result r = e2e::run({"--usr", std::string(KELVO_STAGE) + "/usr", "--", "sh", "-c",
                              "systemd-analyze verify /usr/lib/systemd/system/klvd.service 2>&1"});
    E2E_SKIP_IF_REFUSED(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The inner 2>&1 brings the tool's warnings into out, so an empty out also rules out
    // complaints that leave the status at 0.
    EXPECT_EQ(r.out, "") << "no warning either";
}

} // namespace
