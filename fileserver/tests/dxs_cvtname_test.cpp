// Whole names between guest and host, the tunnelling cache, the dump
// helpers, the shared helpers and DOS attributes.
#include "dxs_fixture.h"
#include "dxs_names_fixture.h"

#include "fileserver/dxs_dispatch.h"
#include "fileserver/dxs_mapname.h"

#include "kelvo/program.h"

#include <grp.h>

#include <sys/wait.h>

namespace {

class Translation : public NamesTest {
protected:
    log_capture capture;
    void start_log(std::uint32_t mask) { capture.start(mask); }
    std::string log_text() { return capture.text(); }
    // Stops the capture before the base fixture is taken down. This runs after every test, also
    // those that never called start_log, so stop() must accept a capture that was not started.
    void TearDown() override
    {
        capture.stop();
        NamesTest::TearDown();
    }
};

// Time moves only when a test assigns this variable. It outlives a test: the tunnelling test
// leaves it far in the future, so each parameterised run has to set it back to 1000 first.
std::int64_t test_now = 1000;
std::int64_t test_clock() { return test_now; }

} // namespace

TEST_P(Translation, DosPathsBecomeHostPaths)
{
    // With this flag set, mode 1 folds to lower case and puts the drive root in front
    // (SUB\FILE.TXT gives root/sub/file.txt), while 0x802 adds the root but keeps the case. Mode 0
    // only turns the separators round and adds no root.
    map_case_flag = 1;
    mkdir("sub");
    char out[NAME_PATH_MAX];
    ASSERT_EQ(cvt_fname_to_unix(1, "SUB\\FILE.TXT", out), 0);
    EXPECT_EQ(std::string(out), root + "/sub/file.txt");
    ASSERT_EQ(cvt_fname_to_unix(0x802, "SUB\\FILE.TXT", out), 0);
    EXPECT_EQ(std::string(out), root + "/SUB/FILE.TXT");
    ASSERT_EQ(cvt_fname_to_unix(0, "A\\B", out), 0);
    EXPECT_STREQ(out, "A/B");
    ASSERT_EQ(cvt_fname_to_unix(1, "\\CAF\x90.TXT", out), 0) << "code page 437 capital E acute";
    EXPECT_EQ(std::string(out), root + "/" + h("café.txt"));
    EXPECT_EQ(cvt_fname_to_unix(1, nullptr, out), -1);
    // Bad input: box drawing has no place in Latin-1; a path too long for
    // the buffer; either fails and leaves no half-converted path.
    if (!utf8()) {
        EXPECT_LT(cvt_fname_to_unix(1, "\\A\xC4.TXT", out), 0);
        EXPECT_STREQ(out, "");
    }
    // 1100 characters fail by themselves. The second path is 1 + 1000 + 3 = 1004 characters, so
    // there it is the added root that breaks the limit, which shows that the check covers the
    // joined result and not just the input.
    const std::string long_path(1100, 'A');
    EXPECT_LT(cvt_fname_to_unix(1, long_path.c_str(), out), 0);
    EXPECT_STREQ(out, "");
    const std::string deep = "\\" + std::string(1000, 'B') + "\\CC";
    EXPECT_LT(cvt_fname_to_unix(1, deep.c_str(), out), 0) << "the drive root makes it too long";
}

TEST_P(Translation, HostNamesBecomeDosNames)
{
    char out[NAME_PATH_MAX];
    // An empty host path is not an error: the result is 0 with an empty DOS name, unlike the
    // missing file further down, which gives -1.
    EXPECT_EQ(cvt_fname_to_dos(1, root.c_str(), "", out, 0), 0);
    EXPECT_STREQ(out, "");
    touch("Long Name.txt");
    ASSERT_EQ(cvt_fname_to_dos(1, root.c_str(), p("Long Name.txt").c_str(), out, 0), 0);
    EXPECT_STREQ(out, "\\LON'QWYB.TXT");
    ASSERT_EQ(cvt_fname_to_dos(2, root.c_str(), p("Long Name.txt").c_str(), out, 0), 0);
    EXPECT_STREQ(out, "\\Long Name.txt");
    ASSERT_EQ(cvt_fname_to_dos(0, root.c_str(), p("Some Dir/x y").c_str(), out, 0), 0);
    EXPECT_STREQ(out, "\\Some Dir\\x y") << "cvtMode 0: drive-relative, components unchanged";
    ASSERT_EQ(cvt_fname_to_dos(1, root.c_str(), "Program Files", out, 77), 0);
    EXPECT_STREQ(out, "PRO'VRIK");
    ASSERT_EQ(cvt_fname_to_dos(1, root.c_str(), h("café.txt").c_str(), out, 77), 0);
    EXPECT_STREQ(out, "CAF\x90.TXT");
    EXPECT_EQ(cvt_fname_to_dos(1, root.c_str(), p("missing long name").c_str(), out, 0), -1);
    // 0x98 is the code for this letter in code page 437, so one host character, two bytes long in
    // UTF-8, comes out as one byte.
    EXPECT_EQ(cvt_to_dos(h("ÿ").c_str(), out), 0);
    EXPECT_STREQ(out, "\x98");
    // These three bytes are a single character only when the host code set is UTF-8. In a
    // single-byte set they would be three separate characters, so the case makes sense for the
    // UTF-8 run alone. A failure has to leave an empty string, not a partial one.
    if (utf8()) {
        EXPECT_LT(cvt_to_dos("\xe6\x97\xa5", out), 0) << "no such character in code page 437";
        EXPECT_STREQ(out, "");
    }
}

TEST_P(Translation, TunnellingGivesBackTheOldNameForFifteenSeconds)
{
    set_tunnel_clock(test_clock);
    test_now = 1000;
    touch("A Long Report.doc", 0640);
    // Only root can give a file to other ids, so the owner and group are compared just in that
    // case. The mode is compared in every run.
    const bool root_user = geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown(p("A Long Report.doc").c_str(), 4321, 4322), 0);
    }
    // Recording has to happen while the file still exists, because owner, group and mode are
    // expected back after the unlink below. For the same reason the name recorded for "gone",
    // which was never created, must not be found later.
    set_tunneling_name(FCVT_8_3, "\\ALONGR~1.DOC", p("A Long Report.doc").c_str());
    set_tunneling_name(FCVT_LFN, "\\OTHER.DOC", p("A Long Report.doc").c_str());
    set_tunneling_name(FCVT_8_3, "\\GONE.DOC", p("gone").c_str());
    ASSERT_EQ(::unlink(p("A Long Report.doc").c_str()), 0);
    char host[NAME_PATH_MAX];
    std::uint32_t uid = 0, gid = 0, mode = 0;
    // The age is 1015 - 1000 = 15 seconds, the last one that still hits. At 1016 the age is 16 and
    // the same lookup misses.
    test_now = 1015;
    ASSERT_EQ(get_tunneling_name(FCVT_8_3, "\\ALONGR~1.DOC", host, &uid, &gid, &mode), 1);
    EXPECT_EQ(std::string(host), p("A Long Report.doc"));
    EXPECT_EQ(mode & 07777, 0640u);
    if (root_user) {
        EXPECT_EQ(uid, 4321u);
        EXPECT_EQ(gid, 4322u);
    }
    // Each of these four lookups misses for its own reason: letter case, the long-name kind asked
    // for an 8.3 entry, the 8.3 kind asked for a long-name entry, and a file that was absent when
    // its name was recorded.
    EXPECT_EQ(get_tunneling_name(FCVT_8_3, "\\alongr~1.doc", host, &uid, &gid, &mode), 0) << "exact bytes";
    EXPECT_EQ(get_tunneling_name(FCVT_LFN, "\\ALONGR~1.DOC", host, &uid, &gid, &mode), 0);
    EXPECT_EQ(get_tunneling_name(FCVT_8_3, "\\OTHER.DOC", host, &uid, &gid, &mode), 0);
    EXPECT_EQ(get_tunneling_name(FCVT_8_3, "\\GONE.DOC", host, &uid, &gid, &mode), 0);
    test_now = 1016;
    EXPECT_EQ(get_tunneling_name(FCVT_8_3, "\\ALONGR~1.DOC", host, &uid, &gid, &mode), 0);
    // Far-off clocks: the arithmetic is 64-bit.
    test_now = std::int64_t(1) << 40;
    touch("again");
    set_tunneling_name(FCVT_8_3, "\\AGAIN", p("again").c_str());
    test_now += 15;
    EXPECT_EQ(get_tunneling_name(FCVT_8_3, "\\AGAIN", host, &uid, &gid, &mode), 1);
    // The newer of two recordings wins.
    touch("newer");
    // The clock has not moved since the last hit, so the first recording of this key, 15 seconds
    // old, is still valid. Both entries match and only their order can decide.
    set_tunneling_name(FCVT_8_3, "\\AGAIN", p("newer").c_str());
    ASSERT_EQ(get_tunneling_name(FCVT_8_3, "\\AGAIN", host, &uid, &gid, &mode), 1);
    EXPECT_EQ(std::string(host), p("newer"));
}

TEST_P(Translation, DumpsUnderTheNameLogBit)
{
    start_log(DXS_LOG_NAMES);
    // In groups of four, 41 42 43 44 print as the single word 44434241. The fifth byte does not
    // fill a group: the place of a second word stays blank, but the text column still shows the
    // byte, as a dot because 0x9F is not printable.
    const unsigned char five[5] = {0x41, 0x42, 0x43, 0x44, 0x9F};
    hex_dump("five", 4, five, 5);
    // A null buffer with a count of 3 must not be read, and a count of zero must be accepted with
    // a valid buffer.
    hex_dump(nullptr, 1, nullptr, 3);
    hex_dump(nullptr, 2, five, 0);
    const ucs2 wide[] = {0x41, 0x263A, 0};
    // No length is passed: the dump runs up to the zero element and prints that too, hence 0041
    // 263a 0000.
    dump_ctb_string(wide);
    const std::string text = log_text();
    EXPECT_NE(text.find("five\n  44434241            "), std::string::npos) << text;
    EXPECT_NE(text.find("    ABCD.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(NULL)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  0041 263a 0000 "), std::string::npos) << text;
    char out[NAME_PATH_MAX];
    // The conversion dumps its own input while the names bit is on. The four bytes expected are X,
    // backslash, Y and the terminating zero. The log has to be fetched again, since text is a copy
    // taken before this call.
    cvt_fname_to_unix(0, "X\\Y", out);
    EXPECT_NE(log_text().find("58 5c 59 00"), std::string::npos) << "input dumped";
}

TEST_P(Translation, MapnameThroughTheDispatcher)
{
    touch("Long Name.txt");
    dxs_install_name_handlers();
    // A request straight to the handler: host name in, each output form.
    const struct {
        // The low bit says that the input is a host name; the 2 and 4 bits choose the output form,
        // and both together are refused. A null input stands for the full host path of the
        // long-named file, and an empty output on success stands for that same path, since the
        // root is known only at run time.
        std::uint16_t mode;
        const char* in;
        std::uint8_t res;
        std::string out;
    } cases[] = {
        {1 | 4, nullptr, SUCCESS, "\\LON'QWYB.TXT"},
        {1 | 2, nullptr, SUCCESS, "\\Long Name.txt"},
        {1 | 0, nullptr, SUCCESS, ""},
        {1 | 6, nullptr, DATA_INVALID, ""},
        {0 | 0, "\\LON'QWYB.TXT", SUCCESS, ""},
        {0 | 4, "\\NOFILE'X.TXT", FILE_NOT_FOUND, ""},
    };
    map_case_flag = 1;
    for (const auto& c : cases) {
        const std::string input = c.in ? std::string(c.in) : p("Long Name.txt");
        dxs_frame req{}, reply{};
        req.req = MAPNAME;
        req.mode = c.mode;
        // Filled with zeros so that a request which fails and writes nothing reads back as an
        // empty string.
        std::vector<std::uint8_t> text(NAME_PATH_MAX + 8, 0);
        dxs_context ctx{};
        dxs_call call{ctx, req, reply, {}, input.c_str(), "", text, {}, {}, 0, 0, 0};
        dxs_mapname(call);
        EXPECT_EQ(reply.res, c.res) << c.mode << " " << input;
        const std::string got(reinterpret_cast<const char*>(text.data()));
        const std::string want = c.res != SUCCESS ? "" : c.out.empty() ? p("Long Name.txt") : c.out;
        EXPECT_EQ(got, want) << c.mode;
        // The count includes the terminating zero: \LON'QWYB.TXT has 13 characters, so t_cnt is
        // 14. A failed request reports 0.
        EXPECT_EQ(reply.t_cnt, c.res == SUCCESS ? want.size() + 1 : 0u);
    }
}

TEST_P(Translation, HelpersOfTheFileServer)
{
    // A relative path is first joined to the base: a/../b//c/ under /x becomes /x/a/../b//c/, then
    // a and .. cancel, and the empty parts drop out, leaving /x/b/c. Going up from the root stays
    // at the root, and a final "." is kept although one in the middle is removed.
    const struct {
        const char* path;
        const char* base;
        const char* out;
    } cases[] = {{"a/../b//c/", "/x", "/x/b/c"}, {"/..", nullptr, "/"}, {"/a/./b", nullptr, "/a/b"},
                 {"/a/b/.", nullptr, "/a/b/."}, {"", "/", "/"},         {"../../..", "/q", "/"}};
    for (const auto& c : cases)
        EXPECT_STREQ(normalize_path(c.path, c.base), c.out) << c.path;
    EXPECT_STREQ(errno_text(2), "[2/No such file or directory]");
    EXPECT_STREQ(errno_text(-1), "[-1/(unknown)]");
    EXPECT_STREQ(errno_text(0), "[0/(no error)]");
    EXPECT_STREQ(errno_text(161), "[161/(unknown)]");
    const std::string host = short_hostname();
    EXPECT_FALSE(host.empty());
    EXPECT_LE(host.size(), 13u);
    EXPECT_EQ(host.find('.'), std::string::npos);
    EXPECT_EQ(max_streams(), int(sysconf(_SC_OPEN_MAX)));
}

TEST_P(Translation, AttributesJudgedByTheRealIdsOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under another uid and to give files owners";
    constexpr uid_t user = 54321, other = 54322;
    constexpr gid_t group = 54330, extra = 54331, foreign = 54332;
    // The expected values add up DOS bits: 0x10 directory, 0x20 archive, 0x02 hidden for a leading
    // dot, 0x01 read-only when the user cannot write. So .ro gives 0x20 + 0x02 + 0x01 = 0x23. The
    // directory with mode 0555 gets no read-only bit, and extra664 is writable only through the
    // supplementary group.
    const struct {
        const char* name;
        bool dir;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int expect;
    } cases[] = {
        {".cache", true, user, group, 0755, 0x12},     {"plain", true, user, group, 0555, 0x10},
        {".profile", false, user, group, 0644, 0x22},  {".ro", false, user, group, 0444, 0x23},
        {"grp664", false, other, group, 0664, 0x20},   {"grp644", false, other, group, 0644, 0x21},
        {"extra664", false, other, extra, 0664, 0x20}, {"other666", false, other, foreign, 0666, 0x20},
        {"other664", false, other, foreign, 0664, 0x21},
    };
    // The child runs as an ordinary user and needs search permission on the root directory, or
    // each stat would fail.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    for (const auto& c : cases) {
        if (c.dir)
            mkdir(c.name);
        else
            touch(c.name);
        ASSERT_EQ(::chown(p(c.name).c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(p(c.name).c_str(), c.mode), 0);
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The ids are changed in a child, so that the test process keeps its root rights for the tests
    // after this one.
    const pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        close(fds[0]);
        const gid_t groups[] = {extra};
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (setgroups(1, groups) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
            _exit(2);
        std::string result;
        for (const auto& c : cases) {
            struct stat st;
            if (stat(p(c.name).c_str(), &st) != 0)
                _exit(3);
            result += std::to_string(get_dos_attr(st, p(c.name).c_str())) + ",";
        }
        // The results travel through the pipe because test failures noted in the child would stay
        // in its own memory. The child leaves by _exit, so it does not run the exit handlers
        // inherited from the test program; the codes 2 to 4 tell which step failed.
        if (write(fds[1], result.data(), result.size()) < 0)
            _exit(4);
        _exit(0);
    }
    // The parent must close its copy of the write end, or the read loop would wait for an end of
    // file that never comes.
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string want;
    for (const auto& c : cases)
        want += std::to_string(c.expect) + ",";
    EXPECT_EQ(got, want);
}

TEST_P(Translation, StoredHiddenAndSystemBits)
{
    touch("f");
    struct stat st;
    ASSERT_EQ(stat(p("f").c_str(), &st), 0);
    EXPECT_EQ(get_dos_attr(st, "f"), 0x20);
    // The archive bit is not stored. With hidden and system saved, the result is just 0x06,
    // without the 0x20 that a plain file had before.
    EXPECT_EQ(save_spec_attr(st.st_dev, st.st_ino, 0x06 | 0x20), 1);
    EXPECT_EQ(get_dos_attr(st, "f"), 0x06);
    EXPECT_EQ(get_spec_attr(st.st_dev, st.st_ino), 0x06);
    // 0x01 holds neither hidden nor system, so saving it drops the entry instead of storing an
    // empty one, and the call still returns 1.
    EXPECT_EQ(save_spec_attr(st.st_dev, st.st_ino, 0x01), 1);
    EXPECT_EQ(get_dos_attr(st, "f"), 0x20) << "the entry is gone, archive is back";
    save_spec_attr(st.st_dev, st.st_ino, 0x02);
    remove_spec_attr(st.st_dev, st.st_ino);
    EXPECT_EQ(get_spec_attr(st.st_dev, st.st_ino), 0);
    EXPECT_EQ(get_dos_attr(st, nullptr), 0x20);
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, Translation, NAMES_PARAMS);
