/*
 * Reads the command line into an alertbox_options value and can print that value back as debug
 * lines. parse_options walks the options with getopt, lets copy_title shorten a -T argument, and
 * takes the first operand left over as the message. It reports no failure to its caller: bad
 * options only print the usage line, and a later option overrides an earlier one of the same kind.
 */
#include "options.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

namespace {

const char* const usage_format =
    "usage: %s [-m] [-w] [-e] [-s] [-N] [-O timeout] [-T title] [-x exitvalue] \"message\"\n";
const char* const missing_message = "alertbox: must specify a message string";

const char* type_name(message_type t)
{
    switch (t) {
    case message_type::error: return "ERROR";
    case message_type::warning: return "WARNING";
    case message_type::information: break;
    }
    return "INFORMATION";
}

} // namespace

void copy_title(char (&title)[32], const char* text)
{
    std::size_t used = 0;
    std::mbstate_t st{};
    const std::size_t len = std::strlen(text);
    while (used < len) {
        // mbrlen follows the current LC_CTYPE locale, so the caller's setlocale decides what
        // counts as one character.
        std::size_t n = std::mbrlen(text + used, len - used, &st);
        if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
            n = 1; // not a character of the locale: byte by byte
        // One byte is kept for the NUL. With two-byte characters the copy stops at 30, because 30
        // + 2 exceeds 31.
        if (used + n > sizeof title - 1)
            break;
        used += n;
    }
    std::memcpy(title, text, used);
    title[used] = '\0';
}

alertbox_options parse_options(int argc, char** argv, FILE* err)
{
    alertbox_options opts;
    opterr = 0;     // the usage line is the only complaint
    // getopt keeps its position in a global, so it is reset to let one process parse several
    // command lines.
    optind = 1;
    int c;
    // "+": the options end at the first operand, so a message text that
    // follows them is never taken for options.
    while ((c = getopt(argc, argv, "+mwesNO:T:x:D")) != -1) {
        switch (c) {
        case 'm': opts.msgtype = message_type::information; break;
        case 'w': opts.msgtype = message_type::warning; break;
        case 'e': opts.msgtype = message_type::error; break;
        case 's': opts.modal = true; break;
        case 'N': opts.wrapLines = false; break;
        // atoi gives 0 for text without a leading number, which means no time-out.
        case 'O': opts.timeoutVal = std::atoi(optarg); break;
        case 'T':
            opts.haveTitle = true;
            copy_title(opts.titleString, optarg);
            break;
        case 'x': opts.exitVal = std::atoi(optarg); break;
        case 'D': opts.debug = true; break;
        default: std::fprintf(err, usage_format, "alertbox"); break;
        }
    }
    // After the loop optind is the index of the first operand; further operands are ignored.
    opts.msgStr = optind < argc ? argv[optind] : missing_message;
    return opts;
}

void print_debug(const alertbox_options& opts, FILE* out)
{
    std::fprintf(out, "msgtype=%s\n", type_name(opts.msgtype));
    std::fprintf(out, "modal=%d\n", opts.modal ? 1 : 0);
    std::fprintf(out, "wrapLines=%d\n", opts.wrapLines ? 1 : 0);
    std::fprintf(out, "timeoutVal=%d\n", opts.timeoutVal);
    std::fprintf(out, "titleString=%s\n", opts.titleString);
    std::fprintf(out, "exitVal=%d\n", opts.exitVal);
    std::fprintf(out, "msgStr=\"%s\"\n", opts.msgStr.c_str());
}
