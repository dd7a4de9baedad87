/*
 * Exercises the message catalogue compiler from source text to lookup. The first test parses two
 * sources into one catalogue, builds the binary image, writes it to disk and reads it back through
 * the txd reader, so both sides must agree on the layout. The other two mostly feed broken or
 * oversized sources and check the error text left in err when a step returns false.
 */
#include "catcomp.h"

#include "kelvo/txd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct tempdir {
    std::filesystem::path path;
    tempdir()
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char t[] = "/tmp/catcomp-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~tempdir() { std::filesystem::remove_all(path); }
};

TEST(Catcomp, CompiledCatalogueReadsBackThroughTheReader)
{
    catcomp::catalogue cat;
    std::string err;
    ASSERT_TRUE(catcomp::parse_text("a.msg",
                                    "# comment\n"
                                    "\n"
                                    "HELLO = \"Hello %1\\n\\ttab \\\"q\\\" back\\\\ \\x41\"\n"
                                    "  SPACED=\"x\"   \n"
                                    "@domain QRT.DXS.UNIX.CFG\n"
                                    "HELLO = \"config hello\"\n",
                                    cat, err))
        << err;
    // The code of A is 0x41, so the two HELLO texts are equal only once the escapes are decoded.
    // BYE is later found under TOVIN, so the @domain line in a.msg must not carry over into this
    // source.
    ASSERT_TRUE(catcomp::parse_text("b.msg", "BYE = \"bye\"\nHELLO = \"Hello %1\\n\\ttab \\\"q\\\" back\\\\ A\"\n",
                                    cat, err))
        << err;  // the same text twice is fine
    std::vector<unsigned char> image;
    ASSERT_TRUE(catcomp::build_image(cat, image, err)) << err;
    tempdir d;
    std::filesystem::create_directories(d.path / "kelvomsg");
    ASSERT_TRUE(catcomp::write_file((d.path / "kelvomsg/En.txd").string(), image, err)) << err;

    ASSERT_GE(txd_open_thisfile("kelvomsg", "En", (d.path.string() + "/%N/%L.%C").c_str()), 0);
    ASSERT_EQ(txd_push_domain("QRT.DXS.UNIX"), 0);  // the root
    // The second argument differs from each expected text, so getting it back fails the check.
    EXPECT_STREQ(txd_get_message("TOVIN.HELLO", "-"), "Hello %1\n\ttab \"q\" back\\ A");
    EXPECT_STREQ(txd_get_message("TOVIN.SPACED", "-"), "x");
    EXPECT_STREQ(txd_get_message("TOVIN.BYE", "-"), "bye");
    EXPECT_STREQ(txd_get_message("CFG.HELLO", "-"), "config hello");
    txd_reset();
}

TEST(Catcomp, SourceErrorsNameFileAndLine)
{
    struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"A = \"x\\q\"\n", "a.msg:1: unknown escape \\q"},
        {"A = \"x\\x0\"\n", "a.msg:1: \\x needs two hexadecimal digits"},
        {"A = \"x\\x00\"\n", "a.msg:1: \\x00 cannot be part of a message"},
        {"\nA = \"x\n", "a.msg:2: unterminated string"},
        {"A = \"x\" y\n", "a.msg:1: text after the closing quote of A"},
        {"A \"x\"\n", "a.msg:1: expected '=' after A"},
        {"A = x\n", "a.msg:1: expected a quoted text for A"},
        {"= \"x\"\n", "a.msg:1: expected ID = \"text\""},
        {"A.B = \"x\"\n", "a.msg:1: expected '=' after A"},
        {"@domain QRT..X\n", "a.msg:1: bad domain name 'QRT..X'"},
        {"@domain\n", "a.msg:1: @domain needs a name"},
        {"A = \"x\"\nA = \"y\"\n", "a.msg:2: id A in QRT.DXS.UNIX.TOVIN has another text at a.msg:1"},
    };
    for (const auto& c : cases) {
        // Several cases define A, so a shared catalogue would report a clash instead of the
        // expected error.
        catcomp::catalogue cat;
        std::string err;
        EXPECT_FALSE(catcomp::parse_text("a.msg", c.text, cat, err)) << c.text;
        EXPECT_EQ(err, c.expect) << c.text;
    }
}

TEST(Catcomp, FormatLimitsAreEnforced)
{
    auto build = [](const std::string& src, std::string& err) {
        catcomp::catalogue cat;
        std::vector<unsigned char> image;
        // && stops at a failed parse, so err then holds the parser's message.
        return catcomp::parse_text("a.msg", src, cat, err) && catcomp::build_image(cat, image, err);
    };
    std::string err;
    EXPECT_TRUE(build(std::string(118, 'N') + " = \"x\"\n", err)) << err;
    EXPECT_FALSE(build(std::string(119, 'N') + " = \"x\"\n", err));
    EXPECT_NE(err.find("longer than 118 characters"), std::string::npos) << err;

    EXPECT_TRUE(build("A = \"" + std::string(32767, 'm') + "\"\n", err)) << err;
    EXPECT_FALSE(build("A = \"" + std::string(32768, 'm') + "\"\n", err));
    EXPECT_NE(err.find("longer than 32767 bytes"), std::string::npos) << err;

    std::string many;
    // Counting from 10000 keeps each id at 11 + 5 = 16 characters, so the table takes 1400 * 25 =
    // 35000 bytes.
    for (int i = 0; i < 1400; ++i)
        many += "MESSAGE_ID_" + std::to_string(10000 + i) + " = \"t\"\n";  // 8 + 16 + 1 bytes each
    EXPECT_FALSE(build(many, err));
    EXPECT_NE(err.find("has a table of 35000 bytes"), std::string::npos) << err;

    // Even without its last part the name has 32 characters, over the limit of 28.
    EXPECT_FALSE(build("@domain AVERYLONGROOTDOMAINNAME.WITHMORE.X\nA = \"x\"\n", err));
    EXPECT_NE(err.find("longer than 28 characters"), std::string::npos) << err;
    EXPECT_FALSE(build("@domain ONE\nA = \"x\"\n", err));
    EXPECT_FALSE(build("", err));
    // Id X in R.Q and the domain R.Q.X would share one full name.
    EXPECT_FALSE(build("@domain R.Q.X\nA = \"x\"\n@domain R.Q\nX = \"clash\"\n", err));
    EXPECT_NE(err.find("has the name of a domain"), std::string::npos) << err;
}

} // namespace
