// The display wrapper driver's nodes /dev/vdsp/vdspN: klvd hands their open,
// close, read and ioctl to the display device's entry points, N the index.
#pragma once

inline constexpr const char VDSP_NODE_PREFIX[] = "/dev/vdsp/vdsp";

void vdsp_register_nodes();
