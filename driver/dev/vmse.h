// The virtual bus mouse of a VM (ports 0x23C-0x241, IRQ 2 (as 9), 3, 4 or 5)
// and its device table: the wrapper node opens a mouse with the IRQ line as
// minor and gets the clone minor 16 + index back.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "driver/dev/vpic.h"

#include <cstdint>

// mse_flags
inline constexpr std::uint32_t MSF_SPARE = 0x1;
inline constexpr std::uint32_t MSF_RAISED = 0x2;
inline constexpr std::uint32_t MSF_ALT = 0x4;
inline constexpr std::uint32_t MSF_WAITER = 0x8;
inline constexpr std::uint32_t MSF_DELAYING = 0x10;
inline constexpr std::uint32_t MSF_DELAYED = 0x20;

inline constexpr int VMSE_QSZ = 20;
inline constexpr int VMSE_CLONE_BASE = 16;
inline constexpr std::uint32_t VMSE_WAIT_IOC = 0xAF0D;
inline constexpr std::uint32_t VMSE_EVENT_IOC = 0xAF0E;
inline constexpr std::uint32_t VMSE_DETACH_IOC = 0xAF21;

struct vmse_record {
    std::uint8_t mse_dx, mse_dy, mse_buttons, mse_lastbtn;
    std::uint8_t mse_config, mse_sig, mse_alt, mse_ctl;
    std::uint8_t mse_pat[2];
    std::uint32_t mse_flags;
    std::uint32_t mse_spare;
    std::uint32_t mse_irq;
    vpistr* mse_handle;
    vpistr* mse_vpi;
    int mse_dev; // its device entry, -1 none
    vm_hooks* vm;
    std::uint32_t timer_id;
    // the event queue: a ring of VMSE_QSZ slots, one kept free
    std::uint8_t q_put, q_get;
    std::uint32_t q_buf[VMSE_QSZ];
    ppi_fn ppi_func;
    std::uint32_t ppi_data;
};

inline constexpr std::uint32_t MDEV_OPEN = 0x20000;
inline constexpr std::uint32_t MDEV_BOUND = 0x40000;

struct vmse_dev {
    std::uint32_t flags;
    std::uint16_t line;  // the minor opened, 0xFFFF free
    vpistr* vpi;
    vm_hooks* owner;     // null: free
};

extern int _M_vmse_qsz;
extern int _M_vmse_msz;
extern int _M_vmse_dsz;
extern std::uint32_t _M_vmse_button_delay_millisec;
extern std::uint32_t _M_cnt_vmse_drop_disabled;
extern std::uint32_t _M_cnt_vmse_drop_motion;
extern std::uint32_t _M_cnt_vmse_drop_qfull;
extern std::uint32_t _M_cnt_vmse_timeout;
extern int _M_vmse_devices; // the size of the device table

void _M_vmseinit();
void _M_vmse_fini();
// `caller_vm` is the caller's own VM (null when it is not a VM process).
int _M_vmse_open(int line, vm_hooks* caller_vm, int* clone_minor);
int _M_vmse_ioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                  std::uint64_t arg, int minor, std::int64_t* rval);
int _M_virvmse(vpi_request* req, vm_regs* frame);
int _M_vmseintr(int reason, vpistr* vpi, std::uint32_t event);
int _M_vmsewait(vpistr* vpi);
void _M_vmse_close(vm_hooks* vm, void* record);
// The VM has ended: entries it opened and never bound are free again.
void _M_vmse_vmexit(vm_hooks* vm);
int vmse_queued(const vmse_record* m);
