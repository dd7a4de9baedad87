// Bytes for the display server through the VM's F86 device (call 22).
#pragma once

#include <cstdint>

struct vm86p;
struct vpistr;

// The F86 device's second function (vpistr::aux): (device, address of a u32
// holding the byte, 4, address of a result word).
using f86_send_fn = int (*)(vpistr* dev, std::uint32_t* data, int length, std::uint32_t* result);

// _M_f86_sendsvr: -1 for byte 0; 1 once the F86 device's send entry (or
// the module whose tag call 22 recorded) has the byte; 0 when the VM has no
// F86 device, or the device has no send entry (the byte goes nowhere).
int _M_f86_sendsvr(vm86p* vm, std::uint8_t byte);

// Set by a module whose own tag call 22 records (the packet device): takes
// the byte for the VM when `dev` is its tag; true when taken.
extern bool (*klv_f86_module_send)(vm86p* vm, void* dev, std::uint8_t byte);
