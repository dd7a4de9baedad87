// Built-in UTF-8 converters, 16-bit strings and the fixed case table.
#include "ctb_fixture.h"

#include <cwctype>

using namespace ctbtest;

namespace {

// Calls the built-in UTF-8 converters, the fixed case table and the 16-bit string helpers
// directly, with no table loaded or selected. The converter and case tests run through lists of
// cases, and the converter tests clear ctb_errno before each one. A conversion that stops part-way
// still returns the number of units written before the stop, so the result and ctb_errno have to
// be read together.
const unsigned char* b(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(CtbUtf8, Decode)
{
    // processed counts the bytes of complete sequences only: "A\xE2\x82" yields one code and one
    // byte, and the unfinished sequence is left out. The overlong forms C1 BF and E0 9F BF would
    // decode to 0x7F and 0x7FF, which have shorter encodings, and ED A0 80 would be the surrogate
    // 0xD800. A trailing 0 in codes checks the terminator.
    struct {
        const char* what;
        std::string in;
        int capacity;
        int result;
        std::vector<ucs2> codes;
        int err;
        unsigned processed;
    } cases[] = {
        {"ascii", "Az", 8, 2, u16({0x41, 0x7A, 0}), 0, 2},
        {"two bytes", "\xC3\xA9", 8, 1, u16({0xE9, 0}), 0, 2},
        {"three bytes", "\xE2\x82\xAC", 8, 1, u16({0x20AC, 0}), 0, 3},
        {"highest", "\xEF\xBF\xBD", 8, 1, u16({0xFFFD}), 0, 3},
        {"lone continuation byte", "A\x80", 8, 1, u16({0x41}), CTB_NO_MAPPING, 1},
        {"four-byte lead", "\xF0\x9F\x98\x80", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"surrogate", "\xED\xA0\x80", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"overlong two bytes", "\xC1\xBF", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"overlong three bytes", "\xE0\x9F\xBF", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"above 0xFFFD", "\xEF\xBF\xBE", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"bad continuation", "\xC3\x41", 8, 0, {}, CTB_NO_MAPPING, 0},
        {"ends inside a sequence", "A\xE2\x82", 8, 1, u16({0x41}), CTB_TRUNCATED, 1},
        {"capacity used up", "ABC", 2, 2, u16({0x41, 0x42}), 0, 2},
        {"capacity 0 counts as 1", "ABC", 0, 1, u16({0x41}), 0, 1},
        {"negative capacity", "A", -1, 0, {}, CTB_NO_ROOM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctb_errno = 0;
        // Cleared for each case so that one which converts nothing shows 0 and not the count left
        // by the case before.
        ctb_input_bytes_processed = 0;
        // The filler makes a code or terminator that was never written show up as a mismatch.
        // Eight units match the largest capacity in the list.
        std::vector<ucs2> out(8, 0xDEAD);
        EXPECT_EQ(utf82ucs(out.data(), c.capacity, b(c.in.c_str()), int(c.in.size())), c.result);
        EXPECT_EQ(ctb_errno, c.err);
        EXPECT_EQ(ctb_input_bytes_processed, c.processed);
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(out[i], c.codes[i]) << i;
    }
    ucs2 out[4];
    ctb_errno = 0;
    EXPECT_EQ(utf82ucs(out, 4, b("A"), -1), 0) << "negative count";
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
    ctb_errno = 0;
    // A count of 0 means the input runs to its NUL: C3 A9 gives 0xE9, x follows, and the
    // terminator lands at index 2.
    EXPECT_EQ(utf82ucs(out, 4, b("\xC3\xA9x"), 0), 2) << "NUL-terminated";
    EXPECT_EQ(out[2], 0);
}

TEST(CtbUtf8, Encode)
{
    // The boundary codes take 1, 2, 2 and 3 bytes, 8 in all. In the full case A leaves 2 of 3
    // bytes and 0x20AC needs 3, so it is dropped whole and never split. Counted input needs no
    // room for a NUL, which is why 1 + 2 bytes fit a size of 3.
    struct {
        const char* what;
        std::vector<ucs2> in;  // counted
        int size;
        int result;
        std::string out;
        int err;
    } cases[] = {
        {"all lengths", u16({0x41, 0xE9, 0x20AC}), 16, 6, "A\xC3\xA9\xE2\x82\xAC", 0},
        {"boundaries", u16({0x7F, 0x80, 0x7FF, 0x800}), 16, 8, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80", 0},
        {"full is -4", u16({0x41, 0x20AC}), 3, 1, "A", CTB_NO_ROOM},
        {"exactly full", u16({0x41, 0xE9}), 3, 3, "A\xC3\xA9", 0},
        {"negative size", u16({0x41}), -1, 0, "", CTB_NO_ROOM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctb_errno = 0;
        unsigned char out[16];
        EXPECT_EQ(ucs2utf8(out, c.size, c.in.data(), int(c.in.size())), c.result);
        EXPECT_EQ(ctb_errno, c.err);
        // With a result of 0 the array was never filled, so there is nothing to compare.
        if (c.result > 0) {
            EXPECT_EQ(str(out, c.result), c.out);
        }
    }
    // A 0-terminated input always gets its NUL, so a full buffer is -4 one byte early.
    ucs2 s[] = {0x41, 0xE9, 0};
    unsigned char out[8];
    // Leaves no stray zero in the buffer, so the string comparisons pass only if the encoder wrote
    // the NUL itself.
    std::fill(std::begin(out), std::end(out), 0xEE);
    ctb_errno = 0;
    EXPECT_EQ(ucs2utf8(out, 3, s, 0), 1);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "A");
    ctb_errno = 0;
    // A, the two bytes of 0xE9 and the NUL take exactly 4 bytes; the returned 3 leaves the NUL
    // out.
    EXPECT_EQ(ucs2utf8(out, 4, s, 0), 3);
    EXPECT_EQ(ctb_errno, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "A\xC3\xA9");
    EXPECT_EQ(ucs2utf8(out, 4, s, -1), 0);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
}

TEST(CtbCase, FixedTable)
{
    // Mappings need not lead back: 0x3C2 goes up to 0x3A3, which goes down to 0x3C3. Capitals are
    // even at 0x100 but odd at 0x139, so parity alone does not decide. Letters without case, such
    // as 0x5D0, count as both upper and lower, up to 0x652.
    struct {
        ucs2 c, upper, lower;
        int is_upper, is_lower;
    } cases[] = {
        {'A', 'A', 'a', 1, 0},       {'z', 'Z', 'z', 0, 1},       {'1', '1', '1', 0, 0},
        {0, 0, 0, 0, 0},             {0xC0, 0xC0, 0xE0, 1, 0},    {0xF6, 0xD6, 0xF6, 0, 1},
        {0xD7, 0xD7, 0xD7, 0, 0},    {0xDF, 0xDF, 0xDF, 0, 0},    {0xFF, 0x178, 0xFF, 0, 1},
        {0x178, 0x178, 0xFF, 1, 0},  {0xB5, 0xB5, 0xB5, 0, 0},    {0x100, 0x100, 0x101, 1, 0},
        {0x137, 0x136, 0x137, 0, 1}, {0x139, 0x139, 0x13A, 1, 0}, {0x148, 0x147, 0x148, 0, 1},
        {0x17E, 0x17D, 0x17E, 0, 1}, {0x3A3, 0x3A3, 0x3C3, 1, 0}, {0x3C2, 0x3A3, 0x3C2, 0, 1},
        {0x3C3, 0x3A3, 0x3C3, 0, 1}, {0x3AD, 0x388, 0x3AD, 0, 1}, {0x386, 0x386, 0x3AC, 1, 0},
        {0x401, 0x401, 0x451, 1, 0}, {0x44F, 0x42F, 0x44F, 0, 1}, {0x5D0, 0x5D0, 0x5D0, 1, 1},
        {0x652, 0x652, 0x652, 1, 1}, {0x653, 0x653, 0x653, 0, 0}, {0x10A0, 0x10A0, 0x10A0, 0, 0},
        {0xFF21, 0xFF21, 0xFF21, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.c);
        EXPECT_EQ(ctb_toupper(c.c), c.upper);
        EXPECT_EQ(ctb_tolower(c.c), c.lower);
        EXPECT_EQ(ctb_isupper(c.c), c.is_upper);
        EXPECT_EQ(ctb_islower(c.c), c.is_lower);
    }
    // The result is 1 for a match and 0 for a difference, the reverse of strcmp.
    EXPECT_EQ(ctb_nocase_cmp(0x41, 0x61), 1);
    EXPECT_EQ(ctb_nocase_cmp(0x3C2, 0x3A3), 1);
    EXPECT_EQ(ctb_nocase_cmp(0x3C2, 0x3C3), 1) << "same capital";
    EXPECT_EQ(ctb_nocase_cmp(0x41, 0x42), 0);
    EXPECT_EQ(ctb_nocase_cmp(0x10A0, 0x10A0), 1);
    // Unicode pairs these two letters as capital and small, but both lie above the table's last
    // code, 1618 or 0x652, so they match only themselves.
    EXPECT_EQ(ctb_nocase_cmp(0x10A0, 0x2D00), 0) << "no case above 1618";
}

TEST(CtbStrings, SixteenBitHelpers)
{
    const ucs2 s[] = {'a', 'b', 'c', 'b', 0};
    EXPECT_EQ(ctb_strlen(s), 4);
    ucs2 d[8];
    EXPECT_EQ(ctb_strcpy(d, s), d);
    EXPECT_EQ(ctb_strlen(d), 4);
    EXPECT_EQ(d[4], 0);
    EXPECT_EQ(ctb_strchr(s, 'b'), s + 1);
    EXPECT_EQ(ctb_strrchr(s, 'b'), s + 3);
    EXPECT_EQ(ctb_strchr(s, 'x'), nullptr);
    // This differs from the standard strchr, which returns the position of the terminator when
    // asked for 0.
    EXPECT_EQ(ctb_strchr(s, 0), nullptr) << "the terminator is never found";
    EXPECT_EQ(ctb_strrchr(s, 0), nullptr);
    const ucs2 set[] = {'b', 'a', 0};
    // a and b are in the set and c stops the count at 2, so the later b is not reached. The order
    // within the set does not matter.
    EXPECT_EQ(ctb_strspn(s, set), 2);
    const ucs2 empty[] = {0};
    EXPECT_EQ(ctb_strspn(s, empty), 0);
}

} // namespace
