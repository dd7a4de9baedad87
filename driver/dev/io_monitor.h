// The I/O port monitor: the per-VM table of port ranges and the devices that
// own them, the request a device handler receives, and the decoding of the
// guest's IN, OUT, INS and OUTS.
#pragma once

#include "driver/core/vm_hooks.h"

#include <cstdint>

struct vpistr;
struct vpi_request;

// Port handler result: 0 refused, 1 done, 2 stopped by a guest page fault.
using vpi_handler = int (*)(vpi_request* req, vm_regs* frame);

inline constexpr std::uint32_t VPI_STRING_CAPABLE = 0x10000000; // handler does string requests

// A device record, carved from the VM arena and zero-filled.
struct vpistr {
    std::uint32_t reserved;
    vpi_handler handler;
    void* aux;           // auxiliary entry of the device
    void* state;         // device state
    std::uint8_t dev1[24];
    std::uint32_t flags; // kind bits and VPI_STRING_CAPABLE
    vm_hooks* vm;
    std::uint8_t dev2[8];
};

// One entry of the port range table; free: device null, low = high = 0xFFFFFFFF.
struct io_range {
    std::uint32_t low;
    std::uint32_t high;
    vpistr* device;
};

inline constexpr std::uint32_t IO_RANGE_FREE = 0xFFFFFFFF;

// vpi_request types and flags.
inline constexpr std::uint32_t VPI_IN = 0;
inline constexpr std::uint32_t VPI_OUT = 1;
inline constexpr std::uint32_t VPI_EXIT = 2;
inline constexpr std::uint32_t VPI_USER = 0x1;    // the data address is a guest address
inline constexpr std::uint32_t VPI_DOWN = 0x400;  // descending addresses

// One access, built on the stack. For IN/OUT the data address is the host
// address of the frame's EAX; for string I/O a guest linear address.
struct vpi_request {
    std::uint32_t type;
    std::uintptr_t data;
    std::uint32_t port;
    std::uint32_t size;  // of one transfer: 1, 2 or 4
    std::uint32_t count; // transfers asked; the handler sets it to the number done
    std::uint32_t flags;
    vpistr* device;
    vm_hooks* vm;
};

// The monitor's prefix record: prefix bytes seen before the opcode and the
// repeat count (CX) for a REP prefix.
struct iomon_prefix {
    std::uint32_t count = 0;
    std::uint8_t bytes[15] = {};
    std::uint32_t rep_count = 0;
};

// Tunable: entries of each VM's range table.
extern int _M_max_io_ranges;
// Registers the virtual CMOS for _M_add_default; set by the CMOS device.
extern int (*_M_add_default_cmos)(vm_hooks* vm);
// Protected-mode string I/O restarted after a guest page fault.
extern std::uint32_t _M_cnt_pmiomon_restart;

vpistr* _vxdi_alloc_vpistr(vm_hooks* vm);
io_range* _vxdi_add_vpi(vm_hooks* vm, const io_range* range);
void _vxdi_delete_vpi(io_range* entry);
int _M_add_default(vm_hooks* vm);
io_range* _M_get_dfunc(vm_hooks* vm, std::uint32_t port);
vpistr* _M_find_cmos(vm_hooks* vm);
void _M_call_vpi_exits(vm_hooks* vm);
// The device for a port (last-hit entry, then the scan), or null.
vpistr* _M_lookup_vpi(vm_hooks* vm, std::uint32_t port);

// Decoding. mode 2: the real port (the model bus); 3: the virtual device.
int _M_iomon(vm_hooks* vm, int mode, std::uint8_t opcode, std::uint32_t linear, vm_regs* frame,
             const iomon_prefix* prefix);
int _M_pmiomon(vm_hooks* vm, vm_regs* frame);
int _M_vmnodev(vpi_request* req, vm_regs* frame);
int _M_direct_io(vpi_request* req, vm_regs* frame);
int _M_vpi_compat(vpi_handler handler, vpi_request* req, vm_regs* frame);
void _M_iomon_wrap_fail(vm_hooks* vm, const vm_regs* frame, std::uint32_t port);
std::uint32_t iomon_operand_size(std::uint8_t opcode, const iomon_prefix* prefix);
int _M_vm86_insfetch_fault(vm_hooks* vm, vm_regs* frame, const iomon_prefix* prefix, std::uint32_t addr);
int _M_vm86_ioaddr_fault(vm_hooks* vm, vm_regs* frame, const iomon_prefix* prefix, std::uint32_t addr,
                         const vpi_request* req);

// Guest memory for devices: 1 done; on a fault 2 with Windows paging, else 0.
int _M_vpi_vmgetbyte(vm_hooks* vm, std::uint32_t addr, std::uint8_t* dst);
int _M_vpi_vmgetword(vm_hooks* vm, std::uint32_t addr, std::uint16_t* dst);
int _M_vpi_vmgetdword(vm_hooks* vm, std::uint32_t addr, std::uint32_t* dst);
int _M_vpi_vmputbyte(vm_hooks* vm, std::uint32_t addr, std::uint8_t value);
int _M_vpi_vmputword(vm_hooks* vm, std::uint32_t addr, std::uint16_t value);
int _M_vpi_vmputdword(vm_hooks* vm, std::uint32_t addr, std::uint32_t value);
// Element copies for string requests: 1 all done, 0 fault, 2 partial (*done set).
int _M_vpi_copyin(const vpi_request* req, std::uintptr_t src, void* dst, std::uint32_t size, std::uint32_t count,
                  std::uint32_t* done);
int _M_vpi_copyout(const vpi_request* req, const void* src, std::uintptr_t dst, std::uint32_t size,
                   std::uint32_t count, std::uint32_t* done);

// The value of one transfer of a request at element index (OUT), and storing
// one (IN): kernel or guest data as the request's flags say. False on a fault.
bool vpi_load(const vpi_request* req, std::uint32_t index, std::uint32_t* value);
bool vpi_store(const vpi_request* req, std::uint32_t index, std::uint32_t value);

// The model of the machine's real ports that _M_direct_io drives. The driver
// host installs its own; without one, reads float high and writes vanish.
class port_bus {
public:
    virtual ~port_bus() = default;
    virtual std::uint32_t in(std::uint32_t port, std::uint32_t size) = 0;
    virtual void out(std::uint32_t port, std::uint32_t size, std::uint32_t value) = 0;
};
void set_direct_io_bus(port_bus* bus); // null restores the floating bus
port_bus* direct_io_bus();

// The guest Windows I/O bitmap of vm86 call 44: the ports it covers, from its
// start and end addresses (0 when the range is empty or reversed, at most
// 0x10000), and the check of one access against it: 0 the guest allows it,
// 1 trapped (or past what the bitmap covers), 2 no guest bitmap.
inline constexpr std::uint32_t WINIOBMAP_NONE = 0;
inline constexpr std::uint32_t WINIOBMAP_ALL = 0xFFFFFFFF;
std::uint32_t _M_winiobmap_ports(std::uint32_t start, std::uint32_t end);
int _M_chk_winiobmap(vm_hooks* vm, std::uint32_t bitmap, std::uint32_t ports, std::uint32_t port,
                     std::uint32_t size);

// The bitmaps a guest V86 task's port access is checked against.
struct vv86_iobitmaps {
    std::uint32_t win_bitmap; // guest address; WINIOBMAP_NONE, WINIOBMAP_ALL
    std::uint32_t win_ports;  // ports the guest bitmap covers (_M_winiobmap_ports)
    const std::uint8_t* klv_bitmap; // the driver's own, null: none
    std::uint32_t klv_limit;        // ports it covers
};
inline constexpr int VV86_NOT_HANDLED = 1;
inline constexpr int VV86_REAL_PORT = 2;
inline constexpr int VV86_VIRTUAL = 3;
inline constexpr int VV86_GP_WINDOWS = 4 | 16;
inline constexpr int VV86_GP_EMULATOR = 5 | 16;
inline constexpr int VV86_FETCH_WINDOWS = 6 | 16;
// Where a port instruction of a guest's own V86 task goes.
int _M_vv86chkio(vm_hooks* vm, std::uint8_t opcode, std::uint32_t linear, const vm_regs* frame,
                 const iomon_prefix* prefix, const vv86_iobitmaps* maps);
