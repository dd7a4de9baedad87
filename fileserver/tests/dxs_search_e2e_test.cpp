// Searches, the current directory, EXIT and the name-space changes (delete,
// rename, mkdir, rmdir) through the probe and the test server in its own
// process, on a tmpfs and on the build tree's file system.
#include "dxs_probe_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using dxsprobe::probe_reply;

namespace {

class SearchE2e : public ::testing::TestWithParam<const char*> {
protected:
    fs::path dir, root;
    dxsprobe::salted_keys keys;

    void SetUp() override
    {
        const std::string base = std::string(GetParam()) == "tmpfs" ? "/dev/shm" : KELVO_BUILD_FS_DIR;
        std::string tmpl = base + "/search_e2e_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data())) << base;
        dir = tmpl;
        root = dir / "root";
        fs::create_directories(root);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void touch(const std::string& rel, const std::string& content = "") const { std::ofstream(root / rel) << content; }

    std::vector<probe_reply> run(const std::string& script, const std::string& options = "",
                                 const std::string& codeset = "8859")
    {
        std::ofstream(dir / "script") << script;
        const std::string out = dxsprobe::run_probe((dir / "script").string(), "--root " + root.string() +
                                                    " --salt " + keys.salt() + " --codeset " + codeset + " " + options);
        output = out;
        return dxsprobe::parse_output(out);
    }
    std::string output;

    // A classic search and as many FIND_NEXT requests as there may be entries.
    static std::string classic(const std::string& path, int attr, int nexts, int pid = 1)
    {
        std::string s = "req=15 pid=" + std::to_string(pid) + " attr=" + std::to_string(attr) + " text=\"" + path +
                        "\"\n";
        for (int i = 0; i < nexts; ++i)
            s += "req=16 fdsc=0 attr=" + std::to_string(attr) + "\n";
        return s;
    }
    // The names of the successful replies from index `from` on, up to the
    // first failure.
    static std::multiset<std::string> names(const std::vector<probe_reply>& r, std::size_t from, std::size_t count)
    {
        std::multiset<std::string> out;
        for (std::size_t i = from; i < from + count && i < r.size() && r[i].res == 0; ++i)
            out.insert(r[i].string);
        return out;
    }
};

TEST_P(SearchE2e, RootSubdirectoryDotFilesAndDirectories)
{
    touch("a.txt");
    touch(".hidden");
    fs::create_directory(root / "sub");
    touch("sub/c.txt");
    fs::create_symlink("a.txt", root / ".mappedfiles");
    const auto r = run(classic("\\\\*.*", 0x10, 3) + classic("\\\\*.*", 0x12, 4) + classic("\\\\*.*", 0, 2) +
                       classic("\\\\SUB\\\\*.*", 0x10, 3));
    ASSERT_EQ(r.size(), 4u + 5 + 3 + 4) << output;
    EXPECT_EQ(names(r, 0, 4), (std::multiset<std::string>{"A.TXT", "SUB"})) << output;
    EXPECT_EQ(r[2].res, 18);
    EXPECT_EQ(r[3].res, 18);
    EXPECT_EQ(names(r, 4, 5).size(), 3u) << "the dot file with hidden, never .mappedfiles: " << output;
    EXPECT_EQ(r[7].res, 18);
    EXPECT_EQ(names(r, 9, 3), (std::multiset<std::string>{"A.TXT"})) << "no directories without 0x10";
    EXPECT_EQ(names(r, 12, 4), (std::multiset<std::string>{".", "..", "C.TXT"})) << output;
    EXPECT_EQ(r[15].res, 18);
}

TEST_P(SearchE2e, SingleNamesNoMatchesAndTheLastEntry)
{
    touch("one.txt", "hello");
    fs::create_directory(root / "d");
    touch("d/only.txt");
    const auto r = run("req=15 text=\"\\\\ONE.TXT\"\n"
                       "req=16 fdsc=65535 offset=65535\n"
                       "req=62 text=\"\\\\*.XYZ\"\n"
                       "req=15 text=\"\\\\*.XYZ\"\n"
                       "req=15 text=\"\\\\D\\\\*.*\"\n"
                       "req=16 fdsc=0\n"
                       "req=16 fdsc=25000\n"
                       "req=15 text=\"\\\\NODIR\\\\*.*\"\n");
    ASSERT_EQ(r.size(), 8u) << output;
    EXPECT_EQ(r[0].res, 0);
    EXPECT_EQ(r[0].fdsc, 65535);
    EXPECT_EQ(r[0].string, "ONE.TXT");
    EXPECT_EQ(r[1].res, 18);
    EXPECT_EQ(r[1].offset, 65535u);
    EXPECT_EQ(r[2].res, 2) << "request 62 matching nothing";
    EXPECT_EQ(r[3].res, 18) << "request 15 matching nothing";
    EXPECT_EQ(r[4].res, 0);
    EXPECT_EQ(r[4].string, "ONLY.TXT");
    EXPECT_EQ(r[5].res, 18) << "the last entry went with FIND_FIRST: the context is gone";
    EXPECT_EQ(r[6].res, 18);
    EXPECT_EQ(r[7].res, 3);
}

TEST_P(SearchE2e, FastFindLimits)
{
    for (int i = 0; i < 20; ++i)
        touch("f" + std::to_string(i) + ".dat");
    std::string script = "req=63 text=\"FAST_FIND=1.0,WIN4=1.0\"\nreq=62 text=\"\\\\*.DAT\"\n";
    const auto r = run(script);
    ASSERT_EQ(r.size(), 2u) << output;
    EXPECT_EQ(r[1].res, 0);
    EXPECT_LE(r[1].t_cnt, 1024);
    // Eight entries of 17 + "Fnn.DAT" + zero, rounded to 4.
    int expected = 0;
    EXPECT_GT(r[1].t_cnt, 0);
    expected = r[1].t_cnt;
    EXPECT_EQ(expected % 4, 0);
    EXPECT_LE(expected, 8 * 28);
    EXPECT_GE(expected, 8 * 24) << "eight entries, not fewer: " << output;
}

TEST_P(SearchE2e, VolumeLabels)
{
    const auto configured = run("req=15 attr=8 text=\"\\\\*.*\"\nreq=15 attr=8 text=\"\\\\NAME\"\n",
                                "--label MYVOL");
    ASSERT_EQ(configured.size(), 2u) << output;
    EXPECT_EQ(configured[0].res, 0);
    EXPECT_EQ(configured[0].string, "MYVOL");
    EXPECT_EQ(configured[0].xmit, 41);
    EXPECT_NE(configured[1].res, 0) << "no wildcards: never the configured label";
    const auto letter = run("req=15 attr=8 text=\"\\\\*.*\"\n");
    ASSERT_EQ(letter.size(), 1u);
    EXPECT_EQ(letter[0].string, "C") << "a drive without a label: its letter";
    fs::create_directory(root / ".labeldosdrive");
    touch(".labeldosdrive/disk1");
    const auto dir_label = run("req=15 attr=8 text=\"\\\\*.*\"\nreq=15 attr=8 text=\"\\\\DISK1\"\n", "--label MYVOL");
    ASSERT_EQ(dir_label.size(), 2u) << output;
    EXPECT_EQ(dir_label[0].string, "DISK1");
    EXPECT_EQ(dir_label[1].string, "DISK1");
    EXPECT_EQ(dir_label[1].fdsc, 65535);
}

TEST_P(SearchE2e, CurrentDirectoryAndExit)
{
    fs::create_directory(root / "sub");
    touch("sub/x.txt", "12345");
    touch("sub/y.txt");
    const auto r = run("req=25\n"
                       "req=10 text=\"\\\\SUB\"\n"
                       "req=21 b_cnt=1 text=\"X.TXT\"\n"
                       "req=25\n"
                       "req=10 text=\"\\\\NODIR\"\n"
                       "req=15 pid=7 text=\"*.TXT\"\n"
                       "req=1 pid=7 mode=2\n"
                       "req=16 fdsc=0\n");
    ASSERT_EQ(r.size(), 8u) << output;
    EXPECT_EQ(r[0].res, 0);
    EXPECT_EQ(r[0].t_cnt, 1) << "GETWD at the root";
    EXPECT_EQ(r[1].string, "SUB");
    EXPECT_EQ(r[2].res, 0) << "a relative name in the new current directory: " << output;
    EXPECT_EQ(r[2].offset, 5u);
    EXPECT_EQ(r[3].string, "SUB");
    EXPECT_EQ(r[4].res, 3);
    EXPECT_EQ(r[5].res, 0);
    EXPECT_EQ(r[6].res, 0) << "EXIT";
    EXPECT_EQ(r[7].res, 18) << "EXIT freed the search";
}

TEST_P(SearchE2e, HostNamesInBothCodeSets)
{
    for (const char* codeset : {"UTF-8", "8859"}) {
        SCOPED_TRACE(codeset);
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::create_directories(root);
        touch(std::string(codeset) == std::string("UTF-8") ? "caf\xC3\xA9.txt" : "caf\xE9.txt");
        const auto r = run("req=15 text=\"\\\\*.TXT\"\nreq=15 mode=1 text=\"\\\\*.txt\"\n", "", codeset);
        ASSERT_EQ(r.size(), 2u) << output;
        EXPECT_EQ(r[0].res, 0);
        EXPECT_NE(r[0].hex.find(" 43 41 46 90 2e 54 58 54 00"), std::string::npos)
            << "CAFE acute in code page 437: " << output;
        EXPECT_EQ(r[1].res, 0);
        EXPECT_NE(r[1].hex.find(" 63 61 66 82 2e 74 78 74 00"), std::string::npos)
            << "the host name in the client's code page: " << output;
    }
}

TEST_P(SearchE2e, FsStatus)
{
    const auto r = run("req=19\n");
    ASSERT_EQ(r.size(), 1u) << output;
    EXPECT_EQ(r[0].res, 0);
    EXPECT_EQ(r[0].t_cnt, 10);
}

TEST_P(SearchE2e, DeleteRenameAndDirectoriesOnARealTree)
{
    touch("a.txt", "a");
    touch("b.txt", "b");
    touch("c.doc", "c");
    touch(".dot.txt", "d");
    touch("abcdef.txt", "x");
    touch("readme", "r");
    fs::create_directory(root / "olddir");
    fs::create_directory(root / "m");
    fs::create_directory(root / "m" / ".mappedfiles");
    fs::create_symlink("Long Name.txt", root / "m" / ".mappedfiles" / "LONGNA~1.TXT");
    fs::create_directory(root / "victim");
    touch("victim/precious", "p");
    fs::create_directory(root / "planted");
    fs::create_symlink(root / "victim", root / "planted" / ".mappedfiles");
    const auto r = run("req=3 pid=1 text=\"\\\\*.TXT\"\n"                          // 0
                       "req=14 pid=1 text=\"\\\\ABCDEF.DOC\\0\\\\??X*.DOC\"\n"     // 1: no such file
                       "req=14 pid=1 text=\"\\\\C.DOC\\0\\\\*.BAK\"\n"             // 2
                       "req=14 pid=1 text=\"\\\\README\\0\\\\*.TXT\"\n"            // 3
                       "req=61 pid=1 text=\"\\\\*.BAK\\0\\\\*.OLD\"\n"             // 4: wildcard RENAME_NEW
                       "req=14 pid=1 text=\"\\\\OLDDIR\\0\\\\NEWDIR\"\n"           // 5: a directory by 14
                       "req=61 pid=1 text=\"\\\\OLDDIR\\0\\\\NEWDIR\"\n"           // 6
                       "req=11 text=\"\\\\NEWDIR\"\n"                              // 7: exists
                       "req=12 text=\"\\\\M\"\n"                                   // 8: only .mappedfiles
                       "req=12 text=\"\\\\PLANTED\"\n"                             // 9
                       "req=12 text=\"\\\\NONE\"\n");                              // 10
    ASSERT_EQ(r.size(), 11u) << output;
    EXPECT_EQ(r[0].res, 0) << output;
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
    EXPECT_FALSE(fs::exists(root / "abcdef.txt"));
    EXPECT_TRUE(fs::exists(root / ".dot.txt"));
    EXPECT_EQ(r[1].res, 2);
    EXPECT_EQ(r[2].res, 0);
    EXPECT_TRUE(fs::exists(root / "c.bak"));
    EXPECT_EQ(r[3].res, 0);
    EXPECT_TRUE(fs::exists(root / "readme.txt"));
    EXPECT_EQ(r[4].res, 3);
    EXPECT_TRUE(fs::exists(root / "c.bak"));
    EXPECT_EQ(r[5].res, 2);
    EXPECT_EQ(r[6].res, 0);
    EXPECT_TRUE(fs::is_directory(root / "newdir"));
    EXPECT_EQ(r[7].res, 5);
    EXPECT_EQ(r[8].res, 0);
    EXPECT_FALSE(fs::exists(root / "m"));
    EXPECT_EQ(r[9].res, 5);
    EXPECT_TRUE(fs::exists(root / "victim" / "precious"));
    EXPECT_EQ(r[10].res, 3);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SearchE2e, ::testing::Values("tmpfs", "build"));

} // namespace
