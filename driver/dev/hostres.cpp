// Host resource bitmaps: allocation tests and marks under the map's lock, so
// that a resource never goes to two owners.
#include "driver/dev/hostres.h"

#include <cstring>
#include <initializer_list>

// Keeps three bitmaps with one bit per resource number, each described by a bmap that ties its
// bytes, limit, reserved mask and mutex together. The public allocate and free calls go through
// alloc and release, which hold the map's lock around the unlocked check, set and clear
// primitives. _M_vmrsrc_init has to run before the first allocation, because it wipes the maps and
// then marks what must not be handed out.
std::uint8_t _M_portmapb[129];
std::uint8_t _M_vectmapb[13];
std::uint8_t _M_memiomapb[32];
namespace {
std::mutex port_lock;
std::mutex vect_lock;
std::mutex memio_lock;
std::uint8_t port_reserved[sizeof _M_portmapb];
std::uint8_t vect_reserved[sizeof _M_vectmapb];
std::uint8_t memio_reserved[sizeof _M_memiomapb];

// The part of first..last below the limit; false when nothing is left.
bool clip(const bmap* map, std::uint32_t first, std::uint32_t& last) {
    if (first > last || first >= map->limit)
        return false;
    // Shortens the caller's own last: with the port limit of 1024, 1020..1030 becomes 1020..1023.
    if (last >= map->limit)
        last = map->limit - 1;
    return true;
}

int alloc(bmap* map, std::uint32_t first, std::uint32_t last) {
    std::lock_guard<std::mutex> g(*map->lock);
    if (_M_chkbmap(map, first, last))
        return 0;
    _M_setbmap(map, first, last);
    return 1;
}

int release(bmap* map, std::uint32_t first, std::uint32_t last) {
    std::lock_guard<std::mutex> g(*map->lock);
    _M_clrbmap(map, first, last);
    return 1;
}

// Sets the bit in both arrays, so that checks see it as taken and _M_clrbmap knows to leave it.
void reserve(bmap* map, std::uint32_t first, std::uint32_t last) {
    std::lock_guard<std::mutex> g(*map->lock);
    _M_setbmap(map, first, last);
    if (!clip(map, first, last))
        return;
    for (std::uint32_t n = first; n <= last; ++n)
        map->reserved[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

void reset(bmap* map, std::size_t bytes) {
    std::lock_guard<std::mutex> g(*map->lock);
    std::memset(map->bytes, 0, bytes);
    std::memset(map->reserved, 0, bytes);
}
} // namespace

bmap _M_portmap{_M_portmapb, 1024, port_reserved, &port_lock};
bmap _M_vectmap{_M_vectmapb, 100, vect_reserved, &vect_lock};
bmap _M_memio_map{_M_memiomapb, 255, memio_reserved, &memio_lock};

// Takes no lock; alloc and reserve already hold the map's non-recursive mutex. Number n lives in
// byte n / 8, bit n % 8: port 0x3F8 is byte 127, bit 0.
void _M_setbmap(bmap* map, std::uint32_t first, std::uint32_t last) {
    if (!clip(map, first, last))
        return;
    for (std::uint32_t n = first; n <= last; ++n)
        map->bytes[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

void _M_clrbmap(bmap* map, std::uint32_t first, std::uint32_t last) {
    if (!clip(map, first, last))
        return;
    for (std::uint32_t n = first; n <= last; ++n) {
        auto bit = static_cast<std::uint8_t>(1u << (n % 8));
        if (!(map->reserved[n / 8] & bit))
            map->bytes[n / 8] &= static_cast<std::uint8_t>(~bit);
    }
}

// An empty range, or one starting at or above the limit, has no bits to test and counts as free.
int _M_chkbmap(const bmap* map, std::uint32_t first, std::uint32_t last) {
    if (!clip(map, first, last))
        return 0;
    for (std::uint32_t n = first; n <= last; ++n)
        if (map->bytes[n / 8] & (1u << (n % 8)))
            return 1;
    return 0;
}

void _M_vmrsrc_init() {
    // Clearing comes first, since it also empties the reserved masks; running this again would
    // forget the allocations made so far.
    reset(&_M_portmap, sizeof _M_portmapb);
    reset(&_M_vectmap, sizeof _M_vectmapb);
    reset(&_M_memio_map, sizeof _M_memiomapb);
    for (std::uint32_t irq : {1u, 8u, 14u})
        reserve(&_M_vectmap, irq, irq);
    const std::uint32_t ports[][2] = {{0x00, 0x1F}, {0x20, 0x3F}, {0x70, 0x7F}, {0x80, 0x9F},
                                      {0xC0, 0xDF}, {0xF0, 0xFF}, {0x1F0, 0x1F8}};
    for (const auto& r : ports)
        reserve(&_M_portmap, r[0], r[1]);
    reserve(&_M_memio_map, 0, 127);
}

int _M_port_alloc(std::uint32_t first, std::uint32_t last) { return alloc(&_M_portmap, first, last); }
int _M_vectalloc(std::uint32_t first, std::uint32_t last) { return alloc(&_M_vectmap, first, last); }
int _M_memio_alloc(std::uint32_t first, std::uint32_t last) { return alloc(&_M_memio_map, first, last); }
int _M_port_free(std::uint32_t first, std::uint32_t last) { return release(&_M_portmap, first, last); }
int _M_vectfree(std::uint32_t first, std::uint32_t last) { return release(&_M_vectmap, first, last); }
int _M_memio_free(std::uint32_t first, std::uint32_t last) { return release(&_M_memio_map, first, last); }

void _M_port_alloc_hook(void* args) {
    auto* a = static_cast<port_hook_args*>(args);
    a->result = _M_port_alloc(a->first, a->last);
}

void _M_port_free_hook(void* args) {
    auto* a = static_cast<port_hook_args*>(args);
    a->result = _M_port_free(a->first, a->last);
}
