// The virtual CMOS of a VM: 64 registers with the real-time clock at ports
// 0x70-0x71, made from the driver's template with the VM's 8259 pair.
#pragma once

#include "driver/dev/devbind.h"
#include "driver/dev/io_monitor.h"
#include "klv/display.h"

#include <cstdint>

struct vcmos {
    std::uint8_t index;             // 6 bits
    std::uint8_t regs[CMOS_BYTES];
    std::uint32_t time_base;        // host ticks at which the clock fields were last brought up to date
};

// Host ticks a second (the driver's _M_HZ, set at initialisation).
extern std::uint32_t _M_cmos_hz;

// The template as shipped (registers 0x00-0x3F).
extern const std::uint8_t _M_cmosdata_shipped[CMOS_BYTES];
// The driver's template, with the host's floppy types after _M_init_fd_vcmos.
extern std::uint8_t _M_cmosdata[CMOS_BYTES];

// The 16-bit sum of registers 0x10-0x2D into 0x2E (high) and 0x2F (low).
void _M_cmos_checksum(std::uint8_t* regs);
// Driver initialisation: the host's floppy byte (register 0x10 of the host
// CMOS, read through the machine's port bus) into the template, with its
// rules; the template's checksum recomputed. Registers the CMOS with the
// default devices of every VM.
void _M_init_fd_vcmos();
// The rules alone: the template's register 0x10 and equipment byte from a
// host floppy byte.
void _M_init_fd_vcmos_from(std::uint8_t host_floppy);
std::uint8_t _M_get_cmosflop_info();
// A register of the host's CMOS, through the machine's model port bus.
std::uint8_t klv_host_cmos_read(int reg);

// The VM's CMOS record and its device on 0x70-0x71: 1, or 0 on any failure.
int _M_get_cmos_df(vm_hooks* vm);
vcmos* _M_getvcmos(vm_hooks* vm);
int _M_vircmos(vpi_request* req, vm_regs* frame);
// The CMOS of a VM (the device at port 0x70), or null.
vcmos* vcmos_of(vm_hooks* vm);
// count bytes from `first` into the CMOS (direction 1) or out of it, then
// the checksum; 1, or 0 for a range outside 0-63 or a VM without CMOS.
int _M_rdwr_vcmos(vm_hooks* vm, int direction, int first, std::uint8_t* buf, int count);
// Brings the clock fields up to date with host time `now`.
void _M_upd_cmos_datetime(vcmos* c, std::uint32_t now);

// The display's equipment bits (register 0x14 bits 4-5) := switch_bits; 1, or 0
// without a CMOS.
int vcmos_set_display(vm_hooks* vm, std::uint8_t switch_bits);

// The CMOS node's ioctls (QIOC_GETCMOS, QIOC_SETCMOS): 0 with *rval 1, or the errno.
int _M_vcmosioctl(const dev_caller& caller, user_memory& mem, session_table& sessions, std::uint32_t cmd,
                  std::uint64_t arg, std::int64_t* rval);
