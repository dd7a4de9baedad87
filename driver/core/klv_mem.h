// The driver's tracked kernel allocator and the per-VM arena.
#pragma once

#include <cstddef>
#include <cstdint>

struct vm86p;

// Every tracked block carries this header ahead of the caller's memory and
// sits on one of two lists: 0 for arena pages and short-lived blocks, 1 for
// blocks that live as long as the module.
struct kmem_hdr {
    kmem_hdr* next;
    kmem_hdr* prev;
    std::size_t size;
};
struct kmem_listhead {
    std::uint32_t spare;
    kmem_hdr* first;
    kmem_hdr* last;
};
extern kmem_listhead _M_listheads[2];
extern std::uint32_t _M_init_done;

inline constexpr unsigned KLV_KM_LIST = 0xF;
inline constexpr unsigned KLV_KM_ZERO = 0x10;

void* _M_kmem_alloc(unsigned flags, std::size_t size, int sleepflag);
void _M_kmem_free(int list, void* p, std::size_t size);
void _M_kmem_freeall(int list);
int _M_kmem_count(int list);   // blocks on a list

// Arena pages: 4072 bytes of carving space each.
inline constexpr int VMPAGE_SPACE = 4072;
struct vmpage {
    std::int32_t free_bytes;
    char* next_free;
    vmpage* next;
    char space[VMPAGE_SPACE];
};

using vm_exit_fn = void (*)(vm86p* vm, void* mem);
struct vm_exit_entry {
    vm_exit_entry* next;
    vm_exit_fn fn;
};
// Bytes a carving with an exit function needs beyond its own size.
inline constexpr int VM_EXIT_HDR = static_cast<int>(sizeof(vm_exit_entry));

vmpage* _M_vmpage_get();
void _M_vmpage_delete(vmpage* page);
void* _vxdi_getmem(vm86p* vm, int size, vm_exit_fn exit_fn);
