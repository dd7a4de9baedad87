// The settings half of setup_nls.
#include "kelvo/nls.h"
#include "kelvo/paths.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// The settings under test come from the environment and the process locale, both shared by the
// whole program, so each test starts with the variables unset and ends with the locale back at
// "C".
class Nls : public ::testing::Test {
protected:
    void SetUp() override
    {
        paths = kelvo::builtin_paths();
        paths.settings_file = "/nonexistent/kelvo-settings";
        kelvo::kelvo_paths_override(&paths);
        for (const char* k : {"WIN_CODESET", "CODEPAGE", "CTBPATH", "LOCALE_CODESET", "COUNTRY", "LANG", "LC_ALL",
                              "LC_MESSAGES"})
            unsetenv(k);
        nls_reset();
    }
    void TearDown() override
    {
        kelvo::kelvo_paths_override(nullptr);
        std::setlocale(LC_ALL, "C");
    }
    // Kept in the fixture, so it stays valid from SetUp until TearDown withdraws the override.
    kelvo::fixed_paths paths;
};

// A value needs the prefix "pc" followed by digits alone: "850" and "pc85x" leave the default 437.
// For CODEPAGE the rows take 1 and 850 but refuse 0 and 1000. For WIN_CODESET they take 800 and
// 1299 but refuse 799 and 1300, leaving 1252.
TEST_F(Nls, CodePageAndCodeSetSettings)
{
    struct row {
        const char* key;
        const char* value;
        int codepage;
        int codeset;
    } rows[] = {
        {"CODEPAGE", "pc850", 850, 1252},  {"CODEPAGE", "pc000", 437, 1252},  {"CODEPAGE", "850", 437, 1252},
        {"CODEPAGE", "pc1000", 437, 1252}, {"CODEPAGE", "pc85x", 437, 1252},  {"CODEPAGE", "pc1", 1, 1252},
        {"WIN_CODESET", "pc1300", 437, 1252}, {"WIN_CODESET", "pc800", 437, 800},
        {"WIN_CODESET", "pc1299", 437, 1299}, {"WIN_CODESET", "pc799", 437, 1252},
    };
    for (const auto& r : rows) {
        nls_reset();
        setenv(r.key, r.value, 1);
        setup_nls();
        // Removed at once, or a CODEPAGE value would still act in the WIN_CODESET rows.
        unsetenv(r.key);
        EXPECT_EQ(Codepage, r.codepage) << r.key << "=" << r.value;
        EXPECT_EQ(Win_Codeset, r.codeset) << r.key << "=" << r.value;
        // The table name is the setting's full text, such as "pc850", and not just the number.
        if (r.codepage != 437) {
            EXPECT_STREQ(dos_table_name, r.value);
        }
        if (r.codeset != 1252) {
            EXPECT_STREQ(win_table_name, r.value);
        }
    }
    EXPECT_STREQ(unix_table_name, "8859");
}

TEST_F(Nls, PathsAndCountry)
{
    setup_nls();
    EXPECT_STREQ(nls_path, "/usr/lib/kelvo/%N/%L.%C");
    EXPECT_STREQ(ctbpath_default, "/usr/lib/kelvo/ctb");
    EXPECT_EQ(is_nls_default(), 1);
    EXPECT_EQ(is_ctb_default(), 1);
    EXPECT_EQ(country, 1);
    setenv("CTBPATH", "/a:/b", 1);
    setenv("COUNTRY", "49", 1);
    // Works without nls_reset in between: each call reads the environment again and replaces the
    // earlier values.
    setup_nls();
    EXPECT_STREQ(ctbpath_default, "/a:/b");
    EXPECT_EQ(is_ctb_default(), 0);
    EXPECT_EQ(country, 49);
    // Zero is not taken as a country; the default 1 comes back instead of the 49 set before.
    setenv("COUNTRY", "0", 1);
    setup_nls();
    EXPECT_EQ(country, 1);
}

TEST_F(Nls, LocaleCodesetOverridesTheLocaleAndSetsNone)
{
    std::setlocale(LC_ALL, "C");
    setenv("LOCALE_CODESET", "koi8r", 1);
    setenv("LANG", "C.UTF-8", 1);
    setup_nls();
    EXPECT_EQ(user_set_unix_codeset, 1);
    EXPECT_STREQ(nls_codeset, "koi8r");
    // LANG asks for C.UTF-8, but with LOCALE_CODESET accepted the process locale stays as it was.
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");  // untouched
    EXPECT_STREQ(nls_lang, "C");

    nls_reset();
    setenv("LOCALE_CODESET", std::string(80, 'k').c_str(), 1);  // too long: ignored
    setup_nls();
    EXPECT_EQ(user_set_unix_codeset, 0);
}

TEST_F(Nls, GenericLocaleChoosesADefault)
{
    setup_nls();  // LANG unset
    EXPECT_EQ(is_generic_locale, 1);
    EXPECT_EQ(user_set_unix_codeset, 0);
    // Which default is chosen depends on the locales installed on the host, so the test probes for
    // this one and otherwise asks only for a name that isn't empty.
    if (std::setlocale(LC_ALL, "en_US.ISO8859-1")) {
        EXPECT_STREQ(nls_codeset, "en_US.ISO8859-1");
    } else {
        EXPECT_NE(nls_codeset[0], '\0');
    }

    nls_reset();
    setenv("LANG", "C.UTF-8", 1);
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    setup_nls();
    EXPECT_EQ(is_generic_locale, 0);
    EXPECT_STREQ(nls_codeset, "C.UTF-8");
    EXPECT_STREQ(nls_lang, "C.UTF-8");
}

} // namespace
