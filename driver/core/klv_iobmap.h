// The VM's port permission state: the driver's own bitmap (bit set = the port
// traps), the guest's bitmap of call 44, and the VM's private TSS record whose
// I/O map merges the two for ports 0-1023.
#pragma once

#include <cstdint>

struct vm86p;

// The TSS record, byte for byte a 386 TSS: the I/O map base is the word at 102,
// the map covers ports 0-1023 and ends with a 0xFF byte.
inline constexpr std::uint32_t KLV_TSS_IOBASE_AT = 102;
inline constexpr std::uint16_t KLV_TSS_IOBASE = 104;
inline constexpr std::uint16_t KLV_TSS_IOBASE_OFF = 0xDFFF;  // past the TSS: every port traps
inline constexpr std::uint32_t KLV_TSS_PORTS = 1024;
inline constexpr std::uint32_t KLV_TSS_SIZE = KLV_TSS_IOBASE + KLV_TSS_PORTS / 8 + 1;
inline constexpr std::uint16_t KLV_IOBMAP_PORTS = 2048;
inline constexpr std::uint32_t KLV_IOBMAP_BYTES = 261;
inline constexpr std::uint32_t VMF_IOBMAP_OFF = 0x10;

// Made with the VM server (call 0): 1, or 0 without memory.
int _M_allocKlvIobmap(vm86p* vm);
int _M_alloc_klv_tss(vm86p* vm);

// Non-zero when any port of the access traps in the driver's bitmap.
int _M_chk_klviobmap(const vm86p* vm, std::uint32_t port, std::uint32_t size);
// True when the TSS map lets the access at the real port (the bitmap is
// enabled and every bit of the access is clear).
bool klv_tss_port_granted(const vm86p* vm, std::uint32_t port, std::uint32_t size);

// Rewrites the TSS map bytes of ports low..high: 0, 1 without a TSS.
int _M_klvCoalesceIOBitMaps(vm86p* vm, std::uint32_t low, std::uint32_t high);
// 0, or -1 without a TSS.
int _M_klvDisableBmap(vm86p* vm);
int _M_klvEnableBmap(vm86p* vm);
// The TSS map byte of a port (through the saved base while disabled): 0, or
// 1 without a TSS or with a port past the map.
int _M_klvGetBmapStart(vm86p* vm, std::uint32_t port, std::uint8_t** start);

// Grants (mode 0) or revokes (mode 1) ports low..high for `vm`, then rebuilds
// the TSS map for them: 0; 1 for a bad range, no VM or a bad mode; 2 when
// high lies past the driver's bitmap.
int klv_vmiobmap_for(vm86p* vm, std::uint32_t low, std::uint32_t high, int mode);
// The same for the current VM (the display's port switching).
int _M_vmiobmap(std::uint32_t low, std::uint32_t high, int mode);

// Call 44: the guest's bitmap from `start` to `end`; with a guest bitmap and
// `disable` non-zero every port traps, else the map is rebuilt and enabled.
void klv_set_viobmap(vm86p* vm, std::uint32_t start, std::uint32_t end, std::uint32_t disable);
