// Processor primitives of the driver.
//
// In `klvd` the driver does not own the processor: the control, debug and
// descriptor-table registers named here are those of the VM's virtual CPU,
// which the CPU back end loads and reads. Identification and the guarded
// copy run on the host processor.
#pragma once

#include <cstddef>
#include <cstdint>

extern std::uint8_t _M_hosting_cpu;
extern std::uint32_t _M_os_cr0_val;
extern std::uint32_t _M_os_cr4_val;
extern std::uint16_t _M_klvKDSSEL;
extern std::uint8_t _M_virtual_cpu_type;
extern std::uint32_t _M_cpu_features;      // CPUID leaf 1 EDX
extern void (*_M_debug_printf)(const char* format, ...);
extern std::uint32_t _M_debug_lost;

// The virtual CPU's registers the primitives act on.
struct klv_cpu_regs {
    std::uint32_t cr0, cr2, cr3, cr4, dr6;
    std::uint32_t gdt_base;
    std::uint16_t gdt_limit;
    std::uint16_t ldt_sel;
    std::uint32_t ldt_limit;   // 0xFFFFFFFF when no LDT is loaded
    std::uint16_t cs, ds, fs, gs;
    std::uint16_t fpu_status;
    std::uint32_t tlb_flushes;
};
klv_cpu_regs& klv_cpu();

// Copies count units of 1, 2 or 4 bytes (any other unit counts as 1); a
// fault on either side ends the copy. Result: the whole units copied.
int _M_vcopy(const void* src, void* dst, int unit, int count);
// Copies `len` bytes; false when a fault on either side ended the copy
// (part of it may have been done). klvd maps files the VM process can shrink
// under it: a page gone must fail the access, not kill klvd.
bool klv_guarded_copy(void* dst, const void* src, std::size_t len);
void _M_cpuid();
void _M_flushtlb();
void _M_invlpg(std::uint32_t addr);
void _M_setcr2(std::uint32_t value);
std::uint32_t _M_klvGetLdtLimit();
void _M_klvSetKDS();
std::uint16_t _M_curr_cs();
std::uint32_t _M_get_gdt_base();
std::uint16_t _M_get_gdt_limit();
void _M_sgdt(std::uint32_t* base, std::uint16_t* limit);
void _M_lgdt(std::uint32_t base, std::uint16_t limit);
std::uint16_t _M_get_ldt_sel();
std::uint32_t _M_get_dr6();
void _M_set_dr6(std::uint32_t value);
std::uint32_t _M_get_cr0();
void _M_set_cr0_bits(std::uint32_t mask);
void _M_clr_cr0_bits(std::uint32_t mask);
std::uint32_t _M_get_cr4();
void _M_set_cr4_bits(std::uint32_t mask);
void _M_clr_cr4_bits(std::uint32_t mask);
void _M_fnstsw(std::uint16_t* word);
void _M_fnclex();
void _M_clear_fs_gs();
void _M_debug_printf_default(const char* format, ...);

// Milliseconds to clock ticks, rounded up, computed in 64 bits.
std::uint64_t _M_ms_to_ticks(std::uint32_t ms);
