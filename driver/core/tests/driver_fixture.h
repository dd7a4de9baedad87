// The driver loaded in the test process, with a request of this process as
// the caller.
#pragma once

#include "driver/core/klv_module.h"
#include "driver/core/tests/test_caller.h"
#include "driver/core/vm86p.h"
#include "host/kernel/ksvc.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct DriverTest : ::testing::Test {
    test_caller me;
    void SetUp() override
    {
        ksvc_set_lockcheck(lockcheck::abort);
        _M_max_num_sessions = 4;
        klv_load();
        ksvc_set_current(&me.r);
    }
    void TearDown() override
    {
        ksvc_set_current(nullptr);
        klv_unload();
        EXPECT_EQ(_M_kmem_count(0), 0) << "per-VM blocks left behind";
        EXPECT_EQ(_M_kmem_count(1), 0);
    }
    // Session 0 closed, its record freed without the memory image, which is
    // the test's own.
    static void close_session_keeping_image(vm86p* vm)
    {
        if (!vm)
            return;
        vm->image_fd = -1;
        vm->image_base = nullptr;
        vm->image_size = 0;
        _vxdi_release_vm86p(vm);
        _M_task_close(0);
    }
    // Session 0 opened by this caller, and its VM record.
    void open_session(vm86p*& vm)
    {
        ASSERT_EQ(_M_task_open(0, &me.r.cred), 0);
        vm = _vxdi_tid_to_vm86p(0);
        ASSERT_NE(vm, nullptr);
    }
};

// The driver's console lines while it lives.
class console_capture {
public:
    console_capture() : f_(std::tmpfile()) { ksvc_set_console(f_, false); }
    ~console_capture()
    {
        ksvc_set_console(nullptr, false);
        std::fclose(f_);
    }
    std::string text() const
    {
        std::fflush(f_);
        std::string s;
        std::rewind(f_);
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0)
            s.append(buf, n);
        return s;
    }

private:
    FILE* f_;
};

// A zeroed memory image of `size` bytes of the test's own: a memfd, its
// descriptor in `fd`, mapped shared at `image`.
inline void map_test_image(const char* name, std::uint32_t size, int& fd, std::uint8_t*& image)
{
    fd = memfd_create(name, MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    image = static_cast<std::uint8_t*>(p);
}

// The same image handed to the VM record, which unmaps and closes it when it
// is freed.
inline void give_test_image(vm86p* vm, const char* name, std::uint32_t size)
{
    int fd = -1;
    std::uint8_t* image = nullptr;
    ASSERT_NO_FATAL_FAILURE(map_test_image(name, size, fd, image));
    vm->image_fd = fd;
    vm->image_base = image;
    vm->image_size = size;
}
