// The virtual 8259 pair driven by scripts of port writes and reads, line
// raises and lowers and acknowledges, as the guest and the devices use it.
#include "driver/dev/vpic.h"
#include "driver/dev/tests/fake_vm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the interrupt controller pair through small scripts whose steps write or read ports, raise
// or lower lines, acknowledge, or check whether an interrupt is deliverable. VpicTest::run carries
// out the steps in order on the VM that cur points to, and state stays on that VM between runs, so
// later scripts may build on earlier ones. Other tests call the device interface directly:
// connections, the pre-interrupt function, waking a sleeping VM, and holding a delivered line back
// until its handler returns.
enum class Op { Out, In, Raise, Lower, Ack, Int };

struct Step {
    Op op;
    // A port for Out and In, and an interrupt line for Raise, Lower and Ack.
    std::uint32_t a = 0;
    // The value written or expected, the expected vector, or 1 and 0 for deliverable. It is signed
    // so that -1 can mean no vector.
    std::int32_t b = 0;
};

Step out(std::uint32_t port, std::uint32_t v) { return {Op::Out, port, static_cast<std::int32_t>(v)}; }
Step in(std::uint32_t port, std::uint32_t expect) { return {Op::In, port, static_cast<std::int32_t>(expect)}; }
Step raise(int irq) { return {Op::Raise, static_cast<std::uint32_t>(irq)}; }
Step lower(int irq) { return {Op::Lower, static_cast<std::uint32_t>(irq)}; }
// Acknowledge: the vector expected (-1 none) and, for a vector, its IRQ.
Step ack(int vector, int irq = -1) { return {Op::Ack, static_cast<std::uint32_t>(irq), vector}; }
Step deliverable(bool yes) { return {Op::Int, 0, yes ? 1 : 0}; }

struct Script {
    std::string name;
    std::vector<Step> steps;
};

class VpicTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(_M_add_default(&vm), 1); }

    // Looks through cur and not at the member vm, so the same helpers serve a script that runs on
    // its own VM.
    v8259_pair* pair() { return vpic_pair(cur); }
    vpistr* handle() { return static_cast<vpistr*>(cur->fields.v8259_vptr); }

    void run(const Script& s) {
        // Hides the fixture's member of the same name on purpose: the steps below must act on the
        // VM that cur selects.
        fake_vm& vm = *cur;
        SCOPED_TRACE(s.name);
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            // Names the failing step, since the expectations below are shared by the steps of all
            // scripts.
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& st = s.steps[i];
            switch (st.op) {
            case Op::Out:
                port_out(vm, st.a, static_cast<std::uint32_t>(st.b));
                break;
            case Op::In:
                EXPECT_EQ(port_in(vm, st.a), static_cast<std::uint32_t>(st.b));
                break;
            case Op::Raise:
                // _M_vmirq expects its caller to hold the VM's lock; its last argument is 0 to
                // raise the line and 1 to lower it.
                vm.lock();
                EXPECT_EQ(_M_vmirq(handle(), static_cast<int>(st.a), 0), 1);
                vm.unlock();
                break;
            case Op::Lower:
                vm.lock();
                EXPECT_EQ(_M_vmirq(handle(), static_cast<int>(st.a), 1), 1);
                vm.unlock();
                break;
            case Op::Ack: {
                // A value that is no valid line, so the check for -1 fails if _M_getvec leaves the
                // variable untouched when there is nothing to deliver.
                int irq = 99;
                EXPECT_EQ(_M_getvec(&pair()->master, &irq), st.b);
                EXPECT_EQ(irq, st.b < 0 ? -1 : static_cast<int>(st.a));
                break;
            }
            case Op::Int:
                EXPECT_EQ((vm.irbits() & IRB_VINT) != 0, st.b != 0);
                break;
            }
        }
    }

    fake_vm vm;
    fake_vm* cur = &vm;
};

TEST_F(VpicTest, PresetsMatchABiosProgrammedPair) {
    const v8259& m = pair()->master;
    const v8259& s = pair()->slave;
    EXPECT_EQ(m.icw1, 0x11);
    EXPECT_EQ(m.icw2, 0x08);
    EXPECT_EQ(m.icw3, 0x04);
    EXPECT_EQ(m.imr, 0xB8);
    EXPECT_EQ(m.nest_v86, 0x04);
    EXPECT_EQ(s.icw2, 0x70);
    EXPECT_EQ(s.icw3, 0x02);
    EXPECT_EQ(s.imr, 0xBC);
    EXPECT_EQ(s.nest_pm, 0xFF);

    fake_vm with_fpu;
    with_fpu.fpu = true;
    ASSERT_EQ(_M_add_default(&with_fpu), 1);
    EXPECT_EQ(vpic_pair(&with_fpu)->slave.imr, 0x9C);
}

TEST_F(VpicTest, Scripts) {
    const std::vector<Script> scripts = {
        {"standard initialisation ends with the presets and the sequence closed",
         {out(0x20, 0x11), out(0x21, 0x08), out(0x21, 0x04), out(0x21, 0x01),
          in(0x21, 0x00), out(0x21, 0xFE), in(0x21, 0xFE)}},
        {"single mode with word 4 skips word 3",
         {out(0x20, 0x13), out(0x21, 0x50), out(0x21, 0x01), out(0x21, 0xFF), in(0x21, 0xFF),
          raise(0), out(0x21, 0xFE), ack(0x50, 0)}},
        {"a command-port write abandons the sequence and is not a command",
         {out(0x20, 0x11), out(0x21, 0x08), out(0x20, 0x0B), raise(0), out(0x21, 0xFE),
          in(0x20, 0x01), in(0x21, 0xFE)}},
        {"counted edges: two raises need two lowers; line 1 is a level",
         {raise(5), raise(5), lower(5), in(0x20, 0x20), lower(5), in(0x20, 0x00),
          raise(1), raise(1), lower(1), in(0x20, 0x00)}},
        {"a lower without a raise changes nothing",
         {lower(5), raise(5), in(0x20, 0x20)}},
        {"a pending slave line makes line 2 pending until the slave masks it",
         {raise(8), in(0x20, 0x04), deliverable(true), out(0xA1, 0xBD), in(0x20, 0x00),
          deliverable(false)}},
        {"slave interrupts carry the slave's vector base",
         {raise(9), out(0xA1, 0x00), ack(0x71, 9), in(0x20, 0x00), out(0x20, 0x0B), in(0x20, 0x04),
          out(0xA0, 0x0B), in(0xA0, 0x02)}},
        {"line 3 in service blocks line 4 but not line 0",
         {out(0x21, 0x00), raise(3), ack(0x0B, 3), raise(4), deliverable(false), ack(-1),
          raise(0), deliverable(true), ack(0x08, 0)}},
        {"EOI re-opens lower-priority lines",
         {out(0x21, 0x00), raise(3), ack(0x0B, 3), raise(4), deliverable(false), out(0x20, 0x20),
          deliverable(true), ack(0x0C, 4)}},
        {"specific EOI clears its line whether set or not",
         {out(0x21, 0x00), raise(3), raise(5), ack(0x0B, 3), out(0x20, 0x65), out(0x20, 0x0B), in(0x20, 0x08),
          out(0x20, 0x63), in(0x20, 0x00), ack(0x0D, 5)}},
        {"without special fully nested mode a slave in service blocks the slave",
         {out(0xA1, 0x00), raise(8), ack(0x70, 8), raise(9), deliverable(false), ack(-1)}},
        {"rotate and priority forms have no effect",
         {out(0x21, 0x00), raise(3), ack(0x0B, 3), out(0x20, 0xA0), out(0x20, 0xC7), out(0x20, 0x0B),
          in(0x20, 0x08)}},
        {"reads follow operation word 3",
         {raise(5), out(0x20, 0x0B), in(0x20, 0x00), out(0x20, 0x0A), in(0x20, 0x20)}},
        {"the second master range answers like the first",
         {raise(5), in(0xF820, 0x20), out(0xF821, 0x12), in(0x21, 0x12)}},
        {"level-triggered mode keeps the request on acknowledge",
         {out(0x20, 0x19), out(0x21, 0x08), out(0x21, 0x04), out(0x21, 0x01), raise(5), ack(0x0D, 5),
          out(0x20, 0x0A), in(0x20, 0x20)}},
    };
    for (const Script& s : scripts) {
        // A new VM per script, because masks, edge counts and lines in service would otherwise
        // carry over.
        fake_vm fresh;
        ASSERT_EQ(_M_add_default(&fresh), 1);
        cur = &fresh;
        run(s);
        // Points back to the fixture's VM before the script's own VM is destroyed.
        cur = &vm;
    }
}

TEST_F(VpicTest, SpecialFullyNestedDeliversFromTheSlaveOnlyWhenItsIsrIsEmpty) {
    // The request counts as deliverable, but the acknowledge refuses while the
    // slave has a line in service.
    // Master icw4 bit 4 set: the cascade line in service no longer blocks.
    run({"sfnm", {out(0x20, 0x11), out(0x21, 0x08), out(0x21, 0x04), out(0x21, 0x11), out(0x21, 0x00),
                  out(0xA1, 0x00), raise(10), ack(0x72, 10), raise(9), deliverable(true), ack(-1),
                  out(0xA0, 0x20), deliverable(true), ack(0x71, 9)}});
}

// The connection function is a plain function, so its calls are counted in globals, which the test
// clears before it starts.
int eoi_calls = 0;
int imr_calls = 0;
// Starts at a value no step writes, so the later check for 0 proves that a call stored it.
std::uint32_t last_value = 0xDEAD;
// Any reason other than end of interrupt counts as a mask write, which holds because the
// connection asks for these two kinds only.
int record(v8259*, void*, int reason, std::uint32_t value) {
    (reason == IRQC_EOI ? eoi_calls : imr_calls) += 1;
    last_value = value;
    return 0;
}
// Reads the device's state through the argument at the moment of the question, so the test can
// change the answer without connecting again.
int answer_query(v8259*, void* arg, int reason, std::uint32_t) {
    return reason == IRQC_QUERY ? *static_cast<int*>(arg) : 0;
}

TEST_F(VpicTest, ConnectionsAreCalledOnEoiAndImrWrites) {
    eoi_calls = imr_calls = 0;
    const irq_conn conn{record, nullptr, nullptr, IRQF_EOI | IRQF_IMR};
    // A successful connection returns the handle of the pair, and a refused one returns null.
    ASSERT_EQ(_vxdi_connect_irq(3, &vm, &conn), handle());

    run({"empty isr", {out(0x20, 0x20)}});
    EXPECT_EQ(eoi_calls, 0) << "a non-specific EOI with nothing in service calls nobody";

    run({"eoi", {out(0x21, 0x00), raise(3), ack(0x0B, 3), out(0x20, 0x20)}});
    EXPECT_EQ(eoi_calls, 1);
    EXPECT_EQ(imr_calls, 1);
    EXPECT_EQ(last_value, 0u);
    run({"mask", {out(0x21, 0x08)}});
    EXPECT_EQ(imr_calls, 2);
    EXPECT_EQ(last_value, 0x08u);
}

TEST_F(VpicTest, RequestStateOfAQueriedLineComesFromTheDevice) {
    int requesting = 0;
    const irq_conn conn{answer_query, &requesting, nullptr, IRQF_QUERY};
    ASSERT_NE(_vxdi_connect_irq(4, &vm, &conn), nullptr);
    run({"device idle", {raise(4), raise(5), out(0x20, 0x0A), in(0x20, 0x20)}});
    requesting = 1;
    // Nothing is raised in between: the new answer alone adds bit 4, so 0x20 becomes 0x30.
    run({"device requesting", {in(0x20, 0x30)}});
}

TEST_F(VpicTest, ConnectRefusesBadLinesAndAnExhaustedArena) {
    const irq_conn conn{record, nullptr, nullptr, IRQF_EOI};
    EXPECT_EQ(_vxdi_connect_irq(16, &vm, &conn), nullptr);
    EXPECT_EQ(_vxdi_connect_irq(-1, &vm, nullptr), nullptr);
    // A null connection is allowed on a valid line and just returns the pair's handle.
    EXPECT_EQ(_vxdi_connect_irq(12, &vm, nullptr), handle());
    vm.arena_left = 0;
    EXPECT_EQ(_vxdi_connect_irq(12, &vm, &conn), nullptr);
    EXPECT_EQ(pair()->slave.conn_list[4], nullptr);

    fake_vm bare;
    EXPECT_EQ(_vxdi_connect_irq(0, &bare, nullptr), nullptr) << "a VM without a pair";
}

// Starts at -1, which is no line, so a function that is never called is noticed.
int pre_intr_irq = -1;
void note_pre_intr(int irq, vm_hooks*) { pre_intr_irq = irq; }

TEST_F(VpicTest, PreInterruptFunctionRunsOnAcknowledge) {
    _vxdi_pre_intr_func(&vm, 9, note_pre_intr);
    run({"slave line 9", {out(0xA1, 0x00), raise(9), ack(0x71, 9)}});
    // The function gets the line number across both chips, 9, and not the slave's own number 1.
    EXPECT_EQ(pre_intr_irq, 9);
}

// With the interrupt flag clear the request is posted and stays deliverable, but the VM sleeps on.
// After the flag is set, the next raise wakes it once.
TEST_F(VpicTest, DeliverableWakesASleepingVmOnlyWithItsInterruptFlag) {
    vm.state = VMS_SLEEPING;
    run({"IF clear", {raise(0), deliverable(true)}});
    EXPECT_EQ(vm.state, VMS_SLEEPING);
    EXPECT_EQ(vm.wakeups, 0);
    EXPECT_GE(vm.posts, 1);
    vm.vflags = VMV_IF;
    run({"IF set", {raise(1)}});
    EXPECT_EQ(vm.state, VMS_RUNNING);
    EXPECT_EQ(vm.wakeups, 1);
}

vm_regs v86_frame(std::uint32_t cs, std::uint32_t ip) {
    vm_regs f;
    f.cs = cs;
    f.eip = ip;
    // Marks the frame as virtual-8086 mode; the protected-mode frame further down is built without
    // it.
    f.eflags = VMR_VM;
    return f;
}

// The line is raised again after its first delivery, so a request is already waiting. It must stay
// undeliverable until execution reaches the saved return address, and then appear without another
// raise.
TEST_F(VpicTest, DeliveredLineIsHeldBackUntilTheHandlerReturns) {
    // Line 0 carries no nest bit: after delivery it waits in aux_imr.
    run({"deliver", {raise(0), ack(0x08, 0), out(0x20, 0x20), raise(0), deliverable(true)}});
    vm_regs at = v86_frame(0x1234, 0x0010);
    _M_set_hwints_retaddr(&vm, &at, 0);
    EXPECT_EQ(pair()->master.aux_imr, 0x01);
    EXPECT_EQ(vm.fields.num_addr, 1u);
    EXPECT_TRUE(vm.irbits() & IRB_HELDBACK);
    vm.lock();
    // Works out deliverability again under the new mask; like the raise, it runs with the lock
    // held.
    _M_chkirr(&pair()->master);
    vm.unlock();
    run({"held back", {deliverable(false)}});

    // One byte past the saved address, close enough to show that the comparison is exact.
    vm_regs elsewhere = v86_frame(0x1234, 0x0011);
    _M_reenable_ints(&vm, &elsewhere);
    EXPECT_EQ(pair()->master.aux_imr, 0x01) << "only the saved return address releases the line";

    _M_reenable_ints(&vm, &at);
    EXPECT_EQ(pair()->master.aux_imr, 0x00);
    EXPECT_EQ(vm.fields.num_addr, 0u);
    EXPECT_FALSE(vm.irbits() & IRB_HELDBACK);
    run({"released", {deliverable(true)}});
}

TEST_F(VpicTest, NestBitsAndPagingChooseWhatIsHeldBack) {
    vm_regs at = v86_frame(0x100, 0x20);
    _M_set_hwints_retaddr(&vm, &at, 2);
    EXPECT_EQ(pair()->master.aux_imr, 0) << "master line 2 nests without paging";

    vm.paging = true;
    _M_set_hwints_retaddr(&vm, &at, 5);
    EXPECT_EQ(pair()->master.aux_imr, 0) << "nest_pm holds nothing back";
    _M_do_pm_hwint_save = 0;
    _M_set_hwints_retaddr(&vm, &at, 5);
    // The switch is global, so it is restored here; otherwise later tests would run with the save
    // turned off.
    _M_do_pm_hwint_save = 1;
    EXPECT_EQ(pair()->master.aux_imr, 0) << "with the save switched off nothing is held";

    _vxdi_set_nestflags(handle(), 12, 0, 0);
    vm_regs pm;
    pm.cs = 0x28;
    pm.eip = 0x123456;
    _M_set_hwints_retaddr(&vm, &pm, 12);
    EXPECT_EQ(pair()->slave.aux_imr, 0x10);
    EXPECT_EQ(pair()->slave.ret_addr[4], 0x123456u);
    _M_reenable_ints(&vm, &pm);
    EXPECT_EQ(pair()->slave.aux_imr, 0);
}

// Two lines are held with different return addresses, one on each chip. The release needs neither
// address; it clears both masks and the count at once.
TEST_F(VpicTest, ClockCalloutReleaseDropsEveryHeldBackLine) {
    vm_regs a = v86_frame(0x10, 0x1), b = v86_frame(0x20, 0x2);
    _M_set_hwints_retaddr(&vm, &a, 0);
    _M_set_hwints_retaddr(&vm, &b, 8);
    EXPECT_EQ(vm.fields.num_addr, 2u);
    run({"slave pending while held", {out(0xA1, 0x00), raise(8), in(0x20, 0x00)}});
    vm.lock();
    _M_chk8259(handle());
    vm.unlock();
    EXPECT_EQ(pair()->master.aux_imr | pair()->slave.aux_imr, 0);
    EXPECT_EQ(vm.fields.num_addr, 0u);
    EXPECT_FALSE(vm.irbits() & IRB_HELDBACK);
    // The request survived being held: the cascade bit 0x04 returns without a new raise.
    run({"cascade back", {in(0x20, 0x04), deliverable(true)}});
}

TEST_F(VpicTest, NonMpRaiseTakesTheLockItself) {
    EXPECT_EQ(_M_nonmp_vmirq(handle(), 6, 0), 1);
    // The lock is free again afterwards. Other tests take it around _M_vmirq, but here the callee
    // does so itself.
    EXPECT_EQ(vm.lock_depth, 0);
    EXPECT_EQ(pair()->master.irr, 0x40);
    // A null handle is refused with 0, where a handled raise returns 1.
    EXPECT_EQ(_M_vmirq(nullptr, 6, 0), 0);
}

} // namespace
