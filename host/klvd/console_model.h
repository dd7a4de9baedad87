// The model console (klv/console_model.h). `test_control`: the test requests
// are served.
#pragma once

#include <cstdint>

void console_model_register_nodes(bool test_control);
// The test module's side of the console: plays `count` scan codes (kind 1)
// or mouse packets (kind 2, {kind, buttons, dx, dy} little-endian) through
// the callbacks VT `vt` holds, from the console's interrupt thread, and
// waits for them: the number delivered (*dropped the rest), -1 for bad
// arguments.
int console_model_play(int vt, int kind, const std::uint32_t* values, int count, int* dropped);
// The VT channel's latest message: its name ("683M", "M683" as 4 bytes), the
// messages so far, and its callbacks and record.
int console_model_channel(int vt, std::uint32_t* name, std::uint32_t* messages, std::uint32_t cb[3]);
