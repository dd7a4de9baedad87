// What the driver's initialisation and configuration set, which the device
// tests own.
#include <cstdint>

std::uint32_t _M_HZ = 100;
int _M_tick_catchup_delay = 4;
