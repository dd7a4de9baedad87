// Messages by catalogue id.
//
// printmsg looks the id up in the catalogue "kelvomsg" (domain
// QRT.DXS.UNIX.TOVIN), fills in %1 (the program's name) and %2 onwards (the
// arguments described by `format`), and writes the text to the stream, or in
// X mode shows it with the alertbox program. Every id used here must be in a
// data/kelvomsg/*.msg file; a test scans the sources for the literal ids
// passed to printmsg, get_nls_string and msgid and checks each one.
#pragma once

#include <cstdio>

// Message flags.
enum : unsigned {
    MSG_FATAL = 0x1,     // run about_to_exit, print, end with status 10
    MSG_X_ONLY = 0x2,    // only in X mode; otherwise to the log alone
    MSG_WAIT = 0x4,      // wait for the user
    MSG_TYPE = 0x8,      // message type in bits 12-15
    MSG_TIMEOUT = 0x10,  // time-out in seconds in bits 16-23
};

// Message types: (type & ~4) 0 a warning box, 1 an error box, else information;
// MSG_TYPE_WRAP lets the box wrap the text into lines.
enum : unsigned {
    MSG_TYPE_WARNING = 0,
    MSG_TYPE_ERROR = 1,
    MSG_TYPE_INFO = 2,
    MSG_TYPE_WRAP = 4,
};

// Flag words carrying a message type or a time-out.
constexpr unsigned msg_type(unsigned type) { return MSG_TYPE | ((type & 0xFu) << 12); }
constexpr unsigned msg_timeout(unsigned seconds) { return MSG_TIMEOUT | ((seconds & 0xFFu) << 16); }

// Marks a message id kept as data (tables, variables) so that the catalogue
// check sees it, e.g. {msgid(<literal id>), ...} in a table.
constexpr const char* msgid(const char* id) { return id; }

extern int use_X;                   // X mode: messages go to alertbox
extern int using_xwinscreen;        // the X display program runs: boxes are system-modal
extern const char* backup_message;  // text for the next message when its id is missing
extern int verbose_default_lang;    // note a fall-back to the default language in the save file

// Print message `id` on `stream` (or in a message box in X mode). `format` is
// nullptr or a run of printf conversions (no literal text, at most 75
// characters) describing the arguments that follow. A fatal message does not return.
void printmsg(const char* id, unsigned flags, FILE* stream, const char* format = nullptr, ...)
    __attribute__((format(printf, 4, 5)));

// Write one finished text to the log, the save file and the box or stream.
void do_output(const char* text, FILE* stream, FILE* savefile, int fatal, int type, int timeout, int wait);
// do_output of `text` to standard error: not fatal, no save file, no wait.
void printout_string(const char* text);
// The catalogue text of `id`, or `dflt`; valid until the next lookup.
const char* get_nls_string(const char* id, const char* dflt);
// Show `text` in a message box (runs alertbox; a fatal box replaces the program).
void x_prnmsg(const char* text, int exitval, int fatal, int type, int timeout);
void set_using_xwinscreen(int flag);
// Register the function run just before a fatal message replaces the program by the box.
void init_xprnmsg(void (*callback)());
// Open the catalogue, falling back to the default language.
void open_message_file();
// Open the catalogue in the current language: 0 on success or when open, 1 on failure.
int openmessagefile();
// The save file ~/.kelvo/save_msg.<progName> opened for appending, or null.
FILE* open_savefile();
// Prompt and wait for one input character, or `seconds` (0: no limit).
void block_func(int seconds);

// Tests only: forget the open catalogue and the module's state.
void printmsg_reset();
