// The log facility.
#include "kelvo/log.h"

#include "kelvo/printmsg.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/signals.h"
#include "userfile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t name_size = 81;  // 80 characters and a NUL

// These two point at the program's own stream and mask variables, so log_on and log_off change
// what the program sees directly. Both stay null until log_setup.
FILE** log_fp_p = nullptr;
std::uint32_t* bitflag_p = nullptr;
void (*log_change_callback)(int) = nullptr;
std::string save_prog_name;
char save_file_name[name_size] = "";
// The mask to put back whenever the log goes on; log_off clears just the program's copy.
std::uint32_t save_log_mask = 0;
long max_log_size = -1;
// The first open of a named file truncates it; later ones, after a toggle or a rotation, append,
// so text written earlier in the run is kept.
bool first_open = true;
std::atomic<int> toggle_requests{0};
// The signal handler changes this counter. With a lock inside, it could wait for ever on the
// thread it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

bool is_mask_start(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns the start of the next field, or the terminating NUL, at which log_parse's loop ends.
const char* skip_field(const char* p)
{
    while (*p && *p != ':')
        ++p;
    return *p == ':' ? p + 1 : p;
}

// Copy a path field (up to ":" or the end, at most size - 1 characters).
const char* copy_field(const char* p, char* buf, std::size_t size)
{
    std::size_t n = 0;
    while (p[n] && p[n] != ':' && n + 1 < size) {
        buf[n] = p[n];
        ++n;
    }
    // A field longer than the buffer is cut, and the skip then drops its remainder, so the tail is
    // not parsed as another field.
    buf[n] = '\0';
    return skip_field(p + n);
}

// Puts the home directory before a relative name and then appends the process id if asked for.
// With size 81, a home-based name of 80 or more characters is refused: name and mask are cleared.
// A process id that does not fit is just left out.
void complete_name(char* buf, std::size_t size, std::uint32_t* mask, bool with_pid)
{
    if (buf[0] && buf[0] != '/') {
        std::string full = std::string(get_env_HOME()) + "/" + buf;
        if (full.size() >= size - 1) {
            *mask = 0;
            buf[0] = '\0';
            return;
        }
        std::snprintf(buf, size, "%s", full.c_str());
    }
    if (with_pid && buf[0]) {
        std::string with = std::string(buf) + std::to_string(getpid());
        if (with.size() < size)
            std::snprintf(buf, size, "%s", with.c_str());
    }
}

extern "C" void sigpwr_catcher(int) { log_toggle_request(); }

} // namespace

void log_parse(const char* variable, const char* dflt_file, std::uint32_t dflt_mask, char* buf,
               std::size_t size, std::uint32_t* mask, int* start_off)
{
    *mask = dflt_mask;
    *start_off = 0;
    if (std::strlen(dflt_file) >= size)
        return;
    // The defaults go in first, and each field found replaces its own part. For "+_1f:/tmp/x" in
    // process 42, the log starts off, the mask is 0x1f (1, then 1 * 16 + 15 = 31) and the file is
    // /tmp/x42.
    std::snprintf(buf, size, "%s", dflt_file);
    const char* value = getKelvoEnv(variable);
    if (!value)
        return;
    bool with_pid = false;
    int fields = 0;
    const char* p = value;
    while (*p && fields < 2) {
        char c = *p;
        if (c == '+') {
            *start_off = 1;
            ++p;
        } else if (c == '_') {
            with_pid = true;
            ++p;
        } else if (is_mask_start(c)) {
            std::uint32_t m = 0;
            for (int d; (d = hex_digit(*p)) >= 0; ++p)
                m = m << 4 | std::uint32_t(d);
            *mask = m;
            p = skip_field(p);
            ++fields;
        } else if (c == '-') {
            // An empty name selects standard error in log_on.
            buf[0] = '\0';
            p = skip_field(p);
            ++fields;
        } else if (c == '/') {
            p = copy_field(p, buf, size);
            ++fields;
        } else if (c == '@') {
            // Leading slashes are dropped so that complete_name sees a relative name: "@/logs/x"
            // becomes logs/x below the home directory.
            ++p;
            while (*p == '/')
                ++p;
            p = copy_field(p, buf, size);
            ++fields;
        } else {
            // An unknown character ends the parse; what was set before it stands, and the rest
            // keeps its defaults.
            break;
        }
    }
    complete_name(buf, size, mask, with_pid);
}

void log_setup(const char* variable, const char* dflt_file, std::uint32_t dflt_mask, FILE** fpp,
               std::uint32_t* maskp, void (*callback)(int), const char* prog_name)
{
    log_fp_p = fpp;
    bitflag_p = maskp;
    log_change_callback = callback;
    save_prog_name = prog_name ? prog_name : "";
    if (!getKelvoEnv(variable)) {
        *fpp = nullptr;
        *maskp = 0;
        save_file_name[0] = '\0';
        save_log_mask = 0;
        return;
    }
    if (const char* m = getKelvoEnv("KELVO_MAX_LOG_SIZE")) {
        long v = std::strtol(m, nullptr, 10);
        // Zero is stored as -1, and log_flush does not rotate for a limit of zero or less.
        max_log_size = v == 0 ? -1 : v;
    }
    int start_off = 0;
    log_parse(variable, dflt_file, dflt_mask, save_file_name, name_size, &save_log_mask, &start_off);
    if (!start_off)
        log_on();
}

void log_on()
{
    if (!log_fp_p)
        return;
    // Already open: just the mask is restored, with no new header line and no callback.
    if (*log_fp_p) {
        *bitflag_p = save_log_mask;
        return;
    }
    *bitflag_p = 0;
    FILE* fp = stderr;
    if (save_file_name[0]) {
        int fd = kelvo::open_user_file(save_file_name, first_open ? kelvo::user_open::truncate
                                                                   : kelvo::user_open::append);
        first_open = false;
        FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (f) {
            // Unbuffered, so each write reaches the file without waiting for a flush. It must come
            // before the first output on the stream.
            std::setvbuf(f, nullptr, _IONBF, 0);
            fp = f;
        } else {
            // When fdopen failed, no stream owns the descriptor, so it has to be closed here.
            if (fd >= 0)
                close(fd);
            save_file_name[0] = '\0';  // a path we may not use: standard error from now on
        }
    }
    *log_fp_p = fp;
    *bitflag_p = save_log_mask;
    std::fprintf(fp, "Log of '%s' (mask=%x)\n", save_prog_name.c_str(), save_log_mask);
    if (log_change_callback)
        log_change_callback(1);
}

void log_off()
{
    if (!log_fp_p)
        return;
    *bitflag_p = 0;
    // Told while the stream is still open, but with the mask already zero.
    if (log_change_callback)
        log_change_callback(0);
    if (*log_fp_p && *log_fp_p != stderr)
        std::fclose(*log_fp_p);
    *log_fp_p = nullptr;
}

void log_toggle_onoff()
{
    if (!log_fp_p)
        return;
    // The mask decides, not the stream: with the stream open and the mask zero, log_on just
    // restores the saved mask.
    if (*bitflag_p)
        log_off();
    else
        log_on();
}

void log_flush()
{
    // Pending toggles may close or open the stream, so they run before the pointers are looked at.
    log_poll();
    if (!log_fp_p || !*bitflag_p || !*log_fp_p)
        return;
    FILE* fp = *log_fp_p;
    std::fflush(fp);
    if (max_log_size <= 0 || !save_file_name[0] || fp == stderr)
        return;
    long pos = std::ftell(fp);
    // With a limit of 1000, position 1000 stays and 1001 rotates. A failed ftell gives -1 and so
    // does not rotate.
    if (pos <= max_log_size)
        return;
    std::string name = save_file_name;
    std::string bak = name + ".bak";
    // The stream is closed before the rename, since an open one would go on writing into the .bak
    // file. The callback therefore hears 0 and then 1, and log_on resets the mask to the saved
    // value.
    log_off();
    kelvo::with_real_user_identity([&] {
        // One old generation is kept; the previous .bak is given up.
        unlink(bak.c_str());
        rename(name.c_str(), bak.c_str());
    });
    log_on();
}

FILE** log_get_fpp() { return log_fp_p; }

void log_printf(const char* format, ...)
{
    log_poll();
    FILE** fpp = log_get_fpp();
    // Before log_setup has run there is no registered stream, and the program's own logFile is
    // used.
    FILE* fp = fpp ? *fpp : logFile;
    if (!fp)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(fp, format, ap);
    va_end(ap);
}

void log_toggle_request() { toggle_requests.fetch_add(1, std::memory_order_relaxed); }

int log_poll()
{
    // Taking the count and clearing it is one atomic step, so a request that arrives during the
    // loop stays for the next poll. Each request toggles once: two leave the log as it was, but it
    // is switched both ways.
    int n = toggle_requests.exchange(0, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        log_toggle_onoff();
    return n;
}

int log_install_toggle_signal()
{
    struct sigaction sa = {};
    sa.sa_handler = sigpwr_catcher;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking wait returns with EINTR, which lets the main loop reach
    // log_poll promptly.
    sa.sa_flags = 0;
    return sigaction(kelvo::sig_pwr(), &sa, nullptr);
}

void msg_serious(const char* text) { printmsg("SERIOUS", 0, stderr, "%s", text); }

void msg_fatal(const char* text)
{
    printmsg("FATAL", MSG_FATAL, stderr, "%s", text);
    std::exit(10);  // not reached: a fatal message ends the program
}

void log_reset()
{
    // Closes the file directly rather than through log_off, so the callback is not told. Standard
    // error is left open for the rest of the process.
    if (log_fp_p && *log_fp_p && *log_fp_p != stderr)
        std::fclose(*log_fp_p);
    if (log_fp_p)
        *log_fp_p = nullptr;
    if (bitflag_p)
        *bitflag_p = 0;
    log_fp_p = nullptr;
    bitflag_p = nullptr;
    log_change_callback = nullptr;
    save_file_name[0] = '\0';
    save_log_mask = 0;
    max_log_size = -1;
    first_open = true;
    toggle_requests = 0;
}
