// Shared between the printer's files; not part of the library's interface.
#pragma once

#include <string>
#include <vector>

namespace kelvo {

// A trace line to the log when the general trace bit 0x1000 is set.
void printer_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The alertbox argument vector for a message, program path first.
std::vector<std::string> box_arguments(const char* path, const char* text, int exitval, int type, int timeout);

void xprnmsg_reset();

} // namespace kelvo
