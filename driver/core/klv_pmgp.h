// The fast path for the guest's own protected-mode code: its general
// protection faults (CLI/STI, HLT patches, INT n through its IDT image, port
// I/O, control registers), the invalid-TSS fault its IRET raises under the
// forced NT flag, the invalid-opcode services patched into its code, and
// the reflection of interrupts and faults through its IDT image.
//
// Every guest level runs at the CPU's level 3; the level of code is the
// recorded DPL of its LDT code segment. Selectors the guest reads or gives
// (frames built here, IRET frames) carry the guest's levels; the frame the
// CPU resumes with carries level 3.
#pragma once

#include "klv/trap_frame.h"

#include <cstddef>
#include <cstdint>

struct vm86p;

enum class klv_pm_result {
    resume,     // emulated: the guest goes on with the changed frame
    general,    // not handled here: the general handler (the emulator), frame as it came
    idle,       // emulated HLT: the VM idles, then resumes with the frame
    step,       // emulated with the guest's trap flag set and no vector 1 to take it:
                // the single-step trap goes to the general handler on the new frame
    stop,       // the VM stops (a device refused the access)
};

// Flags of the vector given to _M_pmenh_int2win.
inline constexpr std::uint32_t PMI_NOCHECK = 0x100;  // a fault raised by the driver
inline constexpr std::uint32_t PMI_ERROR = 0x200;    // push the error code in bits 16-31

inline constexpr std::uint32_t PM_VFLAGS_MASK = 0x267200;   // IF IOPL NT VM AC ID
inline constexpr std::uint32_t PM_REAL_MASK = 0xFFD98DFF;   // the rest, from the real flags

// The #GP fast path (trap 13 of guest code, level 1-3).
klv_pm_result _M_do_pmchecks(vm86p* vm, trap_frame& f);
// The #TS of a guest IRET under the forced NT.
klv_pm_result _M_inv_tss(vm86p* vm, trap_frame& f);
// The invalid-opcode services: 1 handled (IP past the pattern), 2 handled
// and the VM idles (service 0x4F with the virtual IF set), 0 not a service.
int _M_pminvemu(vm86p* vm, trap_frame& f);
// Reflects `vector` (with PMI_ flags) into the guest's IDT image: 0
// delivered, -1 not deliverable (the frame as it came).
int _M_pmenh_int2win(vm86p* vm, trap_frame& f, std::uint32_t vector);
int _M_pmflt_to_windows(vm86p* vm, trap_frame& f, int vector, int has_error, std::uint32_t error);

// A fault the CPU took while resuming frame `f` (its trap number and error
// are the fault's), at the reload of ES or DS or at the IRETD itself. A
// data selector it could not load is replaced by 0 and the resume is tried
// again (0); the IRETD's fault, or one whose error names an external
// event, gives the frame trap 13 with that error and the VM stops (-1,
// `reason` says why).
enum klv_resume_at : int { KLV_RESUME_ES = 1, KLV_RESUME_DS = 2, KLV_RESUME_IRET = 3 };
int _M_km_gptrap(vm86p* vm, trap_frame& f, int at, char* reason, std::size_t reason_len);

// Selector checks for the emulator's set-up calls, on the guest's LDT.
int _M_validcsss(vm86p* vm, std::uint16_t cs, std::uint16_t ss);
int _M_validss(vm86p* vm, std::uint16_t ss);
// The access rights word (as LAR gives it) of an LDT selector, 0 when none.
std::uint32_t _M_get_access(vm86p* vm, std::uint16_t selector);
// A register of the host CMOS (the machine's model port bus).
std::uint8_t _M_read_cmos(int reg);

// Tunables.
extern int _M_sti_chk_ints;
extern std::uint32_t _M_vne_dport;
