// DELETE, RENAME, MKDIR and RMDIR through the dispatcher on real trees, the
// rename patterns, and CONSOLE_READ over a real pty.
#include "dxs_search_fixture.h"

#include "fileserver/dxs_console.h"
#include "fileserver/dxs_nameops.h"
#include "fileserver/dxs_vfile_seam.h"
#include "fileserver/fileserver.h"
#include "fileserver/rlock/tests/rl_fixture.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(RenamePattern, DosWildcardTargets)
{
    struct row {
        const char* name;
        const char* pattern;
        const char* out;
    } rows[] = {
        {"FOO.TXT", "*.BAK", "FOO.BAK"},     {"ABCDEF.TXT", "??X*.DOC", "ABXDEF.DOC"},
        {"README", "*.TXT", "README.TXT"},   {"A.B", "???.?", "A.B"},
        {"LONGNAME.C", "AB.*", "AB.C"},      {"A.TXT", "ABCD.*", "ABCD.TXT"},
        {"FILE.TXT", "*", "FILE"},           {"FILE.TXT", "*.*", "FILE.TXT"},
        {"X.ABC", "*.?Z", "X.AZ"},           {"NAME", "NEW", "NEW"},
    };
    for (const row& r : rows) {
        char out[NAME_COMPONENT_MAX];
        expand_rename_pattern(r.name, r.pattern, out);
        EXPECT_STREQ(out, r.out) << r.name << " " << r.pattern;
    }
    // Output longer than a component is cut, never written past the buffer.
    const std::string long_name(600, 'a');
    char out[NAME_COMPONENT_MAX];
    expand_rename_pattern(long_name.c_str(), "*", out);
    EXPECT_EQ(std::strlen(out), std::size_t(NAME_COMPONENT_MAX - 1));
}

class NameOps : public SearchTest {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        if (HasFatalFailure())
            return;
        dxs_install_nameops_handlers();
    }
    void TearDown() override
    {
        ::unsetenv("DXS_NO_MAP_DEL");
        ::unsetenv("DXS_ALLOW_DUP_DEL");
        dxs_set_vfile_ops(nullptr);
        std::error_code ec;
        if (!other.empty())
            std::filesystem::remove_all(other, ec);
        SearchTest::TearDown();
    }
    std::string other;  // a directory on the other file system

    const dxs_frame& del(const std::string& name, std::uint8_t attr = 0)
    {
        dxs_request rq(DXS_DELETE);
        rq.str(name);
        rq.h().attr = attr;
        rq.h().pid = 1;
        return send(rq);
    }
    const dxs_frame& ren(const std::string& from, const std::string& to, std::uint8_t req = RENAME)
    {
        dxs_request rq(req);
        const std::string two = from + '\0' + to + '\0';
        rq.text(two.data(), two.size());
        rq.h().pid = 1;
        return send(rq);
    }
    const dxs_frame& dir_req(std::uint8_t req, const std::string& name)
    {
        dxs_request rq(req);
        rq.str(name);
        return send(rq);
    }
    void write(const std::string& rel, const std::string& text) const { std::ofstream(p(rel)) << text; }
};

TEST_P(NameOps, WildcardDeleteKeepsOthersHiddenNamesAndMappedfiles)
{
    write("a.txt", "a");
    write("b.txt", "b");
    write("c.doc", "c");
    write(".h.txt", "h");
    mkdir(".mappedfiles");
    ASSERT_EQ(::symlink("a.txt", p(".mappedfiles/A~1.TXT").c_str()), 0);
    const dxs_frame& r = del("\\*.TXT");
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.xmitCode, XMIT_NEW);
    EXPECT_FALSE(exists(p("a.txt")));
    EXPECT_FALSE(exists(p("b.txt")));
    EXPECT_TRUE(exists(p("c.doc")));
    EXPECT_TRUE(exists(p(".h.txt"))) << "a dot name without the hidden attribute";
    EXPECT_TRUE(exists(p(".mappedfiles")));
    // Nothing left to match: file not found, and the rest stays.
    EXPECT_EQ(del("\\*.TXT").res, FILE_NOT_FOUND);
    EXPECT_TRUE(exists(p("c.doc")));
    EXPECT_TRUE(exists(p(".mappedfiles")));
    // A missing directory: path not found.
    EXPECT_EQ(del("\\NODIR\\*.TXT").res, PATH_NOT_FOUND);
}

TEST_P(NameOps, DeleteRefusalsLeaveTheFile)
{
    write("keep.txt", "k");
    EXPECT_EQ(del("\\KEEP.TXT", 8).res, ACCESS_DENIED) << "a volume label";
    EXPECT_EQ(del("\\NONE.TXT").res, FILE_NOT_FOUND);
    mkdir("sub");
    EXPECT_EQ(del("\\SUB").res, FILE_NOT_FOUND) << "a directory is not a file to delete";
    EXPECT_TRUE(exists(p("sub")));
    EXPECT_TRUE(exists(p("keep.txt")));
    EXPECT_EQ(del("\\KEEP.TXT").res, SUCCESS);
    EXPECT_FALSE(exists(p("keep.txt")));
}

TEST_P(NameOps, ProtectedMappedNamesAreNotDeleted)
{
    write("Long Name.txt", "x");
    char dos[NAME_PATH_MAX];
    std::strcpy(dos, "Long Name.txt");
    ASSERT_EQ(mapfilename(1, root.c_str(), dos), 0);
    std::uint32_t value;
    ASSERT_NE(parse_unique(dos, &value), 0) << dos;
    ::setenv("DXS_NO_MAP_DEL", "1", 1);
    EXPECT_EQ(del(std::string("\\") + dos).res, ACCESS_DENIED);
    EXPECT_TRUE(exists(p("Long Name.txt")));
    ::unsetenv("DXS_NO_MAP_DEL");
    EXPECT_EQ(del(std::string("\\") + dos).res, SUCCESS);
    EXPECT_FALSE(exists(p("Long Name.txt")));
}

TEST_P(NameOps, RenameWithPatterns)
{
    write("foo.txt", "foo");
    EXPECT_EQ(ren("\\FOO.TXT", "\\*.BAK").res, SUCCESS);
    EXPECT_EQ(slurp(p("foo.bak")), "foo");
    EXPECT_FALSE(exists(p("foo.txt")));
    write("x1.txt", "1");
    write("x2.txt", "2");
    write("y.doc", "y");
    EXPECT_EQ(ren("\\X?.TXT", "\\*.OLD").res, SUCCESS);
    EXPECT_EQ(slurp(p("x1.old")), "1");
    EXPECT_EQ(slurp(p("x2.old")), "2");
    EXPECT_TRUE(exists(p("y.doc")));
}

TEST_P(NameOps, RefusedRenamesChangeNothing)
{
    write("a1.txt", "1");
    write("a2.txt", "2");
    write("b.txt", "b");
    EXPECT_EQ(ren("\\A?.TXT", "\\*.BAK", RENAME_NEW).res, PATH_NOT_FOUND) << "a wildcard RENAME_NEW";
    EXPECT_EQ(ren("\\A?.TXT", "\\SAME.TXT").res, ACCESS_DENIED) << "two sources, one target";
    EXPECT_TRUE(exists(p("a1.txt")));
    EXPECT_TRUE(exists(p("a2.txt")));
    EXPECT_FALSE(exists(p("same.txt")));
    EXPECT_EQ(ren("\\A1.TXT", "\\B.TXT").res, ACCESS_DENIED) << "an existing target";
    EXPECT_EQ(slurp(p("a1.txt")), "1");
    EXPECT_EQ(slurp(p("b.txt")), "b");
    EXPECT_EQ(ren("\\NONE.TXT", "\\N.TXT").res, FILE_NOT_FOUND);
    EXPECT_EQ(ren("\\A1.TXT", "\\NODIR\\N.TXT").res, PATH_NOT_FOUND);
    EXPECT_TRUE(exists(p("a1.txt")));
}

TEST_P(NameOps, DirectoriesAreRenamedOnlyByRenameNew)
{
    mkdir("olddir");
    EXPECT_EQ(ren("\\OLDDIR", "\\NEWDIR").res, FILE_NOT_FOUND);
    EXPECT_TRUE(exists(p("olddir")));
    EXPECT_EQ(ren("\\OLDDIR", "\\NEWDIR", RENAME_NEW).res, SUCCESS);
    EXPECT_FALSE(exists(p("olddir")));
    struct stat st;
    ASSERT_EQ(::stat(p("newdir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_P(NameOps, RenameAcrossFileSystemsMovesAndKeepsAttributes)
{
    if (::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no /dev/shm to move across";
    std::string tmpl = std::string(std::string(GetParam().fs) == "tmpfs" ? KELVO_NAMES_BUILD_DIR : "/dev/shm") +
                       "/other_XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    other = tmpl;
    struct stat a, b;
    ASSERT_EQ(::stat(root.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    if (a.st_dev == b.st_dev)
        GTEST_SKIP() << "the build tree and /dev/shm are one file system";
    ASSERT_EQ(::symlink(other.c_str(), p("far").c_str()), 0);
    write("hs.txt", "hidden and system");
    ASSERT_EQ(::stat(p("hs.txt").c_str(), &a), 0);
    ASSERT_NE(save_spec_attr(a.st_dev, a.st_ino, 0x06), 0);
    EXPECT_EQ(ren("\\HS.TXT", "\\FAR\\HS.TXT").res, SUCCESS);
    EXPECT_FALSE(exists(p("hs.txt")));
    EXPECT_EQ(slurp(other + "/hs.txt"), "hidden and system");
    ASSERT_EQ(::stat((other + "/hs.txt").c_str(), &b), 0);
    EXPECT_EQ(get_spec_attr(b.st_dev, b.st_ino), 0x06);
    // A target that appeared on the other side is not replaced.
    write("again.txt", "mine");
    std::ofstream(other + "/again.txt") << "theirs";
    EXPECT_EQ(rename_or_move("mv", p("again.txt").c_str(), (other + "/again.txt").c_str()), 3);
    EXPECT_EQ(slurp(other + "/again.txt"), "theirs");
    EXPECT_EQ(slurp(p("again.txt")), "mine");
}

TEST_P(NameOps, RenameNeverReplacesATargetThatAppeared)
{
    write("src.txt", "src");
    write("dst.txt", "dst");
    EXPECT_EQ(rename_or_move("mv", p("src.txt").c_str(), p("dst.txt").c_str()), 3);
    EXPECT_EQ(slurp(p("dst.txt")), "dst");
    EXPECT_EQ(slurp(p("src.txt")), "src");
}

TEST_P(NameOps, Style3LinksFollowDeletesAndRenames)
{
    set_map_style_95();
    mkdir(".mappedfiles");
    write("Long Name.txt", "one");
    write("Other Long.txt", "two");
    char first[NAME_COMPONENT_MAX], second[NAME_COMPONENT_MAX];
    ASSERT_NE(mapit95(root.c_str(), "Long Name.txt", first, 1), 0);
    ASSERT_NE(mapit95(root.c_str(), "Other Long.txt", second, 1), 0);
    ASSERT_TRUE(exists(p(std::string(".mappedfiles/") + first)));
    EXPECT_EQ(del(std::string("\\") + first).res, SUCCESS);
    EXPECT_FALSE(exists(p("Long Name.txt")));
    EXPECT_FALSE(exists(p(std::string(".mappedfiles/") + first))) << "the link went with the file";
    EXPECT_EQ(ren(std::string("\\") + second, "\\SHORT.TXT").res, SUCCESS);
    EXPECT_EQ(slurp(p("short.txt")), "two");
    EXPECT_FALSE(exists(p(std::string(".mappedfiles/") + second))) << "no link names the old file";
}

TEST_P(NameOps, MkdirAndRmdir)
{
    EXPECT_EQ(dir_req(MKDIR, "\\NEW").res, SUCCESS);
    EXPECT_EQ(reply().xmitCode, XMIT_NEW);
    EXPECT_TRUE(exists(p("new")));
    EXPECT_FALSE(exists(p("new/.mappedfiles"))) << "only mapping style 3 has them";
    EXPECT_EQ(dir_req(MKDIR, "\\NEW").res, ACCESS_DENIED);
    EXPECT_EQ(dir_req(RMDIR, "\\NEW").res, SUCCESS);
    EXPECT_FALSE(exists(p("new")));
    EXPECT_EQ(dir_req(RMDIR, "\\NEW").res, PATH_NOT_FOUND);
    EXPECT_EQ(dir_req(RMDIR, "\\").res, ACCESS_DENIED);

    set_map_style_95();
    EXPECT_EQ(dir_req(MKDIR, "\\M3").res, SUCCESS);
    EXPECT_TRUE(exists(p("m3/.mappedfiles")));
    ASSERT_EQ(::symlink("Long Name.txt", p("m3/.mappedfiles/LONGNA~1.TXT").c_str()), 0);
    EXPECT_EQ(dir_req(RMDIR, "\\M3").res, SUCCESS) << "only .mappedfiles and its links";
    EXPECT_FALSE(exists(p("m3")));

    EXPECT_EQ(dir_req(MKDIR, "\\FULL").res, SUCCESS);
    write("full/one.txt", "1");
    EXPECT_EQ(dir_req(RMDIR, "\\FULL").res, ACCESS_DENIED);
    EXPECT_TRUE(exists(p("full/one.txt")));
    EXPECT_TRUE(exists(p("full/.mappedfiles")));
}

TEST_P(NameOps, RmdirNeverFollowsAPlantedMappedfilesLink)
{
    mkdir("victim");
    write("victim/precious", "data");
    // .mappedfiles itself a link to another directory.
    mkdir("d1");
    ASSERT_EQ(::symlink(p("victim").c_str(), p("d1/.mappedfiles").c_str()), 0);
    EXPECT_EQ(dir_req(RMDIR, "\\D1").res, ACCESS_DENIED);
    EXPECT_EQ(slurp(p("victim/precious")), "data");
    // A link to a directory inside .mappedfiles goes, its target stays.
    mkdir("d2");
    mkdir("d2/.mappedfiles");
    ASSERT_EQ(::symlink(p("victim").c_str(), p("d2/.mappedfiles/X").c_str()), 0);
    EXPECT_EQ(dir_req(RMDIR, "\\D2").res, SUCCESS);
    EXPECT_FALSE(exists(p("d2")));
    EXPECT_EQ(slurp(p("victim/precious")), "data");
    // Anything but links in .mappedfiles: not empty, and it stays.
    mkdir("d3");
    mkdir("d3/.mappedfiles");
    write("d3/.mappedfiles/plain", "p");
    EXPECT_EQ(dir_req(RMDIR, "\\D3").res, ACCESS_DENIED);
    EXPECT_TRUE(exists(p("d3/.mappedfiles/plain")));
}

INSTANTIATE_TEST_SUITE_P(HostCodeSets, NameOps, NAMES_PARAMS);

// ---- the deny-all check against another process's open ---------------------------
class DeleteSharing : public rltest::RlockTest {
protected:
    void SetUp() override
    {
        RlockTest::SetUp();
        ASSERT_EQ(rlockAttach(), 0);
        vfCacheSize = 16;
        maxUDesc = 0;
        ASSERT_EQ(vf_init(), 0);
        dxs_use_descriptor_cache();
    }
    void TearDown() override
    {
        dxs_set_vfile_ops(nullptr);
        close_all();
        RlockTest::TearDown();
    }
};

TEST_F(DeleteSharing, AFileHeldDenyWriteElsewhereIsNotRemoved)
{
    const std::string f = make_file("held.txt", 8);
    rltest::event_pipe ready, done;
    const pid_t child = rltest::spawn([&] {
        rltest::fresh_library(low);
        if (rlockAttach() != 0)
            return 1;
        rltest::test_open o(f, 0, 2, std::uint32_t(getpid()), 1);  // read, deny write
        if (!o.ok())
            return 2;
        ready.signal();
        done.wait();
        o.close_it();
        return 0;
    });
    ASSERT_EQ(ready.wait_from(child), 'x');
    dxs_frame reply{};
    EXPECT_EQ(delete_common(f.c_str(), 1, DXS_DELETE, reply, nullptr), 0);
    EXPECT_EQ(reply.res, SHARE_VIOLATION);
    EXPECT_TRUE(exists(f));
    done.signal();
    EXPECT_EQ(rltest::wait_status(child), 0);
    reply = dxs_frame{};
    EXPECT_EQ(delete_common(f.c_str(), 1, DXS_DELETE, reply, nullptr), 1);
    EXPECT_FALSE(exists(f));
}

// ---- CONSOLE_READ ---------------------------------------------------------------------
class ConsoleRead : public ::testing::Test {
protected:
    dxs_buffer_services svc{0x20000};
    dxs_context ctx{};
    int master = -1, slave = -1;
    static int tty_fd;
    static unsigned position;

    static int swap_in(int vdesc, unsigned) { return vdesc == 5 ? tty_fd : -2; }
    static bool written(int) { return false; }
    static int no_lock(int, int, int, long, long) { return -1; }
    static void no_close(int) {}
    static unsigned* where(int vdesc) { return vdesc == 5 ? &position : nullptr; }
    static constexpr dxs_vfile_ops ops{swap_in, written, no_lock, no_close, nullptr, where};

    void SetUp() override
    {
        dxs_reset_for_tests();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        tty_fd = slave;
        position = 0;
        dxs_context_init(ctx, &svc);
        ASSERT_EQ(set_packet_text_size(ctx, 1024), 1024u);
        update_packet_buffers(ctx);
        dxs_install_console_handlers();
        dxs_set_vfile_ops(&ops);
    }
    void TearDown() override
    {
        dxs_set_vfile_ops(nullptr);
        dxs_set_handler(DXS_H_CONSOLE_READ, nullptr);
        dxs_context_release(ctx);
        ::close(master);
        ::close(slave);
        dxs_reset_for_tests();
    }
    void type(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size())); }
    const dxs_frame& read(int function, std::uint16_t size = 0, std::uint16_t fdsc = 5, std::uint8_t flush = 0)
    {
        dxs_request rq(CONSOLE_READ);
        rq.h().fdsc = fdsc;
        rq.h().mode = std::uint16_t(function);
        rq.h().b_cnt = size;
        rq.h().attr = flush;
        dxs_dispatch(rq.bytes, ctx);
        return reply();
    }
    const dxs_frame& reply() const { return *reinterpret_cast<const dxs_frame*>(svc.last_reply.data()); }
    std::string text() const
    {
        return std::string(reinterpret_cast<const char*>(svc.last_reply.data() + DXS_TEXT_OFFSET), reply().t_cnt);
    }
    bool blocking() const { return !(::fcntl(slave, F_GETFL) & O_NONBLOCK); }
};
int ConsoleRead::tty_fd = -1;
unsigned ConsoleRead::position = 0;

TEST_F(ConsoleRead, LineInputStoresWhatFitsAndConsumesTheLine)
{
    type("abcdefg\n");
    const dxs_frame& r = read(10, 5);
    EXPECT_EQ(r.res, SUCCESS);
    EXPECT_EQ(r.b_cnt, 4);
    EXPECT_EQ(r.t_cnt, 5);
    EXPECT_EQ(text(), "abcd\r");
    EXPECT_EQ(r.attr, 1) << "a terminal";
    EXPECT_EQ(r.offset, 8u);
    // The rest of the line went with it: nothing waits now.
    EXPECT_EQ(read(6).b_cnt, 0);

    // A size larger than the reply: at most its text less one is stored.
    type(std::string(2000, 'z') + "\n");
    const dxs_frame& big = read(10, 65535);
    EXPECT_EQ(big.res, SUCCESS);
    EXPECT_EQ(big.b_cnt, 1023);
    EXPECT_EQ(big.t_cnt, 1024);
    EXPECT_EQ(read(6).b_cnt, 0);
}

TEST_F(ConsoleRead, CharacterFunctionsAndTheirBlockingRules)
{
    EXPECT_EQ(read(6).res, SUCCESS);
    EXPECT_EQ(reply().b_cnt, 0) << "no input";
    EXPECT_TRUE(blocking());
    EXPECT_EQ(read(11).b_cnt, 255);
    EXPECT_TRUE(blocking());
    type("q\n");
    EXPECT_EQ(read(11).b_cnt, 255);
    const dxs_frame& one = read(1);
    EXPECT_EQ(one.b_cnt, 1);
    EXPECT_EQ(text(), "q");
    EXPECT_EQ(one.attr, 1);
    EXPECT_EQ(read(6).b_cnt, 1);
    EXPECT_EQ(text(), "\n");
    EXPECT_EQ(reply().offset, 2u);
    // A flush drops pending input before the read.
    type("gone\n");
    EXPECT_EQ(read(6, 0, 5, 1).b_cnt, 0);
    EXPECT_TRUE(blocking());
    EXPECT_EQ(read(6, 0, 9).res, FILDES_INVALID);
    EXPECT_EQ(read(3).res, SUCCESS) << "other functions read nothing";
    EXPECT_EQ(reply().b_cnt, 0);
}

} // namespace
