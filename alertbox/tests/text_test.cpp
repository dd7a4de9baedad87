// wrap_message, the segments of buildStr and the compound string itself.
// gtest before the X headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>

#include "box.h"
#include "text.h"

#include <clocale>
#include <string>

namespace {

// Repeats the whole of s, so with e_acute n counts characters while the result has 2n bytes.
std::string rep(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

const std::string e_acute = "\xc3\xa9"; // one character, two bytes in UTF-8

// Every case runs in C.UTF-8, so that multibyte texts are counted in characters.
class utf8_locale : public testing::Test {
protected:
    void SetUp() override
    {
        // The call with nullptr only queries the locale. Its result is copied because a later
        // setlocale may overwrite that storage, and TearDown needs the name even when the case is
        // skipped.
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            GTEST_SKIP() << "the C.UTF-8 locale is not available";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

struct wrap_case {
    const char* name;
    std::string text;
    std::string expected;
};

// Expected result for 30 words of 20 two-byte characters, each followed by a blank: 30 * 41 = 1230
// bytes. The cut goes back blank by blank: 25 words and 24 blanks are 1024 bytes, one too many, so
// 24 words (983 bytes) remain. Each blank between them then becomes a line break.
std::string twenty_four_words()
{
    std::string out;
    for (int i = 0; i < 24; ++i)
        out += (i ? "\n" : "") + rep(e_acute, 20);
    return out;
}

// A full 32-character line gets its break before the loop looks for more text, so exactly 32
// characters end in a line break while a shorter rest does not. The cuts follow from the limits:
// 1023 = 31 * 32 + 31 for single bytes; of 600 two-byte characters 511 fit (1022 bytes), and 511 =
// 15 * 32 + 31.
const wrap_case wrap_cases[] = {
    {"empty", "", ""},
    {"short text unchanged", "Disk full", "Disk full"},
    {"leading white space skipped", "   \t leading", "leading"},
    {"breaks at the last blank within 32", "The quick brown fox jumps over the lazy dog",
     "The quick brown fox jumps over\nthe lazy dog"},
    {"line break preferred to a later blank",
     "short line\nand then a much longer second line",
     "short line\nand then a much longer second\nline"},
    {"carriage return ends a line", "first part\rsecond part that is long",
     "first part\nsecond part that is long"},
    {"40-character word split after 32", rep("a", 40), rep("a", 32) + "\n" + rep("a", 8)},
    {"exactly 32 characters", rep("a", 32), rep("a", 32) + "\n"},
    {"backslash n is not a line break here", "first\\nsecond", "first\\nsecond"},
    {"2000 characters cut to 1023", rep("a", 2000), rep(rep("a", 32) + "\n", 31) + rep("a", 31)},
    {"multibyte counted in characters", rep(e_acute, 40),
     rep(e_acute, 32) + "\n" + rep(e_acute, 8)},
    {"multibyte cut by characters to 1023 bytes", rep(e_acute, 600),
     rep(rep(e_acute, 32) + "\n", 15) + rep(e_acute, 31)},
    {"multibyte cut at the last blank to 1023 bytes", rep(rep(e_acute, 20) + " ", 30),
     twenty_four_words()},
    {"cut at an invalid character", "abc\xff" "def", "abc"},
    {"invalid first character gives nothing", "\xff" "abc", ""},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of wrap_case;
// failures then show the case's name.
void PrintTo(const wrap_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface rather than TestWithParam, because utf8_locale already brings in
// testing::Test and a second copy of that base would be ambiguous.
class wrap_message_table : public utf8_locale, public testing::WithParamInterface<wrap_case> {};

TEST_P(wrap_message_table, wraps)
{
    EXPECT_EQ(wrap_message(GetParam().text.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, wrap_message_table, testing::ValuesIn(wrap_cases),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores here and needs
                             // unique names, so two cases must not differ in punctuation alone.
                             // "real newline" becomes "real_newline".
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

struct segment_case {
    const char* name;
    std::string text;
    bool wrap;
    std::vector<text_segment> expected;
};

// An escape turns its backslash into a blank, hence "first " with a trailing blank, and "C: " from
// the path. The byte limit never splits a character: 64 two-byte characters are 128 bytes and a
// 65th would exceed 129. In the last case wrapping adds 31 breaks to 1023 characters, and the
// second limit of 1023 then keeps 31 * 33 characters, so the final 31 letters are lost and every
// segment has a separator.
const segment_case segment_cases[] = {
    {"backslash n escape", "first\\nsecond", false, {{"first ", true}, {"second", false}}},
    {"real newline", "first\nsecond", false, {{"first", true}, {"second", false}}},
    {"DOS path keeps its backslash", "C:\\DOS", false, {{"C:\\DOS", false}}},
    {"backslash n inside a path", "C:\\newdir", false, {{"C: ", true}, {"ewdir", false}}},
    {"empty lines dropped", "a\n\n\nb", false, {{"a", true}, {"b", false}}},
    {"trailing line break", "line\n", false, {{"line", true}}},
    {"TAB becomes a blank", "a\tb", false, {{"a b", false}}},
    {"long word wrapped", std::string(40, 'w'), true,
     {{std::string(32, 'w'), true}, {std::string(8, 'w'), false}}},
    {"long word kept with -N", std::string(40, 'w'), false, {{std::string(40, 'w'), false}}},
    {"line cut to 129 bytes", std::string(200, 'x'), false, {{std::string(129, 'x'), false}}},
    {"multibyte line cut to whole characters", rep(e_acute, 100), false,
     {{rep(e_acute, 64), false}}},
    {"invalid text shown unchanged", "ab\xff" "cd", false, {{"ab\xff" "cd", false}}},
    {"invalid text cut by the wrap", "ab\xff" "cd", true, {{"ab", false}}},
    {"wrapped text cut to 1023 characters", std::string(1023, 'a'), true,
     std::vector<text_segment>(31, {std::string(32, 'a'), true})},
};

void PrintTo(const segment_case& c, std::ostream* os) { *os << c.name; }

class segments_table : public utf8_locale, public testing::WithParamInterface<segment_case> {};

TEST_P(segments_table, splits)
{
    EXPECT_EQ(message_segments(GetParam().text.c_str(), GetParam().wrap), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, segments_table, testing::ValuesIn(segment_cases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(utf8_locale, text_longer_than_1023_characters_keeps_its_first_1023)
{
    // Lines of ten characters and a line break: 93 of them are 1023 characters.
    const auto segments = message_segments(rep("0123456789\n", 200).c_str(), false);
    // The last character kept is the 93rd line's break, so that line has a separator too and no
    // partial line follows.
    ASSERT_EQ(segments.size(), 93u);
    for (const text_segment& s : segments)
        EXPECT_EQ(s, (text_segment{"0123456789", true}));
}

// The compound string's components, with "|" for each separator.
std::string components(XmString s)
{
    std::string out;
    XmStringContext ctx;
    // The returned text matches no expected value, so a failed context shows up as a failed
    // comparison.
    if (!XmStringInitContext(&ctx, s))
        return "<no context>";
    unsigned int len;
    XtPointer value;
    XmStringComponentType type;
    while ((type = XmStringGetNextTriple(ctx, &len, &value)) != XmSTRING_COMPONENT_END) {
        // Text may arrive as either component type, so both are accepted; other types, such as
        // tags, add nothing to the result.
        if (type == XmSTRING_COMPONENT_TEXT || type == XmSTRING_COMPONENT_LOCALE_TEXT)
            out.append(static_cast<char*>(value), len);
        else if (type == XmSTRING_COMPONENT_SEPARATOR)
            out += "|";
        // Each triple hands over its own allocated value, whatever its type; XtFree ignores the
        // null value of a component without data.
        XtFree(static_cast<char*>(value));
    }
    XmStringFreeContext(ctx);
    return out;
}

TEST_F(utf8_locale, buildStr_joins_lines_with_separators)
{
    // The second case shows that an empty line adds no separator of its own, while a break at the
    // end of the text still leaves one.
    struct {
        const char* text;
        bool wrap;
        std::string expected;
    } const cases[] = {
        {"a\\nb", true, "a |b"},
        {"first\n\nsecond\n", false, "first|second|"},
        {"", true, ""},
        {"The quick brown fox jumps over the lazy dog", true,
         "The quick brown fox jumps over|the lazy dog"},
    };
    for (const auto& c : cases) {
        XmString s = buildStr(c.text, c.wrap);
        EXPECT_EQ(components(s), c.expected) << c.text;
        XmStringFree(s);
    }
    const std::string multibyte = rep(e_acute, 40);
    XmString s = buildStr(multibyte.c_str(), true);
    EXPECT_EQ(components(s), rep(e_acute, 32) + "|" + rep(e_acute, 8));
    XmStringFree(s);
}

} // namespace
