// Device binding: the DINIT block, the DEVINFO record, the table of which
// device node serves which device ioctl, and the steps every DINIT shares.
#pragma once

#include "driver/core/vm_hooks.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- records that cross the ioctl boundary ----

inline constexpr std::uint32_t PPI_MAGIC = 0xFEFEEFEF;

struct __attribute__((packed)) ppistruct {
    std::uint32_t ppi_magic; // PPI_MAGIC: a real device follows; 0: none
    std::uint32_t ppi_func;  // the real device's function (a handle the host validates)
    std::uint32_t ppi_data;  // its data (the host channel)
};
static_assert(sizeof(ppistruct) == 12);

struct __attribute__((packed)) dinit_block {
    std::uint32_t task_id;
    std::uint32_t flags;
    std::uint32_t config_addr; // user address of the device's configuration block, 0 none
    std::uint32_t reserved;
    ppistruct ppi;
};
static_assert(sizeof(dinit_block) == 28);
static_assert(offsetof(dinit_block, task_id) == 0);
static_assert(offsetof(dinit_block, flags) == 4);
static_assert(offsetof(dinit_block, config_addr) == 8);
static_assert(offsetof(dinit_block, reserved) == 12);
static_assert(offsetof(dinit_block, ppi) == 16);

struct __attribute__((packed)) devinfo_record {
    char type[10];       // "COMx", "MOUSE", "EMS"
    char info[132];      // empty
    char resources[132]; // e.g. "port=0x3f8-0x3ff;irq=0x04"
};
static_assert(sizeof(devinfo_record) == 274);
static_assert(offsetof(devinfo_record, info) == 10);
static_assert(offsetof(devinfo_record, resources) == 142);

// DINIT flags.
inline constexpr std::uint32_t DINIT_SERIAL_CONNECT = 0x1;
inline constexpr std::uint32_t DINIT_DSP_MDA = 0x1000000;
inline constexpr std::uint32_t DINIT_DSP_HERC = 0x2000000;
inline constexpr std::uint32_t DINIT_DSP_CGA = 0x4000000;
inline constexpr std::uint32_t DINIT_DSP_VGA = 0x10000000;
inline constexpr std::uint32_t DINIT_DSP_TRACK = 0x10000;
inline constexpr std::uint32_t DINIT_DSP_TRACK_NOWAIT = 0x20000;
inline constexpr std::uint32_t DINIT_KBD_HOTKEY = 0x20000;

// Device kinds in the vpistr flags word.
inline constexpr std::uint32_t VPI_KIND_KEYBOARD = 0x10;
inline constexpr std::uint32_t VPI_KIND_MDA = 0x20;
inline constexpr std::uint32_t VPI_KIND_CGA = 0x40;
inline constexpr std::uint32_t VPI_KIND_SERIAL = 0x100;
inline constexpr std::uint32_t VPI_KIND_HERCULES = 0x400;
inline constexpr std::uint32_t VPI_KIND_VGA = 0x800;
inline constexpr std::uint32_t VPI_KIND_BUSMOUSE = 0x10000;
inline constexpr std::uint32_t VPI_ATTACHED = 0x1000;

// ---- device ioctl codes ----

inline constexpr std::uint32_t DIOC_FIRST = 0xAF01;
inline constexpr std::uint32_t DIOC_LAST = 0xAF27;
inline constexpr std::uint32_t DINIT = 0xAF01;
inline constexpr std::uint32_t QIOC_DISCONNECT = 0xAF02;
inline constexpr std::uint32_t QIOC_RECONNECT = 0xAF03;
inline constexpr std::uint32_t QIOC_SETCMOS = 0xAF08;
inline constexpr std::uint32_t QIOC_GETCMOS = 0xAF09;
inline constexpr std::uint32_t QIOC_GETPPIFUNC = 0xAF0A;
inline constexpr std::uint32_t GETKBPPIFUNC = 0xAF0B;
inline constexpr std::uint32_t SCRN_SW_DONE = 0xAF11;
inline constexpr std::uint32_t QIOC_GETLED = 0xAF14;
inline constexpr std::uint32_t QIOC_ACQUIRE = 0xAF15;
inline constexpr std::uint32_t QIOC_RELEASE = 0xAF16;
inline constexpr std::uint32_t DIOC_ATTACH = 0xAF20;
inline constexpr std::uint32_t DEVINFO = 0xAF24;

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
// COMn (1-4) at port..port+7 with its IRQ.
void devinfo_serial(devinfo_record* rec, int n, std::uint32_t port, std::uint32_t irq);
// An EMS board at port..port+1 with its memory in megabytes.
void devinfo_ems(devinfo_record* rec, std::uint32_t port, std::uint32_t megabytes);
