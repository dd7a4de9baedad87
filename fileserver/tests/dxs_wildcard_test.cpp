// Wildcard matching by the DOS rules, on bytes and on code points.
#include "dxs_names_fixture.h"

namespace {

class Wildcards : public NamesTest {};

struct wc_case {
    const char* name;
    const char* pattern;
    // The low bits choose the rule set: 1 matches as 8.3 and 2 as a long name. A value of 17 is 1
    // plus 16, and with it "readme.txt" matches "README.TXT" even without WIN4.
    std::uint32_t cvt;
    bool win4;
    int expect;
};

// Runs a table through match_name after passing both strings through enc. The WIN4 switch is a
// global, so it is set for each case and put back to 0 at the end. The checks are EXPECT, not
// ASSERT, so a failed case neither stops the rest nor skips that reset.
void run_cases(const wc_case* cases, std::size_t n, const std::function<std::string(const char*)>& enc)
{
    for (std::size_t i = 0; i < n; ++i) {
        const wc_case& c = cases[i];
        bridge_ver_flags = c.win4 ? WIN4 : 0;
        EXPECT_EQ(match_name(enc(c.name).c_str(), enc(c.pattern).c_str(), c.cvt), c.expect)
            << c.name << " ~ " << c.pattern << " cvt " << c.cvt << " win4 " << c.win4;
    }
    bridge_ver_flags = 0;
}

} // namespace

TEST_P(Wildcards, AsciiListsOf83AndLongNames)
{
    // Without WIN4 the 8.3 rules cut a name to eight and three characters before comparing, so
    // "ABCDEFGHIJ.TEXT" becomes "ABCDEFGH.TEX". A "?" may also match nothing at the end of a part:
    // "AB?" takes "AB" and "ABC" but not "ABCD".
    const wc_case cases[] = {
        {"README.TXT", "*.*", 1, false, 1},
        {"README.TXT", "R*.T?T", 1, false, 1},
        {"README.TXT", "README.*", 1, false, 1},
        {"README.TXT", "????????.???", 1, false, 1},
        {"README.TXT", "*.DOC", 1, false, 0},
        {"FILE", "FILE.", 1, false, 1},
        {"FILE", "FILE.*", 1, false, 1},
        {"FILE", "*.*", 1, false, 1},
        {"readme.txt", "README.TXT", 1, false, 0},
        {"readme.txt", "README.TXT", 1, true, 1},
        {"readme.txt", "README.TXT", 17, false, 1},
        {"ABCDEFGHIJ.TEXT", "ABCDEFGH.TEX", 1, false, 1},
        {"ABCDEFGHIJ.TEXT", "ABCDEFGH.TEX", 1, true, 0},  // WIN4: nothing is cut
        {".", "*.*", 1, false, 1},
        {"..", "????????.???", 1, false, 1},
        {".", "*", 1, false, 0},
        {"..", "*.", 1, false, 0},
        {"AB", "AB?", 1, false, 1},
        {"ABC", "AB?", 1, false, 1},
        {"ABCD", "AB?", 1, false, 0},
        {"AB", "AB??*", 1, false, 1},
        {"Makefile", "*.", 2, false, 1},
        {"main.c", "*.", 2, false, 0},
        {"ab", "a*b", 2, false, 1},
        {"axxb", "a*b", 2, false, 1},
        {"axxc", "a*b", 2, false, 0},
        {"abc", "abc.", 2, false, 1},
        {"abcd", "abc.", 2, false, 1},
        {"abcde", "abc.", 2, false, 0},
        {"abc..", "abc", 2, false, 1},
        {"abc ", "abc", 2, false, 1},
        {"abc.x", "abc", 2, false, 0},
        {"my_file.txt", "my?file.txt", 2, false, 1},
        {"my:file.txt", "my_file.txt", 2, false, 1},
        {"my:file.txt", "my_file.txt", 1, true, 0},  // 8.3: "_" is only itself
        {"ab", "ab_", 2, false, 0},
        {"anything.at.all", "*", 2, false, 1},
        {"Mixed.Case", "mixed.case", 2, false, 1},  // the long-name client ignores case
        {"x", "*x*", 2, false, 1},
        {"", "*", 1, false, 1},
    };
    run_cases(cases, std::size(cases), [](const char* s) { return std::string(s); });
}

TEST_P(Wildcards, CodePointListsMatchWholeCharactersAndFoldTheirCase)
{
    const wc_case cases[] = {
        {"café.txt", "caf?.txt", 2, false, 1},
        {"café.txt", "CAFÉ.TXT", 2, false, 1},
        {"CAFÉ.TXT", "café.txt", 1, false, 0},  // 8.3 without WIN4: case counts
        {"CAFÉ.TXT", "café.txt", 1, true, 1},
        {"CAFÉ.TXT", "CAF?.TXT", 1, false, 1},
        {"CAFÉ.TXT", "CAFE.TXT", 1, true, 0},
        {"naïve", "*ï*", 2, false, 1},
        {"naïve", "na?ve", 2, false, 1},
        {"naïve", "na??ve", 2, false, 0},  // one character, however many bytes
        {"ÀÉÎ", "???", 1, false, 1},
        {"ÀÉÎ", "??", 1, false, 0},
        {"über.dat", "*.", 2, false, 0},
        {"über", "*.", 2, false, 1},
        {"über", "über.", 2, false, 1},
    };
    // Unlike the ASCII list, which goes in unchanged, these literals first pass through the
    // fixture's h.
    run_cases(cases, std::size(cases), [this](const char* s) { return h(s); });
}

TEST_P(Wildcards, LastComponentDecidesWhetherAPathHasWildcards)
{
    const struct {
        const char* path;
        int expect;
    } cases[] = {{"a/b/*.txt", 1}, {"a*/b.txt", 0}, {"a/b?", 1}, {"a/b/", 0}, {"", 0}, {"?", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(has_wildcard(c.path, int(std::strlen(c.path))), c.expect) << c.path;
    // The "?" is at index 3, just past the given length, so the function must rely on its length
    // argument and not on the terminating null.
    EXPECT_EQ(has_wildcard("a/b?c", 3), 0) << "only the first 3 bytes count";
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, Wildcards, NAMES_PARAMS);
