// The driver call interface: the dispatcher of the driver-call ioctl.
#pragma once

#include "host/kernel/ddi.h"

#include <cstdint>

// `arg` is the caller's address of a vm86_call_block; `minor` the node the
// call arrived on. Returns 0 or an errno; a value goes to *rval.
// `exchange`: the caller's record for the emulator's host calls (the start
// call issued with EM_START_IOC), or 0.
int _M_vm86(std::uint64_t arg, bool generic, std::int64_t* rval, const cred_t* cr, int minor,
            std::uint64_t exchange = 0);
bool _M_is_generic_vm86_call_permitted(std::uint32_t code);

struct vm86p;
// The device with a request handler registered at a virtual I/O port of the
// VM, or nullptr; set by the module that registers such devices.
extern void* (*klv_f86_device_at)(vm86p* vm, std::uint32_t port);

extern std::uint32_t _M_ldt_aflag;
extern int _M_use_fp_hw;
extern std::uint32_t _M_floppy_drive_swap;
std::uint8_t klv_cmos_floppy_byte();
