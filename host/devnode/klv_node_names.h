// The driver's device nodes outside /dev/klvsys, by their system names and
// minors: klvd serves them, the client layer routes them to klvd.
#pragma once

struct klv_node_name {
    const char* name;
    int minor;
};

inline constexpr klv_node_name klv_device_node_names[] = {
    {"/dev/vcom1", 0}, // serial port COM1
    {"/dev/vcom2", 1}, // serial port COM2
    {"/dev/vcmos", 4}, // CMOS
    {"/dev/vclk", 6},  // clock
};
