// Host-wide allocation maps of the real resources a VM can be given: I/O
// ports, interrupt lines and memory-I/O units. Bits set are taken; bits at or
// above a map's limit are never set. What the driver reserves at start is
// kept in a reserved mask that freeing never clears.
#pragma once

#include <cstdint>
#include <mutex>

struct bmap {
    std::uint8_t* bytes;
    std::uint32_t limit;
    std::uint8_t* reserved; // reserved for good; free leaves these bits set
    std::mutex* lock; // one per map
};

extern std::uint8_t _M_portmapb[129];
extern std::uint8_t _M_vectmapb[13];
extern std::uint8_t _M_memiomapb[32];
extern bmap _M_portmap;
extern bmap _M_vectmap;
extern bmap _M_memio_map;

// Reserves the host-critical resources; run by the driver's initialisation.
void _M_vmrsrc_init();

// 1 when none of first..last was taken (all are then marked), else 0.
int _M_port_alloc(std::uint32_t first, std::uint32_t last);
int _M_vectalloc(std::uint32_t first, std::uint32_t last);
int _M_memio_alloc(std::uint32_t first, std::uint32_t last);
// Clear the bits (never the reserved ones); 1.
int _M_port_free(std::uint32_t first, std::uint32_t last);
int _M_vectfree(std::uint32_t first, std::uint32_t last);
int _M_memio_free(std::uint32_t first, std::uint32_t last);

// Nothing for an empty range (first above last); only bits below the limit.
void _M_setbmap(bmap* map, std::uint32_t first, std::uint32_t last);
void _M_clrbmap(bmap* map, std::uint32_t first, std::uint32_t last);
int _M_chkbmap(const bmap* map, std::uint32_t first, std::uint32_t last); // 1 when any bit is set

// The host's port-allocation hooks (ids 6 and 7) take one pointer: the range
// and the answer travel in this record.
struct port_hook_args {
    std::uint32_t first;
    std::uint32_t last;
    int result; // set by the hook
};
void _M_port_alloc_hook(void* args); // hook 6
void _M_port_free_hook(void* args);  // hook 7
