/*
 * Holds the register record of the VM's virtual processor and the primitives that act on it, plus
 * the copies that survive a memory fault. The accessors read or change one static record, which
 * klv_cpu() also hands out by reference, and take no lock around it. Both copy routines install a
 * shared SIGSEGV and SIGBUS handler on first use and tell it, through a per-thread pointer, where
 * to jump back. Identification runs real instructions on the host, but the CR0 and CR4 values it
 * saves come from the record.
 */
#include "driver/core/klv_cpu.h"

#include "host/kernel/ddi.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <cpuid.h>

std::uint8_t _M_hosting_cpu;
std::uint32_t _M_os_cr0_val;
std::uint32_t _M_os_cr4_val;
std::uint16_t _M_klvKDSSEL;
std::uint8_t _M_virtual_cpu_type = 3;
std::uint32_t _M_cpu_features;
void (*_M_debug_printf)(const char* format, ...) = _M_debug_printf_default;
std::uint32_t _M_debug_lost;

extern std::uint32_t _M_HZ;

namespace {

// CR0 starts with protection and paging on, so code that reads it before a back end loads anything
// sees a running protected-mode system.
klv_cpu_regs regs = {
    .cr0 = 0x80050033, .cr2 = 0, .cr3 = 0, .cr4 = 0x6F0, .dr6 = 0xFFFF0FF0,
    .gdt_base = 0, .gdt_limit = 0, .ldt_sel = 0, .ldt_limit = 0xFFFFFFFF,
    .cs = 0x158, .ds = 0x160, .fs = 0, .gs = 0, .fpu_status = 0, .tlb_flushes = 0,
};

// Fault recovery of the guarded copy: a fault inside it jumps back here.
thread_local sigjmp_buf* recovery = nullptr;
std::once_flag handlers_once;
struct sigaction old_segv, old_bus;

// The pointer is per thread, so a fault can only unwind the copy of the thread that took it.
// Faults outside a copy go to an earlier SA_SIGINFO handler, or else to the default action.
void on_fault(int sig, siginfo_t* si, void* uc)
{
    if (recovery)
        siglongjmp(*recovery, 1);
    struct sigaction* old = sig == SIGSEGV ? &old_segv : &old_bus;
    if (old->sa_flags & SA_SIGINFO && old->sa_sigaction) {
        old->sa_sigaction(sig, si, uc);
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_fault_handlers()
{
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    // Without SA_NODEFER the signal would stay blocked after a jump that restores no mask, and the
    // next fault would end the process.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
}

// Flips the bit in EFLAGS, reads the flags back and then restores them. A bit the processor does
// not implement reads back unchanged, so the XOR gives 0.
bool eflags_toggles(std::uint64_t bit)
{
    // Skips the red zone below the stack pointer, which the pushes would overwrite.
    std::uint64_t before, after;
    asm volatile("subq $128, %%rsp\n\t"
                 "pushfq\n\tpopq %0\n\t"
                 "movq %0, %1\n\txorq %2, %1\n\t"
                 "pushq %1\n\tpopfq\n\t"
                 "pushfq\n\tpopq %1\n\t"
                 "pushq %0\n\tpopfq\n\t"
                 "addq $128, %%rsp"
                 : "=&r"(before), "=&r"(after)
                 : "r"(bit)
                 : "cc", "memory");
    return ((before ^ after) & bit) != 0;
}

} // namespace

klv_cpu_regs& klv_cpu() { return regs; }

namespace {
// The count advances only after a whole unit: with unit 4, a fault at byte 6 leaves 1.
__attribute__((noinline, no_sanitize("address", "undefined"))) void copy_units(const volatile std::uint8_t* s,
                                                                               volatile std::uint8_t* d, int unit,
                                                                               int count, volatile int* done)
{
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < unit; ++k)
            d[i * unit + k] = s[i * unit + k];
        *done = i + 1;
    }
}
} // namespace

int _M_vcopy(const void* src, void* dst, int unit, int count)
{
    std::call_once(handlers_once, install_fault_handlers);
    volatile int u = (unit == 2 || unit == 4) ? unit : 1;
    // Volatile because it changes between sigsetjmp and the jump back; a plain local would then be
    // indeterminate.
    volatile int done = 0;
    sigjmp_buf jb;
    if (sigsetjmp(jb, 1) == 0) {
        recovery = &jb;
        copy_units(static_cast<const volatile std::uint8_t*>(src), static_cast<volatile std::uint8_t*>(dst), u,
                   count, &done);
    }
    // Reached after a full copy and after a fault alike. A pointer left set would send a later
    // fault into a dead frame.
    recovery = nullptr;
    return done;
}

bool klv_guarded_copy(void* dst, const void* src, std::size_t len)
{
    std::call_once(handlers_once, install_fault_handlers);
    // The handler runs with SA_NODEFER, so the jump back needs no saved mask
    // (and the copy no system call).
    sigjmp_buf jb;
    if (sigsetjmp(jb, 0) != 0) {
        recovery = nullptr;
        return false;
    }
    // The fences keep the compiler from moving the stores across the copy,
    // whose faults the signal handler must see them around.
    recovery = &jb;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memmove(dst, src, len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    recovery = nullptr;
    return true;
}

void _M_cpuid()
{
    // A 386 cannot change bit 18 (AC), and a 486 without CPUID cannot change bit 21 (ID).
    if (!eflags_toggles(1u << 18)) {
        _M_hosting_cpu = 3;
    } else if (!eflags_toggles(1u << 21)) {
        _M_hosting_cpu = 4;
    } else {
        unsigned a = 0, b = 0, c = 0, d = 0;
        __get_cpuid(1, &a, &b, &c, &d);
        // Base family only: a signature of 0x306A9 gives 6.
        _M_hosting_cpu = static_cast<std::uint8_t>((a >> 8) & 0xF);
        _M_cpu_features = d;
    }
    _M_os_cr0_val = regs.cr0;
    _M_os_cr4_val = regs.cr4;
}

void _M_flushtlb() { ++regs.tlb_flushes; }
void _M_invlpg(std::uint32_t) { ++regs.tlb_flushes; }
void _M_setcr2(std::uint32_t value) { regs.cr2 = value; }
std::uint32_t _M_klvGetLdtLimit() { return regs.ldt_sel ? regs.ldt_limit : 0xFFFFFFFFu; }
void _M_klvSetKDS() { _M_klvKDSSEL = regs.ds; }
std::uint16_t _M_curr_cs() { return regs.cs; }
std::uint32_t _M_get_gdt_base() { return regs.gdt_base; }
std::uint16_t _M_get_gdt_limit() { return regs.gdt_limit; }
void _M_sgdt(std::uint32_t* base, std::uint16_t* limit)
{
    *base = regs.gdt_base;
    *limit = regs.gdt_limit;
}
void _M_lgdt(std::uint32_t base, std::uint16_t limit)
{
    regs.gdt_base = base;
    regs.gdt_limit = limit;
}
std::uint16_t _M_get_ldt_sel() { return regs.ldt_sel; }
std::uint32_t _M_get_dr6() { return regs.dr6; }
void _M_set_dr6(std::uint32_t value) { regs.dr6 = value; }
std::uint32_t _M_get_cr0() { return regs.cr0; }
void _M_set_cr0_bits(std::uint32_t mask) { regs.cr0 |= mask; }
void _M_clr_cr0_bits(std::uint32_t mask) { regs.cr0 &= ~mask; }
std::uint32_t _M_get_cr4() { return regs.cr4; }
void _M_set_cr4_bits(std::uint32_t mask) { regs.cr4 |= mask; }
void _M_clr_cr4_bits(std::uint32_t mask) { regs.cr4 &= ~mask; }
void _M_fnstsw(std::uint16_t* word) { *word = regs.fpu_status; }
// Clears the exception flags and the busy bit but keeps the condition codes and stack top: 0xB8A1
// becomes 0x3800.
void _M_fnclex() { regs.fpu_status &= 0x7F00; }
void _M_clear_fs_gs() { regs.fs = regs.gs = 0; }

void _M_debug_printf_default(const char* format, ...)
{
    static std::atomic<bool> busy{false};
    // Drops and counts the message instead of waiting, so a print made from inside a print cannot
    // deadlock.
    if (busy.exchange(true)) {
        __atomic_add_fetch(&_M_debug_lost, 1, __ATOMIC_SEQ_CST);
        return;
    }
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    cmn_err(CE_CONT, "%s", buf);
    busy.store(false);
}

std::uint64_t _M_ms_to_ticks(std::uint32_t ms)
{
    std::uint64_t hz = _M_HZ ? _M_HZ : HZ;
    // At 100 Hz, 15 ms gives (1500 + 999) / 1000 = 2 ticks, and 0 ms gives 0.
    return (static_cast<std::uint64_t>(ms) * hz + 999u) / 1000u;
}
