// release_privs: a real drop, visible in /proc/self/status, and mode 2 leaves
// the parent's state alone.
#include "host/privs.h"
#include "kelvo/settings.h"
#include "settings_test_util.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

using settings_test::in_child;
using settings_test::output_of_child;

namespace {

// "CapInh CapPrm CapEff CapAmb uid euid suid" from /proc/self/status.
std::string own_status()
{
    // /proc/self refers to the process that reads it, so this has to be called inside the child
    // whose state is wanted.
    std::ifstream f("/proc/self/status");
    std::string line, inh, prm, eff, amb, uids;
    while (std::getline(f, line)) {
        // Cuts off the key and its tab. The rest of the Uid line keeps its own tabs between the
        // ids, and the last test on user ids searches for them.
        auto value = [&](const char* key) { return line.substr(std::string(key).size()); };
        if (line.rfind("CapInh:\t", 0) == 0) inh = value("CapInh:\t");
        if (line.rfind("CapPrm:\t", 0) == 0) prm = value("CapPrm:\t");
        if (line.rfind("CapEff:\t", 0) == 0) eff = value("CapEff:\t");
        if (line.rfind("CapAmb:\t", 0) == 0) amb = value("CapAmb:\t");
        if (line.rfind("Uid:\t", 0) == 0) uids = value("Uid:\t");
    }
    return inh + " " + prm + " " + eff + " " + amb + " " + uids;
}

// An empty capability set as the kernel prints it, in 16 hexadecimal digits. Four of them in a row
// mean that the inheritable, permitted, effective and ambient sets are all empty.
const std::string zero = "0000000000000000";

// One capability stands for the rest: without it the tests skip, because a drop would leave no
// visible difference.
bool has_caps_to_drop()
{
    return host::priv_permitted(host::priv::dac_override);
}

TEST(ReleasePrivs, DropIsVisibleAndModeOneIsRemembered)
{
    if (!has_caps_to_drop())
        GTEST_SKIP() << "the test process holds no capability to drop";
    // Dropped privileges cannot be taken back, so the drop happens in a child and the test process
    // stays able to run the other tests.
    std::string got = in_child([] {
        std::string before_flag = privs_released() ? "set" : "clear";
        int rc = release_privs(1);
        return std::to_string(rc) + " " + before_flag + " " + (privs_released() ? "set" : "clear") +
               " " + own_status();
    });
    std::string ids = std::to_string(getuid());
    // These 12 characters are the return code 0, the flag before the call and the flag after it.
    EXPECT_EQ(got.substr(0, 12), "0 clear set ") << got;
    EXPECT_NE(got.find(zero + " " + zero + " " + zero + " " + zero), std::string::npos) << got;
    EXPECT_TRUE(has_caps_to_drop()) << "the parent keeps its privileges";
}

TEST(ReleasePrivs, ModeTwoDropsButLeavesTheFlag)
{
    if (!has_caps_to_drop())
        GTEST_SKIP() << "the test process holds no capability to drop";
    std::string got = in_child([] {
        int rc = release_privs(2);
        return std::to_string(rc) + " " + (privs_released() ? "set" : "clear") + " " + own_status();
    });
    // The return code is 0 and the flag stays clear, although the capability sets checked next are
    // empty.
    EXPECT_EQ(got.substr(0, 8), "0 clear ") << got;
    EXPECT_NE(got.find(zero + " " + zero + " " + zero + " " + zero), std::string::npos) << got;
}

TEST(ReleasePrivs, UserWithAmbientCapabilitiesEndsWithNone)
{
    if (getuid() != 0 || !has_caps_to_drop())
        GTEST_SKIP() << "needs root with capabilities to set up a capable user";
    std::string got = in_child([]() -> std::string {
        // Changing from root to another user clears the permitted set unless this flag is set
        // first. The effective set is cleared anyway and is filled again below.
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return "<setresuid failed>";
        // A new capability state starts empty, so the process ends up with exactly the two listed
        // capabilities.
        cap_t caps = cap_init();
        cap_value_t list[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
        cap_set_flag(caps, CAP_PERMITTED, 2, list, CAP_SET);
        // The kernel raises an ambient capability only if it is both permitted and inheritable, so
        // this set is needed for the prctl call below.
        cap_set_flag(caps, CAP_INHERITABLE, 2, list, CAP_SET);
        cap_set_flag(caps, CAP_EFFECTIVE, 2, list, CAP_SET);
        int rc = cap_set_proc(caps);
        cap_free(caps);
        if (rc != 0 || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0)
            return "<capability set-up failed>";
        std::string before = own_status();
        rc = release_privs(1);
        return before + "\n" + std::to_string(rc) + " " + own_status();
    });
    auto nl = got.find('\n');
    ASSERT_NE(nl, std::string::npos) << got;
    std::string before = got.substr(0, nl), after = got.substr(nl + 1);
    // The line begins with the inheritable and permitted sets. Two empty sets side by side would
    // mean that the set-up gave nothing to drop.
    EXPECT_EQ(before.find(zero + " " + zero), std::string::npos) << "set-up gave capabilities: " << before;
    EXPECT_EQ(after.substr(0, 2), "0 ") << after;
    // The real, effective and saved ids must still be 65534: the drop takes the capabilities and
    // leaves the user as it was.
    EXPECT_NE(after.find(zero + " " + zero + " " + zero + " " + zero + " 65534\t65534\t65534"),
              std::string::npos)
        << after;
}

TEST(ReleasePrivs, SecondCallAfterModeOneDoesNothing)
{
    // This needs no skip, since both calls must return 0 even in a process that holds no
    // capabilities.
    std::string got = in_child([] {
        int a = release_privs();
        int b = release_privs(1);
        return std::to_string(a) + std::to_string(b);
    });
    EXPECT_EQ(got, "00");
}

// Replaces the real drop through the test hook and fails with errno set, so the error path runs
// whatever privileges the process has.
int failing_drop()
{
    errno = EPERM;
    return -1;
}

TEST(ReleasePrivs, FailedDropIsFatalInBothModes)
{
    struct mode_case {
        int mode;
        int status;
        const char* stderr_has;
    };
    // Mode 2 must end the process with status 127 and mode 1 with status 10 and a message. An
    // empty text is found in any output, so mode 2 makes no demand on the message.
    for (const mode_case& c : {mode_case{2, 127, ""}, mode_case{1, 10, "Privileges could not be given up"}}) {
        const auto [err, st] = output_of_child(2, [&] {
            // The hook is installed in the child only, so the parent keeps the real drop.
            kelvo::settings_drop_hook_for_tests(failing_drop);
            release_privs(c.mode);
            // Reached only if release_privs returns. The child would then also end with status 0,
            // which fails the status check.
            std::fputs("went on\n", stderr);
        });
        // A status of -1 means no child was started, so it is ruled out before the status is
        // decoded.
        ASSERT_NE(st, -1) << "no pipe";
        ASSERT_TRUE(WIFEXITED(st)) << c.mode;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.mode;
        EXPECT_EQ(err.find("went on"), std::string::npos) << c.mode;
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.mode << ": " << err;
    }
}

} // namespace
