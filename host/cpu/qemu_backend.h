// Back end `qemu`: one qemu-system-i386 (TCG) process per VM, running our
// ring-0 stub as its firmware. The memory image is the guest's RAM through
// ivshmem (file offset = guest physical address); the stub's own RAM is a
// shared file holding its tables and the mailbox for trap frames.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "host/cpu/backend.h"
#include "host/cpu/stub_layout.h"

namespace host::cpu {

class QemuBackend final : public Backend {
public:
    QemuBackend() = default;
    ~QemuBackend() override;

    const char* name() const override { return "qemu"; }
    bool start(const Config& config) override;
    const std::string& error() const override { return error_; }

    GuestMemory& memory() override { return image_.view(); }
    void invalidate_code(uint32_t addr, uint32_t len) override;

    const trap_frame& frame() const override { return frame_; }
    uint32_t fault_address() const override { return fault_addr_; }
    ResumeAt resume_fault_at() const override { return resume_at_; }
    bool set_frame(const trap_frame& frame) override;

    using Backend::run;
    RunExit run(Clock::time_point deadline) override;
    void kick() override;

    bool set_io_trap(uint16_t port, bool trap) override;
    bool set_gate_dpl(uint8_t vector, unsigned dpl) override;
    bool set_ldt_entry(uint16_t index, uint64_t descriptor) override;
    bool set_pte(uint32_t linear, uint32_t pte) override;
    void flush_tlb() override;
    bool set_timer_rate(uint32_t hz) override;
    bool attach_area(int fd, uint32_t linear, uint32_t length) override;

    // The size the image file was extended to (a power of two).
    uint32_t window_size() const { return window_; }
    pid_t pid() const { return pid_; }
    // The vCPU thread's id (from the monitor), or -1.
    pid_t vcpu_thread() const { return vcpu_tid_; }

    // The program on PATH (or the path itself when it holds a slash); "" when absent.
    static std::string find_program(const std::string& name);
    // Smallest power of two >= size (and >= 64 KB).
    static uint32_t window_for(uint32_t size);

private:
    bool fail(const std::string& why);
    bool launch(const Config& config, const std::string& program);
    bool wait_ready(const Config& config);
    enum class Wait { reported, timed_out, kicked, failed };
    Wait wait_report(Clock::time_point deadline);
    void notify_guest();
    void drain_serial();
    void inject_nmi();
    void stop_process();
    bool bind_vcpu(int cpu);
    std::string qmp_command(const std::string& command);
    std::string qemu_log() const;
    stub::Mailbox& mbox() const { return *reinterpret_cast<stub::Mailbox*>(ram_); }
    uint8_t* ram(uint32_t phys) const { return ram_ + phys; }
    void queue_invalidation(uint32_t addr, uint32_t len);
    bool prepare_area();
    bool prepare_device(const Config& config);
    void map_area_pages();

    std::string error_;
    MappedImage image_;
    uint32_t image_size_ = 0;
    uint32_t window_ = 0;
    uint8_t* ram_ = nullptr;
    int ram_fd_ = -1;
    int area_fd_ = -1;  // the emulator's area (our own duplicate), or -1
    uint32_t area_linear_ = 0;
    uint32_t area_length_ = 0;
    uint32_t area_window_ = 0;
    int dev_fd_ = -1;  // device memory (our own duplicate), or -1
    uint32_t dev_size_ = 0;
    int serial_fd_ = -1;
    int qmp_fd_ = -1;
    int log_fd_ = -1;
    int pidfd_ = -1;
    int kick_fd_ = -1;  // wakes run() when kick() is called
    pid_t pid_ = -1;
    pid_t vcpu_tid_ = -1;
    bool dead_ = true;
    std::chrono::microseconds host_spin_{50};
    spin_load* turns_ = nullptr;  // the busy VMs that take turns (spin_load.h)
    int load_id_ = -1;            // this VM's entry there
    uint32_t seen_seq_ = 0;
    uint32_t commands_ = 0;
    uint32_t timer_divisor_ = 0;
    bool qmp_ready_ = false;
    bool kick_by_serial_ = true;
    std::vector<GuestRange> pending_inv_;
    trap_frame frame_{};
    uint32_t fault_addr_ = 0;
    ResumeAt resume_at_ = ResumeAt::none;
    std::atomic<bool> user_kick_{false};
};

} // namespace host::cpu
