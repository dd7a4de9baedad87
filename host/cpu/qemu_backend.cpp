/*
 * Runs guest code in a QEMU process whose firmware is a small stub, and trades trap frames with it
 * through shared memory. start() prepares the files, launches QEMU and waits for the stub's first
 * report. From then on run() copies the frame and pending commands into the mailbox, stores
 * resume_seq, waits in wait_report() until trap_seq moves, and copies the frame back. Serial bytes
 * and the eventfd serve as wake-ups. Table changes go straight into shared memory, while TLB
 * flushes, timer changes and code invalidations wait for the next run().
 */
#include "host/cpu/qemu_backend.h"
#include "host/cpu/memory_window.h"
#include "host/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/spawn.h"
#include "host/cpu/spin_load.h"

// Only the addresses of these two symbols matter; their difference is the length of the stub image
// that launch() copies.
extern "C" const uint8_t kelvo_cpu_stub_start[];
extern "C" const uint8_t kelvo_cpu_stub_end[];

namespace host::cpu {

using namespace stub;

// A mailbox word shared with the stub (all are naturally aligned).
#define W(field) reinterpret_cast<uint32_t*>(ram_ + offsetof(Mailbox, field))

namespace {

// Descriptor numbers inside the QEMU process.
constexpr int QFD_RAM = 3, QFD_IMAGE = 4, QFD_STUB = 5, QFD_SERIAL = 6, QFD_QMP = 7, QFD_AREA = 8, QFD_DEV = 9;

// Acquire here pairs with a release on the writing side: once a new trap_seq is seen, the frame
// written before it can be read.
uint32_t load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(uint32_t* word, uint32_t v) { __atomic_store_n(word, v, __ATOMIC_RELEASE); }
// Needed where a store must become visible before a load of another word, which acquire and
// release do not order.
void fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int memfd(const char* name, size_t size) {
    int fd = int(syscall(SYS_memfd_create, name, MFD_CLOEXEC));
    if (fd < 0)
        return -1;
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Resetting the number to -1 makes a second call harmless, as when stop_process() runs before the
// destructor.
void close_fd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

// The program on PATH (or the path itself when it holds a slash); empty when absent.
std::string QemuBackend::find_program(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    // An empty element of PATH is skipped, not taken as the current directory. The last element
    // sets pos to size + 1, which ends the loop.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0)
                return full;
        }
        pos = end + 1;
    }
    return {};
}

uint32_t QemuBackend::window_for(uint32_t size) { return host::memory_window(size); }

QemuBackend::~QemuBackend() {
    // The turn-keeping object may be shared with other back ends, so this one leaves it before its
    // process goes away.
    if (turns_)
        turns_->leave(load_id_);
    stop_process();
    if (ram_)
        munmap(ram_, RAM_SIZE);
    close_fd(ram_fd_);
    close_fd(area_fd_);
    close_fd(dev_fd_);
    close_fd(serial_fd_);
    close_fd(qmp_fd_);
    close_fd(log_fd_);
    close_fd(kick_fd_);
}

bool QemuBackend::fail(const std::string& why) {
    error_ = why;
    return false;
}

// Kills and reaps the child, after which run() returns stopped. ram_ stays mapped, so callers may
// still read the mailbox for an error text, and start() refuses to be called again on this object.
void QemuBackend::stop_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        wait_child(pid_, &status);
    }
    pid_ = -1;
    close_fd(pidfd_);
    dead_ = true;
}

std::string QemuBackend::qemu_log() const {
    if (log_fd_ < 0)
        return {};
    char buf[2048];
    // pread() leaves the file offset alone; QEMU's stderr shares it, so a plain read would move
    // the place where QEMU writes next. At most the first 2047 bytes are returned.
    ssize_t n = pread(log_fd_, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return {};
    std::string text(buf, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool QemuBackend::start(const Config& config) {
    if (!dead_ || ram_)
        return fail("the back end is already started");
    std::string program = find_program(config.qemu);
    if (program.empty())
        return fail("no CPU back end: " + config.qemu +
                    " is not installed (Debian package qemu-system-x86)");
    if (config.image_fd < 0 || config.image_size == 0)
        return fail("no memory image");
    if (config.image_size > 0x40000000)
        return fail("the memory image is larger than 1 GB");
    image_size_ = config.image_size;
    window_ = window_for(config.image_size);
    host_spin_ = config.host_spin;
    kick_by_serial_ = config.kick_by_serial;

    struct stat st {};
    if (fstat(config.image_fd, &st) != 0)
        return fail(errno_text("memory image"));
    // A file shorter than the image is refused; only the gap between the image and its window is
    // filled by extending the file. An image of 0x110000 bytes gets a window of 0x200000.
    if (uint64_t(st.st_size) < image_size_)
        return fail("the memory image file is shorter than its size");
    if (uint64_t(st.st_size) < window_ && ftruncate(config.image_fd, off_t(window_)) != 0)
        return fail(errno_text("cannot extend the memory image"));
    if (!image_.map(config.image_fd, image_size_, error_))
        return false;
    // The area was attached earlier, but its overlap checks need image_size_ and window_, which
    // are known only now.
    if (area_fd_ >= 0 && !prepare_area())
        return false;
    if (config.device_fd >= 0 && !prepare_device(config))
        return false;

    // Non-blocking, so reading the counter in wait_report() cannot hang.
    kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kick_fd_ < 0)
        return fail(errno_text("eventfd"));
    ram_fd_ = memfd("klv-stub-ram", RAM_SIZE);
    if (ram_fd_ < 0)
        return fail(errno_text("stub memory"));
    void* p = mmap(nullptr, RAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd_, 0);
    if (p == MAP_FAILED)
        return fail(errno_text("stub memory"));
    ram_ = static_cast<uint8_t*>(p);
    // The mailbox is filled before QEMU exists, so these plain stores need no ordering against the
    // stub.
    Mailbox& mb = mbox();
    mb.image_size = image_size_;
    mb.window_size = window_;
    mb.spin_limit = std::max<uint32_t>(config.guest_spin, 1);
    mb.host_waiting = 1;  // until the first report, block on the serial line
    int next = 0;  // the devices after the image, in their order on the command line
    if (area_fd_ >= 0)
        mb.bar_next[next++] = AREA_BAR_PHYS;
    if (dev_fd_ >= 0)
        mb.bar_next[next++] = DEV_BAR_PHYS;

    if (!launch(config, program))
        return false;
    if (load_id_ < 0) {
        turns_ = config.turns ? config.turns : &spin_load::shared();
        load_id_ = turns_->join();
    }
    if (!wait_ready(config))
        return false;
    if (area_fd_ >= 0)
        map_area_pages();
    if (config.vcpu_cpu >= 0 && !bind_vcpu(config.vcpu_cpu)) {
        stop_process();
        return false;
    }
    return true;
}

// One QMP command and its reply line (events in between are skipped).
std::string QemuBackend::qmp_command(const std::string& command) {
    std::string cmds;
    // The first command on the line must be preceded by qmp_capabilities, so two replies are due
    // and the second is the answer. The greeting and events hold neither "return" nor "error" as a
    // key and are passed over. The result is empty when five seconds pass or the line closes.
    if (!qmp_ready_) {
        cmds = "{\"execute\":\"qmp_capabilities\"}\n";
    }
    cmds += command + "\n";
    if (send(qmp_fd_, cmds.data(), cmds.size(), MSG_NOSIGNAL) != ssize_t(cmds.size()))
        return {};
    int replies = qmp_ready_ ? 1 : 2;
    qmp_ready_ = true;
    std::string buf, line;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (replies > 0 && Clock::now() < until) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
                if (--replies == 0)
                    return line;
        }
        pollfd p{qmp_fd_, POLLIN, 0};
        // Short waits, so the five-second limit is looked at even when nothing arrives.
        if (poll(&p, 1, 100) > 0) {
            char chunk[4096];
            ssize_t n = recv(qmp_fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                break;
            buf.append(chunk, size_t(n));
        }
    }
    return {};
}

// Give the vCPU thread a host CPU of its own.
bool QemuBackend::bind_vcpu(int cpu) {
    std::string reply = qmp_command("{\"execute\":\"query-cpus-fast\"}");
    // The machine has one vCPU unless extra arguments say otherwise, so the first thread-id is
    // taken. The searched text is 12 characters long, and strtol() skips the blank that may follow
    // it.
    size_t at = reply.find("\"thread-id\":");
    if (at == std::string::npos)
        return fail("cannot find the vCPU thread (" + (reply.empty() ? std::string("no reply") : reply) + ")");
    vcpu_tid_ = pid_t(std::strtol(reply.c_str() + at + 12, nullptr, 10));
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (vcpu_tid_ <= 0 || sched_setaffinity(vcpu_tid_, sizeof set, &set) != 0)
        return fail(errno_text(("cannot bind the vCPU thread to CPU " + std::to_string(cpu)).c_str()));
    return true;
}

bool QemuBackend::launch(const Config& config, const std::string& program) {
    // The firmware lives in an anonymous file, which QEMU opens through /proc/self/fd like a file
    // on disk.
    int stub_fd = memfd("klv-stub", size_t(kelvo_cpu_stub_end - kelvo_cpu_stub_start));
    if (stub_fd < 0)
        return fail(errno_text("stub image"));
    size_t stub_len = size_t(kelvo_cpu_stub_end - kelvo_cpu_stub_start);
    if (pwrite(stub_fd, kelvo_cpu_stub_start, stub_len, 0) != ssize_t(stub_len)) {
        close(stub_fd);
        return fail(errno_text("stub image"));
    }
    int serial[2], qmp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serial) != 0) {
        close(stub_fd);
        return fail(errno_text("socketpair"));
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0) {
        close(stub_fd);
        close(serial[0]);
        close(serial[1]);
        return fail(errno_text("socketpair"));
    }
    serial_fd_ = serial[0];
    qmp_fd_ = qmp[0];
    fcntl(serial_fd_, F_SETFL, O_NONBLOCK);
    fcntl(qmp_fd_, F_SETFL, O_NONBLOCK);
    // The start goes on without a log; qemu_log() then returns an empty text.
    log_fd_ = memfd("klv-qemu-log", 0);

    // share=on makes the guest's stores visible in our mapping and ours in the guest; a private
    // mapping would cut the mailbox off. The path is resolved inside QEMU, so it uses the QFD_
    // numbers and not ours.
    std::string ram_obj = "memory-backend-file,id=klvram,share=on,mem-path=/proc/self/fd/" +
                          std::to_string(QFD_RAM) + ",size=" + std::to_string(RAM_SIZE);
    std::string img_obj = "memory-backend-file,id=klvimg,share=on,mem-path=/proc/self/fd/" +
                          std::to_string(QFD_IMAGE) + ",size=" + std::to_string(window_);
    std::string bios = "/proc/self/fd/" + std::to_string(QFD_STUB);
    std::string ser = "socket,id=klvser,fd=" + std::to_string(QFD_SERIAL);
    std::string mon = "socket,id=klvqmp,fd=" + std::to_string(QFD_QMP);
    std::string mem = std::to_string(RAM_SIZE >> 20) + "M";
    std::vector<std::string> args = {program, "-accel", "tcg", "-machine", "pc,memory-backend=klvram",
                                     "-m", mem, "-nodefaults", "-no-user-config", "-display", "none",
                                     "-bios", bios, "-object", ram_obj, "-object", img_obj,
                                     "-device", "ivshmem-plain,memdev=klvimg", "-chardev", ser,
                                     "-device", "isa-serial,chardev=klvser,iobase=0x3f8,irq=4",
                                     "-chardev", mon, "-mon", "chardev=klvqmp,mode=control",
                                     "-no-reboot",
                                     // QEMU may run as root under klvd: no new programs, no
                                     // privilege changes, no obsolete system calls.
                                     "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"};
    // The area comes before the device memory, the order in which start() filled bar_next; the two
    // must change together.
    if (area_fd_ >= 0) {
        args.insert(args.end(), {"-object", "memory-backend-file,id=klvemu,share=on,mem-path=/proc/self/fd/" +
                                                std::to_string(QFD_AREA) + ",size=" + std::to_string(area_window_),
                                 "-device", "ivshmem-plain,memdev=klvemu"});
    }
    if (dev_fd_ >= 0) {
        args.insert(args.end(), {"-object", "memory-backend-file,id=klvdev,share=on,mem-path=/proc/self/fd/" +
                                                std::to_string(QFD_DEV) + ",size=" + std::to_string(dev_size_),
                                 "-device", "ivshmem-plain,memdev=klvdev"});
    }
    args.insert(args.end(), config.qemu_extra_args.begin(), config.qemu_extra_args.end());
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::array<int, 2>> moves = {{ram_fd_, QFD_RAM}, {config.image_fd, QFD_IMAGE}, {stub_fd, QFD_STUB},
                                             {serial[1], QFD_SERIAL}, {qmp[1], QFD_QMP}};
    if (area_fd_ >= 0)
        moves.push_back({area_fd_, QFD_AREA});
    if (dev_fd_ >= 0)
        moves.push_back({dev_fd_, QFD_DEV});
    const int nmoves = int(moves.size());
    // The list ascends by target number, so its last entry is the highest descriptor QEMU is
    // given. With neither area nor device that is 7, and closing starts at 8.
    const int last_fd = moves.back()[1];
    int log_fd = log_fd_;
    auto in_child = [&]() -> int {
        // Each source is first copied to 64 or above, because it may itself have a number from 3
        // to 9 and would be overwritten by an earlier dup2(). At most seven entries are in the
        // list, so eight slots are enough.
        int high[8];
        for (int i = 0; i < nmoves; ++i) {
            high[i] = fcntl(moves[i][0], F_DUPFD_CLOEXEC, 64);
            if (high[i] < 0)
                return errno;
        }
        // dup2() clears close-on-exec on the target, which is what lets these descriptors survive
        // the exec.
        for (int i = 0; i < nmoves; ++i)
            if (dup2(high[i], moves[i][1]) < 0)
                return errno;
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
        }
        if (log_fd >= 0)
            dup2(log_fd, 2);
        // QEMU gets these descriptors and no others of ours.
        syscall(SYS_close_range, unsigned(last_fd + 1), ~0u, 0);
        return 0;
    };
    // QEMU dies with klvd, however klvd ends.
    spawn_result r = spawn_bound(program.c_str(), argv.data(), nullptr, in_child, SIGKILL);
    // Our copies of the child's ends must go: while one stayed open here, the death of QEMU would
    // not show as a hang-up on the serial line.
    close(stub_fd);
    close(serial[1]);
    close(qmp[1]);
    if (r.pid < 0) {
        errno = r.exec_errno;
        return fail(errno_text(("cannot start " + program).c_str()));
    }
    pid_ = r.pid;
    dead_ = false;
    // Becomes readable when the process ends, so wait_report() can poll for that along with the
    // serial line.
    pidfd_ = host::pidfd_open(pid_);
    if (pidfd_ < 0)
        return fail(errno_text("pidfd_open"));
    return true;
}

bool QemuBackend::wait_ready(const Config& config) {
    Wait w = Wait::kicked;
    // A kick during the start does not end the wait. user_kick_ stays set, so the first run()
    // returns it.
    while (w == Wait::kicked)
        w = wait_report(Clock::now() + config.start_timeout);
    if (w != Wait::reported) {
        std::string log = qemu_log();
        if (w == Wait::timed_out)
            error_ = "the CPU back end did not start in time";
        if (!log.empty())
            error_ += " (qemu: " + log + ")";
        stop_process();
        return false;
    }
    Mailbox& mb = mbox();
    // The magic number and version are compared before anything else in the mailbox is relied on,
    // since both sides must agree on its layout.
    if (load(W(exit_kind)) != EXIT_READY || load(W(magic)) != MAGIC || load(W(version)) != VERSION) {
        stop_process();
        return fail("the CPU back end's firmware did not report ready (exit " +
                    std::to_string(load(W(exit_kind))) + ", code " +
                    std::to_string(int32_t(mb.frame.tf_trapno)) + ")");
    }
    frame_ = trap_frame{};
    return true;
}

// The bytes are wake-ups whose values are not looked at. They are removed so that the next poll()
// can sleep.
void QemuBackend::drain_serial() {
    char buf[256];
    while (recv(serial_fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void QemuBackend::notify_guest() {
    char byte = 1;
    // A full socket already holds a byte the guest will see.
    (void)send(serial_fd_, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Wait until the stub reports (trap_seq moves), the deadline passes, kick()
// is called, or the back end fails (the process died, the stub faulted).
QemuBackend::Wait QemuBackend::wait_report(Clock::time_point deadline) {
    Mailbox& mb = mbox();
    auto spin_until = Clock::now() + host_spin_;
    int backoff_ms = 1;
    for (;;) {
        for (int i = 0;; ++i) {
            if (load(W(trap_seq)) != seen_seq_)
                goto reported;
            // The clock is read on every 64th pass only, which keeps the spin mostly on trap_seq.
            if ((i & 63) == 63 && Clock::now() >= spin_until)
                break;
            __builtin_ia32_pause();
        }
        // The flag goes up first and trap_seq is looked at once more after the fence. Sleeping
        // without the second look could miss a report made between the last spin and the flag.
        store(W(host_waiting), 1u);
        fence();
        if (load(W(trap_seq)) != seen_seq_) {
            store(W(host_waiting), 0u);
            goto reported;
        }
        auto now = Clock::now();
        // Checked after trap_seq, so a report that is already there wins over an expired deadline.
        if (now >= deadline) {
            store(W(host_waiting), 0u);
            return Wait::timed_out;
        }
        // The stub cannot fence its report against its look at host_waiting
        // (the translator drops MFENCE with one vCPU), so a wake-up can be
        // lost: sleep in growing steps and look again, and wake a stub that
        // went to sleep without seeing its resume.
        if (load(W(guest_waiting)) && load(W(resume_seq)) == seen_seq_)
            notify_guest();
        int timeout_ms = backoff_ms;
        backoff_ms = std::min(backoff_ms * 2, 64);
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
            // Rounded up to whole milliseconds: 1500 microseconds left give 2. Rounding down would
            // turn the last fraction before the deadline into polls that do not sleep.
            timeout_ms = int(std::min<int64_t>((left + 999) / 1000, timeout_ms));
        }
        pollfd fds[3] = {{serial_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {kick_fd_, POLLIN, 0}};
        int n = poll(fds, 3, timeout_ms);
        store(W(host_waiting), 0u);
        if (n < 0 && errno != EINTR) {
            fail(errno_text("poll"));
            return Wait::failed;
        }
        if (n > 0 && (fds[0].revents & POLLIN))
            drain_serial();
        // The end of the process counts only when trap_seq has not moved; a last report, such as a
        // fatal one, is still delivered by the next pass.
        if (n > 0 && (fds[1].revents & POLLIN) && load(W(trap_seq)) == seen_seq_) {
            std::string log = qemu_log();
            stop_process();
            fail("the CPU back end's process ended" + (log.empty() ? "" : " (qemu: " + log + ")"));
            return Wait::failed;
        }
        if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR)) && load(W(trap_seq)) == seen_seq_) {
            stop_process();
            fail("the CPU back end's serial line closed");
            return Wait::failed;
        }
        if (n > 0 && (fds[2].revents & POLLIN)) {
            // One read resets the counter, so several kicks become one wake-up. When a report came
            // at the same time it wins, and user_kick_ still remembers the kick.
            uint64_t count;
            (void)!read(kick_fd_, &count, sizeof count);
            if (load(W(trap_seq)) == seen_seq_)
                return Wait::kicked;
        }
        // After a sleep the spin is cut to 64 looks before the next one.
        spin_until = Clock::now();
    }
reported:
    seen_seq_ = load(W(trap_seq));
    if (load(W(exit_kind)) == EXIT_FATAL) {
        trap_frame f = mb.frame;
        stop_process();
        fail("the CPU back end's firmware faulted (vector " + std::to_string(int32_t(f.tf_trapno)) +
             ", error " + std::to_string(f.tf_err) + ", at " + std::to_string(f.tf_eip) + ")");
        return Wait::failed;
    }
    return Wait::reported;
}

bool QemuBackend::set_frame(const trap_frame& f) {
    // In V86 mode CS is a real-mode segment whose low two bits are no privilege level, so the test
    // covers protected mode only. There CS 0x08 is refused and 0x0F is accepted.
    if (!trap_frame_is_v86(f) && (f.tf_cs & 3) == 0)
        return fail("a trap frame may not return to ring 0");
    frame_ = f;
    return true;
}

void QemuBackend::queue_invalidation(uint32_t addr, uint32_t len) {
    if (len == 0 || addr >= image_size_)
        return;
    // Clipped against the space left, which cannot overflow as addr + len could. In an image of
    // 0x110000 bytes, 0x2000 bytes at 0x10F000 become 0x1000.
    len = std::min<uint32_t>(len, image_size_ - addr);
    pending_inv_.push_back({addr, len});
}

void QemuBackend::invalidate_code(uint32_t addr, uint32_t len) { queue_invalidation(addr, len); }

RunExit QemuBackend::run(Clock::time_point deadline) {
    if (dead_)
        return RunExit::stopped;
    Mailbox& mb = mbox();
    // A kick that came between two runs is used up here. The mailbox flag is cleared with it, or
    // the stub would see the old request at the next resume.
    if (user_kick_.exchange(false)) {
        store(W(kick), 0u);
        return RunExit::kick;
    }
    // A kick or timeout while waiting for the turn returns before the frame, the commands and the
    // queued ranges are touched, so the next run() still carries them.
    switch (turns_->wait_turn(load_id_, deadline, user_kick_, [&] { store(W(guest_halt), 1u); })) {
    case spin_load::turn::kicked:
        user_kick_.store(false);
        store(W(kick), 0u);
        return RunExit::kick;
    case spin_load::turn::timed_out:
        return RunExit::timeout;
    case spin_load::turn::run:
        break;
    }
    store(W(guest_halt), 0u);
    // QEMU keeps translated code and does not see writes made to the image from this process, so
    // the ranges written through the view must be invalidated before the guest goes on.
    for (auto& r : image_.view().take_written())
        queue_invalidation(r.addr, r.len);
    if (!pending_inv_.empty()) {
        std::vector<GuestRange> merged;
        merged.swap(pending_inv_);
        // The mailbox has a fixed number of slots, so the ranges are merged to fit them.
        GuestMemory::merge_ranges(merged, MB_INV_MAX);
        for (size_t i = 0; i < merged.size(); ++i)
            mb.inv[i] = {merged[i].addr, merged[i].len};
        mb.inv_count = uint32_t(merged.size());
        commands_ |= CMD_INVALIDATE;
    }
    if (commands_ & CMD_TIMER)
        mb.timer_divisor = timer_divisor_;
    // Frame and commands must be in place before resume_seq, which releases the stub. It is set to
    // the number of the report being answered.
    mb.frame = frame_;
    mb.commands = commands_;
    commands_ = 0;
    fence();
    store(W(resume_seq), seen_seq_);
    // The store of resume_seq must be visible before guest_waiting is read; otherwise the stub
    // could go to sleep unseen by us.
    fence();
    if (load(W(guest_waiting)))
        notify_guest();

    // A kick or the deadline first asks the stub through the serial line;
    // when that does not stop the guest, an NMI through the monitor does.
    enum { RUNNING, SERIAL_SENT, NMI_SENT } stage = RUNNING;
    auto until = deadline;
    for (;;) {
        Wait w = wait_report(until);
        if (w == Wait::reported)
            break;
        if (w == Wait::failed)
            return RunExit::stopped;
        auto now = Clock::now();
        if (w == Wait::kicked) {
            // kick() has already set the mailbox flag and, if so configured, sent the serial byte,
            // so only the 20 ms until the next step are started here.
            if (stage == RUNNING) {
                stage = SERIAL_SENT;
                until = now + std::chrono::milliseconds(20);
            }
            continue;
        }
        // Each expiry goes one step further. With a deadline at T, the flag is set at T, the NMI
        // follows about 20 ms later, and the process is stopped about 2 seconds after that.
        if (stage == RUNNING) {
            store(W(kick), 1u);
            fence();
            if (kick_by_serial_)
                notify_guest();
            stage = SERIAL_SENT;
            until = now + std::chrono::milliseconds(20);
        } else if (stage == SERIAL_SENT) {
            inject_nmi();
            stage = NMI_SENT;
            until = now + std::chrono::seconds(2);
        } else {
            stop_process();
            fail("the CPU back end does not respond to a forced exit");
            return RunExit::stopped;
        }
    }
    frame_ = mb.frame;
    fault_addr_ = mb.fault_addr;
    resume_at_ = ResumeAt::none;
    switch (load(W(exit_kind))) {
    case EXIT_KICK:
        store(W(kick), 0u);
        // The stub reports the same exit for a caller's kick and for the deadline; user_kick_
        // tells them apart. A kick that loses to a trap stays set and ends the next run().
        if (user_kick_.exchange(false))
            return RunExit::kick;
        return RunExit::timeout;
    case EXIT_TIMER:
        return RunExit::timeout;
    case EXIT_RESUME_FAULT:
        // For this exit the fault_addr field holds a ResumeAt code instead of an address, so
        // fault_addr_ is set to 0.
        resume_at_ = ResumeAt(mb.fault_addr);
        fault_addr_ = 0;
        return RunExit::resume_fault;
    default:
        return RunExit::trap;
    }
}

void QemuBackend::kick() {
    if (!ram_)
        return;
    // Set before the mailbox flag, because run() looks at it when the stub answers and would
    // otherwise take the kick for a timeout.
    user_kick_.store(true);
    store(W(kick), 1u);
    fence();
    if (kick_by_serial_)
        notify_guest();
    // The eventfd wakes a run() that sleeps in poll(); poke() is meant for one still waiting for
    // its turn.
    uint64_t one = 1;
    (void)!write(kick_fd_, &one, sizeof one);
    if (turns_)
        turns_->poke(load_id_);
}

// Sends the command without waiting for its reply. An NMI also reaches a guest that runs with
// interrupts disabled. Old replies are thrown away first, so that they do not pile up in the
// socket.
void QemuBackend::inject_nmi() {
    std::string cmds;
    if (!qmp_ready_) {
        cmds = "{\"execute\":\"qmp_capabilities\"}\n";
        qmp_ready_ = true;
    }
    cmds += "{\"execute\":\"inject-nmi\"}\n";
    char buf[4096];
    while (recv(qmp_fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    (void)send(qmp_fd_, cmds.data(), cmds.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool QemuBackend::set_io_trap(uint16_t port, bool trap) {
    if (!ram_)
        return fail("the back end is not started");
    if (!trap)
        return fail("port " + std::to_string(port) +
                    ": the back end's own devices are never passed through to the guest");
    uint8_t* bitmap = ram(TSS_PHYS + IOMAP_OFF);
    // Bits are only ever set here: port 0x60 is bit 0 of byte 12. The update is atomic because the
    // bitmap is in memory shared with the running machine.
    __atomic_or_fetch(&bitmap[port >> 3], uint8_t(1u << (port & 7)), __ATOMIC_SEQ_CST);
    return true;
}

bool QemuBackend::set_gate_dpl(uint8_t vector, unsigned dpl) {
    if (!ram_)
        return fail("the back end is not started");
    if (dpl > 3)
        return fail("a gate's privilege level is 0 to 3");
    // Byte 5 of an 8-byte gate holds the DPL in bits 5 and 6: level 3 turns 0x8E into 0xEE and
    // leaves type and present bit alone.
    uint8_t* access = ram(IDT_PHYS + vector * 8u + 5);
    *access = uint8_t((*access & ~0x60) | (dpl << 5));
    return true;
}

bool QemuBackend::set_ldt_entry(uint16_t index, uint64_t descriptor) {
    if (!ram_)
        return fail("the back end is not started");
    if (index >= (LDT_LIMIT + 1) / 8)
        return fail("LDT index out of range");
    // Bit 47 is the present bit and bit 44 marks a code or data segment. An entry that is not
    // present may have any type, since the CPU refuses to load it.
    bool present = descriptor & (uint64_t(1) << 47);
    bool segment = descriptor & (uint64_t(1) << 44);
    if (present && !segment)
        return fail("system descriptors (gates, TSS, LDT) are not allowed in the guest's LDT");
    std::memcpy(ram(LDT_PHYS + index * 8u), &descriptor, 8);
    return true;
}

// Translates a guest entry into one for the stub's tables by adding the base of the image or
// device window to the page address. Page and linear address are checked first, so no entry can
// reach outside those windows. The change does not flush the TLB; flush_tlb() does that at the
// next run().
bool QemuBackend::set_pte(uint32_t linear, uint32_t pte) {
    if (!ram_)
        return fail("the back end is not started");
    if (linear >= PT_COUNT * 0x400000u)
        return fail("linear address beyond the guest's page tables");
    uint32_t value = 0;
    if ((pte & 1) && (pte & PTE_DEVICE)) {
        uint32_t page = pte & ~0xFFFu;
        if (dev_fd_ < 0 || page >= dev_size_)
            return fail("page-table entry names a page outside the device memory");
        value = (DEV_BAR_PHYS + page) | (pte & 0x67u);
    } else if (pte & 1) {
        uint32_t page = pte & ~0xFFFu;
        if (page >= image_size_)
            return fail("page-table entry names a page outside the memory image");
        // The mask drops the other low bits, including the one that chose device memory: 0x5067
        // becomes BAR_PHYS + 0x5000 with 0x67.
        value = (BAR_PHYS + page) | (pte & 0x67u);  // present, writable, user, accessed, dirty
    } else if (area_fd_ >= 0 && linear - area_linear_ < area_length_) {
        value = (AREA_BAR_PHYS + ((linear - area_linear_) & ~0xFFFu)) | 7;  // the guest maps nothing here
    }
    uint32_t* slot = reinterpret_cast<uint32_t*>(ram(PT_PHYS)) + (linear >> 12);
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
    return true;
}

void QemuBackend::flush_tlb() { commands_ |= CMD_FLUSH_TLB; }

bool QemuBackend::set_timer_rate(uint32_t hz) {
    if (hz != 0 && (hz < 19 || hz > PIT_HZ / 2))
        return fail("timer rate out of range (19 Hz to 596 kHz)");
    // Rounded to the nearest divisor; with the PC timer's 1.193182 MHz, 100 Hz gives 11932. A rate
    // of 0 is passed on as divisor 0. The 19 Hz minimum exists because the divisor has to fit in
    // 16 bits.
    timer_divisor_ = hz ? (PIT_HZ + hz / 2) / hz : 0;
    if (timer_divisor_ > 0xFFFF)
        timer_divisor_ = 0xFFFF;
    commands_ |= CMD_TIMER;
    return true;
}

bool QemuBackend::attach_area(int fd, uint32_t linear, uint32_t length) {
    if (ram_ || !dead_)
        return fail("the emulator's area is attached before the back end starts");
    if (fd < 0 || length == 0 || length > AREA_MAX || linear % 0x1000 != 0)
        return fail("bad emulator area (" + std::to_string(length) + " bytes at " + std::to_string(linear) + ")");
    // The length is rounded up to whole pages, so 0x1801 bytes occupy 0x2000. With 64-bit
    // arithmetic the end cannot wrap past 4 GB and slip under the limit.
    uint64_t end = uint64_t(linear) + ((uint64_t(length) + 0xFFF) & ~uint64_t(0xFFF));
    if (end > STUB_LIN)
        return fail("the emulator's area must lie below the back end's own pages");
    // The duplicate belongs to this object, so the caller may close its own descriptor. Attaching
    // again replaces the earlier area.
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0)
        return fail(errno_text("emulator area"));
    close_fd(area_fd_);
    area_fd_ = dup;
    area_linear_ = linear;
    area_length_ = uint32_t(end - linear);
    return true;
}

// The area's file is extended (sparsely) to the power of two the shared-memory
// device needs; its range must not meet the supervisor alias of the image.
bool QemuBackend::prepare_area() {
    // The alias is counted in whole 4 MB steps, the reach of one page table: a 2 MB window still
    // reserves 4 MB.
    uint64_t alias_end = uint64_t(ALIAS_LIN) + ((uint64_t(window_) + 0x3FFFFF) & ~uint64_t(0x3FFFFF));
    uint64_t end = uint64_t(area_linear_) + area_length_;
    // Both ranges exclude their end, so an area that only touches the alias is accepted.
    if (end > ALIAS_LIN && area_linear_ < alias_end)
        return fail("the emulator's area overlaps the back end's alias of the memory image");
    if (area_linear_ < image_size_)
        return fail("the emulator's area overlaps the guest's memory at its linear addresses");
    area_window_ = window_for(area_length_);
    struct stat st {};
    if (fstat(area_fd_, &st) != 0)
        return fail(errno_text("emulator area"));
    if (uint64_t(st.st_size) < area_length_)
        return fail("the emulator's area file is shorter than the area");
    if (uint64_t(st.st_size) < area_window_ && ftruncate(area_fd_, off_t(area_window_)) != 0)
        return fail(errno_text("cannot extend the emulator's area"));
    return true;
}

// The device memory file: a power of two the shared-memory device takes as
// it is, no larger than the physical range kept for it.
bool QemuBackend::prepare_device(const Config& config) {
    const uint32_t size = config.device_size;
    // A power of two has a single bit set, so size & (size - 1) is zero; for 0x3000 it is 0x2000
    // and the size is refused. Unlike the image, a file that is too short is not extended.
    if (size < 0x1000 || (size & (size - 1)) != 0 || size > DEV_MAX)
        return fail("bad device memory size " + std::to_string(size) + " (a power of two up to 256 MB)");
    struct stat st {};
    if (fstat(config.device_fd, &st) != 0)
        return fail(errno_text("device memory"));
    if (uint64_t(st.st_size) < size)
        return fail("the device memory file is shorter than its size");
    close_fd(dev_fd_);
    dev_fd_ = fcntl(config.device_fd, F_DUPFD_CLOEXEC, 0);
    if (dev_fd_ < 0)
        return fail(errno_text("device memory"));
    dev_size_ = size;
    return true;
}

// User pages for the area in page tables of its own; the TLB is flushed
// before the guest first runs.
void QemuBackend::map_area_pages() {
    uint32_t first_pde = area_linear_ >> 22;
    uint32_t* pd = reinterpret_cast<uint32_t*>(ram(PD_PHYS));
    uint32_t* pts = reinterpret_cast<uint32_t*>(ram(AREA_PT_PHYS));
    uint32_t* guest_pts = reinterpret_cast<uint32_t*>(ram(PT_PHYS));
    for (uint32_t off = 0; off < area_length_; off += 0x1000) {
        uint32_t lin = area_linear_ + off;
        // Addresses covered by the guest's page tables are entered there, with the same value that
        // set_pte() restores when the guest unmaps the page.
        if (lin < PT_COUNT * 0x400000u) {
            guest_pts[lin >> 12] = (AREA_BAR_PHYS + off) | 7;
            continue;
        }
        // Higher addresses get tables counted from the area's first 4 MB block. For an area at
        // 0x40000000, the page at 0x40400000 goes to entry 0 of table 1. The 7 in both levels
        // means present, writable and user.
        uint32_t table = (lin >> 22) - first_pde;
        pts[table * 1024 + ((lin >> 12) & 0x3FF)] = (AREA_BAR_PHYS + off) | 7;
        pd[lin >> 22] = (AREA_PT_PHYS + table * 0x1000) | 7;
    }
    commands_ |= CMD_FLUSH_TLB;
}

} // namespace host::cpu
