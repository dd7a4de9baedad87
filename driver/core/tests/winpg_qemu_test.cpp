// Guest paging on the qemu back end: ring-3 protected-mode code runs on page
// tables the test builds in guest memory; each access faults in through the
// driver's walk of those tables, and the region contexts reach the CPU's own
// page tables up to the alias.
#include "driver/core/klv_trap.h"
#include "driver/core/klv_vmspace.h"
#include "qemu_session.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace host::cpu;

constexpr std::uint32_t GUEST_MEMORY = 0x100000, SPARE = 0x100000;
constexpr std::uint32_t PD = 0x10000, PT1 = 0x11000, PT_R2 = 0x12000, PT_R3 = 0x13000;
constexpr std::uint32_t P = 1, W = 2, U = 4, A = 0x20, D = 0x40;
constexpr std::uint32_t CODE = 0x400000, STACK = 0x401000, MISSING = 0x405000;  // data at 0x402000, 0x403000
constexpr std::uint32_t R2 = 0x80000000, R3 = 0xAF801000;

struct PagingOnQemu : QemuSessionTest {
    PagingOnQemu() : QemuSessionTest("winpg-image") {}
    void before_start() override
    {
        vm->image_fd = fd;
        vm->memimg[0] = 42;
        vm->memimg[1] = 41;
        vm->memimg[2] = GUEST_MEMORY;
        vm->memimg[12] = SPARE;
        vm->memimg[13] = IMAGE_SIZE;
        ASSERT_EQ(_M_vpg_init_vmem_contexts(vm), 0);
    }
    void SetUp() override
    {
        QemuSessionTest::SetUp();
        if (set_up_stopped())
            return;
        // Flat ring-3 code and data, as the emulator's own segments are.
        ASSERT_TRUE(cpu.set_ldt_entry(0, 0x00CFFA000000FFFFull));
        ASSERT_TRUE(cpu.set_ldt_entry(1, 0x00CFF2000000FFFFull));
    }
    void set(std::uint32_t at, std::uint32_t v) { std::memcpy(image + at, &v, 4); }
    std::uint32_t get(std::uint32_t at) const
    {
        std::uint32_t v;
        std::memcpy(&v, image + at, 4);
        return v;
    }
    // Runs ring-3 code at `eip` until its INT 91h, each page fault through
    // the driver's trap dispatcher; the faults taken.
    int run_at(std::uint32_t eip, trap_frame* out, std::uint16_t cs = 0x07)
    {
        trap_frame f{};
        f.tf_cs = cs;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = eip;
        f.tf_esp = STACK + 0xFF0;
        f.tf_eflags = 0x202;
        int faults = 0;
        for (int i = 0; i < 32; ++i) {
            pages_to_cpu();
            EXPECT_TRUE(ldt_to_cpu()) << cpu.error();
            EXPECT_TRUE(cpu.set_frame(f)) << cpu.error();
            if (cpu.run() != RunExit::trap) {
                ADD_FAILURE() << "no trap: " << cpu.error();
                return -1;
            }
            f = cpu.frame();
            if (f.tf_trapno == 13 && f.tf_err == 0x91u * 8 + 2) {
                *out = f;
                return faults;
            }
            if (f.tf_trapno == 13) {  // the driver may complete it (an SS load)
                char why13[200] = {};
                trap_frame g = f;
                if (klv_dispatch_trap(vm, g, why13, sizeof why13) != klv_trap_action::resume) {
                    *out = f;
                    return -1;
                }
                f = g;
                continue;
            }
            if (f.tf_trapno != 14 && f.tf_trapno != 1) {
                *out = f;
                return -1;
            }
            faults += f.tf_trapno == 14;
            vm->cpu_fault_addr = cpu.fault_address();
            char why[200] = {};
            if (klv_dispatch_trap(vm, f, why, sizeof why) != klv_trap_action::resume) {
                ADD_FAILURE() << why;
                return -1;
            }
            if (vm->irbits & IR_PGFAULT) {
                *out = f;
                return -2;  // posted for the guest
            }
            if (vm->irbits & IR_INT21) {
                *out = f;
                return -3;  // the LDT write event for the emulator
            }
        }
        ADD_FAILURE() << "the code never reached its INT 91h";
        return -1;
    }
};

TEST_F(PagingOnQemu, GuestAccessesFaultInThroughTheGuestsTables)
{
    set(PD + (CODE >> 22) * 4, PT1 | P | W | U);
    set(PD + (R2 >> 22) * 4, PT_R2 | P | W | U);
    set(PD + (R3 >> 22) * 4, PT_R3 | P | W | U);
    set(PT1 + 0 * 4, 0x20000 | P | U);       // code, read-only
    set(PT1 + 1 * 4, 0x21000 | P | W | U);   // stack
    set(PT1 + 2 * 4, 0x22000 | P | W | U);   // data
    set(PT1 + 3 * 4, 0x105000 | P | W | U);  // past RAM: the spare page
    set(PT_R2 + 0 * 4, 0x24000 | P | W | U);
    set(PT_R3 + ((R3 >> 12) & 0x3FF) * 4, 0x23000 | P | U);
    set(0x22000, 0x11223344);
    set(SPARE, 0x5BA4E);
    set(0x23000, 0xAB3);
    // mov eax,[0x402000]; mov [0x402004],eax; mov ebx,[0x403000]; mov ecx,[R3];
    // mov [R2],ecx; int 0x91
    code(0x20000, {0xA1, 0x00, 0x20, 0x40, 0x00, 0xA3, 0x04, 0x20, 0x40, 0x00, 0x8B, 0x1D, 0x00, 0x30, 0x40,
                   0x00, 0x8B, 0x0D, 0x00, 0x10, 0x80, 0xAF, 0x89, 0x0D, 0x00, 0x00, 0x00, 0x80, 0xCD, 0x91});
    ASSERT_EQ(driver_call(43, 1, 1, PD), 0);

    trap_frame f{};
    const int faults = run_at(CODE, &f);
    EXPECT_EQ(faults, 6) << "code, data read, its first write, the spare page, regions 3 and 2";
    EXPECT_EQ(f.tf_eax, 0x11223344u);
    EXPECT_EQ(get(0x22004), 0x11223344u) << "the write reached the guest's frame";
    EXPECT_EQ(f.tf_ebx, 0x5BA4Eu) << "a frame past RAM reads the spare page";
    EXPECT_EQ(f.tf_ecx, 0xAB3u);
    EXPECT_EQ(get(0x24000), 0xAB3u);
    EXPECT_EQ(get(PT1 + 0 * 4), 0x20000u | P | U | A) << "code: accessed, not dirty";
    EXPECT_EQ(get(PT1 + 2 * 4), 0x22000u | P | W | U | A | D);
    EXPECT_EQ(get(PT1 + 3 * 4), 0x105000u | P | W | U | A);
    EXPECT_EQ(get(PT_R2), 0x24000u | P | W | U | A | D);
    EXPECT_EQ(get(PD + (CODE >> 22) * 4), PT1 | P | W | U | A);

    // Another memory context starts empty; the first kept its pages.
    ASSERT_EQ(driver_call(52, 2, 0), 0);
    EXPECT_EQ(run_at(CODE, &f), 3) << "region 1's three pages again (the data page is dirty now: one fault)";
    ASSERT_EQ(driver_call(52, 1, 0), 0);
    EXPECT_EQ(run_at(CODE, &f), 0) << "context 1 kept its pages";

    // A page the guest's tables lack is posted for the guest.
    code(0x20100, {0xA1, 0x00, 0x50, 0x40, 0x00, 0xCD, 0x91});  // mov eax,[MISSING]; int 0x91
    EXPECT_EQ(run_at(CODE + 0x100, &f), -2);
    EXPECT_EQ(vm->v_wincr2, MISSING);
    EXPECT_EQ(vm->v_pferr, U);
    EXPECT_EQ(f.tf_eip, CODE + 0x100) << "the guest's instruction runs again once the fault is handled";
}

// The guest's LDT on its read-only pages, without guest paging: with writes
// allowed a descriptor the guest writes there (a 16-bit level-1 data
// segment) is in the table at once: level-3 code cannot load it (its view
// hides level-1 descriptors), level-1 code can, and completes an SS load of
// its own level; a call gate written there is installed not present; with
// writes refused the write reaches the emulator as the LDT write event.
TEST_F(PagingOnQemu, GuestWritesToItsLdtAreVettedOrReported)
{
    constexpr std::uint32_t LDT = 0x30000;
    const std::uint32_t saved = _M_ldt_aflag;
    const std::uint64_t code32 = 0x00CFFA000000FFFFull, data32 = 0x00CFF2000000FFFFull;
    const std::uint64_t code32_dpl1 = 0x00CFBA000000FFFFull, data32_dpl1 = 0x00CFB2000000FFFFull;
    std::memcpy(image + LDT, &code32, 8);
    std::memcpy(image + LDT + 8, &data32, 8);
    std::memcpy(image + LDT + 32, &code32_dpl1, 8);
    std::memcpy(image + LDT + 40, &data32_dpl1, 8);
    ASSERT_EQ(driver_call(40, LDT, 47, 0), 0);
    set(0x22010, 0x1616);
    // mov dword [LDT+24],0x2000FFFF; mov dword [LDT+28],0x0000B202 (base
    // 0x22000, 16-bit, DPL 1); mov ax,0x1F; mov ds,ax
    code(0x20000, {0xC7, 0x05, 0x18, 0x00, 0x03, 0x00, 0xFF, 0xFF, 0x00, 0x20, 0xC7, 0x05, 0x1C, 0x00, 0x03, 0x00,
                   0x02, 0xB2, 0x00, 0x00, 0x66, 0xB8, 0x1F, 0x00, 0x8E, 0xD8, 0xCD, 0x91});
    // level 1: mov ax,0x1F; mov ds,ax; mov eax,[0x10]; mov bx,0x2D; mov ss,bx; int 0x91
    code(0x20040, {0x66, 0xB8, 0x1F, 0x00, 0x8E, 0xD8, 0xA1, 0x10, 0x00, 0x00, 0x00, 0x66, 0xBB, 0x2D, 0x00, 0x8E,
                   0xD3, 0xCD, 0x91});
    // mov dword [LDT+16],0x00070000; mov dword [LDT+20],0x0000EC00 (a call
    // gate); call far 0x17:0
    code(0x20100, {0xC7, 0x05, 0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0xC7, 0x05, 0x14, 0x00, 0x03, 0x00,
                   0x00, 0xEC, 0x00, 0x00, 0x9A, 0x00, 0x00, 0x00, 0x00, 0x17, 0x00});
    _M_ldt_aflag = 2;
    klv_mldt_set_view(vm, 3);
    trap_frame f{};
    EXPECT_EQ(run_at(0x20000, &f), -1);
    EXPECT_EQ(f.tf_trapno, 11u) << "level 3 does not see the level-1 segment";
    EXPECT_EQ(f.tf_err & 0xFFFC, 0x1Cu);
    EXPECT_TRUE(klv_mldt_view_hides(vm, 0x1F)) << "the view's fault, not the guest's";
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x1F), 1) << "the written descriptor is in the table";

    klv_mldt_set_view(vm, 1);  // as the transfer to level 1 sets it
    EXPECT_EQ(run_at(0x20040, &f, 0x27), 0);
    EXPECT_EQ(f.tf_eax, 0x1616u) << "level 1 loads it";
    EXPECT_EQ(f.tf_ds & 0xFFFF, 0x1Fu);
    EXPECT_EQ(f.tf_ss & 0xFFFF, 0x2Fu) << "SS of RPL 1 completed by the driver (held with RPL 3)";

    klv_mldt_set_view(vm, 3);
    EXPECT_EQ(run_at(0x20100, &f), -1);
    EXPECT_EQ(f.tf_trapno, 11u) << "the gate is not present";
    EXPECT_EQ(f.tf_err & 0xFFFC, 0x14u);
    EXPECT_FALSE(klv_mldt_view_hides(vm, 0x17)) << "a gate is the guest's own fault";

    _M_ldt_aflag = 1;
    code(0x20200, {0xC7, 0x05, 0x20, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCD, 0x91});
    EXPECT_EQ(run_at(0x20200, &f), -3);
    EXPECT_EQ(vm->v_ldtwaddr, LDT + 0x20);
    EXPECT_EQ(f.tf_eip, 0x20200u) << "the write has not happened";
    _M_ldt_aflag = saved;
}

} // namespace
