// The driver's per-VM record and its lifecycle.
#pragma once

#include "driver/core/klv_lock.h"
#include "driver/core/klv_mem.h"
#include "driver/core/vm_hooks.h"
#include "host/kernel/ddi.h"

#include <cstdint>

// v_state
inline constexpr std::int8_t VM_NEW = 0;
inline constexpr std::int8_t VM_STARTING = 30;
inline constexpr std::int8_t VM_SLEEPING = 40;
inline constexpr std::int8_t VM_RUNNING = 50;
inline constexpr std::int8_t VM_EXITING = 60;

// condition variables of the record
enum : int { CV_START = 0, CV_DSPDIRTY = 1, CV_DSPWAIT = 2, CV_SYNC = 3, CV_RES4 = 4, CV_SCRSW = 5, CV_MOUSE = 6 };

// irbits
inline constexpr std::uint32_t IR_VINT = 0x1, IR_SUSPEND = 0x2, IR_EGA_ON = 0x8, IR_EGA_OFF = 0x10, IR_VTHOLD = 0x20,
                               IR_PEV1 = 0x40, IR_PEV2 = 0x80, IR_CALLOUT = 0x100, IR_PPIQ = 0x200,
                               IR_HOLD = 0x400, IR_CATCHUP = 0x800, IR_PGFAULT = 0x1000,
                               IR_REENABLE = 0x2000, IR_DISPLAY = 0x4000, IR_MAPSCR = 0x8000,
                               IR_UNMAPSCR = 0x10000, IR_REARM = 0x20000, IR_FPERR = 0x40000,
                               IR_STOPPED = 0x80000, IR_LDTCLEAN = 0x100000, IR_AGER = 0x400000,
                               IR_INT21 = 0x1000000;
// The bits that hold the VM until they are cleared (the return check waits).
inline constexpr std::uint32_t IR_HELD = IR_SUSPEND | 0x20 | 0x200000;

// vm86_flags
inline constexpr std::uint32_t VM86F_DSPTRACK = 0x1, VM86F_VM_WAITS = 0x2, VM86F_SERVER_WAITS = 0x4,
                               VM86F_CONSOLE = 0x8, VM86F_ENHANCED = 0x10, VM86F_NO_SERVER_WAIT = 0x20,
                               VM86F_GRAPHICS_RUN = 0x40;

// CPU flags
inline constexpr std::uint8_t VMCPU_FPU = 0x2;

// Words of vm86p::memimg (the layout's words 1, 0, 2, 4-9 and 12-16).
enum vm86p_memimg_word : unsigned {
    MEMIMG_DRIVER_FD = 0,
    MEMIMG_IMAGE_FD = 1,
    MEMIMG_SIZE = 2,
    MEMIMG_EMS_SIZE = 3,
    MEMIMG_EMS_OFFSET = 4,
    MEMIMG_EMS_WINDOW_SIZE = 5,
    MEMIMG_EMS_WINDOW_OFFSET = 6,
};

struct vm86p {
    void* v_modbit[2];
    void* v_vidmodbit;              // tracking handles (modification tracking)
    void* v_virtmodbit;
    proc_t* server;                 // call 0
    std::uint32_t r0;
    std::int32_t task_id;
    std::uint32_t v_fault_eip;
    proc_t* vm_lwp;                 // call 5
    std::uint32_t memimg[14];       // words 1, 0, 2, 4-9, 12-16 of the layout
    std::int32_t refcnt;
    std::uint32_t r1[2];
    vmpage* arena;
    std::uint32_t r2[2];
    vm_exit_entry* exit_list;
    klvlock* vm86lock;
    klvcv* cv[7];
    std::int8_t v_state;
    std::uint8_t v_mpflags;
    std::uint8_t cpu_flags;
    std::uint8_t v_on_proc;
    std::uint16_t code_page;
    std::uint16_t fpu_status;
    void* irq13;
    std::uint8_t fpu_granted;
    std::uint32_t vm_sync_bits;
    void* kbd;
    klvlock* vkbdlock;
    klvcv* kbd_cv;
    void* disp[3];
    void* f86dev;
    std::uint32_t irbits;
    std::uint32_t v_flags;
    std::uint16_t em_cs;
    std::uint32_t em_eip;
    std::uint16_t em_ss;
    std::uint32_t em_esp;
    std::uint32_t r3[2];
    std::uint16_t emi_cs;
    std::uint32_t emi_eip;
    std::uint32_t em_params[4];
    std::uint32_t vm86_flags;
    std::uint32_t v_modeflags;
    klvcv* resume_cv;
    std::uint32_t r4;
    int (*cursor_hook)(vm86p*, int);
    void (*display_hook)(vm86p*, int);
    std::uint32_t r5;
    std::uint32_t r6;
    std::uint32_t em_trap_word;
    std::uint32_t em_swapped;
    struct { std::uint16_t vector, used; } trap_slots[16];
    std::uint8_t saved_dscr[16][8];
    std::uint32_t r7;
    std::int32_t callout_count;
    toid_t timeout2;
    std::uint32_t v_last_lbolt;
    std::uint32_t sti_ip;
    std::uint32_t r8;
    std::uint32_t v_wincr0, v_wincr2, v_wincr3;
    std::uint32_t r9;
    std::uint32_t v_pferr;
    std::uint32_t v_ldtwaddr;
    void* v_pginfo;
    std::uint32_t r10;
    void* v_ldtinfo;
    void* v_tss;
    std::uint32_t tss_stack_top;
    std::uint8_t* v_iobmap;
    std::uint16_t v_iobmap_limit;
    std::uint32_t v_winiobmap;
    std::uint32_t v_winiobmap_ports; // ports the guest bitmap of call 44 covers
    std::uint16_t v_saved_iobase;
    std::uint32_t v_hltmask, v_hlttable, v_hltslot;
    std::uint32_t v_highvmbase;
    std::uint32_t v_dspvirtbase;
    klvlock* ppiqlock;
    void* ppiq_first;
    void* ppiq_last;
    void* v_vmemctx;
    void* v_linctx;
    std::uint32_t v_pgsvc[8];
    // The page services' recorded arguments (page, count, record address), one per record/unmap pair.
    std::uint32_t v_pgsvc_pairs[6][3];

    // The virtual devices' fields (8259 pair, timer and clock, port ranges)
    // and the devices' view of this record (_vxdi_vm_hooks).
    vm_devfields dev;
    vm_hooks* hooks;

    // Host side: the session's owner, klvd's view of the memory image and the
    // state of the CPU back end.
    uid_t owner_uid;
    int image_fd;
    std::uint8_t* image_base;
    std::uint64_t image_size;
    // The emulator's area of call 21 (klv_em_area.h): its file, where the VM
    // process maps it, and klvd's own mapping.
    int em_area_fd;
    std::uint32_t em_area_linear;
    std::uint32_t em_area_length;
    std::uint8_t* em_area_base;
    std::uint8_t map_wrap;
    std::uint8_t closed;         // the session node has had its last close
    std::uint8_t exit_done;      // the VM exit has run
    std::uint8_t start_done;     // the start call's one-time set-up has run (a later call resumes)
    std::uint8_t cpu_running;    // the back end has the VM
    std::uint8_t cpu_stop;       // the back end must give the VM up
    std::uint8_t idle_wake_pending;  // a wake-up came while the VM was not asleep
    void* cpu_state;             // the back end's own
    void* timeouts;              // the per-VM callout table (klv_timeouts), in the arena
    void* aspace;                // the VM process's address space (vki_space), from first use
    std::uint32_t cpu_fault_addr;  // the back end's fault address (CR2) of the trap in hand
    // The software IDT of the emulator's trap gates (call 23, klv_emgates.h):
    // the gate in force for each slot's vector; trap_slots/saved_dscr hold the others.
    std::uint8_t emu_idt[16][8];
    // The emulator's last own fault delivered to its interrupt entry: the same
    // fault again at the same place is a storm that ends the VM.
    std::uint32_t em_self_eip, em_self_esp, em_self_trap;
    std::uint8_t em_self_set;
    // The display device (driver/dev/vdsp.cpp): the notify hook of modules
    // outside the driver (cleared by DINIT), the configuration-switch byte
    // and the two display timers.
    void (*dsp_notify)(vm86p*);
    std::uint8_t dsp_switch;
    std::uint32_t dsp_timer, dsp_sleep;
    // The retrace shortcut's status byte: it alternates from one IN to the next.
    std::uint8_t vd_retrace;
    // A fault for the emulator (17 stop, 20 reset) raised away from the trap
    // in hand: delivered before the guest resumes, under the VM lock.
    std::uint8_t fault_pending;
    std::int32_t pending_fault;
    std::uint32_t pending_fault_err;
};
static_assert(sizeof(vm86p) <= VMPAGE_SPACE);

extern vm86p* _M_last_vm86p;
// The record of the VM whose CPU this thread runs (set by the switch-in hook).
extern thread_local vm86p* vm86_idtp;
extern std::uint32_t _M_ce_klv_assert;

vm86p* _M_alloc_vm86p();
void _M_vm86_vmipg_free(vm86p* vm);
void _M_release_vm86p(vm86p* vm);
vm86p* _vxdi_tid_to_vm86p(int task_id);
void _vxdi_release_vm86p(vm86p* vm);
// A reference on the caller's own record (the current VM), or nullptr.
vm86p* _M_current_vm86p();
bool _M_tryref_vm86p(vm86p* vm);

void _M_vm86task_cmn_exit(vm86p* vm);
void _M_vm86_toe_exit(vm86p* vm);
void _M_vm86_suspend(vm86p* vm);
void _M_vm86_resume(vm86p* vm);
// Stops the VM: fault 17 with `error` (the stopping trap's number << 16 | its
// error code) goes to the emulator, which ends the VM.
void _M_shutdown(vm86p* vm, std::uint32_t error = 0);
void _M_klvResetKey(vm86p* vm);
void _M_klv_swtch_to(vm86p* vm);
void _M_klv_swtch_away(vm86p* vm);
void _M_klv_swtch_exit(vm86p* vm);
void _M_klv_to_vm86_mode(vm86p* vm);
void _M_klv_to_protected_mode(vm86p* vm);
void _M_esmp_fpu_off(vm86p* vm);
void _M_kmode_ext_err(std::uint16_t status);
void _M_printregisters();
void _M_addupc();
void _M_assert(const char* expr, const char* file, int line);
void _M_idt_panic();
char* _M_string_copy(char* dst, const char* src);
void _M_dump_vm86(vm86p* vm);
void _M_dump_all(vm86p* vm);

// Fault delivery to the emulator (set by the emulator interface): fault
// number and error word.
extern void (*_M_deliver_fault)(vm86p* vm, int fault, std::uint32_t error);

// The per-VM timers of the monitor, run when the clock finds them due (set by
// the monitor; unset: nothing is due).
extern void (*_M_timer_event)(vm86p* vm);

// The devices' view of a VM record (the adapter carved with the record).
vm_hooks* _vxdi_vm_hooks(vm86p* vm);

// Bounds-checked access to the VM's memory image; false outside it.
bool klv_vm_write(vm86p* vm, std::uint32_t addr, const void* src, std::size_t len);
// Told of every range klv_vm_write changed (the host drops the CPU back
// end's code translated from it); unset: nothing.
extern void (*klv_vm_written)(vm86p* vm, std::uint32_t addr, std::size_t len);
bool klv_vm_read(vm86p* vm, std::uint32_t addr, void* dst, std::size_t len);

#define KLV_ASSERT(e) ((e) ? (void)0 : _M_assert(#e, __FILE__, __LINE__))
