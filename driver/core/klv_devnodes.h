// The device ioctls of the driver's minors that reach the virtual devices
// (node names: host/devnode/klv_node_names.h).
#pragma once

#include <cstdint>

// The clock minor's device ioctl for the caller of the current request.
int klv_clock_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
// The CMOS minor's device ioctls (QIOC_GETCMOS, QIOC_SETCMOS).
int klv_cmos_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);

// The serial minors 0-3 (COM1-COM4) for the caller of the current request.
int klv_serial_open(int index);
int klv_serial_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
// The EMS boards of minors 64-127 (index = minor - 64).
int klv_ems_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
class vm_hooks;
// The serial ports' drain pause: one tick of the driver's clock (the virtual
// clock's when klvd runs with one).
void klv_com_delay(vm_hooks* vm);

// The keyboard devices /dev/vkbd/vkbdN (index N), for the caller of the
// current request.
int klv_vkbd_open(int index);
int klv_vkbd_close(int index);
int klv_vkbd_ioctl(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
int klv_vkbd_write(int index, std::uint64_t addr, std::uint64_t len, std::int64_t* done);
// Registers the keyboard nodes in klvd's device switch.
void klv_register_kbd_nodes();

class vm_hooks;
// The VM of a task id for a caller of that uid (its owner or root), held:
// vm->release() when done. Null: no such VM for this caller.
vm_hooks* klv_session_for(std::uint32_t task_id, std::uint32_t uid);
// The STREAMS keyboard feed's node (klv_stream_node_names).
void klv_register_feed_node();
