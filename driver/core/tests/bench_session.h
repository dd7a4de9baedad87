// The benchmark programs' session: the driver loaded in this process with
// this process as its caller, session 0 with a memory image, and the qemu
// back end on that image.
#pragma once

#include "driver/core/klv_calls.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_module.h"
#include "driver/core/tests/test_caller.h"
#include "driver/core/vm86p.h"
#include "host/cpu/qemu_backend.h"
#include "host/cpu/tests/guest_fixture.h"
#include "klv/call_block.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

struct bench_session {
    test_caller me;
    int fd = -1;
    std::uint8_t* image = nullptr;
    std::uint32_t image_size = 0;
    vm86p* vm = nullptr;
    host::cpu::QemuBackend cpu;
    std::string why;

    // Loads the driver and opens session 0 with a zeroed image of `size`
    // bytes the VM record points at; false (with `why` when it is known).
    bool open(const char* name, std::uint32_t size)
    {
        if (host::cpu::test::qemu_program().empty()) {
            why = "qemu-system-i386 is not installed";
            return false;
        }
        _M_max_num_sessions = 4;
        klv_load();
        loaded_ = true;
        ksvc_set_current(&me.r);
        fd = int(syscall(SYS_memfd_create, name, MFD_CLOEXEC));
        if (fd < 0 || ftruncate(fd, size) != 0)
            return false;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            return false;
        image = static_cast<std::uint8_t*>(p);
        image_size = size;
        if (_M_task_open(0, &me.r.cred) != 0 || !(vm = _vxdi_tid_to_vm86p(0)) || driver_call(0, 0, 0) != 0)
            return false;
        vm->image_base = image;
        vm->image_size = size;
        return true;
    }
    // Starts the back end on the image (after the image holds the guest).
    bool start()
    {
        host::cpu::Config config;
        config.image_fd = fd;
        config.image_size = image_size;
        if (cpu.start(config))
            return true;
        why = cpu.error();
        return false;
    }
    // The vetted shadow LDT into the back end's LDT.
    bool sync_ldt()
    {
        auto put = [](void* c, std::uint16_t i, std::uint64_t d) {
            return static_cast<host::cpu::QemuBackend*>(c)->set_ldt_entry(i, d);
        };
        return klv_mldt_sync(vm, put, &cpu, nullptr);
    }
    ~bench_session()
    {
        if (vm) {
            vm->image_base = nullptr;
            _vxdi_release_vm86p(vm);
            _M_task_close(0);
        }
        if (loaded_) {
            ksvc_set_current(nullptr);
            klv_unload();
        }
        if (image)
            munmap(image, image_size);
        if (fd >= 0)
            close(fd);
    }

private:
    bool loaded_ = false;
};
