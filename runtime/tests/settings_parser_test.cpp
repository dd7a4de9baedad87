// The settings-file reader: parsing rules, size limits and the cache word.
#include "kelvo/settings.h"
#include "settings_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using settings_test::scratch_dir;

namespace {

// Feeds small files to getKelvoEnvFile and checks the values, the size limits and the cache word.
// The caller owns that word: it starts as unread, and the first call leaves either the unusable
// mark or the address of an allocated buffer. Later calls answer from the word without reading the
// file again. A test therefore uses a fresh word for each file, and frees the buffer only after it
// has finished with the values. The last test covers the string helpers on their own.
struct parse_case {
    const char* what;
    const char* content;
    const char* key;
    const char* expected;  // nullptr: no value
};

// A quote counts only directly after "=": in K="a b"tail it opens the value, the next one ends it
// and the tail is dropped. Each row needs at least 5 bytes, because smaller files are refused.
// "K=" with its newline has only 3, and the second line makes up the rest.
const parse_case parse_cases[] = {
    {"plain second line", "A=1\nB=2\n", "B", "2"},
    {"closing quote ends the value", "K=\"a b\"tail\nX=1\n", "K", "a b"},
    {"apostrophe without close runs to the end", "K='abc def\nX=1\n", "K", "abc def"},
    {"blank before the quote keeps both quotes", "K= \"x\"\nX=1\n", "K", " \"x\""},
    {"quote later in the value is ordinary", "K=a\"b\"c\nX=1\n", "K", "a\"b\"c"},
    {"the other quote does not close", "K=\"it's\"\nX=1\n", "K", "it's"},
    {"empty value is not null", "K=\nZZ=1\n", "K", ""},
    {"empty quoted value", "K=\"\"\nZZ=1\n", "K", ""},
    {"value may hold =", "K=a=b\nZ=1\n", "K", "a=b"},
    {"CR LF line ends", "A=1\r\nB=2\r\n", "A", "1"},
    {"CR inside a quoted value is dropped", "K=\"a\rb\"\nZ=1\n", "K", "ab"},
    {"blank lines ignored", "\n\r\nA=1\n\n\r\n\nB=2", "B", "2"},
    {"last line without newline", "A=1\nB=last", "B", "last"},
    {"first match wins", "K=first\nK=second\n", "K", "first"},
    {"no trimming of the name", " K=1\nX=2\n", "K", nullptr},
    {"leading blank is part of the name", " K=1\nX=2\n", " K", "1"},
    {"no trimming around =", "K = v\nX=2\n", "K ", " v"},
    {"no comment syntax", "#K=1\nK=2\n", "#K", "1"},
    {"commented line does not hide the key", "#K=1\nK=2\n", "K", "2"},
    {"case sensitive", "key=1\nX=2\n", "KEY", nullptr},
    {"prefix of a name does not match", "KEY=1\nX=2\n", "KE", nullptr},
    {"line without = matches nothing", "NOEQ\nX=1\n", "NOEQ", nullptr},
    {"missing key", "A=1\nB=2\n", "C", nullptr},
};

// Makes a failing case show its description instead of the raw bytes of the row.
void PrintTo(const parse_case& c, std::ostream* os) { *os << c.what; }

class SettingsParse : public testing::TestWithParam<parse_case> {};

TEST_P(SettingsParse, ValueFollowsTheRules)
{
    const parse_case& c = GetParam();
    scratch_dir d;
    std::string path = d.file("f", c.content);
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    const char* v = getKelvoEnvFile(c.key, path.c_str(), &cache);
    // EXPECT_STREQ treats null and "" as different, which the rows with empty values depend on.
    if (c.expected)
        EXPECT_STREQ(v, c.expected) << c.what;
    else
        EXPECT_EQ(v, nullptr) << c.what << ": got \"" << (v ? v : "") << "\"";
    // This holds for missing keys too: a file that was parsed stays usable even when the key is
    // not in it.
    EXPECT_GT(cache, KELVO_CACHE_UNUSABLE);
    std::free(reinterpret_cast<void*>(cache));
}

INSTANTIATE_TEST_SUITE_P(Table, SettingsParse, testing::ValuesIn(parse_cases));

TEST(SettingsFile, CrLfFileGivesTheSameValuesAsLf)
{
    scratch_dir d;
    std::string lf = d.file("lf", "A=1\nB=\"two words\"\nC=3\n");
    std::string crlf = d.file("crlf", "A=1\r\nB=\"two words\"\r\nC=3\r\n");
    // Each file has its own word, since a filled word would keep serving the contents of the first
    // file.
    kelvo_cache_word c1 = 0, c2 = 0;
    for (const char* k : {"A", "B", "C"})
        EXPECT_STREQ(getKelvoEnvFile(k, lf.c_str(), &c1), getKelvoEnvFile(k, crlf.c_str(), &c2)) << k;
    std::free(reinterpret_cast<void*>(c1));
    std::free(reinterpret_cast<void*>(c2));
}

struct size_case {
    std::size_t size;
    // A printf format that takes the path and then the size.
    const char* warning;  // nullptr: the file is read
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.size << " bytes"; }

class SettingsSize : public testing::TestWithParam<size_case> {};

TEST_P(SettingsSize, LimitsAndWarnings)
{
    const size_case& c = GetParam();
    scratch_dir d;
    std::string content = "A=1";
    // "A=" and the newline take 3 bytes and the value fills the rest, so size 5 gives "A=vv" plus
    // the newline. Sizes up to 4 cut or stretch "A=1" instead: 4 gives "A=11" and 0 gives an empty
    // file.
    if (c.size > 4)
        content = "A=" + std::string(c.size - 3, 'v') + "\n";
    else
        content.resize(c.size, '1');
    ASSERT_EQ(content.size(), c.size);
    std::string path = d.file("kelvo", content);
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    testing::internal::CaptureStderr();
    const char* v = getKelvoEnvFile("A", path.c_str(), &cache);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.warning) {
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(cache, KELVO_CACHE_UNUSABLE);
        char want[256];
        std::snprintf(want, sizeof want, c.warning, path.c_str(), static_cast<int>(c.size));
        // The reader adds a second line to the warning, and the exact comparison also rules out
        // any other output.
        EXPECT_EQ(err, std::string(want) + "Not using it.\n");
        // The file is never tried again, so the warning is not repeated.
        testing::internal::CaptureStderr();
        EXPECT_EQ(getKelvoEnvFile("A", path.c_str(), &cache), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    } else {
        ASSERT_NE(v, nullptr);
        // Drops "A=" and the newline. For size 8192 this leaves 8189 characters, so the largest
        // accepted file must come back uncut.
        EXPECT_EQ(std::string(v), content.substr(2, content.size() - 3));
        EXPECT_EQ(err, "");
        std::free(reinterpret_cast<void*>(cache));
    }
}

// Sizes 5 and 8192 are the smallest and largest accepted, and 4 and 8193 are their refused
// neighbours.
INSTANTIATE_TEST_SUITE_P(Table, SettingsSize,
                         testing::Values(size_case{4, "WARNING: %s is invalid (too small, %d).\n"},
                                         size_case{0, "WARNING: %s is invalid (too small, %d).\n"},
                                         size_case{5, nullptr}, size_case{8192, nullptr},
                                         size_case{8193, "WARNING: %s is invalid (too large, %d).\n"}));

TEST(SettingsFile, MissingFileIsNeverRetried)
{
    scratch_dir d;
    std::string path = d.path + "/later";
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getKelvoEnvFile("A", path.c_str(), &cache), nullptr);
    // A missing file is silent, unlike one of the wrong size, but it marks the word unusable just
    // the same.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(cache, KELVO_CACHE_UNUSABLE);
    // The file is valid now, yet the unusable word stops the reader from opening it.
    d.file("later", "A=1\n");
    EXPECT_EQ(getKelvoEnvFile("A", path.c_str(), &cache), nullptr);
}

TEST(SettingsFile, ParsedOnceThenServedFromTheCache)
{
    scratch_dir d;
    std::string path = d.file("f", "A=old\n");
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    EXPECT_STREQ(getKelvoEnvFile("A", path.c_str(), &cache), "old");
    d.file("f", "A=new\n");
    EXPECT_STREQ(getKelvoEnvFile("A", path.c_str(), &cache), "old");
    // A caller owning the word may free the buffer and start afresh.
    std::free(reinterpret_cast<void*>(cache));
    // The word still holds the freed address, so it must be set back before the next call uses it.
    cache = KELVO_CACHE_UNREAD;
    EXPECT_STREQ(getKelvoEnvFile("A", path.c_str(), &cache), "new");
    std::free(reinterpret_cast<void*>(cache));
}

TEST(SettingsFile, DirectoryIsUnusable)
{
    scratch_dir d;
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    // On Linux a directory can be opened for reading, so a successful open alone does not make the
    // path usable.
    EXPECT_EQ(getKelvoEnvFile("A", d.path.c_str(), &cache), nullptr);
    EXPECT_EQ(cache, KELVO_CACHE_UNUSABLE);
}

TEST(StringHelpers, EdgeCases)
{
    EXPECT_EQ(str_find("", "abc"), nullptr);
    // The needle comes first, the reverse of strstr. An empty needle gives null here, where strstr
    // would return the haystack.
    EXPECT_EQ(str_find("abc", ""), nullptr);
    EXPECT_EQ(str_find(nullptr, "abc"), nullptr);
    EXPECT_EQ(str_find("abcd", "abc"), nullptr);
    const char* hay = "xxabcab";
    // "ab" occurs at offsets 2 and 5, and the first one is returned.
    EXPECT_EQ(str_find("ab", hay), hay + 2);

    char buf[16] = "zzzz";
    EXPECT_EQ(str_ncopy_end(buf, "abc", 0), buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'z');  // nothing beyond the NUL written
    // The limit counts characters without the NUL, so a limit of 3 writes 4 bytes. The result
    // points at that NUL, ready for the next append.
    char* e = str_ncopy_end(buf, "abcdef", 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(e, buf + 3);
    e = str_copy_end(buf, "hi");
    EXPECT_EQ(e, buf + 2);
    e = str_cat_end(buf, "-there");
    EXPECT_STREQ(buf, "hi-there");
    EXPECT_EQ(e, buf + 8);
    // The limit is the total length of the result, not the number of characters added. "hi-there"
    // already has 8, so a limit of 10 leaves room for "12" only.
    e = str_ncat_end(buf, "12345", 10);
    EXPECT_STREQ(buf, "hi-there12");
    EXPECT_EQ(e, buf + 10);
    EXPECT_EQ(str_end(buf), buf + 10);
}

} // namespace
