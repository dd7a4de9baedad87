// The privilege layer: the launcher's restriction, the verified drop, and a
// program started without privileges, read back from /proc/<pid>/status.
#include "host/privs.h"
#include "host/spawn.h"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

// The text must begin with a newline for its first line to be found. The value starts after
// newline, key, colon and tab: for CapEff that is 6 + 3 = 9 past the match. A missing key yields a
// marker naming it, so a comparison fails readably.
std::string status_line(const std::string& text, const std::string& key)
{
    auto p = text.find("\n" + key + ":\t");
    if (p == std::string::npos)
        return "<" + key + " missing>";
    auto start = p + key.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

std::string own_status()
{
    // The added newline lets status_line match the first line too. The file describes whichever
    // process reads it, so a forked child sees its own state here.
    std::ifstream f("/proc/self/status");
    return "\n" + std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs body in a forked child; its string comes back through a pipe.
std::string in_child(const std::function<std::string()>& body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe>";
    // The body gives up ids and capabilities that could not be won back, so it gets a process of
    // its own and the test runner stays root. Assertions made there would be lost, which is why
    // bodies return text.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string s = body();
        (void)!write(fds[1], s.data(), s.size());
        // Leaves without running the exit handlers copied from the test runner.
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drained before the wait: a child blocked on a full pipe would never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// In a child of root: become uid 65534 holding `caps` in every set, ambient too.
bool become_capable_user(std::initializer_list<cap_value_t> caps)
{
    // Moving all three user ids away from 0 would empty the permitted set; this flag preserves it.
    // The group goes first because the right to change it is lost with the user id.
    prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        return false;
    // Starts empty, so the process loses every capability not listed in caps. Inheritable is
    // filled as well because an ambient capability must be both permitted and inheritable.
    cap_t c = cap_init();
    for (cap_value_t v : caps)
        for (cap_flag_t f : {CAP_PERMITTED, CAP_EFFECTIVE, CAP_INHERITABLE})
            cap_set_flag(c, f, 1, &v, CAP_SET);
    int rc = cap_set_proc(c);
    cap_free(c);
    if (rc != 0)
        return false;
    for (cap_value_t v : caps)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, v, 0, 0) != 0)
            return false;
    return true;
}

bool root_with_caps()
{
    // Uid 0 alone is not enough: in a container root may lack the capability.
    return getuid() == 0 && host::priv_permitted(host::priv::dac_override);
}

// A capability set with no bits, as the status file prints it: 64 bits in 16 hex digits.
const std::string zero = "0000000000000000";

TEST(Privs, SystemPrivilegesMapToCapabilities)
{
    EXPECT_EQ(host::priv_capability(host::priv::dac_read_search), CAP_DAC_READ_SEARCH);
    EXPECT_EQ(host::priv_capability(host::priv::dac_override), CAP_DAC_OVERRIDE);
    EXPECT_EQ(host::priv_capability(host::priv::session_node), CAP_SYS_ADMIN);
}

TEST(Privs, RestrictKeepsOnlyHeldPrivilegesOfTheSet)
{
    if (!root_with_caps())
        GTEST_SKIP() << "needs root with capabilities";
    std::string got = in_child([] {
        if (!become_capable_user({CAP_DAC_OVERRIDE, CAP_SYS_ADMIN, CAP_CHOWN}))
            return std::string("<set-up failed>");
        const host::priv maximum[] = {host::priv::dac_override, host::priv::dac_read_search,
                                      host::priv::session_node};
        const host::priv working[] = {host::priv::session_node};
        // CAP_CHOWN is held but not in maximum, dac_read_search is in maximum but not held, so
        // neither survives. Bits 1 and 21 give 0x2 + 0x200000 = 0x200002 permitted, and the
        // working set leaves 0x200000 effective.
        int rc = host::priv_restrict(maximum, 3, working, 1);
        std::string st = own_status();
        return std::to_string(rc) + " " + status_line(st, "CapPrm") + " " + status_line(st, "CapEff") + " " +
               status_line(st, "CapInh") + " " + status_line(st, "CapAmb");
    });
    // dac_override (1) and sys_admin (21) held; dac_read_search never was; chown dropped.
    EXPECT_EQ(got, "0 0000000000200002 0000000000200000 " + zero + " " + zero);
}

TEST(Privs, RaiseAndLowerAroundAnOpen)
{
    if (!root_with_caps())
        GTEST_SKIP() << "needs root with capabilities";
    std::string got = in_child([] {
        if (!become_capable_user({CAP_DAC_OVERRIDE}))
            return std::string("<set-up failed>");
        // Lowering leaves the permitted set alone, which is what allows the raise below; the
        // checks therefore look at the effective set.
        host::priv_lower_all();
        bool off = !host::priv_process_has(getpid(), CAP_DAC_OVERRIDE);
        host::priv_raise(host::priv::dac_override);
        bool on = host::priv_process_has(getpid(), CAP_DAC_OVERRIDE);
        host::priv_lower(host::priv::dac_override);
        bool off_again = !host::priv_process_has(getpid(), CAP_DAC_OVERRIDE);
        return std::string(off && on && off_again ? "ok" : "wrong");
    });
    EXPECT_EQ(got, "ok");
}

TEST(Privs, DropClearsEverySetAndTheSavedIds)
{
    if (!root_with_caps())
        GTEST_SKIP() << "needs root with capabilities";
    std::string got = in_child([] {
        // Real id differs from the effective and saved ones.
        if (setresuid(65534, 0, 0) != 0)
            return std::string("<setresuid>");
        // The effective and saved ids are 0 here, so a drop that missed the saved one could be
        // reversed. The Uid line lists real, effective, saved and file system ids, and all four
        // must equal the real one.
        int rc = host::priv_drop_all();
        std::string st = own_status();
        return std::to_string(rc) + " " + status_line(st, "Uid") + " " + status_line(st, "CapPrm") + " " +
               status_line(st, "CapEff") + " " + status_line(st, "CapInh") + " " + status_line(st, "CapAmb");
    });
    EXPECT_EQ(got, "0 65534\t65534\t65534\t65534 " + zero + " " + zero + " " + zero + " " + zero);
}

// /proc/self/status of /bin/cat started by `start` from a capable user,
// with its standard output on a pipe.
std::string status_of_program(bool unprivileged)
{
    return in_child([unprivileged] {
        if (!become_capable_user({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}))
            return std::string("<set-up failed>");
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("<pipe>");
        // Standard output becomes the pipe before the program is started.
        dup2(fds[1], 1);
        close(fds[1]);
        char* argv[] = {const_cast<char*>("cat"), const_cast<char*>("/proc/self/status"), nullptr};
        host::spawn_result s = unprivileged ? host::spawn_unprivileged("/bin/cat", argv)
                                            : host::spawn_program("/bin/cat", argv);
        // Drops this process's last write end, so the loop below ends when cat exits.
        close(1);
        std::string out;
        char buf[8192];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        int st = 0;
        // After a failed start there is nothing to reap; the output is then empty and status_line
        // reports its key as missing.
        if (s.pid > 0)
            host::wait_child(s.pid, &st);
        return "\n" + out;
    });
}

// What executing a program would grant: root's ids until the restriction,
// the file's own capabilities always.
TEST(Privs, GrantedAtExecByRootsIdsOrTheFilesCapabilities)
{
    if (!root_with_caps())
        GTEST_SKIP() << "needs root with capabilities";
    // The user id stays 0 in this child, since root's own grant is one of the things measured.
    std::string got = in_child([] {
        char dir[] = "/tmp/kelvo-privs-XXXXXX";
        if (!mkdtemp(dir))
            return std::string("<mkdtemp>");
        const std::string plain = std::string(dir) + "/plain", capable = std::string(dir) + "/capable";
        if (std::system(("cp /bin/true '" + plain + "' && cp /bin/true '" + capable + "'").c_str()) != 0)
            return std::string("<copy>");
        // Puts the capability in the file's permitted set, from which an exec grants it.
        cap_t caps = cap_from_text("cap_sys_admin+p");
        bool set = caps && cap_set_file(capable.c_str(), caps) == 0;
        cap_free(caps);
        if (!set)
            return std::string("<no file capabilities here>");
        int p = open(plain.c_str(), O_PATH | O_CLOEXEC), c = open(capable.c_str(), O_PATH | O_CLOEXEC);
        auto granted = [](int fd) { return host::priv_granted_at_exec(fd, host::priv::session_node) ? '1' : '0'; };
        // One digit per question: plain before the restriction, then plain and capable after it,
        // hence 101.
        std::string r{granted(p)};
        const host::priv maximum[] = {host::priv::dac_override, host::priv::dac_read_search,
                                      host::priv::session_node};
        const host::priv working[] = {host::priv::session_node};
        host::priv_restrict(maximum, 3, working, 1);
        r += granted(p);
        r += granted(c);
        close(p);
        close(c);
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
        return r;
    });
    // The skip has to happen out here; in the child it would not reach the test runner.
    if (got == "<no file capabilities here>")
        GTEST_SKIP() << "the file system of /tmp takes no file capabilities";
    EXPECT_EQ(got, "101") << "root's ids grant it until the restriction; the file's capabilities always";
}

TEST(Privs, UnprivilegedProgramStartsWithNothing)
{
    if (!root_with_caps())
        GTEST_SKIP() << "needs root with capabilities";
    std::string with = status_of_program(false);
    // Bits 1 and 2, the two capabilities raised, make 2 + 4 = 6. This run shows that they pass
    // through an exec, so the zeros below come from the drop.
    EXPECT_EQ(status_line(with, "CapAmb"), "0000000000000006") << "without the drop the ambient set is inherited";
    std::string without = status_of_program(true);
    for (const char* key : {"CapPrm", "CapEff", "CapInh", "CapAmb"})
        EXPECT_EQ(status_line(without, key), zero) << key << without;
    EXPECT_EQ(status_line(without, "Uid"), "65534\t65534\t65534\t65534");
}

} // namespace
