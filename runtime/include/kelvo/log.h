// The program's diagnostic log.
#pragma once

// Write a trace line to the log stream when it is open, whatever the mask.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
