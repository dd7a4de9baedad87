// The V86 monitor's decisions, as functions of the trap frame, the guest's
// linear memory and the virtual flags: the general-protection fast path
// (CLI STI PUSHF POPF INT IRET HLT IN OUT), the invalid-opcode path with the
// F86 request, the guest-task action table, and interrupt reflection onto
// the guest stack through the guest's vector table. The caller (the trap
// monitor with its VM record) carries out what these functions ask for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "klv/trap_frame.h"

namespace host {
class GuestMemory;
}

namespace v86 {

// Guest memory at linear addresses, as the VM's linear context maps it.
// Every access is checked; a refused one is a fault the monitor handles.
class LinearMemory {
public:
    virtual ~LinearMemory() = default;
    virtual bool can_access(uint32_t lin, std::size_t len) const = 0;
    virtual bool read(uint32_t lin, void* dst, std::size_t len) const = 0;
    virtual bool write(uint32_t lin, const void* src, std::size_t len) = 0;

    bool read_u8(uint32_t lin, uint8_t& v) const { return read(lin, &v, 1); }
    bool read_u16(uint32_t lin, uint16_t& v) const { return read(lin, &v, 2); }
    bool read_u32(uint32_t lin, uint32_t& v) const { return read(lin, &v, 4); }
    bool write_u16(uint32_t lin, uint16_t v) { return write(lin, &v, 2); }
};

// A flat view: linear address = guest physical address = image offset.
class FlatLinearMemory final : public LinearMemory {
public:
    explicit FlatLinearMemory(host::GuestMemory& mem) : mem_(mem) {}
    bool can_access(uint32_t lin, std::size_t len) const override;
    bool read(uint32_t lin, void* dst, std::size_t len) const override;
    bool write(uint32_t lin, const void* src, std::size_t len) override;

private:
    host::GuestMemory& mem_;
};

// Virtual flags (v_flags).
inline constexpr uint32_t VF_IF = 0x200;
inline constexpr uint32_t VF_IOPL = 0x3000;
inline constexpr uint32_t VF_NT = 0x4000;
inline constexpr uint32_t VF_VM = 0x20000;  // the guest runs a V86 task of its own
inline constexpr uint32_t VF_AC = 0x40000;
inline constexpr uint32_t VF_ID = 0x200000;

inline constexpr uint32_t EFL_TF = 0x100;
inline constexpr uint32_t EFL_IF = 0x200;
inline constexpr uint32_t EFL_NT = 0x4000;
inline constexpr uint32_t EFL_VM = 0x20000;

// Flags bits: what the guest reads from EFLAGS, what a written image changes.
inline constexpr uint32_t FLAGS_READ_MASK = 0xDFF;
inline constexpr uint32_t FLAGS_WRITE_EFLAGS = 0xDD5;
inline constexpr uint32_t FLAGS_WRITE_VFLAGS = 0x7200;
inline constexpr uint32_t FLAGS_WRITE_VFLAGS32 = 0x247200;

// irbits
inline constexpr uint32_t IR_PENDING_MASK = 0xFFFFDA3F;  // all but 0x40 0x80 0x100 0x400 0x2000
inline constexpr uint32_t IR_REENABLE = 0x2000;

inline constexpr uint16_t F86_MARKER = 0xC0DE;
inline constexpr uint32_t EIP_FAST_LIMIT = 0x10000;

// The fields of the VM record the fast path reads and writes.
struct V86State {
    uint32_t v_flags = 0;
    uint32_t irbits = 0;      // a snapshot; the fast path only reads it
    uint32_t v_wincr0 = 0;    // bit 0: the guest runs protected (Windows enhanced mode)
    uint16_t em_trap_word = 0;  // opcode word that always goes to the emulator (0: none)
    uint32_t kerndbg = 0;
    uint8_t virtual_cpu_type = 3;
    uint32_t sti_ip = 0;
    uint16_t code_page = 0;     // OUT DX,AL to 0xA04
    // display state for the retrace shortcut
    uint8_t vd_retrace = 0x0F;
    bool has_vga = false;
    bool mono_special = false;  // monochrome/CGA state flag 0x400
    uint8_t vga_retrace_counter = 0;
};

// The flags image a guest reads, and the effect of one it writes.
uint32_t flags_image(const trap_frame& f, uint32_t v_flags);
void apply_flags_image16(trap_frame& f, V86State& s, uint16_t image);
void apply_flags_image32(trap_frame& f, V86State& s, uint32_t image);

// Linear address of SS:(SP + delta) with 16-bit SP arithmetic.
uint32_t stack_address(const trap_frame& f, int delta);

// Reflect `vector` into the DOS program (_M_vmdeliverint): push IP, CS and
// the flags image with the virtual IF, clear the virtual IF, TF and NT, and
// continue at the vector's entry. False (the VM is to stop) for a negative
// vector or a stack or vector table outside guest memory; the frame is then
// unchanged.
bool deliver_int(trap_frame& f, V86State& s, LinearMemory& mem, int vector);

enum class GpAction {
    resume,           // return to the guest
    deliver_pending,  // a request is pending: leave through the full frame
    single_step,      // TF is set: raise trap 1
    idle,             // HLT stepped over: idle sleep with the full frame
    port_io,          // dispatch `io` through the I/O range table (IP already past it)
    cursor_port,      // OUT to 0xA00/0xA01: ask the cursor hook (AH reg 0x0E, AL reg 0x0F)
    reenable_ints,    // IRET turned the virtual IF on with irbits 0x2000: _M_reenable_ints
    debug_trap,       // INT3 with kerndbg bit 4: stepped over, handle as trap 3
    monitor,          // the instruction monitor with the full frame
    to_emulator,      // forward #GP to the emulator
    guest_task,       // v_flags VM: the guest-task path (guest_task_action)
    full_path,        // EIP of 0x10000 or more
    pm_checks,        // not a V86 frame
};

struct IoRequest {
    uint16_t port = 0;
    uint8_t size = 1;  // bytes
    bool in = false;
    uint32_t data = 0;  // the frame's EAX
    bool df = false;
};

struct GpResult {
    GpAction action = GpAction::resume;
    IoRequest io;
    // For reenable_ints: what follows once it ran (deliver_pending, single_step or resume).
    GpAction then = GpAction::resume;
};

// The general-protection fast path for a V86 frame.
GpResult gp_fast_path(trap_frame& f, V86State& s, LinearMemory& mem);

// What follows an emulated PUSHF, POPF, STI, IRET, HLT, port shortcut or
// monitor step. `stepping`: TF was set when the instruction began. As on the
// processor, an instruction run with TF set traps after itself, while TF
// that POPF or IRET turns on takes effect after the following instruction.
GpAction after_emulation(const V86State& s, bool stepping);

// Guest-task path (v_flags VM bit set): the action for the opcode byte.
enum class TaskAction {
    to_emulator,     // #GP to the emulator
    emulate,         // emulate as in the fast path (the guest's virtual IOPL is 3)
    to_windows,      // #GP to Windows
    port_check_imm,  // port check with the immediate port
    port_check_dx,   // port check with DX
    int_to_windows,  // hand INT n to Windows through its IDT
    hlt,             // HLT as in the fast path
    monitor,
};
TaskAction guest_task_action(uint8_t opcode, uint8_t int_vector, uint32_t v_flags);

enum class UdAction {
    f86_idle,          // F86 request 0x0100: idle sleep
    f86_server_wait,   // F86 request 0x0101: wait for the display server
    resume,            // F86 request without an effect
    reflect,           // reflect trap 6
    host,              // result 1: the host handles the trap
    to_windows,        // trap 6 to Windows (0x63 with the virtual CR0 PE bit)
    monitor,           // the instruction monitor
    to_emulator,       // the code could not be read: forward to the emulator
    pm_invalid_opcode, // not V86: the protected-mode invalid-opcode emulator
};

struct UdResult {
    UdAction action = UdAction::host;
    // After an F86 request with TF set: trap 1, to the emulator when the
    // virtual CR0 PE bit is set (else reflected).
    bool single_step = false;
    bool step_to_emulator = false;
};

// Trap 6 (invalid opcode): the F86 request (0F 00 00 with BX = 0xC0DE and
// a request word at DX:EAX) and the other cases.
UdResult ud_trap(trap_frame& f, V86State& s, LinearMemory& mem);

// The instruction monitor (_M_vmonitor) for what the fast path does not emulate.
enum class MonAction {
    handled,           // emulated (PUSHFD, POPFD); continue as after emulation
    io,                // port I/O for _M_iomon (after the port check when v_flags VM is set)
    forward_trap,      // IP back at the first prefix: forward the trap as raised to the emulator
    gp_to_emulator,    // #GP to the emulator
    not_handled,       // `message` is logged; the caller stops the VM
    stop_unknown,      // unknown opcode: `message` at warning level, stop the VM
    fetch_fault,       // the instruction could not be read (_M_vm86_insfetch_fault)
};

struct MonIo {
    IoRequest req;
    bool string = false;  // INS/OUTS
    bool rep = false;
    uint32_t count = 1;   // CX with a REP prefix
    uint8_t segment_prefix = 0;  // 0 or the override byte (OUTS source)
    uint32_t length = 0;  // bytes of the instruction with its prefixes (IP is past it)
};

struct MonResult {
    MonAction action = MonAction::not_handled;
    MonIo io;
    uint8_t opcode = 0;
    const char* message = nullptr;
    unsigned message_arg = 0;  // the opcode for stop_unknown
};

inline constexpr const char* MSG_TRAP_FAILURE = "Kelvo trap handling failure.\n";
inline constexpr const char* MSG_UNKNOWN_OPCODE = "Kelvo: _M_vmonitor: unknown opcode %x";

MonResult vmonitor(trap_frame& f, V86State& s, LinearMemory& mem);

// The return-to-user hook (_M_chkvm86ints): the work behind each request
// bit, supplied by the owner of the VM record (who holds the VM lock around
// the call; run_ppi_queue and run_process_events run their callbacks
// outside it).
class ReturnHooks {
public:
    virtual ~ReturnHooks() = default;
    virtual void run_ppi_queue() = 0;                // 0x200
    virtual void rearm_clock() = 0;                  // 0x20000 (the hook checks the timeout, PIT, v_state, clock)
    virtual void clock_catchup() = 0;                // 0x800
    virtual void ega_ports(bool on) = 0;             // 0x8 on, 0x10 off
    virtual void unmap_screen() = 0;                 // 0x10000
    virtual void display_request() = 0;              // 0x4000, with display tracking on
    virtual void map_screen() = 0;                   // 0x8000
    virtual void shadow_ldt_cleanup() = 0;           // 0x100000
    virtual void page_ager() = 0;                    // 0x400000
    virtual void run_process_events() = 0;           // kind 1 (0x40)
    virtual bool wait_resume() = 0;                  // false: a signal came (the VM stops)
    virtual int getvec() = 0;                        // virtual PIC: highest pending vector or -1
    virtual void set_hwints_retaddr(const trap_frame& f) = 0;
    // Deliver `trap` to the emulator (V86 frame) or the protected-mode guest.
    virtual void deliver_fault(trap_frame& f, int trap, uint32_t error) = 0;
    // Offer `trap` to Windows; false when it refuses.
    virtual bool to_windows(trap_frame& f, int trap, uint32_t error) = 0;
    virtual void stop_vm() = 0;
    virtual void log_warning(const char* message) = 0;
};

struct ReturnContext {
    std::atomic<uint32_t>& irbits;  // set by other processors with atomic or
    uint32_t saved_error = 0;       // for irbits 0x1000000 (trap 21)
    uint32_t v_wincr2 = 0;          // address of the pending guest page fault
    uint32_t v_pferr = 0;           // its error code
    bool display_tracking = false;  // vm86_flags bit 1
    bool debugger_stepping = false; // a kernel-debugger single step is under way
    uint32_t bad_vectors = 0;       // _M_cnt_badvecs
    uint16_t em_cs = 0;             // the emulator's code selector; 0: the emulator is CS privilege level 1
};

inline constexpr const char* MSG_CHK_FAILURE = "chkvm86ints: Kelvo trap handling failure.\n";

enum class ReturnResult { resume, stopped };

ReturnResult chkvm86ints(trap_frame& f, V86State& s, LinearMemory& mem, ReturnContext& ctx, ReturnHooks& hooks);

// _M_vm86_trap: what becomes of a trap by its number.
enum class TrapAction {
    handled,        // 0: back to the guest
    host,           // 1: the host handles it as for any process
    reflect,        // into the DOS program (V86) or the protected-mode guest
    to_emulator,    // V86 fault to the emulator (forwarding, or Windows in enhanced mode)
    debugger,       // the host debugger's cases (kerndbg set)
    invalid_opcode, // trap 6: ud_trap
    fpu_grant,      // trap 7, first since switch-in: FPU granted, result 1
    fpu_clear_ts,   // trap 7 later: clear CR0 TS and EM, handled
    fpu_error,      // trap 16 with the FPU: save the status, irbits 0x40000, handled
    windows_first,  // trap 11 offered to Windows first
    shutdown,       // trap 13 from V86 without the virtual CR0 PE bit: _M_shutdown
};

struct TrapContext {
    uint32_t kerndbg = 0;
    uint32_t v_wincr0 = 0;     // PE bit 0, EM bit 2, TS bit 3
    uint32_t v_modeflags = 0;  // 64 FPU owned by the emulator, 128 single-step the guest
    bool has_fpu = false;
    bool fpu_granted = false;
    uint32_t ldt_aflag = 0;
};

TrapAction vm86_trap_action(const trap_frame& f, const TrapContext& c);

// The start of the idle sleep (_M_f86_sleepvm86).
enum class IdleAction {
    sleep,  // wait for an interrupt (set the virtual IF first when `clihlt`)
    yield,  // flag word bit 0x8000: yield the processor and return to the guest
    stop,   // `message` at note level, then _M_shutdown
};

struct IdleDecision {
    IdleAction action = IdleAction::sleep;
    bool clihlt = false;
    const char* message = nullptr;
    int v_state = 0;  // for the invalid-state message
};

inline constexpr uint32_t VM_FLAG_WORDS = 0x4E0;
inline constexpr uint16_t VMF_CLIHLT = 0x8;
inline constexpr uint16_t VMF_YIELD = 0x8000;
inline constexpr const char* MSG_BAD_VSTATE = "Kelvo: invalid v_state %d, calling _M_shutdown\n";
inline constexpr const char* MSG_NO_WAKEUP = "Kelvo: !CLIHLT and !INTFLG in sleep,calling _M_shutdown\n";

IdleDecision idle_decision(const LinearMemory& mem, bool is_vm, int v_state, uint32_t v_flags);

} // namespace v86
