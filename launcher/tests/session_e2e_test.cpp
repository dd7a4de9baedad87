// A whole session against a klvd of the test's own: a forked launcher runs
// the real preparation on a fixture home, configuration and installation,
// then the launch with the prepared values. While the guest (the nasm DOS
// image) runs on the qemu back end, the composite startup files are checked
// byte for byte and the guest's signature is read from the memory image by
// another process; killing the server ends the VM and leaves nothing behind.
#include "host/pidfd.h"
#include "klvd_fixture.h"
#include "launcher_test_util.h"
#include "prep_test_support.h"
#include "startup_files_fixture.h"

#include "kelvo/klvcall.h"
#include "launcher/drives.h"
#include "launcher/images.h"
#include "launcher/launch.h"
#include "launcher/launch_seams.h"
#include "launcher/seams.h"
#include "launcher/startup_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

using namespace prep_test;
using launcher_test::child_of;
using launcher_test::dir_listing;
using launcher_test::watch_image;
using launcher_test::wait_exit;

namespace {

const std::string images = KELVO_TEST_IMAGES;

// The home, configuration and installation of the session: drive c the
// home, j the shared DOS drive, f a CD drive, z the tree; the global and personal
// startup files of the startup-file tests; the nasm images where the
// launcher looks for them.
struct session_fixture {
    tree t;
    std::string var, stat, dosroot, home, work, memfs, log, err;
    fixture_config f;
    explicit session_fixture(const char* dos_image = "dos_image.bin")
    {
        var = t.dir("var");
        stat = t.dir("static");
        dosroot = t.dir("var/dosroot");
        t.dir("var/dosroot/dos");
        home = t.dir("home/u");
        work = t.dir("home/u/work");
        memfs = t.dir("var/memfs");
        t.dir("var/image/std/vga");
        t.file("var/image/std/vga/vga.img", slurp(images + "/" + dos_image));
        t.file("var/image/std/vga/vga.rom", slurp(images + "/vga_rom.bin"));
        t.file("static/bios.rom", slurp(images + "/bios.bin"));
        t.file("static/em.rom", slurp(images + "/em_elf.bin"));
        t.file("var/dosroot/dos/version.dos", "DOSVER=\"MS-DOS 6.22\"\n");
        t.file("var/dosroot/autoexec.bat", startup_fixture::global_autoexec);
        t.file("home/u/AUTOEXEC.BAT", startup_fixture::personal_autoexec);
        t.file("var/dosroot/config.sys", startup_fixture::global_config_sys);
        t.file("home/u/CONFIG.SYS", startup_fixture::personal_config_sys);
        f.unix_drive('c', home);
        f.unix_drive('j', dosroot);
        f.other_drive('f', DRIVE_CDROM, "/dev/cdrom");
        f.unix_drive('z', t.root);   // the span of drive letters asks for the partition lines
        f.cfg.memory = 4;
        f.cfg.ems = 1;   // the image is laid out with EMS pages and window
        f.cfg.startpersonal = 1;
        f.save(home + "/.kelvo", "dos");
        log = t.root + "/dos.log";
        err = t.root + "/dos.err";
    }
};

// The composite config.sys: both files joined, the shell line taken out,
// the partition driver line for the image drives added.
const std::string expected_config_sys = "files=30\r\n"
                                        "device=j:\\kelvo\\lib\\part.sys 4\r\n"
                                        "buffers=20\r\n"
                                        "devicehigh=j:\\kelvo\\lib\\part.sys 9\r\n";

// The launcher: prepare_session for "dos <words>", the composite files'
// paths to `report` (one line each), then the launch.
// With `with_drives` the count and records get_BXP_drives gives for the
// prepared table's Unix drives follow the paths.
[[noreturn]] void run_dos(const session_fixture& s, const std::vector<std::string>& words, int report,
                          bool with_drives = false)
{
    int err = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    for (const char* k : {"KEYB", "KELVO_SMARTDRV_PARAM", "KELVO_GLOBAL_AUTOEXECBAT", "DOSPATH", "DOSENV", "WIN_LANG",
                          "ONUNIX", "DISPLAY", "XKELVO", "KELVO_SPCL_MSG", "KELVO_WIN_COMMAND", "DOSCONFIG",
                          "KELVO_VGA_IMAGE_DRIVES", "DOS_KEYBOARDTYPE", "KELVO_MEMIMG_DIR", "EM_LOG", "KLVWIN_LOG",
                          "KELVO_AUTOBACKGROUND"})
        unsetenv(k);
    setenv("KELVO_SMARTDRV_PARAM", "/X", 1);
    setenv("KEYB", "gr,850", 1);
    setenv("TERM", "xterm", 1);
    setenv("HOME", s.home.c_str(), 1);
    setenv("KELVO_ROOT_HOME", s.home.c_str(), 1);
    setenv("VARKELVO", s.var.c_str(), 1);
    setenv("STATICKELVO", s.stat.c_str(), 1);
    reset_all();
    startup_files_reset_for_tests();
    prepare_reset_for_tests();
    forget_dos_version();
    varkelvo_dir = s.var.c_str();
    statickelvo_dir = s.stat.c_str();
    logFile = std::fopen(s.log.c_str(), "w");
    dbgEnable = 0x1000;
    std::strcpy(working_dir, s.work.c_str());
    std::strcpy(start_dir, s.work.c_str());
    if (chdir(s.work.c_str()) != 0)
        _exit(2);
    std::vector<std::string> argv{"dos"};
    argv.insert(argv.end(), words.begin(), words.end());
    static argv_words* av = new argv_words(argv);
    av->install();
    prepare_session();
    std::string paths = std::string(get_composite_bat_path()) + "\n" + get_composite_sys_path() + "\n";
    if (with_drives) {
        std::vector<bxp_drive_record> recs(4);
        std::int32_t n = get_BXP_drives(BXP_UNIX, 4, recs.data());
        paths.append(reinterpret_cast<const char*>(&n), sizeof n);
        paths.append(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(bxp_drive_record));
    }
    if (write(report, paths.data(), paths.size()) != static_cast<ssize_t>(paths.size()))
        _exit(3);
    close(report);
    foreground = 0;
    launch_in() = launch_inputs{};
    fill_launch_inputs();
    if (open_klv_device() < 0)
        _exit(4);
    setup_signals();
    dosexec();
    // main's start-up steps attach the record-lock tables, which are not
    // built yet: the session goes to the server loop at once.
    tovin_server();
}

// The session's processes, killed when a check stops the case early.
struct session_procs {
    pid_t dos = -1, vm = -1;
    int dos_fd = -1, vm_fd = -1;
    ~session_procs()
    {
        for (pid_t p : {dos, vm})
            if (p > 0)
                kill(p, SIGKILL);
        if (dos > 0)
            waitpid(dos, nullptr, 0);
        for (int fd : {dos_fd, vm_fd})
            if (fd >= 0)
                close(fd);
    }
};

// The launcher for "dos <words>" forked into `p` (see run_dos); what it
// reported, read to its end, into `report`.
void start_launcher(const session_fixture& s, const std::vector<std::string>& words, session_procs& p,
                    std::string& report, bool with_drives = false)
{
    int rp[2];
    ASSERT_EQ(pipe(rp), 0);
    std::fflush(nullptr);
    p.dos = fork();
    if (p.dos == 0) {
        close(rp[0]);
        run_dos(s, words, rp[1], with_drives);
    }
    close(rp[1]);
    p.dos_fd = host::pidfd_open(p.dos);
    report = launcher_test::read_to_end(rp[0]);
    close(rp[0]);
}

// Once klvd has started the launcher's VM: its VM process into `p`, unless
// klvd runs the null back end (`guest_runs` false: no guest runs there).
void take_vm(const klvd_instance& k, const session_fixture& s, session_procs& p, bool& guest_runs)
{
    ASSERT_TRUE(k.wait_console("klv: VM 0 started on the"))
        << "no VM started\nklvd:\n" << k.console() << "\nerr:\n" << slurp(s.err) << "\nlog:\n" << slurp(s.log);
    guest_runs = k.console().find("on the null back end") == std::string::npos;
    if (!guest_runs)
        return;
    p.vm = child_of(p.dos);
    ASSERT_GT(p.vm, 0);
    p.vm_fd = host::pidfd_open(p.vm);
    ASSERT_GE(p.vm_fd, 0);
}

const char* const null_backend_skip = "the guest runs only with the qemu CPU back end (klvd runs the null one here)";

// The personal drive's boot information names the network: "vnet" binds a
// vne2000 card to the VM (klvd's log has its DINIT), no setting none. A
// direct item of the words reaches /dev/vgic as one DINIT.
TEST(Session, VnetNetworkBindsTheCardAndADirectItemReachesVgic)
{
    for (const bool vnet : {true, false}) {
        SCOPED_TRACE(vnet ? "NETWORK_TYPE=vnet" : "no setting");
        klvd_instance k;
        std::string why;
        if (!k.start({"--verbose"}, &why))
            GTEST_SKIP() << why;
        session_fixture s;
        s.t.dir("home/u/.boot");
        s.t.file("home/u/.boot/info.txt", vnet ? "NETWORK_TYPE=vnet\n" : "WINDOWS_VERSION=0\n");
        session_procs p;
        std::string report;
        const std::vector<std::string> words = vnet ? std::vector<std::string>{"+b", "edit", "a.txt"}
                                                    : std::vector<std::string>{"+a.3f8-3ff.2..=.2f8-2ff.2..", "+b",
                                                                               "edit", "a.txt"};
        ASSERT_NO_FATAL_FAILURE(start_launcher(s, words, p, report));
        ASSERT_TRUE(k.wait_console("klv: VM 0 started on the"))
            << "no VM started\nklvd:\n" << k.console() << "\nerr:\n" << slurp(s.err) << "\nlog:\n" << slurp(s.log);
        p.vm = child_of(p.dos);
        EXPECT_EQ(k.console().find("vne2000: DINIT vm 0 flags 0") != std::string::npos, vnet) << k.console();
        const std::string direct = "vgic: DINIT vm 0 flags 1 port 3f8-3ff offset FFFFFF00 intr 9 9";
        EXPECT_EQ(k.console().find(direct) != std::string::npos, !vnet) << k.console() << slurp(s.err);
    }
}

// The guest runs the DOS image from its boot header, or with option l '-'
// the BIOS from its reset vector; ending the server either way ends the VM
// through the driver's exit hook.
TEST(Session, PreparedSessionRunsTheGuestAndEndsWithItsServer)
{
    struct {
        const char* name;
        std::vector<std::string> words;
        int sig;
        std::size_t sig_at;   // where the guest writes its signature
        const char* signature;
        bool floppy_swap;     // the guest's floppy-swap bit
        const char* display;  // the configured display type's image
    } cases[] = {
        {"DOS image, server killed", {"+b", "edit", "a.txt"}, SIGKILL, 0x500, "KELVODOS", false, "vga"},
        {"DOS image, server terminated", {"+b", "edit", "a.txt"}, SIGTERM, 0x500, "KELVODOS", false, "vga"},
        {"BIOS from F000:FFF0 (option l '-')", {"-l", "+b", "edit", "a.txt"}, SIGKILL, 0x600, "KELVBIOS", false,
         "vga"},
        {"real floppies swapped (a:=b:)", {"+aa:=b:", "+b", "edit", "a.txt"}, SIGKILL, 0x500, "KELVODOS", true,
         "vga"},
        {"display type cga", {"+b", "edit", "a.txt"}, SIGKILL, 0x500, "KELVODOS", false, "cga"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sig = c.sig;
        klvd_instance k;
        std::string why;
        if (!k.start({"--verbose"}, &why))
            GTEST_SKIP() << why;
        session_fixture s;
        const std::string display = c.display;
        if (display == "cga") {
            s.t.dir("var/image/std/cga");
            // The same image with the CGA type in its boot header (at 0x7008).
            std::string img = slurp(images + "/dos_image.bin");
            ASSERT_GT(img.size(), 0x700Au);
            img[0x7008] = static_cast<char>(IMGTYPE_CGA & 0xff);
            img[0x7009] = static_cast<char>(IMGTYPE_CGA >> 8);
            s.t.file("var/image/std/cga/cga.img", img);
            s.f.cfg.displaytype = 3;
            s.f.save(s.home + "/.kelvo", "dos");
        }
        session_procs p;
        std::string paths;
        ASSERT_NO_FATAL_FAILURE(start_launcher(s, c.words, p, paths));
        const pid_t dos = p.dos;
        std::istringstream pl(paths);
        std::string bat, sys;
        std::getline(pl, bat);
        std::getline(pl, sys);
        bool guest_runs = false;
        ASSERT_NO_FATAL_FAILURE(take_vm(k, s, p, guest_runs));
        if (!guest_runs)
            GTEST_SKIP() << null_backend_skip;

        // The composite files the guest's DOS would read, in the personal
        // drive's tmp directory.
        EXPECT_EQ(bat.substr(0, s.home.size() + 5), s.home + "/tmp/");
        EXPECT_EQ(sys.substr(0, s.home.size() + 5), s.home + "/tmp/");
        EXPECT_EQ(slurp(bat), startup_fixture::composite_autoexec);
        EXPECT_EQ(slurp(sys), expected_config_sys);

        std::string seen;
        watch_image(dos, 0x1000, seen, [&] { return seen.substr(c.sig_at, 8) == c.signature; }, 500);
        ASSERT_EQ(seen.size(), 0x1000u) << seen;
        EXPECT_EQ(seen.substr(c.sig_at, 8), c.signature) << "the guest wrote its signature\nklvd:\n" << k.console();
        const bool dos_image = c.sig_at == 0x500;
        EXPECT_EQ(seen.substr(0x4A2, 4) != std::string(4, '\0'), dos_image) << "the boot header's far pointer";
        EXPECT_EQ(seen[0x4D1], 'j') << "the prepared session's shared DOS drive";
        EXPECT_EQ((seen[VMF_FLOPPY_SWAP] & 1) != 0, c.floppy_swap) << "the floppy-swap bit";
        EXPECT_EQ(dir_listing(s.memfs), "") << "the image is unlinked once mapped";
        std::string log = slurp(s.log);
        EXPECT_NE(log.find("/image/std/" + display + "/" + display + ".img'"), std::string::npos)
            << "the configured display type's image\n" << log;
        EXPECT_NE(log.find("mem_emssize 0x100000\n"), std::string::npos) << "the configured EMS is laid out\n" << log;
        EXPECT_EQ(log.find("map_memimg failed"), std::string::npos) << "call 48 took the layout";
        EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "the session goes on while the guest idles";

        ASSERT_EQ(kill(dos, sig), 0);
        ASSERT_TRUE(wait_exit(p.dos_fd));
        int st = 0;
        ASSERT_EQ(waitpid(dos, &st, 0), dos);
        p.dos = -1;
        if (sig == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(st)) << "the server ends the session itself: " << st;
            EXPECT_NE(access(bat.c_str(), F_OK), 0) << "the session's end removes the composite autoexec.bat";
            EXPECT_NE(access(sys.c_str(), F_OK), 0) << "the session's end removes the composite config.sys";
        }
        EXPECT_TRUE(wait_exit(p.vm_fd)) << "no VM process is left behind";
        p.vm = -1;
        EXPECT_TRUE(k.wait_console("klv: VM 0 exit")) << k.console();
        EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << k.console();
        EXPECT_EQ(dir_listing(s.memfs), "") << "no memory image file";
    }
}

// The DOS image hands an RM request and a BXP drive query to the packet
// port: the server answers the request no handler takes with INVALID_FUNCTION
// and the query with the prepared drive table; closing the VM then ends the
// server with status 10.
TEST(Session, PreparedSessionServesThePacketPortAndEndsWhenTheVmCloses)
{
    constexpr std::size_t RESULTS = 0x500, BXP_PKT = 0x8100, REPLY = 0x9800, DRIVES = 0xA000, LEN = 0xB000;
    klvd_instance k;
    std::string why;
    if (!k.start({"--verbose"}, &why))
        GTEST_SKIP() << why;
    session_fixture s("port_dos_image.bin");
    session_procs p;
    std::string report;
    ASSERT_NO_FATAL_FAILURE(start_launcher(s, {"+b", "edit", "a.txt"}, p, report, true));
    const pid_t dos = p.dos;
    const std::size_t nl = report.find('\n', report.find('\n') + 1);
    ASSERT_NE(nl, std::string::npos) << "the launcher's report";
    const std::string drv = report.substr(nl + 1);
    ASSERT_EQ(drv.size(), 4 + 4 * sizeof(bxp_drive_record)) << "the prepared drive table";
    std::int32_t want_count = 0;
    std::memcpy(&want_count, drv.data(), 4);
    ASSERT_GE(want_count, 1) << "the fixture has Unix drives";
    ASSERT_LE(want_count, 4);

    bool guest_runs = false;
    ASSERT_NO_FATAL_FAILURE(take_vm(k, s, p, guest_runs));
    if (!guest_runs)
        GTEST_SKIP() << null_backend_skip;

    std::string mem;
    auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<std::uint8_t>(mem[at]) | static_cast<std::uint8_t>(mem[at + 1]) << 8);
    };
    watch_image(dos, LEN, mem, [&] { return word(RESULTS + 6) == 0xD0DE; }, 1000);
    ASSERT_EQ(mem.size(), LEN) << mem;
    ASSERT_EQ(word(RESULTS + 6), 0xD0DE) << "the guest got both answers\nklvd:\n" << k.console() << "\nerr:\n"
                                         << slurp(s.err) << "\nlog:\n" << slurp(s.log);

    // The RM request: the reply frame carries the request's sequence and
    // the DOS result INVALID_FUNCTION, with no text.
    EXPECT_EQ(mem[RESULTS + 0], 2) << "DONE";
    EXPECT_EQ(mem[REPLY + 25], 1) << "seq";
    EXPECT_EQ(mem[REPLY + 27], 1) << "INVALID_FUNCTION";
    EXPECT_EQ(word(REPLY + 32), 0) << "t_cnt";

    // The drive query: the count in the packet, the records in the region,
    // as the launcher's drive table gives them.
    EXPECT_EQ(mem[RESULTS + 1], 2) << "DONE";
    EXPECT_EQ(static_cast<std::int16_t>(word(BXP_PKT + 20)), want_count);
    EXPECT_EQ(word(BXP_PKT + 4), 1) << "EV_QUERY_DRVS, no failure flag";
    for (int i = 0; i < want_count; ++i) {
        bxp_drive_record want{}, got{};
        std::memcpy(&want, drv.data() + 4 + i * sizeof want, sizeof want);
        std::memcpy(&got, mem.data() + DRIVES + i * sizeof got, sizeof got);
        EXPECT_EQ(got.drive, want.drive) << i;
        EXPECT_EQ(got.flags, want.flags) << i;
        EXPECT_STREQ(got.path, want.path) << i;
    }
    EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "the session goes on while the guest idles";

    // Closing the VM ends the server by the reaping rule: VM_DIED, status 1.
    ASSERT_EQ(kill(p.vm, SIGKILL), 0);
    EXPECT_TRUE(wait_exit(p.vm_fd));
    p.vm = -1;
    ASSERT_TRUE(wait_exit(p.dos_fd)) << "the server ends with its VM";
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    p.dos = -1;
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string out = slurp(s.err) + slurp(s.log);
    EXPECT_NE(out.find("VM_DIED"), std::string::npos) << out;
}

} // namespace
