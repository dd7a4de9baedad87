// The device ioctls of the driver's minors that reach the virtual devices
// (node names: host/devnode/klv_node_names.h).
#pragma once

#include <cstdint>

// The clock minor's device ioctl for the caller of the current request.
int klv_clock_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
// The CMOS minor's device ioctls (QIOC_GETCMOS, QIOC_SETCMOS).
int klv_cmos_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
