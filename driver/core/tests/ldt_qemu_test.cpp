// The shadow LDT of call 40 on the qemu back end: ring-3 guest code loads the
// guest's own level-1 and level-3 segments, and a call gate the guest put in
// its LDT faults as not present.
#include "driver/core/klv_ldt.h"
#include "qemu_session.h"

#include <gtest/gtest.h>

namespace {

using namespace host::cpu;

constexpr std::uint32_t LDT_AT = 0x30000, CODE_AT = 0x20000;
constexpr std::uint64_t CODE32_DPL3 = 0x00CFFA000000FFFFull;
constexpr std::uint64_t DATA32_DPL3 = 0x00CFF2000000FFFFull;
constexpr std::uint64_t DATA16_DPL1 = 0x0000B2000000FFFFull;
constexpr std::uint64_t CALL_GATE = 0x0000EC0000070000ull;  // to 0x07:0, DPL 3

struct LdtOnQemu : QemuSessionTest {
    LdtOnQemu() : QemuSessionTest("ldt-image") {}
    trap_frame run_at(std::uint32_t eip)
    {
        trap_frame f{};
        f.tf_cs = 0x07;
        f.tf_ss = f.tf_ds = f.tf_es = 0x0F;
        f.tf_eip = eip;
        f.tf_esp = 0x2F000;
        f.tf_eflags = 0x202;
        EXPECT_TRUE(cpu.set_frame(f)) << cpu.error();
        EXPECT_EQ(cpu.run(), RunExit::trap) << cpu.error();
        return cpu.frame();
    }
};

TEST_F(LdtOnQemu, GuestSegmentsLoadAndAGateInTheLdtIsNotPresent)
{
    put(LDT_AT + 0, CODE32_DPL3);
    put(LDT_AT + 8, DATA32_DPL3);
    put(LDT_AT + 16, DATA16_DPL1);
    put(LDT_AT + 24, CALL_GATE);
    ASSERT_EQ(driver_call(40, LDT_AT, 31, 0), 0);
    ASSERT_TRUE(ldt_to_cpu()) << cpu.error();

    // mov ax,0x17; mov ds,ax; mov eax,[0x100]; mov ax,0x0F; mov es,ax; int 0x91
    code(CODE_AT, {0x66, 0xB8, 0x17, 0x00, 0x8E, 0xD8, 0xA1, 0x00, 0x01, 0x00, 0x00,
                   0x66, 0xB8, 0x0F, 0x00, 0x8E, 0xC0, 0xCD, 0x91});
    trap_frame f = run_at(CODE_AT);
    EXPECT_EQ(f.tf_trapno, 13u);
    EXPECT_EQ(f.tf_err, 0x91u * 8 + 2) << "the level-1 and level-3 segments loaded at ring 3";
    EXPECT_EQ(f.tf_ds & 0xFFFF, 0x17u);
    EXPECT_EQ(klv_mldt_guest_dpl(vm, 0x17), 1);

    // call far 0x1F:0 through the guest's gate
    code(CODE_AT + 0x40, {0x9A, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00});
    f = run_at(CODE_AT + 0x40);
    EXPECT_EQ(f.tf_trapno, 11u) << "not present";
    EXPECT_EQ(f.tf_err & 0xFFFC, 0x1Cu);

    // A descriptor the guest writes reaches the CPU once re-vetted.
    put(LDT_AT + 24, DATA32_DPL3);
    ASSERT_EQ(klv_mldt_refresh(vm, 3, 1), 0);
    ASSERT_TRUE(ldt_to_cpu()) << cpu.error();
    // mov ax,0x1F; mov ds,ax; int 0x91
    code(CODE_AT + 0x80, {0x66, 0xB8, 0x1F, 0x00, 0x8E, 0xD8, 0xCD, 0x91});
    f = run_at(CODE_AT + 0x80);
    EXPECT_EQ(f.tf_err, 0x91u * 8 + 2);
    EXPECT_EQ(f.tf_ds & 0xFFFF, 0x1Fu);
}

} // namespace
