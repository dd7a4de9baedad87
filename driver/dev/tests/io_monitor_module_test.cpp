// A device module written against the device-module interface alone, as an
// outside module would be: it binds to a VM by task id, claims a port range,
// connects an IRQ, and sees the guest's port I/O and the VM's exit.
#include "driver/dev/vxdi.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

// The driver core's side of the interface, for this test: a session table of
// fake VMs. (The driver core provides these for its real VM records.)
namespace {
std::map<int, fake_vm*> sessions;
std::map<fake_vm*, int> references;
} // namespace

vm86p* _vxdi_tid_to_vm86p(int task_id) {
    auto it = sessions.find(task_id);
    if (it == sessions.end())
        return nullptr;
    ++references[it->second];
    return reinterpret_cast<vm86p*>(it->second);
}
void _vxdi_release_vm86p(vm86p* vm) { --references[reinterpret_cast<fake_vm*>(vm)]; }
vm_hooks* _vxdi_vm_hooks(vm86p* vm) { return reinterpret_cast<fake_vm*>(vm); }

namespace {

// ---- the module ----
struct sample_card {
    std::vector<std::uint8_t> written;
    std::uint8_t next = 0x30;
    int exits = 0;
    vm86p* vm = nullptr;
    io_range* range = nullptr;
    vpistr* irq = nullptr;
};

int sample_ports(vpi_request* req, vm_regs*) {
    auto* card = static_cast<sample_card*>(req->device->state);
    switch (req->type) {
    case VPI_EXIT:
        ++card->exits;
        return 1;
    case VPI_OUT:
        for (std::uint32_t i = 0; i < req->count; ++i) {
            std::uint32_t v;
            if (!vpi_load(req, i, &v)) {
                req->count = i;
                return 0;
            }
            card->written.push_back(static_cast<std::uint8_t>(v));
        }
        return 1;
    default:
        for (std::uint32_t i = 0; i < req->count; ++i)
            vpi_store(req, i, card->next++);
        return 1;
    }
}

bool sample_attach(sample_card& card, int task_id) {
    card.vm = _vxdi_tid_to_vm86p(task_id);
    if (card.vm == nullptr)
        return false;
    vpistr* dev = _vxdi_alloc_vpistr(card.vm);
    if (dev == nullptr)
        return false;
    dev->handler = sample_ports;
    dev->state = &card;
    dev->flags = VPI_STRING_CAPABLE;
    dev->vm = _vxdi_vm_hooks(card.vm);
    io_range want{0x300, 0x303, dev};
    card.range = _vxdi_add_vpi(card.vm, &want);
    card.irq = _vxdi_connect_irq(5, card.vm, nullptr);
    return card.range != nullptr && card.irq != nullptr;
}

void sample_detach(sample_card& card) {
    _vxdi_delete_vpi(card.range);
    _vxdi_release_vm86p(card.vm);
}

TEST(DeviceModuleTest, ModuleSeesTheGuestsPortIo) {
    fake_vm vm;
    ASSERT_EQ(_M_add_default(&vm), 1);
    sessions[7] = &vm;
    sample_card card;
    EXPECT_FALSE(sample_attach(card, 8)) << "no VM for that task id";
    ASSERT_TRUE(sample_attach(card, 7));
    EXPECT_EQ(references[&vm], 1);

    vm_regs f;
    f.eflags = VMR_VM;
    f.cs = 0x1000;
    f.ds = f.es = 0x2000;
    f.edx = 0x301;
    iomon_prefix rep;
    rep.bytes[rep.count++] = 0xF3;
    vm.poke(0x20000, {'a', 'b', 'c'});
    f.esi = 0;
    f.ecx = rep.rep_count = 3;
    ASSERT_EQ(_M_iomon(&vm, 3, 0x6E, 0x10000, &f, &rep), 1);
    EXPECT_EQ(card.written, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    f.edi = 0x10;
    f.ecx = rep.rep_count = 2;
    ASSERT_EQ(_M_iomon(&vm, 3, 0x6C, 0x10000, &f, &rep), 1);
    EXPECT_EQ(vm.peek8(0x20010), 0x30);
    EXPECT_EQ(vm.peek8(0x20011), 0x31);

    vm.lock();
    EXPECT_EQ(_M_vmirq(card.irq, 5, 0), 1);
    vm.unlock();
    EXPECT_EQ(vpic_pair(&vm)->master.irr, 0x20);

    _M_call_vpi_exits(&vm);
    EXPECT_EQ(card.exits, 1);
    sample_detach(card);
    EXPECT_EQ(references[&vm], 0);
    f.eax = 0;
    ASSERT_EQ(_M_iomon(&vm, 3, 0xEC, 0x10000, &f, nullptr), 1);
    EXPECT_EQ(f.eax, 0xFFu) << "after the module left, the port has no device";
    sessions.clear();
}

} // namespace
