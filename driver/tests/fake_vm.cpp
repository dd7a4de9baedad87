// The driver initialisation's tick rate, which the device tests own.
#include <cstdint>

std::uint32_t _M_HZ = 100;
