// The virtual 8259 pair: state, port handler, raising and lowering lines,
// deliverability, acknowledge, and holding delivered lines back until the
// guest's handler returns.
#include "driver/dev/vpic.h"

#include <cstddef>
#include <initializer_list>
#include <cstring>

// Emulates the interrupt controller pair of a VM, from guest port accesses and device line changes
// to the vector handed to the guest. Requests collect in irr; port writes and _M_vmirq finish in
// _M_chkirr, which sets or clears IRB_VINT to show whether something can be delivered. _M_getvec
// then acknowledges the winning line and returns its vector. After delivery _M_set_hwints_retaddr
// can mask the line through aux_imr, until _M_reenable_ints sees the guest back at the recorded
// address or _M_chk8259 releases all lines. The VM lock guards this state; _M_vmirq, _M_chkirr and
// _M_chk8259 do not take it themselves.
int _M_do_pm_hwint_save = 1;

namespace {

constexpr int CASCADE_LINE_NONE = -1;

// Valid for the master's handle alone: its state points at the pair's first member, which shares
// the pair's address. The slave's handle would yield a wrong pointer.
v8259_pair* pair_of(vpistr* handle) {
    return handle != nullptr ? static_cast<v8259_pair*>(handle->state) : nullptr;
}

v8259_pair* pair_of(v8259* ctl) {
    // The master is the pair's first member; the slave follows it.
    std::size_t at = ctl->ctl_index == 0 ? offsetof(v8259_pair, master) : offsetof(v8259_pair, slave);
    return reinterpret_cast<v8259_pair*>(reinterpret_cast<char*>(ctl) - at);
}

void preset(v8259& c, bool slave, bool fpu, vm_hooks* vm) {
    std::memset(&c, 0, sizeof c);
    c.icw1 = 0x11;
    c.icw2 = slave ? 0x70 : 0x08;
    c.icw3 = slave ? 0x02 : 0x04;
    c.icw4 = 0x01;
    c.imr = slave ? (fpu ? 0x9C : 0xBC) : 0xB8;
    c.nest_v86 = slave ? 0x00 : 0x04;
    c.nest_pm = 0xFF;
    c.ctl_index = slave ? 1 : 0;
    c.vm = vm;
}

// Two masks apply: imr belongs to the guest, aux_imr to the hold-back. Keeping them apart means a
// guest reading its mask does not see held lines.
std::uint8_t pending(const v8259& c) { return c.irr & ~(c.imr | c.aux_imr); }

// The master's cascade request follows the slave's unmasked requests.
void recompute_cascade(v8259_pair* p) {
    // The slave's icw3 holds a line number, while the master's holds a bit mask: slave id 2 gives
    // bit 0x04.
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (p->slave.icw3 & 7));
    if (pending(p->slave) != 0)
        p->master.irr |= bit;
    else
        p->master.irr &= static_cast<std::uint8_t>(~bit);
}

// The first line (from 0 up) in service or pending, or -1.
int first_active(const v8259& c) {
    std::uint8_t active = c.isr | pending(c);
    for (int line = 0; line < 8; ++line)
        if (active & (1u << line))
            return line;
    return -1;
}

void call_connections(v8259* c, int line, std::uint32_t flag, int reason, std::uint32_t value) {
    for (irq_conn* k = c->conn_list[line]; k != nullptr; k = k->next)
        if ((k->flags & flag) && k->func != nullptr)
            k->func(c, k->arg, reason, value);
}

// The cascade bit must be refreshed before _M_chkirr, which learns of slave requests through the
// master's irr.
void after_change(v8259* c) {
    v8259_pair* p = pair_of(c);
    if (c->ctl_index == 1)
        recompute_cascade(p);
    _M_chkirr(&p->master);
}

void write_command(v8259* c, std::uint8_t b) {
    if (b & 0x10) { // ICW1
        c->init_step = 2;
        c->icw1 = b;
        c->pic_flags |= PIC_INITIALISING;
        // Clears bits 5 and 6 and keeps the choice between irr and isr for reads.
        c->ocw3 &= 0x9F;
        c->isr = 0;
        c->imr = 0;
        c->aux_imr = 0;
        // Without bit 0 no ICW4 will follow, so the old one must not stay in force.
        if (!(b & 0x01))
            c->icw4 = 0;
        return;
    }
    if (b & 0x08) { // OCW3
        // Bit 1 says whether the low two bits carry a new read selection. After 0x0B, a write of
        // 0x68 stores 0x6B, so isr stays selected.
        c->ocw3 = (b & 0x02) ? b : static_cast<std::uint8_t>((c->ocw3 & 0x03) | (b & 0xFC));
        return;
    }
    int line;
    switch (b >> 5) { // OCW2
    case 1: { // non-specific EOI
        if (c->isr == 0)
            return;
        // The lowest numbered line in service has the highest priority, so it is the one being
        // ended.
        line = 0;
        while (!(c->isr & (1u << line)))
            ++line;
        break;
    }
    case 3: // specific EOI
        line = b & 7;
        break;
    default: // rotation and priority forms: priority stays fixed
        return;
    }
    // The service bit goes first, then the callbacks run, then deliverability is worked out. A
    // callback may therefore change irr or aux_imr, as the clock's does, and after_change picks up
    // the result.
    c->isr &= static_cast<std::uint8_t>(~(1u << line));
    call_connections(c, line, IRQF_EOI, IRQC_EOI, c->imr & (1u << line));
    after_change(c);
}

void write_data(v8259* c, std::uint8_t b) {
    c->imr = b;
    // Each line's connections are told, even if that line's mask bit did not change; value is
    // nonzero when the line is masked.
    for (int line = 0; line < 8; ++line)
        call_connections(c, line, IRQF_IMR, IRQC_IMR, c->imr & (1u << line));
    after_change(c);
}

// An initialisation word on the data port; false when the sequence does not
// expect one and the byte is an ordinary mask write.
bool write_init_word(v8259* c, std::uint8_t b) {
    // Clears the flag and leaves init_step as it is, since port_write consults the step just while
    // the flag is set.
    auto end = [c] { c->pic_flags &= ~PIC_INITIALISING; };
    switch (c->init_step) {
    case 2:
        c->icw2 = b;
        // ICW1 bit 1 means there is no ICW3, bit 0 that an ICW4 comes. So 0x11 takes steps 2, 3,
        // 4; 0x13 takes 2, 4; 0x10 ends after step 3.
        if (c->icw1 & 0x02) {
            if (c->icw1 & 0x01)
                c->init_step = 4;
            else
                end();
        } else {
            c->init_step = 3;
        }
        return true;
    case 3:
        c->icw3 = b;
        if (c->icw1 & 0x01)
            c->init_step = 4;
        else
            end();
        return true;
    case 4:
        c->icw4 = b;
        end();
        return true;
    default:
        return false;
    }
}

void port_write(v8259* c, bool data_port, std::uint8_t b) {
    if (c->pic_flags & PIC_INITIALISING) {
        if (!data_port) {
            c->pic_flags &= ~PIC_INITIALISING; // abandoned; the byte is not a command
            return;
        }
        if (write_init_word(c, b))
            return;
    }
    if (data_port)
        write_data(c, b);
    else
        write_command(c, b);
}

// For lines in gen_irr the stored bit is ignored and the devices are asked; one nonzero answer
// sets the bit. This shapes what the guest reads, while delivery goes by the stored irr.
std::uint8_t read_irr(v8259* c) {
    if (c->gen_irr == 0)
        return c->irr;
    std::uint8_t v = c->irr & ~c->gen_irr;
    for (int line = 0; line < 8; ++line) {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
        if (!(c->gen_irr & bit))
            continue;
        for (irq_conn* k = c->conn_list[line]; k != nullptr; k = k->next)
            if ((k->flags & IRQF_QUERY) && k->func != nullptr && k->func(c, k->arg, IRQC_QUERY, bit) != 0) {
                v |= bit;
                break;
            }
    }
    return v;
}

std::uint8_t port_read(v8259* c, bool data_port) {
    if (data_port)
        return c->imr;
    return (c->ocw3 & 0x01) ? c->isr : read_irr(c);
}

// The line's controller and bit for IRQ 0-15.
v8259* line_ctl(v8259_pair* p, int irq) { return irq < 8 ? &p->master : &p->slave; }

// Where the guest was interrupted, as the hold-back compares it.
std::uint32_t return_address(const vm_regs* f) {
    if (f->eflags & VMR_VM)
        return (f->cs & 0xFFFF) * 16 + (f->eip & 0xFFFF);
    if (f->eip > 0xFFFF)
        return f->eip;
    return ((f->cs & 0xFFFF) << 16) | (f->eip & 0xFFFF);
}

void mark_deliverable(vm_hooks* vm) {
    vm->irbits_or(IRB_VINT);
    // A sleeping VM is woken just when its interrupt flag is on, as it could not take the
    // interrupt otherwise. The state is set before wakeup so that the woken side finds it running.
    if (vm->v_state() == VMS_SLEEPING && (vm->v_flags() & VMV_IF)) {
        vm->set_v_state(VMS_RUNNING);
        vm->wakeup();
    }
    if (vm->v_state() <= VMS_RUNNING && vm->has_thread())
        vm->post_event();
}

bool deliverable(const v8259_pair* p) {
    const v8259& m = p->master;
    if (pending(m) == 0)
        return false;
    int line = first_active(m);
    // The first active line must itself be pending; if it is merely in service, it blocks the
    // lines after it.
    if (line < 0 || !(pending(m) & (1u << line)))
        return false;
    // An ordinary line raised again while in service waits for its EOI.
    if (!(m.icw3 & (1u << line)))
        return !(m.isr & (1u << line));
    // A cascade line in service blocks further slave requests unless ICW4 bit 4, special fully
    // nested mode, is set.
    if ((m.isr & (1u << line)) && !(m.icw4 & 0x10))
        return false;
    const v8259& s = p->slave;
    if (pending(s) == 0)
        return false;
    int sl = first_active(s);
    return sl >= 0 && (pending(s) & (1u << sl));
}

} // namespace

v8259_pair* vpic_pair(vm_hooks* vm) { return pair_of(static_cast<vpistr*>(vm->dev().v8259_vptr)); }

v8259_pair* _M_getv8259(vm_hooks* vm) {
    auto* p = static_cast<v8259_pair*>(vm->getmem(sizeof(v8259_pair), nullptr));
    if (p == nullptr)
        return nullptr;
    vm_lock_guard g(vm);
    preset(p->master, false, false, vm);
    preset(p->slave, true, vm->uses_fpu(), vm);
    return p;
}

int _M_get_8259_df(vm_hooks* vm) {
    v8259_pair* p = _M_getv8259(vm);
    if (p == nullptr)
        return 0;
    vpistr* mv = _vxdi_alloc_vpistr(vm);
    vpistr* sv = _vxdi_alloc_vpistr(vm);
    if (mv == nullptr || sv == nullptr)
        return 0;
    mv->handler = _M_vir8259;
    mv->state = &p->master;
    mv->vm = vm;
    sv->handler = _M_vir8259;
    sv->state = &p->slave;
    sv->vm = vm;
    // The master's handle is published for the whole VM because pair_of needs the address of the
    // pair.
    vm->dev().v8259_vptr = mv;
    // The handler looks at the port's low bit alone, so 0xF820 and 0xF821 act as command and data
    // port just like 0x20 and 0x21.
    const io_range ranges[] = {{0x20, 0x21, mv}, {0xF820, 0xF821, mv}, {0xA0, 0xA1, sv}};
    for (const io_range& r : ranges)
        if (_vxdi_add_vpi(vm, &r) == nullptr)
            return 0;
    return 1;
}

int _M_vir8259(vpi_request* req, vm_regs*) {
    auto* c = req->device != nullptr ? static_cast<v8259*>(req->device->state) : nullptr;
    if (c == nullptr)
        return 0;
    if (req->type == VPI_EXIT)
        return 1; // nothing to undo: the pair lives in the arena
    const bool data_port = (req->port & 1) != 0;
    vm_lock_guard g(c->vm);
    if (req->type == VPI_OUT) {
        std::uint32_t v = 0;
        if (vpi_load(req, 0, &v))
            port_write(c, data_port, static_cast<std::uint8_t>(v));
    } else {
        vpi_store(req, 0, port_read(c, data_port));
    }
    return 1;
}

// Call with the VM lock held, or use _M_nonmp_vmirq. Raises are counted so that several sources
// can share a line: after two raises of IRQ 5 the first lower leaves it requesting and the second
// clears it. IRQs 0, 1, 8 and 9 stay at a count of 1, so a single lower clears them.
int _M_vmirq(vpistr* handle, int irq, int lower) {
    v8259_pair* p = pair_of(handle);
    if (p == nullptr || irq < 0 || irq > 15)
        return 0;
    v8259* c = line_ctl(p, irq);
    int line = irq & 7;
    std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    std::uint16_t& n = c->raise_count[line];
    if (!lower) {
        // The count stops at 0xFFFF, since wrapping to 0 would make later lowers do nothing.
        if (irq == 0 || irq == 1 || irq == 8 || irq == 9)
            n = 1;
        else if (n != 0xFFFF)
            ++n;
        c->irr |= bit;
    } else if (n != 0) {
        if (--n == 0)
            c->irr &= static_cast<std::uint8_t>(~bit);
    }
    after_change(c);
    return 1;
}

int _M_nonmp_vmirq(vpistr* handle, int irq, int lower) {
    v8259_pair* p = pair_of(handle);
    if (p == nullptr)
        return 0;
    vm_lock_guard g(p->master.vm);
    return _M_vmirq(handle, irq, lower);
}

void _M_chkirr(v8259* master) {
    v8259_pair* p = pair_of(master);
    if (deliverable(p))
        mark_deliverable(master->vm);
    else
        master->vm->irbits_and(~IRB_VINT);
}

// Acknowledges the best request and returns its vector, or -1 with irq_out set to -1 when none can
// be taken.
int _M_getvec(v8259* master, int* irq_out) {
    vm_hooks* vm = master->vm;
    vm_lock_guard g(vm);
    v8259_pair* p = pair_of(master);
    v8259& m = p->master;
    v8259& s = p->slave;
    int vector = -1, irq = -1;
    int line = first_active(m);
    if (line >= 0) {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
        bool cascade = (m.icw3 & bit) != 0;
        // A first active line that is not in service must be pending, so no further check is
        // needed.
        if (!cascade && !(m.isr & bit)) {
            m.isr |= bit;
            // ICW1 bit 3 selects level triggering, where the request stays until the device lowers
            // it; an edge request is used up here.
            if (!(m.icw1 & 0x08))
                m.irr &= static_cast<std::uint8_t>(~bit);
            if (m.pre_intr[line] != nullptr)
                m.pre_intr[line](line, vm);
            vector = line + (m.icw2 & 0xF8);
            irq = line;
        } else if (cascade && !((m.isr & bit) && !(m.icw4 & 0x10))) {
            int sl = first_active(s);
            if (sl >= 0 && s.isr == 0) {
                std::uint8_t sbit = static_cast<std::uint8_t>(1u << sl);
                s.isr |= sbit;
                if (!(s.icw1 & 0x08))
                    s.irr &= static_cast<std::uint8_t>(~sbit);
                // Both controllers now have a line in service, so the guest must send an EOI to
                // each. The cascade request is dropped in edge mode; a later change on the slave,
                // such as its EOI, raises it again if requests remain.
                m.isr |= bit;
                if (!(m.icw1 & 0x08))
                    m.irr &= static_cast<std::uint8_t>(~bit);
                if (s.pre_intr[sl] != nullptr)
                    s.pre_intr[sl](sl + 8, vm);
                vector = sl + (s.icw2 & 0xF8);
                irq = sl + 8;
            }
        }
    }
    _M_chkirr(&m);
    if (irq_out != nullptr)
        *irq_out = irq;
    return vector;
}

// Releases all held lines at once, without comparing addresses. The clock callout calls this with
// the VM lock held, so a line is not lost when the guest never returns to the recorded address.
void _M_chk8259(vpistr* handle) {
    v8259_pair* p = pair_of(handle);
    if (p == nullptr)
        return;
    vm_hooks* vm = p->master.vm;
    for (v8259* c : {&p->master, &p->slave}) {
        if (c->aux_imr == 0)
            continue;
        c->aux_imr = 0;
        // Addresses and mask bits go together; a leftover address would make _M_reenable_ints wait
        // for a line that is no longer held.
        std::memset(c->ret_addr, 0, sizeof c->ret_addr);
        if (c->ctl_index == 1)
            recompute_cascade(p);
    }
    vm->dev().num_addr = 0;
    vm->irbits_and(~IRB_HELDBACK);
    _M_chkirr(&p->master);
}

void _M_set_hwints_retaddr(vm_hooks* vm, const vm_regs* frame, int irq) {
    if (irq < 0 || irq > 15)
        return;
    v8259_pair* p = vpic_pair(vm);
    if (p == nullptr)
        return;
    vm_lock_guard g(vm);
    v8259* c = line_ctl(p, irq);
    int line = irq & 7;
    // A set bit exempts the line from being held back. With guest paging and the tunable at 0 the
    // mask is 0xFF, so no line is held.
    std::uint8_t mask;
    if (vm->guest_paging())
        mask = _M_do_pm_hwint_save == 0 ? 0xFF : c->nest_pm;
    else
        mask = c->nest_v86;
    if (mask & (1u << line))
        return;
    c->ret_addr[line] = return_address(frame);
    c->aux_imr |= static_cast<std::uint8_t>(1u << line);
    ++vm->dev().num_addr;
    vm->irbits_or(IRB_HELDBACK);
}

void _M_reenable_ints(vm_hooks* vm, const vm_regs* frame) {
    if (!(vm->irbits() & IRB_HELDBACK))
        return;
    v8259_pair* p = vpic_pair(vm);
    if (p == nullptr)
        return;
    vm_lock_guard g(vm);
    v8259* c = nullptr;
    int line = CASCADE_LINE_NONE;
    // A nonzero address marks a held line. The first one found, master lines before slave lines,
    // is the one compared, so at most one line is released per call.
    for (v8259* k : {&p->master, &p->slave}) {
        for (int l = 0; l < 8 && c == nullptr; ++l)
            if (k->ret_addr[l] != 0) {
                c = k;
                line = l;
            }
        if (c != nullptr)
            break;
    }
    if (c == nullptr || c->ret_addr[line] != return_address(frame))
        return;
    c->ret_addr[line] = 0;
    c->aux_imr &= static_cast<std::uint8_t>(~(1u << line));
    vm_devfields& d = vm->dev();
    if (d.num_addr > 0 && --d.num_addr == 0)
        vm->irbits_and(~IRB_HELDBACK);
    if (c->ctl_index == 1)
        recompute_cascade(p);
    _M_chkirr(&p->master);
}

// A null conn just fetches the handle. The master's handle comes back for slave IRQs too, as
// _M_vmirq expects.
vpistr* _vxdi_connect_irq(int irq, vm_hooks* vm, const irq_conn* conn) {
    if (irq < 0 || irq > 15)
        return nullptr;
    auto* handle = static_cast<vpistr*>(vm->dev().v8259_vptr);
    v8259_pair* p = pair_of(handle);
    if (p == nullptr)
        return nullptr;
    if (conn == nullptr)
        return handle;
    // The record is copied into VM memory, so the caller's may be a local variable.
    auto* copy = static_cast<irq_conn*>(vm->getmem(sizeof(irq_conn), nullptr));
    if (copy == nullptr)
        return nullptr;
    *copy = *conn;
    vm_lock_guard g(vm);
    v8259* c = line_ctl(p, irq);
    int line = irq & 7;
    copy->next = c->conn_list[line];
    c->conn_list[line] = copy;
    if (conn->flags & IRQF_QUERY)
        c->gen_irr |= static_cast<std::uint8_t>(1u << line);
    return handle;
}

void _vxdi_pre_intr_func(vm_hooks* vm, int irq, pre_intr_fn fn) {
    v8259_pair* p = vpic_pair(vm);
    if (p == nullptr || irq < 0 || irq > 15)
        return;
    line_ctl(p, irq)->pre_intr[irq & 7] = fn;
}

// A nonzero argument lets the line arrive again before its handler returns, zero has it held back.
// The paged setting counts only while _M_do_pm_hwint_save is nonzero.
void _vxdi_set_nestflags(vpistr* handle, int irq, int unpaged, int paged) {
    v8259_pair* p = pair_of(handle);
    if (p == nullptr || irq < 0 || irq > 15)
        return;
    vm_lock_guard g(p->master.vm);
    v8259* c = line_ctl(p, irq);
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (irq & 7));
    c->nest_v86 = unpaged ? (c->nest_v86 | bit) : (c->nest_v86 & ~bit);
    c->nest_pm = paged ? (c->nest_pm | bit) : (c->nest_pm & ~bit);
}
