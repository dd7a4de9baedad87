// The device-module interface: what a kernel module built apart from the
// driver uses to add virtual devices to a session's VM. A module finds the VM
// by its task id and takes a reference, carves its records from the VM
// arena, claims port ranges, connects to the virtual 8259 pair and locks the
// VM around state it shares with the trap handlers.
//
//   vm86p* vm = _vxdi_tid_to_vm86p(task_id);
//   vpistr* dev = _vxdi_alloc_vpistr(vm);
//   dev->handler = my_ports; dev->state = my_state; dev->vm = _vxdi_vm_hooks(vm);
//   io_range range{0x300, 0x31F, dev};
//   io_range* claimed = _vxdi_add_vpi(vm, &range);
//   vpistr* irq = _vxdi_connect_irq(5, vm, nullptr);
//   ... _vxdi_lock(vm, &pl); _M_vmirq(irq, 5, 0); _vxdi_unlock(vm, pl); ...
//   _vxdi_delete_vpi(claimed); _vxdi_release_vm86p(vm);
//
// The port handler also receives an exit request (type VPI_EXIT) when the VM
// goes away.
#pragma once

#include "driver/dev/io_monitor.h"
#include "driver/core/vm_hooks.h"
#include "driver/dev/vpic.h"

struct vm86p; // the driver's VM record

// ---- the VM record: session table, references, arena, lock ----

// Session lookup; takes a reference. Null when no VM has the task id.
vm86p* _vxdi_tid_to_vm86p(int task_id);
// Drops a reference; the last one frees the record.
void _vxdi_release_vm86p(vm86p* vm);
// Zeroed memory from the VM arena (at most 4072 bytes, 8 less with an exit
// function, which runs with (record, address) when the VM exits).
void* _vxdi_getmem(vm86p* vm, int size, void (*exit_fn)(vm86p* vm, void* mem));
// The VM lock at the high priority level; level receives the previous one.
void _vxdi_lock(vm86p* vm, int* level);
void _vxdi_unlock(vm86p* vm, int level);
void _vxdi_lock_unispl(vm86p* vm, int* level);
void _vxdi_unlock_unispl(vm86p* vm, int level);
int _vxdi_lock_is_mine(); // always 1
// The devices' view of a VM record.
vm_hooks* _vxdi_vm_hooks(vm86p* vm);

// ---- devices and port ranges (the I/O monitor) ----

// A 56-byte-class device record from the arena, zero-filled, or null.
vpistr* _vxdi_alloc_vpistr(vm_hooks* vm);
// Claims low..high for the device: the table entry, or null when the table
// (_M_max_io_ranges entries) is full. Earlier entries win overlaps.
io_range* _vxdi_add_vpi(vm_hooks* vm, const io_range* range);
// Frees a claimed range; null is ignored.
void _vxdi_delete_vpi(io_range* entry);

// ---- interrupts (the virtual 8259 pair) ----

// The handle for raising IRQ 0-15 with _M_vmirq, or null (bad IRQ, no pair,
// arena exhausted). With a connection record, a copy is chained on the line.
vpistr* _vxdi_connect_irq(int irq, vm_hooks* vm, const irq_conn* conn);
// The function called as (irq, VM) when that IRQ is acknowledged.
void _vxdi_pre_intr_func(vm_hooks* vm, int irq, pre_intr_fn fn);
// Sets (non-zero) or clears the IRQ's never-held-back bits without and with
// guest paging.
void _vxdi_set_nestflags(vpistr* handle, int irq, int unpaged, int paged);

// The same calls by VM record.
inline vpistr* _vxdi_alloc_vpistr(vm86p* vm) { return _vxdi_alloc_vpistr(_vxdi_vm_hooks(vm)); }
inline io_range* _vxdi_add_vpi(vm86p* vm, const io_range* range) { return _vxdi_add_vpi(_vxdi_vm_hooks(vm), range); }
inline vpistr* _vxdi_connect_irq(int irq, vm86p* vm, const irq_conn* conn) {
    return _vxdi_connect_irq(irq, _vxdi_vm_hooks(vm), conn);
}
inline void _vxdi_pre_intr_func(vm86p* vm, int irq, pre_intr_fn fn) {
    _vxdi_pre_intr_func(_vxdi_vm_hooks(vm), irq, fn);
}
