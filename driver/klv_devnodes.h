// The driver's device minors that reach the virtual devices: their node
// names and the device ioctls of the clock minor.
#pragma once

#include <cstdint>

struct klv_device_node {
    const char* name;
    int minor;
};
// The device nodes of the driver's own minors, by their system names.
extern const klv_device_node klv_device_nodes[];
extern const int klv_device_node_count;

// The clock minor's device ioctl for the caller of the current request.
int klv_clock_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
