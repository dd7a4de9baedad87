// Sizes of the launcher's three device lists. The disk server reads the
// server attach list whole, so every side uses these constants.
#pragma once

#include <cstddef>

inline constexpr std::size_t DEV_ASSIGN_LIST_SIZE = 1024;   // kbuf: the VM's devices
inline constexpr std::size_t SVR_ATTACH_LIST_SIZE = 2046;   // sbuf: the disk server's drives
inline constexpr std::size_t DEV_MOUSE_LIST_SIZE = 128;     // mbuf: the session's mouse
