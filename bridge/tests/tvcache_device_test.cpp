// The file version cache on real devices, in a private mount namespace:
// tmpfs mounts and a loop-mounted ext2 are file systems of their own, the
// table holds 32 of them, and the settings choose the control byte.
#include "bridge/dxs_link.h"
#include "bridge/tvcache.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

// Runs `body` in a forked child in a mount namespace of its own; what it
// returned ("" when every check held), or why it could not run ("SKIP ...").
std::string in_private_mounts(const std::function<std::string()>& body)
{
    if (geteuid() != 0)
        return "SKIP mounts need root";
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    // Pending stdio output would otherwise be copied into the child and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string r;
        // A new namespace starts with the propagation settings of the old one; where the root is
        // shared, mounts made here would still reach the host unless the whole tree is made
        // private first.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            r = "SKIP no private mount namespace";
        else
            r = body();
        (void)!write(p[1], r.data(), r.size());
        // _exit skips the exit handlers and stdio buffers copied from the test program, which are
        // the parent's to run and flush. The namespace goes with its last process, and the body's
        // mounts with it.
        _exit(0);
    }
    // While the parent holds a write end, the read loop below would never see the end of the pipe.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Read to the end before waiting: a child with a message longer than the pipe holds would
    // block in write, and waitpid would block on it.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // An empty string means success, so a crash before the write must add text of its own. The
    // number is the raw wait status: an exit code of 1 shows as 256.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        out += " (the child ended with status " + std::to_string(st) + ")";
    return out;
}

std::string make_dir()
{
    char tmpl[] = "/tmp/tvcache-dev-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

// The cache fields of an open of `path` through the bridge's services.
dxs_frame opened(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    dxs_frame reply{};
    bridge_services.cache_ctrl(path.c_str(), st, reply);
    return reply;
}

// For use inside a body: it leaves the body with the message, which the pipe can carry. A gtest
// assertion failing in the child would be recorded there and lost to the parent.
#define CHECK(cond, what)            \
    do {                             \
        if (!(cond))                 \
            return std::string(what); \
    } while (0)

} // namespace

// Variadic because the preprocessor splits a lambda at commas outside parentheses. It declares r
// and may return from the test, so it fits once in a test body; substr(5) drops "SKIP ".
#define RUN_OR_SKIP(...)                                          \
    const std::string r = in_private_mounts(__VA_ARGS__);        \
    if (r.rfind("SKIP", 0) == 0)                                  \
        GTEST_SKIP() << r.substr(5);                              \
    EXPECT_EQ(r, "")

TEST(TvcacheDevices, TmpfsAndLoopExt2AreFileSystemsOfTheirOwn)
{
    if (std::system("command -v mkfs.ext2 >/dev/null") != 0)
        GTEST_SKIP() << "mkfs.ext2 (e2fsprogs) is needed";
    RUN_OR_SKIP([] {
        const std::string d = make_dir();
        CHECK(!d.empty(), "mkdtemp");
        for (const char* m : {"/home", "/ext"})
            mkdir((d + m).c_str(), 0755);
        CHECK(mount("tmpfs", (d + "/home").c_str(), "tmpfs", 0, nullptr) == 0, "tmpfs mount");
        CHECK(std::system(("mkfs.ext2 -q -F " + d + "/ext2.img 1024 >/dev/null 2>&1").c_str()) == 0, "mkfs.ext2");
        if (std::system(("mount -o loop " + d + "/ext2.img " + d + "/ext 2>/dev/null").c_str()) != 0)
            return std::string("SKIP no loop device for the ext2 image");
        std::ofstream(d + "/home/a.txt") << "a";
        std::ofstream(d + "/ext/b.txt") << "b";
        chmod((d + "/home/a.txt").c_str(), 0444);
        chmod((d + "/ext/b.txt").c_str(), 0444);
        // The numbers checked below count from an empty table, so the reset comes before init.
        tvcache_reset_for_tests();
        init_tvcache((d + "/home").c_str(), 3);
        tvcache_set_drive(3);
        const dxs_frame a = opened(d + "/home/a.txt"), b = opened(d + "/ext/b.txt");
        umount2((d + "/ext").c_str(), MNT_DETACH);
        CHECK(a.cache_ctl == 0xF && b.cache_ctl == 0xF, "both files are cached");
        CHECK(a.drvNum == 1, "the personal root's file system is the first");
        CHECK(b.drvNum == 2, "the ext2 image is the second file system");
        struct stat st {};
        stat((d + "/home/a.txt").c_str(), &st);
        CHECK(a.offset == static_cast<std::uint32_t>(st.st_ino), "the inode in offset");
        return std::string();
    });
}

TEST(TvcacheDevices, TheThirtyThirdDeviceIsNotCached)
{
    RUN_OR_SKIP([] {
        const std::string d = make_dir();
        CHECK(!d.empty(), "mkdtemp");
        for (int i = 1; i <= 33; ++i) {
            const std::string m = d + "/m" + std::to_string(i);
            mkdir(m.c_str(), 0755);
            CHECK(mount("tmpfs", m.c_str(), "tmpfs", 0, nullptr) == 0, "tmpfs mount " + std::to_string(i));
            std::ofstream(m + "/f") << i;
            chmod((m + "/f").c_str(), 0444);
        }
        tvcache_reset_for_tests();
        // m1 is the personal root and takes number 1; opening the mounts in order then gives mount
        // i the number i.
        init_tvcache((d + "/m1").c_str(), 3);
        tvcache_set_drive(3);
        for (int i = 1; i <= 33; ++i) {
            const dxs_frame r = opened(d + "/m" + std::to_string(i) + "/f");
            // Mounts 1 to 32 get a nonzero control byte and their own number; for 33 the table is
            // full and both fields are 0.
            const bool want_cached = i <= TVCACHE_MAX_FS;
            CHECK((r.cache_ctl != 0) == want_cached, "mount " + std::to_string(i) + " control " +
                                                          std::to_string(r.cache_ctl));
            CHECK(r.drvNum == (want_cached ? i : 0), "mount " + std::to_string(i) + " file system " +
                                                         std::to_string(r.drvNum));
        }
        // A known device keeps its number once the table is full.
        CHECK(opened(d + "/m7/f").drvNum == 7, "mount 7 again");
        for (int i = 33; i >= 1; --i)
            umount2((d + "/m" + std::to_string(i)).c_str(), MNT_DETACH);
        return std::string();
    });
}

TEST(TvcacheDevices, SettingsDeletesAndTheSharedDrive)
{
    RUN_OR_SKIP([] {
        const std::string d = make_dir();
        CHECK(!d.empty(), "mkdtemp");
        CHECK(mount("tmpfs", d.c_str(), "tmpfs", 0, nullptr) == 0, "tmpfs mount");
        std::ofstream(d + "/ro.txt") << "r";
        std::ofstream(d + "/rw.txt") << "w";
        chmod((d + "/ro.txt").c_str(), 0444);
        chmod((d + "/rw.txt").c_str(), 0644);
        // The setting is a hex digit that becomes the control byte: d gives 0xD, 2 gives 0x2, and
        // unset gives 0xF. Of these rows only d treats the two files differently, leaving the one
        // with a write bit uncached.
        const struct {
            const char* vcache;
            unsigned ro, rw;
        } cases[] = {{nullptr, 0xF, 0xF}, {"0", 0, 0}, {"d", 0xD, 0}, {"2", 0x2, 0x2}};
        for (const auto& c : cases) {
            // Done before init_tvcache, and a null row removes the variable, so a value from the
            // caller's environment cannot decide the result.
            if (c.vcache)
                setenv("KELVO_VCACHE", c.vcache, 1);
            else
                unsetenv("KELVO_VCACHE");
            tvcache_reset_for_tests();
            init_tvcache(d.c_str(), 3);
            tvcache_set_drive(3);
            const std::string tag = std::string("KELVO_VCACHE=") + (c.vcache ? c.vcache : "unset");
            CHECK(opened(d + "/ro.txt").cache_ctl == c.ro, tag + ": a read-only file");
            CHECK(opened(d + "/rw.txt").cache_ctl == c.rw, tag + ": a file with a write bit");
        }
        unsetenv("KELVO_VCACHE");

        // A delete raises the version the next open reports.
        tvcache_reset_for_tests();
        init_tvcache(d.c_str(), 3);
        tvcache_set_drive(3);
        struct stat st {};
        stat((d + "/ro.txt").c_str(), &st);
        CHECK(opened(d + "/ro.txt").versNum == 0, "no version before a delete");
        // The service is told of a delete but the file stays, so it can be opened again to read
        // its version.
        bridge_services.tvcache_delete((d + "/ro.txt").c_str(), st);
        CHECK(opened(d + "/ro.txt").versNum == 1, "version 1 after a delete");
        bridge_services.tvcache_delete((d + "/ro.txt").c_str(), st);
        CHECK(opened(d + "/ro.txt").versNum == 2, "version 2 after two");

        // Drive J caches only when it is named the shared drive.
        tvcache_set_drive(10);
        CHECK(opened(d + "/ro.txt").cache_ctl == 0, "J is not a caching drive by default");
        setenv("KELVO_VCACHE_SHARED_DRIVE", "J", 1);
        tvcache_reset_for_tests();
        init_tvcache(d.c_str(), 3);
        // Gone before the open below, so the answer for J comes from what reset or init kept.
        unsetenv("KELVO_VCACHE_SHARED_DRIVE");
        tvcache_set_drive(10);
        CHECK(opened(d + "/ro.txt").cache_ctl == 0xF, "KELVO_VCACHE_SHARED_DRIVE=J caches on J");
        // Drive numbers count letters from A = 1: 3 is C, 4 is D, 10 is J.
        tvcache_set_drive(4);
        CHECK(opened(d + "/ro.txt").cache_ctl == 0, "D is not a caching drive");
        umount2(d.c_str(), MNT_DETACH);
        return std::string();
    });
}
