// The virtual 8259A pair of a VM: master at 0x20-0x21 (and 0xF820-0xF821),
// slave at 0xA0-0xA1 on master line 2, fixed priority, line 0 highest.
#pragma once

#include "driver/dev/io_monitor.h"
#include "driver/core/vm_hooks.h"

#include <cstdint>

struct v8259;

// Connection callback reasons.
inline constexpr int IRQC_EOI = 1;   // end of interrupt on the line
inline constexpr int IRQC_IMR = 2;   // imr written
inline constexpr int IRQC_QUERY = 4; // is the line requesting?

// irq_conn flags.
inline constexpr std::uint32_t IRQF_EOI = 0x1;
inline constexpr std::uint32_t IRQF_IMR = 0x2;
inline constexpr std::uint32_t IRQF_QUERY = 0x4;

using irq_conn_fn = int (*)(v8259* ctl, void* arg, int reason, std::uint32_t value);
using pre_intr_fn = void (*)(int irq, vm_hooks* vm);

// The record a device passes to _vxdi_connect_irq; the pair keeps a copy.
struct irq_conn {
    irq_conn_fn func;
    void* arg;
    irq_conn* next;
    std::uint32_t flags;
};

inline constexpr std::uint32_t PIC_INITIALISING = 0x1;

struct v8259 {
    std::uint8_t icw1, icw2, icw3, icw4;
    std::uint8_t ocw3;
    std::uint8_t isr, irr, imr;
    std::uint8_t aux_imr;  // held back after delivery until the handler returns
    std::uint8_t gen_irr;  // lines whose request state a device reports
    std::uint8_t init_step;
    std::uint16_t ctl_index; // 0 master, 1 slave
    std::uint32_t pic_flags;
    irq_conn* conn_list[8];
    std::uint16_t raise_count[8];
    std::uint32_t ret_addr[8];
    std::uint8_t nest_v86; // never held back without guest paging
    std::uint8_t nest_pm;  // never held back with guest paging
    vm_hooks* vm;
    pre_intr_fn pre_intr[8];
};

struct v8259_pair {
    v8259 master;
    v8259 slave;
};

// Tunable: 0 holds back every line delivered while the guest pages.
extern int _M_do_pm_hwint_save;

int _M_get_8259_df(vm_hooks* vm);
v8259_pair* _M_getv8259(vm_hooks* vm);
int _M_vir8259(vpi_request* req, vm_regs* frame);
int _M_vmirq(vpistr* handle, int irq, int lower);
int _M_nonmp_vmirq(vpistr* handle, int irq, int lower);
int _M_getvec(v8259* master, int* irq_out);
void _M_chkirr(v8259* master);
void _M_chk8259(vpistr* handle);
void _M_set_hwints_retaddr(vm_hooks* vm, const vm_regs* frame, int irq);
void _M_reenable_ints(vm_hooks* vm, const vm_regs* frame);

vpistr* _vxdi_connect_irq(int irq, vm_hooks* vm, const irq_conn* conn);
void _vxdi_pre_intr_func(vm_hooks* vm, int irq, pre_intr_fn fn);
void _vxdi_set_nestflags(vpistr* handle, int irq, int unpaged, int paged);

// The pair behind a VM's IRQ handle, or null.
v8259_pair* vpic_pair(vm_hooks* vm);
