// The shadow LDT of call 40 on the qemu back end: ring-3 guest code loads the
// guest's own level-1 and level-3 segments, and a call gate the guest put in
// its LDT faults as not present.
#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver_fixture.h"
#include "host/cpu/qemu_backend.h"
#include "host/cpu/tests/guest_fixture.h"
#include "klv/call_block.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using namespace host::cpu;

constexpr std::uint32_t IMAGE_SIZE = 0x110000, LDT_AT = 0x30000, CODE_AT = 0x20000;
constexpr std::uint64_t CODE32_DPL3 = 0x00CFFA000000FFFFull;
constexpr std::uint64_t DATA32_DPL3 = 0x00CFF2000000FFFFull;
constexpr std::uint64_t DATA16_DPL1 = 0x0000B2000000FFFFull;
constexpr std::uint64_t CALL_GATE = 0x0000EC0000070000ull;  // to 0x07:0, DPL 3

int call(std::uint32_t code, std::uint32_t a1 = 0, std::uint32_t a2 = 0, std::uint32_t a3 = 0)
{
    vm86_call_block b{code, a1, a2, a3, 0};
    std::int64_t rval = 0;
    return _M_vm86(reinterpret_cast<std::uintptr_t>(&b), false, &rval, current_cred(), KLV_SESSION_MINOR);
}

struct LdtOnQemu : DriverTest {
    vm86p* vm = nullptr;
    int fd = -1;
    std::uint8_t* image = nullptr;
    QemuBackend cpu;
    void SetUp() override
    {
        if (test::qemu_program().empty())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        DriverTest::SetUp();
        fd = int(syscall(SYS_memfd_create, "ldt-image", MFD_CLOEXEC));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, IMAGE_SIZE), 0);
        void* p = mmap(nullptr, IMAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(p, MAP_FAILED);
        image = static_cast<std::uint8_t*>(p);
        ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
        vm = _vxdi_tid_to_vm86p(0);
        ASSERT_NE(vm, nullptr);
        ASSERT_EQ(call(0, 0, 0), 0);
        vm->image_base = image;
        vm->image_size = IMAGE_SIZE;
        Config config;
        config.image_fd = fd;
        config.image_size = IMAGE_SIZE;
        ASSERT_TRUE(cpu.start(config)) << cpu.error();
    }
    void TearDown() override
    {
        if (vm) {
            vm->image_base = nullptr;
            vm->image_size = 0;
            _vxdi_release_vm86p(vm);
            _M_task_close(0);
        }
        if (image)
            munmap(image, IMAGE_SIZE);
        if (fd >= 0)
            close(fd);
        if (!IsSkipped())
            DriverTest::TearDown();
    }
    void put(std::uint32_t at, std::uint64_t d) { std::memcpy(image + at, &d, 8); }
    void code(std::uint32_t at, std::vector<std::uint8_t> bytes) { std::memcpy(image + at, bytes.data(), bytes.size()); }
    void sync()
    {
        auto to_cpu = [](void* c, std::uint16_t i, std::uint64_t d) { return static_cast<QemuBackend*>(c)->set_ldt_entry(i, d); };
        ASSERT_TRUE(klv_mldt_sync(vm, to_cpu, &cpu, nullptr)) << cpu.error();
    }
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
    ASSERT_EQ(call(40, LDT_AT, 31, 0), 0);
    ASSERT_NO_FATAL_FAILURE(sync());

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
    ASSERT_NO_FATAL_FAILURE(sync());
    // mov ax,0x1F; mov ds,ax; int 0x91
    code(CODE_AT + 0x80, {0x66, 0xB8, 0x1F, 0x00, 0x8E, 0xD8, 0xCD, 0x91});
    f = run_at(CODE_AT + 0x80);
    EXPECT_EQ(f.tf_err, 0x91u * 8 + 2);
    EXPECT_EQ(f.tf_ds & 0xFFFF, 0x1Fu);
}

} // namespace
