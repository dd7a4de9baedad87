// The launcher on the real code-set tables: command words translated into
// the DOS code page, and the boot information's NLS overrides.
#include "prep_test_support.h"

#include "kelvo/nls.h"
#include "kelvo/nlstable.h"

#include <gtest/gtest.h>

using namespace prep_test;

namespace {

// NLS set up with the build's tables and the given host table.
void setup_tables(const char* host)
{
    // The environment is settled before the resets and setup_nls, so the setup that follows works
    // from this host code set and the tables in KELVO_CTB_DIR.
    setenv("CTBPATH", KELVO_CTB_DIR, 1);
    setenv("LOCALE_CODESET", host, 1);
    // A value from the tester's own shell would otherwise displace the defaults (country 1, tables
    // pc437 and pc1252) that the "ignored" override cases expect.
    for (const char* k : {"CODEPAGE", "WIN_CODESET", "COUNTRY"})
        unsetenv(k);
    kelvo::settings_reset_for_tests();
    nls_reset();
    setup_nls();
    nlstable_init();
}

// Repeats the bytes of one n times, so the result is n times as long as one: 130 two-byte letters
// make 260 bytes.
std::string e_acute(int n, const char* one)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += one;
    return s;
}

TEST(NlsJoin, CommandWordsAreTranslatedIntoTheDosCodePage)
{
    // The same letter is two bytes in UTF-8, one byte (0xe9) in Latin-1 and 0x82 in code page 437.
    // The length limit counts translated bytes: 100 letters shrink from 200 bytes to 100 and fit,
    // while 130 shrink from 260 to 130 and still end in CL_TOOLONG.
    const std::string utf8_e = "\xc3\xa9";
    struct {
        const char* name;
        const char* host;
        std::vector<std::string> words;
        std::string cmdline;
        const char* fatal;
    } cases[] = {
        {"UTF-8 host", "UTF-8", {"dos", "type", "caf" + utf8_e + ".txt"}, "type caf\x82.txt", ""},
        {"Latin-1 host", "8859", {"dos", "caf\xe9", "/x"}, "caf\x82 \\x", ""},
        {"same table: a plain copy", "pc437", {"dos", "caf" + utf8_e}, "caf" + utf8_e, ""},
        {"not UTF-8 text: as given", "UTF-8", {"dos", "a\xff"}, "a\xff", ""},
        {"fits once translated", "UTF-8", {"dos", e_acute(100, "\xc3\xa9")}, std::string(100, '\x82'), ""},
        {"too long once translated", "UTF-8", {"dos", e_acute(130, "\xc3\xa9")}, "", "CL_TOOLONG"},
    };
    for (const auto& c : cases) {
        // A fatal message ends the process, so the steps run in a child, and the globals they
        // change vanish with it.
        child_end r = run_in_child([&] {
            reset_all();
            setup_tables(c.host);
            argv_words av(c.words);
            av.install();
            const char* sn = "";
            int ct = dosx_ppcl(&sn);
            dosx_pcl(ct, sn, "/", dos_argv[0], dos_cmdline, dos_argc, dos_argv);
            return std::string(dos_cmdline);
        });
        EXPECT_EQ(r.fatal, c.fatal) << c.name;
        if (!*c.fatal) {
            EXPECT_EQ(r.out, c.cmdline) << c.name;
        }
    }
}

TEST(NlsJoin, BootInformationOverridesCountryCodePageAndCodeSet)
{
    struct {
        const char* name;
        std::string info;
        std::string expected;  // country|Codepage|DOS table|Win_Codeset|Windows table
        const char* fatal;
    } cases[] = {
        {"all three", "COUNTRY=49\nCODEPAGE=pc850\nWIN_CODESET=pc1250\n", "49|850|pc850|1250|pc1250", ""},
        {"no pc prefix: ignored", "CODEPAGE=850\nWIN_CODESET=1250\n", "1|437|pc437|1252|pc1252", ""},
        {"out of range: ignored", "WIN_CODESET=pc1300\n", "1|437|pc437|1252|pc1252", ""},
        {"no such table", "CODEPAGE=pc999\n", "", "CODEPAGE_NS"},
    };
    for (const auto& c : cases) {
        // The child leaves without unwinding this scope, so the file is removed once, by the
        // parent, after the child has been waited for.
        tree t;
        std::string path = t.file("info.txt", c.info);
        child_end r = run_in_child([&] {
            setup_tables("UTF-8");
            // Read after the NLS setup, because the overrides replace values already chosen there;
            // an ignored line leaves those values standing.
            read_boot_info_nls_from(path.c_str());
            return std::to_string(country) + "|" + std::to_string(Codepage) + "|" + dos_table_name + "|" +
                   std::to_string(Win_Codeset) + "|" + win_table_name;
        });
        EXPECT_EQ(r.fatal, c.fatal) << c.name;
        if (!*c.fatal) {
            EXPECT_EQ(r.out, c.expected) << c.name;
        }
    }
}

} // namespace
