// The CPU back end of klvd. Each VM gets its own back end (a qemu process
// owned by klvd) when its VM process makes the start call; the call's
// request thread then runs the trap loop: run the guest, hand each trap to
// the driver's dispatcher, sleep when the guest idles. Other threads stop
// the VM with kick(); the VM exit hook ends the back end.
#include "host/klvd/cpu_host.h"

#include "driver/core/klv_cpu_backend.h"
#include "driver/core/klv_ldt.h"
#include "driver/core/klv_pmgp.h"
#include "driver/core/klv_timeouts.h"
#include "driver/core/klv_trap.h"
#include "driver/core/vm86p.h"
#include "host/cpu/kvm_selftest.h"
#include "host/cpu/qemu_backend.h"
#include "host/spawn.h"
#include "host/klvd/cpu_invalidate.h"
#include "host/kernel/ksvc.h"
#include "host/kernel/vki_context.h"
#include "klv/em_hostcall.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace klvd {
namespace {

using host::cpu::Backend;
using host::cpu::RunExit;

// The back end's state of one VM (vm86p::cpu_state).
struct vm_cpu {
    std::unique_ptr<Backend> cpu;
    bool started = false;   // cpu has started: kick() may reach it
    bool ended = false;     // the VM's guest can run no more
    bool idle = false;      // the guest idles: a reissued start call sleeps on
    int users = 0;          // start calls inside run()
    pid_t pid = -1;         // the back end's process, when it has one
    bool hostcall_pending = false;  // the VM process performs an emulator host call
    bool space_fresh = true;  // the back end's page tables still map the image 1:1
};

static_assert(VKI_PTE_DEVICE == host::cpu::PTE_DEVICE, "device pages are named alike on both sides");

// The back end's page tables as the VM's address space feeds them.
class backend_ptes final : public vki_pte_sink {
public:
    explicit backend_ptes(Backend& cpu) : cpu_(cpu) {}
    bool set_pte(std::uint32_t linear, std::uint32_t pte) override { return cpu_.set_pte(linear, pte); }
    void flush() override { cpu_.flush_tlb(); }
    std::uint32_t linear_limit() const override { return host::cpu::stub::PT_COUNT * 0x400000u; }

private:
    Backend& cpu_;
};

// Once the VM has its memory contexts, the guest sees what they map.
void sync_address_space(vm86p* vm, vm_cpu* c)
{
    auto* sp = static_cast<vki_space*>(vm->aspace);
    if (!sp || !vm->v_vmemctx)
        return;
    backend_ptes sink(*c->cpu);
    vki_space_sync(sp, sink, c->space_fresh);
    c->space_fresh = false;
}

// The VM's private LDT (call 40), vetted, into the back end's LDT; the
// emulator's own two segments stay as the start call set them.
void sync_ldt(vm86p* vm, vm_cpu* c)
{
    auto put = [](void* cpu, std::uint16_t index, std::uint64_t d) {
        return static_cast<Backend*>(cpu)->set_ldt_entry(index, d);
    };
    auto emulators = [](const vm86p* v, std::uint16_t index) {
        return v->em_cs != 0 && (index == (v->em_cs >> 3) || index == (v->em_ss >> 3));
    };
    if (!klv_mldt_sync(vm, put, c->cpu.get(), emulators))
        cmn_err(CE_WARN, "klvd: the guest's LDT could not all reach the CPU: %s", c->cpu->error().c_str());
}

// Kicks the back end when the start call's caller is interrupted (a signal
// sent a cancel, or the caller died), so the trap loop can return EINTR.
class interrupt_watch {
public:
    interrupt_watch(kreq* r, std::function<void()> kick) : req_(r), kick_(std::move(kick))
    {
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        if (req_ && req_->reply_fd >= 0 && stop_fd_ >= 0)
            thread_ = std::thread([this] { watch(); });
    }
    ~interrupt_watch()
    {
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            (void)!write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (stop_fd_ >= 0)
            close(stop_fd_);
    }
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

private:
    void watch()
    {
        pollfd p[2] = {{req_->reply_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int n = poll(p, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (p[1].revents & POLLIN))
                return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                req_->interrupted.store(true);
                kick_();
                return;
            }
        }
    }

    kreq* req_;
    std::function<void()> kick_;
    int stop_fd_ = -1;
    std::thread thread_;
};

class host_cpu final : public klv_cpu_backend {
public:
    host_cpu(host::cpu::BackendChoice choice, std::string qemu) : choice_(std::move(choice)), qemu_(std::move(qemu))
    {
    }

    const char* name() const override { return choice_.name.empty() ? "missing" : choice_.name.c_str(); }

    int run(vm86p* vm, const klv_start_regs& regs) override
    {
        if (choice_.name.empty()) {
            cmn_err(CE_WARN, "klv: VM %d cannot start: %s\n", vm->task_id, choice_.reason.c_str());
            return ENODEV;
        }
        vm_cpu* c = enter(vm);
        if (!c)
            return vm->cpu_stop ? 0 : EBUSY;
        _M_klv_swtch_to(vm);
        set_running(vm, 1);
        int err = 0;
        if (!c->ended) {
            if (!c->started)
                err = start(vm, c, regs);
            if (!err)
                err = trap_loop(vm, c, regs.exchange);
        }
        set_running(vm, 0);
        _M_klv_swtch_away(vm);
        leave(c);
        return err;
    }

    void stop(vm86p* vm) override
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        vm->cpu_stop = 1;
        _M_klvunlock(vm->vm86lock, pl);
        _M_klvcv_wakeup(vm->cv[CV_START]);
        _M_klvcv_wakeup(vm->cv[CV_RES4]);
        std::lock_guard<std::mutex> g(mu_);
        kick_locked(static_cast<vm_cpu*>(vm->cpu_state));
    }

    void vm_ended(vm86p* vm) override
    {
        std::unique_lock<std::mutex> g(mu_);
        auto* c = static_cast<vm_cpu*>(vm->cpu_state);
        if (!c)
            return;
        left_.wait(g, [c] { return c->users == 0; });
        vm->cpu_state = nullptr;
        live_.erase(c);
        std::unique_ptr<Backend> cpu = std::move(c->cpu);
        delete c;
        g.unlock();
        end_backend(vm, std::move(cpu));
    }

private:
    static void kick_locked(vm_cpu* c)
    {
        if (c && c->started && c->cpu)
            c->cpu->kick();
    }

    // The VM's state with this call counted as its user; nullptr when the
    // VM is stopped or another start call already runs it.
    vm_cpu* enter(vm86p* vm)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (vm->cpu_stop)
            return nullptr;
        auto* c = static_cast<vm_cpu*>(vm->cpu_state);
        if (!c) {
            c = new vm_cpu;
            vm->cpu_state = c;
            live_.insert(c);
        }
        if (c->users)
            return nullptr;
        ++c->users;
        return c;
    }

    void leave(vm_cpu* c)
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            --c->users;
        }
        left_.notify_all();
    }

    static void set_running(vm86p* vm, std::uint8_t on)
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        vm->cpu_running = on;
        _M_klvunlock(vm->vm86lock, pl);
    }

    static bool stopped(vm86p* vm)
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        bool s = vm->cpu_stop || vm->v_state > VM_RUNNING;
        _M_klvunlock(vm->vm86lock, pl);
        return s;
    }

    // Starts the back end on the VM's memory image with the frame of the
    // start call: every general and segment register 0, SS:SP and CS:IP from
    // the call, EFLAGS with VM and IF.
    int start(vm86p* vm, vm_cpu* c, const klv_start_regs& regs)
    {
        if (vm->image_fd < 0 || vm->image_size == 0 || vm->image_size > 0xFFFFFFFFu) {
            cmn_err(CE_WARN, "klv: VM %d cannot start: no memory image was given (call 48)\n", vm->task_id);
            return ENXIO;
        }
        std::unique_ptr<Backend> cpu = host::cpu::make_chosen_backend(choice_);
        host::cpu::Config config;
        config.image_fd = vm->image_fd;
        config.image_size = static_cast<std::uint32_t>(vm->image_size);
        config.qemu = qemu_;
        // Device memory a driver maps into the guest later (the real screen,
        // driver-node regions) lies in the arena: the back end takes it now.
        if (!vki_kmem_arena(&config.device_fd, &config.device_size))
            cmn_err(CE_WARN, "klv: VM %d: no device memory arena: device memory stays out of the guest's reach\n",
                    vm->task_id);
        if (!attach_emulator_area(vm, *cpu) || !cpu->start(config)) {
            cmn_err(CE_WARN, "klv: VM %d cannot start: %s\n", vm->task_id, cpu->error().c_str());
            return ENODEV;
        }
        if (const char* why = emulator_segments(vm, *cpu)) {
            cmn_err(CE_WARN, "klv: VM %d cannot start: %s\n", vm->task_id, why);
            return ENODEV;
        }
        trap_frame f{};
        f.tf_eip = regs.ip;
        f.tf_cs = regs.cs;
        f.tf_eflags = regs.eflags;
        f.tf_esp = regs.sp;
        f.tf_ss = regs.ss;
        if (!cpu->set_frame(f)) {
            cmn_err(CE_WARN, "klv: VM %d cannot start: %s\n", vm->task_id, cpu->error().c_str());
            return ENODEV;
        }
        pid_t pid = -1;
        if (auto* q = dynamic_cast<host::cpu::QemuBackend*>(cpu.get())) {
            pid = q->pid();
            cmn_err(CE_CONT, "klv: VM %d CPU back end qemu, process %d, image %#x in a window of %#x\n",
                    vm->task_id, static_cast<int>(pid), config.image_size, q->window_size());
        }
        std::lock_guard<std::mutex> g(mu_);
        c->pid = pid;
        c->cpu = std::move(cpu);
        c->started = true;
        c->space_fresh = true;
        return 0;
    }

    // The emulator's area of call 21, at the addresses the VM process maps it.
    static bool attach_emulator_area(vm86p* vm, Backend& cpu)
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        int fd = vm->em_area_fd;
        std::uint32_t linear = vm->em_area_linear, length = vm->em_area_length;
        _M_klvunlock(vm->vm86lock, pl);
        if (fd < 0)
            return true;
        if (!cpu.attach_area(fd, linear, length))
            return false;
        cmn_err(CE_CONT, "klv: VM %d emulator area %#x bytes at %#x\n", vm->task_id, length, linear);
        return true;
    }

    // The emulator's code and stack selectors of call 21 in the LDT: flat
    // 32-bit segments at ring 3, where paging keeps the back end's own
    // (supervisor) pages out of its reach; a more privileged emulator would
    // reach them, so it is refused. nullptr, or why the VM cannot start.
    static const char* emulator_segments(vm86p* vm, Backend& cpu)
    {
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        std::uint16_t cs = vm->em_cs, ss = vm->em_ss;
        _M_klvunlock(vm->vm86lock, pl);
        if (cs == 0)
            return nullptr;
        if ((cs & 3) != 3 || (ss & 3) != 3)
            return "the emulator's selectors are not ring 3, which this CPU back end requires";
        if (!(cs & 4) || !(ss & 4))
            return "the emulator's selectors are not in the LDT";
        auto flat = [](unsigned access) { return 0x00CF00000000FFFFull | (std::uint64_t(access | 0x60) << 40); };
        if (!cpu.set_ldt_entry(cs >> 3, flat(0x9A)) || !cpu.set_ldt_entry(ss >> 3, flat(0x92)))
            return "the emulator's segments cannot be set";
        return nullptr;
    }

    // An emulator host call: refused at once when the request is bad or the
    // caller takes none, else handed to the VM process (KLV_RUN_EM_HOSTCALL).
    int emulator_call(vm86p* vm, vm_cpu* c, trap_frame& f, std::uint64_t exchange)
    {
        em_hostcall hc{};
        hc.call = f.tf_eax;
        hc.args[0] = f.tf_ebx;
        hc.args[1] = f.tf_ecx;
        hc.args[2] = f.tf_edx;
        pl_t pl = _M_klvlock(vm->vm86lock, plhi);
        hc.area_linear = vm->em_area_linear;
        hc.area_length = vm->em_area_base ? vm->em_area_length : 0;
        _M_klvunlock(vm->vm86lock, pl);
        int err = exchange ? em_hostcall_check(hc) : ENOSYS;
        if (!err && copyout(&hc, exchange, sizeof hc))
            err = EFAULT;
        if (err) {
            answer_hostcall(f, -err);
            return 0;
        }
        c->hostcall_pending = true;
        return KLV_RUN_EM_HOSTCALL;
    }

    static void answer_hostcall(trap_frame& f, std::int32_t result)
    {
        constexpr std::uint32_t CF = 1;
        if (result >= 0) {
            f.tf_eax = static_cast<std::uint32_t>(result);
            f.tf_eflags &= ~CF;
        } else {
            f.tf_eax = em_guest_errno(-result);
            f.tf_eflags |= CF;
        }
    }

    // The VM process is back from a host call: its result for the guest.
    bool finish_hostcall(vm86p* vm, vm_cpu* c, std::uint64_t exchange)
    {
        c->hostcall_pending = false;
        em_hostcall hc{};
        std::int32_t result = -EIO;
        if (exchange && copyin(exchange, &hc, sizeof hc) == 0)
            result = hc.result;
        trap_frame f = c->cpu->frame();
        answer_hostcall(f, result);
        if (!c->cpu->set_frame(f)) {
            end_vm(vm, c, c->cpu->error().c_str());
            return false;
        }
        return true;
    }

    // Runs the guest until the VM stops or ends (0) or the caller is
    // interrupted (EINTR; the reissued call goes on from the same frame).
    int trap_loop(vm86p* vm, vm_cpu* c, std::uint64_t exchange)
    {
        if (c->hostcall_pending && !finish_hostcall(vm, c, exchange))
            return 0;
        kreq* req = ksvc_current();
        interrupt_watch watch(req, [this, c] {
            std::lock_guard<std::mutex> g(mu_);
            kick_locked(c);
        });
        for (;;) {
            if (c->ended || stopped(vm))
                return 0;
            if (req && req->interrupted.load())
                return EINTR;
            if (c->idle) {
                // A signal does not wake the guest: the reissued call sleeps on.
                if (int err = klv_idle_sleep(vm))
                    return err;
                c->idle = false;
                continue;
            }
            cpu_apply_invalidations(vm, *c->cpu);
            sync_address_space(vm, c);
            sync_ldt(vm, c);
            if (!resume_checked(vm, c))
                return 0;
            // The return-to-user check may have mapped or unmapped pages (the
            // screen's attach and detach): the guest runs on them at once.
            sync_address_space(vm, c);
            switch (c->cpu->run()) {
            case RunExit::trap: {
                trap_frame f = c->cpu->frame();
                vm->cpu_fault_addr = c->cpu->fault_address();
                char why[160];
                klv_trap_action a = klv_dispatch_trap(vm, f, why, sizeof why);
                if (a == klv_trap_action::end_vm) {
                    end_vm(vm, c, why);
                    return 0;
                }
                if (a == klv_trap_action::host) {
                    end_vm(vm, c, why);
                    signal_vm_process(vm, klv_trap_signal(f));
                    return 0;
                }
                int forward = a == klv_trap_action::emulator_call ? emulator_call(vm, c, f, exchange) : 0;
                if (!c->cpu->set_frame(f)) {
                    c->hostcall_pending = false;
                    end_vm(vm, c, c->cpu->error().c_str());
                    return 0;
                }
                if (forward)
                    return forward;
                c->idle = a == klv_trap_action::idle;
                break;
            }
            case RunExit::resume_fault: {
                trap_frame f = c->cpu->frame();
                char why[160];
                if (_M_km_gptrap(vm, f, static_cast<int>(c->cpu->resume_fault_at()), why, sizeof why) != 0) {
                    end_vm(vm, c, why);
                    return 0;
                }
                if (!c->cpu->set_frame(f)) {
                    end_vm(vm, c, c->cpu->error().c_str());
                    return 0;
                }
                break;
            }
            case RunExit::kick:
            case RunExit::timeout:
                break;
            case RunExit::stopped:
                end_vm(vm, c, c->cpu->error().c_str());
                return 0;
            }
        }
    }

    // A trap the host handles as for any process: the VM process gets the
    // trap's signal, and SIGKILL when it is still alive after a grace period
    // (it caught or ignored the signal).
    // The start call's caller is the VM process: its own reference outlives
    // the VM's exit, which the process's death sets off.
    static void signal_vm_process(vm86p* vm, int sig)
    {
        proc_t* p = proc_ref();
        if (!p)
            return;
        cmn_err(CE_WARN, "klv: VM %d signal %d to its process %d\n", vm->task_id, sig, static_cast<int>(proc_pid(p)));
        if (proc_signal(p, sig) == 0) {
            for (int i = 0; i < 200 && proc_alive(p); ++i)
                poll(nullptr, 0, 10);
            if (proc_alive(p)) {
                cmn_err(CE_WARN, "klv: VM %d process ignored signal %d: killed\n", vm->task_id, sig);
                proc_signal(p, SIGKILL);
            }
        }
        proc_unref(p);
    }

    // The return-to-user check on the frame the guest resumes with (a
    // pending virtual interrupt is reflected here). False: the VM ended.
    bool resume_checked(vm86p* vm, vm_cpu* c)
    {
        trap_frame f = c->cpu->frame();
        const trap_frame before = f;
        char why[160];
        if (klv_before_resume(vm, f, why, sizeof why) == klv_trap_action::end_vm) {
            end_vm(vm, c, why);
            return false;
        }
        if (std::memcmp(&f, &before, sizeof f) != 0 && !c->cpu->set_frame(f)) {
            end_vm(vm, c, c->cpu->error().c_str());
            return false;
        }
        return true;
    }

    // The guest can run no more: log why, stop the VM and end its back end
    // now (the record stays until the VM exits).
    void end_vm(vm86p* vm, vm_cpu* c, const char* why)
    {
        // A VM already on its way out (its process was killed while a trap
        // was in flight) ends as planned: that is no fault of the guest.
        if (vm->v_state == VM_EXITING)
            cmn_err(CE_NOTE, "klv: VM %d ended while its guest ran\n", vm->task_id);
        else
            cmn_err(CE_WARN, "klv: VM %d stopped: %s\n", vm->task_id, why);
        _M_shutdown(vm);
        std::unique_ptr<Backend> gone;
        {
            std::lock_guard<std::mutex> g(mu_);
            c->ended = true;
            c->started = false;
            c->pid = -1;
            gone = std::move(c->cpu);
        }
        end_backend(vm, std::move(gone));
    }

    // Ends the back end's process (by its pid, waiting for it).
    static void end_backend(vm86p* vm, std::unique_ptr<Backend> cpu)
    {
        if (!cpu)
            return;
        cpu.reset();
        cmn_err(CE_CONT, "klv: VM %d CPU back end ended\n", vm->task_id);
    }

public:
    // A device raised something for the VM (vki_post_event): a running guest
    // is made to leave so that the return-to-user check sees it (and
    // the trap loop applies queued invalidations). The caller
    // may hold the VM lock; a sleeping VM was woken by the device itself.
    void post_event(vm86p* vm)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (live_.count(static_cast<vm_cpu*>(vm->cpu_state)))
            kick_locked(static_cast<vm_cpu*>(vm->cpu_state));
    }

    // klvd ends with VMs still running: their back ends' processes go too.
    void kill_all()
    {
        std::lock_guard<std::mutex> g(mu_);
        for (vm_cpu* c : live_)
            if (c->pid > 0)
                kill(c->pid, SIGKILL);
        for (vm_cpu* c : live_)
            if (c->pid > 0 && host::wait_child(c->pid, nullptr) == c->pid)
                c->pid = -1;
    }

private:
    host::cpu::BackendChoice choice_;
    std::string qemu_;
    std::set<vm_cpu*> live_;
    std::mutex mu_;
    std::condition_variable left_;
};

host_cpu* installed = nullptr;

} // namespace

void cpu_install(const cpu_options& opt)
{
    if (opt.null_cpu) {
        cmn_err(CE_NOTE, "klvd: CPU back end: null (--cpu null): the start call runs no guest code");
        klv_set_backend(nullptr);
        return;
    }
    host::cpu::BackendChoice choice = host::cpu::choose_backend(opt.qemu);
    cmn_err(choice.name.empty() ? CE_WARN : CE_NOTE, "klvd: %s", choice.log_line.c_str());
    delete installed;
    installed = new host_cpu(std::move(choice), opt.qemu);
    klv_set_backend(installed);
    klv_timeouts_install();
    ksvc_set_post_event([](void* vm) {
        if (installed && vm)
            installed->post_event(static_cast<vm86p*>(vm));
    });
}

void cpu_kill_all()
{
    if (installed)
        installed->kill_all();
}

} // namespace klvd
