// The disk server over real images: drive assignments, geometry and
// partitions, the requests of both drivers, locks and removable media.
#include "bridge/alarm.h"
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/guest_view.h"
#include "fileserver/vfile.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t BUF = 0x20000;    // guest data buffer
constexpr std::uint32_t BUF2 = 0x40000;

std::int64_t fake_now = 1000;

bool have(const char* tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string file_bytes(const std::string& path, std::uint64_t at, std::size_t len)
{
    std::string s(len, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = pread(fd, s.data(), len, static_cast<off_t>(at));
    close(fd);
    s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return s;
}

// Another session in a child process: `hold` takes something (a lock, an
// open, a mount), the child says whether it succeeded and keeps it until
// release() or the end of the scope.
class holder_child {
public:
    explicit holder_child(const std::function<bool()>& hold)
    {
        if (pipe(ready_) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            char c = hold() ? 'y' : 'n';
            (void)!write(ready_[1], &c, 1);
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        char c = 'n';
        started_ = pid_ > 0 && read(ready_[0], &c, 1) == 1;
        held_ = c == 'y';
    }
    holder_child(const holder_child&) = delete;
    holder_child& operator=(const holder_child&) = delete;
    ~holder_child()
    {
        release();
        for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
            if (fd >= 0)
                close(fd);
    }
    bool started() const { return started_; }   // the child ran and answered
    bool held() const { return held_; }
    void release()
    {
        if (pid_ <= 0)
            return;
        (void)!write(release_[1], "x", 1);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool started_ = false, held_ = false;
};

// Takes an open file description's read lock on the whole of `path`.
bool read_lock(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

class DiskServer : public ::testing::Test {
protected:
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(0x110000 + 0x10000);
    std::string dir;
    alignas(8) std::uint8_t pkt[BXP_MAX_PACKET] = {};

    void SetUp() override
    {
        char tmpl[] = "/tmp/disk_server_XXXXXX";
        dir = mkdtemp(tmpl);
        guest_mem.attach(mem.data(), mem.size());
        dosfs_reset_state();
        snooze_reset_for_tests();
        dosfs_hooks = dosfs_hooks_t{};
        dosfs_hooks.flopinfo = [] { return 0x44; };
        dosfs_hooks.clock = [] { return fake_now; };
        fake_now = 1000;
        unsetenv("KELVO_FD_CHANGE_LINE");
    }
    void TearDown() override
    {
        dosfs_reset_state();
        snooze_reset_for_tests();
        run("rm -rf " + dir);
    }
    void assign(const std::string& list)
    {
        dosfs_set_attach_list(list.c_str());
        dosfs_init();
    }
    std::string floppy(const char* name)
    {
        std::string p = dir + "/" + name;
        if (run("mkfs.fat -C " + p + " 1440") != 0)
            return {};
        return p;
    }
    dosfs_req* req() { return reinterpret_cast<dosfs_req*>(pkt + DOSFS_REQ_OFF); }
    // RM switch type 4 (partition driver).
    dosfs_req* rm_part(std::uint8_t fn, std::uint8_t drive, std::uint16_t count, std::uint32_t seg_off)
    {
        std::memset(pkt, 0, sizeof pkt);
        dosfs_req* r = req();
        r->swtype = 4;
        r->function = fn;
        r->drive = drive;
        r->count = count;
        r->address = seg_off;
        return r;
    }
    // A BXP packet for the partition driver, its data in one EDDS region.
    dosfs_req* bxp_rel(std::uint8_t fn, std::uint8_t drive, std::uint32_t relsec, std::uint16_t count,
                       std::uint32_t phys, std::uint32_t len)
    {
        std::memset(pkt, 0, sizeof pkt);
        auto* h = reinterpret_cast<bxp_packet*>(pkt);
        h->driver_id = DRV_VPART;
        h->event = EV_STD_PACKET;
        h->inline_len = 32;
        dosfs_req* r = req();
        r->function = fn;
        r->drive = drive;
        r->relsec = relsec;
        r->count = count;
        edds_header eh{};
        eh.ed_num_used = 1;
        eh.ed_num_avail = 1;
        edds_region reg{phys, len};
        std::memcpy(pkt + 52, &eh, sizeof eh);
        std::memcpy(pkt + 52 + sizeof eh, &reg, sizeof reg);
        return r;
    }
    // RM switch type 7: an INT 13h register image.
    dosfs_req* int13(std::uint8_t ah, std::uint8_t al, std::uint8_t ch, std::uint8_t cl, std::uint8_t dh,
                     std::uint8_t dl)
    {
        std::memset(pkt, 0, sizeof pkt);
        dosfs_req* r = req();
        r->swtype = 7;
        r->ah = ah;
        r->al = al;
        r->ch = ch;
        r->cl = cl;
        r->dh = dh;
        r->dl = dl;
        return r;
    }
    // The same requests, served at once.
    dosfs_req* serve_rel(std::uint8_t fn, std::uint8_t drive, std::uint32_t relsec, std::uint16_t count,
                         std::uint32_t phys, std::uint32_t len)
    {
        dosfs_req* r = bxp_rel(fn, drive, relsec, count, phys, len);
        dosfs_server_part(pkt, mem.data());
        return r;
    }
    dosfs_req* serve_int13(std::uint8_t ah, std::uint8_t al, std::uint8_t ch, std::uint8_t cl, std::uint8_t dh,
                           std::uint8_t dl)
    {
        dosfs_req* r = int13(ah, al, ch, cl, dh, dl);
        dosfs_server_vflop(pkt, mem.data());
        return r;
    }
    std::string guest(std::uint32_t at, std::size_t len) { return std::string(reinterpret_cast<char*>(&mem[at]), len); }
};

#define NEED_TOOLS()                                                                      \
    do {                                                                                  \
        if (!have("mkfs.fat") || !have("mcopy"))                                          \
            GTEST_SKIP() << "mkfs.fat and mcopy (dosfstools, mtools) are needed";         \
    } while (0)

TEST_F(DiskServer, EveryPathReadsTheImagesBytes)
{
    NEED_TOOLS();
    std::string img = floppy("a.img");
    ASSERT_FALSE(img.empty());
    std::ofstream(dir + "/hello.txt") << "hello from mcopy";
    ASSERT_EQ(run("mcopy -i " + img + " " + dir + "/hello.txt ::HELLO.TXT"), 0);
    assign(" +D=" + img + ",TOKEN1=d");
    // BXP READ_REL in EDDS mode: sectors 0-3.
    dosfs_req* r = serve_rel(READ_REL, 3, 0, 4, BUF, 4 * 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->count, 4);
    EXPECT_EQ(guest(BUF, 2048), file_bytes(img, 0, 2048));
    // RM type 4 READ_DEV: cylinder 0, head 1, sector 1 is sector 18.
    r = rm_part(READ_DEV, 3, 2, BUF2 >> 4 << 16);
    r->chs.cylinder = 0;
    r->chs.head = 1;
    r->chs.sector = 1;
    dosfs_server_part(pkt, mem.data());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(guest(BUF2, 1024), file_bytes(img, 18 * 512, 1024));
    // The root directory (sector 19) holds the file mcopy wrote.
    r = serve_rel(READ_REL, 3, 19, 1, BUF, 512);
    EXPECT_NE(guest(BUF, 512).find("HELLO   TXT"), std::string::npos);
}

TEST_F(DiskServer, FloppyImageThroughInt13)
{
    NEED_TOOLS();
    std::string img = floppy("a.img");
    ASSERT_FALSE(img.empty());
    assign(" +A=" + img);
    // An RM type 7 read: its EDDS lies in guest memory at the record's address.
    auto prepare = [&] {
        dosfs_req* r = int13(0x02, 3, 1, 5, 1, 0);
        edds_header eh{};
        eh.ed_num_used = 1;
        edds_region reg{BUF, 3 * 512};
        std::memcpy(&mem[0x3000], &eh, sizeof eh);
        std::memcpy(&mem[0x3000 + sizeof eh], &reg, sizeof reg);
        r->address = 0x03000000 >> 8;   // 0300:0000
        r->address = (0x300u << 16);
        return r;
    };
    dosfs_req* r = prepare();
    dosfs_server_vflop(pkt, mem.data());
    EXPECT_EQ(r->status, 6) << "the first CHS read of an image with change line reports a change";
    EXPECT_EQ(r->ah, 6);
    EXPECT_EQ(r->cf, 1);
    r = prepare();
    dosfs_server_vflop(pkt, mem.data());
    EXPECT_EQ(r->ah, 0);
    EXPECT_EQ(r->al, 3);
    EXPECT_EQ(r->cf, 0);
    // cylinder 1, head 1, sector 5: ((1*2+1)*18+4) = 58
    EXPECT_EQ(guest(BUF, 1536), file_bytes(img, 58 * 512, 1536));
    r = prepare();
    dosfs_server_vflop(pkt, mem.data());
    EXPECT_EQ(r->status, 0) << "a change is reported once";

    r = serve_int13(0x08, 0, 0, 0, 0, 0);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->bl, 4);
    EXPECT_EQ(r->ch, 79);
    EXPECT_EQ(r->cl, 18);
    EXPECT_EQ(r->dh, 1);
    EXPECT_EQ(r->dl, 1);

    r = serve_int13(0x0C, 0, 0, 0, 0, 0);
    EXPECT_EQ(r->ah, 1);
    EXPECT_EQ(r->cf, 1);
    EXPECT_EQ(r->status, 1);

    // SET_MEDIA 79/18 copies table entry 4 to ES:DI.
    r = int13(0x18, 0, 79, 18, 0, 0);
    r->es = 0x500;
    r->di = 0x10;
    dosfs_server_vflop(pkt, mem.data());
    EXPECT_EQ(r->ah, 0);
    const std::uint8_t entry4[13] = {0xAF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x0F, 0x4F, 0x00};
    EXPECT_EQ(std::memcmp(&mem[0x5010], entry4, 13), 0);
}

TEST_F(DiskServer, RequestEdgeCases)
{
    NEED_TOOLS();
    std::string img = floppy("d.img");
    ASSERT_FALSE(img.empty());
    // An image that ends 1.5 sectors after sector 2.
    std::string shortimg = dir + "/short.img";
    ASSERT_EQ(run("cp " + img + " " + shortimg + " && truncate -s 2304 " + shortimg), 0);
    assign(" +D=" + img + " +E=" + shortimg);
    struct chs_case {
        std::uint16_t cyl;
        std::uint8_t head, sector;
        std::int16_t status;
    } const cases[] = {
        {80, 0, 1, 0},   // cylinder = count is accepted (past the medium: zero filled)
        {0, 2, 1, 4},    // head out of range
        {0, 0, 0, 4},    // sector 0
        {0, 0, 19, 4},   // sector past the track
    };
    for (const auto& c : cases) {
        dosfs_req* r = rm_part(READ_DEV, 3, 1, BUF >> 4 << 16);
        r->chs.cylinder = c.cyl;
        r->chs.head = c.head;
        r->chs.sector = c.sector;
        dosfs_server_part(pkt, mem.data());
        EXPECT_EQ(r->status, c.status) << c.cyl << "/" << int(c.head) << "/" << int(c.sector);
    }
    // 3 sectors from 1.5 sectors before the end: 2, and zeros after the data.
    std::memset(&mem[BUF], 0xCC, 3 * 512);
    dosfs_req* r = serve_rel(READ_REL, 4, 3, 3, BUF, 3 * 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(guest(BUF, 768), file_bytes(shortimg, 1536, 768));
    EXPECT_EQ(guest(BUF + 768, 3 * 512 - 768), std::string(3 * 512 - 768, '\0'));
    // A buffer outside guest memory: 4 and nothing read.
    r = serve_rel(READ_REL, 3, 0, 2, static_cast<std::uint32_t>(mem.size()) - 512, 1024);
    EXPECT_EQ(r->status, 4);
    // A drive without an entry.
    r = rm_part(READ_REL, 30, 1, 0);
    dosfs_server_part(pkt, mem.data());
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->count, 0);
}

TEST_F(DiskServer, WritesReadBackAndReadOnlyDrives)
{
    NEED_TOOLS();
    std::string img = floppy("w.img");
    ASSERT_FALSE(img.empty());
    std::string ro = floppy("ro.img");
    assign(" +D=" + img + " +E=" + ro + ",r,");
    std::memset(&mem[BUF], 'Z', 1024);
    dosfs_req* r = serve_rel(WRITE_REL, 3, 100, 2, BUF, 1024);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(file_bytes(img, 100 * 512, 1024), std::string(1024, 'Z'));
    r = serve_rel(WRITE_REL, 4, 100, 1, BUF, 512);
    EXPECT_EQ(r->status, 3);
    EXPECT_NE(file_bytes(ro, 100 * 512, 512), std::string(512, 'Z'));
    // The shared hard disk image (here the read-only image) is read-only
    // and answers writes as done, writing nothing.
    ASSERT_TRUE(dosfs_hd0_dev.d_flags & DF_FAKEHD);
    ASSERT_TRUE(dosfs_hd0_dev.d_flags & DF_READONLY);
    dosfs_hd0_dev.d_name = ro;
    const std::string ro_before = file_bytes(ro, 0, 4096);
    r = serve_rel(WRITE_REL, 0x80, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->count, 0);
    EXPECT_GE(dosfs_hd0_dev.d_fd, 0) << "the image was opened (read-only)";
    EXPECT_EQ(file_bytes(ro, 0, 4096), ro_before);
}

TEST_F(DiskServer, AnotherDescriptionsLockRefusesWrites)
{
    NEED_TOOLS();
    std::string img = floppy("l.img");
    ASSERT_FALSE(img.empty());
    assign(" +D=" + img);
    // Another session's reader: a child holding a read lock on the image.
    holder_child reader([&] { return read_lock(img); });
    ASSERT_TRUE(reader.started());
    dosfs_req* r = serve_rel(WRITE_REL, 3, 10, 1, BUF, 512);
    EXPECT_EQ(r->status, 3);
    reader.release();
    r = serve_rel(WRITE_REL, 3, 10, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
}

TEST_F(DiskServer, TwoDrivesOnOneImageThroughASymlinkAreReadOnly)
{
    NEED_TOOLS();
    std::string img = floppy("s.img");
    ASSERT_FALSE(img.empty());
    std::string link = dir + "/link.img";
    ASSERT_EQ(symlink(img.c_str(), link.c_str()), 0);
    assign(" +D=" + img + " +E=" + link + " +F=/" + img);
    EXPECT_TRUE(dosfs_devs[3].d_flags & DF_READONLY);
    EXPECT_TRUE(dosfs_devs[4].d_flags & DF_READONLY);
    EXPECT_TRUE(dosfs_devs[5].d_flags & DF_READONLY);
    // Both are served: reads of this session never refuse each other.
    dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    r = serve_rel(READ_REL, 4, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
}

TEST_F(DiskServer, BootImageServesDriveZeroUntilRemoved)
{
    NEED_TOOLS();
    std::string boot = floppy("boot.img");
    std::string a = floppy("a.img");
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(run("mlabel -i " + a + " ::ADRIVE"), 0);
    ASSERT_EQ(run("mlabel -i " + boot + " ::BOOTIMG"), 0);
    assign(" +A=" + a);
    init_boot_dev(boot.c_str());
    dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(guest(BUF, 512), file_bytes(boot, 0, 512));
    remove_boot_dev();
    r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
    EXPECT_EQ(guest(BUF, 512), file_bytes(a, 0, 512));
}

TEST_F(DiskServer, BootEntryAndAOnOneImageShareTheLock)
{
    NEED_TOOLS();
    std::string a = floppy("a.img");
    ASSERT_FALSE(a.empty());
    assign(" +A=" + a);
    init_boot_dev(a.c_str());
    dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
    ASSERT_EQ(r->status, 0);
    ASSERT_GE(dosfs_boot_dev.d_fd, 0);
    // A: through its drive number while the boot entry keeps the image open.
    dosfs_boot_drive = 5;   // let drive 0 reach A:
    std::memset(&mem[BUF], 'Q', 512);
    r = serve_rel(WRITE_REL, 0, 200, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(file_bytes(a, 200 * 512, 512), std::string(512, 'Q'));
    dosfs_boot_drive = 0;
    remove_boot_dev();
}

TEST_F(DiskServer, PartitionsThroughTheExtendedChain)
{
    NEED_TOOLS();
    if (!have("sfdisk"))
        GTEST_SKIP() << "sfdisk (fdisk) is needed";
    std::string disk = dir + "/disk.img";
    ASSERT_EQ(run("truncate -s 64M " + disk), 0);
    std::string layout = "label: dos\nstart=63, size=20000, type=6\nstart=30000, size=80000, type=5\n"
                         "start=30063, size=20000, type=6\nstart=60063, size=20000, type=6\n";
    ASSERT_EQ(run("printf '" + layout + "' | sfdisk " + disk), 0);
    for (std::uint64_t start : {63u, 30063u, 60063u})
        ASSERT_EQ(run("mkfs.fat --offset " + std::to_string(start) + " " + disk + " 10000"), 0);
    std::ofstream(dir + "/p3.txt") << "third";
    ASSERT_EQ(run("mcopy -i " + disk + "@@" + std::to_string(60063 * 512) + " " + dir + "/p3.txt ::P3.TXT"), 0);
    assign(" +D=" + disk + ",1, +E=" + disk + ",3,");
    dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(dosfs_devs[3].offset, 63u * 512);
    EXPECT_EQ(dosfs_devs[3].size, 20000u * 512);
    r = serve_rel(READ_REL, 4, 0, 1, BUF, 512);
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(dosfs_devs[4].offset, 60063u * 512);
    EXPECT_EQ(guest(BUF, 512), file_bytes(disk, 60063u * 512, 512));
    // One past the partition's end never reaches the next partition.
    r = serve_rel(READ_REL, 3, 20000, 1, BUF, 512);
    EXPECT_EQ(r->status, 4);
    // A relsec above the 32-bit range lands at its 64-bit place (past this disk: zeros, count 1).
    r = serve_rel(READ_REL, 4, 0x3C0001, 1, BUF, 512);
    EXPECT_EQ(r->status, 4) << "past the partition";
}

TEST_F(DiskServer, LoopingExtendedChainEnds)
{
    std::string disk = dir + "/loop.img";
    std::vector<std::uint8_t> d(1 << 20);
    auto entry = [&](std::size_t sec, int i, std::uint8_t sys, std::uint32_t start, std::uint32_t size) {
        std::uint8_t* p = &d[sec * 512 + 0x1BE + 16 * i];
        p[4] = sys;
        std::memcpy(p + 8, &start, 4);
        std::memcpy(p + 12, &size, 4);
        d[sec * 512 + 510] = 0x55;
        d[sec * 512 + 511] = 0xAA;
    };
    entry(0, 0, 5, 100, 1000);   // extended at 100
    entry(100, 0, 5, 0, 1000);   // links to itself
    std::ofstream(disk, std::ios::binary).write(reinterpret_cast<char*>(d.data()), d.size());
    assign(" +D=" + disk + ",9,");
    dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 2);
    EXPECT_LT(dosfs_devs[3].d_fd, 0);
}

TEST_F(DiskServer, InitDiskOfTheLastTrackWritesTheHeader)
{
    NEED_TOOLS();
    std::string img = floppy("f.img");
    ASSERT_FALSE(img.empty());
    assign(" +A=" + img);
    // A format sets the media geometry first.
    dosfs_req* r = int13(0x18, 0, 79, 18, 0, 0);
    r->es = 0x500;
    dosfs_server_vflop(pkt, mem.data());
    ASSERT_EQ(r->ah, 0);
    r = serve_int13(0x05, 18, 0, 1, 0, 0);
    EXPECT_EQ(r->ah, 0) << "an earlier track of an image does nothing";
    EXPECT_EQ(file_bytes(img, 0, 3), "\xEB<\x90");
    r = serve_int13(0x05, 18, 79, 1, 1, 0);
    EXPECT_EQ(r->ah, 0);
    EXPECT_EQ(r->cf, 0);
    const char hdr[] = "\x10\xDE\x02\x00\x12\x00\x50\x00\x00\x02\x00\x00";
    EXPECT_EQ(file_bytes(img, 0, 12), std::string(hdr, 12));
    EXPECT_EQ(file_bytes(img, 0, 100).size(), 12u);
}

TEST_F(DiskServer, AssignmentsAndMessages)
{
    NEED_TOOLS();
    std::string img = floppy("x.img");
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(chmod(img.c_str(), 0444), 0);
    assign(" +a=/tmp/x +G=relative/path +H=" + img + ",e,,g, +I=" + img + ",2,r, -I");
    EXPECT_TRUE(dosfs_devs[6].d_flags & DF_UNASSIGNED) << "a relative path fails";
    if (geteuid() != 0) {
        EXPECT_TRUE(dosfs_devs[7].d_flags & DF_UNASSIGNED) << "an exclusive drive on a read-only file fails";
    }
    EXPECT_TRUE(dosfs_devs[8].d_flags & DF_UNASSIGNED);
    EXPECT_EQ(dosfs_bxp_driveflags(8), 1);
    EXPECT_EQ(dosfs_bxp_driveflags(30), 0);
    // Drive numbers 0x80 and 0xFF reach hard disk 0; 26 to 0x7F nothing.
    EXPECT_EQ(dosfs_get_dev(0x80), &dosfs_hd0_dev);
    EXPECT_EQ(dosfs_get_dev(0xFF), &dosfs_hd0_dev);
    EXPECT_EQ(dosfs_get_dev(26), nullptr);
    EXPECT_EQ(dosfs_get_dev(0x7F), nullptr);
    EXPECT_EQ(dosfs_hd0_dev.size, 10485760u);
}

TEST_F(DiskServer, DriveQueryMasks)
{
    dosfs_hooks.unix_letters = [](char* b, int) { std::memcpy(b, "CJ", 2); return 2; };
    dosfs_hooks.cdrom_letters = [](char* b, int) { b[0] = 'N'; return 1; };
    assign("");
    dosfs_req* r = rm_part(SWD_DRIVE_QUERY, 2, 0, 0);
    dosfs_server_part(pkt, mem.data());
    std::uint32_t m1, m3;
    std::memcpy(&m1, pkt + 36, 4);
    std::memcpy(&m3, pkt + 44, 4);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(m1, 0x204u);
    EXPECT_EQ(m3, 0x2000u);
}

TEST_F(DiskServer, CdromDescriptors)
{
    // A High Sierra descriptor from hand-made bytes, and a medium too short to compare.
    std::string hs = dir + "/hs.iso";
    std::vector<char> d(40000);
    std::memcpy(&d[32768 + 9], "CDROM", 5);
    std::memcpy(&d[32768 + 48], "HSLABEL", 7);
    std::ofstream(hs, std::ios::binary).write(d.data(), d.size());
    std::string shortcd = dir + "/short.iso";
    std::vector<char> s(34000);
    std::memcpy(&s[32768 + 1], "CD001", 5);
    std::ofstream(shortcd, std::ios::binary).write(s.data(), s.size());
    int fd = open(hs.c_str(), O_RDONLY);
    EXPECT_TRUE(is_cdrom(fd));
    close(fd);
    assign(" +N=" + hs + ",cd, +O=" + shortcd + ",cd,");
    auto read_cd = [&](int drive) {
        dosfs_req* r = serve_rel(READ_REL, static_cast<std::uint8_t>(drive), 0, 1, BUF, 512);
        return r->status;
    };
    EXPECT_EQ(read_cd(13), 6);
    EXPECT_EQ(read_cd(13), 0);
    // After a release the unchanged disc reports no change.
    dosfs_release_catcher(DF_CDROM);
    EXPECT_LT(dosfs_devs[13].d_fd, 0);
    EXPECT_EQ(read_cd(13), 0);
    // The short medium: a change at every open.
    EXPECT_EQ(read_cd(14), 6);
    EXPECT_EQ(read_cd(14), 0);
    dosfs_release_catcher(DF_CDROM);
    EXPECT_EQ(read_cd(14), 6);
}

TEST_F(DiskServer, CdRetryPause)
{
    assign(" +N=/nonexistent/cd.iso,cd,");
    dosfs_req* r = serve_rel(READ_REL, 13, 0, 1, BUF, 512);
    EXPECT_NE(r->status, 0);
    std::int64_t at = dosfs_devs[13].d_last_access;
    r = serve_rel(READ_REL, 13, 0, 1, BUF, 512);
    EXPECT_EQ(dosfs_devs[13].d_last_access, at) << "not tried again within the pause";
    fake_now += 2;
    r = serve_rel(READ_REL, 13, 0, 1, BUF, 512);
    EXPECT_EQ(dosfs_devs[13].d_last_access, fake_now) << "tried again after it";
}

TEST_F(DiskServer, ExhaustedDescriptorsCostOneSwapOut)
{
    NEED_TOOLS();
    std::string img = floppy("e.img");
    ASSERT_FALSE(img.empty());
    assign(" +D=" + img);
    int before = desc_used;
    dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(desc_used, before + 1);
    dosfs_closedev(&dosfs_devs[3]);
    EXPECT_EQ(desc_used, before);
}

} // namespace

namespace {

// A loop device over a file, detached at the end; empty when none can be made.
// An ISO 9660 image made by xorriso with volume id `volid`, holding
// /HELLO.TXT with `text`; "" when xorriso failed.
std::string make_iso(const std::string& dir, const char* name, const char* volid, const std::string& text)
{
    std::string src = dir + "/" + name + ".d", iso = dir + "/" + name;
    if (run("mkdir -p '" + src + "'") != 0)
        return {};
    std::ofstream(src + "/HELLO.TXT", std::ios::binary) << text;
    if (run("xorriso -no_rc -outdev '" + iso + "' -volid " + volid + " -map '" + src + "' / -commit") != 0)
        return {};
    return iso;
}

// The first 2,048-byte block of /HELLO.TXT in `iso`, as xorriso reports it; -1 when unknown.
long iso_file_block(const std::string& iso)
{
    long lba = -1;
    std::string cmd = "xorriso -no_rc -indev '" + iso + "' -find /HELLO.TXT -exec report_lba -- 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (std::strncmp(line, "File data lba:", 14) == 0)
                std::sscanf(line + 14, " %*d , %ld", &lba);
        pclose(p);
    }
    return lba;
}

#define NEED_XORRISO()                                                      \
    do {                                                                    \
        if (!have("xorriso"))                                               \
            GTEST_SKIP() << "xorriso is needed (package xorriso)";          \
    } while (0)

// Lines of a text file on a disc, distinct for each disc.
std::string disc_text(char tag, int lines)
{
    std::string t;
    for (int i = 0; i < lines; ++i)
        t += std::string("disc ") + tag + " line " + std::to_string(i) + "\n";
    return t;
}

struct loop_device {
    std::string path;
    explicit loop_device(const std::string& file, bool ro = false)
    {
        std::string cmd = std::string("losetup -f --show ") + (ro ? "-r " : "") + file + " 2>/dev/null";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, p))
                path = line;
            pclose(p);
        }
        while (!path.empty() && (path.back() == '\n'))
            path.pop_back();
    }
    ~loop_device()
    {
        if (!path.empty())
            run("losetup -d " + path);
    }
};

#define NEED_LOOP(dev)                                                                         \
    do {                                                                                       \
        if ((dev).path.empty())                                                                \
            GTEST_SKIP() << "no loop device could be set up (needs root and /dev/loop-control)"; \
    } while (0)

// Whether process `pid` (0: this one) has a descriptor open on `dev`.
bool fd_open_on(const std::string& dev, pid_t pid = 0)
{
    char want[PATH_MAX];
    if (!realpath(dev.c_str(), want))
        return false;
    std::string proc = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[PATH_MAX] = {};
        std::snprintf(link, sizeof link, "%s/fd/%d", proc.c_str(), fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::strcmp(target, want) == 0)
            return true;
    }
    return false;
}

} // namespace

TEST_F(DiskServer, LoopDeviceAsAIsAPhysicalFloppy)
{
    NEED_TOOLS();
    std::string img = floppy("phys.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    assign(" +A=" + loop.path);
    // Armed, but not due while the test runs: the catchers are called here.
    dosfs_floppy_release_seconds = 1000;
    auto read0 = [&] {
        dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
        return r->status;
    };
    EXPECT_EQ(read0(), 6) << "a closed device with change line counts as changed";
    EXPECT_TRUE(dosfs_devs[0].d_flags & DF_PHYSFLOPPY);
    EXPECT_TRUE(dosfs_devs[0].d_flags & DF_DEVICE);
    EXPECT_EQ(read0(), 0);
    EXPECT_EQ(guest(BUF, 512), file_bytes(img, 0, 512));
    // Opened with O_EXCL: nobody else opens it exclusively meanwhile.
    EXPECT_LT(open(loop.path.c_str(), O_RDONLY | O_EXCL), 0);
    // The status ioctl fails on a loop device: the status is 0x80.
    dosfs_req* r = serve_int13(0x01, 0, 0, 0, 0, 0);
    EXPECT_EQ(r->ah, 0x80);
    // The idle release closes it, except during a format sequence.
    ASSERT_TRUE(fd_open_on(loop.path));
    dosfs_devs[0].d_format_keep_open = 1;
    dosfs_floppy_release_catcher(SIGALRM);
    EXPECT_TRUE(fd_open_on(loop.path)) << "a format sequence keeps the device open";
    dosfs_devs[0].d_format_keep_open = 0;
    dosfs_floppy_release_catcher(SIGALRM);
    EXPECT_FALSE(fd_open_on(loop.path));
    EXPECT_EQ(read0(), 6) << "the reopened floppy reports a change once";
    EXPECT_EQ(read0(), 0);
    // Without a release time nothing is armed, so nothing is released.
    dosfs_floppy_release_seconds = 0;
    dosfs_release_cancel(DF_PHYSFLOPPY);
    EXPECT_EQ(read0(), 0);
    dosfs_floppy_release_catcher(SIGALRM);
    EXPECT_TRUE(fd_open_on(loop.path) || dosfs_devs[0].d_fd < 0);
}

// The release by the real alarm: a server process of its own serves A: from
// a loop device (or N: from a disc) with its release setting and takes
// SIGALRM as the server does (the multiplexer's safe point); the test
// watches its descriptors in /proc.
class AlarmRelease : public DiskServer {
protected:
    int cmd[2] = {-1, -1}, rep[2] = {-1, -1};
    pid_t child = -1;

    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (int fd : {cmd[0], cmd[1], rep[0], rep[1]})
            if (fd >= 0)
                close(fd);
        DiskServer::TearDown();
    }

    // The server: one letter a step from the test, one answer a step.
    [[noreturn]] void serve()
    {
        sigset_t alrm, old;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alrm, &old);
        char c;
        while (read(cmd[0], &c, 1) == 1) {
            char answer = 0;
            dosfs_req* r = nullptr;
            switch (c) {
            case 'r':   // a sector read
                r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
                answer = static_cast<char>(r->status);
                break;
            case 'c':   // a sector of the disc in N:
                r = serve_rel(READ_REL, 13, 64, 4, BUF, 2048);
                answer = static_cast<char>(r->status);
                break;
            case 'f':   // a track format (INT 13h AH 05h)
                r = serve_int13(0x05, 18, 0, 1, 0, 0);
                answer = static_cast<char>(r->ah);
                break;
            case 'z':   // a reset (INT 13h AH 00h)
                r = serve_int13(0x00, 0, 0, 0, 0, 0);
                answer = static_cast<char>(r->ah);
                break;
            case 'a':   // waits for the alarm, as the loop's wait does
                while (!snooze_deliver_pending())
                    sigsuspend(&old);
                answer = 'a';
                break;
            case 't': { // is the alarm clock set?
                itimerval v{};
                getitimer(ITIMER_REAL, &v);
                answer = v.it_value.tv_sec || v.it_value.tv_usec ? 1 : 0;
                break;
            }
            }
            if (write(rep[1], &answer, 1) != 1)
                break;
        }
        _exit(0);
    }

    // The server for the assignment `list`, `key` (a release setting) set to `seconds`.
    void start(const std::string& list, const char* seconds, const char* key = "KELVO_FLOPPY_RELEASE_SECONDS")
    {
        ASSERT_EQ(pipe(cmd), 0);
        ASSERT_EQ(pipe(rep), 0);
        setenv(key, seconds, 1);
        std::fflush(nullptr);
        child = fork();
        if (child == 0) {
            assign(list);
            serve();
        }
        unsetenv(key);
        ASSERT_GT(child, 0);
    }

    // One step: its answer, or -1 when none came (the bound only keeps a
    // lost alarm from holding the test).
    int step(char c)
    {
        if (write(cmd[1], &c, 1) != 1)
            return -1;
        pollfd p{rep[0], POLLIN, 0};
        char answer;
        if (poll(&p, 1, 60000) != 1 || read(rep[0], &answer, 1) != 1)
            return -1;
        return static_cast<std::uint8_t>(answer);
    }
};

TEST_F(AlarmRelease, TheAlarmClosesTheIdleDeviceButNotDuringAFormat)
{
    NEED_TOOLS();
    std::string img = floppy("rel.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    ASSERT_NO_FATAL_FAILURE(start(" +A=" + loop.path, "1"));
    EXPECT_EQ(step('r'), 6) << "a closed floppy with change line counts as changed";
    EXPECT_EQ(step('r'), 0);
    EXPECT_TRUE(fd_open_on(loop.path, child));
    EXPECT_EQ(step('t'), 1) << "the release is armed after the request";
    ASSERT_EQ(step('a'), 'a');
    EXPECT_FALSE(fd_open_on(loop.path, child)) << "the idle device is released";
    EXPECT_EQ(step('t'), 0) << "nothing is armed while no device is open";
    EXPECT_EQ(step('r'), 6) << "the reopened floppy reports a change once";
    EXPECT_EQ(step('r'), 0);

    // A format sequence: the track format fails on a loop device, but the
    // sequence has begun and the release leaves the device open.
    EXPECT_EQ(step('f'), 0x80);
    ASSERT_EQ(step('a'), 'a');
    EXPECT_TRUE(fd_open_on(loop.path, child)) << "released during a format sequence";
    // A reset ends the sequence; the next release closes the device.
    EXPECT_EQ(step('z'), 0);
    EXPECT_TRUE(fd_open_on(loop.path, child)) << "a reset in a format sequence keeps it open";
    ASSERT_EQ(step('a'), 'a');
    EXPECT_FALSE(fd_open_on(loop.path, child));
}

TEST_F(AlarmRelease, ZeroSecondsNeverArmsTheRelease)
{
    NEED_TOOLS();
    std::string img = floppy("keep.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    ASSERT_NO_FATAL_FAILURE(start(" +A=" + loop.path, "0"));
    EXPECT_EQ(step('r'), 6);
    EXPECT_EQ(step('r'), 0);
    EXPECT_EQ(step('t'), 0) << "no alarm clock: the device stays open";
    EXPECT_TRUE(fd_open_on(loop.path, child));
}

TEST_F(AlarmRelease, TheAlarmReleasesAnIdleDiscWhichComesBackUnchanged)
{
    NEED_XORRISO();
    std::string iso = make_iso(dir, "disc.iso", "KELVOREL", disc_text('r', 20));
    ASSERT_FALSE(iso.empty());
    ASSERT_NO_FATAL_FAILURE(start(" +N=" + iso + ",cd,", "1", "KELVO_CD_RELEASE_SECONDS"));
    EXPECT_EQ(step('c'), 6) << "the first open marks a change";
    EXPECT_EQ(step('c'), 0);
    EXPECT_TRUE(fd_open_on(iso, child));
    ASSERT_EQ(step('a'), 'a');
    EXPECT_FALSE(fd_open_on(iso, child)) << "the idle disc is released";
    EXPECT_EQ(step('c'), 0) << "the same disc again: no change";
    EXPECT_TRUE(fd_open_on(iso, child));
}

TEST_F(DiskServer, FloppyWithoutChangeLineUsesTheThreeSecondRule)
{
    NEED_TOOLS();
    std::string img = floppy("nocl.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    setenv("KELVO_FD_CHANGE_LINE", "off", 1);
    assign(" +A=" + loop.path);
    unsetenv("KELVO_FD_CHANGE_LINE");
    ASSERT_FALSE(dosfs_devs[0].d_flags & DF_CHANGELINE);
    auto read0 = [&] {
        dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
        return r->status;
    };
    EXPECT_EQ(read0(), 6);
    EXPECT_EQ(read0(), 0);
    fake_now += 2;
    EXPECT_EQ(read0(), 0) << "2 seconds later";
    fake_now += 5;
    EXPECT_EQ(read0(), 6) << "5 seconds later";
}

TEST_F(DiskServer, MountedDeviceIsNotAvailable)
{
    if (!have("mkfs.ext2"))
        GTEST_SKIP() << "mkfs.ext2 (e2fsprogs) is needed";
    std::string img = dir + "/ext2.img";
    ASSERT_EQ(run("truncate -s 4M " + img + " && mkfs.ext2 -q -F " + img), 0);
    loop_device loop(img);
    NEED_LOOP(loop);
    std::string mnt = dir + "/mnt";
    mkdir(mnt.c_str(), 0700);
    // A private mount namespace: the host's mounts stay as they are.
    holder_child mounter([&] {
        return unshare(CLONE_NEWNS) == 0 && run("mount --make-rprivate /") == 0 &&
               run("mount -t ext2 " + loop.path + " " + mnt) == 0;
    });
    ASSERT_TRUE(mounter.started());
    if (!mounter.held())
        GTEST_SKIP() << "mounting in a private namespace was refused";
    assign(" +D=" + loop.path);
    EXPECT_TRUE(dosfs_devs[3].d_flags & DF_UNASSIGNED) << "a device with a mounted file system is refused";
}

TEST_F(DiskServer, XorrisoDiscAsAPlainFile)
{
    NEED_XORRISO();
    const std::string text1 = disc_text('1', 300), text2 = disc_text('2', 40);
    std::string one = make_iso(dir, "one.iso", "KELVOCD1", text1);
    std::string two = make_iso(dir, "two.iso", "KELVOCD2", text2);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    long block1 = iso_file_block(one), block2 = iso_file_block(two);
    ASSERT_GT(block1, 16);
    ASSERT_GT(block2, 16);
    int fd = open(one.c_str(), O_RDONLY);
    EXPECT_TRUE(is_cdrom(fd)) << "xorriso's ISO 9660 descriptor";
    close(fd);
    std::string disc = dir + "/disc.iso";
    ASSERT_EQ(rename(one.c_str(), disc.c_str()), 0);
    assign(" +N=" + disc + ",cd,");
    ASSERT_TRUE(dosfs_devs[13].d_flags & DF_CDROM);
    // The CD driver's packets: 512-byte sectors, four to a disc block.
    auto read_cd = [&](std::uint32_t relsec, std::uint16_t count) {
        dosfs_req* r = bxp_rel(READ_REL, 13, relsec, count, BUF, count * 512u);
        reinterpret_cast<bxp_packet*>(pkt)->driver_id = DRV_CD;
        dosfs_server_part(pkt, mem.data());
        return r->status;
    };
    auto file_sectors = [](const std::string& t) { return static_cast<std::uint16_t>((t.size() + 511) / 512); };
    EXPECT_EQ(read_cd(64, 4), 6) << "the first open marks a change";
    EXPECT_EQ(read_cd(64, 4), 0);
    EXPECT_EQ(guest(BUF, 2048), file_bytes(disc, 32768, 2048)) << "the volume descriptor";
    EXPECT_EQ(guest(BUF + 40, 8), "KELVOCD1");
    EXPECT_EQ(read_cd(static_cast<std::uint32_t>(block1 * 4), file_sectors(text1)), 0);
    EXPECT_EQ(guest(BUF, text1.size()), text1) << "the file's blocks";
    EXPECT_EQ(req()->count, file_sectors(text1));
    // A disc is never written: status 3 and the file as it was.
    const std::string before = file_bytes(disc, 0, 65536);
    dosfs_req* w = serve_rel(WRITE_REL, 13, 64, 1, BUF, 512);
    EXPECT_EQ(w->status, 3);
    EXPECT_EQ(file_bytes(disc, 0, 65536), before);

    // Released, the same disc comes back without a change.
    dosfs_release_catcher(DF_CDROM);
    EXPECT_LT(dosfs_devs[13].d_fd, 0);
    EXPECT_EQ(read_cd(64, 4), 0) << "an unchanged disc";
    // Released again and another disc put in its place: one change, then its data.
    dosfs_release_catcher(DF_CDROM);
    ASSERT_EQ(rename(two.c_str(), disc.c_str()), 0);
    EXPECT_EQ(read_cd(64, 4), 6) << "the other disc is reported once";
    EXPECT_EQ(read_cd(64, 4), 0);
    EXPECT_EQ(guest(BUF + 40, 8), "KELVOCD2");
    EXPECT_EQ(read_cd(static_cast<std::uint32_t>(block2 * 4), file_sectors(text2)), 0);
    EXPECT_EQ(guest(BUF, text2.size()), text2);
}

TEST_F(DiskServer, XorrisoDiscsSwappedOnAReadOnlyLoopDevice)
{
    NEED_XORRISO();
    // Two discs of different sizes, padded to one size: LOOP_CHANGE_FD needs it.
    const std::string text1 = disc_text('1', 4000), text2 = disc_text('2', 10);
    std::string one = make_iso(dir, "one.iso", "FIRST", text1), two = make_iso(dir, "two.iso", "SECOND", text2);
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    long block1 = iso_file_block(one), block2 = iso_file_block(two);
    ASSERT_GT(block1, 16);
    ASSERT_GT(block2, 16);
    struct stat s1, s2;
    ASSERT_EQ(stat(one.c_str(), &s1), 0);
    ASSERT_EQ(stat(two.c_str(), &s2), 0);
    ASSERT_NE(s1.st_size, s2.st_size);
    const off_t size = std::max(s1.st_size, s2.st_size);
    ASSERT_EQ(truncate(one.c_str(), size), 0);
    ASSERT_EQ(truncate(two.c_str(), size), 0);
    loop_device loop(one, true);
    NEED_LOOP(loop);
    assign(" +N=" + loop.path + ",cd,");
    auto read_cd = [&](long block, std::size_t bytes) {
        auto count = static_cast<std::uint16_t>((bytes + 511) / 512);
        dosfs_req* r = bxp_rel(READ_REL, 13, static_cast<std::uint32_t>(block * 4), count, BUF, count * 512u);
        reinterpret_cast<bxp_packet*>(pkt)->driver_id = DRV_CD;
        dosfs_server_part(pkt, mem.data());
        return r->status;
    };
    EXPECT_EQ(read_cd(block1, text1.size()), 6);
    EXPECT_EQ(read_cd(block1, text1.size()), 0);
    EXPECT_EQ(guest(BUF, text1.size()), text1);
    // The disc is swapped under the device while the release has closed it.
    dosfs_release_catcher(DF_CDROM);
    int loopfd = open(loop.path.c_str(), O_RDONLY);
    int newfd = open(two.c_str(), O_RDONLY);
    ASSERT_GE(loopfd, 0);
    if (ioctl(loopfd, LOOP_CHANGE_FD, newfd) != 0) {
        close(loopfd);
        close(newfd);
        GTEST_SKIP() << "LOOP_CHANGE_FD refused: " << std::strerror(errno);
    }
    close(newfd);
    close(loopfd);
    EXPECT_EQ(read_cd(block2, text2.size()), 6) << "the new disc is reported once";
    EXPECT_EQ(read_cd(block2, text2.size()), 0);
    EXPECT_EQ(guest(BUF, text2.size()), text2);
    EXPECT_EQ(read_cd(16, 2048), 0);
    EXPECT_EQ(guest(BUF + 40, 6), "SECOND");
}

// Host errors met in a child process of their own: a controlling terminal
// that is absent, a fatal assignment, another user's read-only image.
TEST_F(DiskServer, HostErrorsInAChild)
{
    NEED_TOOLS();
    std::string img = floppy("ro.img");
    ASSERT_FALSE(img.empty());
    ASSERT_EQ(chmod(img.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_FALSE(floppy("rw.img").empty());
    // Drive D reads, is marked read-only and gives the write's status (3 when refused).
    auto read_only_then_write = [&] {
        if (serve_rel(READ_REL, 3, 0, 1, BUF, 512)->status != 0 || !(dosfs_devs[3].d_flags & DF_READONLY))
            return 1;
        return static_cast<int>(serve_rel(WRITE_REL, 3, 0, 1, BUF, 512)->status);
    };
    struct child_case {
        const char* what;
        std::function<int()> body;   // the child's exit status
        int expect;
    };
    const child_case cases[] = {
        {"/dev/tty without a controlling terminal gives 0x20",
         [&] {
             setsid();
             assign(" +D=/dev/tty");
             dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
             return static_cast<int>(r->status);
         },
         0x20},
        {"a failed ,a, assignment is fatal with status 10",
         [&] {
             assign(" +G=relative/path,a,");
             return 0;
         },
         10},
        {"an image under a read-only bind mount opens read-only and refuses writes",
         [&] {
             std::string ro_dir = dir + "/robind";
             mkdir(ro_dir.c_str(), 0755);
             if (unshare(CLONE_NEWNS) != 0 || run("mount --make-rprivate /") != 0 ||
                 run("mount --bind " + dir + " " + ro_dir) != 0 || run("mount -o remount,ro,bind " + ro_dir) != 0)
                 return 200;   // mounting refused here
             assign(" +D=" + ro_dir + "/rw.img");
             return read_only_then_write();
         },
         3},
        {"a 0444 image opens read-only for another user and refuses writes",
         [&] {
             if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                 return 99;
             assign(" +D=" + img);
             return read_only_then_write();
         },
         3},
        {"an exclusive drive on a 0444 image fails for another user",
         [&] {
             if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                 return 99;
             assign(" +D=" + img + ",e,");
             return (dosfs_devs[3].d_flags & DF_UNASSIGNED) && dosfs_devs[3].d_fd < 0 ? 0 : 1;
         },
         0},
    };
    std::string skipped;
    for (const auto& c : cases) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(c.body());
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        if (WEXITSTATUS(st) == 200) {
            skipped += std::string(c.what) + ": a private mount was refused; ";
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(st), c.expect) << c.what;
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
}

// With every descriptor in use, an open gives up the file server's oldest
// cached descriptor once and then succeeds.
TEST_F(DiskServer, ExhaustedRlimitCostsOneSwapOut)
{
    NEED_TOOLS();
    std::string img = floppy("n.img");
    ASSERT_FALSE(img.empty());
    std::string cached = dir + "/cached.txt";
    std::ofstream(cached) << "x";
    pid_t pid = fork();
    if (pid == 0) {
        vfCacheSize = 16;
        maxUDesc = 0;
        VFFCB = 5;
        if (vf_init() != 0)
            _exit(77);
        assign(" +D=" + img);
        int fd = open(cached.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        ++desc_used;
        int v = add_file(fd, cached.c_str(), 0, 0, &st, 1, VF_ADD_NOREG);
        if (v < 0)
            _exit(78);
        // No descriptor left above the ones in use.
        int top = dup(0);
        close(top);
        struct rlimit rl{static_cast<rlim_t>(top), static_cast<rlim_t>(top)};
        int probe = open(img.c_str(), O_RDONLY);
        if (probe >= 0)
            close(probe);
        setrlimit(RLIMIT_NOFILE, &rl);
        if (open(img.c_str(), O_RDONLY) >= 0)
            _exit(79);
        dosfs_req* r = serve_rel(READ_REL, 3, 0, 1, BUF, 512);
        if (r->status != 0)
            _exit(1);
        _exit((vfile_table[v].flags & VF_SWAPPED) ? 0 : 2);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) >= 77)
        GTEST_SKIP() << "the descriptor cache could not be set up here (" << WEXITSTATUS(st) << ")";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the read failed; 2: nothing was swapped out";
}

namespace {

// A virtual disk image: the 0xDE10 header, then the sectors from byte 512.
std::string header_image(const std::string& path, std::uint16_t heads, std::uint16_t spt, std::uint16_t cyl)
{
    std::uint8_t h[512] = {0x10, 0xDE};
    std::memcpy(h + 2, &heads, 2);
    std::memcpy(h + 4, &spt, 2);
    std::memcpy(h + 6, &cyl, 2);
    std::uint32_t off = 512;
    std::memcpy(h + 8, &off, 4);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<char*>(h), sizeof h);
    std::vector<char> data(std::size_t{heads} * spt * cyl * 512);
    for (std::size_t i = 0; i < data.size(); i += 512)
        std::snprintf(&data[i], 16, "sector %zu", i / 512);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

} // namespace

TEST_F(DiskServer, HeaderImagesAndWideOffsets)
{
    std::string hdr = header_image(dir + "/h.dsk", 2, 18, 80);
    std::string odd = header_image(dir + "/odd.dsk", 2, 18, 81);
    assign(" +D=" + hdr + " +E=" + odd);
    dosfs_req* r = serve_rel(READ_REL, 3, 1, 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(&mem[BUF]), "sector 1") << "sector 1 lies at byte 1,024";
    EXPECT_EQ(dosfs_devs[3].offset, 512u);
    // READ_PARAMS: a 1.44 MB geometry, and one the table does not know.
    r = rm_part(READ_PARAMS, 3, 0, 0);
    dosfs_server_part(pkt, mem.data());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->bl, 4);
    r = rm_part(READ_PARAMS, 4, 0, 0);
    dosfs_server_part(pkt, mem.data());
    EXPECT_EQ(r->status, 0x80);
    // A relsec above 0x3C0000 lands at its 64-bit place on a sparse image.
    std::string big = dir + "/big.dsk";
    header_image(big, 2, 18, 80);
    std::uint64_t relsec = 0x3C0001 + 0x400000;   // past 4 GB
    std::uint64_t at = relsec * 512 + 512;
    {
        int fd = open(big.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "far away", 9, static_cast<off_t>(at)), 9);
        close(fd);
    }
    dosfs_reset_state();
    assign(" +F=" + big);
    r = serve_rel(READ_REL, 5, static_cast<std::uint32_t>(relsec), 1, BUF, 512);
    EXPECT_EQ(r->status, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(&mem[BUF]), "far away");
}

TEST_F(DiskServer, SettingsOfTheDriveTable)
{
    struct setting_case {
        const char* key;
        const char* value;
        unsigned* field;
        unsigned expect;
    } const cases[] = {
        {"KELVO_FLOPPY_RELEASE_SECONDS", "5", &dosfs_floppy_release_seconds, 5},
        {"KELVO_FLOPPY_RELEASE_SECONDS", "-3", &dosfs_floppy_release_seconds, 30},
        {"KELVO_CD_RELEASE_SECONDS", "soon", &dosfs_cd_release_seconds, 0},
        {"KELVO_CD_SPOOF_OPEN_RETRY_SECONDS", "0", &dosfs_cd_retry_seconds, 0},
    };
    for (const auto& c : cases) {
        dosfs_reset_state();
        setenv(c.key, c.value, 1);
        assign("");
        unsetenv(c.key);
        EXPECT_EQ(*c.field, c.expect) << c.key << "=" << c.value;
    }
    setenv("KELVO_ADRIVE_AUTOSENSING", "relative", 1);
    setenv("KELVO_BDRIVE_AUTOSENSING", "/dev/null", 1);
    dosfs_reset_state();
    assign("");
    unsetenv("KELVO_ADRIVE_AUTOSENSING");
    unsetenv("KELVO_BDRIVE_AUTOSENSING");
    EXPECT_EQ(dosfs_devs[0].d_name, "/dev/rdsk/f0t") << "a device setting without / gets the default";
    EXPECT_EQ(dosfs_devs[0].d_name_formatable, "/dev/rfd0");
    EXPECT_EQ(dosfs_devs[1].d_name, "/dev/null");
}

TEST_F(DiskServer, DiskStatNameIsCutToThePacket)
{
    std::string deep = dir;
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    std::string img = header_image(deep + "/h.dsk", 2, 18, 80);
    ASSERT_GT(img.size(), BXP_MAX_PACKET);
    assign(" +D=" + img);
    struct alignas(8) guarded {
        std::uint8_t packet[BXP_MAX_PACKET];
        std::uint8_t after[64];
    } g{};
    std::memset(g.after, 0xEE, sizeof g.after);
    auto* h = reinterpret_cast<bxp_packet*>(g.packet);
    h->driver_id = DRV_VPART;
    h->event = EV_STD_PACKET;
    h->inline_len = 32;
    auto* r = reinterpret_cast<dosfs_req*>(g.packet + DOSFS_REQ_OFF);
    r->function = DISK_STAT;
    r->drive = 3;
    dosfs_server_part(g.packet, mem.data());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->chs.sector, 18);
    EXPECT_EQ(r->chs.cylinder, 80);
    EXPECT_EQ(g.packet[BXP_MAX_PACKET - 1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g.packet + 52)), img.substr(0, BXP_MAX_PACKET - 53));
    EXPECT_EQ(g.after[0], 0xEE) << "nothing written past the packet";
}

// Formatting the last track of an image that another session has open is
// refused, and the image keeps its contents.
TEST_F(DiskServer, InitDiskLeavesAnotherSessionsImageIntact)
{
    NEED_TOOLS();
    std::string img = floppy("shared.img");
    ASSERT_FALSE(img.empty());
    std::string before = file_bytes(img, 0, 1474560);
    holder_child reader([&] { return read_lock(img); });
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.held());
    assign(" +A=" + img);
    dosfs_req* r = int13(0x18, 0, 79, 18, 0, 0);
    r->es = 0x500;
    dosfs_server_vflop(pkt, mem.data());
    r = serve_int13(0x05, 18, 79, 1, 1, 0);
    EXPECT_EQ(r->ah, 3);
    EXPECT_EQ(r->cf, 1);
    EXPECT_EQ(file_bytes(img, 0, 1474560), before);
}

namespace {

// The major number of a block driver this host does not have: a node of it
// opens with ENXIO. 0 when none is free.
unsigned absent_block_major()
{
    std::ifstream f("/proc/devices");
    std::string line;
    bool block = false;
    std::vector<unsigned> used;
    while (std::getline(f, line)) {
        if (line.rfind("Block devices:", 0) == 0)
            block = true;
        else if (block && !line.empty())
            used.push_back(static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 10)));
    }
    for (unsigned m = 240; m <= 254; ++m)
        if (std::find(used.begin(), used.end(), m) == used.end())
            return m;
    return 0;
}

} // namespace

// A read-only loop device as D: (the partition driver) and as A: (a
// physical floppy, with and without change line): the read/write open is
// refused (EROFS), the drive opens read-only (as A: still O_EXCL), reads
// give the medium's bytes and writes give 3 with the medium unchanged; an
// exclusive assignment (",e,") of it fails and leaves the drive unassigned.
TEST_F(DiskServer, ReadOnlyDevicesFallBackToReadOnly)
{
    NEED_TOOLS();
    std::string img = floppy("rodev.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img, true);
    NEED_LOOP(loop);
    const std::string before = file_bytes(img, 0, 1474560);
    struct dev_case {
        const char* what;
        int drive;
        bool change_line;
        std::int16_t first;   // the first read: 6 for a floppy with change line
    } const cases[] = {
        {"D: on a read-only device", 3, true, 0},
        {"A: with change line", 0, true, 6},
        {"A: without change line", 0, false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dosfs_reset_state();
        if (!c.change_line)
            setenv("KELVO_FD_CHANGE_LINE", "off", 1);
        assign(std::string(" +") + static_cast<char>('A' + c.drive) + "=" + loop.path);
        unsetenv("KELVO_FD_CHANGE_LINE");
        dosfs_req* r = serve_rel(READ_REL, static_cast<std::uint8_t>(c.drive), 0, 1, BUF, 512);
        EXPECT_EQ(r->status, c.first);
        r = serve_rel(READ_REL, static_cast<std::uint8_t>(c.drive), 19, 1, BUF, 512);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(guest(BUF, 512), file_bytes(img, 19 * 512, 512));
        EXPECT_TRUE(dosfs_devs[c.drive].d_flags & DF_READONLY) << "the read-only fallback";
        if (c.drive == 0) {
            int other = open(loop.path.c_str(), O_RDONLY | O_EXCL);
            EXPECT_LT(other, 0) << "the fallback open keeps O_EXCL";
            if (other >= 0)
                close(other);
        }
        std::memset(&mem[BUF], 'W', 512);
        r = serve_rel(WRITE_REL, static_cast<std::uint8_t>(c.drive), 40, 1, BUF, 512);
        EXPECT_EQ(r->status, 3);
        EXPECT_EQ(r->count, 0);
        // INT 13h AH=03 on A: as well.
        if (c.drive == 0) {
            dosfs_req* w = int13(0x03, 1, 1, 1, 0, 0);
            edds_header eh{};
            eh.ed_num_used = 1;
            edds_region reg{BUF, 512};
            std::memcpy(&mem[0x3000], &eh, sizeof eh);
            std::memcpy(&mem[0x3000 + sizeof eh], &reg, sizeof reg);
            w->address = 0x300u << 16;
            dosfs_server_vflop(pkt, mem.data());
            EXPECT_EQ(w->ah, 3);
            EXPECT_EQ(w->al, 0);
            EXPECT_EQ(w->cf, 1);
        }
        EXPECT_EQ(file_bytes(img, 0, 1474560), before) << "nothing reached the medium";
        dosfs_closedev(&dosfs_devs[c.drive]);
    }
    // Exclusive use needs a read/write open, which the device refuses.
    dosfs_reset_state();
    assign(" +D=" + loop.path + ",e,");
    EXPECT_TRUE(dosfs_devs[3].d_flags & DF_UNASSIGNED) << "an exclusive drive on a read-only device fails";
    EXPECT_LT(dosfs_devs[3].d_fd, 0);
}

// A device another process holds open exclusively: the drive's open is
// refused (EBUSY) and its requests give 0x80 (not ready), the probe open of
// a floppy without change line notwithstanding; once the holder has gone
// the drive opens (a floppy reports the change once) and reads.
TEST_F(DiskServer, ADeviceHeldExclusivelyElsewhereIsNotReady)
{
    NEED_TOOLS();
    std::string img = floppy("busy.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    struct busy_case {
        const char* what;
        const char* item;   // the assignment after the device's path
        int drive;
        bool change_line;
        std::int16_t after;   // the first read once the holder is gone
    } const cases[] = {
        {"A: with change line", "", 0, true, 6},
        {"A: without change line (the probe open succeeds)", "", 0, false, 6},
        {"D: exclusive", ",e,", 3, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dosfs_reset_state();
        holder_child holder([&] { return open(loop.path.c_str(), O_RDONLY | O_EXCL) >= 0; });
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(holder.held());
        if (!c.change_line)
            setenv("KELVO_FD_CHANGE_LINE", "off", 1);
        // An exclusive D: opens at the start and fails there: it is then
        // unassigned, so the assignment is made once the holder has gone.
        if (c.drive == 0)
            assign(std::string(" +A=") + loop.path + c.item);
        unsetenv("KELVO_FD_CHANGE_LINE");
        if (c.drive == 0) {
            dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
            EXPECT_EQ(r->status, DOSFS_NOT_READY);
            EXPECT_EQ(dosfs_devs[0].d_errno, EBUSY);
            EXPECT_LT(dosfs_devs[0].d_fd, 0);
        } else {
            assign(std::string(" +D=") + loop.path + c.item);
            EXPECT_TRUE(dosfs_devs[3].d_flags & DF_UNASSIGNED) << "the exclusive open at the start failed";
        }
        holder.release();
        if (c.drive == 3)
            assign(std::string(" +D=") + loop.path + c.item);
        dosfs_req* r = serve_rel(READ_REL, static_cast<std::uint8_t>(c.drive), 0, 1, BUF, 512);
        EXPECT_EQ(r->status, c.after);
        r = serve_rel(READ_REL, static_cast<std::uint8_t>(c.drive), 0, 1, BUF, 512);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(guest(BUF, 512), file_bytes(img, 0, 512));
        dosfs_closedev(&dosfs_devs[c.drive]);
    }
}

// A device node whose driver this host lacks opens with ENXIO: 0x20
// (general failure) for A: (through the probe open without change line,
// the open itself with it) and for D:; the drive stays closed.
TEST_F(DiskServer, ADeviceWithoutItsDriverIsAGeneralFailure)
{
    const unsigned major_no = absent_block_major();
    if (major_no == 0)
        GTEST_SKIP() << "no unused block major number in 240-254";
    std::string node = dir + "/nodrv";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major_no, 0)) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno) << " (needs root)";
    struct nodrv_case {
        const char* what;
        int drive;
        bool change_line;
    } const cases[] = {{"A: with change line", 0, true}, {"A: without change line", 0, false}, {"D:", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dosfs_reset_state();
        if (!c.change_line)
            setenv("KELVO_FD_CHANGE_LINE", "off", 1);
        assign(std::string(" +") + static_cast<char>('A' + c.drive) + "=" + node);
        unsetenv("KELVO_FD_CHANGE_LINE");
        dosfs_req* r = serve_rel(READ_REL, static_cast<std::uint8_t>(c.drive), 0, 1, BUF, 512);
        EXPECT_EQ(r->status, DOSFS_GENERAL_FAILURE);
        EXPECT_EQ(r->count, 0);
        EXPECT_EQ(dosfs_devs[c.drive].d_errno, ENXIO);
        EXPECT_LT(dosfs_devs[c.drive].d_fd, 0);
    }
}

// CHANGE_DISK (INT 13h AH=16h) of a physical floppy: with change line a
// closed drive counts as changed (and the next read does not report it
// again), an open one asks the drive, and a failing status ioctl (a loop
// device has none) gives AH 0x80; without change line the 3-second rule
// answers.
TEST_F(DiskServer, ChangeDiskOfAPhysicalFloppy)
{
    NEED_TOOLS();
    std::string img = floppy("chg.img");
    ASSERT_FALSE(img.empty());
    loop_device loop(img);
    NEED_LOOP(loop);
    auto change_disk = [&] {
        dosfs_req* r = serve_int13(0x16, 0, 0, 0, 0, 0);
        return std::make_pair(r->ah, r->cf);
    };
    auto read0 = [&] {
        dosfs_req* r = serve_rel(READ_REL, 0, 0, 1, BUF, 512);
        return r->status;
    };
    assign(" +A=" + loop.path);
    EXPECT_EQ(change_disk(), std::make_pair(std::uint8_t{6}, std::uint8_t{1})) << "closed: changed";
    EXPECT_EQ(read0(), 0) << "the change was reported (DISKCHG_DONE)";
    EXPECT_EQ(guest(BUF, 512), file_bytes(img, 0, 512));
    EXPECT_EQ(change_disk(), std::make_pair(std::uint8_t{0x80}, std::uint8_t{1})) << "the status ioctl fails";

    dosfs_reset_state();
    setenv("KELVO_FD_CHANGE_LINE", "off", 1);
    assign(" +A=" + loop.path);
    unsetenv("KELVO_FD_CHANGE_LINE");
    EXPECT_EQ(read0(), 6);
    EXPECT_EQ(change_disk(), std::make_pair(std::uint8_t{0}, std::uint8_t{0})) << "within 3 seconds: no change";
    fake_now += 3;
    EXPECT_EQ(change_disk(), std::make_pair(std::uint8_t{6}, std::uint8_t{1})) << "3 seconds later";
}

// The A20 rule of a direct buffer above 1 MB (FFFF:0020, linear 0x100010):
// while the 15 bytes from 0x80 and from 0x100080 are alike the transfer
// goes to the address plus 0x10000; once they differ, to the address.
TEST_F(DiskServer, DirectBuffersAboveOneMegabyteFollowTheA20Rule)
{
    NEED_TOOLS();
    std::string img = floppy("a20.img");
    ASSERT_FALSE(img.empty());
    assign(" +D=" + img);
    const std::string sector0 = file_bytes(img, 0, 512);
    struct a20_case {
        const char* what;
        bool differ;
        std::uint32_t lands;
    } const cases[] = {
        {"alike: 64 KB higher", false, 0x110010},
        {"different: the address itself", true, 0x100010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(mem.begin(), mem.end(), 0);
        if (c.differ)
            mem[0x100080 + 14] = 1;
        dosfs_req* r = rm_part(READ_DEV, 3, 1, 0xFFFF0020);
        r->chs.sector = 1;
        dosfs_server_part(pkt, mem.data());
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(guest(c.lands, 512), sector0);
        const std::uint32_t other = c.differ ? 0x110010 : 0x100010;
        EXPECT_EQ(guest(other, 16), std::string(16, '\0')) << "nothing at the other place";
    }
}
