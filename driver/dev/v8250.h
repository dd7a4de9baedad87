// The virtual 8250 UARTs of a VM, COM1-COM4 on the driver's minors 0-3: the
// registers, the interrupt identification and its fresh edge, the baud table,
// the input entry the real port's pass-through feeds, the BIOS data update,
// and the DINIT / QIOC_DISCONNECT / QIOC_RECONNECT / DEVINFO ioctls.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "driver/dev/vpic.h"

#include <atomic>
#include <cstdint>

inline constexpr int V8250_NUMDEV = 4;

// record flags
inline constexpr std::uint32_t V8F_TXFULL = 0x10;    // the real transmitter's queue is full
inline constexpr std::uint32_t V8F_RXWAIT = 0x20;    // the guest waits for a received character
inline constexpr std::uint32_t V8F_RAISED = 0x40;    // the IRQ line is raised
inline constexpr std::uint32_t V8F_THRE_PEND = 0x80; // a transmitter-empty interrupt is pending

// Input events of _M_vpi8250.
inline constexpr int V8E_RECEIVED = 24;
inline constexpr int V8E_TXREADY = 25;
inline constexpr int V8E_FRAMING = 26;
inline constexpr int V8E_FIFO = 27;
inline constexpr int V8E_OVERRUN = 28;
inline constexpr int V8E_BREAK = 29;
inline constexpr int V8E_MODEM = 30;

// Physical-device commands the UART sends.
inline constexpr int V8C_CONNECT = 0;
inline constexpr int V8C_RELEASE = 1;
inline constexpr int V8C_NEXTWORD = 17;
inline constexpr int V8C_TRANSMIT = 18;
inline constexpr int V8C_LCR = 19;
inline constexpr int V8C_MCR = 20;
inline constexpr int V8C_BAUD = 23;
inline constexpr int V8C_SCRATCH = 51;

// A ring queue of `size` slots (one kept free) with its own lock; the buffer
// is carved from the VM arena.
template <typename T>
struct v8250_ring {
    std::atomic<int> lock;
    T* buf;
    std::uint32_t size;
    std::uint32_t put, get;
};
using v8250_wordq = v8250_ring<std::uint16_t>;
using v8250_byteq = v8250_ring<std::uint8_t>;

// Slots of the two queues; one is kept free, so they hold 1999 words and 999 bytes.
inline constexpr std::uint32_t V8250_RQ_SLOTS = 2000;
inline constexpr std::uint32_t V8250_TQ_SLOTS = 1000;

struct v8250 {
    std::uint8_t rbr, dll, dlm, ier, iir, lcr, mcr, lsr, msr;
    std::uint8_t saved_ier; // the pass-through's, while the real UART has DLAB set
    std::uint32_t port_index;
    std::uint32_t flags;
    v8250_wordq rq;
    v8250_byteq tq;
    vpistr* irq_handle;
    vm_hooks* vm;
    std::uint32_t saved_func; // the ppi_func handle given at DINIT; reconnect restores it
    vpistr* vpi;
};

// The copy of the ppistruct inside the port's vpistr (its dev1 bytes).
ppistruct* v8250_ppi(vpistr* vpi);

// Port table.
extern const std::uint32_t _M_v8250_baseport[V8250_NUMDEV];
extern const std::uint32_t _M_v8250_irq[V8250_NUMDEV];
extern int _M_v8250_numdev;
// {divisor, baud index} by index 0-17.
extern const std::uint16_t _M_divtable[18][2];

extern std::atomic<std::uint32_t> _M_com_dbg_dropped_port;
extern std::atomic<std::uint32_t> _M_com_dbg_dropped_chars;

// The drain wait's pause of one host tick, with the VM lock released. The
// driver host installs its clock's; unset, the thread sleeps one tick.
extern void (*_M_com_delay)(vm_hooks* vm);

int _M_v8250open(int minor);
// `caller_vm` is the caller's VM (a VM process or that VM's server), null when
// none.
int _M_v8250ioctl(const dev_caller& caller, vm_hooks* caller_vm, user_memory& mem, session_table& sessions,
                  std::uint32_t cmd, std::uint64_t arg, int minor, std::int64_t* rval);
int _M_patch8250(vm_hooks* vm, std::uint32_t base);
int _M_disconnect_vcom(vpistr* vpi);
int _M_reconnect_vcom(vpistr* vpi);
int _M_vir8250(vpi_request* req, vm_regs* frame);
// The input entry; the caller holds the VM lock.
int _M_vpi8250(v8250* u, int event, std::uint8_t byte);
v8250* _M_getvir8250(vm_hooks* vm);
void _M_v8250exfunc(vm_hooks* vm, void* record);
std::uint8_t _M_getIntId(const v8250* u);
void _M_irqMgmnt(v8250* u, int irq);
// The baud index the divisor selects; sends command 23 when connected.
int _M_set_baud(v8250* u, std::uint8_t dll, std::uint8_t dlm);
int v8250_baud_index(std::uint32_t divisor);
void _M_com_overrint(v8250* u);

// The UART of the VM at a COM port's base, or null.
v8250* v8250_at(vm_hooks* vm, std::uint32_t base);

// Queue operations for the pass-through (each takes the queue's own lock).
bool v8250_rq_put(v8250* u, std::uint16_t word);
bool v8250_rq_get(v8250* u, std::uint16_t* word);
std::uint32_t v8250_rq_count(v8250* u);
bool v8250_tq_put(v8250* u, std::uint8_t byte);
bool v8250_tq_get(v8250* u, std::uint8_t* byte);
std::uint32_t v8250_tq_count(v8250* u);
