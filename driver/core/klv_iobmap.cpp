/*
 * Decides which I/O ports trap for a VM, using one bit per port where a set bit means trap. The
 * driver's own bitmap covers ports 0-2047; for ports 0-1023 it is ORed with the guest's bitmap
 * into the map at the end of the VM's TSS record. Changing either source calls for
 * _M_klvCoalesceIOBitMaps afterwards, because the TSS map is a derived copy. Disabling moves the
 * TSS map base out of range and remembers the old one, so the map bytes survive and can still be
 * rewritten meanwhile.
 */
#include "driver/core/klv_iobmap.h"

#include "driver/core/klv_vmspace.h"
#include "driver/core/vm86p.h"
#include "driver/dev/io_monitor.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint8_t* tss_bytes(const vm86p* vm) { return static_cast<std::uint8_t*>(vm->v_tss); }

std::uint16_t tss_iobase(const vm86p* vm)
{
    std::uint16_t base;
    std::memcpy(&base, tss_bytes(vm) + KLV_TSS_IOBASE_AT, sizeof base);
    return base;
}

void set_tss_iobase(vm86p* vm, std::uint16_t base)
{
    std::memcpy(tss_bytes(vm) + KLV_TSS_IOBASE_AT, &base, sizeof base);
}

// The map base in force, the saved one while the map is disabled.
std::uint16_t map_base(const vm86p* vm)
{
    return (vm->v_modeflags & VMF_IOBMAP_OFF) ? vm->v_saved_iobase : tss_iobase(vm);
}

bool bits_clear(const std::uint8_t* map, std::uint32_t port, std::uint32_t size)
{
    // Two bytes are read because an access may cross a byte: port 7 with size 2 tests bits 7 and 8
    // under mask 0x03. The map therefore needs one byte beyond the last port's.
    std::uint32_t word = map[port / 8] | (std::uint32_t(map[port / 8 + 1]) << 8);
    return ((word >> (port % 8)) & (0xFFu >> (8 - size))) == 0;
}

// A size other than 1, 2 or 4 is checked as a single byte, which also keeps the shift in
// bits_clear in range.
std::uint32_t access_size(std::uint32_t size) { return (size == 1 || size == 2 || size == 4) ? size : 1; }

} // namespace

int _M_allocKlvIobmap(vm86p* vm)
{
    if (vm->v_iobmap)
        return 1;
    auto* map = static_cast<std::uint8_t*>(_vxdi_getmem(vm, KLV_IOBMAP_BYTES, nullptr));
    if (!map)
        return 0;
    std::memset(map, 0, KLV_IOBMAP_BYTES);
    // Every port starts out trapping: 2048 / 8 bytes of 0xFF plus one more as terminator, 257 in
    // all.
    std::memset(map, 0xFF, KLV_IOBMAP_PORTS / 8 + 1);
    vm->v_iobmap = map;
    vm->v_iobmap_limit = KLV_IOBMAP_PORTS;
    return 1;
}

int _M_alloc_klv_tss(vm86p* vm)
{
    if (vm->v_tss)
        return 1;
    auto* tss = static_cast<std::uint8_t*>(_vxdi_getmem(vm, KLV_TSS_SIZE, nullptr));
    if (!tss)
        return 0;
    std::memset(tss, 0, KLV_TSS_SIZE);
    // The map takes bytes 104-231 and its terminator byte 232, the last of the 233-byte record.
    std::memset(tss + KLV_TSS_IOBASE, 0xFF, KLV_TSS_PORTS / 8 + 1);
    vm->v_tss = tss;
    set_tss_iobase(vm, KLV_TSS_IOBASE);
    return 1;
}

int _M_chk_klviobmap(const vm86p* vm, std::uint32_t port, std::uint32_t size)
{
    size = access_size(size);
    // The sum is made in 64 bits so that a port near 0xFFFFFFFF cannot wrap to a low one; an
    // access past the limit traps.
    if (!vm->v_iobmap || std::uint64_t(port) + size - 1 >= vm->v_iobmap_limit)
        return 1;
    // The byte after the last one the limit covers is the 0xFF terminator.
    return bits_clear(vm->v_iobmap, port, size) ? 0 : 1;
}

bool klv_tss_port_granted(const vm86p* vm, std::uint32_t port, std::uint32_t size)
{
    size = access_size(size);
    if (!vm->v_tss || (vm->v_modeflags & VMF_IOBMAP_OFF) || tss_iobase(vm) != KLV_TSS_IOBASE)
        return false;
    if (std::uint64_t(port) + size > KLV_TSS_PORTS)
        return false;
    return bits_clear(tss_bytes(vm) + KLV_TSS_IOBASE, port, size);
}

int _M_klvGetBmapStart(vm86p* vm, std::uint32_t port, std::uint8_t** start)
{
    if (!vm->v_tss)
        return 1;
    std::uint32_t base = map_base(vm);
    if (base + port / 8 >= KLV_TSS_SIZE)
        return 1;
    *start = tss_bytes(vm) + base + port / 8;
    return 0;
}

int _M_klvCoalesceIOBitMaps(vm86p* vm, std::uint32_t low, std::uint32_t high)
{
    std::uint8_t* map = nullptr;
    if (_M_klvGetBmapStart(vm, 0, &map) != 0)
        return 1;
    // Ports from 1024 up have no bits in the TSS, so a range lying wholly above them succeeds
    // without a change.
    high = std::min<std::uint32_t>(high, KLV_TSS_PORTS - 1);
    if (low > high)
        return 0;
    // Whole bytes are rewritten: ports 0x3C5-0x3C9 touch bytes 120 and 121. The neighbours in
    // those bytes keep correct bits, as they too are recomputed from the sources.
    const std::uint32_t first = low / 8, last = high / 8;
    const std::uint8_t* mine = vm->v_iobmap;
    auto driver_byte = [&](std::uint32_t i) -> std::uint8_t {
        return (mine && i * 8 < vm->v_iobmap_limit) ? mine[i] : 0xFF;
    };
    if (vm->v_winiobmap == WINIOBMAP_NONE || vm->v_winiobmap == WINIOBMAP_ALL) {
        for (std::uint32_t i = first; i <= last; ++i)
            map[i] = driver_byte(i);
        return 0;
    }
    // The guest's bytes for the range; past what it covers (or when its
    // memory cannot be read) a port traps.
    const std::uint32_t covered = std::min<std::uint32_t>((vm->v_winiobmap_ports + 7) / 8, KLV_TSS_PORTS / 8);
    std::uint8_t guest[KLV_TSS_PORTS / 8];
    std::memset(guest, 0xFF, sizeof guest);
    if (first < covered) {
        std::uint32_t n = std::min(last + 1, covered) - first;
        if (!klv_vm_linear_read(vm, vm->v_winiobmap + first, guest + first, n))
            std::memset(guest + first, 0xFF, n);
    }
    // A port is let through only where both the driver and the guest have its bit clear.
    for (std::uint32_t i = first; i <= last; ++i)
        map[i] = driver_byte(i) | guest[i];
    return 0;
}

int _M_klvDisableBmap(vm86p* vm)
{
    if (!vm->v_tss)
        return -1;
    // A second disable must stop here, or it would save the out-of-range base over the real one.
    if (vm->v_modeflags & VMF_IOBMAP_OFF)
        return 0;
    vm->v_saved_iobase = tss_iobase(vm);
    set_tss_iobase(vm, KLV_TSS_IOBASE_OFF);
    vm->v_modeflags |= VMF_IOBMAP_OFF;
    return 0;
}

int _M_klvEnableBmap(vm86p* vm)
{
    if (!vm->v_tss)
        return -1;
    if (!(vm->v_modeflags & VMF_IOBMAP_OFF))
        return 0;
    set_tss_iobase(vm, vm->v_saved_iobase);
    vm->v_saved_iobase = 0;
    vm->v_modeflags &= ~VMF_IOBMAP_OFF;
    return 0;
}

int klv_vmiobmap_for(vm86p* vm, std::uint32_t low, std::uint32_t high, int mode)
{
    if (!vm || low > high || (mode != 0 && mode != 1))
        return 1;
    // This bound also keeps the loop below from running past the bitmap or wrapping at the largest
    // port number.
    if (!vm->v_iobmap || high >= vm->v_iobmap_limit)
        return 2;
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    for (std::uint32_t p = low; p <= high; ++p) {
        if (mode == 0)
            vm->v_iobmap[p / 8] &= static_cast<std::uint8_t>(~(1u << (p % 8)));
        else
            vm->v_iobmap[p / 8] |= static_cast<std::uint8_t>(1u << (p % 8));
    }
    _M_klvunlock(vm->vm86lock, pl);
    // The merge may read guest memory: not under the VM lock.
    (void)_M_klvCoalesceIOBitMaps(vm, low, high);
    return 0;
}

int _M_vmiobmap(std::uint32_t low, std::uint32_t high, int mode)
{
    vm86p* vm = _M_current_vm86p();
    int r = klv_vmiobmap_for(vm, low, high, mode);
    _M_release_vm86p(vm);
    return r;
}

void klv_set_viobmap(vm86p* vm, std::uint32_t start, std::uint32_t end, std::uint32_t disable)
{
    pl_t pl = _M_klvlock(vm->vm86lock, plhi);
    vm->v_winiobmap = start;
    // Ports covered, never an underflow for an empty or reversed range.
    vm->v_winiobmap_ports = start == WINIOBMAP_ALL ? 0 : _M_winiobmap_ports(start, end);
    // A guest bitmap of WINIOBMAP_ALL ignores the disable request and keeps the map enabled.
    const bool off = start != WINIOBMAP_ALL && disable;
    if (off)
        (void)_M_klvDisableBmap(vm);
    else
        (void)_M_klvEnableBmap(vm);
    // Without a TSS the flag alone says whether every port traps.
    if (off)
        vm->v_modeflags |= VMF_IOBMAP_OFF;
    else
        vm->v_modeflags &= ~VMF_IOBMAP_OFF;
    _M_klvunlock(vm->vm86lock, pl);
    // The merge reads the guest's bitmap: not under the VM lock.
    if (!off)
        (void)_M_klvCoalesceIOBitMaps(vm, 0, KLV_TSS_PORTS - 1);
}
