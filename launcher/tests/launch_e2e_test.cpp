// The session launch against a klvd of the test's own: a launcher process
// with a fixture session runs dosexec; the VM child parks in the start
// call, the server's wait for sync bit 1 returns and it issues call 9; the
// memory image is seen from another process; ending `dos` ends the VM and
// leaves no image file, process or driver record behind.
#include "host/pidfd.h"
#include "host/privs.h"
#include "klvd_fixture.h"

#include "bridge/bridge.h"
#include "fileserver/rlock/rlock.h"
#include "kelvo/klvcall.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"
#include "launcher/launch_seams.h"
#include "launcher/seams.h"
#include "launcher_test_util.h"
#include "host/devnode/devnode.h"
#include "host/klvd/dlnk.h"
#include "host/klvd/klvtest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <poll.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using launcher_test::child_of;
using launcher_test::dir_listing;
using launcher_test::image_as_seen_from_outside;
using launcher_test::read_file;
using launcher_test::wait_exit;
using launcher_test::scratch_dir;

const std::string images = KELVO_TEST_IMAGES;

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The report a helper stand-in wrote when it started ("" when none came
// within the bounded wait): its lines "key:\tvalue".
std::string wait_report(const std::string& dir, const std::string& name)
{
    const std::string path = dir + "/" + name + ".report";
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0)
        return "";
    inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    for (int rounds = 0; rounds < 600 && access(path.c_str(), F_OK) != 0; ++rounds) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
    }
    close(in);
    return slurp(path);
}

std::string field(const std::string& report, const std::string& key)
{
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":\t", 0) == 0)
            return line.substr(key.size() + 2);
    return "<" + key + " missing>";
}

// The installation of the fixture: the nasm images where the launcher
// looks for them.
struct installation {
    scratch_dir d;
    std::string var, stat, memfs, log, err, reports;
    installation()
    {
        var = d.dir("var", 0755);
        stat = d.dir("static", 0755);
        memfs = d.dir("var/memfs", 0755);
        for (const char* sub : {"var/image", "var/image/std", "var/image/std/vga", "var/image/std/cga"})
            d.dir(sub, 0755);
        d.file("var/image/std/cga/cga.img", read_file(images + "/cga_dos_image.bin"));
        d.file("var/image/std/vga/vga.img", read_file(images + "/dos_image.bin"));
        d.file("var/image/std/vga/vga.rom", read_file(images + "/vga_rom.bin"));
        d.file("static/bios.rom", read_file(images + "/bios.bin"));
        d.file("static/em.rom", read_file(images + "/em_elf.bin"));
        // The helper programs: stand-ins that report how they were started.
        for (const char* helper : {"crt", "keyrelay", "xwinscreen", "soundrelay"}) {
            std::string to = stat + "/" + helper;
            d.file(std::string("static/") + helper, read_file(KELVO_HELPER_STANDIN));
            chmod(to.c_str(), 0755);
        }
        reports = d.dir("reports", 0777);
        log = d.path + "/dos.log";
        err = d.path + "/dos.err";
    }
};

// A dos process that has been prepared as a plain VGA session without a
// display and then runs dosexec.
struct session_kind {
    char xmode = 0;          // X display mode
    int foreground = 0;
    const char* autobackground = nullptr;   // KELVO_AUTOBACKGROUND
    bool terminal = false;   // a text terminal session instead of no display
    const char* term = "xterm";
    int tty = -1;            // the terminal's descriptor for 0 and 1 (else /dev/null)
    char screen = 'v';       // the screen type
    // After dosexec: main's start-up steps and an exit (true), or the server
    // loop at once (these tests of the launch go straight to the loop).
    bool start_steps = false;
    const char* kbuf = "";   // the assignment list
    std::uint32_t mem_kb = 2048;   // the DOS memory size
    bool as_user = false;   // without the superuser's override of exclusive terminals
    const char* mbuf = "";  // the mouse list
};

pid_t start_dos(const installation& in, const std::string& opt_l, session_kind kind = {})
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int err = open(in.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(kind.tty >= 0 ? kind.tty : null, 0);
    dup2(kind.tty >= 0 ? kind.tty : null, 1);
    if (kind.term)
        setenv("TERM", kind.term, 1);
    else
        unsetenv("TERM");
    setenv("VARKELVO", in.var.c_str(), 1);
    setenv("STATICKELVO", in.stat.c_str(), 1);
    setenv("KELVO_STANDIN_DIR", in.reports.c_str(), 1);
    setenv("KELVO_STANDIN_KLVD_SOCKET", kelvo::paths().klvd_socket, 1);
    unsetenv("KELVO_MEMIMG_DIR");
    unsetenv("EM_LOG");
    unsetenv("KLVWIN_LOG");
    if (kind.autobackground)
        setenv("KELVO_AUTOBACKGROUND", kind.autobackground, 1);
    else
        unsetenv("KELVO_AUTOBACKGROUND");
    kelvo::settings_reset_for_tests();
    logFile = std::fopen(in.log.c_str(), "w");
    dbgEnable = 0x1000;
    launch_inputs& li = launch_in();
    li = launch_inputs{};
    li.dos_mem_kb = kind.mem_kb;
    li.screen_type = kind.screen;
    li.no_display = kind.xmode || kind.terminal ? 0 : 1;
    li.xwinscreen_running = kind.xmode;
    li.opt_l = opt_l;
    li.shared_drive = 'D';
    li.kbuf = kind.kbuf;
    li.mbuf = kind.mbuf;
    foreground = kind.foreground;
    if (open_klv_device() < 0)
        _exit(3);
    // The superuser's override of exclusive terminals goes with it.
    if (kind.as_user && host::priv_lower(host::priv::session_node) != 0)
        _exit(4);
    setup_signals();
    dosexec();
    if (kind.start_steps) {
        set_file_limits();   // as main does at its start, for the descriptor table
        server_start_steps();
        if (logFile)
            std::fflush(logFile);
        _exit(0);
    }
    tovin_server();
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!k.start(klvd_args, &why))
            GTEST_SKIP() << why;
    }
    // Starts dos and waits until the VM runs on the back end: the child is
    // in the start call and the server has issued call 9.
    void launch(const std::string& opt_l, session_kind kind = {})
    {
        dos = start_dos(in, opt_l, kind);
        ASSERT_GT(dos, 0);
        dos_fd = host::pidfd_open(dos);
        ASSERT_TRUE(k.wait_console("klv: VM 0 started on the")) << k.console() << slurp(in.err);
        vm = child_of(dos);
        ASSERT_GT(vm, 0);
        vm_fd = host::pidfd_open(vm);
        ASSERT_GE(vm_fd, 0);
    }
    void TearDown() override
    {
        if (dos > 0) {
            kill(dos, SIGKILL);
            waitpid(dos, nullptr, 0);
        }
        if (vm > 0)
            kill(vm, SIGKILL);
        for (int fd : {dos_fd, vm_fd})
            if (fd >= 0)
                close(fd);
    }
    // dos has ended: its VM process ends, klvd frees the VM's record and no
    // memory image file is left.
    void expect_vm_gone_with_dos(const char* what)
    {
        EXPECT_TRUE(wait_exit(vm_fd)) << what;
        vm = -1;
        EXPECT_TRUE(k.wait_console("klv: VM 0 exit")) << k.console();
        EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << k.console();
        EXPECT_EQ(dir_listing(in.memfs), "");
    }
    bool null_backend() const { return k.console().find("on the null back end") != std::string::npos; }
    // dos's first page once the guest has put `mark` at `at` in it (or the
    // page as last seen when it has not, after `tries` looks).
    std::string first_page_once(std::size_t at, const std::string& mark, int tries = 200)
    {
        std::string seen;
        launcher_test::watch_image(dos, 0x1000, seen, [&] { return seen.substr(at, mark.size()) == mark; }, tries);
        return seen;
    }

    std::vector<std::string> klvd_args{"--verbose"};
    klvd_instance k;
    installation in;
    pid_t dos = -1, vm = -1;
    int dos_fd = -1, vm_fd = -1;
};

TEST_F(Launch, VmParksInStartCallAndEndsWithDos)
{
    launch("");
    std::string log = slurp(in.log);
    EXPECT_NE(log.find("dosexec: running as child --"), std::string::npos);
    EXPECT_NE(log.find("dosexec: running as parent --"), std::string::npos) << "the wait for sync bit 1 returned";
    EXPECT_NE(log.find("tovin_server\nttyfile=/dev/null\n"), std::string::npos) << "the server loop runs";
    EXPECT_NE(log.find("About to start_vm"), std::string::npos);
    EXPECT_EQ(log.find("map_memimg failed"), std::string::npos) << "call 48 took the layout and the image";
    EXPECT_EQ(log.find("map_wrap failed"), std::string::npos);
    EXPECT_NE(log.find("Emulator load: ELF header found"), std::string::npos) << "call 21 took the emulator";
    EXPECT_NE(log.find("boot header at 0x7000: SS:SP 09000ffe CS:IP 07000100"), std::string::npos) << log;
    EXPECT_EQ(dir_listing(in.memfs), "") << "the image is unlinked once mapped";
    EXPECT_NE(slurp("/proc/" + std::to_string(vm) + "/maps").find("dosmemimg." + std::to_string(dos)),
              std::string::npos)
        << "the VM process shares the launcher's mapping";

    std::string seen = image_as_seen_from_outside(dos, 0xA0000);
    ASSERT_EQ(seen.size(), 0xA0000u) << seen;
    std::string dosimg = read_file(images + "/dos_image.bin");
    EXPECT_EQ(seen.substr(0x4A2, 4), dosimg.substr(0x4A2, 4));
    EXPECT_EQ(seen.substr(0x7100, 0x40), dosimg.substr(0x7100, 0x40)) << "the DOS image's code at 0700:0100";
    EXPECT_EQ(seen[0x4D1], 'D') << "the shared drive letter";
    EXPECT_EQ(seen.substr(0x4E0, 2), std::string("\x04\x30", 2)) << "devices initialised, floppies served";
    EXPECT_EQ(seen.substr(0x9FFF0, 3), std::string("M\x08\x00", 3)) << "the VM child's MCB chain";

    ASSERT_EQ(kill(dos, SIGTERM), 0);
    ASSERT_TRUE(wait_exit(dos_fd));
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    EXPECT_TRUE(WIFEXITED(st)) << st;
    expect_vm_gone_with_dos("the VM process ended");
}

// Closing the VM ends the server: its stream reports the VM gone.
// dosexec returns to main in the server, which then runs its start-up steps
// in their order: the record locks first (with the lock tables not built
// yet their attach is refused, and that one message ends the run), then
// the print slots, the version cache and the descriptor table.
// The real start steps attach the host's shared record-lock tables under
// their default keys; made by the test, they go again at its end.
class default_lock_tables {
public:
    default_lock_tables() : had_(shmget(shm_key(), 0, 0) >= 0 || semget(sem_key(), 0, 0) >= 0) {}
    ~default_lock_tables()
    {
        if (had_)
            return;
        if (int m = shmget(shm_key(), 0, 0); m >= 0)
            shmctl(m, IPC_RMID, nullptr);
        if (int s = semget(sem_key(), 0, 0); s >= 0)
            semctl(s, 0, IPC_RMID);
    }

private:
    static key_t shm_key() { return static_cast<key_t>(rlGetCfg(RL_CFG_SHM_KEY)); }
    static key_t sem_key() { return static_cast<key_t>(rlGetCfg(RL_CFG_SEM_KEY)); }
    bool had_;
};

TEST_F(Launch, ServerStartStepsRunAfterTheLaunchReturns)
{
    default_lock_tables tables;
    session_kind kind;
    kind.start_steps = true;
    dos = start_dos(in, "", kind);
    ASSERT_GT(dos, 0);
    dos_fd = host::pidfd_open(dos);
    ASSERT_TRUE(wait_exit(dos_fd));
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    std::string log = slurp(in.log), err = slurp(in.err);
    std::size_t parent = log.find("dosexec: running as parent --");
    std::size_t back = log.find("dosexec: returning to main\n");
    std::size_t rlock = log.find("rlock_init\n");
    std::size_t attach = log.find("rlock_init - calling rlockAttach\n");
    ASSERT_NE(parent, std::string::npos) << log;
    ASSERT_NE(back, std::string::npos) << log;
    EXPECT_LT(parent, back);
    ASSERT_NE(rlock, std::string::npos) << log;
    EXPECT_LT(back, rlock);
    ASSERT_NE(attach, std::string::npos) << log;
    EXPECT_LT(rlock, attach);
    EXPECT_EQ(log.find("tovin_server\n"), std::string::npos) << "no server loop before the steps";
    std::size_t tvcache = log.find("init_tvcache: flags");
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        ASSERT_NE(tvcache, std::string::npos) << log;
        EXPECT_LT(attach, tvcache);
    } else {
        // The refused attach: its one message, nothing after it.
        EXPECT_EQ(tvcache, std::string::npos) << log;
        std::size_t first = err.find('\n');
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find('\n', first + 1), std::string::npos) << "one message: " << err;
    }
}

// The VM process stops with its own fatal message before it is ready (an
// emulator image of the wrong version): that one message is the session's
// only one, and the server ends after it.
TEST_F(Launch, AFailureInTheVmProcessIsReportedOnce)
{
    std::string em = read_file(images + "/em_elf.bin");
    std::uint16_t wrong = 300;
    std::memcpy(em.data() + 0x100 + 24, &wrong, sizeof wrong);
    in.d.file("static/em.rom", em);
    dos = start_dos(in, "");
    ASSERT_GT(dos, 0);
    dos_fd = host::pidfd_open(dos);
    ASSERT_TRUE(wait_exit(dos_fd));
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    std::string err = slurp(in.err);
    std::string log = slurp(in.log);
    EXPECT_NE(log.find("printmsg msg_id=EM_VER"), std::string::npos) << "the VM process's message";
    EXPECT_EQ(err.find("waitsync"), std::string::npos) << "no second message from the server: " << err;
    std::size_t first = err.find('\n');
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find('\n', first + 1), std::string::npos) << "one message: " << err;
    EXPECT_EQ(log.find("printmsg msg_id=INTERNAL_ERR"), std::string::npos) << log;
    EXPECT_NE(log.find("waitsync: the VM process ended"), std::string::npos);
}

// An item whose real device cannot be opened: with ",w," the warning and
// the session runs; without a failure flag the VM process stops with
// status 1 and the session with it.
TEST_F(Launch, ARefusedItemWarnsOrEndsTheSessionByItsFlags)
{
    session_kind warn;
    warn.kbuf = " /dev/vcom1=/nonexistent/tty,,w,,TOKEN1=ser";
    launch("", warn);
    EXPECT_NE(slurp(in.err).find("IA_FAIL_W: ser /nonexistent/tty"), std::string::npos) << slurp(in.err);
    EXPECT_NE(slurp(in.log).find("About to start_vm"), std::string::npos);
    kill(dos, SIGKILL);
    waitpid(dos, nullptr, 0);
    dos = -1;
    kill(vm, SIGKILL);
    vm = -1;
    close(dos_fd);
    close(vm_fd);
    dos_fd = vm_fd = -1;

    session_kind abort;
    abort.kbuf = " /dev/vcom1=/nonexistent/tty,,,TOKEN1=ser";
    installation in2;
    dos = start_dos(in2, "", abort);
    ASSERT_GT(dos, 0);
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string err = slurp(in2.err);
    EXPECT_NE(err.find("IA_FAIL: ser /nonexistent/tty"), std::string::npos) << err;
    EXPECT_EQ(slurp(in2.log).find("About to start_vm"), std::string::npos);
}

// Direct items reach klvd's /dev/vgic: one range with interrupt 2 is one
// DINIT (interrupts 9, the physical side's offset); two ranges with two
// interrupts are three, first, range and list. A second session asking for
// ports the first holds stops with PORT_NA naming them, or with ",w,"
// warns (PORT_NA_W) and runs.
TEST_F(Launch, DirectItemsBindThroughVgicAndTakenPortsAreRefused)
{
    session_kind first;
    first.kbuf = " .3f8-3ff.2..=.2f8-2ff.2..,,,TOKEN1=.3f8-3ff.2..|||0|n"
                 " .300-31f,380-38f.5,2..=.300-31f,380-38f.5,2..,,,TOKEN1=card|||0|n";
    launch("", first);
    EXPECT_TRUE(k.wait_console("vgic: DINIT vm 0 flags 1 port 3f8-3ff offset FFFFFF00 intr 9 9 mem "
                               "ffffffff-ffffffff offset 0 dma -1 -1"))
        << k.console();
    const std::string steps[] = {
        "vgic: DINIT vm 0 flags 1 port 300-31f offset 0 intr 5 5",
        "vgic: DINIT vm 0 flags 1 port 380-38f offset 0 intr -1 -1",
        "vgic: DINIT vm 0 flags 1 port ffffffff-ffffffff offset 0 intr 2 2",
    };
    ASSERT_TRUE(k.wait_console(steps[2])) << k.console();
    const std::string console = k.console();
    std::size_t at = 0;
    for (const std::string& step : steps) {
        std::size_t next = console.find(step, at);
        EXPECT_NE(next, std::string::npos) << "in order: " << step << "\n" << console;
        at = next == std::string::npos ? at : next;
    }
    EXPECT_EQ(console.find("port 3f8-3ff offset FFFFFF00", console.find("port 3f8-3ff offset FFFFFF00") + 1),
              std::string::npos)
        << "one DINIT for the single range";

    const struct {
        const char* flags;
        const char* message;
        bool runs;
    } second[] = {{"", "PORT_NA: 2f8-2ff", false}, {"w,", "PORT_NA_W: 2f8-2ff", true}};
    for (const auto& c : second) {
        SCOPED_TRACE(c.message);
        installation in2;
        session_kind taken;
        const std::string kbuf = std::string(" .2f8-2ff.4..=.2f8-2ff.4..,,") + c.flags + ",TOKEN1=com2|||0|n";
        taken.kbuf = kbuf.c_str();
        pid_t other = start_dos(in2, "", taken);
        ASSERT_GT(other, 0);
        if (c.runs) {
            int fd = host::pidfd_open(other);
            ASSERT_TRUE(k.wait_console("klv: VM 1 started on the")) << k.console() << slurp(in2.err);
            EXPECT_NE(slurp(in2.err).find(c.message), std::string::npos) << slurp(in2.err);
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
            if (pid_t v = child_of(other); v > 0)
                kill(v, SIGKILL);
            close(fd);
            continue;
        }
        int st = 0;
        ASSERT_EQ(waitpid(other, &st, 0), other);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_NE(slurp(in2.err).find(c.message), std::string::npos) << slurp(in2.err);
        EXPECT_EQ(slurp(in2.log).find("About to start_vm"), std::string::npos);
    }
    EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "the first session goes on";
}

// A COM item on a terminal another process holds exclusively (the session
// without the superuser's override): ",w," warns with IA_FAIL_W and runs,
// ",g," runs and says nothing, no flag ends the VM process and the session
// with status 1. A host device that is no terminal opens but cannot stand
// for a serial port: INITDEV_FAIL.
TEST_F(Launch, ComItemsOnUnusableHostDevicesAreRefusedByTheirFlags)
{
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ioctl(slave, TIOCEXCL), 0);
    const std::string tty = name;
    const struct {
        std::string device;
        const char* flags;
        std::string message;   // "": none
        bool runs;
    } cases[] = {
        {tty, "w,", "IA_FAIL_W: ser " + tty, true},
        {tty, "g,", "", true},
        {tty, "", "IA_FAIL: ser " + tty, false},
        {"/dev/null", "w,", "INITDEV_FAIL_W: /dev/vcom1 /dev/null", true},
    };
    int started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        installation in2;
        session_kind kind;
        kind.as_user = true;
        const std::string kbuf = " /dev/vcom1=" + c.device + ",," + c.flags + ",TOKEN1=ser";
        kind.kbuf = kbuf.c_str();
        pid_t d = start_dos(in2, "", kind);
        ASSERT_GT(d, 0);
        if (c.runs) {
            ASSERT_TRUE(k.wait_console("started on the", ++started))
                << k.console() << slurp(in2.err) << slurp(in2.log) << waitpid(d, nullptr, WNOHANG);
            EXPECT_NE(slurp(in2.log).find("About to start_vm"), std::string::npos);
            pid_t v = child_of(d);
            kill(d, SIGKILL);
            waitpid(d, nullptr, 0);
            if (v > 0)
                kill(v, SIGKILL);
        } else {
            int st = 0;
            ASSERT_EQ(waitpid(d, &st, 0), d);
            ASSERT_TRUE(WIFEXITED(st)) << st;
            EXPECT_EQ(WEXITSTATUS(st), 1);
            EXPECT_EQ(slurp(in2.log).find("About to start_vm"), std::string::npos);
        }
        const std::string err = slurp(in2.err);
        if (!c.message.empty())
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("IA_FAIL"), std::string::npos) << err;
        if (c.device == tty)
            EXPECT_NE(slurp(in2.log).find("open failed errno=16"), std::string::npos) << "refused as busy";
        else
            EXPECT_NE(slurp(in2.log).find("QIOC_GETPPIFUNC on /dev/null failed errno=25"), std::string::npos)
                << "ENOTTY from klvd";
    }
    close(slave);
    close(master);
}

TEST_F(Launch, ClosingTheVmEndsTheServerWithVmDied)
{
    launch("");
    ASSERT_EQ(kill(vm, SIGKILL), 0);
    ASSERT_TRUE(wait_exit(dos_fd));
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << slurp(in.err);
    // The catalogue is hidden by klvd's path table here: the log names the message.
    EXPECT_NE(slurp(in.log).find("printmsg msg_id=VM_DIED flag_val=0x0"), std::string::npos) << slurp(in.log);
    vm = -1;
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << k.console();
    EXPECT_EQ(dir_listing(in.memfs), "");
}

// The launched server answers packets: the test plays the guest through the
// packet device's test entry, writing into the session's memory image.
class LaunchServed : public Launch {
protected:
    LaunchServed() { klvd_args.push_back("--test-minors"); }

    // The session's memory image, opened read-write from outside.
    int image_fd()
    {
        std::string pid = std::to_string(dos);
        std::ifstream maps("/proc/" + pid + "/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("/dosmemimg." + pid + " (deleted)") != std::string::npos)
                return open(("/proc/" + pid + "/map_files/" + line.substr(0, line.find(' '))).c_str(), O_RDWR);
        return -1;
    }
};

TEST_F(LaunchServed, TheServerBindsItsStreamAndAnswers)
{
    launch("");
    int img = image_fd();
    ASSERT_GE(img, 0) << std::strerror(errno);
    int dl = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
    ASSERT_GE(dl, 0) << std::strerror(errno);
    // An RM DXS request: the packet at 0x80000, the frame at 8100:0000, the
    // reply to 8180:0000. Returns the reply's header and first text bytes.
    auto rm_request = [&](std::uint8_t req, std::uint8_t seq) {
        std::uint8_t frame[64] = {};
        frame[24] = 41;   // a new request
        frame[25] = seq;
        frame[26] = req;
        EXPECT_EQ(pwrite(img, frame, sizeof frame, 0x81000), 64);
        std::uint8_t pkt[36] = {};
        pkt[2] = sizeof pkt;   // length; type 0 at offset 20: a DXS request
        const std::uint32_t t = 0x81000000, f = 0x81800000;
        std::memcpy(pkt + 28, &t, 4);
        std::memcpy(pkt + 32, &f, 4);
        EXPECT_EQ(pwrite(img, pkt, sizeof pkt, 0x80000), static_cast<ssize_t>(sizeof pkt));
        dlnk_test_req rq{0, 0x600, DLNK_T_OUT_PACKET, 0x80000, 0};
        EXPECT_EQ(dev_ioctl(dl, DLNK_TEST, &rq), 0) << std::strerror(errno);
        EXPECT_EQ(rq.result, static_cast<std::uint32_t>(DLNK_ST_DONE));
        std::string reply(67, '\0');
        EXPECT_EQ(pread(img, reply.data(), reply.size(), 0x81800), 67);
        return reply;
    };
    std::string r = rm_request(26, 1);   // no handler takes it
    EXPECT_EQ(r[20], 1) << "select: the bridge";
    EXPECT_EQ(r[25], 1) << "the request's seq";
    EXPECT_EQ(r[27], 1) << "INVALID_FUNCTION";
    r = rm_request(42, 2);   // GET_EXT_ERROR
    EXPECT_EQ(r[26], 42);
    EXPECT_EQ(r[32], 3) << "t_cnt";
    EXPECT_EQ(r.substr(64, 3), std::string("\x07\x04\xff", 3));
    close(dl);
    close(img);
    EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "the session goes on";
}

// The COM switch through the launched server, the guest's packet played by
// the test: COM1 is a pty slave that the VM process opened, handed to the
// server and closed. A disconnect answers 10, 1, 11 and lets the terminal go
// (its master reads EIO: nothing holds the slave); a reconnect answers 11,
// 0, 10 and takes it again; operation 2 gives -10, port 3 -11 with errno.
TEST_F(LaunchServed, TheComSwitchLetsTheRealPortGoAndTakesItAgain)
{
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    close(slave);   // the session's descriptors are the only ones
    session_kind com;
    const std::string kbuf = std::string(" /dev/vcom1=") + name + ",,,TOKEN1=ser";
    com.kbuf = kbuf.c_str();
    launch("", com);
    std::string log = slurp(in.log);
    ASSERT_NE(log.find("com hand-over: COM1 holds descriptor"), std::string::npos) << log << slurp(in.err);
    int img = image_fd();
    ASSERT_GE(img, 0) << std::strerror(errno);
    int dl = dev_open("/dev/dlnk", O_RDWR | O_CLOEXEC);
    ASSERT_GE(dl, 0) << std::strerror(errno);
    struct answer {
        std::int16_t status, result, status2;
        std::int32_t err;
    };
    auto comm_switch = [&](std::int16_t operation, std::int16_t port) {
        std::uint8_t pkt[64] = {};
        pkt[2] = sizeof pkt;
        const std::int16_t words[] = {8, operation, port, 99, 99, 99};   // SWT_COMM
        std::memcpy(pkt + 20, words, sizeof words);
        EXPECT_EQ(pwrite(img, pkt, sizeof pkt, 0x80000), static_cast<ssize_t>(sizeof pkt));
        dlnk_test_req rq{0, 0x600, DLNK_T_OUT_PACKET, 0x80000, 0};
        EXPECT_EQ(dev_ioctl(dl, DLNK_TEST, &rq), 0) << std::strerror(errno);
        EXPECT_EQ(pread(img, pkt, sizeof pkt, 0x80000), static_cast<ssize_t>(sizeof pkt));
        answer a{};
        std::memcpy(&a.status, pkt + 26, 2);
        std::memcpy(&a.result, pkt + 28, 2);
        std::memcpy(&a.status2, pkt + 30, 2);
        std::memcpy(&a.err, pkt + 32, 4);
        return a;
    };
    // Is the slave held by anyone? (a hang-up reads EIO on the master)
    auto master_hung_up = [&] {
        for (int rounds = 0; rounds < 500; ++rounds) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            char b;
            if (read(master, &b, 1) < 0 && errno == EIO)
                return true;
        }
        return false;
    };

    answer a = comm_switch(1, 1);
    EXPECT_EQ(a.status, 10) << "connected";
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status2, 11) << "disconnected";
    EXPECT_TRUE(master_hung_up()) << "no process of the session nor klvd keeps the port";

    a = comm_switch(0, 1);
    EXPECT_EQ(a.status, 11);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.status2, 10) << "connected again\n" << slurp(in.log);
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the slave is held again: no hang-up";

    a = comm_switch(2, 1);
    EXPECT_EQ(a.status, -10) << "no such operation";
    a = comm_switch(1, 3);
    EXPECT_EQ(a.status, -11) << "no such port";
    EXPECT_EQ(a.err, ENOENT);
    close(dl);
    close(img);
    close(master);
    EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "the session goes on";
}

// The same switch sent by a nasm guest: it disconnects COM1 and waits until
// the test has seen the terminal hang up, then reconnects, asks for an
// unknown operation and for port 3.
TEST_F(LaunchServed, AGuestSendsTheComSwitchPackets)
{
    in.d.file("var/image/std/vga/vga.img", read_file(images + "/comswitch_dos_image.bin"));
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << std::strerror(errno);
    close(slave);
    session_kind com;
    const std::string kbuf = std::string(" /dev/vcom1=") + name + ",,,TOKEN1=ser";
    com.kbuf = kbuf.c_str();
    launch("", com);
    if (null_backend())
        GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
    int img = image_fd();
    ASSERT_GE(img, 0) << std::strerror(errno);
    auto mark = [&] {
        std::uint16_t w = 0;
        EXPECT_EQ(pread(img, &w, sizeof w, 0x506), 2);
        return w;
    };
    auto until_mark = [&](std::uint16_t want) {
        for (int i = 0; i < 3000 && mark() != want; ++i)
            poll(nullptr, 0, 10);
        return mark() == want;
    };
    struct answer {
        std::int16_t status, result, status2;
        std::int32_t err;
    };
    auto packet = [&](off_t at) {
        std::uint8_t b[16] = {};
        EXPECT_EQ(pread(img, b, sizeof b, at + 26), 16);
        answer a{};
        std::memcpy(&a.status, b, 2);
        std::memcpy(&a.result, b + 2, 2);
        std::memcpy(&a.status2, b + 4, 2);
        std::memcpy(&a.err, b + 6, 4);
        return a;
    };
    ASSERT_TRUE(until_mark(0x1111)) << "the guest's disconnect\n" << k.console() << slurp(in.log);
    answer a = packet(0x8000);
    EXPECT_EQ(a.status, 10);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status2, 11);
    bool eio = false;
    for (int rounds = 0; !eio && rounds < 500; ++rounds) {
        pollfd p{master, POLLIN, 0};
        char c;
        eio = poll(&p, 1, 20) > 0 && read(master, &c, 1) < 0 && errno == EIO;
    }
    EXPECT_TRUE(eio) << "the pty master reads EIO: nothing holds the slave";
    const std::uint8_t go = 1;
    ASSERT_EQ(pwrite(img, &go, 1, 0x508), 1);
    ASSERT_TRUE(until_mark(0xD0DE)) << "the guest's other packets\n" << k.console() << slurp(in.log);
    a = packet(0x8100);
    EXPECT_EQ(a.status, 11);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.status2, 10);
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the slave is held again";
    EXPECT_EQ(packet(0x8200).status, -10);
    a = packet(0x8300);
    EXPECT_EQ(a.status, -11);
    EXPECT_EQ(a.err, ENOENT);
    close(img);
    close(master);
}

// An X session started in the foreground returns to the shell at once: the
// parent exits 0 and its child goes on as the session's server.
TEST_F(Launch, ForegroundXSessionGoesToTheBackground)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    session_kind x{'v', 1, nullptr};
    dos = start_dos(in, "", x);
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << slurp(in.err);
    ASSERT_TRUE(k.wait_console("klv: VM 0 started on the")) << k.console() << slurp(in.err);
    pid_t server = child_of(getpid(), k.pid);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(server, 0);
    dos = server;
    dos_fd = host::pidfd_open(server);
    vm = child_of(server);
    ASSERT_GT(vm, 0);
    vm_fd = host::pidfd_open(vm);
    std::string xrep = wait_report(in.reports, "xwinscreen");
    ASSERT_FALSE(xrep.empty()) << slurp(in.log);
    EXPECT_EQ(field(xrep, "arg4"), "vga");
    EXPECT_EQ(field(xrep, "arg9"), "dos");
    EXPECT_EQ(field(xrep, "arg16"), "a0000");
    EXPECT_EQ(field(xrep, "arg21"), std::to_string(server));
    ASSERT_EQ(kill(server, SIGTERM), 0);
    ASSERT_TRUE(wait_exit(dos_fd));
    waitpid(server, nullptr, 0);
    dos = -1;
    EXPECT_TRUE(wait_exit(vm_fd));
    vm = -1;
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << k.console();
}

// In X mode the server binds the virtual mouse without a real one (a zero
// ppistruct) and hands it to the screen program.
TEST_F(Launch, XModeBindsTheVirtualMouseForTheScreenProgram)
{
    session_kind x{'v', 1, "no"};
    x.mbuf = "/dev/vbmse3=/dev/null,,w,";
    launch("", x);
    std::string xrep = wait_report(in.reports, "xwinscreen");
    ASSERT_FALSE(xrep.empty()) << slurp(in.log);
    const std::string fd = field(xrep, "arg5");
    EXPECT_NE(fd, "0") << "a mouse descriptor\n" << slurp(in.log) << slurp(in.err);
    EXPECT_EQ(field(xrep, "fd" + fd).rfind("socket:", 0), 0u) << "the mouse node: " << xrep;
    EXPECT_EQ(slurp(in.err).find("IA_FAIL"), std::string::npos) << slurp(in.err);
}

TEST_F(Launch, AutobackgroundNoKeepsTheForeground)
{
    launch("", session_kind{'v', 1, "no"});
    EXPECT_EQ(waitpid(dos, nullptr, WNOHANG), 0) << "dos itself is the server";
    EXPECT_EQ(child_of(dos), vm);
}

// A terminal for a terminal session: the slave of a pty, its master kept
// open (and its output left unread) for the test's length.
struct test_terminal {
    int master = -1, slave = -1;
    test_terminal() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno); }
    // A terminal session in the foreground on this terminal.
    session_kind session() const
    {
        session_kind t;
        t.terminal = true;
        t.foreground = 1;
        t.tty = slave;
        return t;
    }
    ~test_terminal()
    {
        close(slave);
        close(master);
    }
};

TEST_F(Launch, TerminalSessionStartsItsHelpers)
{
    test_terminal tty;
    session_kind t = tty.session();
    launch("", t);
    std::string log = slurp(in.log);
    EXPECT_NE(log.find("Calling check_TERM_val"), std::string::npos);
    EXPECT_NE(log.find("sc_attached=0 kb_attached=0"), std::string::npos);
    EXPECT_NE(log.find("init_tty: tmode=a sc_attached=0"), std::string::npos) << log;
    // The screen program: the memory image, the display node and the type.
    std::string crt = wait_report(in.reports, "crt");
    ASSERT_FALSE(crt.empty()) << log;
    EXPECT_EQ(field(crt, "arg3"), "vga");
    EXPECT_NE(field(crt, "fd" + field(crt, "arg1")).find("dosmemimg"), std::string::npos) << crt;
    EXPECT_EQ(field(crt, "fd" + field(crt, "arg2")).rfind("socket:", 0), 0u) << "the display node: " << crt;
    EXPECT_EQ(field(crt, "CapEff"), "0000000000000000");
    // The keyboard program: VM id, its node, the screen program's pid, the mode.
    std::string kbd = wait_report(in.reports, "keyrelay");
    ASSERT_FALSE(kbd.empty()) << log;
    EXPECT_EQ(field(kbd, "arg1"), "0");
    EXPECT_EQ(field(kbd, "fd" + field(kbd, "arg2")).rfind("socket:", 0), 0u) << kbd;
    EXPECT_EQ(field(kbd, "arg3"), field(crt, "pid"));
    EXPECT_EQ(field(kbd, "arg4"), "a");
    // Not a DOS-only session type: the audio server, with the memory image
    // and /dev/null on 0-2 and nothing else of the server's.
    std::string audio = wait_report(in.reports, "soundrelay");
    ASSERT_FALSE(audio.empty()) << log;
    EXPECT_EQ(field(audio, "arg1"), "0x0");
    EXPECT_EQ(field(audio, "arg3"), "0x200000");
    for (const char* fd : {"fd0", "fd1", "fd2"})
        EXPECT_EQ(field(audio, fd), "/dev/null") << fd;
    int extra = 0;
    std::istringstream lines(audio);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("fd", 0) == 0 && line.rfind("fd0:", 0) != 0 && line.rfind("fd1:", 0) != 0 &&
            line.rfind("fd2:", 0) != 0) {
            ++extra;
            EXPECT_NE(line.find("dosmemimg"), std::string::npos) << line;
        }
    EXPECT_EQ(extra, 1) << audio;
}

TEST_F(Launch, TerminalSessionWithoutTermStops)
{
    test_terminal tty;
    session_kind t = tty.session();
    t.term = nullptr;
    dos = start_dos(in, "", t);
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 10) << st;
    // The catalogue text, or the bare id where klvd's path table hides the catalogue.
    std::string err = slurp(in.err);
    EXPECT_TRUE(err.find("The environment variable TERM is not set") != std::string::npos ||
                err.find("ENV_NOTSET: TERM") != std::string::npos)
        << err;
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << "the VM went with its server: " << k.console();
}

TEST_F(Launch, KilledServerTakesTheVmWithIt)
{
    launch("");
    ASSERT_EQ(kill(dos, SIGKILL), 0);
    ASSERT_TRUE(wait_exit(dos_fd));
    waitpid(dos, nullptr, 0);
    dos = -1;
    expect_vm_gone_with_dos("no VM process is left behind");
}

TEST_F(Launch, WithoutDosImageTheBootTableAndBios)
{
    launch("-");
    std::string seen = image_as_seen_from_outside(dos, 0x100000);
    ASSERT_EQ(seen.size(), 0x100000u) << seen;
    EXPECT_EQ(seen.substr(0x4A2, 4), std::string(4, '\0')) << "no DOS image";
    EXPECT_EQ(seen.substr(0xFFFF0, 5), std::string("\xEA\x00\x00\x00\xF8", 5)) << "the BIOS ends at 1 MB";
    // Free upper memory: C100-F7FF (video memory, the VGA ROM and the BIOS reserved).
    const std::uint16_t table[] = {0xC100, 0x3700, 0, 0};
    EXPECT_EQ(seen.substr(0xF0000, sizeof table), std::string(reinterpret_cast<const char*>(table), sizeof table));
}

TEST_F(Launch, GuestRunsTheDosImage)
{
    launch("");
    if (null_backend())
        GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
    std::string seen = first_page_once(0x500, "KELVODOS");
    ASSERT_EQ(seen.size(), 0x1000u) << seen << "\nklvd:\n" << k.console();
    EXPECT_EQ(seen.substr(0x500, 8), "KELVODOS") << k.console();
}

// The guest reads its CMOS through ports 70h/71h: the VM process added the
// second 1.44 MB drive (B) and the two-drive equipment bits to the host's
// one drive A, and the extended memory of the session's size.
TEST_F(Launch, GuestSeesTheCmosTheVmProcessWrote)
{
    in.d.file("var/image/std/vga/vga.img", read_file(images + "/cmos_dos_image.bin"));
    const struct {
        std::uint32_t mem_kb;
        std::uint16_t extended;
    } sizes[] = {{1088, 64}, {81920, 64512}};
    int round = 0;
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.mem_kb);
        session_kind kind;
        kind.mem_kb = c.mem_kb;
        dos = start_dos(in, "", kind);
        ASSERT_GT(dos, 0);
        dos_fd = host::pidfd_open(dos);
        ASSERT_TRUE(k.wait_console("klv: VM 0 started on the", ++round)) << k.console() << slurp(in.err);
        vm = child_of(dos);
        ASSERT_GT(vm, 0);
        vm_fd = host::pidfd_open(vm);
        if (null_backend())
            GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
        std::string seen = first_page_once(0x500, "KELVCMOS");
        ASSERT_EQ(seen.size(), 0x1000u) << "\nklvd:\n" << k.console();
        ASSERT_EQ(seen.substr(0x500, 8), "KELVCMOS") << k.console();
        const auto reg = [&](int i) { return static_cast<std::uint8_t>(seen[0x510 + i]); };
        EXPECT_EQ(reg(0), 0x44) << "drive A and drive B, both 1.44 MB";
        EXPECT_EQ(reg(1) & 0xC1, 0x41) << "two floppy drives in the equipment byte";
        EXPECT_EQ(reg(2) | reg(3) << 8, c.extended) << "extended memory, registers 17h/18h";
        EXPECT_EQ(reg(4) | reg(5) << 8, c.extended) << "and 30h/31h";
        TearDown();
        dos = vm = -1;
        dos_fd = vm_fd = -1;
        ASSERT_TRUE(k.wait_console("klv: VM 0 record freed", round)) << k.console();
    }
}

TEST_F(Launch, GuestRunsTheBiosFromTheResetVector)
{
    launch("-");
    if (null_backend())
        GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
    std::string seen = first_page_once(0x600, "KELVBIOS");
    ASSERT_EQ(seen.size(), 0x1000u) << seen << "\nklvd:\n" << k.console();
    EXPECT_EQ(seen.substr(0x600, 8), "KELVBIOS") << k.console();
}

} // namespace

namespace {

// The test emulator (it logs each fault it gets on its descriptor 2, the
// dos log of standard error here, and ends the VM with 0x40 + the fault).
class LaunchFaults : public Launch {
protected:
    void SetUp() override
    {
        klvd_args = {"--verbose", "--test-minors"};
        in.d.file("static/em.rom", read_file(KLVD_TEST_EM_IMAGE));
        Launch::SetUp();
    }
    // dos ends once its VM has: what the emulator logged by then.
    std::string emulator_log()
    {
        pollfd p{dos_fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 60000), 1) << "dos ended with its VM\n" << k.console();
        return slurp(in.err);
    }
};

// A prefixed CLI in the DOS image stops the VM: the emulator gets fault 17.
TEST_F(LaunchFaults, PrefixedCliGivesTheEmulatorFault17)
{
    in.d.file("var/image/std/vga/vga.img", read_file(images + "/cli_dos_image.bin"));
    launch("");
    if (null_backend())
        GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
    EXPECT_NE(emulator_log().find("trap 11 at 0700:0120"), std::string::npos) << k.console();
    EXPECT_TRUE(k.wait_console("klv: VM 0 stopping: trap 13")) << k.console();
}

// The reset key (what the keyboard controller's reset command does) while
// the DOS image idles: the emulator gets fault 20.
TEST_F(LaunchFaults, ResetKeyGivesTheEmulatorFault20)
{
    launch("");
    if (null_backend())
        GTEST_SKIP() << "the guest runs only with the qemu CPU back end wired into klvd (not in this build)";
    std::string seen = first_page_once(0x500, "KELVODOS", 500);
    auto signature = [&] { return seen.size() == 0x1000 ? seen.substr(0x500, 8) : std::string(); };
    ASSERT_EQ(signature(), "KELVODOS") << k.console();
    int test = dev_open((std::string(k.table.klvsys_dir) + "/" + KLVT_NODE).c_str(), O_RDWR);
    ASSERT_GE(test, 0) << "the test module's node";
    klvt_req t{};
    t.vm_id = 0;
    t.op = KLVT_RESET;
    EXPECT_EQ(dev_ioctl(test, KLVT_IOCTL, &t), 0) << std::strerror(errno);
    dev_close(test);
    EXPECT_NE(emulator_log().find("trap 14 at 0700:"), std::string::npos) << k.console();
}

} // namespace

// An X session on a CGA screen: the display program's video arguments are
// empty, and with the first display node held by another session the next
// one is used.
TEST_F(Launch, XSessionOnCgaWithTheFirstDisplayNodeInUse)
{
    int held = dev_open("/dev/vdsp/vdsp0", O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    session_kind x{'c', 0, "no"};
    x.screen = 'c';
    launch("", x);
    std::string xrep = wait_report(in.reports, "xwinscreen");
    ASSERT_FALSE(xrep.empty()) << slurp(in.log);
    EXPECT_EQ(field(xrep, "arg4"), "cga");
    EXPECT_EQ(field(xrep, "arg17"), "-1");
    EXPECT_EQ(field(xrep, "arg18"), "0");
    EXPECT_EQ(field(xrep, "arg19"), "0");
    EXPECT_EQ(field(xrep, "arg20"), "0");
    EXPECT_NE(slurp(in.log).find("Opened /dev/vdsp/vdsp1 "), std::string::npos) << slurp(in.log);
    dev_close(held);
}

// A screen program that cannot be executed ends the session at once: its
// message, status 1.
TEST_F(Launch, AScreenProgramThatCannotRunEndsTheSession)
{
    ASSERT_EQ(unlink((in.stat + "/crt").c_str()), 0);
    test_terminal tty;
    session_kind t = tty.session();
    dos = start_dos(in, "", t);
    int st = 0;
    ASSERT_EQ(waitpid(dos, &st, 0), dos);
    dos = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    std::string err = slurp(in.err);
    EXPECT_TRUE(err.find("EXEC_FAILED") != std::string::npos || err.find("could not be executed") != std::string::npos)
        << err;
    EXPECT_TRUE(k.wait_console("klv: VM 0 record freed")) << "the VM went with its server: " << k.console();
}
