// Searches, the current directory, EXIT and the name-space changes (delete,
// rename, mkdir, rmdir) through the probe and the test server in its own
// process, on a tmpfs and on the build tree's file system.
#include "dxs_found_entries.h"
#include "dxs_probe_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using dxsprobe::probe_reply;

namespace {

// Each test gets a fresh temporary directory whose root subdirectory is the served drive; the
// script and the map files lie beside root, so no listing shows them. run() sends a script written
// beforehand and suits requests whose context numbers are known in advance. session() is for a
// test that needs the reply to one request to form the next, or a server with its own environment
// or user.
class SearchE2e : public ::testing::TestWithParam<const char*> {
protected:
    fs::path dir, root;
    dxsprobe::salted_keys keys;

    // mkdtemp writes the real name into tmpl and makes the directory with mode 0700: a test that
    // starts the server as another user has to open dir first.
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

    // Backslashes are escaped twice in the scripts, once for C++ and once for the script: four in
    // the source are one in the request. The raw output stays in output for failure messages until
    // the next run() replaces it.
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

    // A test server answered a request at a time.
    std::unique_ptr<dxsprobe::probe_session> session(std::vector<std::string> options = {},
                                                     const dxsprobe::session_options& o = {})
    {
        std::vector<std::string> a{"--root", root.string(), "--salt", keys.salt()};
        a.insert(a.end(), options.begin(), options.end());
        return std::make_unique<dxsprobe::probe_session>(a, o);
    }
    // A text word for a script line.
    static std::string text(const std::string& dos) { return "text=\"" + dxsprobe::esc(dos) + "\""; }
    static std::vector<std::string> strings(const probe_reply& r)
    {
        const auto b = r.bytes();
        return strings_of(b.data(), b.size());
    }
    static std::vector<found_entry> packed(const probe_reply& r)
    {
        const auto b = r.bytes();
        return packed_entries(b.data(), b.size());
    }

    // A classic search and as many FIND_NEXT requests as there may be entries.
    static std::string classic(const std::string& path, int attr, int nexts, int pid = 1)
    {
        std::string s = "req=15 pid=" + std::to_string(pid) + " attr=" + std::to_string(attr) + " text=\"" + path +
                        "\"\n";
        // The script cannot take the context number from a reply, so it assumes 0, which holds
        // while the search before it has ended. nexts therefore has to reach past the last entry
        // when another search follows in the same script.
        for (int i = 0; i < nexts; ++i)
            s += "req=16 fdsc=0 attr=" + std::to_string(attr) + "\n";
        return s;
    }
    // The names of the successful replies from index `from` on, up to the
    // first failure.
    static std::multiset<std::string> names(const std::vector<probe_reply>& r, std::size_t from, std::size_t count)
    {
        // A multiset shows an entry returned twice, and it leaves out the order, which the host
        // directory does not fix.
        std::multiset<std::string> out;
        for (std::size_t i = from; i < from + count && i < r.size() && r[i].res == 0; ++i)
            out.insert(r[i].string);
        return out;
    }
};

// Each search takes 1 + nexts replies, so the four start at 0, 4, 9 and 12. With 0x10 the
// directories are included, and 0x12 adds hidden entries. The . and .. entries appear in SUB but
// not at the root.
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

// A name without wildcards leaves no context: its reply carries 65535, and a FIND_NEXT with that
// number ends at once. The same empty result is 2 for request 62 and 18 for request 15, and a
// missing directory is 3. 25000 is one past the highest context number, 24999.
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
    // Twenty matches are more than one reply brings. F0.DAT takes 17 + 6 + 1 = 24 bytes and
    // F10.DAT 17 + 7 + 1 = 25, rounded up to 28, so eight entries come to between 192 and 224
    // bytes, far below the limit of 1,024.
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

// Attribute 8 asks for the volume label. A file name in .labeldosdrive comes before --label, which
// comes before the drive letter. The name from the directory can also be asked for exactly,
// whereas an exact name does not bring up the configured label.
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

// Two files in SUB keep the search open after its first entry; with one, the final FIND_NEXT would
// give 18 even without EXIT. The search also shows that the failed change to NODIR left SUB
// current, as the root has no .TXT file. EXIT carries the pid that the search was started with.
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
        // The previous round's file has to go, or its name, in the other encoding, could match the
        // pattern as well.
        fs::remove_all(root, ec);
        fs::create_directories(root);
        // The same name in two byte forms: C3 A9 is e acute in UTF-8 and E9 is the same letter in
        // 8859. Both must reach the client as 90 in the upper-case name and 82 in the lower-case
        // one.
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
    struct statvfs vfs{};
    ASSERT_EQ(statvfs(root.c_str(), &vfs), 0);
    // The reply has 2 bytes for the block size and 4 for each block count, so larger figures
    // cannot come back unchanged and the comparisons below would not hold.
    if (vfs.f_frsize > 65535 || vfs.f_blocks > 0xFFFFFFFFu)
        GTEST_SKIP() << "a file system whose figures are halved or capped";
    // total blocks, free blocks and the block size, as the file system has them
    struct figures {
        std::uint32_t total, free;
        std::uint16_t block;
    };
    auto figures_of = [](const probe_reply& reply) {
        const auto b = reply.bytes();
        figures f{};
        if (b.size() == 10) {
            std::memcpy(&f.total, b.data(), 4);
            std::memcpy(&f.free, b.data() + 4, 4);
            std::memcpy(&f.block, b.data() + 8, 2);
        }
        return f;
    };
    const figures mine = figures_of(r[0]);
    EXPECT_EQ(mine.block, vfs.f_frsize);
    EXPECT_EQ(mine.total, vfs.f_blocks);
    // 64 bits keep the product from being cut to 32. 1,000,000 blocks of 1,024 bytes are 250,000
    // units of 4,096, which mode reports as 65,535.
    const std::uint64_t units = std::uint64_t(vfs.f_blocks) * vfs.f_frsize / 4096;
    EXPECT_EQ(unsigned(r[0].mode), units > 0xFFFF ? 0xFFFFu : unsigned(units)) << "4,096-byte units";
    if (geteuid() != 0)
        return;
    // Blocks kept for the administrator count as free only for a server of
    // root's: a server of another user sees what it may use.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    dxsprobe::session_options other;
    // Starting the server under another uid takes root, and the chmod above lets that uid through
    // the 0700 directory from mkdtemp.
    other.uid = other.gid = 65534;
    auto s = session({}, other);
    ASSERT_TRUE(s->ok());
    const figures theirs = figures_of(s->ask("req=19"));
    ASSERT_EQ(statvfs(root.c_str(), &vfs), 0);
    const std::uint64_t reserved = vfs.f_bfree - vfs.f_bavail;
    // Other processes may change the free count between the two requests, so the figures are not
    // compared exactly. With 50,000 reserved blocks the root server has to show over 25,000 more;
    // a reserve of 10,000 or less could be lost in such changes.
    if (reserved > 10000) {
        EXPECT_GT(mine.free, theirs.free + reserved / 2) << s->output();
    } else {
        EXPECT_LE(theirs.free, mine.free + 10000);
    }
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
    // This .mappedfiles holds just a link for a long name, and a directory with nothing else
    // counts as empty: request 12 removes M together with it.
    fs::create_symlink("Long Name.txt", root / "m" / ".mappedfiles" / "LONGNA~1.TXT");
    fs::create_directory(root / "victim");
    touch("victim/precious", "p");
    fs::create_directory(root / "planted");
    // This .mappedfiles is itself a link to a directory with a real file. The removal of PLANTED
    // has to fail with 5, and precious must survive, which shows that the link was not followed to
    // clear its target.
    fs::create_symlink(root / "victim", root / "planted" / ".mappedfiles");
    // The requests build on one another. The delete comes before README becomes readme.txt, which
    // the pattern would otherwise take as well. Request 2 creates the c.bak that request 4 must
    // leave alone, and request 6 creates the NEWDIR that makes request 7 fail. The hidden .dot.txt
    // survives the delete.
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

TEST_P(SearchE2e, TenThousandEntriesOnceEachWhileInterleaved)
{
    fs::create_directory(root / "big");
    fs::create_directory(root / "small");
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i)
        touch("big/f" + std::to_string(i) + ".dat");
    for (int i = 0; i < 30; ++i)
        touch("small/s" + std::to_string(i) + ".dat");
    auto s = session();
    ASSERT_TRUE(s->ok());

    // Classic, with a step of a second search in another directory after
    // every entry: each switch seeks the other's stream.
    std::set<std::string> seen, small_seen;
    int entries = 0, small_entries = 0;
    const probe_reply big = s->ask("req=15 " + text("\\BIG\\*.DAT"));
    ASSERT_EQ(big.res, 0) << s->output();
    // entries counts replies and seen counts different names. Both must be 10,000: a repeated name
    // would make entries larger than seen, and a skipped one would leave seen short.
    seen.insert(big.string), ++entries;
    const probe_reply small = s->ask("req=15 " + text("\\SMALL\\*.DAT"));
    ASSERT_EQ(small.res, 0);
    ASSERT_NE(small.fdsc, big.fdsc);
    small_seen.insert(small.string), ++small_entries;
    bool small_done = false;
    // The bound of twice the count ends a search that never reports 18, and leaves room for
    // repeats to be counted.
    for (int guard = 0; guard < 2 * count; ++guard) {
        const probe_reply r = s->ask("req=16 fdsc=" + std::to_string(big.fdsc));
        if (r.res != 0) {
            EXPECT_EQ(r.res, 18);
            break;
        }
        seen.insert(r.string), ++entries;
        if (!small_done) {
            const probe_reply q = s->ask("req=16 fdsc=" + std::to_string(small.fdsc));
            if (q.res == 0)
                small_seen.insert(q.string), ++small_entries;
            else
                small_done = true;
        }
    }
    EXPECT_EQ(entries, count);
    EXPECT_EQ(seen.size(), std::size_t(count)) << "no entry twice, none left out";
    EXPECT_EQ(small_entries, 30);
    EXPECT_EQ(small_seen.size(), 30u);

    // FAST_FIND, interleaved the same way, going on from the positions of
    // the last entries received.
    ASSERT_EQ(s->ask("req=63 " + text("FAST_FIND=1.0")).res, 0);
    std::set<std::string> fast;
    entries = 0;
    const probe_reply f = s->ask("req=62 " + text("\\BIG\\*.DAT"));
    ASSERT_EQ(f.res, 0) << s->output();
    auto batch = packed(f);
    const probe_reply g = s->ask("req=62 " + text("\\SMALL\\*.DAT"));
    ASSERT_EQ(g.res, 0);
    // 0 marks the small search as finished in the loop below, so no further request goes out for
    // it once a reply fails or is empty.
    std::uint32_t small_pos = packed(g).back().position;
    int small_fast = int(packed(g).size());
    for (int guard = 0; guard < count && !batch.empty(); ++guard) {
        for (const auto& e : batch)
            fast.insert(e.names.at(0)), ++entries;
        const probe_reply r =
            s->ask("req=23 fdsc=" + std::to_string(f.fdsc) + " offset=" + std::to_string(batch.back().position));
        if (r.res != 0)
            break;
        batch = packed(r);
        if (small_pos) {
            const probe_reply q =
                s->ask("req=23 fdsc=" + std::to_string(g.fdsc) + " offset=" + std::to_string(small_pos));
            const auto more = q.res == 0 ? packed(q) : std::vector<found_entry>{};
            small_fast += int(more.size());
            small_pos = more.empty() ? 0 : more.back().position;
        }
    }
    EXPECT_EQ(entries, count);
    EXPECT_EQ(fast.size(), std::size_t(count));
    EXPECT_EQ(small_fast, 30);
}

TEST_P(SearchE2e, TheTableHoldsTwentyFiveThousandSearches)
{
    constexpr int table = 25000;
    // The server inherits a descriptor limit that holds every stream.
    rlimit nofile{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
    // The 200 descriptors over the table size are for what the server has open besides the
    // searches. The limit is raised before session(), because a child process inherits it at its
    // start. Raising the hard limit needs privilege, hence the skip.
    if (nofile.rlim_cur != RLIM_INFINITY && nofile.rlim_cur < rlim_t(table + 200)) {
        rlimit more = nofile;
        more.rlim_cur = table + 200;
        if (more.rlim_max != RLIM_INFINITY && more.rlim_max < more.rlim_cur)
            more.rlim_max = more.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &more) != 0)
            GTEST_SKIP() << "the server needs " << table + 200 << " descriptors; the limit is " << nofile.rlim_max
                         << " and cannot be raised here";
    }
    // Two matches keep a search in the table after FIND_FIRST; a single one would end it at once
    // and the table would never fill.
    touch("a.dat");
    touch("b.dat");
    auto s = session();
    ASSERT_TRUE(s->ok());
    std::set<int> ids;
    for (int i = 0; i < table; ++i) {
        const probe_reply r = s->ask("req=15 pid=3 " + text("\\*.DAT"));
        if (r.res != 0) {
            ADD_FAILURE() << "search " << i + 1 << ": " << r.res;
            break;
        }
        ids.insert(r.fdsc);
    }
    // 25,000 different numbers with 24,999 as the highest mean that 0 to 24,999 were handed out
    // once each.
    EXPECT_EQ(ids.size(), std::size_t(table));
    EXPECT_EQ(*ids.rbegin(), table - 1);
    EXPECT_EQ(s->ask("req=15 pid=3 " + text("\\*.DAT")).res, 3) << "the 25,001st search";
    // A search ended by its last entry makes room; EXIT frees the rest.
    EXPECT_EQ(s->ask("req=16 fdsc=17").res, 0);
    EXPECT_EQ(s->ask("req=16 fdsc=17").res, 18);
    // The ended search leaves one free place: this one takes it and the next is refused with 3
    // again.
    EXPECT_EQ(s->ask("req=15 pid=3 " + text("\\*.DAT")).res, 0);
    EXPECT_EQ(s->ask("req=15 pid=3 " + text("\\*.DAT")).res, 3);
    EXPECT_EQ(s->ask("req=1 pid=3").res, 0);
    EXPECT_EQ(s->ask("req=16 fdsc=24999").res, 18);
    EXPECT_EQ(s->ask("req=15 pid=3 " + text("\\*.DAT")).res, 0);
}

TEST_P(SearchE2e, HostListingsNameTheOwnerAndGroupOfASecondUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of a second uid need a root test run";
    touch("mine.txt");
    touch("theirs.txt");
    ASSERT_EQ(chown((root / "theirs.txt").c_str(), 65534, 65534), 0);
    // User 65534 need not have an entry in the password or group database; the expected text is
    // then the number itself.
    const std::string owner = getpwuid(65534) ? getpwuid(65534)->pw_name : "65534";
    const std::string group = getgrgid(65534) ? getgrgid(65534)->gr_name : "65534";
    for (const char* version : {"5.1.0", "5.0.0"}) {
        auto s = session();
        ASSERT_TRUE(s->ok());
        ASSERT_EQ(s->ask("req=63 " + text(std::string("DXS=") + version)).res, 0);
        std::map<std::string, std::vector<std::string>> by_name;
        probe_reply r = s->ask("req=15 mode=1 " + text("\\*.txt"));
        ASSERT_EQ(r.res, 0) << s->output();
        const int id = r.fdsc;
        // The strings come as host name, owner, DOS name and, from 5.1, group. They are kept by
        // name, since the order of the two files is not fixed, and the bound of four ends a
        // listing that would not stop.
        for (int i = 0; i < 4 && r.res == 0; ++i) {
            const auto names = strings(r);
            by_name[names.at(0)] = names;
            r = s->ask("req=16 fdsc=" + std::to_string(id));
        }
        ASSERT_EQ(by_name.size(), 2u) << s->output();
        const auto& theirs = by_name.at("theirs.txt");
        EXPECT_EQ(theirs.at(1), owner) << version;
        EXPECT_EQ(theirs.at(2), "THEIRS.TXT");
        EXPECT_EQ(by_name.at("mine.txt").at(1), "root");
        if (std::string(version) == "5.1.0") {
            ASSERT_EQ(theirs.size(), 4u) << s->output();
            EXPECT_EQ(theirs.at(3), group);
        } else {
            EXPECT_EQ(theirs.size(), 3u) << "no group names before 5.1";
        }
    }
}

TEST_P(SearchE2e, AutomountKeysComeAfterTheRealEntries)
{
    // Of the map's keys a, b and c, only b has a real directory. The listing is therefore ., ..
    // and B from the disk, then A and C from the map, with B not repeated: five in all.
    fs::create_directories(root / "net" / "b");
    std::ofstream(dir / "auto_master") << (root / "net").string() << " " << (dir / "auto.net").string() << "\n";
    std::ofstream(dir / "auto.net") << "a host:/a\nb host:/b\nc host:/c\n";
    dxsprobe::session_options o;
    o.env.push_back("DXS_AUTOMOUNT_MAP=" + (dir / "auto_master").string());
    auto s = session({}, o);
    ASSERT_TRUE(s->ok());
    std::vector<std::string> names;
    probe_reply r = s->ask("req=15 attr=16 " + text("\\NET\\*.*"));
    const int id = r.fdsc;
    for (int i = 0; i < 8 && r.res == 0; ++i) {
        names.push_back(r.string);
        r = s->ask("req=16 attr=16 fdsc=" + std::to_string(id));
    }
    ASSERT_EQ(names.size(), 5u) << s->output();
    // The order inside each part is free, so the first three and the last two are compared as
    // multisets. The size check above keeps the iterators within the vector.
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.begin() + 3),
              (std::multiset<std::string>{".", "..", "B"}));
    EXPECT_EQ(std::multiset<std::string>(names.begin() + 3, names.end()), (std::multiset<std::string>{"A", "C"}))
        << "the keys without a directory of their own come last";
    ASSERT_EQ(s->ask("req=63 " + text("FAST_FIND=1.0")).res, 0);
    const auto fast = packed(s->ask("req=62 attr=16 " + text("\\NET\\*.*")));
    ASSERT_EQ(fast.size(), 5u) << s->output();
    // 0x41FF is the directory type 0x4000 with permissions 0777 (0x1FF).
    EXPECT_EQ(fast[3].mode, 0x41FF) << "a key's invented status";
    EXPECT_EQ(fast[4].mode, 0x41FF);
}

TEST_P(SearchE2e, FastFindPacksLongNamesWithinItsRoom)
{
    // Names of 200 characters: four entries fill 1,024 bytes before eight do.
    std::set<std::string> want;
    // Each name is 190 + 1 + 1 + 9 = 201 characters, so an entry takes at least 17 + 201 + 1 = 219
    // bytes before its short name. Five would need 1,095, more than 1,024, so a reply holds at
    // most four and ten entries need at least three replies.
    for (int i = 0; i < 10; ++i) {
        std::string name = std::string(190, char('a' + i)) + "_" + std::to_string(i) + ".longname";
        touch(name);
        want.insert(name);
    }
    auto s = session({"--style", "3"});
    ASSERT_TRUE(s->ok());
    ASSERT_EQ(s->ask("req=63 " + text("FAST_FIND=1.0,WIN4=1.0")).res, 0);
    // Long names asked for (bit 28 of the flag word): both names in each entry.
    std::set<std::string> got;
    std::size_t replies = 0;
    probe_reply r = s->ask("req=62 f_size=0x10000000 " + text("\\*.*"));
    ASSERT_EQ(r.res, 0) << s->output();
    const int id = r.fdsc;
    for (int guard = 0; guard < 20 && r.res == 0; ++guard) {
        const auto batch = packed(r);
        if (batch.empty())
            break;
        ++replies;
        EXPECT_LE(r.t_cnt, 1024);
        EXPECT_LT(batch.size(), 8u) << "the room, not the count, ends these replies";
        for (const auto& e : batch) {
            ASSERT_GE(e.names.size(), 2u);
            EXPECT_TRUE(got.insert(e.names[1]).second) << "twice: " << e.names[1];
        }
        // The position must be that of the last entry received, not of the one that was left out
        // for lack of room, which would otherwise be skipped.
        r = s->ask("req=23 f_size=0x10000000 fdsc=" + std::to_string(id) +
                   " offset=" + std::to_string(batch.back().position));
    }
    EXPECT_EQ(got, want) << "the entry that did not fit comes first in the next reply";
    EXPECT_GE(replies, 3u);
}

TEST_P(SearchE2e, ChmodWithTheDirectorysSettingAndTheServersIdentity)
{
    fs::create_directory(root / "set");
    fs::create_directory(root / "eq");
    fs::create_directory(root / "none");
    std::ofstream(root / "set" / ".dxsset") << "# write bits\nchmod_w_bits 022\n";
    std::ofstream(root / "eq" / ".dxsset") << "chmod_w_bits=022\n";
    for (const char* f : {"set/f.txt", "eq/f.txt", "none/f.txt", "theirs.txt"}) {
        touch(f, "x");
        ASSERT_EQ(chmod((root / f).c_str(), 0444), 0);
    }
    auto mode_of = [&](const char* f) {
        struct stat st{};
        stat((root / f).c_str(), &st);
        return st.st_mode & 0777;
    };
    dxsprobe::session_options o;
    o.env.push_back("DXS_CHMOD_W_BITS=020");
    auto s = session({}, o);
    ASSERT_TRUE(s->ok());
    // Clearing read-only adds the owner's write bit, 0200, and the configured bits to 0444: with
    // 022 that is 0666, with 020 it is 0664, and with 0 it is 0644. The first two rows share a
    // file: the second starts from the 0666 the first left, so its 0444 is a real change.
    struct row {
        const char* file;
        int attr;
        unsigned mode;  // the host mode afterwards
    } rows[] = {
        {"set/f.txt", 0, 0666},   // 022 from .dxsset, octal
        {"set/f.txt", 1, 0444},   // read-only takes every write bit
        {"eq/f.txt", 0, 0644},    // "=" gives 0, and .dxsset wins over the setting
        {"none/f.txt", 0, 0664},  // DXS_CHMOD_W_BITS
    };
    for (const row& r : rows) {
        std::string dos = std::string("\\") + r.file;
        for (char& c : dos)
            c = c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(s->ask("req=13 mode=1 attr=" + std::to_string(r.attr) + " " + text(dos)).res, 0) << r.file;
        EXPECT_EQ(mode_of(r.file), r.mode) << r.file << " attr " << r.attr;
        const probe_reply get = s->ask("req=13 mode=0 " + text(dos));
        EXPECT_EQ(get.attr & 1, r.attr & 1) << r.file;
    }
    // Attributes 16 and 8, directory and volume label, cannot be set on a file: the request is
    // refused with 5.
    EXPECT_EQ(s->ask("req=13 mode=1 attr=16 " + text("\\NONE\\F.TXT")).res, 5);
    EXPECT_EQ(s->ask("req=13 mode=1 attr=8 " + text("\\NONE\\F.TXT")).res, 5);

    if (geteuid() != 0)
        return;
    // A server of another user may read the attributes of root's file but
    // not change them.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    dxsprobe::session_options other;
    other.uid = other.gid = 65534;
    auto t = session({}, other);
    ASSERT_TRUE(t->ok());
    const probe_reply get = t->ask("req=13 mode=0 " + text("\\THEIRS.TXT"));
    EXPECT_EQ(get.res, 0) << t->output();
    EXPECT_EQ(get.attr & 1, 1);
    EXPECT_EQ(t->ask("req=13 mode=1 attr=0 " + text("\\THEIRS.TXT")).res, 5) << t->output();
    EXPECT_EQ(mode_of("theirs.txt"), 0444u);
}

TEST_P(SearchE2e, SetStatusSetsPermissionBitsButNeverAddsSetIdBits)
{
    touch("p.exe", "x");
    touch("s.exe", "x");
    ASSERT_EQ(chmod((root / "p.exe").c_str(), 0644), 0);
    ASSERT_EQ(chmod((root / "s.exe").c_str(), 04755), 0);
    // The mask is 07777 rather than 0777, so the set-user-id, set-group-id and sticky bits are
    // part of the comparison.
    auto mode_of = [&](const char* f) {
        struct stat st{};
        stat((root / f).c_str(), &st);
        return st.st_mode & 07777;
    };
    auto s = session();
    ASSERT_TRUE(s->ok());
    // The rows run in order on the same files, each from the mode the last one for that file left.
    // A special bit lasts only if it is asked for and already set: 04755 on p.exe at 0755 gives
    // 0755, while 04750 on s.exe at 04755 keeps its 4. The last row drops that bit, so an s.exe
    // row that expects it must come earlier.
    struct row {
        const char* file;
        unsigned asked, after;
    } rows[] = {
        {"p.exe", 0600, 0600},
        {"p.exe", 0755, 0755},
        {"p.exe", 04755, 0755},   // set-user-id is not added
        {"p.exe", 02755, 0755},   // nor set-group-id
        {"p.exe", 01777, 0777},   // nor sticky
        {"s.exe", 04750, 04750},  // one the file has may stay
        {"s.exe", 0750, 0750},    // and may go
    };
    for (const row& r : rows) {
        std::string dos = std::string("\\") + r.file;
        for (char& c : dos)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        // The probe gets the mode in decimal: 04755 goes out as 2541, and the 420 below is 0644.
        EXPECT_EQ(s->ask("req=20 mode=" + std::to_string(r.asked) + " " + text(dos)).res, 0) << s->output();
        EXPECT_EQ(mode_of(r.file), r.after) << r.file << " " << std::oct << r.asked;
    }
    EXPECT_EQ(s->ask("req=20 mode=420 " + text("\\NOSUCH.EXE")).res, 5) << "the request's own result, missing or not";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SearchE2e, ::testing::Values("tmpfs", "build"));

} // namespace
