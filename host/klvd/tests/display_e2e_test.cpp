// The display device and the virtual CMOS end to end: a private klvd with
// its test module and virtual clock, a real server and VM process running a
// nasm guest on the qemu back end, and a screen-program stand-in of our own
// (a process that waits in 0xAF05, reads the adapter record and takes the
// text from the shared memory image).
#include "klvd_guest_test.h"

#include "driver/dev/devbind.h"
#include "host/devnode/devnode.h"
#include "host/klvd/klvtest.h"
#include "kelvo/klvcall.h"
#include "klv/display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t BOOT = 0x7C00;
constexpr std::uint32_t CGA_ENTRY = BOOT, VGA_ENTRY = BOOT + 0x100, SERVER_WAIT_ENTRY = BOOT + 0x200,
                        CMOS_ENTRY = BOOT + 0x300, PROBE_ENTRY = BOOT + 0x400;
constexpr std::uint32_t GO = 0x500, RES = 0x600;
constexpr std::uint32_t SCREEN = 0xB8000;
constexpr std::uint32_t VM_WAITS = 0x2, SERVER_WAITS = 0x4, IR_SUSPEND = 0x2;
constexpr std::uint32_t TRACK = DINIT_DSP_TRACK;

// What the screen-program stand-in answers for one command.
struct screen_answer {
    int rc;
    int err;
    int length;
    std::uint8_t record[sizeof(vvga_record)];
    std::uint8_t text[16]; // the first cells of the screen, from the memory image
};

enum : char { WAIT_READ = 'w', READ = 'r', WAIT = 'W', RELEASE = 'R', QUIT = 'q' };

// The screen program: a process of its own on the display node, serving one
// command at a time over a pipe.
class screen_program {
public:
    void start(int vdsp_fd, const std::uint8_t* mem)
    {
        int cmd[2], ans[2];
        ASSERT_EQ(pipe(cmd), 0);
        ASSERT_EQ(pipe(ans), 0);
        pid = fork();
        if (pid == 0) {
            close(cmd[1]);
            close(ans[0]);
            serve(vdsp_fd, mem, cmd[0], ans[1]);
            _exit(0);
        }
        close(cmd[0]);
        close(ans[1]);
        to = cmd[1];
        from = ans[0];
    }
    ~screen_program()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (to >= 0)
            close(to);
        if (from >= 0)
            close(from);
    }
    void send(char c) { ASSERT_EQ(write(to, &c, 1), 1); }
    bool answered() const
    {
        pollfd p{from, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    screen_answer answer()
    {
        screen_answer a{};
        std::size_t got = 0;
        auto* p = reinterpret_cast<char*>(&a);
        while (got < sizeof a) {
            ssize_t n = read(from, p + got, sizeof a - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, sizeof a) << "the screen program answered";
        return a;
    }
    screen_answer ask(char c)
    {
        send(c);
        return answer();
    }
    pid_t pid = -1;

private:
    static void serve(int fd, const std::uint8_t* mem, int in, int out)
    {
        signal(SIGUSR1, [](int) {});
        char c;
        while (read(in, &c, 1) == 1 && c != QUIT) {
            screen_answer a{};
            if (c == WAIT || c == WAIT_READ || c == RELEASE) {
                a.rc = dev_ioctl(fd, c == RELEASE ? VDSP_RELEASE_VM : VDSP_WAIT_CHANGE, nullptr);
                a.err = a.rc < 0 ? errno : 0;
            }
            if ((c == WAIT_READ && a.rc >= 0) || c == READ) {
                std::uint8_t big[2000];
                ssize_t n = dev_read(fd, big, sizeof big);
                a.length = static_cast<int>(n);
                if (n < 0)
                    a.err = errno;
                else
                    std::memcpy(a.record, big, std::min<std::size_t>(std::size_t(n), sizeof a.record));
                std::memcpy(a.text, mem + SCREEN, sizeof a.text);
            }
            if (write(out, &a, sizeof a) != static_cast<ssize_t>(sizeof a))
                break;
        }
    }
    int to = -1, from = -1;
};

std::uint32_t word0(const screen_answer& a)
{
    std::uint32_t w;
    std::memcpy(&w, a.record, 4);
    return w;
}

class DisplayE2e : public klvd_guest_test {
protected:
    DisplayE2e() : klvd_guest_test(KLVD_DISPLAY_GUEST, BOOT, 0x401) {}

    void start_klvd(std::vector<std::string> args = {})
    {
        args.push_back("--virtual-clock");
        klvd_guest_test::start_klvd(args);
    }
    void TearDown() override
    {
        if (vdsp_fd >= 0)
            dev_close(vdsp_fd);
        vdsp_fd = -1;
        klvd_guest_test::TearDown();
    }
    void end_session()
    {
        if (vdsp_fd >= 0)
            dev_close(vdsp_fd);
        vdsp_fd = -1;
        klvd_guest_test::end_session();
    }
    klvt_req state() { return op(KLVT_DSP_STATE); }

    void go(std::uint16_t step)
    {
        std::memcpy(mem + GO, &step, 2);
        op(KLVT_RAISE, 5);
    }

    // Opens a display node and binds an adapter: the ioctl's result.
    int bind_display(std::uint32_t flags, int* err = nullptr)
    {
        // The first free node, as the server takes it: an earlier session's
        // stays bound until that VM's exit has run.
        for (int n = 0; vdsp_fd < 0 && n < 16; ++n)
            vdsp_fd = dev_open(("/dev/vdsp/vdsp" + std::to_string(n)).c_str(), O_RDWR);
        EXPECT_GE(vdsp_fd, 0) << std::strerror(errno);
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.flags = flags;
        int r = dev_ioctl(vdsp_fd, DINIT, &b);
        if (err)
            *err = r < 0 ? errno : 0;
        return r;
    }
    // Garbage on the screen, for DINIT to clear.
    void scribble_screen() { std::memset(mem + SCREEN, 0xAB, 4000); }
    bool screen_blank() const
    {
        for (int i = 0; i < 2000; ++i)
            if (word(SCREEN + 2 * i) != 0x0720)
                return false;
        return true;
    }

    int vdsp_fd = -1;

};

// A CGA guest writes text: the screen program blocked in 0xAF05 wakes with
// the change bits of exactly the pages written (after the third change
// notification while the guest keeps running, at once when it idles), the
// next read finds them clear, the registers the guest wrote and the cursor
// service show in the record, and the VM's end answers a waiting screen
// program with an error.
TEST_F(DisplayE2e, ScreenProgramFollowsACgaGuest)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    ASSERT_NO_FATAL_FAILURE(open_session());
    scribble_screen();
    ASSERT_NO_FATAL_FAILURE(start_vm_process(CGA_ENTRY, [&] {
        bind_clock();
        EXPECT_EQ(bind_display(DINIT_DSP_CGA | TRACK), 1) << std::strerror(errno);
    }));
    EXPECT_TRUE(screen_blank()) << "DINIT cleared 2000 cells to 0x0720";
    ASSERT_TRUE(done_at(RES)) << k.console();
    op(KLVT_CLOCK, 10); // the clock's callout runs at the guest's rate (each tick) from now
    screen_program screen;
    ASSERT_NO_FATAL_FAILURE(screen.start(vdsp_fd, mem));

    // The guest writes pages 0 and 2 and keeps running without a trap.
    screen.send(WAIT_READ);
    ASSERT_TRUE(guest_reaches([&] { return (state().count & SERVER_WAITS) != 0; })) << "the screen program waits";
    go(1);
    ASSERT_TRUE(done_at(RES + 2)) << k.console();
    for (std::uint16_t n = 1; n <= 2; ++n) {
        op(KLVT_CLOCK, 1);
        ASSERT_TRUE(guest_reaches([&] { return state().high == n; })) << "check " << n << " counted, irbits " << std::hex << state().value << "\n" << k.console();
        EXPECT_FALSE(screen.answered()) << "notification " << n << " only counts";
    }
    op(KLVT_CLOCK, 1);
    screen_answer a = screen.answer();
    ASSERT_EQ(a.rc, 1) << std::strerror(a.err);
    EXPECT_EQ(a.length, 52) << "a longer read gets the record";
    EXPECT_EQ(word0(a), 0b101u) << "pages 0 and 2, nothing else";
    const char hello[] = {'H', 7, 'E', 7, 'L', 7, 'L', 7, 'O', 7};
    EXPECT_EQ(std::memcmp(a.text, hello, sizeof hello), 0) << "the text from the memory image";
    EXPECT_EQ(word0(screen.ask(READ)), 0u) << "the read cleared the bits";

    // Written while the guest idles: the idle's check notifies at once.
    go(2);
    ASSERT_TRUE(done_at(RES + 4)) << k.console();
    a = screen.ask(WAIT_READ);
    ASSERT_EQ(a.rc, 1) << std::strerror(a.err);
    EXPECT_EQ(word0(a), 0b010u) << "page 1";

    go(3);
    ASSERT_TRUE(done_at(RES + 6)) << k.console();
    a = screen.ask(WAIT_READ);
    ASSERT_EQ(a.rc, 1) << std::strerror(a.err);
    vcga_record r;
    std::memcpy(&r, a.record, sizeof r);
    EXPECT_EQ(r.head.changed, VDSP_REGS_CHANGED);
    EXPECT_EQ(r.crtc[10], 0x0E);
    EXPECT_EQ(r.crtc_index, 10) << "index 20 was refused";
    EXPECT_EQ(r.mode, 0x09);
    EXPECT_EQ(r.color, 0x3F);
    EXPECT_EQ(r.crtc[14], 0x01) << "the cursor service";
    EXPECT_EQ(r.crtc[15], 0x50);
    EXPECT_EQ(mem[RES + 16], 0x09) << "status XOR 9";
    EXPECT_EQ(mem[RES + 17], 0x00) << "and back";
    EXPECT_EQ(mem[RES + 18], 0x09);
    EXPECT_EQ(r.status, 0x09);
    EXPECT_EQ(r.code_page, 437) << "the guest's code page, in the copy";
    EXPECT_EQ(r.head.dev_index, 0u);
    EXPECT_EQ(r.head.vpistr_word, 0u) << "no driver address in the copy";
    EXPECT_EQ(r.head.vm_word, 0u);
    EXPECT_EQ(mem[RES + 20], 0x21) << "CMOS 0x14 as the guest reads it: bits 4-5 = 10";

    // The VM process is killed while the screen program waits.
    screen.send(WAIT);
    ASSERT_TRUE(guest_reaches([&] { return (state().count & SERVER_WAITS) != 0; }));
    kill(vm_pid, SIGKILL);
    waitpid(vm_pid, nullptr, 0);
    vm_pid = -1;
    a = screen.answer();
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, EIO) << "the hang-up";
    // While the VM's exit runs a wait is answered EIO; once its display
    // has shut down, the entry is no longer bound.
    EXPECT_TRUE(guest_reaches([&] { return screen.ask(WAIT).err == EBADF; })) << k.console();
    a = screen.ask(READ);
    EXPECT_EQ(a.err, ENXIO);
}

// VGA: text pages counted from 0xB0000, the attribute flip-flop, the DAC,
// the CRTC at the address miscellaneous output selects, a word write split
// into bytes, the cursor service; graphics register 6 selecting graphics
// suspends the VM unless 0xAF25 was issued.
TEST_F(DisplayE2e, VgaRegistersAndGraphicsSuspend)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(VGA_ENTRY, [&] {
        bind_clock();
        EXPECT_EQ(bind_display(DINIT_DSP_VGA | TRACK), 1) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(RES)) << k.console();
    screen_program screen;
    ASSERT_NO_FATAL_FAILURE(screen.start(vdsp_fd, mem));

    go(1);
    ASSERT_TRUE(done_at(RES + 2)) << k.console();
    screen_answer a = screen.ask(WAIT_READ);
    ASSERT_EQ(a.rc, 1) << std::strerror(a.err);
    EXPECT_EQ(a.length, 900);
    EXPECT_EQ(word0(a), (1u << 8) | (1u << 11)) << "pages 0 and 3 of 0xB8000";

    go(2);
    ASSERT_TRUE(done_at(RES + 4)) << k.console();
    a = screen.ask(WAIT_READ);
    ASSERT_EQ(a.rc, 1) << std::strerror(a.err);
    vvga_record r;
    std::memcpy(&r, a.record, sizeof r);
    EXPECT_EQ(r.head.changed, VDSP_PAGE_BITS | VDSP_REGS_CHANGED) << "register writes mark the screen";
    EXPECT_EQ(r.attr[1], 0x3F);
    EXPECT_EQ(r.attr_index, 0x02);
    EXPECT_EQ(r.attr_flipflop, 1) << "index, data, index";
    EXPECT_EQ(r.dac[0][0], 63);
    EXPECT_EQ(r.dac[0][1], 0);
    EXPECT_EQ(r.dac[0][2], 0);
    EXPECT_EQ(r.dac_windex, 1);
    EXPECT_EQ(r.dac[1][2], 42) << "entry 1 keeps its preset";
    EXPECT_EQ(r.seq_index, 2);
    EXPECT_EQ(r.seq[1], 0x0F) << "the word's high byte to 0x3C5";
    EXPECT_EQ(r.misc, 0x66);
    EXPECT_EQ(r.crtc[10], 0x1F) << "the CRTC at 0x3B4";
    EXPECT_EQ(r.crtc[11], 0x0E) << "not at 0x3D4";
    EXPECT_EQ(r.crtc[14], 0x02);
    EXPECT_EQ(r.crtc[15], 0x03);

    ASSERT_EQ(dev_ioctl(vdsp_fd, VDSP_GRAPHICS_NOSUSPEND, nullptr), 1);
    go(3);
    ASSERT_TRUE(done_at(RES + 6)) << "0xAF25: graphics does not suspend\n" << k.console();
    a = screen.ask(WAIT_READ);
    EXPECT_NE(word0(a) & VDSP_GRAPHICS, 0u);

    ASSERT_EQ(dev_ioctl(vdsp_fd, VDSP_GRAPHICS_SUSPEND, nullptr), 1);
    go(4);
    ASSERT_TRUE(guest_reaches([&] { return (state().value & IR_SUSPEND) != 0; })) << k.console();
    EXPECT_NE(word(RES + 8), DONE) << "suspended at the write";
    a = screen.ask(READ);
    EXPECT_NE(word0(a) & VDSP_GRAPHICS, 0u);
    ASSERT_EQ(devinfo_done(task, 6), 0) << std::strerror(errno);
    EXPECT_TRUE(done_at(RES + 8)) << "resumed\n" << k.console();
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// A guest waiting for the display server (F86 0x0101) goes on at the screen
// program's 0xAF06 and 0xAF05; a read while it waits carries bit 20.
TEST_F(DisplayE2e, ServerWaitIsReleasedByTheScreenProgram)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(SERVER_WAIT_ENTRY, [&] {
        bind_clock();
        EXPECT_EQ(bind_display(DINIT_DSP_CGA | TRACK), 1) << std::strerror(errno);
    }));
    ASSERT_TRUE(done_at(RES)) << k.console();
    screen_program screen;
    ASSERT_NO_FATAL_FAILURE(screen.start(vdsp_fd, mem));
    auto vm_waits = [&] { return (state().count & VM_WAITS) != 0; };
    ASSERT_TRUE(guest_reaches(vm_waits)) << k.console();
    EXPECT_EQ(word(RES + 4), 0);
    screen_answer a = screen.ask(READ);
    EXPECT_NE(word0(a) & VDSP_VM_WAITS, 0u) << "the copy says the VM waits";
    EXPECT_EQ(word0(a) & ~VDSP_VM_WAITS & ~0xFu, 0u);

    EXPECT_EQ(screen.ask(RELEASE).rc, 1);
    ASSERT_TRUE(guest_reaches([&] { return word(RES + 4) == 1; })) << k.console();
    ASSERT_TRUE(guest_reaches(vm_waits));
    a = screen.ask(WAIT);
    EXPECT_EQ(a.rc, 1) << "the VM's next wait for the server wakes the screen program";
    EXPECT_TRUE(guest_reaches([&] { return word(RES + 4) == 2; })) << k.console();
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// DINIT per adapter: the screen cleared, CMOS 0x14 bits 4-5 as the guest
// reads them through 0x70/0x71 and the adapter's ports claimed (the VGA's
// CRTC answers at 0x3Dx with miscellaneous output 0x67).
TEST_F(DisplayE2e, DinitPerAdapter)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    struct row {
        const char* name;
        std::uint32_t flag;
        std::uint8_t equipment;
        std::uint8_t ports[5]; // IN from 0x3B4, 0x3BF, 0x3C4, 0x3CC, 0x3D4
    };
    const row rows[] = {
        {"MDA", DINIT_DSP_MDA, 0x31, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"Hercules", DINIT_DSP_HERC, 0x31, {0x00, 0x00, 0xFF, 0xFF, 0xFF}},
        {"CGA", DINIT_DSP_CGA, 0x21, {0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {"VGA", DINIT_DSP_VGA, 0x01, {0x00, 0xFF, 0x04, 0x67, 0x18}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(open_session());
        scribble_screen();
        ASSERT_NO_FATAL_FAILURE(start_vm_process(PROBE_ENTRY, [&] {
            int err = 0;
            EXPECT_EQ(bind_display(0, &err), -1);
            EXPECT_EQ(err, EINVAL) << "no adapter bit";
            EXPECT_EQ(bind_display(r.flag, &err), 1) << "a second DINIT after the EINVAL: " << std::strerror(err);
        }));
        ASSERT_TRUE(done_at(RES + 2)) << k.console();
        EXPECT_EQ(mem[RES + 16], r.equipment);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(mem[RES + 17 + i], r.ports[i]) << "port probe " << i;
        if (r.flag != DINIT_DSP_VGA && r.flag != DINIT_DSP_CGA) {
            EXPECT_EQ(word(0xB0000), 0x0720) << "the monochrome screen was cleared";
        } else {
            EXPECT_TRUE(screen_blank());
        }
        end_session();
    }
}

// The display node's errors, through real processes.
TEST_F(DisplayE2e, ErrorsOfTheDisplayNode)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(start_vm_process(PROBE_ENTRY, [] {}));
    errno = 0;
    EXPECT_LT(dev_open("/dev/vdsp/vdsp16", O_RDWR), 0) << "index past the sessions";
    EXPECT_EQ(errno, ENOENT);
    int fd = dev_open("/dev/vdsp/vdsp0", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    vdsp_fd = fd;
    EXPECT_LT(dev_open("/dev/vdsp/vdsp0", O_RDWR), 0);
    EXPECT_EQ(errno, EACCES) << "already open";
    EXPECT_EQ(dev_ioctl(fd, VDSP_WAIT_CHANGE, nullptr), -1);
    EXPECT_EQ(errno, EBADF) << "not bound";
    char buf[64];
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENXIO) << "read of an unbound device";

    // The block's word for the configuration block's address is 32 bits: the
    // block lives in the low 2 GB.
    void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    vdsp_config_block& config = *new (low) vdsp_config_block{};
    struct dinit_case {
        const char* what;
        std::uint32_t task;
        std::uint32_t flags;
        bool bad_address;
        std::uint32_t magic, func;
        std::uint64_t config;
        int err;
    };
    const auto cfg = reinterpret_cast<std::uint64_t>(&config);
    const dinit_case cases[] = {
        {"no such session", 12, DINIT_DSP_CGA, false, 0, 0, 0, ESRCH},
        {"task id past the table", 0xFFFF, DINIT_DSP_CGA, false, 0, 0, 0, ESRCH},
        {"block outside the caller", 0, DINIT_DSP_CGA, true, 0, 0, 0, EFAULT},
        {"no adapter bit", 0, TRACK, false, 0, 0, 0, EINVAL},
        {"configuration block outside the caller", 0, DINIT_DSP_CGA, false, 0, 0, 8, EFAULT},
        {"unknown real-device magic", 0, DINIT_DSP_CGA, false, 0x1234, 1, cfg, EINVAL},
        {"real display without a function", 0, DINIT_DSP_CGA, false, PPI_MAGIC, 0, cfg, EINVAL},
        {"real display without its configuration", 0, DINIT_DSP_CGA, false, PPI_MAGIC, 7, 0, EFAULT},
        {"a real display function nobody registered", 0, DINIT_DSP_CGA, false, PPI_MAGIC, 7, cfg, ENOENT},
    };
    for (const dinit_case& c : cases) {
        SCOPED_TRACE(c.what);
        dinit_block b{};
        b.task_id = c.task == 0 ? static_cast<std::uint32_t>(task) : c.task;
        b.flags = c.flags;
        b.ppi.ppi_magic = c.magic;
        b.ppi.ppi_func = c.func;
        b.config_addr = static_cast<std::uint32_t>(c.config);
        errno = 0;
        EXPECT_EQ(dev_ioctl(fd, DINIT, c.bad_address ? reinterpret_cast<void*>(8) : &b), -1);
        EXPECT_EQ(errno, c.err);
    }
    // Another user's session is not found.
    int other = in_child([&] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 99;
        dinit_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        b.flags = DINIT_DSP_CGA;
        return dev_ioctl(fd, DINIT, &b) == -1 && errno == ESRCH ? 0 : 1;
    });
    EXPECT_EQ(other, 0);

    ASSERT_EQ(bind_display(DINIT_DSP_CGA | TRACK), 1) << std::strerror(errno);
    EXPECT_EQ(dev_ioctl(fd, 0xAF30, nullptr), -1);
    EXPECT_EQ(errno, EINVAL) << "unknown command";
    EXPECT_EQ(dev_ioctl(fd, QIOC_ACQUIRE, nullptr), -1);
    EXPECT_EQ(errno, ENXIO) << "no real display function";
    dinit_block attach{};
    EXPECT_EQ(dev_ioctl(fd, DIOC_ATTACH, &attach), -1);
    EXPECT_EQ(errno, EINVAL) << "0xAF20 without magic, function and block";
    attach.ppi.ppi_magic = PPI_MAGIC;
    attach.ppi.ppi_func = 7;
    attach.config_addr = static_cast<std::uint32_t>(cfg);
    EXPECT_EQ(dev_ioctl(fd, DIOC_ATTACH, &attach), -1);
    EXPECT_EQ(errno, ENOENT) << "0xAF20 naming a function nobody registered";
    munmap(low, 4096);
    EXPECT_EQ(dev_read(fd, reinterpret_cast<void*>(8), 52), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(dev_read(fd, buf, 10), 10) << "a short read copies what was asked";

    // A signal ends the wait with EINTR.
    screen_program screen;
    ASSERT_NO_FATAL_FAILURE(screen.start(fd, mem));
    screen.send(WAIT);
    ASSERT_TRUE(guest_reaches([&] { return (state().count & SERVER_WAITS) != 0; }));
    kill(screen.pid, SIGUSR1);
    screen_answer a = screen.answer();
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.err, EINTR);
}

// The CMOS: the index port, the checksum a port write leaves stale, the
// clock 90 virtual seconds after the guest wrote seconds 0, and the ioctls
// of /dev/vcmos from real processes.
TEST_F(DisplayE2e, CmosClockAndIoctls)
{
    ASSERT_NO_FATAL_FAILURE(start_klvd());
    ASSERT_NO_FATAL_FAILURE(open_session());

    int cmos = dev_open("/dev/vcmos", O_RDWR);
    ASSERT_GE(cmos, 0) << std::strerror(errno);
    cmos_block b{};
    b.task_id = static_cast<std::uint32_t>(task);
    EXPECT_EQ(dev_ioctl(cmos, QIOC_GETCMOS, &b), -1);
    EXPECT_EQ(errno, ENOENT) << "before call 5 the VM has no CMOS";

    ASSERT_NO_FATAL_FAILURE(start_vm_process(CMOS_ENTRY, [&] { bind_clock(); }));
    ASSERT_TRUE(done_at(RES + 2)) << k.console();
    EXPECT_EQ(mem[RES + 16], 0x0A) << "0x8A selects register 0x0A";
    EXPECT_EQ(mem[RES + 17], 0x26);
    EXPECT_EQ(mem[RES + 18], 0x00) << "the checksum of the template";
    EXPECT_EQ(mem[RES + 19], 0xE3) << "a port write leaves it stale";

    op(KLVT_CLOCK, 90 * 100);
    go(2);
    ASSERT_TRUE(done_at(RES + 4)) << k.console();
    EXPECT_EQ(mem[RES + 20], 0x30) << "seconds";
    EXPECT_EQ(mem[RES + 21], 0x01) << "minutes";
    EXPECT_EQ(mem[RES + 22], 0x06) << "hours";

    ASSERT_EQ(dev_ioctl(cmos, QIOC_GETCMOS, &b), 1) << std::strerror(errno);
    EXPECT_EQ(b.regs[0x11], 0x05);
    EXPECT_EQ(b.regs[0x00], 0x30);
    b.regs[0x12] = 0x07;
    ASSERT_EQ(dev_ioctl(cmos, QIOC_SETCMOS, &b), 1) << std::strerror(errno);
    cmos_block c{};
    c.task_id = b.task_id;
    ASSERT_EQ(dev_ioctl(cmos, QIOC_GETCMOS, &c), 1);
    EXPECT_EQ(c.regs[0x12], 0x07);
    EXPECT_EQ(c.regs[0x2E], 0x00);
    EXPECT_EQ(c.regs[0x2F], 0xEF) << "SETCMOS recomputed the checksum";

    struct error_case {
        const char* what;
        std::uint32_t cmd;
        std::uint32_t task_id;
        bool bad_address;
        int err;
    };
    const error_case cases[] = {
        {"no such VM", QIOC_GETCMOS, 9, false, EBADF},
        {"task id past the table", QIOC_SETCMOS, 0x7FFFFFFF, false, EBADF},
        {"block outside the caller", QIOC_GETCMOS, 0, true, EFAULT},
        {"not a CMOS command", DINIT, 0, false, EINVAL},
    };
    for (const error_case& e : cases) {
        SCOPED_TRACE(e.what);
        cmos_block x{};
        x.task_id = e.task_id == 0 ? b.task_id : e.task_id;
        errno = 0;
        EXPECT_EQ(dev_ioctl(cmos, e.cmd, e.bad_address ? reinterpret_cast<void*>(8) : &x), -1);
        EXPECT_EQ(errno, e.err);
    }
    int other = in_child([&] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 99;
        cmos_block x{};
        x.task_id = b.task_id;
        return dev_ioctl(cmos, QIOC_SETCMOS, &x) == -1 && errno == EBADF ? 0 : 1;
    });
    EXPECT_EQ(other, 0) << "another user's session";
    dev_close(cmos);
    EXPECT_FALSE(vm_stopped()) << k.console();
}

// The host's floppy byte (klvd's setting) in the template: call 18 and a
// VM's CMOS.
TEST(DisplayE2eFloppy, HostFloppyByteRules)
{
    if (!klvd_have_qemu())
        GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
    struct row {
        const char* setting;
        int flopinfo;
        std::uint8_t equipment;
    };
    const row rows[] = {{"0x04", 0x40, 0x21}, {"0x44", 0x44, 0x61}, {"none", 0x40, 0x21}, {nullptr, 0x40, 0x21}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.setting ? r.setting : "default");
        klvd_instance k;
        std::vector<std::string> args{"--test-minors", "--cpu", "null"};
        if (r.setting) {
            args.push_back("--host-floppy");
            args.push_back(r.setting);
        }
        std::string why;
        if (!k.start(args, &why))
            GTEST_SKIP() << why;
        ASSERT_GE(open_klv_device(), 0);
        EXPECT_EQ(get_flopinfo(), r.flopinfo);
        int task = vm86_query();
        ASSERT_EQ(makevmsvr(0, task, 0), 0) << std::strerror(errno);
        // A VM process that stays after call 5 made the CMOS.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t vm = fork();
        if (vm == 0) {
            char ok = makevmproc(task) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        close(ready[0]);
        close(ready[1]);
        int cmos = dev_open("/dev/vcmos", O_RDWR);
        cmos_block b{};
        b.task_id = static_cast<std::uint32_t>(task);
        EXPECT_EQ(dev_ioctl(cmos, QIOC_GETCMOS, &b), 1) << std::strerror(errno);
        EXPECT_EQ(b.regs[0x10], r.flopinfo);
        EXPECT_EQ(b.regs[0x14], r.equipment);
        dev_close(cmos);
        kill(vm, SIGKILL);
        waitpid(vm, nullptr, 0);
        close_klv_device();
    }
}

} // namespace
