// Device binding: the DINIT block, the DEVINFO record, the table of which
// device node serves which device ioctl, and the steps every DINIT shares.
#pragma once

#include "driver/core/vm_hooks.h"
#include "klv/devices.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The nodes that answer device ioctls.
enum class dev_node {
    serial,       // minors 0-3
    cmos,         // minor 4
    clock,        // minor 6
    ems,          // minors 64-127
    keyboard,     // /dev/vkbd/vkbdN
    display,      // /dev/vdsp/vdspN
    mouse,        // the mouse wrapper's clone minors
    stream_kbd,   // the STREAMS keyboard feed
    console_hook, // the host console driver's ioctls through the driver's hook
    serial_hook,  // the host serial driver's ioctls through the driver's hook
};

// 0 when the node serves the code, EINVAL otherwise. Serial ports compare the
// low byte alone; every other node the whole code.
int devioctl_check(dev_node node, std::uint32_t cmd);

// ---- the caller and its memory ----

struct dev_caller {
    std::int32_t pid;
    std::uint32_t uid;
    bool vm_process; // the caller is the LWP of some VM
};

// The caller's memory as the driver's copyin and copyout reach it.
class user_memory {
public:
    virtual ~user_memory() = default;
    virtual bool copyin(std::uint64_t addr, void* dst, std::size_t len) = 0;
    virtual bool copyout(std::uint64_t addr, const void* src, std::size_t len) = 0;
};

// The session table as the device ioctls use it.
class session_table {
public:
    virtual ~session_table() = default;
    // The VM with the task id and its owner, with a reference taken; false: none.
    virtual bool find(std::uint32_t task_id, vm_hooks** vm, std::uint32_t* owner_uid) = 0;
    virtual void release(vm_hooks* vm) = 0;
};

// The host's pass-through functions that a ppistruct may name: a handle the
// driver validates, never a function address taken from the caller.
class ppi_registry {
public:
    virtual ~ppi_registry() = default;
    // Asks the real device to attach the vpistr: non-zero on success. False
    // when the handle names no registered function.
    virtual bool call(std::uint32_t ppi_func, std::uint32_t ppi_data, int op, void* vpi, int* answer) = 0;
};

// The driver's one table of the host's real-device functions, called as
// (data, code, the vpistr, an argument) -> the device's answer. A ppistruct
// names one by its handle (never 0).
struct vpistr;
using ppi_fn = int (*)(std::uint32_t data, int code, vpistr* vpi, const void* arg);
std::uint32_t ppi_register(ppi_fn fn);
void ppi_unregister(std::uint32_t handle);
ppi_fn ppi_lookup(std::uint32_t handle); // null for an unknown handle
// The registry as the DINIT steps use it.
class ppi_table final : public ppi_registry {
public:
    bool call(std::uint32_t ppi_func, std::uint32_t ppi_data, int op, void* vpi, int* answer) override;
};

// ---- the steps every DINIT shares ----

// Copies the 28-byte block in: 0 or EFAULT.
int dinit_copyin(user_memory& mem, std::uint64_t addr, dinit_block* out);
// Finds the VM named by the block for the caller: 0, or not_found (ESRCH for
// most devices, EBADF for EMS boards) when no VM has the task id or the VM
// belongs to another user and the caller is not root. The reference is the
// caller's to release.
int dinit_find_vm(session_table& sessions, const dev_caller& caller, std::uint32_t task_id, int not_found,
                  vm_hooks** vm);
// Gives a found VM's reference back at the end of a scope.
class session_ref {
public:
    session_ref(session_table& sessions, vm_hooks* vm) : sessions_(sessions), vm_(vm) {}
    ~session_ref() { sessions_.release(vm_); }
    session_ref(const session_ref&) = delete;
    session_ref& operator=(const session_ref&) = delete;

private:
    session_table& sessions_;
    vm_hooks* vm_;
};
// Checks the block's real-device part: 0 with *present set or cleared, or
// EINVAL for an unknown magic or a missing function.
int dinit_ppi(const dinit_block& block, bool* present);
// Attaches the real device now (ppi_func(ppi_data, 0, vpistr)): 0, or ENOENT
// when it refuses or the handle is unknown.
int dinit_ppi_attach(ppi_registry& registry, const ppistruct& ppi, void* vpi);

// The clock node's ioctl (DINIT only): 0 with *rval 1, or the errno.
int _M_vclkioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                 std::uint64_t arg, std::int64_t* rval);

// ---- DEVINFO ----

void devinfo_fill(devinfo_record* rec, std::string_view type, std::string_view resources);
// "port=0x3f8-0x3ff;irq=0x04" and its NUL (26 bytes) into buffer: three hex
// digits of base & 0xFFF, of that plus span, two of the IRQ.
void _M_devinfo_port_irq(char* buffer, std::uint32_t base, std::uint32_t span, std::uint32_t irq);
// COMn (1-4) at port..port+7 with its IRQ.
void devinfo_serial(devinfo_record* rec, int n, std::uint32_t port, std::uint32_t irq);
// "port=0x208-0x209;msize=1M" and its NUL (26 bytes) into buffer; size
// index 0-7 is 1-8 MB.
void _M_ems_devinfo_string(char* buffer, std::uint32_t base, std::uint32_t span, int size_index);
// An EMS board at port..port+1 with its memory in megabytes.
void devinfo_ems(devinfo_record* rec, std::uint32_t port, std::uint32_t megabytes);
