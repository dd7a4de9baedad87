// The emulator's host calls. The user-level emulator runs in the guest at
// ring 3; it reaches the host through one gate, INT 91h from its own code
// segment: EAX the call, EBX, ECX, EDX its arguments; on return EAX holds
// the result with the carry flag clear, or the error number (the system's
// numbering) with the carry flag set. The driver checks the request and
// hands it to the VM process, which waits in the start call; the VM process
// performs it and issues the start call again with the result. Pointers are
// addresses of the emulator's area, which the VM process maps at the same
// addresses as the guest sees it.
#pragma once

#include "klv/call_block.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t EM_HOSTCALL_VECTOR = 0x91;

enum : std::uint32_t {
    EM_HC_EXIT = 1,     // exit(EBX): ends the VM process
    EM_HC_WRITE = 4,    // write(EBX descriptor, ECX buffer, EDX length)
    EM_HC_KLVCALL = 5,  // the driver call whose 20-byte call block is at EBX, on the VM's own node
};

// The driver calls the emulator makes through EM_HC_KLVCALL (the VM process
// issues them as its own; pointers in them are addresses of the area).
inline bool em_klvcall_permitted(std::uint32_t code)
{
    switch (code) {
    case 14: case 24: case 29: case 40: case 42: case 43: case 44: case 45: case 46: case 52: case 53:
        return true;
    default:
        return false;
    }
}

// One request and its result, as the driver hands it to the VM process.
struct [[gnu::packed]] em_hostcall {
    std::uint32_t call;         // EAX
    std::uint32_t args[3];      // EBX, ECX, EDX
    std::uint32_t area_linear;  // the emulator's area: every pointer lies inside it
    std::uint32_t area_length;
    std::int32_t result;        // from the VM process: the value, or minus a (host) errno
    std::uint32_t pad;
};
static_assert(sizeof(em_hostcall) == 32);
static_assert(offsetof(em_hostcall, area_linear) == 16);
static_assert(offsetof(em_hostcall, result) == 24);

// The start call (code 2) issued with ioctl command EM_START_IOC instead of
// 0: the call block followed by the exchange record. The call answers
// EM_HOSTCALL_PENDING when the emulator made a host call: the request is in
// `hc`, and the caller puts the result there and issues the call again.
struct [[gnu::packed]] em_start_block {
    vm86_call_block b;
    em_hostcall hc;
};
static_assert(sizeof(em_start_block) == 52);
static_assert(offsetof(em_start_block, hc) == 20);

inline constexpr unsigned long EM_START_IOC = 0x4B4C0002;
inline constexpr int EM_HOSTCALL_PENDING = 1;

// 0 when the request may be performed, else the (host) errno it is refused
// with: an unknown call, a bad descriptor, a buffer outside the area.
inline int em_hostcall_check(const em_hostcall& hc)
{
    switch (hc.call) {
    case EM_HC_EXIT:
        return 0;
    case EM_HC_WRITE: {
        if (hc.args[0] > INT_MAX)
            return EBADF;
        std::uint64_t at = hc.args[1], len = hc.args[2];
        if (at < hc.area_linear || at - hc.area_linear > hc.area_length ||
            len > hc.area_length - (at - hc.area_linear))
            return EFAULT;
        return 0;
    }
    case EM_HC_KLVCALL: {
        std::uint64_t at = hc.args[0];
        if (at < hc.area_linear || at - hc.area_linear > hc.area_length ||
            sizeof(vm86_call_block) > hc.area_length - (at - hc.area_linear))
            return EFAULT;
        return 0;
    }
    default:
        return ENOSYS;
    }
}

// A host errno as the emulator knows it: the errors 1 to 34 have the same
// numbers on both systems.
inline std::uint32_t em_guest_errno(int host_errno)
{
    if (host_errno >= 1 && host_errno <= 34)
        return static_cast<std::uint32_t>(host_errno);
    switch (host_errno) {
    case ENOSYS: return 89;
    default: return EIO;
    }
}
