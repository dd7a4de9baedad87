// The terminal module on a real pty with terminal descriptions of our own
// (compiled with tic at build time). The module keeps process-wide state, so
// every case runs in a child whose descriptors 0 and 1 are the pty's slave.
#include "bridge/tty_save.h"
#include "launcher_test_util.h"
#include "launcher/terminal.h"

#include "kelvo/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

struct child_result {
    std::string screen;   // what the child wrote to the terminal
    std::string report;   // what it wrote to its report pipe
    int status = -1;
};

void write_all(int fd, const void* p, std::size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            _exit(90);
        c += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Runs `body` in a child on a new pty; `term` is its TERM (nullptr: unset).
// `before` adjusts the slave's modes first. The body reports through `rep`;
// the parent reads the master until the child has ended.
child_result run_on_pty(const char* term, const std::function<void(int rep)>& body,
                        const std::function<void(termios&)>& before = {},
                        const std::function<void(int master, const std::string& report)>& on_report = {})
{
    child_result res;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return res;
    }
    if (before) {
        termios t{};
        tcgetattr(slave, &t);
        before(t);
        tcsetattr(slave, TCSANOW, &t);
    }
    int rep[2];
    if (pipe2(rep, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return res;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(rep[0]);
        dup2(slave, 0);
        dup2(slave, 1);
        if (slave > 1)
            close(slave);
        setenv("TERMINFO", KELVO_TEST_TERMINFO, 1);
        if (term)
            setenv("TERM", term, 1);
        else
            unsetenv("TERM");
        body(rep[1]);
        _exit(0);
    }
    close(slave);
    close(rep[1]);
    char buf[4096];
    bool master_open = true, rep_open = true;
    while (master_open || rep_open) {
        pollfd p[2] = {{master, POLLIN, 0}, {rep[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno == EINTR)
            continue;
        if (master_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                res.screen.append(buf, static_cast<std::size_t>(n));
            else
                master_open = false;   // EIO once the slave's last holder has gone
        }
        if (rep_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(rep[0], buf, sizeof buf);
            if (n > 0) {
                res.report.append(buf, static_cast<std::size_t>(n));
                if (on_report)
                    on_report(master, res.report);
            } else {
                rep_open = false;
            }
        }
    }
    close(master);
    close(rep[0]);
    waitpid(pid, &res.status, 0);
    return res;
}

void report(int rep, const std::string& s) { write_all(rep, s.data(), s.size()); }

std::string modes_line(const char* tag)
{
    termios t{};
    tcgetattr(0, &t);
    char line[200];
    std::snprintf(line, sizeof line, "%s echo=%d icanon=%d isig=%d opost=%d ixon=%d icrnl=%d cs8=%d vmin=%d vstart=%d vstop=%d\n",
                  tag, !!(t.c_lflag & ECHO), !!(t.c_lflag & ICANON), !!(t.c_lflag & ISIG), !!(t.c_oflag & OPOST),
                  !!(t.c_iflag & IXON), !!(t.c_iflag & ICRNL), (t.c_cflag & CSIZE) == CS8, t.c_cc[VMIN], t.c_cc[VSTART],
                  t.c_cc[VSTOP]);
    return line;
}

// The whole start and end of a session on the terminal: save, check, choose,
// init, restore.
void session_on_terminal(int rep)
{
    save_tty();
    std::string name;
    int r = check_TERM_val(&name);
    int scroll = -1;
    int caps = check_term_caps(&scroll);
    tmode = ascii_or_scancode();
    report(rep, "term=" + std::to_string(r) + " name=" + name + " caps=" + std::to_string(caps) +
                    " scroll=" + std::to_string(scroll) + " tmode=" + std::string(1, tmode) + "\n");
    report(rep, modes_line("saved"));
    tty_flush();
    write_all(1, "|INIT|", 6);
    report(rep, "init=" + std::to_string(init_tty()) + "\n");
    report(rep, modes_line("raw"));
    write_all(1, "|RESTORE|", 9);
    restore_tty();
    report(rep, modes_line("restored"));
}

std::string after(const std::string& s, const std::string& mark)
{
    auto at = s.find(mark);
    return at == std::string::npos ? std::string("<no mark>") : s.substr(at + mark.size());
}

std::string between(const std::string& s, const std::string& a, const std::string& b)
{
    std::string rest = after(s, a);
    auto at = rest.find(b);
    return at == std::string::npos ? rest : rest.substr(0, at);
}

} // namespace

TEST(TerminalModes, SwitchableScanCodeTerminalGoesRawAndComesBackAsItWas)
{
    child_result r = run_on_pty("kelvo-scan", session_on_terminal);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_NE(r.report.find("term=0 name=kelvo-scan caps=0 scroll=1 tmode=k\n"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("init=0\n"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("raw echo=0 icanon=0 isig=0 opost=0 ixon=1 icrnl=0 cs8=1 vmin=1 vstart=97 vstop=98\n"),
              std::string::npos)
        << r.report;
    // Back to the modes it was found in, start and stop back to ^Q and ^S.
    EXPECT_NE(r.report.find("restored echo=1 icanon=1 isig=1 opost=1 ixon=1 icrnl=1 cs8=1 vmin=1 vstart=17 vstop=19\n"),
              std::string::npos)
        << r.report;
    // The line was 8-bit already: no line-parameter string; smsc, u1, then
    // the full-screen set-up; the PC character set is usable but not on.
    EXPECT_EQ(between(r.screen, "|INIT|", "|RESTORE|"), "<SMSC><U1><RMAM><SMCUP>\x1b[H\x1b[2J");
    EXPECT_EQ(after(r.screen, "|RESTORE|"), "\x1b[1;24r\x1b[24;1H\x1b[K<RMCUP><SMAM><SGR0><CNORM><U2><RMSC>");
}

TEST(TerminalModes, SevenBitLineGetsTheTerminalsOwnLineParameters)
{
    // A line saved with character size bits 0 (CS5): the terminal is told
    // 8 data bits, 1 stop bit, no parity at the line's speed, and afterwards
    // 7 bits, 2 stop bits, even parity as the saved modes say. A pty always
    // reports CS8 without parity, so the saved modes of such a serial line
    // are set after save_tty has read the pty's.
    child_result r = run_on_pty("kelvo-scan", [](int rep) {
        save_tty();
        auto* saved = const_cast<termios*>(saved_tty_modes());
        saved->c_cflag = (saved->c_cflag & ~(CSIZE | PARODD | CBAUD)) | CS5 | CSTOPB | PARENB | B9600;
        std::string name;
        check_TERM_val(&name);
        tmode = ascii_or_scancode();
        write_all(1, "|INIT|", 6);
        report(rep, "init=" + std::to_string(init_tty()) + "\n");
        report(rep, modes_line("raw"));
        write_all(1, "|RESTORE|", 9);
        restore_tty();
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    std::string speed = std::to_string(B9600);
    EXPECT_EQ(between(r.screen, "|INIT|", "<SMSC>"), "<U3 0 8 1 0 " + speed + ">");
    EXPECT_NE(after(r.screen, "|RESTORE|").find("<RMSC><U3 0 7 2 2 " + speed + ">"), std::string::npos) << r.screen;
    EXPECT_NE(r.report.find("raw echo=0 icanon=0 isig=0 opost=0 ixon=1 icrnl=0 cs8=1"), std::string::npos) << r.report;
}

TEST(TerminalModes, PlainTerminalKeepsItsFlowControlAndScrollsByLines)
{
    child_result r = run_on_pty("kelvo-plain", session_on_terminal);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_NE(r.report.find("term=0 name=kelvo-plain caps=0 scroll=0 tmode=a\n"), std::string::npos) << r.report;
    // ^Q/^S as xon/xoff install no start/stop characters; an ASCII terminal
    // keeps IXON as it was.
    EXPECT_NE(r.report.find("raw echo=0 icanon=0 isig=0 opost=0 ixon=1 icrnl=0 cs8=1 vmin=1 vstart=17 vstop=19\n"),
              std::string::npos)
        << r.report;
    EXPECT_EQ(between(r.screen, "|INIT|", "|RESTORE|"), "\x1b[H\x1b[2J");
}

TEST(TerminalModes, OtherFlowControlCharactersAreInstalled)
{
    child_result r = run_on_pty("kelvo-xon", session_on_terminal);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_NE(r.report.find("raw echo=0 icanon=0 isig=0 opost=0 ixon=1 icrnl=0 cs8=1 vmin=1 vstart=1 vstop=2\n"),
              std::string::npos)
        << r.report;
    EXPECT_NE(r.report.find("restored echo=1 icanon=1 isig=1 opost=1 ixon=1 icrnl=1 cs8=1 vmin=1 vstart=17 vstop=19\n"),
              std::string::npos)
        << r.report;
}

TEST(TerminalModes, TerminalNameChecks)
{
    struct row {
        const char* term;
        int result;
        const char* name;
    } rows[] = {
        {nullptr, 1, ""},
        {"", 1, ""},
        {"kelvo-nowhere", 2, "kelvo-nowhere"},
        {"kelvo-scan", 0, "kelvo-scan"},
        {"kelvo-use", 0, "kelvo-scan"},          // pc_term_options names another description
        {"kelvo-useopen", 0, "kelvo-useopen"},   // without the closing colon: ignored
        {"kelvo-uselong", 0, "kelvo-uselong"},   // a name over 17 characters: ignored, not cut
        {"kelvo-usenone", 2, "kelvo-nowhere"},
    };
    for (const row& w : rows) {
        child_result r = run_on_pty(w.term, [](int rep) {
            std::string name;
            int first = check_TERM_val(&name);
            std::string again;
            int second = check_TERM_val(&again);
            report(rep, std::to_string(first) + ":" + name + ":" + std::to_string(second) + ":" + again);
        });
        std::string want = std::to_string(w.result) + ":" + w.name;
        EXPECT_EQ(r.report, want + ":" + want) << (w.term ? w.term : "(unset)");
    }
}

TEST(TerminalModes, MissingCapabilitiesAreNamed)
{
    struct row {
        const char* term;
        int result;
        const char* lines;
    } rows[] = {
        {"kelvo-bare", 1, "cursor_address (cup/cm) is unavailable\nclr_eol (el/ce) is unavailable\n"},
        {"kelvo-noscroll", 1,
         "change_scroll_region (csr/cs) is unavailable\nscroll_forward (ind/sf) is unavailable\n"
         "scroll_reverse (ri/sr) is unavailable\ndelete_line (dl1/dl) is unavailable\n"
         "insert_line (il1,al) is unavailable\n"},
        {"kelvo-xon", 0, "delete_line (dl1/dl) is unavailable\ninsert_line (il1,al) is unavailable\n"},
        {"kelvo-scan", 0, ""},
    };
    for (const row& w : rows) {
        child_result r = run_on_pty(w.term, [](int rep) {
            int err[2];
            if (pipe(err) != 0)
                _exit(91);
            dup2(err[1], 2);
            close(err[1]);
            std::string name;
            check_TERM_val(&name);
            int scroll = -1;
            int res = check_term_caps(&scroll);
            close(2);
            char buf[1024];
            ssize_t n = read(err[0], buf, sizeof buf);
            report(rep, std::to_string(res) + "|" + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
        });
        EXPECT_EQ(r.report, std::to_string(w.result) + "|" + w.lines) << w.term;
    }
}

TEST(TerminalModes, RestoreWithoutInitOnlyPutsTheModesBack)
{
    child_result r = run_on_pty("kelvo-scan", [](int rep) {
        save_tty();
        std::string name;
        check_TERM_val(&name);
        tmode = ascii_or_scancode();
        termios t{};
        tcgetattr(0, &t);
        t.c_lflag &= ~ECHO;
        tcsetattr(0, TCSANOW, &t);
        write_all(1, "|RESTORE|", 9);
        restore_tty();
        report(rep, modes_line("restored"));
    });
    EXPECT_EQ(after(r.screen, "|RESTORE|"), "");
    EXPECT_NE(r.report.find("restored echo=1 icanon=1"), std::string::npos) << r.report;
}

TEST(TerminalModes, RestoreThrowsPendingInputAway)
{
    // Keys typed while the session ran are not left for the shell.
    child_result r = run_on_pty(
        "kelvo-scan",
        [](int rep) {
            save_tty();
            std::string name;
            check_TERM_val(&name);
            tmode = ascii_or_scancode();
            init_tty();
            report(rep, "ready\n");
            pollfd p{0, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            restore_tty();
            int flags = fcntl(0, F_GETFL);
            fcntl(0, F_SETFL, flags | O_NONBLOCK);
            char c;
            ssize_t n = read(0, &c, 1);
            report(rep, std::string("left=") + (n > 0 ? "yes" : errno == EAGAIN ? "none" : "error") +
                            " nonblock=" + ((flags & O_NONBLOCK) ? "1" : "0"));
        },
        {},
        [typed = false](int master, const std::string& rep) mutable {
            if (!typed && rep.find("ready\n") != std::string::npos) {
                typed = true;
                write_all(master, "xyz", 3);
            }
        });
    EXPECT_EQ(after(r.report, "ready\n"), "left=none nonblock=0");
}

TEST(TerminalOutput, BufferGoesOutAtFiftyBytes)
{
    const auto out = launcher_test::output_of_child(1, [] {
        for (int i = 0; i < 51; ++i)
            tty_putc('a' + i % 26);
        // Only the first 50 have gone out.
    });
    ASSERT_NE(out.status, -1) << "no pipe";
    EXPECT_EQ(out.text.size(), 50u);
}

TEST(TerminalOutput, FlushWritesTheWholeBufferThroughShortWrites)
{
    // A pipe with room for fewer bytes than the buffer holds: the flush goes
    // on as the reader drains it.
    const auto out = launcher_test::output_of_child(1, [] {
        fcntl(1, F_SETPIPE_SZ, 4096);
        std::string big(4096 - 10, 'x');
        write_all(1, big.data(), big.size());
        for (int i = 0; i < 40; ++i)
            tty_putc('0' + i % 10);
        tty_flush();
    });
    ASSERT_NE(out.status, -1) << "no pipe";
    const std::string& got = out.text;
    ASSERT_EQ(got.size(), 4096u - 10 + 40);
    EXPECT_EQ(got.substr(got.size() - 40), "0123456789012345678901234567890123456789");
}

TEST(ScancodeEscapes, ParseTable)
{
    struct row {
        const char* s;
        std::uint8_t key, mask;
    } rows[] = {
        {"\x3b\x1d\xe0\x38", 0x3b, 4 + 32},
        {"\x01\x2a\x36", 0x01, 1 + 2},
        {"\x44\xe0\x2a\xe0\x36", 0x44, 64 + 128},
        {"\x44\xe0\x10\x1d", 0x44, 8},      // a pending E0 stays across other bytes
        {"\x44\x10\x11", 0x44, 0xee},       // no modifier: the mask is left as it was
        {"\x50", 0x50, 0xee},
    };
    for (const row& w : rows) {
        std::uint8_t key = 0xee, mask = 0xee;
        parse_scancode_escape(w.s, &key, &mask);
        EXPECT_EQ(key, w.key) << w.s;
        EXPECT_EQ(mask, w.mask) << w.s;
    }
    std::uint8_t key = 7, mask = 9;
    parse_scancode_escape(nullptr, &key, &mask);
    EXPECT_EQ(key, 7);
    EXPECT_EQ(mask, 9);
}

TEST(ScancodeEscapes, FromTheTerminalDescriptionOverTheDefaults)
{
    struct row {
        const char* term;
        const char* want;
    } rows[] = {
        {"kelvo-scan", "3b 24 44 42"},
        {"kelvo-plain", "1 4 0 0"},
    };
    for (const row& w : rows) {
        child_result r = run_on_pty(w.term, [](int rep) {
            std::string name;
            check_TERM_val(&name);
            scancode_escapes b{};
            get_scancode_escapes(&b);
            char line[64];
            std::snprintf(line, sizeof line, "%x %x %x %x", b.sep_key1, b.sep_mask1, b.sep_key2, b.sep_mask2);
            report(rep, line);
        });
        EXPECT_EQ(r.report, w.want) << w.term;
    }
    // No terminal description set up: the defaults.
    child_result r = run_on_pty("kelvo-plain", [](int rep) {
        scancode_escapes b{};
        get_scancode_escapes(&b);
        char line[64];
        std::snprintf(line, sizeof line, "%x %x %x %x", b.sep_key1, b.sep_mask1, b.sep_key2, b.sep_mask2);
        report(rep, line);
    });
    EXPECT_EQ(r.report, "1 4 0 0");
}
