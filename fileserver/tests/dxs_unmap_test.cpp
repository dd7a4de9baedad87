// DOS names to host names: the Part's unmapping cases on real trees, the
// name cache in and out of step, the drive's floor and automount keys.
#include "dxs_names_fixture.h"

#include "host/nis.h"

#include <fstream>

namespace {

// Turns DOS paths into host paths over real directory trees and checks which host name each
// component finds. The tests choose the mapping through global settings (style, case flag, suffix
// length, bridge flags), create files, and then unmap a path or look up a single component.
// Results pass through the name cache, so a test that changes the tree or the current directory
// behind the cache's back has to invalidate it first. The later tests replace the directory
// listing with automount keys, read from map files or a test source for NIS.
class Unmapping : public NamesTest {
protected:
    // Unmaps `dos` (host code set, slashes) as the translation does.
    std::string unmap(const std::string& dos, std::uint32_t cvt = FCVT_8_3, int* ok = nullptr)
    {
        char buf[NAME_PATH_MAX];
        std::snprintf(buf, sizeof buf, "%s", dos.c_str());
        // The path is rewritten in place, which is why it was first copied into a buffer of full
        // path size.
        const int r = unmapfilename_full(cvt, drive.cwd.c_str(), buf);
        // A caller that passes ok judges the result itself; for the others a failure fails the
        // test. A failed unmapping returns an empty string.
        if (ok)
            *ok = r;
        else
            EXPECT_EQ(r, 1) << dos;
        return r ? std::string(buf) : std::string();
    }
    // An empty relative name gives the root without a trailing slash, which is how the translation
    // writes it.
    std::string below(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
};

} // namespace

TEST_P(Unmapping, CaseFlagSetAndNoWin4LeavesPlainNamesAlone)
{
    map_case_flag = 1;
    touch("ReadMe.txt");
    // With the case flag set, a plain name is taken as written although ReadMe.txt exists. A name
    // with a suffix after the quote was made by the mapping, so it is still looked up, in either
    // case.
    EXPECT_EQ(unmap("/readme.txt"), below("readme.txt"));
    EXPECT_EQ(unmap("/rea'd2xv.txt"), below("ReadMe.txt"));
    EXPECT_EQ(unmap("/REA'D2XV.TXT"), below("ReadMe.txt"));
    int ok = 0;
    unmap("/rea'zzzz.txt", FCVT_8_3 | FCVT_NEED_FOUND, &ok);
    EXPECT_EQ(ok, 0) << "a missing component fails under 0x4";
    EXPECT_EQ(unmap("/rea'zzzz.txt"), below("rea'zzzz.txt")) << "and is kept as written without it";
}

TEST_P(Unmapping, CaseFlagClearFindsOtherCasesAndReportsDuplicates)
{
    map_case_flag = 0;
    touch("README.TXT");
    EXPECT_EQ(unmap("/readme.txt"), below("README.TXT"));
    touch("ReadMe.TXT");
    invalidate_namecache();  // the cache would answer from the first walk
    int ok = 1;
    unmap("/readme.txt", FCVT_8_3 | FCVT_NO_DUPS, &ok);
    EXPECT_EQ(ok, 0) << "duplicate under 0x8";
    invalidate_namecache();
    // Without the flag against duplicates either file may be found, because the order of entries
    // in a directory is not fixed.
    const std::string first = unmap("/readme.txt");
    EXPECT_TRUE(first == below("README.TXT") || first == below("ReadMe.TXT")) << first;
    char out[NAME_COMPONENT_MAX];
    EXPECT_EQ(find_unixname(FCVT_8_3 | FCVT_NO_DUPS, root.c_str(), "readme.txt", 0, NAME_COMPONENT_MAX, out),
              FMAP_DUPLICATE);
    // The output is emptied on a duplicate, so a caller cannot pick up a half-chosen name.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(find_unixname(FCVT_8_3, root.c_str(), "nothing.txt", 0, NAME_COMPONENT_MAX, out), FMAP_NOT_FOUND);
}

TEST_P(Unmapping, FirstCharacterFilter)
{
    map_case_flag = 0;
    touch("Xylo.txt");
    touch(".profile");
    touch("+plus.txt");
    char out[NAME_COMPONENT_MAX];
    // Entries are first sorted out by their first character. A question mark does not get past
    // that filter but an asterisk does. A leading underscore has to let other characters through,
    // since the short name of .profile begins with one. The has_unique field says whether the
    // component carries a suffix.
    const struct {
        const char* component;
        int has_unique;
        int result;
        const char* host;
    } cases[] = {
        {"xylo.txt", 0, FMAP_FOUND, "Xylo.txt"},
        {"?ylo.txt", 0, FMAP_NOT_FOUND, ""},  // the first characters differ
        {"*ylo.txt", 0, FMAP_FOUND, "Xylo.txt"},
        {"_pr'nlas", 1, FMAP_FOUND, ".profile"},  // short names that begin with "_"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_unixname(FCVT_8_3 | FCVT_NO_DUPS, root.c_str(), c.component, c.has_unique,
                                NAME_COMPONENT_MAX, out), c.result) << c.component;
        EXPECT_STREQ(out, c.host) << c.component;
    }
    char plus[NAME_COMPONENT_MAX] = "+plus.txt";
    // The short name is computed instead of written out, then lowered and looked up, so the test
    // holds for whatever the mapping makes of the plus sign.
    mapdirent(FCVT_8_3, root.c_str(), plus, 1);
    std::string lower = plus;
    for (char& ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(find_unixname(FCVT_8_3, root.c_str(), lower.c_str(), 1, NAME_COMPONENT_MAX, out), FMAP_FOUND) << lower;
    EXPECT_STREQ(out, "+plus.txt");
}

TEST_P(Unmapping, RelativePathsWalkTheCurrentDirectory)
{
    map_case_flag = 0;
    mkdir("Projects");
    mkdir("Projects/Old Stuff");
    touch("Projects/Old Stuff/Notes.TXT");
    drive.cwd = below("Projects");
    // The suffix j5wf does not belong to the directory's short name, so nothing matches and both
    // components stay as written.
    EXPECT_EQ(unmap("old'j5wf/notes.txt"), below("Projects/old'j5wf/notes.txt"))
        << "a suffix that is no name of the directory stays";
    char name[NAME_COMPONENT_MAX] = "Old Stuff";
    mapdirent(FCVT_8_3, below("Projects").c_str(), name, 1);
    std::string shortname = name;
    for (char& c : shortname)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(unmap(shortname + "/notes.txt"), below("Projects/Old Stuff/Notes.TXT"));
    // The current directory's own components are looked up as well.
    drive.cwd = below("projects");
    invalidate_namecache();
    EXPECT_EQ(unmap(shortname + "/notes.txt"), below("Projects/Old Stuff/Notes.TXT"));
}

TEST_P(Unmapping, DotDotNeverLeavesTheDrive)
{
    map_case_flag = 1;
    mkdir("sub");
    // A step up at the root stays at the root. In the last case two steps undo a and b, the third
    // has nowhere to go, and c lands directly below the root.
    const struct {
        const char* cwd;
        const char* dos;
        const char* host;
    } cases[] = {{"", "/../../etc/passwd", "etc/passwd"}, {"", "/..", ""},
                 {"sub", "../../../x", "x"},              {"sub", "../sub/./y", "sub/y"},
                 {"sub", "..", ""},                        {"", "/a/b/../../../c", "c"}};
    for (const auto& c : cases) {
        drive.cwd = below(c.cwd);
        // The current directory changes with each case, so names kept from the previous one must
        // not answer.
        invalidate_namecache();
        EXPECT_EQ(unmap(c.dos), below(c.host)) << c.cwd << " + " << c.dos;
    }
}

TEST_P(Unmapping, StyleThreeLinksAndLongNameUnderscores)
{
    map_style = 3;
    touch("My Document.html");
    char name[NAME_COMPONENT_MAX] = "My Document.html";
    mapdirent(FCVT_8_3, root.c_str(), name, 1);
    ASSERT_STREQ(name, "MYDOCU~1.HTM");
    EXPECT_EQ(unmap("/mydocu~1.htm"), below("My Document.html"));

    map_style = 2;
    map_case_flag = 0;
    touch("my:file.txt");
    bridge_ver_flags = WIN4;
    invalidate_namecache();
    // A colon is not allowed in a DOS name and appears there as an underscore, so the lookup must
    // match the underscore against it.
    EXPECT_EQ(unmap("/my_file.txt", FCVT_LFN), below("my:file.txt"));
    bridge_ver_flags = 0;
}

TEST_P(Unmapping, ASuffixWorthZeroIsStillFound)
{
    // A name whose suffix reads as the value 0 (only "A" digits).
    map_style = 2;
    map_case_flag = 1;
    // Length 2 is the quote and one digit, which leaves 36 possible suffixes. The loop tries names
    // until one hashes to digit zero, written A. A lookup that took the value 0 to mean no suffix
    // would miss this file.
    set_unique_len(2);
    std::string host;
    for (int i = 0; host.empty(); ++i) {
        const std::string n = "Zero Value " + std::to_string(i) + ".txt";
        if (name_hash(n.c_str()) % 36 == 0)
            host = n;
    }
    touch(host);
    char name[NAME_COMPONENT_MAX];
    std::snprintf(name, sizeof name, "%s", host.c_str());
    mapdirent(FCVT_8_3, root.c_str(), name, 1);
    ASSERT_NE(std::string(name).find("'A.TXT"), std::string::npos) << name;
    std::string dos = name;
    for (char& c : dos)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(unmap("/" + dos), below(host));
}

TEST_P(Unmapping, TheCacheStaysInStepUntilTheDriveChanges)
{
    map_case_flag = 0;
    mkdir("Data");
    touch("Data/One.TXT");
    touch("Data/Two.TXT");
    EXPECT_EQ(unmap("/data/one.txt"), below("Data/One.TXT"));
    // Another program renames the directory: the cached value still leads to
    // the old name while in step.
    ASSERT_EQ(::rename(p("Data").c_str(), p("Info").c_str()), 0);
    // The missing directory cannot be searched, so two.txt keeps the case it was asked for, while
    // Data has the spelling stored by the first lookup.
    EXPECT_EQ(unmap("/data/two.txt"), below("Data/two.txt"))
        << "the directory from the cache, the file looked up in a directory that is gone";
    invalidate_namecache();
    EXPECT_EQ(unmap("/info/two.txt"), below("Info/Two.TXT"));
    // Out of step at the first component: looked up afresh.
    ASSERT_EQ(::rename(p("Info").c_str(), p("Data").c_str()), 0);
    // The latest path began with info, so data differs at the first component and nothing cached
    // is used.
    EXPECT_EQ(unmap("/data/two.txt"), below("Data/Two.TXT"));
    disable_namecache();
    EXPECT_FALSE(namecache_enabled());
    // No invalidation follows this rename: with the cache off, the next lookup has to read the
    // directories themselves.
    ASSERT_EQ(::rename(p("Data").c_str(), p("Info").c_str()), 0);
    EXPECT_EQ(unmap("/info/one.txt"), below("Info/One.TXT"));
}

TEST_P(Unmapping, AutomountKeysAreTheOnlyCandidates)
{
    mkdir("net");
    mkdir("net/b");
    mkdir("maps");
    // The master map mixes a comment, a blank line, an entry with options, a direct map and an
    // include. The included file names the map for the nis directory.
    std::ofstream(p("maps/auto_master")) << "# master\n\n" << below("net") << " " << below("maps/auto.net")
                                           << " -rw,soft\n/- /etc/auto.direct\n+" << below("maps/master.more") << "\n";
    std::ofstream(p("maps/master.more")) << below("nis") << " auto.nis\n";
    // The backslash continues the line, so Long is a key and the word continued is not. With the
    // key from the included file this makes four.
    std::ofstream(p("maps/auto.net")) << "a  host:/a\nb host:/b\n  # comment\nLong\\\n  continued host:/c\n"
                                      << "+" << below("maps/auto.more") << "\n";
    std::ofstream(p("maps/auto.more")) << "c host:/c\n";
    mkdir("nisdir");
    std::ofstream(p("nisdir/auto.nis")) << "alpha server:/alpha\nBeta server:/beta\n";
    ::setenv("DXS_AUTOMOUNT_MAP", p("maps/auto_master").c_str(), 1);
    host::nis_set_test_source(p("nisdir").c_str());
    mkdir("nis");

    automount_keylist list;
    ASSERT_EQ(automount_list(below("net").c_str(), &list, 1), 4);
    // A marked key counts as already seen and is left out of the listing that follows.
    automount_mark("b", &list);
    char key[NAME_COMPONENT_MAX];
    std::string rest;
    while (automount_next(key, sizeof key, &list) > 0)
        rest += std::string(key) + ";";
    // Capitals sort before small letters, so Long comes first.
    EXPECT_EQ(rest, "Long;a;c;") << "keys not seen, in key order";
    free_automount_list(&list);
    EXPECT_EQ(automount_list(below("maps").c_str(), &list, 1), 0) << "no master entry";
    // The map name auto.nis has no path, so it is read from the NIS test source.
    EXPECT_EQ(automount_list(below("nis").c_str(), &list, 0), 2);
    std::string order;
    while (automount_next(key, sizeof key, &list) > 0)
        order += std::string(key) + ";";
    EXPECT_EQ(order, "Beta;alpha;") << "unsorted: the reverse of the order read";
    free_automount_list(&list);

    // Names are looked up among the keys only: a directory entry that is not
    // a key is not a candidate.
    map_case_flag = 0;
    mkdir("nis/gamma");
    char out[NAME_COMPONENT_MAX];
    EXPECT_EQ(find_unixname(FCVT_8_3 | FCVT_NO_DUPS, below("nis").c_str(), "beta", 0, NAME_COMPONENT_MAX, out),
              FMAP_FOUND);
    EXPECT_STREQ(out, "Beta");
    // The directory gamma really exists, but the map has no such key.
    EXPECT_EQ(find_unixname(FCVT_8_3 | FCVT_NO_DUPS, below("nis").c_str(), "GAMMA", 0, NAME_COMPONENT_MAX, out),
              FMAP_NOT_FOUND);
    // No directory Long was created below net; the spelling comes from the key alone.
    EXPECT_EQ(unmap("/net/long"), below("net/Long"));
    // The source and the variable are process-wide and would otherwise reach the tests that
    // follow.
    host::nis_set_test_source(nullptr);
    ::unsetenv("DXS_AUTOMOUNT_MAP");
}

TEST_P(Unmapping, WithoutAnNisDomainOnlyMapFilesCount)
{
    const char* domain = nullptr;
    // With a domain present, real NIS maps could answer and change the counts below.
    if (host::nis_default_domain(&domain) == 0)
        GTEST_SKIP() << "this host has the NIS domain " << domain;
    mkdir("maps");
    std::ofstream(p("maps/master")) << below("nis") << " auto.nis\n" << below("file") << " " << below("maps/auto.file")
                                     << "\n";
    // The include has no path and so names an NIS map. It is passed over, and reading goes on to
    // k2 after it.
    std::ofstream(p("maps/auto.file")) << "k1 x:/k1\n+auto.more\nk2 x:/k2\n";
    ::setenv("DXS_AUTOMOUNT_MAP", (p("maps/master") + ",auto.master").c_str(), 1);
    automount_keylist list;
    EXPECT_EQ(automount_list(below("nis").c_str(), &list, 1), 0);
    free_automount_list(&list);
    EXPECT_EQ(automount_list(below("file").c_str(), &list, 1), 2) << "the NIS include adds nothing";
    free_automount_list(&list);
    ::unsetenv("DXS_AUTOMOUNT_MAP");
}

TEST_P(Unmapping, WithoutTheSettingNoDirectoryHasKeys)
{
    ::unsetenv("DXS_AUTOMOUNT_MAP");
    automount_keylist list;
    // Even a customary automount directory has no keys while the variable is unset.
    EXPECT_EQ(automount_list("/net", &list, 1), 0);
    EXPECT_EQ(automount_list(root.c_str(), &list, 0), 0);
    free_automount_list(&list);
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, Unmapping, NAMES_PARAMS);
