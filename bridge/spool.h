// Printer list and spool printing.
#pragma once

#include <cstdint>
#include <string>

// <VARKELVO>/dosroot/tmp: where the guest leaves its spool files.
std::string spool_directory();

// REQ_SPOOL: `text` is "file:token"; prints the spool file on the token's
// spooler and removes it (keeps it as file.sav with KELVO_PRESERVE_SPOOL_FILES).
// Bad input prints nothing and leaves a trace line.
void spool_print(const char* text);

// A print file's job: the shell runs `command` detached, unprivileged, with
// the file at `path` as its standard input and its output on /dev/null; the
// call returns once the job has started. 0, or 1 when no child could be made.
int print_job(const char* path, const char* command);
