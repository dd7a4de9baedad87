// Session 0 of the driver loaded in the test process, its VM record on a
// memory image of the test's own (a memfd), and the qemu back end on that
// image; without qemu the test is skipped.
#pragma once

#include "driver/core/klv_ldt.h"
#include "driver/core/klv_vmspace.h"
#include "driver_fixture.h"
#include "host/cpu/qemu_backend.h"
#include "host/cpu/stub_layout.h"
#include "host/cpu/tests/guest_fixture.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

// The guest's pages as the driver's space gives them, into the back end's
// page tables.
class backend_ptes final : public vki_pte_sink {
public:
    explicit backend_ptes(host::cpu::Backend& cpu) : cpu_(cpu) {}
    bool set_pte(std::uint32_t linear, std::uint32_t pte) override { return cpu_.set_pte(linear, pte); }
    void flush() override { cpu_.flush_tlb(); }
    std::uint32_t linear_limit() const override { return host::cpu::stub::PT_COUNT * 0x400000u; }

private:
    host::cpu::Backend& cpu_;
};

struct QemuSessionTest : DriverTest {
    static constexpr std::uint32_t IMAGE_SIZE = 0x110000;
    vm86p* vm = nullptr;
    int fd = -1;
    std::uint8_t* image = nullptr;
    host::cpu::QemuBackend cpu;
    bool fresh = true;   // the back end's page tables have not been fed yet

    explicit QemuSessionTest(const char* image_name) : image_name_(image_name) {}
    void SetUp() override
    {
        if (host::cpu::test::qemu_program().empty())
            GTEST_SKIP() << "qemu-system-i386 is not installed (package qemu-system-x86)";
        DriverTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(map_test_image(image_name_, IMAGE_SIZE, fd, image));
        ASSERT_NO_FATAL_FAILURE(open_session(vm));
        ASSERT_EQ(driver_call(0, 0, 0), 0);
        vm->image_base = image;
        vm->image_size = IMAGE_SIZE;
        ASSERT_NO_FATAL_FAILURE(before_start());
        host::cpu::Config config;
        config.image_fd = fd;
        config.image_size = IMAGE_SIZE;
        ASSERT_TRUE(cpu.start(config)) << cpu.error();
    }
    // What the image and the record hold before the back end starts.
    virtual void before_start() {}
    void TearDown() override
    {
        close_session_keeping_image(vm);
        if (image)
            munmap(image, IMAGE_SIZE);
        if (fd >= 0)
            close(fd);
        if (!IsSkipped())
            DriverTest::TearDown();
    }
    // The set-up above was skipped or failed: a derived set-up stops too.
    bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

    void put(std::uint32_t at, std::uint64_t d) { std::memcpy(image + at, &d, 8); }
    void code(std::uint32_t at, std::vector<std::uint8_t> bytes) { std::memcpy(image + at, bytes.data(), bytes.size()); }
    // The vetted shadow LDT into the back end's LDT.
    bool ldt_to_cpu()
    {
        auto to_cpu = [](void* c, std::uint16_t i, std::uint64_t d) {
            return static_cast<host::cpu::QemuBackend*>(c)->set_ldt_entry(i, d);
        };
        return klv_mldt_sync(vm, to_cpu, &cpu, nullptr);
    }
    // The space's pages into the back end's page tables: all of them the
    // first time, then what changed.
    void pages_to_cpu()
    {
        backend_ptes sink(cpu);
        vki_space_sync(_M_vpg_space(vm), sink, fresh);
        fresh = false;
    }

private:
    const char* image_name_;
};
