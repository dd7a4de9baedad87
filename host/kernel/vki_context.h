// Address-space contexts of a VM process, as the host kernel's VM86 hook
// interface provides them: pieces of the address space below 0xC0000000
// that the driver creates, fills and loads as a set. Here a context is a
// software page map (linear page -> a page of the memory image or of the
// driver node, with its protection); the loaded set, laid over the process's
// own mappings, is what the guest sees. The CPU back end's page tables are
// kept equal to it through vki_space_sync (PTE edits), and the monitor
// reaches guest memory through vki_translate.
//
// All functions may be called from any thread; each space has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct vki_space;
struct vki_context;

// Protection bits of vki_mmap and vki_mprotect.
inline constexpr int VKI_PROT_READ = 1, VKI_PROT_WRITE = 2, VKI_PROT_EXEC = 4, VKI_PROT_USER = 8;
// Flags: shared and fixed (17) is the only form a context takes.
inline constexpr int VKI_MAP_SHARED = 1, VKI_MAP_FIXED = 0x10;
inline constexpr std::uint32_t VKI_PAGE = 4096;
inline constexpr std::uint32_t VKI_FAILED = 0xFFFFFFFFu;

// What a mapping shows: the memory image at an offset, or the driver node
// at an offset (device memory, resolved page by page through the space's
// device resolver).
enum class vki_file : std::uint8_t { image = 1, devnode = 2 };

// Host address of the byte at driver-node offset `off`, or nullptr when no
// device memory is there.
using vki_devmem_fn = std::uint8_t* (*)(void* owner, std::uint64_t off);

// A space over the memory image mapped at `image` (`image_size` bytes) in
// this process. nullptr when out of memory.
vki_space* vki_space_create(std::uint8_t* image, std::uint64_t image_size, vki_devmem_fn devmem, void* owner);
// The image moved (it was handed over again).
void vki_space_set_image(vki_space* sp, std::uint8_t* image, std::uint64_t image_size);
// Frees the space and every context still in it.
void vki_space_destroy(vki_space* sp);

// An empty context for [base, base + size); nullptr for a bad range.
vki_context* vki_alloc_context(vki_space* sp, std::uint32_t base, std::uint32_t size);
// Turns the range where the memory image was mapped ([base, base + size),
// the image from offset 0) into a context: 0, or EINVAL (bad range) or
// ENOMEM.
int vki_enable_context_cookies(vki_space* sp, std::uint32_t base, std::uint32_t size, vki_context** out);
// Unloads the context when it is loaded and frees it.
void vki_free_context(vki_space* sp, vki_context* ctx);
// Replaces the loaded set (at most 8 contexts; an earlier one wins where two
// cover an address): 0 or EINVAL.
int vki_load_context(vki_space* sp, vki_context* const* set, int count);

// Maps [addr, addr + len) of `ctx` (nullptr: the process's own mappings)
// from `file` at `off`. Returns addr, or VKI_FAILED with the errno in *err.
std::uint32_t vki_mmap(vki_space* sp, vki_context* ctx, std::uint32_t addr, std::uint32_t len, int prot, int flags,
                       vki_file file, std::int64_t off, int* err);
// 0 or EINVAL.
int vki_munmap(vki_space* sp, vki_context* ctx, std::uint32_t addr, std::uint32_t len);
// Changes the protection of the pages the guest sees in [addr, addr + len):
// 0, or ENOMEM when some page of the range is not mapped (the others change).
int vki_mprotect(vki_space* sp, std::uint32_t addr, std::uint32_t len, int prot);
// A user fault at addr: 0 when the page is mapped with the access (the fault
// is resolved by running the access again), -1 otherwise. For a fault of the
// CPU (`cpu`) the page must also be one its page tables can hold (a page of
// the image, or of the device arena, below the limit of the last sync).
int vki_upageflt(vki_space* sp, std::uint32_t addr, bool write, bool cpu);

// The host address of guest linear `lin` as the loaded set maps it for a
// user access (a read, or a write when `write`); nullptr: the access faults.
// The pointer is good for the rest of the page.
std::uint8_t* vki_translate(vki_space* sp, std::uint32_t lin, bool write);
// The mapping the guest sees at `lin`; false when none.
struct vki_pageinfo {
    vki_file file;
    std::uint64_t off;  // of the page
    int prot;
};
bool vki_lookup(vki_space* sp, std::uint32_t lin, vki_pageinfo* out);

// The CPU's page tables, fed with what the guest sees.
class vki_pte_sink {
public:
    virtual ~vki_pte_sink() = default;
    // `pte`: image page | present 1 | writable 2 | user 4, or 0 (not present);
    // with VKI_PTE_DEVICE the page is an offset in the device arena.
    virtual bool set_pte(std::uint32_t linear, std::uint32_t pte) = 0;
    virtual void flush() = 0;
    // Linear addresses below this have page tables.
    virtual std::uint32_t linear_limit() const = 0;
};
// Pushes the pages changed since the last sync (every page when `full`:
// a CPU that has just started, with the image mapped 1:1). Pages of the
// driver node are given as pages of the device arena (VKI_PTE_DEVICE) when
// their memory lies there, else left not present.
void vki_space_sync(vki_space* sp, vki_pte_sink& sink, bool full);

// Kernel memory that can be handed to a process (device memory of kind 0):
// page-aligned, zeroed, backed by a shared memory file of its own. A CPU
// back end cannot show it to a guest (it takes no files once started).
void* vki_kmem_alloc_mappable(std::size_t size);
// Device memory a guest can be shown (the real screen): page-aligned, zeroed,
// carved from one shared file, the device arena (sparse), which every CPU
// back end takes at its start, so a page-table entry can later name any page
// of it. The arena holds every VM's such memory, so its file is never handed
// to a process (vki_kvtofd answers false). nullptr when the arena is full.
void* vki_kmem_alloc_device(std::size_t size);
// Frees memory of either allocator.
void vki_kmem_free_mappable(void* p);
// The file and offset behind a kernel address of vki_kmem_alloc_mappable
// memory; false for any other address. *fd stays the allocator's.
bool vki_kvtofd(const void* addr, int* fd, std::int64_t* off);

inline constexpr std::size_t VKI_KMEM_ARENA = 64u << 20;
inline constexpr std::uint32_t VKI_PTE_DEVICE = 0x200;
// The arena's file (stays the allocator's) and size; false when it could not be made.
bool vki_kmem_arena(int* fd, std::uint32_t* size);
// The arena offset of a kernel address inside it; false elsewhere.
bool vki_kmem_arena_offset(const void* addr, std::uint32_t* off);
