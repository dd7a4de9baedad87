// Driver-call wrappers: the process's driver descriptor and one function per
// call code.
#include "kelvo/klvcall.h"

#include "host/devnode/devnode.h"
#include "klv/em_hostcall.h"
#include "kelvo/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Shared by the wrappers below: set by open_klv_device or open_klv_generic, -1 while no device is
// open. Every wrapper but get_enh_allowed issues its call on this descriptor and so needs one of
// the two to have succeeded first.
int driver_fd = -1;
int next_session = 128;
char node_name[64];
void (*retry_hook)() = nullptr;

// Records that an address in a call block points at must lie in the low
// 4 GB, since the block's words are 32 bits: each thread keeps one page there.
void* low_buffer()
{
    // One page per thread, so that two threads building records at the same time do not overwrite
    // each other. A failed mmap leaves the pointer null, and the next call tries again.
    thread_local void* page = nullptr;
    if (!page) {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p != MAP_FAILED)
            page = p;
    }
    return page;
}

// Keeps the low 32 bits alone, so the result is a usable address just for memory below 4 GB, such
// as low_buffer's page.
std::uint32_t low_address(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

void run_retry_hook()
{
    if (!retry_hook)
        return;
    // The hook may make system calls of its own; its errno must not replace that of the
    // interrupted call.
    int saved = errno;
    retry_hook();
    errno = saved;
}

// Repeats an interrupted call with the same block and descriptors until it ends in another way, so
// callers do not see EINTR. The retry hook is the place where the program can react to the signal
// in between. Other errors come back as a negative result with errno set.
int issue(vm86_call_block& b, const int* fds, int nfds)
{
    for (;;) {
        int r = dev_ioctl_fds(driver_fd, 0, &b, fds, nfds);
        if (r >= 0 || errno != EINTR)
            return r;
        run_retry_hook();
    }
}

int set_cloexec(int fd) { return fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Unlike issue, this retries an interrupted open without running the retry hook.
int open_generic_retry()
{
    int fd;
    while ((fd = dev_open(kelvo::paths().klv_generic, O_RDWR)) < 0 && errno == EINTR) {
    }
    if (fd >= 0)
        set_cloexec(fd);
    return fd;
}

} // namespace

void klv_set_retry_hook(void (*hook)()) { retry_hook = hook; }

const char* next_klv_devname()
{
    // The number is used up even when the open that follows fails: the first call gives
    // /dev/klvsys/klv128, the next klv129. The text lies in one static buffer and is overwritten
    // by the next call.
    std::snprintf(node_name, sizeof node_name, "%s/klv%d", kelvo::paths().klvsys_dir, next_session++);
    return node_name;
}

// Tries one session node after another. EBUSY moves on to the next number, and so does EINTR: with
// klv128 busy, klv129 is tried. Another error ends the search and is returned as a negative errno
// value, whereas open_klv_generic returns -1 and leaves the code in errno.
int open_klv_device()
{
    for (;;) {
        const char* name = next_klv_devname();
        int fd = dev_open(name, O_RDWR | O_EXCL);
        if (fd >= 0) {
            set_cloexec(fd);
            driver_fd = fd;
            return fd;
        }
        if (errno != EBUSY && errno != EINTR)
            return -errno;
    }
}

int klv_device_fd() { return driver_fd; }

void close_klv_device()
{
    if (driver_fd >= 0)
        dev_close(driver_fd);
    // The system may hand the same number out again for an unrelated file, so later calls must not
    // find it here. It also makes get_enh_allowed open a descriptor of its own.
    driver_fd = -1;
}

int open_klv_generic()
{
    int fd = open_generic_retry();
    if (fd < 0)
        return -1;
    driver_fd = fd;
    return fd;
}

int klv_call(std::uint32_t code, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4)
{
    vm86_call_block b{code, a1, a2, a3, a4};
    return issue(b, nullptr, 0);
}

int makevmsvr(int no_display, int task_id, int fpu)
{
    // The casts keep the bit pattern, so an argument of -1 reaches the driver as 0xFFFFFFFF.
    return klv_call(VM86_MAKEVMSVR, static_cast<std::uint32_t>(no_display), static_cast<std::uint32_t>(task_id),
                    static_cast<std::uint32_t>(fpu));
}
// The VM process stays in the start call while the guest runs; it leaves it
// only to perform the emulator's host calls, then goes back in.
int start_vm(std::uint32_t ss_sp, std::uint32_t cs_ip, std::uint32_t bits, std::uint32_t a4)
{
    // The block lives across all rounds of the loop: the driver leaves a host call in blk.hc, and
    // the result stored there goes back with the next ioctl. It therefore must not be rebuilt
    // inside the loop.
    em_start_block blk{};
    blk.b = {VM86_START_VM, ss_sp, cs_ip, bits, a4};
    for (;;) {
        int r = dev_ioctl(driver_fd, EM_START_IOC, &blk);
        if (r < 0 && errno == EINTR) {
            run_retry_hook();
            continue;
        }
        // Any value but the pending mark is final, including errors other than EINTR, and goes to
        // the caller.
        if (r != EM_HOSTCALL_PENDING)
            return r;
        blk.hc.result = em_hostcall_perform(blk.hc);
    }
}
int makevmproc(int task_id) { return klv_call(VM86_MAKEVMPROC, static_cast<std::uint32_t>(task_id)); }
int setsync(int task_id, std::uint32_t bits) { return klv_call(VM86_SETSYNC, static_cast<std::uint32_t>(task_id), bits); }
int waitsync(int task_id, std::uint32_t bits) { return klv_call(VM86_WAITSYNC, static_cast<std::uint32_t>(task_id), bits); }
int dossvr_ready() { return klv_call(VM86_DOSSVR_READY); }
int clearsync(int task_id, std::uint32_t bits) { return klv_call(VM86_CLEARSYNC, static_cast<std::uint32_t>(task_id), bits); }
int readsync(int task_id) { return klv_call(VM86_READSYNC, static_cast<std::uint32_t>(task_id)); }
int vm86_call12(std::uint32_t a1) { return klv_call(12, a1); }
int vm86_call16(std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4)
{
    return klv_call(VM86_KELVO_TEST, a1, a2, a3, a4);
}
// The driver cannot take another process's terminal from it here: the
// caller gives up its own once the driver has agreed.
int free_ctty()
{
    // The driver is asked first; when it refuses, the process keeps its terminal.
    int r = klv_call(VM86_FREE_CTTY);
    if (r != 0)
        return r;
    // /dev/tty cannot be opened without a controlling terminal; there is then nothing to give up
    // and the result is still 0.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        // A session leader's terminal hangs up its foreground group, the
        // caller among them: giving the terminal up must not end the caller.
        struct sigaction ign {}, old {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGHUP, &ign, &old);
        ioctl(tty, TIOCNOTTY);
        // The signal disposition belongs to the whole process, so the caller's own SIGHUP handling
        // returns as soon as the ioctl is over.
        sigaction(SIGHUP, &old, nullptr);
        close(tty);
    }
    return 0;
}
int get_flopinfo() { return klv_call(VM86_GET_FLOPINFO); }
int devinfo_done(int task_id, int what)
{
    return klv_call(VM86_DEVINFO_DONE, static_cast<std::uint32_t>(task_id), static_cast<std::uint32_t>(what));
}
int setup_em(std::uint32_t cs, std::uint32_t eip, std::uint32_t eip2, std::uint32_t ss, std::uint32_t esp)
{
    // The five words go into the low page in the order cs, eip, eip2, ss, esp, and just the page's
    // address travels in the call block. The next setup_em or map_memimg on this thread overwrites
    // them.
    auto* w = static_cast<std::uint32_t*>(low_buffer());
    if (!w) {
        errno = ENOMEM;
        return -1;
    }
    w[0] = cs;
    w[1] = eip;
    w[2] = eip2;
    w[3] = ss;
    w[4] = esp;
    return klv_call(VM86_SETUP_EM, low_address(w));
}
int set_vm86_vpi(std::uint32_t zero, std::uint32_t port) { return klv_call(VM86_SET_VM86_VPI, zero, port); }
int vm86_call26(std::uint32_t a1) { return klv_call(26, a1); }
int getProcessCount() { return klv_call(VM86_GETPROCESSCOUNT); }
int vm86_call32() { return klv_call(32); }
int vm86_call33() { return klv_call(33); }
int vm86_call34(std::uint32_t a1) { return klv_call(34, a1); }
int vm86_call35() { return klv_call(35); }
int map_wrap() { return klv_call(VM86_MAP_WRAP); }
int vm86_call38(std::uint32_t a1) { return klv_call(38, a1); }
int get_ldt_aflag() { return klv_call(VM86_GET_LDT_AFLAG); }
int vm86_query() { return klv_call(VM86_QUERY); }

int map_memimg(void* layout)
{
    void* low = low_buffer();
    if (!low) {
        errno = ENOMEM;
        return -1;
    }
    // The layout is read as the driver reads its callers: a bad address is
    // EFAULT, not a fault of the caller.
    iovec to{low, 68}, from{layout, 68};
    // 68 bytes are 17 words of 32 bits. A partial copy counts as a bad address too, so the driver
    // is not called with a half-filled layout.
    if (process_vm_readv(getpid(), &to, 1, &from, 1, 0) != 68) {
        errno = EFAULT;
        return -1;
    }
    std::int32_t image_fd;
    // The first word of the layout is a descriptor. It is read from the copy, which is known to be
    // readable, and goes along with the call through the descriptor list; a negative value means
    // that none is passed.
    std::memcpy(&image_fd, low, sizeof image_fd);
    vm86_call_block b{VM86_MAP_MEMIMG, low_address(low), 0, 0, 0};
    return issue(b, image_fd >= 0 ? &image_fd : nullptr, image_fd >= 0 ? 1 : 0);
}

// Works with or without an open device: it borrows driver_fd when there is one, else opens the
// generic node for this one call and leaves driver_fd at -1. It has its own retry loop because
// issue is tied to driver_fd.
int get_enh_allowed()
{
    int fd = driver_fd;
    bool opened_here = false;
    if (fd < 0) {
        fd = open_generic_retry();
        if (fd < 0)
            return -1;
        opened_here = true;
    }
    vm86_call_block b{VM86_GET_ENH_ALLOWED, 0, 0, 0, 0};
    int r;
    for (;;) {
        r = dev_ioctl(fd, 0, &b);
        if (r >= 0 || errno != EINTR)
            break;
        run_retry_hook();
    }
    if (opened_here) {
        // Closing may change errno, which the caller needs when the call itself failed.
        int saved = errno;
        dev_close(fd);
        errno = saved;
    }
    return r;
}

int set_ldt_aflag(int flag) { return klv_call(VM86_SET_LDT_AFLAG, static_cast<std::uint32_t>(flag)); }
