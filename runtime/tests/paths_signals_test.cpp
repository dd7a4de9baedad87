/*
 * Checks the override of the fixed system paths and the mapping between signal names and host
 * signal numbers.
 */
#include "kelvo/paths.h"
#include "kelvo/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

TEST(FixedPaths, OverrideIsTemporaryAndBuiltinStaysPut)
{
    EXPECT_STREQ(kelvo::paths().settings_file, "/etc/default/kelvo");
    kelvo::fixed_paths mine = kelvo::builtin_paths();
    mine.settings_file = "/tmp/x/kelvo";
    kelvo::kelvo_paths_override(&mine);
    EXPECT_STREQ(kelvo::paths().settings_file, "/tmp/x/kelvo");
    EXPECT_STREQ(kelvo::builtin_paths().settings_file, "/etc/default/kelvo");
    // Null withdraws the override, so later tests see the built-in paths again.
    kelvo::kelvo_paths_override(nullptr);
    EXPECT_STREQ(kelvo::paths().settings_file, "/etc/default/kelvo");
}

TEST(SignalMap, NamesAreUniqueBothWays)
{
    std::size_t n = 0;
    const kelvo::signal_name* t = kelvo::signal_table(&n);
    std::set<std::string> names;
    std::set<int> numbers;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
        // A number entered twice would make the lookup by number below ambiguous.
        EXPECT_TRUE(numbers.insert(t[i].host()).second) << t[i].name;
        EXPECT_STREQ(kelvo::signal_system_name(t[i].host()), t[i].name);
    }
}

TEST(SignalMap, EmtIsARealTimeSignalAndUnknownNamesFail)
{
    // The C library fixes the real-time limits at run time, so a range is tested and not a number.
    EXPECT_GE(kelvo::host_signal("SIGEMT"), SIGRTMIN);
    EXPECT_LE(kelvo::host_signal("SIGEMT"), SIGRTMAX);
    // SIGIOT is a second name for SIGABRT's number, which the table can hold only once.
    EXPECT_EQ(kelvo::host_signal("SIGIOT"), SIGABRT);
    EXPECT_EQ(kelvo::host_signal("SIGPWR"), SIGPWR);
    EXPECT_EQ(kelvo::host_signal("SIGNOPE"), -1);
}
