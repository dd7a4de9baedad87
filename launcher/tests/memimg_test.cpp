// The memory image: layout rows, the real file and its shared mapping, the
// refusals before anything is written, map_file_fixed and the address-space
// limit.
#include "launcher/memimg.h"

#include "kelvo/settings.h"
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using launcher_test::in_child;
using launcher_test::scratch_dir;

// Checks the memory image from its computed layout to the mapped file. The layout rows are pure
// arithmetic and run in the test process; the tests that create an image run create_memimg() in a
// child, because it sets up process-wide state that guest_memory(), vm_mem_base and memimg_path()
// then expose. The image's name ends in the creating process's id, so paths to it are built inside
// that child. Refusals end the process with status 10 and are checked as death tests. The last
// tests cover mapping a file at a fixed address and raising the address-space limit.
struct layout_row {
    const char* name;
    // The winbuf_kb given here is not used: the test replaces it with what memimg_winbuf_kb()
    // returns for x_mode and display_buf.
    memimg_params params;
    bool x_mode;
    const char* display_buf;   // KELVO_DISPLAY_BUF_SIZE, nullptr unset
    memimg_layout want;        // descriptors and reserved left 0
};

// {fd, drv, size, rsv, emssize, emsoff, winsz, winoff, vidsz, vidoff, wbsz, wboff, fsz, foff, bsz, boff, total}
const layout_row layout_rows[] = {
    {"640K_noEMS_CGA_noX", {640, 0, 0x20000, 0}, false, nullptr,
     {0, 0, 0xA0000, 0, 0, 0xA0000, 0, 0xA0000, 0, 0xFFFFFFFF, 0, 0xA0000, 0x2000, 0xA0000, 0x1000, 0xA2000, 0xA3000}},
    {"16M_4MEMS_VGA_X_buf100", {16384, 4, 0x40000, 0}, true, "100",
     {0, 0, 0x1000000, 0, 0x400000, 0x1000000, 0x4000, 0x1400000, 0x20000, 0x1404000, 128, 0x1424000, 0x2000,
      0x1444000, 0x1000, 0x1446000, 0x1447000}},
    {"1M_X_below2048_no_winbuf", {1024, 0, 0x40000, 0}, true, "256",
     {0, 0, 0x100000, 0, 0, 0x100000, 0, 0x100000, 0x20000, 0x100000, 0, 0x120000, 0x2000, 0x120000, 0x1000,
      0x122000, 0x123000}},
    {"4M_X_default_buf", {4096, 1, 0x20000, 0}, true, nullptr,
     {0, 0, 0x400000, 0, 0x100000, 0x400000, 0x4000, 0x500000, 0, 0xFFFFFFFF, 128, 0x504000, 0x2000, 0x524000,
      0x1000, 0x526000, 0x527000}},
};

class LayoutRows : public ::testing::TestWithParam<layout_row> {};

// The blocks follow one another, each offset being the end of the block before. In the 16M row EMS
// starts at 0x1000000 and is 0x400000 long, the window follows at 0x1400000 and the extra video
// memory at 0x1404000. The 128 of the next block counts kilobytes, so 0x1424000 + 0x20000 gives
// 0x1444000. An absent video block has the offset 0xFFFFFFFF; other empty blocks keep the running
// offset.
TEST_P(LayoutRows, FieldsAndOffsets)
{
    const layout_row& row = GetParam();
    if (row.display_buf)
        setenv("KELVO_DISPLAY_BUF_SIZE", row.display_buf, 1);
    else
        unsetenv("KELVO_DISPLAY_BUF_SIZE");
    // Comes after the environment change, so that the size is taken from this row and not from an
    // earlier one.
    kelvo::settings_reset_for_tests();
    memimg_params p = row.params;
    p.winbuf_kb = memimg_winbuf_kb(p.dos_mem_kb, row.x_mode);
    memimg_layout got{};
    memimg_compute_layout(p, &got);
    // The row ran in the test process, so the variable would otherwise still be set for later
    // tests.
    unsetenv("KELVO_DISPLAY_BUF_SIZE");
    // The layout is compared as 17 words of 32 bits, so the struct must keep its field order and
    // have no padding among them. The first two are the descriptors, which the table leaves 0,
    // hence the start at 2.
    std::uint32_t g[17], w[17];
    std::memcpy(g, &got, sizeof g);
    std::memcpy(w, &row.want, sizeof w);
    for (int i = 2; i < 17; ++i)
        EXPECT_EQ(g[i], w[i]) << "field at offset " << i * 4 << std::hex << ": 0x" << g[i] << " want 0x" << w[i];
}

INSTANTIATE_TEST_SUITE_P(Rows, LayoutRows, ::testing::ValuesIn(layout_rows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemimgVideoSave, VgaHasTheExtraVideoMemory)
{
    // The 0x20000 that 'v' has beyond the others is the size of the extra video block in the
    // layout rows with 0x40000.
    EXPECT_EQ(memimg_video_save('v'), 0x40000u);
    for (char c : {'m', 'h', 'c', 't'})
        EXPECT_EQ(memimg_video_save(c), 0x20000u) << c;
}

// Unlike dir_listing(), this includes dot files. The path is put between single quotes for the
// shell and so must not contain one.
std::string listing(const std::string& dir)
{
    std::string out;
    std::string cmd = "ls -A '" + dir + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

// The image is a real file, shared between the launcher and its children,
// sized to the layout, private to its owner.
TEST(CreateMemimg, RealSharedFileKeptWhenUnlinkIsOff)
{
    scratch_dir d;
    std::string dir = d.dir("memfs", 0755);
    std::string got = in_child([&] {
        setenv("KELVO_MEMIMG_UNLINK", "off", 1);
        kelvo::settings_reset_for_tests();
        memimg_layout l{};
        create_memimg(&l, {1024, 1, 0x40000, 0}, dir.c_str());
        std::string r;
        std::string path = dir + "/dosmemimg." + std::to_string(getpid());
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return std::string("no file");
        // The mode is printed in decimal: 0600 appears as 384 in the expected string.
        r += "mode=" + std::to_string(st.st_mode & 0777) + " size=" + std::to_string(st.st_size);
        r += l.wphysmapsize == st.st_size ? " sized" : " wrong-size";
        const memimg_view& g = guest_memory();
        // The view covers only the 1 MB of DOS memory, not the EMS and other blocks behind it in
        // the file.
        r += g.size() == 0x100000 ? " view" : " bad-view";
        g.put<std::uint32_t>(0x4A2, 0x12345678);
        std::uint32_t from_file = 0;
        // Reading through the descriptor at the same offset shows that a guest address is also a
        // file offset and that the mapping is shared; a private one would leave the file
        // unchanged.
        pread(static_cast<int>(l.image_fd), &from_file, 4, 0x4A2);
        r += from_file == 0x12345678 ? " shared" : " not-shared";
        pid_t kid = fork();
        if (kid == 0) {
            guest_memory().put<std::uint8_t>(0x500, 0x5A);
            // _exit() keeps the forked copy from running the exit handlers and flushing the
            // buffers it inherited.
            _exit(0);
        }
        int stt;
        // Waiting first makes sure that the child's write has happened before the byte is read.
        waitpid(kid, &stt, 0);
        std::uint8_t b = 0;
        g.get<std::uint8_t>(0x500, &b);
        r += b == 0x5A ? " child-writes-seen" : " child-writes-lost";
        // The spare page is the file's own page.
        auto* base = reinterpret_cast<std::uint8_t*>(vm_mem_base);
        // With these parameters this is the last page of the file, at 0x226000, outside the guest
        // view, so it is reached through the base address.
        base[l.memimg_bogus_area_offset] = 0x77;
        std::uint8_t sp = 0;
        pread(static_cast<int>(l.image_fd), &sp, 1, l.memimg_bogus_area_offset);
        r += sp == 0x77 ? " spare" : " spare-lost";
        // An access may end exactly at the limit: one byte at 0xFFFFF is inside, two bytes cross
        // 0x100000, and a start at 0x100000 is already outside.
        r += g.contains(0xFFFFF, 1) && !g.contains(0xFFFFF, 2) && !g.contains(0x100000, 0x10) ? " bounded" : " unbounded";
        return r;
    });
    // The size is 1 MB of DOS memory, 1 MB of EMS, the 0x4000 window, 0x20000 of extra video
    // memory and the last two blocks of 0x2000 and 0x1000: 0x227000 in all.
    EXPECT_EQ(got, "mode=384 size=" + std::to_string(0x100000 + 0x100000 + 0x4000 + 0x20000 + 0x3000) +
                       " sized view shared child-writes-seen spare bounded");
    EXPECT_NE(listing(dir).find("dosmemimg."), std::string::npos) << "KELVO_MEMIMG_UNLINK=off keeps the file";
}

TEST(CreateMemimg, UnlinkedByDefault)
{
    scratch_dir d;
    std::string dir = d.dir("memfs", 0755);
    std::string got = in_child([&] {
        unsetenv("KELVO_MEMIMG_UNLINK");
        kelvo::settings_reset_for_tests();
        memimg_layout l{};
        create_memimg(&l, {640, 0, 0x20000, 0}, dir.c_str());
        struct stat st {};
        if (fstat(static_cast<int>(l.image_fd), &st) != 0)
            return std::string("no descriptor");
        // A link count of 0 with a working descriptor means that the name is gone while the file
        // lives on until its last user lets go.
        std::string r = st.st_nlink == 0 ? "unlinked" : "linked";
        r += *memimg_path() == '\0' ? " forgotten" : " remembered";
        // The cleanup works on a copy, so l still holds the descriptor number that is probed
        // afterwards.
        memimg_layout copy = l;
        cleanup_memimg(&copy);
        r += fcntl(static_cast<int>(l.image_fd), F_GETFD) == -1 ? " closed" : " open";
        return r;
    });
    EXPECT_EQ(got, "unlinked forgotten closed");
    EXPECT_EQ(listing(dir), "");
}

// A symbolic link planted at the image's name is removed, never followed.
TEST(CreateMemimg, PlantedSymlinkIsNotFollowed)
{
    scratch_dir d;
    std::string dir = d.dir("memfs", 0755);
    std::string victim = d.file("victim", "keep me");
    std::string got = in_child([&] {
        setenv("KELVO_MEMIMG_UNLINK", "off", 1);
        kelvo::settings_reset_for_tests();
        std::string path = dir + "/dosmemimg." + std::to_string(getpid());
        if (symlink(victim.c_str(), path.c_str()) != 0)
            return std::string("no symlink");
        memimg_layout l{};
        create_memimg(&l, {640, 0, 0x20000, 0}, dir.c_str());
        struct stat st {};
        // lstat() looks at the name itself; stat() would report a surviving link to the victim as
        // a regular file.
        lstat(path.c_str(), &st);
        return std::string(S_ISREG(st.st_mode) ? "regular" : "not-regular");
    });
    EXPECT_EQ(got, "regular");
    EXPECT_EQ(launcher_test::read_file(victim), "keep me");
}

TEST(CreateMemimgDeathTest, StaleImageThatCannotBeUnlinked)
{
    scratch_dir d;
    std::string dir = d.dir("memfs", 0755);
    // The statement runs in the death test's own process, so getpid() inside it gives the same
    // name that create_memimg() will use.
    EXPECT_EXIT(
        {
            // A directory of the image's name cannot be unlinked.
            mkdir((dir + "/dosmemimg." + std::to_string(getpid())).c_str(), 0700);
            memimg_layout l{};
            create_memimg(&l, {640, 0, 0x20000, 0}, dir.c_str());
        },
        ::testing::ExitedWithCode(10), "memory image .*dosmemimg.* cannot be created \\(unlink");
}

TEST(CreateMemimgDeathTest, MissingDirectory)
{
    EXPECT_EXIT(
        {
            memimg_layout l{};
            create_memimg(&l, {640, 0, 0x20000, 0}, "/nonexistent/memfs");
        },
        ::testing::ExitedWithCode(10), "/nonexistent/memfs cannot be examined \\(statvfs");
}

// A file system too small for the image is refused before anything is
// created in it.
TEST(CreateMemimgDeathTest, NotEnoughSpace)
{
    scratch_dir d;
    std::string dir = d.dir("small", 0755);
    // A trial run in a child finds out whether mounting is allowed. Its mount vanishes with its
    // namespace, so the death test below has to repeat the steps. Making "/" private first keeps
    // the mount from spreading to the namespace the tests run in.
    std::string can = in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no");
        return std::string(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0 ? "yes" : "no");
    });
    if (can != "yes")
        GTEST_SKIP() << "a private tmpfs cannot be mounted here";
    // 16 MB of DOS memory plus the last 0x3000 bytes come to 0x1003000, just over 16 MB, so the
    // next power of two, 32 MB or 33554432 bytes, is asked for.
    EXPECT_EXIT(
        {
            unshare(CLONE_NEWNS);
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k");
            memimg_layout l{};
            create_memimg(&l, {16384, 0, 0x20000, 0}, dir.c_str());
        },
        ::testing::ExitedWithCode(10), "Not enough space for the memory image in .*small: 33554432 bytes are needed");
    EXPECT_EQ(listing(dir), "") << "nothing was created";
}

// The back end's power of two counts: a 2.2 MB layout becomes a 4 MB file,
// which a 3 MB file system cannot hold.
TEST(CreateMemimgDeathTest, TheBackEndsPowerOfTwoCounts)
{
    scratch_dir d;
    std::string dir = d.dir("small", 0755);
    std::string can = in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no");
        return std::string(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3m") == 0 ? "yes" : "no");
    });
    if (can != "yes")
        GTEST_SKIP() << "a private tmpfs cannot be mounted here";
    // The layout is 0x227000 = 2256896 bytes and would fit into the 3145728 available; it is the
    // rounded 4194304 that does not.
    EXPECT_EXIT(
        {
            unshare(CLONE_NEWNS);
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3m");
            memimg_layout l{};
            create_memimg(&l, {1024, 1, 0x40000, 0}, dir.c_str());
        },
        ::testing::ExitedWithCode(10), "Not enough space for the memory image in .*small: 4194304 bytes are needed");
    EXPECT_EQ(listing(dir), "") << "nothing was created";
}

TEST(MmapFailDeathTest, MessageByErrno)
{
    // EAGAIN and ENOMEM have a wording of their own; EEXIST gets the general one with its number,
    // 17 on Linux.
    EXPECT_EXIT(mmap_fail(EAGAIN, "/x"), ::testing::ExitedWithCode(10), "Not enough system resources");
    EXPECT_EXIT(mmap_fail(ENOMEM, "/x"), ::testing::ExitedWithCode(10), "Not enough memory to map /x");
    EXPECT_EXIT(mmap_fail(EEXIST, "/x"), ::testing::ExitedWithCode(10), "/x cannot be mapped into memory \\(error 17");
}

// A free address range of `len` bytes.
std::uintptr_t free_range(std::size_t len)
{
    // The kernel picks the range and it is given back at once, so it is only free until the next
    // mapping; callers use it straight away.
    void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(p, len);
    return reinterpret_cast<std::uintptr_t>(p);
}

TEST(MapFileFixed, FileThenZeroTailAndNeverOverAMapping)
{
    scratch_dir d;
    std::string content(5000, 'k');
    std::string path = d.file("rom", content);
    std::string got = in_child([&] {
        std::string r;
        std::uintptr_t a = free_range(0x10000);
        r += std::to_string(map_file_fixed(path.c_str(), a, 0, 0x10000, 0));
        auto* p = reinterpret_cast<const unsigned char*>(a);
        // With 4096-byte pages the 5000 bytes fill one page and part of a second. The kernel
        // zeroes the rest of that page up to 8191, and from 8192 to 0xFFFF the zeros come from the
        // requested total of 0x10000.
        r += p[0] == 'k' && p[4999] == 'k' ? " file" : " no-file";
        r += p[5000] == 0 && p[8191] == 0 ? " page-rest-zero" : " page-rest";
        r += p[8192] == 0 && p[0xFFFF] == 0 ? " tail-zero" : " tail";
        // Total below the file's size: only the file.
        std::uintptr_t b = free_range(0x10000);
        r += " " + std::to_string(map_file_fixed(path.c_str(), b, 0, 100, 0));
        unsigned char vec = 0;
        // mincore() fails with ENOMEM on an unmapped page, so this shows that nothing follows the
        // file's two pages when the total is 100.
        r += mincore(reinterpret_cast<void*>(b + 8192), 4096, &vec) != 0 && errno == ENOMEM ? " no-tail" : " tail-mapped";
        // Over an existing mapping: refused, the mapping stays.
        r += " " + std::to_string(map_file_fixed(path.c_str(), a, 0, 0, 0));
        r += p[5000] == 0 ? " kept" : " replaced";
        // By now b is occupied too, yet the result is -2 and not -3: a missing file is reported
        // ahead of a range in use.
        r += " " + std::to_string(map_file_fixed("/nonexistent/rom", b, 0, 0, 0));
        return r;
    });
    EXPECT_EQ(got, "0 file page-rest-zero tail-zero 0 no-tail -3 kept -2");
}

TEST(RaiseVmLimit, NeverLowers)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit breaks the sanitizer's reservations";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "an address-space limit breaks the sanitizer's reservations";
#endif
#endif
    std::string got = in_child([] {
        std::string r;
        // The three steps start from no limit, from 8 GB and from 1 GB, and ask for 0x7FFFFFFF,
        // just under 2 GB. Only the last is below that and gets raised. The hard limit stays
        // unlimited throughout, so that the soft one can move up again without privilege.
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &rl);
        raise_vm_limit(0x7FFFFFFF);
        getrlimit(RLIMIT_AS, &rl);
        r += rl.rlim_cur == RLIM_INFINITY && rl.rlim_max == RLIM_INFINITY ? "unlimited-kept" : "lowered";
        rl = {0x200000000ull, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &rl);
        raise_vm_limit(0x7FFFFFFF);
        getrlimit(RLIMIT_AS, &rl);
        r += rl.rlim_cur == 0x200000000ull ? " larger-kept" : " lowered";
        rl = {0x40000000, RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &rl);
        raise_vm_limit(0x7FFFFFFF);
        getrlimit(RLIMIT_AS, &rl);
        r += rl.rlim_cur == 0x7FFFFFFF && rl.rlim_max == RLIM_INFINITY ? " raised" : " not-raised";
        return r;
    });
    EXPECT_EQ(got, "unlimited-kept larger-kept raised");
}

} // namespace
