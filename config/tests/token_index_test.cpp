// Index look-ups over a fixture index in a private admin directory.
#include "token_test_support.h"

#include <string>
#include <vector>

namespace {

// Entries are returned in the order they stand here, so the expected lists below depend on it. The
// text holds bait that must never come back: a line above the first header, lines that do not
// split into three fields, and a section with an unknown name. $MOUSE ends the text with no
// entries, which makes it a class that exists but is empty, unlike COM2 and EMS, which have no
// header at all.
const char* const fixture_index =
    "# lines before the first section are not read\n"
    "lpt0:lpt0.prt:before any section\n"
    "$PRINTER\n"
    "lpt1:lpt1.prt:Printer: HP, 2nd floor\n"
    "notatoken\n"
    "lp2::\n"
    "lp3:lp3.prt:Spooled\n"
    "$COM1\n"
    "com1a:com1a.cm1:Serial A\n"
    "$BOGUS\n"
    "hidden:hidden.cst:in an unknown section\n"
    "$CUSTOM\n"
    "::\n"
    "card:card.cst:Custom card\n"
    "$MOUSE\n";

// Only lp3 and card get a token file. lpt1 and com1a are in the index alone, so a look-up of their
// info gets past the index and then fails on the file.
class TokenIndex : public AdminDirTest {
protected:
    void SetUp() override
    {
        AdminDirTest::SetUp();
        write("tokens", fixture_index);
        write("lp3.prt", "attachtype=spooler\nprintercommand=lp -d lp3\n");
        write("card.cst", "attachtype=direct\nirq=5\nioports=300-31f\n");
    }

    // Turns the two parallel C arrays into pairs and frees them, so a test can compare a whole
    // result at once. The return code goes out through rc.
    std::vector<std::pair<std::string, std::string>> tokens(int cls, int* rc)
    {
        char** names = nullptr;
        char** descs = nullptr;
        int count = -1;
        *rc = KelvoAdminGetTokens(cls, &names, &descs, &count);
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(names[i], descs[i]);
        // An empty result must come with null arrays, and this is checked for classes that were
        // not found as well as for the empty $MOUSE section.
        if (count == 0) {
            EXPECT_EQ(names, nullptr);
            EXPECT_EQ(descs, nullptr);
        }
        // count starts at -1, so a call that left it untouched would otherwise hand a negative
        // length to free_list.
        free_list(names, count > 0 ? count : 0);
        free_list(descs, count > 0 ? count : 0);
        return out;
    }
};

using P = std::vector<std::pair<std::string, std::string>>;

TEST_F(TokenIndex, GetTokensPerClass)
{
    struct get_case {
        int cls;
        int rc;
        P tokens;
    };
    // ADM_CLASS_ANY runs through the known sections in index order, leaving out "hidden". An empty
    // section gives 0, while a class without a header and the class number 9 both give
    // ADM_CLASS_NOT_FOUND.
    const std::vector<get_case> cases = {
        {ADM_CLASS_PRINTER, 0, {{"lpt1", "Printer: HP, 2nd floor"}, {"lp3", "Spooled"}}},
        {ADM_CLASS_COM1, 0, {{"com1a", "Serial A"}}},
        {ADM_CLASS_CUSTOM, 0, {{"card", "Custom card"}}},
        {ADM_CLASS_MOUSE, 0, {}},
        {ADM_CLASS_COM2, ADM_CLASS_NOT_FOUND, {}},
        {ADM_CLASS_EMS, ADM_CLASS_NOT_FOUND, {}},
        {ADM_CLASS_ANY, 0,
         {{"lpt1", "Printer: HP, 2nd floor"}, {"lp3", "Spooled"}, {"com1a", "Serial A"}, {"card", "Custom card"}}},
        {9, ADM_CLASS_NOT_FOUND, {}},
    };
    for (const auto& c : cases) {
        int rc = -1;
        // The list is compared first because this call is what fills rc.
        EXPECT_EQ(tokens(c.cls, &rc), c.tokens) << "class " << c.cls;
        EXPECT_EQ(rc, c.rc) << "class " << c.cls;
    }
}

TEST_F(TokenIndex, FindTokenReportsTheSectionItWasFoundIn)
{
    // The search is for any class, so dev_class has to come from the section header above the
    // entry, not from the argument.
    token_record* rec = KelvoAdminFindToken(ADM_CLASS_ANY, "card");
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->token, "card");
    EXPECT_STREQ(rec->file, "card.cst");
    EXPECT_STREQ(rec->description, "Custom card");
    EXPECT_EQ(rec->dev_class, ADM_CLASS_CUSTOM);

    rec = KelvoAdminFindToken(ADM_CLASS_PRINTER, "lp3");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->dev_class, ADM_CLASS_PRINTER);

    // Each name stands in the fixture or differs from it by one letter's case, so a hit here
    // points to the one filter that stopped working.
    for (auto [cls, name] : std::vector<std::pair<int, const char*>>{
             {ADM_CLASS_PRINTER, "card"},     // other section
             {ADM_CLASS_ANY, "hidden"},       // unknown section
             {ADM_CLASS_ANY, "lpt0"},         // before the sections
             {ADM_CLASS_PRINTER, "lp2"},      // line that does not split
             {ADM_CLASS_ANY, "Card"},         // names are case-sensitive
             {ADM_CLASS_EMS, "card"}})        // missing section
        EXPECT_EQ(KelvoAdminFindToken(cls, name), nullptr) << cls << " " << name;
    EXPECT_EQ(KelvoAdminFindToken(ADM_CLASS_ANY, nullptr), nullptr);
}

TEST_F(TokenIndex, DescriptionKeepsItsColons)
{
    // Only the first two separators split the line, so the colon after "Printer" stays in the
    // description.
    char* desc = KelvoAdminGetTokenDesc(ADM_CLASS_PRINTER, "lpt1");
    ASSERT_NE(desc, nullptr);
    EXPECT_STREQ(desc, "Printer: HP, 2nd floor");
    // The returned string belongs to the caller and is released with free.
    std::free(desc);
    EXPECT_EQ(KelvoAdminGetTokenDesc(ADM_CLASS_PRINTER, "nope"), nullptr);
    EXPECT_EQ(adm_errno, ADM_TOKEN_NOT_FOUND);
}

TEST_F(TokenIndex, GetTokenInfoReadsTheFileAndFillsTheClass)
{
    dev_info* info = KelvoAdminGetTokenInfo(ADM_CLASS_ANY, "lp3");
    ASSERT_NE(info, nullptr);
    // Nothing in lp3.prt names a class. The value comes from the $PRINTER section that the index
    // look-up ended in.
    EXPECT_EQ(info->dev_class, ADM_CLASS_PRINTER);
    EXPECT_EQ(info->attach_type, ADM_ATTACH_SPOOLER);
    EXPECT_STREQ(info->printer_command, "lp -d lp3");
    KelvoAdminFreeDevInfo(info);

    info = KelvoAdminGetTokenInfo(ADM_CLASS_CUSTOM, "card");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dev_class, ADM_CLASS_CUSTOM);
    // 300-31f counts as one range, not as 32 ports.
    EXPECT_EQ(info->io_count, 1);
    KelvoAdminFreeDevInfo(info);

    // The two failures come from different steps: card is not in the printer section, while lpt1
    // is found but its file cannot be opened. adm_errno is read straight after each call, before
    // the next one can change it.
    EXPECT_EQ(KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, "card"), nullptr);
    EXPECT_EQ(adm_errno, ADM_TOKEN_NOT_FOUND);
    EXPECT_EQ(KelvoAdminGetTokenInfo(ADM_CLASS_PRINTER, "lpt1"), nullptr);  // its file is missing
    EXPECT_EQ(adm_errno, ADM_SYSERR);
}

TEST_F(TokenIndex, UnknownFirstHeaderIsSkippedForAnyClass)
{
    // Replaces the index from SetUp. A search over any class must pass over $BOGUS and its entry
    // and still reach $COM2.
    write("tokens", "$BOGUS\nx:x.prt:d\n$COM2\nc2:c2.cm2:Second port\n");
    token_record* rec = KelvoAdminFindToken(ADM_CLASS_ANY, "c2");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->dev_class, ADM_CLASS_COM2);
    EXPECT_EQ(KelvoAdminFindToken(ADM_CLASS_ANY, "x"), nullptr);
}

TEST_F(AdminDirTest, MissingIndexIsASystemError)
{
    char** names = nullptr;
    char** descs = nullptr;
    int count = -1;
    EXPECT_EQ(KelvoAdminGetTokens(ADM_CLASS_ANY, &names, &descs, &count), ADM_SYSERR);
    // Even a failed call sets count, here from -1 to 0, so a caller may loop over the result
    // without looking at the code first.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KelvoAdminFindToken(ADM_CLASS_ANY, "x"), nullptr);
    EXPECT_EQ(adm_errno, ADM_SYSERR);
    EXPECT_EQ(KelvoAdminGetTokenInfo(ADM_CLASS_ANY, "x"), nullptr);
    EXPECT_EQ(adm_errno, ADM_SYSERR);
}

TEST_F(AdminDirTest, IndexWithoutSectionsHasNoClass)
{
    // The file can be read but has no header, so even ADM_CLASS_ANY reports a missing class
    // instead of an empty success.
    write("tokens", "a:a.prt:no header\n");
    char** names = nullptr;
    char** descs = nullptr;
    int count = -1;
    EXPECT_EQ(KelvoAdminGetTokens(ADM_CLASS_ANY, &names, &descs, &count), ADM_CLASS_NOT_FOUND);
    EXPECT_EQ(KelvoAdminGetTokens(ADM_CLASS_PRINTER, &names, &descs, &count), ADM_CLASS_NOT_FOUND);
}

TEST(TokenParseLine, SplitsIndexLines)
{
    struct split_case {
        const char* line;
        const char* token;  // nullptr: the line does not split
        const char* file;
        const char* description;
    };
    // A run of colons acts as one separator and leading colons are skipped, so "::a::b::c:d" gives
    // a, b and "c:d". The description is taken as it stands, spaces included, but must not be
    // empty: "a:b:::" has nothing left after its colons and does not split.
    const std::vector<split_case> cases = {
        {"lpt1:lpt1.prt:Printer: HP, 2nd floor", "lpt1", "lpt1.prt", "Printer: HP, 2nd floor"},
        {"::a::b::c:d", "a", "b", "c:d"},
        {"a:b: spaced ", "a", "b", " spaced "},
        {"a:b", nullptr, nullptr, nullptr},
        {"a:b:", nullptr, nullptr, nullptr},
        {"a:b:::", nullptr, nullptr, nullptr},
        {"a::b", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
        {"plain text", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The parser takes writable text, so it gets a copy and c.line stays intact for the
        // failure messages.
        std::string line = c.line;
        token_record* rec = KelvoAdminParseToken(line.data());
        if (!c.token) {
            EXPECT_EQ(rec, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(rec, nullptr) << c.line;
        EXPECT_STREQ(rec->token, c.token);
        EXPECT_STREQ(rec->file, c.file);
        EXPECT_STREQ(rec->description, c.description);
    }
    EXPECT_EQ(KelvoAdminParseToken(nullptr), nullptr);
}

} // namespace
