// Host names to DOS names: legality, covering, unique suffixes, the three
// styles and the ".mappedfiles" links, on real directory trees.
#include "dxs_names_fixture.h"

#include <sys/wait.h>

#include <map>
#include <set>
#include <vector>

namespace {

class Mapping : public NamesTest {
protected:
    // The 8.3 DOS form of a host name in the drive's root directory.
    std::string short_of(const std::string& name)
    {
        char buf[NAME_COMPONENT_MAX];
        std::snprintf(buf, sizeof buf, "%s", name.c_str());
        const std::string dir = root;
        EXPECT_EQ(mapfilename(FCVT_8_3, dir.c_str(), buf), 0) << name;
        return buf;
    }
};

} // namespace

TEST_P(Mapping, LegalityInBothCaseFlagStates)
{
    const struct {
        const char* name;
        int case_flag;
        int illegal;
        const char* form;
    } cases[] = {
        {"README.TXT", 0, 0, "README.TXT"},  {"readme.txt", 0, 0, "README.TXT"},
        {"ReadMe.txt", 0, 0, "README.TXT"},  {"README.TXT", 1, 1, ""},
        {"ReadMe.txt", 1, 1, ""},            {"readme.txt", 1, 0, "README.TXT"},
        {"abcdefgh.txt", 1, 0, "ABCDEFGH.TXT"}, {"abcdefghi.txt", 1, 1, ""},
        {"a.b.c", 1, 1, ""},                 {"name.", 1, 1, ""},
        {".profile", 1, 1, ""},              {"a+b.c", 1, 1, ""},
        {"a b.c", 1, 1, ""},                 {"a.txtx", 1, 1, ""},
        {".", 1, 0, "."},                    {"..", 1, 0, ".."},
        {"", 1, 1, ""},                      {"a[1]", 0, 1, ""},
        {"x~1.y", 1, 0, "X~1.Y"},            {"{a}", 1, 0, "{A}"},
        {"café.txt", 1, 0, "CAFÉ.TXT"},      {"CAFÉ.TXT", 0, 0, "CAFÉ.TXT"},
        {"cafÉ.txt", 1, 1, ""},              {"ÿ.txt", 0, 1, ""},  // no capital in code page 437
    };
    for (const auto& c : cases) {
        map_case_flag = c.case_flag;
        char out[NAME_COMPONENT_MAX];
        EXPECT_EQ(illegal_dosname(h(c.name).c_str(), out), c.illegal) << c.name << " flag " << c.case_flag;
        EXPECT_EQ(std::string(out), h(c.form)) << c.name;
    }
}

TEST_P(Mapping, HashSuffixesAndStyleOneAndTwoNames)
{
    EXPECT_EQ(name_hash(""), 0u);
    EXPECT_EQ(name_hash("a"), 1649u);
    EXPECT_EQ(name_hash("abc"), 434434311u);
    char s[16];
    set_map_style_inode();
    EXPECT_EQ(make_unique("x", 12345, 8, s), 4);
    EXPECT_STREQ(s, "'7SJ");
    EXPECT_EQ(make_unique("x", 4294967295ul, 8, s), 8);
    EXPECT_EQ(s[0], '\'');
    EXPECT_EQ(make_unique("x", 12345, 0, s), 0);
    set_map_style_hash();
    EXPECT_EQ(make_unique("Program Files", 0, 8, s), 5);
    EXPECT_STREQ(s, "'VRIK");

    char name[NAME_COMPONENT_MAX];
    const struct {
        int style;
        const char* host;
        unsigned long inode;
        const char* dos;
    } cases[] = {
        {2, "Program Files", 1, "PRO'VRIK"}, {2, "my.long.name.txt", 1, "MY_'G0SB.TXT"},
        {2, ".profile", 1, "_PR'NLAS"},      {1, "Program Files", 12345, "PROG'7SJ"},
        {2, "Long Name.txt", 1, "LON'QWYB.TXT"}, {2, "ReadMe.txt", 1, "REA'D2XV.TXT"},
    };
    for (const auto& c : cases) {
        map_style = c.style;
        std::snprintf(name, sizeof name, "%s", c.host);
        EXPECT_EQ(mapdirent(FCVT_8_3, root.c_str(), name, c.inode), 0);
        EXPECT_STREQ(name, c.dos) << c.host << " style " << c.style;
    }
    // Style 2 is the same in every directory; style 1 follows the real inode.
    mkdir("one");
    mkdir("two");
    touch("one/Program Files");
    touch("two/Program Files");
    map_style = 2;
    char a[NAME_COMPONENT_MAX], b[NAME_COMPONENT_MAX];
    ASSERT_EQ(map_unique_name(p("one").c_str(), "Program Files", a), 1);
    ASSERT_EQ(map_unique_name(p("two").c_str(), "Program Files", b), 1);
    EXPECT_STREQ(a, b);
    map_style = 1;
    ASSERT_EQ(map_unique_name(p("one").c_str(), "Program Files", a), 1);
    ASSERT_EQ(map_unique_name(p("two").c_str(), "Program Files", b), 1);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(map_unique_name(p("one").c_str(), "missing", a), 0);
    EXPECT_EQ(map_unique_name(p("one").c_str(), ".mappedfiles", a), 0);
}

TEST_P(Mapping, ShortNamesAreNamesTheClientCanUse)
{
    // A trailing dot makes no extension, and characters outside the DOS code
    // page become "_": the result is always a legal 8.3 name.
    map_style = 2;
    const char* names[] = {"name.", "ab.", "a..", "x.y.", "\xe6\x97\xa5\xe6\x9c\xac.txt", "\xc3\xa9t\xc3\xa9 long"};
    for (const char* n : names) {
        const std::string host = utf8() || !has_8bit(n, nullptr) ? std::string(n) : h(n);
        if (!utf8() && std::string(n).find("\xe6") != std::string::npos)
            continue;  // no such characters in Latin-1
        char name[NAME_COMPONENT_MAX], legal[NAME_COMPONENT_MAX];
        std::snprintf(name, sizeof name, "%s", host.c_str());
        ASSERT_EQ(mapdirent(FCVT_8_3, root.c_str(), name, 5), 0);
        map_case_flag = 0;
        EXPECT_EQ(illegal_dosname(name, legal), 0) << n << " -> " << name;
        map_case_flag = 1;
    }
}

TEST_P(Mapping, UniqueLengthAndSuffixParsing)
{
    EXPECT_EQ(set_unique_len(1), 5);
    EXPECT_EQ(set_unique_len(8), 5);
    EXPECT_EQ(set_unique_len(7), 7);
    EXPECT_EQ(set_unique_len(2), 2);
    const struct {
        int style;
        const char* name;
        int has;
        std::uint32_t value;
    } cases[] = {{2, "PRO'VRIK", 1, 0},   {2, "PRO'VR-K", 0, 0}, {2, "README.TXT", 0, 0},
                 {2, "a'aaaa.txt", 1, 0}, {2, "a'B/c", 1, 1},   {3, "MYDOCU~1.HTM", 1, 27},
                 {3, "x~", 0, 0},         {2, "x'", 0, 0}};
    for (const auto& c : cases) {
        map_style = c.style;
        std::uint32_t v = 99;
        EXPECT_EQ(parse_unique(c.name, &v), c.has) << c.name;
        if (c.has && c.value) {
            EXPECT_EQ(v, c.value) << c.name;
        }
        if (std::string(c.name) == "a'aaaa.txt") {
            EXPECT_EQ(v, 0u) << "a suffix worth 0 is still a suffix";
        }
    }
}

TEST_P(Mapping, CoveringAndLongNameForms)
{
    const struct {
        const char* in;
        int compact;
        const char* out;
    } cases[] = {{".profile", 0, "_PROFILE"},       {"my.long.name.txt", 0, "MY_LONG_NAME.TXT"},
                 {"a b+c", 0, "A_B_C"},             {"My Document.html", 1, "MYDOCUMENT.HTML"},
                 {"a.b.c", 1, "AB.C"},              {"a.b.", 1, "A.B_"},
                 {"x*y", 1, "X_Y"},                 {"café au lait", 1, "CAFÉAULAIT"}};
    for (const auto& c : cases) {
        char buf[NAME_PATH_MAX];
        std::snprintf(buf, sizeof buf, "%s", h(c.in).c_str());
        cover_illegal(buf, c.compact);
        EXPECT_EQ(std::string(buf), h(c.out)) << c.in;
    }
    char out[NAME_PATH_MAX];
    map_style = 2;
    fixForLFN("a:b{c}*d.Txt", out);
    EXPECT_STREQ(out, "a_b_c__d.Txt");
    map_style = 3;
    fixForLFN("a:b{c}*d.Txt", out);
    EXPECT_STREQ(out, "a_b{c}_d.Txt");
    fixForLFN(h("Café: x").c_str(), out);
    EXPECT_EQ(std::string(out), h("Café_ x"));
}

TEST_P(Mapping, StyleThreeLinksCountUpAndShrinkTheBase)
{
    map_style = 3;
    const std::string mapdir = p(".mappedfiles/");
    ASSERT_EQ(::mkdir(mapdir.c_str(), 0755), 0);
    char out[NAME_COMPONENT_MAX];
    ASSERT_EQ(create_mapname(mapdir.c_str(), "My Document.html", out), 0);
    EXPECT_STREQ(out, "MYDOCU~1.HTM");
    ASSERT_EQ(create_mapname(mapdir.c_str(), "My Documents.html", out), 0);
    EXPECT_STREQ(out, "MYDOCU~2.HTM");
    EXPECT_EQ(read_link(mapdir + "MYDOCU~2.HTM"), "My Documents.html");
    for (int n = 3; n <= 9; ++n) {
        const std::string tag = "MYDOCU~" + std::to_string(n) + ".HTM";
        ASSERT_EQ(symlink("taken", (mapdir + tag).c_str()), 0);
    }
    // A real entry of the directory blocks its short name as well.
    touch("MYDOC~10.HTM");
    ASSERT_EQ(create_mapname(mapdir.c_str(), "My Document 10.html", out), 0);
    EXPECT_STREQ(out, "MYDOC~11.HTM");
    // A new name is found again through its link; legal names need none.
    touch("My Document.html");
    EXPECT_EQ(short_of("My Document.html"), "MYDOCU~1.HTM");
    EXPECT_EQ(short_of("readme.txt"), "README.TXT");
    touch("Another long name");
    EXPECT_EQ(short_of("Another long name"), "ANOTHE~1");
    EXPECT_EQ(ensure_mapname(p("Another long name").c_str()), 0);
    EXPECT_EQ(remove_mapname(p("Another long name").c_str()), 0);
    EXPECT_EQ(read_link(mapdir + "ANOTHE~1"), "");
    EXPECT_EQ(remove_mapname(p("Another long name").c_str()), -1) << "no link left";
    EXPECT_EQ(remove_mapname(p("readme.txt").c_str()), 0);
}

TEST_P(Mapping, StyleThreeCreatesItsDirectoryAndFallsBackToTheHash)
{
    map_style = 3;
    mkdir("sub");
    ASSERT_EQ(::chmod(p("sub").c_str(), 0750), 0);
    touch("sub/Long File Name.txt");
    char out[NAME_COMPONENT_MAX];
    ASSERT_EQ(mapit95(p("sub").c_str(), "Long File Name.txt", out, 1), 1);
    EXPECT_STREQ(out, "LONGFI~1.TXT");
    struct stat st;
    ASSERT_EQ(stat(p("sub/.mappedfiles").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the mode of the directory that holds it";

    // No ".mappedfiles" can be made: a file of that name is in the way.
    mkdir("blocked");
    touch("blocked/.mappedfiles");
    touch("blocked/Program Files");
    char name[NAME_COMPONENT_MAX] = "Program Files";
    EXPECT_EQ(mapdirent(FCVT_8_3, p("blocked").c_str(), name, 7), 0);
    EXPECT_STREQ(name, "PRO'VRIK") << "style 3 uses the name hash when no link can be made";
    EXPECT_EQ(ensure_mapname(p("blocked/Program Files").c_str()), -1);
}

TEST_P(Mapping, PlantedLinkTextsThatLeaveTheDirectoryCountAsNoLink)
{
    map_style = 3;
    mkdir(".mappedfiles");
    const struct {
        const char* link;
        const char* text;
    } planted[] = {{"SECRET~1", "../secret"}, {"ETC~1", "/etc/passwd"}, {"UP~1", ".."},
                   {"HERE~1", "."},           {"AB~1", "a/b"}};
    char out[NAME_COMPONENT_MAX], host[NAME_COMPONENT_MAX];
    for (const auto& pl : planted) {
        ASSERT_EQ(symlink(pl.text, p(std::string(".mappedfiles/") + pl.link).c_str()), 0);
        EXPECT_EQ(mapit95(root.c_str(), pl.text, out, 0), 0) << pl.text;
        std::string lower = pl.link;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(find_unixname(FCVT_8_3 | FCVT_NO_DUPS, root.c_str(), lower.c_str(), 1, NAME_COMPONENT_MAX, host),
                  FMAP_NOT_FOUND) << pl.link;
        EXPECT_STREQ(host, "");
    }
}

TEST_P(Mapping, ClaimGivesUpOnAnErrorOtherThanExists)
{
    char out[NAME_COMPONENT_MAX];
    EXPECT_EQ(create_mapname((root + "/missing/.mappedfiles/").c_str(), "Some long name", out), -1);
    EXPECT_EQ(mapname_errno, ENOENT);
}

TEST_P(Mapping, TwoProcessesClaimNamesOfTheSameStartEachItsOwn)
{
    map_style = 3;
    touch("seed");
    constexpr int per_child = 40;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0)
                _exit(3);
            int bad = 0;
            for (int i = 0; i < per_child; ++i) {
                const std::string name = "Shared Report " + std::to_string(k) + "-" + std::to_string(i) + ".doc";
                char out[NAME_COMPONENT_MAX];
                if (!mapit95(root.c_str(), name.c_str(), out, 1))
                    ++bad;
            }
            _exit(bad ? 1 : 0);
        }
    }
    close(go[0]);
    close(go[1]);  // both start at once
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<std::string, int> texts;
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p(".mappedfiles"))) {
        const std::string text = read_link(e.path().string());
        ++texts[text];
        names.insert(e.path().filename().string());
    }
    // Each long name has a link, none has two unless both processes made one
    // for it, and no two long names share a short name.
    EXPECT_EQ(texts.size(), std::size_t(2 * per_child));
    EXPECT_EQ(names.size(), std::size_t(2 * per_child));
    for (const auto& [text, count] : texts)
        EXPECT_EQ(count, 1) << text;
    for (const std::string& n : names)
        EXPECT_EQ(n.rfind("SHARE", 0), 0u) << n;
}

TEST_P(Mapping, MultiByteClientCodePageKeepsWholeCharacters)
{
    ctb_table* dbcs = ctb_get_table("pc932", KELVO_CTB_DIR);
    if (!dbcs)
        GTEST_SKIP() << "no double-byte code page table in " << KELVO_CTB_DIR;
    if (!utf8()) {
        ctb_release_table(dbcs);
        GTEST_SKIP() << "Japanese names need the UTF-8 host code set";
    }
    ctb_release_table(dos_table);
    dos_table = dbcs;
    dxs_nls_reset_for_tests();
    set_cvt_source(1);
    map_style = 3;
    mapname_errno = 0;
    // Five characters of two bytes each in the DOS code page: the base is
    // not legal (more than 8 bytes), and a style-3 name keeps three of them.
    const std::string name = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87\xe6\x9b\xb8.txt";  // 日本語文書
    char out[NAME_COMPONENT_MAX];
    EXPECT_EQ(illegal_dosname(name.c_str(), out), 1);
    EXPECT_EQ(illegal_dosname("\xe6\x97\xa5\xe6\x9c\xac.txt", out), 0) << "four bytes of base";
    const std::string mapdir = p(".mappedfiles/");
    ASSERT_EQ(::mkdir(mapdir.c_str(), 0755), 0);
    ASSERT_EQ(create_mapname(mapdir.c_str(), name.c_str(), out), 0);
    EXPECT_EQ(std::string(out), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e~1.TXT");
    EXPECT_EQ(read_link(mapdir + out), name);
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, Mapping, NAMES_PARAMS);
