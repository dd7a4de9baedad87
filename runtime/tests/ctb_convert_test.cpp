// Conversion through a fixture table that has every input and output layout.
#include "ctb_fixture.h"

#include <vector>

using namespace ctbtest;
using namespace kelvo::ctbfile;

namespace {

const unsigned char* b(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Bytes: ASCII linear; 0x80-0x83 a table; 0x90/0x91 + 0x40/0x41 a matrix;
// 0xA0 + a list (continued by a second list); 0xB0/0xB1 + any byte linear.
// Code points: ASCII linear; a high-half table over blocks 0x00 and 0x01;
// a low-half table over blocks 0x01 and 0x02; wide entries; two-byte linear;
// substitutes; default code 0x2A2B ("*+").
bytes fixture_table()
{
    table_builder t;
    t.default_code = 0x2A2B;
    // The matrix lists its codes with the lead byte changing fastest: 0x90 0x40 is U+4E00, 0x91
    // 0x40 is U+4E01 and 0x90 0x41 is U+4E10. The two-byte linear range adds 0x1000 to the byte
    // pair, so 0xB0 0x41 becomes 0xB041 + 0x1000 = 0xC041.
    t.input_linear(0x00, 0x7F, 0)
        .input_table(0x80, {0x20AC, 0x00E9, 0x2026, 0x0152})
        .input_matrix(0x90, 0x91, 0x40, 0x41, {0x4E00, 0x4E01, 0x4E10, 0x4E11})
        .input_list(0xA0, 0xA0, {{0x41, 0x3042}, {0x42, 0x3044}})
        .input_list(0xA0, 0xA0, {{0x43, 0x3046}})
        .input_linear2(0xB0, 0xB1, 0x00, 0xFF, 0x1000);
    t.output_linear(0x00, 0x7F, 0);
    // High half: 0x80-0xFF are entries 0-127, 0x180-0x1FF entries 128-255.
    std::vector<std::array<std::uint8_t, 2>> high(256, {entry_inexact, '?'});
    // Each entry is a pair of flags and byte. No flags means an exact mapping, here U+00E9 to
    // 0x81, the reverse of the input table above.
    high[0xE9 - 0x80] = {0, 0x81};
    // Inexact without a substitute: U+00C0 goes out as "A" and counts as a best single
    // translation.
    high[0xC0 - 0x80] = {entry_inexact, 'A'};
    // The substitute flag sends the converter to the list filled at the end of this function,
    // which holds "1/2" for U+00BD. The "2" is used when multi-byte substitutes are turned off.
    high[0xBD - 0x80] = {entry_inexact | entry_subst, '2'};
    // The second block starts at entry 128, so U+0192 is entry 128 + 0x12 = 146.
    high[128 + 0x92 - 0x80] = {0, 0x9F};  // U+0192
    t.output_table(0x0080, 0x01FF, out_high_half, high);
    // Low half: 0x100-0x17F are entries 0-127, 0x200-0x27F entries 128-255.
    std::vector<std::array<std::uint8_t, 2>> low(256, {entry_inexact, '?'});
    low[0x152 - 0x100] = {0, 0x83};
    low[0x153 - 0x100] = {entry_inexact | entry_subst, 'o'};
    // U+0218 lies 0x18 into block 0x02, which gives entry 128 + 24 = 152.
    low[128 + 0x18] = {0, 0x98};  // U+0218
    t.output_table(0x0100, 0x027F, out_low_half, low);
    // A wide entry holds flags, a single byte and a byte pair; entry_two_bytes selects the pair.
    // U+3043 and U+3045 have no pair and fall back to "?".
    t.output_wide(0x3042, 0x3046, 0,
                  {{entry_two_bytes, 0, 0xA0, 0x41}, {entry_inexact, '?', 0, 0},
                   {entry_two_bytes, 0, 0xA0, 0x42}, {entry_inexact, '?', 0, 0},
                   {entry_two_bytes, 0, 0xA0, 0x43}});
    t.output_wide(0x4E00, 0x4E11, 0, [] {
        // One entry for each code point from U+4E00 to U+4E11, 18 in all. Only the four that the
        // input matrix yields are exact.
        std::vector<std::array<std::uint8_t, 4>> e(18, {entry_inexact, '?', 0, 0});
        e[0x00] = {entry_two_bytes, 0, 0x90, 0x40};
        e[0x01] = {entry_two_bytes, 0, 0x91, 0x40};
        e[0x10] = {entry_two_bytes, 0, 0x90, 0x41};
        e[0x11] = {entry_two_bytes, 0, 0x91, 0x41};
        return e;
    }());
    // Undoes the input range by 16-bit wraparound: 0xC041 + 0xF000 = 0x1B041, whose low 16 bits
    // are the bytes 0xB0 0x41.
    t.output_linear(0xC000, 0xC1FF, 0xF000, true);
    std::vector<std::array<std::uint8_t, 2>> punct(11, {entry_inexact, '?'});
    punct[0] = {0, 0x82};                                // U+2026
    punct[0x2030 - 0x2026] = {entry_inexact | entry_subst, '%'};  // U+2030
    t.output_table(0x2026, 0x2030, 0, punct);
    t.output_table(0x20AC, 0x20AC, 0, {{0, 0x80}});
    // These three code points are the ones flagged entry_subst above; flag and list entry have to
    // be kept together.
    t.substitute(0xBD, "1/2").substitute(0x153, "oe").substitute(0x2030, "o/oo");
    return t.build();
}

// Gives each test the fixture table, selected for both input and output. The base set-up has to
// run first, and a failed load ends the set-up before select() gets a null table.
class CtbConvert : public ctb_test {
protected:
    void SetUp() override
    {
        ctb_test::SetUp();
        dir.write("fix.ctb", fixture_table());
        fix = load("fix");
        ASSERT_NE(fix, nullptr);
        select(fix, fix);
    }
    ctb_table* fix = nullptr;
};

// One input conversion with its expected result. The codes may include those written before an
// error, and for a string also the terminating 0.
struct in_case {
    const char* what;
    std::string bytes;
    bool string;  // NUL-terminated instead of counted
    int result;
    std::vector<ucs2> codes;
    int err;
    unsigned processed;
};

TEST_F(CtbConvert, InputLayouts)
{
    // The two kinds of failure return different things. An uncovered byte gives -1 even though the
    // "A" before it was written and counted. A lead byte without its second byte gives the number
    // of codes converted so far, with the reason in ctb_errno.
    const in_case cases[] = {
        {"linear", "Az", false, 2, u16({0x41, 0x7A}), 0, 2},
        {"table", "\x80\x81\x82\x83", false, 4, u16({0x20AC, 0xE9, 0x2026, 0x152}), 0, 4},
        {"matrix", "\x90\x40\x91\x40\x90\x41\x91\x41", false, 4,
         u16({0x4E00, 0x4E01, 0x4E10, 0x4E11}), 0, 8},
        {"matrix second byte outside", "\x90\x50", false, -1, {}, CTB_BAD_TABLE, 0},
        {"list", "\xA0\x41\xA0\x42", false, 2, u16({0x3042, 0x3044}), 0, 4},
        {"list goes on to the next sub-table", "\xA0\x43", false, 1, u16({0x3046}), 0, 2},
        {"list without the entry", "\xA0\x44", false, -1, {}, CTB_BAD_TABLE, 0},
        {"two-byte linear", "\xB0\x41\xB1\xFF", false, 2, u16({0xC041, 0xC1FF}), 0, 4},
        {"uncovered byte", "A\xFF", false, -1, u16({0x41}), CTB_BAD_TABLE, 1},
        {"lead byte at the end of a counted input", "A\x90", false, 1, u16({0x41}), CTB_TRUNCATED, 1},
        {"lead byte before the NUL of a string", "A\xA0", true, 1, u16({0x41}), CTB_TRUNCATED, 1},
        {"string", "A\x80", true, 2, u16({0x41, 0x20AC, 0}), 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctb_errno = 0;
        // The position and the error code are globals, so each case clears them to keep an earlier
        // case from showing through.
        ctb_input_bytes_processed = 0;
        std::vector<ucs2> out(16, 0xDEAD);
        // A count of 0 means that the input is a NUL-terminated string, so a counted case must
        // have at least one byte.
        int n = ctb_convert_in(out.data(), 16, b(c.bytes.c_str()),
                               c.string ? 0 : int(c.bytes.size()));
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(ctb_errno, c.err);
        EXPECT_EQ(ctb_input_bytes_processed, c.processed);
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(out[i], c.codes[i]) << i;
    }
}

TEST_F(CtbConvert, InputCapacity)
{
    ucs2 out[8];
    std::fill(std::begin(out), std::end(out), 0xDEAD);
    // A string keeps one element for the terminator, so a capacity of 3 takes two of the four
    // characters. Running out of room here gives a short count, not -1.
    EXPECT_EQ(ctb_convert_in(out, 3, b("ABCD"), 0), 2);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 'B');
    EXPECT_EQ(out[2], 0);

    std::fill(std::begin(out), std::end(out), 0xDEAD);
    // A counted input may use the full capacity, as no terminator is added.
    EXPECT_EQ(ctb_convert_in(out, 2, b("ABCD"), 4), 2);
    EXPECT_EQ(out[2], 0xDEAD) << "a counted input gets no terminator";

    // The single element goes to the terminator and nothing is converted.
    EXPECT_EQ(ctb_convert_in(out, 1, b("ABCD"), 0), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(ctb_convert_in(out, -1, b("A"), 1), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
}

// One output conversion: mode and user character go to ctb_set_options, and the last four fields
// are the expected counters, which count code points and not bytes.
struct out_case {
    const char* what;
    std::uint16_t mode;
    std::uint16_t user;
    std::vector<ucs2> codes;
    int size;
    int result;
    std::string bytes;
    int err;
    unsigned exact, multiple, best, user_default;
};

TEST_F(CtbConvert, OutputLayoutsAndModes)
{
    // The substitutes case writes 3 + 2 + 4 = 9 bytes but counts three multiple translations. In
    // the long substitute case a size of 4 leaves two bytes beside "A" and the NUL, too few for
    // the four of "o/oo", and no part of it is written. Strict mode comes before the user
    // character: an uncovered code point stops the conversion although "#" is set.
    const out_case cases[] = {
        {"linear and tables", 0, 0, u16({0x41, 0xE9, 0x152, 0x192, 0x218, 0x2026, 0x20AC}), 16, 7,
         "A\x81\x83\x9F\x98\x82\x80", 0, 7, 0, 0, 0},
        {"wide entries", 0, 0, u16({0x3042, 0x3046, 0x4E11}), 16, 6, "\xA0\x41\xA0\x43\x91\x41", 0,
         3, 0, 0, 0},
        {"two-byte linear", 0, 0, u16({0xC041}), 16, 2, "\xB0\x41", 0, 1, 0, 0, 0},
        {"best single", 0, 0, u16({0xC0, 0x3043}), 16, 2, "A?", 0, 0, 0, 2, 0},
        {"default code above 0xFF", 0, 0, u16({0x5000}), 16, 2, "*+", 0, 0, 0, 1, 0},
        {"half tables skip the other half", 0, 0, u16({0x105, 0x1A0}), 16, 2, "??", 0, 0, 0, 2, 0},
        {"substitutes", 0, 0, u16({0xBD, 0x153, 0x2030}), 16, 9, "1/2oeo/oo", 0, 0, 3, 0, 0},
        {"no multi-byte substitutes", CTB_MODE_NO_MULTI, 0, u16({0xBD, 0x2030}), 16, 2, "2%", 0, 0,
         0, 2, 0},
        {"user character", CTB_MODE_USER_CHAR, '#', u16({0xC0, 0x5000, 0x41}), 16, 3, "##A", 0, 1, 0,
         0, 2},
        {"two-byte user character", CTB_MODE_USER_CHAR | CTB_MODE_NO_MULTI, 0x4142, u16({0xBD}), 16,
         2, "AB", 0, 0, 0, 0, 1},
        {"strict stops at an inexact entry", CTB_MODE_STRICT, 0, u16({0x41, 0xC0, 0x42}), 16, 1, "A",
         CTB_NO_MAPPING, 1, 0, 0, 0},
        {"strict stops at an uncovered code point", CTB_MODE_STRICT | CTB_MODE_USER_CHAR, '#',
         u16({0x5000}), 16, 0, "", CTB_NO_MAPPING, 0, 0, 0, 0},
        {"long substitute needs room for all of it", 0, 0, u16({0x41, 0x2030}), 4, 1, "A",
         CTB_NO_ROOM, 1, 0, 0, 0},
        {"two bytes do not fit", 0, 0, u16({0x41, 0x3042}), 2, 1, "A", CTB_NO_ROOM, 1, 0, 0, 0},
        {"exactly full", 0, 0, u16({0x41, 0x42}), 3, 2, "AB", 0, 2, 0, 0, 0},
        {"full with input left", 0, 0, u16({0x41, 0x42}), 2, 1, "A", CTB_NO_ROOM, 1, 0, 0, 0},
        {"no room even for the NUL", 0, 0, u16({0x41}), 0, 0, "", CTB_NO_ROOM, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A user character above 0xFF goes out as two bytes, high byte first: 0x4142 gives "AB".
        ctb_set_options(c.mode, c.user, 0);
        ctb_errno = 0;
        ctb_exact_translations = ctb_multiple_translations = 0;
        ctb_best_single_translations = ctb_user_default_translations = 0;
        ctb_output_bytes_processed = 0;
        std::vector<ucs2> in = c.codes;
        in.push_back(0);
        unsigned char out[32];
        // The filler is not 0, so a missing terminator cannot pass for one that was written.
        std::fill(std::begin(out), std::end(out), 0xEE);
        int n = ctb_convert_out(out, c.size, in.data(), 0);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(ctb_errno, c.err);
        if (n >= 0) {
            EXPECT_EQ(str(out, n), c.bytes);
            // With a size of 0 there is no room even for the terminator, so the byte at out[0] is
            // not checked.
            if (c.size > 0) {
                EXPECT_EQ(out[n], 0) << "string output is NUL-terminated";
            }
        }
        EXPECT_EQ(ctb_output_bytes_processed, unsigned(c.bytes.size()));
        EXPECT_EQ(ctb_exact_translations, c.exact);
        EXPECT_EQ(ctb_multiple_translations, c.multiple);
        EXPECT_EQ(ctb_best_single_translations, c.best);
        EXPECT_EQ(ctb_user_default_translations, c.user_default);
    }
}

TEST_F(CtbConvert, DamagedListsAndSubstitutesAreWalkedOnlyAsDeclared)
{
    table_builder t;
    t.input_list(0xA0, 0xA0, {{0x41, 0x3042}, {0x42, 0x3044}});
    // The entries are four bytes each, so the second one, for 0x42, is cut in half. Its bytes are
    // still in the file, but the declared size has to win.
    t.inputs.back().d.first2 = 6;  // the list's declared size covers one and a half entries
    // All four entries point to the substitute list and carry "?" for the case that no usable
    // substitute is found there.
    std::vector<std::array<std::uint8_t, 2>> e(4, {entry_inexact | entry_subst, '?'});
    t.output_table(0x80, 0x83, 0, e);
    // A record is the code point, low byte first, then the record length, the number of substitute
    // bytes and the bytes themselves. The first is 2 + 1 + 1 + 2 = 6 bytes long.
    t.subst = {0x80, 0, 6, 2, 'a', 'b',   // U+0080 -> "ab"
               0x81, 0, 5, 3, 'x', 'y',   // U+0081: more bytes than the entry holds
               0x82, 0, 0, 1, 'z',        // an entry length of 0 ends the walk
               0x83, 0, 5, 1, 'w'};
    dir.write("damaged.ctb", t.build());
    ctb_table* d = load("damaged");
    ASSERT_NE(d, nullptr);
    select(d, d);
    ucs2 cp[4];
    EXPECT_EQ(ctb_convert_in(cp, 4, b("\xA0\x41"), 2), 1);
    EXPECT_EQ(cp[0], 0x3042);
    EXPECT_EQ(ctb_convert_in(cp, 4, b("\xA0\x42"), 2), -1) << "the half entry is not read";
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    ucs2 in[] = {0x80, 0x81, 0x82, 0x83, 0};
    unsigned char out[16];
    // "ab" for U+0080 and one "?" for each of the other three make five bytes. U+0083 has a
    // well-formed record, but the walk ends before reaching it.
    EXPECT_EQ(ctb_convert_out(out, 16, in, 0), 5);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "ab???");
    // The three that fell back to "?" do not count as multiple translations.
    EXPECT_EQ(ctb_multiple_translations, 1u);
}

TEST_F(CtbConvert, CountedOutputHasNoTerminator)
{
    ucs2 in[] = {0x41, 0x20AC};
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Both bytes fit into a size of 2 because a counted output needs no room for a NUL.
    EXPECT_EQ(ctb_convert_out(out, 2, in, 2), 2);
    EXPECT_EQ(out[2], 0xEE);
    // A negative size gives 0 here, while ctb_convert_in gives -1; both set CTB_NO_ROOM.
    EXPECT_EQ(ctb_convert_out(out, -1, in, 2), 0);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
}

// The whole-string path (with a translation buffer) and the per-code-point
// path must agree.
class CtbTranslate : public CtbConvert, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter chooses the path: true installs the buffer for whole-string conversion, false
    // leaves the per-code-point path. The base set-up comes first because it selects the tables.
    void SetUp() override
    {
        CtbConvert::SetUp();
        if (GetParam())
            ctb_set_translate_buffer(buffer, 256);
    }
    // The library is given a pointer to this array, so it has to live as long as the test that
    // converts through it.
    ucs2 buffer[256];
};

TEST_P(CtbTranslate, Strings)
{
    // The result is 0 or -1, not a length. The last column holds the input bytes consumed and is
    // compared on the per-code-point path only. In the strict case it is 4: "A", "B" and the pair
    // 0xA0 0x41 went out before 0xB0 0x41 failed.
    struct {
        const char* what;
        std::uint16_t mode;
        const char* in;
        int size;
        int result;
        std::string out;
        int err;
        unsigned processed_per_code_point;
    } cases[] = {
        {"plain", 0, "A\x80\x90\x41z", 16, 0, "A\x80\x90\x41z", 0, 5},
        {"upper", CTB_MODE_UPPER, "az\x81", 16, 0, "AZ?", 0, 3},  // U+00C9 has no byte here
        {"lower", CTB_MODE_LOWER, "AZ\x83", 16, 0, "az\x6f\x65", 0, 3},  // U+0153 -> "oe"
        {"empty", 0, "", 16, 0, "", 0, 0},
        {"uncovered byte", 0, "AB\xFF" "C", 16, -1, "AB", CTB_BAD_TABLE, 2},
        {"strict", CTB_MODE_STRICT, "AB\xA0\x41\xB0\x41", 16, -1, "AB\xA0\x41", CTB_NO_MAPPING, 4},
        {"output full", 0, "ABCD", 3, -1, "AB", CTB_NO_ROOM, 2},
        {"truncated", 0, "AB\x90", 16, -1, "AB", CTB_TRUNCATED, 2},
        {"size 0", 0, "A", 0, -1, "", CTB_NO_ROOM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctb_set_options(c.mode, 0, 0);
        if (std::string(c.what) == "strict") {
            // Make 0xC041 inexact for this case by selecting a table without it.
            dir.write("nobx.ctb", table_builder{}.output_linear(0, 0xFF, 0).output_wide(0x3042, 0x3042, 0, {{entry_two_bytes, 0, 0xA0, 0x41}}).build());
            // Only the output table is replaced; the input is still read through the fixture,
            // which turns 0xB0 0x41 into U+C041.
            select(load("nobx"), fix);
        } else {
            select(fix, fix);
        }
        unsigned char out[32];
        std::fill(std::begin(out), std::end(out), 0xEE);
        int r = ctb_translate_string(out, c.size, b(c.in));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(ctb_errno, c.err);
        // The whole-string path returns an input error before writing anything.
        bool nothing_written = GetParam() && c.err == CTB_BAD_TABLE;
        // Only an uncovered byte leaves the whole-string output empty. A truncated pair at the end
        // still lets "AB" out on both paths, with -1 as the result.
        if (c.size > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), nothing_written ? "" : c.out);
        }
        if (!GetParam()) {
            EXPECT_EQ(ctb_input_bytes_processed, c.processed_per_code_point)
                << "the position goes back to the start of the failing code point";
        }
    }
}

// Bool() supplies false and true, so each case runs once on either path and has to give the same
// output.
INSTANTIATE_TEST_SUITE_P(WholeAndPerCodePoint, CtbTranslate, ::testing::Bool());

TEST_F(CtbConvert, TranslateResetsCounters)
{
    // Values that the conversion below cannot reach, so a counter that is added to instead of
    // reset would be noticed.
    ctb_exact_translations = 99;
    ctb_multiple_translations = 99;
    unsigned char out[16];
    EXPECT_EQ(ctb_translate_string(out, 16, b("A\xA0\x41")), 0);
    // "A" and the pair 0xA0 0x41 are two exact translations but three bytes, on the input side and
    // on the output side.
    EXPECT_EQ(ctb_exact_translations, 2u);
    EXPECT_EQ(ctb_multiple_translations, 0u);
    EXPECT_EQ(ctb_input_bytes_processed, 3u);
    EXPECT_EQ(ctb_output_bytes_processed, 3u);
}

TEST_F(CtbConvert, TranslateBuffer)
{
    unsigned char out[16];
    std::fill(std::begin(out), std::end(out), 0xEE);
    // Counted: a 0 byte is a character like any other, and no NUL is added.
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("A\0\x91\x41" "b"), 5), 5);
    // Compares one byte more than was written: the sixth is still the filler, which shows that
    // nothing follows the five.
    EXPECT_EQ(str(out, 6), std::string("A\0\x91\x41" "b\xEE", 6));

    ctb_set_options(CTB_MODE_UPPER, 0, 0);
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("ab"), 2), 2);
    EXPECT_EQ(str(out, 2), "AB");
    ctb_set_options(0, 0, 0);

    // The position stays at the start of the byte that failed, so the two bytes before it are
    // counted and 0xFF is not.
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("AB\xFF"), 3), -1);
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    EXPECT_EQ(ctb_input_bytes_processed, 2u);

    // A size of 2 holds "AB" in full since no NUL is added; the error comes from the "C" that is
    // left.
    EXPECT_EQ(ctb_translate_buffer(out, 2, b("ABC"), 3), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
    EXPECT_EQ(ctb_input_bytes_processed, 2u);

    EXPECT_EQ(ctb_translate_buffer(out, 16, b("AB\xA0"), 3), -1);
    EXPECT_EQ(ctb_errno, CTB_TRUNCATED);
    EXPECT_EQ(ctb_input_bytes_processed, 2u);

    // A count of 0 or less is an empty input here. This differs from ctb_convert_in, where 0
    // stands for a NUL-terminated string.
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("A"), 0), 0);
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("A"), -3), 0);

    // The fixture is selected for both directions, so releasing it leaves the conversion without a
    // table.
    ctb_release_table(fix);
    EXPECT_EQ(ctb_translate_buffer(out, 16, b("A"), 1), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_TABLE);
}

TEST_F(CtbConvert, TranslateThroughUtf8)
{
    ctb_table* utf8 = keep(ctb_get_utf8_table());
    ucs2 buffer[64];
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "whole string" : "per code point");
        // Set on each pass, as the buffer stays in force until it is replaced; a null pointer
        // selects the per-code-point path.
        ctb_set_translate_buffer(whole ? buffer : nullptr, 64);
        select(utf8, fix);
        unsigned char out[32];
        EXPECT_EQ(ctb_translate_string(out, 32, b("\x80\x81\xA0\x41")), 0);
        // U+20AC takes three bytes, U+00E9 two and U+3042 three. The same eight bytes are the
        // input of the way back below.
        EXPECT_STREQ(reinterpret_cast<char*>(out), "\xE2\x82\xAC\xC3\xA9\xE3\x81\x82");
        select(fix, utf8);
        EXPECT_EQ(ctb_translate_string(out, 32, b("\xE2\x82\xAC\xC3\xA9\xE3\x81\x82")), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(out), "\x80\x81\xA0\x41");
        // 0xC3 starts a two-byte sequence that the end of the string cuts off. The "A" before it
        // is still written and terminated.
        EXPECT_EQ(ctb_translate_string(out, 32, b("A\xC3")), -1);
        EXPECT_EQ(ctb_errno, CTB_TRUNCATED);
        EXPECT_STREQ(reinterpret_cast<char*>(out), "A");
        // Output full on the UTF-8 side is -4, and the output stays a string.
        select(utf8, fix);
        // "A" takes one byte, U+20AC three and the NUL one, five in all. With room for four, the
        // sequence is left out as a whole and not split.
        EXPECT_EQ(ctb_translate_string(out, 4, b("A\x80")), -1);
        EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
        EXPECT_STREQ(reinterpret_cast<char*>(out), "A");
    }
}

// Long inputs run through the whole-string path's fast loops and the
// per-code-point path alike: the output and every counter come out as the
// sum of what each character does.
TEST_F(CtbConvert, CountersOverLongMixedInputs)
{
    ctb_table* utf8 = keep(ctb_get_utf8_table());
    constexpr int repeat = 300;
    // Per repetition, from UTF-8 into the fixture table: "Az" and U+20AC,
    // U+00E9, U+0152, U+3042 exact (7 bytes); U+00BD by its substitute
    // "1/2"; U+00C0 by its best single byte "A"; U+FFFD uncovered, the
    // default code "*+".
    const std::string piece = "Az\xE2\x82\xAC\xC3\xA9\xC5\x92\xE3\x81\x82\xC2\xBD\xC3\x80\xEF\xBF\xBD";
    // The literal is broken after \x41 because a hex escape takes in all hex digits that follow,
    // and the "1" of "1/2" would become part of it.
    const std::string expect_piece = "Az\x80\x81\x83\xA0\x41" "1/2" "A" "*+";
    std::string in, expect;
    for (int i = 0; i < repeat; ++i) {
        in += piece;
        expect += expect_piece;
    }
    // No character of the input yields more code points than it has bytes, so the input length
    // plus a little is enough for the buffer.
    std::vector<ucs2> work(in.size() + 16);
    std::vector<unsigned char> out(expect.size() + 16);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole string" : "per code point");
        ctb_set_translate_buffer(whole ? work.data() : nullptr, int(work.size()));
        select(fix, utf8);
        ASSERT_EQ(ctb_translate_string(out.data(), int(out.size()), b(in.c_str())), 0);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both strings, which are 300 *
        // 13 = 3900 bytes long.
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.data())) == expect);
        // One piece is 19 bytes of UTF-8, so the whole input is 5700 bytes, well past any single
        // short run.
        EXPECT_EQ(ctb_input_bytes_processed, in.size());
        EXPECT_EQ(ctb_output_bytes_processed, expect.size());
        EXPECT_EQ(ctb_exact_translations, 6u * repeat);
        EXPECT_EQ(ctb_multiple_translations, 1u * repeat);
        // Two for each piece: U+00C0 by its single byte and U+FFFD by the default code, which
        // counts here although it is two bytes long.
        EXPECT_EQ(ctb_best_single_translations, 2u * repeat);
        EXPECT_EQ(ctb_user_default_translations, 0u);

        // And back: the fixture's bytes to UTF-8.
        select(utf8, fix);
        std::string dos;
        for (int i = 0; i < repeat; ++i)
            dos += "Az\x80\x81\x83\xA0\x41\x90\x41";
        // The worst case is three bytes of UTF-8 for one input byte, as with 0x80, which becomes
        // U+20AC.
        std::vector<unsigned char> text(dos.size() * 3 + 16);
        ASSERT_EQ(ctb_translate_string(text.data(), int(text.size()), b(dos.c_str())), 0);
        std::string one = "Az\xE2\x82\xAC\xC3\xA9\xC5\x92\xE3\x81\x82\xE4\xB8\x90";  // 0x90 0x41: U+4E10
        std::string back;
        for (int i = 0; i < repeat; ++i)
            back += one;
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(text.data())) == back);
        EXPECT_EQ(ctb_input_bytes_processed, dos.size());
        EXPECT_EQ(ctb_output_bytes_processed, back.size());

        // A user character replaces every mapping that is not exact.
        ctb_set_options(CTB_MODE_USER_CHAR, '#', 0);
        select(fix, utf8);
        ASSERT_EQ(ctb_translate_string(out.data(), int(out.size()), b(in.c_str())), 0);
        EXPECT_EQ(ctb_exact_translations, 6u * repeat);
        // The substitute for U+00BD still goes out as "1/2" in this mode; the user character takes
        // the place of the other two, U+00C0 and U+FFFD.
        EXPECT_EQ(ctb_multiple_translations, 1u * repeat);
        EXPECT_EQ(ctb_user_default_translations, 2u * repeat);
        // Puts the options back so that the second pass does not start with the user character
        // still set.
        ctb_set_options(0, 0, 0);
    }
}

// An error deep in a long input: the per-code-point path stops at the
// start of the failing character, the counters count only what went out.
TEST_F(CtbConvert, LongInputStopsExactlyAtTheFirstFault)
{
    std::string in(5000, 'a');
    in += "\xFF" + std::string(100, 'b');
    std::vector<unsigned char> out(in.size() + 16);
    // Selects the per-code-point path, whose counters stop exactly at the fault.
    ctb_set_translate_buffer(nullptr, 0);
    EXPECT_EQ(ctb_translate_string(out.data(), int(out.size()), b(in.c_str())), -1);
    EXPECT_EQ(ctb_errno, CTB_BAD_TABLE);
    // The 5000 letters before 0xFF are counted; 0xFF itself and the 100 letters after it are not.
    EXPECT_EQ(ctb_input_bytes_processed, 5000u);
    EXPECT_EQ(ctb_output_bytes_processed, 5000u);
    EXPECT_EQ(ctb_exact_translations, 5000u);
    // Output full after 4000 bytes, in the middle of a run.
    std::string plain(5000, 'c');
    // One byte of the 4001 is kept for the NUL, which leaves room for 4000 letters. The counters
    // start again from 0 for this call.
    EXPECT_EQ(ctb_translate_string(out.data(), 4001, b(plain.c_str())), -1);
    EXPECT_EQ(ctb_errno, CTB_NO_ROOM);
    EXPECT_EQ(ctb_input_bytes_processed, 4000u);
    EXPECT_EQ(ctb_output_bytes_processed, 4000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), std::string(4000, 'c'));
}

// A table released and another loaded in its place (perhaps at the same
// address) is converted by its own mappings, not by what was kept for the
// first.
TEST_F(CtbConvert, NextTableIsNotConvertedByTheReleasedOnesMappings)
{
    for (char shift : {1, 2}) {
        SCOPED_TRACE(int(shift));
        // The shift is applied once on input and once on output, so "a" becomes "c" in the first
        // round and "e" in the second. Input mappings kept from the first round would give "d" in
        // the second.
        dir.write("shift.ctb", table_builder{}.input_linear(0, 0xFF, shift).output_linear(0, 0xFF, shift).build());
        ctb_table* t = load("shift");
        ASSERT_NE(t, nullptr);
        select(t, t);
        unsigned char out[16];
        ASSERT_EQ(ctb_translate_string(out, 16, b("abc")), 0);
        std::string want = {char('a' + 2 * shift), char('b' + 2 * shift), char('c' + 2 * shift)};
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), want);
        // Released inside the loop, before the next load, so that the second table can take the
        // place of the first.
        ctb_release_table(t);
    }
}

} // namespace
