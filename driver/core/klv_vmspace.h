// The VM's address space: the alias and linear contexts, mapping and
// unmapping through them, the VM page-fault handler with recovery of the
// driver's own guest-memory accesses, device-memory regions, page
// modification tracking, and the helpers built on them (alias base, A20
// gate, attaching device memory, the dirty query).
#pragma once

#include "driver/core/vm_hooks.h"
#include "host/kernel/vki_context.h"

#include <cstddef>
#include <cstdint>

struct vm86p;

inline constexpr std::uint32_t VM86_ALIAS_BASE = 0xB1000000u;
inline constexpr std::uint32_t VM86_ALIAS_SIZE = 0x0F000000u;
inline constexpr std::uint32_t VM86_USER_TOP = 0xC0000000u;

// v_modeflags
inline constexpr std::uint32_t VMF_PAGING = VMF_WINPAGING, VMF_TRACKING = 0x100;

// Page-fault error code bits.
inline constexpr std::uint32_t PF_PRESENT = 1, PF_WRITE = 2, PF_USER = 4;

// Host protection bits (PROT_READ 1, PROT_WRITE 2, PROT_EXEC 4, PROT_USER 8).
inline constexpr int KPROT_R = VKI_PROT_READ, KPROT_W = VKI_PROT_WRITE, KPROT_X = VKI_PROT_EXEC,
                     KPROT_U = VKI_PROT_USER;
inline constexpr int KMAP_SHARED_FIXED = VKI_MAP_SHARED | VKI_MAP_FIXED;  // 17

struct vpg_devmem {
    vpg_devmem* next;
    std::uint32_t start;  // guest linear
    std::uint32_t len;    // bytes
    std::uint32_t kind;   // 0 kernel virtual base, 1 physical base, others map nothing
    std::uintptr_t base;
};

struct vpg_modrange {
    std::uint32_t start;
    std::uint32_t len;
    std::uint32_t dirty;  // bit n: page n of the range was written
};

// A guest paging context of one region: a host context and the id the
// guest gave it.
struct vpg_context {
    void* ctx;  // vki_context
    vpg_context* next;
    std::uint32_t id;
    std::uint32_t aged;
};

inline constexpr int VPG_REGIONS = 4;
struct vpg_region {
    std::uint32_t base, size;
};
// The guest address regions below the alias, in the order of the lists.
inline constexpr vpg_region vpgspace_desc[VPG_REGIONS] = {
    {0, 0x400000}, {0x400000, 0x7FC00000}, {0x80000000, 0x2F800000}, {0xAF800000, 0x1800000}};

inline constexpr std::uint32_t VPG_AGER_ARMED = 2;
inline constexpr std::uint32_t VPG_AGER_MS = 120000;

struct vpg_info {
    std::uint32_t flags;
    vpg_devmem* devmem;
    vpg_devmem* last_hit;
    // Per region, the active context first.
    vpg_context* ctx[VPG_REGIONS];
    std::uint32_t ager;  // the ager's timeout, 0 when none
    // Pages the walk mapped for the guest's supervisor levels (every guest
    // level runs at the CPU's user level, so they carry user access).
    void* super_pages;
};

struct vpg_stats_t {
    std::uint32_t faults_paging_on;
    std::uint32_t faults_paging_off;
    std::uint32_t faults_not_present;
    std::uint32_t faults_host_resolved;
    std::uint32_t faults_posted;
    std::uint32_t pages_mapped;
    std::uint32_t flushes;
};
extern vpg_stats_t _M_vpg_stats;

// The VM process's address space (created on first use; the image must be
// known for the alias).
vki_space* _M_vpg_space(vm86p* vm);
// The VM's paging record (v_pginfo), made on first use when `create`.
vpg_info* _M_vpg_info(vm86p* vm, bool create);

int _M_vpg_init_vmem_contexts(vm86p* vm);
int _M_vpg_restore_linear_map(vm86p* vm);
void _M_vpg_cleanup(vm86p* vm);

// fd is one of the VM's own descriptors of the memory image layout (the
// image or the driver node); any other is EBADF.
std::uint32_t _M_mmap(vm86p* vm, std::uint32_t addr, std::uint32_t len, int prot, int flags, int fd,
                      std::int32_t offset, int* errp);
int _M_munmap(vm86p* vm, std::uint32_t addr, std::uint32_t len);
int _M_protect(vm86p* vm, std::uint32_t addr, std::uint32_t len, int prot);

int _M_vpg_pgfault(vm86p* vm, std::uint32_t error, std::uint32_t addr, int may_post);
// With guest paging on: true when the guest's tables map addr for the access
// and the CPU can now be given the page (nothing is posted otherwise).
bool _M_vpg_resolve(vm86p* vm, std::uint32_t error, std::uint32_t addr);

// A driver access to guest memory that missed: `eip` is where the access
// goes on; a fault the handler cannot resolve sends it to the recovery
// address that v_fault_eip held.
struct vpg_kfault_frame {
    std::uint32_t eip;
    std::uint32_t err;
};
int _M_vpg_kfault(vm86p* vm, vpg_kfault_frame& frame, std::uint32_t addr);

int _M_win_vir2phys(vm86p* vm, std::uint32_t addr, int len, std::uint32_t* out, int max);

// ---- guest paging (protected-mode guests that turn paging on) --------------------
//
// Context selectors: 0 the active context of each region, 2 every context
// (unmapping) or the active one (mapping), any other value the context of
// that id (regions 0 and 2 map into their active context).

// Call 42: `list` is a user address of `count` {linear, pte} pairs.
int _M_load_ptes(vm86p* vm, std::uint64_t list, std::int32_t count, std::uint32_t selector);
// Call 43.
int _M_win_page(vm86p* vm, std::uint32_t on, std::uint32_t id, std::uint32_t cr3);
// Calls 52 and 53.
int _M_win95_context_switch(vm86p* vm, std::uint32_t id1, std::uint32_t id3);
int _M_win95_VM_switch(vm86p* vm, std::uint32_t id0);
// Calls 14 and 29.
int _M_w95_context_exit(vm86p* vm, std::uint32_t id);
int _M_w95_VM_exit(vm86p* vm, std::uint32_t id);
int _M_vpg_delete_context(vm86p* vm, int region, std::uint32_t id);

// One guest page: `frame` physical, `pte` the guest entry's bits (2 write,
// 4 user).
int _M_map_winpg(vm86p* vm, std::uint32_t addr, std::uint32_t frame, std::uint32_t selector, std::uint32_t pte);
int _M_unmap_winpg(vm86p* vm, std::uint32_t addr, std::uint32_t npages, std::uint32_t selector);
int _M_flush_win_tlb(vm86p* vm, std::uint32_t selector);

// The guest page walk for a fault at addr: 1 mapped; 0 not (error bit 0
// cleared for not present, set for a protection fault).
int _M_get_win_mapping(vm86p* vm, std::uint32_t addr, std::uint32_t* error);
// Tunables: trace maps of frames past RAM; let the host resolve a
// not-present fault on a page it has mapped before walking the guest's tables.
extern std::uint32_t _M_trace_bogus_maps, _M_vpg_do_uaddr_mapped;
// Posts a page fault for the guest (one may be pending; a second is lost).
int _M_win_pgfault(vm86p* vm, std::uint32_t addr, std::uint32_t error);
// The fault a failed guest-memory access of the monitor implies, posted:
// 0, or -1 when the guest's tables show none.
int _M_vpg_pgflt_to_win(vm86p* vm, std::uint32_t addr, std::uint32_t len, int is_write, int is_supervisor);

// The ager: the tick (timeout context) and its work on the way back to the guest.
void _M_vpg_ager_tick(vm86p* vm);
void _M_vpg_ager_process(vm86p* vm);
// Releases every region context (paging off, VM exit).
void _M_vpg_release_contexts(vm86p* vm);
// The guest goes to its level 3: the pages mapped for its supervisor levels
// leave every context, so its next access walks the guest's tables again.
void _M_vpg_enter_user_level(vm86p* vm);
// Marks the tracked page at addr dirty (no protection change).
void _M_modbit_mark(vm86p* vm, std::uint32_t addr);

void _M_vpg_add_devmem(vm86p* vm, std::uint32_t start, std::uint32_t npages, std::uintptr_t base,
                       std::uint32_t kind);
void _M_vpg_del_devmem(vm86p* vm, std::uint32_t start, std::uint32_t npages);
vpg_devmem* _M_vpg_find_devmem(vm86p* vm, std::uint32_t addr);
// The host address behind driver-node offset `off` (device memory of kind 0
// in mappable kernel memory or the device arena), or nullptr.
std::uint8_t* _M_vpg_devmem_host(vm86p* vm, std::uint64_t off);

// Modification tracking of the current VM (vm86_idtp) and its explicit form.
void* vki_modbit_track(std::uint32_t start, std::uint32_t len);
void vki_modbit_cancel(void* handle, std::uint32_t start, std::uint32_t len);
void vki_modbit_check(void* handle, std::uint32_t start, std::uint32_t len, std::uint32_t* mask, int clear);
void* _M_modbit_track(vm86p* vm, std::uint32_t start, std::uint32_t len);
void _M_modbit_cancel(vm86p* vm, void* handle, std::uint32_t start, std::uint32_t len);
void _M_modbit_check(vm86p* vm, void* handle, std::uint32_t start, std::uint32_t len, std::uint32_t* mask,
                     int clear);
// A write fault at addr on a tracked page: true when it was one (the page is
// marked and writable now).
bool _M_modbit_write_fault(vm86p* vm, std::uint32_t addr);

// ---- the address-space helpers ---------------------------------------------------

std::uint32_t _M_getvm86vaddr();
int _M_vm86_gatea20(vm86p* vm, int on);
// Shows EMS page `page` (0xFFFF: the EMS window) in 16 KB frame `frame` of
// the first megabyte, in the guest's view and the alias. With guest paging
// only the alias is remapped: the guest's paging contexts hold the rest.
// False when a view could not be mapped there.
bool _M_ems_map_frame(vm86p* vm, std::uint32_t frame, std::uint16_t page);
int _M_attachmem(vm86p* vm, std::uint32_t address, std::uintptr_t arg3, std::uint32_t pages, std::uint32_t arg5);
int _M_detachmem(vm86p* vm, std::uint32_t address, std::uint32_t pages);
std::uint32_t _M_chk_dirty(vm86p* vm, std::uint32_t address, std::uint32_t pages, int phase, std::uint32_t bits);
int _M_clr_dirty(vm86p* vm, std::uint32_t address, std::uint32_t pages);
std::uint32_t _M_find_attach_addr(vm86p* vm, std::uint32_t pages);
std::uint16_t _M_klv_compat_fushort(std::uint64_t address);
void _M_vm86_trap_ret();
void _M_f86_resched();
int kelvo_free_ctty();

// Guarded access of the driver to guest linear memory through the VM's
// loaded contexts (without contexts: the flat image). A miss runs the
// kernel-fault path; false when it cannot be resolved. Writes are told to
// klv_vm_written by image offset.
bool klv_vm_linear_read(vm86p* vm, std::uint32_t lin, void* dst, std::size_t len);
bool klv_vm_linear_write(vm86p* vm, std::uint32_t lin, const void* src, std::size_t len);
bool klv_vm_linear_ok(vm86p* vm, std::uint32_t lin, std::size_t len);
