// The disk server in a whole session: the installed dos (no display) in the
// e2e harness with a klvd of its own runs a nasm DOS image on the qemu back
// end. The image sends the floppy driver's INT 13h requests for drive 0
// through the packet port; A: is not assigned, so the server serves it from
// KELVO_ADRIVE_AUTOSENSING, here a FAT image made by mkfs.fat and mcopy. The
// guest keeps every answered request record and writes them, with copies
// of the sectors it read, to the last sectors of the image; the test reads
// them from the image once dos has ended.
#include "bridge/disk.h"
#include "dos_install.h"
#include "e2e_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string images = KELVO_TEST_IMAGES;

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool have_qemu()
{
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/qemu-system-i386").c_str(), X_OK) == 0)
            return true;
    return false;
}

std::string sector(const std::string& img, unsigned lba) { return img.substr(lba * 512u, 512); }

// The session's home, installation and floppy image in a scratch directory.
struct disk_session {
    std::string dir, home, var, image, settings;
    disk_session()
    {
        char tmpl[] = "/tmp/kelvo-disk-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
        home = dir + "/home";
        var = dir + "/var";
        image = dir + "/a.img";
        settings = dir + "/etc";
        std::system(("mkdir -p '" + home + "/.kelvo' '" + var + "/dosroot/dos' '" + var + "/image/std/vga' '" + var +
                     "/memfs' '" + settings + "'")
                        .c_str());
        std::ofstream(home + "/.kelvo/dos.cfd") << "session=dos\nversion=520-1\nmemory=4\ndisplaytype=vga\n"
                                                << "drive=c,unix," << home << ",map_standard\n"
                                                << "drive=j,sdos," << var << "/dosroot\n";
        std::ofstream(var + "/dosroot/dos/command.com");
        std::system(("cp '" + std::string(BRIDGE_INT13_IMAGE) + "' '" + var + "/image/std/vga/vga.img' && cp '" +
                     images + "/vga_rom.bin' '" + var + "/image/std/vga/vga.rom'")
                        .c_str());
    }
    ~disk_session() { std::system(("rm -rf '" + dir + "'").c_str()); }

    // A 1.44 MB FAT image holding HELLO.TXT, 512 bytes of 'h' in the first data cluster.
    bool make_floppy() const
    {
        std::ofstream(dir + "/hello.txt") << std::string(512, 'h');
        return std::system(("mkfs.fat -C '" + image + "' 1440 >/dev/null && mcopy -i '" + image + "' '" + dir +
                            "/hello.txt' ::HELLO.TXT")
                               .c_str()) == 0;
    }

    // dos in the harness, its environment `env` ("K=V ..."), the settings
    // file `kelvo` as /etc/default/kelvo when not empty.
    e2e::result run(const std::string& env, const std::string& kelvo) const
    {
        std::vector<std::string> opts;
        if (!kelvo.empty()) {
            std::ofstream(settings + "/kelvo") << kelvo;
            opts = {"--etc-default", settings};
        }
        e2e::add_install(opts);
        for (const char* f : {"bios.bin:lib/kelvo/bios.rom", "em_elf.bin:lib/kelvo/em.rom"})
            opts.insert(opts.end(), {"--usr-file", images + "/" + f});
        // The bound only keeps a guest that stopped answering from holding the test.
        std::string cmd = "cd '" + home + "' && env HOME='" + home + "' KELVO_ROOT_HOME='" + home + "' VARKELVO='" +
                          var + "' LC_ALL=C.UTF-8 DOS_LOG=7000:'" + dir + "/dos.log' " + env +
                          " timeout -k 5 120 /usr/bin/dos +b edit a.txt </dev/null";
        opts.insert(opts.end(), {"--", "/bin/sh", "-c", e2e::with_private_klvd(cmd, dir + "/klvd.err")});
        return e2e::run(opts);
    }
    // What the session left for a failure's message: the ends of dos's log and klvd's output.
    std::string traces() const
    {
        auto tail = [](const std::string& t) { return t.size() > 6000 ? t.substr(t.size() - 6000) : t; };
        return "---- dos.log ----\n" + tail(e2e::slurp(dir + "/dos.log")) + "\n---- klvd ----\n" +
               tail(e2e::slurp(dir + "/klvd.err"));
    }
};

// What one request's record holds after its answer.
struct want {
    const char* what;
    std::uint8_t function;
    std::int16_t status;
    std::uint8_t ah, al, cf;
};

TEST(DiskSessionE2e, AGuestReadsAndWritesTheAutosensingImageThroughInt13)
{
    if (!have_qemu())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    if (!have("mkfs.fat") || !have("mcopy") || !have("mtype"))
        GTEST_SKIP() << "mkfs.fat, mcopy and mtype are needed (packages dosfstools, mtools)";
    struct {
        const char* name;
        std::string env, kelvo;   // where the A: device is named
        bool change_line;
    } cases[] = {
        {"A: device in the environment", "KELVO_ADRIVE_AUTOSENSING=%IMG%", "", true},
        {"A: device in /etc/default/kelvo", "", "KELVO_ADRIVE_AUTOSENSING=%IMG%\n", true},
        {"no change line", "KELVO_ADRIVE_AUTOSENSING=%IMG% KELVO_FD_CHANGE_LINE=off", "", false},
    };
    const std::string msg = e2e::slurp(BRIDGE_INT13_IMAGE).substr(0xA000, 512);
    ASSERT_EQ(msg.size(), 512u) << "the guest's own sector";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_session s;
        ASSERT_TRUE(s.make_floppy());
        for (std::string* t : {&c.env, &c.kelvo})
            if (auto at = t->find("%IMG%"); at != std::string::npos)
                t->replace(at, 5, s.image);
        const std::string before = e2e::slurp(s.image);
        ASSERT_EQ(before.size(), 2880u * 512);

        e2e::result r = s.run(c.env, c.kelvo);
        E2E_SKIP_IF_REFUSED(r);
        ASSERT_EQ(r.status, 0) << "the guest ends the session with its exit request\n"
                               << r.out << r.err << s.traces();
        const std::string after = e2e::slurp(s.image);
        ASSERT_EQ(after.size(), before.size());

        // The records, as the server answered them into the guest's packets.
        const std::string rec = sector(after, 2876);
        auto record = [&](int i) {
            dosfs_req q;
            std::memcpy(&q, rec.data() + 32 * i, sizeof q);
            return q;
        };
        const want table[] = {
            {"READ_PARAMS before any open: geometry unknown", READ_PARAMS, 0x80, 0x80, 0, 1},
            c.change_line ? want{"first CHS read: the change, once", READ_DEV, 6, 6, 0, 1}
                          : want{"first CHS read without change line", READ_DEV, 0, 0, 1, 0},
            {"sector 0", READ_DEV, 0, 0, 1, 0},
            {"sector 19 (head 1, sector 2)", READ_DEV, 0, 0, 1, 0},
            {"sector 19 of a track of 18", READ_DEV, 4, 4, 0, 1},
            {"head 2 of 2", READ_DEV, 4, 4, 0, 1},
            {"write sector 33", WRITE_DEV, 0, 0, 1, 0},
            {"read sector 33 back", READ_DEV, 0, 0, 1, 0},
            {"AH 0Ch", DOSFS_NO_FUNCTION, 1, 1, 0, 1},
            {"BXP floppy packet: sector 1", READ_DEV, 0, 0, 1, 0},
            {"write 3 sectors from 3 regions", WRITE_DEV, 0, 0, 3, 0},
            {"READ_TYPE: a floppy with change line", READ_TYPE, 0, 2, 0, 0},
            {"GET_STATUS", GET_STATUS, 0, 0, 0, 0},
            {"READ_PARAMS once open", READ_PARAMS, 0, 0, 0, 0},
        };
        for (int i = 0; i < static_cast<int>(std::size(table)); ++i) {
            const want& w = table[i];
            dosfs_req q = record(i);
            EXPECT_EQ(rec[32 * i + 31], 2) << w.what << ": the packet device's status DONE";
            EXPECT_EQ(q.function, w.function) << w.what;
            EXPECT_EQ(q.drive, 0) << w.what;
            EXPECT_EQ(q.status, w.status) << w.what;
            EXPECT_EQ(q.ah, w.ah) << w.what;
            EXPECT_EQ(q.al, w.al) << w.what;
            EXPECT_EQ(q.cf, w.cf) << w.what;
        }
        dosfs_req p = record(13);
        EXPECT_EQ(p.bl, 4) << "a 1.44 MB drive";
        EXPECT_EQ(p.ch, 79);
        EXPECT_EQ(p.cl, 18);
        EXPECT_EQ(p.dh, 1);
        EXPECT_EQ(p.dl, 1);
        EXPECT_EQ(record(10).count, 3);

        // The guest read sector 33 back as it wrote it; HELLO.TXT now holds
        // the guest's sector.
        EXPECT_EQ(rec.substr(15 * 32, 4), std::string("CMP\x01", 4));
        EXPECT_EQ(sector(after, 33), msg);
        ASSERT_EQ(std::system(("mtype -i '" + s.image + "' ::HELLO.TXT > '" + s.dir + "/hello.out'").c_str()), 0);
        EXPECT_EQ(e2e::slurp(s.dir + "/hello.out"), msg) << "mtype reads the written sector as the file";

        // What the guest read, written out: sector 0, the root directory
        // (with the file mcopy put there) and sector 1 by the BXP packet.
        EXPECT_EQ(sector(after, 2877), sector(before, 0));
        EXPECT_EQ(sector(after, 2878), sector(before, 19));
        EXPECT_NE(sector(after, 2878).find("HELLO   TXT"), std::string::npos);
        EXPECT_EQ(sector(after, 2879), sector(before, 1));

        // Nothing else moved: the refused requests wrote nothing.
        for (unsigned lba = 0; lba < 2876; ++lba) {
            if (lba != 33) {
                ASSERT_EQ(sector(after, lba), sector(before, lba)) << "sector " << lba;
            }
        }
    }
}

} // namespace
