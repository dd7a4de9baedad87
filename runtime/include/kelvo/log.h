// The program's diagnostic log: a stream and a mask, set up from one variable
// (DOS_LOG, SESSCONF_LOG, WSOCK_LOG) of the form [+][_]mask:file, switched
// off and on by SIGPWR, rotated to <file>.bak at KELVO_MAX_LOG_SIZE bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Write a trace line to the log stream when it is open, whatever the mask.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set the log up from `variable` (through getKelvoEnv); `fpp` and `maskp` are
// the program's stream and mask, `callback` is told 1 when the log goes on
// and 0 when it goes off, `prog_name` appears in the header line.
void log_setup(const char* variable, const char* dflt_file, std::uint32_t dflt_mask, FILE** fpp,
               std::uint32_t* maskp, void (*callback)(int), const char* prog_name);
// Parse `variable` into the file name (`buf`, `size` bytes), the mask and the
// start-off flag ("+").
void log_parse(const char* variable, const char* dflt_file, std::uint32_t dflt_mask, char* buf,
               std::size_t size, std::uint32_t* mask, int* start_off);
void log_on();
void log_off();
void log_toggle_onoff();
// Flush the log; rotate it when it has grown beyond KELVO_MAX_LOG_SIZE.
void log_flush();
FILE** log_get_fpp();

// SIGPWR toggling. The handler only records the request; the toggle itself
// runs at a safe point of the program (log_poll, called by log_printf,
// log_flush and printmsg, and by the program's main loop after a wait that
// the signal interrupted), so no write ever meets a stream being closed.
void log_toggle_request();          // async-signal-safe
int log_poll();                     // run pending toggles; how many ran
int log_install_toggle_signal();    // SIGPWR -> log_toggle_request, without SA_RESTART

void msg_serious(const char* text);
[[noreturn]] void msg_fatal(const char* text);

// Tests only: back to the unconfigured state (closes a named log file).
void log_reset();
