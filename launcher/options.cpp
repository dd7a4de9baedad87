// The command line of dos: options by letter with their sign, the attach
// string, option k's configuration, the DOS memory size and the DOS command
// line.
#include "launcher/options.h"

#include "launcher/dos.h"
#include "launcher/images.h"
#include "launcher/prep_trace.h"
#include "launcher/prepare.h"

#include "kelvo/config.h"
#include "kelvo/ctb.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Turns the words given to dos into an option table and one DOS command line. dosx_ppcl decides
// how the program was called, has scan_cargs check and store the leading option words, and moves
// dos_argv on to the command; dosx_pcl then builds the line from what is left. Both work on the
// shared option table, use_win and the attach string, so dosx_ppcl has to run first. Most bad
// input ends the process with a message and exit code 10. The small text helpers at the end
// convert slashes and copy strings.
dos_option dos_options[DOS_OPTION_COUNT];
// 0 is no Windows, 1 comes from +w and sets Windows without a "win" prefix, 2 comes from option W
// or from being invoked as win and does put "win" on the line.
int use_win = 0;
// Holds signed tokens, each after a blank, for example " +ems4 +mouse". It doubles as the value of
// option a.
char attach_string[1004];
const char* config_name = nullptr;
const char* config_owner = nullptr;
const char* config_word = nullptr;
// Set to 1 when option k's value had a colon, even with nothing before it.
int config_user_named = 0;
int ignore_bad_tokens = 0;
char dos_cmdline[DOS_CMDLINE_MAX + 1];

namespace {

constexpr char initial_letters[DOS_OPTION_COUNT + 1] = "_abcdefghijklmnopqrstuvwxyzW";
// One state per letter above, by position: '#' is refused as illegal, '@' is accepted and ignored,
// '=' is not given yet. A given option holds its sign, '+' or '-'. Both strings must keep the same
// length and order.
constexpr char initial_states[DOS_OPTION_COUNT + 1] = "#==@@==#==#===##=#===##==#==";

// Backing store for the value pointers in the table, picked by index alone. Option a does not use
// its slot.
char option_values[DOS_OPTION_COUNT][OPTION_VALUE_MAX + 1];
int dos_memsize_k = 0;

bool table_ready = false;

void ensure_table()
{
    if (!table_ready)
        reset_options();
}

[[noreturn]] void fatal_letter(const char* id, char letter)
{
    printmsg(id, MSG_FATAL, stderr, "%c", letter);
    std::exit(10);
}

[[noreturn]] void fatal_plain(const char* id)
{
    printmsg(id, MSG_FATAL, stderr);
    std::exit(10);
}

bool begins_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A configuration name from option k names a file in the user's
// configuration directory: it may not leave it.
bool config_name_stays_home(const char* name)
{
    // The prefix test also refuses names that merely start with two dots, such as "..old".
    return std::strchr(name, '/') == nullptr && !begins_with(name, "..") && std::strcmp(name, ".") != 0;
}

const char* const ems_names[] = {"ems0", "ems512", "ems", "ems1", "ems2", "ems3", "ems4", "ems5", "ems6", "ems8",
                                 nullptr};
const char* const mouse_names[] = {"mouse",   "mouse2",  "mouse3",  "mouse4",  "mouse5",  "mouse7",  "mouse8",
                                   "mouse9",  "mouse10", "mouse11", "mouse12", "mouse14", "mouse15", nullptr};
const char* const display_names[] = {"vga", "cga", "herc", "mda", "mono", nullptr};

bool is_display_name(const char* name)
{
    for (const char* const* n = display_names; *n; ++n)
        if (std::strcmp(name, *n) == 0)
            return true;
    return false;
}

// The old token of the same class as `name`, or null.
char* find_same_class(const char* name, char* attach)
{
    if (char* p = find_attach_token(name, attach))
        return p;
    const char* const* list = nullptr;
    if (begins_with(name, "ems"))
        list = ems_names;
    else if (begins_with(name, "mouse"))
        list = mouse_names;
    else if (is_display_name(name))
        list = display_names;
    for (; list && *list; ++list)
        if (char* p = find_attach_token(*list, attach))
            return p;
    return nullptr;
}

long decimal(const char* s) { return std::strtol(s, nullptr, 10); }

// Appends `word` after the line's `len` characters (with a blank before it
// when `blank`); the line may hold DOS_CMDLINE_MAX characters.
void append_word(char* out, int& len, const char* word, bool blank)
{
    // The word must not lie in the part of out being written, since memcpy allows no overlap.
    std::size_t wl = std::strlen(word);
    if (static_cast<std::size_t>(len) + (blank ? 1 : 0) + wl > DOS_CMDLINE_MAX)
        fatal_plain("CL_TOOLONG");
    if (blank)
        out[len++] = ' ';
    // Copies the terminator too, so out is a complete string after each call and needs
    // DOS_CMDLINE_MAX + 1 bytes.
    std::memcpy(out + len, word, wl + 1);
    len += static_cast<int>(wl);
}

void convert_word(char* word)
{
    // Slashes must go first: "-a/b" becomes "-a\b" and then "/a\b". In the other order the new
    // switch slash would turn into a backslash as well. Option -t leaves the word as it is.
    if (option('t')->state != '-') {
        slash_to_backslash(word);
        dash_to_slash(word);
    }
}

void windows_start_command(char* out)
{
    // A command from the environment replaces the whole line and is the one case whose length has
    // to be checked.
    const char* cmd = getKelvoEnv("KELVO_WIN_COMMAND");
    if (cmd && *cmd) {
        if (std::strlen(cmd) > DOS_CMDLINE_MAX)
            fatal_plain("CL_TOOLONG");
        std::strcpy(out, cmd);
    } else if (session_cfg && session_cfg->session == SESSION_WIN9X) {
        if (isWindowME()) {
            PTRACE(PT_TRACE, "WindowsME: using just win\n");
            std::strcpy(out, "win");
        } else {
            PTRACE(PT_TRACE, "Windows9x: using win /a\n");
            std::strcpy(out, "win /a");
        }
    } else if (session_cfg && session_cfg->windowsmode == WINDOWS_MODE_STANDARD) {
        PTRACE(PT_TRACE, "Windows Running Standard Mode. %%\n");
        std::strcpy(out, "win /s");
    } else {
        PTRACE(PT_TRACE, "Windows Running Enhanced Mode.\n");
        std::strcpy(out, "win");
    }
}

} // namespace

// Returns either the word itself or a static buffer that the next call overwrites, so the result
// must be used before another word is translated.
const char* cmd_word_to_dos(const char* word)
{
    // Room for the longest command line; what does not fit is too long.
    static unsigned char translated[DOS_CMDLINE_MAX + 2];
    if (!unix_table || !dos_table || std::strcmp(unix_table_name, dos_table_name) == 0)
        return word;
    int count = static_cast<int>(std::strlen(word));
    if (count == 0)
        return word;
    ctb_set_tables(dos_table, unix_table);
    ctb_set_options(0, '*', country);
    // The room passed is one more than a line may hold. A result that fills it still has space for
    // the terminator and is then refused by append_word.
    int n = ctb_translate_buffer(translated, DOS_CMDLINE_MAX + 1, reinterpret_cast<const unsigned char*>(word), count);
    if (n < 0 && ctb_errno == CTB_NO_ROOM)
        fatal_plain("CL_TOOLONG");
    if (n < 0) {
        // Not text of the host code set: the word goes as it was given.
        PTRACE(PT_TRACE, "cmd word not translated (%d): %s\n", ctb_errno, word);
        return word;
    }
    translated[n] = '\0';
    return reinterpret_cast<const char*>(translated);
}

// Also clears use_win, the configuration names and the memory size, so calling it after the
// command line was read loses that result.
void reset_options()
{
    for (int i = 0; i < DOS_OPTION_COUNT; ++i) {
        option_values[i][0] = '\0';
        dos_options[i] = dos_option{initial_letters[i], initial_states[i], option_values[i], 0};
    }
    attach_string[0] = '\0';
    // Option a reads its value straight from the attach string, so changes to the tokens show in
    // the table without a store.
    dos_options[1].value = attach_string;
    use_win = 0;
    config_name = config_owner = config_word = nullptr;
    config_user_named = 0;
    ignore_bad_tokens = 0;
    dos_cmdline[0] = '\0';
    dos_memsize_k = 0;
    table_ready = true;
}

const char* call_type_word(int call_type)
{
    switch (call_type) {
    case CALL_IND:
        return "ind";
    case CALL_NOARG:
        return "noarg";
    case CALL_ARG:
        return "arg";
    }
    return "?";
}

int find_option(char letter, dos_option* table)
{
    for (int i = 0; i < DOS_OPTION_COUNT; ++i)
        if (table[i].letter == letter)
            return i;
    return -1;
}

dos_option* option(char letter)
{
    // Makes the table on first use, so callers may ask before anything was parsed. Null is
    // returned only for a letter outside the table.
    ensure_table();
    int i = find_option(letter, dos_options);
    return i < 0 ? nullptr : &dos_options[i];
}

void trace_given_options()
{
    for (const dos_option& o : dos_options)
        if (o.state == '+' || o.state == '-')
            PTRACE(PT_TRACE, "%c %c %s %d\n", o.letter, o.state, o.value, o.number);
}

// Returns the call type and adjusts dos_argc and dos_argv to match. short_name is written only for
// CALL_IND and CALL_ARG; with CALL_NOARG the caller's value stays.
int dosx_ppcl(const char** short_name)
{
    // Has to come before use_win is set, because a first reset clears it, and before scan_cargs,
    // which reads the table directly.
    ensure_table();
    const char* invoked = find_last_slash(dos_argv[0]);
    if (*invoked == '/')
        ++invoked;
    if (dos_argc <= 1) {
        PTRACE(PT_TRACE, "Called Directly Noargs\n");
        if (std::strcmp(invoked, "win") == 0 || std::strcmp(invoked, "Win") == 0)
            use_win = 2;
        return CALL_NOARG;
    }
    const char* last = find_last_slash(dos_argv[dos_argc - 1]);
    if (*last == '/')
        ++last;
    // An indirect call carries the program's own name again as its last argument. With "wp", "x",
    // "/d/wp" the last word becomes argv[0] and the count drops to 2, leaving "x" as argument.
    // Option words are not scanned here.
    if (std::strcmp(invoked, last) == 0 && std::strcmp(invoked, "dos") != 0) {
        PTRACE(PT_TRACE, "Called Indirectly\n");
        dos_argv[0] = dos_argv[dos_argc - 1];
        --dos_argc;
        *short_name = last;
        return CALL_IND;
    }
    PTRACE(PT_TRACE, "Called Directly.");
    PTRACE(PT_TRACE, "Before scan_cargs, argc=%d\n", dos_argc);
    if (std::strcmp(invoked, "win") == 0 || std::strcmp(invoked, "Win") == 0)
        use_win = 2;
    int first = scan_cargs(dos_argc, dos_argv, dos_options, 1);
    int result;
    if (first < dos_argc) {
        PTRACE(PT_TRACE, "With args.\n");
        // With "dos -b +m4 foo bar" first is 3, so argv[0] becomes "foo" and the count goes from 5
        // to 2.
        dos_argv += first;
        dos_argc -= first;
        const char* s = find_last_slash(dos_argv[0]);
        *short_name = *s == '/' ? s + 1 : s;
        PTRACE(PT_TRACE, "argv[0]=%s shortname=%s\n", dos_argv[0], *short_name);
        result = CALL_ARG;
    } else {
        PTRACE(PT_TRACE, "No args.\n");
        // Only options were given: they are hidden from later code by the count, while argv[0]
        // stays the invoked name.
        dos_argc = 1;
        result = CALL_NOARG;
    }
    PTRACE(PT_TRACE, "After scan_cargs, argc=%d\n", dos_argc);
    PTRACE(PT_TRACE, " argv[0]=%s\n", dos_argv[0]);
    trace_given_options();
    if (option('w')->state == '+')
        use_win = 1;
    // Tested after w, so option W wins when both are given; either sign of it counts.
    char w = option('W')->state;
    if (w == '+' || w == '-')
        use_win = 2;
    return result;
}

// Returns the index of the first word without a leading sign, or argc when all are options. Option
// words after the command are left for the DOS program.
int scan_cargs(int argc, char** argv, dos_option* table, int override)
{
    if (argc < 2)
        return 1;
    int i = 1;
    for (; i < argc; ++i) {
        if (argv[i][0] != '+' && argv[i][0] != '-')
            break;
        a_validate(argv[i], table, override);
    }
    return i;
}

// Returns 1 when the option was passed to store_option and 0 when it was ignored; a wrong one does
// not return.
int a_validate(const char* word, dos_option* table, int override)
{
    PTRACE(PT_TRACE, "a_validate (%s, %d)\n", word, override);
    if (logFile && dbgEnable)
        std::fflush(logFile);
    char sign = word[0];
    char letter = word[1];
    // A lone "+" or "-" has the terminator as its letter and stops here, before value would point
    // past the end of the word.
    if (letter < ' ' || letter > '~')
        fatal_letter("ILL_OPT", ' ');
    const char* value = word + 2;
    int index = find_option(letter, table);
    // The length test also guards the copy below: stored has room for a full value, one sign in
    // front and the terminator.
    if (std::strlen(value) > OPTION_VALUE_MAX || index < 0 || table[index].state == '#')
        fatal_letter("ILL_OPT", letter);
    if (table[index].state == '@')
        return 0;
    bool empty = *value == '\0';
    int number = 0;
    char stored[OPTION_VALUE_MAX + 2];
    std::strcpy(stored, value);
    switch (letter) {
    case 'a':
        if (sign == '+' && empty)
            fatal_letter("BAD_OPT_USAGE", letter);
        // The token keeps its sign, so "+aems4" is stored as "+ems4". A bare "-a" becomes "-",
        // which set_attach_token takes as clearing the list.
        stored[0] = sign;
        std::strcpy(stored + 1, value);
        break;
    case 'b': case 'i': case 'r': case 't': case 'w': case 'z':
        // These are plain switches: text after the letter is accepted but dropped.
        stored[0] = '\0';
        break;
    case 'e':
        if (sign == '+' && empty)
            return 0;
        if (sign == '-' && !empty)
            fatal_letter("BAD_OPT_USAGE", letter);
        break;
    case 'f':
        if (sign == '-')
            fatal_letter("BAD_OPT_USAGE", letter);
        stored[0] = '\0';
        break;
    case 'h':
        printmsg("HELP_EXEC", MSG_FATAL, stderr, "%s", progName);
        std::exit(10);
    case 'k': {
        if (sign == '-' || empty)
            fatal_letter("BAD_OPT_USAGE", letter);
        // parse_k_option only ever raises this flag, so an earlier option k must not leave it set.
        config_user_named = 0;
        parse_k_option(value);
        if (!config_name_stays_home(config_name))
            fatal_letter("BAD_OPT_USAGE", letter);
        cfg_named_user_mode = config_user_named;
        int e = KelvoConfigExists(config_owner, config_name);
        if (e == 1) {
            printmsg("CONFIG_NE", MSG_FATAL, stderr, "%s", value);
            std::exit(10);
        }
        if (e == 2) {
            printmsg("CONFIG_NR", MSG_FATAL, stderr, "%s", value);
            std::exit(10);
        }
        break;
    }
    case 'm': {
        if (sign == '-')
            fatal_letter("BAD_OPT_USAGE", letter);
        if (!std::isdigit(static_cast<unsigned char>(value[0])))
            fatal_letter("ILL_MX", letter);
        long mb = decimal(value);
        // Only the range is checked here. The text is what gets stored, and number stays 0.
        if (!((mb >= 1 && mb <= 128) || (mb >= 512 && mb <= 640))) {
            printmsg("MEM_OOR", MSG_FATAL, stderr, "%d%d", 128, 1);
            std::exit(10);
        }
        break;
    }
    case 'p':
        if (sign == '-' && !empty)
            fatal_letter("BAD_OPT_USAGE", letter);
        break;
    case 's':
        if (sign == '-' && !empty)
            fatal_letter("BAD_OPT_USAGE", letter);
        if (sign == '+') {
            // A bare +s means 15. Zero passes, while 1 to 4 and values above 3600 are refused.
            long n = empty ? 15 : decimal(value);
            if (n > 3600 || (n >= 1 && n <= 4)) {
                printmsg("SOPT_USAGE", MSG_FATAL, stderr, "%d%d", 5, 3600);
                std::exit(10);
            }
            number = static_cast<int>(n);
        }
        stored[0] = '\0';
        break;
    case 'x':
        use_X = sign == '+' ? 1 : 0;
        stored[0] = '\0';
        break;
    default:  // l, W
        break;
    }
    store_option(index, sign, stored, number, table, override);
    return 1;
}

// Returns 1 only for an index outside the table. A value that is kept out by an earlier one still
// gives 0.
int store_option(int index, char sign, const char* value, int number, dos_option* table, int override)
{
    if (index > DOS_OPTION_COUNT - 1 || index < 0)
        return 1;
    dos_option& o = table[index];
    if (index == 1) {
        // An earlier bare -a emptied the list on purpose, so a source without override may not add
        // tokens to it again.
        if (!override && o.state == '-' && attach_string[0] == '\0')
            return 0;
        set_attach_token(value, attach_string, override);
        if (o.state == '=' || override)
            o.state = sign;
        return 0;
    }
    if (o.state == '@' || o.state == '#')
        return 0;
    // Without override the first setting wins, which lets weaker sources fill in only what is
    // still '='.
    if (o.state != '=' && !override)
        return 0;
    o.state = sign;
    // A caller may pass the option's own value back; copying it onto itself would be an
    // overlapping strncpy.
    if (o.value != value) {
        char* store = option_values[index];
        std::strncpy(store, value, OPTION_VALUE_MAX);
        store[OPTION_VALUE_MAX] = '\0';
        o.value = store;
    }
    o.number = number;
    return 0;
}

// "bob:games" gives owner "bob" and name "games"; ":games" gives no owner but still sets
// config_user_named; "games" gives neither. The split is at the first colon. The strings are heap
// copies, independent of the argument.
int parse_k_option(const char* value)
{
    config_word = copy_or_die(value);
    const char* colon = std::strchr(value, ':');
    if (!colon) {
        config_owner = nullptr;
        config_name = copy_or_die(value);
        return 0;
    }
    config_user_named = 1;
    config_name = copy_or_die(colon + 1);
    if (colon == value) {
        config_owner = nullptr;
    } else {
        char* owner = copy_or_die(value);
        owner[colon - value] = '\0';
        config_owner = owner;
    }
    return 0;
}

// Adds a signed token, replacing one of the same class. With override "+ems4" cuts "+ems2" and
// goes to the end; without it the old token stays and the new one is dropped.
void set_attach_token(const char* token, char* attach, int override)
{
    if (std::strcmp(token, "-") == 0) {
        if (override)
            attach[0] = '\0';
        return;
    }
    char name[100];
    std::size_t n = 0;
    // The name is the part between the sign and '=' or a blank, so tokens that differ only in
    // their setting count as the same.
    for (const char* p = token + 1; *p && *p != '=' && *p != ' ' && n < sizeof name - 1; ++p)
        name[n++] = *p;
    name[n] = '\0';
    char* old = find_same_class(name, attach);
    if (old && !override)
        return;
    if (old)
        cut_first_word(old);
    std::size_t len = std::strlen(attach);
    std::size_t tl = std::strlen(token);
    // A blank and the terminator are written on top of this sum, so the buffer needs ATTACH_MAX +
    // 2 bytes.
    if (len + tl > ATTACH_MAX)
        fatal_plain("AOPT_TOOMANY");
    attach[len] = ' ';
    std::memcpy(attach + len + 1, token, tl + 1);
}

char* find_attach_token(const char* name, char* attach)
{
    std::size_t nl = std::strlen(name);
    // strstr finds an empty name at every position, so it is turned away first.
    if (nl == 0)
        return nullptr;
    for (char* p = std::strstr(attach, name); p; p = std::strstr(p + 1, name)) {
        char after = p[nl];
        // Only whole tokens match: looking for "ems" skips "+ems2" because a digit follows. The
        // returned pointer is at the sign, where cut_first_word has to start.
        if (p > attach && (p[-1] == '+' || p[-1] == '-') && (after == ' ' || after == '=' || after == '\0'))
            return p - 1;
    }
    return nullptr;
}

char* cut_first_word(char* p)
{
    char* q = p;
    while (*q && *q != ' ')
        ++q;
    std::size_t rest = std::strlen(q);
    // The blank after the word stays, and the regions overlap, hence memmove. The result is the
    // new end of the string.
    std::memmove(p, q, rest + 1);
    return p + rest;
}

void dosx_pcl(int call_type, const char* short_name, const char* default_dir, const char* first_arg, char* out,
              int argc, char** argv)
{
    ensure_table();
    if (logFile && dbgEnable) {
        PTRACE(PT_ANY, "dosx_pcl(calltype=%d short_name=%s defaultcwd=%s\n", call_type, short_name, default_dir);
        PTRACE(PT_ANY, " arg_use=%s) use_win=%d\n", first_arg ? first_arg : "(null)", use_win);
    }
    out[0] = '\0';
    dos_option* w = option('w');
    if (call_type == CALL_IND || call_type == CALL_ARG) {
        if (use_win)
            w->state = '+';
        trace_given_options();
        int len = 0;
        if (w->state == '+' && use_win != 1) {
            PTRACE(PT_TRACE, "Running Windows.\n");
            append_word(out, len, "win", false);
            // An empty word with a blank adds just the separator, so the command can follow
            // without one.
            append_word(out, len, "", true);
        } else {
            PTRACE(PT_TRACE, "Not running Windows.\n");
        }
        // The length is checked before anything is copied.
        const char* first = cmd_word_to_dos(first_arg ? first_arg : "");
        append_word(out, len, first, false);
        // first may point at constant text, so its copy in out is converted instead. It was just
        // appended, so it starts its own length before the end.
        convert_word(out + len - std::strlen(first));
        for (int i = 1; i < argc; ++i) {
            convert_word(argv[i]);
            append_word(out, len, cmd_word_to_dos(argv[i]), true);
        }
        PTRACE(PT_TRACE, "%d arg chars arg='%s'\n", len, out);
        return;
    }
    PTRACE(PT_TRACE, "No arguments.\n");
    if (use_win)
        w->state = '+';
    if (use_win == 2) {
        PTRACE(PT_TRACE, "Running Windows.\n");
        windows_start_command(out);
    } else if (use_win == 1) {
        PTRACE(PT_TRACE, "Not running Windows.\n");
    }
    trace_given_options();
    // Option +b is refused when there is no command to go with it.
    if (option('b')->state == '+')
        fatal_plain("BOPT_ERR");
}

// A nonempty m_value wins over the configured size, and the result is clamped to 2 to 128 MB: 1
// gives 2048 KB and 640 gives 131072 KB.
void set_dos_memsize(const char* m_value, int configured_mb)
{
    long mb = m_value && *m_value ? decimal(m_value) : configured_mb;
    if (mb < 2)
        mb = 2;
    if (mb > 128)
        mb = 128;
    dos_memsize_k = static_cast<int>(mb * 1024);
}

int get_dosmemsize_k()
{
    // The size is 0 until it has been set, so asking too early ends here. set_dos_memsize never
    // yields less than 2048.
    if (dos_memsize_k < 1088) {
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s%d", "get_dosmemsize_k", dos_memsize_k);
        std::exit(10);
    }
    PTRACE(PT_TRACE, "get_dosmemsize ret %d\n", dos_memsize_k);
    return dos_memsize_k;
}

// Stores the size without the clamping of set_dos_memsize; a value under 1088 makes the next
// get_dosmemsize_k fatal.
void set_dosmemsize_k(int kb) { dos_memsize_k = kb; }

void slash_to_backslash(char* text)
{
    for (; *text && *text != '\n'; ++text)
        if (*text == '/')
            *text = '\\';
}

void dash_to_slash(char* text)
{
    // Only a dash at the start of a word is a switch, so "-a x-y" becomes "/a x-y". Conversion
    // stops at a newline.
    for (char* p = text; *p && *p != '\n'; ++p)
        if (*p == '-' && (p == text || p[-1] == ' ' || p[-1] == '\t'))
            *p = '/';
}

// Points at the slash itself, or at the whole path when it has none, so callers must test for '/'
// before stepping over it.
const char* find_last_slash(const char* path)
{
    const char* s = std::strrchr(path, '/');
    return s ? s : path;
}

// Returns the number of characters copied and writes no terminator.
int copy_string_nonul(char* dst, const char* src)
{
    int n = 0;
    while (src[n]) {
        dst[n] = src[n];
        ++n;
    }
    return n;
}

// The returned count includes the terminator, unlike copy_string_nonul. dst must hold the whole of
// src.
int copy_to_dos_slashes(char* dst, const char* src, int flag)
{
    int n = 0;
    for (; src[n]; ++n)
        dst[n] = flag && src[n] == '/' ? '\\' : src[n];
    dst[n] = '\0';
    return n + 1;
}

// Looks at no more than the first 32 bytes; any byte above 127 means not text, and an empty file
// counts as text. The stream is left where reading stopped.
int is_text_file(FILE* stream)
{
    std::rewind(stream);
    for (int i = 0; i < 32; ++i) {
        int c = std::fgetc(stream);
        if (c == EOF)
            return 1;
        if (c > 127)
            return 0;
    }
    return 1;
}

// The caller owns the copy, which comes from malloc; it is never null.
char* copy_or_die(const char* s)
{
    char* c = strdup(s);
    if (!c) {
        PTRACE(PT_TRACE, "strdup returned NULL\n");
        printmsg("INTERNAL_ERR", MSG_FATAL, stderr, "%s", "strdup");
        std::exit(10);
    }
    return c;
}
