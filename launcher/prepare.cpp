// Session preparation.
#include "launcher/screen.h"
#include "launcher/prepare.h"

#include "launcher/devstr.h"
#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/drives.h"
#include "launcher/options.h"
#include "launcher/prep_trace.h"
#include "launcher/startup_files.h"

#include "bridge/bridge.h"
#include "kelvo/config.h"
#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns the command line, the session's configuration and the host environment into what a DOS
// session starts with: the environment block in dos_env, the command tail in cmd_tail, the device
// lists and the printer time-outs. prepare_session drives the work in a fixed order through
// file-level state: read_session_config fills session_cfg, get_dos_shell supplies comspec,
// shell_args and the /e: size, and dosauto is handed captured_path to fill. build_command_tail and
// finish_environment use those results, so they must follow. Errors that rule out a session print
// a message and exit with status 10.
session_config* session_cfg = nullptr;
int no_display = 0;
int no_command_mode = 0;
const char* special_message = nullptr;
char dos_env[DOS_ENV_SIZE];
int dos_env_len = 0;
const char* comspec = nullptr;
int comspec_len = 0;
unsigned char cmd_tail[1 + CMD_TAIL_TEXT_MAX + 2];
int cmd_tail_size = 0;
int dos_env_size = 512;
char kbuf[DEV_ASSIGN_LIST_SIZE];
char sbuf[SVR_ATTACH_LIST_SIZE];
char mbuf[DEV_MOUSE_LIST_SIZE];

namespace {

// Static because dos_argv points here once take_run_command has run; the last element stays null
// to end the list.
char* run_words[3];
char shell_args[128];
char captured_path[CAPTURED_PATH_SIZE];

// A null s counts as no match, so the callers can pass config_word without testing it.
bool begins_with(const char* s, const char* p) { return s && std::strncmp(s, p, std::strlen(p)) == 0; }

unsigned low_bits(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// Appends one name=value entry with its NUL.
void add_env_entry(const std::string& entry)
{
    // The count includes the NUL: "A=B" takes 4 bytes. An entry may fill the block to its last
    // byte, so finish_environment checks the room for the closing NULs itself.
    int need = static_cast<int>(entry.size()) + 1;
    if (dos_env_len + need > DOS_ENV_SIZE) {
        printmsg("ENV_TOOMUCH", MSG_FATAL, stderr, "%d%d", dos_env_len + need, DOS_ENV_SIZE);
        std::exit(10);
    }
    std::memcpy(dos_env + dos_env_len, entry.c_str(), entry.size() + 1);
    dos_env_len += need;
}

void add_path_entry(const std::string& value)
{
    std::string entry = "PATH=" + value;
    int need = static_cast<int>(entry.size()) + 1;
    // The two numbers in the message are the sides of this same test. With 20 bytes used and a
    // 1000-character value, 20 + 1006 reaches 1024, and the message shows 26 against 23.
    if (dos_env_len + need >= DOS_ENV_SIZE) {
        printmsg("PATH_TOOMUCH", MSG_FATAL, stderr, "%d%d", dos_env_len + 6, 1023 - static_cast<int>(value.size()));
        std::exit(10);
    }
    add_env_entry(entry);
}

void take_run_command()
{
    // The split below writes into the text, so it works on a copy and leaves session_cfg->run
    // whole. The copy is not freed, since dos_argv goes on pointing into it.
    char* copy = copy_or_die(session_cfg->run);
    run_words[0] = copy;
    run_words[1] = run_words[2] = nullptr;
    int count = 1;
    // Only the first blank splits: "edit a.txt b.txt" becomes "edit" and "a.txt b.txt".
    if (char* blank = std::strchr(copy, ' ')) {
        *blank = '\0';
        run_words[1] = blank + 1;
        count = 2;
    }
    dos_argv = run_words;
    dos_argc = count;
}

void trace_dosauto_args(const char* p_value)
{
    PTRACE(PT_TRACE, "Status of dosauto args going out:\n");
    PTRACE(PT_TRACE, "\targs to command.com: %s\n", shell_args);
    PTRACE(PT_TRACE, "\tauto file to run:%s\n", p_value);
    PTRACE(PT_TRACE, "\tautoexec_global = %d\n", session_cfg->autoexecglobal);
    PTRACE(PT_TRACE, "\tautoexec_local = %d\n", session_cfg->autoexeclocal);
    PTRACE(PT_TRACE, "\tautoexec_private = %s\n",
           session_cfg->autoexecprivate ? session_cfg->autoexecprivate : "NULL");
    PTRACE(PT_TRACE, "\tpath after: %s\n", captured_path);
}

void build_command_tail(bool composite_autoexec)
{
    // The tail has one of three forms after the /e: size: /p when a composite autoexec is in use,
    // the bare shell arguments when there is no command, else /c with the DOS command line.
    std::string text = "/e:" + std::to_string(dos_env_size);
    if (composite_autoexec)
        text += std::string(" /p ") + shell_args;
    else if (no_command_mode)
        text += shell_args;
    else
        text += std::string(" /c ") + shell_args + " " + dos_cmdline;
    // At the limit of 126 characters the CR lands at index 127 and the NUL at 128, the last byte
    // of cmd_tail. cmd_tail_size is then 128: it counts the length byte, the text and the CR, but
    // not the NUL.
    if (text.size() > CMD_TAIL_TEXT_MAX) {
        printmsg("CL_TOOLONG", MSG_FATAL, stderr);
        std::exit(10);
    }
    cmd_tail[0] = static_cast<unsigned char>(text.size());
    std::memcpy(cmd_tail + 1, text.data(), text.size());
    cmd_tail[1 + text.size()] = '\r';
    cmd_tail[2 + text.size()] = '\0';
    cmd_tail_size = static_cast<int>(text.size()) + 2;
    PTRACE(PT_TRACE, "argss %d=%s\n", cmd_tail[0], text.c_str());
}

void add_lang_entry()
{
    // WIN_LANG wins even when it is set but empty, and then no LANG entry is written.
    const char* lang = getKelvoEnv("WIN_LANG");
    if (!lang)
        lang = is_generic_locale ? "" : nls_lang;
    // The length is tested before the part from the first dot is cut off; "de_DE.ISO8859-1" passes
    // with 15 characters and gives LANG=de_DE.
    std::size_t n = std::strlen(lang);
    if (n >= 1 && n <= 59)
        add_env_entry("LANG=" + std::string(lang, std::strcspn(lang, ".")));
}

bool excluded_from_dosenv(const std::string& name)
{
    // Names match exactly, case included. PATH must stay out because add_path_entry has already
    // written that entry.
    for (const char* n : {"PATH", "DOSPATH", "TEMP", "TMP", "NLSPATH", "CTBPATH"})
        if (name == n)
            return true;
    return false;
}

void add_dosenv_entries()
{
    const char* list = std::getenv("DOSENV");
    if (!list)
        return;
    PTRACE(PT_TRACE, "DOSENV=%s\n", list);
    std::string names = list;
    std::size_t start = 0;
    // At the last name end is the string's size, so start becomes size + 1 and the loop stops. For
    // "A,B" start runs 0, 2, 4. Blanks around a name are not trimmed.
    while (start <= names.size()) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos)
            end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        // Empty names, as in "A,,B", excluded names and variables the host does not have are
        // skipped without a message.
        const char* value = name.empty() || excluded_from_dosenv(name) ? nullptr : std::getenv(name.c_str());
        if (!value)
            continue;
        std::string entry = name + "=" + value;
        add_env_entry(entry);
        PTRACE(PT_TRACE, " '%s=%s' (%d,%d)\n", name.c_str(), value, static_cast<int>(entry.size() + 1), dos_env_len);
    }
}

void trace_environment()
{
    if (!logFile || !(dbgEnable & PT_TRACE))
        return;
    log_printf("Environment (len %d) =\n", dos_env_len);
    // Steps from one NUL-terminated entry to the next; the empty string after the last entry ends
    // the walk.
    for (int i = 0; i < dos_env_len && dos_env[i]; i += static_cast<int>(std::strlen(dos_env + i)) + 1)
        log_printf("  '%s'\n", dos_env + i);
    log_printf("----\ncurrent working directory = %s\n====\n", working_dir);
}

void start_environment()
{
    PTRACE(PT_TRACE, "set up environment\n");
    dos_env_len = 0;
    // Only the program's path goes into COMSPEC: the text is cut at the first blank, tab or
    // forward slash, which drops any switches after it.
    add_env_entry("COMSPEC=" + std::string(comspec, std::strcspn(comspec, " \t/")));
    if (char cd = get_cd_drive_letter())
        add_env_entry(std::string("CD_DRIVE=") + cd);
}

void finish_environment()
{
    // The first source that applies gives the PATH: option f, the path captured from dosauto, the
    // host's DOSPATH, then the built-in default.
    if (option('f')->state == '+')
        add_path_entry("A:");
    else if (captured_path[0])
        add_path_entry(captured_path);
    else if (const char* dp = std::getenv("DOSPATH"))
        add_path_entry(dp);
    else
        add_path_entry(get_default_dos_path());
    if (char s = get_sdos_drive_letter())
        add_env_entry(std::string("DOS_SHARE_DRIVE=") + s);
    add_lang_entry();
    add_dosenv_entries();
    // The entries end with their own NULs; the two added here close the block and are counted in
    // dos_env_len.
    if (dos_env_len + 2 > DOS_ENV_SIZE) {
        printmsg("ENV_TOOMUCH", MSG_FATAL, stderr, "%d%d", dos_env_len + 2, DOS_ENV_SIZE);
        std::exit(10);
    }
    dos_env[dos_env_len] = dos_env[dos_env_len + 1] = '\0';
    dos_env_len += 2;
    trace_environment();
}

} // namespace

void prepare_reset_for_tests()
{
    no_display = no_command_mode = 0;
    special_message = nullptr;
    dos_env_len = 0;
    comspec = nullptr;
    comspec_len = cmd_tail_size = 0;
    dos_env_size = 512;
    captured_path[0] = shell_args[0] = '\0';
}

int copy_string_len(char* dst, const char* src)
{
    return static_cast<int>(str_copy_end(dst, src) - dst);
}

int read_spcl_msg(int no_command)
{
    // Returns 0 when there is a command, 1 when there is none, and 2 when there is none but a
    // special message is set. Callers use any nonzero value as "no command".
    if (!no_command)
        return 0;
    special_message = getKelvoEnv("KELVO_SPCL_MSG");
    return special_message ? 2 : 1;
}

void read_session_config()
{
    // Without option k the configuration is the caller's own "win" or "dos", chosen by use_win.
    if (!config_name) {
        config_name = config_word = use_win ? "win" : "dos";
        config_owner = nullptr;
    }
    session_cfg = KelvoConfigRead(config_owner, config_name);
    if (!session_cfg) {
        // cfg_errno is preferred; config_errno gives the reason only when the former is zero.
        int e = cfg_errno;
        if (!e)
            e = config_errno;
        printmsg("CONFIG_READ_FAIL", MSG_FATAL, stderr, "%s%s%d%s", config_owner ? config_owner : "", config_name, e,
                 KelvoConfigErrorText(e));
        std::exit(10);
    }
    // A configuration was returned despite the error, so the user is told and the session goes on
    // with it.
    if (int e = config_errno) {
        PTRACE(PT_TRACE, "Error in reading configuration file config_errno = %d\n", e);
        printmsg("MCONFIG_ERR", 0, stderr);
    }
    char x = option('x')->state;
    // Option x not given still counts as an X display when XKELVO is set.
    bool no_x_display = x == '-' || (x == '=' && !std::getenv("XKELVO"));
    // The data is already in memory, so a temporary configuration can go now. With an X display,
    // or with option b, it stays; delete_tmp_config handles the X case later. no_display is not
    // set yet here, hence the direct test of option b.
    if (option('b')->state != '+' && no_x_display && begins_with(config_word, ".tmp")) {
        if (int r = KelvoConfigDelete(config_word))
            PTRACE(PT_TRACE, "KelvoConfigDelete failed %d\n", r);
    }
    // The configured size matters only when option m gives no value; 1 and 128 are both accepted.
    if (!*option('m')->value && (session_cfg->memory < 1 || session_cfg->memory > 128)) {
        printmsg("MEM_OOR", MSG_FATAL, stderr, "%d%d", 128, 1);
        std::exit(10);
    }
}

void delete_tmp_config()
{
    if (no_display == 1 || !begins_with(config_word, ".tmp"))
        return;
    PTRACE(PT_TRACE, "Calling KelvoConfigDelete\n");
    if (int r = KelvoConfigDelete(config_word))
        PTRACE(PT_TRACE, "KelvoConfigDelete failed %d\n", r);
}

void prepare_session()
{
    kbuf[0] = sbuf[0] = mbuf[0] = '\0';
    dos_env_size = 512;
    const char* short_name = "";
    int call_type = dosx_ppcl(&short_name);
    read_session_config();
    // A safe point after the configuration's read, which may have waited
    // for the configuration upgrader.
    log_poll();
    setup_drive_table();
    set_dos_memsize(option('m')->value, session_cfg->memory);
    // A run command from the configuration replaces the missing argument. It must be in dos_argv
    // before dosx_pcl builds dos_cmdline from it.
    if (call_type == CALL_NOARG && session_cfg->run && *session_cfg->run) {
        take_run_command();
        call_type = CALL_ARG;
        no_command_mode = read_spcl_msg(0);
    } else {
        no_command_mode = read_spcl_msg(call_type == CALL_NOARG ? 1 : 0);
    }
    PTRACE(PT_TRACE, "After dosx_ppcl cltype=%d(%s) arg_use=%s\n", call_type, call_type_word(call_type), dos_argv[0]);
    PTRACE(PT_TRACE, "argv=%x *argv=%x\n", low_bits(dos_argv), low_bits(dos_argv[0]));
    dosx_pcl(call_type, short_name, "/", dos_argv[0], dos_cmdline, dos_argc, dos_argv);
    PTRACE(PT_TRACE, "argv=%x *argv=%x\n", low_bits(dos_argv), low_bits(dos_argv[0]));
    char i = option('i')->state;
    // Either sign of option i turns this on; only leaving the option out keeps the old value.
    if (i == '+' || i == '-')
        ignore_bad_tokens = 1;
    do_devstr(attach_string, kbuf, sizeof kbuf, sbuf, sizeof sbuf, mbuf, sizeof mbuf);
    no_display = option('b')->state == '+' ? 1 : 0;
    if (!no_display) {
        // use_X has to be settled before select_screen, because xkelvo_mode reads it.
        if (use_X == 0 && option('x')->state != '-' && (std::getenv("DISPLAY") || std::getenv("XKELVO")))
            use_X = 1;
        if (std::getenv("ONUNIX")) {
            printmsg("ON_ERR", MSG_FATAL, stderr);
            std::exit(10);
        }
    }
    select_screen();
    get_configss();
    build_config_sys();
    // Runs before start_environment and build_command_tail, which need the shell's path, its
    // arguments and the environment size.
    comspec = get_dos_shell(shell_args, sizeof shell_args, &dos_env_size);
    comspec_len = static_cast<int>(std::strlen(comspec)) + 1;

    start_environment();
    bool composite_autoexec = option('p')->state != '-';
    // Cleared so that finish_environment falls through to DOSPATH or the default when dosauto is
    // not run.
    captured_path[0] = '\0';
    if (composite_autoexec) {
        const char* p_value = option('p')->value;
        dosauto(dos_cmdline, p_value, session_cfg->session, session_cfg->autoexecglobal,
                session_cfg->autoexeclocal, session_cfg->autoexecprivate, captured_path, 1023, start_dir, comspec,
                short_name);
        trace_dosauto_args(p_value);
    }
    const char* bat = get_composite_bat_path();
    const char* sys = get_composite_sys_path();
    set_composite_names(*bat ? bat : nullptr, *sys ? sys : nullptr);
    build_command_tail(composite_autoexec);
    finish_environment();
    if (option('s')->state == '+') {
        // The value of option s applies to all three printer ports and overrides the
        // configuration's separate time-outs.
        auto n = static_cast<std::uint16_t>(option('s')->number);
        set_lpt_timeouts(n, n, n);
    } else {
        set_lpt_timeouts(static_cast<std::uint16_t>(session_cfg->lpt1_timeout),
                         static_cast<std::uint16_t>(session_cfg->lpt2_timeout),
                         static_cast<std::uint16_t>(session_cfg->lpt3_timeout));
    }
}
