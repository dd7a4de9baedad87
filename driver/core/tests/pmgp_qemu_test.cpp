// The fast path for the guest's own protected-mode code on the qemu back
// end: nasm guest code (tests/guest/pm_guest.asm) at the guest's levels 2
// and 3, in 32- and 16-bit segments, runs at the CPU's level 3; each of its
// traps goes through the driver's trap dispatcher and the return check, and
// the guest's IDT, TSS and SIDT images are the emulator's (call 46).
#include "driver/core/klv_calls.h"
#include "driver/core/klv_iobmap.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_pmgp.h"
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "driver/dev/io_monitor.h"
#include "klv/call_block.h"
#include "qemu_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace host::cpu;

constexpr std::uint32_t PROGRAM = 0x20000, LDT = 0x30000, IDT = 0x31000;
constexpr std::uint32_t IDT_IMAGE = 0x32000, TSS_IMAGE = 0x32010, SIDT_IMAGE = 0x32030, TSS = 0x33000;
constexpr std::uint32_t STACK0 = 0x50000, STACK = 0x4F000;
constexpr std::uint32_t EFL_IF = 0x200, EFL_NT = 0x4000, EFL_VM = 0x20000, VIOPL3 = 0x3000;

// The program's entry table.
enum entry {
    E_CLI32, E_STI_HLT, E_PUSHF_CLI, E_IN_DX, E_IN_EAX, E_INT21, E_INT23, E_INT30,
    E_IRET_SAME, E_IRET_OUTER, E_IRET_INNER, E_IRET_V86, E_MOV_CR3, E_CRS, E_LIDT_INVLPG, E_HLT_PATCHES,
    E_SERVICES, E_INT21_HANDLER, E_INT23_HANDLER, E_GP_HANDLER, E_PF_HANDLER, E_SIDT, E_UNKNOWN_SERVICE, E_IN_IMM,
    E_CLI16, E_IN16, E_INT24_16, E_INT24_HANDLER16, E_OUT_DX, E_TOUCH, E_SVC29, E_SVC2C,
    E_INVLPG, E_INT22, E_REP_OUTSB, E_REP_INSB, E_IN_AX32, E_IN_EAX16,
};

// Hardware selectors (RPL 3) of the guest's LDT; the guest's own carry its levels.
constexpr std::uint16_t CODE3 = 0x07, DATA3 = 0x0F, CODE2 = 0x17, DATA2 = 0x1F, CODE16_3 = 0x27, STRIO_CODE = 0x2F,
                        STRIO_DATA = 0x37, STACK16_3 = 0x3F, CODE16_2 = 0x47;

// The machine's ports as the test sees them: one granted port answers 0x5A.
class test_bus final : public port_bus {
public:
    std::uint32_t in(std::uint32_t port, std::uint32_t) override
    {
        ++ins;
        last = port;
        return 0x5A;
    }
    void out(std::uint32_t port, std::uint32_t, std::uint32_t value) override
    {
        last = port;
        written = value;
    }
    int ins = 0;
    std::uint32_t last = 0, written = 0;
};

std::string g_string_port;

int string_port(vpi_request* req, vm_regs*)
{
    std::uint32_t v = 0;
    if (req->type == VPI_OUT && vpi_load(req, 0, &v))
        g_string_port += char(v);
    return 1;
}

int virtual_port(vpi_request* req, vm_regs*)
{
    if (req->type == VPI_IN)
        vpi_store(req, 0, 0x7777);
    return 1;
}

struct outcome {
    klv_trap_action action = klv_trap_action::resume;
    trap_frame f{};
    int idles = 0;
    int page_faults = 0;
    int resume_faults = 0;
    bool at_ud2 = false;
    std::string why;
};

struct PmOnQemu : QemuSessionTest {
    test_bus bus;
    std::uint32_t at[40] = {};
    bool paging = false;

    PmOnQemu() : QemuSessionTest("pmgp-image") {}
    void before_start() override
    {
        std::ifstream in(KLV_PM_GUEST, std::ios::binary);
        std::vector<std::uint8_t> program((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(program.size(), sizeof at) << "the guest program " << KLV_PM_GUEST;
        std::memcpy(image + PROGRAM, program.data(), program.size());
        std::memcpy(at, program.data(), sizeof at);
    }
    void SetUp() override
    {
        QemuSessionTest::SetUp();
        if (set_up_stopped())
            return;
        put(LDT + 0, 0x00CFFA000000FFFFull);   // level-3 code, flat
        put(LDT + 8, 0x00CFF2000000FFFFull);   // level-3 data
        put(LDT + 16, 0x00CFDA000000FFFFull);  // level-2 code
        put(LDT + 24, 0x00CFD2000000FFFFull);  // level-2 data
        put(LDT + 32, 0x0000FA020000FFFFull);  // level-3 16-bit code at the program
        put(LDT + 40, 0x00CFDA000000FFFFull);  // level-2 code of string I/O (0x2A)
        put(LDT + 48, 0x00CFD2000000FFFFull);  // level-2 data of string I/O (0x32)
        put(LDT + 56, 0x0000F2040000FFFFull);  // level-3 16-bit stack at 0x40000
        put(LDT + 64, 0x0000DA020000FFFFull);  // level-2 16-bit code at the program
        ASSERT_EQ(driver_call(40, LDT, 71, 0), 0);

        // The guest's IDT and TSS, and the emulator's images of them.
        set16(IDT_IMAGE, 0x7FF);
        set32(IDT_IMAGE + 2, IDT);
        image[TSS_IMAGE + 2] = 0x89;
        set32(TSS_IMAGE + 4, TSS);
        set32(TSS_IMAGE + 12, 0x67);
        set32(TSS + 4, STACK0);
        set16(TSS + 8, 0x1E);  // level-2 data, as the guest wrote it
        const std::uint8_t sidt[6] = {0xFF, 0x07, 0x00, 0x10, 0x03, 0x00};
        std::memcpy(image + SIDT_IMAGE, sidt, 6);
        vm->em_params[1] = IDT_IMAGE;
        vm->em_params[2] = TSS_IMAGE;
        vm->em_params[3] = SIDT_IMAGE;
        gate(0x21, 0x16, at[E_INT21_HANDLER], 0xEE);  // 32-bit interrupt gate, DPL 3
        gate(0x23, 0x16, at[E_INT23_HANDLER], 0xEF);  // 32-bit trap gate, DPL 3
        gate(0x30, 0x16, at[E_INT23_HANDLER], 0x8E);  // DPL 0
        gate(13, 0x16, at[E_GP_HANDLER], 0x8E);
        gate(14, 0x16, at[E_PF_HANDLER], 0x8E);
        gate(0x24, 0x46, at[E_INT24_HANDLER16], 0xE6);  // 16-bit interrupt gate, DPL 3
        set_direct_io_bus(&bus);
    }
    // Guest paging on the guest's page tables: the first 4 MB mapped one to
    // one, each page faulting in through the driver's walk.
    void enable_paging()
    {
        constexpr std::uint32_t PD = 0x10000, PT = 0x11000;
        vm->image_fd = fd;
        vm->memimg[0] = 42;
        vm->memimg[1] = 41;
        vm->memimg[2] = 0x100000;
        vm->memimg[12] = 0x100000;
        vm->memimg[13] = IMAGE_SIZE;
        ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
        set32(PD, PT | 7);
        for (std::uint32_t i = 0; i < 1024; ++i)
            set32(PT + i * 4, (i * 0x1000) | 7);
        ASSERT_EQ(driver_call(43, 1, 1, PD), 0);
        vm->v_wincr3 = PD;
        paging = true;
    }
    void TearDown() override
    {
        set_direct_io_bus(nullptr);
        QemuSessionTest::TearDown();
    }
    void set32(std::uint32_t a, std::uint32_t v) { std::memcpy(image + a, &v, 4); }
    void set16(std::uint32_t a, std::uint16_t v) { std::memcpy(image + a, &v, 2); }
    std::uint32_t get32(std::uint32_t a) const
    {
        std::uint32_t v;
        std::memcpy(&v, image + a, 4);
        return v;
    }
    std::uint16_t get16(std::uint32_t a) const
    {
        std::uint16_t v;
        std::memcpy(&v, image + a, 2);
        return v;
    }
    void gate(unsigned vector, std::uint16_t sel, std::uint32_t offset, std::uint8_t access)
    {
        const std::uint64_t g = (offset & 0xFFFF) | std::uint64_t(sel) << 16 | std::uint64_t(access) << 40 |
                                std::uint64_t(offset >> 16) << 48;
        put(IDT + vector * 8, g);
    }
    static std::uint32_t base_of(std::uint32_t cs) { return (cs & 0xFFF8) == 0x20 || (cs & 0xFFF8) == 0x40 ? PROGRAM : 0; }

    // A frame at `e` for code of `cs` at `level`, the NT flag forced as the driver keeps it.
    trap_frame frame_at(entry e, std::uint16_t cs)
    {
        trap_frame f{};
        const bool level2 = cs == CODE2 || cs == CODE16_2 || cs == STRIO_CODE;
        const bool code16 = cs == CODE16_3 || cs == CODE16_2;
        f.tf_cs = cs;
        f.tf_ss = code16 ? STACK16_3 : (level2 ? DATA2 : DATA3);
        f.tf_ds = f.tf_es = level2 ? DATA2 : DATA3;
        f.tf_eip = at[e];
        f.tf_esp = code16 ? 0xFF00 : STACK;
        f.tf_eflags = 0x202 | EFL_NT;
        klv_mldt_set_view(vm, level2 ? 2 : 3);
        return f;
    }

    // Runs the guest from `f` until a UD2, each trap through the dispatcher
    // and the return check; an action other than resume or idle ends the run
    // with the frame of its trap.
    outcome run(trap_frame f)
    {
        outcome o;
        for (int i = 0; i < 24; ++i) {
            EXPECT_TRUE(ldt_to_cpu()) << cpu.error();
            if (paging)
                pages_to_cpu();
            EXPECT_TRUE(cpu.set_frame(f)) << cpu.error();
            const RunExit x = cpu.run();
            if (x == RunExit::resume_fault) {
                f = cpu.frame();
                ++o.resume_faults;
                char why[200] = {};
                if (_M_km_gptrap(vm, f, static_cast<int>(cpu.resume_fault_at()), why, sizeof why) != 0) {
                    o.action = klv_trap_action::end_vm;
                    o.f = f;
                    o.why = why;
                    return o;
                }
                continue;
            }
            if (x != RunExit::trap) {
                ADD_FAILURE() << "no trap: " << cpu.error();
                return o;
            }
            f = cpu.frame();
            const std::uint32_t lin = base_of(f.tf_cs) + f.tf_eip;
            if (f.tf_trapno == 6 && lin + 1 < IMAGE_SIZE && image[lin] == 0x0F && image[lin + 1] == 0x0B) {
                o.f = f;
                o.at_ud2 = true;
                return o;
            }
            vm->cpu_fault_addr = cpu.fault_address();
            o.page_faults += f.tf_trapno == 14;
            char why[200] = {};
            trap_frame g = f;
            klv_trap_action a = klv_dispatch_trap(vm, g, why, sizeof why);
            if (a == klv_trap_action::idle) {
                ++o.idles;
            } else if (a != klv_trap_action::resume) {
                o.action = a;
                o.f = f;
                o.why = why;
                return o;
            }
            f = g;
            if (klv_before_resume(vm, f, why, sizeof why) != klv_trap_action::resume) {
                o.action = klv_trap_action::end_vm;
                o.f = f;
                o.why = why;
                return o;
            }
            if (trap_frame_is_v86(f)) {
                o.f = f;
                return o;
            }
        }
        ADD_FAILURE() << "the guest never reached its UD2";
        return o;
    }
    void vflags(std::uint32_t v) { vm->v_flags = v; }
};

// CLI and STI by the guest's level and its virtual IOPL; STI then HLT idles;
// PUSHF then CLI shows the virtual IF in the pushed word.
TEST_F(PmOnQemu, CliStiByLevel)
{
    vflags(EFL_IF);
    outcome o = run(frame_at(E_CLI32, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_GP_HANDLER]) << "level 3 without IOPL 3: the guest's #GP";
    EXPECT_EQ(o.f.tf_cs & 0xFFFF, CODE2);
    EXPECT_EQ(o.f.tf_ss & 0xFFFF, DATA2) << "the inner stack of the TSS image";
    ASSERT_EQ(o.f.tf_esp, STACK0 - 24);
    EXPECT_EQ(get32(STACK0 - 24), 0u) << "error 0";
    EXPECT_EQ(get32(STACK0 - 20), at[E_CLI32]) << "the faulting instruction";
    EXPECT_EQ(get32(STACK0 - 16), CODE3);
    EXPECT_EQ(get32(STACK0 - 12) & (EFL_IF | EFL_NT), EFL_IF) << "the virtual IF and NT";
    EXPECT_EQ(get32(STACK0 - 8), STACK);
    EXPECT_EQ(get32(STACK0 - 4), DATA3);
    EXPECT_EQ(vm->v_flags & EFL_IF, 0u) << "an interrupt gate clears the virtual IF";

    vflags(EFL_IF);
    o = run(frame_at(E_CLI32, CODE2));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_CLI32] + 1);
    EXPECT_EQ(vm->v_flags & EFL_IF, 0u) << "level 2 clears the virtual IF";
    EXPECT_EQ(o.f.tf_eflags & EFL_IF, EFL_IF) << "the real IF stays";

    o = run(frame_at(E_STI_HLT, CODE2));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.idles, 1) << "STI then HLT idles";
    EXPECT_EQ(o.f.tf_eip, at[E_STI_HLT] + 2);
    EXPECT_EQ(vm->v_flags & EFL_IF, EFL_IF);
    EXPECT_EQ(vm->sti_ip, at[E_STI_HLT] + 1);

    vflags(VIOPL3);
    o = run(frame_at(E_PUSHF_CLI, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax & EFL_IF, 0u) << "the pushed word shows the virtual IF";
    EXPECT_EQ(o.f.tf_eip, at[E_PUSHF_CLI] + 3);
    vflags(VIOPL3 | EFL_IF);
    o = run(frame_at(E_PUSHF_CLI, CODE3));
    EXPECT_EQ(o.f.tf_eax & EFL_IF, EFL_IF) << "with the virtual IF set the word stays";
    EXPECT_EQ(vm->v_flags & EFL_IF, 0u);

    // 16-bit code: the CLI's #GP through the 32-bit gate of vector 13.
    vflags(EFL_IF);
    o = run(frame_at(E_CLI16, CODE16_3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_GP_HANDLER]);
    EXPECT_EQ(get32(STACK0 - 20), at[E_CLI16]);
    EXPECT_EQ(get32(STACK0 - 16), CODE16_3);
    EXPECT_EQ(get32(STACK0 - 8) & 0xFFFF, 0xFF00u);
    EXPECT_EQ(get32(STACK0 - 4), STACK16_3);
}

// IN and OUT: a port the driver's bitmap grants goes to the machine's model
// bus at level 2 whatever the guest's bitmap says; at level 3 the guest's
// bitmap is asked first; IN EAX in a 32-bit segment is not emulated here;
// other ports reach their device, words in 16-bit code.
TEST_F(PmOnQemu, PortAccessByBitmapsAndSegmentSize)
{
    ASSERT_EQ(klv_vmiobmap_for(vm, 0x61, 0x61, 0), 0);
    std::memset(image + 0x34000, 0xFF, 0x80);  // the guest's bitmap traps every port
    vm->v_winiobmap = 0x34000;
    vm->v_winiobmap_ports = 0x400;
    vflags(EFL_IF);

    trap_frame f = frame_at(E_IN_DX, CODE2);
    f.tf_edx = 0x61;
    outcome o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax & 0xFF, 0x5Au);
    EXPECT_EQ(bus.ins, 1);
    EXPECT_EQ(bus.last, 0x61u);
    o = run(frame_at(E_IN_IMM, CODE2));
    EXPECT_EQ(o.f.tf_eax & 0xFF, 0x5Au) << "the immediate form";
    EXPECT_EQ(o.f.tf_eip, at[E_IN_IMM] + 2);

    f = frame_at(E_IN_DX, CODE3);
    f.tf_edx = 0x61;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_GP_HANDLER]) << "level 3: the guest's bitmap refuses it";
    EXPECT_EQ(bus.ins, 2);

    f = frame_at(E_OUT_DX, CODE2);
    f.tf_edx = 0x61;
    f.tf_eax = 0x1234;
    o = run(f);
    EXPECT_EQ(bus.written, 0x34u);

    f = frame_at(E_IN_EAX, CODE2);
    f.tf_edx = 0x61;
    o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "to the general handler";
    EXPECT_EQ(o.f.tf_eip, at[E_IN_EAX]);
    EXPECT_EQ(bus.ins, 2);

    ASSERT_NE(_M_add_default(vm->hooks), 0);
    vpistr* dev = _vxdi_alloc_vpistr(vm->hooks);
    ASSERT_NE(dev, nullptr);
    dev->handler = virtual_port;
    io_range want{0x2F8, 0x2FF, dev};
    ASSERT_NE(_vxdi_add_vpi(vm->hooks, &want), nullptr);
    f = frame_at(E_IN_DX, CODE2);
    f.tf_edx = 0x2F8;
    o = run(f);
    EXPECT_EQ(o.f.tf_eax & 0xFF, 0x77u) << "the port's device";
    f = frame_at(E_IN16, CODE16_3);
    f.tf_edx = 0x2F8;
    vflags(EFL_IF | VIOPL3);
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax & 0xFFFF, 0x7777u) << "a word in 16-bit code";
    EXPECT_EQ(bus.ins, 2);

    f = frame_at(E_IN_AX32, CODE2);
    f.tf_edx = 0x2F8;
    f.tf_eax = 0xAAAA0000;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0xAAAA7777u) << "66 ED in 32-bit code: a word";
    EXPECT_EQ(o.f.tf_eip, at[E_IN_AX32] + 2);
    f = frame_at(E_IN_EAX16, CODE16_3);
    f.tf_edx = 0x2F8;
    o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "66 ED in 16-bit code: the emulator's";
}

// Software interrupts through the guest's IDT image: a DPL-3 gate runs the
// handler on the inner stack of the TSS image with a 4-byte or a 2-byte
// frame; a DPL-0 gate from level 3 is a #GP with error vector x 8 + 2; the
// handler's IRET returns through the #TS route.
TEST_F(PmOnQemu, InterruptsThroughTheGuestsIdt)
{
    vflags(EFL_IF);
    outcome o = run(frame_at(E_INT23, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_INT23_HANDLER]);
    EXPECT_EQ(o.f.tf_cs & 0xFFFF, CODE2);
    ASSERT_EQ(o.f.tf_esp, STACK0 - 20);
    EXPECT_EQ(get32(STACK0 - 20), at[E_INT23] + 2) << "the next instruction";
    EXPECT_EQ(get32(STACK0 - 16), CODE3);
    EXPECT_EQ(get32(STACK0 - 12) & EFL_IF, EFL_IF);
    EXPECT_EQ(get32(STACK0 - 8), STACK);
    EXPECT_EQ(get32(STACK0 - 4), DATA3);
    EXPECT_EQ(vm->v_flags & EFL_IF, EFL_IF) << "a trap gate keeps the virtual IF";

    o = run(frame_at(E_INT30, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_GP_HANDLER]);
    EXPECT_EQ(get32(STACK0 - 24), 0x30u * 8 + 2);
    EXPECT_EQ(get32(STACK0 - 20), at[E_INT30]) << "a fault returns to the INT";

    vflags(EFL_IF);
    o = run(frame_at(E_INT21, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0x2121u) << "the handler ran";
    EXPECT_EQ(o.f.tf_eip, at[E_INT21] + 2) << "its IRET came back";
    EXPECT_EQ(o.f.tf_cs & 0xFFFF, CODE3);
    EXPECT_EQ(o.f.tf_ss & 0xFFFF, DATA3);
    EXPECT_EQ(o.f.tf_esp, STACK);
    EXPECT_EQ(vm->v_flags & EFL_IF, EFL_IF) << "the IRET from level 2 restored the virtual IF";
    EXPECT_EQ(o.f.tf_eflags & EFL_NT, EFL_NT) << "NT stays forced";

    vflags(EFL_IF);
    o = run(frame_at(E_INT24_16, CODE16_3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_INT24_HANDLER16]);
    EXPECT_EQ(o.f.tf_cs & 0xFFFF, CODE16_2);
    ASSERT_EQ(o.f.tf_esp, STACK0 - 10) << "2-byte slots";
    EXPECT_EQ(get16(STACK0 - 10), at[E_INT24_16] + 2);
    EXPECT_EQ(get16(STACK0 - 8), CODE16_3);
    EXPECT_EQ(get16(STACK0 - 4), 0xFF00u);
    EXPECT_EQ(get16(STACK0 - 2), STACK16_3);
    EXPECT_EQ(vm->v_flags & EFL_IF, 0u);

    // INT 22h of the guest's code is no request of the driver's: the emulator's.
    trap_frame f = frame_at(E_INT22, CODE2);
    f.tf_eax = 5;
    o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm);
    EXPECT_EQ(o.f.tf_eip, at[E_INT22]);
    EXPECT_EQ(vm->irbits & IR_HOLD, 0u);

    // No IDT image: not deliverable, the emulator's.
    vm->em_params[1] = 0;
    o = run(frame_at(E_INT23, CODE3));
    EXPECT_EQ(o.action, klv_trap_action::end_vm);
    EXPECT_EQ(o.f.tf_eip, at[E_INT23]);
}

// A page fault the paging code posted reaches the guest's vector 14 with its
// error code; the handler's MOV from CR2 reads the address.
TEST_F(PmOnQemu, PostedPageFaultArrivesAtVector14)
{
    vflags(EFL_IF);
    trap_frame f = frame_at(E_TOUCH, CODE3);
    ASSERT_EQ(_M_win_pgfault(vm, 0x00ABC123, 6), 0);
    char why[200] = {};
    ASSERT_EQ(klv_before_resume(vm, f, why, sizeof why), klv_trap_action::resume) << why;
    EXPECT_EQ(f.tf_eip, at[E_PF_HANDLER]);
    EXPECT_EQ(vm->irbits & IR_PGFAULT, 0u);
    klv_mldt_set_view(vm, 2);
    outcome o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0x00ABC123u) << "CR2";
    EXPECT_EQ(get32(STACK0 - 24), 6u);
    EXPECT_EQ(get32(STACK0 - 20), at[E_TOUCH]) << "the faulting instruction";
}

// IRET at the same level and to an outer one return through the #TS route;
// to a more privileged level it is the emulator's; to V86 mode the frame
// takes the V86 registers.
TEST_F(PmOnQemu, IretForms)
{
    vflags(EFL_IF);
    outcome o = run(frame_at(E_IRET_SAME, CODE3));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0x5A5Eu);
    EXPECT_EQ(o.f.tf_esp, STACK);

    trap_frame f = frame_at(E_IRET_OUTER, CODE2);
    f.tf_ebx = 0x0F;  // the guest's level-3 selectors carry RPL 3
    f.tf_ecx = 0x4E000;
    f.tf_edx = 0x07;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0x0E7Eu);
    EXPECT_EQ(o.f.tf_cs & 0xFFFF, CODE3);
    EXPECT_EQ(o.f.tf_ss & 0xFFFF, DATA3);
    EXPECT_EQ(o.f.tf_esp, 0x4E000u);

    f = frame_at(E_IRET_INNER, CODE3);
    f.tf_edx = 0x16;
    o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "inward: the emulator's";
    EXPECT_EQ(o.f.tf_trapno, 10u);

    f = frame_at(E_IRET_V86, CODE2);
    f.tf_eax = EFL_VM | EFL_IF | 0x2;
    vflags(0);
    o = run(f);
    ASSERT_TRUE(trap_frame_is_v86(o.f)) << o.why;
    EXPECT_EQ(o.f.tf_cs, 0x1234u);
    EXPECT_EQ(o.f.tf_eip, 0x10u);
    EXPECT_EQ(o.f.tf_ss, 0x1111u);
    EXPECT_EQ(o.f.tf_esp, 0x0FF0u);
    EXPECT_EQ(o.f.tf_v86_es, 0x2222u);
    EXPECT_EQ(o.f.tf_v86_ds, 0x3333u);
    EXPECT_EQ(o.f.tf_v86_fs, 0x4444u);
    EXPECT_EQ(o.f.tf_v86_gs, 0x5555u);
    EXPECT_EQ(vm->v_flags & (EFL_IF | EFL_VM), EFL_IF | EFL_VM);
}

// The control registers of the guest, LIDT into the IDT image and INVLPG.
TEST_F(PmOnQemu, ControlRegistersLidtInvlpg)
{
    vm->v_wincr0 = 0x8000003B;
    vm->v_wincr2 = 0xC0FFEE;
    vm->v_wincr3 = 0x10000;
    outcome o = run(frame_at(E_CRS, CODE2));
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eax, 0x80000033u) << "CLTS cleared TS";
    EXPECT_EQ(o.f.tf_ebx, 0xC0FFEEu);
    EXPECT_EQ(o.f.tf_ecx, 0x10000u);

    trap_frame f = frame_at(E_MOV_CR3, CODE2);
    f.tf_eax = 0x10000;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_MOV_CR3] + 3);
    f.tf_eax = 0x20000;
    o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "a new CR3 is the emulator's";
    EXPECT_EQ(vm->v_wincr3, 0x10000u);

    const std::uint8_t idtr[6] = {0xFF, 0x03, 0x00, 0x60, 0x03, 0x00};
    std::memcpy(image + 0x35008, idtr, 6);
    f = frame_at(E_LIDT_INVLPG, CODE2);
    f.tf_ebx = 0x35000;
    f.tf_eax = 0x402000;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(std::memcmp(image + IDT_IMAGE, idtr, 6), 0) << "the IDT image took the 6 bytes";
    EXPECT_EQ(o.f.tf_eip, at[E_LIDT_INVLPG] + 7);
}

// The emulator's HLT patches: PUSHF, POPF and HLT by the hash of EIP, the
// record found moves to the front of its chain.
TEST_F(PmOnQemu, HltPatches)
{
    constexpr std::uint32_t TABLE = 0x36000, RECS = 0x37000;
    vm->v_hltmask = 0x7;
    vm->v_hlttable = TABLE;
    const std::uint32_t eips[3] = {at[E_HLT_PATCHES], at[E_HLT_PATCHES] + 3, at[E_HLT_PATCHES] + 4};
    const std::uint8_t ops[3] = {0x9C, 0x9D, 0xF4};
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t rec = RECS + i * 32;
        set32(rec + 4, eips[i]);
        image[rec + 16] = ops[i];
        // Behind a record of another EIP in the same slot.
        const std::uint32_t other = RECS + 0x200 + i * 32;
        set32(other, rec);
        set32(other + 4, eips[i] + 8);
        set32(TABLE + (eips[i] & 7) * 20, other);
    }
    vflags(EFL_IF);
    trap_frame f = frame_at(E_HLT_PATCHES, CODE2);
    f.tf_edi = VIOPL3 | 0x2;
    outcome o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_esi & (EFL_IF | EFL_NT), EFL_IF) << "PUSHF showed the virtual flags";
    EXPECT_EQ(vm->v_flags & (EFL_IF | VIOPL3), VIOPL3) << "POPF at level 2 took IOPL and IF";
    EXPECT_EQ(o.idles, 1) << "the patched HLT idles";
    EXPECT_EQ(o.f.tf_esp, STACK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(get32(TABLE + (eips[i] & 7) * 20), RECS + i * 32u) << "found record to the front";

    vm->v_hltmask = 0;
    o = run(frame_at(E_HLT_PATCHES, CODE2));
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "no patches: the general handler";
}

// The invalid-opcode services: recording and unmapping, the SIDT pattern,
// and a number without a service for the emulator.
TEST_F(PmOnQemu, InvalidOpcodeServices)
{
    trap_frame f = frame_at(E_SERVICES, CODE2);
    f.tf_edi = 0x400;
    f.tf_esi = 3;
    outcome o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(o.f.tf_eip, at[E_SERVICES] + 12);
    EXPECT_EQ(vm->v_pgsvc[0], 0x400u);
    EXPECT_EQ(vm->v_pgsvc[1], 3u);
    EXPECT_EQ(o.f.tf_eax, STACK + 0x1Cu) << "0x44's register update";

    f = frame_at(E_SIDT, CODE2);
    f.tf_ebp = 0x45000;
    o = run(f);
    ASSERT_TRUE(o.at_ud2) << o.why;
    EXPECT_EQ(std::memcmp(image + 0x45000 - 8, image + SIDT_IMAGE, 6), 0);
    EXPECT_EQ(o.f.tf_eip, at[E_SIDT] + 4);

    o = run(frame_at(E_UNKNOWN_SERVICE, CODE2));
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "no service: the emulator's";
    EXPECT_EQ(o.f.tf_eip, at[E_UNKNOWN_SERVICE]);
}

// With guest paging, what the guest's MOV CR3 of the same value, its INVLPG
// and the page services unmap is seen as its next access faulting again;
// a CR3 load of a new value is the emulator's.
TEST_F(PmOnQemu, UnmappingIsSeenAsTheNextAccessFaulting)
{
    ASSERT_NO_FATAL_FAILURE(enable_paging());
    auto touch = [&] {
        trap_frame f = frame_at(E_TOUCH, CODE2);
        f.tf_eax = 0x60000;
        outcome o = run(f);
        EXPECT_TRUE(o.at_ud2) << o.why;
        return o.page_faults;
    };
    auto step = [&](entry e, std::uint32_t eax, std::uint32_t edx = 0) {
        trap_frame f = frame_at(e, CODE2);
        f.tf_eax = eax;
        f.tf_edx = edx;
        outcome o = run(f);
        EXPECT_TRUE(o.at_ud2) << o.why;
    };
    EXPECT_GE(touch(), 1) << "the data page faults in";
    EXPECT_EQ(touch(), 0) << "and stays";

    step(E_MOV_CR3, vm->v_wincr3);
    EXPECT_GE(touch(), 1) << "MOV CR3 of the same value unmapped it";
    EXPECT_EQ(touch(), 0);

    step(E_INVLPG, 0x60000);
    EXPECT_EQ(touch(), 1) << "INVLPG unmapped that page";
    step(E_INVLPG, 0x61000);
    EXPECT_EQ(touch(), 0) << "and no other";

    struct {
        entry e;
        std::uint32_t edx;
        int faults;
        const char* what;
    } const services[] = {
        {E_SVC29, 0x60000, 1, "0x29 unmaps the page of EDX"},
        {E_SVC29, 0x70000, 0, "only that page"},
        {E_SVC2C, 0, 1, "0x2C unmaps everything"},
    };
    for (const auto& c : services) {
        step(c.e, 0, c.edx);
        EXPECT_EQ(touch(), c.faults) << c.what;
    }

    trap_frame f = frame_at(E_MOV_CR3, CODE2);
    f.tf_eax = 0x20000;
    outcome o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm) << "a new CR3 is the emulator's";
}

// A frame the CPU could not load comes back from the stub: a data selector
// hidden from level 3 is resumed as 0 and the guest goes on; a CS past the
// LDT faults the IRETD, the frame gets trap 13 with its error and the VM stops.
TEST_F(PmOnQemu, ResumeMendsADataSelectorAndStopsOnABadCs)
{
    struct {
        const char* what;
        bool es;
    } cases[] = {{"DS", false}, {"ES", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trap_frame f = frame_at(E_IRET_SAME, CODE3);
        (c.es ? f.tf_es : f.tf_ds) = DATA2;
        outcome o = run(f);
        ASSERT_TRUE(o.at_ud2) << o.why;
        EXPECT_EQ(o.resume_faults, 1) << "one reload faulted, the retry went through";
        EXPECT_EQ(o.f.tf_eax, 0x5A5Eu) << "the guest went on";
        EXPECT_EQ(c.es ? o.f.tf_es : o.f.tf_ds, 0u);
    }

    trap_frame f = frame_at(E_IRET_SAME, CODE3);
    f.tf_cs = 0x57;
    f.tf_eax = 0x1234;
    outcome o = run(f);
    EXPECT_EQ(o.action, klv_trap_action::end_vm);
    EXPECT_EQ(o.resume_faults, 1);
    EXPECT_EQ(o.f.tf_trapno, 13u);
    EXPECT_EQ(o.f.tf_err, 0x54u);
    EXPECT_EQ(o.f.tf_cs, 0x57u) << "the frame being resumed";
    EXPECT_EQ(o.f.tf_eax, 0x1234u);
    EXPECT_NE(o.why.find("trap 13"), std::string::npos) << o.why;

    // A reload fault of an external event is not the frame's: the VM stops.
    f = frame_at(E_IRET_SAME, CODE3);
    f.tf_trapno = 13;
    f.tf_err = 0x19;
    char why[200] = {};
    EXPECT_EQ(_M_km_gptrap(vm, f, KLV_RESUME_DS, why, sizeof why), -1);
    EXPECT_EQ(f.tf_ds, DATA3) << "left as it was";
    EXPECT_EQ(f.tf_err, 0x19u);
}

// REP OUTSB and INSB to port 0x600 are the fast path's only from the guest's
// string-I/O code selector 0x2A, a selector of the guest's GDT, which guest
// code cannot run in here; from LDT code in the same slots, or any other,
// they go to the emulator and the port's device is not reached.
TEST_F(PmOnQemu, RepStringIoFromOtherCodeIsTheEmulators)
{
    ASSERT_NE(_M_add_default(vm->hooks), 0);
    vpistr* dev = _vxdi_alloc_vpistr(vm->hooks);
    ASSERT_NE(dev, nullptr);
    dev->handler = string_port;
    io_range want{0x600, 0x600, dev};
    ASSERT_NE(_vxdi_add_vpi(vm->hooks, &want), nullptr);
    std::memcpy(image + 0x38000, "KLV", 3);
    g_string_port.clear();
    for (std::uint16_t cs : {STRIO_CODE, CODE2}) {
        trap_frame f = frame_at(E_REP_OUTSB, cs);
        f.tf_ds = STRIO_DATA;
        f.tf_esi = 0x38000;
        f.tf_ecx = 3;
        f.tf_edx = 0x600;
        outcome o = run(f);
        EXPECT_EQ(o.action, klv_trap_action::end_vm) << "code " << cs;
        EXPECT_EQ(o.f.tf_eip, at[E_REP_OUTSB]);
        EXPECT_EQ(o.f.tf_ecx, 3u);
    }
    EXPECT_EQ(g_string_port, "");
}

// The selector checks of the emulator's set-up calls.
TEST_F(PmOnQemu, SelectorChecks)
{
    EXPECT_EQ(_M_validcsss(vm, CODE3, DATA3), 1);
    EXPECT_EQ(_M_validcsss(vm, DATA3, DATA3), 0) << "not code";
    EXPECT_EQ(_M_validcsss(vm, CODE3 & ~3, DATA3), 0) << "RPL 0";
    EXPECT_EQ(_M_validss(vm, CODE3), 0);
    EXPECT_EQ(_M_validss(vm, 0x47), 0) << "past the LDT";
    EXPECT_EQ(_M_get_access(vm, CODE2), 0x00C0DA00u) << "as LAR gives it";
}

} // namespace
