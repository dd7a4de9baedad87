#include "kelvo/txd.h"
#include "txd_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

using namespace txdfix;

namespace {

// Root "QRT.DXS" holding UNIX, which holds TOVIN: the shape of a catalogue
// whose root is the domain of its first two components.
tnode sample_tree()
{
    return dom("QRT.DXS", {dom("UNIX", {msg("TOP", "top text"),
                                        dom("TOVIN", {msg("HELLO", "Hello %1"), msg("BYE", "Bye")})})});
}

class Txd : public ::testing::Test {
protected:
    void TearDown() override { txd_reset(); }
    int open_sample()
    {
        dir.write("kelvomsg/En.txd", file_of(sample_tree()));
        return txd_open_thisfile("kelvomsg", "En", (dir.str() + "/%N/%L.%C").c_str());
    }
    tempdir dir;
};

TEST_F(Txd, PathSearchTriesEveryTemplateWithTheCodeSetThenWithTxd)
{
    bytes a = file_of(dom("A", {msg("WHO", "a")}));
    bytes b = file_of(dom("B", {msg("WHO", "b")}));
    std::string t = dir.str() + "/one/%N/%L.%C:" + dir.str() + "/two/%N/%L.%C";
    // The code-set pass covers both templates before any "txd" path.
    dir.write("one/kelvomsg/en_US.txd", a);
    dir.write("two/kelvomsg/en_US.UTF-8", b);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "en_US.UTF-8", t.c_str()), 0);
    EXPECT_STREQ(txd_get_message("B.WHO", "none"), "b");
    txd_reset();
    // Without a code set the first pass uses "8859".
    dir.write("two/kelvomsg/en_US.8859", b);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "en_US", t.c_str()), 0);
    EXPECT_STREQ(txd_get_message("B.WHO", "none"), "b");
    txd_reset();
    ASSERT_GE(txd_open_thisfile("kelvomsg", "en_US.ISO8859-1", t.c_str()), 0);
    EXPECT_STREQ(txd_get_message("A.WHO", "none"), "a");
}

TEST_F(Txd, TemplatePercentRules)
{
    dir.write("kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "a")})));
    // "%q" yields nothing, a final "%" is dropped.
    std::string t = dir.str() + "/%q%N/%L.%C%";
    EXPECT_GE(txd_open_thisfile("kelvomsg", "En", t.c_str()), 0);
}

TEST_F(Txd, PathsBeyondTheListBufferAreNotTried)
{
    dir.write("kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "a")})));
    std::string pad(1100, 'x');
    std::string t = "/nonexistent/" + pad + ":" + dir.str() + "/%N/%L.%C";
    EXPECT_EQ(txd_open_thisfile("kelvomsg", "En", t.c_str()), -1);
    EXPECT_EQ(txd_errno, TXD_ENOFILE);
}

TEST_F(Txd, OpenErrors)
{
    std::string t = dir.str() + "/%N/%L.%C";
    EXPECT_EQ(txd_open_thisfile(nullptr, "En", t.c_str()), -1);
    EXPECT_EQ(txd_errno, TXD_ENOMEM);
    EXPECT_EQ(txd_open_thisfile("kelvomsg", "En", t.c_str()), -1);
    EXPECT_EQ(txd_errno, TXD_ENOFILE);

    // A bad magic stops the search although the "txd" file is good.
    bytes bad = file_of(dom("A", {msg("WHO", "a")}));
    bad[2] = 'T';
    dir.write("kelvomsg/En.8859", bad);
    dir.write("kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "a")})));
    EXPECT_EQ(txd_open_thisfile("kelvomsg", "En", t.c_str()), -1);
    EXPECT_EQ(txd_errno, TXD_EREAD);

    // A short header.
    dir.write("kelvomsg/En.8859", bytes{'T', 'X', 'D', 0, 'A'});
    EXPECT_EQ(txd_open_thisfile("kelvomsg", "En", t.c_str()), -1);
    EXPECT_EQ(txd_errno, TXD_EREAD);
}

TEST_F(Txd, OpenFileFallsBackFromTheEnvironment)
{
    dir.write("kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "a")})));
    std::string t = dir.str() + "/%N/%L.%C";
    setenv("LANG", "xx_YY", 1);
    setenv("NLSPATH", "/nonexistent/%N/%L", 1);
    EXPECT_GE(txd_open_file("kelvomsg", "En", t.c_str()), 0);
    unsetenv("LANG");
    unsetenv("NLSPATH");
    EXPECT_STREQ(txd_get_message("A.WHO", "none"), "a");
}

TEST_F(Txd, LookupErrorCodes)
{
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOP", "dflt"), "dflt");
    EXPECT_EQ(txd_errno, TXD_ENOTOPEN);
    ASSERT_GE(open_sample(), 0);
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOP", "dflt"), "top text");
    EXPECT_EQ(txd_errno, 0);
    EXPECT_EQ(txd_message_length, 8);

    struct { const char* token; int err; } cases[] = {
        {nullptr, TXD_ENOTFOUND},
        {"", TXD_ENOTFOUND},
        {"QRT.DXS.UNIX.NOPE", TXD_ENOTFOUND},
        {"QRT.DXS.UNIX.TOVIN", TXD_ENOTFOUND},   // a domain, not a message
        {"NOPE.TOP", TXD_ENOTFOUND},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(txd_get_message(c.token, "dflt"), "dflt") << (c.token ? c.token : "null");
        EXPECT_EQ(txd_errno, c.err) << (c.token ? c.token : "null");
    }

    // The current domain's name and the token may not pass 254 characters together.
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX"), 0);
    std::string long_token(250, 'X');
    EXPECT_STREQ(txd_get_message(long_token.c_str(), "dflt"), "dflt");
    EXPECT_EQ(txd_errno, TXD_ENOMEM);
    txd_pop_domain();
}

TEST_F(Txd, DamagedFilesGiveReadErrors)
{
    bytes b = file_of(sample_tree());
    // Point TOP's data past the end of the file.
    std::size_t unix_table = 40 + 8 + 5;  // after the root's one entry "UNIX"
    put32(b, unix_table + 4, 5000);
    dir.write("kelvomsg/En.txd", b);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (dir.str() + "/%N/%L.%C").c_str()), 0);
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOP", "dflt"), "dflt");
    EXPECT_EQ(txd_errno, TXD_EREAD);
}

TEST_F(Txd, AShortEntryLengthEndsTheTableWalk)
{
    bytes b = file_of(sample_tree());
    std::size_t unix_table = 40 + 8 + 5;
    b[unix_table] = 8;  // TOP's entry, the first of the UNIX table
    dir.write("kelvomsg/En.txd", b);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (dir.str() + "/%N/%L.%C").c_str()), 0);
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOVIN.BYE", "dflt"), "dflt");
    EXPECT_EQ(txd_errno, TXD_ENOTFOUND);
}

TEST_F(Txd, RelativeLookupsResolveThroughPushedDomains)
{
    ASSERT_GE(open_sample(), 0);
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX"), 0);
    // TOVIN is not pushed: resolved through the pushed table, recursively.
    EXPECT_STREQ(txd_get_message("TOVIN.BYE", "dflt"), "Bye");
    EXPECT_STREQ(txd_get_message("TOP", "dflt"), "top text");
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX.TOVIN"), 0);
    EXPECT_STREQ(txd_get_message("HELLO", "dflt"), "Hello %1");
    EXPECT_STREQ(txd_get_message("TOP", "dflt"), "dflt");
    // The same domain again shares the table.
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX.TOVIN"), 0);
    EXPECT_STREQ(txd_get_message("BYE", "dflt"), "Bye");
    txd_pop_domain();
    txd_pop_domain();
    EXPECT_STREQ(txd_get_message("TOP", "dflt"), "top text");
    // The empty domain makes tokens absolute.
    ASSERT_EQ(txd_push_domain(nullptr), 0);
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOVIN.BYE", "dflt"), "Bye");
    txd_pop_domain();
    txd_pop_domain();
    txd_pop_domain();  // popping an empty stack is harmless

    EXPECT_EQ(txd_push_domain("QRT.DXS.UNIX.TOP"), -1);  // a message
    EXPECT_EQ(txd_errno, TXD_ENOTFOUND);
    EXPECT_EQ(txd_push_domain("QRT.DXS.NOPE"), -1);
    EXPECT_EQ(txd_errno, TXD_ENOTFOUND);
}

TEST_F(Txd, FastCacheOutlivesPopsUntilItsFileCloses)
{
    int fd = open_sample();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(txd_fast_domain(""), -1);
    EXPECT_EQ(txd_errno, TXD_ENOTFOUND);
    ASSERT_EQ(txd_fast_domain("QRT.DXS.UNIX.TOVIN"), 0);
    EXPECT_EQ(txd_fast_domain("QRT.DXS.UNIX.TOVIN"), 0);
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX.TOVIN"), 0);
    EXPECT_STREQ(txd_get_message("BYE", "dflt"), "Bye");
    txd_pop_domain();
    // A stack record kept while on the stack.
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX"), 0);
    ASSERT_EQ(txd_fast_domain("QRT.DXS.UNIX"), 0);
    txd_pop_domain();
    EXPECT_STREQ(txd_get_message("QRT.DXS.UNIX.TOP", "dflt"), "top text");
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX.TOVIN"), 0);
    EXPECT_EQ(txd_close_file(fd), 0);
    EXPECT_STREQ(txd_get_message("BYE", "dflt"), "dflt");
    EXPECT_EQ(txd_errno, TXD_ENOTOPEN);
    EXPECT_EQ(txd_close_file(fd), -1);
    EXPECT_EQ(txd_errno, TXD_ENOFILE);
}

TEST_F(Txd, NewestFileIsSearchedFirstAndRootsMayBeMessages)
{
    dir.write("a/kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "old")})));
    dir.write("b/kelvomsg/En.txd", file_of(dom("A", {msg("WHO", "new")})));
    dir.write("c/kelvomsg/En.txd", file_of(msg("LONE", "lonely root")));
    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (dir.str() + "/a/%N/%L.%C").c_str()), 0);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (dir.str() + "/b/%N/%L.%C").c_str()), 0);
    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (dir.str() + "/c/%N/%L.%C").c_str()), 0);
    EXPECT_STREQ(txd_get_message("A.WHO", "dflt"), "new");
    EXPECT_STREQ(txd_get_message("LONE", "dflt"), "lonely root");
}

TEST_F(Txd, CopiesAreAlwaysFreshHeapBlocks)
{
    ASSERT_GE(open_sample(), 0);
    char* found = txd_get_message_copy("QRT.DXS.UNIX.TOP", "dflt");
    char* missing = txd_get_message_copy("QRT.DXS.UNIX.NOPE", "dflt");
    ASSERT_NE(found, nullptr);
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(found, "top text");
    EXPECT_STREQ(missing, "dflt");
    // Later lookups leave the copies alone.
    txd_get_message("QRT.DXS.UNIX.TOVIN.BYE", nullptr);
    EXPECT_STREQ(found, "top text");
    std::free(found);
    std::free(missing);
    EXPECT_EQ(txd_get_message_copy("QRT.DXS.UNIX.NOPE", nullptr), nullptr);
}

struct format_case {
    const char* tmpl;
    const char* expect;
};

TEST(TxdFormat, PlaceholderRules)
{
    const format_case cases[] = {
        {"%1: ERROR %2:", "dos: ERROR MALLOC_FAIL:"},
        {"[%7]", "[7]"},           // no seventh item: the digit stays
        {"100%% %x", "100% x"},   // "%%" and "%" before another character
        {"end%", "end"},          // a final "%" is dropped
        {"%2%1", "MALLOC_FAILdos"},
        {"%0", "0"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(txd_format_string(nullptr, 0, c.tmpl, "%s%s", "dos", "MALLOC_FAIL"), c.expect) << c.tmpl;
}

TEST(TxdFormat, ItemsAreConvertedByTheirOwnTypes)
{
    EXPECT_STREQ(txd_format_string(nullptr, 0, "%1|%2|%3|%4|%5|%6", "%d%ld%llx%c%5.2f%-4s", -7, LONG_MAX,
                                   0x1234567890ULL, 'Q', 3.14159, "ab"),
                 "-7|9223372036854775807|1234567890|Q| 3.14|ab  ");
    EXPECT_STREQ(txd_format_string(nullptr, 0, "<%1>", "%s", static_cast<const char*>(nullptr)), "<>");
    EXPECT_STREQ(txd_format_string(nullptr, 0, "%1 %2", "%u%o", 4000000000U, 8), "4000000000 10");
}

TEST(TxdFormat, BadItemsAreInvalidAndTakeNoArgument)
{
    const char* fmts[] = {"%n%d", "%*d%d", "%q%d", "%5000d%d", "%lc%d", "%Lf%d", "%hs%d", "%d.%d"};
    for (const char* f : fmts) {
        std::string got = txd_format_string(nullptr, 0, "%1,%2", f, 42);
        // "%d.%d": the first item "%d." is not a conversion alone.
        EXPECT_EQ(got, "Invalid,42") << f;
    }
}

TEST(TxdFormat, AtMostNineItemsAndPlaceholdersStayOneDigit)
{
    const char* f = "%d%d%d%d%d%d%d%d%d%d";
    EXPECT_STREQ(txd_format_string(nullptr, 0, "%9 %10", f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "9 10");
}

TEST(TxdFormat, OutputBufferTooSmall)
{
    char out[16];
    txd_errno = 0;
    const char* r = txd_format_string(out, sizeof out, "%1", "%s", "twenty characters!!!");
    EXPECT_STREQ(r, "");
    EXPECT_EQ(txd_errno, TXD_ETOOSMALL);
    EXPECT_EQ(std::string(out), "twenty characte");
    txd_errno = 0;
    EXPECT_STREQ(txd_format_string(out, sizeof out, "%1", "%s", "fits"), "fits");
    EXPECT_EQ(txd_errno, 0);
}

TEST(TxdFormat, LongResultsGrowTheResultBuffer)
{
    std::string big(20000, 'z');
    std::string got = txd_format_string(nullptr, 0, "<%1><%1>", "%s", big.c_str());
    EXPECT_EQ(got, "<" + big + "><" + big + ">");
}

TEST(TxdFormat, TypedArgumentsMustMatchTheirItems)
{
    txd_arg args[2];
    args[0].kind = txd_arg_kind::str;
    args[0].s = "x";
    args[1].kind = txd_arg_kind::int32;
    args[1].i = 5;
    EXPECT_STREQ(txd_format_string_args(nullptr, 0, "%1 %2", "%d%s", args, 2), "Invalid Invalid");
    EXPECT_STREQ(txd_format_string_args(nullptr, 0, "%1 %2", "%s%d", args, 2), "x 5");
    EXPECT_STREQ(txd_format_string_args(nullptr, 0, "%1 %2.", "%s%d", args, 1), "x .");
}

} // namespace
