/*
 * Readies the terminal for a session and puts it back afterwards. check_TERM_val loads the
 * terminfo entry that the other functions read their capabilities from, so it comes first;
 * check_term_caps then judges that entry, and ascii_or_scancode picks the letter the caller stores
 * in tmode. init_tty builds its modes from the saved ones, and restore_tty sends the opposite
 * strings. These collect in out_buf through tty_putc and must be flushed before the line's modes
 * change.
 */
#include "launcher/terminal.h"

#include "bridge/trace.h"
#include "bridge/tty_save.h"
#include "host/console/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The terminfo macros (lines, columns, cursor_address, ...) stay in this file.
#include <curses.h>
#include <term.h>

char tmode = 'a';
int sc_attached = 0;

namespace {

constexpr int ctrl_q = 17;
constexpr int ctrl_s = 19;
constexpr std::size_t use_term_max = 17;

// Zero means the usual flow control characters stay. init_tty clears ss_start again when the line
// refuses the pair, so restore_tty undoes only what took effect.
int ss_start = 0;
int ss_stop = 0;
bool terminal_set = false;
bool pc_charset_usable = false;
bool pc_charset_on = false;
bool term_checked = false;
char use_term_name[use_term_max + 1] = {};
// The console's keyboard mode as the session found it.
host::kb_mode console_mode = host::kb_mode::xlate;

unsigned char out_buf[50];
std::size_t out_count = 0;

// terminfo gives a null pointer for an absent string and -1 for a cancelled one; neither may be
// read.
bool has(const char* cap) { return cap != nullptr && cap != reinterpret_cast<const char*>(-1); }

void put(const char* cap, int affected = 1)
{
    if (has(cap))
        tputs(cap, affected, tty_putc);
}

void put_flush(const char* cap)
{
    put(cap);
    tty_flush();
}

tcflag_t saved_csize()
{
    const termios* t = saved_tty_modes();
    return t ? t->c_cflag & CSIZE : CS8;
}

// The speed bits of the saved modes, as the terminal's own parameter string
// takes them.
long saved_speed()
{
    const termios* t = saved_tty_modes();
    return t ? static_cast<long>(t->c_cflag & CBAUD) : 0;
}

// TCSAFLUSH lets pending output drain and discards unread input. A signal during that wait is no
// failure, so the call is repeated.
int set_modes_flushing(int fd, const termios& t)
{
    int r;
    do
        r = tcsetattr(fd, TCSAFLUSH, &t);
    while (r < 0 && errno == EINTR);
    return r;
}

// Non-blocking reads stop once nothing is waiting. The bound of 1000 bytes keeps a line that sends
// without pause from holding up the end.
void drain_input(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, flags | O_NDELAY);
    unsigned char c;
    for (int n = 0; n < 1000 && read(fd, &c, 1) == 1; ++n)
        DOS_TRACE("emptied %x\n", c);
    fcntl(fd, F_SETFL, flags);
}

// Only these two modes count as a console to take over, so a keyboard found in raw mode is not
// recorded as the mode to return to.
bool is_console_mode(host::kb_mode m) { return m == host::kb_mode::xlate || m == host::kb_mode::unicode; }

} // namespace

int check_TERM_val(std::string* name)
{
    static int result = 0;
    static std::string checked_name;
    if (term_checked) {
        *name = checked_name;
        return result;
    }
    // Set before the lookup, so that a failure is remembered too and later calls repeat the first
    // answer.
    term_checked = true;
    const char* term = std::getenv("TERM");
    if (!term || !*term) {
        checked_name.clear();
        *name = checked_name;
        return result = 1;
    }
    int err = 0;
    checked_name = term;
    if (setupterm(term, 1, &err) != OK) {
        *name = checked_name;
        return result = 2;
    }
    result = 0;
    if (has(pc_term_options)) {
        if (const char* p = std::strstr(pc_term_options, ":USE_TERM=")) {
            p += std::strlen(":USE_TERM=");
            // ":USE_TERM=abc:" gives end - p = 3 and the name abc. Without the closing colon len
            // is 0 and the entry already loaded stays.
            const char* end = std::strchr(p, ':');
            std::size_t len = end ? static_cast<std::size_t>(end - p) : 0;
            // A name without its closing colon, empty or too long is ignored.
            if (end && len > 0 && len <= use_term_max) {
                std::memcpy(use_term_name, p, len);
                use_term_name[len] = '\0';
                // p points into the entry that del_curterm frees, so the name is copied out first;
                // reset_shell_mode needs that entry as well.
                reset_shell_mode();
                del_curterm(cur_term);
                checked_name = use_term_name;
                if (setupterm(use_term_name, 1, &err) != OK)
                    result = 2;
            }
        }
    }
    *name = checked_name;
    return result;
}

// The first three capabilities are required, and each missing one is reported before the refusal,
// which leaves scroll_by_region unwritten.
int check_term_caps(int* scroll_by_region)
{
    int bad = 0;
    if (!has(cursor_address)) {
        std::fputs("cursor_address (cup/cm) is unavailable\n", stderr);
        bad = 1;
    }
    if (!has(clear_screen)) {
        std::fputs("clear_screen (clear/cl) is unavailable\n", stderr);
        bad = 1;
    }
    if (!has(clr_eol)) {
        std::fputs("clr_eol (el/ce) is unavailable\n", stderr);
        bad = 1;
    }
    if (bad)
        return 1;
    *scroll_by_region = 0;
    if (!has(change_scroll_region))
        std::fputs("change_scroll_region (csr/cs) is unavailable\n", stderr);
    if (!has(scroll_forward))
        std::fputs("scroll_forward (ind/sf) is unavailable\n", stderr);
    if (!has(scroll_reverse))
        std::fputs("scroll_reverse (ri/sr) is unavailable\n", stderr);
    if (!has(delete_line))
        std::fputs("delete_line (dl1/dl) is unavailable\n", stderr);
    if (!has(insert_line))
        std::fputs("insert_line (il1,al) is unavailable\n", stderr);
    // Scrolling by region wants all three strings. Lacking one, the terminal is still accepted if
    // it can both delete and insert lines.
    if (has(change_scroll_region) && has(scroll_forward) && has(scroll_reverse)) {
        *scroll_by_region = 1;
        return 0;
    }
    return has(delete_line) && has(insert_line) ? 0 : 1;
}

char ascii_or_scancode()
{
    if (has(user0) && std::strlen(user0) >= 2) {
        ss_start = static_cast<unsigned char>(user0[0]);
        ss_stop = static_cast<unsigned char>(user0[1]);
    } else if (has(xon_character) && has(xoff_character) && *xon_character && *xoff_character &&
               static_cast<unsigned char>(xon_character[0]) != ctrl_q &&
               static_cast<unsigned char>(xoff_character[0]) != ctrl_s) {
        ss_start = static_cast<unsigned char>(xon_character[0]);
        ss_stop = static_cast<unsigned char>(xoff_character[0]);
    }
    DOS_TRACE("ss_start=%x ss_stop=%x\n", ss_start, ss_stop);
    host::kb_mode m;
    // Tested before the scan-code strings, so a console whose description has them still gets 'c'.
    // The mode found is kept for restore_tty.
    if (host::console_get_kbmode(tty_descriptor(), &m) == 0 && is_console_mode(m)) {
        console_mode = m;
        DOS_TRACE("console\n");
        return 'c';
    }
    if (has(enter_scancode_mode) && has(exit_scancode_mode)) {
        DOS_TRACE("switchable scancode\n");
        return 'k';
    }
    return 'a';
}

int init_tty()
{
    DOS_TRACE("init_tty: tmode=%c sc_attached=%d\n", tmode, sc_attached);
    // Set before anything can fail, so that restore_tty also undoes a start that stopped halfway.
    terminal_set = true;
    const int fd = tty_descriptor();
    termios t{};
    if (const termios* s = saved_tty_modes())
        t = *s;
    if (ss_start) {
        if (termSetSS(fd, ss_start, ss_stop) != 0) {
            DOS_TRACE("fail err=%d\n", errno);
            ss_start = 0;
        } else {
            // The working modes carry them too, or applying those would put
            // the old ones back.
            t.c_cc[VSTART] = static_cast<cc_t>(ss_start);
            t.c_cc[VSTOP] = static_cast<cc_t>(ss_stop);
        }
    }
    if (tmode == 'c') {
        DOS_TRACE("ioctl KDSKBMODE (Set console to RAW scancodes)\n");
        if (host::console_set_kbmode(fd, host::kb_mode::raw) < 0)
            return 1;
    }
    if (tmode != 'a') {
        if (saved_csize() == 0)
            DOS_TRACE("Change to CS8\n");
        // A scan code uses the whole byte: with the top bit stripped, the release code 0x9D would
        // read as the press code 0x1D.
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8;
        t.c_iflag &= ~(IGNPAR | ISTRIP);
    }
    if (tmode == 'k' && saved_csize() == 0 && has(user3)) {
        // The terminal must hear this at the old line settings: it is flushed here, and the mode
        // change waits until it is sent.
        put_flush(tiparm(user3, 0, 8, 1, 0, static_cast<int>(saved_speed())));
        if (set_modes_flushing(fd, t) < 0)
            return 1;
    }
    if (has(enter_scancode_mode) && has(exit_scancode_mode)) {
        DOS_TRACE("smsc\n");
        put_flush(enter_scancode_mode);
    }
    // With characters of its own the terminal keeps flow control on. Otherwise the scan-code modes
    // turn IXON off, because bytes 17 and 19 are key codes there and must arrive as input.
    if (ss_start) {
        put_flush(user1);
        t.c_iflag |= IXON;
    } else if (tmode != 'a') {
        t.c_iflag &= ~IXON;
    }
    t.c_lflag &= ~(ECHO | ISIG | ICANON | XCASE | ECHOE | ECHOK | ECHONL);
    t.c_iflag &= ~(INPCK | INLCR | IGNCR | ICRNL | IUCLC | IXANY | IXOFF);
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    DOS_TRACE("ioctl TCSETAF iflag=%x cflag=%x\n", static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_cflag));
    if (set_modes_flushing(fd, t) < 0) {
        DOS_TRACE("fail err=%d\n", errno);
        return 1;
    }
    // For an attached screen only the line and keyboard are set up; restore_tty leaves out the
    // matching screen strings.
    if (sc_attached)
        return 0;
    if (has(enter_pc_charset_mode) && has(exit_pc_charset_mode) && has(display_pc_char) &&
        display_pc_char[0] == '%') {
        pc_charset_usable = true;
        DOS_TRACE("smpch\n");
        // pc_charset_on outlives restore_tty, so a second init_tty brings the chosen character set
        // back.
        if (pc_charset_on)
            put(enter_pc_charset_mode);
    }
    put(exit_am_mode);
    put(enter_ca_mode);
    put(clear_screen, lines);
    vidputs(A_NORMAL, tty_putc);
    tty_flush();
    return 0;
}

void restore_tty()
{
    DOS_TRACE("restore_tty\n");
    if (!terminal_set) {
        restore_stdio_tty();
        return;
    }
    terminal_set = false;
    const int fd = tty_descriptor();
    if (!sc_attached) {
        // With 24 lines the region becomes 0 to 23 and the cursor goes to row 23, column 0.
        // Setting the region moves the cursor on many terminals, so the positioning comes after
        // it.
        if (has(change_scroll_region))
            put(tiparm(change_scroll_region, 0, lines - 1));
        if (has(cursor_address))
            put(tiparm(cursor_address, lines - 1, 0));
        put(clr_eol);
        put(exit_ca_mode);
        put(enter_am_mode);
        put(exit_attribute_mode);
        put(cursor_normal);
        if (pc_charset_usable && pc_charset_on) {
            DOS_TRACE("rmpch\n");
            put(exit_pc_charset_mode);
        }
        tty_flush();
    }
    if (ss_start) {
        put_flush(user2);
        if (termSetSS(fd, ctrl_q, ctrl_s) != 0)
            DOS_TRACE("fail err=%d\n", errno);
    }
    if (has(enter_scancode_mode) && has(exit_scancode_mode)) {
        DOS_TRACE("rmsc\n");
        put(exit_scancode_mode);
    }
    if (tmode == 'k' && saved_csize() == 0 && has(user3)) {
        const termios* s = saved_tty_modes();
        tcflag_t c = s ? s->c_cflag : 0;
        // 0 none, 1 odd, 2 even; PARENB alone gives 2.
        int parity = !(c & PARENB) ? 0 : (c & PARODD) ? 1 : 2;
        put(tiparm(user3, 0, 7, (c & CSTOPB) ? 2 : 1, parity, static_cast<int>(c & CBAUD)));
    }
    // The strings must leave before the saved modes return, since those may turn output processing
    // on again.
    tty_flush();
    restore_stdio_tty();
    if (tmode == 'c') {
        DOS_TRACE("ioctl KDSKBMODE K_XLATE\n");
        if (host::console_set_kbmode(fd, console_mode) < 0)
            DOS_TRACE("fail errno=%d\n", errno);
    }
    // Bytes still waiting may be scan codes, which the next reader would take for typed text.
    drain_input(fd);
}

void set_pc_charset(int on)
{
    if (!pc_charset_usable) {
        DOS_TRACE("Error: cannot set_pc_charset\n");
        return;
    }
    if (on) {
        DOS_TRACE("Got CRT smpch command.\n");
        put_flush(enter_pc_charset_mode);
        pc_charset_on = true;
    } else {
        DOS_TRACE("Got CRT rmpch command.\n");
        put_flush(exit_pc_charset_mode);
        pc_charset_on = false;
    }
}

int termSetSS(int fd, int start, int stop)
{
    DOS_TRACE("termSS: setting start/stop chars\n");
    termios t{};
    if (tcgetattr(fd, &t) < 0) {
        DOS_TRACE("termSetSS: tcgetattr failed\n");
        return -1;
    }
    // Just these two characters change, and at once: TCSANOW neither waits for output nor discards
    // input.
    t.c_cc[VSTART] = static_cast<cc_t>(start);
    t.c_cc[VSTOP] = static_cast<cc_t>(stop);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        DOS_TRACE("setupserial: tcsetattr failed\n");
        return -1;
    }
    return 0;
}

int tty_putc(int c)
{
    out_buf[out_count++] = static_cast<unsigned char>(c);
    if (out_count == sizeof out_buf)
        tty_flush();
    return c;
}

// The whole buffer goes out: a write cut short or interrupted goes on with
// the rest; what the terminal refuses is dropped.
void tty_flush()
{
    std::size_t done = 0;
    while (done < out_count) {
        ssize_t n = write(1, out_buf + done, out_count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out_count = 0;
}

// The first byte is the key, the rest are modifier scan codes whose bits are joined. Bytes 1, 29,
// 56 give key 1 and mask 4 + 16 = 20; bytes 1, 0xE0, 29 give mask 8. An empty string leaves both
// outputs as the caller set them.
void parse_scancode_escape(const char* s, std::uint8_t* key, std::uint8_t* mask)
{
    if (!s)
        return;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    if (!*p)
        return;
    *key = *p++;
    unsigned bits = 0;
    bool e0 = false;
    for (; *p; ++p) {
        unsigned char b = *p;
        // The prefix holds until the next known modifier; an unknown byte in between does not
        // cancel it.
        if (b == 0xE0) {
            e0 = true;
            continue;
        }
        unsigned bit = 0;
        switch (b) {
        case 29: bit = e0 ? 8 : 4; break;
        case 42: bit = e0 ? 64 : 1; break;
        case 54: bit = e0 ? 128 : 2; break;
        case 56: bit = e0 ? 32 : 16; break;
        default: continue;
        }
        bits |= bit;
        e0 = false;
    }
    if (bits)
        *mask = static_cast<std::uint8_t>(bits);
}

void get_scancode_escapes(scancode_escapes* block)
{
    // These stand where the description says nothing; mask 4 is the bit the parser gives for scan
    // code 29.
    std::uint8_t key1 = 1, mask1 = 4, key2 = 0, mask2 = 0;
    // Without a terminal description the capabilities are not there to read.
    if (cur_term && has(scancode_escape))
        parse_scancode_escape(scancode_escape, &key1, &mask1);
    if (cur_term && has(alt_scancode_esc))
        parse_scancode_escape(alt_scancode_esc, &key2, &mask2);
    block->sep_key1 = key1;
    block->sep_mask1 = mask1;
    block->sep_key2 = key2;
    block->sep_mask2 = mask2;
}

void tty_exit_hook() {}
void tty_release_hook(int) {}
void tty_acquire_hook(int, int) {}
