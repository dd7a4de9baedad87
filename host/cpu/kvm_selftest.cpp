/*
 * Tests how the host's KVM treats V86 code by running four tiny guest programs, then chooses a
 * back end. kvm_v86_selftest() makes one VM and one vCPU; for each case it rebuilds guest memory,
 * loads registers that start directly in V86 mode and compares the first vector a handler reports
 * with the expected one. choose_backend() puts the outcome into its texts, but picks qemu whenever
 * the program is found, whether or not KVM passed. make_chosen_backend() falls back to a back end
 * that only carries the reason.
 */
#include "host/cpu/kvm_selftest.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/cpu/fake_backend.h"
#include "host/cpu/qemu_backend.h"

namespace host::cpu {
namespace {

// Guest layout of the self-test (physical = linear, paging off).
constexpr uint32_t MEM_SIZE = 0x20000;
constexpr uint32_t GDT = 0x1000, IDT = 0x2000, HANDLERS = 0x3000, TSS = 0x4000, STACK_TOP = 0x9000;
constexpr uint32_t CODE = 0x10000;  // V86 1000:0000
constexpr uint16_t REPORT_PORT = 0x10;

// Closes its descriptor on every return path. The mappings are guarded by objects declared later,
// so they are undone before the descriptors close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// Scatters base and limit over the eight bytes as the x86 descriptor format wants them. The TSS
// entry, base 0x4000 and limit 0x2068, becomes 68 20 00 40 00 8B 00 00.
void put_descriptor(uint8_t* mem, uint32_t at, uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    uint8_t* d = mem + at;
    d[0] = uint8_t(limit);
    d[1] = uint8_t(limit >> 8);
    d[2] = uint8_t(base);
    d[3] = uint8_t(base >> 8);
    d[4] = uint8_t(base >> 16);
    d[5] = access;
    d[6] = uint8_t((flags << 4) | ((limit >> 16) & 0xF));
    d[7] = uint8_t(base >> 24);
}

// Ring-0 world: every vector's handler reports its number on REPORT_PORT.
void build_machine(uint8_t* mem) {
    std::memset(mem, 0, MEM_SIZE);
    // Flat ring-0 code (selector 0x08) and data (0x10): flags 0xC select 32-bit and 4 KB units, so
    // limit 0xFFFFF spans 4 GB.
    put_descriptor(mem, GDT + 0x08, 0, 0xFFFFF, 0x9A, 0xC);
    put_descriptor(mem, GDT + 0x10, 0, 0xFFFFF, 0x92, 0xC);
    put_descriptor(mem, GDT + 0x18, TSS, 104 + 8192, 0x8B, 0x0);
    for (uint32_t v = 0; v < 256; ++v) {
        // Handlers are four bytes apart, so vector 13 starts at 0x3034. They need no IRET: the OUT
        // leaves KVM_RUN, and the test does not resume the guest after it.
        uint32_t h = HANDLERS + v * 4;
        mem[h] = 0xB0;  // mov al, v
        mem[h + 1] = uint8_t(v);
        mem[h + 2] = 0xE6;  // out REPORT_PORT, al
        mem[h + 3] = REPORT_PORT;
        uint8_t* g = mem + IDT + v * 8;
        g[0] = uint8_t(h);
        g[1] = uint8_t(h >> 8);
        g[2] = 0x08;
        g[3] = 0;
        g[4] = 0;
        // A present 32-bit interrupt gate with DPL 0.
        g[5] = 0x8E;
        g[6] = uint8_t(h >> 16);
        g[7] = uint8_t(h >> 24);
    }
    // ESP0 and, in the next line, SS0: the CPU switches to this stack when an exception leaves V86
    // mode.
    std::memcpy(mem + TSS + 4, &STACK_TOP, 4);
    mem[TSS + 8] = 0x10;
    // The I/O bitmap starts right behind the 104-byte TSS.
    mem[TSS + 102] = 104;
    // A set bit denies a port, so all 65536 are denied. The extra byte is needed because the CPU
    // reads two bitmap bytes per check; it sits at offset 104 + 8192, which is the segment limit.
    std::memset(mem + TSS + 104, 0xFF, 8192 + 1);
}

// In V86 mode the hidden segment parts must agree with real-mode addressing: base is selector * 16
// (0x1000 gives 0x10000), limit 0xFFFF, and a writable data type at DPL 3.
kvm_segment v86_segment(uint16_t selector) {
    kvm_segment s{};
    s.base = uint64_t(selector) << 4;
    s.limit = 0xFFFF;
    s.selector = selector;
    s.type = 3;
    s.present = 1;
    s.dpl = 3;
    s.s = 1;
    return s;
}

struct Case {
    const char* what;
    uint8_t code[4];
    uint32_t iopl;
    int vector;  // the exception it must raise
};

} // namespace

KvmSelfTest kvm_v86_selftest(const char* device) {
    KvmSelfTest result;
    Fd kvm, vm, vcpu;
    kvm.fd = open(device, O_RDWR | O_CLOEXEC);
    if (kvm.fd < 0) {
        result.reason = std::string(device) + ": " + std::strerror(errno);
        return result;
    }
    if (ioctl(kvm.fd, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
        result.reason = "unsupported KVM API version";
        return result;
    }
    vm.fd = ioctl(kvm.fd, KVM_CREATE_VM, 0);
    if (vm.fd < 0) {
        result.reason = std::string("cannot create a KVM VM: ") + std::strerror(errno);
        return result;
    }
    void* mem_p = mmap(nullptr, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem_p == MAP_FAILED) {
        result.reason = std::string("mmap: ") + std::strerror(errno);
        return result;
    }
    uint8_t* mem = static_cast<uint8_t*>(mem_p);
    struct Unmap {
        void* p;
        ~Unmap() { munmap(p, MEM_SIZE); }
    } unmap_mem{mem_p};
    kvm_userspace_memory_region region{};
    region.slot = 0;
    region.guest_phys_addr = 0;
    region.memory_size = MEM_SIZE;
    region.userspace_addr = reinterpret_cast<uint64_t>(mem);
    if (ioctl(vm.fd, KVM_SET_USER_MEMORY_REGION, &region) != 0) {
        result.reason = std::string("KVM_SET_USER_MEMORY_REGION: ") + std::strerror(errno);
        return result;
    }
    // Intel needs a TSS area for real-mode emulation; harmless elsewhere.
    (void)ioctl(vm.fd, KVM_SET_TSS_ADDR, 0xFFFBD000ul);
    vcpu.fd = ioctl(vm.fd, KVM_CREATE_VCPU, 0);
    if (vcpu.fd < 0) {
        result.reason = std::string("cannot create a KVM vCPU: ") + std::strerror(errno);
        return result;
    }
    int run_size = ioctl(kvm.fd, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (run_size <= 0) {
        result.reason = "KVM_GET_VCPU_MMAP_SIZE failed";
        return result;
    }
    // The mapping is larger than struct kvm_run: the data of port accesses lies in it too, at
    // io.data_offset.
    void* run_p = mmap(nullptr, size_t(run_size), PROT_READ | PROT_WRITE, MAP_SHARED, vcpu.fd, 0);
    if (run_p == MAP_FAILED) {
        result.reason = std::string("mmap of the vCPU: ") + std::strerror(errno);
        return result;
    }
    struct UnmapRun {
        void* p;
        size_t n;
        ~UnmapRun() { munmap(p, n); }
    } unmap_run{run_p, size_t(run_size)};
    auto* run = static_cast<kvm_run*>(run_p);

    // The bytes after the tested instruction catch a CPU that runs on. In the PUSHF, INT and IN
    // cases it meets 0F 0B (UD2) and reports vector 6 instead of 13; after 0F 00 00 it meets HLT,
    // which is privileged and gives 13 instead of 6.
    const Case cases[] = {
        {"PUSHF at IOPL 0 did not raise #GP", {0x9C, 0x0F, 0x0B, 0x90}, 0, 13},
        {"INT 21h at IOPL 0 did not raise #GP", {0xCD, 0x21, 0x0F, 0x0B}, 0, 13},
        {"0F 00 00 did not raise #UD", {0x0F, 0x00, 0x00, 0xF4}, 0, 6},
        {"IN at IOPL 3 ignored the I/O bitmap", {0xEC, 0x0F, 0x0B, 0x90}, 3, 13},
    };
    for (const Case& c : cases) {
        // Memory is rebuilt each time because the previous case has pushed onto the stacks.
        build_machine(mem);
        std::memcpy(mem + CODE, c.code, sizeof c.code);
        // Read first, so that the fields not assigned below keep the values KVM gave them.
        kvm_sregs sregs{};
        if (ioctl(vcpu.fd, KVM_GET_SREGS, &sregs) != 0) {
            result.reason = std::string("KVM_GET_SREGS: ") + std::strerror(errno);
            return result;
        }
        sregs.cs = v86_segment(uint16_t(CODE >> 4));
        sregs.ds = sregs.es = sregs.fs = sregs.gs = v86_segment(0);
        // Base 0x8000 with SP 0xFFFE puts the V86 stack top at 0x17FFE, inside the 128 KB of guest
        // memory.
        sregs.ss = v86_segment(0x800);
        sregs.tr = kvm_segment{};
        sregs.tr.base = TSS;
        sregs.tr.limit = 104 + 8192;
        sregs.tr.selector = 0x18;
        // A busy 32-bit TSS, matching access byte 0x8B in the GDT.
        sregs.tr.type = 11;
        sregs.tr.present = 1;
        sregs.ldt = kvm_segment{};
        sregs.ldt.unusable = 1;
        sregs.gdt.base = GDT;
        sregs.gdt.limit = 0x1F;
        sregs.idt.base = IDT;
        sregs.idt.limit = 256 * 8 - 1;
        sregs.cr0 = 0x11;  // PE, ET
        sregs.cr4 = 0;
        sregs.efer = 0;
        if (ioctl(vcpu.fd, KVM_SET_SREGS, &sregs) != 0) {
            result.reason = std::string("KVM refuses a V86 state: ") + std::strerror(errno);
            return result;
        }
        kvm_regs regs{};
        regs.rip = 0;
        regs.rsp = 0xFFFE;
        regs.rdx = 0x60;
        // VM (bit 17), the fixed bit 1, IF and the IOPL field: IOPL 3 gives 0x23202.
        regs.rflags = 0x20002 | 0x200 | (uint64_t(c.iopl) << 12);
        if (ioctl(vcpu.fd, KVM_SET_REGS, &regs) != 0) {
            result.reason = std::string("KVM_SET_REGS: ") + std::strerror(errno);
            return result;
        }
        int vector = -1;
        // An I/O exit other than the report, such as an IN that got past the bitmap, is resumed so
        // that the next instruction can tell. The bound of eight keeps a guest that never reports
        // from looping here.
        for (int exits = 0; exits < 8 && vector < 0; ++exits) {
            if (ioctl(vcpu.fd, KVM_RUN, 0) != 0) {
                if (errno == EINTR)
                    continue;
                result.reason = std::string("KVM_RUN: ") + std::strerror(errno);
                return result;
            }
            if (run->exit_reason == KVM_EXIT_IO && run->io.port == REPORT_PORT &&
                run->io.direction == KVM_EXIT_IO_OUT) {
                vector = reinterpret_cast<uint8_t*>(run)[run->io.data_offset];
            } else if (run->exit_reason != KVM_EXIT_IO) {
                // Adding 1000 keeps exit reasons apart from vectors 0 to 255: exit 8 is stored as
                // 1008 and printed as "KVM exit 8".
                vector = 1000 + int(run->exit_reason);  // reported as a mismatch below
            }
        }
        if (vector != c.vector) {
            // A mismatch does not end the test, so the reason lists each failing case.
            if (!result.reason.empty())
                result.reason += "; ";
            result.reason += std::string(c.what) +
                             (vector < 0      ? " (no exception)"
                              : vector >= 1000 ? " (KVM exit " + std::to_string(vector - 1000) + ")"
                                               : " (vector " + std::to_string(vector) + ")");
        }
    }
    result.passed = result.reason.empty();
    return result;
}

BackendChoice choose_backend(const std::string& qemu_program, const char* kvm_device) {
    BackendChoice choice;
    KvmSelfTest kvm = kvm_v86_selftest(kvm_device);
    std::string kvm_text = kvm.passed ? "KVM passed its V86 self-test, but this build has no kvm back end"
                                      : "KVM V86 self-test failed: " + kvm.reason;
    std::string qemu = QemuBackend::find_program(qemu_program);
    if (!qemu.empty()) {
        choice.name = "qemu";
        choice.reason = kvm_text;
        choice.log_line = "CPU back end: qemu (" + qemu + "); " + kvm_text;
    } else {
        choice.reason = "no CPU back end: " + qemu_program +
                        " is not installed (Debian package qemu-system-x86) and " + kvm_text;
        choice.log_line = choice.reason;
    }
    return choice;
}

std::unique_ptr<Backend> make_chosen_backend(const BackendChoice& choice) {
    // A null result, as for a name without a back end, leads to the one whose start() fails with
    // the reason.
    if (auto b = make_backend(choice.name))
        return b;
    return std::make_unique<UnavailableBackend>(choice.reason);
}

} // namespace host::cpu
