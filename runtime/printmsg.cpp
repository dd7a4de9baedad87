// The message printer: catalogue lookup, argument collection, output to the
// stream, the log, the save file or the message box.
#include "kelvo/printmsg.h"

#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "kelvo/txd.h"
#include "printmsg_internal.h"
#include "userfile.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int use_X = 0;
int using_xwinscreen = 0;
const char* backup_message = nullptr;
int verbose_default_lang = 0;

namespace {

// Passed as the default text to the catalogue lookup and compared afterwards, which is how
// printmsg() tells a missing id from a found one.
const char* const no_msg_detect = "therE iS nO messagE";
const char* const tovin_domain = "QRT.DXS.UNIX.TOVIN";
const char* const dxs_domain = "QRT.DXS.UNIX";

constexpr std::size_t caller_format_max = 75;
// Counted in words: a double takes two, any other argument one.
constexpr int argument_words = 16;
constexpr std::size_t string_budget = 1024;

// Negative means no catalogue is open; openmessagefile() tests this to avoid opening it twice.
int catalogue_handle = -1;
// Counts failed openings in open_message_file(), so that only the first one leaves notes in the
// save file.
int warning_count = 0;

const char* prog() { return progName ? progName : ""; }

// A line for the save file only.
void save_note(const char* format, const char* arg)
{
    FILE* save = open_savefile();
    if (!save)
        return;
    std::fprintf(save, format, arg);
    std::fclose(save);
}

struct collected {
    std::vector<txd_arg> args;
    // Describes the program name followed by the caller's items, so it must stay in step with the
    // argument list that format_with() builds.
    std::string positional;  // "%s" and the items taken
    int items = 0;
};

// Walk the caller's format item by item and take the arguments it describes.
collected collect_arguments(const char* format, va_list ap, FILE* stream, FILE* save)
{
    collected c;
    std::string f(format);
    // Items beyond the first 75 characters are lost, and their arguments are never fetched.
    if (f.size() > caller_format_max)
        f.resize(caller_format_max);
    int words = 0;
    std::size_t string_chars = 0;
    bool strings_checked = true;
    std::size_t taken_end = 0;
    std::size_t pos = f.find('%');
    while (pos != std::string::npos && words < argument_words) {
        txd_item it = txd_parse_item(f.c_str() + pos);
        // With 15 words used, a double would need a 17th, so collecting stops before it.
        if (it.kind == txd_arg_kind::dbl && words + 2 > argument_words)
            break;
        txd_arg a;
        a.kind = it.kind;
        // Each va_arg type must match what the caller passed, since a wrong one would misread this
        // argument and those after it.
        switch (it.kind) {
        case txd_arg_kind::int32:
            a.i = va_arg(ap, int);
            words += 1;
            break;
        case txd_arg_kind::int64:
            a.i = it.long_long ? std::int64_t(va_arg(ap, long long)) : std::int64_t(va_arg(ap, long));
            words += 1;
            break;
        case txd_arg_kind::dbl:
            a.d = va_arg(ap, double);
            words += 2;
            break;
        case txd_arg_kind::str:
            a.s = va_arg(ap, const char*);
            words += 1;
            if (!a.s) {
                // A null string is replaced here, so later formatting gets readable text instead
                // of a null pointer.
                a.s = "<NIL>";
            } else if (strings_checked) {
                std::size_t before = string_chars;
                string_chars += std::strlen(a.s);
                // Lengths add up over the call. After a string of 1000 characters, one of 30
                // brings the total to 1030, reaches the budget of 1024 and is replaced.
                if (before < string_budget && string_chars >= string_budget) {
                    a.s = "< Bad String >";
                    strings_checked = false;
                }
            }
            break;
        // An item of no known kind is reported at once as a message of its own. No argument is
        // fetched for it, but it still counts in items.
        case txd_arg_kind::none: {
            char letter[2] = {it.letter, '\0'};
            const char* t = get_nls_string("EINVAL", "Invalid argument '%1'\n");
            std::string line = txd_format_string(nullptr, 0, t, "%s", letter);
            do_output(line.c_str(), stream, save, 0, 0, 0, 0);
            break;
        }
        }
        if (it.kind != txd_arg_kind::none)
            c.args.push_back(a);
        ++c.items;
        taken_end = pos + it.len;
        pos = f.find('%', taken_end);
    }
    // Cuts the text after the last item taken: "%s: %d\n" becomes "%s%s: %d". The leading "%s"
    // stands for the program name.
    c.positional = "%s" + f.substr(0, taken_end);
    return c;
}

std::string format_with(const char* tmpl, const std::string& fmt, std::vector<txd_arg> lead,
                        const std::vector<txd_arg>& rest)
{
    // The order must follow the items in fmt, so the program name, and the id if there is one, go
    // before the caller's arguments.
    lead.insert(lead.end(), rest.begin(), rest.end());
    return txd_format_string_args(nullptr, 0, tmpl, fmt.c_str(), lead.data(), lead.size());
}

txd_arg str_arg(const char* s)
{
    txd_arg a;
    a.kind = txd_arg_kind::str;
    a.s = s;
    return a;
}

// The message for an id that the catalogue lacks: "%1: ERROR %2:" and one
// placeholder per item, as far as single-digit placeholders reach.
std::string not_found_text(const char* id, const collected& c)
{
    kelvo::printer_trace("Cannot find message '%s'\n", id);
    std::string tmpl = "%1: ERROR %2:";
    // %1 and %2 are the program and the id, so the caller's items start at %3 and at most seven
    // fit. Two items give "%1: ERROR %2: %3 %4".
    for (int i = 0; i < c.items && i + 3 <= 9; ++i)
        tmpl += " %" + std::to_string(i + 3);
    tmpl += "\n";
    // One more "%s" in front makes room for the id, which the positional text does not describe.
    std::string fmt = "%s" + c.positional;
    std::string msg = format_with(tmpl.c_str(), fmt, {str_arg(prog()), str_arg(id)}, c.args);
    kelvo::printer_trace("Use items=%d format='%s' message='%s'\n", c.items, fmt.c_str(), msg.c_str());
    return msg;
}

} // namespace

namespace kelvo {

void printer_trace(const char* format, ...)
{
    if (!(dbgEnable & 0x1000) || !logFile)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(logFile, format, ap);
    va_end(ap);
}

} // namespace kelvo

// Collects the arguments, looks the id up, formats the text and leaves the writing to do_output().
// With MSG_FATAL it does not return: the program ends with status 10.
void printmsg(const char* id, unsigned flags, FILE* stream, const char* format, ...)
{
    log_poll();
    if (!id)
        id = "";
    open_message_file();
    kelvo::printer_trace("printmsg msg_id=%s flag_val=0x%x\n", id, flags);
    FILE* save = open_savefile();
    bool fatal = flags & MSG_FATAL;
    if (fatal)
        about_to_exit(id);
    // A message meant only for the message box goes to the log when X is not in use, or is dropped
    // when there is no log. A fatal one still ends the program.
    if ((flags & MSG_X_ONLY) && !use_X) {
        if (!dbgEnable || !logFile) {
            if (save)
                std::fclose(save);
            if (fatal) {
                tovin_done();
                std::exit(10);
            }
            return;
        }
        stream = logFile;
    }
    // The result is remembered because a pop after a failed push would remove someone else's
    // domain.
    bool pushed = txd_push_domain(tovin_domain) == 0;

    std::string message;
    if (format) {
        va_list ap;
        va_start(ap, format);
        collected c = collect_arguments(format, ap, stream, save);
        va_end(ap);
        // A backup message takes the marker's place, so a missing id is then formatted like
        // catalogue text, with the program name as %1.
        const char* text = txd_get_message(id, backup_message ? backup_message : no_msg_detect);
        if (std::strcmp(text, no_msg_detect) != 0)
            message = format_with(text, c.positional, {str_arg(prog())}, c.args);
        else
            message = not_found_text(id, c);
    } else {
        const char* text = txd_get_message(id, backup_message ? backup_message : "%1: ERROR\n");
        message = txd_format_string(nullptr, 0, text, "%s", prog());
    }

    // Bits 12 to 15 carry the type and bits 16 to 23 the timeout, so a timeout is at most 255.
    // Without a type, a fatal message gets 1 and others 0.
    int type = (flags & MSG_TYPE) ? int((flags >> 12) & 0xF) : (fatal ? 1 : 0);
    int timeout = (flags & MSG_TIMEOUT) ? int((flags >> 16) & 0xFF) : 0;
    do_output(message.c_str(), stream, save, fatal, type, timeout, (flags & MSG_WAIT) ? 1 : 0);

    // A backup message serves a single printmsg() call; the caller sets it again for the next.
    backup_message = nullptr;
    if (save)
        std::fclose(save);
    if (pushed)
        txd_pop_domain();
}

void do_output(const char* text, FILE* stream, FILE* savefile, int fatal, int type, int timeout, int wait)
{
    kelvo::printer_trace("do_output(,,,fatal=%d msgtype=0x%x timeout=%d blocking=%d)\n", fatal, type, timeout, wait);
    // The log gets a copy unless it is itself the target, which would print the line twice.
    if (dbgEnable && logFile && stream != logFile)
        std::fputs(text, logFile);
    if (savefile) {
        std::fputs(text, savefile);
        // Flushed here so that the text is in the file before a box, a wait or the exit below.
        std::fflush(savefile);
    }
    if (use_X) {
        x_prnmsg(text, fatal ? 10 : 0, fatal, type, timeout);
    } else {
        if (stream) {
            std::fputs(text, stream);
            std::fflush(stream);
        }
        // Waiting on the terminal happens only without X, and a timeout of 0 then waits without
        // limit.
        if (wait)
            block_func(timeout);
    }
    if (fatal) {
        tovin_done();
        std::exit(10);
    }
}

void printout_string(const char* text) { do_output(text, stderr, nullptr, 0, 0, 0, 0); }

const char* get_nls_string(const char* id, const char* dflt)
{
    open_message_file();
    bool pushed = txd_push_domain(tovin_domain) == 0;
    const char* text = txd_get_message(id, dflt);
    if (pushed)
        txd_pop_domain();
    return text;
}

// Returns 0 when the catalogue is open and 1 when it is not. A failed open leaves the handle
// negative, so later calls try again.
int openmessagefile()
{
    if (catalogue_handle >= 0)
        return 0;
    if (!nls_path)
        setup_nls();
    int h = txd_open_thisfile(nls_file, nls_lang, nls_path);
    kelvo::printer_trace("openmessagefile: nls_lang: %s, ret %d\n", nls_lang[0] ? nls_lang : "<NULL>", h);
    if (h < 0)
        return 1;
    catalogue_handle = h;
    // This domain stays pushed after the return; printmsg() and get_nls_string() push their own on
    // top and pop it again. A failure only warns, and the catalogue still counts as open.
    if (txd_push_domain(dxs_domain) != 0) {
        char line[160];
        std::snprintf(line, sizeof line, "WARNING: Can't push domain %s, txd_errno %d\n", dxs_domain, txd_errno);
        if (use_X)
            x_prnmsg(line, 0, 0, 0, 0);
        else
            std::fputs(line, stderr);
        save_note("%s", line);
    }
    return 0;
}

void open_message_file()
{
    if (openmessagefile() == 0)
        return;
    std::string kept = nls_lang;
    if (warning_count == 0)
        save_note("dos: ERROR: 1: Cannot get message files for LANG '%s'\n", kept.c_str());
    // nls_lang is borrowed for the second try, because openmessagefile() reads it, and is put back
    // below whatever the outcome. With "fr_FR" the retry uses "En" and nls_lang ends as "fr_FR"
    // again.
    std::snprintf(nls_lang, sizeof nls_lang, "%s", dflt_nls_lang);
    int r = openmessagefile();
    if (r != 0 && warning_count == 0)
        save_note("dos: ERROR: 2: Cannot get message files for default LANG '%s'\n", dflt_nls_lang);
    else if (r == 0 && verbose_default_lang && warning_count == 0)
        save_note("Using default LANG '%s' messages.\n", dflt_nls_lang);
    std::snprintf(nls_lang, sizeof nls_lang, "%s", kept.c_str());
    ++warning_count;
}

// Returns null for a program not in the list and for a file that cannot be opened, so callers must
// test it. The caller closes the stream.
FILE* open_savefile()
{
    static const char* const keepers[] = {"dos", "crt", "keyrelay", "xwinscreen"};
    bool kept = false;
    for (const char* k : keepers)
        if (progName && std::strcmp(progName, k) == 0)
            kept = true;
    if (!kept)
        return nullptr;
    std::string path = std::string(get_env_HOME()) + "/.kelvo/save_msg." + progName;
    int fd = kelvo::open_user_file(path.c_str(), kelvo::user_open::append);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    // fdopen takes over the descriptor only on success; after a failure it would leak without this
    // close.
    if (!f)
        close(fd);
    return f;
}

void block_func(int seconds)
{
    std::fputs(get_nls_string("ENTER_TO_CONT", "\nPress Enter to continue "), stdout);
    std::fflush(stdout);
    // poll, not an alarm: an alarm armed elsewhere in the program stays armed.
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    // poll counts in milliseconds, and -1 waits until input or a hang-up arrives.
    int r = poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
    if (r > 0 && (p.revents & (POLLIN | POLLHUP))) {
        char c;
        // Takes one byte only; anything typed beyond it stays for the next reader of standard
        // input.
        ssize_t n = read(STDIN_FILENO, &c, 1);
        (void)n;
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// Closes the catalogue before the domains and message state are reset. The language and path are
// left alone; nls_reset() handles those.
void printmsg_reset()
{
    if (catalogue_handle >= 0)
        txd_close_file(catalogue_handle);
    txd_reset();
    catalogue_handle = -1;
    warning_count = 0;
    backup_message = nullptr;
    use_X = 0;
    using_xwinscreen = 0;
    verbose_default_lang = 0;
    kelvo::xprnmsg_reset();
}
