// The VM's shadow LDTs: up to three guest LDTs kept in page-aligned buffers,
// the current one installed as the VM process's private LDT, the others
// cached for fast switching and freed after 90 seconds out of use.
#pragma once

#include "klv/trap_frame.h"

#include <cstdint>

struct vm86p;

inline constexpr std::uint32_t MLDT_ENTRIES = 3;
inline constexpr std::uint32_t MLDT_MAX_PAGES = 17;
inline constexpr std::uint32_t MLDT_FREEING = 1, MLDT_CLEANUP_DUE = 2;
inline constexpr std::uint32_t MLDT_AGE_TICKS = 90 * 100;  // 90 seconds of HZ ticks

struct mldt_entry {
    mldt_entry* next;
    mldt_entry* prev;
    std::uint32_t size;       // limit + 1; 0 = empty
    std::uint32_t npages;
    std::uint32_t linear;
    std::uint32_t pages[MLDT_MAX_PAGES];  // alias addresses of the guest pages
    std::uint8_t* buffer;     // npages x 4096, page-aligned, or null
    std::uint32_t offset;     // linear & 0xFFF
    std::uint32_t last_use;   // lbolt when it stopped being current
    std::uint32_t prot_start, prot_len;
};

struct mldt_info {
    std::uint32_t flags;
    std::uint32_t cached;     // list entries holding a buffer
    std::uint32_t timer;      // pending 90-second timer, 0 when none
    mldt_entry* current;
    mldt_entry* head;         // most recently released
    mldt_entry* tail;
    mldt_entry e[MLDT_ENTRIES];
    // The process's private LDT as installed (set_private_dt): 0 bytes when none.
    const std::uint8_t* pdt;
    std::uint32_t pdt_size;
    std::uint32_t cpu_count;  // descriptors the CPU holds from it
    std::uint8_t cpu_dirty;   // the CPU's copy is stale
    // The CPU's view of the table: 0 every descriptor (no guest level yet),
    // 3 the guest's level-3 descriptors only, 1 all but its level-3 code.
    std::uint8_t view;
    // A guest write to its LDT let through for one instruction.
    std::uint8_t stepping;
    std::uint8_t step_tf;     // the guest's own trap flag at the write
    std::uint32_t step_page;
};

// The private LDT reaches the CPU from the thread that runs it, before the
// guest resumes: `fn` gets every descriptor in its vetted form (0 for one no
// longer in the table) unless `keep` says the index is the CPU's own. True
// when nothing was stale or every descriptor was taken.
using klv_ldt_entry_fn = bool (*)(void* ctx, std::uint16_t index, std::uint64_t descriptor);
using klv_ldt_keep_fn = bool (*)(const vm86p* vm, std::uint16_t index);
bool klv_mldt_sync(vm86p* vm, klv_ldt_entry_fn fn, void* ctx, klv_ldt_keep_fn keep);

// The form of a guest descriptor the CPU gets: system descriptors (gates,
// TSS, LDT) not present, DPL 1 and 2 raised to 3. `*guest_dpl` gets the DPL
// the guest gave.
std::uint64_t klv_ldt_vet(std::uint64_t descriptor, std::uint8_t* guest_dpl);

int _M_mldt_alloc_ldtinfo(vm86p* vm);
// With the record: releases every table (no copy-back) and cancels the timer.
// The record's free path runs it rather than the VM exit's list, so a record
// that never ran a VM frees its buffers too.
void _M_mldt_free_ldtinfo(vm86p* vm);
// Call 40: 0 or an errno (ESRCH, EFAULT, ENOMEM, EINVAL, 18).
int _M_set_unix_ldt_dscr(vm86p* vm, std::uint32_t linear, std::uint32_t limit, std::uint32_t selector);
// Re-vets and installs descriptors [first, first + count) of the current
// LDT from its buffer (after a guest write to its pages).
int klv_mldt_refresh(vm86p* vm, std::uint32_t first, std::uint32_t count);
int _M_mldt_wpaddr_ldt(vm86p* vm, std::uint32_t addr);
int _M_mldt_wvaddr_ldt(vm86p* vm, std::uint32_t linear);
void _M_mldt_cleanup(vm86p* vm);

// The guest's LDT pages are read-only while its table is current (in the
// guest's memory the table is a copy: every descriptor is vetted before the
// CPU gets it). With writes allowed (_M_ldt_aflag 2), a write fault there
// lets the one instruction through: the page is writable and the guest runs
// with TF; true when the fault at `addr` was such a write.
bool klv_mldt_write_begin(vm86p* vm, trap_frame& f, std::uint32_t err, std::uint32_t addr);
// The debug trap after that instruction: the page is read-only again and the
// table's changed descriptors go to the CPU vetted before the guest goes on.
// True when the trap was that step; *guest_step when the guest's own TF
// wants the trap too.
bool klv_mldt_write_end(vm86p* vm, trap_frame& f, bool* guest_step);
// The guest's own DPL of an LDT selector's descriptor (the live one of a
// level 1-2 descriptor carries DPL 3), -1 when the LDT has no such entry.
int klv_mldt_guest_dpl(const vm86p* vm, std::uint16_t selector);
// The guest's own descriptor of an LDT selector (as the guest wrote it),
// false when the current LDT has no such entry.
bool klv_mldt_descriptor(const vm86p* vm, std::uint16_t selector, std::uint64_t* d);
// The guest's levels all run at the CPU's level 3, so the CPU sees the LDT
// through the view of the guest's level of the code it runs: level-3 code
// sees only the level-3 descriptors, level-1/2 code all but the level-3
// code descriptors (hidden ones are not present), so every transfer between
// levels faults and comes through the driver. `level` is the guest's level
// (1-3) of the code the guest resumes at.
void klv_mldt_set_view(vm86p* vm, int level);
// The guest's level of a code selector: its LDT descriptor's recorded DPL,
// else the selector's RPL.
int klv_mldt_level_of(const vm86p* vm, std::uint16_t cs);
// True when the selector's descriptor is in the guest's table but hidden
// from the CPU by the current view (its fault is the view's, not the guest's).
bool klv_mldt_view_hides(const vm86p* vm, std::uint16_t selector);
// A general protection fault of guest level-1/2 code loading SS (MOV SS
// from a register, POP SS) with a selector of its own level, which the CPU
// refuses only because that level runs at its level 3: completed here (SS
// holds the selector with RPL 3, IP past the instruction). True when done.
bool klv_mldt_complete_ss(vm86p* vm, trap_frame& f);

// Call 24's alias: at the slot of `selector` in the current LDT, a level-1
// data segment over the LDT itself (base the LDT's linear address, limit
// 0xFFFF, access 0xB2, flags 0x40), in the live table and the guest's page.
// 0, ENXIO without an LDT, EINVAL for a slot past its limit.
int klv_mldt_make_alias(vm86p* vm, std::uint16_t selector);
// The current private LDT's limit, 0xFFFFFFFF when there is none.
std::uint32_t klv_mldt_limit(const vm86p* vm);

// Call 15's 28-byte record: the scan of a descriptor table from a selector
// for up to five runs of non-zero descriptors.
struct klv_dt_query {
    std::uint16_t selector;   // in; bit 2 the LDT
    std::uint16_t limit;      // out
    std::uint32_t runs;
    struct { std::uint16_t first, last; } run[5];
};
static_assert(sizeof(klv_dt_query) == 28);
// 0; ENOENT without an LDT, EINVAL for a start past the table, ENOSYS for
// the GDT.
int klv_ldt_query(const vm86p* vm, klv_dt_query* q);
