// The program's host, DOS and Windows tables.
#include "ctb_fixture.h"
#include "kelvo/nlstable.h"

#include <filesystem>

using namespace ctbtest;

namespace {

// Drives the code that picks and loads the host, DOS and Windows tables, and checks the table
// pointers, names and numbers it leaves in globals. SetUp clears the environment variables and
// puts the globals back to 8859, pc437 and pc1252. Tests that need real tables call tables(),
// which copies generated files into the test's directory, points CTBPATH there and runs
// setup_nls_tables; nlstable_init or one of the setters then loads from that directory.
const char* const generated_dir = KELVO_CTB_DIR;

class NlsTable : public ctb_test {
protected:
    void SetUp() override
    {
        ctb_test::SetUp();
        // With no file at this path, a settings file on the test machine cannot supply values of
        // its own.
        paths_table.settings_file = "/nonexistent/kelvo-settings";
        for (const char* key : {"CODEPAGE", "WIN_CODESET", "LOCALE_CODESET", "CTBPATH"})
            unsetenv(key);
        reset();
    }
    void TearDown() override
    {
        // Runs before the base teardown so that the globals give up their tables first.
        reset();
        ctb_test::TearDown();
    }
    // Takes the pointer by reference so that the global itself becomes null. The validity check
    // skips a null global and one whose table a test has already released.
    static void release(ctb_table*& t)
    {
        if (ctb_table_is_valid(t))
            ctb_release_table(t);
        t = nullptr;
    }
    // Also called between cases inside one test, so that a value accepted in one case cannot carry
    // over into the next.
    void reset()
    {
        release(unix_table);
        release(dos_table);
        release(win_table);
        std::strcpy(unix_table_name, "8859");
        std::strcpy(dos_table_name, "pc437");
        std::strcpy(win_table_name, "pc1252");
        Codepage = 437;
        Win_Codeset = 1252;
        ctbpath_default = nullptr;
        nls_set_codeset("", 0);
    }
    // A table directory holding some of the generated tables, under other names too.
    void tables(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // The first name is the file to create and the second the generated table to copy:
        // {"pc000", "pc437"} stores pc437's data as pc000.ctb. copy_file throws when the target
        // exists, so a name can appear once per test.
        for (const auto& [name, from] : files)
            std::filesystem::copy_file(std::string(generated_dir) + "/" + from + ".ctb",
                                       dir.file(name + ".ctb"));
        // Must come before setup_nls_tables, which takes the directory list from this variable.
        setenv("CTBPATH", dir.path.c_str(), 1);
        setup_nls_tables();
    }
};

TEST_F(NlsTable, HostTableNameRule)
{
    // With user_set 0 the table name is what follows the last dot, so "a.b.pc850" gives pc850 and
    // a name without a dot gives 8859. With user_set 1 the whole string is the name, dots
    // included. Spellings of UTF-8 become "UTF-8" either way.
    struct {
        const char* codeset;
        int user_set;
        const char* name;
    } cases[] = {
        {"C.UTF-8", 0, "UTF-8"},
        {"en_US.utf8", 0, "UTF-8"},
        {"de_DE.Utf-8", 0, "UTF-8"},
        {"de_DE.ISO-8859-1", 0, "ISO-8859-1"},
        {"a.b.pc850", 0, "pc850"},
        {"C", 0, "8859"},
        {"", 0, "8859"},
        {"my.table", 1, "my.table"},
        {"utf8", 1, "UTF-8"},
    };
    for (const auto& c : cases) {
        nls_set_codeset(c.codeset, c.user_set);
        EXPECT_STREQ(nlstable_host_name(), c.name) << c.codeset;
    }
    nls_set_codeset(std::string(200, 'x').c_str(), 1);
    EXPECT_EQ(std::strlen(nls_codeset), 79u);
    EXPECT_STREQ(unix_table_name, "8859") << "the rule loads nothing and changes nothing";
}

TEST_F(NlsTable, CodePageSettings)
{
    // CODEPAGE takes pc1 but not pc000, pc1000 or trailing letters; WIN_CODESET takes 800 to 1299,
    // with both edges tried from either side. A refused value shows up as the default name
    // together with the default number.
    struct {
        const char* key;
        const char* value;
        const char* name;
        int number;
    } cases[] = {
        {"CODEPAGE", "pc850", "pc850", 850},   {"CODEPAGE", "pc1", "pc1", 1},
        {"CODEPAGE", "pc000", "pc437", 437},   {"CODEPAGE", "850", "pc437", 437},
        {"CODEPAGE", "pc1000", "pc437", 437},  {"CODEPAGE", "pc85x", "pc437", 437},
        {"WIN_CODESET", "pc800", "pc800", 800}, {"WIN_CODESET", "pc1299", "pc1299", 1299},
        {"WIN_CODESET", "pc1300", "pc1252", 1252}, {"WIN_CODESET", "pc799", "pc1252", 1252},
        {"WIN_CODESET", "cp1250", "pc1252", 1252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
        reset();
        setenv(c.key, c.value, 1);
        setup_nls_tables();
        unsetenv(c.key);
        bool dos = std::string(c.key) == "CODEPAGE";
        EXPECT_STREQ(dos ? dos_table_name : win_table_name, c.name);
        EXPECT_EQ(dos ? Codepage : Win_Codeset, c.number);
    }
    reset();
    // The string is 2 + 78 + 3 = 83 characters long and its digits amount to 850, a number
    // accepted above, so the magnitude of the number cannot be what refuses it.
    std::string long_value = "pc" + std::string(78, '0') + "850";
    setenv("CODEPAGE", long_value.c_str(), 1);
    setup_nls_tables();
    EXPECT_EQ(Codepage, 437) << "a value longer than 79 characters is ignored";
}

TEST_F(NlsTable, TableDirectoryList)
{
    setup_nls_tables();
    EXPECT_STREQ(ctbpath_default, paths_table.ctb_dir);
    EXPECT_EQ(is_ctb_default(), 1);
    setenv("CTBPATH", "/a:/b", 1);
    setup_nls_tables();
    EXPECT_STREQ(ctbpath_default, "/a:/b");
    EXPECT_EQ(is_ctb_default(), 0);
}

TEST_F(NlsTable, InitLoadsTheThreeTables)
{
    tables({{"pc437", "pc437"}, {"pc1252", "pc1252"}, {"8859", "8859"}});
    // No UTF-8.ctb was copied: this host table is built in and needs no file.
    nls_set_codeset("C.UTF-8", 0);
    testing::internal::CaptureStderr();
    nlstable_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(unix_table_name, "UTF-8");
    ASSERT_TRUE(ctb_table_is_valid(unix_table) && ctb_table_is_valid(dos_table) &&
                ctb_table_is_valid(win_table));
    EXPECT_EQ(unix_table->convert_in, &utf82ucs);
    // DOS to host through the tables just loaded.
    ASSERT_EQ(setnew_dos_in_codepage(437), 437);
    EXPECT_EQ(ctb_output_table, unix_table);
    EXPECT_EQ(ctb_input_table, dos_table);
    unsigned char out[16];
    // Byte 0x82 is U+00E9 in code page 437, which is C3 A9 in UTF-8. The letter t is no hex digit,
    // so it ends the \x82 escape.
    EXPECT_EQ(ctb_translate_string(out, 16, reinterpret_cast<const unsigned char*>("\x82t\x82")), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "\xC3\xA9t\xC3\xA9");
}

TEST_F(NlsTable, MissingHostTableFallsBackTo8859)
{
    tables({{"pc437", "pc437"}, {"pc1252", "pc1252"}, {"8859", "8859"}});
    // The host name becomes NOPE, which has no file in the directory, while 8859.ctb is there for
    // the fallback.
    nls_set_codeset("xx_YY.NOPE", 0);
    testing::internal::CaptureStderr();
    nlstable_init();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CODESET_NS"), std::string::npos) << err;
    EXPECT_NE(err.find("CODESET_USE"), std::string::npos) << err;
    EXPECT_LT(err.find("CODESET_NS"), err.find("CODESET_USE"));
    EXPECT_STREQ(unix_table_name, "8859");
    EXPECT_TRUE(ctb_table_is_valid(unix_table));
}

TEST_F(NlsTable, MissingTablesAreFatal)
{
    tables({{"pc1252", "pc1252"}, {"8859", "8859"}});
    // pc437 was left out of the directory. EXPECT_EXIT runs the call in a child process, so the
    // globals here stay unloaded for the second check.
    EXPECT_EXIT(nlstable_init(), testing::ExitedWithCode(10), "CODEPAGE_NS");
    nls_set_codeset("xx.NOPE", 0);
    // Now the fallback is gone as well. pc437 is still missing too, so seeing CODESET_NS shows
    // that the host table is tried before the DOS table.
    std::filesystem::remove(dir.file("8859.ctb"));
    EXPECT_EXIT(nlstable_init(), testing::ExitedWithCode(10), "CODESET_NS");
}

TEST_F(NlsTable, CodePageSetters)
{
    tables({{"pc437", "pc437"}, {"pc850", "pc850"}, {"pc000", "pc437"}, {"pc1250", "pc1250"}});
    ASSERT_EQ(set_dos_codepage("pc850"), 0);
    ctb_table* first = dos_table;
    EXPECT_EQ(Codepage, 850);
    EXPECT_EQ(set_dos_codepage("pc000"), 0) << "pc000 is accepted here";
    EXPECT_EQ(Codepage, 0);
    EXPECT_TRUE(ctb_table_is_valid(first)) << "the previous table is kept";
    // set_dos_codepage replaces the pointer without releasing the old table, and reset() sees only
    // the table now in dos_table, so the old one has to be released here.
    ctb_release_table(first);
    for (const char* bad : {"cp850", "pc1000", "pcx"})
        EXPECT_EQ(set_dos_codepage(bad), -1) << bad;
    EXPECT_STREQ(dos_table_name, "pc000");

    for (const char* bad : {"pc799", "pc1300", "x1250"})
        EXPECT_EQ(set_win_codeset(bad), -1) << bad;
    EXPECT_EQ(Win_Codeset, 1252);
    ASSERT_EQ(set_win_codeset("pc1250"), 0);
    EXPECT_EQ(Win_Codeset, 1250);
    EXPECT_STREQ(win_table_name, "pc1250");
    // pc1251 passes the range check but has no file, and that ends the program instead of
    // returning -1 as a malformed name does.
    EXPECT_EXIT(set_win_codeset("pc1251"), testing::ExitedWithCode(10), "CODEPAGE_NS");
}

TEST_F(NlsTable, SwitchingTheDosCodePage)
{
    tables({{"pc437", "pc437"}, {"pc850", "pc850"}, {"8859", "8859"}, {"pc1252", "pc1252"}});
    nlstable_init();
    ctb_table* old = dos_table;
    // Puts the old table into the current selection, so the checks after the switch would catch a
    // selection that still points at the released table.
    ctb_set_tables(old, unix_table);
    // 437 is already in use and 999 has no file here. Unlike set_win_codeset, this call survives a
    // missing file and keeps the old table.
    for (int same : {437, 0, 1000, -5, 999}) {
        setnew_dos_codepage(same);
        EXPECT_EQ(dos_table, old) << same;
        EXPECT_EQ(Codepage, 437) << same;
    }
    EXPECT_EQ(setnew_dos_out_codepage(850), 850);
    EXPECT_FALSE(ctb_table_is_valid(old)) << "the previous DOS table is released";
    EXPECT_STREQ(dos_table_name, "pc850");
    EXPECT_EQ(ctb_output_table, dos_table);
    EXPECT_EQ(ctb_input_table, unix_table);
    EXPECT_EQ(current_codepage(), 850);
}

TEST_F(NlsTable, JapaneseNonVga)
{
    tables({{"pc437", "pc437"}, {"8859", "8859"}, {"pc1252", "pc1252"}, {"pc850", "pc850"}});
    nls_set_codeset("C.UTF-8", 0);
    setenv("CODEPAGE", "pc850", 1);
    setup_nls_tables();
    nlstable_init();
    EXPECT_EQ(japanese_non_vga(), 0);
    EXPECT_EQ(Codepage, 850);
    // Only the number changes; the loaded DOS table is still pc850. 932 is what makes the call
    // act, moving DOS to pc437 and the host from UTF-8 to 8859.
    Codepage = 932;
    EXPECT_EQ(japanese_non_vga(), 437);
    EXPECT_EQ(Codepage, 437);
    EXPECT_STREQ(dos_table_name, "pc437");
    EXPECT_STREQ(unix_table_name, "8859");
    EXPECT_TRUE(ctb_table_is_valid(unix_table));
    // The built-in UTF-8 table has a converter function here, so null shows that the host table
    // really was replaced by one from a file.
    EXPECT_EQ(unix_table->convert_in, nullptr);
    unsetenv("CODEPAGE");
}

} // namespace
